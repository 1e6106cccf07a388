#include <immintrin.h>

#include <array>

#include "dsp/simd_interpolate.h"
#include "dsp/simd_routines.h"

// Two output rows per 256-bit register, each pass kept in registers. Every value between the
// passes is a filtered pixel, 0..255 (the bilinear weights sum to 8, the 4-tap results are
// clamped), so both passes multiply byte pairs and the products and sums fit 16 bits exactly
// as in the 128-bit form; no wider fallback is needed. Loads stop exactly where the plain form
// stops reading.

namespace kz9 {

namespace {

struct alignas(32) TapPairs {
    int16_t lanes[16];
};

constexpr int16_t BytePair(int first, int second) noexcept {
    return static_cast<int16_t>((first & 0xFF) | ((second & 0xFF) << 8));
}

// Byte-pair taps by fraction, already repeated across a register: one load instead of
// building them through a general register.
template <int kFirst>
constexpr std::array<TapPairs, 8> FourTapPairs() noexcept {
    std::array<TapPairs, 8> table{};
    for (int f = 0; f < 8; ++f)
        for (int16_t& lane : table[static_cast<size_t>(f)].lanes)
            lane = BytePair(kFourTapTaps[f][kFirst], kFourTapTaps[f][kFirst + 1]);
    return table;
}

constexpr std::array<TapPairs, 8> BilinearPairs() noexcept {
    std::array<TapPairs, 8> table{};
    for (int f = 0; f < 8; ++f)
        for (int16_t& lane : table[static_cast<size_t>(f)].lanes) lane = BytePair(8 - f, f);
    return table;
}

constexpr std::array<TapPairs, 8> kBilinearPairs = BilinearPairs();
constexpr std::array<TapPairs, 8> kLeadingPairs = FourTapPairs<0>();
constexpr std::array<TapPairs, 8> kTrailingPairs = FourTapPairs<2>();

inline __m256i LoadTaps(const TapPairs& taps) noexcept {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(taps.lanes));
}

inline __m128i Load8(const uint8_t* p) noexcept {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// Eight bytes from `low` in the low half, eight from `high` in the high half.
inline __m128i Load8x2(const uint8_t* low, const uint8_t* high) noexcept {
    return _mm_castpd_si128(
        _mm_loadh_pd(_mm_castsi128_pd(Load8(low)), reinterpret_cast<const double*>(high)));
}

inline __m256i Lanes(__m128i low, __m128i high) noexcept {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// Byte shuffles within each lane of Load8x2 results. Across: (p[c], p[c + 1]) from p | p + 1.
// The 4-tap rows hold p - 1..p + 6 | p + 2..p + 9, and pixel j sits at j + 1 up to p + 6 and
// at j + 6 beyond.
constexpr int FourTapIndex(int j) noexcept {
    return j <= 6 ? j + 1 : j + 6;
}

template <int kFirst>
inline __m256i FourTapShuffle() noexcept {
    alignas(32) static constexpr auto kMask = [] {
        std::array<int8_t, 32> mask{};
        for (int i = 0; i < 32; ++i) {
            const int c = (i % 16) / 2;
            mask[static_cast<size_t>(i)] = static_cast<int8_t>(FourTapIndex(c + kFirst + i % 2));
        }
        return mask;
    }();
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(kMask.data()));
}

inline __m256i AcrossShuffle() noexcept {
    return _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10,
                            3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
}

// (a k0 + b k1 + 4) >> 3 on byte pairs: the rounding multiply by 2^12 is that shift.
inline __m256i BilinearSums(__m256i pairs, __m256i taps) noexcept {
    return _mm256_mulhrs_epi16(_mm256_maddubs_epi16(pairs, taps), _mm256_set1_epi16(1 << 12));
}

inline __m128i BilinearSums(__m128i pairs, __m256i taps) noexcept {
    return _mm_mulhrs_epi16(_mm_maddubs_epi16(pairs, _mm256_castsi256_si128(taps)),
                            _mm_set1_epi16(1 << 12));
}

// The 4-tap filter on byte pairs (p-1, p0) and (p1, p2), as in the 128-bit form: neither
// multiply-add saturates, the saturating add only where the result clamps to 255 anyway.
struct FourTapTaps {
    __m256i leading, trailing;
    explicit FourTapTaps(int f) noexcept
        : leading(LoadTaps(kLeadingPairs[static_cast<size_t>(f)])),
          trailing(LoadTaps(kTrailingPairs[static_cast<size_t>(f)])) {}
    __m256i operator()(__m256i before, __m256i after) const noexcept {
        const __m256i first =
            _mm256_add_epi16(_mm256_maddubs_epi16(before, leading), _mm256_set1_epi16(64));
        const __m256i sum = _mm256_adds_epi16(first, _mm256_maddubs_epi16(after, trailing));
        return _mm256_max_epi16(_mm256_srai_epi16(sum, 7), _mm256_setzero_si256());
    }
    __m128i operator()(__m128i before, __m128i after) const noexcept {
        const __m128i first = _mm_add_epi16(
            _mm_maddubs_epi16(before, _mm256_castsi256_si128(leading)), _mm_set1_epi16(64));
        const __m128i sum =
            _mm_adds_epi16(first, _mm_maddubs_epi16(after, _mm256_castsi256_si128(trailing)));
        return _mm_max_epi16(_mm_srai_epi16(sum, 7), _mm_setzero_si128());
    }
};

// Rows 2j and 2j + 1 of the output.
inline void StoreRows(int16_t* out, int j, __m256i rows) noexcept {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * j), rows);
}

// Words of the lanes of `low` as low bytes, of `high` as high bytes: pairs for a multiply-add.
inline __m256i PairWords(__m256i low, __m256i high) noexcept {
    return _mm256_or_si256(low, _mm256_slli_epi16(high, 8));
}

// Bilinear across rows r and r + 1 starting at p.
inline __m256i BilinearAcrossRows(const uint8_t* p, std::ptrdiff_t pitch, __m256i taps) noexcept {
    const __m256i rows = Lanes(Load8x2(p, p + 1), Load8x2(p + pitch, p + pitch + 1));
    return BilinearSums(_mm256_shuffle_epi8(rows, AcrossShuffle()), taps);
}

void BilinearAcross(const uint8_t* p, std::ptrdiff_t pitch, int f, int16_t* out) noexcept {
    const __m256i taps = LoadTaps(kBilinearPairs[static_cast<size_t>(f)]);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j)
        StoreRows(out, j, BilinearAcrossRows(p + 2 * j * pitch, pitch, taps));
}

void BilinearDown(const uint8_t* p, std::ptrdiff_t pitch, int f, int16_t* out) noexcept {
    const __m256i taps = LoadTaps(kBilinearPairs[static_cast<size_t>(f)]);
    __m128i pairs[8];
    __m128i above = Load8(p);
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) {
        const __m128i below = Load8(p + (r + 1) * pitch);
        pairs[r] = _mm_unpacklo_epi8(above, below);
        above = below;
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j)
        StoreRows(out, j, BilinearSums(Lanes(pairs[2 * j], pairs[2 * j + 1]), taps));
}

void BilinearSquare(const uint8_t* p, std::ptrdiff_t pitch, int fx, int fy, int16_t* out) noexcept {
    const __m256i across = LoadTaps(kBilinearPairs[static_cast<size_t>(fx)]);
    const __m256i down = LoadTaps(kBilinearPairs[static_cast<size_t>(fy)]);
    // Rows 2j | 2j + 1 filtered across, then row 8 on its own.
    __m256i rows[5];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) rows[j] = BilinearAcrossRows(p + 2 * j * pitch, pitch, across);
    const uint8_t* last = p + 8 * pitch;
    rows[4] = _mm256_castsi128_si256(BilinearSums(
        _mm_shuffle_epi8(Load8x2(last, last + 1), _mm256_castsi256_si128(AcrossShuffle())),
        across));
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const __m256i next = _mm256_permute2x128_si256(rows[j], rows[j + 1], 0x21);
        StoreRows(out, j, BilinearSums(PairWords(rows[j], next), down));
    }
}

// 4-tap across rows r and r + 1 starting at p, clamped.
inline __m256i FourTapAcrossRows(const uint8_t* p, std::ptrdiff_t pitch,
                                 const FourTapTaps& taps) noexcept {
    const uint8_t* q = p + pitch;
    const __m256i rows = Lanes(Load8x2(p - 1, p + 2), Load8x2(q - 1, q + 2));
    return taps(_mm256_shuffle_epi8(rows, FourTapShuffle<-1>()),
                _mm256_shuffle_epi8(rows, FourTapShuffle<1>()));
}

void FourTapAcross(const uint8_t* p, std::ptrdiff_t pitch, int f, int16_t* out) noexcept {
    const FourTapTaps taps(f);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j)
        StoreRows(out, j, FourTapAcrossRows(p + 2 * j * pitch, pitch, taps));
}

void FourTapDown(const uint8_t* p, std::ptrdiff_t pitch, int f, int16_t* out) noexcept {
    const FourTapTaps taps(f);
    // Pairs of rows (k, k + 1) for k = -1..8; rows 2j and 2j + 1 of the output take the pairs
    // from 2j - 1 and from 2j + 1.
    __m128i pairs[10];
    __m128i above = Load8(p - pitch);
#pragma GCC unroll 10
    for (int k = 0; k < 10; ++k) {
        const __m128i below = Load8(p + k * pitch);
        pairs[k] = _mm_unpacklo_epi8(above, below);
        above = below;
    }
    __m256i lanes[5];
#pragma GCC unroll 5
    for (int j = 0; j < 5; ++j) lanes[j] = Lanes(pairs[2 * j], pairs[2 * j + 1]);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) StoreRows(out, j, taps(lanes[j], lanes[j + 1]));
}

void FourTapSquare(const uint8_t* p, std::ptrdiff_t pitch, int fx, int fy, int16_t* out) noexcept {
    const FourTapTaps across(fx);
    const FourTapTaps down(fy);
    // Rows 2j - 1 | 2j filtered across and clamped (rows -1..8), then row 9 on its own.
    __m256i rows[6];
#pragma GCC unroll 5
    for (int j = 0; j < 5; ++j) rows[j] = FourTapAcrossRows(p + (2 * j - 1) * pitch, pitch, across);
    const uint8_t* last = p + 9 * pitch;
    const __m128i lastRow = Load8x2(last - 1, last + 2);
    rows[5] = _mm256_castsi128_si256(
        across(_mm_shuffle_epi8(lastRow, _mm256_castsi256_si128(FourTapShuffle<-1>())),
               _mm_shuffle_epi8(lastRow, _mm256_castsi256_si128(FourTapShuffle<1>()))));
    // Pairs (2j - 1, 2j) | (2j, 2j + 1).
    __m256i pairs[5];
#pragma GCC unroll 5
    for (int j = 0; j < 5; ++j)
        pairs[j] = PairWords(rows[j], _mm256_permute2x128_si256(rows[j], rows[j + 1], 0x21));
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) StoreRows(out, j, down(pairs[j], pairs[j + 1]));
}

}  // namespace

void Interpolate_avx2(const uint8_t* position1, const uint8_t* position2, int16_t* out, int pitch,
                      int fx, int fy, bool use4Tap) {
    const FilterSource s = ClassifyFilterSource(position1, position2, pitch, fx, fy);
    const std::ptrdiff_t linePitch = pitch;
    switch (s.shape) {
        case FilterShape::kHorizontal:
            if (!use4Tap) return BilinearAcross(s.topLeft, linePitch, s.fraction, out);
            if (s.fraction != 0) return FourTapAcross(s.topLeft, linePitch, s.fraction, out);
            break;
        case FilterShape::kVertical:
            if (!use4Tap) return BilinearDown(s.topLeft, linePitch, s.fraction, out);
            if (s.fraction != 0) return FourTapDown(s.topLeft, linePitch, s.fraction, out);
            break;
        case FilterShape::kSquare:
            if (!use4Tap) return BilinearSquare(s.topLeft, linePitch, fx & 7, fy & 7, out);
            if ((fx & 7) != 0 && (fy & 7) != 0)
                return FourTapSquare(s.topLeft, linePitch, fx & 7, fy & 7, out);
            break;
        case FilterShape::kNone:
            return;
    }
    // A 4-tap fraction of 0 (tap 128, the identity) is never coded; the 128-bit form has it.
    Interpolate_ssse3(position1, position2, out, pitch, fx, fy, use4Tap);
}

}  // namespace kz9
