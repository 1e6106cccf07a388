#include <smmintrin.h>

#include <cstddef>
#include <cstdint>

#include "encoder/encoder_simd.h"

namespace kz9 {

// Each multiple-SAD instruction compares one 4-byte group of the source row with the reference
// at eight consecutive offsets; four of them cover the row's 16 bytes. The sums of 16 rows of
// 16 differences stay below 2^16, so they add in 16-bit lanes.
void SadMacroblockRow_sse41(const uint8_t* source, int sourceStride, const uint8_t* reference,
                            int referenceStride, uint32_t* sads) {
    __m128i sum = _mm_setzero_si128();
    for (int r = 0; r < 16; ++r) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
        const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reference));
        const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reference + 8));
        sum = _mm_add_epi16(sum, _mm_mpsadbw_epu8(left, s, 0));
        sum = _mm_add_epi16(sum, _mm_mpsadbw_epu8(left, s, 5));
        sum = _mm_add_epi16(sum, _mm_mpsadbw_epu8(right, s, 2));
        sum = _mm_add_epi16(sum, _mm_mpsadbw_epu8(right, s, 7));
        source += sourceStride;
        reference += referenceStride;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sads), _mm_cvtepu16_epi32(sum));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sads + 4),
                     _mm_cvtepu16_epi32(_mm_srli_si128(sum, 8)));
}

}  // namespace kz9
