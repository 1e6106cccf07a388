#pragma once

// The forward transform's 16-bit lane arithmetic, shared by the 128-bit form (eight transforms
// side by side, one per lane) and the 256-bit form (the same in each half, two blocks at once).
// Lanes supplies the register type and its operations; each including file is compiled for its
// own instructions and instantiates these with its own Lanes.

#include <cstdint>

namespace kz9::forward_transform_simd {

inline constexpr int32_t kC1 = 64277;
inline constexpr int32_t kC2 = 60547;
inline constexpr int32_t kC3 = 54491;
inline constexpr int32_t kC4 = 46341;
inline constexpr int32_t kC5 = 36410;
inline constexpr int32_t kC6 = 25080;
inline constexpr int32_t kC7 = 12785;

// Prediction errors of 8-bit samples keep every sum and every multiply input of both passes
// within 16 bits (the largest, in the column pass, stays below 27400), so the transforms run in
// 16-bit lanes and give the 32-bit results. Larger inputs take the plain form.
inline constexpr int16_t kInputLimit = 255;

// trunc(a * C / 65536) for 16-bit a: the high half of the product, then one more toward zero
// for a negative product with a remainder. A constant of 2^15 and more is multiplied as
// C - 2^16, whose product is short of the true one by a * 2^16.
template <class Lanes, int32_t C>
[[gnu::always_inline]] inline typename Lanes::V M(typename Lanes::V a) noexcept {
    using L = Lanes;
    const auto k = L::Set(static_cast<int16_t>(C >= 32768 ? C - 65536 : C));
    auto high = L::MulHi(a, k);
    if constexpr (C >= 32768) high = L::Add(high, a);
    const auto low = L::MulLo(a, k);
    const auto inexactNegative = L::AndNot(L::CmpEq(low, L::Zero()), L::Sign(a));
    return L::Sub(high, inexactNegative);
}

// One 8-point pass in place; lane l of every register belongs to transform l.
template <class Lanes>
[[gnu::always_inline]] inline void Pass(typename Lanes::V* x) noexcept {
    using L = Lanes;
    const auto s07 = L::Add(x[0], x[7]), s12 = L::Add(x[1], x[2]);
    const auto s34 = L::Add(x[3], x[4]), s56 = L::Add(x[5], x[6]);
    const auto d07 = L::Sub(x[0], x[7]), d12 = L::Sub(x[1], x[2]);
    const auto d34 = L::Sub(x[3], x[4]), d56 = L::Sub(x[5], x[6]);
    const auto s0734 = L::Add(s07, s34), s1256 = L::Add(s12, s56);
    const auto p1 = M<L, kC4>(L::Sub(s12, s56));
    const auto p2 = M<L, kC4>(L::Add(d12, d56));
    x[0] = M<L, kC4>(L::Add(s0734, s1256));
    x[4] = M<L, kC4>(L::Sub(s0734, s1256));
    {
        const auto u = L::Sub(d12, d56), w = L::Sub(s07, s34);
        x[2] = L::Add(M<L, kC2>(w), M<L, kC6>(u));
        x[6] = L::Sub(M<L, kC6>(w), M<L, kC2>(u));
    }
    {
        const auto u = L::Add(p1, d07), w = L::Sub(L::Zero(), L::Add(d34, p2));
        x[1] = L::Sub(M<L, kC1>(u), M<L, kC7>(w));
        x[7] = L::Add(M<L, kC1>(w), M<L, kC7>(u));
    }
    {
        const auto u = L::Sub(d07, p1), w = L::Sub(d34, p2);
        x[3] = L::Sub(M<L, kC3>(u), M<L, kC5>(w));
        x[5] = L::Add(M<L, kC3>(w), M<L, kC5>(u));
    }
}

// 8 x 8 transpose of 16-bit lanes (within each 128-bit half for wider registers).
template <class Lanes>
[[gnu::always_inline]] inline void Transpose8x8(typename Lanes::V* r) noexcept {
    using L = Lanes;
    const auto a0 = L::Low16(r[0], r[1]), a1 = L::High16(r[0], r[1]);
    const auto a2 = L::Low16(r[2], r[3]), a3 = L::High16(r[2], r[3]);
    const auto a4 = L::Low16(r[4], r[5]), a5 = L::High16(r[4], r[5]);
    const auto a6 = L::Low16(r[6], r[7]), a7 = L::High16(r[6], r[7]);
    const auto b0 = L::Low32(a0, a2), b1 = L::High32(a0, a2);
    const auto b2 = L::Low32(a1, a3), b3 = L::High32(a1, a3);
    const auto b4 = L::Low32(a4, a6), b5 = L::High32(a4, a6);
    const auto b6 = L::Low32(a5, a7), b7 = L::High32(a5, a7);
    r[0] = L::Low64(b0, b4);
    r[1] = L::High64(b0, b4);
    r[2] = L::Low64(b1, b5);
    r[3] = L::High64(b1, b5);
    r[4] = L::Low64(b2, b6);
    r[5] = L::High64(b2, b6);
    r[6] = L::Low64(b3, b7);
    r[7] = L::High64(b3, b7);
}

// Rows across lanes, doubled; then the row results transposed so that the column pass finds
// one row of inputs per register; the outputs halved toward zero, one row per register.
template <class Lanes>
[[gnu::always_inline]] inline void Transform(typename Lanes::V* x) noexcept {
    using L = Lanes;
    Transpose8x8<L>(x);
    for (int r = 0; r < 8; ++r) x[r] = L::Add(x[r], x[r]);
    Pass<L>(x);
    Transpose8x8<L>(x);
    Pass<L>(x);
    for (int r = 0; r < 8; ++r) x[r] = L::Sra1(L::Sub(x[r], L::Sign(x[r])));
}

}  // namespace kz9::forward_transform_simd
