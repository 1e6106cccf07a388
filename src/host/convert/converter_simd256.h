#pragma once

// The output converters of the MMX classes on 256-bit registers, 32 pixels a step; the last
// pixels of a row go through the 128-bit step and then one at a time. Internal linkage only
// (see converter_simd.h); included by the AVX2 file alone.

#include <immintrin.h>

#include "convert/converter_simd128.h"

namespace kz9 {
namespace {

template <const ProductStep& kStep>
inline __m256i Product256(__m256i x) {
    const __m256i a = _mm256_abs_epi16(x);
    __m256i p = _mm256_mulhi_epu16(a, _mm256_set1_epi16(static_cast<int16_t>(kStep.multiplier)));
    if constexpr (kStep.shift != 0) p = _mm256_srli_epi16(p, kStep.shift);
    for (int32_t i = 0; i < kStep.whole; ++i) p = _mm256_add_epi16(p, a);
    return _mm256_sign_epi16(p, x);
}

inline __m256i LumaProduct256(__m256i x) {
    const __m256i fraction = _mm256_mulhi_epi16(x, _mm256_set1_epi16(kLumaFractionMultiplier));
    return _mm256_sub_epi16(_mm256_add_epi16(x, fraction), _mm256_srai_epi16(x, 15));
}

inline __m128i Load128(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void Store256(uint8_t* out, __m256i value) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), value);
}

// B, G and R of 32 pixels saturated to bytes, each 128-bit half holding pixels 0..7 and
// 16..23 (low half) or 8..15 and 24..31 (high half), the order the saturating pack leaves.
struct Rgb256 {
    __m256i b, g, r;
};

// The chroma terms of 32 pixels, each duplicated for the two pixels it covers: pixels 0..15 in
// the registers ending in 0, 16..31 in those ending in 1.
struct ChromaTerms256 {
    __m256i blue0, blue1, green0, green1, red0, red1;
};

inline ChromaTerms256 ConvertChroma256(const uint8_t* u, const uint8_t* v) {
    const __m256i offset128 = _mm256_set1_epi16(128);
    // Chroma samples 0..3 and 8..11 in the low half, so that duplicating each half's low and
    // high four gives the chroma of pixels 0..15 and 16..31.
    const __m256i cb = _mm256_permute4x64_epi64(
        _mm256_sub_epi16(_mm256_cvtepu8_epi16(Load128(u)), offset128), 0xD8);
    const __m256i cr = _mm256_permute4x64_epi64(
        _mm256_sub_epi16(_mm256_cvtepu8_epi16(Load128(v)), offset128), 0xD8);
    const __m256i blue = Product256<kCbBlueStep>(cb);
    const __m256i green =
        _mm256_add_epi16(Product256<kCbGreenStep>(cb), Product256<kCrGreenStep>(cr));
    const __m256i red = Product256<kCrRedStep>(cr);
    const __m256i blue0 = _mm256_unpacklo_epi16(blue, blue);
    const __m256i blue1 = _mm256_unpackhi_epi16(blue, blue);
    const __m256i green0 = _mm256_unpacklo_epi16(green, green);
    const __m256i green1 = _mm256_unpackhi_epi16(green, green);
    const __m256i red0 = _mm256_unpacklo_epi16(red, red);
    const __m256i red1 = _mm256_unpackhi_epi16(red, red);
    return {blue0, blue1, green0, green1, red0, red1};
}

inline Rgb256 CombinePixels256(const uint8_t* y, const ChromaTerms256& c) {
    const __m256i offset16 = _mm256_set1_epi16(16);
    const __m256i y0 = LumaProduct256(_mm256_sub_epi16(_mm256_cvtepu8_epi16(Load128(y)), offset16));
    const __m256i y1 =
        LumaProduct256(_mm256_sub_epi16(_mm256_cvtepu8_epi16(Load128(y + 16)), offset16));
    return {_mm256_packus_epi16(_mm256_add_epi16(y0, c.blue0), _mm256_add_epi16(y1, c.blue1)),
            _mm256_packus_epi16(_mm256_sub_epi16(y0, c.green0), _mm256_sub_epi16(y1, c.green1)),
            _mm256_packus_epi16(_mm256_add_epi16(y0, c.red0), _mm256_add_epi16(y1, c.red1))};
}

inline Rgb256 ConvertPixels256(const uint8_t* y, const uint8_t* u, const uint8_t* v) {
    return CombinePixels256(y, ConvertChroma256(u, v));
}

// 32 pixels as B, G, R, 0: each register holds four pixels in each half, pixels 0..3 and 8..11,
// 4..7 and 12..15, 16..19 and 24..27, 20..23 and 28..31.
struct Quads256 {
    __m256i q[4];
};

inline Quads256 ToRgb32(const Rgb256& c) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i bgLow = _mm256_unpacklo_epi8(c.b, c.g);
    const __m256i bgHigh = _mm256_unpackhi_epi8(c.b, c.g);
    const __m256i rLow = _mm256_unpacklo_epi8(c.r, zero);
    const __m256i rHigh = _mm256_unpackhi_epi8(c.r, zero);
    return {{_mm256_unpacklo_epi16(bgLow, rLow), _mm256_unpackhi_epi16(bgLow, rLow),
             _mm256_unpacklo_epi16(bgHigh, rHigh), _mm256_unpackhi_epi16(bgHigh, rHigh)}};
}

// 32 pixels of RGB32 to a 16-byte aligned place, past the caches.
inline void StreamRgb32(uint8_t* out, const Rgb256& c) {
    const Quads256 quads = ToRgb32(c);
    const __m256i* q = quads.q;
    auto* o = reinterpret_cast<__m128i*>(out);
    _mm_stream_si128(o, _mm256_castsi256_si128(q[0]));
    _mm_stream_si128(o + 1, _mm256_castsi256_si128(q[1]));
    _mm_stream_si128(o + 2, _mm256_extracti128_si256(q[0], 1));
    _mm_stream_si128(o + 3, _mm256_extracti128_si256(q[1], 1));
    _mm_stream_si128(o + 4, _mm256_castsi256_si128(q[2]));
    _mm_stream_si128(o + 5, _mm256_castsi256_si128(q[3]));
    _mm_stream_si128(o + 6, _mm256_extracti128_si256(q[2], 1));
    _mm_stream_si128(o + 7, _mm256_extracti128_si256(q[3], 1));
}

template <RgbLayout kLayout>
inline void StoreRgb256(uint8_t* out, const Rgb256& c, __m256i dither) {
    if constexpr (kLayout == RgbLayout::kRgb32) {
        const Quads256 quads = ToRgb32(c);
        const __m256i* q = quads.q;
        Store256(out, _mm256_permute2x128_si256(q[0], q[1], 0x20));
        Store256(out + 32, _mm256_permute2x128_si256(q[0], q[1], 0x31));
        Store256(out + 64, _mm256_permute2x128_si256(q[2], q[3], 0x20));
        Store256(out + 96, _mm256_permute2x128_si256(q[2], q[3], 0x31));
    } else if constexpr (kLayout == RgbLayout::kRgb24) {
        const Quads256 quads = ToRgb32(c);
        const __m256i* q = quads.q;
        const __m256i order =
            _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5,
                             6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
        __m256i k[4];
        for (size_t i = 0; i < 4; ++i) k[i] = _mm256_shuffle_epi8(q[i], order);
        StoreCompacted24(out, _mm256_castsi256_si128(k[0]), _mm256_castsi256_si128(k[1]),
                         _mm256_extracti128_si256(k[0], 1), _mm256_extracti128_si256(k[1], 1));
        StoreCompacted24(out + 48, _mm256_castsi256_si128(k[2]), _mm256_castsi256_si128(k[3]),
                         _mm256_extracti128_si256(k[2], 1), _mm256_extracti128_si256(k[3], 1));
    } else {
        // The dither repeats every four pixels, and every half starts at a multiple of four.
        const __m256i zero = _mm256_setzero_si256();
        const __m256i b = _mm256_adds_epu8(c.b, dither);
        const __m256i g = _mm256_adds_epu8(c.g, dither);
        const __m256i r = _mm256_adds_epu8(c.r, dither);
        const __m256i top5 = _mm256_set1_epi16(0xF8);
        const __m256i greenMask = _mm256_set1_epi16(kLayout == RgbLayout::kRgb565 ? 0xFC : 0xF8);
        for (int half = 0; half < 2; ++half) {
            // Pixels 0..15, then 16..31, in order.
            const __m256i bw =
                half == 0 ? _mm256_unpacklo_epi8(b, zero) : _mm256_unpackhi_epi8(b, zero);
            const __m256i gw =
                half == 0 ? _mm256_unpacklo_epi8(g, zero) : _mm256_unpackhi_epi8(g, zero);
            const __m256i rw =
                half == 0 ? _mm256_unpacklo_epi8(r, zero) : _mm256_unpackhi_epi8(r, zero);
            __m256i green;
            __m256i red;
            if constexpr (kLayout == RgbLayout::kRgb565) {
                green = _mm256_slli_epi16(_mm256_and_si256(gw, greenMask), 3);
                red = _mm256_slli_epi16(_mm256_and_si256(rw, top5), 8);
            } else {
                green = _mm256_slli_epi16(_mm256_and_si256(gw, greenMask), 2);
                red = _mm256_slli_epi16(_mm256_and_si256(rw, top5), 7);
            }
            Store256(out + 32 * half,
                     _mm256_or_si256(_mm256_or_si256(red, green), _mm256_srli_epi16(bw, 3)));
        }
    }
}

template <RgbLayout kLayout, bool kStream>
inline void RgbRow256(uint8_t* out, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                      int32_t width, const std::array<uint8_t, 4>& dither) {
    constexpr int32_t kStep = 32;
    constexpr int32_t kOutStep = kStep * kRgbBytes<kLayout>;
    const __m256i ditherBytes = _mm256_set1_epi32(DitherWord(dither));
    int32_t x = 0;
    for (; x + kStep <= width; x += kStep, out += kOutStep) {
        if constexpr (kStream) {
            StreamRgb32(out, ConvertPixels256(y + x, u + x / 2, v + x / 2));
        } else {
            StoreRgb256<kLayout>(out, ConvertPixels256(y + x, u + x / 2, v + x / 2), ditherBytes);
        }
    }
    RgbSpan128<kLayout, false>(out, y, u, v, x, width, dither);
}

template <bool kStream>
inline void StoreRgb32Pixels(uint8_t* out, const Rgb256& c) {
    if constexpr (kStream) {
        StreamRgb32(out, c);
    } else {
        StoreRgb256<RgbLayout::kRgb32>(out, c, _mm256_setzero_si256());
    }
}

// Two RGB32 rows of one chroma row, its terms computed once for both.
template <bool kStream>
inline void Rgb32RowPair256(uint8_t* outA, uint8_t* outB, const uint8_t* yA, const uint8_t* yB,
                            const uint8_t* u, const uint8_t* v, int32_t width,
                            const std::array<uint8_t, 4>& ditherA,
                            const std::array<uint8_t, 4>& ditherB) {
    constexpr int32_t kStep = 32;
    int32_t x = 0;
    for (; x + kStep <= width; x += kStep) {
        const ChromaTerms256 c = ConvertChroma256(u + x / 2, v + x / 2);
        StoreRgb32Pixels<kStream>(outA + 4 * x, CombinePixels256(yA + x, c));
        StoreRgb32Pixels<kStream>(outB + 4 * x, CombinePixels256(yB + x, c));
    }
    RgbSpan128<RgbLayout::kRgb32, false>(outA + 4 * x, yA, u, v, x, width, ditherA);
    RgbSpan128<RgbLayout::kRgb32, false>(outB + 4 * x, yB, u, v, x, width, ditherB);
}

// The rows of WalkRgbRows, two at a time wherever neighbouring rows share their chroma row.
template <bool kStream>
inline void ConvertRgb32Pairs256(uint8_t* destination, int32_t pitch,
                                 const ConverterPicture& source) {
    const int32_t width = source.lumaWidth;
    const int32_t height = source.lumaHeight;
    if (width <= 0 || height <= 0) return;
    auto out = [&](int32_t r) { return destination + static_cast<intptr_t>(r) * pitch; };
    auto luma = [&](int32_t r) {
        return source.lumaPlane - static_cast<intptr_t>(r) * source.lumaStride;
    };
    auto dither = [&](int32_t r) { return kRgbDither[static_cast<size_t>((height - r) & 3)]; };
    for (int32_t r = 0; r < height;) {
        const intptr_t k = BottomPairedChromaRow(r, height);
        const uint8_t* u = source.cbPlane - k * source.chromaStride;
        const uint8_t* v = source.crPlane - k * source.chromaStride;
        if (r + 1 < height && BottomPairedChromaRow(r + 1, height) == k) {
            Rgb32RowPair256<kStream>(out(r), out(r + 1), luma(r), luma(r + 1), u, v, width,
                                     dither(r), dither(r + 1));
            r += 2;
        } else {
            RgbRow256<RgbLayout::kRgb32, kStream>(out(r), luma(r), u, v, width, dither(r));
            r += 1;
        }
    }
}

// Outputs of this size and above are written past the caches: they would not stay there for
// the reader anyway, and writing them through would first read every line of them.
inline constexpr int64_t kStreamedOutputBytes = int64_t{1} << 20;

template <RgbLayout kLayout>
inline void ConvertRgb256(uint8_t* destination, int32_t pitch, const ConverterPicture& source) {
    const bool stream =
        kLayout == RgbLayout::kRgb32 && (reinterpret_cast<uintptr_t>(destination) & 15) == 0 &&
        (pitch & 15) == 0 &&
        int64_t{source.lumaHeight} * (pitch < 0 ? -int64_t{pitch} : pitch) >= kStreamedOutputBytes;
    if constexpr (kLayout == RgbLayout::kRgb32) {
        if (stream) {
            ConvertRgb32Pairs256<true>(destination, pitch, source);
            // Streaming stores are not ordered with the ones that follow: whoever is told the
            // picture is ready must see all of it.
            _mm_sfence();
        } else {
            ConvertRgb32Pairs256<false>(destination, pitch, source);
        }
        return;
    }
    WalkRgbRows(destination, pitch, source,
                [](uint8_t* out, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                   int32_t width, const std::array<uint8_t, 4>& dither) {
                    RgbRow256<kLayout, false>(out, y, u, v, width, dither);
                });
}

// (3 c + n + 2) >> 2 of 16 chroma bytes, as words.
inline __m256i Blend256(const uint8_t* c, const uint8_t* n) {
    const __m256i cw = _mm256_cvtepu8_epi16(Load128(c));
    const __m256i nw = _mm256_cvtepu8_epi16(Load128(n));
    const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(cw, _mm256_add_epi16(cw, cw)),
                                         _mm256_add_epi16(nw, _mm256_set1_epi16(2)));
    return _mm256_srli_epi16(sum, 2);
}

template <bool kUyvy>
inline void PackedRow256(uint8_t* out, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                         const uint8_t* cbNext, const uint8_t* crNext, int32_t width) {
    constexpr int32_t kStep = 32;
    int32_t x = 0;
    for (; x + kStep <= width; x += kStep, out += 2 * kStep) {
        const __m256i luma = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x));
        // Each half: eight Cb, then eight Cr, for pixels 0..15 (low half) and 16..31.
        const __m256i chroma = _mm256_packus_epi16(Blend256(cb + x / 2, cbNext + x / 2),
                                                   Blend256(cr + x / 2, crNext + x / 2));
        const __m256i uv = _mm256_unpacklo_epi8(chroma, _mm256_srli_si256(chroma, 8));
        const __m256i low = kUyvy ? _mm256_unpacklo_epi8(uv, luma) : _mm256_unpacklo_epi8(luma, uv);
        const __m256i high =
            kUyvy ? _mm256_unpackhi_epi8(uv, luma) : _mm256_unpackhi_epi8(luma, uv);
        Store256(out, _mm256_permute2x128_si256(low, high, 0x20));
        Store256(out + 32, _mm256_permute2x128_si256(low, high, 0x31));
    }
    PackedSpan128<kUyvy>(out, y, cb, cr, cbNext, crNext, x, width);
}

template <bool kUyvy>
inline void ConvertPacked256(uint8_t* destination, int32_t pitch, const ConverterPicture& source) {
    WalkPackedRows(destination, pitch, source,
                   [](uint8_t* out, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                      const uint8_t* cbNext, const uint8_t* crNext, int32_t width) {
                       PackedRow256<kUyvy>(out, y, cb, cr, cbNext, crNext, width);
                   });
}

}  // namespace
}  // namespace kz9
