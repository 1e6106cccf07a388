/*
 * Transforms 8 x 8 blocks of 16-bit values with eight lanes per register, provided every input is
 * small enough for 16-bit arithmetic; otherwise the plain form does the block. The register
 * operations are handed to the shared transform template as a type, and the pair form runs two
 * blocks one after the other.
 */
#include <emmintrin.h>

#include <cstdint>

#include "encoder/encoder_simd.h"
#include "encoder/forward_transform_simd.h"

namespace kz9 {

namespace {

using namespace forward_transform_simd;

struct Lanes128 {
    using V = __m128i;
    [[gnu::always_inline]] static V Set(int16_t c) noexcept { return _mm_set1_epi16(c); }
    [[gnu::always_inline]] static V Zero() noexcept { return _mm_setzero_si128(); }
    [[gnu::always_inline]] static V Add(V a, V b) noexcept { return _mm_add_epi16(a, b); }
    [[gnu::always_inline]] static V Sub(V a, V b) noexcept { return _mm_sub_epi16(a, b); }
    [[gnu::always_inline]] static V MulHi(V a, V b) noexcept { return _mm_mulhi_epi16(a, b); }
    [[gnu::always_inline]] static V MulLo(V a, V b) noexcept { return _mm_mullo_epi16(a, b); }
    [[gnu::always_inline]] static V CmpEq(V a, V b) noexcept { return _mm_cmpeq_epi16(a, b); }
    // Complements the first operand, not the second: M relies on this to keep the sign mask only
    // where the low product is nonzero.
    [[gnu::always_inline]] static V AndNot(V a, V b) noexcept { return _mm_andnot_si128(a, b); }
    // Gives -1 for negative lanes and 0 for the rest. Subtracting it before Sra1 rounds toward
    // zero: -3 becomes -2, then -1.
    [[gnu::always_inline]] static V Sign(V a) noexcept { return _mm_srai_epi16(a, 15); }
    [[gnu::always_inline]] static V Sra1(V a) noexcept { return _mm_srai_epi16(a, 1); }
    [[gnu::always_inline]] static V Low16(V a, V b) noexcept { return _mm_unpacklo_epi16(a, b); }
    [[gnu::always_inline]] static V High16(V a, V b) noexcept { return _mm_unpackhi_epi16(a, b); }
    [[gnu::always_inline]] static V Low32(V a, V b) noexcept { return _mm_unpacklo_epi32(a, b); }
    [[gnu::always_inline]] static V High32(V a, V b) noexcept { return _mm_unpackhi_epi32(a, b); }
    [[gnu::always_inline]] static V Low64(V a, V b) noexcept { return _mm_unpacklo_epi64(a, b); }
    [[gnu::always_inline]] static V High64(V a, V b) noexcept { return _mm_unpackhi_epi64(a, b); }
};

}  // namespace

void ForwardTransform_sse2(const int16_t* in, int16_t* out) {
    __m128i x[8];
    // Each extreme starts at the opposite end of the range, so the first row replaces it.
    __m128i high = _mm_set1_epi16(-32768), low = _mm_set1_epi16(32767);
    for (int r = 0; r < 8; ++r) {
        x[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * r));
        high = _mm_max_epi16(high, x[r]);
        low = _mm_min_epi16(low, x[r]);
    }
    // Both comparisons are strict: 255 and -255 stay in the fast form, 256 does not.
    const __m128i outside = _mm_or_si128(_mm_cmpgt_epi16(high, _mm_set1_epi16(kInputLimit)),
                                         _mm_cmplt_epi16(low, _mm_set1_epi16(-kInputLimit)));
    // A single lane outside sends the whole block to the plain form, before anything has been
    // written to out.
    if (_mm_movemask_epi8(outside) != 0) {
        ForwardTransform_plain(in, out);
        return;
    }
    Transform<Lanes128>(x);
    for (int r = 0; r < 8; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * r), x[r]);
}

// The second block follows 64 values later. Each is checked separately, so one with large inputs
// does not slow the other.
void ForwardTransformPair_sse2(const int16_t* in, int16_t* out) {
    ForwardTransform_sse2(in, out);
    ForwardTransform_sse2(in + 64, out + 64);
}

}  // namespace kz9
