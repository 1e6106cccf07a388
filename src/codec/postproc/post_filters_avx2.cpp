// The whole-line filters and the vertical upscale kernels 256 bits wide.

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "postproc/post_simd.h"

namespace kz9 {

namespace {

// Filters planes or single lines of bytes and builds the in-between lines of vertical upscaling,
// 32 pixels per step, with a scalar loop for the columns left over. The scalar loops round as the
// vector loops do, so a pixel's value does not depend on which loop reaches it. Deinterlacing and
// luma clamping go from a source plane to a destination, while noise and upscaling change lines in
// place. The 3-to-5 and 4-to-5 entry points pick a template variant, which blends line by line in
// an order that keeps unread inputs intact.
inline __m256i Load32(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void Store32(uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
inline int ClampInt(int value, int low, int high) {
    return value < low ? low : value > high ? high : value;
}

// (a + 2b + c + 2) >> 2 on bytes: with m = floor((a + c) / 2) it is (m + b + 1) >> 1.
inline __m256i Blur(__m256i above, __m256i centre, __m256i below) {
    const __m256i rounded = _mm256_avg_epu8(above, below);
    // The byte average rounds up, so 1 comes off where the sum is odd. With above 0, centre 0,
    // below 1, the average 1 drops to 0 and the result is 0, as (0 + 0 + 1 + 2) >> 2 gives;
    // uncorrected it would be 1.
    const __m256i floor = _mm256_sub_epi8(
        rounded, _mm256_and_si256(_mm256_xor_si256(above, below), _mm256_set1_epi8(1)));
    return _mm256_avg_epu8(floor, centre);
}

inline uint8_t WeightedPixel(int a, int b, int w) {
    return static_cast<uint8_t>(a + ((w * (b - a) + 128) >> 8));
}

// a + ((w (b - a) + 128) >> 8) on 16-bit lanes, which is (a (256 - w) + b w + 128) >> 8.
inline __m256i Interpolate256(__m256i a, __m256i b, __m256i w) {
    // The product plus 128 has to fit a signed 16-bit lane, which holds for weights up to 127: 255
    // * 102 + 128 = 26138. Callers therefore put the nearer line in a and pass 51 or 102, not 205
    // or 154.
    const __m256i product = _mm256_mullo_epi16(_mm256_sub_epi16(b, a), w);
    return _mm256_add_epi16(
        a, _mm256_srai_epi16(_mm256_add_epi16(product, _mm256_set1_epi16(128)), 8));
}

// out may be exactly a or b, because each step loads both inputs before it stores; an output
// shifted by a few bytes against an input would corrupt later steps.
inline void InterpolateLine(const uint8_t* a, const uint8_t* b, uint8_t* out, int w,
                            int32_t width) {
    const __m256i weight = _mm256_set1_epi16(static_cast<int16_t>(w));
    const __m256i zero = _mm256_setzero_si256();
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i va = Load32(a + x);
        const __m256i vb = Load32(b + x);
        // Unpacking within each 128-bit half and packing back keeps the byte order.
        const __m256i low =
            Interpolate256(_mm256_unpacklo_epi8(va, zero), _mm256_unpacklo_epi8(vb, zero), weight);
        const __m256i high =
            Interpolate256(_mm256_unpackhi_epi8(va, zero), _mm256_unpackhi_epi8(vb, zero), weight);
        Store32(out + x, _mm256_packus_epi16(low, high));
    }
    for (; x < width; ++x) out[x] = WeightedPixel(a[x], b[x], w);
}

// Outputs overwrite inputs, so each line is computed while the lines it reads still hold
// their inputs (see the 128-bit form).
template <bool last>
void Lines4to5(uint8_t* group, int32_t stride, int32_t width) {
    // A negative width would turn into a huge size in the memcpy below.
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
        InterpolateLine(l3, group + 5 * s, l4, 51, width);
    }
    InterpolateLine(l2, l3, l3, 102, width);
    InterpolateLine(l2, l1, l2, 102, width);
    InterpolateLine(l1, l0, l1, 51, width);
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
        // With no next group to blend towards, the last input line is repeated.
        std::memcpy(l4, l2, static_cast<size_t>(width));
    } else {
        InterpolateLine(l2, group + 5 * s, l4, 102, width);
    }
    InterpolateLine(l2, l1, l3, 51, width);
    InterpolateLine(l1, l2, l2, 51, width);
    InterpolateLine(l1, l0, l1, 102, width);
}

}  // namespace

void Deinterlace_avx2(const uint8_t* source, uint8_t* destination, int32_t width, int32_t height,
                      int32_t stride) {
    if (width <= 0 || height <= 0) return;
    const ptrdiff_t s = stride;
    std::memcpy(destination, source, static_cast<size_t>(width));
    // The first and last lines lack a neighbour and are copied. The planes must not overlap, since
    // each line reads the unfiltered line above it.
    for (int y = 1; y < height - 1; ++y) {
        const uint8_t* in = source + y * s;
        uint8_t* out = destination + y * s;
        int x = 0;
        for (; x + 32 <= width; x += 32) {
            Store32(out + x, Blur(Load32(in + x - s), Load32(in + x), Load32(in + x + s)));
        }
        for (; x < width; ++x) {
            out[x] = static_cast<uint8_t>((in[x - s] + 2 * in[x] + in[x + s] + 2) >> 2);
        }
    }
    if (height > 1) {
        std::memcpy(destination + (height - 1) * s, source + (height - 1) * s,
                    static_cast<size_t>(width));
    }
}

void ClampLuma_avx2(const uint8_t* source, uint8_t* destination, int32_t width, int32_t height,
                    int32_t stride, int32_t black, int32_t white) {
    const int low = ClampInt(black, 0, 255);
    // The white level counts down from 255: black 16 and white 20 keep pixels within 16..235.
    const int high = 255 - ClampInt(white, 0, 255);
    const __m256i vlow = _mm256_set1_epi8(static_cast<char>(low));
    const __m256i vhigh = _mm256_set1_epi8(static_cast<char>(high));
    const ptrdiff_t s = stride;
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = source + y * s;
        uint8_t* out = destination + y * s;
        int x = 0;
        for (; x + 32 <= width; x += 32) {
            // Above the white level: white; otherwise at least black (white wins).
            const __m256i v = Load32(in + x);
            // AVX2 has no unsigned byte comparison; the saturating subtraction yields zero exactly
            // where v <= high.
            const __m256i notAbove =
                _mm256_cmpeq_epi8(_mm256_subs_epu8(v, vhigh), _mm256_setzero_si256());
            Store32(out + x, _mm256_blendv_epi8(vhigh, _mm256_max_epu8(v, vlow), notAbove));
        }
        for (; x < width; ++x) {
            const int v = in[x];
            out[x] = static_cast<uint8_t>(v > high ? high : v < low ? low : v);
        }
    }
}

void AddNoiseLine_avx2(uint8_t* line, const int8_t* noise, int32_t width, int32_t low,
                       int32_t high) {
    // Outside these limits the byte casts would wrap, and with low > high the min/max order would
    // give high where ClampInt can give low.
    if (low < 0 || high > 255 || low > high) {
        AddNoiseLine_plain(line, noise, width, low, high);
        return;
    }
    const __m256i vlow = _mm256_set1_epi8(static_cast<char>(low));
    const __m256i vhigh = _mm256_set1_epi8(static_cast<char>(high));
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i v = _mm256_min_epu8(_mm256_max_epu8(Load32(line + x), vlow), vhigh);
        // The sum wraps modulo 256, as the scalar mask does: 250 plus 10 becomes 4. The limits
        // must leave room for the noise if wrapping is unwanted.
        Store32(line + x, _mm256_add_epi8(v, Load32(reinterpret_cast<const uint8_t*>(noise + x))));
    }
    for (; x < width; ++x) {
        const int v = ClampInt(line[x], low, high);
        line[x] = static_cast<uint8_t>((v + noise[x]) & 0xFF);
    }
}

void UpscaleLines2_avx2(uint8_t* group, int32_t stride, int32_t width) {
    const ptrdiff_t s = stride;
    const uint8_t* above = group;
    const uint8_t* below = group + 2 * s;
    uint8_t* out = group + s;
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        Store32(out + x, _mm256_avg_epu8(Load32(above + x), Load32(below + x)));
    }
    for (; x < width; ++x) out[x] = static_cast<uint8_t>((above[x] + below[x] + 1) >> 1);
}

void UpscaleLines3to5_avx2(uint8_t* group, int32_t stride, int32_t width) {
    Lines3to5<false>(group, stride, width);
}
void UpscaleLines3to5Last_avx2(uint8_t* group, int32_t stride, int32_t width) {
    Lines3to5<true>(group, stride, width);
}
void UpscaleLines4to5_avx2(uint8_t* group, int32_t stride, int32_t width) {
    Lines4to5<false>(group, stride, width);
}
void UpscaleLines4to5Last_avx2(uint8_t* group, int32_t stride, int32_t width) {
    Lines4to5<true>(group, stride, width);
}

}  // namespace kz9
