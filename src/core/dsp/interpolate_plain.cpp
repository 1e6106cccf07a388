/*
 * Builds an 8 x 8 block of values between two neighbouring pixel positions, as 16-bit values or
 * bytes. The distance between the positions selects filtering across, down or both ways, and the
 * fractions pick the taps. Each one-way case needs one pass; the square case runs across into a
 * temporary array and then down. The 16-bit form can use either filter, while the byte form is
 * bilinear only.
 */
#include <cassert>
#include <cstddef>

#include "dsp/arith.h"
#include "dsp/common_routines.h"

namespace kz9 {

namespace {

// Taps by fraction in eighths of a pixel.
constexpr int kBilinear[8][2] = {{128, 0}, {112, 16}, {96, 32}, {80, 48},
                                 {64, 64}, {48, 80},  {32, 96}, {16, 112}};
constexpr int kFourTap[8][4] = {{0, 128, 0, 0},    {-4, 118, 16, -2}, {-7, 106, 34, -5},
                                {-8, 90, 53, -7},  {-8, 72, 72, -8},  {-7, 53, 90, -8},
                                {-5, 34, 106, -7}, {-2, 16, 118, -4}};

enum class PairKind { kHorizontal, kVertical, kSquare, kNone };

// topLeft is null only for kNone, so callers test the kind before reading pixels.
struct Pair {
    PairKind kind;
    const uint8_t* topLeft;
};

// The case follows from how far apart the two positions are, starting from the lower one.
inline Pair ClassifyPair(const uint8_t* position1, const uint8_t* position2, int pitch) noexcept {
    const uint8_t* lower = position1 < position2 ? position1 : position2;
    const std::ptrdiff_t distance =
        position1 < position2 ? position2 - position1 : position1 - position2;
    if (distance == 1) return {PairKind::kHorizontal, lower};
    if (distance == pitch) return {PairKind::kVertical, lower};
    if (distance == pitch + 1) return {PairKind::kSquare, lower};
    // Here the lower address is the top right corner of the square, so one step left gives the top
    // left. With pitch 16, a distance of 15 is this case and 17 the one above.
    if (distance == pitch - 1) return {PairKind::kSquare, lower - 1};
    return {PairKind::kNone, nullptr};
}

// The one fraction a pair is interpolated with: its own, or the other when a caller gave it.
inline int PairFraction(int own, int other) noexcept {
    // The zero test comes before the mask: own 0 with other 3 gives 3, but own 8 gives 0 whatever
    // the other is.
    return (own != 0 ? own : other) & 7;
}

inline int Bilinear(const uint8_t* p, std::ptrdiff_t step, int f) noexcept {
    return (p[0] * kBilinear[f][0] + p[step] * kBilinear[f][1] + 64) >> 7;
}

inline int FourTap(const uint8_t* p, std::ptrdiff_t step, int f) noexcept {
    const int* t = kFourTap[f];
    // The negative outer taps can push the sum out of byte range: pixels 0, 255, 255, 0 at f = 4
    // give 287, clamped to 255.
    return ClampToByte((p[-step] * t[0] + p[0] * t[1] + p[step] * t[2] + p[2 * step] * t[3] + 64) >>
                       7);
}

// Writes the 8 x 8 bilinear result through `store(index, value)`.
template <typename Store>
inline void BilinearBlock(const Pair& pair, int pitch, int fx, int fy, Store store) noexcept {
    const uint8_t* p = pair.topLeft;
    if (pair.kind == PairKind::kHorizontal || pair.kind == PairKind::kVertical) {
        const bool horizontal = pair.kind == PairKind::kHorizontal;
        const std::ptrdiff_t step = horizontal ? 1 : pitch;
        const int f = horizontal ? PairFraction(fx, fy) : PairFraction(fy, fx);
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) store(8 * r + c, Bilinear(p + r * pitch + c, step, f));
        return;
    }
    // Eight output rows need nine input rows, because the last one blends rows 7 and 8.
    int32_t rows[9 * 8];
    const int h = fx & 7;
    const int v = fy & 7;
    for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 8; ++c) rows[8 * r + c] = Bilinear(p + r * pitch + c, 1, h);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            const int32_t* a = rows + 8 * r + c;
            store(8 * r + c, (a[0] * kBilinear[v][0] + a[8] * kBilinear[v][1] + 64) >> 7);
        }
}

}  // namespace

void Interpolate_plain(const uint8_t* position1, const uint8_t* position2, int16_t* out, int pitch,
                       int fx, int fy, bool use4Tap) {
    assert(position1 && position2 && out);
    const Pair pair = ClassifyPair(position1, position2, pitch);
    // Positions that are not neighbours leave out unchanged.
    if (pair.kind == PairKind::kNone) return;
    if (!use4Tap) {
        BilinearBlock(pair, pitch, fx, fy,
                      [out](int i, int value) { out[i] = static_cast<int16_t>(value); });
        return;
    }
    const uint8_t* p = pair.topLeft;
    if (pair.kind == PairKind::kHorizontal || pair.kind == PairKind::kVertical) {
        const bool horizontal = pair.kind == PairKind::kHorizontal;
        const std::ptrdiff_t step = horizontal ? 1 : pitch;
        const int f = horizontal ? PairFraction(fx, fy) : PairFraction(fy, fx);
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c)
                out[8 * r + c] = static_cast<int16_t>(FourTap(p + r * pitch + c, step, f));
        return;
    }
    // Rows -1..9 around the block, each filtered horizontally and clamped, then vertically.
    int32_t rows[11 * 8];
    // Both passes together read one pixel before the block and two after it in each direction, so
    // that margin must be readable even when a fraction is 0.
    const int h = fx & 7;
    const int* t = kFourTap[fy & 7];
    for (int r = 0; r < 11; ++r)
        for (int c = 0; c < 8; ++c) rows[8 * r + c] = FourTap(p + (r - 1) * pitch + c, 1, h);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            // Array row 0 holds block row -1, hence r + 1: a[-8] is the row above the output row
            // and a[16] is two below, reaching the eleventh row at r = 7.
            const int32_t* a = rows + 8 * (r + 1) + c;
            out[8 * r + c] = static_cast<int16_t>(
                ClampToByte((a[-8] * t[0] + a[0] * t[1] + a[8] * t[2] + a[16] * t[3] + 64) >> 7));
        }
}

void InterpolateBytes_plain(const uint8_t* position1, const uint8_t* position2, uint8_t* out,
                            int pitch, int fx, int fy) {
    assert(position1 && position2 && out);
    const Pair pair = ClassifyPair(position1, position2, pitch);
    if (pair.kind == PairKind::kNone) return;
    // The narrowing to a byte loses nothing: the two weights sum to 128, so a rounded result stays
    // within 0..255.
    BilinearBlock(pair, pitch, fx, fy,
                  [out](int i, int value) { out[i] = static_cast<uint8_t>(value); });
}

}  // namespace kz9
