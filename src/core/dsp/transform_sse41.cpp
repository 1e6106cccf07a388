#include <smmintrin.h>

#include "dsp/simd_routines.h"
#include "dsp/simd_transform128.h"
#include "dsp/simd_transform16.h"

namespace kz9 {

namespace {

struct Sse41Ops : Lanes128 {
    static V MulShift(V v, int32_t c) noexcept {
        return _mm_srai_epi32(_mm_mullo_epi32(v, _mm_set1_epi32(c)), 16);
    }
};

// The 32-bit forms, for the rare blocks outside the range of the 16-bit ones; kept out of
// line so that the common path stays small.
[[gnu::noinline]] void InverseTransform10Wide(const int16_t* coefficients, const int16_t* factors,
                                              int16_t* residual) noexcept {
    InverseTransform10_128<Sse41Ops>(coefficients, factors, residual);
}

[[gnu::noinline]] void InverseTransformFullWide(const int16_t* coefficients, const int16_t* factors,
                                                int16_t* residual) noexcept {
    InverseTransformFull128<Sse41Ops>(coefficients, factors, residual);
}

}  // namespace

void InverseTransform10_sse41(const int16_t* coefficients, const int16_t* factors,
                              int16_t* residual) {
    if (!TransformWordsShuffled<10>(coefficients, factors, residual))
        InverseTransform10Wide(coefficients, factors, residual);
}

void InverseTransformFull_sse41(const int16_t* coefficients, const int16_t* factors,
                                int16_t* residual) {
    if (!TransformWordsShuffled<64>(coefficients, factors, residual))
        InverseTransformFullWide(coefficients, factors, residual);
}

}  // namespace kz9
