/*
 * Tests the enlargement of decoded pictures from the inside out: the row kernels alone, then one
 * plane with line interpolation, then whole frames drawn into an output picture. MakeScaled sets
 * up a post-processor for a scaling pair, a TestFrame holds the coded picture, and OutputBuffer
 * supplies the three destination planes. Where pixels are compared, destinations start as 0xEE, so
 * undrawn ones can be told from drawn ones. The last test gives up exact values and sweeps many
 * geometries over exact-size buffers.
 */
#include "postproc/scaler.h"
#include "decoder/codec_routines.h"

#include <gtest/gtest.h>

#include <vector>

#include "postproc/post_routines.h"
#include "postproc/post_test_support.h"

namespace kz9 {
namespace {

using test::kLuma;
using test::kU;
using test::kV;
using test::MakeGeometry;
using test::TestFrame;

// The last output of a group blends towards the first input of the next group; the last group has
// no next input and repeats its own last one. At 4/5 the fifth output is therefore 64 in the first
// group (between 60 and 80) but plain 140 at the end of the row.
TEST(UpscaleKernelTest, RampsStayRampsAndTheLastGroupRepeatsItsLastInput) {
    struct Case {
        const char* name;
        UpscaleRowRoutine kernel;
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
    };
    // 4/5 of a step-20 ramp is a step-16 ramp: o1 = (205 * 20 + 128) >> 8 = 16,
    // o2 = (102 * 20 + 154 * 40 + 128) >> 8 = 32, o3 = 48, o4 = (205 * 60 + 51 * 80 + 128) >> 8
    // = 64. 3/5 of a step-30 ramp is a step-18 ramp. 1/2 halves the step.
    const Case cases[] = {
        {"up2", UpscaleRow2_plain, {0, 10, 20, 30}, {0, 5, 10, 15, 20, 25, 30, 30}},
        {"up2 one", UpscaleRow2_plain, {77}, {77, 77}},
        {"4to5",
         UpscaleRow4to5_plain,
         {0, 20, 40, 60, 80, 100, 120, 140},
         {0, 16, 32, 48, 64, 80, 96, 112, 128, 140}},
        {"4to5 one group", UpscaleRow4to5_plain, {0, 20, 40, 60}, {0, 16, 32, 48, 60}},
        {"3to5",
         UpscaleRow3to5_plain,
         {0, 30, 60, 90, 120, 150},
         {0, 18, 36, 54, 72, 90, 108, 126, 144, 150}},
        {"3to5 one group", UpscaleRow3to5_plain, {0, 30, 60}, {0, 18, 36, 54, 60}},
    };
    for (const Case& c : cases) {
        // Four bytes beyond the expected row stay 0xEE unless a kernel writes too far. The kernel
        // is told the number of inputs, not of outputs.
        std::vector<uint8_t> out(c.out.size() + 4, 0xEE);
        c.kernel(c.in.data(), out.data(), static_cast<int32_t>(c.in.size()));
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.out.size()), c.out) << c.name;
        for (size_t i = c.out.size(); i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << c.name;
    }
}

// A started group counts as a whole one: 9 inputs at 4/5 make ceil(9 / 4) = 3 groups of 5, so 15
// outputs and not the 11.25 of the exact ratio.
TEST(UpscaleKernelTest, RowsCoverWholeGroups) {
    struct Case {
        int32_t (*width)(int32_t);
        int32_t in;
        int32_t out;
    };
    const Case cases[] = {
        {UpscaledRowWidth4to5, 4, 5},  {UpscaledRowWidth4to5, 8, 10},
        {UpscaledRowWidth4to5, 9, 15}, {UpscaledRowWidth4to5, 512, 640},
        {UpscaledRowWidth3to5, 3, 5},  {UpscaledRowWidth3to5, 6, 10},
        {UpscaledRowWidth3to5, 7, 15}, {UpscaledRowWidth3to5, 384, 640},
        {UpscaledRowWidth2, 5, 10},
    };
    for (const Case& c : cases) EXPECT_EQ(c.width(c.in), c.out) << c.in;
}

// A post-processor for a coded picture with the given scaling pairs (display parts first).
PostProcessorPtr MakeScaled(int width, int height, int displayWidth, int displayHeight,
                            int hDisplay, int hCoded, int vDisplay, int vCoded, int mode = 0) {
    // The display parts are the numerators: 5 and 4 mean five shown pixels for four coded ones.
    // The display size is set separately and is not derived from the pair, so a test can combine
    // sizes and ratios that do not match.
    FrameGeometry g = MakeGeometry(width, height);
    g.displayWidth = displayWidth;
    g.displayHeight = displayHeight;
    g.horizontalScaleNumerator = hDisplay;
    g.horizontalScaleDenominator = hCoded;
    g.verticalScaleNumerator = vDisplay;
    g.verticalScaleDenominator = vCoded;
    g.scalingMode = mode;
    PostProcessorPtr pp(CreatePostProcessor(g, PlainCodecRoutines().postProcessing));
    EXPECT_NE(pp, nullptr);
    return pp;
}

// The horizontal pair stays 1/1, so only the line kernels change values. Columns differ by the
// constant x, which must come through unchanged because the weights of a blend sum to 256 (205 +
// 51, 102 + 154).
TEST(UpscalePlaneTest, VerticalKernelsInterpolateLines) {
    struct Case {
        int vDisplay;
        int vCoded;
        int inputLines;
        int step;
        std::vector<int> column;
    };
    const Case cases[] = {
        {5, 4, 8, 20, {0, 16, 32, 48, 64, 80, 96, 112, 128, 140}},
        {5, 3, 6, 30, {0, 18, 36, 54, 72, 90, 108, 126, 144, 150}},
        {2, 1, 4, 10, {0, 5, 10, 15, 20, 25, 30, 30}},
        {1, 1, 4, 10, {0, 10, 20, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vDisplay * 10 + c.vCoded);
        auto pp = MakeScaled(16, 16, 16, 16, 1, 1, c.vDisplay, c.vCoded);
        std::vector<uint8_t> source(8 * 16);
        // All 16 lines are filled though at most 8 are announced as input. Reading past the last
        // announced line would show: at 5/4 the line after 140 holds 160, and blending it in would
        // give 144 instead of the expected 140.
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 8; ++x) source[y * 8 + x] = static_cast<uint8_t>(c.step * y + x);
        }
        const int lines = static_cast<int>(c.column.size());
        std::vector<uint8_t> destination(10 * (lines + 2), 0xEE);
        ASSERT_TRUE(
            UpscalePlane(*pp, source.data(), 8, 4, c.inputLines, destination.data(), 10, 4, lines));
        for (int y = 0; y < lines; ++y) {
            for (int x = 0; x < 4; ++x) EXPECT_EQ(destination[y * 10 + x], c.column[y] + x) << y;
            EXPECT_EQ(destination[y * 10 + 4], 0xEE) << "copied rows keep their width";
        }
        for (int x = 0; x < 10; ++x) EXPECT_EQ(destination[lines * 10 + x], 0xEE);
    }
}

// In tenths, 2/3 is 6.67 and 3/5 is exactly 6, hence the clash after truncation. The vertical pair
// stays a valid 1/1, so the refusal comes from the horizontal one.
TEST(UpscalePlaneTest, UnsupportedRatioDrawsNothing) {
    // Coded at 2/3 or 3/7 of the display size, or a zero part: no kernels. (2/3 gives the
    // code 6 only after truncation, which must not pick the 3/5 kernels.)
    for (auto [display, coded] :
         {std::pair{3, 2}, std::pair{7, 3}, std::pair{0, 1}, std::pair{1, 0}}) {
        auto pp = MakeScaled(16, 16, 16, 16, display, coded, 1, 1);
        std::vector<uint8_t> source(16 * 16, 40);
        std::vector<uint8_t> destination(32 * 32, 0xEE);
        EXPECT_FALSE(UpscalePlane(*pp, source.data(), 16, 16, 16, destination.data(), 32, 24, 24));
        for (uint8_t v : destination) ASSERT_EQ(v, 0xEE);
    }
}

// The output record of the decoder's scaling buffer for a host size.
struct OutputBuffer {
    // The output is 32 larger than the host picture both ways. The planes lie one after another in
    // one allocation: for host 40 there are 72 x 72 = 5184 luma bytes, U starts at 5184, V at
    // 6480, and the total is 7776.
    explicit OutputBuffer(int width, int height)
        : lumaWidth(width + 32),
          lumaHeight(height + 32),
          bytes(static_cast<size_t>(lumaWidth * lumaHeight * 3 / 2), 0xEE) {
        out.width = out.stride = lumaWidth;
        out.height = lumaHeight;
        out.chromaWidth = out.chromaStride = lumaWidth / 2;
        out.chromaHeight = lumaHeight / 2;
        // These pointers refer to this object's own vector; a copy of the struct would still point
        // at the original's bytes, so pass it by reference.
        out.y = bytes.data();
        out.u = out.y + lumaWidth * lumaHeight;
        out.v = out.u + lumaWidth * lumaHeight / 4;
    }
    uint8_t Y(int x, int y) const { return out.y[y * out.stride + x]; }
    uint8_t U(int x, int y) const { return out.u[y * out.chromaStride + x]; }
    uint8_t V(int x, int y) const { return out.v[y * out.chromaStride + x]; }
    bool Untouched() const {
        for (uint8_t b : bytes) {
            if (b != 0xEE) return false;
        }
        return true;
    }

    int lumaWidth;
    int lumaHeight;
    std::vector<uint8_t> bytes;
    ScalerOutput out;
};

void FillFlat(const PostProcessor& pp, TestFrame& frame, int y, int u, int v) {
    frame.Fill(kLuma, [&](int, int) { return y; });
    frame.Fill(kU, [&](int, int) { return u; });
    frame.Fill(kV, [&](int, int) { return v; });
    ExtendFrameBorders(pp, frame.data());
}

TEST(ScaleToOutputTest, UpscalesToTheDisplaySizeCentredInTheOutput) {
    // Coded 32 x 32 at 4/5 of a 40 x 40 display, shown in a 40 x 40 host picture: the scaling
    // buffer is 72 x 72 and the picture lies 16 in (8 in chroma).
    auto pp = MakeScaled(32, 32, 40, 40, 5, 4, 5, 4);
    TestFrame frame(*pp, 0);
    FillFlat(*pp, frame, 90, 60, 200);
    for (int x = 0; x < 32; ++x) frame.Y(x, 0) = static_cast<uint8_t>(4 * x);
    OutputBuffer buffer(40, 40);
    ASSERT_TRUE(ScaleToOutput(*pp, frame.data(), buffer.out));
    for (int y = 0; y < 72; ++y) {
        for (int x = 0; x < 72; ++x) {
            const bool inside = x >= 16 && x < 56 && y >= 16 && y < 56;
            if (!inside) {
                ASSERT_EQ(buffer.Y(x, y), 0xEE) << x << "," << y;
            } else if (y >= 18) {
                ASSERT_EQ(buffer.Y(x, y), 90) << x << "," << y;
            }
        }
    }
    std::vector<uint8_t> firstRow(40);
    UpscaleRow4to5_plain(&frame.Y(0, 0), firstRow.data(), 32);
    for (int x = 0; x < 40; ++x) EXPECT_EQ(buffer.Y(16 + x, 16), firstRow[x]) << x;
    for (int y = 0; y < 36; ++y) {
        for (int x = 0; x < 36; ++x) {
            const bool inside = x >= 8 && x < 28 && y >= 8 && y < 28;
            ASSERT_EQ(buffer.U(x, y), inside ? 60 : 0xEE) << x << "," << y;
            ASSERT_EQ(buffer.V(x, y), inside ? 200 : 0xEE) << x << "," << y;
        }
    }
}

TEST(ScaleToOutputTest, ZeroesTheGroupAreaPastTheDisplaySize) {
    // Half size: a 40 x 40 display is coded as 20 x 20 inside a 32 x 32 frame; whole groups are
    // ceil(20 / 8) * 8 * 2 = 48 wide and high, so columns and lines 40..47 are zeroed.
    auto pp = MakeScaled(32, 32, 40, 40, 2, 1, 2, 1);
    TestFrame frame(*pp, 0);
    FillFlat(*pp, frame, 90, 60, 200);
    OutputBuffer buffer(40, 40);
    ASSERT_TRUE(ScaleToOutput(*pp, frame.data(), buffer.out));
    for (int y = 16; y < 72; ++y) {
        for (int x = 16; x < 72; ++x) {
            const int px = x - 16, py = y - 16;
            const int expected = px < 40 && py < 40 ? 90 : px < 48 && py < 48 ? 0 : 0xEE;
            ASSERT_EQ(buffer.Y(x, y), expected) << x << "," << y;
        }
    }
}

// Mode 2 copies without scaling. For host 40 the output is 72 and the 32-pixel picture starts at
// (72 - 32) / 2 = 20. For host -8 the output is only 24, so (32 - 24) / 2 = 4 pixels are cut off
// on each side.
TEST(ScaleToOutputTest, ModeTwoCopiesCentredAndCropsAPictureLargerThanTheOutput) {
    struct Case {
        int host;    // host width and height; the output is 32 larger
        int offset;  // where the picture starts in the output
        int crop;    // first picture column and line shown
    };
    for (const Case c : {Case{40, 20, 0}, Case{-8, 0, 4}}) {
        SCOPED_TRACE(c.host);
        auto pp = MakeScaled(32, 32, 32, 32, 1, 1, 1, 1, 2);
        TestFrame frame(*pp, 0);
        frame.Fill(kLuma, [](int x, int y) { return x + 32 * (y % 4); });
        frame.Fill(kU, [](int x, int y) { return 100 + x + y; });
        frame.Fill(kV, [](int, int) { return 7; });
        OutputBuffer buffer(c.host, c.host);
        ASSERT_TRUE(ScaleToOutput(*pp, frame.data(), buffer.out));
        const int shown = std::min(32, buffer.lumaWidth);
        for (int y = 0; y < buffer.lumaHeight; ++y) {
            for (int x = 0; x < buffer.lumaWidth; ++x) {
                // Maps an output position back to the picture: with offset 20, column 20 gives 0;
                // with crop 4, column 0 gives 4. Elsewhere the result may lie outside the picture,
                // so it is used only when inside holds.
                const int px = x - c.offset + c.crop, py = y - c.offset + c.crop;
                const bool inside =
                    x >= c.offset && x < c.offset + shown && y >= c.offset && y < c.offset + shown;
                ASSERT_EQ(buffer.Y(x, y), inside ? frame.Y(px, py) : 0xEE) << x << "," << y;
            }
        }
        // Chroma uses half the offset and crop. In the cropped case this expects U from (2, 2),
        // which holds 104; without the chroma crop it would be 100.
        EXPECT_EQ(buffer.U(c.offset / 2, c.offset / 2), frame.at(kU, c.crop / 2, c.crop / 2));
        EXPECT_EQ(buffer.V(c.offset / 2 + 3, c.offset / 2 + 3), 7);
    }
}

// True does not mean that pixels were written: mode 3 succeeds and draws nothing, while the other
// cases are refused. Either way the output must stay as it was.
TEST(ScaleToOutputTest, DrawsNothingInModeThreeOrWhenThePictureCannotFit) {
    struct Case {
        const char* name;
        int mode;
        int displayWidth;
        int host;
        int hDisplay;
        int hCoded;
        bool result;
    };
    // In the second case 80 display columns exceed the 72 of the output. In the third, 88 columns
    // fit an output of 120 but need more than the 32 + 48 = 80 that can be read from the frame.
    const Case cases[] = {
        {"mode 3", 3, 40, 40, 5, 4, true},
        {"display wider than the output", 0, 80, 40, 5, 4, false},
        // 1/1 over 88 columns of a 32-wide frame would read past its 48-pixel border.
        {"coded size past the frame and its border", 0, 88, 88, 1, 1, false},
        {"ratio 2/3", 1, 48, 48, 3, 2, false},
        {"mode outside 0..3", 4, 40, 40, 5, 4, false},
    };
    for (const Case& c : cases) {
        auto pp = MakeScaled(32, 32, c.displayWidth, 40, c.hDisplay, c.hCoded, 5, 4, c.mode);
        TestFrame frame(*pp, 50);
        OutputBuffer buffer(c.host, 40);
        EXPECT_EQ(ScaleToOutput(*pp, frame.data(), buffer.out), c.result) << c.name;
        EXPECT_TRUE(buffer.Untouched()) << c.name;
    }
}

// The whole frame, borders included, starts as 3, and the picture is a ramp from 100 to 131. With
// level 6 the border takes over the nearest edge pixel, 100 on the left and 131 at the upper
// right; with level 0 it keeps the 3. The call thus writes into the caller's frame.
TEST(ScaleToOutputTest, ExtendsTheFrameBordersFirstAfterPostProcessing) {
    for (int level : {0, 6}) {
        auto pp = MakeScaled(32, 32, 40, 40, 5, 4, 5, 4);
        pp->level = level;
        TestFrame frame(*pp, 3);
        frame.Fill(kLuma, [](int x, int) { return 100 + x; });
        OutputBuffer buffer(40, 40);
        ASSERT_TRUE(ScaleToOutput(*pp, frame.data(), buffer.out));
        EXPECT_EQ(frame.Y(-1, 5), level == 0 ? 3 : 100) << level;
        EXPECT_EQ(frame.Y(33, -2), level == 0 ? 3 : 131) << level;
    }
}

}  // namespace
}  // namespace kz9

namespace kz9 {
namespace {

// Any geometry a stream can announce, any host size: reads stay in the frame and writes in
// the output planes (separate exact-size buffers, so that the address sanitizer sees any
// overrun).
TEST(ScaleToOutputTest, NeverReadsOrWritesOutsideItsBuffers) {
    const std::pair<int, int> ratios[] = {{1, 1}, {2, 1}, {5, 3}, {5, 4}, {3, 2}, {4, 2}, {0, 1}};
    int scaled = 0;
    for (int coded : {16, 48}) {
        for (int display : {1, 15, 16, 17, 40, 64, 100}) {
            for (auto [hDisplay, hCoded] : ratios) {
                for (auto [vDisplay, vCoded] :
                     {std::pair{1, 1}, std::pair{5, 4}, std::pair{2, 1}}) {
                    for (int host : {8, 40, 64}) {
                        for (int mode = 0; mode < 4; ++mode) {
                            auto pp = MakeScaled(coded, coded, display, display + 3, hDisplay,
                                                 hCoded, vDisplay, vCoded, mode);
                            pp->level = 2;
                            TestFrame frame(*pp, 0);
                            test::FillTextured(*pp, frame, 1);
                            const int w = host + 32, h = host + 32;
                            // Three allocations instead of the single one of OutputBuffer, where
                            // luma running over its end would land in U without leaving the
                            // allocation.
                            std::vector<uint8_t> y(static_cast<size_t>(w * h)),
                                u(static_cast<size_t>(w / 2 * h / 2)),
                                v(static_cast<size_t>(w / 2 * h / 2));
                            ScalerOutput out;
                            out.width = out.stride = w;
                            out.height = h;
                            out.chromaWidth = out.chromaStride = w / 2;
                            out.chromaHeight = h / 2;
                            out.y = y.data();
                            out.u = u.data();
                            out.v = v.data();
                            const bool ok = ScaleToOutput(*pp, frame.data(), out);
                            // The result is counted and not asserted, as a ratio without kernels
                            // may be refused. Only modes 0 and 1 count, because mode 2 copies and
                            // mode 3 succeeds without drawing.
                            scaled += ok && mode < 2;
                        }
                    }
                }
            }
        }
    }
    // Without this the test would still pass if every geometry were refused. The loops run 3528
    // combinations, half of them in modes 0 and 1.
    EXPECT_GT(scaled, 50) << "the sweep must reach the upscaler";
}

}  // namespace
}  // namespace kz9
