/*
 * Exercises ControlEncoder, which takes a numeric code with either a bare integer or a
 * ControlArgument carrying a value, text or picture, and checks what it changes in a live encoder.
 * Each test obtains its encoder from Create, issues control calls, then reads the encoder's fields
 * directly. Where a call must have no further effect, a Snapshot of the state is compared with one
 * taken before the call or from an identically created encoder. ParseScalingText is also called
 * directly for limits of the text format.
 */
#include "encoder/encoder_control.h"
#include "decoder/codec_routines.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "encoder/encoder_config.h"
#include "encoder/encoder_instance.h"

namespace kz9 {
namespace {

// Codes that load a picture are tested with planes laid out for this 64 by 48 size, so a change
// here has to be carried into those tests.
EncoderInstancePtr Create() {
    EncoderConfig c;
    c.frameWidth = 64;
    c.frameHeight = 48;
    c.keyFrameKbits = 64;
    EncoderInstancePtr e = CreateEncoder(c, PlainCodecRoutines());
    EXPECT_NE(e, nullptr);
    return e;
}

// Everything an operation may change, to prove that one changed nothing else.
struct Snapshot {
    EncoderRateControl rate;
    EncoderBufferModel buffer;
    EncoderPictureState picture;
    EncoderKeyFramePolicy keys;
    EncoderFrameDrops drops;
    EncoderRateHistory history;
    EncoderFrameAnalysis analysis;
    EncoderGoldenFrame golden;
    EncoderSpeedControl speed;
    int32_t pass;
    int32_t debugOutput;
    std::vector<uint8_t> lastFrame;
    std::vector<uint8_t> goldenFrame;

    // Takes values, not references, so later calls on the encoder cannot alter the snapshot. A
    // member added above needs an initializer here as well: a plain int32_t left out would be
    // indeterminate and make the comparison meaningless.
    explicit Snapshot(const EncoderInstance& e)
        : rate(e.rate),
          buffer(e.buffer),
          picture(e.picture),
          keys(e.keys),
          drops(e.drops),
          history(e.history),
          analysis(e.analysis),
          golden(e.golden),
          speed(e.speed),
          pass(e.twoPass.pass),
          debugOutput(e.debugOutput),
          lastFrame(Bytes(e.reconstruction->lastFrame)),
          goldenFrame(Bytes(e.reconstruction->goldenFrame)) {}

    // Copies the pixels themselves, since a load that overwrites a frame in place would leave its
    // address and size unchanged. The two pointers select the vector's range constructor.
    static std::vector<uint8_t> Bytes(const YuvFrame& f) {
        return {f.buffer.data(), f.buffer.data() + f.frameSize};
    }
    // Compares member by member, the vectors by length and content, so every member type needs its
    // own equality operator.
    bool operator==(const Snapshot&) const = default;
};

TEST(ControlEncoder, IntegerCodesSetTheirField) {
    struct Case {
        int32_t code, value;
        // Returns a reference so that one accessor serves both to read the result on the tested
        // encoder and to write the expected value into the reference encoder.
        int32_t& (*field)(EncoderInstance&);
        int32_t expected;
    };
    // Code 1 stores the value inverted, as 63 minus the input: 40 gives 23, 0 gives 63 and 63
    // gives 0. Code 5 stores its quantizer as given. Codes 0, 262 and 264 set their field to 1
    // even though the value passed is 0.
    const Case cases[] = {
        {0, 0, [](EncoderInstance& e) -> int32_t& { return e.keys.keyFrameRequest; }, 1},
        {1, 40, [](EncoderInstance& e) -> int32_t& { return e.rate.fixedQuantizerIndex; }, 23},
        {1, 0, [](EncoderInstance& e) -> int32_t& { return e.rate.fixedQuantizerIndex; }, 63},
        {1, 63, [](EncoderInstance& e) -> int32_t& { return e.rate.fixedQuantizerIndex; }, 0},
        {3, 1, [](EncoderInstance& e) -> int32_t& { return e.golden.goldenBoostOff; }, 1},
        {5, 10, [](EncoderInstance& e) -> int32_t& { return e.rate.minimumQuantizer; }, 10},
        {6, 77, [](EncoderInstance& e) -> int32_t& { return e.rate.undershootPercent; }, 77},
        {7, 250, [](EncoderInstance& e) -> int32_t& { return e.rate.peakPercent; }, 250},
        {253, 1, [](EncoderInstance& e) -> int32_t& { return e.rate.twoPassVbr; }, 1},
        {254, 55, [](EncoderInstance& e) -> int32_t& { return e.rate.variability; }, 55},
        {255, 700, [](EncoderInstance& e) -> int32_t& { return e.rate.maxSectionPercent; }, 700},
        {256, 20, [](EncoderInstance& e) -> int32_t& { return e.rate.minSectionPercent; }, 20},
        {258, 2, [](EncoderInstance& e) -> int32_t& { return e.twoPass.pass; }, 2},
        {258, 1, [](EncoderInstance& e) -> int32_t& { return e.twoPass.pass; }, 1},
        {260, 1, [](EncoderInstance& e) -> int32_t& { return e.debugOutput; }, 1},
        {262, 0, [](EncoderInstance& e) -> int32_t& { return e.speed.modeDecisionFlag; }, 1},
        {264, 0, [](EncoderInstance& e) -> int32_t& { return e.golden.goldenRefreshRequest; }, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "code " << k.code << " value " << k.value);
        EncoderInstancePtr e = Create();
        EncoderInstancePtr reference = Create();
        ControlEncoder(*e, k.code, k.value);
        EXPECT_EQ(k.field(*e), k.expected);
        // Nothing else moved: setting the field on an untouched encoder gives the same state.
        EXPECT_NE(k.field(*reference), k.expected);
        // The check just above rejects a case whose expected value is already the initial one,
        // which would pass even if the call did nothing.
        k.field(*reference) = k.expected;
        EXPECT_TRUE(Snapshot(*e) == Snapshot(*reference));
    }
}

TEST(ControlEncoder, MaximumBufferFollowsTheOptimalLevel) {
    EncoderInstancePtr e = Create();
    const int32_t B = e->rate.targetBitRate;
    // Fatal on mismatch, because the expectations below are all written in terms of five times B.
    ASSERT_EQ(e->buffer.optimalLevel, 5 * B);
    // The value counts hundredths of B added to the optimal level: 150 gives 5B + 1.5B = 6.5B. The
    // expectation multiplies before dividing, as 150 / 100 alone would truncate to 1.
    ControlEncoder(*e, 8, 150);
    EXPECT_EQ(e->rate.maxBufferSeconds, 150);
    EXPECT_EQ(e->buffer.maximumLevel, 5 * B + B * 150 / 100);
    // Negative values are accepted and lower the maximum. The result is 5B - B = 4B, not 6.5B - B,
    // so each call starts again from the optimal level and not from the previous maximum.
    ControlEncoder(*e, 8, -100);
    EXPECT_EQ(e->buffer.maximumLevel, 4 * B);
    // The level is capped while the field keeps the raw value, so the two can no longer be derived
    // from each other.
    ControlEncoder(*e, 8, INT32_MAX);
    EXPECT_EQ(e->rate.maxBufferSeconds, INT32_MAX);
    EXPECT_EQ(e->buffer.maximumLevel, kMaxBufferLevelBits);
}

TEST(ControlEncoder, OutOfRangeValuesAndUnlistedCodesChangeNothing) {
    struct Case {
        int32_t code, value;
    };
    // 64 and -1 sit just outside the accepted 0 to 63. For code 1, INT32_MIN also matters because
    // 63 minus it does not fit in an int32_t.
    const Case cases[] = {
        {1, 64},
        {1, -1},
        {1, INT32_MIN},
        {5, 64},
        {5, -1},
        {258, 3},
        {258, -1},
        {2, 1},
        {4, 1},
        {9, 1},
        {100, 1},
        {252, 1},
        {257, 1},
        {259, 1},
        {265, 1},
        {-1, 1},
        {INT32_MIN, 1},
        {INT32_MAX, 1},
        // Text and picture codes given a bare integer have nothing to work with.
        {261, 5},
        {263, 5},
    };
    // One encoder serves all cases, so a change that slips through in one also fails the cases
    // after it.
    EncoderInstancePtr e = Create();
    const Snapshot before(*e);
    const std::vector<uint8_t> picture(64 * 48 * 2, 200);
    PictureDescriptor p{.width = 64,
                        .height = 48,
                        .stride = 64,
                        .chromaWidth = 32,
                        .chromaHeight = 24,
                        .chromaStride = 32,
                        .y = picture.data(),
                        .u = picture.data(),
                        .v = picture.data()};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "code " << k.code << " value " << k.value);
        ControlEncoder(*e, k.code, k.value);
        EXPECT_TRUE(Snapshot(*e) == before);
        // Repeats the call with value, text and picture all filled in, to show that the refusal
        // does not depend on a missing payload. Codes 261 and 263 are left out because they would
        // act on this text and picture.
        if (k.code != 261 && k.code != 263) {
            ControlArgument argument;
            argument.value = k.value;
            argument.text = "4 5 4 5";
            argument.picture = &p;
            ControlEncoder(*e, k.code, argument);
            EXPECT_TRUE(Snapshot(*e) == before);
        }
    }
}

TEST(ControlEncoder, ForcedScalingText) {
    EncoderInstancePtr e = Create();
    ControlArgument argument;
    // Four numbers form two ratios, 4/5 and 3/5. Accepting them also sets the fifth member to 1
    // and requests a key frame.
    argument.text = "4 5 3 5";
    ControlEncoder(*e, 261, argument);
    EXPECT_EQ(e->picture.forcedRatios, (ForcedRatios{4, 5, 3, 5, 1}));
    EXPECT_EQ(e->keys.keyFrameRequest, 1);

    e = Create();
    // Spaces, tabs and newlines all separate numbers, text after the fourth is ignored, and a
    // ratio of exactly 1/1 is allowed.
    argument.text = " \t1\n2   1 1 and the rest";
    ControlEncoder(*e, 261, argument);
    EXPECT_EQ(e->picture.forcedRatios, (ForcedRatios{1, 2, 1, 1, 1}));

    // Each ratio needs positive terms with the first no larger than the second, so 5/4 and 6/5 are
    // refused. Commas, leading letters, a missing fourth number and a number too large for int32_t
    // are refused too.
    const char* refused[] = {"",         "4 5 3",    "4,5,3,5",  "0 5 3 5", "5 4 3 5",
                             "4 5 3 0",  "-4 5 3 5", "4 5 -3 5", "4 5 6 5", "99999999999 1 1 1",
                             "x 4 5 3 5"};
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EncoderInstancePtr fresh = Create();
        const Snapshot before(*fresh);
        argument.text = text;
        ControlEncoder(*fresh, 261, argument);
        EXPECT_TRUE(Snapshot(*fresh) == before);
        EXPECT_EQ(fresh->keys.keyFrameRequest, 0);
    }
    // The text is read no further than it reaches: a cut-off number is still a number.
    std::array<int32_t, 4> v{};
    const char text[] = "1 2 3 45";
    // Seven characters cover "1 2 3 4", so the last number is 4 and not 45. Five characters leave
    // three numbers, which is a failure.
    EXPECT_TRUE(ParseScalingText(std::string_view(text, 7), v));
    EXPECT_EQ(v, (std::array<int32_t, 4>{1, 2, 3, 4}));
    EXPECT_FALSE(ParseScalingText(std::string_view(text, 5), v));
    // Zero and negative numbers parse here although ControlEncoder refuses them above, so the
    // ratio rules are applied outside the parser.
    EXPECT_TRUE(ParseScalingText("-2147483648 +2147483647 0 0", v));
    EXPECT_EQ(v, (std::array<int32_t, 4>{INT32_MIN, INT32_MAX, 0, 0}));
}

TEST(ControlEncoder, ReferencePictureBecomesLastAndGolden) {
    EncoderInstancePtr e = Create();
    // Bottom row first; rows 64 wide, strides with slack.
    const int32_t w = 64, h = 48, stride = 80, chromaStride = 40;
    std::vector<uint8_t> y(static_cast<size_t>(stride * h)), u(chromaStride * h / 2),
        v(chromaStride * h / 2);
    // The pattern exposes a wrong stride: stepping by 64 instead of 80 would read slack holding 0
    // where row 1 starts with 5. Values wrap at 256.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) y[static_cast<size_t>(r * stride + c)] = uint8_t(r * 5 + c);
    for (int r = 0; r < h / 2; ++r)
        for (int c = 0; c < w / 2; ++c) {
            // U rises from 100 and V falls from 200, so swapped chroma planes already differ at
            // the first pixel.
            u[static_cast<size_t>(r * chromaStride + c)] = uint8_t(100 + r + c);
            v[static_cast<size_t>(r * chromaStride + c)] = uint8_t(200 - r - c);
        }
    const PictureDescriptor picture{.width = w,
                                    .height = h,
                                    .stride = stride,
                                    .chromaWidth = w / 2,
                                    .chromaHeight = h / 2,
                                    .chromaStride = chromaStride,
                                    .y = y.data(),
                                    .u = u.data(),
                                    .v = v.data()};
    ControlArgument argument;
    argument.picture = &picture;
    ControlEncoder(*e, 263, argument);
    for (YuvFrame* f : {&e->reconstruction->lastFrame, &e->reconstruction->goldenFrame}) {
        // Row r of the frame must match row r of the source, so the load keeps the given row
        // order. Each side steps by its own stride.
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                ASSERT_EQ(f->Origin(0)[r * f->lumaStride + c], y[size_t(r * stride + c)]);
        for (int r = 0; r < h / 2; ++r)
            for (int c = 0; c < w / 2; ++c) {
                ASSERT_EQ(f->Origin(1)[r * f->chromaStride + c], u[size_t(r * chromaStride + c)]);
                ASSERT_EQ(f->Origin(2)[r * f->chromaStride + c], v[size_t(r * chromaStride + c)]);
            }
        // Borders are extended.
        EXPECT_EQ(f->Plane(0)[0], y[0]);
        // The source pixel is at 47 * 80 + 63 = 3823 and holds 298 - 256 = 42.
        EXPECT_EQ(f->Plane(0)[f->lumaPlaneSize - 1], y[size_t((h - 1) * stride + w - 1)]);
    }

    // No picture, or a picture without one of its planes, loads nothing.
    EncoderInstancePtr other = Create();
    const Snapshot before(*other);
    argument.picture = nullptr;
    ControlEncoder(*other, 263, argument);
    // Y and U stay valid, so the planes must all be checked before any pixel is written.
    PictureDescriptor noChroma = picture;
    noChroma.v = nullptr;
    argument.picture = &noChroma;
    ControlEncoder(*other, 263, argument);
    EXPECT_TRUE(Snapshot(*other) == before);
}

TEST(ControlEncoder, ReferencePictureWithoutFramesDoesNothing) {
    EncoderInstancePtr e = Create();
    DecoderInstance& d = *e->reconstruction;
    // Set after Create, which needs room for 64 by 48, and before the reconfiguration: 64 * 64 =
    // 4096 exceeds the limit of 256, so getting frames fails.
    d.maxPictureArea = 16 * 16;
    EncoderConfig c;
    c.frameWidth = 64;
    c.frameHeight = 64;
    ASSERT_EQ(ConfigureEncoder(*e, c), ConfigureStatus::kAllocationFailed);
    const std::vector<uint8_t> plane(64 * 64, 9);
    // The picture is complete and matches the requested size, leaving the absent frames as the
    // reason nothing is loaded.
    const PictureDescriptor picture{64, 64,           64,           32,          32,
                                    32, plane.data(), plane.data(), plane.data()};
    ControlArgument argument;
    argument.picture = &picture;
    ControlEncoder(*e, 263, argument);
    // The control call must not allocate frames on its own to hold the picture.
    EXPECT_FALSE(d.lastFrame.allocated());
}

}  // namespace
}  // namespace kz9
