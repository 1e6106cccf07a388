// Data rate on real photographic content: the clip scripts/test.sh renders (its absolute path
// in KZ9_REAL_CLIP) played three times over is encoded at a low and a middle data rate,
// streaming (CBR) and local-file (VBR), and the rate achieved over the whole run must be the
// target's: CBR within 12 %, VBR within what its buffer lets it lend (4 seconds of data over
// the run) and never below 80 %. Every frame still decodes to the encoder's reconstruction.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kz9/kz9.h"
#include "support/clip_picture.h"
#include "support/y4m_clip.h"

namespace kz9test {
namespace {

// Plays a clip through an encoder and a decoder kPlays times, adds up the coded bytes and compares
// the resulting rate with the configured one. The test loads the clip once and calls Encode for
// each pair of mode and rate; Encode creates a fresh encoder and decoder, so no rate control state
// passes from one run to the next. Mismatches are recorded as non-fatal failures, which the loops
// and the test then look for through HasFailure.
constexpr int kFrameRate = 30;
constexpr int kPlays = 3;

struct RateRun {
    double kbps = 0;
    int dropped = 0;
};

// Uses EXPECT rather than ASSERT because GoogleTest's fatal assertions need a function returning
// void; the caller must therefore check HasFailure before it trusts the result.
RateRun Encode(const Y4mClip& clip, int32_t kbps, kz9_rate_mode mode) {
    RateRun run;
    kz9_encoder_config config;
    kz9_encoder_config_default(&config);
    config.width = clip.width;
    config.height = clip.height;
    config.data_rate_kbps = kbps;
    config.frame_rate_num = kFrameRate;
    config.rate_mode = mode;
    config.drop_frames = 1;
    kz9_encoder* encoder = nullptr;
    EXPECT_EQ(kz9_encoder_create(&config, &encoder), KZ9_OK);
    kz9_decoder* decoder = nullptr;
    EXPECT_EQ(kz9_decoder_create(nullptr, &decoder), KZ9_OK);
    if (encoder == nullptr || decoder == nullptr) {
        kz9_encoder_destroy(encoder);
        kz9_decoder_destroy(decoder);
        return run;
    }
    uint64_t bytes = 0;
    size_t frames = 0;
    for (int play = 0; play < kPlays && !::testing::Test::HasFailure(); ++play)
        for (const std::vector<uint8_t>& picture : clip.frames) {
            const kz9_picture source =
                kz9test::I420Picture(clip.width, clip.height, picture.data());
            kz9_encoded_frame frame{};
            frame.struct_size = sizeof frame;
            EXPECT_EQ(kz9_encoder_send_picture(encoder, &source), KZ9_OK);
            EXPECT_EQ(kz9_encoder_get_frame(encoder, &frame), KZ9_OK);
            // Counted before the test for an empty frame, so a dropped picture still adds 1/30 s
            // to the duration and the rate is measured over playing time.
            ++frames;
            bytes += frame.size;
            if (frame.size == 0) {
                ++run.dropped;
                continue;
            }
            // From here on the frame has data: it is decoded at once and compared while both sides
            // hold the same picture.
            const std::vector<uint8_t> copy(frame.data, frame.data + frame.size);
            EXPECT_EQ(kz9_decoder_send_frame(decoder, copy.data(), copy.size()), KZ9_OK);
            kz9_picture decoded{}, own{};
            decoded.struct_size = own.struct_size = sizeof decoded;
            EXPECT_EQ(kz9_decoder_get_picture(decoder, &decoded), KZ9_OK);
            EXPECT_EQ(kz9_encoder_get_reconstruction(encoder, &own), KZ9_OK);
            for (int p = 0; p < 3 && !::testing::Test::HasFailure(); ++p) {
                const int w = p == 0 ? own.width : own.width / 2;
                const int h = p == 0 ? own.height : own.height / 2;
                for (int r = 0; r < h; ++r)
                    EXPECT_EQ(0, std::memcmp(own.planes[p] + r * own.strides[p],
                                             decoded.planes[p] + r * decoded.strides[p],
                                             static_cast<size_t>(w)))
                        << "frame " << frames << " plane " << p << " row " << r;
            }
        }
    kz9_encoder_destroy(encoder);
    kz9_decoder_destroy(decoder);
    // A kbit is 1024 bits here: 768000 bytes over 900 frames are 6000 kbit in 30 s, which gives
    // 200.
    run.kbps = static_cast<double>(bytes) * 8 / 1024 / (static_cast<double>(frames) / kFrameRate);
    return run;
}

TEST(RealClipRateTest, TheAchievedRateIsTheTargetInBothModes) {
    const char* path = std::getenv("KZ9_REAL_CLIP");
    if (path == nullptr || *path == '\0') {
        GTEST_SKIP() << "KZ9_REAL_CLIP names no clip (scripts/test.sh renders one)";
    }
    Y4mClip clip;
    ASSERT_TRUE(ReadY4mClip(path, 300, clip)) << path;
    const double seconds = kPlays * static_cast<double>(clip.frames.size()) / kFrameRate;
    for (kz9_rate_mode mode : {KZ9_RATE_CBR, KZ9_RATE_VBR})
        for (int32_t kbps : {200, 600}) {
            SCOPED_TRACE((mode == KZ9_RATE_CBR ? "CBR " : "VBR ") + std::to_string(kbps));
            const RateRun run = Encode(clip, kbps, mode);
            // Must come before the rate is used: a failure recorded earlier in the test makes
            // Encode skip its plays, leaving no frames to divide by.
            if (HasFailure()) return;
            const double share = run.kbps / kbps;
            if (mode == KZ9_RATE_CBR) {
                EXPECT_NEAR(share, 1.0, 0.12) << run.kbps << " kbit/s";
            } else {
                // A clip of 300 frames played three times lasts 30 s, so the limit is 1 + 4/30,
                // about 1.133, or some 227 kbit/s for a target of 200.
                EXPECT_LE(share, 1.0 + 4.0 / seconds) << run.kbps << " kbit/s";
                EXPECT_GE(share, 0.8) << run.kbps << " kbit/s";
            }
        }
}

}  // namespace
}  // namespace kz9test
