// The whole-line filters and the upscale kernels that need no byte shuffles, on 128-bit
// registers.

#include "postproc/post_simd.h"
#include "postproc/post_simd128.h"

namespace kz9 {

namespace {

// (a + 2b + c + 2) >> 2 on bytes: with m = floor((a + c) / 2) it is (m + b + 1) >> 1.
inline __m128i Blur(__m128i above, __m128i centre, __m128i below) {
    const __m128i rounded = _mm_avg_epu8(above, below);
    const __m128i floor =
        _mm_sub_epi8(rounded, _mm_and_si128(_mm_xor_si128(above, below), _mm_set1_epi8(1)));
    return _mm_avg_epu8(floor, centre);
}

inline uint8_t BlurPixel(const uint8_t* at, ptrdiff_t s) {
    return static_cast<uint8_t>((at[-s] + 2 * at[0] + at[s] + 2) >> 2);
}

// Pixels above `high` become `high`, the others at least `low` (the clamp's map, where the
// white level wins).
inline __m128i ClampBytes(__m128i x, __m128i low, __m128i high) {
    const __m128i notAbove = _mm_cmpeq_epi8(_mm_subs_epu8(x, high), _mm_setzero_si128());
    return Select(notAbove, _mm_max_epu8(x, low), high);
}

inline uint8_t WeightedPixel(int a, int b, int w) {
    return static_cast<uint8_t>(a + ((w * (b - a) + 128) >> 8));
}

// One output line of a vertical kernel: a + ((w (b - a) + 128) >> 8), sixteen columns at a time.
inline void InterpolateLine(const uint8_t* a, const uint8_t* b, uint8_t* out, int w,
                            int32_t width) {
    const __m128i weight = Splat16(w);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i va = Load16(a + x);
        const __m128i vb = Load16(b + x);
        const __m128i low = Interpolate256(Widen(va), Widen(vb), weight);
        const __m128i high = Interpolate256(WidenHigh(va), WidenHigh(vb), weight);
        Store16(out + x, _mm_packus_epi16(low, high));
    }
    for (; x < width; ++x) out[x] = WeightedPixel(a[x], b[x], w);
}

// The outputs of a group overwrite its inputs, so each is computed before the line it reads
// is replaced: the last line first.
template <bool last>
void Lines4to5(uint8_t* group, int32_t stride, int32_t width) {
    if (width <= 0) return;
    const ptrdiff_t s = stride;
    uint8_t* l0 = group;
    uint8_t* l1 = group + s;
    uint8_t* l2 = group + 2 * s;
    uint8_t* l3 = group + 3 * s;
    uint8_t* l4 = group + 4 * s;
    if (last) {
        std::memcpy(l4, l3, static_cast<size_t>(width));
    } else {
        InterpolateLine(l3, group + 5 * s, l4, 51, width);  // (205 i3 + 51 next)
    }
    InterpolateLine(l2, l3, l3, 102, width);  // (154 i2 + 102 i3)
    // (102 i1 + 154 i2) needs i2 unchanged, which line 2 still holds.
    InterpolateLine(l2, l1, l2, 102, width);
    InterpolateLine(l1, l0, l1, 51, width);  // (51 i0 + 205 i1)
}

template <bool last>
void Lines3to5(uint8_t* group, int32_t stride, int32_t width) {
    if (width <= 0) return;
    const ptrdiff_t s = stride;
    uint8_t* l0 = group;
    uint8_t* l1 = group + s;
    uint8_t* l2 = group + 2 * s;
    uint8_t* l3 = group + 3 * s;
    uint8_t* l4 = group + 4 * s;
    if (last) {
        std::memcpy(l4, l2, static_cast<size_t>(width));
    } else {
        InterpolateLine(l2, group + 5 * s, l4, 102, width);  // (154 i2 + 102 next)
    }
    InterpolateLine(l2, l1, l3, 51, width);  // (51 i1 + 205 i2)
    // Line 2 becomes (205 i1 + 51 i2) from the unchanged i1 and i2, then line 1 from i0, i1.
    InterpolateLine(l1, l2, l2, 51, width);
    InterpolateLine(l1, l0, l1, 102, width);  // (102 i0 + 154 i1)
}

}  // namespace

void Deinterlace_sse2(const uint8_t* source, uint8_t* destination, int32_t width, int32_t height,
                      int32_t stride) {
    if (width <= 0 || height <= 0) return;
    const ptrdiff_t s = stride;
    std::memcpy(destination, source, static_cast<size_t>(width));
    for (int y = 1; y < height - 1; ++y) {
        const uint8_t* in = source + y * s;
        uint8_t* out = destination + y * s;
        int x = 0;
        for (; x + 16 <= width; x += 16) {
            Store16(out + x, Blur(Load16(in + x - s), Load16(in + x), Load16(in + x + s)));
        }
        for (; x < width; ++x) out[x] = BlurPixel(in + x, s);
    }
    if (height > 1) {
        std::memcpy(destination + (height - 1) * s, source + (height - 1) * s,
                    static_cast<size_t>(width));
    }
}

void ClampLuma_sse2(const uint8_t* source, uint8_t* destination, int32_t width, int32_t height,
                    int32_t stride, int32_t black, int32_t white) {
    const int low = ClampInt(black, 0, 255);
    const int high = 255 - ClampInt(white, 0, 255);
    const __m128i vlow = _mm_set1_epi8(static_cast<char>(low));
    const __m128i vhigh = _mm_set1_epi8(static_cast<char>(high));
    const ptrdiff_t s = stride;
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = source + y * s;
        uint8_t* out = destination + y * s;
        int x = 0;
        for (; x + 16 <= width; x += 16) Store16(out + x, ClampBytes(Load16(in + x), vlow, vhigh));
        for (; x < width; ++x) {
            const int v = in[x];
            out[x] = static_cast<uint8_t>(v > high ? high : v < low ? low : v);
        }
    }
}

void AddNoiseLine_sse2(uint8_t* line, const int8_t* noise, int32_t width, int32_t low,
                       int32_t high) {
    // The noise tables give limits within 0..255 with low <= high; anything else is the plain
    // form's to handle.
    if (low < 0 || high > 255 || low > high) {
        AddNoiseLine_plain(line, noise, width, low, high);
        return;
    }
    const __m128i vlow = _mm_set1_epi8(static_cast<char>(low));
    const __m128i vhigh = _mm_set1_epi8(static_cast<char>(high));
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i v = _mm_min_epu8(_mm_max_epu8(Load16(line + x), vlow), vhigh);
        Store16(line + x, _mm_add_epi8(v, Load16(reinterpret_cast<const uint8_t*>(noise + x))));
    }
    for (; x < width; ++x) {
        const int v = ClampInt(line[x], low, high);
        line[x] = static_cast<uint8_t>((v + noise[x]) & 0xFF);
    }
}

void UpscaleRow2_sse2(const uint8_t* source, uint8_t* destination, int32_t width) {
    int i = 0;
    // Each step reads sixteen inputs and the one after them.
    for (; i + 17 <= width; i += 16) {
        const __m128i here = Load16(source + i);
        const __m128i mean = _mm_avg_epu8(here, Load16(source + i + 1));
        Store16(destination + 2 * i, _mm_unpacklo_epi8(here, mean));
        Store16(destination + 2 * i + 16, _mm_unpackhi_epi8(here, mean));
    }
    for (; i + 1 < width; ++i) {
        destination[2 * i] = source[i];
        destination[2 * i + 1] = static_cast<uint8_t>((source[i] + source[i + 1] + 1) >> 1);
    }
    if (width > 0) {
        destination[2 * width - 2] = source[width - 1];
        destination[2 * width - 1] = source[width - 1];
    }
}

void UpscaleLines2_sse2(uint8_t* group, int32_t stride, int32_t width) {
    const ptrdiff_t s = stride;
    const uint8_t* above = group;
    const uint8_t* below = group + 2 * s;
    uint8_t* out = group + s;
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        Store16(out + x, _mm_avg_epu8(Load16(above + x), Load16(below + x)));
    }
    for (; x < width; ++x) out[x] = static_cast<uint8_t>((above[x] + below[x] + 1) >> 1);
}

void UpscaleLines3to5_sse2(uint8_t* group, int32_t stride, int32_t width) {
    Lines3to5<false>(group, stride, width);
}
void UpscaleLines3to5Last_sse2(uint8_t* group, int32_t stride, int32_t width) {
    Lines3to5<true>(group, stride, width);
}
void UpscaleLines4to5_sse2(uint8_t* group, int32_t stride, int32_t width) {
    Lines4to5<false>(group, stride, width);
}
void UpscaleLines4to5Last_sse2(uint8_t* group, int32_t stride, int32_t width) {
    Lines4to5<true>(group, stride, width);
}

}  // namespace kz9
