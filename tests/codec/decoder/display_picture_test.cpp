// The display picture: which frame is shown for a level, a clamp and an interlaced stream, the
// view of it (or of the scaled picture), and the overlay a level asks for.
#include "decoder/display_picture.h"
#include "decoder/codec_routines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "support/stream_writer.h"

namespace kz9 {
namespace {

std::vector<uint8_t> KeyFrame(int cols, int rows, bool interlaced, int displayCols) {
    kz9test::StreamWriter writer;
    kz9test::FrameSpec f = kz9test::KeyFrame(cols, rows, 20);
    f.interlaced = interlaced;
    f.displayCols = displayCols;
    f.displayRows = displayCols < 0 ? -1 : rows;
    for (size_t i = 0; i < f.macroblocks.size(); ++i) {
        for (size_t b = 0; b < 4; ++b) {
            f.macroblocks[i].blocks[b] = kz9test::DcBlock(static_cast<int>(i % 5) * 20 - 40);
        }
    }
    return writer.WriteFrame(f);
}

TEST(DisplayPictureTest, ShownFrameAndView) {
    enum class Shown { kLast, kPostProcessed, kScaled };
    struct Case {
        const char* what;
        int32_t level;
        int32_t blackClamp;
        bool interlaced;
        int hostWidth;  // the coded picture is 32 x 32
        bool ran;
        Shown shown;
        int32_t width;
    };
    const Case cases[] = {
        {"nothing to do", 0, 0, false, 32, false, Shown::kLast, 32},
        {"post-processing", 4, 0, false, 32, true, Shown::kPostProcessed, 32},
        {"overlay level", 104, 0, false, 32, true, Shown::kPostProcessed, 32},
        {"clamp alone", 0, 16, false, 32, false, Shown::kPostProcessed, 32},
        {"deinterlacing alone", 0, 0, true, 32, true, Shown::kPostProcessed, 32},
        {"host twice as wide", 0, 0, false, 64, false, Shown::kScaled, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecoderInstancePtr d = CreateDecoderInstance(c.hostWidth, 32, PlainCodecRoutines());
        ASSERT_NE(d, nullptr);
        d->deinterlace = 1;  // reaches the post-processor with the key frame
        d->blackClamp = c.blackClamp;
        d->whiteClamp = 20;
        const std::vector<uint8_t> key = KeyFrame(2, 2, c.interlaced, c.hostWidth / 16);
        ASSERT_EQ(DecodeFrame(*d, key.data(), key.size()), DecodeStatus::kDecoded);
        ASSERT_TRUE(HasDisplayFrames(*d));

        const DisplayPostProcessing pp = PostProcessForDisplay(*d, c.level);
        EXPECT_EQ(pp.ran, c.ran);
        DisplayPicture picture;
        ASSERT_TRUE(FinishDisplayPicture(*d, pp, picture));
        EXPECT_EQ(picture.codedWidth, 32);
        EXPECT_EQ(picture.codedHeight, 32);
        EXPECT_EQ(picture.displayWidth, c.hostWidth);
        EXPECT_EQ(picture.displayHeight, 32);
        EXPECT_EQ(picture.width, c.width);
        EXPECT_EQ(picture.height, 32);
        EXPECT_EQ(picture.chromaWidth, c.width / 2);
        EXPECT_EQ(picture.chromaHeight, 16);
        if (c.shown == Shown::kScaled) {
            // The host-sized centre of the scaling buffer, 16 pixels in (8 in chroma).
            const int32_t stride = c.hostWidth + 32;
            const uint8_t* buffer = d->scalingBuffer.data();
            EXPECT_EQ(picture.strides[0], stride);
            EXPECT_EQ(picture.strides[1], stride / 2);
            EXPECT_EQ(picture.planes[0], buffer + 16 * stride + 16);
            EXPECT_EQ(picture.planes[1], buffer + 64 * stride + 8 * (stride / 2) + 8);
            EXPECT_EQ(picture.planes[2], picture.planes[1] + 32 * (stride / 2));
            continue;
        }
        const YuvFrame& frame = c.shown == Shown::kLast ? d->lastFrame : d->postProcessedFrame;
        for (int p = 0; p < 3; ++p) {
            EXPECT_EQ(picture.planes[static_cast<size_t>(p)], frame.Origin(p)) << p;
            EXPECT_EQ(picture.strides[static_cast<size_t>(p)], frame.Stride(p)) << p;
        }
        if (c.blackClamp != 0) {
            for (int row = 0; row < 32; ++row) {
                for (int x = 0; x < 32; ++x) {
                    const uint8_t v = picture.planes[0][row * picture.strides[0] + x];
                    ASSERT_TRUE(v >= 16 && v <= 235) << int{v};
                }
            }
        }
    }
}

TEST(DisplayPictureTest, NothingToShowWithoutFrames) {
    DecoderInstancePtr d = CreateDecoderInstance(48, 48, PlainCodecRoutines());
    ASSERT_NE(d, nullptr);
    d->maxPictureArea = 16 * 16;
    const std::vector<uint8_t> key = KeyFrame(2, 2, false, -1);
    ASSERT_EQ(DecodeFrame(*d, key.data(), key.size()), DecodeStatus::kRefusedPictureTooLarge);
    EXPECT_FALSE(HasDisplayFrames(*d));
    DisplayPicture picture;
    EXPECT_FALSE(PrepareDisplayPicture(*d, 6, picture));
}

TEST(DisplayPictureTest, OverlayLevels) {
    struct Case {
        int32_t requested, level;
        DisplayOverlay overlay;
    };
    const Case cases[] = {
        {0, 0, DisplayOverlay::kNone},         {100, 100, DisplayOverlay::kNone},
        {101, 1, DisplayOverlay::kStatistics}, {200, 100, DisplayOverlay::kStatistics},
        {201, 1, DisplayOverlay::kModes},      {208, 8, DisplayOverlay::kModes},
        {-104, -104, DisplayOverlay::kNone},
    };
    for (const Case& c : cases) {
        const DisplayLevel split = SplitDisplayLevel(c.requested);
        EXPECT_EQ(split.postProcessingLevel, c.level) << c.requested;
        EXPECT_EQ(split.overlay, c.overlay) << c.requested;
    }
}

}  // namespace
}  // namespace kz9

namespace kz9 {
namespace {

struct ScaledCase {
    const char* what;
    int displayCols;
    int scalingMode;
    int profile;
};

// A flat 16 x 16 key frame shown at a host size of its display size.
DisplayPicture ShowFlatKeyFrame(const ScaledCase& c, DecoderInstancePtr& d, bool& drawn) {
    d = CreateDecoderInstance(16 * c.displayCols, 16, PlainCodecRoutines());
    kz9test::StreamWriter writer;
    kz9test::FrameSpec f = kz9test::KeyFrame(1, 1, 20);
    f.profile = c.profile;
    f.displayCols = c.displayCols;
    f.displayRows = 1;
    f.scalingMode = c.scalingMode;
    for (size_t b = 0; b < 4; ++b) f.macroblocks[0].blocks[b] = kz9test::DcBlock(30);
    const std::vector<uint8_t> key = writer.WriteFrame(f);
    EXPECT_EQ(DecodeFrame(*d, key.data(), key.size()), DecodeStatus::kDecoded);
    DisplayPicture picture;
    drawn = PrepareDisplayPicture(*d, 0, picture);
    return picture;
}

// What the scaler leaves undrawn is defined from the first frame on: the scaling buffer starts
// as a change of scaled size leaves it (luma 0, chroma 128), even when the first key frame does
// not change the scaled size the instance was made with.
TEST(DisplayPictureTest, UndrawnScaledPictureIsBlackFromTheFirstFrame) {
    DecoderInstancePtr d;
    bool drawn = false;
    const DisplayPicture p = ShowFlatKeyFrame({"mode 3", 2, 3, 1}, d, drawn);
    ASSERT_TRUE(drawn);
    ASSERT_EQ(p.width, 32);
    ASSERT_EQ(p.height, 16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 32; ++x)
            ASSERT_EQ(p.planes[0][y * p.strides[0] + x], 0) << x << "," << y;
    }
    for (size_t plane = 1; plane < 3; ++plane) {
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 16; ++x) ASSERT_EQ(p.planes[plane][y * p.strides[plane] + x], 128);
        }
    }
}

// A display size more than twice the coded size reads into the frame's border, which holds the
// replicated edge: the picture is drawn, here a flat one across the whole width.
TEST(DisplayPictureTest, DisplayMoreThanTwiceTheCodedSizeIsDrawn) {
    for (const ScaledCase& c : {ScaledCase{"three times", 3, 0, 1}, ScaledCase{"four", 4, 0, 0}}) {
        SCOPED_TRACE(c.what);
        DecoderInstancePtr d;
        bool drawn = false;
        const DisplayPicture p = ShowFlatKeyFrame(c, d, drawn);
        ASSERT_TRUE(drawn);
        ASSERT_EQ(p.width, 16 * c.displayCols);
        const uint8_t flat = d->lastFrame.Origin(0)[0];
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < p.width; ++x) {
                ASSERT_EQ(p.planes[0][y * p.strides[0] + x], flat) << x << "," << y;
            }
        }
    }
}

}  // namespace
}  // namespace kz9
