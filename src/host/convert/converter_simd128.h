/*
 * Converts planar pictures with half-width chroma to RGB or packed YUV, one row at a time. For
 * RGB, WalkRgbRows supplies the rows, RgbSpan128 converts blocks of 16 pixels through
 * ConvertPixels128 and a layout-specific store, and RgbRowTail finishes the row. The packed
 * formats follow the same path through WalkPackedRows, PackedSpan128 and PackedRowTail, blending
 * two chroma rows on the way. The macro at the end defines a tier's entry points and opens
 * namespace kz9 itself, so it has to be used at file scope.
 */
#pragma once

// The output converters of the MMX classes on 128-bit registers, 16 pixels a step; built once
// with the SSE2 flags and once with the SSSE3 flags (absolute value, sign and byte shuffles).
// Internal linkage only (see converter_simd.h).

#include <emmintrin.h>
#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif

#include "convert/converter_simd_scalar.h"

namespace kz9 {
namespace {

// The table product of the signed 16-bit lanes of x (see ProductStep).
template <const ProductStep& kStep>
inline __m128i Product128(__m128i x) {
#if defined(__SSSE3__)
    const __m128i a = _mm_abs_epi16(x);
#else
    // The sign word is 0 or -1, and (x ^ sign) - sign negates exactly the negative lanes. The same
    // step puts the sign back at the end.
    const __m128i sign = _mm_srai_epi16(x, 15);
    const __m128i a = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
#endif
    // Working on the magnitude makes the result round towards zero, equally for x and -x. With a
    // multiplier of 0x8000, no shift and whole = 1, x = -5 gives 2 + 5 = 7 and then -7. The cast
    // keeps the multiplier's bits, which the unsigned multiply reads as 0 to 65535.
    __m128i p = _mm_mulhi_epu16(a, _mm_set1_epi16(static_cast<int16_t>(kStep.multiplier)));
    if constexpr (kStep.shift != 0) p = _mm_srli_epi16(p, kStep.shift);
    for (int32_t i = 0; i < kStep.whole; ++i) p = _mm_add_epi16(p, a);
#if defined(__SSSE3__)
    // Lanes where x is 0 are set to 0, which p already is there, so this matches the SSE2 form.
    return _mm_sign_epi16(p, x);
#else
    return _mm_sub_epi16(_mm_xor_si128(p, sign), sign);
#endif
}

// LumaProduct of the signed 16-bit lanes of x.
inline __m128i LumaProduct128(__m128i x) {
    // The signed high multiply rounds down. Subtracting x >> 15 adds one for negative x, which
    // turns that into rounding towards zero unless the product is exact. If x = -6 has a fraction
    // part between -1 and 0, the multiply gives -1, the correction cancels it and the result is
    // -6.
    const __m128i fraction = _mm_mulhi_epi16(x, _mm_set1_epi16(kLumaFractionMultiplier));
    return _mm_sub_epi16(_mm_add_epi16(x, fraction), _mm_srai_epi16(x, 15));
}

// B, G and R of 16 pixels, saturated to bytes, in pixel order.
struct Rgb128 {
    __m128i b, g, r;
};

// Reads 16 bytes at y but only 8 at u and at v, because chroma has half the horizontal resolution.
inline Rgb128 ConvertPixels128(const uint8_t* y, const uint8_t* u, const uint8_t* v) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i offset16 = _mm_set1_epi16(16);
    const __m128i offset128 = _mm_set1_epi16(128);
    // Removing the offsets leaves luma in -16..239 and chroma in -128..127, so signed arithmetic
    // is needed from here on.
    const __m128i y0 = LumaProduct128(_mm_sub_epi16(_mm_unpacklo_epi8(luma, zero), offset16));
    const __m128i y1 = LumaProduct128(_mm_sub_epi16(_mm_unpackhi_epi8(luma, zero), offset16));
    const __m128i cb = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u)), zero), offset128);
    const __m128i cr = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)), zero), offset128);
    const __m128i blue = Product128<kCbBlueStep>(cb);
    // Both chroma contributions to green are summed here and subtracted from luma below, whereas
    // those of blue and red are added.
    const __m128i green = _mm_add_epi16(Product128<kCbGreenStep>(cb), Product128<kCrGreenStep>(cr));
    const __m128i red = Product128<kCrRedStep>(cr);
    // Each chroma sample serves two neighbouring pixels.
    const __m128i blue0 = _mm_unpacklo_epi16(blue, blue);
    const __m128i blue1 = _mm_unpackhi_epi16(blue, blue);
    const __m128i green0 = _mm_unpacklo_epi16(green, green);
    const __m128i green1 = _mm_unpackhi_epi16(green, green);
    const __m128i red0 = _mm_unpacklo_epi16(red, red);
    const __m128i red1 = _mm_unpackhi_epi16(red, red);
    // The sums stay far inside 16 bits, so the unsigned saturating pack is the clamp table.
    return {_mm_packus_epi16(_mm_add_epi16(y0, blue0), _mm_add_epi16(y1, blue1)),
            _mm_packus_epi16(_mm_sub_epi16(y0, green0), _mm_sub_epi16(y1, green1)),
            _mm_packus_epi16(_mm_add_epi16(y0, red0), _mm_add_epi16(y1, red1))};
}

inline void Store128(uint8_t* out, __m128i value) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), value);
}

// 16 pixels as B, G, R, 0 in four registers.
struct Pixels32x16 {
    __m128i p[4];
};

// Pairing B with G and R with zero as bytes, then pairing the results as words, gives B, G, R, 0
// in memory. Register p[0] holds pixels 0 to 3 and p[3] pixels 12 to 15.
inline Pixels32x16 ToRgb32(const Rgb128& c) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bgLow = _mm_unpacklo_epi8(c.b, c.g);
    const __m128i bgHigh = _mm_unpackhi_epi8(c.b, c.g);
    const __m128i rLow = _mm_unpacklo_epi8(c.r, zero);
    const __m128i rHigh = _mm_unpackhi_epi8(c.r, zero);
    return {{_mm_unpacklo_epi16(bgLow, rLow), _mm_unpackhi_epi16(bgLow, rLow),
             _mm_unpacklo_epi16(bgHigh, rHigh), _mm_unpackhi_epi16(bgHigh, rHigh)}};
}

// Four B, G, R, 0 pixels as 12 bytes at the bottom of the register, zeros above.
inline __m128i Compact24(__m128i p) {
#if defined(__SSSE3__)
    // Skips every fourth byte. The -1 entries write zeros, which StoreCompacted24 needs because it
    // joins neighbouring groups with OR.
    const __m128i order = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    return _mm_shuffle_epi8(p, order);
#else
    // Pixels 0 and 2 stay where they are. Pixels 1 and 3 start at byte 4 of their 64-bit half, and
    // the shift by 8 bits moves them to byte 3, right behind their neighbour.
    const __m128i even = _mm_and_si128(p, _mm_setr_epi32(0x00FFFFFF, 0, 0x00FFFFFF, 0));
    const __m128i odd = _mm_and_si128(p, _mm_setr_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF));
    // Six bytes at the bottom of each half, then the upper half moved down next to the lower.
    const __m128i halves = _mm_or_si128(even, _mm_srli_epi64(odd, 8));
    // The XOR leaves only the upper half, whose six bytes move from offset 8 to offset 6.
    const __m128i low = _mm_and_si128(halves, _mm_setr_epi32(-1, -1, 0, 0));
    return _mm_or_si128(low, _mm_srli_si128(_mm_xor_si128(halves, low), 2));
#endif
}

// Four groups of four compacted pixels (Compact24) as 48 bytes.
inline void StoreCompacted24(uint8_t* out, __m128i c0, __m128i c1, __m128i c2, __m128i c3) {
    // The 12-byte groups are cut at the 16-byte borders: c1 gives 4 bytes to the first store and 8
    // to the second, and c2 gives 8 to the second and 4 to the third. Exactly 48 bytes are
    // written, with nothing past the last pixel.
    Store128(out, _mm_or_si128(c0, _mm_slli_si128(c1, 12)));
    Store128(out + 16, _mm_or_si128(_mm_srli_si128(c1, 4), _mm_slli_si128(c2, 8)));
    Store128(out + 32, _mm_or_si128(_mm_srli_si128(c2, 8), _mm_slli_si128(c3, 4)));
}

// 16 pixels of B, G, R, 0 as 48 bytes of B, G, R.
inline void Store24(uint8_t* out, const Pixels32x16& px) {
    StoreCompacted24(out, Compact24(px.p[0]), Compact24(px.p[1]), Compact24(px.p[2]),
                     Compact24(px.p[3]));
}

// 16 pixels of 5-5-5 or 5-6-5 from dithered bytes.
template <RgbLayout kLayout>
inline void Store16Bit(uint8_t* out, const Rgb128& c, __m128i dither, bool doubled) {
    const __m128i zero = _mm_setzero_si128();
    // The dither has to be added before the low bits are dropped, and with saturation, so that a
    // bright 255 stays 255 instead of wrapping to black.
    const __m128i b = _mm_adds_epu8(c.b, dither);
    const __m128i g = _mm_adds_epu8(c.g, dither);
    const __m128i r = _mm_adds_epu8(c.r, dither);
    const __m128i top5 = _mm_set1_epi16(0xF8);
    const __m128i greenMask = _mm_set1_epi16(kLayout == RgbLayout::kRgb565 ? 0xFC : 0xF8);
    __m128i words[2];
    for (int half = 0; half < 2; ++half) {
        const __m128i bw = half == 0 ? _mm_unpacklo_epi8(b, zero) : _mm_unpackhi_epi8(b, zero);
        const __m128i gw = half == 0 ? _mm_unpacklo_epi8(g, zero) : _mm_unpackhi_epi8(g, zero);
        const __m128i rw = half == 0 ? _mm_unpacklo_epi8(r, zero) : _mm_unpackhi_epi8(r, zero);
        const __m128i blue = _mm_srli_epi16(bw, 3);
        __m128i green;
        __m128i red;
        // In 5-6-5, blue takes bits 0 to 4, green 5 to 10 and red 11 to 15: B = 64, G = 128, R =
        // 255 gives 0xFC08.
        if constexpr (kLayout == RgbLayout::kRgb565) {
            green = _mm_slli_epi16(_mm_and_si128(gw, greenMask), 3);
            red = _mm_slli_epi16(_mm_and_si128(rw, top5), 8);
        } else {
            // In 5-5-5, green takes bits 5 to 9 and red 10 to 14, leaving bit 15 clear: the same
            // colour gives 0x7E08.
            green = _mm_slli_epi16(_mm_and_si128(gw, greenMask), 2);
            red = _mm_slli_epi16(_mm_and_si128(rw, top5), 7);
        }
        words[static_cast<size_t>(half)] = _mm_or_si128(_mm_or_si128(red, green), blue);
    }
    if (!doubled) {
        Store128(out, words[0]);
        Store128(out + 16, words[1]);
        return;
    }
    // Unpacking a register with itself writes each 16-bit pixel twice, so this path fills 64 bytes
    // instead of 32.
    Store128(out, _mm_unpacklo_epi16(words[0], words[0]));
    Store128(out + 16, _mm_unpackhi_epi16(words[0], words[0]));
    Store128(out + 32, _mm_unpacklo_epi16(words[1], words[1]));
    Store128(out + 48, _mm_unpackhi_epi16(words[1], words[1]));
}

// The row's dither values for four columns, as one 32-bit word.
inline int32_t DitherWord(const std::array<uint8_t, 4>& dither) {
    // Column 0 goes in the lowest byte, which comes first in memory: {1, 2, 3, 4} gives
    // 0x04030201. The last value is widened to unsigned before its shift, as 128 or more would not
    // fit a signed int after it.
    return static_cast<int32_t>(dither[0] | dither[1] << 8 | dither[2] << 16 |
                                static_cast<uint32_t>(dither[3]) << 24);
}

// One row from pixel x on (out is where pixel x's output starts), 16 pixels a step and the
// rest one at a time.
template <RgbLayout kLayout, bool kDoubled>
inline void RgbSpan128(uint8_t* out, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                       int32_t x, int32_t width, const std::array<uint8_t, 4>& dither) {
    constexpr int32_t kStep = 16;
    // Output bytes per step, for example 16 * 3 * 2 = 96 for doubled RGB24.
    constexpr int32_t kOutStep = kStep * kRgbBytes<kLayout> * (kDoubled ? 2 : 1);
    // The pattern repeats every four pixels and each step covers 16, so its phase holds along the
    // row as long as the starting x is a multiple of 4.
    const __m128i ditherBytes = _mm_set1_epi32(DitherWord(dither));
    // The source pointers stay at the row start and are indexed by x, while out moves along with
    // x. A width of 40 takes two steps and leaves x = 32, with 8 pixels for the tail.
    for (; x + kStep <= width; x += kStep, out += kOutStep) {
        const Rgb128 c = ConvertPixels128(y + x, u + x / 2, v + x / 2);
        if constexpr (kLayout == RgbLayout::kRgb555 || kLayout == RgbLayout::kRgb565) {
            Store16Bit<kLayout>(out, c, ditherBytes, kDoubled);
        } else {
            const Pixels32x16 px = ToRgb32(c);
            if constexpr (kDoubled) {
                // Each pixel twice: the 16 pixels become 32, stored as two groups of 16.
                for (int half = 0; half < 2; ++half) {
                    // The first half takes pixels 0 to 7 and the second 8 to 15. Each register of
                    // four pixels becomes two registers of four.
                    const __m128i a = px.p[static_cast<size_t>(2 * half)];
                    const __m128i b = px.p[static_cast<size_t>(2 * half + 1)];
                    const Pixels32x16 twice = {{_mm_unpacklo_epi32(a, a), _mm_unpackhi_epi32(a, a),
                                                _mm_unpacklo_epi32(b, b),
                                                _mm_unpackhi_epi32(b, b)}};
                    // The second group starts 16 output pixels later, at byte 48 for RGB24 and
                    // byte 64 for RGB32.
                    uint8_t* o = out + half * 16 * kRgbBytes<kLayout>;
                    if constexpr (kLayout == RgbLayout::kRgb32) {
                        for (size_t i = 0; i < 4; ++i) Store128(o + 16 * i, twice.p[i]);
                    } else {
                        Store24(o, twice);
                    }
                }
            } else if constexpr (kLayout == RgbLayout::kRgb32) {
                for (size_t i = 0; i < 4; ++i) Store128(out + 16 * i, px.p[i]);
            } else {
                Store24(out, px);
            }
        }
    }
    // Both x and out have advanced past the converted blocks, so the tail continues exactly there.
    // A row narrower than 16 pixels is handled entirely by it.
    RgbRowTail<kLayout, kDoubled>(out, y, u, v, x, width, dither);
}

template <RgbLayout kLayout, bool kDoubled>
inline void ConvertRgb128(uint8_t* destination, int32_t pitch, const ConverterPicture& source) {
    // The lambda captures nothing: layout and doubling are template arguments, and the row
    // pointers, width and dither values come from WalkRgbRows. Each row starts at pixel 0.
    WalkRgbRows(destination, pitch, source,
                [](uint8_t* out, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                   int32_t width, const std::array<uint8_t, 4>& dither) {
                    RgbSpan128<kLayout, kDoubled>(out, y, u, v, 0, width, dither);
                });
}

// (3 c + n + 2) >> 2 of eight chroma bytes, as words.
inline __m128i Blend128(const uint8_t* c, const uint8_t* n) {
    // The bytes are widened to words because the sum can reach 3 * 255 + 255 + 2 = 1022. As an
    // example, c = 100 and n = 50 give 352 >> 2 = 88.
    const __m128i zero = _mm_setzero_si128();
    const __m128i cw =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)), zero);
    const __m128i nw =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(n)), zero);
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(cw, _mm_add_epi16(cw, cw)),
                                      _mm_add_epi16(nw, _mm_set1_epi16(2)));
    return _mm_srli_epi16(sum, 2);
}

// One row from pixel x on, as RgbSpan128.
template <bool kUyvy>
inline void PackedSpan128(uint8_t* out, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                          const uint8_t* cbNext, const uint8_t* crNext, int32_t x, int32_t width) {
    constexpr int32_t kStep = 16;
    for (; x + kStep <= width; x += kStep, out += 2 * kStep) {
        const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
        // The blends never exceed 255, so this pack does not clip. It leaves eight Cb bytes in the
        // lower half and eight Cr bytes in the upper.
        const __m128i chroma = _mm_packus_epi16(Blend128(cb + x / 2, cbNext + x / 2),
                                                Blend128(cr + x / 2, crNext + x / 2));
        // Moving the Cr half down and interleaving gives Cb0, Cr0, Cb1, Cr1 and so on, one chroma
        // byte for each luma byte.
        const __m128i uv = _mm_unpacklo_epi8(chroma, _mm_srli_si128(chroma, 8));
        if constexpr (kUyvy) {
            // With chroma first, the bytes run Cb0, Y0, Cr0, Y1.
            Store128(out, _mm_unpacklo_epi8(uv, luma));
            Store128(out + 16, _mm_unpackhi_epi8(uv, luma));
        } else {
            // With luma first, they run Y0, Cb0, Y1, Cr0.
            Store128(out, _mm_unpacklo_epi8(luma, uv));
            Store128(out + 16, _mm_unpackhi_epi8(luma, uv));
        }
    }
    // The tail receives the same two chroma row pairs, still indexed from the row start, together
    // with the advanced out and x.
    PackedRowTail<kUyvy>(out, y, cb, cr, cbNext, crNext, x, width);
}

template <bool kUyvy>
inline void ConvertPacked128(uint8_t* destination, int32_t pitch, const ConverterPicture& source) {
    // WalkPackedRows chooses both chroma rows for each output row. The order matters, as cb and cr
    // get three quarters of the weight and cbNext and crNext one quarter.
    WalkPackedRows(destination, pitch, source,
                   [](uint8_t* out, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                      const uint8_t* cbNext, const uint8_t* crNext, int32_t width) {
                       PackedSpan128<kUyvy>(out, y, cb, cr, cbNext, crNext, 0, width);
                   });
}

}  // namespace
}  // namespace kz9

// The entry points of one tier, defined in its file.
#define KZ9_DEFINE_RGB_CONVERTERS_128(tier)                                                        \
    namespace kz9 {                                                                                \
    void ConvertToRgb32BottomPaired_##tier(uint8_t* d, int32_t p, const ConverterPicture& s) {     \
        ConvertRgb128<RgbLayout::kRgb32, false>(d, p, s);                                          \
    }                                                                                              \
    void ConvertToRgb24BottomPaired_##tier(uint8_t* d, int32_t p, const ConverterPicture& s) {     \
        ConvertRgb128<RgbLayout::kRgb24, false>(d, p, s);                                          \
    }                                                                                              \
    void ConvertToRgb555Dithered_##tier(uint8_t* d, int32_t p, const ConverterPicture& s) {        \
        ConvertRgb128<RgbLayout::kRgb555, false>(d, p, s);                                         \
    }                                                                                              \
    void ConvertToRgb565Dithered_##tier(uint8_t* d, int32_t p, const ConverterPicture& s) {        \
        ConvertRgb128<RgbLayout::kRgb565, false>(d, p, s);                                         \
    }                                                                                              \
    void ConvertToRgb32BottomPairedDoubled_##tier(uint8_t* d, int32_t p,                           \
                                                  const ConverterPicture& s) {                     \
        ConvertRgb128<RgbLayout::kRgb32, true>(d, p, s);                                           \
    }                                                                                              \
    void ConvertToRgb24BottomPairedDoubled_##tier(uint8_t* d, int32_t p,                           \
                                                  const ConverterPicture& s) {                     \
        ConvertRgb128<RgbLayout::kRgb24, true>(d, p, s);                                           \
    }                                                                                              \
    void ConvertToRgb555DitheredDoubled_##tier(uint8_t* d, int32_t p, const ConverterPicture& s) { \
        ConvertRgb128<RgbLayout::kRgb555, true>(d, p, s);                                          \
    }                                                                                              \
    void ConvertToRgb565DitheredDoubled_##tier(uint8_t* d, int32_t p, const ConverterPicture& s) { \
        ConvertRgb128<RgbLayout::kRgb565, true>(d, p, s);                                          \
    }                                                                                              \
    }
