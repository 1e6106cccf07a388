// The version 5 row kernel with the horizontal edges of two blocks per 256-bit register; the
// vertical edges, which depend on each other along the row, keep eight lines per register, or
// take sixteen when two block rows are filtered in one call.
// (The early generations gain nothing from it: their thresholds change from block to block.)

#include <immintrin.h>

#include "postproc/post_simd.h"
#include "postproc/post_simd_deblock.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace kz9 {

namespace {

inline __m256i Widen16(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(Load16(p));
}

inline void StoreNarrow16(uint8_t* p, __m256i v) {
    // Packing works within each half: [0..7 0..7 | 8..15 8..15], then the halves' first
    // quarters together.
    const __m256i packed = _mm256_packus_epi16(v, v);
    Store16(p, _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08)));
}

inline __m128i Low(__m256i v) {
    return _mm256_castsi256_si128(v);
}
inline __m128i High(__m256i v) {
    return _mm256_extracti128_si256(v, 1);
}

// The horizontal edges of blocks from 0 in pairs, the odd one left for the narrow pass. With
// `ahead` above 0 the lines that many lines further down, which the next call reads and
// writes, are fetched on the way: the ten source lines and eight destination lines a call
// works on at once are more streams than the processor follows by itself.
template <typename Edges>
inline int HorizontalEdgePairs(const DeblockRowArgs& args, const Edges& edges, int ahead = 0) {
    const ptrdiff_t s = args.stride;
    int k = 0;
    for (; k + 2 <= args.blocks; k += 2) {
        const uint8_t* in = args.source + 8 * k;
        uint8_t* out = args.destination + 8 * k;
        if (ahead > 0 && k % 8 == 0) {
            for (int j = 0; j < 10; ++j) {
                _mm_prefetch(reinterpret_cast<const char*>(in + (j - 5 + ahead) * s), _MM_HINT_T0);
            }
            for (int j = 1; j <= 8; ++j) {
                _mm_prefetch(reinterpret_cast<const char*>(out + (j - 5 + ahead) * s), _MM_HINT_T0);
            }
        }
        __m256i p[10];
#pragma GCC unroll 10
        for (int j = 0; j < 10; ++j) p[j] = Widen16(in + (j - 5) * s);
        edges.HorizontalPair(p, k);
#pragma GCC unroll 8
        for (int j = 1; j <= 8; ++j) StoreNarrow16(out + (j - 5) * s, p[j]);
    }
    return k;
}

template <typename Edges>
inline void WideRowKernel(const DeblockRowArgs& args, const Edges& edges) {
    HorizontalEdges(args, edges.narrow, HorizontalEdgePairs(args, edges));
    VerticalEdges(args, edges.narrow);
}

// Eight lines of eight pixels from each of two blocks eight lines apart, as eight columns of
// 16-bit lanes (lanes 0..7 the upper block's lines, 8..15 the lower one's), and back: the
// 128-bit transposition in both halves at once.
inline void Transpose8x8Pair(const __m256i* rows, __m256i* pairs) {
    const __m256i t0 = _mm256_unpacklo_epi8(rows[0], rows[1]);
    const __m256i t1 = _mm256_unpacklo_epi8(rows[2], rows[3]);
    const __m256i t2 = _mm256_unpacklo_epi8(rows[4], rows[5]);
    const __m256i t3 = _mm256_unpacklo_epi8(rows[6], rows[7]);
    const __m256i u0 = _mm256_unpacklo_epi16(t0, t1);
    const __m256i u1 = _mm256_unpackhi_epi16(t0, t1);
    const __m256i u2 = _mm256_unpacklo_epi16(t2, t3);
    const __m256i u3 = _mm256_unpackhi_epi16(t2, t3);
    pairs[0] = _mm256_unpacklo_epi32(u0, u2);
    pairs[1] = _mm256_unpackhi_epi32(u0, u2);
    pairs[2] = _mm256_unpacklo_epi32(u1, u3);
    pairs[3] = _mm256_unpackhi_epi32(u1, u3);
}

inline void LoadColumnPairs(const uint8_t* at, ptrdiff_t stride, __m256i* columns) {
    __m256i rows[8];
    for (int i = 0; i < 8; ++i) {
        rows[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(Load8(at + i * stride)),
                                          Load8(at + (i + 8) * stride), 1);
    }
    __m256i pairs[4];
    Transpose8x8Pair(rows, pairs);
    const __m256i zero = _mm256_setzero_si256();
    for (int i = 0; i < 4; ++i) {
        columns[2 * i] = _mm256_unpacklo_epi8(pairs[i], zero);
        columns[2 * i + 1] = _mm256_unpackhi_epi8(pairs[i], zero);
    }
}

inline void StoreColumnPairs(uint8_t* at, ptrdiff_t stride, const __m256i* columns) {
    __m256i rows[8];
    for (int i = 0; i < 4; ++i) {
        const __m256i both = _mm256_packus_epi16(columns[2 * i], columns[2 * i + 1]);
        rows[2 * i] = both;
        rows[2 * i + 1] = _mm256_srli_si256(both, 8);
    }
    __m256i pairs[4];
    Transpose8x8Pair(rows, pairs);
    for (int i = 0; i < 4; ++i) {
        const __m128i upper = _mm256_castsi256_si128(pairs[i]);
        const __m128i lower = _mm256_extracti128_si256(pairs[i], 1);
        Store8(at + 2 * i * stride, upper);
        Store8(at + (2 * i + 1) * stride, _mm_srli_si128(upper, 8));
        Store8(at + (2 * i + 8) * stride, lower);
        Store8(at + (2 * i + 9) * stride, _mm_srli_si128(lower, 8));
    }
}

// The vertical edges of block rows i-1 and i (`args` is the kernel of row i) in one pass along
// the row; the upper row's activities go to row i-1, the lower row's to row i.
inline void VerticalEdgePairs(const DeblockRowArgs& args, const V5Params<__m256i>& c) {
    const ptrdiff_t s = args.stride;
    if (args.blocks < 2) return;
    uint8_t* above = args.destination - 8 * s;
    int32_t* upper = args.activityPrevious;
    int32_t* lower = args.activityRow;
    __m256i previous[8];
    __m256i current[8];
    LoadColumnPairs(above, s, previous);
    for (int k = 1; k < args.blocks; ++k) {
        LoadColumnPairs(above + 8 * k, s, current);
        __m256i p[10] = {previous[3], previous[4], previous[5], previous[6], previous[7],
                         current[0],  current[1],  current[2],  current[3],  current[4]};
        __m256i a, b;
        FilterV5(p, c, a, b);
        AddCapped(Low(a), Low(b), upper[k - 1], upper[k]);
        AddCapped(High(a), High(b), lower[k - 1], lower[k]);
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            previous[4 + j] = p[1 + j];
            current[j] = p[5 + j];
        }
        StoreColumnPairs(above + 8 * (k - 1), s, previous);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) previous[j] = current[j];
    }
    StoreColumnPairs(above + 8 * (args.blocks - 1), s, previous);
}

struct WideEdgesV5 {
    EdgesV5 narrow;
    V5Params<__m256i> wide;
    [[gnu::always_inline]] void HorizontalPair(__m256i* p, int k) const {
        __m256i a, b;
        FilterV5(p, wide, a, b);
        // Lanes 0..7 belong to block k, 8..15 to block k + 1.
        AddCapped(Low(a), Low(b), narrow.args.activityPrevious[k], narrow.args.activityRow[k]);
        AddCapped(High(a), High(b), narrow.args.activityPrevious[k + 1],
                  narrow.args.activityRow[k + 1]);
    }
};

}  // namespace

namespace {

WideEdgesV5 MakeWideEdgesV5(const DeblockRowArgs& args, int limit) {
    const int64_t flat = (3 * static_cast<int64_t>(args.threshold)) >> 2;
    const int flatLimit = static_cast<int>(flat < 0 ? 0 : flat > 1021 ? 1021 : flat);
    const int v = ClampInt(args.threshold, 0, 256);
    return {{args, {Splat16(flatLimit), Splat16(v), Splat16(2 * limit)}},
            {Splat<__m256i>(flatLimit), Splat<__m256i>(v), Splat<__m256i>(2 * limit)}};
}

}  // namespace

void DeblockRowV5_avx2(const DeblockRowArgs& args) {
    const int limit = BoundingLimitOf(args.bounding);
    if (limit < 0) {
        DeblockRowV5_plain(args);
        return;
    }
    WideRowKernel(args, MakeWideEdgesV5(args, limit));
}

void DeblockRowPairV5_avx2(const DeblockRowArgs& args) {
    const int limit = BoundingLimitOf(args.bounding);
    if (limit < 0) {
        DeblockRowPairV5_plain(args);
        return;
    }
    // The horizontal edges read the source alone, and the vertical edges of row i-1 touch
    // none of the lines the edge below row i writes: both edges first, then both rows'
    // vertical edges, is the order of two calls.
    const DeblockRowArgs next = NextRowArgs(args);
    const WideEdgesV5 edges = MakeWideEdgesV5(args, limit);
    const WideEdgesV5 nextEdges = MakeWideEdgesV5(next, limit);
    HorizontalEdges(args, edges.narrow, HorizontalEdgePairs(args, edges, 16));
    HorizontalEdges(next, nextEdges.narrow, HorizontalEdgePairs(next, nextEdges, 16));
    VerticalEdgePairs(args, edges.wide);
}

}  // namespace kz9

#pragma GCC diagnostic pop
