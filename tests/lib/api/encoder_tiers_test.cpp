// Every processor selection codes every frame to the same bytes. Each case is encoded with the
// plain routines and then with each instruction-set level the machine runs (through the
// configuration's cpu_flags), and the per-frame MD5 lists must agree, so that a failure names
// its first differing frame: synthetic moving pictures at odd and tiny sizes, interlaced, at
// fixed quantizers and at data rates, in every mode but realtime (whose effort follows measured
// times; an injected clock covers it in the codec's own tests), and the real photographic clip
// (KZ9_REAL_CLIP) at the data rates users pick for it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "kz9/kz9.h"
#include "support/clip_picture.h"
#include "support/picture.h"
#include "support/y4m_clip.h"

namespace kz9test {
namespace {

struct Selection {
    const char* name;
    uint32_t flags;
};

// From the widest down to plain; each removes one more instruction set.
constexpr Selection kSelections[] = {
    {"all", KZ9_CPU_ALL},
    {"up to sse4.1", KZ9_CPU_ALL & ~KZ9_CPU_AVX2},
    {"up to ssse3", KZ9_CPU_ALL & ~(KZ9_CPU_AVX2 | KZ9_CPU_SSE41)},
    {"up to sse2", KZ9_CPU_MMX | KZ9_CPU_SSE | KZ9_CPU_SSE2},
    {"mmx and sse", KZ9_CPU_MMX | KZ9_CPU_SSE},
    {"mmx", KZ9_CPU_MMX},
};

struct Case {
    const char* name;
    int width;
    int height;
    int mode;
    int profile;
    int interlaced;
    int quantizer;
    int kbps;  // 0: fixed quantizer
    kz9_rate_mode rateMode;
};

// Textured blocks moving at different speeds over a panning gradient, with noise and a cut:
// every search, refinement and the intra path get work.
std::vector<std::vector<uint8_t>> MovingPictures(int width, int height, int count) {
    std::vector<std::vector<uint8_t>> pictures;
    uint32_t noise = 2024;
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (int f = 0; f < count; ++f) {
        std::vector<uint8_t> p(luma + 2 * (luma / 4));
        const bool cut = f >= count * 2 / 3;
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c) {
                noise = noise * 1664525u + 1013904223u;
                int v = cut ? (c * 3 + r) / 2 : (c + 3 * f) / 2 + r / 3;
                const int u = c - (1 + r * 3 / height) * 2 * f;
                if (((u >> 4) + (r >> 4)) % 3 == 0) v = ((u >> 1) ^ (r >> 1)) * 13;
                p[static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(c)] =
                    static_cast<uint8_t>(v + static_cast<int>(noise >> 28));
            }
        for (size_t i = luma; i < p.size(); ++i)
            p[i] =
                static_cast<uint8_t>(128 + static_cast<int>((i / 7 + static_cast<size_t>(f)) % 29));
        pictures.push_back(std::move(p));
    }
    return pictures;
}

std::vector<std::string> FrameMd5s(const Case& c, uint32_t cpuFlags,
                                   const std::vector<std::vector<uint8_t>>& pictures) {
    std::vector<std::string> md5s;
    kz9_encoder_config config;
    kz9_encoder_config_default(&config);
    config.cpu_flags = cpuFlags;
    config.width = c.width;
    config.height = c.height;
    config.mode = c.mode;
    config.profile = c.profile;
    config.interlaced = c.interlaced;
    config.quantizer = c.quantizer;
    config.key_frame_interval = 7;
    config.data_rate_kbps = c.kbps;
    config.rate_mode = c.rateMode;
    kz9_encoder* encoder = nullptr;
    EXPECT_EQ(kz9_encoder_create(&config, &encoder), KZ9_OK);
    if (encoder == nullptr) return md5s;
    for (const std::vector<uint8_t>& picture : pictures) {
        const kz9_picture source = kz9test::I420Picture(c.width, c.height, picture.data());
        kz9_encoded_frame frame{};
        frame.struct_size = sizeof frame;
        if (kz9_encoder_send_picture(encoder, &source) != KZ9_OK ||
            kz9_encoder_get_frame(encoder, &frame) != KZ9_OK) {
            ADD_FAILURE() << "frame " << md5s.size() << " not coded";
            break;
        }
        md5s.push_back(Md5Hex(std::span<const uint8_t>(frame.data, frame.size)));
    }
    kz9_encoder_destroy(encoder);
    return md5s;
}

void ExpectSameFramesAtEveryTier(const Case& c, const std::vector<std::vector<uint8_t>>& pictures) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> plain = FrameMd5s(c, 0, pictures);
    ASSERT_EQ(plain.size(), pictures.size());
    for (const Selection& s : kSelections) {
        const std::vector<std::string> md5s = FrameMd5s(c, s.flags, pictures);
        ASSERT_EQ(md5s.size(), plain.size()) << s.name;
        for (size_t f = 0; f < plain.size(); ++f)
            ASSERT_EQ(md5s[f], plain[f]) << s.name << ": first differing frame " << f;
    }
}

TEST(EncoderTiersTest, EveryTierCodesTheSameFramesInEveryMode) {
    constexpr int kGood = KZ9_ENCODER_GOOD_FAST;
    constexpr int kBest = KZ9_ENCODER_BEST;
    const Case cases[] = {
        {"good, simple, q40", 176, 144, kGood, 0, 0, 40, 0, KZ9_RATE_CBR},
        {"good, advanced, q10", 176, 144, kGood, 1, 0, 10, 0, KZ9_RATE_CBR},
        {"good, advanced, odd size, q60", 180, 140, kGood, 1, 0, 60, 0, KZ9_RATE_CBR},
        {"good, advanced, 258 wide, 300 kbit/s CBR", 258, 66, kGood, 1, 0, 40, 300, KZ9_RATE_CBR},
        {"good, simple, interlaced, 400 kbit/s VBR", 176, 144, kGood, 0, 1, 40, 400, KZ9_RATE_VBR},
        {"best, advanced, q30", 176, 144, kBest, 1, 0, 30, 0, KZ9_RATE_CBR},
        {"best, simple, interlaced, odd size, 200 kbit/s CBR", 180, 140, kBest, 0, 1, 40, 200,
         KZ9_RATE_CBR},
        {"first pass, advanced", 176, 144, KZ9_ENCODER_FIRST_PASS, 1, 0, 40, 0, KZ9_RATE_CBR},
        {"second pass, simple, 300 kbit/s VBR", 176, 144, KZ9_ENCODER_SECOND_PASS, 0, 0, 40, 300,
         KZ9_RATE_VBR},
        {"tiny", 16, 16, kGood, 1, 0, 50, 0, KZ9_RATE_CBR},
        {"48 x 32", 48, 32, kBest, 0, 0, 25, 0, KZ9_RATE_CBR},
    };
    for (const Case& c : cases) {
        ExpectSameFramesAtEveryTier(c, MovingPictures(c.width, c.height, 10));
        if (HasFatalFailure()) return;
    }
}

TEST(EncoderTiersTest, EveryTierCodesTheSameFramesOfTheRealClip) {
    const char* path = std::getenv("KZ9_REAL_CLIP");
    if (path == nullptr || *path == '\0') {
        GTEST_SKIP() << "KZ9_REAL_CLIP names no clip (scripts/test.sh renders one)";
    }
    Y4mClip clip;
    ASSERT_TRUE(ReadY4mClip(path, 15, clip)) << path;
    const int w = clip.width;
    const int h = clip.height;
    const Case cases[] = {
        {"good, 1000 kbit/s CBR", w, h, KZ9_ENCODER_GOOD_FAST, 1, 0, 40, 1000, KZ9_RATE_CBR},
        {"good, simple, 400 kbit/s VBR", w, h, KZ9_ENCODER_GOOD_FAST, 0, 0, 40, 400, KZ9_RATE_VBR},
        {"best, q48", w, h, KZ9_ENCODER_BEST, 1, 0, 48, 0, KZ9_RATE_CBR},
        {"second pass, 700 kbit/s VBR", w, h, KZ9_ENCODER_SECOND_PASS, 1, 0, 40, 700, KZ9_RATE_VBR},
    };
    for (const Case& c : cases) {
        ExpectSameFramesAtEveryTier(c, clip.frames);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace kz9test
