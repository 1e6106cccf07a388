#include <immintrin.h>

#include <cstdint>

#include "encoder/encoder_simd.h"
#include "encoder/forward_transform_simd.h"

namespace kz9 {

namespace {

using namespace forward_transform_simd;

// The first block in the low half of every register, the second in the high half; the
// 128-bit form's input limit holds for both.
struct Lanes256 {
    using V = __m256i;
    [[gnu::always_inline]] static V Set(int16_t c) noexcept { return _mm256_set1_epi16(c); }
    [[gnu::always_inline]] static V Zero() noexcept { return _mm256_setzero_si256(); }
    [[gnu::always_inline]] static V Add(V a, V b) noexcept { return _mm256_add_epi16(a, b); }
    [[gnu::always_inline]] static V Sub(V a, V b) noexcept { return _mm256_sub_epi16(a, b); }
    [[gnu::always_inline]] static V MulHi(V a, V b) noexcept { return _mm256_mulhi_epi16(a, b); }
    [[gnu::always_inline]] static V MulLo(V a, V b) noexcept { return _mm256_mullo_epi16(a, b); }
    [[gnu::always_inline]] static V CmpEq(V a, V b) noexcept { return _mm256_cmpeq_epi16(a, b); }
    [[gnu::always_inline]] static V AndNot(V a, V b) noexcept { return _mm256_andnot_si256(a, b); }
    [[gnu::always_inline]] static V Sign(V a) noexcept { return _mm256_srai_epi16(a, 15); }
    [[gnu::always_inline]] static V Sra1(V a) noexcept { return _mm256_srai_epi16(a, 1); }
    // The unpacks stay within each half: both blocks are transposed side by side.
    [[gnu::always_inline]] static V Low16(V a, V b) noexcept { return _mm256_unpacklo_epi16(a, b); }
    [[gnu::always_inline]] static V High16(V a, V b) noexcept {
        return _mm256_unpackhi_epi16(a, b);
    }
    [[gnu::always_inline]] static V Low32(V a, V b) noexcept { return _mm256_unpacklo_epi32(a, b); }
    [[gnu::always_inline]] static V High32(V a, V b) noexcept {
        return _mm256_unpackhi_epi32(a, b);
    }
    [[gnu::always_inline]] static V Low64(V a, V b) noexcept { return _mm256_unpacklo_epi64(a, b); }
    [[gnu::always_inline]] static V High64(V a, V b) noexcept {
        return _mm256_unpackhi_epi64(a, b);
    }
};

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
    Transform<Lanes256>(x);
    for (int r = 0; r < 8; ++r) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * r), _mm256_castsi256_si128(x[r]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 + 8 * r),
                         _mm256_extracti128_si256(x[r], 1));
    }
}

}  // namespace kz9
