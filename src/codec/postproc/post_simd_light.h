#pragma once

// The light-deblocking edges on 128-bit registers, for the files built with those instruction
// sets only, given the way of looking up the bounding function. Internal linkage throughout
// (see post_simd.h).

#include "postproc/post_simd128.h"

namespace kz9 {
namespace {

// The light edge filter on a0, a1 | a2, a3 across the edge, eight pixels along it. The
// correction is looked up in the table itself (eight lookups per edge are cheaper than
// checking which limit the table was built with), saturated to 16 bits, which changes no
// clamped result.
template <__m128i (*lookUp)(const int32_t*, __m128i)>
inline void LightEdge(__m128i* a, const int32_t* bounding) {
    const __m128i one = Splat16(1);
    const __m128i textured = _mm_or_si128(_mm_cmpgt_epi16(AbsDiffU16(a[1], a[0]), one),
                                          _mm_cmpgt_epi16(AbsDiffU16(a[3], a[2]), one));
    const __m128i step = _mm_sub_epi16(a[2], a[1]);
    __m128i d = _mm_add_epi16(_mm_add_epi16(step, step), step);
    d = _mm_add_epi16(d, _mm_and_si128(textured, _mm_sub_epi16(a[0], a[3])));
    const __m128i corr = lookUp(bounding, _mm_srai_epi16(_mm_add_epi16(d, Splat16(4)), 3));
    const __m128i half = _mm_srai_epi16(corr, 1);
    a[1] = _mm_adds_epi16(a[1], corr);
    a[2] = _mm_subs_epi16(a[2], corr);
    a[0] = Select(textured, a[0], _mm_adds_epi16(a[0], half));
    a[3] = Select(textured, a[3], _mm_subs_epi16(a[3], half));
}

// The edge between lines y-1 and y, columns 0..7.
template <__m128i (*lookUp)(const int32_t*, __m128i)>
inline void LightHorizontal(uint8_t* edge, int32_t stride, const int32_t* bounding) {
    const ptrdiff_t s = stride;
    __m128i a[4];
    for (int j = 0; j < 4; ++j) a[j] = Widen(Load8(edge + (j - 2) * s));
    LightEdge<lookUp>(a, bounding);
    for (int j = 0; j < 4; ++j) Store8(edge + (j - 2) * s, Narrow(a[j]));
}

// The edge between columns x-1 and x, lines 0..7: eight lines of four pixels transposed into
// four columns of eight lanes and back.
template <__m128i (*lookUp)(const int32_t*, __m128i)>
inline void LightVertical(uint8_t* edge, int32_t stride, const int32_t* bounding) {
    const ptrdiff_t s = stride;
    uint8_t* first = edge - 2;
    __m128i t[4];
    for (int i = 0; i < 4; ++i) {
        t[i] = _mm_unpacklo_epi8(Load4(first + 2 * i * s), Load4(first + (2 * i + 1) * s));
    }
    const __m128i u0 = _mm_unpacklo_epi16(t[0], t[1]);
    const __m128i u1 = _mm_unpacklo_epi16(t[2], t[3]);
    const __m128i columns01 = _mm_unpacklo_epi32(u0, u1);
    const __m128i columns23 = _mm_unpackhi_epi32(u0, u1);
    __m128i a[4] = {Widen(columns01), WidenHigh(columns01), Widen(columns23), WidenHigh(columns23)};
    LightEdge<lookUp>(a, bounding);
    const __m128i w01 = _mm_packus_epi16(a[0], a[1]);
    const __m128i w23 = _mm_packus_epi16(a[2], a[3]);
    const __m128i even = _mm_unpacklo_epi8(w01, w23);  // columns 0 and 2 by line
    const __m128i odd = _mm_unpackhi_epi8(w01, w23);   // columns 1 and 3
    const __m128i lines[2] = {_mm_unpacklo_epi8(even, odd), _mm_unpackhi_epi8(even, odd)};
    for (int half = 0; half < 2; ++half) {
        __m128i v = lines[half];
        for (int i = 0; i < 4; ++i) {
            Store4(first + (4 * half + i) * s, v);
            v = _mm_srli_si128(v, 4);
        }
    }
}

}  // namespace
}  // namespace kz9
