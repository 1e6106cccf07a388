// The version 5 row kernel with the horizontal edges of two blocks per 256-bit register; the
// vertical edges, which depend on each other along the row, keep eight lines per register.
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

// The horizontal edges of blocks from 0 in pairs, the odd one left for the narrow pass.
template <typename Edges>
inline int HorizontalEdgePairs(const DeblockRowArgs& args, const Edges& edges) {
    const ptrdiff_t s = args.stride;
    int k = 0;
    for (; k + 2 <= args.blocks; k += 2) {
        const uint8_t* in = args.source + 8 * k;
        uint8_t* out = args.destination + 8 * k;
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

struct WideEdgesV5 {
    EdgesV5 narrow;
    V5Params<__m256i> wide;
    void HorizontalPair(__m256i* p, int k) const {
        __m256i a, b;
        FilterV5(p, wide, a, b);
        // Lanes 0..7 belong to block k, 8..15 to block k + 1.
        AddCapped(Low(a), Low(b), narrow.args.activityPrevious[k], narrow.args.activityRow[k]);
        AddCapped(High(a), High(b), narrow.args.activityPrevious[k + 1],
                  narrow.args.activityRow[k + 1]);
    }
};

}  // namespace

void DeblockRowV5_avx2(const DeblockRowArgs& args) {
    const int limit = BoundingLimitOf(args.bounding);
    if (limit < 0) {
        DeblockRowV5_plain(args);
        return;
    }
    const int64_t flat = (3 * static_cast<int64_t>(args.threshold)) >> 2;
    const int flatLimit = static_cast<int>(flat < 0 ? 0 : flat > 1021 ? 1021 : flat);
    const int v = ClampInt(args.threshold, 0, 256);
    const WideEdgesV5 edges{
        {args, {Splat16(flatLimit), Splat16(v), Splat16(2 * limit)}},
        {Splat<__m256i>(flatLimit), Splat<__m256i>(v), Splat<__m256i>(2 * limit)}};
    WideRowKernel(args, edges);
}

}  // namespace kz9

#pragma GCC diagnostic pop
