#include "postproc/deblock.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "postproc/post_routines.h"
#include "postproc/post_tables.h"
#include "postproc/post_test_support.h"

namespace kz9 {
namespace {

using test::kLuma;
using test::kU;
using test::kV;
using test::MakePostProcessor;
using test::TestFrame;

TEST(BoundingFunctionTest, FollowsDifferenceUpToLimitThenFallsToZero) {
    struct Case {
        int limit;
        int difference;
        int expected;
    };
    const Case cases[] = {
        {5, 0, 0},     {5, 3, 3},   {5, -5, -5}, {5, 6, 4},    {5, -9, -1},
        {5, 10, 0},    {5, -10, 0}, {5, 255, 0}, {5, -256, 0}, {15, 20, 10},
        {15, -29, -1}, {0, 1, 0},   {0, -1, 0},  {0, 0, 0},
    };
    std::array<int32_t, 512> table{};
    for (const Case& c : cases) {
        table.fill(99);
        BuildBoundingFunction_plain(table.data() + 256, c.limit);
        EXPECT_EQ(table[256 + c.difference], c.expected)
            << "T " << c.limit << " d " << c.difference;
        for (int32_t value : table) EXPECT_NE(value, 99) << "entry left unwritten";
    }
}

// Each line of the 16 x 16 luma holds `top` above line 8 and `bottom` from it on.
std::vector<int> DeblockHorizontalStep(int version, int quantizer, int top, int bottom,
                                       const std::array<int, 4>& blockQuantizers = {}) {
    auto pp = MakePostProcessor(16, 16);
    TestFrame source(*pp, 0);
    TestFrame destination(*pp, 0);
    source.Fill(kLuma, [&](int, int y) { return y < 8 ? top : bottom; });
    source.Fill(kU, [](int, int) { return 128; });
    source.Fill(kV, [](int, int) { return 128; });
    ExtendFrameBorders(*pp, source.data());
    pp->version = version;
    pp->quantizer = quantizer;
    for (int b = 0; b < 4; ++b) pp->blockQuantizers[b] = blockQuantizers[b];
    Deblock(*pp, source.data(), destination.data());
    std::vector<int> column;
    for (int y = 0; y < 16; ++y) {
        // Every column must agree: the vertical edges see flat lines.
        for (int x = 1; x < 16; ++x) EXPECT_EQ(destination.Y(x, y), destination.Y(0, y));
        column.push_back(destination.Y(0, y));
    }
    EXPECT_EQ(destination.Picture(kU), source.Picture(kU));
    EXPECT_EQ(destination.Picture(kV), source.Picture(kV));
    return column;
}

TEST(DeblockTest, Version5StepAcrossBlockRowsIsSmoothedOrBoundedByQuantizer) {
    // Q 10: v = 23, flatness limit (3 * 23) >> 2 = 17, T = 10.
    // 100 | 110: flat sides and a step below v, so the (1 1 1 2 1 1 1) / 8 kernel spreads it
    // over lines 4..11: p1' = (3*100 + 2*100 + 300 + 4) >> 3 = 100, p2' = (700 + 110 + 4) >> 3
    // = 101, p3' = (600 + 220 + 4) >> 3 = 103, p4' = (500 + 330 + 4) >> 3 = 104, and
    // symmetrically 106, 108, 109, 110.
    EXPECT_EQ(DeblockHorizontalStep(6, 10, 100, 110),
              (std::vector<int>{100, 100, 100, 100, 100, 101, 103, 104, 106, 108, 109, 110, 110,
                                110, 110, 110}));
    // 100 | 140: step 40 >= v, so only p4, p5 move: corr = f((100 - 300 + 420 - 140 + 4) >> 3)
    // = f(10) = 10.
    EXPECT_EQ(DeblockHorizontalStep(6, 10, 100, 140),
              (std::vector<int>{100, 100, 100, 100, 100, 100, 100, 110, 130, 140, 140, 140, 140,
                                140, 140, 140}));
    // 100 | 180: (100 - 300 + 540 - 180 + 4) >> 3 = 20 = 2T, where f is 0: a real edge stays.
    EXPECT_EQ(DeblockHorizontalStep(6, 10, 100, 180),
              (std::vector<int>{100, 100, 100, 100, 100, 100, 100, 100, 180, 180, 180, 180, 180,
                                180, 180, 180}));
    // Q 62: T = 0 and v = 3; a step of 5 is not flat enough and f is all zero.
    EXPECT_EQ(DeblockHorizontalStep(6, 62, 100, 105),
              (std::vector<int>{100, 100, 100, 100, 100, 100, 100, 100, 105, 105, 105, 105, 105,
                                105, 105, 105}));
}

TEST(DeblockTest, EarlyVersionsTakeThresholdOfBlockAfterTheEdge) {
    // Step 100 | 104. The blocks below the edge (2, 3) decide v.
    // Quantizer 0 there: v = 25, limit (3 * 625) >> 5 = 58, flat sides: the
    // (1 1 2 2 4 2 2 1 1) / 16 kernel, e.g. p2' = (16 * 100 + 2 * 4 + 8) >> 4 = 101,
    // p5' = (1600 + 10 * 4 + 8) >> 4 = 103.
    const std::vector<int> smoothed = {100, 100, 100, 100, 100, 101, 101, 102,
                                       103, 103, 104, 104, 104, 104, 104, 104};
    const std::vector<int> unchanged = {100, 100, 100, 100, 100, 100, 100, 100,
                                        104, 104, 104, 104, 104, 104, 104, 104};
    // Quantizer 60 there: v = 3 <= 4, so versions 2..4 take the bounding step with the
    // frame's T (Q 10: 10): corr = f((100 - 300 + 312 - 104 + 4) >> 3) = f(1) = 1.
    const std::vector<int> bounded = {100, 100, 100, 100, 100, 100, 100, 101,
                                      103, 104, 104, 104, 104, 104, 104, 104};
    for (int version : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(DeblockHorizontalStep(version, 10, 100, 104, {60, 60, 0, 0}), smoothed);
        EXPECT_EQ(DeblockHorizontalStep(version, 10, 100, 104, {0, 0, 60, 60}),
                  version <= 1 ? unchanged : bounded);
    }
}

TEST(DeblockTest, LastBlockRowUsesSquaredFlatnessLimitAndFirstColumnIsNeverFiltered) {
    // Identical lines: columns 3..7 = 100 105 100 105 100 (A = 20), 8..15 = 103 (B = 0).
    // Q 10, v = 23. Row kernel (block row 0): limit 17 <= 20, bounded step
    // f((105 - 300 + 309 - 103 + 4) >> 3) = f(1): p4' = 101, p5' = 102.
    // Last-row kernel (block row 1): limit (3 * 23 * 23) >> 5 = 49 > 20: strong smoothing,
    // p1' = (300 + 210 + 100 + 105 + 100 + 4) >> 3 = 102, ..., p8' = (309 + 103 * 5 + 4) >> 3.
    const std::array<int, 16> line = {50,  150, 50,  100, 105, 100, 105, 100,
                                      103, 103, 103, 103, 103, 103, 103, 103};
    auto pp = MakePostProcessor(16, 16);
    TestFrame source(*pp, 0);
    TestFrame destination(*pp, 0);
    source.Fill(kLuma, [&](int x, int) { return line[x]; });
    ExtendFrameBorders(*pp, source.data());
    pp->version = 6;
    pp->quantizer = 10;
    Deblock(*pp, source.data(), destination.data());
    const std::array<int, 16> rowKernel = {50,  150, 50,  100, 105, 100, 105, 101,
                                           102, 103, 103, 103, 103, 103, 103, 103};
    const std::array<int, 16> lastRow = {50,  150, 50,  100, 102, 102, 103, 102,
                                         103, 103, 103, 103, 103, 103, 103, 103};
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            EXPECT_EQ(destination.Y(x, y), y < 8 ? rowKernel[x] : lastRow[x])
                << "x " << x << " y " << y;
        }
    }
}

TEST(DeblockTest, ActivityIsAccumulatedPerBlockAndCappedOnlyFromVersion5) {
    struct Case {
        int version;
        int low;
        int high;
        int32_t expected;  // blocks of block row 0; the rest stay 0
    };
    // Lines 0..7 alternate low/high (line 7 high), lines 8..15 are flat 110. The horizontal
    // edge's taps before it are lines 3..7, so per column:
    //   version 5+: A = 4 |high - low| capped at 255;
    //   versions 0..4: the spread of lines 4..7, w^2 + x^2 + y^2 + z^2 - (S / 2)((S + 1) / 2).
    const Case cases[] = {
        {6, 100, 104, 8 * 16},
        {6, 0, 255, 8 * 255},
        {3, 100, 104, 8 * (2 * 10000 + 2 * 10816 - 204 * 204)},
        {1, 0, 255, 8 * (2 * 65025 - 255 * 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        auto pp = MakePostProcessor(16, 16);
        TestFrame source(*pp, 128);
        TestFrame destination(*pp, 0);
        source.Fill(kLuma, [&](int, int y) { return y >= 8 ? 110 : (y % 2 ? c.high : c.low); });
        ExtendFrameBorders(*pp, source.data());
        pp->version = c.version;
        pp->quantizer = 30;
        for (int b = 0; b < pp->totalBlocks; ++b) pp->blockActivity[b] = 777;
        Deblock(*pp, source.data(), destination.data());
        EXPECT_EQ(pp->blockActivity[0], c.expected);
        EXPECT_EQ(pp->blockActivity[1], c.expected);
        for (int b = 2; b < pp->totalBlocks; ++b) EXPECT_EQ(pp->blockActivity[b], 0) << b;
    }
}

TEST(DeblockTest, FieldFormFiltersEachFieldOnItsOwn) {
    // 16 x 32 interlaced: the even field steps 100 | 110 at field line 8 (frame line 16), the
    // odd field is flat 50. Each field must come out as a progressive plane would.
    auto pp = MakePostProcessor(16, 32);
    TestFrame source(*pp, 128);
    TestFrame destination(*pp, 0);
    source.Fill(kLuma, [](int, int y) { return y % 2 ? 50 : (y < 16 ? 100 : 110); });
    ExtendFrameBorders(*pp, source.data());
    pp->version = 6;
    pp->quantizer = 10;
    DeblockFields(*pp, source.data(), destination.data());
    const int evenField[16] = {100, 100, 100, 100, 100, 101, 103, 104,
                               106, 108, 109, 110, 110, 110, 110, 110};
    for (int y = 0; y < 32; ++y) {
        EXPECT_EQ(destination.Y(5, y), y % 2 ? 50 : evenField[y / 2]) << y;
    }
    // The progressive filter sees the comb as texture and leaves a different picture.
    TestFrame progressive(*pp, 0);
    Deblock(*pp, source.data(), progressive.data());
    EXPECT_NE(progressive.Picture(kLuma), destination.Picture(kLuma));
}

TEST(DeringKernelTest, StrongKernelBlendsARippleInRasterOrder) {
    // A single 110 among 100s. Q 10 at version 5+: t = 7, cap min(21, 32) = 21, and every
    // pair weighs min(7 - d + 32, 21) = 21. Lines are filtered top down in place:
    // above the ripple: (100 * 44 + 110 * 21 + 100 * 63 + 64) >> 7 = 102;
    // its left and right neighbours see the original 110 likewise: 102;
    // the ripple sees the filtered 102 above: (110 * 44 + 100 * 63 + 102 * 21 + 64) >> 7 = 104;
    // below it the filtered 104: (100 * 107 + 104 * 21 + 64) >> 7 = 101.
    std::array<uint8_t, 12 * 12> area;
    area.fill(100);
    const int stride = 12;
    uint8_t* block = area.data() + stride + 1;
    block[3 * stride + 3] = 110;
    DeringStrong8x8_plain(block, stride, kDeringThresholdsV5[10], kDeringSharpening[10]);
    for (int y = -1; y <= 8; ++y) {
        for (int x = -1; x <= 8; ++x) {
            int expected = 100;
            if (y == 3 && x == 3) expected = 104;
            if (y == 4 && x == 3) expected = 101;
            if ((y == 3 && (x == 2 || x == 4)) || (y == 2 && x == 3)) expected = 102;
            EXPECT_EQ(block[y * stride + x], expected) << "x " << x << " y " << y;
        }
    }
}

TEST(DeringKernelTest, FarDifferencesSharpenAndFlatBlocksStay) {
    // Weak kernel, Q 10: t = 7, s = -6. A 40 beside 255s: d = 215, w = 7 - 430 + 32 <= -65,
    // so all four pairs take s: (40 * (128 + 24) + 255 * -24 + 64) >> 7 = 0 (clamped from
    // negative). A 255 beside 40s likewise goes to (255 * 152 - 960 + 64) >> 7 = 295 -> 255.
    std::array<uint8_t, 12 * 12> area;
    area.fill(255);
    const int stride = 12;
    uint8_t* block = area.data() + stride + 1;
    block[2 * stride + 2] = 40;
    DeringWeak8x8_plain(block, stride, kDeringThresholdsV5[10], kDeringSharpening[10]);
    EXPECT_EQ(block[2 * stride + 2], 0);

    area.fill(90);
    for (auto kernel : {DeringStrong8x8_plain, DeringWeak8x8_plain}) {
        for (int q : {0, 30, 63}) {
            kernel(block, stride, kDeringThresholdsV5[q], kDeringSharpening[q]);
            for (uint8_t value : area) EXPECT_EQ(value, 90);
        }
    }
}

// Dering decisions: the result must equal the kernels applied the stated number of times.
struct DeringCase {
    int version;
    int level;
    int32_t activity;           // luma block 0 (or U block for chroma cases)
    int32_t neighbourActivity;  // luma block 1
    bool chroma;
    int strongTimes;
    int weakTimes;
};

class DeringDecisionTest : public ::testing::TestWithParam<DeringCase> {};

TEST_P(DeringDecisionTest, AppliesKernelsByActivity) {
    const DeringCase c = GetParam();
    auto pp = MakePostProcessor(16, 16);
    TestFrame frame(*pp, 0);
    test::FillTextured(*pp, frame, 7);
    TestFrame expected = frame;
    pp->version = c.version;
    pp->level = c.level;
    pp->quantizer = 20;
    for (int b = 0; b < pp->totalBlocks; ++b) pp->blockActivity[b] = 0;
    pp->blockQuantizers[4] = 20;
    const int plane = c.chroma ? kU : kLuma;
    const int block = c.chroma ? pp->lumaBlocks : 0;
    pp->blockActivity[block] = c.activity;
    pp->blockActivity[1] = c.neighbourActivity;
    Dering(*pp, frame.data());

    const QuantizerTable& t = c.version >= 5   ? kDeringThresholdsV5
                              : c.version >= 2 ? kDeringThresholdsV2
                                               : kEdgeThresholds;
    uint8_t* origin = expected.data() + expected.Offset(plane);
    for (int i = 0; i < c.strongTimes; ++i) {
        DeringStrong8x8_plain(origin, expected.Stride(plane), t[20], kDeringSharpening[20]);
    }
    for (int i = 0; i < c.weakTimes; ++i) {
        DeringWeak8x8_plain(origin, expected.Stride(plane), t[20], kDeringSharpening[20]);
    }
    // Later blocks write only themselves, so block 0 shows the decision alone.
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            EXPECT_EQ(frame.at(plane, x, y), expected.at(plane, x, y)) << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, DeringDecisionTest,
    ::testing::Values(
        // Version 5+: weak 384, strong 2304, level-6 2880, neighbour 5760; strict comparisons.
        DeringCase{6, 5, 384, 0, false, 0, 0}, DeringCase{6, 5, 385, 0, false, 0, 1},
        DeringCase{6, 5, 2304, 0, false, 0, 1}, DeringCase{6, 5, 2305, 0, false, 1, 0},
        DeringCase{6, 5, 9000, 0, false, 1, 0}, DeringCase{6, 6, 2880, 0, false, 1, 0},
        DeringCase{6, 6, 2881, 5760, false, 1, 0}, DeringCase{6, 6, 2881, 5761, false, 3, 0},
        DeringCase{6, 5, 2881, 9000, false, 1, 0},
        // Versions 0..4: 2048, 30720, 92160, 122880.
        DeringCase{3, 5, 2048, 0, false, 0, 0}, DeringCase{3, 5, 2049, 0, false, 0, 1},
        DeringCase{1, 5, 30721, 0, false, 1, 0}, DeringCase{3, 6, 92161, 122881, false, 3, 0},
        // Chroma: three strong passes above the neighbour threshold at level 6 only.
        DeringCase{6, 6, 5761, 0, true, 3, 0}, DeringCase{6, 6, 5760, 0, true, 1, 0},
        DeringCase{6, 5, 5761, 0, true, 1, 0}, DeringCase{3, 6, 122881, 0, true, 3, 0},
        DeringCase{3, 6, 2049, 0, true, 0, 1}));

TEST(DeringTest, FieldFormKeepsTheFieldsApart) {
    // Comb of 100 / 130 lines with every block busy: within a field the picture is flat, so
    // the field form changes nothing; the progressive form blends the lines.
    auto pp = MakePostProcessor(16, 32);
    TestFrame frame(*pp, 0);
    for (int plane = 0; plane < 3; ++plane) {
        frame.Fill(plane, [](int, int y) { return y % 2 ? 130 : 100; });
    }
    ExtendFrameBorders(*pp, frame.data());
    pp->version = 6;
    pp->level = 5;
    pp->quantizer = 10;
    for (int b = 0; b < pp->lumaBlocks; ++b) pp->blockActivity[b] = 3000;
    TestFrame fields = frame;
    DeringFields(*pp, fields.data());
    TestFrame progressive = frame;
    Dering(*pp, progressive.data());
    // The odd field's first line and the even field's last one meet the frame border, which
    // repeats the other field's line; every other line stays as it was.
    bool progressiveChanged = false;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 16; ++x) {
            if (y != 1 && y != 30) {
                EXPECT_EQ(fields.Y(x, y), frame.Y(x, y)) << x << "," << y;
            }
            progressiveChanged |= progressive.Y(x, y) != frame.Y(x, y) && y > 1 && y < 30;
        }
    }
    EXPECT_TRUE(progressiveChanged);
}

}  // namespace
}  // namespace kz9
