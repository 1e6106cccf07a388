// The level choice of load adaptation from the timing slots, and the timing that feeds it.
#include "driver/load_adaptation.h"
#include "decoder/codec_routines.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "decoder/decoder_instance.h"
#include "driver/load_init.h"

namespace kz9 {
namespace {

TEST(LoadAdaptationTest, LevelFromTheTimingSlots) {
    EnsureLibraryInitialised();
    struct Case {
        const char* what;
        int32_t level, cpuFree;
        uint32_t decode, smoothed, output;
        std::array<uint32_t, 10> slots;
        int32_t expected;
        uint32_t smoothedAfter;
        std::array<uint32_t, 10> slotsAfter;
    };
    const Case cases[] = {
        // Seeds from smoothed decode + output time = 1000; the level stays.
        {"adaptation off", 6, 0, 900, 800, 200, {}, 6, 800, {0, 0, 0, 0, 250, 500, 500, 0, 125, 0}},
        // Over the 31 ms budget even without filtering: level 0, the smoothed time restarts.
        {"overloaded",
         6,
         100,
         40000,
         20000,
         2000,
         {},
         0,
         40000,
         {0, 0, 0, 0, 5500, 11000, 11000, 0, 2750, 0}},
        // 29.5 ms lies inside the band: the level stays.
        {"hysteresis",
         5,
         100,
         15000,
         15000,
         3500,
         {0, 0, 0, 0, 0, 10000, 0, 0, 1000, 0},
         5,
         15000,
         {0, 0, 0, 0, 4625, 10000, 9250, 0, 1000, 0}},
        // Plenty of time: the best level that fits 28 ms.
        {"idle",
         0,
         100,
         10000,
         10000,
         1000,
         {0, 0, 0, 0, 3000, 4000, 5000, 0, 1000, 0},
         6,
         10000,
         {0, 0, 0, 0, 3000, 4000, 5000, 0, 1000, 0}},
        // Half the processor: 17 ms is over 15.5 ms; level 4 fits.
        {"half",
         6,
         50,
         9000,
         9000,
         1000,
         {0, 0, 0, 0, 2000, 5000, 6000, 0, 1000, 0},
         4,
         9000,
         {0, 0, 0, 0, 2000, 5000, 6000, 0, 1000, 0}},
        // The remainder uses slot 8 as it was before seeding (0): 18.5 + 12 ms fits level 6.
        {"unseeded slot 8",
         5,
         100,
         10000,
         10000,
         2000,
         {0, 0, 0, 0, 0, 20000, 18500, 0, 0, 0},
         6,
         10000,
         {0, 0, 0, 0, 3000, 20000, 18500, 0, 1500, 0}},
    };
    for (const Case& c : cases) {
        DecoderInstancePtr d = CreateDecoderInstance(64, 64, PlainCodecRoutines());
        ASSERT_NE(d, nullptr);
        d->postProcessingLevel = c.level;
        d->cpuFree = c.cpuFree;
        d->decodeTime = c.decode;
        d->smoothedDecodeTime = c.smoothed;
        d->outputTime = c.output;
        d->levelTime = c.slots;
        EXPECT_EQ(AdaptPostProcessingLevel(*d), c.expected) << c.what;
        EXPECT_EQ(d->postProcessingLevel, c.expected) << c.what;
        EXPECT_EQ(d->smoothedDecodeTime, c.smoothedAfter) << c.what;
        EXPECT_EQ(d->levelTime, c.slotsAfter) << c.what;
    }
    // Slots of levels of any sign stay inside the table.
    EXPECT_EQ(LevelTimeSlot(104), 4u);
    EXPECT_EQ(LevelTimeSlot(-3), 7u);
}

// Times enter the slots in microseconds: an empty slot takes the first time, later ones enter
// with weight 1/8; an output without post-processing counts as taking none.
TEST(LoadAdaptationTest, TimesAreSmoothedInMicroseconds) {
    EnsureLibraryInitialised();
    DecoderInstancePtr d = CreateDecoderInstance(64, 64, PlainCodecRoutines());
    ASSERT_NE(d, nullptr);
    d->cyclesPerMicrosecond = 100;
    RecordPostProcessingTime(*d, 104, true, 50000);
    EXPECT_EQ(d->levelTime[4], 500u);
    RecordPostProcessingTime(*d, 4, true, 100000);
    EXPECT_EQ(d->levelTime[4], (7 * 500u + 1000u) >> 3);
    RecordPostProcessingTime(*d, 4, false, 100000);
    EXPECT_EQ(d->levelTime[4], (7 * ((7 * 500u + 1000u) >> 3)) >> 3);
    RecordOutputTime(*d, 30000);
    RecordOutputTime(*d, 70000);
    EXPECT_EQ(d->outputTime, (7 * 300u + 700u) >> 3);
    d->cyclesPerMicrosecond = 0;  // unknown speed: no time at all
    RecordOutputTime(*d, 70000);
    EXPECT_EQ(d->outputTime, (7 * ((7 * 300u + 700u) >> 3)) >> 3);
}

}  // namespace
}  // namespace kz9
