/*
 * Compares the plain forward 8x8 transform bit for bit with a slow version written out from its
 * definition, then checks its properties. ErrorBlock supplies prediction errors in six styles, and
 * Forward wraps the routine under test so that blocks can be passed by value. DefinitionTransform
 * runs DefinitionPass over the rows and then the columns. Further tests cover constant and negated
 * blocks and the way back through the decoder's inverse transform.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "dsp/coefficient_layout.h"
#include "dsp/common_routines.h"
#include "encoder/encoder_routines.h"

namespace kz9 {
namespace {

using Block = std::array<int16_t, 64>;

// The transform as its definition reads, in 64-bit arithmetic with division toward zero.
std::array<int64_t, 8> DefinitionPass(const std::array<int64_t, 8>& x) {
    // A product with a fraction in 1/65536ths; C4, for instance, is cos(pi/4), about 0.7071. The
    // division matters: -1 times C4 gives 0, where an arithmetic right shift would give -1 and
    // break the symmetry between signs.
    const auto M = [](int64_t a, int64_t k) { return a * k / 65536; };
    constexpr int64_t C1 = 64277, C2 = 60547, C3 = 54491, C4 = 46341, C5 = 36410, C6 = 25080,
                      C7 = 12785;
    const int64_t s07 = x[0] + x[7], s12 = x[1] + x[2], s34 = x[3] + x[4], s56 = x[5] + x[6];
    const int64_t d07 = x[0] - x[7], d12 = x[1] - x[2], d34 = x[3] - x[4], d56 = x[5] - x[6];
    const int64_t s0734 = s07 + s34, s1256 = s12 + s56;
    // These two products are truncated once, here, and then shared by the odd outputs. Multiplying
    // out the formulas instead would truncate at other points and no longer match exactly.
    const int64_t p1 = M(s12 - s56, C4), p2 = M(d12 + d56, C4);
    std::array<int64_t, 8> y{};
    y[0] = M(s0734 + s1256, C4);
    y[4] = M(s0734 - s1256, C4);
    int64_t u = d12 - d56, w = s07 - s34;
    y[2] = M(w, C2) + M(u, C6);
    y[6] = M(w, C6) - M(u, C2);
    u = p1 + d07;
    w = -(d34 + p2);
    y[1] = M(u, C1) - M(w, C7);
    y[7] = M(w, C1) + M(u, C7);
    u = d07 - p1;
    w = d34 - p2;
    y[3] = M(u, C3) - M(w, C5);
    y[5] = M(w, C3) + M(u, C5);
    return y;
}

Block DefinitionTransform(const Block& in) {
    std::array<std::array<int64_t, 8>, 8> rows{};
    for (int r = 0; r < 8; ++r) {
        std::array<int64_t, 8> x{};
        // Doubling the input carries one extra bit of precision through both passes; the halving
        // at the end takes it out again.
        for (int c = 0; c < 8; ++c) x[c] = 2 * in[8 * r + c];
        rows[r] = DefinitionPass(x);
    }
    Block out{};
    // The columns work on row results that are already truncated, so swapping the passes could
    // change the low bits.
    for (int c = 0; c < 8; ++c) {
        std::array<int64_t, 8> x{};
        for (int r = 0; r < 8; ++r) x[r] = rows[r][c];
        const std::array<int64_t, 8> y = DefinitionPass(x);
        for (int r = 0; r < 8; ++r) {
            const auto v = static_cast<int16_t>(y[r]);
            // Division again, to truncate toward zero: -3 becomes -1, not the -2 of a shift.
            out[8 * r + c] = static_cast<int16_t>(v / 2);
        }
    }
    return out;
}

// The copies give the routine 32-byte aligned buffers, which a std::array of int16_t does not
// promise.
Block Forward(const Block& in) {
    alignas(32) int16_t a[64];
    alignas(32) int16_t b[64];
    std::copy(in.begin(), in.end(), a);
    ForwardTransform_plain(a, b);
    Block out;
    std::copy(b, b + 64, out.begin());
    return out;
}

// Prediction errors of every kind: random over the whole range, small, smooth, the extremes.
Block ErrorBlock(std::mt19937& rng, int style) {
    Block b{};
    for (int i = 0; i < 64; ++i) {
        const int r = i / 8, c = i % 8;
        // Callers pass the round number, so 600 rounds use each style 100 times.
        switch (style % 6) {
            case 0:
                b[i] = static_cast<int16_t>(static_cast<int>(rng() % 511) - 255);
                break;
            case 1:
                b[i] = static_cast<int16_t>(static_cast<int>(rng() % 21) - 10);
                break;
            case 2:
                b[i] = static_cast<int16_t>(16 * r - 9 * c + static_cast<int>(rng() % 5));
                break;
            case 3:
                b[i] = static_cast<int16_t>(((r + c) & 1) ? 255 : -255);
                break;
            case 4:
                b[i] = static_cast<int16_t>((rng() & 1) ? 255 : -255);
                break;
            default:
                // A new position is drawn for every pixel, so a block has one spike on average but
                // may have none or several.
                b[i] = static_cast<int16_t>(i == static_cast<int>(rng() % 64) ? 255 : 0);
                break;
        }
    }
    return b;
}

TEST(ForwardTransformTest, MatchesTheDefinitionOnRandomAndExtremeBlocks) {
    std::mt19937 rng(21);
    for (int round = 0; round < 600; ++round) {
        const Block in = ErrorBlock(rng, round);
        ASSERT_EQ(Forward(in), DefinitionTransform(in)) << "round " << round;
    }
    Block all{};
    for (int v : {255, -255, 128, -128, 1, -1}) {
        all.fill(static_cast<int16_t>(v));
        ASSERT_EQ(Forward(all), DefinitionTransform(all)) << v;
    }
}

TEST(ForwardTransformTest, ConstantBlockHasOnlyADcAndSignsAreSymmetric) {
    Block in{};
    for (int v : {1, 3, 100, 255}) {
        in.fill(static_cast<int16_t>(v));
        // For a value of 1, the row pass sums eight 2s to 16 and gives 11 after C4, the column
        // pass turns 88 into 62, and halving leaves 31. The tolerance of 4 covers such truncation
        // losses.
        const Block out = Forward(in);
        // About 32 x the value: the quantiser's domain, four times the dequantised one.
        EXPECT_NEAR(out[0], 32 * v, 4) << v;
        for (int i = 1; i < 64; ++i) EXPECT_EQ(out[i], 0) << v << " at " << i;
    }
    // Truncation toward zero everywhere: a negated block gives exactly the negated transform.
    std::mt19937 rng(8);
    for (int round = 0; round < 200; ++round) {
        Block a = ErrorBlock(rng, round);
        Block negated;
        for (int i = 0; i < 64; ++i) negated[i] = static_cast<int16_t>(-a[i]);
        const Block fa = Forward(a);
        const Block fn = Forward(negated);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(fn[i], -fa[i]) << round << " at " << i;
    }
}

TEST(ForwardTransformTest, DecoderInverseTransformUndoesIt) {
    // Taken as dequantised values (factor 1, zigzag order), the coefficients come back through
    // the decoder's full inverse transform to the prediction error, up to rounding.
    std::mt19937 rng(13);
    alignas(32) int16_t factors[64];
    std::fill(factors, factors + 64, int16_t{1});
    int worst = 0;
    for (int round = 0; round < 600; ++round) {
        const Block in = ErrorBlock(rng, round);
        const Block t = Forward(in);
        alignas(32) int16_t coefficients[64];
        // The inverse transform takes its input in zigzag order while the forward one writes
        // raster order, so entry k is fetched from the raster position of the k-th zigzag
        // coefficient.
        for (int k = 0; k < 64; ++k) coefficients[k] = t[kZigzagToRaster[static_cast<size_t>(k)]];
        alignas(32) int16_t residual[64];
        InverseTransformFull_plain(coefficients, factors, residual);
        // The largest error over all rounds is kept and checked once at the end.
        for (int i = 0; i < 64; ++i) worst = std::max(worst, std::abs(residual[i] - in[i]));
    }
    EXPECT_LE(worst, 2);
}

}  // namespace
}  // namespace kz9
