#include <emmintrin.h>

#include <utility>

#include "dsp/common_routines.h"
#include "dsp/simd_routines.h"
#include "dsp/simd_transform128.h"
#include "dsp/simd_transform16.h"

namespace kz9 {

namespace {

// Without a 32-bit lane multiply: with v = 65536 vh + vl, bits 16..31 of v C are
// low16(vh C) + high16(vl C) (unsigned), so two 16-bit multiplies give the exact wrapped
// product's upper half.
struct Sse2Ops : Lanes128 {
    static V MulShift(V v, int32_t c) noexcept {
        const __m128i c16 = _mm_set1_epi16(static_cast<int16_t>(c));
        const __m128i high = _mm_mulhi_epu16(v, c16);
        const __m128i low = _mm_mullo_epi16(v, c16);
        return _mm_srai_epi32(_mm_add_epi16(low, _mm_slli_epi32(high, 16)), 16);
    }
};

// The 32-bit forms, for the rare blocks outside the range of the 16-bit ones; kept out of
// line so that the common path stays small.
[[gnu::noinline]] void InverseTransform10Wide(const int16_t* coefficients, const int16_t* factors,
                                              int16_t* residual) noexcept {
    InverseTransform10_128<Sse2Ops>(coefficients, factors, residual);
}

[[gnu::noinline]] void InverseTransformFullWide(const int16_t* coefficients, const int16_t* factors,
                                                int16_t* residual) noexcept {
    InverseTransformFull128<Sse2Ops>(coefficients, factors, residual);
}

template <int kCount>
inline int16_t ProductAt(const int16_t* products, int position) noexcept {
    return position < kCount ? products[position] : int16_t{0};
}

template <int kCount, int J, int... R>
inline __m128i GatherColumn(const int16_t* products, std::integer_sequence<int, R...>) noexcept {
    return _mm_setr_epi16(ProductAt<kCount>(products, kTransposedPosition.at[J][R])...);
}

template <int kCount, int... J>
inline void GatherColumns(const int16_t* products, __m128i* x,
                          std::integer_sequence<int, J...>) noexcept {
    ((x[J] = GatherColumn<kCount, J>(products, std::make_integer_sequence<int, 8>{})), ...);
}

// Without byte shuffles the products go through memory, each lane read into place.
template <int kCount>
inline bool TransformWordsGathered(const int16_t* coefficients, const int16_t* factors,
                                   int16_t* residual) noexcept {
    const __m128i* k = WordConstantTable();
    __m128i products[kChunks<kCount>];
    if (!LoadProducts<kCount>(k, coefficients, factors, products)) return false;
    alignas(16) int16_t stored[8 * kChunks<kCount>];
#pragma GCC unroll 8
    for (int s = 0; s < kChunks<kCount>; ++s)
        _mm_store_si128(reinterpret_cast<__m128i*>(stored + 8 * s), products[s]);
    __m128i x[8];
    GatherColumns<kCount>(stored, x, std::make_integer_sequence<int, 8>{});
    return TransformWords<kCount == 10>(k, x, residual);
}

}  // namespace

void InverseTransformDC_sse2(const int16_t* coefficients, const int16_t* factors,
                             int16_t* residual) {
    const __m128i value =
        _mm_set1_epi16(static_cast<int16_t>((coefficients[0] * factors[0] + 15) >> 5));
#pragma GCC unroll 8
    for (int i = 0; i < 64; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(residual + i), value);
}

void InverseTransform10_sse2(const int16_t* coefficients, const int16_t* factors,
                             int16_t* residual) {
    if (!TransformWordsGathered<10>(coefficients, factors, residual))
        InverseTransform10Wide(coefficients, factors, residual);
}

void InverseTransformFull_sse2(const int16_t* coefficients, const int16_t* factors,
                               int16_t* residual) {
    if (!TransformWordsGathered<64>(coefficients, factors, residual))
        InverseTransformFullWide(coefficients, factors, residual);
}

}  // namespace kz9
