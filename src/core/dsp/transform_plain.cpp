/*
 * Scalar form of the inverse transform: coefficients are multiplied by their factors, placed in
 * raster order and passed through a row pass and then a column pass. The row results are wrapped
 * to 16 bits before the columns read them, so the two passes cannot be swapped or merged without
 * changing results. A separate routine zeroes the coefficient array for reuse, touching only as
 * much as the given position limit calls for.
 */
#include <cassert>
#include <cstring>

#include "dsp/arith.h"
#include "dsp/coefficient_layout.h"
#include "dsp/common_routines.h"

namespace kz9 {

namespace {

// kCn is cos(n * pi / 16) scaled by 65536, which the shift by 16 in M removes again.
constexpr int32_t kC1 = 64277;
constexpr int32_t kC2 = 60547;
constexpr int32_t kC3 = 54491;
constexpr int32_t kC4 = 46341;
constexpr int32_t kC5 = 36410;
constexpr int32_t kC6 = 25080;
constexpr int32_t kC7 = 12785;

// Rounds towards minus infinity: with kC4, 100 gives 70 but -100 gives -71.
inline int32_t M(int32_t a, int32_t c) noexcept {
    return WrapMul32(a, c) >> 16;
}

// One 8-point pass; `round` is added before the final additions and `shift` applied to them.
inline void Pass(const int32_t* x, int step, int32_t round, int shift, int32_t* y) noexcept {
    const int32_t x0 = x[0], x1 = x[step], x2 = x[2 * step], x3 = x[3 * step];
    const int32_t x4 = x[4 * step], x5 = x[5 * step], x6 = x[6 * step], x7 = x[7 * step];
    const int32_t a = WrapAdd32(M(x1, kC1), M(x7, kC7));
    const int32_t b = WrapSub32(M(x1, kC7), M(x7, kC1));
    const int32_t c = WrapAdd32(M(x3, kC3), M(x5, kC5));
    const int32_t d = WrapSub32(M(x5, kC3), M(x3, kC5));
    const int32_t ad = M(WrapSub32(a, c), kC4);
    const int32_t bd = M(WrapSub32(b, d), kC4);
    const int32_t cd = WrapAdd32(a, c);
    const int32_t dd = WrapAdd32(b, d);
    const int32_t e = M(WrapAdd32(x0, x4), kC4);
    const int32_t f = M(WrapSub32(x0, x4), kC4);
    const int32_t g = WrapAdd32(M(x2, kC2), M(x6, kC6));
    const int32_t h = WrapSub32(M(x2, kC6), M(x6, kC2));
    // The rounding term enters through ed, gd, add and fd only; each output uses exactly one of
    // these, so it is counted once.
    const int32_t ed = WrapAdd32(WrapSub32(e, g), round);
    const int32_t gd = WrapAdd32(WrapAdd32(e, g), round);
    const int32_t add = WrapAdd32(WrapAdd32(f, ad), round);
    const int32_t bdd = WrapAdd32(bd, h);
    const int32_t fd = WrapAdd32(WrapSub32(f, ad), round);
    const int32_t hd = WrapSub32(bd, h);
    y[0] = WrapAdd32(gd, cd) >> shift;
    y[7] = WrapSub32(gd, cd) >> shift;
    y[1] = WrapAdd32(add, bdd) >> shift;
    y[2] = WrapSub32(add, bdd) >> shift;
    y[3] = WrapAdd32(ed, dd) >> shift;
    y[4] = WrapSub32(ed, dd) >> shift;
    y[5] = WrapAdd32(fd, hd) >> shift;
    y[6] = WrapSub32(fd, hd) >> shift;
}

inline bool AllZero(const int32_t* x, int step) noexcept {
    for (int i = 0; i < 8; ++i)
        if (x[i * step] != 0) return false;
    return true;
}

// Rows then columns of a dequantised raster block whose rows from `rows` on are zero.
inline void Transform2D(int32_t (&block)[64], int rows, int16_t* residual) noexcept {
    // Rows from `rows` on are not visited, so a non-zero value there would reach the columns
    // untransformed.
    for (int r = 0; r < rows; ++r) {
        int32_t* row = block + 8 * r;
        // Skipping is exact, since a zero row transforms to zeros.
        if (AllZero(row, 1)) continue;
        int32_t y[8];
        Pass(row, 1, 0, 0, y);
        for (int i = 0; i < 8; ++i) row[i] = Wrap16(y[i]);
    }
    for (int col = 0; col < 8; ++col) {
        const int32_t* column = block + col;
        // Also exact, as (0 + 8) >> 4 is 0, but the zeros must still be written because residual
        // may hold old data.
        if (AllZero(column, 8)) {
            for (int i = 0; i < 8; ++i) residual[8 * i + col] = 0;
            continue;
        }
        int32_t y[8];
        // A lone first product of 100 becomes 70 across row 0; each column then gives (49 + 8) >>
        // 4 = 3, the value the DC form yields too.
        Pass(column, 8, 8, 4, y);
        for (int i = 0; i < 8; ++i) residual[8 * i + col] = Wrap16(y[i]);
    }
}

}  // namespace

void InverseTransformDC_plain(const int16_t* coefficients, const int16_t* factors,
                              int16_t* residual) {
    assert(coefficients && factors && residual);
    const int16_t value = Wrap16((coefficients[0] * factors[0] + 15) >> 5);
    for (int i = 0; i < 64; ++i) residual[i] = value;
}

void InverseTransform10_plain(const int16_t* coefficients, const int16_t* factors,
                              int16_t* residual) {
    assert(coefficients && factors && residual);
    // Zigzag positions 0..9 lie in rows 0..3, columns 0..3.
    int32_t block[64] = {};
    for (int k = 0; k < 10; ++k) block[kZigzagToRaster[k]] = coefficients[k] * factors[k];
    Transform2D(block, 4, residual);
}

void InverseTransformFull_plain(const int16_t* coefficients, const int16_t* factors,
                                int16_t* residual) {
    assert(coefficients && factors && residual);
    // Not cleared first, so the loop relies on kZigzagToRaster reaching each of the 64 cells.
    int32_t block[64];
    for (int k = 0; k < 64; ++k) block[kZigzagToRaster[k]] = coefficients[k] * factors[k];
    Transform2D(block, 8, residual);
}

// The caller must choose maxPos so that nothing non-zero lies outside the cleared part: up to 1
// clears entry 0 alone.
void ClearTransformedCoefficients(int16_t* coefficients, int maxPos) noexcept {
    if (maxPos <= 1) {
        coefficients[0] = 0;
    } else if (maxPos <= 10) {
        // Clears 0..11, 16..19 and 24..27, which covers the first ten entries as well as the top
        // left 4x4 corner of a raster block.
        std::memset(coefficients, 0, 12 * sizeof(int16_t));
        std::memset(coefficients + 16, 0, 4 * sizeof(int16_t));
        std::memset(coefficients + 24, 0, 4 * sizeof(int16_t));
    } else {
        // In short pieces: one 128-byte memset becomes a string-store instruction whose
        // start-up costs more than the stores themselves.
        for (int k = 0; k < 64; k += 16) std::memset(coefficients + k, 0, 16 * sizeof(int16_t));
    }
}

}  // namespace kz9
