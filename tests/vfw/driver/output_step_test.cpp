// The decoder's output step: the picture record handed to the converter (progressive, field by
// field, narrowed, scaled), clamps, overlays and the planar destination arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "convert/converter_registry.h"
#include "convert/output_surface.h"
#include "decoder/decoder_instance.h"
#include "driver/decoder_registry.h"
#include "driver/kz9_decoder.h"
#include "driver/load_init.h"
#include "driver/output_step.h"
#include "driver/startup.h"
#include "platform/overlay_text.h"
#include "postproc/post_processor.h"
#include "support/stream_writer.h"

namespace kz9 {
namespace {

using kz9test::DcBlock;
using kz9test::FrameSpec;
using kz9test::KeyFrame;
using kz9test::StreamWriter;

// Feeds small synthetic key frames to decoder objects and checks what the output step hands to the
// pixel converter. The suite registers a recording converter once, under a slot that
// RecordingSurface selects; it appends its arguments to calls, which is emptied before each
// fixture test. Decoder builds an object, Feed decodes one frame into a surface, and the tests
// compare the recorded pointers and strides with the frames inside the object's instance, so the
// object must still be alive at that point. Further tests check the planar address arithmetic and
// the overlay font on their own.
struct ObjectDeleter {
    void operator()(DecoderObject* object) const { DestroyDecoderObject(object); }
};
using ObjectPtr = std::unique_ptr<DecoderObject, ObjectDeleter>;

// Every call the recording converter received.
struct ConverterCall {
    // The record holds pointers and no pixels, so what they refer to can be read just as long as
    // the decoder object and the host buffer exist.
    uint8_t* destination;
    int32_t pitch;
    ConverterPicture picture;
};
// Global because a converter is a plain function without a context argument, which leaves it
// nowhere else to store what it saw.
std::vector<ConverterCall> calls;

// Writes nothing to the destination, so a test may name a pitch and a height that would run past
// the host buffer.
void RecordingConverter(uint8_t* destination, int32_t pitch, const ConverterPicture& picture) {
    calls.push_back({destination, pitch, picture});
}

// A (variant, kind) pair no real surface uses carries the recording converter.
constexpr int32_t kRecordingVariant = 9;
constexpr int32_t kRecordingKind = 16;

class OutputStepTest : public ::testing::Test {
  protected:
    // Runs once for the suite. No test removes the registration, so it stays in place for the rest
    // of the process.
    static void SetUpTestSuite() {
        EnsureLibraryInitialised();
        const int32_t slot = ConverterSlot(kRecordingVariant, kRecordingKind);
        ASSERT_GE(slot, 0);
        ASSERT_EQ(
            RegisterConverter(slot, kPixelKindPlanar420, RecordingConverter, nullptr, nullptr), 0);
    }
    void SetUp() override { calls.clear(); }

    // A decoder object for a host picture of width x height, fed the given frames, with
    // post-processing at the given level and no load adaptation.
    ObjectPtr Decoder(int width, int height, int level = 0) {
        // Passing null for the object makes a new one, which the returned pointer owns and
        // destroys.
        ObjectPtr object(ReinitialiseDecoderObject(nullptr, nullptr, kFourCCKZ90, width, height));
        // ASSERT_NE cannot be used here, since it returns without a value and this function has to
        // return one.
        EXPECT_NE(object, nullptr);
        SetDecoderObjectOption(object.get(), kDecoderOptionPostProcessingLevel, level);
        return object;
    }

    // Decodes one frame (held in a buffer of exactly its size) and renders into surface.
    int32_t Feed(DecoderObject* object, const std::vector<uint8_t>& frame, OutputSurface* surface) {
        // With no spare bytes behind the frame, a read past its end leaves the allocation, where a
        // memory checker can notice it.
        std::vector<uint8_t> exact(frame);
        EXPECT_EQ(SetDecoderData(object, exact.empty() ? nullptr : exact.data()), 0);
        // The size is set separately, as SetDecoderData takes just the pointer.
        object->inputSize = static_cast<int32_t>(exact.size());
        const int32_t r = DecodeWithObject(object, surface);
        // The buffer dies with this call while the object lives on, so the pointer must not stay
        // behind.
        object->data = nullptr;
        return r;
    }

    // The reference points into the object and is valid no longer than the ObjectPtr that owns it.
    static DecoderInstance& InstanceOf(DecoderObject* object) {
        return *AsKz9Decoder(object)->instance;
    }

    // A recording surface for a host picture of width x height.
    OutputSurface RecordingSurface(int32_t width, int32_t height, int32_t pitch) {
        OutputSurface surface;
        // The address lies in the middle of the 65536-byte buffer, leaving 32768 bytes on either
        // side, so rows can run upwards with a negative pitch as well as downwards with a positive
        // one.
        InitSurface(surface, host_.data() + host_.size() / 2, kRecordingKind, pitch, height);
        // Variant and kind together choose the converter slot; with both set, the output step
        // finds the recording converter.
        EXPECT_EQ(SetSurfaceVariant(&surface, kRecordingVariant), 0);
        EXPECT_EQ(SetSurfaceRectangle(&surface, 0, 0, width, height), 0);
        return surface;
    }

    std::vector<uint8_t> host_ = std::vector<uint8_t>(1 << 16);
};

// Builds a key frame of cols x rows macroblocks, 16 pixels each way, so 3 x 2 gives a 48 x 32
// picture. The display size is left at -1 unless a test wants the picture scaled up.
std::vector<uint8_t> FlatKeyFrame(StreamWriter& writer, int cols, int rows, bool interlaced = false,
                                  int displayCols = -1, int displayRows = -1) {
    FrameSpec f = KeyFrame(cols, rows, 20);
    f.interlaced = interlaced;
    f.displayCols = displayCols;
    f.displayRows = displayRows;
    // Gives the four luma blocks of a macroblock different levels, so that the picture has both
    // dark and light areas. The values run from -40 (i = 0, b = 0) to 4 x 20 - 40 + 27 = 67, and
    // the pattern repeats after five macroblocks.
    for (size_t i = 0; i < f.macroblocks.size(); ++i) {
        for (int b = 0; b < 4; ++b) {
            f.macroblocks[i].blocks[static_cast<size_t>(b)] =
                DcBlock(static_cast<int>(i % 5) * 20 - 40 + 9 * b);
        }
    }
    return writer.WriteFrame(f);
}

TEST_F(OutputStepTest, PlanarDestinationArithmetic) {
    uint8_t* const base = host_.data() + 4096;
    struct Case {
        int32_t height, pitch, chromaHeight;
        ptrdiff_t chroma;
        intptr_t offset;
        int32_t rowOffset;
    };
    // With a positive pitch the chroma follows the luma: 48 x 64 = 3072. The second plane lies
    // half a pitch times the chroma rows further, and the half rounds up: for pitch 65 that is 33
    // x 25 = 825. With a negative pitch the chroma offset comes from the pitch's magnitude, for
    // -64 as -32 + 64 + 64 x 48 / 4 = 800, and the row offset is 0.
    const Case cases[] = {
        {48, 64, 24, 3072, 768, 768},
        {49, 65, 25, 3185, 825, 825},
        {48, -64, 24, 800, 768, 0},
        {50, -66, 25, -33 + 66 + 66 * 50 / 4, 825, 0},
    };
    for (const Case& c : cases) {
        const PlanarDestination p =
            ComputePlanarDestination(base, c.height, c.pitch, c.chromaHeight);
        EXPECT_EQ(p.chroma - base, c.chroma) << c.height << " " << c.pitch;
        EXPECT_EQ(p.secondOffset, c.offset) << c.height << " " << c.pitch;
        EXPECT_EQ(p.chromaRowOffset, c.rowOffset) << c.height << " " << c.pitch;
    }
}

// Without post-processing or clamps the converter reads the last frame itself, from its top
// row (stored last) down; the host's rectangle and height narrow the picture but never widen
// it past what the frame holds.
TEST_F(OutputStepTest, RecordDescribesTheLastFrame) {
    StreamWriter writer;
    const std::vector<uint8_t> key = FlatKeyFrame(writer, 3, 2);
    struct Case {
        int32_t rectWidth, height;
        int32_t width, chromaWidth, rows, chromaRows;
    };
    // The frame is 48 x 32. Odd sizes round up in chroma, so 21 x 11 gives 11 x 6, and a host
    // rectangle of 400 x 300 is cut back to the frame.
    const Case cases[] = {
        {48, 32, 48, 24, 32, 16},
        {20, 10, 20, 10, 10, 5},
        {21, 11, 21, 11, 11, 6},
        {400, 300, 48, 24, 32, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rectWidth << "x" << c.height);
        ObjectPtr object = Decoder(48, 32);
        OutputSurface surface = RecordingSurface(c.rectWidth, c.height, -200);
        calls.clear();
        ASSERT_EQ(Feed(object.get(), key, &surface), 0);
        ASSERT_EQ(calls.size(), 1u);
        const DecoderInstance& d = InstanceOf(object.get());
        const ConverterCall& call = calls[0];
        EXPECT_EQ(call.destination, surface.address);
        // The negative pitch reaches the converter unchanged; the output step does not turn the
        // picture over for it.
        EXPECT_EQ(call.pitch, -200);
        const ConverterPicture& p = call.picture;
        EXPECT_EQ(p.lumaWidth, c.width);
        EXPECT_EQ(p.chromaWidth, c.chromaWidth);
        EXPECT_EQ(p.lumaHeight, c.rows);
        EXPECT_EQ(p.chromaHeight, c.chromaRows);
        // Narrowing changes the widths but not the strides, which remain those of the whole frame.
        EXPECT_EQ(p.lumaStride, d.lastFrame.lumaStride);
        EXPECT_EQ(p.chromaStride, d.lastFrame.chromaStride);
        // The start row follows the narrowed height: for 10 rows it is stored row 9 and not row
        // 31, so the rows next to the frame's origin are the ones kept.
        EXPECT_EQ(p.lumaPlane, d.lastFrame.Origin(0) + (c.rows - 1) * p.lumaStride);
        EXPECT_EQ(p.cbPlane, d.lastFrame.Origin(1) + (c.chromaRows - 1) * p.chromaStride);
        EXPECT_EQ(p.crPlane, d.lastFrame.Origin(2) + (c.chromaRows - 1) * p.chromaStride);
    }
}

TEST_F(OutputStepTest, InterlacedStreamsConvertFieldByField) {
    StreamWriter writer;
    const std::vector<uint8_t> key = FlatKeyFrame(writer, 2, 2, true);
    ObjectPtr object = Decoder(32, 32);
    OutputSurface surface = RecordingSurface(32, 32, 100);
    ASSERT_EQ(Feed(object.get(), key, &surface), 0);
    // One frame gives two converter calls, one for each field.
    ASSERT_EQ(calls.size(), 2u);
    const DecoderInstance& d = InstanceOf(object.get());
    const int32_t stride = d.lastFrame.lumaStride;
    const int32_t chromaStride = d.lastFrame.chromaStride;
    // The top picture row is the last one stored: row 31 of 32 in luma and row 15 of 16 in chroma.
    const uint8_t* top = d.lastFrame.Origin(0) + 31 * stride;
    const uint8_t* topU = d.lastFrame.Origin(1) + 15 * chromaStride;
    // The second field first: the row below the top, one host row down.
    EXPECT_EQ(calls[0].destination, surface.address + 100);
    EXPECT_EQ(calls[0].picture.lumaPlane, top - stride);
    EXPECT_EQ(calls[0].picture.cbPlane, topU - chromaStride);
    EXPECT_EQ(calls[1].destination, surface.address);
    EXPECT_EQ(calls[1].picture.lumaPlane, top);
    EXPECT_EQ(calls[1].picture.cbPlane, topU);
    for (const ConverterCall& call : calls) {
        // Doubling the pitch and the strides steps over the rows of the other field, and the
        // heights are halved to match: 32 to 16 in luma, 16 to 8 in chroma. The width stays whole.
        EXPECT_EQ(call.pitch, 200);
        EXPECT_EQ(call.picture.lumaStride, 2 * stride);
        EXPECT_EQ(call.picture.chromaStride, 2 * chromaStride);
        EXPECT_EQ(call.picture.lumaHeight, 16);
        EXPECT_EQ(call.picture.chromaHeight, 8);
        EXPECT_EQ(call.picture.lumaWidth, 32);
    }
}

TEST_F(OutputStepTest, SurfacesThatDrawNothing) {
    StreamWriter writer;
    const std::vector<uint8_t> key = FlatKeyFrame(writer, 2, 2);
    DecoderInstancePtr d = CreateDecoderInstance(32, 32, LoadTimeCodecRoutines());
    ASSERT_NE(d, nullptr);
    OutputSurface surface = RecordingSurface(32, 32, 64);
    // No surface at all counts as success with nothing to draw.
    EXPECT_EQ(RunOutputStep(*d, nullptr, nullptr, 0, 0), 0);
    surface.kind = kPixelKindNone;  // no converter
    // A surface without a converter is an error, unlike a missing surface or a missing address,
    // which both return 0.
    EXPECT_EQ(RunOutputStep(*d, &surface, nullptr, 0, 0), -6);
    // The kind is restored first, so that the null address is the one thing left that can stop the
    // drawing.
    surface.kind = kRecordingKind;
    surface.address = nullptr;
    EXPECT_EQ(RunOutputStep(*d, &surface, nullptr, 0, 0), 0);
    EXPECT_TRUE(calls.empty());
}

// Pictures coded below the host's size are scaled into the scaling buffer, and the converter
// reads its host-sized centre.
TEST_F(OutputStepTest, SmallerCodedPicturesAreScaled) {
    StreamWriter writer;
    // Codes 2 x 2 macroblocks, 32 x 32 pixels, for a display size of 4 x 4, which matches the
    // host's 64 x 64.
    const std::vector<uint8_t> key = FlatKeyFrame(writer, 2, 2, false, 4, 4);
    ObjectPtr object = Decoder(64, 64);
    OutputSurface surface = RecordingSurface(64, 64, 64);
    ASSERT_EQ(Feed(object.get(), key, &surface), 0);
    ASSERT_EQ(calls.size(), 1u);
    const DecoderInstance& d = InstanceOf(object.get());
    // The instance keeps the coded size; just the picture given to the converter has the host's
    // size.
    ASSERT_EQ(d.width, 32);
    const ConverterPicture& p = calls[0].picture;
    const uint8_t* buffer = d.scalingBuffer.data();
    EXPECT_EQ(p.lumaWidth, 64);
    EXPECT_EQ(p.lumaHeight, 64);
    // The buffer has a border of 16 pixels on each side in luma and 8 in chroma: 64 + 2 x 16 = 96
    // and 32 + 2 x 8 = 48.
    EXPECT_EQ(p.lumaStride, 96);
    EXPECT_EQ(p.chromaStride, 48);
    // Skips 16 border rows and 63 picture rows to reach the top row, then 16 border columns.
    EXPECT_EQ(p.lumaPlane, buffer + (16 + 63) * 96 + 16);
    // The first chroma plane starts after the 96 x 96 luma bytes, and the second another 48 x 48
    // bytes later.
    EXPECT_EQ(p.cbPlane, buffer + 96 * 96 + (8 + 31) * 48 + 8);
    EXPECT_EQ(p.crPlane, buffer + 96 * 96 + 48 * 48 + (8 + 31) * 48 + 8);
    // The scaled picture holds the decoded levels, not the cleared buffer.
    EXPECT_NE(p.lumaPlane[0], 0);
}

// Levels above 100 and 200 run the post-processor at the level less 100 or 200 and draw the
// statistics or the mode overlay over its result in luma 255.
TEST_F(OutputStepTest, Overlays) {
    StreamWriter writer;
    const std::vector<uint8_t> key = FlatKeyFrame(writer, 4, 3);
    // The same frame goes through level 4 three times, so any difference between the results comes
    // from the overlay.
    ObjectPtr plain = Decoder(64, 48, 4);
    ObjectPtr statistics = Decoder(64, 48, 104);
    ObjectPtr modes = Decoder(64, 48, 204);
    for (DecoderObject* object : {plain.get(), statistics.get(), modes.get()}) {
        OutputSurface surface = RecordingSurface(64, 48, 64);
        ASSERT_EQ(Feed(object, key, &surface), 0);
    }
    const YuvFrame& base = InstanceOf(plain.get()).postProcessedFrame;
    const YuvFrame& stats = InstanceOf(statistics.get()).postProcessedFrame;
    const YuvFrame& mode = InstanceOf(modes.get()).postProcessedFrame;
    ASSERT_EQ(base.frameSize, stats.frameSize);
    const int32_t stride = base.lumaStride;

    // The statistics: white pixels only, only in the 8 picture rows at the origin, and the
    // chroma planes as at level 4.
    size_t changed = 0;
    // Goes over the whole plane, borders included, so text written outside the picture would be
    // found too. Subtracting kLumaBorder turns the plane position into picture coordinates.
    for (size_t i = 0; i < base.lumaPlaneSize; ++i) {
        const uint8_t a = base.Plane(0)[i];
        const uint8_t b = stats.Plane(0)[i];
        if (a == b) continue;
        ++changed;
        ASSERT_EQ(b, 255);
        const auto row = static_cast<int32_t>(i / stride) - kLumaBorder;
        const auto column = static_cast<int32_t>(i % stride) - kLumaBorder;
        ASSERT_TRUE(row >= 0 && row < 8 && column >= 0 && column < 64) << row << ", " << column;
    }
    // Without a minimum, an overlay that drew nothing would pass the loop above.
    EXPECT_GT(changed, 20u);
    // One comparison covers both chroma planes, since they lie one behind the other in memory.
    EXPECT_EQ(std::memcmp(base.Plane(1), stats.Plane(1), 2 * base.chromaPlaneSize), 0);
    // The text's first character, 'F', reads upright: its top row (stored highest) is full.
    const uint8_t* origin = stats.Origin(0);
    const std::array<uint8_t, kOverlayTextHeight>& f = OverlayGlyph('F');
    for (int t = 0; t < kOverlayTextHeight; ++t) {
        for (int x = 0; x < 8; ++x) {
            // Bit 7 is the leftmost pixel of a glyph row. Clear bits are not checked, because the
            // picture shows through there.
            const bool set = ((f[static_cast<size_t>(t)] >> (7 - x)) & 1) != 0;
            if (set) {
                // The picture is stored bottom row first, so glyph row 0 lands on stored row 7 and
                // glyph row 7 on row 0.
                EXPECT_EQ(origin[(7 - t) * stride + x], 255) << t << ", " << x;
            }
        }
    }

    // The modes: every macroblock of a key frame is intra (1); the digit sits 5 pixels right
    // and 5 rows down of each macroblock corner of the bordered grid.
    const std::array<uint8_t, kOverlayTextHeight>& one = OverlayGlyph('1');
    const DecoderInstance& d = InstanceOf(modes.get());
    for (int32_t r = 0; r < d.macroblockRows; ++r) {
        for (int32_t c = 0; c < d.macroblockColumns; ++c) {
            for (int t = 0; t < kOverlayTextHeight; ++t) {
                for (int x = 0; x < 8; ++x) {
                    if (((one[static_cast<size_t>(t)] >> (7 - x)) & 1) == 0) continue;
                    // Counts from the start of the plane, not from the picture's origin, so the
                    // border is part of the grid. For r = 0 and c = 0 the digit covers rows and
                    // columns 5 to 12, with its top row stored at row 12.
                    const size_t at = static_cast<size_t>(r * 16 + 5 + 7 - t) * stride +
                                      static_cast<size_t>(c * 16 + 5 + x);
                    ASSERT_EQ(mode.Plane(0)[at], 255) << r << ", " << c;
                }
            }
        }
    }
}

// The clamp reaches the picture shown even when no post-processing runs.
TEST_F(OutputStepTest, ClampWithoutPostProcessing) {
    StreamWriter writer;
    const std::vector<uint8_t> key = FlatKeyFrame(writer, 2, 2);
    ObjectPtr object = Decoder(32, 32);
    // The black clamp is the lowest level shown. The white clamp counts down from 255, which fits
    // the upper limit tested below: 255 - 120 = 135.
    SetDecoderObjectOption(object.get(), kDecoderOptionBlackClamp, 100);
    SetDecoderObjectOption(object.get(), kDecoderOptionWhiteClamp, 120);
    OutputSurface surface = RecordingSurface(32, 32, 64);
    ASSERT_EQ(Feed(object.get(), key, &surface), 0);
    ASSERT_EQ(calls.size(), 1u);
    const DecoderInstance& d = InstanceOf(object.get());
    const ConverterPicture& p = calls[0].picture;
    // The converter has to read the post-processed frame here, even at level 0, because the
    // clamped copy is there and the last frame keeps its decoded levels.
    EXPECT_EQ(p.lumaPlane, d.postProcessedFrame.Origin(0) + 31 * p.lumaStride);
    int below = 0;
    int above = 0;
    for (int row = 0; row < 32; ++row) {
        for (int x = 0; x < 32; ++x) {
            const uint8_t shown = d.postProcessedFrame.Origin(0)[row * p.lumaStride + x];
            const uint8_t decoded = d.lastFrame.Origin(0)[row * p.lumaStride + x];
            ASSERT_GE(shown, 100);
            ASSERT_LE(shown, 135);
            below += decoded < 100;
            above += decoded > 135;
        }
    }
    // If the decoded picture already lay within 100 to 135, the range checks above would pass
    // without a clamp.
    EXPECT_GT(below + above, 0) << "the picture should need clamping";
    // The clamp applies to luma alone; both chroma planes must equal the decoded ones.
    EXPECT_EQ(std::memcmp(d.postProcessedFrame.Plane(1), d.lastFrame.Plane(1),
                          2 * d.lastFrame.chromaPlaneSize),
              0);
}

TEST(OverlayFontTest, GlyphsOfThePrintableSet) {
    std::set<std::array<uint8_t, kOverlayTextHeight>> seen;
    // The last value is 126, so the increment that ends the loop reaches 127 and still fits a
    // signed char.
    for (char c = '!'; c <= '~'; ++c) {
        const auto& glyph = OverlayGlyph(c);
        EXPECT_TRUE(std::any_of(glyph.begin(), glyph.end(), [](uint8_t b) { return b != 0; })) << c;
        // insert reports false for a glyph already in the set, so two characters that look alike
        // fail here.
        EXPECT_TRUE(seen.insert(glyph).second) << "glyph of '" << c << "' repeats another";
    }
    // The space, control characters and the terminator give a blank glyph instead of reading
    // outside the font.
    for (const char c : {' ', '\n', '\x7F', '\0'}) {
        const auto& glyph = OverlayGlyph(c);
        EXPECT_TRUE(std::all_of(glyph.begin(), glyph.end(), [](uint8_t b) { return b == 0; }));
    }
    OverlayTextBitmap bitmap;
    RenderBitmapFontText("Q:7", bitmap);
    // Three characters of 8 pixels make 24. A bitmap row holds one byte per character, so the '7'
    // is found in byte 2.
    EXPECT_EQ(bitmap.width, 24);
    for (int row = 0; row < kOverlayTextHeight; ++row) {
        EXPECT_EQ(bitmap.rows[static_cast<size_t>(row)][2],
                  OverlayGlyph('7')[static_cast<size_t>(row)]);
    }
    // Text longer than the bitmap can hold is cut off at kOverlayMaxCharacters. The bitmap is
    // reused, so the width of the shorter text must be replaced.
    RenderBitmapFontText(std::string(300, 'x'), bitmap);
    EXPECT_EQ(bitmap.width, kOverlayMaxCharacters * kOverlayCharacterWidth);
}

}  // namespace
}  // namespace kz9
