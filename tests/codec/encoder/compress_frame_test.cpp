#include "encoder/compress_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "decoder/codec_routines.h"
#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "decoder/token_tables.h"
#include "dsp/processor.h"
#include "encoder/encoder_config.h"
#include "encoder/encoder_control.h"
#include "encoder/encoder_instance.h"
#include "encoder/encoder_routine_set.h"
#include "encoder/encoder_state.h"
#include "encoder/quantizer_boost_tables.h"
#include "encoder/scan_order_builder.h"

// The frame driver. Zero drift above all: after every coded frame the encoder's reconstruction
// (last and golden frame, borders included) is byte for byte what a fresh decoder makes of the
// bytes written, whatever the driver decided (key frames, golden refreshes, drops, resampled
// sizes). Then the decisions themselves: skips, drops, key frames, quantizer boosts, scans.

namespace kz9 {
namespace {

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

uint8_t Sample(Content content, int frame, int plane, int x, int y, uint32_t noise) {
    const int n = static_cast<int>(noise % 17) - 8;
    switch (content) {
        case Content::kFlat:
            return static_cast<uint8_t>(plane == 0 ? 90 : 128 + 20 * plane - 30);
        case Content::kNoise:
            return static_cast<uint8_t>(noise >> 8);
        case Content::kMovingGradient:
            return static_cast<uint8_t>((x + 3 * frame) * 2 + y + 40 * plane + n / 4);
        case Content::kFastTexture: {
            // Eleven pixels a frame to the right and seven down: blocks leave the picture.
            const int u = x - 11 * frame, v = y - 7 * frame;
            return static_cast<uint8_t>(((u >> 2) ^ (v >> 2)) * 29 + 60 * plane + n);
        }
        case Content::kSceneCut:
            if (frame < 2) return static_cast<uint8_t>(x * 3 + y + n + 20 * plane);
            return static_cast<uint8_t>(((x * y) >> 3) + 90 * plane - n);
        case Content::kStatic:
            return static_cast<uint8_t>(((x >> 3) * 37 + (y >> 3) * 11) ^ (plane * 55));
    }
    return 0;
}

// A picture of the aligned size, row 0 the bottom row, as the input conversion delivers it.
struct Picture {
    std::vector<uint8_t> y, u, v;
    PictureDescriptor descriptor;
};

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
    p.descriptor = {width, height, width, cw, ch, cw, p.y.data(), p.u.data(), p.v.data()};
    return p;
}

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

EncoderConfig ConfigOf(const StreamCase& s) {
    EncoderConfig c;
    c.frameWidth = s.width;
    c.frameHeight = s.height;
    c.profile = s.profile;
    c.interlaced = s.interlaced ? 1 : 0;
    c.mode = s.mode;
    c.fixedQuantizer = 1;
    c.maxQuantizer = 63 - s.quantizerIndex;
    c.optimalBufferSeconds = 0;
    c.autoKeyframe = 1;
    c.maxKeySpacing = s.keySpacing;
    return c;
}

bool SameFrame(const YuvFrame& a, const YuvFrame& b) {
    return a.frameSize == b.frameSize &&
           std::memcmp(a.buffer.data(), b.buffer.data(), a.frameSize) == 0;
}

struct StreamFlags {
    std::vector<bool> keys;
    std::vector<bool> huffman;  // Huffman-coded tokens
};

// Encodes the stream and decodes every frame; returns what the decoder saw of each frame.
StreamFlags CodeStream(const StreamCase& s) {
    SCOPED_TRACE(Describe(s));
    StreamFlags flags;
    std::vector<bool>& keys = flags.keys;
    const EncoderRoutineSet& routines = PlainEncoderRoutineSet();
    ConfigureStatus configured{};
    EncoderInstancePtr encoder = CreateEncoder(ConfigOf(s), routines.codec, &configured);
    EXPECT_EQ(configured, ConfigureStatus::kOk);
    if (!encoder) return flags;
    const int alignedWidth = (s.width + 15) & ~15;
    const int alignedHeight = (s.height + 15) & ~15;
    DecoderInstancePtr decoder =
        CreateDecoderInstance(alignedWidth, alignedHeight, PlainCodecRoutines());
    EXPECT_TRUE(decoder);
    if (!decoder) return flags;
    FrameCoder coder;
    std::vector<uint8_t> output(MaxCompressedFrameBytes(alignedWidth, alignedHeight));
    std::mt19937 rng(static_cast<uint32_t>(s.width * 31 + s.quantizerIndex));
    const int fixed = s.mode == 3 ? 32 : s.quantizerIndex;
    for (int frame = 0; frame < s.frames; ++frame) {
        SCOPED_TRACE(frame);
        const Picture picture = MakePicture(s.content, frame, alignedWidth, alignedHeight, rng);
        const CompressFrameResult r =
            CompressFrame(*encoder, coder, routines, picture.descriptor, output, false);
        EXPECT_EQ(r.status, CompressFrameStatus::kOk);
        if (r.status != CompressFrameStatus::kOk) return flags;
        keys.push_back(r.keyFrame);
        const DecodeStatus status = DecodeFrame(*decoder, output.data(), r.bytes);
        EXPECT_EQ(status, DecodeStatus::kDecoded);
        EXPECT_EQ(decoder->header.frameType, r.keyFrame ? 0 : 1);
        EXPECT_EQ(decoder->header.quantizerIndex, r.quantizerIndex);
        // The fixed quantizer, boosted for key frames (by half at the key spacing) and for the
        // golden refreshes of a first pass.
        const int keyBoost = kKeyFrameQuantizerBoost[static_cast<size_t>(fixed)];
        if (r.keyFrame) {
            EXPECT_TRUE(r.quantizerIndex == fixed + keyBoost ||
                        r.quantizerIndex == fixed + keyBoost / 2)
                << r.quantizerIndex;
        } else if (decoder->header.goldenRefresh != 0 && s.mode == 3) {
            EXPECT_EQ(r.quantizerIndex, fixed + kGoldenQuantizerBoost[static_cast<size_t>(fixed)]);
        } else {
            EXPECT_EQ(r.quantizerIndex, fixed);
        }
        flags.huffman.push_back(decoder->header.huffmanTokens != 0);
        const DecoderInstance& reconstruction = *encoder->reconstruction;
        EXPECT_TRUE(SameFrame(reconstruction.lastFrame, decoder->lastFrame)) << "last frame";
        EXPECT_TRUE(SameFrame(reconstruction.goldenFrame, decoder->goldenFrame)) << "golden";
        if (::testing::Test::HasFailure()) return flags;
    }
    return flags;
}

TEST(CompressFrameTest, ReconstructionIsTheDecodersAcrossProfilesModesAndQuantizers) {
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
                    s.mode = (q + static_cast<int>(content)) % kEncoderModeCount;
                    (void)CodeStream(s);
                }
}

struct Size {
    int width, height, frames;
    bool interlaced;
};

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
            s.quantizerIndex = big ? 30 : 10 + 12 * mode;
            s.content = big ? bigContent : Content::kFastTexture;
            (void)CodeStream(s);
        }
}

TEST(CompressFrameTest, EveryModeAndSizeStaysInStep) {
    const Size sizes[] = {
        {16, 16, 4, false}, {48, 32, 4, false}, {176, 144, 4, false}, {180, 140, 4, false}};
    const int modes[] = {0, 1, 2, 3, 4};
    CodeSizes(sizes, modes);
}

// The big pictures once each, with two frames: a key frame and an inter frame.
TEST(CompressFrameTest, InterlacedStandardDefinitionStaysInStep) {
    const Size sizes[] = {{720, 480, 2, true}};
    const int good[] = {1};
    CodeSizes(sizes, good);
}

TEST(CompressFrameTest, HighDefinitionStaysInStep) {
    // A still texture: a large key frame (partition offsets far from the first bytes), and an
    // inter frame whose search ends early, so that the sanitizers' build stays quick.
    const Size sizes[] = {{1920, 1080, 2, false}};
    const int realtime[] = {0};
    CodeSizes(sizes, realtime, Content::kStatic);
}

TEST(CompressFrameTest, KeyFramesComeFirstAndAtTheInterval) {
    StreamCase s;
    s.frames = 7;
    s.keySpacing = 3;
    EXPECT_EQ(CodeStream(s).keys,
              (std::vector<bool>{true, false, false, true, false, false, true}));
}

TEST(CompressFrameTest, LargeSimpleProfileFramesCodeTheirTokensWithHuffmanCodes) {
    StreamCase s;
    s.width = 176;
    s.height = 144;
    s.frames = 3;
    s.quantizerIndex = 63;
    s.content = Content::kNoise;
    for (int profile : {0, 3}) {
        s.profile = profile;
        const StreamFlags flags = CodeStream(s);
        EXPECT_EQ(flags.huffman, std::vector<bool>(3, profile == 0)) << profile;
    }
    s.profile = 0;
    s.quantizerIndex = 0;
    s.content = Content::kFlat;
    EXPECT_EQ(CodeStream(s).huffman, std::vector<bool>(3, false));
}

TEST(CompressFrameTest, RequestedKeyAndGoldenFramesStayInStep) {
    StreamCase s;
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
        if (frame == 2) encoder->keys.keyFrameRequest = 1;
        if (frame == 4) encoder->golden.goldenRefreshRequest = 1;
        if (frame == 5) encoder->speed.modeDecisionFlag = 1;
        const Picture p = MakePicture(Content::kFastTexture, frame, 48, 32, rng);
        const CompressFrameResult r =
            CompressFrame(*encoder, coder, routines, p.descriptor, output, false);
        ASSERT_EQ(r.status, CompressFrameStatus::kOk);
        EXPECT_EQ(r.keyFrame, frame == 0 || frame == 2) << frame;
        ASSERT_EQ(DecodeFrame(*decoder, output.data(), r.bytes), DecodeStatus::kDecoded);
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

TEST(CompressFrameTest, MovingContentUsesVectorsAndCodesSmallerThanKeyFrames) {
    // A decision that never found motion would still stay in step; this shows the search works.
    StreamCase s;
    s.width = 176;
    s.height = 144;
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
        const CompressFrameResult r =
            CompressFrame(*encoder, coder, routines, p.descriptor, output, false);
        ASSERT_EQ(r.status, CompressFrameStatus::kOk);
        sizes.push_back(r.bytes);
    }
    int withVector = 0;
    for (const MacroblockDecision& d : coder.decisions)
        withVector +=
            d.mode == CodingMode::InterNewVectorLast || d.mode == CodingMode::InterNearestLast;
    EXPECT_GT(withVector, 0);
    EXPECT_LT(sizes[3], sizes[0]);
}

// Rate control chooses the index from the data rate, and the re-code loop moves it until the
// frame fits: noise at a tight rate codes coarser and smaller than at a generous one, and every
// re-coded frame stays in step.
TEST(CompressFrameTest, RecodedFramesFollowTheDataRateAndStayInStep) {
    std::vector<uint32_t> bytes[2];
    std::vector<int32_t> indices[2];
    const int32_t rates[2] = {40, 4000};
    for (int tight = 0; tight < 2; ++tight) {
        StreamCase s;
        s.width = 176;
        s.height = 144;
        s.keySpacing = 1000;
        EncoderConfig config = ConfigOf(s);
        config.fixedQuantizer = 0;
        config.maxQuantizer = 63;
        config.minQuantizer = 0;
        config.dataRate = rates[tight];
        config.keyFrameKbits = rates[tight] / 2;
        config.frameRate = 30;
        const EncoderRoutineSet& routines = PlainEncoderRoutineSet();
        EncoderInstancePtr encoder = CreateEncoder(config, routines.codec);
        ASSERT_TRUE(encoder);
        DecoderInstancePtr decoder = CreateDecoderInstance(176, 144, PlainCodecRoutines());
        ASSERT_TRUE(decoder);
        FrameCoder coder;
        std::vector<uint8_t> output(MaxCompressedFrameBytes(176, 144));
        std::mt19937 rng(21);
        for (int frame = 0; frame < 4; ++frame) {
            SCOPED_TRACE(frame);
            const Picture p = MakePicture(Content::kNoise, frame, 176, 144, rng);
            const CompressFrameResult r =
                CompressFrame(*encoder, coder, routines, p.descriptor, output, false);
            ASSERT_EQ(r.status, CompressFrameStatus::kOk);
            ASSERT_EQ(DecodeFrame(*decoder, output.data(), r.bytes), DecodeStatus::kDecoded);
            EXPECT_EQ(decoder->header.quantizerIndex, r.quantizerIndex);
            EXPECT_TRUE(SameFrame(encoder->reconstruction->lastFrame, decoder->lastFrame));
            EXPECT_TRUE(SameFrame(encoder->reconstruction->goldenFrame, decoder->goldenFrame));
            bytes[tight].push_back(r.bytes);
            indices[tight].push_back(r.quantizerIndex);
        }
    }
    for (size_t f = 0; f < bytes[0].size(); ++f) {
        EXPECT_LT(indices[0][f], indices[1][f]) << f;
        EXPECT_LT(bytes[0][f], bytes[1][f]) << f;
    }
}

TEST(CompressFrameTest, EveryRoutineTierCodesTheSameFrames) {
    EncoderRoutineSet machine{};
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
            std::mt19937 rng(2);
            for (int frame = 0; frame < 4; ++frame) {
                const Picture p = MakePicture(Content::kFastTexture, frame, 176, 144, rng);
                const CompressFrameResult r =
                    CompressFrame(*encoder, coder, routines, p.descriptor, output, false);
                ASSERT_EQ(r.status, CompressFrameStatus::kOk);
                streams[tier].emplace_back(output.begin(), output.begin() + r.bytes);
            }
        }
        EXPECT_EQ(streams[0], streams[1]) << profile;
    }
}

TEST(CompressFrameTest, RefusesPicturesOfAnotherSizeAndNeverWritesPastTheOutput) {
    StreamCase s;
    const EncoderRoutineSet& routines = PlainEncoderRoutineSet();
    EncoderInstancePtr encoder = CreateEncoder(ConfigOf(s), routines.codec);
    ASSERT_TRUE(encoder);
    FrameCoder coder;
    std::mt19937 rng(3);
    const Picture wrong = MakePicture(Content::kNoise, 0, 64, 32, rng);
    std::vector<uint8_t> output(MaxCompressedFrameBytes(48, 32));
    EXPECT_EQ(CompressFrame(*encoder, coder, routines, wrong.descriptor, output, false).status,
              CompressFrameStatus::kPictureSize);
    // A noise key frame into buffers too small: refused without a byte past the end, and the
    // stream goes on with a key frame that decodes.
    const Picture noise = MakePicture(Content::kNoise, 0, 48, 32, rng);
    for (size_t capacity : {size_t{0}, size_t{3}, size_t{40}, size_t{200}}) {
        std::vector<uint8_t> small(capacity + 16, 0xA5);
        const CompressFrameResult r = CompressFrame(*encoder, coder, routines, noise.descriptor,
                                                    std::span(small.data(), capacity), false);
        EXPECT_EQ(r.status, CompressFrameStatus::kOutputFull) << capacity;
        for (size_t i = capacity; i < small.size(); ++i) ASSERT_EQ(small[i], 0xA5) << capacity;
    }
    DecoderInstancePtr decoder = CreateDecoderInstance(48, 32, PlainCodecRoutines());
    ASSERT_TRUE(decoder);
    for (int frame = 0; frame < 2; ++frame) {
        const Picture p = MakePicture(Content::kNoise, frame, 48, 32, rng);
        const CompressFrameResult r =
            CompressFrame(*encoder, coder, routines, p.descriptor, output, false);
        ASSERT_EQ(r.status, CompressFrameStatus::kOk);
        EXPECT_EQ(r.keyFrame, frame == 0);
        ASSERT_EQ(DecodeFrame(*decoder, output.data(), r.bytes), DecodeStatus::kDecoded);
        EXPECT_TRUE(SameFrame(encoder->reconstruction->lastFrame, decoder->lastFrame));
    }
}

}  // namespace
}  // namespace kz9

namespace kz9 {
namespace {

// An encoder and a decoder side by side: every coded frame is decoded and compared.
struct Stream {
    const EncoderRoutineSet& routines = PlainEncoderRoutineSet();
    EncoderInstancePtr encoder;
    DecoderInstancePtr decoder;
    FrameCoder coder;
    std::vector<uint8_t> output;
    int width = 0;
    int height = 0;

    explicit Stream(const EncoderConfig& config) {
        width = (config.frameWidth + 15) & ~15;
        height = (config.frameHeight + 15) & ~15;
        encoder = CreateEncoder(config, routines.codec);
        decoder = CreateDecoderInstance(width, height, PlainCodecRoutines());
        output.resize(MaxCompressedFrameBytes(width, height));
    }

    // Codes the picture; a coded frame must decode to the encoder's reconstruction.
    CompressFrameResult Code(const Picture& picture, bool keyFlag = false) {
        const CompressFrameResult r =
            CompressFrame(*encoder, coder, routines, picture.descriptor, output, keyFlag);
        EXPECT_EQ(r.status, CompressFrameStatus::kOk);
        if (r.status != CompressFrameStatus::kOk || r.bytes == 0) return r;
        EXPECT_EQ(DecodeFrame(*decoder, output.data(), r.bytes), DecodeStatus::kDecoded);
        const DecoderInstance& own = *encoder->reconstruction;
        EXPECT_EQ(decoder->width, own.width);
        EXPECT_EQ(decoder->height, own.height);
        EXPECT_EQ(decoder->header.frameType, r.keyFrame ? 0 : 1);
        EXPECT_EQ(decoder->header.quantizerIndex, r.quantizerIndex);
        EXPECT_TRUE(SameFrame(own.lastFrame, decoder->lastFrame)) << "last frame";
        EXPECT_TRUE(SameFrame(own.goldenFrame, decoder->goldenFrame)) << "golden frame";
        return r;
    }
};

EncoderConfig SmallConfig(int width, int height) {
    EncoderConfig c;
    c.frameWidth = width;
    c.frameHeight = height;
    c.frameRate = 30;
    c.keyFrameKbits = (width + height) / 5;
    c.optimalBufferSeconds = 0;
    c.fixedQuantizer = 1;
    c.maxQuantizer = 63 - 40;
    c.autoKeyframe = 1;
    c.maxKeySpacing = 1000;
    return c;
}

TEST(CompressFrameDecisionsTest, SkippedPicturesReturnNothingBeforeAnyOtherWork) {
    Stream s(SmallConfig(48, 32));
    ASSERT_TRUE(s.encoder && s.decoder);
    s.encoder->picture.skipPattern = 2;
    std::mt19937 rng(1);
    std::vector<bool> coded;
    for (int frame = 0; frame < 9; ++frame) {
        const uint64_t started = s.encoder->history.frameCounter;
        // A request on a skipped picture waits for the next coded one.
        const CompressFrameResult r =
            s.Code(MakePicture(Content::kMovingGradient, frame, 48, 32, rng), frame == 4);
        coded.push_back(r.coded);
        EXPECT_EQ(r.coded ? r.bytes > 0 : r.bytes == 0, true) << frame;
        if (!r.coded) {
            EXPECT_EQ(s.encoder->history.frameCounter, started) << frame;
            EXPECT_EQ(r.keyFrame, frame == 4) << "the caller's flag comes back";
        } else {
            EXPECT_EQ(r.keyFrame, frame == 0 || frame == 6) << frame;
        }
    }
    EXPECT_EQ(coded,
              (std::vector<bool>{true, false, false, true, false, false, true, false, false}));
}

TEST(CompressFrameDecisionsTest, DroppedFramesCountForTheAverageAndTheGoldenCountdownOnly) {
    Stream s(SmallConfig(48, 32));
    ASSERT_TRUE(s.encoder && s.decoder);
    std::mt19937 rng(2);
    for (int frame = 0; frame < 3; ++frame)
        s.Code(MakePicture(Content::kMovingGradient, frame, 48, 32, rng));
    EncoderInstance& e = *s.encoder;
    const int32_t count = e.history.interQuantizerCount;
    const int32_t countdown = e.golden.goldenCountdown;
    const int32_t sinceKey = e.keys.framesSinceKey;
    ASSERT_GT(countdown, 0);
    e.drops.dropThisFrame = 1;
    const CompressFrameResult r = s.Code(MakePicture(Content::kMovingGradient, 3, 48, 32, rng));
    EXPECT_FALSE(r.coded);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(e.history.interQuantizerCount, count + 1);
    EXPECT_EQ(e.golden.goldenCountdown, countdown - 1);
    EXPECT_EQ(e.keys.framesSinceKey, sinceKey);
    EXPECT_EQ(e.drops.consecutiveDrops, 1);
    // The next picture is coded against the frame before the drop.
    const CompressFrameResult next = s.Code(MakePicture(Content::kMovingGradient, 4, 48, 32, rng));
    EXPECT_TRUE(next.coded);
    EXPECT_EQ(e.keys.framesSinceKey, sinceKey + 1);
    EXPECT_EQ(e.drops.consecutiveDrops, 0);
}

TEST(CompressFrameDecisionsTest, KeyFramesComeFromTheSpacingAndScenesOnlyWithAutomaticKeys) {
    for (int automatic : {0, 1}) {
        SCOPED_TRACE(automatic);
        EncoderConfig c = SmallConfig(64, 48);
        c.autoKeyframe = automatic;
        c.maxKeySpacing = 4;
        c.minKeySpacing = 1;
        Stream s(c);
        ASSERT_TRUE(s.encoder && s.decoder);
        std::mt19937 rng(3);
        std::vector<int> keys;
        for (int frame = 0; frame < 12; ++frame) {
            // Scene cuts (frame 2 on) and a host request at frame 9.
            const CompressFrameResult r =
                s.Code(MakePicture(Content::kSceneCut, frame, 64, 48, rng), frame == 9);
            if (r.keyFrame) keys.push_back(frame);
        }
        if (automatic == 0) {
            EXPECT_EQ(keys, (std::vector<int>{0, 9}));
        } else {
            // Every fourth frame at the latest.
            EXPECT_GE(keys.size(), 3u);
            for (size_t k = 1; k < keys.size(); ++k) EXPECT_LE(keys[k] - keys[k - 1], 4);
        }
    }
}

TEST(CompressFrameDecisionsTest, AKeyFrameAtTheSpacingHasHalfTheQuantizerBoost) {
    EncoderConfig c = SmallConfig(48, 32);
    c.fixedQuantizer = 0;
    c.maxQuantizer = 56;
    c.maxKeySpacing = 3;
    Stream s(c);
    ASSERT_TRUE(s.encoder && s.decoder);
    std::mt19937 rng(4);
    constexpr int32_t kAverage = 30;
    const int32_t boost = kKeyFrameQuantizerBoost[kAverage];
    for (int frame = 0; frame < 6; ++frame) {
        SCOPED_TRACE(frame);
        if (frame == 3 || frame == 4) s.encoder->reconstruction->averageQuantizer = kAverage;
        // Frame 3 is due to the spacing; frame 4 is asked for.
        const CompressFrameResult r =
            s.Code(MakePicture(Content::kMovingGradient, frame, 48, 32, rng), frame == 4);
        EXPECT_EQ(r.keyFrame, frame == 0 || frame == 3 || frame == 4);
        if (frame == 3) {
            EXPECT_EQ(r.quantizerIndex, kAverage + boost / 2);
        } else if (frame == 4) {
            EXPECT_EQ(r.quantizerIndex, kAverage + boost);
        }
    }
}

// A frame far over its window at the lower bound lowers that bound, one index per 6 % of
// overshoot down to the worst quantizer, also when the quantizer is fixed and the frame is coded
// once: the bound decides how the correction factor learns and travels in the state record.
TEST(CompressFrameRecodeTest, AnOvershootAtTheLowerBoundLowersItUnderAFixedQuantizerToo) {
    EncoderConfig c = SmallConfig(48, 32);
    c.maxQuantizer = 63 - 20;  // worst index 20
    c.optimalBufferSeconds = 1;
    c.dataRate = 64;
    Stream s(c);
    ASSERT_TRUE(s.encoder && s.decoder);
    EncoderInstance& e = *s.encoder;
    ControlEncoder(e, static_cast<int32_t>(ControlCode::kFixedQuantizer), 63 - 40);
    std::mt19937 rng(5);
    for (int frame = 0; frame < 2; ++frame)
        s.Code(MakePicture(Content::kNoise, frame, 48, 32, rng));
    // A full buffer puts the bound at the inter average; a tiny budget makes any frame overshoot.
    e.history.interQuantizerAverage = 40;
    e.buffer.bufferLevel = e.buffer.rawBufferLevel = e.buffer.optimalLevel;
    e.rate.interFrameBudget = 8;
    const CompressFrameResult r = s.Code(MakePicture(Content::kNoise, 2, 48, 32, rng));
    ASSERT_TRUE(r.coded);
    EXPECT_FALSE(r.keyFrame);
    EXPECT_EQ(r.quantizerIndex, 40);
    EXPECT_EQ(e.rate.activeLowerQuantizer, 20);
}

// The index a rejected pass is held at goes through the quantizer rules like any other: a key
// frame outside a second pass stays within 20..60 even when the bound it started at was lowered.
TEST(CompressFrameRecodeTest, AKeyFrameHeldAfterAnOvershootKeepsItsLowestIndex) {
    EncoderConfig c = SmallConfig(48, 32);
    c.fixedQuantizer = 0;
    c.maxQuantizer = 56;  // worst index 7
    c.keyFrameKbits = 1;
    Stream s(c);
    ASSERT_TRUE(s.encoder && s.decoder);
    EncoderInstance& e = *s.encoder;
    // A restored state whose lower bound is the lowest key-frame index.
    std::array<uint8_t, EncoderStateRecord::kSize> record{};
    ASSERT_EQ(GetEncoderState(e, record), EncoderStateRecord::kSize);
    record[EncoderStateRecord::kActiveLowerQuantizerOffset] = 20;
    SetEncoderState(e, record);
    ASSERT_EQ(e.rate.activeLowerQuantizer, 20);
    std::mt19937 rng(6);
    const CompressFrameResult r = s.Code(MakePicture(Content::kNoise, 0, 48, 32, rng));
    ASSERT_TRUE(r.coded);
    EXPECT_TRUE(r.keyFrame);
    EXPECT_EQ(r.quantizerIndex, 20);
    EXPECT_EQ(e.rate.activeLowerQuantizer, 7) << "the overshoot lowered the bound";
}

// The scan bands a decoder holds after each frame: the default for small progressive pictures,
// fitted to the coefficients for wide or interlaced ones.
TEST(CompressFrameDecisionsTest, OnlyWideOrInterlacedPicturesAdaptTheirScan) {
    struct Case {
        int width, height;
        bool interlaced;
        int adaptationOff;
        bool adapts;
    };
    const Case cases[] = {{176, 144, false, 0, false},
                          {464, 32, false, 0, false},
                          {480, 32, false, 0, true},
                          {480, 32, false, 1, false},
                          {176, 144, true, 0, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.width) + (k.interlaced ? " interlaced" : "") + " off " +
                     std::to_string(k.adaptationOff));
        EncoderConfig c = SmallConfig(k.width, k.height);
        c.interlaced = k.interlaced ? 1 : 0;
        c.adaptationOff = k.adaptationOff;
        c.maxQuantizer = 63 - 50;
        Stream s(c);
        ASSERT_TRUE(s.encoder && s.decoder);
        std::mt19937 rng(5);
        const ScanTable& defaults = k.interlaced ? kInterlacedScanBands : kProgressiveScanBands;
        bool adapted = false;
        for (int frame = 0; frame < 4; ++frame) {
            s.Code(MakePicture(Content::kFastTexture, frame, k.width, k.height, rng));
            if (HasFailure()) return;
            adapted = adapted || s.decoder->tokens.scanBands != defaults;
        }
        EXPECT_EQ(adapted, k.adapts);
    }
}

// With spatial resampling off the level still follows the buffer at key frames, but the coded
// size stays; with it on the key frame is coded smaller and the decoder follows.
TEST(CompressFrameDecisionsTest, TheResampleLevelFollowsTheBufferTheSizeOnlyWithResampling) {
    for (int resampling : {0, 1}) {
        SCOPED_TRACE(resampling);
        EncoderConfig c = SmallConfig(176, 144);
        c.optimalBufferSeconds = 5;
        c.dataRate = 2000;  // ample: the initial level is 0
        c.spatialResampling = resampling;
        Stream s(c);
        ASSERT_TRUE(s.encoder && s.decoder);
        ASSERT_EQ(s.encoder->picture.resampleLevel, 0);
        std::mt19937 rng(6);
        for (int frame = 0; frame < 4; ++frame) {
            if (frame == 2) {
                // A buffer run dry: the requested key frame resamples one level down.
                s.encoder->buffer.bufferLevel = 0;
                s.encoder->buffer.bufferAtLastKey = 0;
            }
            const CompressFrameResult r =
                s.Code(MakePicture(Content::kMovingGradient, frame, 176, 144, rng), frame == 2);
            if (HasFailure()) return;
            EXPECT_EQ(r.keyFrame, frame == 0 || frame == 2);
        }
        EXPECT_EQ(s.encoder->picture.resampleLevel, 1);
        // Level 1 codes 4/5 of the width: 141 columns, 144 with the macroblock rounding.
        EXPECT_EQ(s.decoder->width, resampling != 0 ? 144 : 176);
        EXPECT_EQ(s.decoder->height, 144);
        EXPECT_EQ(s.decoder->header.displayCols, 11);
    }
}

TEST(BuildAdaptiveScanOrderTest, PositionsGoToBandsByHowOftenTheyAreNonZero) {
    // No counts at all: every ratio ties and the positions keep their order, which is the
    // progressive default.
    PositionCounts none{};
    ScanTable bands{};
    bands[0] = 7;
    BuildAdaptiveScanOrder(none, bands);
    EXPECT_EQ(bands[0], 7) << "position 0 keeps its band";
    for (int p = 1; p < 64; ++p) EXPECT_EQ(bands[p], kProgressiveScanBands[p]) << p;

    // Position p non-zero p times in 64: the last positions come first.
    PositionCounts rising{};
    for (int p = 1; p < 64; ++p)
        rising[p] = {static_cast<uint32_t>(64 - p), static_cast<uint32_t>(p)};
    BuildAdaptiveScanOrder(rising, bands);
    EXPECT_EQ(bands[63], 0);
    for (int p : {62, 61, 60}) EXPECT_EQ(bands[p], 1) << p;
    for (int p = 54; p <= 59; ++p) EXPECT_EQ(bands[p], 2) << p;
    for (int p : {53, 52}) EXPECT_EQ(bands[p], 3) << p;
    for (int p = 1; p <= 6; ++p) EXPECT_EQ(bands[p], 15) << p;

    // Equal ratios from different counts (1 in 2 and 100 in 200) keep the lower position
    // first; a ratio that truncates to the same value ties as well.
    PositionCounts ties{};
    ties[5] = {1, 1};
    ties[3] = {100, 100};
    ties[9] = {0, 7};       // 255, first
    ties[40] = {1, 10000};  // 254
    BuildAdaptiveScanOrder(ties, bands);
    EXPECT_EQ(bands[9], 0);
    EXPECT_EQ(bands[40], 1);
    EXPECT_EQ(bands[3], 1);
    EXPECT_EQ(bands[5], 1);
    EXPECT_EQ(bands[1], 2) << "the untouched positions follow in order";
}

}  // namespace
}  // namespace kz9

namespace kz9 {
namespace {

// Texture moving a few pixels a frame in a direction that turns every 40 frames, a new texture
// every 250 frames, a little noise.
Picture MovingScene(int frame, int width, int height, std::mt19937& rng) {
    Picture p;
    const int cw = width / 2, ch = height / 2;
    p.y.resize(static_cast<size_t>(width * height));
    p.u.resize(static_cast<size_t>(cw * ch));
    p.v.resize(static_cast<size_t>(cw * ch));
    const int scene = frame / 250;
    const int turn = frame / 40;
    const int dx = (turn % 5) - 2, dy = (turn % 3) - 1;
    const auto sample = [&](int plane, int x, int y) {
        const int u = x - dx * frame - 7 * scene, v = y - dy * frame;
        const int n = static_cast<int>(rng() % 7) - 3;
        return static_cast<uint8_t>((((u >> (2 + scene % 2)) ^ (v >> 2)) * (13 + 6 * scene)) +
                                    45 * plane + n);
    };
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) p.y[static_cast<size_t>(r * width + c)] = sample(0, c, r);
    for (int r = 0; r < ch; ++r)
        for (int c = 0; c < cw; ++c) {
            p.u[static_cast<size_t>(r * cw + c)] = sample(1, c, r);
            p.v[static_cast<size_t>(r * cw + c)] = sample(2, c, r);
        }
    p.descriptor = {width, height, width, cw, ch, cw, p.y.data(), p.u.data(), p.v.data()};
    return p;
}

// Zero drift over a long run of everything the driver decides: a tight streaming buffer that
// drops frames and resamples key frames, host key frames and golden refreshes, forced ratios
// for a while, and the key frames and golden refreshes of its own.
TEST(CompressFrameDriftTest, LongRunsStayInStepThroughEveryDecision) {
    struct Case {
        int mode, profile, interlaced, frames, noise;
    };
    const Case cases[] = {{1, 0, 0, 2000, 0}, {0, 3, 1, 500, 2}, {2, 3, 0, 250, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE("mode " + std::to_string(k.mode) + " profile " + std::to_string(k.profile));
        EncoderConfig c = SmallConfig(64, 48);
        c.mode = k.mode;
        c.profile = k.profile;
        c.interlaced = k.interlaced;
        c.noiseReduction = k.noise;
        c.fixedQuantizer = 0;
        c.maxQuantizer = 56;
        c.dataRate = 24;
        c.endUsage = 0;
        c.prebufferSeconds = 1;
        c.optimalBufferSeconds = 2;
        c.maxBufferSeconds = 3;
        c.temporalResampling = 1;
        c.spatialResampling = 1;
        c.maxKeySpacing = 150;
        Stream s(c);
        ASSERT_TRUE(s.encoder && s.decoder);
        std::mt19937 rng(7);
        int drops = 0, keys = 0, goldens = 0, resampled = 0;
        for (int frame = 0; frame < k.frames; ++frame) {
            SCOPED_TRACE(frame);
            if (frame % 53 == 30) {
                ControlEncoder(*s.encoder, static_cast<int32_t>(ControlCode::kGoldenRefresh), 0);
            }
            if (frame == k.frames / 3) {
                ControlArgument ratios;
                ratios.text = "3 5 1 2";
                ControlEncoder(*s.encoder, static_cast<int32_t>(ControlCode::kForcedScaling),
                               ratios);
            }
            if (frame == 2 * k.frames / 3) s.encoder->picture.forcedRatios.inForce = 0;
            const CompressFrameResult r = s.Code(MovingScene(frame, 64, 48, rng), frame % 97 == 60);
            if (HasFailure()) return;
            drops += r.coded ? 0 : 1;
            keys += r.coded && r.keyFrame ? 1 : 0;
            goldens += r.coded && !r.keyFrame && s.decoder->header.goldenRefresh != 0 ? 1 : 0;
            resampled += r.coded && r.keyFrame && s.decoder->width < 64 ? 1 : 0;
        }
        // The run went through what it is meant to exercise.
        EXPECT_GT(drops, 0);
        EXPECT_GT(keys, k.frames / 97);
        EXPECT_GT(goldens, 0);
        EXPECT_GT(resampled, 0);
    }
}

}  // namespace
}  // namespace kz9
