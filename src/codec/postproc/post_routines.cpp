/*
 * Holds the portable pixel kernels for deblocking, deringing, deinterlacing, luma clamping, noise
 * and upscaling, and fills the table through which an instance calls them. The table starts with
 * the plain kernels, and slots are then replaced by SIMD ones as the processor and the chosen
 * level allow; the results must be identical, so rounding, tap order and in-place effects here
 * define what the faster versions have to reproduce. The deblocking kernels share one row walker
 * that takes the edge filter as a parameter, and they add up per-block edge activity on the way.
 * Their correction comes from a bounding table that is built beforehand from a limit.
 */
#include "postproc/post_routines.h"

#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "dsp/common_routines.h"
#include "postproc/post_simd.h"
#include "postproc/post_tables.h"

namespace kz9 {

namespace {

// Ten taps across an edge: p[0..4] before it, p[5..9] after; `at` is the first pixel after
// the edge and `step` the distance between taps.
struct Taps {
    int p[10];
};

// With step 1 the taps run across a vertical edge, with step equal to the stride across a
// horizontal one. For an edge at column 8 they are columns 3 to 12. All ten are copied before
// anything is stored, which is what lets the filters work in place.
inline Taps LoadTaps(const uint8_t* at, ptrdiff_t step) {
    Taps t;
    for (int j = 0; j < 10; ++j) t.p[j] = at[(j - 5) * step];
    return t;
}

// Writes the four pixels on either side of the edge; p0 and p9 are only read, so q[0] and q[9] may
// stay unset. The cast loses nothing, because the values are averages of pixels, clamped results
// or unchanged taps.
inline void StoreFiltered(uint8_t* at, ptrdiff_t step, const int* q) {
    for (int j = 1; j <= 8; ++j) at[(j - 5) * step] = static_cast<uint8_t>(q[j]);
}

inline int TapClamped(const Taps& t, int j) {
    return t.p[j < 0 ? 0 : j > 9 ? 9 : j];
}

// Kernel (1, 1, 1, 2, 1, 1, 1) / 8 on p1..p8, taps past the ends repeating p0 and p9.
inline void SmoothV5(const Taps& t, int* q) {
    for (int j = 1; j <= 8; ++j) {
        // Starting with the centre tap and adding it again in the loop gives it weight 2, for a
        // total of 8. A step from 100 to 108 becomes 824 / 8 = 103 before the edge and 840 / 8 =
        // 105 after it.
        int sum = t.p[j];
        for (int k = -3; k <= 3; ++k) sum += TapClamped(t, j + k);
        q[j] = (sum + 4) >> 3;
    }
}

// Kernel (1, 1, 2, 2, 4, 2, 2, 1, 1) / 16 on p1..p8.
inline void SmoothV0(const Taps& t, int* q) {
    // The weights add up to 16, matching the shift by 4, so flat areas keep their value. The 8
    // added below rounds to nearest.
    static constexpr int kWeights[9] = {1, 1, 2, 2, 4, 2, 2, 1, 1};
    for (int j = 1; j <= 8; ++j) {
        int sum = 0;
        for (int k = -4; k <= 4; ++k) sum += kWeights[k + 4] * TapClamped(t, j + k);
        q[j] = (sum + 8) >> 4;
    }
}

// Unchanged taps still have to be stored, because the output may be a different frame from the
// input and would otherwise miss these pixels.
inline void Keep(const Taps& t, int* q) {
    for (int j = 1; j <= 8; ++j) q[j] = t.p[j];
}

inline void BoundedStep(const Taps& t, const int32_t* bounding, int* q) {
    Keep(t, q);
    // The index stays between -127 and 128, well inside the table. For 100, 100 | 108, 108 it is
    // (100 - 300 + 324 - 108 + 4) >> 3 = 2; with a limit of at least 2 the pixels at the edge
    // become 102 and 106.
    const int corr = bounding[(t.p[3] - 3 * t.p[4] + 3 * t.p[5] - t.p[6] + 4) >> 3];
    q[4] = ClampPixel(t.p[4] + corr);
    q[5] = ClampPixel(t.p[5] - corr);
}

inline int Activity4(int w, int x, int y, int z) {
    // Splitting s into two halves yields s * s / 4 rounded down, so the result is the sum of
    // squared deviations from the mean, rounded up. The values 10, 10, 12, 12 give 488 - 22 * 22 =
    // 4, and four equal pixels give 0.
    const int s = w + x + y + z;
    return w * w + x * x + y * y + z * z - (s / 2) * ((s + 1) / 2);
}

// Chooses between two behaviours of FilterV5: kRow adds to the activity sums and uses a limit
// linear in the threshold, while kLastRow leaves the sums alone and uses a quadratic limit.
enum class KernelKind { kRow, kLastRow };

// Versions 5 and above on one line of taps; returns the capped activities through a, b.
template <KernelKind kind>
inline void FilterV5(const uint8_t* in, ptrdiff_t inStep, uint8_t* out, ptrdiff_t outStep, int v,
                     const int32_t* bounding, int32_t* before, int32_t* after) {
    const Taps t = LoadTaps(in, inStep);
    const int a = std::abs(t.p[0] - t.p[1]) + std::abs(t.p[1] - t.p[2]) +
                  std::abs(t.p[2] - t.p[3]) + std::abs(t.p[3] - t.p[4]);
    const int b = std::abs(t.p[5] - t.p[6]) + std::abs(t.p[6] - t.p[7]) +
                  std::abs(t.p[7] - t.p[8]) + std::abs(t.p[8] - t.p[9]);
    int limit;
    // The two limits differ widely: a threshold of 20 gives 15 for kRow and 1200 >> 5 = 37 for
    // kLastRow. The cap of 255 applies to what is added to the sums; the flatness test below uses
    // the uncapped values.
    if constexpr (kind == KernelKind::kRow) {
        *before += a < 255 ? a : 255;
        *after += b < 255 ? b : 255;
        limit = (3 * v) >> 2;
    } else {
        limit = (3 * v * v) >> 5;
    }
    int q[10];
    // Smoothing needs both sides to be flat and the step across the edge to be smaller than the
    // threshold. Otherwise the edge may belong to the picture, and only its two nearest pixels are
    // moved.
    if (a < limit && b < limit && std::abs(t.p[5] - t.p[4]) < v) {
        SmoothV5(t, q);
    } else {
        BoundedStep(t, bounding, q);
    }
    StoreFiltered(out, outStep, q);
}

// Versions 0..4; `bounded` selects the versions 2..4 fallback.
template <bool bounded>
inline void FilterV0(const uint8_t* in, ptrdiff_t inStep, uint8_t* out, ptrdiff_t outStep, int v,
                     const int32_t* bounding, int32_t* before, int32_t* after) {
    // A modifiable copy, since the outer taps may be replaced before smoothing.
    Taps t = LoadTaps(in, inStep);
    // Measured on the four pixels next to the edge on each side, without p0 and p9, and added to
    // the sums without a cap.
    const int a = Activity4(t.p[1], t.p[2], t.p[3], t.p[4]);
    const int b = Activity4(t.p[5], t.p[6], t.p[7], t.p[8]);
    *before += a;
    *after += b;
    const int limit = (3 * v * v) >> 5;
    int q[10];
    if (a < limit && b < limit && std::abs(t.p[5] - t.p[4]) < v) {
        // An outer tap that differs from its neighbour by the threshold or more belongs to other
        // detail. Replacing it keeps that detail from bleeding into the smoothed pixels.
        if (std::abs(t.p[0] - t.p[1]) >= v) t.p[0] = t.p[1];
        if (std::abs(t.p[9] - t.p[8]) >= v) t.p[9] = t.p[8];
        SmoothV0(t, q);
    } else if constexpr (bounded) {
        BoundedStep(t, bounding, q);
    } else {
        Keep(t, q);
    }
    StoreFiltered(out, outStep, q);
}

// The row kernel of every generation: horizontal edges at E, then the vertical edges of the
// block row above in place.
template <typename HorizontalEdge, typename VerticalEdge>
inline void DeblockRow(const DeblockRowArgs& args, HorizontalEdge horizontal,
                       VerticalEdge vertical) {
    // Each horizontal edge reads lines E-5 to E+4 of the source and writes lines E-4 to E+3 of the
    // destination. The lower half of a block row is therefore finished only by the call for the
    // row below, which is why the vertical edges trail one row behind.
    const ptrdiff_t stride = args.stride;
    for (int k = 0; k < args.blocks; ++k) {
        for (int c = 0; c < 8; ++c) {
            const int x = 8 * k + c;
            horizontal(args.source + x, stride, args.destination + x, stride, k);
        }
    }
    // Lines E-8 to E-5 were written by the previous call and E-4 to E-1 just now, so the row above
    // is complete and can be filtered sideways.
    uint8_t* above = args.destination - 8 * stride;
    // Starts at 1 because the left picture edge has no block before it. The order from left to
    // right matters: the edge at 8k changes pixel 8k+3, which is the first tap of the next edge.
    for (int k = 1; k < args.blocks; ++k) {
        for (int line = 0; line < 8; ++line) {
            uint8_t* at = above + line * stride + 8 * k;
            vertical(at, 1, at, 1, k);
        }
    }
}

// In place on the destination, like the row kernel's vertical edges: taking the taps from the
// source would undo the horizontal filtering of the row's top half near every vertical edge.
template <typename VerticalEdge>
inline void DeblockLastRow(const DeblockRowArgs& args, VerticalEdge vertical) {
    // Handles the vertical edges of the bottom row, which no later row call would reach. The row
    // walker writes just the top four lines of this row, so the lower four must already be in the
    // destination.
    for (int k = 1; k < args.blocks; ++k) {
        for (int line = 0; line < 8; ++line) {
            const ptrdiff_t at = line * static_cast<ptrdiff_t>(args.stride) + 8 * k;
            vertical(args.destination + at, 1, args.destination + at, 1, k);
        }
    }
}

template <bool bounded>
void DeblockRowEarly(const DeblockRowArgs& a) {
    // The threshold comes from the quantizer of the block after the edge: the lower block for
    // horizontal edges, the right one for vertical edges. The vertical edges lie in the row above,
    // hence the arrays of the previous row in the second filter.
    DeblockRow(
        a,
        [&](const uint8_t* in, ptrdiff_t is, uint8_t* out, ptrdiff_t os, int k) {
            FilterV0<bounded>(in, is, out, os, a.thresholds[a.quantizersRow[k]], a.bounding,
                              &a.activityPrevious[k], &a.activityRow[k]);
        },
        [&](const uint8_t* in, ptrdiff_t is, uint8_t* out, ptrdiff_t os, int k) {
            FilterV0<bounded>(in, is, out, os, a.thresholds[a.quantizersPrevious[k]], a.bounding,
                              &a.activityPrevious[k - 1], &a.activityPrevious[k]);
        });
}

template <bool bounded>
void DeblockLastRowEarly(const DeblockRowArgs& a) {
    // Here the row being filtered is the current one, so the current row's quantizers and
    // activities apply instead of the previous row's.
    DeblockLastRow(a, [&](const uint8_t* in, ptrdiff_t is, uint8_t* out, ptrdiff_t os, int k) {
        FilterV0<bounded>(in, is, out, os, a.thresholds[a.quantizersRow[k]], a.bounding,
                          &a.activityRow[k - 1], &a.activityRow[k]);
    });
}

enum class DeringKind { kStrong, kWeak };

template <DeringKind kind>
inline int DeringWeight(int d, int t, int s) {
    // The weight falls as the pixel difference d grows, twice as fast for the weak kind. With t =
    // 10 the strong kind gives 30 for d = 0 (42, capped), 22 for d = 20, 0 for d = 50 and the
    // sharpening value s from d = 107 on.
    int w = kind == DeringKind::kStrong ? t - d + 32 : t - 2 * d + 32;
    if (w <= -65) return s;
    if (w < 0) return 0;
    const int cap3 = 3 * t;
    // The cap follows 3 * t for small thresholds. Its ceiling of 32 keeps four neighbour weights
    // within 128, so the centre pixel never gets a negative weight from them.
    const int cap = kind == DeringKind::kStrong ? (cap3 < 32 ? cap3 : 32) : (cap3 < 24 ? cap3 : 24);
    return w < cap ? w : cap;
}

template <DeringKind kind>
void Dering8x8(uint8_t* block, int32_t stride, int32_t t, int32_t s) {
    const ptrdiff_t pitch = stride;
    // vertical[r][c]: pair of lines r-1 and r; horizontal[y][j]: pair of columns j-1 and j.
    int vertical[9][8];
    int horizontal[8][9];
    // All weights are computed before the first pixel changes. Nine pairs per direction take in
    // one pixel beyond the block on each side, so lines -1 to 8 and columns -1 to 8 must be
    // readable.
    for (int r = 0; r < 9; ++r) {
        const uint8_t* upper = block + (r - 1) * pitch;
        const uint8_t* lower = block + r * pitch;
        for (int c = 0; c < 8; ++c) {
            vertical[r][c] = DeringWeight<kind>(std::abs(upper[c] - lower[c]), t, s);
        }
    }
    for (int y = 0; y < 8; ++y) {
        const uint8_t* line = block + y * pitch;
        for (int j = 0; j < 9; ++j) {
            horizontal[y][j] = DeringWeight<kind>(std::abs(line[j - 1] - line[j]), t, s);
        }
    }
    for (int y = 0; y < 8; ++y) {
        uint8_t* line = block + y * pitch;
        // Lines are replaced as the loop goes down, so from the second line on this one is already
        // filtered while the line below is not. A faster version must keep that dependence to give
        // the same picture.
        const uint8_t* up = line - pitch;
        const uint8_t* down = line + pitch;
        // Collected apart from the block, because each pixel needs its left neighbour unfiltered.
        uint8_t out[8];
        for (int c = 0; c < 8; ++c) {
            const int wl = horizontal[y][c];
            const int wr = horizontal[y][c + 1];
            const int wu = vertical[y][c];
            const int wd = vertical[y + 1][c];
            // The five weights add up to 128, and 64 rounds the shift by 7. A pixel of 100 with a
            // left neighbour of 108 at weight 16, the others being 100, gives 11200 + 1728 =
            // 12928, which is 101. Sharpening weights can push the sum out of pixel range, hence
            // the clamp.
            const int sum = line[c] * (128 - wl - wr - wu - wd) + line[c - 1] * wl +
                            line[c + 1] * wr + up[c] * wu + down[c] * wd + 64;
            out[c] = ClampPixel(sum >> 7);
        }
        std::memcpy(line, out, 8);
    }
}

// The pointer is two pixels before the edge, so the edge lies between a1 and a2.
inline void LightEdge(uint8_t* a0p, ptrdiff_t step, const int32_t* bounding) {
    const int a0 = a0p[0];
    const int a1 = a0p[step];
    const int a2 = a0p[2 * step];
    const int a3 = a0p[3 * step];
    int d = 3 * (a2 - a1);
    // A difference of more than 1 on either side counts as detail. The outer pixels then take part
    // in the estimate but are themselves left alone.
    const bool textured = std::abs(a1 - a0) > 1 || std::abs(a3 - a2) > 1;
    if (textured) d += a0 - a3;
    const int corr = bounding[(d + 4) >> 3];
    a0p[step] = ClampPixel(a1 + corr);
    a0p[2 * step] = ClampPixel(a2 - corr);
    // Flat sides spread the correction over four pixels. For 100, 100 | 108, 108 the correction is
    // (24 + 4) >> 3 = 3, within a limit of at least 3, and the result is 101, 103, 105, 107.
    // Halving by shift rounds down, so -3 becomes -2.
    if (!textured) {
        a0p[0] = ClampPixel(a0 + (corr >> 1));
        a0p[3 * step] = ClampPixel(a3 - (corr >> 1));
    }
}

// Rounds towards minus infinity, where plain division would round towards zero: -1 over 3 gives
// -1. The divisor must be positive.
inline int FloorDiv(int a, int b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

inline uint8_t Weighted(int wa, int a, int wb, int b) {
    // The weight pairs used here add up to 256, so the result cannot exceed the larger input and
    // the cast is exact.
    return static_cast<uint8_t>((wa * a + wb * b + 128) >> 8);
}

template <bool last>
void Lines4to5(uint8_t* group, int32_t stride, int32_t width) {
    const ptrdiff_t s = stride;
    for (int x = 0; x < width; ++x) {
        const int i0 = group[x], i1 = group[s + x], i2 = group[2 * s + x], i3 = group[3 * s + x];
        group[4 * s + x] =
            last ? static_cast<uint8_t>(i3) : Weighted(205, i3, 51, group[5 * s + x]);
        group[3 * s + x] = Weighted(154, i2, 102, i3);
        group[2 * s + x] = Weighted(102, i1, 154, i2);
        group[s + x] = Weighted(51, i0, 205, i1);
    }
}

template <bool last>
void Lines3to5(uint8_t* group, int32_t stride, int32_t width) {
    // The same scheme with three inputs: output line r sits at input position 0.6 * r, that is
    // 0.6, 1.2, 1.8 and 2.4 for the four computed lines.
    const ptrdiff_t s = stride;
    for (int x = 0; x < width; ++x) {
        const int i0 = group[x], i1 = group[s + x], i2 = group[2 * s + x];
        group[4 * s + x] =
            last ? static_cast<uint8_t>(i2) : Weighted(154, i2, 102, group[5 * s + x]);
        group[3 * s + x] = Weighted(51, i1, 205, i2);
        group[2 * s + x] = Weighted(205, i1, 51, i2);
        group[s + x] = Weighted(102, i0, 154, i1);
    }
}

constexpr PostProcessingRoutines MakePlainRoutines() {
    PostProcessingRoutines r;
    r.buildBoundingFunction = BuildBoundingFunction_plain;
    r.deblockRowV0 = DeblockRowV0_plain;
    r.deblockRowV2 = DeblockRowV2_plain;
    r.deblockRowV5 = DeblockRowV5_plain;
    r.deblockLastRowV5 = DeblockLastRowV5_plain;
    r.deblockRowPairV5 = DeblockRowPairV5_plain;
    r.deringStrong = DeringStrong8x8_plain;
    r.deringWeak = DeringWeak8x8_plain;
    r.deringStrongPair = DeringStrongPair8x8_plain;
    r.deringWeakPair = DeringWeakPair8x8_plain;
    r.lightDeblockVertical = LightDeblockVertical8_plain;
    r.lightDeblockHorizontal = LightDeblockHorizontal8_plain;
    r.deinterlace = Deinterlace_plain;
    r.clampLuma = ClampLuma_plain;
    r.addNoiseLine = AddNoiseLine_plain;
    r.upscaleRow2 = UpscaleRow2_plain;
    r.upscaleRow3to5 = UpscaleRow3to5_plain;
    r.upscaleRow4to5 = UpscaleRow4to5_plain;
    r.upscaleLines2 = UpscaleLines2_plain;
    r.upscaleLines2Last = UpscaleLines2Last_plain;
    r.upscaleLines3to5 = UpscaleLines3to5_plain;
    r.upscaleLines3to5Last = UpscaleLines3to5Last_plain;
    r.upscaleLines4to5 = UpscaleLines4to5_plain;
    r.upscaleLines4to5Last = UpscaleLines4to5Last_plain;
    return r;
}

}  // namespace

void BuildBoundingFunction_plain(int32_t* centre, int32_t limit) {
    // Builds a triangle on each side of zero: differences up to the limit pass unchanged, then
    // fall back to 0 at twice the limit, so large steps are left standing as real edges. With a
    // limit of 4, the value 3 stays 3, 5 gives 3, 7 gives 1 and 8 gives 0. The pointer needs 256
    // entries before it and 255 after.
    for (int d = -256; d < 256; ++d) {
        const int magnitude = std::abs(d);
        int value = 0;
        if (magnitude <= limit) {
            value = d;
        } else if (magnitude < 2 * limit) {
            value = (d < 0 ? -1 : 1) * (2 * limit - magnitude);
        }
        centre[d] = value;
    }
}

void DeblockRowV5_plain(const DeblockRowArgs& a) {
    // Unlike the early versions, one threshold serves the whole row and no per-block quantizer is
    // read.
    DeblockRow(
        a,
        [&](const uint8_t* in, ptrdiff_t is, uint8_t* out, ptrdiff_t os, int k) {
            FilterV5<KernelKind::kRow>(in, is, out, os, a.threshold, a.bounding,
                                       &a.activityPrevious[k], &a.activityRow[k]);
        },
        [&](const uint8_t* in, ptrdiff_t is, uint8_t* out, ptrdiff_t os, int k) {
            FilterV5<KernelKind::kRow>(in, is, out, os, a.threshold, a.bounding,
                                       &a.activityPrevious[k - 1], &a.activityPrevious[k]);
        });
}

DeblockRowArgs NextRowArgs(const DeblockRowArgs& args) {
    DeblockRowArgs next = args;
    const ptrdiff_t lines = 8 * static_cast<ptrdiff_t>(args.stride);
    next.source = args.source + lines;
    next.destination = args.destination + lines;
    // The current row becomes the previous one, and the next row's entries follow directly, so the
    // per-block arrays must be packed with args.blocks entries per row. Quantizers may be null, as
    // the version 5 kernels do not use them.
    next.activityPrevious = args.activityRow;
    next.activityRow = args.activityRow + args.blocks;
    next.quantizersPrevious = args.quantizersRow;
    next.quantizersRow = args.quantizersRow == nullptr ? nullptr : args.quantizersRow + args.blocks;
    return next;
}

void DeblockRowPairV5_plain(const DeblockRowArgs& a) {
    // The rows must run in this order: the second call filters the vertical edges of the first row
    // in place, after its upper half has been written here, and adds to the same activity entries.
    DeblockRowV5_plain(a);
    DeblockRowV5_plain(NextRowArgs(a));
}

void DeblockLastRowV5_plain(const DeblockRowArgs& a) {
    // Only satisfies the parameter list; the last-row kind does not write through these pointers.
    int32_t unused = 0;
    DeblockLastRow(a, [&](const uint8_t* in, ptrdiff_t is, uint8_t* out, ptrdiff_t os, int) {
        FilterV5<KernelKind::kLastRow>(in, is, out, os, a.threshold, a.bounding, &unused, &unused);
    });
}

void DeblockRowV0_plain(const DeblockRowArgs& a) {
    DeblockRowEarly<false>(a);
}
void DeblockRowV2_plain(const DeblockRowArgs& a) {
    DeblockRowEarly<true>(a);
}
// The early last-row kernels have no slot among those filled here, so the same code runs at every
// SIMD level.
void DeblockLastRowV0(const DeblockRowArgs& a) {
    DeblockLastRowEarly<false>(a);
}
void DeblockLastRowV2(const DeblockRowArgs& a) {
    DeblockLastRowEarly<true>(a);
}

void DeringStrong8x8_plain(uint8_t* block, int32_t stride, int32_t threshold, int32_t sharpening) {
    Dering8x8<DeringKind::kStrong>(block, stride, threshold, sharpening);
}

void DeringWeak8x8_plain(uint8_t* block, int32_t stride, int32_t threshold, int32_t sharpening) {
    Dering8x8<DeringKind::kWeak>(block, stride, threshold, sharpening);
}

void DeringStrongPair8x8_plain(uint8_t* first, uint8_t* second, int32_t stride, int32_t threshold,
                               int32_t sharpening) {
    // The first block is finished before the second is read. When they are neighbours, the second
    // one sees filtered pixels along their common side, and a paired SIMD version must give the
    // same result.
    Dering8x8<DeringKind::kStrong>(first, stride, threshold, sharpening);
    Dering8x8<DeringKind::kStrong>(second, stride, threshold, sharpening);
}

void DeringWeakPair8x8_plain(uint8_t* first, uint8_t* second, int32_t stride, int32_t threshold,
                             int32_t sharpening) {
    Dering8x8<DeringKind::kWeak>(first, stride, threshold, sharpening);
    Dering8x8<DeringKind::kWeak>(second, stride, threshold, sharpening);
}

void LightDeblockVertical8_plain(uint8_t* edge, int32_t stride, const int32_t* bounding) {
    for (int line = 0; line < 8; ++line) {
        // The edge pointer names the first pixel after the edge, so stepping back by two reaches
        // a0.
        LightEdge(edge + line * static_cast<ptrdiff_t>(stride) - 2, 1, bounding);
    }
}

void LightDeblockHorizontal8_plain(uint8_t* edge, int32_t stride, const int32_t* bounding) {
    for (int c = 0; c < 8; ++c)
        LightEdge(edge + c - 2 * static_cast<ptrdiff_t>(stride), stride, bounding);
}

void Deinterlace_plain(const uint8_t* source, uint8_t* destination, int32_t width, int32_t height,
                       int32_t stride) {
    if (width <= 0 || height <= 0) return;
    const ptrdiff_t s = stride;
    // The first and last lines lack a neighbour on one side and are copied. The lines between are
    // weighted 1, 2, 1, so 0, 100, 0 gives 202 >> 2 = 50. Source and destination must be separate
    // frames, since filtering in place would feed changed lines into the next one.
    std::memcpy(destination, source, static_cast<size_t>(width));
    for (int y = 1; y < height - 1; ++y) {
        const uint8_t* in = source + y * s;
        uint8_t* out = destination + y * s;
        for (int x = 0; x < width; ++x) {
            out[x] = static_cast<uint8_t>((in[x - s] + 2 * in[x] + in[x + s] + 2) >> 2);
        }
    }
    // With a height of 1 the copy above has already done the only line.
    if (height > 1) {
        std::memcpy(destination + (height - 1) * s, source + (height - 1) * s,
                    static_cast<size_t>(width));
    }
}

void ClampLuma_plain(const uint8_t* source, uint8_t* destination, int32_t width, int32_t height,
                     int32_t stride, int32_t black, int32_t white) {
    assert(black >= 0 && black <= 255 && white >= 0 && white <= 255);
    uint8_t map[256];
    // The white argument is a distance from 255, not a level: black 16 and white 20 limit luma to
    // 16..235. The table spares both comparisons for each pixel.
    for (int i = 0; i < 256; ++i) {
        int value = i;
        if (i < black) value = black;
        if (i > 255 - white) value = 255 - white;
        map[i] = static_cast<uint8_t>(value);
    }
    const ptrdiff_t s = stride;
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = source + y * s;
        uint8_t* out = destination + y * s;
        for (int x = 0; x < width; ++x) out[x] = map[in[x]];
    }
}

void AddNoiseLine_plain(uint8_t* line, const int8_t* noise, int32_t width, int32_t low,
                        int32_t high) {
    for (int x = 0; x < width; ++x) {
        int value = line[x];
        // Clamping before the addition leaves headroom for the noise. The sum wraps instead of
        // saturating, so 250 + 10 would become 4 if the limits did not allow for the noise range.
        value = value < low ? low : value > high ? high : value;
        line[x] = static_cast<uint8_t>((value + noise[x]) & 0xFF);
    }
}

int32_t UpscaledRowWidth2(int32_t width) {
    return 2 * width;
}
int32_t UpscaledRowWidth4to5(int32_t width) {
    // Rounds up to whole groups of four inputs: 640 gives 160 groups and 800 pixels, while 641
    // gives 161 groups and 805. The destination must have room for the rounded width.
    return 5 * (((width - 5) >> 2) + 2);
}
int32_t UpscaledRowWidth3to5(int32_t width) {
    // Groups of three inputs, again rounded up: 639 gives 213 groups and 1065 pixels, 640 gives
    // 214 and 1070. Rounding down in the division keeps widths of 1 to 3 at one group.
    return 5 * (FloorDiv(width - 4, 3) + 2);
}

void UpscaleRow2_plain(const uint8_t* source, uint8_t* destination, int32_t width) {
    for (int i = 0; i + 1 < width; ++i) {
        destination[2 * i] = source[i];
        destination[2 * i + 1] = static_cast<uint8_t>((source[i] + source[i + 1] + 1) >> 1);
    }
    // The last pixel has no right neighbour to average with and is doubled, so 10, 20 becomes 10,
    // 15, 20, 20. A width of zero writes nothing.
    if (width > 0) {
        destination[2 * width - 2] = source[width - 1];
        destination[2 * width - 1] = source[width - 1];
    }
}

// The last group reads a whole group of inputs even where the row ends inside it; callers
// keep those samples readable (the frame border).
void UpscaleRow4to5_plain(const uint8_t* source, uint8_t* destination, int32_t width) {
    // Index of the last group, which is why the loop includes it. That group repeats its final
    // sample instead of reaching into a following one.
    const int full = ((width - 5) >> 2) + 1;
    for (int g = 0; g <= full; ++g) {
        const uint8_t* i = source + 4 * g;
        uint8_t* o = destination + 5 * g;
        o[0] = i[0];
        o[1] = Weighted(51, i[0], 205, i[1]);
        o[2] = Weighted(102, i[1], 154, i[2]);
        o[3] = Weighted(154, i[2], 102, i[3]);
        o[4] = g < full ? Weighted(205, i[3], 51, i[4]) : i[3];
    }
}

void UpscaleRow3to5_plain(const uint8_t* source, uint8_t* destination, int32_t width) {
    // As in the 4 to 5 kernel, the last group reads all three of its samples even when the row
    // ends earlier, so they must be readable.
    const int full = FloorDiv(width - 4, 3) + 1;
    for (int g = 0; g <= full; ++g) {
        const uint8_t* i = source + 3 * g;
        uint8_t* o = destination + 5 * g;
        o[0] = i[0];
        o[1] = Weighted(102, i[0], 154, i[1]);
        o[2] = Weighted(205, i[1], 51, i[2]);
        o[3] = Weighted(51, i[1], 205, i[2]);
        o[4] = g < full ? Weighted(154, i[2], 102, i[3]) : i[2];
    }
}

void UpscaleLines2_plain(uint8_t* group, int32_t stride, int32_t width) {
    const ptrdiff_t s = stride;
    for (int x = 0; x < width; ++x) {
        group[s + x] = static_cast<uint8_t>((group[x] + group[2 * s + x] + 1) >> 1);
    }
}

void UpscaleLines2Last_plain(uint8_t* group, int32_t stride, int32_t width) {
    std::memcpy(group + stride, group, static_cast<size_t>(width));
}

void UpscaleLines3to5_plain(uint8_t* group, int32_t stride, int32_t width) {
    Lines3to5<false>(group, stride, width);
}
void UpscaleLines3to5Last_plain(uint8_t* group, int32_t stride, int32_t width) {
    Lines3to5<true>(group, stride, width);
}
void UpscaleLines4to5_plain(uint8_t* group, int32_t stride, int32_t width) {
    Lines4to5<false>(group, stride, width);
}
void UpscaleLines4to5Last_plain(uint8_t* group, int32_t stride, int32_t width) {
    Lines4to5<true>(group, stride, width);
}

void InitPostProcessingRoutines(PostProcessingRoutines& routines, const ProcessorFeatures& features,
                                SimdLevel level) {
    // Starting from a table of plain kernels means that an early return, or a slot without a
    // faster version, still leaves something callable.
    routines = MakePlainRoutines();
    // Both tiers above plain compute the plain results, so each is realised with the widest
    // instructions the processor runs; the tier rules only decide whether that happens at all.
    // The last-group copy of the 1/2 vertical kernel stays plain: it is a copy already.
    if (!features.mmx) return;
#if defined(KZ9_X86)
    if (level < SimdLevel::kSse2) return;
    routines.buildBoundingFunction = BuildBoundingFunction_sse2;
    routines.deblockRowV0 = DeblockRowV0_sse2;
    routines.deblockRowV2 = DeblockRowV2_sse2;
    routines.deblockRowV5 = DeblockRowV5_sse2;
    routines.deblockLastRowV5 = DeblockLastRowV5_sse2;
    routines.deringStrong = DeringStrong8x8_sse2;
    routines.deringWeak = DeringWeak8x8_sse2;
    routines.lightDeblockVertical = LightDeblockVertical8_sse2;
    routines.lightDeblockHorizontal = LightDeblockHorizontal8_sse2;
    routines.deinterlace = Deinterlace_sse2;
    routines.clampLuma = ClampLuma_sse2;
    routines.addNoiseLine = AddNoiseLine_sse2;
    routines.upscaleRow2 = UpscaleRow2_sse2;
    routines.upscaleLines2 = UpscaleLines2_sse2;
    routines.upscaleLines3to5 = UpscaleLines3to5_sse2;
    routines.upscaleLines3to5Last = UpscaleLines3to5Last_sse2;
    routines.upscaleLines4to5 = UpscaleLines4to5_sse2;
    routines.upscaleLines4to5Last = UpscaleLines4to5Last_sse2;
    // The levels are applied in rising order and later assignments replace earlier ones, so a new
    // level belongs after those it builds on.
    if (level >= SimdLevel::kSsse3) {
        routines.upscaleRow3to5 = UpscaleRow3to5_ssse3;
        routines.upscaleRow4to5 = UpscaleRow4to5_ssse3;
    }
    // The paired deblocking and deringing slots keep their plain kernels below this level.
    if (level >= SimdLevel::kAvx2) {
        routines.deblockRowV5 = DeblockRowV5_avx2;
        routines.deblockRowPairV5 = DeblockRowPairV5_avx2;
        routines.deringStrong = DeringStrong8x8_avx2;
        routines.deringWeak = DeringWeak8x8_avx2;
        routines.deringStrongPair = DeringStrongPair8x8_avx2;
        routines.deringWeakPair = DeringWeakPair8x8_avx2;
        routines.deinterlace = Deinterlace_avx2;
        routines.clampLuma = ClampLuma_avx2;
        routines.addNoiseLine = AddNoiseLine_avx2;
        routines.upscaleLines2 = UpscaleLines2_avx2;
        routines.upscaleLines3to5 = UpscaleLines3to5_avx2;
        routines.upscaleLines3to5Last = UpscaleLines3to5Last_avx2;
        routines.upscaleLines4to5 = UpscaleLines4to5_avx2;
        routines.upscaleLines4to5Last = UpscaleLines4to5Last_avx2;
    }
#else
    (void)level;
#endif
}

}  // namespace kz9
