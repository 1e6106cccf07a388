/*
 * Tests the encoder's rate control step by step: predicting a frame's bits, choosing and bounding
 * the quantizer index, boosting key and golden frames, and correcting the model, the buffer levels
 * and the inter-frame budget after coding. The functions under test share one EncoderInstance,
 * reading their inputs from its fields and writing their results back there. A case therefore
 * builds a new instance, sets the fields its rule reads, calls one function and checks both the
 * return value and the stored state. A higher index means finer steps and more bits, so the
 * "lower" bound limits how coarse a frame may get.
 */
#include "encoder/rate_control.h"
#include "decoder/codec_routines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

#include "encoder/encoder_config.h"
#include "encoder/encoder_instance.h"

namespace kz9 {
namespace {

using Kind = RateFrameKind;

// 176 x 144: 396 luma blocks and 99 per chroma plane.
constexpr int32_t kTotalBlocks = 594;

// The default configuration supplies whatever is not set here, so a test has to set the fields its
// expectations depend on.
EncoderInstancePtr Create() {
    EncoderConfig c;
    c.frameWidth = 176;
    c.frameHeight = 144;
    c.keyFrameKbits = 64;
    EncoderInstancePtr e = CreateEncoder(c, PlainCodecRoutines());
    EXPECT_NE(e, nullptr);
    // Predictions are in bits per block, so the expected values below divide by this count; a
    // different block total would shift them all.
    EXPECT_EQ(e->reconstruction->totalBlocks, kTotalBlocks);
    return e;
}

// Adaptive quantizer, every index allowed.
void OpenBounds(EncoderInstance& e) {
    // A fixed index of 0 or more replaces the adaptive choice, and the active bounds are then
    // ignored. -1 selects the adaptive path, which these tests need for the bounds to count.
    e.rate.fixedQuantizerIndex = -1;
    e.rate.activeLowerQuantizer = 0;
    e.rate.upperQuantizer = 63;
}

// The chosen index is also written to the frame header. Tests compare it with the return value so
// that the two cannot drift apart.
int32_t StoredIndex(const EncoderInstance& e) {
    return e.reconstruction->header.quantizerIndex;
}

// The prediction is (complexity * slope + offset) / blocks * correction. For an inter frame at
// index 0 that is (100000 * 0.00115 + 445.9889) / 594 * 1.5, about 1.417 bits per block.
TEST(PredictFrameBits, FollowsTheModelOfEachFrameKind) {
    struct Case {
        Kind kind;
        int32_t index;
        int32_t complexity;
        int32_t goldenRefresh;
        double slope, offset, correction;  // the model's row and the factors it takes
    };
    // The three factors differ, so picking the wrong one changes the result. A golden refresh
    // multiplies the golden factor onto the inter factor, 1.5 * 2.0 = 3, and leaves key frames
    // alone.
    constexpr double kKey = 0.4, kInter = 1.5, kGolden = 2.0;
    const Case cases[] = {
        {Kind::kKey, 0, 100000, 0, 0.00106, 2288.83435, kKey},
        {Kind::kKey, 40, 100000, 1, 0.00459, 8750.44432, kKey},  // golden is for inter frames
        {Kind::kKey, 63, 2500000, 0, 0.02488, 208511.43171, kKey},
        {Kind::kInter, 0, 100000, 0, 0.00115, 445.9889, kInter},
        {Kind::kInter, 31, 100000, 0, 0.00999, 420.30206, kInter},
        {Kind::kInter, 31, 100000, 1, 0.00999, 420.30206, kInter * kGolden},
        {Kind::kInter, 48, 0, 0, 0.0226, 3178.16923, kInter},
        // The complexity is read as an unsigned number.
        {Kind::kInter, 63, -1, 0, 0.1338, 210301.81305, kInter},
    };
    for (const Case& c : cases) {
        const EncoderInstancePtr e = Create();
        e->history.keyCorrection = kKey;
        e->history.interCorrection = kInter;
        e->history.goldenCorrection = kGolden;
        e->golden.goldenRefresh = c.goldenRefresh;
        e->analysis.interComplexity = c.complexity;
        // The cast turns -1 into 4294967295 before the conversion to double; converting the signed
        // value directly would give a prediction from -1.
        const double x = static_cast<uint32_t>(c.complexity);
        EXPECT_DOUBLE_EQ(PredictFrameBits(*e, c.kind, c.index),
                         (x * c.slope + c.offset) / kTotalBlocks * c.correction)
            << "index " << c.index << " kind " << static_cast<int>(c.kind);
    }
}

// The rule read directly: the first index predicting above the target, or the one below it
// when that one is at least as near; index 0 is only taken within 10000 bits per block.
int32_t NearestIndexByRule(const std::array<double, 64>& predicted, double target) {
    // A linear search takes the first index above the target and so does not rely on the
    // predictions rising at each index.
    const auto above =
        std::find_if(predicted.begin(), predicted.end(), [target](double p) { return p > target; });
    if (above == predicted.end()) return 63;
    const auto k = static_cast<int32_t>(above - predicted.begin());
    // Index 0 has no neighbour below, so the 10000 stands in for that distance. Beyond it the
    // result would be -1, which the final max turns back into 0.
    const double gapBelow = k == 0 ? 10000.0 : target - predicted[k - 1];
    // A tie goes to the higher index: with predictions 10 and 14 and a target of 12, both gaps are
    // 2 and the index predicting 14 is returned.
    return *above - target <= gapBelow ? k : std::max(k - 1, 0);
}

TEST(ChooseQuantizer, MatchesTheRuleOnRandomTargets) {
    std::mt19937 random(20240613);
    std::uniform_int_distribution<int32_t> complexity(0, 20000000);
    std::uniform_real_distribution<double> correction(0.1, 10.0);
    std::uniform_int_distribution<int32_t> coin(0, 1);
    for (int trial = 0; trial < 3000; ++trial) {
        const EncoderInstancePtr e = Create();
        OpenBounds(*e);
        const Kind kind = coin(random) != 0 ? Kind::kKey : Kind::kInter;
        const bool secondPass = coin(random) != 0;
        // Passes 0 and 2 are enough here, because the key-frame limits of 20 to 60 are lifted in
        // the second pass and apply outside it.
        e->twoPass.pass = secondPass ? 2 : 0;
        e->golden.goldenRefresh = coin(random);
        e->history.keyCorrection = correction(random);
        e->history.interCorrection = correction(random);
        e->history.goldenCorrection = correction(random);
        e->analysis.interComplexity = complexity(random);

        std::array<double, 64> predicted{};
        // The predictions have to be taken after the correction factors, the golden flag and the
        // complexity are set, since they depend on all of these.
        for (int32_t i = 0; i < 64; ++i) predicted[i] = PredictFrameBits(*e, kind, i);
        // Mostly near some index's prediction, where the nearer neighbour decides; sometimes
        // below index 0's by up to twice the distance it may be chosen from.
        double perBlock = 0;
        if (std::uniform_int_distribution<int>(0, 7)(random) == 0) {
            // One trial in eight lands here. The range reaches 20000 below index 0's prediction,
            // twice the 10000 limit, so both sides of that limit get tried.
            perBlock = std::uniform_real_distribution<double>(predicted[0] - 20000.0,
                                                              predicted[0])(random);
        } else {
            const int32_t near = std::uniform_int_distribution<int32_t>(0, 63)(random);
            perBlock = predicted[near] * std::uniform_real_distribution<double>(0.9, 1.1)(random);
        }
        // ChooseQuantizer takes whole bits for the whole frame. The expected index is worked out
        // from this truncated number and not from perBlock, so that a near tie cannot fall
        // differently on the two sides.
        const auto target = static_cast<int64_t>(perBlock * kTotalBlocks);

        int32_t expected =
            NearestIndexByRule(predicted, static_cast<double>(target) / kTotalBlocks);
        // The limits for key frames come after the nearest-index rule, so a key frame whose
        // nearest index is 5 is expected at 20.
        if (kind == Kind::kKey && !secondPass) expected = std::clamp(expected, 20, 60);
        const int32_t chosen = ChooseQuantizer(*e, kind, target);
        ASSERT_EQ(chosen, expected) << "trial " << trial << " target " << target;
        ASSERT_EQ(StoredIndex(*e), chosen);
    }
}

TEST(ChooseQuantizer, TargetsBeyondTheModelStayWithinTheBounds) {
    struct Case {
        int64_t target;
        int32_t lower, upper, expected;
    };
    // Targets are for the whole frame: -1000000000 is about -1683502 bits per block, far beyond
    // the 10000 within which index 0 counts as near.
    const Case cases[] = {
        // Far below what index 0 predicts: the coarsest index, raised to the lower bound, never
        // the upper bound an index of -1 would give under unsigned comparison.
        {-1000000000, 0, 60, 0},
        {-1000000000, 12, 60, 12},
        {0, 12, 60, 12},
        // Above everything the model predicts: 63, held at the upper bound.
        {int64_t{1} << 40, 0, 60, 60},
        {int64_t{1} << 40, 0, 63, 63},
    };
    for (const Case& c : cases) {
        const EncoderInstancePtr e = Create();
        OpenBounds(*e);
        e->rate.activeLowerQuantizer = c.lower;
        e->rate.upperQuantizer = c.upper;
        e->analysis.interComplexity = 50000;
        EXPECT_EQ(ChooseQuantizer(*e, Kind::kInter, c.target), c.expected) << c.target;
        EXPECT_EQ(StoredIndex(*e), c.expected);
    }
}

TEST(ApplyQuantizer, ClampsToTheActiveBounds) {
    struct Case {
        int32_t index, lower, upper, expected;
    };
    // The bounds are inclusive at both ends. An index of -1 reads as 4294967295 when unsigned, so
    // it ends at the upper bound of 50 and not at the lower bound of 10.
    const Case cases[] = {
        {30, 10, 50, 30},
        {5, 10, 50, 10},
        {55, 10, 50, 50},
        {10, 10, 50, 10},
        {50, 10, 50, 50},
        // Compared unsigned: a negative index is beyond the upper bound.
        {-1, 10, 50, 50},
        // "Minimum" 0 makes the upper bound 64, an index without a quantiser: 63 is stored.
        {63, 0, 64, 63},
        {70, 0, 64, 63},
    };
    for (const Case& c : cases) {
        const EncoderInstancePtr e = Create();
        OpenBounds(*e);
        e->rate.activeLowerQuantizer = c.lower;
        e->rate.upperQuantizer = c.upper;
        EXPECT_EQ(ApplyQuantizer(*e, Kind::kInter, c.index), c.expected) << c.index;
        EXPECT_EQ(StoredIndex(*e), c.expected);
    }
}

TEST(ApplyQuantizer, KeyFramesStayWithin20To60OutsideTheSecondPass) {
    struct Case {
        int32_t pass, index, expected;
    };
    // Pass 1 is limited to 20 to 60 just as pass 0 is; in pass 2 the indexes 5 and 63 go through
    // unchanged.
    const Case cases[] = {
        {0, 5, 20}, {0, 63, 60}, {0, 40, 40}, {1, 0, 20}, {1, 61, 60}, {2, 5, 5}, {2, 63, 63},
    };
    for (const Case& c : cases) {
        const EncoderInstancePtr e = Create();
        OpenBounds(*e);
        e->twoPass.pass = c.pass;
        // These starting values all differ from the ones expected after the call, so a field that
        // is not reset fails the checks below.
        e->golden.goldenCountdown = 3;
        e->golden.goldenInterval = 5;
        e->golden.meanMotion = 20;
        e->golden.motionIndex = 30;
        e->golden.goldenBoost = 150;
        EXPECT_EQ(ApplyQuantizer(*e, Kind::kKey, c.index), c.expected)
            << "pass " << c.pass << " index " << c.index;
        EXPECT_EQ(StoredIndex(*e), c.expected);
        // Every key frame starts the golden-frame state afresh.
        EXPECT_EQ(e->golden.goldenInterval, 8);
        // The countdown restarts at the full interval of 8, so a key frame also postpones the next
        // golden refresh.
        EXPECT_EQ(e->golden.goldenCountdown, 8);
        EXPECT_EQ(e->golden.meanMotion, 6);
        EXPECT_EQ(e->golden.motionIndex, 12);
        EXPECT_EQ(e->golden.goldenBoost, 0);
    }
}

TEST(ApplyQuantizer, FixedQuantizerKeyFramesTakeTheKeyBoost) {
    struct Case {
        int32_t fixed, framesSinceKey, maxKeySpacing, expected;
    };
    // The boost depends on the fixed index: 28 steps at 7, 15 at 32, 1 at 56 and 0 at 63, where
    // there is no finer index left. It is halved once framesSinceKey reaches maxKeySpacing, so 119
    // of 120 still gets the full 15 while 120 gets 15 / 2 = 7.
    const Case cases[] =
        {
            {7, 10, 120, 7 + 28},   {7, 120, 120, 7 + 14},  // half the boost at maxKeySpacing
            {7, 130, 120, 7 + 14},  {32, 119, 120, 32 + 15},
            {32, 120, 120, 32 + 7},  // half of 15, truncated
            {0, 5, 120, 0 + 22},    {56, 5, 120, 56 + 1},
            {56, 120, 120, 56 + 0}, {63, 5, 120, 63},
        };
    for (const Case& c : cases) {
        const EncoderInstancePtr e = Create();
        e->rate.fixedQuantizerIndex = c.fixed;
        // The bounds 40 to 45 would visibly change the result if they were applied: the first case
        // expects 35, below both of them.
        e->rate.activeLowerQuantizer = 40;  // neither the bounds nor 20..60 apply
        e->rate.upperQuantizer = 45;
        e->keys.framesSinceKey = c.framesSinceKey;
        e->keys.maxKeySpacing = c.maxKeySpacing;
        // The index 44 passed in must have no effect when a fixed index is set.
        EXPECT_EQ(ApplyQuantizer(*e, Kind::kKey, 44), c.expected)
            << "fixed " << c.fixed << " framesSinceKey " << c.framesSinceKey;
        EXPECT_EQ(StoredIndex(*e), c.expected);
    }
}

TEST(ApplyQuantizer, FixedQuantizerInterFramesKeepTheirIndexExceptGoldenRefreshes) {
    struct Case {
        const char* name;
        int32_t pass, countdown, boostOff;
        bool still;  // a picture the golden rule boosts
        int32_t expected, refresh;
    };
    constexpr int32_t kFixed = 20;
    constexpr int32_t kBoosted = kFixed + 26;
    // Outside the first pass a refresh needs the countdown at 0, the boost not switched off and a
    // picture still enough. In the first pass a countdown of 0 is enough to refresh; the picture
    // then decides just whether the index is raised, and with the boost switched off it is raised
    // even for a moving picture.
    const Case cases[] = {
        {"countdown running", 0, 3, 0, true, kFixed, 0},
        {"countdown out, still picture", 0, 0, 0, true, kBoosted, 1},
        {"countdown out, moving picture", 0, 0, 0, false, kFixed, 0},
        {"boost off", 0, 0, 1, true, kFixed, 0},
        {"second pass, countdown out, still picture", 2, 0, 0, true, kBoosted, 1},
        {"first pass, countdown running", 1, 3, 0, true, kFixed, 0},
        {"first pass, countdown out, still picture", 1, 0, 0, true, kBoosted, 1},
        {"first pass, countdown out, moving picture: refresh at the plain index", 1, 0, 0, false,
         kFixed, 1},
        {"first pass, boost off: refresh with the boost", 1, 0, 1, false, kBoosted, 1},
    };
    for (const Case& c : cases) {
        const EncoderInstancePtr e = Create();
        e->rate.fixedQuantizerIndex = kFixed;
        // Bounds of 30 to 40 would raise the plain index 20 and cut the boosted index 46, so
        // either expected value shows that they are skipped.
        e->rate.activeLowerQuantizer = 30;  // the bounds do not apply
        e->rate.upperQuantizer = 40;
        e->twoPass.pass = c.pass;
        e->golden.goldenCountdown = c.countdown;
        e->golden.goldenBoostOff = c.boostOff;
        // Starting from 0 means that an expected 1 must have been set by the call.
        e->golden.goldenRefresh = 0;
        e->analysis.modeCounts = {};
        // All 99 macroblocks of the 176 x 144 picture go to a single mode, so the shares the
        // golden rule looks at are either 100 % or 0 %, well away from its thresholds.
        e->analysis.modeCounts[c.still ? 3 : 2] = 99;  // nearest vector, or new vectors
        EXPECT_EQ(ApplyQuantizer(*e, Kind::kInter, 50), c.expected) << c.name;
        EXPECT_EQ(StoredIndex(*e), c.expected) << c.name;
        EXPECT_EQ(e->golden.goldenRefresh, c.refresh) << c.name;
    }
}

TEST(ApplyQuantizer, GoldenBoostThresholdsOfAFixedQuantizer) {
    using Counts = std::array<int32_t, kCodingModeCount>;
    struct Case {
        const char* name;
        Counts counts;
        MotionStatistics motion;  // count, |x|, |y|, x, y, x^2, y^2
        bool refresh;
        int32_t meanMotion, motionIndex;
    };
    // The counts add up to 100, so they read as percentages. Modes 0 and 3 make up the motion
    // share of 25 + 26 = 51, and mode 3 alone the new motion share of 26; both limits are
    // inclusive.
    const Counts atThreshold = {25, 49, 0, 26, 0, 0, 0, 0, 0, 0};  // 51 % and 26 %
    const MotionStatistics none{};
    // Mean motion is the larger of the two average magnitudes: 160 / 10 = 16 for x beats 50 / 10 =
    // 5 for y. The refresh is allowed up to a mean of 16 and a variance of 36 in either direction.
    // The motion index is the mean plus a quarter of each variance, so 16 + 9 + 9 = 34 is held at
    // 31.
    const Case cases[] = {
        {"both shares at their thresholds", atThreshold, none, true, 0, 0},
        {"motion share 50 %", {24, 50, 0, 26, 0, 0, 0, 0, 0, 0}, none, false, 0, 0},
        {"new motion share 25 %", {26, 49, 0, 25, 0, 0, 0, 0, 0, 0}, none, false, 0, 0},
        {"new vectors and four vectors count as intra does",
         {10, 0, 20, 0, 41, 0, 0, 29, 0, 0},
         none,
         true,
         0,
         0},
        {"no macroblocks counted", {}, none, false, 0, 0},
        {"mean motion 16, variance 36", atThreshold, {10, 160, 50, 0, 0, 360, 0}, true, 16, 16 + 9},
        {"mean motion 17", atThreshold, {10, 50, 170, 0, 0, 360, 0}, false, 17, 17 + 9},
        {"x variance 37", atThreshold, {10, 160, 0, 0, 0, 370, 0}, false, 16, 16 + 9},
        {"y variance 37", atThreshold, {10, 0, 0, 0, 0, 0, 370}, false, 0, 9},
        // x = 0, 0, 4, 4: variance (32 * 4 - 8^2) / 4^2 = 4
        {"variance about the mean", atThreshold, {4, 8, 0, 8, 0, 32, 0}, true, 2, 2 + 1},
        // Each quarter variance truncates on its own: 1 + 3/4 + 3/4 is 1.
        {"quarter variances truncate", atThreshold, {4, 4, 4, 4, 4, 16, 16}, true, 1, 1},
        {"motion index capped at 31", atThreshold, {10, 160, 0, 0, 0, 360, 360}, true, 16, 31},
    };
    for (const Case& c : cases) {
        const EncoderInstancePtr e = Create();
        e->rate.fixedQuantizerIndex = 10;
        // A countdown of 0 is what brings the golden rule into play; with the countdown running,
        // the motion would not be judged here.
        e->golden.goldenCountdown = 0;
        e->analysis.modeCounts = c.counts;
        e->analysis.motionStatistics = c.motion;
        const int32_t q = ApplyQuantizer(*e, Kind::kInter, 10);
        EXPECT_EQ(q, c.refresh ? 10 + 28 : 10) << c.name;
        EXPECT_EQ(e->golden.goldenRefresh, c.refresh ? 1 : 0) << c.name;
        // The mean and the motion index are stored even when the refresh is refused, as in the
        // case with a mean of 17.
        EXPECT_EQ(e->golden.meanMotion, c.meanMotion) << c.name;
        EXPECT_EQ(e->golden.motionIndex, c.motionIndex) << c.name;
    }
}

TEST(MeasureGoldenMotion, LargePicturesNeedMoreThan32Bits) {
    // 8160 vectors, half with x = 10 and half with x = 30: variance 100, mean motion 20. The
    // sum of squares times the count is beyond 32 bits.
    MotionStatistics s;
    s.count = 8160;
    // All vectors point the same way, so the signed and absolute sums are equal: 163200 / 8160 =
    // 20.
    s.sumAbsX = s.sumX = 4080 * 10 + 4080 * 30;
    s.sumSquaresX = 4080 * 100 + 4080 * 900;
    // The variance is (count * squares - sum * sum) / (count * count). Here that is (33292800000 -
    // 26634240000) / 66585600 = 100, and both products exceed the 32-bit limit of 4294967295.
    const GoldenMotion m = MeasureGoldenMotion(s);
    EXPECT_EQ(m.meanMotion, 20);
    EXPECT_EQ(m.varX, 100u);
    EXPECT_EQ(m.varY, 0u);
}

TEST(UpdateCorrectionFactor, MovesTheFactorByAQuarterOfTheError) {
    struct Case {
        const char* name;
        Kind kind;
        int32_t goldenRefresh;
        int64_t bits;
        int32_t target, index;
        double start, expected;
    };
    // The error is taken as a whole percentage of the target and a quarter of it is applied,
    // truncated: 5000 of 10000 bits is 50 % under, and 50 / 4 = 12, so the factor becomes 0.88.
    // Increases stop at 25 % and decreases at 20 %, and the factor stays within 0.1 to 10. When
    // the index already sits at the bound that stopped it from meeting the target, the factor is
    // left alone.
    const Case cases[] = {
        {"100 % over: exactly 25 % up", Kind::kInter, 0, 20000, 10000, 30, 1.0, 1.25},
        {"far over: still 25 %", Kind::kInter, 0, 1000000, 10000, 30, 0.8, 1.0},
        {"4 % over: 1 %", Kind::kInter, 0, 10400, 10000, 30, 1.0, 1.01},
        {"2 % over: a quarter of it truncates to 0", Kind::kInter, 0, 10200, 10000, 30, 1.0, 1.0},
        {"half the target: 12 % down", Kind::kInter, 0, 5000, 10000, 30, 1.0, 0.88},
        {"nothing: 20 % down", Kind::kInter, 0, 0, 10000, 30, 1.0, 0.8},
        {"5 % under: 1 %", Kind::kInter, 0, 9500, 10000, 30, 1.0, 0.99},
        {"2 % under: truncates to 0", Kind::kInter, 0, 9800, 10000, 30, 1.0, 1.0},
        {"over at the lower bound", Kind::kInter, 0, 20000, 10000, 10, 1.0, 1.0},
        {"under at the upper bound", Kind::kInter, 0, 5000, 10000, 50, 1.0, 1.0},
        {"at most 10", Kind::kInter, 0, 20000, 10000, 30, 9.0, 10.0},
        {"at least 0.1", Kind::kInter, 0, 0, 10000, 30, 0.11, 0.1},
        {"no target", Kind::kInter, 0, 20000, 0, 30, 1.0, 1.0},
        {"negative target", Kind::kInter, 0, 20000, -5, 30, 1.0, 1.0},
        // 42949673 * 100 is 4 in 32 bits, which would read as far under.
        {"a frame beyond 32-bit percentages", Kind::kInter, 0, 42949673, 10000, 30, 1.0, 1.25},
        {"key frame", Kind::kKey, 0, 20000, 10000, 30, 0.4, 0.5},
        {"golden refresh", Kind::kInter, 1, 20000, 10000, 30, 2.0, 2.5},
    };
    for (const Case& c : cases) {
        const EncoderInstancePtr e = Create();
        EncoderRateHistory& h = e->history;
        // Three different values make it visible if the wrong factor is updated.
        h.keyCorrection = 3.0;
        h.interCorrection = 5.0;
        h.goldenCorrection = 7.0;
        // The frame kind is looked at before the golden flag, so a key frame corrects the key
        // factor even if goldenRefresh is set. A golden refresh corrects the golden factor alone
        // and leaves the inter factor as it was.
        double& factor = c.kind == Kind::kKey   ? h.keyCorrection
                         : c.goldenRefresh != 0 ? h.goldenCorrection
                                                : h.interCorrection;
        factor = c.start;
        // The copy has to be taken after the starting factor is set, because the comparison at the
        // end puts that same value back.
        const EncoderRateHistory before = h;
        e->golden.goldenRefresh = c.goldenRefresh;
        e->rate.frameTarget = c.target;
        e->rate.activeLowerQuantizer = 10;
        e->rate.upperQuantizer = 50;
        e->reconstruction->header.quantizerIndex = static_cast<uint8_t>(c.index);
        UpdateCorrectionFactor(*e, c.kind, c.bits);
        EXPECT_DOUBLE_EQ(factor, c.expected) << c.name;
        // The other two factors are untouched.
        EncoderRateHistory others = h;
        (c.kind == Kind::kKey   ? others.keyCorrection
         : c.goldenRefresh != 0 ? others.goldenCorrection
                                : others.interCorrection) = c.start;
        // With the corrected factor put back to its start, comparing the whole history shows that
        // no other field moved.
        EXPECT_EQ(others, before) << c.name;
    }
}

TEST(AdjustInterFrameTarget, WithoutTheBufferModelOnlyTheLowerBoundMoves) {
    const EncoderInstancePtr e = Create();
    e->buffer.bufferModel = 0;
    // A deficit this deep would cut the target if the levels were read; with the model off, the
    // budget of 12345 must pass through unchanged.
    e->buffer.bufferLevel = e->buffer.rawBufferLevel = -5000000;
    e->rate.interFrameBudget = 12345;
    e->rate.worstQuantizer = 7;
    e->rate.activeLowerQuantizer = 40;
    e->rate.upperQuantizer = 60;
    // A minimum of 10 would make the upper bound 64 - 10 = 54 if it were recomputed, so the
    // expected 60 shows that it is left alone.
    e->rate.minimumQuantizer = 10;
    AdjustInterFrameTarget(*e);
    EXPECT_EQ(e->rate.frameTarget, 12345);
    EXPECT_EQ(e->rate.activeLowerQuantizer, 7);
    EXPECT_EQ(e->rate.upperQuantizer, 60);
}

TEST(AdjustInterFrameTarget, FollowsTheBuffer) {
    constexpr int32_t kO = 1000000;  // optimal level
    constexpr auto kCbr = EndUsage::kStreaming;
    constexpr auto kVbr = EndUsage::kLocalFile;
    struct Case {
        // Level and raw are the two buffer levels, adapt switches the movement of the lower bound
        // on, average is the running inter quantizer and minimum sets the upper bound to 64 -
        // minimum.
        const char* name;
        EndUsage usage;
        int32_t level, raw;
        uint64_t totalBytes;
        int32_t adapt, undershoot, average, minimum;
        int32_t target, lower, upper;
    };
    // Budget 10000 bits, worstQuantizer 7, 800000 bits coded so far unless a case says.
    const Case cases[] = {
        {"full: half the surplus share on top", kCbr, 1100000, 1100000, 100000, 1, 90, 40, 4, 10600,
         40, 60},
        {"full: surplus share limited to 100 %", kCbr, kO, kO + 2000000, 100000, 1, 90, 40, 4,
         15000, 40, 60},
        {"full with nothing coded yet", kCbr, kO, kO + 1, 0, 1, 90, 40, 4, 15000, 40, 60},
        {"at the optimal level", kCbr, kO, kO, 100000, 1, 90, 40, 4, 10000, 40, 60},
        {"full, lower bound not adapted", kCbr, kO, kO, 100000, 0, 90, 40, 4, 10000, 7, 60},
        {"CBR half full", kCbr, kO / 2, kO / 2, 100000, 1, 90, 40, 4, 6840, 7 + 11, 60},
        {"CBR at a quarter", kCbr, kO / 4, kO / 4, 100000, 1, 90, 40, 4, 5670, 7, 60},
        {"CBR below a quarter", kCbr, 0, 0, 100000, 1, 90, 40, 4, 4590, 7, 60},
        {"CBR far below: cut limited to half", kCbr, -5000000, -5000000, 100000, 1, 90, 40, 4, 4500,
         7, 60},
        {"CBR level full, raw half: the lower of the two", kCbr, kO, kO / 2, 100000, 1, 90, 40, 4,
         9000, 7 + 11, 60},
        {"VBR raw in deficit", kVbr, kO / 2, -80000, 100000, 1, 90, 40, 4, 8550, 7, 60},
        {"VBR raw deficit with nothing coded", kVbr, kO / 2, -1, 0, 1, 90, 40, 4, 4500, 7, 60},
        {"VBR raw full, level short", kVbr, kO / 2, 1200000, 100000, 1, 90, 40, 4, 9000, 40, 60},
        {"undershoot 0 is not applied", kCbr, kO / 2, kO / 2, 100000, 1, 0, 40, 4, 7600, 18, 60},
        {"undershoot 100", kCbr, kO / 2, kO / 2, 100000, 1, 100, 40, 4, 7600, 18, 60},
        {"undershoot above 100 is not applied", kCbr, kO / 2, kO / 2, 100000, 1, 150, 40, 4, 7600,
         18, 60},
        {"average below worst: never below worst", kCbr, kO / 2, kO / 2, 100000, 1, 90, 3, 4, 6840,
         7, 60},
        {"Minimum 4: a lower bound above 60 becomes 59", kCbr, kO, kO, 100000, 1, 90, 62, 4, 10000,
         59, 60},
        {"Minimum 0", kCbr, kO, kO, 100000, 1, 90, 40, 0, 10000, 40, 64},
        {"Minimum 30", kCbr, kO, kO, 100000, 1, 90, 40, 30, 10000, 33, 34},
    };
    for (const Case& c : cases) {
        const EncoderInstancePtr e = Create();
        e->buffer.bufferModel = 1;
        e->buffer.optimalLevel = kO;
        e->buffer.bufferLevel = c.level;
        e->buffer.rawBufferLevel = c.raw;
        e->history.totalBytes = c.totalBytes;
        e->history.interQuantizerAverage = c.average;
        e->rate.endUsage = static_cast<int32_t>(c.usage);
        e->rate.interFrameBudget = 10000;
        // Clearing the target first shows that the result comes from interFrameBudget and not from
        // an earlier value.
        e->rate.frameTarget = 0;
        e->rate.worstQuantizer = 7;
        e->rate.adaptLowerQuantizer = c.adapt;
        e->rate.undershootPercent = c.undershoot;
        e->rate.minimumQuantizer = c.minimum;
        AdjustInterFrameTarget(*e);
        EXPECT_EQ(e->rate.frameTarget, c.target) << c.name;
        EXPECT_EQ(e->rate.activeLowerQuantizer, c.lower) << c.name;
        EXPECT_EQ(e->rate.upperQuantizer, c.upper) << c.name;
    }
}

TEST(BufferModel, PeakPercentZeroKeepsBothLevelsIdentical) {
    const EncoderInstancePtr e = Create();
    e->rate.bitsPerFrame = 10000;
    e->rate.peakPercent = 0;
    e->buffer.rawBufferLevel = 1000;
    // The two levels start far apart, so they can agree after the first step only if the update
    // copies the raw level across.
    e->buffer.bufferLevel = 999999;
    e->buffer.maximumLevel = 20000;
    int32_t raw = 1000;
    // -1 marks a dropped frame, which adds the frame's 10000 bits and spends none. The level goes
    // 1000, -14000, -7000, 3000, 13000, 22000, 32000 and so passes maximumLevel on the way.
    for (const int32_t bits : {25000, 3000, 0, -1, 1000, -1}) {
        if (bits < 0) {
            UpdateBufferForDroppedFrame(*e);
            raw += 10000;
        } else {
            e->history.frameBits = bits;
            UpdateBufferAfterFrame(*e);
            raw += 10000 - bits;
        }
        EXPECT_EQ(e->buffer.rawBufferLevel, raw);
        EXPECT_EQ(e->buffer.bufferLevel, raw);  // beyond maximumLevel too
    }
}

TEST(BufferModel, CodedAndDroppedFrames) {
    // A coded frame may use 0 bits, and one case does, so the marker for a dropped frame has to be
    // negative.
    constexpr int32_t kDropped = -1;
    constexpr int32_t kMax = kMaxBufferLevelBits;
    struct Case {
        const char* name;
        int32_t peak, raw, level, bits;
        int32_t expectedRaw, expectedLevel;
    };
    // 10000 bits per frame, maximumLevel 1000000.
    const Case cases[] = {
        {"peak 100", 100, 0, 0, 4000, 6000, 6000},
        {"peak 200", 200, 0, 0, 4000, 6000, 16000},
        {"peak 200 at the maximum", 200, 0, 995000, 4000, 6000, 1000000},
        {"dropped, peak 200 at the maximum", 200, 0, 995000, kDropped, 10000, 1000000},
        {"dropped, peak 50", 50, 0, 0, kDropped, 10000, 5000},
        {"dropped, peak 0", 0, 0, 500000, kDropped, 10000, 10000},
        {"raw is never held at the maximum", 100, 995000, 0, 0, 1005000, 10000},
        {"levels saturate low", 100, -kMax + 10, -kMax + 10, 50000, -kMax, -kMax},
        {"raw saturates high", 100, kMax - 10, 0, kDropped, kMax, 10000},
    };
    for (const Case& c : cases) {
        const EncoderInstancePtr e = Create();
        e->rate.bitsPerFrame = 10000;
        e->rate.peakPercent = c.peak;
        e->buffer.maximumLevel = 1000000;
        e->buffer.rawBufferLevel = c.raw;
        e->buffer.bufferLevel = c.level;
        if (c.bits == kDropped) {
            UpdateBufferForDroppedFrame(*e);
        } else {
            e->history.frameBits = c.bits;
            UpdateBufferAfterFrame(*e);
        }
        EXPECT_EQ(e->buffer.rawBufferLevel, c.expectedRaw) << c.name;
        EXPECT_EQ(e->buffer.bufferLevel, c.expectedLevel) << c.name;
    }
}

TEST(BufferModel, KeyFramesRecordTheLevel) {
    for (const uint8_t frameType : {0, 1}) {
        const EncoderInstancePtr e = Create();
        e->rate.bitsPerFrame = 10000;
        e->rate.peakPercent = 100;
        e->buffer.maximumLevel = 1000000;
        e->buffer.bufferLevel = 50000;
        e->buffer.bufferAtLastKey = 123;
        e->history.frameBits = 30000;
        e->reconstruction->header.frameType = frameType;
        UpdateBufferAfterFrame(*e);
        // Frame type 0 is a key frame. The level recorded is the one after the frame has been paid
        // for, 50000 + 10000 - 30000 = 30000; an inter frame leaves the old 123 in place.
        EXPECT_EQ(e->buffer.bufferAtLastKey, frameType == 0 ? 30000 : 123);
    }
}

TEST(UpdateAverageQuantizer, KeyFramesRestartTheAverage) {
    struct Case {
        Kind kind;
        int32_t average, q, expected;
    };
    // An inter frame gives (q + 2 + 3 * average) / 4, where the 2 rounds to nearest: 10 and 40
    // make 72 / 4 = 18. From an average of 0, an index of 1 gives 3 / 4 = 0, so a difference of
    // one step does not move it. A key frame replaces the average with its own index.
    const Case cases[] = {
        {Kind::kKey, 10, 40, 40},
        {Kind::kInter, 10, 40, (40 + 2 + 30) / 4},
        {Kind::kInter, 63, 63, 63},
        {Kind::kInter, 0, 1, 0},
    };
    for (const Case& c : cases) {
        const EncoderInstancePtr e = Create();
        e->reconstruction->averageQuantizer = c.average;
        UpdateAverageQuantizer(*e, c.kind, c.q);
        EXPECT_EQ(e->reconstruction->averageQuantizer, c.expected);
    }
}

TEST(RecomputeInterBudget, HandComputedBudgets) {
    using History = std::array<int32_t, kKeyHistoryLength>;
    // frameBits is the size of the key frame just coded and framesSinceKey the gap that led up to
    // it. Both histories run from oldest to newest, sizes in bits and gaps in frames, and the
    // newest entry weighs 5 of the 15 parts.
    struct Case {
        const char* name;
        int32_t targetBitRate, bitsPerFrame;
        uint64_t keyCount, frameCounter, keyBytesTotal;
        int32_t framesSinceKey, frameBits;
        History sizes, gaps;
        int32_t expectedBudget;
        uint64_t expectedKeyBytes;
    };
    const History sizes = {10000, 20000, 30000, 40000, 50000};
    const History gaps = {100, 110, 120, 130, 140};
    const History big = {16000000, 16000000, 16000000, 16000000, 16000000};
    const Case cases[] = {
        // avgGap 121 / 2 = 60, avgKeyBytes 8000 / 2 = 4000; after the shift sizes are 20000,
        // 30000, 40000, 50000, 40000 and gaps 110, 120, 130, 140, 120.
        // weightedGap = (60 + 110 + 240 + 390 + 560 + 600) / 15 = 130;
        // weightedKeyBytes = (4000 + 2500 + 7500 + 15000 + 25000 + 25000) / 15 = 5266;
        // keysPer100s = 3000 / 130 = 23, keyShare = 23 * 5266 = 121118 (bytes);
        // budget = (307200 * 100 - 121118) / (3000 - 23) = 10278.
        {"300 kbit/s", 307200, 10240, 2, 121, 8000, 120, 40000, sizes, gaps, 10278, 13000},
        // (104857600 * 100 - 121118) / 2977: the rate times 100 needs 64 bits.
        {"100 Mbit/s", 104857600, 3495253, 2, 121, 8000, 120, 40000, sizes, gaps, 3522216, 13000},
        // weightedGap 124, keysPer100s 24, keyShare 24 * 2000266 beyond 307200 * 100: the
        // budget is a third of a frame.
        {"key frames take everything",
         307200,
         10240,
         2,
         121,
         8000,
         120,
         16000000,
         big,
         {120, 120, 120, 120, 120},
         10240 / 3,
         2008000},
        // Weighted sizes are truncated to bytes after weighting: 1003/8 + 2*1005/8 + ... is
        // 1888, where weighting whole bytes would give 1884. weightedGap (2 + 30) / 15 = 2
        // makes keysPer100s 1500, so that one byte of weightedKeyBytes moves the budget:
        // (30720000 - 1500 * (500 + 1888) / 15) / 1500.
        {"sizes truncated after weighting",
         307200,
         10240,
         50,
         100,
         25000,
         2,
         1011,
         {1001, 1003, 1005, 1007, 1009},
         {2, 2, 2, 2, 2},
         20321,
         25000 + 1011 / 8},
        // No key frame counted and no gaps (a restored state): no division by zero, and a
        // key frame every frame leaves a third of a frame.
        {"empty history", 307200, 10240, 0, 0, 0, 0, 0, {}, {}, 10240 / 3, 0},
    };
    for (const Case& c : cases) {
        const EncoderInstancePtr e = Create();
        e->rate.targetBitRate = c.targetBitRate;
        e->rate.frameRate = 30;
        e->rate.bitsPerFrame = c.bitsPerFrame;
        // The old budget of 777 matches none of the expected values, so a budget left unset is
        // noticed.
        e->rate.interFrameBudget = 777;
        e->history.keyCount = c.keyCount;
        e->history.frameCounter = c.frameCounter;
        e->history.keyBytesTotal = c.keyBytesTotal;
        e->history.keySizeHistory = c.sizes;
        e->history.keyGapHistory = c.gaps;
        e->history.frameBits = c.frameBits;
        e->keys.framesSinceKey = c.framesSinceKey;
        RecomputeInterBudget(*e);
        EXPECT_EQ(e->rate.interFrameBudget, c.expectedBudget) << c.name;
        // The total grows by the frame's whole bytes, 8000 + 40000 / 8 = 13000, yet the average
        // used for the budget is still the old 8000 / 2.
        EXPECT_EQ(e->history.keyBytesTotal, c.expectedKeyBytes) << c.name;
        EXPECT_EQ(e->history.lastKeyBits, c.frameBits) << c.name;
        // The gap restarts at 1 and not at 0 once it has been moved into the history.
        EXPECT_EQ(e->keys.framesSinceKey, 1) << c.name;
        EXPECT_EQ(e->history.keySizeHistory.back(), c.frameBits) << c.name;
        EXPECT_EQ(e->history.keyGapHistory.back(), c.framesSinceKey) << c.name;
        // The four newer entries move one place to the front and the oldest drops out, which keeps
        // the weights lined up with age for the next key frame.
        EXPECT_TRUE(
            std::equal(c.sizes.begin() + 1, c.sizes.end(), e->history.keySizeHistory.begin()))
            << c.name;
        EXPECT_TRUE(std::equal(c.gaps.begin() + 1, c.gaps.end(), e->history.keyGapHistory.begin()))
            << c.name;
    }
}

}  // namespace
}  // namespace kz9
