#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

#include "dsp/coefficient_layout.h"
#include "dsp/common_routines.h"
#include "support/checkasm.h"

namespace kz9 {
namespace {

using Block = std::array<int16_t, 64>;

constexpr int16_t kDcFactorQ0 = 188;  // 4 x dcStep at QuantizerIndex 0
constexpr int16_t kAcFactorQ0 = 376;

Block Factors(int16_t dc, int16_t ac) {
    Block f;
    f.fill(ac);
    f[0] = dc;
    return f;
}

// (a * c) >> 16 with the product wrapped to 32 bits, computed without relying on the code.
int64_t M(int64_t a, int64_t c) {
    const int64_t product = static_cast<int32_t>(static_cast<uint32_t>(a * c));
    return product >= 0 ? product / 65536 : -((-product + 65535) / 65536);
}
int64_t Wrap16(int64_t v) {
    return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF));
}

// Scaled orthonormal inverse DCT: the transform is exact to within its truncations.
std::array<double, 64> ReferenceIdct(const std::array<double, 64>& raster) {
    std::array<double, 64> out{};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) {
                    const double cu = u == 0 ? std::numbers::sqrt2 / 2 : 1.0;
                    const double cv = v == 0 ? std::numbers::sqrt2 / 2 : 1.0;
                    s += cu * cv * raster[8 * v + u] *
                         std::cos((2 * x + 1) * u * std::numbers::pi / 16) *
                         std::cos((2 * y + 1) * v * std::numbers::pi / 16);
                }
            out[8 * y + x] = s / 16;  // (1/4 orthonormal) x (1/4)
        }
    return out;
}

TEST(InverseTransformTest, DcOnlyRoundsItsOwnWay) {
    struct Row {
        int16_t dc;
        int16_t factor;
        int16_t expected;
    };
    const Row rows[] = {
        {1, kDcFactorQ0, 6},       // (188 + 15) >> 5
        {172, kDcFactorQ0, 1010},  // the full transform gives 1011
        {-1, kDcFactorQ0, -6},     // (-188 + 15) >> 5, arithmetic shift
        {0, kDcFactorQ0, 0},         {32767, kAcFactorQ0, -8204},  // 385012 wraps at 16 bits
        {-32768, kAcFactorQ0, 8192},
    };
    for (const Row& r : rows) {
        Block c{};
        c[0] = r.dc;
        c[5] = 99;  // not the DC: ignored
        Block residual;
        residual.fill(0x5555);
        InverseTransformDC_plain(c.data(), Factors(r.factor, 1).data(), residual.data());
        for (int16_t v : residual) ASSERT_EQ(v, r.expected) << r.dc;
    }
}

TEST(InverseTransformTest, FullTransformOfTheDcAlone) {
    // Only x0 of row 0 is set: the row gives M(X, C4) everywhere, each column (M(r, C4) + 8) >> 4.
    for (int16_t dc : {int16_t{1}, int16_t{172}, int16_t{-172}, int16_t{100}, int16_t{-1}}) {
        Block c{};
        c[0] = dc;
        const int64_t row = Wrap16(M(dc * kDcFactorQ0, 46341));
        const int64_t expected = Wrap16((M(row, 46341) + 8) >> 4);
        Block residual;
        InverseTransformFull_plain(c.data(), Factors(kDcFactorQ0, kAcFactorQ0).data(),
                                   residual.data());
        for (int16_t v : residual) ASSERT_EQ(v, expected) << dc;
        InverseTransform10_plain(c.data(), Factors(kDcFactorQ0, kAcFactorQ0).data(),
                                 residual.data());
        for (int16_t v : residual) ASSERT_EQ(v, expected) << dc;
    }
    Block c{};
    c[0] = 172;
    Block residual;
    InverseTransformFull_plain(c.data(), Factors(kDcFactorQ0, kAcFactorQ0).data(), residual.data());
    EXPECT_EQ(residual[0], 1011);
}

TEST(InverseTransformTest, SingleCoefficientAtZigzagOne) {
    // x1 of row 0 alone: row outputs A, Ad+Bd, Ad-Bd, B, -B, Bd-Ad, -Ad-Bd, -A.
    const int16_t value = 3;
    const int64_t x1 = value * kAcFactorQ0;
    const int64_t a = M(x1, 64277), b = M(x1, 12785);
    const int64_t ad = M(a, 46341), bd = M(b, 46341);
    const int64_t row[8] = {a, ad + bd, ad - bd, b, -b, bd - ad, -ad - bd, -a};
    Block c{};
    c[1] = value;
    Block full, ten;
    InverseTransformFull_plain(c.data(), Factors(kDcFactorQ0, kAcFactorQ0).data(), full.data());
    InverseTransform10_plain(c.data(), Factors(kDcFactorQ0, kAcFactorQ0).data(), ten.data());
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const int64_t expected = (M(Wrap16(row[x]), 46341) + 8) >> 4;
            EXPECT_EQ(full[8 * y + x], expected) << x << "," << y;
        }
    EXPECT_EQ(ten, full);
}

TEST(InverseTransformTest, MatchesTheScaledDctOnRandomBlocks) {
    std::mt19937 rng(7);
    // Small enough that no row result leaves 16 bits.
    std::uniform_int_distribution<int> value(-40, 40);
    std::uniform_int_distribution<int> count(1, 64);
    for (int trial = 0; trial < 200; ++trial) {
        Block c{};
        const int n = count(rng);
        for (int k = 0; k < n; ++k) c[static_cast<size_t>(k)] = static_cast<int16_t>(value(rng));
        const Block f = Factors(64, 64);
        std::array<double, 64> raster{};
        for (int k = 0; k < 64; ++k) raster[kZigzagToRaster[k]] = c[k] * f[k];
        const std::array<double, 64> reference = ReferenceIdct(raster);
        Block residual;
        InverseTransformFull_plain(c.data(), f.data(), residual.data());
        for (int i = 0; i < 64; ++i)
            ASSERT_NEAR(residual[i], reference[i], 2.0) << "trial " << trial << " pixel " << i;
    }
}

TEST(InverseTransformTest, TenCoefficientFormIgnoresPositionsFromTen) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> value(-300, 300);
    for (int trial = 0; trial < 50; ++trial) {
        Block low{};
        for (int k = 0; k < 10; ++k) low[static_cast<size_t>(k)] = static_cast<int16_t>(value(rng));
        Block withHigh = low;
        for (int k = 10; k < 64; ++k)
            withHigh[static_cast<size_t>(k)] = static_cast<int16_t>(value(rng));
        const Block f = Factors(kDcFactorQ0, kAcFactorQ0);
        Block full, ten;
        InverseTransformFull_plain(low.data(), f.data(), full.data());
        InverseTransform10_plain(withHigh.data(), f.data(), ten.data());
        ASSERT_EQ(ten, full) << trial;
    }
}

TEST(InverseTransformTest, ExtremeCoefficientsWrapInsteadOfOverflowing) {
    // Products and sums past 32 bits and row results past 16 bits: the result is whatever
    // wrapping gives, identically on every compiler (and UBSan sees no overflow).
    Block c;
    c.fill(32767);
    c[3] = -32768;
    const Block f = Factors(376, 376);
    Block a, b;
    InverseTransformFull_plain(c.data(), f.data(), a.data());
    InverseTransformFull_plain(c.data(), f.data(), b.data());
    EXPECT_EQ(a, b);

    // Row 0 holds x0 = 40000 and x2 = 30000: Gd = M(40000, C4) + M(30000, C2) = 56000 wraps to
    // -9536 as a 16-bit row result, then every column 0 and others follow the wrapped value.
    Block c2{};
    c2[0] = 40000 / 8;
    c2[5] = 30000 / 8;  // zigzag 5 is raster 2
    Block residual;
    InverseTransformFull_plain(c2.data(), Factors(8, 8).data(), residual.data());
    const int64_t e = M(40000, 46341), g = M(30000, 60547), h = M(30000, 25080);
    const int64_t row[8] = {e + g, e + h, e - h, e - g, e - g, e - h, e + h, e + g};
    EXPECT_EQ(Wrap16(row[0]), -9536);
    for (int x = 0; x < 8; ++x)
        EXPECT_EQ(residual[x], Wrap16((M(Wrap16(row[x]), 46341) + 8) >> 4)) << x;
}

TEST(InverseTransformTest, TablesSelectByMaxPos) {
    const CommonRoutines& r = kz9test::PlainCommonRoutines();
    for (int maxPos = 0; maxPos < kTransformTableSize; ++maxPos) {
        const InverseTransformFn expected =
            maxPos <= 1 ? InverseTransformDC_plain
                        : (maxPos <= 10 ? InverseTransform10_plain : InverseTransformFull_plain);
        EXPECT_EQ(r.decoderTransforms[static_cast<size_t>(maxPos)], expected) << maxPos;
        EXPECT_EQ(r.encoderTransforms[static_cast<size_t>(maxPos)], expected) << maxPos;
    }
    // The tier test maps every entry to the faster forms of its plain form, so the split holds
    // at every tier; clearing the processor state must be callable at each of them.
    for (const auto& named : kz9test::RunnableSelections()) {
        CommonRoutines filled{};
        InitCommonRoutines(filled, FeaturesOfClass(named.selection.processorClass),
                           named.selection.simdLevel);
        filled.clearProcessorState();
    }
}

TEST(InverseTransformTest, ClearsWhatEachExtentMayHaveRead) {
    auto clearedAfter = [](int maxPos) {
        Block c;
        c.fill(7);
        ClearTransformedCoefficients(c.data(), maxPos);
        return c;
    };
    for (int maxPos : {0, 1}) {
        const Block c = clearedAfter(maxPos);
        for (int i = 0; i < 64; ++i) EXPECT_EQ(c[i], i == 0 ? 0 : 7) << maxPos << " " << i;
    }
    for (int maxPos : {2, 5, 10}) {
        const Block c = clearedAfter(maxPos);
        for (int i = 0; i < 64; ++i) {
            const bool cleared = i <= 11 || (i >= 16 && i <= 19) || (i >= 24 && i <= 27);
            EXPECT_EQ(c[i], cleared ? 0 : 7) << maxPos << " " << i;
        }
    }
    for (int maxPos : {11, 40, 63, 64}) {
        const Block c = clearedAfter(maxPos);
        for (int16_t v : c) EXPECT_EQ(v, 0) << maxPos;
    }
}

}  // namespace
}  // namespace kz9
