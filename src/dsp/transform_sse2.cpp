#include <emmintrin.h>

#include "dsp/simd_routines.h"
#include "dsp/simd_transform128.h"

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

}  // namespace

void InverseTransform10_sse2(const int16_t* coefficients, const int16_t* factors,
                             int16_t* residual) {
    InverseTransform10_128<Sse2Ops>(coefficients, factors, residual);
}

void InverseTransformFull_sse2(const int16_t* coefficients, const int16_t* factors,
                               int16_t* residual) {
    InverseTransformFull128<Sse2Ops>(coefficients, factors, residual);
}

}  // namespace kz9
