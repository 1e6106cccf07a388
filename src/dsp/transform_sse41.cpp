/*
 * Instantiates the shared 128-bit inverse transforms with a multiply step built on the SSE4.1
 * 32-bit lane multiply.
 */
#include <smmintrin.h>

#include "dsp/simd_routines.h"
#include "dsp/simd_transform128.h"

namespace kz9 {

namespace {

struct Sse41Ops : Lanes128 {
    // Only the low 32 bits of the product are kept, so overflow wraps before the arithmetic shift.
    static V MulShift(V v, int32_t c) noexcept {
        return _mm_srai_epi32(_mm_mullo_epi32(v, _mm_set1_epi32(c)), 16);
    }
};

}  // namespace

void InverseTransform10_sse41(const int16_t* coefficients, const int16_t* factors,
                              int16_t* residual) {
    InverseTransform10_128<Sse41Ops>(coefficients, factors, residual);
}

void InverseTransformFull_sse41(const int16_t* coefficients, const int16_t* factors,
                                int16_t* residual) {
    InverseTransformFull128<Sse41Ops>(coefficients, factors, residual);
}

}  // namespace kz9
