/*
 * Runs synthetic video through the encoder one frame at a time, and in the drift tests hands the
 * bytes straight to a decoder so that the two sides' stored frames can be compared. Sample
 * computes a pixel, MakePicture fills a picture with such pixels, and CodeStream drives one
 * encoder and decoder pair over a whole StreamCase. Encoder, FrameCoder, decoder and random
 * generator live as long as the stream, because inter frames predict from earlier ones; frames
 * must therefore be decoded in coding order, with none left out. Tests that set requests, a rate
 * control or small buffers run their own loop instead of CodeStream.
 */
#include "encoder/encode_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "decoder/codec_routines.h"
#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "dsp/processor.h"
#include "encoder/encoder_config.h"
#include "encoder/encoder_instance.h"
#include "encoder/encoder_routine_set.h"
#include "support/pass_stats_harness.h"

// Zero drift: after every coded frame the encoder's reconstruction (last and golden frame,
// borders included) is byte for byte what a fresh decoder makes of the bytes written.

namespace kz9 {
namespace {

// The order counts: the first test adds the enumerator's value to the quantizer index to choose
// the encoder mode, so reordering changes which combinations are run.
enum class Content { kFlat, kNoise, kMovingGradient, kFastTexture, kSceneCut, kStatic };

const char* NameOf(Content c) {
    switch (c) {
        case Content::kFlat:
            return "flat";
        case Content::kNoise:
            return "noise";
        case Content::kMovingGradient:
            return "moving gradient";
        case Content::kFastTexture:
            return "texture moving past the border";
        case Content::kSceneCut:
            return "scene cut";
        case Content::kStatic:
            return "static";
    }
    return "";
}

// Computes one pixel from its position, plane and frame number; plane 0 is luma, 1 and 2 are
// chroma. Sums are cut to eight bits by the casts, so ramps wrap from 255 to 0 and leave sharp
// edges. The caller draws a noise value for every sample, even where the content ignores it, which
// keeps the generator's position independent of the content.
uint8_t Sample(Content content, int frame, int plane, int x, int y, uint32_t noise) {
    // Small noise in the range -8 to 8: a remainder of 0 gives -8 and a remainder of 16 gives 8.
    const int n = static_cast<int>(noise % 17) - 8;
    switch (content) {
        case Content::kFlat:
            // Luma is 90, and the chroma planes are 118 (128 + 20 - 30) and 138 (128 + 40 - 30).
            return static_cast<uint8_t>(plane == 0 ? 90 : 128 + 20 * plane - 30);
        case Content::kNoise:
            return static_cast<uint8_t>(noise >> 8);
        case Content::kMovingGradient:
            // Adding 3 * frame to x makes the pattern move three samples left per frame. The
            // division truncates, so the noise here is only -2 to 2 and a motion search can still
            // find a close match.
            return static_cast<uint8_t>((x + 3 * frame) * 2 + y + 40 * plane + n / 4);
        case Content::kFastTexture: {
            // Eleven pixels a frame to the right and seven down: blocks leave the picture.
            const int u = x - 11 * frame, v = y - 7 * frame;
            // The shifts make 4x4 blocks of one value before noise is added. u and v go negative
            // once the frame number passes the pixel's position, and the shift then rounds down:
            // at frame 1, x = 0 gives u = -11 and u >> 2 = -3, so the blocks keep their width
            // across zero.
            return static_cast<uint8_t>(((u >> 2) ^ (v >> 2)) * 29 + 60 * plane + n);
        }
        case Content::kSceneCut:
            // The cut falls at frame 2. With the default key interval of three, that is not a
            // frame at which the interval calls for a key frame, so a prediction from unrelated
            // content gets tried.
            if (frame < 2) return static_cast<uint8_t>(x * 3 + y + n + 20 * plane);
            return static_cast<uint8_t>(((x * y) >> 3) + 90 * plane - n);
        case Content::kStatic:
            // Blocks of 8x8 that depend on neither frame nor noise, so successive pictures are
            // identical.
            return static_cast<uint8_t>(((x >> 3) * 37 + (y >> 3) * 11) ^ (plane * 55));
    }
    return 0;
}

// A picture of the aligned size, row 0 the bottom row, as the input conversion delivers it.
struct Picture {
    std::vector<uint8_t> y, u, v;
    // Points into the three vectors above. Moving a Picture keeps their storage and so the
    // pointers; a copy's descriptor would still point at the source's samples, which must then
    // outlive it.
    PictureDescriptor descriptor;
};

// Expects even dimensions, since the chroma planes are half as wide and half as high. Content row
// r counts from the top and is stored at height - 1 - r: with a height of 32, the top row goes to
// row 31. The generator gives one value per sample, luma first and then U and V in turn, so a
// 48x32 picture takes 1536 + 768 = 2304 values and the next picture depends on where this one
// stopped.
Picture MakePicture(Content content, int frame, int width, int height, std::mt19937& rng) {
    Picture p;
    const int cw = width / 2, ch = height / 2;
    p.y.resize(static_cast<size_t>(width * height));
    p.u.resize(static_cast<size_t>(cw * ch));
    p.v.resize(static_cast<size_t>(cw * ch));
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            p.y[static_cast<size_t>((height - 1 - r) * width + c)] =
                Sample(content, frame, 0, c, r, rng());
    for (int r = 0; r < ch; ++r)
        for (int c = 0; c < cw; ++c) {
            p.u[static_cast<size_t>((ch - 1 - r) * cw + c)] =
                Sample(content, frame, 1, c, r, rng());
            p.v[static_cast<size_t>((ch - 1 - r) * cw + c)] =
                Sample(content, frame, 2, c, r, rng());
        }
    // Taken after the last resize, because resizing a vector may move its storage and leave these
    // pointers dangling.
    p.descriptor = {width, height, width, cw, ch, cw, p.y.data(), p.u.data(), p.v.data()};
    return p;
}

// The defaults give a picture of 3 by 2 macroblocks and key frames at 0 and 3, so even an
// unchanged case covers two key frames and the inter frames after them.
struct StreamCase {
    int width = 48;
    int height = 32;
    int profile = 0;
    bool interlaced = false;
    int mode = 1;
    int quantizerIndex = 40;
    int frames = 6;
    int keySpacing = 3;  // key frames at this interval
    Content content = Content::kMovingGradient;
};

std::string Describe(const StreamCase& s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height) + " profile " +
           std::to_string(s.profile) + (s.interlaced ? " interlaced" : "") + " mode " +
           std::to_string(s.mode) + " q " + std::to_string(s.quantizerIndex) + " " +
           NameOf(s.content);
}

// Passes the unaligned size on; rounding up to whole macroblocks is left to the code that makes
// the pictures and the decoder.
EncoderConfig ConfigOf(const StreamCase& s) {
    EncoderConfig c;
    c.frameWidth = s.width;
    c.frameHeight = s.height;
    c.profile = s.profile;
    c.interlaced = s.interlaced ? 1 : 0;
    c.mode = s.mode;
    c.fixedQuantizer = 1;
    // The setting runs opposite to the index: index 63 becomes 0 and index 40 becomes 23. With the
    // quantizer fixed, this is how a case selects the index that the tests later look for in the
    // frame header.
    c.maxQuantizer = 63 - s.quantizerIndex;
    c.optimalBufferSeconds = 0;
    c.autoKeyframe = 1;
    c.maxKeySpacing = s.keySpacing;
    return c;
}

// The sizes are compared first, so that memcmp gets a length that holds for both frames.
bool SameFrame(const YuvFrame& a, const YuvFrame& b) {
    return a.frameSize == b.frameSize &&
           std::memcmp(a.buffer.data(), b.buffer.data(), a.frameSize) == 0;
}

// Holds one entry per frame in coding order. A stream that stops early leaves the vectors short,
// so comparing them with a full list of expected values fails too.
struct StreamFlags {
    std::vector<bool> keys;
    std::vector<bool> huffman;  // Huffman-coded tokens
};

// Encodes the stream and decodes every frame; returns what the decoder saw of each frame.
StreamFlags CodeStream(const StreamCase& s) {
    // Attaches the case's description to failures reported below. The function returns a value,
    // which rules out the ASSERT macros, so checks that the rest depends on are an EXPECT followed
    // by an explicit return.
    SCOPED_TRACE(Describe(s));
    StreamFlags flags;
    std::vector<bool>& keys = flags.keys;
    const EncoderRoutineSet& routines = PlainEncoderRoutineSet();
    ConfigureStatus configured{};
    // ConfigOf passes no file name, so the statistics, one row per frame, have to be in place
    // before CreateEncoder runs.
    if (s.mode == static_cast<int>(EncoderMode::kTwoPassSecond)) {
        // A second pass opens a first pass's files.
        EXPECT_TRUE(kz9test::WritePassFiles("firstpass.fpf", kz9test::UniformPassRows(s.frames)));
    }
    EncoderInstancePtr encoder = CreateEncoder(ConfigOf(s), routines.codec, &configured);
    EXPECT_EQ(configured, ConfigureStatus::kOk);
    if (!encoder) return flags;
    // Rounds up to a multiple of 16: 180 becomes 192, 1080 becomes 1088 and 48 stays 48. Pictures,
    // decoder and output buffer must share this size.
    const int alignedWidth = (s.width + 15) & ~15;
    const int alignedHeight = (s.height + 15) & ~15;
    DecoderInstancePtr decoder =
        CreateDecoderInstance(alignedWidth, alignedHeight, PlainCodecRoutines());
    EXPECT_TRUE(decoder);
    if (!decoder) return flags;
    FrameCoder coder;
    std::vector<uint8_t> output(MaxCompressedFrameBytes(alignedWidth, alignedHeight));
    // The seed is fixed by width and quantizer index, so a failing case can be repeated exactly,
    // and cases that differ only in profile, mode or interlacing code the same pictures.
    std::mt19937 rng(static_cast<uint32_t>(s.width * 31 + s.quantizerIndex));
    // Mode 3 is expected to code at index 32 whatever the case asks for; in the other modes the
    // case's own index must come back.
    const int expectedQuantizer = s.mode == 3 ? 32 : s.quantizerIndex;
    for (int frame = 0; frame < s.frames; ++frame) {
        SCOPED_TRACE(frame);
        const Picture picture = MakePicture(s.content, frame, alignedWidth, alignedHeight, rng);
        const EncodeFrameResult r =
            EncodeFrame(*encoder, coder, routines, picture.descriptor, output);
        EXPECT_EQ(r.status, EncodeFrameStatus::kOk);
        // Without a coded frame there is nothing to decode, and the two sides could no longer be
        // compared.
        if (r.status != EncodeFrameStatus::kOk) return flags;
        EXPECT_EQ(r.quantizerIndex, expectedQuantizer);
        keys.push_back(r.keyFrame);
        const DecodeStatus status = DecodeFrame(*decoder, output.data(), r.bytes);
        EXPECT_EQ(status, DecodeStatus::kDecoded);
        // The header marks a key frame with 0 and an inter frame with 1.
        EXPECT_EQ(decoder->header.frameType, r.keyFrame ? 0 : 1);
        EXPECT_EQ(decoder->header.quantizerIndex, expectedQuantizer);
        flags.huffman.push_back(decoder->header.huffmanTokens != 0);
        // The encoder keeps its reconstruction in a DecoderInstance as well, so the buffers have
        // the same layout and can be compared whole.
        const DecoderInstance& reconstruction = *encoder->reconstruction;
        EXPECT_TRUE(SameFrame(reconstruction.lastFrame, decoder->lastFrame)) << "last frame";
        EXPECT_TRUE(SameFrame(reconstruction.goldenFrame, decoder->goldenFrame)) << "golden";
        // Stops at the first difference, since later frames predict from it and would only repeat
        // the failure. HasFailure covers the whole running test, so once one case has failed,
        // later cases in that test end after their first frame.
        if (::testing::Test::HasFailure()) return flags;
    }
    return flags;
}

TEST(EncodeFrameTest, ReconstructionIsTheDecodersAcrossProfilesModesAndQuantizers) {
    const Content contents[] = {Content::kFlat,        Content::kNoise,    Content::kMovingGradient,
                                Content::kFastTexture, Content::kSceneCut, Content::kStatic};
    for (int profile : {0, 3})
        for (bool interlaced : {false, true})
            for (int q : {0, 23, 47, 63})
                for (Content content : contents) {
                    StreamCase s;
                    s.profile = profile;
                    s.interlaced = interlaced;
                    s.quantizerIndex = q;
                    s.content = content;
                    // Spreads the modes over the grid instead of adding another loop: at index 0,
                    // kMovingGradient (value 2) runs in mode 2. The mode does not depend on
                    // profile or interlacing, so those four combinations use the same one.
                    s.mode = (q + static_cast<int>(content)) % kEncoderModeCount;
                    (void)CodeStream(s);
                }
}

struct Size {
    int width, height, frames;
    bool interlaced;
};

// Codes every size in every given mode and derives the remaining settings from the two. Even modes
// use profile 0 and odd modes profile 3, so the caller's choice of mode also picks the profile.
void CodeSizes(std::span<const Size> sizes, std::span<const int> modes,
               Content bigContent = Content::kMovingGradient) {
    for (const Size& size : sizes)
        for (int mode : modes) {
            const bool big = size.width >= 720;
            StreamCase s;
            s.width = size.width;
            s.height = size.height;
            s.frames = size.frames;
            s.interlaced = size.interlaced;
            s.mode = mode;
            s.profile = mode % 2 == 0 ? 0 : 3;
            // Small pictures get index 10 in mode 0 up to 58 in mode 4, within the index range of
            // 0 to 63; a mode above 4 would leave it.
            s.quantizerIndex = big ? 30 : 10 + 12 * mode;
            s.content = big ? bigContent : Content::kFastTexture;
            (void)CodeStream(s);
        }
}

TEST(EncodeFrameTest, EveryModeAndSizeStaysInStep) {
    // 16x16 is a single macroblock without neighbours, and 180x140 is not a multiple of 16 and is
    // coded as 192x144. Four frames with the default interval give a key frame, two inter frames
    // and another key frame.
    const Size sizes[] = {
        {16, 16, 4, false}, {48, 32, 4, false}, {176, 144, 4, false}, {180, 140, 4, false}};
    const int modes[] = {0, 1, 2, 3, 4};
    CodeSizes(sizes, modes);
}

// The big pictures once each, with two frames: a key frame and an inter frame.
TEST(EncodeFrameTest, InterlacedStandardDefinitionStaysInStep) {
    const Size sizes[] = {{720, 480, 2, true}};
    // Mode 1 is odd, so CodeSizes pairs the interlaced picture with profile 3.
    const int good[] = {1};
    CodeSizes(sizes, good);
}

TEST(EncodeFrameTest, HighDefinitionStaysInStep) {
    // A still texture: a large key frame (partition offsets far from the first bytes), and an
    // inter frame whose search ends early, so that the sanitizers' build stays quick.
    const Size sizes[] = {{1920, 1080, 2, false}};
    // Mode 0 brings profile 0, and the height of 1080 is coded as 1088.
    const int realtime[] = {0};
    CodeSizes(sizes, realtime, Content::kStatic);
}

TEST(EncodeFrameTest, KeyFramesComeFirstAndAtTheInterval) {
    StreamCase s;
    s.frames = 7;
    s.keySpacing = 3;
    // The interval counts from one key frame to the next, so a spacing of 3 puts them at frames 0,
    // 3 and 6 with two inter frames between.
    EXPECT_EQ(CodeStream(s).keys,
              (std::vector<bool>{true, false, false, true, false, false, true}));
}

TEST(EncodeFrameTest, LargeSimpleProfileFramesCodeTheirTokensWithHuffmanCodes) {
    StreamCase s;
    s.width = 176;
    s.height = 144;
    s.frames = 3;
    s.quantizerIndex = 63;
    s.content = Content::kNoise;
    for (int profile : {0, 3}) {
        s.profile = profile;
        const StreamFlags flags = CodeStream(s);
        // All three frames must agree, the key frame as well as the inter frames: Huffman codes in
        // profile 0, none in profile 3.
        EXPECT_EQ(flags.huffman, std::vector<bool>(3, profile == 0)) << profile;
    }
    // The counterpart: flat content at index 0 leaves few tokens, and the same profile must then
    // do without Huffman codes. The profile alone does not decide it.
    s.profile = 0;
    s.quantizerIndex = 0;
    s.content = Content::kFlat;
    EXPECT_EQ(CodeStream(s).huffman, std::vector<bool>(3, false));
}

TEST(EncodeFrameTest, RequestedKeyAndGoldenFramesStayInStep) {
    StreamCase s;
    // Keeps the interval out of the way, so that a key frame after the first can only come from
    // the request.
    s.keySpacing = 1000;
    const EncoderRoutineSet& routines = PlainEncoderRoutineSet();
    EncoderInstancePtr encoder = CreateEncoder(ConfigOf(s), routines.codec);
    ASSERT_TRUE(encoder);
    DecoderInstancePtr decoder = CreateDecoderInstance(48, 32, PlainCodecRoutines());
    ASSERT_TRUE(decoder);
    FrameCoder coder;
    std::vector<uint8_t> output(MaxCompressedFrameBytes(48, 32));
    std::mt19937 rng(5);
    for (int frame = 0; frame < 6; ++frame) {
        // Set once and not cleared here. Frame 3 is expected to be an inter frame again, so the
        // encoder has to use the request up; the same holds for the golden request at frame 4,
        // checked against frame 5.
        if (frame == 2) encoder->keys.keyFrameRequest = 1;
        if (frame == 4) encoder->golden.goldenRefreshRequest = 1;
        if (frame == 5) encoder->speed.modeDecisionFlag = 1;
        const Picture p = MakePicture(Content::kFastTexture, frame, 48, 32, rng);
        const EncodeFrameResult r = EncodeFrame(*encoder, coder, routines, p.descriptor, output);
        ASSERT_EQ(r.status, EncodeFrameStatus::kOk);
        EXPECT_EQ(r.keyFrame, frame == 0 || frame == 2) << frame;
        ASSERT_EQ(DecodeFrame(*decoder, output.data(), r.bytes), DecodeStatus::kDecoded);
        // Also covers the key frames at 0 and 2, whose header must leave this field at zero.
        EXPECT_EQ(decoder->header.goldenRefresh != 0, frame == 4) << frame;
        if (frame == 5) {
            // No last-frame modes: every macroblock intra or from the golden frame.
            for (int mb = 0; mb < 6; ++mb) {
                const CodingMode m =
                    decoder->macroblockModes[MacroblockIndex(*decoder, mb / 3, mb % 3)];
                EXPECT_TRUE(m == CodingMode::Intra || m == CodingMode::InterNoVectorGolden ||
                            m == CodingMode::InterNewVectorGolden ||
                            m == CodingMode::InterNearestGolden ||
                            m == CodingMode::InterNearGolden);
            }
        }
        EXPECT_TRUE(SameFrame(encoder->reconstruction->lastFrame, decoder->lastFrame)) << frame;
        EXPECT_TRUE(SameFrame(encoder->reconstruction->goldenFrame, decoder->goldenFrame)) << frame;
    }
}

TEST(EncodeFrameTest, MovingContentUsesVectorsAndCodesSmallerThanKeyFrames) {
    // A decision that never found motion would still stay in step; this shows the search works.
    StreamCase s;
    s.width = 176;
    s.height = 144;
    // Makes frame 3 an inter frame; with the default interval it would be a key frame and the size
    // comparison at the end would mean nothing.
    s.keySpacing = 1000;
    const EncoderRoutineSet& routines = PlainEncoderRoutineSet();
    EncoderInstancePtr encoder = CreateEncoder(ConfigOf(s), routines.codec);
    ASSERT_TRUE(encoder);
    FrameCoder coder;
    std::vector<uint8_t> output(MaxCompressedFrameBytes(176, 144));
    std::mt19937 rng(9);
    std::vector<uint32_t> sizes;
    for (int frame = 0; frame < 4; ++frame) {
        const Picture p = MakePicture(Content::kMovingGradient, frame, 176, 144, rng);
        const EncodeFrameResult r = EncodeFrame(*encoder, coder, routines, p.descriptor, output);
        ASSERT_EQ(r.status, EncodeFrameStatus::kOk);
        sizes.push_back(r.bytes);
    }
    // Counts any use of a vector rather than a particular one, because several fit: luma is 2x + y
    // plus 6 per frame, so three samples across and six samples down match the previous frame
    // equally well.
    int withVector = 0;
    for (const MacroblockDecision& d : coder.decisions)
        withVector +=
            d.mode == CodingMode::InterNewVectorLast || d.mode == CodingMode::InterNearestLast;
    EXPECT_GT(withVector, 0);
    EXPECT_LT(sizes[3], sizes[0]);
}

// A rate control that steps the index down by 8 while a pass is over its target.
struct SteppingRateControl {
    int32_t index = 0;
    int calls = 0;
    // Has the plain function signature the callback needs, so the object comes in through context,
    // which must point to a SteppingRateControl. Starting at 60, passes over the target give 52,
    // 44, 36 and so on, down to 0 at the lowest; a pass exactly on target leaves the index as it
    // is.
    static int32_t Choose(void* context, uint32_t passBits, int64_t targetBits) {
        auto& self = *static_cast<SteppingRateControl*>(context);
        ++self.calls;
        if (passBits > targetBits) self.index = std::max(0, self.index - 8);
        return self.index;
    }
};

TEST(EncodeFrameTest, RecodedFramesMoveTheQuantizerAndStayInStep) {
    StreamCase s;
    s.width = 176;
    s.height = 144;
    s.quantizerIndex = 7;  // the worst quantizer, the loop's lower bound
    s.keySpacing = 1000;
    const EncoderRoutineSet& routines = PlainEncoderRoutineSet();
    EncoderInstancePtr encoder = CreateEncoder(ConfigOf(s), routines.codec);
    ASSERT_TRUE(encoder);
    // Overrides the index after creation. The configured index of 7 remains as the bound, which
    // leaves the loop room to move from 60 downwards.
    encoder->rate.fixedQuantizerIndex = 60;  // where every frame starts
    DecoderInstancePtr decoder = CreateDecoderInstance(176, 144, PlainCodecRoutines());
    ASSERT_TRUE(decoder);
    FrameCoder coder;
    std::vector<uint8_t> output(MaxCompressedFrameBytes(176, 144));
    std::mt19937 rng(21);
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        // Made anew for every frame, so the call count belongs to this frame alone and the index
        // starts at 60 like the encoder's own.
        SteppingRateControl rate;
        rate.index = 60;
        RecodeSettings recode;
        recode.window.targetBits = 20000;
        recode.window.upperQuantizer = 63;
        // Keeps a plain pointer to rate, which therefore has to live until EncodeFrame returns.
        recode.control = {&SteppingRateControl::Choose, &rate};
        const Picture p = MakePicture(Content::kNoise, frame, 176, 144, rng);
        const EncodeFrameResult r =
            EncodeFrame(*encoder, coder, routines, p.descriptor, output, &recode);
        ASSERT_EQ(r.status, EncodeFrameStatus::kOk);
        // Noise at index 60 takes far more than the target: the loop must have moved down.
        EXPECT_GT(rate.calls, 0);
        EXPECT_LT(r.quantizerIndex, 60);
        ASSERT_EQ(DecodeFrame(*decoder, output.data(), r.bytes), DecodeStatus::kDecoded);
        // The header must carry the index of the pass that was kept, not the one the frame started
        // with.
        EXPECT_EQ(decoder->header.quantizerIndex, r.quantizerIndex);
        // Passes that were thrown away must leave no trace in the reconstruction, or it would
        // differ from the decoder's here.
        EXPECT_TRUE(SameFrame(encoder->reconstruction->lastFrame, decoder->lastFrame));
        EXPECT_TRUE(SameFrame(encoder->reconstruction->goldenFrame, decoder->goldenFrame));
    }
}

TEST(EncodeFrameTest, EveryRoutineTierCodesTheSameFrames) {
    EncoderRoutineSet machine{};
    // Which routines the second tier exercises depends on the machine that runs the test.
    InitEncoderRoutineSet(machine, DetectMachineSelection());
    for (int profile : {0, 3}) {
        StreamCase s;
        s.width = 176;
        s.height = 144;
        s.profile = profile;
        s.interlaced = profile != 0;
        std::vector<std::vector<uint8_t>> streams[2];
        for (int tier = 0; tier < 2; ++tier) {
            const EncoderRoutineSet& routines = tier == 0 ? PlainEncoderRoutineSet() : machine;
            EncoderInstancePtr encoder = CreateEncoder(ConfigOf(s), routines.codec);
            ASSERT_TRUE(encoder);
            FrameCoder coder;
            std::vector<uint8_t> output(MaxCompressedFrameBytes(176, 144));
            // Both tiers start from the same seed and so code identical pictures; a difference
            // between the streams can then only come from the routines.
            std::mt19937 rng(2);
            for (int frame = 0; frame < 4; ++frame) {
                const Picture p = MakePicture(Content::kFastTexture, frame, 176, 144, rng);
                const EncodeFrameResult r =
                    EncodeFrame(*encoder, coder, routines, p.descriptor, output);
                ASSERT_EQ(r.status, EncodeFrameStatus::kOk);
                // Copies just the bytes of this frame, since the rest of the buffer may hold
                // remains of an earlier, longer one.
                streams[tier].emplace_back(output.begin(), output.begin() + r.bytes);
            }
        }
        EXPECT_EQ(streams[0], streams[1]) << profile;
    }
}

TEST(EncodeFrameTest, RefusesPicturesOfAnotherSizeAndNeverWritesPastTheOutput) {
    StreamCase s;
    const EncoderRoutineSet& routines = PlainEncoderRoutineSet();
    EncoderInstancePtr encoder = CreateEncoder(ConfigOf(s), routines.codec);
    ASSERT_TRUE(encoder);
    FrameCoder coder;
    std::mt19937 rng(3);
    // Sixteen samples wider than the 48x32 encoder expects.
    const Picture wrong = MakePicture(Content::kNoise, 0, 64, 32, rng);
    std::vector<uint8_t> output(MaxCompressedFrameBytes(48, 32));
    EXPECT_EQ(EncodeFrame(*encoder, coder, routines, wrong.descriptor, output).status,
              EncodeFrameStatus::kPictureSize);
    // A noise key frame into buffers too small: refused without a byte past the end, and the
    // stream goes on with a key frame that decodes.
    const Picture noise = MakePicture(Content::kNoise, 0, 48, 32, rng);
    for (size_t capacity : {size_t{0}, size_t{3}, size_t{40}, size_t{200}}) {
        // The 16 bytes past the capacity are filled with a known value and kept out of the span,
        // so a write past the end shows up as a changed byte. They also give the capacity of 0 a
        // real address to pass.
        std::vector<uint8_t> small(capacity + 16, 0xA5);
        const EncodeFrameResult r = EncodeFrame(*encoder, coder, routines, noise.descriptor,
                                                std::span(small.data(), capacity));
        EXPECT_EQ(r.status, EncodeFrameStatus::kOutputFull) << capacity;
        for (size_t i = capacity; i < small.size(); ++i) ASSERT_EQ(small[i], 0xA5) << capacity;
    }
    // Created only now, so it sees none of the refused attempts and can start only from a key
    // frame.
    DecoderInstancePtr decoder = CreateDecoderInstance(48, 32, PlainCodecRoutines());
    ASSERT_TRUE(decoder);
    for (int frame = 0; frame < 2; ++frame) {
        const Picture p = MakePicture(Content::kNoise, frame, 48, 32, rng);
        const EncodeFrameResult r = EncodeFrame(*encoder, coder, routines, p.descriptor, output);
        ASSERT_EQ(r.status, EncodeFrameStatus::kOk);
        // Five calls have failed before this loop, yet its first frame must be a key frame: a
        // refused frame may not count as the start of the stream.
        EXPECT_EQ(r.keyFrame, frame == 0);
        ASSERT_EQ(DecodeFrame(*decoder, output.data(), r.bytes), DecodeStatus::kDecoded);
        EXPECT_TRUE(SameFrame(encoder->reconstruction->lastFrame, decoder->lastFrame));
    }
}

}  // namespace
}  // namespace kz9
