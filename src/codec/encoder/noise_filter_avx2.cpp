/*
 * Smooths a run of picture bytes in place over time, 32 at a time: each byte becomes a weighted
 * mean of itself and the bytes at the same position in the other history planes. Every vector is
 * first saved to the history plane `slot`, then Accumulate adds each other plane's weight and
 * weighted value, and Mean divides the sums through Reciprocals. Bytes left after the last full
 * vector go to FilterNoise_plain.
 */
#include <immintrin.h>

#include <cstddef>

#include "encoder/encoder_simd.h"

namespace kz9 {

namespace {

// As the 128-bit form, sixteen 16-bit lanes at a time; unpacking and packing both work within
// each 128-bit half, so the bytes come back in their order.
inline void Accumulate(__m256i x, __m256i h, __m128i shift, __m256i& weights,
                       __m256i& sum) noexcept {
    const __m256i d = _mm256_sub_epi16(x, h);
    const __m256i e = _mm256_srl_epi16(_mm256_mullo_epi16(d, d), shift);
    // The compare is signed, so the shift must be at least 1: a difference of 255 unshifted gives
    // 65025, which would read as negative and pass as near.
    const __m256i isNear = _mm256_cmpgt_epi16(_mm256_set1_epi16(6), e);
    // The weight is 16 - 3e, falling to 1 at e = 5; the mask zeroes the lanes where it would go
    // negative. With x = 100, h = 104 and shift 2, e = 4 and the weight is 4.
    const __m256i w = _mm256_and_si256(
        isNear, _mm256_sub_epi16(_mm256_set1_epi16(16), _mm256_add_epi16(e, _mm256_add_epi16(e, e))));
    weights = _mm256_add_epi16(weights, w);
    sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(w, h));
}

// 65536 / a truncated for a = 16..112 (exact in single precision, see the 128-bit form).
inline __m256i Reciprocals(__m256i weights) noexcept {
    const __m256i zero = _mm256_setzero_si256();
    const __m256 numerator = _mm256_set1_ps(65536.0f);
    const __m256i lo = _mm256_cvttps_epi32(
        _mm256_div_ps(numerator, _mm256_cvtepi32_ps(_mm256_unpacklo_epi16(weights, zero))));
    const __m256i hi = _mm256_cvttps_epi32(
        _mm256_div_ps(numerator, _mm256_cvtepi32_ps(_mm256_unpackhi_epi16(weights, zero))));
    return _mm256_packs_epi32(lo, hi);
}

inline __m256i Mean(__m256i weights, __m256i sum) noexcept {
    // Half the weight makes the truncating multiply round to nearest: sum 2016 with weight 20
    // gives 2026 * 3276 >> 16 = 101.
    const __m256i rounded = _mm256_add_epi16(sum, _mm256_srli_epi16(weights, 1));
    return _mm256_mulhi_epu16(rounded, Reciprocals(weights));
}

}  // namespace

void FilterNoise_avx2(uint8_t* picture, uint8_t* history, size_t historyPitch, size_t bytes,
                      int slot, int level) {
    const __m128i shift = _mm_cvtsi32_si128(level);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ownWeight = _mm256_set1_epi16(16);
    const size_t whole = bytes & ~size_t{31};
    for (size_t i = 0; i < whole; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(picture + i));
        // History keeps the unfiltered input, so this must use x as loaded, before the picture is
        // overwritten below.
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(history + static_cast<size_t>(slot) * historyPitch + i), x);
        const __m256i xl = _mm256_unpacklo_epi8(x, zero);
        const __m256i xh = _mm256_unpackhi_epi8(x, zero);
        __m256i weightsLo = ownWeight, weightsHi = ownWeight;
        __m256i sumLo = _mm256_slli_epi16(xl, 4), sumHi = _mm256_slli_epi16(xh, 4);
        for (int k = 0; k < kNoiseFilterPlanes; ++k) {
            // This plane now holds x itself, already counted by the starting weight of 16.
            if (k == slot) continue;
            const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                history + static_cast<size_t>(k) * historyPitch + i));
            Accumulate(xl, _mm256_unpacklo_epi8(h, zero), shift, weightsLo, sumLo);
            Accumulate(xh, _mm256_unpackhi_epi8(h, zero), shift, weightsHi, sumHi);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(picture + i),
                            _mm256_packus_epi16(Mean(weightsLo, sumLo), Mean(weightsHi, sumHi)));
    }
    // Advancing the history base by `whole` shifts every plane alike, since planes lie
    // historyPitch apart; 70 bytes leave 6 here.
    if (whole < bytes)
        FilterNoise_plain(picture + whole, history + whole, historyPitch, bytes - whole, slot,
                          level);
}

}  // namespace kz9
