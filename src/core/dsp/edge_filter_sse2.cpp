// The reference edge filters on 128-bit registers: the lines across the edge side by side as
// 16-bit lanes, eight lines per pass.

#include <emmintrin.h>

#include <cassert>
#include <cstddef>
#include <cstring>

#include "dsp/common_routines.h"

namespace kz9 {

namespace {

constexpr int kPitch = kReferenceWorkPitch;

inline __m128i LoadRow(const uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m128i Load4(const uint8_t* p) noexcept {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return _mm_cvtsi32_si128(v);
}

// Twice the limit in every lane. Since |v| <= 128 for any pixels, limits above 128 act like 128
// and those below 0 like 0; the clamp keeps 2L - |v| inside 16 bits for every int limit.
inline __m128i TwiceLimit(int limit) noexcept {
    const int clamped = limit < 0 ? 0 : (limit > 128 ? 128 : limit);
    return _mm_set1_epi16(static_cast<short>(2 * clamped));
}

// Eight lines at once: b2, b1 before and a0, a1 after the edge (16-bit pixels); b1 and a0 are
// replaced by their filtered values, unclamped (the byte packing clamps them).
// The bounded value is max(0, min(|v|, 2L - |v|)) with the sign of v: it is |v| up to L, falls
// to 0 at 2L and stays 0 beyond.
inline void FilterLines(__m128i b2, __m128i& b1, __m128i& a0, __m128i a1,
                        __m128i twiceLimit) noexcept {
    const __m128i d = _mm_sub_epi16(a0, b1);
    __m128i v = _mm_add_epi16(_mm_add_epi16(d, _mm_add_epi16(d, d)), _mm_sub_epi16(b2, a1));
    v = _mm_srai_epi16(_mm_add_epi16(v, _mm_set1_epi16(4)), 3);
    const __m128i sign = _mm_srai_epi16(v, 15);
    const __m128i a = _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
    __m128i f = _mm_max_epi16(_mm_min_epi16(a, _mm_sub_epi16(twiceLimit, a)), _mm_setzero_si128());
    f = _mm_sub_epi16(_mm_xor_si128(f, sign), sign);
    b1 = _mm_add_epi16(b1, f);
    a0 = _mm_sub_epi16(a0, f);
}

}  // namespace

void CopyReferenceWork_sse2(const uint8_t* source, uint8_t* work, int sourcePitch) {
    assert(source && work);
    // Bytes 0..7 and 4..11 of each row, both inside the area: bytes 8..11 shifted down to
    // follow the first eight, zeros after them, one 16-byte store.
    for (int r = 0; r < kReferenceWorkRows; ++r) {
        const uint8_t* line = source + static_cast<ptrdiff_t>(r) * sourcePitch;
        const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line));
        const __m128i high =
            _mm_srli_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + 4)), 32);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(work + r * kPitch),
                         _mm_unpacklo_epi64(low, high));
    }
}

void FilterReferenceVerticalEdge_sse2(uint8_t* work, int edge, int limit) {
    assert(edge >= 2 && edge <= 10);
    uint8_t* p = work + edge - 2;
    const __m128i zero = _mm_setzero_si128();
    // The four pixels of each row, transposed so that each register holds one column.
    const auto pair = [p](int r) {
        return _mm_unpacklo_epi8(Load4(p + r * kPitch), Load4(p + (r + 1) * kPitch));
    };
    const __m128i rows0to3 = _mm_unpacklo_epi16(pair(0), pair(2));
    const __m128i rows4to7 = _mm_unpacklo_epi16(pair(4), pair(6));
    const __m128i rows8to11 = _mm_unpacklo_epi16(pair(8), pair(10));
    const __m128i columns01 = _mm_unpacklo_epi32(rows0to3, rows4to7);
    const __m128i columns23 = _mm_unpackhi_epi32(rows0to3, rows4to7);

    const __m128i twiceLimit = TwiceLimit(limit);
    __m128i b1 = _mm_unpackhi_epi8(columns01, zero);
    __m128i a0 = _mm_unpacklo_epi8(columns23, zero);
    FilterLines(_mm_unpacklo_epi8(columns01, zero), b1, a0, _mm_unpackhi_epi8(columns23, zero),
                twiceLimit);
    // Rows 8..11 in the low four lanes.
    const __m128i tail01 = _mm_unpacklo_epi8(rows8to11, zero);
    const __m128i tail23 = _mm_unpackhi_epi8(rows8to11, zero);
    __m128i tailB1 = _mm_unpackhi_epi64(tail01, tail01);
    __m128i tailA0 = tail23;
    FilterLines(tail01, tailB1, tailA0, _mm_unpackhi_epi64(tail23, tail23), twiceLimit);

    const __m128i before = _mm_packus_epi16(b1, tailB1);
    const __m128i after = _mm_packus_epi16(a0, tailA0);
    // Each 32-bit move out of the register carries the two changed pixels of two rows.
    const auto store4Rows = [p](int r, __m128i words) {
        for (int k = 0; k < 2; ++k) {
            const auto twoRows = static_cast<uint32_t>(_mm_cvtsi128_si32(words));
            const auto first = static_cast<uint16_t>(twoRows);
            const auto second = static_cast<uint16_t>(twoRows >> 16);
            std::memcpy(p + 1 + (r + 2 * k) * kPitch, &first, sizeof first);
            std::memcpy(p + 1 + (r + 2 * k + 1) * kPitch, &second, sizeof second);
            words = _mm_srli_si128(words, 4);
        }
    };
    const __m128i rows0to7 = _mm_unpacklo_epi8(before, after);
    store4Rows(0, rows0to7);
    store4Rows(4, _mm_unpackhi_epi64(rows0to7, rows0to7));
    store4Rows(8, _mm_unpackhi_epi8(before, after));
}

void FilterReferenceHorizontalEdge_sse2(uint8_t* work, int edge, int limit) {
    assert(edge >= 2 && edge <= 10);
    uint8_t* row = work + edge * kPitch;
    const __m128i zero = _mm_setzero_si128();
    // Whole rows are read (the work area keeps them at pitch 16); only 12 bytes are written.
    const __m128i r0 = LoadRow(row - 2 * kPitch);
    const __m128i r1 = LoadRow(row - kPitch);
    const __m128i r2 = LoadRow(row);
    const __m128i r3 = LoadRow(row + kPitch);
    const __m128i twiceLimit = TwiceLimit(limit);
    __m128i b1Low = _mm_unpacklo_epi8(r1, zero);
    __m128i a0Low = _mm_unpacklo_epi8(r2, zero);
    FilterLines(_mm_unpacklo_epi8(r0, zero), b1Low, a0Low, _mm_unpacklo_epi8(r3, zero), twiceLimit);
    __m128i b1High = _mm_unpackhi_epi8(r1, zero);
    __m128i a0High = _mm_unpackhi_epi8(r2, zero);
    FilterLines(_mm_unpackhi_epi8(r0, zero), b1High, a0High, _mm_unpackhi_epi8(r3, zero),
                twiceLimit);
    const __m128i before = _mm_packus_epi16(b1Low, b1High);
    const __m128i after = _mm_packus_epi16(a0Low, a0High);
    // Whole rows go back, the four bytes after the area unchanged: the interpolation's loads
    // from these rows then lie within one store, which the processor forwards (loads over
    // several narrower stores wait until those reach the cache).
    const __m128i area = _mm_setr_epi32(-1, -1, -1, 0);
    const auto store = [area](uint8_t* line, __m128i old, __m128i bytes) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(line),
                         _mm_or_si128(_mm_and_si128(area, bytes), _mm_andnot_si128(area, old)));
    };
    store(row - kPitch, r1, before);
    store(row, r2, after);
}

}  // namespace kz9
