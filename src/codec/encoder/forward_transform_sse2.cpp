#include <emmintrin.h>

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

// Prediction errors of 8-bit samples keep every sum and every multiply input of both passes
// within 16 bits (the largest, in the column pass, stays below 27400), so eight transforms run
// side by side in 16-bit lanes and give the 32-bit results. Larger inputs take the plain form.
constexpr int16_t kInputLimit = 255;

// trunc(a * C / 65536) for 16-bit a: the high half of the product, then one more toward zero
// for a negative product with a remainder. A constant of 2^15 and more is multiplied as
// C - 2^16, whose product is short of the true one by a * 2^16.
template <int32_t C>
inline __m128i M(__m128i a) noexcept {
    const __m128i k = _mm_set1_epi16(static_cast<int16_t>(C >= 32768 ? C - 65536 : C));
    __m128i high = _mm_mulhi_epi16(a, k);
    if constexpr (C >= 32768) high = _mm_add_epi16(high, a);
    const __m128i low = _mm_mullo_epi16(a, k);
    const __m128i inexactNegative =
        _mm_andnot_si128(_mm_cmpeq_epi16(low, _mm_setzero_si128()), _mm_srai_epi16(a, 15));
    return _mm_sub_epi16(high, inexactNegative);
}

inline __m128i Add(__m128i a, __m128i b) noexcept {
    return _mm_add_epi16(a, b);
}
inline __m128i Sub(__m128i a, __m128i b) noexcept {
    return _mm_sub_epi16(a, b);
}

// One 8-point pass in place; lane l of every register belongs to transform l.
[[gnu::always_inline]] inline void Pass(__m128i* x) noexcept {
    const __m128i s07 = Add(x[0], x[7]), s12 = Add(x[1], x[2]);
    const __m128i s34 = Add(x[3], x[4]), s56 = Add(x[5], x[6]);
    const __m128i d07 = Sub(x[0], x[7]), d12 = Sub(x[1], x[2]);
    const __m128i d34 = Sub(x[3], x[4]), d56 = Sub(x[5], x[6]);
    const __m128i s0734 = Add(s07, s34), s1256 = Add(s12, s56);
    const __m128i p1 = M<kC4>(Sub(s12, s56));
    const __m128i p2 = M<kC4>(Add(d12, d56));
    x[0] = M<kC4>(Add(s0734, s1256));
    x[4] = M<kC4>(Sub(s0734, s1256));
    {
        const __m128i u = Sub(d12, d56), w = Sub(s07, s34);
        x[2] = Add(M<kC2>(w), M<kC6>(u));
        x[6] = Sub(M<kC6>(w), M<kC2>(u));
    }
    {
        const __m128i u = Add(p1, d07), w = Sub(_mm_setzero_si128(), Add(d34, p2));
        x[1] = Sub(M<kC1>(u), M<kC7>(w));
        x[7] = Add(M<kC1>(w), M<kC7>(u));
    }
    {
        const __m128i u = Sub(d07, p1), w = Sub(d34, p2);
        x[3] = Sub(M<kC3>(u), M<kC5>(w));
        x[5] = Add(M<kC3>(w), M<kC5>(u));
    }
}

inline void Transpose8x8(__m128i* r) noexcept {
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

}  // namespace

void ForwardTransform_sse2(const int16_t* in, int16_t* out) {
    __m128i x[8];
    __m128i high = _mm_set1_epi16(-32768), low = _mm_set1_epi16(32767);
    for (int r = 0; r < 8; ++r) {
        x[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * r));
        high = _mm_max_epi16(high, x[r]);
        low = _mm_min_epi16(low, x[r]);
    }
    const __m128i outside = _mm_or_si128(_mm_cmpgt_epi16(high, _mm_set1_epi16(kInputLimit)),
                                         _mm_cmplt_epi16(low, _mm_set1_epi16(-kInputLimit)));
    if (_mm_movemask_epi8(outside) != 0) {
        ForwardTransform_plain(in, out);
        return;
    }
    // Rows across lanes, doubled; then the row results transposed so that the column pass
    // finds one row of inputs per register and leaves one output row per register.
    Transpose8x8(x);
    for (__m128i& v : x) v = _mm_add_epi16(v, v);
    Pass(x);
    Transpose8x8(x);
    Pass(x);
    for (int r = 0; r < 8; ++r) {
        // Halved toward zero.
        const __m128i v = _mm_srai_epi16(_mm_sub_epi16(x[r], _mm_srai_epi16(x[r], 15)), 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * r), v);
    }
}

void ForwardTransformPair_sse2(const int16_t* in, int16_t* out) {
    ForwardTransform_sse2(in, out);
    ForwardTransform_sse2(in + 64, out + 64);
}

}  // namespace kz9
