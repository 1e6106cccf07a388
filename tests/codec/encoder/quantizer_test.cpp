/*
 * Checks the block quantizer against hand-worked numbers and against a second implementation in
 * this file. BuildQuantizerTables fills the tables for one quantizer index; Quantize then passes a
 * raster-order block through QuantizeBlock_plain and returns the result in zigzag order. A
 * coefficient inside its zero bin becomes 0, and the width of that bin depends on how many zeros
 * came just before it, so the scan order affects the values. The last test feeds in
 * forward-transform output to bound the results at the finest steps.
 */
#include "encoder/quantizer.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>

#include "decoder/dequant.h"
#include "dsp/coefficient_layout.h"
#include "encoder/encoder_routines.h"

namespace kz9 {
namespace {

using Coefficients = std::array<int16_t, 64>;  // raster order
using Quantized = std::array<int16_t, 64>;     // zigzag order

// The output starts as 0x5555, so a position the quantizer leaves unwritten shows up as a wrong
// value and cannot pass for a zero. Blocks 0 to 3 are expected to use the luma tables, 4 and 5 the
// chroma tables.
Quantized Quantize(const QuantizerTables& t, const Coefficients& c, int block) {
    Quantized out;
    out.fill(0x5555);
    QuantizeBlock_plain(t, c.data(), out.data(), block);
    return out;
}

TEST(QuantizerTest, TablesFollowTheStepsOfTheIndex) {
    QuantizerTables t;
    BuildQuantizerTables(t, 0);
    const PlaneQuantizer& luma = t.planes[0];
    EXPECT_EQ(t.quantizerIndex, 0);
    EXPECT_EQ(luma.multiplier[0], 349);  // 65536 / 188 = 348.6
    EXPECT_EQ(luma.multiplier[1], 174);  // 65536 / 376 = 174.3
    EXPECT_EQ(luma.multiplier[63], 174);
    EXPECT_EQ(luma.rounding[0], 20);
    EXPECT_EQ(luma.rounding[9], 48);
    EXPECT_EQ(luma.zeroBin[0], 170);
    EXPECT_EQ(luma.zeroBin[40], 330);
    // 4 * 94 * percent / 100, toward zero.
    EXPECT_EQ(luma.runExtra[0], -30);
    // The index is the number of zeros just before the coefficient. A run of 2 adds 5 % of four
    // steps: 4 * 94 * 5 / 100 = 18.8, stored as 18. A run of 0, right after a kept coefficient, is
    // the one that narrows the bin.
    EXPECT_EQ(luma.runExtra[1], 0);
    EXPECT_EQ(luma.runExtra[2], 18);
    EXPECT_EQ(luma.runExtra[7], 37);
    EXPECT_EQ(luma.runExtra[8], 56);
    EXPECT_EQ(luma.runExtra[39], 75);
    EXPECT_EQ(luma.runExtra[55], 94);
    EXPECT_EQ(luma.runExtra[56], 112);
    EXPECT_EQ(luma.runExtra[63], 112);

    // The same object is rebuilt, so values left over from index 0 would fail here. With an AC
    // step of 1 the longest run adds 4 * 30 / 100 = 1.2, stored as 1.
    BuildQuantizerTables(t, 63);
    EXPECT_EQ(t.planes[1].multiplier[0], 8192);   // DC step 2
    EXPECT_EQ(t.planes[1].multiplier[5], 16384);  // AC step 1
    EXPECT_EQ(t.planes[1].zeroBin[5], 2);
    EXPECT_EQ(t.planes[1].runExtra[0], 0);  // -0.32 toward zero
    EXPECT_EQ(t.planes[1].runExtra[63], 1);

    // Every index against the formula; luma and chroma differ in the DC rounding at 1 only.
    for (int q = 0; q < 64; ++q) {
        BuildQuantizerTables(t, q);
        for (int plane = 0; plane < 2; ++plane) {
            const PlaneQuantizer& p = t.planes[static_cast<size_t>(plane)];
            EXPECT_EQ(p.multiplier[0],
                      static_cast<int>(std::floor(65536.0 / (4 * kDcStep[q]) + 0.5)));
            EXPECT_EQ(p.multiplier[33],
                      static_cast<int>(std::floor(65536.0 / (4 * kAcStep[q]) + 0.5)));
            EXPECT_EQ(p.zeroBin[0], kDcZeroBin[q]);
            EXPECT_EQ(p.zeroBin[33], kAcZeroBin[q]);
            EXPECT_EQ(p.rounding[33], kAcRounding[q]);
        }
        EXPECT_EQ(t.planes[1].rounding[0] - t.planes[0].rounding[0], q == 1 ? 2 : 0) << q;
    }
    BuildQuantizerTables(t, 1);
    EXPECT_EQ(t.planes[0].rounding[0], 28);
    EXPECT_EQ(t.planes[1].rounding[0], 30);
}

TEST(QuantizerTest, CoefficientsAtTheZeroBinThreshold) {
    QuantizerTables t;
    BuildQuantizerTables(t, 32);  // DC step 25, AC step 32
    const int dcMultiplier = t.planes[0].multiplier[0];
    const int acMultiplier = t.planes[0].multiplier[1];
    ASSERT_EQ(t.planes[0].zeroBin[0], 61);
    ASSERT_EQ(t.planes[0].zeroBin[1], 85);
    ASSERT_EQ(t.planes[0].runExtra[0], -10);  // 8 % of 4 x 32, smaller bin right after a kept one
    ASSERT_EQ(t.planes[0].runExtra[57], 38);  // 30 % after 56 or more zeros
    struct Case {
        int dc;
        int ac;  // raster 1, zigzag 1
        int dcOut;
        int acOut;
    };
    // The multipliers here are 655 (65536 / 100) and 512 (65536 / 128), so 75 gives (75 + 64) *
    // 512 >> 16 = 71168 >> 16 = 1. Negative products get 65535 added first because the shift
    // rounds down: -71168 >> 16 alone would be -2, with the addition it is -1.
    const Case kCases[] = {
        // A kept DC leaves the next coefficient the narrower bin (85 - 10).
        {61, 75, (61 + 50) * dcMultiplier >> 16, (75 + 64) * acMultiplier >> 16},
        {61, 74, (61 + 50) * dcMultiplier >> 16, 0},
        {-61, -75, ((-61 - 50) * dcMultiplier + 65535) >> 16,
         ((-75 - 64) * acMultiplier + 65535) >> 16},
        {-61, -74, ((-61 - 50) * dcMultiplier + 65535) >> 16, 0},
        // A DC inside its bin leaves the plain bin.
        {60, 85, 0, (85 + 64) * acMultiplier >> 16},
        {-60, 84, 0, 0},
        {0, -85, 0, ((-85 - 64) * acMultiplier + 65535) >> 16},
    };
    for (const Case& c : kCases) {
        Coefficients in{};
        in[0] = static_cast<int16_t>(c.dc);
        in[1] = static_cast<int16_t>(c.ac);
        const Quantized out = Quantize(t, in, 0);
        EXPECT_EQ(out[0], c.dcOut) << c.dc << " " << c.ac;
        EXPECT_EQ(out[1], c.acOut) << c.dc << " " << c.ac;
        for (int k = 2; k < 64; ++k) ASSERT_EQ(out[static_cast<size_t>(k)], 0);
    }
    // After 57 coefficients inside their bins (the DC and zigzag 1..56) the bin is 85 + 38.
    for (int v : {123, 122, -123, -122}) {
        Coefficients in{};
        // Input is in raster order and output in zigzag order, so the coefficient is placed
        // through the scan table but read back at 57 directly.
        in[kZigzagToRaster[57]] = static_cast<int16_t>(v);
        const Quantized out = Quantize(t, in, 4);
        EXPECT_EQ(out[57] != 0, std::abs(v) >= 123) << v;
    }
}

// The quantiser as written: independent of the tables' layout, in 64-bit arithmetic.
Quantized ReferenceQuantize(int q, const Coefficients& c, bool chroma) {
    // The run counts coefficients zeroed since the last kept one. It can reach 63 at the last
    // position, so kRunPercent is read at 0 to 63.
    Quantized out{};
    int run = 0;
    for (int k = 0; k < 64; ++k) {
        const int i = kZigzagToRaster[static_cast<size_t>(k)];
        const int step = i == 0 ? kDcStep[q] : kAcStep[q];
        const int64_t multiplier = static_cast<int64_t>(65536.0 / (4.0 * step) + 0.5);
        const int rounding = i == 0 ? (chroma && q == 1 ? 30 : kDcRounding[q]) : kAcRounding[q];
        const int zeroBin = i == 0 ? kDcZeroBin[q] : kAcZeroBin[q];
        // The DC has nothing before it, so it takes its plain bin; without the test on k, its run
        // of 0 would narrow it like a coefficient that follows a kept one. The division truncates
        // toward zero for negative percentages too: 4 * 32 * -8 / 100 is -10.
        const int threshold = zeroBin + (k > 0 ? 4 * kAcStep[q] * kRunPercent[run] / 100 : 0);
        const int64_t v = c[static_cast<size_t>(i)];
        if (v >= threshold) {
            out[k] = static_cast<int16_t>(((v + rounding) * multiplier) >> 16);
            run = 0;
        } else if (v <= -threshold) {
            // Toward zero.
            out[k] = static_cast<int16_t>(-(((-v + rounding) * multiplier) >> 16));
            run = 0;
        } else {
            ++run;
        }
    }
    return out;
}

TEST(QuantizerTest, RandomAndExtremeCoefficientsMatchTheDefinition) {
    // The fixed seed makes a failing round repeatable. The four input styles take turns, 100
    // rounds each.
    std::mt19937 rng(17);
    QuantizerTables t;
    for (int round = 0; round < 400; ++round) {
        const int q = static_cast<int>(rng() % 64);
        BuildQuantizerTables(t, q);
        Coefficients in{};
        const int style = round % 4;
        for (auto& v : in) {
            if (style == 0) {
                v = static_cast<int16_t>(static_cast<int>(rng() % 65536) -
                                         32768);  // any 16-bit value
            } else if (style == 1) {
                // Around the bins.
                const int bin = kAcZeroBin[q] + static_cast<int>(rng() % 60) - 30;
                // At fine indexes the bin is narrower than the spread, so the value can be
                // negative before its sign is drawn: a zero bin of 2 gives -28 to 31.
                v = static_cast<int16_t>((rng() & 1) ? -bin : bin);
            } else if (style == 2) {
                v = static_cast<int16_t>(static_cast<int>(rng() % 2001) - 1000);
            } else {
                // About three values in four are 0, which builds up the longer runs that widen the
                // bin.
                v = (rng() % 4 == 0) ? static_cast<int16_t>(static_cast<int>(rng() % 601) - 300)
                                     : 0;
            }
        }
        const int block = static_cast<int>(rng() % 6);
        ASSERT_EQ(Quantize(t, in, block), ReferenceQuantize(q, in, block >= 4))
            << "round " << round << " q " << q;
    }
}

TEST(QuantizerTest, LargestTransformOutputsStayInTheTokenRange) {
    // The forward transform of the largest prediction errors, with the largest DC prediction
    // taken off, at the finest steps.
    QuantizerTables t;
    BuildQuantizerTables(t, 63);
    for (int sign : {1, -1}) {
        alignas(32) int16_t error[64];
        alignas(32) int16_t coefficients[64];
        for (int pattern = 0; pattern < 3; ++pattern) {
            for (int i = 0; i < 64; ++i) {
                const int r = i / 8, c = i % 8;
                // The patterns are a flat block, a checkerboard and two halves of opposite sign,
                // each at the full prediction error of 255.
                const int v = pattern == 0   ? 255
                              : pattern == 1 ? (((r + c) & 1) ? 255 : -255)
                                             : (c < 4 ? 255 : -255);
                error[i] = static_cast<int16_t>(sign * v);
            }
            ForwardTransform_plain(error, coefficients);
            Coefficients in;
            std::copy(coefficients, coefficients + 64, in.begin());
            // 1020 is 4 * 255. It is added with the error's own sign, to push the DC further out
            // and not back toward 0.
            in[0] = static_cast<int16_t>(in[0] + sign * 1020 * 8);  // neighbours' DC the other way
            const Quantized out = Quantize(t, in, 0);
            ASSERT_EQ(out, ReferenceQuantize(63, in, false));
            for (int16_t v : out) {
                // The bounds are those of a signed 12-bit number, so a positive level may reach
                // 2047 and a negative one -2048.
                EXPECT_GE(v, -2048);
                EXPECT_LE(v, 2047);
            }
        }
    }
}

}  // namespace
}  // namespace kz9
