#include <immintrin.h>

#include <cstdint>

#include "encoder/encoder_simd.h"

namespace kz9 {

namespace {

constexpr int32_t kC1 = 64277;
constexpr int32_t kC2 = 60547;
constexpr int32_t kC3 = 54491;
constexpr int32_t kC4 = 46341;
constexpr int32_t kC5 = 36410;
constexpr int32_t kC6 = 25080;
constexpr int32_t kC7 = 12785;

// The 128-bit form's arithmetic on both halves at once: the first block in the low half of
// every register, the second in the high half. Its input limit holds for both.
constexpr int16_t kInputLimit = 255;

template <int32_t C>
inline __m256i M(__m256i a) noexcept {
    const __m256i k = _mm256_set1_epi16(static_cast<int16_t>(C >= 32768 ? C - 65536 : C));
    __m256i high = _mm256_mulhi_epi16(a, k);
    if constexpr (C >= 32768) high = _mm256_add_epi16(high, a);
    const __m256i low = _mm256_mullo_epi16(a, k);
    const __m256i inexactNegative = _mm256_andnot_si256(
        _mm256_cmpeq_epi16(low, _mm256_setzero_si256()), _mm256_srai_epi16(a, 15));
    return _mm256_sub_epi16(high, inexactNegative);
}

inline __m256i Add(__m256i a, __m256i b) noexcept {
    return _mm256_add_epi16(a, b);
}
inline __m256i Sub(__m256i a, __m256i b) noexcept {
    return _mm256_sub_epi16(a, b);
}

[[gnu::always_inline]] inline void Pass(__m256i* x) noexcept {
    const __m256i s07 = Add(x[0], x[7]), s12 = Add(x[1], x[2]);
    const __m256i s34 = Add(x[3], x[4]), s56 = Add(x[5], x[6]);
    const __m256i d07 = Sub(x[0], x[7]), d12 = Sub(x[1], x[2]);
    const __m256i d34 = Sub(x[3], x[4]), d56 = Sub(x[5], x[6]);
    const __m256i s0734 = Add(s07, s34), s1256 = Add(s12, s56);
    const __m256i p1 = M<kC4>(Sub(s12, s56));
    const __m256i p2 = M<kC4>(Add(d12, d56));
    x[0] = M<kC4>(Add(s0734, s1256));
    x[4] = M<kC4>(Sub(s0734, s1256));
    {
        const __m256i u = Sub(d12, d56), w = Sub(s07, s34);
        x[2] = Add(M<kC2>(w), M<kC6>(u));
        x[6] = Sub(M<kC6>(w), M<kC2>(u));
    }
    {
        const __m256i u = Add(p1, d07), w = Sub(_mm256_setzero_si256(), Add(d34, p2));
        x[1] = Sub(M<kC1>(u), M<kC7>(w));
        x[7] = Add(M<kC1>(w), M<kC7>(u));
    }
    {
        const __m256i u = Sub(d07, p1), w = Sub(d34, p2);
        x[3] = Sub(M<kC3>(u), M<kC5>(w));
        x[5] = Add(M<kC3>(w), M<kC5>(u));
    }
}

// The unpacks stay within each 128-bit half: both blocks are transposed side by side.
inline void Transpose8x8Pair(__m256i* r) noexcept {
    const __m256i a0 = _mm256_unpacklo_epi16(r[0], r[1]), a1 = _mm256_unpackhi_epi16(r[0], r[1]);
    const __m256i a2 = _mm256_unpacklo_epi16(r[2], r[3]), a3 = _mm256_unpackhi_epi16(r[2], r[3]);
    const __m256i a4 = _mm256_unpacklo_epi16(r[4], r[5]), a5 = _mm256_unpackhi_epi16(r[4], r[5]);
    const __m256i a6 = _mm256_unpacklo_epi16(r[6], r[7]), a7 = _mm256_unpackhi_epi16(r[6], r[7]);
    const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi32(a4, a6), b5 = _mm256_unpackhi_epi32(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi32(a5, a7), b7 = _mm256_unpackhi_epi32(a5, a7);
    r[0] = _mm256_unpacklo_epi64(b0, b4);
    r[1] = _mm256_unpackhi_epi64(b0, b4);
    r[2] = _mm256_unpacklo_epi64(b1, b5);
    r[3] = _mm256_unpackhi_epi64(b1, b5);
    r[4] = _mm256_unpacklo_epi64(b2, b6);
    r[5] = _mm256_unpackhi_epi64(b2, b6);
    r[6] = _mm256_unpacklo_epi64(b3, b7);
    r[7] = _mm256_unpackhi_epi64(b3, b7);
}

}  // namespace

void ForwardTransformPair_avx2(const int16_t* in, int16_t* out) {
    __m256i x[8];
    __m256i high = _mm256_set1_epi16(-32768), low = _mm256_set1_epi16(32767);
    for (int r = 0; r < 8; ++r) {
        // Row r of the first block, then row r of the second.
        x[r] = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * r))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 64 + 8 * r)), 1);
        high = _mm256_max_epi16(high, x[r]);
        low = _mm256_min_epi16(low, x[r]);
    }
    const __m256i outside =
        _mm256_or_si256(_mm256_cmpgt_epi16(high, _mm256_set1_epi16(kInputLimit)),
                        _mm256_cmpgt_epi16(_mm256_set1_epi16(-kInputLimit), low));
    if (_mm256_movemask_epi8(outside) != 0) {
        // Each block on its own: the one inside the limit keeps the fast form.
        ForwardTransform_sse2(in, out);
        ForwardTransform_sse2(in + 64, out + 64);
        return;
    }
    Transpose8x8Pair(x);
    for (__m256i& v : x) v = _mm256_add_epi16(v, v);
    Pass(x);
    Transpose8x8Pair(x);
    Pass(x);
    for (int r = 0; r < 8; ++r) {
        const __m256i v = _mm256_srai_epi16(_mm256_sub_epi16(x[r], _mm256_srai_epi16(x[r], 15)), 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * r), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 + 8 * r),
                         _mm256_extracti128_si256(v, 1));
    }
}

}  // namespace kz9
