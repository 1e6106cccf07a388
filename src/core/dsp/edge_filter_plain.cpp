/*
 * Smooths one edge of a work area in place: on each line crossing it, a bounded correction
 * computed from two pixels either side is added to the pixel before and subtracted from the pixel
 * after.
 */
#include <cassert>

#include "dsp/arith.h"
#include "dsp/common_routines.h"

namespace kz9 {

int BoundedEdgeValue(int v, int limit) noexcept {
    const int a = v < 0 ? -v : v;
    int f = 0;
    // The correction grows up to limit, then falls back to nothing: with limit 4, a = 3 gives 3, a
    // = 6 gives 2 and a = 8 gives 0.
    if (a <= limit)
        f = a;
    else if (a < 2 * limit)
        f = 2 * limit - a;
    return v < 0 ? -f : f;
}

namespace {

inline void FilterEdgeLine(uint8_t* p0, int step, int limit) noexcept {
    const int before2 = p0[-2 * step];
    const int before1 = p0[-step];
    const int after0 = p0[0];
    const int after1 = p0[step];
    const int v = (3 * (after0 - before1) + before2 - after1 + 4) >> 3;
    const int f = BoundedEdgeValue(v, limit);
    p0[-step] = ClampToByte(before1 + f);
    p0[0] = ClampToByte(after0 - f);
}

}  // namespace

void FilterReferenceVerticalEdge_plain(uint8_t* work, int edge, int limit) {
    assert(edge >= 2 && edge <= 10);
    for (int r = 0; r < kReferenceWorkRows; ++r)
        FilterEdgeLine(work + r * kReferenceWorkPitch + edge, 1, limit);
}

void FilterReferenceHorizontalEdge_plain(uint8_t* work, int edge, int limit) {
    assert(edge >= 2 && edge <= 10);
    for (int c = 0; c < kReferenceWorkRows; ++c)
        FilterEdgeLine(work + edge * kReferenceWorkPitch + c, kReferenceWorkPitch, limit);
}

}  // namespace kz9
