#include <immintrin.h>

#include <cstdint>

#include "encoder/encoder_simd.h"

namespace kz9 {

namespace {

inline __m256i WidenRow(const uint8_t* p) noexcept {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The 32-bit lanes of each 128-bit half added up: the low half's total in lane 0, the high
// half's in lane 4.
inline __m256i SumOfHalves32(__m256i v) noexcept {
    v = _mm256_add_epi32(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm256_add_epi32(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
}

}  // namespace

void PredictionErrorVariances_avx2(const uint8_t* source, int sourceStride,
                                   const uint8_t* prediction, int predictionStride,
                                   uint32_t* variances) {
    for (int half = 0; half < 2; ++half) {
        // A row of the left block in the low half of the lanes, of the right block in the high.
        __m256i sum = _mm256_setzero_si256();
        __m256i squares = _mm256_setzero_si256();
        for (int r = 0; r < 8; ++r) {
            const __m256i d = _mm256_sub_epi16(WidenRow(source), WidenRow(prediction));
            sum = _mm256_add_epi16(sum, d);  // at most 8 x 255 per lane
            squares = _mm256_add_epi32(squares, _mm256_madd_epi16(d, d));
            source += sourceStride;
            prediction += predictionStride;
        }
        const __m256i sums = SumOfHalves32(_mm256_madd_epi16(sum, _mm256_set1_epi16(1)));
        const __m256i totals = SumOfHalves32(squares);
        const int32_t left = _mm256_extract_epi32(sums, 0);
        const int32_t right = _mm256_extract_epi32(sums, 4);
        variances[2 * half] = 64 * static_cast<uint32_t>(_mm256_extract_epi32(totals, 0)) -
                              static_cast<uint32_t>(left * left);
        variances[2 * half + 1] = 64 * static_cast<uint32_t>(_mm256_extract_epi32(totals, 4)) -
                                  static_cast<uint32_t>(right * right);
    }
}

}  // namespace kz9
