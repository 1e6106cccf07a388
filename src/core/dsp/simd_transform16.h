#pragma once

// The inverse transforms on 16-bit lanes: a whole block in eight 128-bit registers, eight rows
// (then eight columns) per register, half the work of 32-bit lanes. The 16-bit form is exact as
// long as every value that reaches a multiply or the final shift fits in 16 bits; the additions
// whose results are only truncated may wrap freely. Each form checks that on the products and
// on the row results and otherwise leaves the block to its 32-bit form, so that wrapped and
// extreme inputs still give the plain results. Internal linkage only (see simd_transform.h).

#include <emmintrin.h>
#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif

#include <cstdint>
#include <utility>

#include "dsp/simd_transform.h"

namespace kz9 {
namespace {

// The constants of the 16-bit forms. Those of 2^15 and more are kept as c - 2^16: then
// (v c) >> 16 = v + ((v (c - 2^16)) >> 16), the 2^16 part contributing v itself.
enum WordConstant : int {
    kWordC1,
    kWordC2,
    kWordC3,
    kWordC4,
    kWordC5,
    kWordC6,
    kWordC7,
    kWordEight,
    kWordRowLimit,
    kWordMinusRowLimit,
    kWordProductOffset,
    kWordProductOutside,
    kWordConstantCount
};

// Products within -8192..8191 keep every multiply input of the row pass in 16 bits: the
// largest, a - c, reaches 2.57 times the largest input. Row results within +-6144 keep every
// value of the column pass in 16 bits up to the sums before its final shift (at most 32471).
inline constexpr int kProductOffset = 8192;
inline constexpr int kRowResultLimit = 6144;

struct WordConstants {
    alignas(16) int16_t lanes[kWordConstantCount][8];
};

inline constexpr WordConstants kWordConstants = [] {
    const int32_t values[kWordConstantCount] = {
        kIdctC1 - 65536, kIdctC2 - 65536,  kIdctC3 - 65536, kIdctC4 - 65536,
        kIdctC5 - 65536, kIdctC6,          kIdctC7,         8,
        kRowResultLimit, -kRowResultLimit, kProductOffset,  -16384};  // 0xC000: bits 14 and 15
    WordConstants t{};
    for (int i = 0; i < kWordConstantCount; ++i)
        for (int lane = 0; lane < 8; ++lane) t.lanes[i][lane] = static_cast<int16_t>(values[i]);
    return t;
}();

// The table behind a pointer the compiler cannot see through: each constant then stays a
// memory operand instead of being rebuilt from a general register at every use, which is what
// the compilers do with the wider instruction sets.
inline const __m128i* WordConstantTable() noexcept {
    const __m128i* table = reinterpret_cast<const __m128i*>(kWordConstants.lanes);
    asm("" : "+r"(table));
    return table;
}

// One 8-point pass on 16-bit lanes, the arithmetic of IdctPass. kUpperZero: inputs 4..7 are
// zero. kRound: the column pass's 8, added once to e and f, which reach every output through
// exactly one of them (the column pass never wraps, so the order of additions is free).
template <bool kUpperZero, bool kRound>
inline void WordPass(const __m128i* k, __m128i* x) noexcept {
    const auto mul = [k](__m128i v, WordConstant c) {
        const __m128i high = _mm_mulhi_epi16(v, k[c]);
        return c <= kWordC5 ? _mm_add_epi16(high, v) : high;
    };
    __m128i a, b, c, d, e, f, g, h;
    if constexpr (kUpperZero) {
        a = mul(x[1], kWordC1);
        b = mul(x[1], kWordC7);
        c = mul(x[3], kWordC3);
        d = _mm_sub_epi16(_mm_setzero_si128(), mul(x[3], kWordC5));
        e = mul(x[0], kWordC4);
        f = e;
        g = mul(x[2], kWordC2);
        h = mul(x[2], kWordC6);
    } else {
        a = _mm_add_epi16(mul(x[1], kWordC1), mul(x[7], kWordC7));
        b = _mm_sub_epi16(mul(x[1], kWordC7), mul(x[7], kWordC1));
        c = _mm_add_epi16(mul(x[3], kWordC3), mul(x[5], kWordC5));
        d = _mm_sub_epi16(mul(x[5], kWordC3), mul(x[3], kWordC5));
        e = mul(_mm_add_epi16(x[0], x[4]), kWordC4);
        f = mul(_mm_sub_epi16(x[0], x[4]), kWordC4);
        g = _mm_add_epi16(mul(x[2], kWordC2), mul(x[6], kWordC6));
        h = _mm_sub_epi16(mul(x[2], kWordC6), mul(x[6], kWordC2));
    }
    if constexpr (kRound) {
        e = _mm_add_epi16(e, k[kWordEight]);
        f = kUpperZero ? e : _mm_add_epi16(f, k[kWordEight]);
    }
    const __m128i ad = mul(_mm_sub_epi16(a, c), kWordC4);
    const __m128i bd = mul(_mm_sub_epi16(b, d), kWordC4);
    const __m128i cd = _mm_add_epi16(a, c);
    const __m128i dd = _mm_add_epi16(b, d);
    const __m128i ed = _mm_sub_epi16(e, g);
    const __m128i gd = _mm_add_epi16(e, g);
    const __m128i add = _mm_add_epi16(f, ad);
    const __m128i bdd = _mm_add_epi16(bd, h);
    const __m128i fd = _mm_sub_epi16(f, ad);
    const __m128i hd = _mm_sub_epi16(bd, h);
    x[0] = _mm_add_epi16(gd, cd);
    x[7] = _mm_sub_epi16(gd, cd);
    x[1] = _mm_add_epi16(add, bdd);
    x[2] = _mm_sub_epi16(add, bdd);
    x[3] = _mm_add_epi16(ed, dd);
    x[4] = _mm_sub_epi16(ed, dd);
    x[5] = _mm_add_epi16(fd, hd);
    x[6] = _mm_sub_epi16(fd, hd);
}

// Accumulates whether every product lo + 65536 hi lies in -8192..8191: the high half must be
// the low half's sign, and lo + 8192 must leave bits 14 and 15 clear.
struct ProductRange {
    __m128i wide = _mm_setzero_si128();
    __m128i offset = _mm_setzero_si128();
    void Add(const __m128i* k, __m128i lo, __m128i hi) noexcept {
        wide = _mm_or_si128(wide, _mm_xor_si128(hi, _mm_srai_epi16(lo, 15)));
        offset = _mm_or_si128(offset, _mm_add_epi16(lo, k[kWordProductOffset]));
    }
    bool Fits(const __m128i* k) const noexcept {
        const __m128i bad = _mm_or_si128(wide, _mm_and_si128(offset, k[kWordProductOutside]));
        return _mm_movemask_epi8(_mm_cmpeq_epi16(bad, _mm_setzero_si128())) == 0xFFFF;
    }
};

inline bool RowResultsFit(const __m128i* k, const __m128i* y) noexcept {
    __m128i high = _mm_max_epi16(_mm_max_epi16(y[0], y[1]), _mm_max_epi16(y[2], y[3]));
    __m128i low = _mm_min_epi16(_mm_min_epi16(y[0], y[1]), _mm_min_epi16(y[2], y[3]));
    high = _mm_max_epi16(high, _mm_max_epi16(_mm_max_epi16(y[4], y[5]), _mm_max_epi16(y[6], y[7])));
    low = _mm_min_epi16(low, _mm_min_epi16(_mm_min_epi16(y[4], y[5]), _mm_min_epi16(y[6], y[7])));
    const __m128i outside = _mm_or_si128(_mm_cmpgt_epi16(high, k[kWordRowLimit]),
                                         _mm_cmplt_epi16(low, k[kWordMinusRowLimit]));
    return _mm_movemask_epi8(outside) == 0;
}

inline void TransposeWords8x8(__m128i* r) noexcept {
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]);
    const __m128i a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]);
    const __m128i a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]);
    const __m128i a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]);
    const __m128i a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2);
    const __m128i b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3);
    const __m128i b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6);
    const __m128i b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7);
    const __m128i b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// Both passes on a dequantised block whose register j holds column j (lane r: row r); with
// kTen only rows and columns 0..3 may be non-zero. Returns false, having written nothing, when
// the row results leave the range of the 16-bit column pass.
template <bool kTen>
inline bool TransformWords(const __m128i* k, __m128i* x, int16_t* residual) noexcept {
    WordPass<kTen, false>(k, x);
    if (!RowResultsFit(k, x)) return false;
    // With kTen the lanes 4..7 are zero, so are the registers 4..7 after the transpose and
    // the compiler drops their half of it.
    TransposeWords8x8(x);
    WordPass<kTen, true>(k, x);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(residual + 8 * i), _mm_srai_epi16(x[i], 4));
    return true;
}

// Where the first pass finds each input: lane r of register j (row r, column j of the raster
// block) holds zigzag position kTransposedPosition[j][r].
struct TransposedPositions {
    uint8_t at[8][8];
};

inline constexpr TransposedPositions kTransposedPosition = [] {
    TransposedPositions p{};
    for (int k = 0; k < 64; ++k)
        p.at[kZigzagToTransposed[k] / 8][kZigzagToTransposed[k] % 8] = static_cast<uint8_t>(k);
    return p;
}();

// The first zigzag positions a transform reads: 10 or all 64.
template <int kCount>
inline constexpr int kChunks = kCount == 10 ? 2 : 8;

// The products of the positions a transform reads, eight zigzag positions per register (the
// 10-coefficient form's second register keeps only positions 8 and 9); false when one of
// them is out of range.
template <int kCount>
inline bool LoadProducts(const __m128i* k, const int16_t* coefficients, const int16_t* factors,
                         __m128i* products) noexcept {
    ProductRange range;
#pragma GCC unroll 8
    for (int s = 0; s < kChunks<kCount>; ++s) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + 8 * s));
        const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(factors + 8 * s));
        if (kCount == 10 && s == 1) c = _mm_and_si128(c, _mm_setr_epi16(-1, -1, 0, 0, 0, 0, 0, 0));
        products[s] = _mm_mullo_epi16(c, f);
        range.Add(k, products[s], _mm_mulhi_epi16(c, f));
    }
    return range.Fits(k);
}

#if defined(__SSSE3__)
// Byte shuffles that move the lanes register j takes from product register s into place,
// zeroing the others; uses[j][s] when there is any.
struct ChunkShuffles {
    alignas(16) uint8_t bytes[8][8][16];
    bool uses[8][8];
};

template <int kCount>
inline constexpr ChunkShuffles kChunkShuffles = [] {
    ChunkShuffles t{};
    for (int j = 0; j < 8; ++j)
        for (int r = 0; r < 8; ++r) {
            const int k = kTransposedPosition.at[j][r];
            for (int s = 0; s < 8; ++s) {
                const bool here = k < kCount && k / 8 == s;
                t.bytes[j][s][2 * r] = here ? static_cast<uint8_t>(2 * (k % 8)) : 0x80;
                t.bytes[j][s][2 * r + 1] = here ? static_cast<uint8_t>(2 * (k % 8) + 1) : 0x80;
                t.uses[j][s] = t.uses[j][s] || here;
            }
        }
    return t;
}();

template <int kCount, int J, int S>
inline void TakeChunk(const __m128i* products, __m128i& x) noexcept {
    if constexpr (kChunkShuffles<kCount>.uses[J][S]) {
        const __m128i shuffle =
            _mm_load_si128(reinterpret_cast<const __m128i*>(kChunkShuffles<kCount>.bytes[J][S]));
        x = _mm_or_si128(x, _mm_shuffle_epi8(products[S], shuffle));
    }
}

template <int kCount, int... N>
inline void ShuffleProducts(const __m128i* products, __m128i* x,
                            std::integer_sequence<int, N...>) noexcept {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) x[j] = _mm_setzero_si128();
    (TakeChunk<kCount, N / 8, N % 8>(products, x[N / 8]), ...);
}

// The 16-bit form with the products moved into place by byte shuffles; false when it does
// not apply.
template <int kCount>
inline bool TransformWordsShuffled(const int16_t* coefficients, const int16_t* factors,
                                   int16_t* residual) noexcept {
    const __m128i* k = WordConstantTable();
    __m128i products[kChunks<kCount>];
    if (!LoadProducts<kCount>(k, coefficients, factors, products)) return false;
    __m128i x[8];
    ShuffleProducts<kCount>(products, x, std::make_integer_sequence<int, 64>{});
    return TransformWords<kCount == 10>(k, x, residual);
}
#endif

}  // namespace
}  // namespace kz9
