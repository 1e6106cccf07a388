#include "encoder/golden_frame_analysis.h"

#include <algorithm>

namespace kz9 {

namespace {

constexpr std::array<uint32_t, 32> kMotionBoost = {100, 95, 90, 85, 80, 75, 70, 65, 60, 55, 50,
                                                   45,  40, 35, 30, 25, 20, 15, 10, 5,  5,  4,
                                                   4,   3,  3,  2,  2,  1,  1,  0,  0,  0};

// Percent, by the quantiser index of the frame.
constexpr std::array<uint32_t, 64> kQuantizerBoost = {
    1150, 1150, 1150, 1150, 1200, 1200, 1200, 1200, 1250, 1250, 1250, 1250, 1350, 1350, 1350, 1350,
    1250, 1250, 1250, 1250, 1100, 1100, 1050, 1050, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000,
    950,  950,  950,  950,  950,  950,  950,  950,  900,  900,  900,  900,  900,  900,  850,  850,
    800,  800,  750,  600,  500,  400,  350,  300,  250,  200,  150,  125,  100,  75,   50,   0};

// 128ths, by goldenUsage / 8: a golden frame the frames hardly use earns little.
constexpr std::array<uint32_t, 16> kUsageBoost = {8,   16,  32,  64,  80,  96,  112, 120,
                                                  128, 128, 128, 128, 128, 128, 128, 128};

constexpr uint32_t kMaxMotionIndex = 31;
constexpr uint32_t kGoldenBoostBits = 0x1FFFFFF;

[[nodiscard]] uint32_t ModeCount(const EncoderFrameAnalysis& a, CodingMode mode) {
    return static_cast<uint32_t>(a.modeCounts[static_cast<size_t>(mode)]);
}

// The frames until the next refresh share what the refresh takes beyond their own budget.
struct GoldenTargets {
    int32_t shared = 0;
    int32_t boosted = 0;
};

[[nodiscard]] GoldenTargets TargetsOf(int32_t frameTarget, int32_t interval, int32_t boost) {
    const uint64_t k = static_cast<uint32_t>(interval);
    const uint64_t b = static_cast<uint32_t>(boost);
    const uint64_t t = static_cast<uint32_t>(std::max(frameTarget, 0));
    const uint64_t shared = k * 100 + b == 0 ? t : t * k * 100 / (k * 100 + b);
    const uint64_t boosted = shared + shared * b / 100;
    return {static_cast<int32_t>(std::min<uint64_t>(shared, INT32_MAX)),
            static_cast<int32_t>(std::min<uint64_t>(boosted, INT32_MAX))};
}

[[nodiscard]] int32_t IntervalFor(uint32_t meanMotion) {
    if (meanMotion == 0) return 8;
    return static_cast<int32_t>(std::clamp<uint32_t>(48 / meanMotion, 4, 8));
}

}  // namespace

GoldenMotion MeasureGoldenMotion(const EncoderFrameAnalysis& a, uint32_t macroblocks) {
    GoldenMotion g;
    const uint32_t m = std::max<uint32_t>(macroblocks, 1);
    const uint32_t still = ModeCount(a, CodingMode::Intra) +
                           ModeCount(a, CodingMode::InterNewVectorLast) +
                           ModeCount(a, CodingMode::InterFourVectors);
    const uint32_t moving = m > still ? m - still : 0;
    const uint32_t none = ModeCount(a, CodingMode::InterNoVectorLast);
    g.motionPercent = moving * 100 / m;
    g.newMotionPercent = (moving > none ? moving - none : 0) * 100 / m;

    const MotionStatistics& s = a.motionStatistics;
    const uint64_t n = static_cast<uint32_t>(s.count);
    if (n == 0) return g;
    g.meanMotion = static_cast<uint32_t>(
        std::max(static_cast<uint32_t>(s.sumAbsX), static_cast<uint32_t>(s.sumAbsY)) / n);
    // 64-bit: the squares of a frame's sums leave 32 bits on large pictures.
    const auto variance = [n](int32_t sum, int32_t squares) {
        const uint64_t q = uint64_t{static_cast<uint32_t>(squares)} * n;
        const int64_t ss = int64_t{sum} * sum;
        const auto sq = static_cast<uint64_t>(ss);
        return q > sq ? (q - sq) / (n * n) : 0;
    };
    g.varX = variance(s.sumX, s.sumSquaresX);
    g.varY = variance(s.sumY, s.sumSquaresY);
    const double index =
        g.meanMotion + 0.25 * static_cast<double>(g.varX) + 0.25 * static_cast<double>(g.varY);
    g.motionIndex = index >= kMaxMotionIndex ? kMaxMotionIndex : static_cast<uint32_t>(index);
    g.maxVar = std::max(g.varX, g.varY);
    return g;
}

void AnalyseGoldenFrame(EncoderInstance& e, uint32_t macroblocks) {
    EncoderGoldenFrame& golden = e.golden;
    const int32_t q = e.reconstruction->header.quantizerIndex;
    if (golden.goldenBoostOff != 0 || e.buffer.bufferModel == 0 || q >= 60 ||
        e.keys.framesSinceKey < golden.goldenInterval) {
        return;
    }
    const GoldenMotion g = MeasureGoldenMotion(e.analysis, macroblocks);
    golden.meanMotion = static_cast<int32_t>(g.meanMotion);
    golden.motionIndex = static_cast<int32_t>(g.motionIndex);
    FirstPassStats& row = e.twoPass.currentStats;
    row.motion = g.meanMotion;
    row.varX = static_cast<double>(g.varX);
    row.varY = static_cast<double>(g.varY);
    row.motionPercent = g.motionPercent;
    row.newMotionPercent = g.newMotionPercent;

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
    if (golden.goldenCountdown > 0) {
        target = TargetsOf(target, golden.goldenInterval, golden.goldenBoost).shared;
        return;
    }
    uint32_t boost = kMotionBoost[g.motionIndex] * kQuantizerBoost[static_cast<size_t>(q)] / 100;
    const auto band = static_cast<uint32_t>(golden.goldenUsage) / 8;
    boost = band < kUsageBoost.size() ? boost * kUsageBoost[band] / 128 : boost & kGoldenBoostBits;
    golden.goldenBoost = static_cast<int32_t>(boost);
    if (g.motionPercent > 50 && g.newMotionPercent > 25 && g.meanMotion <= 16 && boost >= 80 &&
        g.maxVar <= 36) {
        golden.goldenRefresh = 1;
        target = TargetsOf(target, golden.goldenInterval, golden.goldenBoost).boosted;
        golden.goldenInterval = IntervalFor(g.meanMotion);
    }
}

void UpdateGoldenUsage(EncoderInstance& e, const std::array<uint32_t, kCodingModeCount>& n,
                       int32_t totalBlocks) {
    const uint32_t golden = n[static_cast<size_t>(CodingMode::InterNoVectorGolden)] +
                            n[static_cast<size_t>(CodingMode::InterNewVectorGolden)] +
                            n[static_cast<size_t>(CodingMode::InterNearestGolden)] +
                            n[static_cast<size_t>(CodingMode::InterNearGolden)];
    const uint32_t quarter = std::max(static_cast<uint32_t>(totalBlocks) / 4, 1u);
    const uint32_t percent = golden * 100 / quarter;
    const auto usage = static_cast<uint32_t>(e.golden.goldenUsage);
    e.golden.goldenUsage = static_cast<int32_t>(((usage * 7 + 4) >> 3) + percent);
    e.twoPass.currentStats.goldenPercent = percent;
}

}  // namespace kz9
