// DeringStrong and DeringWeak on 128-bit registers: one line of a block per register.

#include "postproc/post_simd.h"
#include "postproc/post_simd128.h"

namespace kz9 {

namespace {

struct WeightParams {
    __m128i base;        // t + 32
    __m128i cap;         // min(3t, 32) or min(3t, 24)
    __m128i sharpening;  // s
};

// The weight of a pair from its difference d: w = t - d + 32 (strong) or t - 2d + 32 (weak);
// s where w <= -65, 0 where w < 0, else min(w, cap).
template <bool strong>
inline __m128i Weight(__m128i d, const WeightParams& c) {
    const __m128i w = _mm_sub_epi16(c.base, strong ? d : _mm_add_epi16(d, d));
    const __m128i kept =
        _mm_andnot_si128(_mm_cmplt_epi16(w, _mm_setzero_si128()), _mm_min_epi16(w, c.cap));
    return Select(_mm_cmplt_epi16(w, Splat16(-64)), c.sharpening, kept);
}

// out = x + ((wl (l - x) + wr (r - x) + wu (u - x) + wd (d - x) + 64) >> 7), which equals the
// weighted sum of the five pixels over 128. Every weight lies in -32..32, so no product or sum
// leaves 16 bits.
inline __m128i Blend(__m128i x, __m128i left, __m128i wl, __m128i right, __m128i wr, __m128i up,
                     __m128i wu, __m128i down, __m128i wd) {
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(wl, _mm_sub_epi16(left, x)),
                                _mm_mullo_epi16(wr, _mm_sub_epi16(right, x)));
    sum = _mm_add_epi16(sum, _mm_mullo_epi16(wu, _mm_sub_epi16(up, x)));
    sum = _mm_add_epi16(sum, _mm_mullo_epi16(wd, _mm_sub_epi16(down, x)));
    const __m128i out = _mm_add_epi16(x, _mm_srai_epi16(_mm_add_epi16(sum, Splat16(64)), 7));
    return _mm_min_epi16(_mm_max_epi16(out, _mm_setzero_si128()), Splat16(255));
}

template <bool strong>
void Dering(uint8_t* block, int32_t stride, int32_t t, int32_t s) {
    // The tables hold t 0..25 and s -12..0; the 16-bit arithmetic holds for weights within
    // -32..32, and anything else takes the plain form.
    if (t < -10 || t > 1000 || s < -32 || s > 32) {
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
    const WeightParams c{Splat16(t + 32), Splat16(cap3 < limit ? cap3 : limit), Splat16(s)};
    // x[r + 1]: line r (-1..8), columns 0..7, as it was before filtering.
    __m128i x[10];
    for (int r = 0; r < 10; ++r) x[r] = Widen(Load8(block + (r - 1) * pitch));
    __m128i vertical[9];  // pairs of lines r-1 and r
    for (int r = 0; r < 9; ++r) vertical[r] = Weight<strong>(AbsDiffU16(x[r], x[r + 1]), c);
    __m128i up = x[0];
    for (int y = 0; y < 8; ++y) {
        uint8_t* line = block + y * pitch;
        // The neighbours come from the line already loaded plus one pixel either side: eight
        // bytes loaded across the left block's last store would stall on it.
        const __m128i centre = x[y + 1];
        const __m128i left = _mm_insert_epi16(_mm_slli_si128(centre, 2), line[-1], 0);
        const __m128i right = _mm_insert_epi16(_mm_srli_si128(centre, 2), line[8], 7);
        const __m128i wl = Weight<strong>(AbsDiffU16(left, centre), c);
        const __m128i wr = Weight<strong>(AbsDiffU16(centre, right), c);
        // The line above is already filtered, the one below not yet.
        const __m128i out =
            Blend(centre, left, wl, right, wr, up, vertical[y], x[y + 2], vertical[y + 1]);
        Store8(line, Narrow(out));
        up = out;
    }
}

}  // namespace

void DeringStrong8x8_sse2(uint8_t* block, int32_t stride, int32_t threshold, int32_t sharpening) {
    Dering<true>(block, stride, threshold, sharpening);
}

void DeringWeak8x8_sse2(uint8_t* block, int32_t stride, int32_t threshold, int32_t sharpening) {
    Dering<false>(block, stride, threshold, sharpening);
}

}  // namespace kz9
