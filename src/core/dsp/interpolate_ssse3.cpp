#include <tmmintrin.h>

#include "dsp/simd_interpolate.h"
#include "dsp/simd_routines.h"

namespace kz9 {

namespace {

inline __m128i LoadRow(const uint8_t* p) noexcept {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// Pixels (p[c], p[c + w]) as byte pairs for the pair multiply-add.
inline __m128i LoadPairs(const uint8_t* p, std::ptrdiff_t w) noexcept {
    return _mm_unpacklo_epi8(LoadRow(p), LoadRow(p + w));
}

// Two rows of 16-bit values 0..255 as byte pairs.
inline __m128i PairWords(__m128i first, __m128i second) noexcept {
    return _mm_or_si128(first, _mm_slli_epi16(second, 8));
}

inline __m128i PairTaps(int first, int second) noexcept {
    return _mm_set1_epi16(static_cast<int16_t>((first & 0xFF) | ((second & 0xFF) << 8)));
}

// (a k0 + b k1 + 4) >> 3 on byte pairs: the rounding multiply by 2^12 is that shift.
struct BilinearTaps {
    __m128i taps;
    explicit BilinearTaps(int f) noexcept : taps(PairTaps(8 - f, f)) {}
    __m128i operator()(__m128i pairs) const noexcept {
        return _mm_mulhrs_epi16(_mm_maddubs_epi16(pairs, taps), _mm_set1_epi16(1 << 12));
    }
};

// The 4-tap filter on byte pairs (p-1, p0) and (p1, p2). Neither multiply-add can saturate;
// the final saturating add only saturates sums that clamp to 255 anyway, so after the shift
// only negative results need clamping. Fraction 0 (tap 128) is the identity, handled by the
// callers.
struct FourTapTaps {
    __m128i leading, trailing;
    explicit FourTapTaps(int f) noexcept
        : leading(PairTaps(kFourTapTaps[f][0], kFourTapTaps[f][1])),
          trailing(PairTaps(kFourTapTaps[f][2], kFourTapTaps[f][3])) {}
    __m128i operator()(__m128i before, __m128i after) const noexcept {
        const __m128i first = _mm_add_epi16(_mm_maddubs_epi16(before, leading), _mm_set1_epi16(64));
        const __m128i sum = _mm_adds_epi16(first, _mm_maddubs_epi16(after, trailing));
        return _mm_max_epi16(_mm_srai_epi16(sum, 7), _mm_setzero_si128());
    }
};

inline __m128i Widen(__m128i bytes) noexcept {
    return _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
}

template <typename Store>
inline void Bilinear(const FilterSource& s, int pitch, int fx, int fy, Store store) noexcept {
    const uint8_t* p = s.topLeft;
    if (s.shape != FilterShape::kSquare) {
        const BilinearTaps taps(s.fraction);
        for (int r = 0; r < 8; ++r, p += pitch) store(r, taps(LoadPairs(p, s.step)));
        return;
    }
    const BilinearTaps across(fx & 7);
    const BilinearTaps down(fy & 7);
    __m128i above = across(LoadPairs(p, 1));
    for (int r = 0; r < 8; ++r) {
        p += pitch;
        const __m128i below = across(LoadPairs(p, 1));
        store(r, down(PairWords(above, below)));
        above = below;
    }
}

// One row of the 4-tap filter along step w, or the pixels themselves for fraction 0.
inline __m128i FourTapRow(const FourTapTaps& taps, bool identity, const uint8_t* p,
                          std::ptrdiff_t w) noexcept {
    if (identity) return Widen(LoadRow(p));
    return taps(LoadPairs(p - w, w), LoadPairs(p + w, w));
}

template <typename Store>
inline void FourTap(const FilterSource& s, int pitch, int fx, int fy, Store store) noexcept {
    const uint8_t* p = s.topLeft;
    if (s.shape != FilterShape::kSquare) {
        const FourTapTaps taps(s.fraction);
        const bool identity = s.fraction == 0;
        for (int r = 0; r < 8; ++r, p += pitch) store(r, FourTapRow(taps, identity, p, s.step));
        return;
    }
    const FourTapTaps across(fx & 7);
    const FourTapTaps down(fy & 7);
    const bool acrossIdentity = (fx & 7) == 0;
    __m128i rows[11];
    const uint8_t* q = p - pitch;
    for (int r = 0; r < 11; ++r, q += pitch) rows[r] = FourTapRow(across, acrossIdentity, q, 1);
    if ((fy & 7) == 0) {
        for (int r = 0; r < 8; ++r) store(r, rows[r + 1]);
        return;
    }
    for (int r = 0; r < 8; ++r)
        store(r, down(PairWords(rows[r], rows[r + 1]), PairWords(rows[r + 2], rows[r + 3])));
}

}  // namespace

void Interpolate_ssse3(const uint8_t* position1, const uint8_t* position2, int16_t* out, int pitch,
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

void InterpolateBytes_ssse3(const uint8_t* position1, const uint8_t* position2, uint8_t* out,
                            int pitch, int fx, int fy) {
    const FilterSource s = ClassifyFilterSource(position1, position2, pitch, fx, fy);
    if (s.shape == FilterShape::kNone) return;
    Bilinear(s, pitch, fx, fy, [out](int r, __m128i v) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * r), _mm_packus_epi16(v, v));
    });
}

}  // namespace kz9
