#pragma once

// The inverse transforms on 128-bit registers (four 32-bit lanes), shared by the files whose
// instruction sets include SSE2; `Ops` supplies the lane multiply. Internal linkage only (see
// simd_transform.h).

#include <emmintrin.h>

#include <cstdint>

#include "dsp/simd_transform.h"

namespace kz9 {
namespace {

struct Lanes128 {
    using V = __m128i;
    static V Add(V a, V b) noexcept { return _mm_add_epi32(a, b); }
    static V Sub(V a, V b) noexcept { return _mm_sub_epi32(a, b); }
    static V Splat(int32_t v) noexcept { return _mm_set1_epi32(v); }
};

// Low 16 bits of each lane, sign-extended: the transform's 16-bit truncation.
inline __m128i Wrap16Lanes(__m128i v) noexcept {
    return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
}

inline void Transpose4x4(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) noexcept {
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
    const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
    const __m128i t2 = _mm_unpackhi_epi32(r0, r1);
    const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
    r0 = _mm_unpacklo_epi64(t0, t1);
    r1 = _mm_unpackhi_epi64(t0, t1);
    r2 = _mm_unpacklo_epi64(t2, t3);
    r3 = _mm_unpackhi_epi64(t2, t3);
}

// The zigzag position each entry of the transposed raster block holds.
inline constexpr auto kTransposedToZigzag = [] {
    struct Table {
        uint8_t entries[64];
        constexpr operator const uint8_t*() const { return entries; }
    } table{};
    for (int k = 0; k < 64; ++k) table.entries[kZigzagToTransposed[k]] = static_cast<uint8_t>(k);
    return table;
}();

inline void StoreResidualRow(int16_t* residual, __m128i left, __m128i right) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(residual),
                     _mm_packs_epi32(Wrap16Lanes(left), Wrap16Lanes(right)));
}

inline void FinishColumns(__m128i* x) noexcept {
    for (int i = 0; i < 8; ++i) x[i] = _mm_srai_epi32(x[i], 4);
}

template <typename Ops>
inline void InverseTransformFull128(const int16_t* coefficients, const int16_t* factors,
                                    int16_t* residual) noexcept {
    // Each input lane straight from its product: no round trip through memory, which would
    // stall on loads that span many narrow stores.
    int32_t p[64];
    for (int k = 0; k < 64; ++k) p[k] = coefficients[k] * factors[k];
    const auto lanes = [&p](int j, int row) {
        const uint8_t* at = kTransposedToZigzag + 8 * j + row;
        return _mm_setr_epi32(p[at[0]], p[at[1]], p[at[2]], p[at[3]]);
    };

    // Rows in two groups of four lanes; after the pass and the 16-bit truncation each 4 x 4
    // quarter is transposed so that the column pass finds a row of inputs per register.
    __m128i columns[2][8];
    for (int g = 0; g < 2; ++g) {
        __m128i x[8];
        for (int j = 0; j < 8; ++j) x[j] = lanes(j, 4 * g);
        IdctPass<Ops, false, false>(x);
        for (int j = 0; j < 8; ++j) x[j] = Wrap16Lanes(x[j]);
        for (int h = 0; h < 2; ++h) {
            __m128i* q = x + 4 * h;
            Transpose4x4(q[0], q[1], q[2], q[3]);
            for (int i = 0; i < 4; ++i) columns[h][4 * g + i] = q[i];
        }
    }
    for (int h = 0; h < 2; ++h) {
        IdctPass<Ops, false, true>(columns[h]);
        FinishColumns(columns[h]);
    }
    for (int i = 0; i < 8; ++i) StoreResidualRow(residual + 8 * i, columns[0][i], columns[1][i]);
}

template <typename Ops>
inline void InverseTransform10_128(const int16_t* coefficients, const int16_t* factors,
                                   int16_t* residual) noexcept {
    // Zigzag positions 0..9 fill the top-left 4 x 4 quarter; nothing else is read. Lane r of
    // register j is row r, column j.
    const auto p = [coefficients, factors](int k) { return coefficients[k] * factors[k]; };
    __m128i x[8];
    x[0] = _mm_setr_epi32(p(0), p(2), p(3), p(9));
    x[1] = _mm_setr_epi32(p(1), p(4), p(8), 0);
    x[2] = _mm_setr_epi32(p(5), p(7), 0, 0);
    x[3] = _mm_setr_epi32(p(6), 0, 0, 0);
    IdctPass<Ops, true, false>(x);
    __m128i columns[2][8];
    for (int j = 0; j < 8; ++j) x[j] = Wrap16Lanes(x[j]);
    for (int h = 0; h < 2; ++h) {
        __m128i* q = x + 4 * h;
        Transpose4x4(q[0], q[1], q[2], q[3]);
        for (int i = 0; i < 4; ++i) columns[h][i] = q[i];
        IdctPass<Ops, true, true>(columns[h]);
        FinishColumns(columns[h]);
    }
    for (int i = 0; i < 8; ++i) StoreResidualRow(residual + 8 * i, columns[0][i], columns[1][i]);
}

}  // namespace
}  // namespace kz9
