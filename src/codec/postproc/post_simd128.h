#pragma once

// Helpers of the 128-bit forms of the post-processing family, for the files built with those
// instruction sets only. Internal linkage throughout (see post_simd.h).

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kz9 {
namespace {

inline __m128i Load8(const uint8_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline __m128i Load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store8(uint8_t* p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}
inline void Store16(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
inline __m128i Load4(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
inline void Store4(uint8_t* p, __m128i v) {
    const int32_t bits = _mm_cvtsi128_si32(v);
    std::memcpy(p, &bits, 4);
}

// Eight pixels as 16-bit lanes, and back with the clamp to 0..255.
inline __m128i Widen(__m128i bytes) {
    return _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
}
inline __m128i WidenHigh(__m128i bytes) {
    return _mm_unpackhi_epi8(bytes, _mm_setzero_si128());
}
inline __m128i Narrow(__m128i words) {
    return _mm_packus_epi16(words, words);
}

// |a - b| of 16-bit lanes holding 0..65535.
inline __m128i AbsDiffU16(__m128i a, __m128i b) {
    return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a));
}
inline __m128i AbsDiffU8(__m128i a, __m128i b) {
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}
inline __m128i AbsS16(__m128i a) {
    const __m128i sign = _mm_srai_epi16(a, 15);
    return _mm_sub_epi16(_mm_xor_si128(a, sign), sign);
}
inline __m128i Select(__m128i mask, __m128i whenSet, __m128i otherwise) {
    return _mm_or_si128(_mm_and_si128(mask, whenSet), _mm_andnot_si128(mask, otherwise));
}
inline __m128i Splat16(int value) {
    return _mm_set1_epi16(static_cast<int16_t>(value));
}
inline int ClampInt(int value, int low, int high) {
    return value < low ? low : value > high ? high : value;
}

// a + ((w (b - a) + 128) >> 8) on 16-bit lanes, which is (a (256 - w) + b w + 128) >> 8 for the
// interpolation weights w <= 128 of the upscalers.
inline __m128i Interpolate256(__m128i a, __m128i b, __m128i w) {
    const __m128i product = _mm_mullo_epi16(_mm_sub_epi16(b, a), w);
    return _mm_add_epi16(a, _mm_srai_epi16(_mm_add_epi16(product, Splat16(128)), 8));
}

}  // namespace
}  // namespace kz9
