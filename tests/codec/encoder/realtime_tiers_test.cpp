// Realtime encoding chooses its search effort from measured times, so its frames repeat only
// when the times do. With an injected cycle source every tier must code the same frames, while
// the effort still follows the times the source reports.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dsp/processor.h"
#include "encoder/compress_frame.h"
#include "encoder/encoder_config.h"
#include "encoder/encoder_instance.h"
#include "encoder/encoder_routine_set.h"
#include "support/checkasm.h"
#include "support/picture.h"

namespace kz9 {
namespace {

constexpr int kWidth = 176;
constexpr int kHeight = 144;
constexpr int kFrames = 24;
constexpr uint32_t kCyclesPerMicrosecond = 1000;

// A counter that advances by a pseudo-random step of up to `maxMicroseconds` per reading: the
// coding, packing and decision times vary from frame to frame, so the effort level moves.
struct SteppingClock {
    uint32_t now = 0;
    uint32_t seed = 7;
    uint32_t maxMicroseconds = 0;
    static uint32_t Read(void* context) {
        auto& c = *static_cast<SteppingClock*>(context);
        c.seed = c.seed * 1103515245u + 12345u;
        const uint32_t step = c.maxMicroseconds == 0 ? 0 : (c.seed >> 8) % c.maxMicroseconds;
        c.now += step * kCyclesPerMicrosecond;
        return c.now;
    }
};

std::vector<std::vector<uint8_t>> MovingPictures() {
    std::vector<std::vector<uint8_t>> pictures;
    uint32_t noise = 99;
    constexpr size_t kLuma = static_cast<size_t>(kWidth) * kHeight;
    for (int f = 0; f < kFrames; ++f) {
        std::vector<uint8_t> p(kLuma * 3 / 2);
        for (int r = 0; r < kHeight; ++r)
            for (int c = 0; c < kWidth; ++c) {
                noise = noise * 1664525u + 1013904223u;
                const int u = c - (1 + r * 3 / kHeight) * 3 * f;
                int v = (c + 2 * f) / 2 + r / 2;
                if (((u >> 4) + (r >> 4)) % 3 == 0) v = ((u >> 1) ^ (r >> 2)) * 11;
                p[static_cast<size_t>(r) * kWidth + static_cast<size_t>(c)] =
                    static_cast<uint8_t>(v + static_cast<int>(noise >> 28));
            }
        for (size_t i = kLuma; i < p.size(); ++i)
            p[i] = static_cast<uint8_t>(120 + static_cast<int>((i + static_cast<size_t>(f)) % 19));
        pictures.push_back(std::move(p));
    }
    return pictures;
}

std::vector<std::string> FrameMd5s(const EncoderRoutineSet& routines, uint32_t maxMicroseconds,
                                   int profile) {
    static const std::vector<std::vector<uint8_t>> pictures = MovingPictures();
    EncoderConfig config;
    config.frameWidth = kWidth;
    config.frameHeight = kHeight;
    config.profile = profile;
    config.mode = 0;  // realtime
    config.dataRate = 250;
    config.frameRate = 30;
    config.maxKeySpacing = 12;
    EncoderInstancePtr encoder = CreateEncoder(config, routines.codec);
    std::vector<std::string> md5s;
    if (!encoder) {
        ADD_FAILURE() << "encoder not created";
        return md5s;
    }
    encoder->reconstruction->cyclesPerMicrosecond = kCyclesPerMicrosecond;
    SteppingClock clock;
    clock.maxMicroseconds = maxMicroseconds;
    FrameCoder coder;
    coder.cycles = {&SteppingClock::Read, &clock};
    std::vector<uint8_t> output(MaxCompressedFrameBytes(kWidth, kHeight));
    constexpr size_t kLuma = static_cast<size_t>(kWidth) * kHeight;
    for (const std::vector<uint8_t>& p : pictures) {
        const PictureDescriptor picture{kWidth,     kHeight,          kWidth,
                                        kWidth / 2, kHeight / 2,      kWidth / 2,
                                        p.data(),   p.data() + kLuma, p.data() + kLuma + kLuma / 4};
        const CompressFrameResult r =
            CompressFrame(*encoder, coder, routines, picture, output, false);
        if (r.status != CompressFrameStatus::kOk) {
            ADD_FAILURE() << "frame " << md5s.size() << " not coded";
            break;
        }
        md5s.push_back(kz9test::Md5Hex(std::span<const uint8_t>(output.data(), r.bytes)));
    }
    return md5s;
}

struct Tier {
    std::string name;
    EncoderRoutineSet routines;
};

// The third tier at every instruction-set level, the lower tiers (which differ in the slots
// they own) at the widest.
std::vector<Tier> Tiers() {
    std::vector<Tier> tiers;
    const auto add = [&tiers](ProcessorClass c, SimdLevel level) {
        Tier t{"class " + std::to_string(c) + ", level " + SimdLevelName(level), {}};
        InitEncoderRoutineSet(t.routines, ProcessorSelection{c, level});
        tiers.push_back(t);
    };
    for (int level = 0; level <= static_cast<int>(kz9test::MachineLevel()); ++level)
        add(kProcessorClassSse2, static_cast<SimdLevel>(level));
    add(kProcessorClassMmx, kz9test::MachineLevel());
    add(kProcessorClassSse, kz9test::MachineLevel());
    return tiers;
}

TEST(RealtimeTiersTest, EveryTierCodesTheSameFramesUnderAnInjectedClock) {
    const std::vector<Tier> tiers = Tiers();
    // No time at all, times around a frame period, and times far beyond it.
    for (uint32_t maxMicroseconds : {0u, 30000u, 200000u})
        for (int profile : {0, 1}) {
            SCOPED_TRACE("steps up to " + std::to_string(maxMicroseconds) + " us, profile " +
                         std::to_string(profile));
            const std::vector<std::string> plain =
                FrameMd5s(PlainEncoderRoutineSet(), maxMicroseconds, profile);
            ASSERT_EQ(plain.size(), static_cast<size_t>(kFrames));
            for (const Tier& t : tiers) {
                const std::vector<std::string> md5s =
                    FrameMd5s(t.routines, maxMicroseconds, profile);
                ASSERT_EQ(md5s.size(), plain.size()) << t.name;
                for (size_t f = 0; f < plain.size(); ++f)
                    ASSERT_EQ(md5s[f], plain[f]) << t.name << ": first differing frame " << f;
            }
        }
}

TEST(RealtimeTiersTest, TheInjectedTimesDriveTheSearchEffort) {
    // An encoder that never takes time searches at its start level throughout; one whose every
    // step overruns the frame period falls back to the least search, which codes other frames.
    const std::vector<std::string> idle = FrameMd5s(PlainEncoderRoutineSet(), 0, 1);
    const std::vector<std::string> overrun = FrameMd5s(PlainEncoderRoutineSet(), 200000, 1);
    ASSERT_EQ(idle.size(), overrun.size());
    EXPECT_NE(idle, overrun);
    EXPECT_EQ(idle, FrameMd5s(PlainEncoderRoutineSet(), 0, 1));
}

}  // namespace
}  // namespace kz9
