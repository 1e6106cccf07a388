/*
 * Moves bits between inter frames so that a golden refresh can be coded better than its
 * neighbours. AnalyseGoldenFrame turns motion and mode statistics into a boost, decides on a
 * refresh in passes other than the second, and rewrites the rate control's frame target.
 * UpdateGoldenUsage feeds back how much the golden reference is used, and that figure scales later
 * boosts.
 */
#include "encoder/golden_frame_analysis.h"

#include <algorithm>

#include "encoder/quantizer_boost_tables.h"
#include "encoder/rate_control.h"

namespace kz9 {

namespace {

constexpr uint32_t kMaxMotionIndex = 31;
constexpr uint32_t kGoldenBoostBits = 0x1FFFFFF;

// The frames until the next refresh share what the refresh takes beyond their own budget.
struct GoldenTargets {
    int32_t shared = 0;
    int32_t boosted = 0;
};

// Chosen so that an interval with one boosted frame costs the same as without the boost. With
// target 1000, interval 8 and boost 200, shared is 1000 * 800 / 1000 = 800 and boosted is 2400;
// seven shared frames and one boosted make 8000. A negative target counts as 0.
[[nodiscard]] GoldenTargets TargetsOf(int32_t frameTarget, int32_t interval, int32_t boost) {
    const uint64_t k = static_cast<uint32_t>(interval);
    const uint64_t b = static_cast<uint32_t>(boost);
    const uint64_t t = static_cast<uint32_t>(std::max(frameTarget, 0));
    const uint64_t shared = k * 100 + b == 0 ? t : t * k * 100 / (k * 100 + b);
    const uint64_t boosted = shared + shared * b / 100;
    return {static_cast<int32_t>(std::min<uint64_t>(shared, INT32_MAX)),
            static_cast<int32_t>(std::min<uint64_t>(boosted, INT32_MAX))};
}

// More motion shortens the interval: a mean of 7 gives 6 frames, 6 or less gives 8, and 10 or more
// gives 4. Zero is handled first to avoid the division.
[[nodiscard]] int32_t IntervalFor(uint32_t meanMotion) {
    if (meanMotion == 0) return 8;
    return static_cast<int32_t>(std::clamp<uint32_t>(48 / meanMotion, 4, 8));
}

}  // namespace

void AnalyseGoldenFrame(EncoderInstance& e, uint32_t macroblocks) {
    EncoderGoldenFrame& golden = e.golden;
    const int32_t q = e.reconstruction->header.quantizerIndex;
    // The limit on q also bounds the index into the quantizer boost table below.
    if (golden.goldenBoostOff != 0 || e.buffer.bufferModel == 0 || q >= 60 ||
        e.keys.framesSinceKey < golden.goldenInterval) {
        return;
    }
    const ModeUsage usage = MeasureModeUsage(e.analysis.modeCounts, macroblocks);
    const GoldenMotion motion = MeasureGoldenMotion(e.analysis.motionStatistics);
    const auto meanMotion = static_cast<uint32_t>(motion.meanMotion);
    const double spread = meanMotion + 0.25 * static_cast<double>(motion.varX) +
                          0.25 * static_cast<double>(motion.varY);
    // Compared as a double before the conversion, since a value too large for the integer type
    // must not be converted. A mean of 6 with variances 8 and 12 gives 6 + 2 + 3 = 11.
    const uint32_t motionIndex =
        spread >= kMaxMotionIndex ? kMaxMotionIndex : static_cast<uint32_t>(spread);
    const uint64_t maxVar = std::max(motion.varX, motion.varY);
    golden.meanMotion = motion.meanMotion;
    golden.motionIndex = static_cast<int32_t>(motionIndex);
    FirstPassStats& row = e.twoPass.currentStats;
    row.motion = meanMotion;
    row.varX = static_cast<double>(motion.varX);
    row.varY = static_cast<double>(motion.varY);
    row.motionPercent = usage.motionPercent;
    row.newMotionPercent = usage.newMotionPercent;

    int32_t& target = e.rate.frameTarget;
    if (e.twoPass.pass == static_cast<int32_t>(EncodingPass::kSecond)) {
        // The look-ahead has decided the refresh.
        const GoldenTargets t = TargetsOf(target, golden.goldenInterval, golden.goldenBoost);
        if (golden.goldenRefresh != 0) {
            target = t.boosted;
        } else if (golden.goldenCountdown > 0) {
            target = t.shared;
        }
        return;
    }
    // A running countdown means that a refresh is still being paid for, so this frame gives up its
    // share and no new refresh is considered.
    if (golden.goldenCountdown > 0) {
        target = TargetsOf(target, golden.goldenInterval, golden.goldenBoost).shared;
        return;
    }
    uint32_t boost = static_cast<uint32_t>(kGoldenMotionBoost[motionIndex] *
                                           kGoldenQuantizerBoostPercent[static_cast<size_t>(q)]) /
                     100;
    const auto band = static_cast<uint32_t>(golden.goldenUsage) / 8;
    // Usage bands beyond the table leave the boost unscaled.
    boost = band < kGoldenUsageScale.size()
                ? boost * static_cast<uint32_t>(kGoldenUsageScale[band]) / kGoldenUsageScaleOne
                : boost & kGoldenBoostBits;
    // Stored even when no refresh follows; the shared targets are computed from it.
    golden.goldenBoost = static_cast<int32_t>(boost);
    if (usage.motionPercent > 50 && usage.newMotionPercent > 25 && meanMotion <= 16 &&
        boost >= 80 && maxVar <= 36) {
        golden.goldenRefresh = 1;
        // Uses the old interval; the new one is set only afterwards and applies to the frames that
        // follow.
        target = TargetsOf(target, golden.goldenInterval, golden.goldenBoost).boosted;
        golden.goldenInterval = IntervalFor(meanMotion);
    }
}

// The smoothed sum settles near eight times a steady percentage: at 10 percent, ((80 * 7 + 4) >>
// 3) + 10 stays at 80. AnalyseGoldenFrame divides by 8 to get the percentage back.
void UpdateGoldenUsage(EncoderInstance& e, const std::array<uint32_t, kCodingModeCount>& n,
                       int32_t totalBlocks) {
    const uint32_t golden = n[static_cast<size_t>(CodingMode::InterNoVectorGolden)] +
                            n[static_cast<size_t>(CodingMode::InterNewVectorGolden)] +
                            n[static_cast<size_t>(CodingMode::InterNearestGolden)] +
                            n[static_cast<size_t>(CodingMode::InterNearGolden)];
    // At least 1, so that a very small block count cannot divide by zero.
    const uint32_t quarter = std::max(static_cast<uint32_t>(totalBlocks) / 4, 1u);
    const uint32_t percent = golden * 100 / quarter;
    const auto usage = static_cast<uint32_t>(e.golden.goldenUsage);
    e.golden.goldenUsage = static_cast<int32_t>(((usage * 7 + 4) >> 3) + percent);
    e.twoPass.currentStats.goldenPercent = percent;
}

}  // namespace kz9
