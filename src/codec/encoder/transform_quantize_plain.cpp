/*
 * Scalar forward 8x8 DCT and quantiser for the encoder's blocks. The transform runs one 8-point
 * pass over the rows and then over the columns, and leaves its coefficients in raster order, the
 * order in which the quantiser looks them up. The quantiser walks them in zigzag order, writes its
 * output in that order and returns a mask of the non-zero positions. No state is kept between
 * calls.
 */
#include <cassert>
#include <cstddef>

#include "dsp/arith.h"
#include "dsp/coefficient_layout.h"
#include "encoder/encoder_routines.h"

namespace kz9 {

namespace {

// kCn is cos(n * pi / 16) scaled by 65536 and rounded: for kC4, 0.70711 * 65536 gives 46341.
constexpr int32_t kC1 = 64277;
constexpr int32_t kC2 = 60547;
constexpr int32_t kC3 = 54491;
constexpr int32_t kC4 = 46341;
constexpr int32_t kC5 = 36410;
constexpr int32_t kC6 = 25080;
constexpr int32_t kC7 = 12785;

// a * k / 65536 truncated toward zero. Prediction errors keep every product inside 32 bits;
// wrapping keeps arbitrary 16-bit inputs defined.
inline int32_t M(int32_t a, int32_t k) noexcept {
    const int32_t p = WrapMul32(a, k);
    // A bare shift rounds down: a = -3 with kC4 gives p = -139023, which would shift to -3, while
    // adding 65535 first gives -2.
    return (p < 0 ? WrapAdd32(p, 65535) : p) >> 16;
}

// One 8-point pass from x[0], x[step], ... into y[0], y[step], ...
inline void Pass(const int32_t* x, int step, int32_t* y) noexcept {
    const int32_t x0 = x[0], x1 = x[step], x2 = x[2 * step], x3 = x[3 * step];
    const int32_t x4 = x[4 * step], x5 = x[5 * step], x6 = x[6 * step], x7 = x[7 * step];
    const int32_t s07 = WrapAdd32(x0, x7), s12 = WrapAdd32(x1, x2);
    const int32_t s34 = WrapAdd32(x3, x4), s56 = WrapAdd32(x5, x6);
    const int32_t d07 = WrapSub32(x0, x7), d12 = WrapSub32(x1, x2);
    const int32_t d34 = WrapSub32(x3, x4), d56 = WrapSub32(x5, x6);
    const int32_t s0734 = WrapAdd32(s07, s34), s1256 = WrapAdd32(s12, s56);
    const int32_t p1 = M(WrapSub32(s12, s56), kC4);
    const int32_t p2 = M(WrapAdd32(d12, d56), kC4);
    y[0] = M(WrapAdd32(s0734, s1256), kC4);
    y[4 * step] = M(WrapSub32(s0734, s1256), kC4);
    {
        const int32_t u = WrapSub32(d12, d56), w = WrapSub32(s07, s34);
        y[2 * step] = WrapAdd32(M(w, kC2), M(u, kC6));
        y[6 * step] = WrapSub32(M(w, kC6), M(u, kC2));
    }
    {
        // p1 and p2 are already truncated here, so folding the two multiplications into one would
        // change low bits of the odd outputs.
        const int32_t u = WrapAdd32(p1, d07), w = WrapSub32(0, WrapAdd32(d34, p2));
        y[step] = WrapSub32(M(u, kC1), M(w, kC7));
        y[7 * step] = WrapAdd32(M(w, kC1), M(u, kC7));
    }
    {
        const int32_t u = WrapSub32(d07, p1), w = WrapSub32(d34, p2);
        y[3 * step] = WrapSub32(M(u, kC3), M(w, kC5));
        y[5 * step] = WrapAdd32(M(w, kC3), M(u, kC5));
    }
}

}  // namespace

void ForwardTransform_plain(const int16_t* in, int16_t* out) {
    assert(in && out);
    int32_t x[64];
    int32_t rows[64];
    // Doubling keeps an extra fraction bit through both passes: a block of all 10s ends with a DC
    // of 639, halved to 319, where undoubled input would give 316.
    for (int i = 0; i < 64; ++i) x[i] = 2 * in[i];
    for (int r = 0; r < 8; ++r) Pass(x + 8 * r, 1, rows + 8 * r);
    int32_t columns[64];
    for (int c = 0; c < 8; ++c) Pass(rows + c, 8, columns + c);
    for (int i = 0; i < 64; ++i) {
        const int16_t v = Wrap16(columns[i]);
        // Halved toward zero.
        out[i] = static_cast<int16_t>(v < 0 ? (v + 1) >> 1 : v >> 1);
    }
}

void ForwardTransformPair_plain(const int16_t* in, int16_t* out) {
    ForwardTransform_plain(in, out);
    ForwardTransform_plain(in + 64, out + 64);
}

uint64_t QuantizeBlock_plain(const QuantizerTables& tables, const int16_t* coefficients,
                             int16_t* out, int block) {
    assert(coefficients && out && block >= 0 && block < 6);
    const PlaneQuantizer& p = tables.planes[block < 4 ? 0 : 1];
    // Coefficients since the last one that passed its threshold: at most k before position k.
    size_t run = 0;
    uint64_t nonZero = 0;
    for (size_t k = 0; k < 64; ++k) {
        const size_t i = kZigzagToRaster[k];
        const int32_t v = coefficients[i];
        // The run raises or lowers the threshold through runExtra; DC has no run before it and
        // uses zeroBin alone.
        const int32_t threshold = p.zeroBin[i] + (k > 0 ? p.runExtra[run] : 0);
        if (v >= threshold) {
            out[k] = Wrap16(WrapMul32(v + p.rounding[i], p.multiplier[i]) >> 16);
            run = 0;
        } else if (v <= -threshold) {
            out[k] = Wrap16(WrapAdd32(WrapMul32(v - p.rounding[i], p.multiplier[i]), 65535) >> 16);
            run = 0;
        } else {
            out[k] = 0;
            ++run;
        }
        // Tests the stored value, not the branch taken, since a coefficient can pass its
        // threshold, reset the run and still quantise to 0.
        nonZero |= static_cast<uint64_t>(out[k] != 0) << k;
    }
    return nonZero;
}

}  // namespace kz9
