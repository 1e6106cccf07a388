// DeringStrong and DeringWeak with two lines of a block per 256-bit register for everything but
// the chain from each filtered line to the next, which keeps one line per 128-bit register; and
// their pair forms with one line of each of two blocks per register, the chains side by side.

#include <immintrin.h>

#include "postproc/post_simd.h"
#include "postproc/post_simd128.h"

namespace kz9 {

namespace {

// Lines a and b of eight pixels as 16-bit lanes, a in the low half.
inline __m256i LoadLines(const uint8_t* a, const uint8_t* b) {
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(Load8(a), Load8(b)));
}

// Pixels a and b as 16-bit lanes 0 and 8.
inline __m256i TwoPixels(uint8_t a, uint8_t b) {
    return _mm256_set_m128i(_mm_cvtsi32_si128(b), _mm_cvtsi32_si128(a));
}

inline __m256i AbsDiff(__m256i a, __m256i b) {
    return _mm256_abs_epi16(_mm256_sub_epi16(a, b));
}

struct WeightParams {
    __m256i base;        // t + 32
    __m256i cap;         // min(3t, 32) or min(3t, 24), at least 0
    __m256i sharpening;  // s
};

// w = t - d + 32 (strong) or t - 2d + 32 (weak); s where w <= -65, 0 where w < 0, else
// min(w, cap). With the cap at least 0, clamping w to 0..cap gives 0 wherever w is negative,
// so the sharpening can be or-ed in.
template <bool strong>
inline __m256i Weight(__m256i d, const WeightParams& c) {
    const __m256i w = _mm256_sub_epi16(c.base, strong ? d : _mm256_add_epi16(d, d));
    const __m256i kept = _mm256_min_epi16(_mm256_max_epi16(w, _mm256_setzero_si256()), c.cap);
    const __m256i far = _mm256_cmpgt_epi16(_mm256_set1_epi16(-64), w);
    return _mm256_or_si256(kept, _mm256_and_si256(far, c.sharpening));
}

inline __m128i Low(__m256i v) {
    return _mm256_castsi256_si128(v);
}
inline __m128i High(__m256i v) {
    return _mm256_extracti128_si256(v, 1);
}

// One filtered line: x + ((rest + wu u + 64) >> 7) limited to pixels, where rest is the
// weighted sum of the other neighbours less wu x and holds the 64 already. Every weight lies in
// -32..32, so no product or partial sum leaves 16 bits.
inline __m128i FilterLine(__m128i x, __m128i rest, __m128i wu, __m128i up) {
    const __m128i sum = _mm_add_epi16(rest, _mm_mullo_epi16(wu, up));
    const __m128i out = _mm_add_epi16(x, _mm_srai_epi16(sum, 7));
    return _mm_min_epi16(_mm_max_epi16(out, _mm_setzero_si128()), Splat16(255));
}

template <bool strong>
void Dering(uint8_t* block, int32_t stride, int32_t t, int32_t s) {
    // The tables hold t 0..25 and s -12..0; the 16-bit arithmetic holds for weights within
    // -32..32 and the or-ed sharpening for caps of 0 and more; anything else takes the plain
    // form.
    if (t < 0 || t > 1000 || s < -32 || s > 32) {
        if (strong) {
            DeringStrong8x8_plain(block, stride, t, s);
        } else {
            DeringWeak8x8_plain(block, stride, t, s);
        }
        return;
    }
    const ptrdiff_t pitch = stride;
    const int cap3 = 3 * t;
    const int limit = strong ? 32 : 24;
    const WeightParams c{_mm256_set1_epi16(static_cast<int16_t>(t + 32)),
                         _mm256_set1_epi16(static_cast<int16_t>(cap3 < limit ? cap3 : limit)),
                         _mm256_set1_epi16(static_cast<int16_t>(s))};
    auto line = [&](int r) { return block + r * pitch; };
    // Pairs j = 0..3 of lines 2j, 2j+1 as they were before filtering: the lines themselves,
    // the lines above (2j-1, 2j) and below (2j+1, 2j+2), and the pixels left and right.
    __m256i lines[4];
    __m256i above[5];
    for (int j = 0; j < 4; ++j) lines[j] = LoadLines(line(2 * j), line(2 * j + 1));
    for (int j = 0; j < 5; ++j) above[j] = LoadLines(line(2 * j - 1), line(2 * j));
    // Up weights of each pair (line pairs 2j-1|2j and 2j|2j+1), then the down weights, which
    // are the up weights one line on.
    __m256i up[4];
    __m256i down[4];
    for (int j = 0; j < 4; ++j) up[j] = Weight<strong>(AbsDiff(above[j], lines[j]), c);
    for (int j = 0; j < 3; ++j) down[j] = _mm256_permute2x128_si256(up[j], up[j + 1], 0x21);
    down[3] = Weight<strong>(AbsDiff(lines[3], above[4]), c);
    __m128i previous = Low(above[0]);  // line -1
    for (int j = 0; j < 4; ++j) {
        const __m256i x = lines[j];
        const __m256i left = LoadLines(line(2 * j) - 1, line(2 * j + 1) - 1);
        const __m256i right = LoadLines(line(2 * j) + 1, line(2 * j + 1) + 1);
        const __m256i wl = Weight<strong>(AbsDiff(left, x), c);
        const __m256i wr = Weight<strong>(AbsDiff(x, right), c);
        const __m256i belowLines = above[j + 1];
        __m256i rest = _mm256_add_epi16(_mm256_mullo_epi16(wl, _mm256_sub_epi16(left, x)),
                                        _mm256_mullo_epi16(wr, _mm256_sub_epi16(right, x)));
        rest = _mm256_add_epi16(rest, _mm256_mullo_epi16(down[j], _mm256_sub_epi16(belowLines, x)));
        rest = _mm256_sub_epi16(_mm256_add_epi16(rest, _mm256_set1_epi16(64)),
                                _mm256_mullo_epi16(up[j], x));
        // The line above is already filtered, the one below not yet.
        const __m128i first = FilterLine(Low(x), Low(rest), Low(up[j]), previous);
        Store8(line(2 * j), Narrow(first));
        previous = FilterLine(High(x), High(rest), High(up[j]), first);
        Store8(line(2 * j + 1), Narrow(previous));
    }
}

// Both blocks' one-pixel surrounds must lie outside the other block.
template <bool strong>
void DeringPair(uint8_t* first, uint8_t* second, int32_t stride, int32_t t, int32_t s) {
    if (t < 0 || t > 1000 || s < -32 || s > 32) {
        const DeringRoutine plain = strong ? DeringStrong8x8_plain : DeringWeak8x8_plain;
        plain(first, stride, t, s);
        plain(second, stride, t, s);
        return;
    }
    const ptrdiff_t pitch = stride;
    const int cap3 = 3 * t;
    const int limit = strong ? 32 : 24;
    const WeightParams c{_mm256_set1_epi16(static_cast<int16_t>(t + 32)),
                         _mm256_set1_epi16(static_cast<int16_t>(cap3 < limit ? cap3 : limit)),
                         _mm256_set1_epi16(static_cast<int16_t>(s))};
    // x[r + 1]: line r (-1..8) of both blocks, first in the low half, as before filtering.
    __m256i x[10];
    for (int r = 0; r < 10; ++r)
        x[r] = LoadLines(first + (r - 1) * pitch, second + (r - 1) * pitch);
    __m256i vertical[9];  // pairs of lines r-1 and r
    for (int r = 0; r < 9; ++r) vertical[r] = Weight<strong>(AbsDiff(x[r], x[r + 1]), c);
    __m256i up = x[0];
    for (int y = 0; y < 8; ++y) {
        uint8_t* a = first + y * pitch;
        uint8_t* b = second + y * pitch;
        const __m256i centre = x[y + 1];
        // The neighbours come from the lines already loaded plus one pixel either side.
        const __m256i left = _mm256_or_si256(_mm256_slli_si256(centre, 2), TwoPixels(a[-1], b[-1]));
        const __m256i right = _mm256_or_si256(_mm256_srli_si256(centre, 2),
                                              _mm256_slli_si256(TwoPixels(a[8], b[8]), 14));
        const __m256i wl = Weight<strong>(AbsDiff(left, centre), c);
        const __m256i wr = Weight<strong>(AbsDiff(centre, right), c);
        __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(wl, _mm256_sub_epi16(left, centre)),
                                       _mm256_mullo_epi16(wr, _mm256_sub_epi16(right, centre)));
        sum = _mm256_add_epi16(
            sum, _mm256_mullo_epi16(vertical[y + 1], _mm256_sub_epi16(x[y + 2], centre)));
        sum = _mm256_add_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(64)),
                               _mm256_mullo_epi16(vertical[y], _mm256_sub_epi16(up, centre)));
        __m256i out = _mm256_add_epi16(centre, _mm256_srai_epi16(sum, 7));
        out =
            _mm256_min_epi16(_mm256_max_epi16(out, _mm256_setzero_si256()), _mm256_set1_epi16(255));
        // The line above is already filtered, the one below not yet.
        const __m256i bytes = _mm256_packus_epi16(out, out);
        Store8(a, _mm256_castsi256_si128(bytes));
        Store8(b, _mm256_extracti128_si256(bytes, 1));
        up = out;
    }
}

}  // namespace

void DeringStrongPair8x8_avx2(uint8_t* first, uint8_t* second, int32_t stride, int32_t threshold,
                              int32_t sharpening) {
    DeringPair<true>(first, second, stride, threshold, sharpening);
}

void DeringWeakPair8x8_avx2(uint8_t* first, uint8_t* second, int32_t stride, int32_t threshold,
                            int32_t sharpening) {
    DeringPair<false>(first, second, stride, threshold, sharpening);
}

void DeringStrong8x8_avx2(uint8_t* block, int32_t stride, int32_t threshold, int32_t sharpening) {
    Dering<true>(block, stride, threshold, sharpening);
}

void DeringWeak8x8_avx2(uint8_t* block, int32_t stride, int32_t threshold, int32_t sharpening) {
    Dering<false>(block, stride, threshold, sharpening);
}

}  // namespace kz9
