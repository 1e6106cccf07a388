// Deblocking row kernels, the bounding-function builder and the light-deblocking edges on
// 128-bit registers: eight pixels of one block edge per register, as 16-bit lanes.

#include "postproc/post_simd.h"
#include "postproc/post_simd_deblock.h"
#include "postproc/post_simd_light.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace kz9 {

namespace {

// Eight lookups, saturated to 16 bits (which changes no clamped result).
inline __m128i LookUpSse2(const int32_t* bounding, __m128i differences) {
    alignas(16) int16_t at[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(at), differences);
    const __m128i low =
        _mm_setr_epi32(bounding[at[0]], bounding[at[1]], bounding[at[2]], bounding[at[3]]);
    const __m128i high =
        _mm_setr_epi32(bounding[at[4]], bounding[at[5]], bounding[at[6]], bounding[at[7]]);
    return _mm_packs_epi32(low, high);
}

}  // namespace

void BuildBoundingFunction_sse2(int32_t* centre, int32_t limit) {
    // A limit of 256 or more passes every difference; a negative one none.
    const __m128i twoT = Splat16(2 * ClampInt(limit, 0, 256));
    const __m128i lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    for (int d = -256; d < 256; d += 8) {
        const __m128i f = Bound(_mm_add_epi16(Splat16(d), lanes), twoT);
        const __m128i sign = _mm_srai_epi16(f, 15);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(centre + d), _mm_unpacklo_epi16(f, sign));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(centre + d + 4), _mm_unpackhi_epi16(f, sign));
    }
}

void DeblockRowV5_sse2(const DeblockRowArgs& args) {
    const int limit = BoundingLimitOf(args.bounding);
    if (limit < 0) {
        DeblockRowV5_plain(args);
        return;
    }
    const int64_t flat = (3 * static_cast<int64_t>(args.threshold)) >> 2;
    const EdgesV5 edges{args,
                        {Splat16(static_cast<int>(flat < 0      ? 0
                                                  : flat > 1021 ? 1021
                                                                : flat)),
                         Splat16(ClampInt(args.threshold, 0, 256)), Splat16(2 * limit)}};
    RowKernel(args, edges);
}

void DeblockLastRowV5_sse2(const DeblockRowArgs& args) {
    const int limit = BoundingLimitOf(args.bounding);
    if (limit < 0) {
        DeblockLastRowV5_plain(args);
        return;
    }
    // The last row compares the activities with a limit of its own and keeps none of them.
    const int64_t v = args.threshold;
    const int64_t flat = (3 * v * v) >> 5;
    const LastRowEdgesV5 edges{{Splat16(static_cast<int>(flat < 0      ? 0
                                                         : flat > 1021 ? 1021
                                                                       : flat)),
                                Splat16(ClampInt(args.threshold, 0, 256)), Splat16(2 * limit)}};
    DeblockRowArgs below = args;
    below.destination = args.destination + 8 * static_cast<ptrdiff_t>(args.stride);
    VerticalEdges(below, edges);
}

void DeblockRowV2_sse2(const DeblockRowArgs& args) {
    const int limit = BoundingLimitOf(args.bounding);
    if (limit < 0) {
        DeblockRowV2_plain(args);
        return;
    }
    RowKernel(args, EdgesEarly<true>{args, Splat16(2 * limit)});
}

void DeblockRowV0_sse2(const DeblockRowArgs& args) {
    // Versions 0 and 1 never look at the bounding function.
    RowKernel(args, EdgesEarly<false>{args, _mm_setzero_si128()});
}

void LightDeblockHorizontal8_sse2(uint8_t* edge, int32_t stride, const int32_t* bounding) {
    LightHorizontal<LookUpSse2>(edge, stride, bounding);
}

void LightDeblockVertical8_sse2(uint8_t* edge, int32_t stride, const int32_t* bounding) {
    LightVertical<LookUpSse2>(edge, stride, bounding);
}

}  // namespace kz9

#pragma GCC diagnostic pop
