/*
 * Tests the realtime speed control in three layers. The level rule is called directly with made-up
 * times, then the mapping from a level and a score histogram to search thresholds, and last whole
 * inter frames run through mode decision with a stepping clock. In those frames the level and the
 * smoothed decision time live in the bench's state, so each step starts from what the preceding
 * one left and the order of the steps matters.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "decoder/codec_routines.h"
#include "encoder/mode_decision.h"
#include "encoder/mode_decision_tables.h"
#include "mode_decision_fixture.h"

// The realtime speed control: the effort level follows the measured times, here injected, and
// sets the searches and thresholds of the frame.

namespace kz9 {
namespace {

// 30 frames per second, no processor share held back: a budget of 33333 microseconds.
constexpr int32_t kFrameRate = 30;
// Integer division drops the third of a microsecond, and the cases below sit exactly on this
// rounded value.
constexpr int64_t kBudget = 1000000 / kFrameRate;

// The spare time, budget minus used, is weighed against the last decision time. With a decision of
// 1000, a spare time of 999 raises the level by 3, 1000 to 1300 holds it, and 1301 lowers it by 1.
// Using the whole budget jumps to 16, and results stay within 4 to 16.
TEST(RealtimeSpeedTest, LevelFollowsTheTimesAgainstTheBudget) {
    struct Case {
        const char* name;
        int32_t level;
        uint32_t decisionTime;
        uint32_t used;  // coding + packing
        int32_t cpuUse;
        int32_t expectedLevel;
        // The decision time is updated in place. It becomes 0 when the comparison with the spare
        // time moves the level, so that the new level is measured afresh, and it is kept when the
        // level holds or the budget is exceeded.
        uint32_t expectedDecisionTime;
    };
    const auto used = [](int64_t t) { return static_cast<uint32_t>(t); };
    const Case cases[] = {
        {"over budget", 6, 500, used(kBudget), 0, 16, 500},
        {"over budget by far", 4, 0, used(10 * kBudget), 0, 16, 0},
        {"no decision measured yet", 11, 0, 100, 0, 4, 0},
        {"spare time below a decision", 6, 1000, used(kBudget - 999), 0, 9, 0},
        {"spare time well above a decision", 9, 1000, used(kBudget - 1301), 0, 8, 0},
        {"spare time about a decision", 9, 1000, used(kBudget - 1300), 0, 9, 1000},
        {"spare time exactly a decision", 9, 1000, used(kBudget - 1000), 0, 9, 1000},
        {"raised to the top", 15, 1000, used(kBudget - 10), 0, 16, 0},
        {"lowered to the bottom", 4, 10, 0, 0, 4, 0},
        {"half the processor held back", 6, 1000, used(kBudget / 2 - 500), 8, 9, 0},
        {"never below 4 from outside the range", 0, 1000, used(kBudget - 1100), 0, 4, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t decision = c.decisionTime;
        RealtimeTimes times;
        times.codingTime = c.used / 3;
        // The remainder goes to packing so that the two parts add up exactly: 100 splits into 33
        // and 67.
        times.packingTime = c.used - c.used / 3;
        EXPECT_EQ(AdaptRealtimeLevel(c.level, decision, times, kFrameRate, c.cpuUse),
                  c.expectedLevel);
        EXPECT_EQ(decision, c.expectedDecisionTime);
    }
}

TEST(RealtimeSpeedTest, LevelSetsTheSearchEffort) {
    // Scores of a previous frame of 6 x 4 macroblocks; (6 + 2) x (4 + 2) = 48.
    std::array<uint32_t, 128> histogram{};
    // The counts add up to the 24 macroblocks, and the running totals are 5, 15 and 24 at bins 3,
    // 9 and 40.
    histogram[3] = 5;
    histogram[9] = 10;
    histogram[40] = 9;
    struct Case {
        int32_t level;
        bool half;
        bool quarter;
        uint32_t last;
        uint32_t golden;
        uint32_t full;
        uint32_t block;
    };
    // The expected thresholds are the chosen bin plus one, shifted by 17 for the last frame and by
    // 23 for the full search: bin 3 gives 4, bin 9 gives 10. When none of the 128 bins qualifies,
    // the factor is 129.
    constexpr uint32_t kOff = kSearchOff;
    const Case cases[] = {
        {4, true, false, kLastSearchThreshold, kOff, kFullSearchThreshold, kOff},
        // The share wraps: no bin qualifies.
        {5, true, false, 129u << 17, kOff, 129u << 23, kOff},
        // More than nothing: the first bin with a count.
        {6, true, false, 4u << 17, kOff, 4u << 23, kOff},
        // 10 x accumulated > 48: bin 3 (50).
        {7, true, false, 4u << 17, kOff, 4u << 23, kOff},
        // > 96: bin 9 (150).
        {8, true, false, 10u << 17, kOff, 10u << 23, kOff},
        // > 240 needs all 24 macroblocks: none reach it.
        {11, true, false, 129u << 17, kOff, 129u << 23, kOff},
        {12, true, false, 129u << 17, kOff, kOff, kOff},
        {14, false, false, 129u << 17, kOff, kOff, kOff},
        {16, false, false, 129u << 17, kOff, kOff, kOff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const SearchEffort e = RealtimeSearchEffort(c.level, histogram, 6, 4);
        EXPECT_EQ(e.config.fullPixel, FullPixelSearch::kDiamond);
        EXPECT_EQ(e.config.halfPixelPass, c.half);
        EXPECT_EQ(e.config.quarterPixelPass, c.quarter);
        EXPECT_EQ(e.config.realtimeLevel, c.level);
        EXPECT_EQ(e.lastSearchThreshold, c.last);
        EXPECT_EQ(e.goldenSearchThreshold, c.golden);
        EXPECT_EQ(e.fullSearchThreshold, c.full);
        EXPECT_EQ(e.blockSearchThreshold, c.block);
    }
    histogram[40] = 10;  // now 25 macroblocks: level 11 finds bin 40 (250 > 240)
    // The comparison is strict: 24 macroblocks gave 240, which is not above 240, so the added one
    // is what makes bin 40 qualify.
    EXPECT_EQ(RealtimeSearchEffort(11, histogram, 6, 4).lastSearchThreshold, 41u << 17);
}

// A cycle counter that advances by a set step at every reading.
struct SteppingClock {
    uint32_t now = 1000;
    uint32_t step = 0;
    static uint32_t Read(void* context) {
        auto& c = *static_cast<SteppingClock*>(context);
        // Stepping before returning makes two successive readings differ by exactly one step,
        // whatever the real time between them.
        c.now += c.step;
        return c.now;
    }
};

TEST(RealtimeSpeedTest, FramesAdaptToInjectedTimes) {
    constexpr int kColumns = 4;
    constexpr int kRows = 3;
    kz9test::DecisionBench bench(kColumns, kRows, PlainCodecRoutines(),
                                 kz9test::PlainEncoderRoutines());
    kz9test::FillNoise(bench.codec->lastFrame, 1);
    kz9test::FillNoise(bench.codec->goldenFrame, 2);
    // The shift is 2 pixels across and 1 down, inside the search's range of 4, so an exact match
    // in the last frame can be found for blocks throughout the picture.
    const kz9test::Source source = kz9test::Displaced(bench.codec->lastFrame, [](int, int) {
        return MotionVector{8, 4};
    });
    kz9test::ExhaustiveSearch search(*bench.codec, bench.routines, source.View(), bench.vectorCosts,
                                     4);
    // Must come before the first frame: it puts the level at 4, where the first step expects it.
    StartRealtimeSpeed(bench.state);
    EXPECT_EQ(bench.state.realtimeLevel, 4);

    // Each decision reads the clock twice: it takes 2000 cycles, 1000 microseconds.
    SteppingClock clock{1000, 2000};
    struct Step {
        const char* name;
        uint32_t used;
        int32_t level;
        uint32_t decisionTimeAfter;
    };
    const Step steps[] = {
        {"nothing measured", 100, 4, 1000},
        {"little time to spare", static_cast<uint32_t>(kBudget - 900), 7, 1000},
        {"over budget", static_cast<uint32_t>(kBudget + 1), 16, 1000},
        {"time to spare", 1000, 15, 1000},
        {"time to spare again", 1000, 14, 1000},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        ModeDecisionFrame f = bench.Frame(source, 32, SpeedSetting::kRealtime, search.Ops());
        // The decision runs on the times of the frame before it. A spare time of 900 against the
        // 1000 measured in the first step takes the level from 4 to 7.
        f.times = {s.used, 0};
        f.frameRate = kFrameRate;
        // The final 2 is the number of cycles per microsecond, which turns the 2000 cycles between
        // readings into 1000.
        f.clock = {SteppingClock::Read, &clock, 2};
        search.configs.clear();
        ASSERT_EQ(bench.Inter(f), ModeDecisionStatus::kOk);
        EXPECT_EQ(bench.state.realtimeLevel, s.level);
        EXPECT_EQ(bench.state.smoothedDecisionTime, s.decisionTimeAfter);
        ASSERT_EQ(search.configs.size(), 1u);
        const MotionSearchConfig& c = search.configs[0];
        EXPECT_EQ(c.realtimeLevel, s.level);
        EXPECT_EQ(c.fullPixel, FullPixelSearch::kDiamond);
        EXPECT_FALSE(c.quarterPixelPass);
        EXPECT_EQ(c.halfPixelPass, s.level < 14);
        EXPECT_EQ(bench.state.goldenSearchThreshold, kSearchOff);
        EXPECT_EQ(bench.state.blockSearchThreshold, kSearchOff);
        if (s.level >= 12) {
            EXPECT_EQ(bench.state.fullSearchThreshold, kSearchOff);
        }
        // The histogram restarts with each realtime frame and holds this frame's scores.
        uint32_t scores = 0;
        // Each macroblock adds one score, so the sum is 12; counts carried over from an earlier
        // step would make it larger.
        for (uint32_t n : bench.state.scoreHistogram) scores += n;
        EXPECT_EQ(scores, bench.count());
    }
    // The configured search finds the translation: the full search is never needed.
    EXPECT_EQ(search.counts.fullSearches, 0);

    // Good speed leaves the search configuration alone.
    search.configs.clear();
    // The state still holds the realtime thresholds, with block search off, so this also shows
    // that a good quality frame sets its own.
    ASSERT_EQ(bench.Inter(bench.Frame(source, 32, SpeedSetting::kGoodQuality, search.Ops())),
              ModeDecisionStatus::kOk);
    EXPECT_TRUE(search.configs.empty());
    EXPECT_EQ(bench.state.lastSearchThreshold, kLastSearchThreshold);
    EXPECT_EQ(bench.state.blockSearchThreshold, kBlockSearchThreshold);
}

}  // namespace
}  // namespace kz9
