// The input conversion on 128-bit registers: the same 15-bit coefficients by pairwise
// multiply-add, eight pixels of a row pair per step; a remainder narrower than a step goes to
// the plain members.

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "convert/input_conversion.h"

namespace kz9 {

namespace {

// Pixels as 16-bit B, G, R, 0 (or the ignored byte) pairs, two pixels per register.
struct PixelWords {
    __m128i p01, p23, p45, p67;
};

// The zero in each fourth place cancels the fourth word of a pixel, so the ignored byte of 32-bit
// pixels has no effect. A multiply-add with this register leaves two 32-bit values per pixel, b x
// B + g x G and r x R, which PairSums then joins.
inline __m128i Coefficients(int16_t b, int16_t g, int16_t r) {
    return _mm_setr_epi16(b, g, r, 0, b, g, r, 0);
}

// Sums of adjacent 32-bit pairs of two multiply-add results, in order: from [a0 b0 a1 b1] and
// [a2 b2 a3 b3], [a0 + b0, a1 + b1, a2 + b2, a3 + b3].
inline __m128i PairSums(__m128i m0, __m128i m1) {
    // SSE2 has no horizontal 32-bit add, so each input is first reordered from [a0 b0 a1 b1] to
    // [a0 a1 b0 b1]. The low halves then hold all the a terms and the high halves all the b terms,
    // and one vertical add finishes the job.
    const __m128i s0 = _mm_shuffle_epi32(m0, _MM_SHUFFLE(3, 1, 2, 0));
    const __m128i s1 = _mm_shuffle_epi32(m1, _MM_SHUFFLE(3, 1, 2, 0));
    return _mm_add_epi32(_mm_unpacklo_epi64(s0, s1), _mm_unpackhi_epi64(s0, s1));
}

// One addition brings in both the bias and the rounding half, because the offsets are 16.5 and
// 128.5 in 15-bit fixed point. This matches the plain tables, which fold in the same constants.
inline __m128i Shift15(__m128i sums, __m128i offset) {
    return _mm_srai_epi32(_mm_add_epi32(sums, offset), kRgbToYuvShift);
}

// Eight luma bytes of one row.
inline void StoreLuma(const PixelWords& p, uint8_t* luma) {
    // Four pixel registers become two registers of four 32-bit lumas, then words, then bytes. The
    // results lie in 16..235, so neither saturating pack alters a value, and the final store
    // writes eight bytes and no more.
    const __m128i coefficients = Coefficients(kYB, kYG, kYR);
    const __m128i offset = _mm_set1_epi32(kLumaOffset);
    const __m128i y0 = Shift15(
        PairSums(_mm_madd_epi16(p.p01, coefficients), _mm_madd_epi16(p.p23, coefficients)), offset);
    const __m128i y1 = Shift15(
        PairSums(_mm_madd_epi16(p.p45, coefficients), _mm_madd_epi16(p.p67, coefficients)), offset);
    const __m128i words = _mm_packs_epi32(y0, y1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(luma), _mm_packus_epi16(words, words));
}

// Rounded means of the components of two 2 x 2 blocks, from the two pixel pairs of each row.
inline __m128i BlockMeans(__m128i lower01, __m128i upper01, __m128i lower23, __m128i upper23) {
    // Adds the rows first, then folds the upper pixel of each register onto the lower one, which
    // leaves the four-pixel sums of a block in the low half. A sum is at most 4 x 255 = 1020 and
    // fits its word with room for the rounding 2, so the means equal those of the plain member.
    const __m128i s01 = _mm_add_epi16(lower01, upper01);
    const __m128i s23 = _mm_add_epi16(lower23, upper23);
    const __m128i block0 = _mm_add_epi16(s01, _mm_srli_si128(s01, 8));
    const __m128i block1 = _mm_add_epi16(s23, _mm_srli_si128(s23, 8));
    const __m128i sums = _mm_unpacklo_epi64(block0, block1);
    return _mm_srli_epi16(_mm_add_epi16(sums, _mm_set1_epi16(2)), 2);
}

// [cb0, cb1, cr0, cr1] of two blocks' means.
inline __m128i ChromaOfMeans(__m128i means) {
    // Each multiply-add yields two partial sums for both blocks. Passing the Cb and Cr results to
    // PairSums together completes all four values in one call and fixes their order, which
    // StoreChroma relies on.
    const __m128i cb = _mm_madd_epi16(means, Coefficients(kCbB, kCbG, kCbR));
    const __m128i cr = _mm_madd_epi16(means, Coefficients(kCrB, kCrG, kCrR));
    return Shift15(PairSums(cb, cr), _mm_set1_epi32(kChromaOffset));
}

inline void StoreChroma(const PixelWords& lower, const PixelWords& upper, uint8_t* cb,
                        uint8_t* cr) {
    // c01 holds Cb of blocks 0 and 1 followed by their Cr, and c23 the same for blocks 2 and 3.
    // Joining the low halves and the high halves therefore groups four Cb before four Cr.
    const __m128i c01 = ChromaOfMeans(BlockMeans(lower.p01, upper.p01, lower.p23, upper.p23));
    const __m128i c23 = ChromaOfMeans(BlockMeans(lower.p45, upper.p45, lower.p67, upper.p67));
    const __m128i words =
        _mm_packs_epi32(_mm_unpacklo_epi64(c01, c23), _mm_unpackhi_epi64(c01, c23));
    const __m128i bytes = _mm_packus_epi16(words, words);
    const auto cbBytes = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
    const auto crBytes = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 4)));
    // Eight pixels give four chroma samples per plane, so exactly four bytes are written to each;
    // memcpy does this without any demand on the alignment of cb or cr.
    std::memcpy(cb, &cbBytes, 4);
    std::memcpy(cr, &crBytes, 4);
}

// Reads 32 bytes, eight pixels. Interleaving with zero widens each byte to an unsigned word, with
// the ignored fourth byte left in place for the zero coefficient to cancel.
inline PixelWords LoadPixels32(const uint8_t* p) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    return {_mm_unpacklo_epi8(v0, zero), _mm_unpackhi_epi8(v0, zero), _mm_unpacklo_epi8(v1, zero),
            _mm_unpackhi_epi8(v1, zero)};
}

// Four 3-byte pixels in the low 12 bytes, spread to two registers of two 4-word pixels.
inline void SpreadPixels24(__m128i v, __m128i& p01, __m128i& p23) {
    // The top four bytes of v may hold anything: they end up in word 7 or are shifted out, and the
    // masks clear that word. LoadPixels24 depends on this when it passes a full 16-byte load.
    const __m128i zero = _mm_setzero_si128();
    const __m128i first3 = _mm_setr_epi16(-1, -1, -1, 0, 0, 0, 0, 0);
    const __m128i second3 = _mm_setr_epi16(0, 0, 0, 0, -1, -1, -1, 0);
    const __m128i third = _mm_setr_epi16(0, 0, -1, 0, 0, 0, 0, 0);
    const __m128i lo = _mm_unpacklo_epi8(v, zero);  // B0 G0 R0 B1 G1 R1 B2 G2
    const __m128i hi = _mm_unpackhi_epi8(v, zero);  // R2 B3 G3 R3
    // Pixel 1 starts at word 3 of lo but belongs at word 4, hence the shift by one word. The mask
    // then removes the neighbours that moved along with it.
    p01 = _mm_or_si128(_mm_and_si128(lo, first3), _mm_and_si128(_mm_slli_si128(lo, 2), second3));
    // Pixel 2 straddles the two halves: B2 and G2 are the last words of lo, R2 the first of hi.
    // Pixel 3 moves from word 1 of hi to word 4.
    p23 = _mm_or_si128(
        _mm_or_si128(_mm_srli_si128(lo, 12), _mm_and_si128(_mm_slli_si128(hi, 4), third)),
        _mm_and_si128(_mm_slli_si128(hi, 6), second3));
}

// Exactly the 24 bytes of eight pixels are read.
inline PixelWords LoadPixels24(const uint8_t* p) {
    // Two loads of 16 and 8 bytes avoid touching memory beyond the eighth pixel, which matters at
    // the end of the last row of a buffer.
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i v1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
    PixelWords words;
    SpreadPixels24(v0, words.p01, words.p23);
    // Pixel 4 begins at byte 12, so the last four bytes of v0 are put in front of the eight bytes
    // of v1 to form the next run of 12.
    SpreadPixels24(_mm_or_si128(_mm_srli_si128(v0, 12), _mm_slli_si128(v1, 4)), words.p45,
                   words.p67);
    return words;
}

template <int kBytesPerPixel>
void RgbToYuvSse2(const uint8_t* source, int width, int height, uint8_t* luma, uint8_t* cb,
                  uint8_t* cr, int sourceStride, int lumaStride, InputConversionFn plain) {
    // Rounds down to whole steps of eight pixels: a width of 20 gives 16 here and leaves 4 for the
    // plain member.
    const int wide = width & ~7;
    const ptrdiff_t chromaStride = lumaStride / 2;
    for (int k = 0; k < height / 2; ++k) {
        const uint8_t* lower = source + static_cast<ptrdiff_t>(2 * k) * sourceStride;
        const uint8_t* upper = lower + sourceStride;
        uint8_t* luma0 = luma + static_cast<ptrdiff_t>(2 * k) * lumaStride;
        uint8_t* luma1 = luma0 + lumaStride;
        uint8_t* cbRow = cb + k * chromaStride;
        uint8_t* crRow = cr + k * chromaStride;
        for (int x = 0; x < wide; x += 8) {
            const PixelWords l =
                kBytesPerPixel == 3 ? LoadPixels24(lower + 3 * x) : LoadPixels32(lower + 4 * x);
            const PixelWords u =
                kBytesPerPixel == 3 ? LoadPixels24(upper + 3 * x) : LoadPixels32(upper + 4 * x);
            StoreLuma(l, luma0 + x);
            StoreLuma(u, luma1 + x);
            // Each step covers four chroma columns, hence x / 2. Both rows must be loaded before
            // this call, since a chroma sample mixes pixels of the two.
            StoreChroma(l, u, cbRow + x / 2, crRow + x / 2);
        }
    }
    // The remaining columns are converted for the full height in one call. The width is even and
    // wide a multiple of 8, so the rest is even too and wide / 2 lands on a chroma sample
    // boundary. The test keeps a zero width from the plain member, which asserts a positive one.
    if (wide < width) {
        plain(source + kBytesPerPixel * wide, width - wide, height, luma + wide, cb + wide / 2,
              cr + wide / 2, sourceStride, lumaStride);
    }
}

}  // namespace

void RgbToYuv24_sse2(const uint8_t* source, int width, int height, uint8_t* luma, uint8_t* cb,
                     uint8_t* cr, int sourceStride, int lumaStride) {
    RgbToYuvSse2<3>(source, width, height, luma, cb, cr, sourceStride, lumaStride,
                    RgbToYuv24_plain);
}

void RgbToYuv32_sse2(const uint8_t* source, int width, int height, uint8_t* luma, uint8_t* cb,
                     uint8_t* cr, int sourceStride, int lumaStride) {
    RgbToYuvSse2<4>(source, width, height, luma, cb, cr, sourceStride, lumaStride,
                    RgbToYuv32_plain);
}

void PackedToYuv_sse2(const uint8_t* source, int width, int height, uint8_t* luma, uint8_t* cb,
                      uint8_t* cr, int sourceStride, int lumaStride) {
    // A step takes 16 pixels, 32 source bytes per row, so up to 14 columns can be left for the
    // plain member.
    const int wide = width & ~15;
    const ptrdiff_t chromaStride = lumaStride / 2;
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    for (int k = 0; k < height / 2; ++k) {
        const uint8_t* lower = source + static_cast<ptrdiff_t>(2 * k) * sourceStride;
        const uint8_t* upper = lower + sourceStride;
        uint8_t* luma0 = luma + static_cast<ptrdiff_t>(2 * k) * lumaStride;
        uint8_t* luma1 = luma0 + lumaStride;
        uint8_t* cbRow = cb + k * chromaStride;
        uint8_t* crRow = cr + k * chromaStride;
        for (int x = 0; x < wide; x += 16) {
            const auto* l = reinterpret_cast<const __m128i*>(lower + 2 * x);
            const auto* u = reinterpret_cast<const __m128i*>(upper + 2 * x);
            const __m128i l0 = _mm_loadu_si128(l), l1 = _mm_loadu_si128(l + 1);
            const __m128i u0 = _mm_loadu_si128(u), u1 = _mm_loadu_si128(u + 1);
            // In each 16-bit word the low byte is luma and the high byte chroma. Masking leaves
            // values up to 255, which the unsigned pack keeps unchanged.
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(luma0 + x),
                _mm_packus_epi16(_mm_and_si128(l0, lowBytes), _mm_and_si128(l1, lowBytes)));
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(luma1 + x),
                _mm_packus_epi16(_mm_and_si128(u0, lowBytes), _mm_and_si128(u1, lowBytes)));
            // U, V words of both rows, summed and halved: U0 V0 U1 V1 ... as bytes.
            const __m128i c0 =
                _mm_srli_epi16(_mm_add_epi16(_mm_srli_epi16(l0, 8), _mm_srli_epi16(u0, 8)), 1);
            const __m128i c1 =
                _mm_srli_epi16(_mm_add_epi16(_mm_srli_epi16(l1, 8), _mm_srli_epi16(u1, 8)), 1);
            const __m128i uv = _mm_packus_epi16(c0, c1);
            // U sits in the even bytes and V in the odd ones, so a mask and a shift separate them
            // into words that pack to eight bytes each.
            const __m128i uBytes = _mm_and_si128(uv, lowBytes);
            const __m128i vBytes = _mm_srli_epi16(uv, 8);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(cbRow + x / 2),
                             _mm_packus_epi16(uBytes, uBytes));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(crRow + x / 2),
                             _mm_packus_epi16(vBytes, vBytes));
        }
    }
    // As in the RGB form, the plain member finishes the columns on the right, with source advanced
    // by two bytes per pixel.
    if (wide < width) {
        PackedToYuv_plain(source + 2 * wide, width - wide, height, luma + wide, cb + wide / 2,
                          cr + wide / 2, sourceStride, lumaStride);
    }
}

}  // namespace kz9
