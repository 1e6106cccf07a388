#include <emmintrin.h>

#include "dsp/simd_interpolate.h"
#include "dsp/simd_routines.h"

namespace kz9 {

namespace {

inline __m128i LoadPixels(const uint8_t* p) noexcept {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
}

// (a k0 + b k1 + 4) >> 3 with k0 = 8 - f, k1 = f: the bilinear filter on 16-bit lanes.
struct BilinearTaps {
    __m128i k0, k1;
    explicit BilinearTaps(int f) noexcept
        : k0(_mm_set1_epi16(static_cast<int16_t>(8 - f))),
          k1(_mm_set1_epi16(static_cast<int16_t>(f))) {}
    __m128i operator()(__m128i a, __m128i b) const noexcept {
        const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(a, k0), _mm_mullo_epi16(b, k1));
        return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(4)), 3);
    }
};

// The 4-tap filter on 16-bit lanes of values 0..255. The negative outer products are summed
// first and the two inner ones last with saturation: a sum that saturates is one that clamps
// to 255 anyway, and every other sum is exact.
struct FourTapTaps {
    __m128i t0, t1, t2, t3;
    explicit FourTapTaps(int f) noexcept
        : t0(_mm_set1_epi16(kFourTapTaps[f][0])),
          t1(_mm_set1_epi16(kFourTapTaps[f][1])),
          t2(_mm_set1_epi16(kFourTapTaps[f][2])),
          t3(_mm_set1_epi16(kFourTapTaps[f][3])) {}
    __m128i operator()(__m128i a, __m128i b, __m128i c, __m128i d) const noexcept {
        const __m128i outer = _mm_add_epi16(_mm_mullo_epi16(a, t0), _mm_mullo_epi16(d, t3));
        const __m128i partial =
            _mm_add_epi16(_mm_add_epi16(outer, _mm_set1_epi16(64)), _mm_mullo_epi16(b, t1));
        const __m128i sum = _mm_adds_epi16(partial, _mm_mullo_epi16(c, t2));
        return _mm_max_epi16(_mm_srai_epi16(sum, 7), _mm_setzero_si128());
    }
};

// The 8 rows of a filtered block as 16-bit lanes, handed to `store(row, values)`.
template <typename Store>
inline void Bilinear(const FilterSource& s, int pitch, int fx, int fy, Store store) noexcept {
    const uint8_t* p = s.topLeft;
    if (s.shape != FilterShape::kSquare) {
        const BilinearTaps taps(s.fraction);
        for (int r = 0; r < 8; ++r, p += pitch)
            store(r, taps(LoadPixels(p), LoadPixels(p + s.step)));
        return;
    }
    const BilinearTaps across(fx & 7);
    const BilinearTaps down(fy & 7);
    __m128i above = across(LoadPixels(p), LoadPixels(p + 1));
    for (int r = 0; r < 8; ++r) {
        p += pitch;
        const __m128i below = across(LoadPixels(p), LoadPixels(p + 1));
        store(r, down(above, below));
        above = below;
    }
}

template <typename Store>
inline void FourTap(const FilterSource& s, int pitch, int fx, int fy, Store store) noexcept {
    const uint8_t* p = s.topLeft;
    if (s.shape != FilterShape::kSquare) {
        const FourTapTaps taps(s.fraction);
        const std::ptrdiff_t w = s.step;
        for (int r = 0; r < 8; ++r, p += pitch)
            store(r,
                  taps(LoadPixels(p - w), LoadPixels(p), LoadPixels(p + w), LoadPixels(p + 2 * w)));
        return;
    }
    const FourTapTaps across(fx & 7);
    const FourTapTaps down(fy & 7);
    // Rows -1..9 around the block, filtered across and clamped, then filtered down.
    __m128i rows[11];
    const uint8_t* q = p - pitch;
    for (int r = 0; r < 11; ++r, q += pitch)
        rows[r] = across(LoadPixels(q - 1), LoadPixels(q), LoadPixels(q + 1), LoadPixels(q + 2));
    for (int r = 0; r < 8; ++r) store(r, down(rows[r], rows[r + 1], rows[r + 2], rows[r + 3]));
}

}  // namespace

void Interpolate_sse2(const uint8_t* position1, const uint8_t* position2, int16_t* out, int pitch,
                      int fx, int fy, bool use4Tap) {
    const FilterSource s = ClassifyFilterSource(position1, position2, pitch, fx, fy);
    if (s.shape == FilterShape::kNone) return;
    const auto store = [out](int r, __m128i v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * r), v);
    };
    if (use4Tap)
        FourTap(s, pitch, fx, fy, store);
    else
        Bilinear(s, pitch, fx, fy, store);
}

void InterpolateBytes_sse2(const uint8_t* position1, const uint8_t* position2, uint8_t* out,
                           int pitch, int fx, int fy) {
    const FilterSource s = ClassifyFilterSource(position1, position2, pitch, fx, fy);
    if (s.shape == FilterShape::kNone) return;
    Bilinear(s, pitch, fx, fy, [out](int r, __m128i v) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * r), _mm_packus_epi16(v, v));
    });
}

}  // namespace kz9
