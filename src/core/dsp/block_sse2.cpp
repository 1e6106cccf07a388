/*
 * SSE2 forms of the 8 x 8 block routines, computing a row of eight 16-bit lanes at once. The
 * builders take two rows per pass because one pack instruction turns two registers of words into
 * 16 clamped bytes; routines that output words go row by row. Lane additions wrap and the pack
 * saturates, which matches Wrap16 followed by ClampToByte in the plain forms. InitCommonRoutines
 * installs these functions only from level kSse2 up; they test neither the processor nor their
 * pointers.
 */
#include <emmintrin.h>

#include <cstddef>

#include "dsp/simd_routines.h"

namespace kz9 {

namespace {

// The unaligned load accepts any address, so the code here doesn't depend on the alignment of word
// blocks.
inline __m128i LoadWords(const int16_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void StoreWords(int16_t* p, __m128i v) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Eight pixels widened to 16-bit lanes.
inline __m128i LoadPixels(const uint8_t* p) noexcept {
    // Reads exactly 8 bytes, so nothing past the row is touched; interleaving with zero extends
    // each byte as unsigned.
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
}

// Two rows of 16-bit values clamped to 0..255 and stored a pitch apart.
inline void StoreClampedPair(uint8_t* destination, int pitch, __m128i first,
                             __m128i second) noexcept {
    // The pack reads its lanes as signed: -5 becomes 0 and 300 becomes 255. The first row lands in
    // the low 8 bytes, the second in the high 8.
    const __m128i bytes = _mm_packus_epi16(first, second);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(destination), bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + pitch),
                     _mm_unpackhi_epi64(bytes, bytes));
}

// Two pixels sum to at most 510, so no lane overflows. The shift rounds down as the plain form
// does; _mm_avg_epu8 would round up, giving 12 instead of 11 for 10 and 13.
inline __m128i HalfSum(const uint8_t* reference1, const uint8_t* reference2) noexcept {
    return _mm_srli_epi16(_mm_add_epi16(LoadPixels(reference1), LoadPixels(reference2)), 1);
}

}  // namespace

void BuildIntraBlock_sse2(int16_t* work, uint8_t* destination, const int16_t* residual, int pitch) {
    const __m128i bias = _mm_set1_epi16(128);
    for (int r = 0; r < 8; r += 2) {
        const __m128i a = _mm_add_epi16(LoadWords(residual + 8 * r), bias);
        const __m128i b = _mm_add_epi16(LoadWords(residual + 8 * r + 8), bias);
        StoreWords(work + 8 * r, a);
        StoreWords(work + 8 * r + 8, b);
        StoreClampedPair(destination + r * pitch, pitch, a, b);
    }
}

// Each pass reads its two reference rows before storing, so building onto the reference itself
// works, but a destination overlapping it at another offset could overwrite rows that later passes
// still need.
void BuildCopyBlock_sse2(int16_t* work, uint8_t* destination, const uint8_t* reference,
                         const int16_t* residual, int pitch) {
    for (int r = 0; r < 8; r += 2) {
        const __m128i a =
            _mm_add_epi16(LoadPixels(reference + r * pitch), LoadWords(residual + 8 * r));
        const __m128i b =
            _mm_add_epi16(LoadPixels(reference + (r + 1) * pitch), LoadWords(residual + 8 * r + 8));
        StoreWords(work + 8 * r, a);
        StoreWords(work + 8 * r + 8, b);
        StoreClampedPair(destination + r * pitch, pitch, a, b);
    }
}

void BuildAverageBlock_sse2(int16_t* work, uint8_t* destination, const uint8_t* reference1,
                            const uint8_t* reference2, const int16_t* residual, int pitch) {
    for (int r = 0; r < 8; r += 2) {
        const int i = r * pitch;
        const __m128i a =
            _mm_add_epi16(HalfSum(reference1 + i, reference2 + i), LoadWords(residual + 8 * r));
        const __m128i b = _mm_add_epi16(HalfSum(reference1 + i + pitch, reference2 + i + pitch),
                                        LoadWords(residual + 8 * r + 8));
        StoreWords(work + 8 * r, a);
        StoreWords(work + 8 * r + 8, b);
        StoreClampedPair(destination + i, pitch, a, b);
    }
}

void BuildPredictedBlock_sse2(const int16_t* prediction, const int16_t* residual,
                              uint8_t* destination, int pitch) {
    for (int r = 0; r < 8; r += 2) {
        const __m128i a = _mm_add_epi16(LoadWords(prediction + 8 * r), LoadWords(residual + 8 * r));
        const __m128i b =
            _mm_add_epi16(LoadWords(prediction + 8 * r + 8), LoadWords(residual + 8 * r + 8));
        StoreClampedPair(destination + r * pitch, pitch, a, b);
    }
}

void AverageBlocks_sse2(const uint8_t* reference1, const uint8_t* reference2, int16_t* out,
                        int pitch) {
    for (int r = 0; r < 8; ++r)
        StoreWords(out + 8 * r, HalfSum(reference1 + r * pitch, reference2 + r * pitch));
}

void CopyToWords_sse2(const uint8_t* source, int16_t* out, int pitch) {
    for (int r = 0; r < 8; ++r) StoreWords(out + 8 * r, LoadPixels(source + r * pitch));
}

void Subtract_sse2(const uint8_t* source, int16_t* block, int pitch) {
    // The block row is the second operand, hence the one taken away, and is loaded before the
    // store replaces it.
    for (int r = 0; r < 8; ++r)
        StoreWords(block + 8 * r,
                   _mm_sub_epi16(LoadPixels(source + r * pitch), LoadWords(block + 8 * r)));
}

// Loading everything first lets source and destination overlap. CopyBlock_plain uses memcpy row by
// row and does not allow that, so callers going through the table cannot count on it.
void CopyBlock_sse2(const uint8_t* source, uint8_t* destination, int pitch) {
    // Written out: all eight loads are issued before the first store, with no loop to count.
    const ptrdiff_t p = pitch;
    const auto load = [source, p](int r) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(source + r * p));
    };
    const auto store = [destination, p](int r, __m128i v) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + r * p), v);
    };
    const __m128i r0 = load(0), r1 = load(1), r2 = load(2), r3 = load(3);
    const __m128i r4 = load(4), r5 = load(5), r6 = load(6), r7 = load(7);
    store(0, r0);
    store(1, r1);
    store(2, r2);
    store(3, r3);
    store(4, r4);
    store(5, r5);
    store(6, r6);
    store(7, r7);
}

}  // namespace kz9
