#include "postproc/picture_filters.h"
#include "decoder/codec_routines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "postproc/post_routines.h"
#include "postproc/post_tables.h"
#include "postproc/post_test_support.h"

namespace kz9 {
namespace {

using test::kLuma;
using test::kU;
using test::MakePostProcessor;
using test::TestFrame;

TEST(DeinterlaceTest, BlursAFieldCombIntoItsAverage) {
    // Even lines 0, odd lines 200: inside, (200 + 0 + 200 + 2) >> 2 = 100 on even lines and
    // (0 + 400 + 0 + 2) >> 2 = 100 on odd ones; the first and last lines are copied.
    constexpr int kWidth = 5, kHeight = 6, kStride = 7;
    std::vector<uint8_t> source(kStride * kHeight), destination(kStride * kHeight, 33);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kStride; ++x) source[y * kStride + x] = y % 2 ? 200 : 0;
    }
    Deinterlace(PlainCodecRoutines().postProcessing, source.data(), destination.data(), kWidth,
                kHeight, kStride);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kStride; ++x) {
            const int expected = x >= kWidth ? 33 : y == 0 ? 0 : y == kHeight - 1 ? 200 : 100;
            EXPECT_EQ(destination[y * kStride + x], expected) << x << "," << y;
        }
    }
}

TEST(DeinterlaceTest, TwoLinePictureIsCopied) {
    const std::vector<uint8_t> source = {1, 2, 3, 250, 251, 252};
    std::vector<uint8_t> destination(6, 0);
    Deinterlace(PlainCodecRoutines().postProcessing, source.data(), destination.data(), 3, 2, 3);
    EXPECT_EQ(destination, source);
}

TEST(ClampLumaTest, MapsBelowBlackAndAboveWhiteWithWhiteWinning) {
    struct Case {
        int black;
        int white;
        int input;
        int expected;
    };
    const Case cases[] = {
        {16, 20, 10, 16},
        {16, 20, 16, 16},
        {16, 20, 17, 17},
        {16, 20, 235, 235},
        {16, 20, 236, 235},
        {16, 20, 255, 235},
        {200, 100, 150, 200},
        {200, 100, 156, 155},
        // Host levels outside 0..255 act as the nearest end instead of wrapping in a byte.
        {300, 0, 7, 255},
        {-40, 0, 0, 0},
        {0, 400, 90, 0},
        {0, -3, 255, 255},
    };
    auto pp = MakePostProcessor(16, 16);
    for (const Case& c : cases) {
        TestFrame frame(*pp, 0);
        frame.Fill(kLuma, [&](int, int) { return c.input; });
        frame.Fill(kU, [](int, int) { return 3; });
        ClampLuma(*pp, c.black, c.white, frame.data(), frame.data());
        EXPECT_EQ(frame.Y(7, 9), c.expected)
            << "black " << c.black << " white " << c.white << " in " << c.input;
        EXPECT_EQ(frame.at(kU, 0, 0), 3);
    }
}

TEST(ClampLumaTest, ZeroLevelsAreTheIdentity) {
    auto pp = MakePostProcessor(16, 16);
    TestFrame source(*pp, 0);
    source.Fill(kLuma, [](int x, int y) { return (x + 16 * y) & 255; });
    TestFrame destination(*pp, 9);
    ClampLuma(*pp, 0, 0, destination.data(), source.data());
    EXPECT_EQ(destination.Picture(kLuma), source.Picture(kLuma));
    EXPECT_EQ(destination.Y(-1, 0), 9) << "only the picture area is written";
}

TEST(NoiseTest, FinestQuantizerGivesUnitGaussianCounts) {
    const std::array<int8_t, 256> values = BuildNoiseValues(63);
    std::map<int, int> counts;
    for (int8_t v : values) ++counts[v];
    EXPECT_EQ(counts, (std::map<int, int>{
                          {-3, 1}, {-2, 14}, {-1, 62}, {0, 102}, {1, 62}, {2, 14}, {3, 1}}));
    EXPECT_EQ(values[0], -3);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    // The coarsest quantizer spreads wider (sigma 1.8); entries past 256 are dropped from the
    // positive end.
    const std::array<int8_t, 256> coarse = BuildNoiseValues(0);
    EXPECT_EQ(coarse[0], -5);
    EXPECT_TRUE(std::is_sorted(coarse.begin(), coarse.end()));
    EXPECT_LE(coarse[255], 5);
}

std::vector<uint8_t> NoisyPicture(int width, int height, int value, int calls) {
    auto pp = MakePostProcessor(width, height);
    TestFrame frame(*pp, 0);
    for (int i = 0; i < calls; ++i) {
        frame.Fill(kLuma, [&](int, int) { return value; });
        AddNoise(*pp, frame.data() + pp->lumaOffset, width, height, pp->lumaStride, 63);
    }
    return frame.Picture(kLuma);
}

TEST(NoiseTest, IsReproduciblePerInstanceAndVariesBetweenFrames) {
    const std::vector<uint8_t> first = NoisyPicture(32, 16, 128, 1);
    EXPECT_EQ(first, NoisyPicture(32, 16, 128, 1)) << "a fresh instance starts the same";
    EXPECT_NE(first, NoisyPicture(32, 16, 128, 2)) << "the next frame draws new noise";
    int changed = 0;
    for (uint8_t v : first) {
        EXPECT_GE(v, 125);
        EXPECT_LE(v, 131);
        changed += v != 128;
    }
    EXPECT_GT(changed, 0);
}

TEST(NoiseTest, ExtremePixelsAreLimitedBeforeNoiseSoTheyNeverWrap) {
    // c0 is -3 at Q 63: pixels are first limited to 3..252, so white stays within 249..255
    // and black within 0..6.
    for (int value : {0, 255}) {
        for (uint8_t v : NoisyPicture(64, 16, value, 1)) {
            if (value == 255) {
                EXPECT_GE(v, 249);
            } else {
                EXPECT_LE(v, 6);
            }
        }
    }
}

TEST(NoiseTest, PicturesWiderThanTheNoiseBufferStayInsideIt) {
    // Lines read up to 255 + width entries; 2400 is past the 2048-entry buffer. The address
    // sanitizer checks the reads; the whole width must get noise.
    const std::vector<uint8_t> wide = NoisyPicture(2400, 16, 100, 1);
    int changedPastBuffer = 0;
    for (int y = 0; y < 16; ++y) {
        for (int x = 2048; x < 2400; ++x) changedPastBuffer += wide[y * 2400 + x] != 100;
    }
    EXPECT_GT(changedPastBuffer, 0);

    // A caller passing a line wider than the instance's geometry gets a longer buffer too.
    auto pp = MakePostProcessor(16, 16);
    std::vector<uint8_t> line(3000, 50);
    AddNoise(*pp, line.data(), 3000, 1, 3000, 63);
    EXPECT_GE(pp->noiseLength, 3000u + 255u);
}

struct LightCase {
    int version;
    int quantizer;
    std::array<int, 4> in;  // a0 a1 | a2 a3
    std::array<int, 4> out;
};

TEST(LightDeblockTest, EdgeFilterMovesInnerPixelsAndOuterOnesOnlyWhenSmooth) {
    const LightCase cases[] = {
        // Q 10, T 10. Smooth: d = 3 * 4 = 12, corr = f((12 + 4) >> 3) = 2, the outer pixels
        // take corr >> 1.
        {6, 10, {100, 100, 104, 104}, {101, 102, 102, 103}},
        // Textured (|a1 - a0| = 3): d = 3 * 7 + 100 - 107 = 14, corr = f(2) = 2, outer kept.
        {6, 10, {100, 103, 110, 107}, {100, 105, 108, 107}},
        // No step: corr = f(0) = 0.
        {6, 10, {90, 90, 90, 90}, {90, 90, 90, 90}},
        // Q 60: versions 0 and 1 have limit 0 (f all zero), later versions T = 1, so a step
        // of 2 gives corr = f((6 + 4) >> 3) = 1 and outer moves of 1 >> 1 = 0.
        {1, 60, {100, 100, 102, 102}, {100, 100, 102, 102}},
        {2, 60, {100, 100, 102, 102}, {100, 101, 101, 102}},
        // A step past 2T is a real edge: (3 * 60 + 4) >> 3 = 23 >= 20, f = 0.
        {6, 10, {100, 100, 160, 160}, {100, 100, 160, 160}},
    };
    for (const LightCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "version " << c.version << " q " << c.quantizer << " in " << c.in[0] << " "
                     << c.in[1] << " " << c.in[2] << " " << c.in[3]);
        // A vertical step at column 8 of a 16 x 16 picture: columns 6, 7 | 8, 9 take `in`,
        // the rest continue the outer values so that no other edge moves.
        auto pp = MakePostProcessor(16, 16);
        TestFrame source(*pp, 128);
        TestFrame destination(*pp, 0);
        source.Fill(kLuma, [&](int x, int) {
            return x < 6 ? c.in[0] : x < 10 ? c.in[x - 6] : c.in[3];
        });
        pp->version = c.version;
        pp->quantizer = c.quantizer;
        LightDeblock(*pp, source.data(), destination.data());
        // Lines 6..9 also meet the horizontal edge after or before the vertical one.
        for (int y : {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}) {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(destination.Y(6 + i, y), c.out[i]) << y;
        }
        // Horizontal edges see identical lines and leave them.
        EXPECT_EQ(destination.Y(0, 8), c.in[0]);
        EXPECT_EQ(destination.Picture(kU), source.Picture(kU));
    }
}

TEST(LightDeblockTest, HorizontalEdgesAreFilteredInEveryColumn) {
    auto pp = MakePostProcessor(16, 16);
    TestFrame source(*pp, 128);
    TestFrame destination(*pp, 0);
    source.Fill(kLuma, [](int, int y) { return y < 8 ? 100 : 104; });
    pp->version = 6;
    pp->quantizer = 10;
    LightDeblock(*pp, source.data(), destination.data());
    const int expected[16] = {100, 100, 100, 100, 100, 100, 101, 102,
                              102, 103, 104, 104, 104, 104, 104, 104};
    // Columns 6..9 also meet the vertical edge, which runs between the two horizontal ones.
    for (int y = 0; y < 16; ++y) {
        for (int x : {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}) {
            EXPECT_EQ(destination.Y(x, y), expected[y]) << x << "," << y;
        }
    }
}

}  // namespace
}  // namespace kz9
