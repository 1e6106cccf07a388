#include <emmintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/coefficient_layout.h"
#include "encoder/encoder_simd.h"
#include "encoder/quantizer.h"

namespace kz9 {

namespace {

constexpr std::array<uint8_t, 64> kRasterToZigzag = [] {
    std::array<uint8_t, 64> t{};
    for (size_t k = 0; k < 64; ++k) t[kZigzagToRaster[k]] = static_cast<uint8_t>(k);
    return t;
}();

// (value * multiplier + bias) >> 16 with the product and the sum wrapping, as the plain form.
inline int16_t Quantized(int32_t value, int32_t multiplier, uint32_t bias = 0) noexcept {
    const uint32_t product = static_cast<uint32_t>(value) * static_cast<uint32_t>(multiplier);
    return static_cast<int16_t>(static_cast<int32_t>(product + bias) >> 16);
}

constexpr int kDenseCandidates = 20;

}  // namespace

// Most coefficients lie inside their zero bin whatever run precedes them; the registers find
// the few that may not, and only those walk the run rule in zigzag order.
uint64_t QuantizeBlock_sse2(const QuantizerTables& tables, const int16_t* coefficients,
                            int16_t* out, int block) {
    const PlaneQuantizer& p = tables.planes[block < 4 ? 0 : 1];
    const __m128i one = _mm_set1_epi16(1);
    uint64_t raster = 0;
    for (int g = 0; g < 4; ++g) {
        __m128i candidates[2];
        for (int h = 0; h < 2; ++h) {
            const int at = 16 * g + 8 * h;
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + at));
            const __m128i t =
                _mm_load_si128(reinterpret_cast<const __m128i*>(p.lowestThreshold.data() + at));
            // v >= t, or not v > -t.
            const __m128i above = _mm_cmpgt_epi16(v, _mm_sub_epi16(t, one));
            const __m128i notBelow = _mm_cmpgt_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), t));
            candidates[h] = _mm_or_si128(above, _mm_xor_si128(notBelow, _mm_set1_epi16(-1)));
        }
        const auto bits =
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(candidates[0], candidates[1])));
        raster |= static_cast<uint64_t>(bits) << (16 * g);
    }
    // Dense blocks walk every position anyway: the plain loop does that with less bookkeeping.
    if (__builtin_popcountll(raster) > kDenseCandidates)
        return QuantizeBlock_plain(tables, coefficients, out, block);
    uint64_t zigzag = 0;
    for (; raster != 0; raster &= raster - 1)
        zigzag |= uint64_t{1} << kRasterToZigzag[static_cast<size_t>(__builtin_ctzll(raster))];

    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < 8; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * r), zero);
    int last = -1;  // the last position that passed its threshold
    uint64_t nonZero = 0;
    for (; zigzag != 0; zigzag &= zigzag - 1) {
        const int k = __builtin_ctzll(zigzag);
        const size_t i = kZigzagToRaster[static_cast<size_t>(k)];
        const int32_t v = coefficients[i];
        const int32_t threshold =
            p.zeroBin[i] + (k > 0 ? p.runExtra[static_cast<size_t>(k - last - 1)] : 0);
        if (v >= threshold) {
            out[k] = Quantized(v + p.rounding[i], p.multiplier[i]);
            last = k;
        } else if (v <= -threshold) {
            out[k] = Quantized(v - p.rounding[i], p.multiplier[i], 65535);
            last = k;
        }
        // A value past its threshold may still quantise to 0.
        nonZero |= static_cast<uint64_t>(out[k] != 0) << k;
    }
    return nonZero;
}

}  // namespace kz9
