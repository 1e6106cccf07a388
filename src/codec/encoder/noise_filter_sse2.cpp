#include <emmintrin.h>

#include <cstddef>

#include "encoder/encoder_simd.h"

namespace kz9 {

namespace {

// Weight sums and weighted sums of eight 16-bit lanes: x and h are 0..255, so d^2 <= 65025 is
// exact as an unsigned 16-bit product and e = d^2 >> level stays below 32768.
inline void Accumulate(__m128i x, __m128i h, __m128i shift, __m128i& weights,
                       __m128i& sum) noexcept {
    const __m128i d = _mm_sub_epi16(x, h);
    const __m128i e = _mm_srl_epi16(_mm_mullo_epi16(d, d), shift);
    const __m128i isNear = _mm_cmplt_epi16(e, _mm_set1_epi16(6));
    const __m128i w = _mm_and_si128(
        isNear, _mm_sub_epi16(_mm_set1_epi16(16), _mm_add_epi16(e, _mm_add_epi16(e, e))));
    weights = _mm_add_epi16(weights, w);
    sum = _mm_add_epi16(sum, _mm_mullo_epi16(w, h));  // at most 112 x 255
}

// 65536 / a truncated, for weight sums 16..112: the quotient is within 1/112 of the next
// integer unless exact, far more than a single-precision rounding can cross, whatever the
// rounding mode.
inline __m128i Reciprocals(__m128i weights) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128 numerator = _mm_set1_ps(65536.0f);
    const __m128i lo =
        _mm_cvttps_epi32(_mm_div_ps(numerator, _mm_cvtepi32_ps(_mm_unpacklo_epi16(weights, zero))));
    const __m128i hi =
        _mm_cvttps_epi32(_mm_div_ps(numerator, _mm_cvtepi32_ps(_mm_unpackhi_epi16(weights, zero))));
    return _mm_packs_epi32(lo, hi);  // at most 4096
}

// (sum + weights / 2) * (65536 / weights) >> 16, the product below 2^32.
inline __m128i Mean(__m128i weights, __m128i sum) noexcept {
    const __m128i rounded = _mm_add_epi16(sum, _mm_srli_epi16(weights, 1));
    return _mm_mulhi_epu16(rounded, Reciprocals(weights));
}

}  // namespace

void FilterNoise_sse2(uint8_t* picture, uint8_t* history, size_t historyPitch, size_t bytes,
                      int slot, int level) {
    const __m128i shift = _mm_cvtsi32_si128(level);
    const __m128i zero = _mm_setzero_si128();
    const __m128i ownWeight = _mm_set1_epi16(16);
    const size_t whole = bytes & ~size_t{15};
    for (size_t i = 0; i < whole; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(picture + i));
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(history + static_cast<size_t>(slot) * historyPitch + i), x);
        const __m128i xl = _mm_unpacklo_epi8(x, zero);
        const __m128i xh = _mm_unpackhi_epi8(x, zero);
        // The new value's own plane: e = 0, weight 16.
        __m128i weightsLo = ownWeight, weightsHi = ownWeight;
        __m128i sumLo = _mm_slli_epi16(xl, 4), sumHi = _mm_slli_epi16(xh, 4);
        for (int k = 0; k < kNoiseFilterPlanes; ++k) {
            if (k == slot) continue;
            const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                history + static_cast<size_t>(k) * historyPitch + i));
            Accumulate(xl, _mm_unpacklo_epi8(h, zero), shift, weightsLo, sumLo);
            Accumulate(xh, _mm_unpackhi_epi8(h, zero), shift, weightsHi, sumHi);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(picture + i),
                         _mm_packus_epi16(Mean(weightsLo, sumLo), Mean(weightsHi, sumHi)));
    }
    if (whole < bytes)
        FilterNoise_plain(picture + whole, history + whole, historyPitch, bytes - whole, slot,
                          level);
}

}  // namespace kz9
