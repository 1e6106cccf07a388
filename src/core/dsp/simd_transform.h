#pragma once

// The 8-point pass of the inverse transform written once over a vector of 32-bit lanes, each
// lane one independent row or column. Included only by the instruction-set files, each of
// which supplies its own `Ops`; everything here has internal linkage so that no copy built
// with wider instructions can stand in for another file's.
//
// Ops provides: a vector type V, and static Add, Sub (wrapping 32-bit), MulShift (32-bit
// wrapping product with a constant, then an arithmetic shift right by 16), Splat.

#include <cstdint>

namespace kz9 {
namespace {

inline constexpr int32_t kIdctC1 = 64277;
inline constexpr int32_t kIdctC2 = 60547;
inline constexpr int32_t kIdctC3 = 54491;
inline constexpr int32_t kIdctC4 = 46341;
inline constexpr int32_t kIdctC5 = 36410;
inline constexpr int32_t kIdctC6 = 25080;
inline constexpr int32_t kIdctC7 = 12785;

// Entry of the transposed raster block (column * 8 + row) that zigzag position k lands in:
// the first pass then finds each of its inputs in one contiguous run of lanes.
inline constexpr uint8_t kZigzagToTransposed[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,  //
    33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35,  //
    28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,  //
    23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

// One pass in place on x[0..7]. kUpperZero: inputs 4..7 are known to be zero (the
// 10-coefficient transform), which drops their products without changing any result.
template <typename Ops, bool kUpperZero, bool kRound>
inline void IdctPass(typename Ops::V* x) noexcept {
    using V = typename Ops::V;
    const V x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
    V a, b, c, d, e, f, g, h;
    if constexpr (kUpperZero) {
        a = Ops::MulShift(x1, kIdctC1);
        b = Ops::MulShift(x1, kIdctC7);
        c = Ops::MulShift(x3, kIdctC3);
        d = Ops::Sub(Ops::Splat(0), Ops::MulShift(x3, kIdctC5));
        e = Ops::MulShift(x0, kIdctC4);
        f = e;
        g = Ops::MulShift(x2, kIdctC2);
        h = Ops::MulShift(x2, kIdctC6);
    } else {
        const V x4 = x[4], x5 = x[5], x6 = x[6], x7 = x[7];
        a = Ops::Add(Ops::MulShift(x1, kIdctC1), Ops::MulShift(x7, kIdctC7));
        b = Ops::Sub(Ops::MulShift(x1, kIdctC7), Ops::MulShift(x7, kIdctC1));
        c = Ops::Add(Ops::MulShift(x3, kIdctC3), Ops::MulShift(x5, kIdctC5));
        d = Ops::Sub(Ops::MulShift(x5, kIdctC3), Ops::MulShift(x3, kIdctC5));
        e = Ops::MulShift(Ops::Add(x0, x4), kIdctC4);
        f = Ops::MulShift(Ops::Sub(x0, x4), kIdctC4);
        g = Ops::Add(Ops::MulShift(x2, kIdctC2), Ops::MulShift(x6, kIdctC6));
        h = Ops::Sub(Ops::MulShift(x2, kIdctC6), Ops::MulShift(x6, kIdctC2));
    }
    const V ad = Ops::MulShift(Ops::Sub(a, c), kIdctC4);
    const V bd = Ops::MulShift(Ops::Sub(b, d), kIdctC4);
    const V cd = Ops::Add(a, c);
    const V dd = Ops::Add(b, d);
    V ed = Ops::Sub(e, g);
    V gd = Ops::Add(e, g);
    V add = Ops::Add(f, ad);
    const V bdd = Ops::Add(bd, h);
    V fd = Ops::Sub(f, ad);
    const V hd = Ops::Sub(bd, h);
    if constexpr (kRound) {
        const V eight = Ops::Splat(8);
        ed = Ops::Add(ed, eight);
        gd = Ops::Add(gd, eight);
        add = Ops::Add(add, eight);
        fd = Ops::Add(fd, eight);
    }
    x[0] = Ops::Add(gd, cd);
    x[7] = Ops::Sub(gd, cd);
    x[1] = Ops::Add(add, bdd);
    x[2] = Ops::Sub(add, bdd);
    x[3] = Ops::Add(ed, dd);
    x[4] = Ops::Sub(ed, dd);
    x[5] = Ops::Add(fd, hd);
    x[6] = Ops::Sub(fd, hd);
}

}  // namespace
}  // namespace kz9
