/*
 * Computes the SADs of one 16x16 source block against the reference at eight consecutive
 * horizontal offsets, 0 to 7, and writes them as eight 32-bit values.
 */
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "encoder/encoder_simd.h"

namespace kz9 {

namespace {

inline __m256i LoadRowPair(const uint8_t* p, ptrdiff_t stride) noexcept {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + stride)), 1);
}

}  // namespace

// Two rows at a time, one per 128-bit half; the halves add up at the end.
void SadMacroblockRow_avx2(const uint8_t* source, int sourceStride, const uint8_t* reference,
                           int referenceStride, uint32_t* sads) {
    __m256i sum = _mm256_setzero_si256();
    for (int r = 0; r < 16; r += 2) {
        const __m256i s = LoadRowPair(source, sourceStride);
        const __m256i left = LoadRowPair(reference, referenceStride);
        const __m256i right = LoadRowPair(reference + 8, referenceStride);
        // The low two bits of the constant select the 4-byte source group and the next bit starts
        // the reference 4 bytes further; the upper half has its own three bits, hence the shift by
        // 3. So 5 pairs source bytes 4..7 with reference offsets from 4, and 7 on the right load
        // pairs bytes 12..15 with offsets from 12.
        sum = _mm256_add_epi16(sum, _mm256_mpsadbw_epu8(left, s, 0));
        sum = _mm256_add_epi16(sum, _mm256_mpsadbw_epu8(left, s, 5 | (5 << 3)));
        sum = _mm256_add_epi16(sum, _mm256_mpsadbw_epu8(right, s, 2 | (2 << 3)));
        sum = _mm256_add_epi16(sum, _mm256_mpsadbw_epu8(right, s, 7 | (7 << 3)));
        source += 2 * static_cast<ptrdiff_t>(sourceStride);
        reference += 2 * static_cast<ptrdiff_t>(referenceStride);
    }
    const __m128i total =
        _mm_add_epi16(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    // Sums reach 16 * 16 * 255 = 65280, so they must be widened as unsigned.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sads), _mm256_cvtepu16_epi32(total));
}

}  // namespace kz9
