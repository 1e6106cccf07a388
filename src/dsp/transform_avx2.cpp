/*
 * Dequantises an 8x8 block of coefficients and applies the inverse transform, with eight 32-bit
 * lanes per register. The products are formed in zigzag order, and GatherInputs then moves them
 * into registers that each hold one column of the block. One IdctPass therefore handles all rows
 * at once, and after Transpose8x8 a second pass handles all columns. Values are wrapped to 16 bits
 * after each pass, and the result is stored as 64 residuals in raster order.
 */
#include <immintrin.h>

#include <utility>

#include "dsp/simd_routines.h"
#include "dsp/simd_transform.h"

namespace kz9 {

namespace {

// All eight rows, then all eight columns, one per lane.
struct Avx2Ops {
    using V = __m256i;
    static V Add(V a, V b) noexcept { return _mm256_add_epi32(a, b); }
    static V Sub(V a, V b) noexcept { return _mm256_sub_epi32(a, b); }
    static V Splat(int32_t v) noexcept { return _mm256_set1_epi32(v); }
    // Keeps the low 32 bits of the product and shifts arithmetically, so the result rounds down:
    // with c = 46341, v = 100 gives 70 and v = -100 gives -71.
    static V MulShift(V v, int32_t c) noexcept {
        return _mm256_srai_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(c)), 16);
    }
};

// Sign-extends the low 16 bits of each lane, as storing to int16_t and reading back would: 40000
// becomes -25536.
inline __m256i Wrap16Lanes(__m256i v) noexcept {
    return _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
}

// The unpacks work within 128-bit halves, so u0 holds column 0 of rows 0 to 3 below and column 4
// of the same rows above. The final permutes join the matching halves of rows 0 to 3 and 4 to 7:
// 0x20 takes the lower halves, 0x31 the upper ones.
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
    int position[8][8];
    bool uses[8][8];  // register j takes lanes from product register s
};

// Inverts the scan table at compile time: if entry k is 8, then j = 1 and r = 0, so lane 0 of
// register 1 comes from product k.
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
    // Pairs that share no lane generate no code.
    if constexpr (kInputMap.uses[J][S]) {
        constexpr auto lane = [](int r) { return kInputMap.position[J][r] % 8; };
        constexpr auto from = [](int r) { return kInputMap.position[J][r] / 8 == S; };
        const __m256i index = _mm256_setr_epi32(lane(0), lane(1), lane(2), lane(3), lane(4),
                                                lane(5), lane(6), lane(7));
        // Bit r is set when lane r comes from register S. The index also has entries for lanes
        // held in other registers, and the blend discards what those fetch.
        constexpr int mask = (from(0) ? 1 : 0) | (from(1) ? 2 : 0) | (from(2) ? 4 : 0) |
                             (from(3) ? 8 : 0) | (from(4) ? 16 : 0) | (from(5) ? 32 : 0) |
                             (from(6) ? 64 : 0) | (from(7) ? 128 : 0);
        x = _mm256_blend_epi32(x, _mm256_permutevar8x32_epi32(products[S], index), mask);
    }
}

template <int... N>
inline void GatherInputs(const __m256i* products, __m256i* x,
                         std::integer_sequence<int, N...>) noexcept {
    // The zeros only give the first blend a defined operand, since the 64 scan positions between
    // them overwrite every lane.
    for (int j = 0; j < 8; ++j) x[j] = _mm256_setzero_si256();
    (TakeLanes<N / 8, N % 8>(products, x[N / 8]), ...);
}

}  // namespace

void InverseTransformFull_avx2(const int16_t* coefficients, const int16_t* factors,
                               int16_t* residual) {
    __m256i products[8];
    for (int i = 0; i < 64; i += 16) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefficients + i));
        const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(factors + i));
        // The low and high halves of the signed 16-bit products are interleaved below into full
        // 32-bit products, so nothing is lost at this point.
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
    // The wrap must come before the second pass, which has to start from 16-bit values.
    for (int j = 0; j < 8; ++j) x[j] = Wrap16Lanes(x[j]);
    Transpose8x8(x);
    IdctPass<Avx2Ops, false, true>(x);
    for (int i = 0; i < 8; i += 2) {
        // Wrapping before the pack leaves only values that fit 16 bits, so the pack's saturation
        // cannot change them.
        const __m256i packed = _mm256_packs_epi32(Wrap16Lanes(_mm256_srai_epi32(x[i], 4)),
                                                  Wrap16Lanes(_mm256_srai_epi32(x[i + 1], 4)));
        // The pack interleaves the two rows by 128-bit halves. 0xD8 reorders the quadwords as 0,
        // 2, 1, 3, which puts row i whole before row i + 1.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(residual + 8 * i),
                            _mm256_permute4x64_epi64(packed, 0xD8));
    }
}

}  // namespace kz9
