/*
 * Multiplies zigzag-ordered coefficients by their factors and turns the products into an 8x8 block
 * of residuals, using 256-bit registers where they help. The full transform first tries 16-bit
 * lanes: it forms the products, checks their range, shuffles them into eight registers and calls
 * TransformWords. If the range check fails or TransformWords returns false, the 32-bit form starts
 * again from the untouched inputs and writes the whole block. Two tables built at compile time
 * decide which product lanes go to which register, so the shuffles that are not needed generate no
 * code.
 */
#include <immintrin.h>

#include <utility>

#include "dsp/common_routines.h"
#include "dsp/simd_routines.h"
#include "dsp/simd_transform128.h"
#include "dsp/simd_transform16.h"

namespace kz9 {

namespace {

// All eight rows, then all eight columns, one per lane.
struct Avx2Ops {
    using V = __m256i;
    static V Add(V a, V b) noexcept { return _mm256_add_epi32(a, b); }
    static V Sub(V a, V b) noexcept { return _mm256_sub_epi32(a, b); }
    static V Splat(int32_t v) noexcept { return _mm256_set1_epi32(v); }
    // Keeps the low 32 bits of the product, so a large v wraps instead of saturating, and the
    // arithmetic shift then rounds towards minus infinity.
    static V MulShift(V v, int32_t c) noexcept {
        return _mm256_srai_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(c)), 16);
    }
};

// Sign-extends the low 16 bits of each 32-bit lane and drops the upper half: 40000 becomes -25536.
inline __m256i Wrap16Lanes(__m256i v) noexcept {
    return _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
}

// Transposes in place. The unpacks work inside each 128-bit half, so u0 holds column 0 of rows
// 0..3 in its low half and column 4 in its high half; u4 holds the same for rows 4..7. The final
// permutes join equal halves: 0x20 the low ones for columns 0..3, 0x31 the high ones for columns
// 4..7.
inline void Transpose8x8(__m256i* r) noexcept {
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
    const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
    const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
    const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
    const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
    const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
    const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Where the first pass finds its inputs: lane r of register j is row r, column j of the
// raster block, which zigzag position kPosition[j][r] holds; that is lane k % 8 of product
// register k / 8.
struct InputMap {
    // Zigzag position for lane r of register j; position 19, for example, is lane 3 of product
    // register 2.
    int position[8][8];
    bool uses[8][8];  // register j takes lanes from product register s
};

inline constexpr InputMap kInputMap = [] {
    InputMap map{};
    for (int k = 0; k < 64; ++k) {
        const int j = kZigzagToTransposed[k] / 8;
        const int r = kZigzagToTransposed[k] % 8;
        map.position[j][r] = k;
        map.uses[j][k / 8] = true;
    }
    return map;
}();

// Register j from product register s: the lanes it takes, moved into place, others kept.
template <int J, int S>
inline void TakeLanes(const __m256i* products, __m256i& x) noexcept {
    // A pair without shared lanes is dropped at compile time.
    if constexpr (kInputMap.uses[J][S]) {
        constexpr auto lane = [](int r) { return kInputMap.position[J][r] % 8; };
        constexpr auto from = [](int r) { return kInputMap.position[J][r] / 8 == S; };
        // The index is filled for all eight lanes, including those whose product lies in another
        // register; the blend mask discards these. The permute must be able to cross the 128-bit
        // halves, since a lane can come from either one.
        const __m256i index = _mm256_setr_epi32(lane(0), lane(1), lane(2), lane(3), lane(4),
                                                lane(5), lane(6), lane(7));
        constexpr int mask = (from(0) ? 1 : 0) | (from(1) ? 2 : 0) | (from(2) ? 4 : 0) |
                             (from(3) ? 8 : 0) | (from(4) ? 16 : 0) | (from(5) ? 32 : 0) |
                             (from(6) ? 64 : 0) | (from(7) ? 128 : 0);
        x = _mm256_blend_epi32(x, _mm256_permutevar8x32_epi32(products[S], index), mask);
    }
}

// Runs through the 64 pairs of target register N / 8 and product register N % 8. Each blend keeps
// the lanes placed by earlier ones, so x has to hold a defined value before the first.
template <int... N>
inline void GatherInputs(const __m256i* products, __m256i* x,
                         std::integer_sequence<int, N...>) noexcept {
    for (int j = 0; j < 8; ++j) x[j] = _mm256_setzero_si256();
    (TakeLanes<N / 8, N % 8>(products, x[N / 8]), ...);
}

// The 32-bit forms, for the rare blocks outside the range of the 16-bit ones; kept out of
// line so that the common path stays small.
struct Lanes128Ops : Lanes128 {
    static V MulShift(V v, int32_t c) noexcept {
        return _mm_srai_epi32(_mm_mullo_epi32(v, _mm_set1_epi32(c)), 16);
    }
};

[[gnu::noinline]] void InverseTransform10Wide(const int16_t* coefficients, const int16_t* factors,
                                              int16_t* residual) noexcept {
    InverseTransform10_128<Lanes128Ops>(coefficients, factors, residual);
}

// Needs no range check, because 16-bit inputs have products that fit in 32 bits.
[[gnu::noinline]] void InverseTransformFullWide(const int16_t* coefficients, const int16_t* factors,
                                                int16_t* residual) noexcept {
    __m256i products[8];
    for (int i = 0; i < 64; i += 16) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefficients + i));
        const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(factors + i));
        // The low and high product halves, interleaved below, form exact 32-bit products: 300 *
        // 200 gives low word 0xEA60 and high word 0, which join to 60000.
        const __m256i lo = _mm256_mullo_epi16(c, f);
        const __m256i hi = _mm256_mulhi_epi16(c, f);
        // Within each 128-bit half: products i..i+3 | i+8..i+11, then i+4..i+7 | i+12..i+15.
        const __m256i a = _mm256_unpacklo_epi16(lo, hi);
        const __m256i b = _mm256_unpackhi_epi16(lo, hi);
        products[i / 8] = _mm256_permute2x128_si256(a, b, 0x20);
        products[i / 8 + 1] = _mm256_permute2x128_si256(a, b, 0x31);
    }
    __m256i x[8];
    GatherInputs(products, x, std::make_integer_sequence<int, 64>{});
    IdctPass<Avx2Ops, false, false>(x);
    // Row results are cut to 16 bits between the passes, as the scalar transform does; leaving
    // this out would change the output of blocks that overflow.
    for (int j = 0; j < 8; ++j) x[j] = Wrap16Lanes(x[j]);
    // Before this, a register holds one output index for eight rows; afterwards it holds one row,
    // so the second pass works down the columns.
    Transpose8x8(x);
    IdctPass<Avx2Ops, false, true>(x);
    for (int i = 0; i < 8; i += 2) {
        // The pack saturates, so values are wrapped first: 40000 must come out as -25536, not
        // 32767.
        const __m256i packed = _mm256_packs_epi32(Wrap16Lanes(_mm256_srai_epi32(x[i], 4)),
                                                  Wrap16Lanes(_mm256_srai_epi32(x[i + 1], 4)));
        // The pack interleaves the two rows by 128-bit half; 0xD8 swaps the middle quadwords, so
        // that row i comes first and row i + 1 follows it.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(residual + 8 * i),
                            _mm256_permute4x64_epi64(packed, 0xD8));
    }
}

// Shuffles for a pair of registers 2m, 2m + 1 (one per 128-bit half) from a product register
// repeated in both halves: product register s goes to both halves at once.
struct PairShuffles {
    // The 32-byte alignment is required by the aligned load in TakePairChunk.
    alignas(32) uint8_t bytes[4][8][32];
    bool uses[4][8];
};

inline constexpr PairShuffles kPairShuffles = [] {
    PairShuffles t{};
    const ChunkShuffles& one = kChunkShuffles<64>;
    for (int m = 0; m < 4; ++m)
        for (int s = 0; s < 8; ++s) {
            for (int b = 0; b < 16; ++b) {
                t.bytes[m][s][b] = one.bytes[2 * m][s][b];
                t.bytes[m][s][16 + b] = one.bytes[2 * m + 1][s][b];
            }
            // A product register is needed if either half of the pair takes lanes from it.
            t.uses[m][s] = one.uses[2 * m][s] || one.uses[2 * m + 1][s];
        }
    return t;
}();

template <int M, int S>
inline void TakePairChunk(const __m256i* repeated, __m256i& pair) noexcept {
    if constexpr (kPairShuffles.uses[M][S]) {
        const __m256i shuffle =
            _mm256_load_si256(reinterpret_cast<const __m256i*>(kPairShuffles.bytes[M][S]));
        // Contributions are combined by OR, so lanes that do not come from this register must be
        // zero here; the byte shuffle writes zero where an index byte has its top bit set.
        pair = _mm256_or_si256(pair, _mm256_shuffle_epi8(repeated[S], shuffle));
    }
}

template <int... N>
inline void ShufflePairs(const __m256i* repeated, __m256i* pairs,
                         std::integer_sequence<int, N...>) noexcept {
#pragma GCC unroll 8
    for (int m = 0; m < 4; ++m) pairs[m] = _mm256_setzero_si256();
    (TakePairChunk<N / 8, N % 8>(repeated, pairs[N / 8]), ...);
}

}  // namespace

void InverseTransformDC_avx2(const int16_t* coefficients, const int16_t* factors,
                             int16_t* residual) {
    // Only entry 0 of each input is read. The bias of 15 rounds exact halves down: a product of 16
    // gives 31 >> 5 = 0, while 17 gives 1.
    const __m256i value =
        _mm256_set1_epi16(static_cast<int16_t>((coefficients[0] * factors[0] + 15) >> 5));
    for (int i = 0; i < 64; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(residual + i), value);
}

void InverseTransform10_avx2(const int16_t* coefficients, const int16_t* factors,
                             int16_t* residual) {
    // A false result means the 16-bit form did not handle the block, so the 32-bit one computes it
    // from the same inputs.
    if (!TransformWordsShuffled<10>(coefficients, factors, residual))
        InverseTransform10Wide(coefficients, factors, residual);
}

void InverseTransformFull_avx2(const int16_t* coefficients, const int16_t* factors,
                               int16_t* residual) {
    // Sixteen products per register; see ProductRange for the bounds.
    const __m128i* k = WordConstantTable();
    const __m256i productOffset = _mm256_broadcastsi128_si256(k[kWordProductOffset]);
    __m256i products[4];
    __m256i wide = _mm256_setzero_si256();
    __m256i offset = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
        const __m256i c =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefficients + 16 * i));
        const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(factors + 16 * i));
        products[i] = _mm256_mullo_epi16(c, f);
        // The XOR is zero exactly when the high word equals the sign extension of the low one,
        // that is when the product fits in 16 bits. For 300 * 200 the low word reads as negative
        // but the high word is 0, so bits stay set.
        wide = _mm256_or_si256(
            wide, _mm256_xor_si256(_mm256_mulhi_epi16(c, f), _mm256_srai_epi16(products[i], 15)));
        // The OR keeps a bit that was set in any of the offset products, so one mask test after
        // the loop covers all 64.
        offset = _mm256_or_si256(offset, _mm256_add_epi16(products[i], productOffset));
    }
    const __m256i outside = _mm256_or_si256(
        wide, _mm256_and_si256(offset, _mm256_broadcastsi128_si256(k[kWordProductOutside])));
    if (_mm256_testz_si256(outside, outside)) {
        // Each group of eight positions in both halves, so that one in-lane shuffle serves a
        // pair of registers.
        __m256i repeated[8];
#pragma GCC unroll 8
        for (int i = 0; i < 4; ++i) {
            // The byte shuffle cannot move data between halves, hence the copy of each eight
            // products into both.
            repeated[2 * i] = _mm256_permute2x128_si256(products[i], products[i], 0x00);
            repeated[2 * i + 1] = _mm256_permute2x128_si256(products[i], products[i], 0x11);
        }
        __m256i pairs[4];
        ShufflePairs(repeated, pairs, std::make_integer_sequence<int, 32>{});
        __m128i x[8];
#pragma GCC unroll 8
        for (int m = 0; m < 4; ++m) {
            x[2 * m] = _mm256_castsi256_si128(pairs[m]);
            x[2 * m + 1] = _mm256_extracti128_si256(pairs[m], 1);
        }
        // TransformWords can still refuse a block whose products passed the check; control then
        // falls through to the 32-bit form.
        if (TransformWords<false>(k, x, residual)) return;
    }
    InverseTransformFullWide(coefficients, factors, residual);
}

}  // namespace kz9
