// The leaky-bucket buffer model frame by frame, through the frame driver: every coded frame
// takes its bits out of both levels and puts a frame period's back in (the peak-limited level
// capped at its maximum), a dropped frame only puts them back, a picture left out by the
// initial decimation changes nothing; and over a whole run the bits written are the target's
// plus what the buffer gave up. Real photographic content when KZ9_REAL_CLIP names a clip
// (scripts/test.sh renders one), else a synthetic moving texture.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dsp/processor.h"
#include "encoder/compress_frame.h"
#include "encoder/encoder_config.h"
#include "encoder/encoder_instance.h"
#include "encoder/encoder_routine_set.h"
#include "support/y4m_clip.h"

namespace kz9 {
namespace {

using kz9test::Y4mClip;

Y4mClip Content() {
    Y4mClip clip;
    const char* path = std::getenv("KZ9_REAL_CLIP");
    if (path != nullptr && *path != '\0') {
        EXPECT_TRUE(kz9test::ReadY4mClip(path, 150, clip)) << path;
        return clip;
    }
    clip.width = 176;
    clip.height = 144;
    const size_t luma = 176 * 144;
    for (int f = 0; f < 45; ++f) {
        std::vector<uint8_t> frame(luma * 3 / 2);
        for (int y = 0; y < 144; ++y)
            for (int x = 0; x < 176; ++x) {
                const int u = x + 5 * f, v = y + 2 * f;
                frame[static_cast<size_t>(y) * 176 + x] =
                    static_cast<uint8_t>(((u >> 3) ^ (v >> 3)) * 37 + ((u * v) >> 6));
            }
        std::fill(frame.begin() + luma, frame.end(), uint8_t{128});
        clip.frames.push_back(std::move(frame));
    }
    return clip;
}

struct Case {
    const char* name;
    int32_t kbits;  // the target, relative to the picture: kbit/s per 1000 pixels of luma
    int32_t peakPercent;
    int32_t temporalResampling;
};

TEST(BufferModelTest, LevelsFollowEveryFrameAndTheRunSpendsTheTargetPlusTheBuffer) {
    const Y4mClip clip = Content();
    ASSERT_FALSE(clip.frames.empty());
    const int width = clip.width, height = clip.height;
    ASSERT_EQ(width % 16, 0);
    ASSERT_EQ(height % 16, 0);
    const size_t luma = static_cast<size_t>(width) * height;
    const Case cases[] = {
        {"middle rate, peak limit", 5, 100, 0},
        {"tight rate with drops", 1, 100, 1},
        {"no peak limit", 3, 0, 0},
    };
    // The fastest forms: every form codes the same bytes.
    EncoderRoutineSet routines;
    InitEncoderRoutineSet(routines, DetectMachineSelection());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncoderConfig config;
        config.frameWidth = width;
        config.frameHeight = height;
        config.frameRate = 30;
        config.mode = static_cast<int32_t>(EncoderMode::kGoodQualityFast);
        config.dataRate = std::max<int32_t>(16, c.kbits * static_cast<int32_t>(luma / 1000));
        config.keyFrameKbits = (width + height) / 5;
        config.endUsage = static_cast<int32_t>(EndUsage::kStreaming);
        config.peakBitratePercent = c.peakPercent;
        config.temporalResampling = c.temporalResampling;
        EncoderInstancePtr encoder = CreateEncoder(config, routines.codec);
        ASSERT_NE(encoder, nullptr);
        EncoderInstance& e = *encoder;
        FrameCoder coder;
        std::vector<uint8_t> output(MaxCompressedFrameBytes(width, height));
        const int64_t perFrame = e.rate.bitsPerFrame;
        const int64_t maximum = e.buffer.maximumLevel;
        const int64_t startRaw = e.buffer.rawBufferLevel;
        int64_t written = 0, periods = 0, dropped = 0;
        int64_t lowest = e.buffer.bufferLevel, highest = e.buffer.bufferLevel;
        for (int play = 0; play < 2; ++play)
            for (const std::vector<uint8_t>& frame : clip.frames) {
                PictureDescriptor p;
                p.width = width;
                p.height = height;
                p.stride = width;
                p.chromaWidth = width / 2;
                p.chromaHeight = height / 2;
                p.chromaStride = width / 2;
                p.y = frame.data();
                p.u = frame.data() + luma;
                p.v = frame.data() + luma * 5 / 4;
                const bool skipped = e.picture.skipCountdown > 0;
                const int64_t raw = e.buffer.rawBufferLevel;
                const int64_t level = e.buffer.bufferLevel;
                const CompressFrameResult r = CompressFrame(e, coder, routines, p, output, false);
                ASSERT_EQ(r.status, CompressFrameStatus::kOk);
                if (skipped) {
                    EXPECT_EQ(r.bytes, 0u);
                    EXPECT_EQ(e.buffer.rawBufferLevel, raw);
                    EXPECT_EQ(e.buffer.bufferLevel, level);
                    continue;
                }
                ++periods;
                const int64_t bits = r.coded ? e.history.frameBits : 0;
                if (!r.coded) ++dropped;
                EXPECT_EQ(r.bytes, static_cast<uint32_t>(bits / 8));
                written += bits;
                EXPECT_EQ(e.buffer.rawBufferLevel, raw + perFrame - bits);
                if (c.peakPercent == 0) {
                    EXPECT_EQ(e.buffer.bufferLevel, e.buffer.rawBufferLevel);
                } else {
                    EXPECT_EQ(e.buffer.bufferLevel,
                              std::min(level + perFrame * c.peakPercent / 100 - bits, maximum));
                }
                lowest = std::min<int64_t>(lowest, e.buffer.bufferLevel);
                highest = std::max<int64_t>(highest, e.buffer.bufferLevel);
            }
        // The unlimited level is the account of the whole run.
        EXPECT_EQ(written, perFrame * periods + startRaw - e.buffer.rawBufferLevel);
        EXPECT_LE(highest, maximum);
        if (c.temporalResampling != 0) {
            EXPECT_GT(dropped, 0) << "the tight rate drops frames";
        }
        std::printf(
            "[ buffer   ] %s: %lld frames, %lld dropped, %.1f%% of the target, level "
            "%.2f..%.2f s (optimal %.2f s, maximum %.2f s)\n",
            c.name, static_cast<long long>(periods), static_cast<long long>(dropped),
            100.0 * static_cast<double>(written) / static_cast<double>(perFrame * periods),
            static_cast<double>(lowest) / (perFrame * 30.0),
            static_cast<double>(highest) / (perFrame * 30.0),
            static_cast<double>(e.buffer.optimalLevel) / (perFrame * 30.0),
            static_cast<double>(maximum) / (perFrame * 30.0));
    }
}

}  // namespace
}  // namespace kz9
