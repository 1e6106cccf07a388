#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "encoder/encoder_routines.h"
#include "encoder/encoder_simd.h"

namespace kz9 {

namespace {

// Taps by fraction in eighths of a pixel, the interpolation's.
constexpr int16_t kBilinear[8][2] = {{128, 0}, {112, 16}, {96, 32}, {80, 48},
                                     {64, 64}, {48, 80},  {32, 96}, {16, 112}};

inline __m256i Widen16(const uint8_t* p) noexcept {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// (a * t0 + b * t1 + 64) >> 7 of bytes a, b: at most 255 * 128 + 64, inside 16 bits.
inline __m256i Taps(__m256i a, __m256i b, __m256i t0, __m256i t1) noexcept {
    const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(a, t0), _mm256_mullo_epi16(b, t1));
    return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(64)), 7);
}

}  // namespace

uint32_t SubpixelSadMacroblock_avx2(const uint8_t* source, int sourceStride,
                                    const uint8_t* position1, const uint8_t* position2,
                                    int referencePitch, int fx, int fy) {
    // The pair as the interpolation classifies it, from the lower position.
    const uint8_t* lower = position1 < position2 ? position1 : position2;
    const ptrdiff_t distance =
        position1 < position2 ? position2 - position1 : position1 - position2;
    const ptrdiff_t pitch = referencePitch;
    const bool horizontal = distance == 1;
    const bool vertical = distance == pitch;
    const bool square = distance == pitch + 1 || distance == pitch - 1;
    if (!horizontal && !vertical && !square)
        return SubpixelSadMacroblock_plain(source, sourceStride, position1, position2,
                                           referencePitch, fx, fy);
    // Up to 16 rows of 16 absolute differences of at most 255 each per lane.
    __m256i differences = _mm256_setzero_si256();
    const auto add = [&](int r, __m256i predicted) {
        const __m256i s = Widen16(source + static_cast<ptrdiff_t>(r) * sourceStride);
        differences =
            _mm256_add_epi16(differences, _mm256_abs_epi16(_mm256_sub_epi16(s, predicted)));
    };
    if (!square) {
        // One fraction: the pair's own, or the other one when only that was given.
        const int own = horizontal ? fx : fy;
        const int f = (own != 0 ? own : (horizontal ? fy : fx)) & 7;
        const __m256i t0 = _mm256_set1_epi16(kBilinear[f][0]);
        const __m256i t1 = _mm256_set1_epi16(kBilinear[f][1]);
        const ptrdiff_t step = horizontal ? 1 : pitch;
        for (int r = 0; r < 16; ++r) {
            const uint8_t* p = lower + r * pitch;
            add(r, Taps(Widen16(p), Widen16(p + step), t0, t1));
        }
    } else {
        const uint8_t* p = distance == pitch + 1 ? lower : lower - 1;
        const __m256i h0 = _mm256_set1_epi16(kBilinear[fx & 7][0]);
        const __m256i h1 = _mm256_set1_epi16(kBilinear[fx & 7][1]);
        const __m256i v0 = _mm256_set1_epi16(kBilinear[fy & 7][0]);
        const __m256i v1 = _mm256_set1_epi16(kBilinear[fy & 7][1]);
        // Rows filtered horizontally, then each pair of them vertically.
        __m256i above = Taps(Widen16(p), Widen16(p + 1), h0, h1);
        for (int r = 0; r < 16; ++r) {
            p += pitch;
            const __m256i below = Taps(Widen16(p), Widen16(p + 1), h0, h1);
            add(r, Taps(above, below, v0, v1));
            above = below;
        }
    }
    __m256i sums = _mm256_madd_epi16(differences, _mm256_set1_epi16(1));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

}  // namespace kz9
