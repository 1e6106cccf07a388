/*
 * Steers frame sizes through a feedback loop whose whole state lives in the EncoderInstance. A key
 * frame's cost sets the budget of the inter frames after it, and the buffer levels bend that
 * budget into a frame target and index bounds. ChooseQuantizer scans a linear size model for the
 * index that fits a target and hands it to ApplyQuantizer, which stores the final index in the
 * frame header. After coding, UpdateCorrectionFactor reads that index and the target back to scale
 * later predictions, so both must still be those of the coded frame.
 */
#include "encoder/rate_control.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <limits>

#include "encoder/encoder_config.h"
#include "encoder/quantizer_boost_tables.h"

namespace kz9 {
namespace {

// Predicted frame bits at each QuantizerIndex: slope on the frame's complexity and offset.
struct BitModelRow {
    // With a complexity of 1000000, index 0 predicts 0.00115 * 1000000 + 445.9889, about 1596 bits
    // for the whole frame, before the division by blocks and the correction.
    double interSlope;
    double interOffset;
    double keySlope;
    double keyOffset;
};

// Key slopes and offsets both rise with the index. The inter offsets first fall, from 445.9889 at
// index 0 to 63.44023 at index 16, so on a frame of low complexity the inter prediction can dip
// before it climbs.
constexpr std::array<BitModelRow, kQuantizerIndexCount> kBitModel = {{
    {0.00115, 445.9889, 0.00106, 2288.83435},       // 0
    {0.00132, 406.83041, 0.00111, 2381.24321},      // 1
    {0.00148, 400.18762, 0.00116, 2484.21594},      // 2
    {0.0016, 363.68569, 0.0012, 2536.01662},        // 3
    {0.00174, 378.3347, 0.00127, 2674.68182},       // 4
    {0.00199, 377.42412, 0.00136, 2835.12286},      // 5
    {0.00237, 300.00652, 0.00146, 2946.60819},      // 6
    {0.00262, 266.74763, 0.00154, 3034.48115},      // 7
    {0.0028, 252.69107, 0.00163, 3117.20084},       // 8
    {0.00312, 205.72084, 0.00172, 3233.89966},      // 9
    {0.00351, 183.14721, 0.00184, 3407.24634},      // 10
    {0.00386, 155.88815, 0.00195, 3543.0365},       // 11
    {0.00432, 95.74501, 0.0021, 3699.649},          // 12
    {0.00447, 91.53841, 0.00215, 3793.02049},       // 13
    {0.00469, 69.65309, 0.0022, 3854.74475},        // 14
    {0.00481, 80.08054, 0.00224, 3915.99566},       // 15
    {0.00496, 63.44023, 0.00227, 3959.82316},       // 16
    {0.0052, 110.00485, 0.00233, 4204.84699},       // 17
    {0.00542, 108.04172, 0.00237, 4276.08365},      // 18
    {0.00558, 165.23727, 0.00242, 4387.12774},      // 19
    {0.00585, 154.1053, 0.00246, 4452.87571},       // 20
    {0.006, 176.84087, 0.00251, 4578.78112},        // 21
    {0.00621, 169.06892, 0.00256, 4642.65467},      // 22
    {0.00641, 157.49036, 0.00261, 4710.56167},      // 23
    {0.00664, 148.93471, 0.00267, 4780.30368},      // 24
    {0.00713, 199.24375, 0.00279, 5030.7157},       // 25
    {0.00752, 210.01239, 0.00288, 5170.75293},      // 26
    {0.00816, 195.86514, 0.00303, 5374.83851},      // 27
    {0.00883, 352.16439, 0.00315, 5872.91562},      // 28
    {0.0092, 354.5723, 0.00324, 6002.40178},        // 29
    {0.00958, 393.60319, 0.00331, 6163.13111},      // 30
    {0.00999, 420.30206, 0.00341, 6330.88665},      // 31
    {0.01063, 529.24195, 0.00356, 6638.13056},      // 32
    {0.01118, 538.52879, 0.00367, 6813.20389},      // 33
    {0.0117, 651.23813, 0.00378, 7073.27347},       // 34
    {0.01218, 713.798, 0.00391, 7264.41977},        // 35
    {0.01263, 788.52303, 0.00401, 7464.35187},      // 36
    {0.01321, 871.46329, 0.00414, 7686.68885},      // 37
    {0.01393, 1078.68114, 0.00427, 8222.38307},     // 38
    {0.01459, 1180.46989, 0.00442, 8469.27069},     // 39
    {0.01529, 1309.93961, 0.00459, 8750.44432},     // 40
    {0.01597, 1366.39052, 0.00472, 8961.97754},     // 41
    {0.01677, 1627.17452, 0.00492, 9406.63273},     // 42
    {0.01762, 1826.38865, 0.00513, 9784.70928},     // 43
    {0.01859, 2010.00287, 0.00531, 10199.58953},    // 44
    {0.01963, 2388.91757, 0.00556, 10786.82064},    // 45
    {0.0207, 2683.3653, 0.00582, 11271.5243},       // 46
    {0.02178, 2875.4906, 0.00606, 11694.10222},     // 47
    {0.0226, 3178.16923, 0.00631, 12147.95242},     // 48
    {0.02418, 3572.88801, 0.00664, 12808.92178},    // 49
    {0.02531, 4062.37227, 0.00695, 13528.07213},    // 50
    {0.02709, 4921.59728, 0.00732, 14860.00245},    // 51
    {0.02918, 5592.29649, 0.00779, 15815.03822},    // 52
    {0.03107, 6186.93245, 0.00822, 16685.69714},    // 53
    {0.03372, 7376.13311, 0.00884, 18214.89132},    // 54
    {0.03768, 9534.78915, 0.00972, 20431.29266},    // 55
    {0.04197, 11906.09757, 0.01063, 22995.0997},    // 56
    {0.04691, 15241.79652, 0.01169, 26309.5945},    // 57
    {0.05157, 18904.29545, 0.01275, 29857.49766},   // 58
    {0.05953, 27091.47553, 0.01436, 37027.81351},   // 59
    {0.07025, 41522.27709, 0.01637, 49621.40625},   // 60
    {0.08343, 67789.8618, 0.01873, 72068.47846},    // 61
    {0.11547, 124265.9764, 0.0215, 123873.67566},   // 62
    {0.1338, 210301.81305, 0.02488, 208511.43171},  // 63
}};

constexpr int32_t kMaxIndex = kQuantizerIndexCount - 1;
// Bits per block by which index 0 may predict above the target and still be chosen.
constexpr double kInitialGap = 10000.0;

// Outside a second pass key frames stay within these indices whatever the target says.
constexpr int32_t kKeyFrameLowestIndex = 20;
// Applied after the active bounds, so these limits win: a key index bounded to 10 is still raised
// to 20.
constexpr int32_t kKeyFrameHighestIndex = 60;

// Golden-frame state after a key frame.
constexpr int32_t kKeyGoldenInterval = 8;
constexpr int32_t kKeyMeanMotion = 6;
constexpr int32_t kKeyMotionIndex = 12;
constexpr int32_t kMaxMotionIndex = kGoldenMotionIndexCount - 1;

// Limits for the factors that UpdateCorrectionFactor multiplies. Without them a long run of misses
// in one direction would carry a factor so far that many opposite frames would be needed to bring
// it back.
constexpr double kMaxCorrection = 10.0;
constexpr double kMinCorrection = 0.1;

// Targets and budgets are worked out in 64 bits; a plain cast of an oversized one could wrap to a
// negative target.
int32_t SaturateInt32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

int32_t ClampLevel(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, -kMaxBufferLevelBits, kMaxBufferLevelBits));
}

// Guards table reads only; the caller's own index keeps its value.
int32_t TableIndex(int32_t index) {
    return std::clamp(index, 0, kMaxIndex);
}

// Divides both the target and the predictions, so ChooseQuantizer compares bits per block with
// bits per block.
double TotalBlocks(const EncoderInstance& e) {
    // A sized frame has blocks; an unsized one predicts as if it had one.
    return static_cast<double>(std::max(e.reconstruction->totalBlocks, 1));
}

// num * 100 / totalBits limited to 100, for a positive num. With nothing coded yet the share
// is as large as it gets.
int64_t SharePercent(int64_t num, uint64_t totalBits) {
    if (totalBits == 0) return 100;
    // A negative num would wrap to a huge unsigned value and come out as 100, so both callers test
    // the sign first. 50000 bits out of 1000000 give 5.
    const uint64_t p = static_cast<uint64_t>(num) * 100 / totalBits;
    return static_cast<int64_t>(std::min<uint64_t>(p, 100));
}

// Saturates instead of wrapping, since a wrapped total would be small and make every share
// computed from it look large.
uint64_t TotalBits(uint64_t totalBytes) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    return totalBytes > kMax / 8 ? kMax : totalBytes * 8;
}

// Between worstQuantizer at a quarter of the optimal level and interQuantizerAverage at it.
int32_t AdaptedLowerQuantizer(const EncoderInstance& e, int64_t level) {
    const int64_t optimal = e.buffer.optimalLevel;
    const int64_t worst = e.rate.worstQuantizer;
    const int64_t average = e.history.interQuantizerAverage;
    // The average is returned as it is here, even when it lies below worstQuantizer; the limit at
    // the end covers only the interpolated part.
    if (level >= optimal) return static_cast<int32_t>(average);
    if (level <= optimal / 4) return static_cast<int32_t>(worst);
    const int64_t span = 3 * optimal / 4;  // positive here: optimal / 4 < level < optimal
    if (span <= 0) return static_cast<int32_t>(worst);
    // Two indices differ by less than 64; the limit only keeps the product in range.
    const int64_t gap =
        std::clamp<int64_t>(average - worst, -kQuantizerIndexCount, kQuantizerIndexCount);
    // With optimal 4000, worst 10, average 40 and level 2500, the span is 3000 and the result 10 +
    // 30 * 1500 / 3000 = 25.
    const int64_t q = worst + gap * (level - optimal / 4) / span;
    // An average below worst makes the gap negative, and this keeps the bound from sinking under
    // worst.
    return static_cast<int32_t>(std::max(q, worst));
}

// Besides returning the index, this resets the golden-frame state. In fixed mode the bounded index
// passed in is ignored.
int32_t KeyFrameQuantizer(EncoderInstance& e, int32_t index) {
    const int32_t fixed = e.rate.fixedQuantizerIndex;
    int32_t q = index;
    if (fixed < 0) {
        if (e.twoPass.pass != static_cast<int32_t>(EncodingPass::kSecond)) {
            q = std::clamp(q, kKeyFrameLowestIndex, kKeyFrameHighestIndex);
        }
    } else {
        int32_t boost = kKeyFrameQuantizerBoost[TableIndex(fixed)];
        // A key frame that arrives once the maximum spacing has run out gets half the boost: a
        // fixed index of 30 goes to 46 before that point and to 38 from it on.
        if (e.keys.framesSinceKey >= e.keys.maxKeySpacing) boost /= 2;
        // For a fixed index inside the table the sum stays below 256 and the mask changes nothing;
        // the unsigned addition keeps larger values clear of signed overflow.
        q = static_cast<int32_t>((static_cast<uint32_t>(fixed) + static_cast<uint32_t>(boost)) &
                                 0xFFu);
    }
    // Only constants are stored, so applying a key index again in the re-code loop leaves the same
    // golden state.
    EncoderGoldenFrame& g = e.golden;
    g.goldenInterval = kKeyGoldenInterval;
    g.goldenCountdown = kKeyGoldenInterval;
    g.meanMotion = kKeyMeanMotion;
    g.motionIndex = kKeyMotionIndex;
    g.goldenBoost = 0;
    return q;
}

// A fixed quantizer codes inter frames at its own index, finer on golden refreshes.
int32_t FixedInterQuantizer(EncoderInstance& e) {
    const int32_t fixed = e.rate.fixedQuantizerIndex;
    // Held at 63 only for a fixed index beyond the table, which no configuration gives.
    const int32_t boosted = static_cast<int32_t>(
        std::min<int64_t>(int64_t{fixed} + kGoldenQuantizerBoost[TableIndex(fixed)], kMaxIndex));
    EncoderGoldenFrame& g = e.golden;
    int32_t q = fixed;
    // In the first pass an expired countdown is enough for a refresh, whatever the motion
    // statistics say.
    if (e.twoPass.pass == static_cast<int32_t>(EncodingPass::kFirst) && g.goldenCountdown == 0) {
        q = boosted;
        g.goldenRefresh = 1;
    }
    // The statistics are examined only when the boost is allowed and the countdown has run out;
    // otherwise meanMotion and motionIndex keep their values.
    if (g.goldenBoostOff != 0 || g.goldenCountdown != 0) return q;

    const std::array<int32_t, kCodingModeCount>& counts = e.analysis.modeCounts;
    int64_t total = 0;
    for (const int32_t n : counts) total += n;
    const ModeUsage usage = MeasureModeUsage(counts, total);
    const GoldenMotion motion = MeasureGoldenMotion(e.analysis.motionStatistics);
    // Spread counts a quarter as much as mean motion: a mean of 5 with variances 12 and 9 gives 5
    // + 3 + 2 = 10. The sum stays in 64 bits until it is capped at 31, the last entry of the
    // motion table.
    const uint64_t index =
        static_cast<uint64_t>(motion.meanMotion) + motion.varX / 4 + motion.varY / 4;
    // Stored before the test below, so the measurements are kept even when the refresh is turned
    // down.
    g.meanMotion = motion.meanMotion;
    g.motionIndex = static_cast<int32_t>(std::min<uint64_t>(index, kMaxMotionIndex));
    const uint64_t maxVar = std::max(motion.varX, motion.varY);
    // A refresh needs all of these together: at least 51 percent motion modes, at least 26 percent
    // without mode 0, a mean of at most 16 and both variances at most 36.
    if (usage.motionPercent < 51 || usage.newMotionPercent < 26 || motion.meanMotion > 16 ||
        maxVar > 36) {
        return fixed;  // a refresh flagged above stays flagged
    }
    // Not just a marker: PredictFrameBits and UpdateCorrectionFactor both switch to the golden
    // correction when it is set.
    g.goldenRefresh = 1;
    return boosted;
}

}  // namespace

// Evaluates the model row as a straight line in the complexity, spreads it over the blocks and
// scales it by what earlier frames taught. For inter frames goldenRefresh must already be decided,
// because it changes the result.
double PredictFrameBits(const EncoderInstance& e, RateFrameKind kind, int32_t index) {
    const BitModelRow& m = kBitModel[TableIndex(index)];
    // Read as unsigned, so a complexity with the top bit set counts as very large and not as
    // negative.
    const double x = static_cast<double>(static_cast<uint32_t>(e.analysis.interComplexity));
    const double blocks = TotalBlocks(e);
    if (kind == RateFrameKind::kKey) {
        return (x * m.keySlope + m.keyOffset) / blocks * e.history.keyCorrection;
    }
    double bits = (x * m.interSlope + m.interOffset) / blocks * e.history.interCorrection;
    // Stacks on interCorrection, so the golden factor holds only how refreshes differ from
    // ordinary inter frames.
    if (e.golden.goldenRefresh != 0) bits *= e.history.goldenCorrection;
    return bits;
}

// Walks from the coarsest index up to the first one predicted above the target, then takes
// whichever of it and its predecessor lies nearer.
int32_t ChooseQuantizer(EncoderInstance& e, RateFrameKind kind, int64_t targetBits) {
    const double target = static_cast<double>(targetBits) / TotalBlocks(e);
    double previousGap = kInitialGap;
    // Stands when every prediction fits the target: the finest index is then affordable.
    int32_t choice = kMaxIndex;
    for (int32_t i = 0; i <= kMaxIndex; ++i) {
        const double predicted = PredictFrameBits(e, kind, i);
        if (predicted <= target) {
            previousGap = target - predicted;
            continue;
        }
        // A tie goes to the finer index. With a target of 5.0, index 20 at 4.6 and index 21 at
        // 5.3, the overshoot 0.3 is within the gap 0.4 and 21 is chosen.
        choice = predicted - target <= previousGap ? i : i - 1;
        break;
    }
    // Index 0 far above the target would choose -1: the coarsest step is as near as it gets.
    return ApplyQuantizer(e, kind, std::max(choice, 0));
}

// The bounds act on the incoming index first and the key or fixed rules may then leave them. With
// a fixed quantizer the incoming index has no influence on the result.
int32_t ApplyQuantizer(EncoderInstance& e, RateFrameKind kind, int32_t index) {
    // Everything is compared as unsigned, so a negative index counts as huge and is cut to the
    // upper bound.
    const auto upper = static_cast<uint32_t>(e.rate.upperQuantizer);
    const auto lower = static_cast<uint32_t>(e.rate.activeLowerQuantizer);
    auto bounded = static_cast<uint32_t>(index);
    if (bounded > upper) {
        bounded = upper;
    } else if (bounded < lower) {
        bounded = lower;
    }
    const auto i = static_cast<int32_t>(bounded);

    int32_t q = i;
    if (kind == RateFrameKind::kKey) {
        q = KeyFrameQuantizer(e, i);
    } else if (e.rate.fixedQuantizerIndex >= 0) {
        q = FixedInterQuantizer(e);
    }
    // Only a bound of 64 ("Minimum" 0) or a fixed index out of range gets here outside 0..63.
    q = std::clamp(q, 0, kMaxIndex);
    // The clamp just before makes this narrowing lossless; UpdateCorrectionFactor later reads the
    // index from here.
    e.reconstruction->header.quantizerIndex = static_cast<uint8_t>(q);
    return q;
}

void UpdateCorrectionFactor(EncoderInstance& e, RateFrameKind kind, int64_t frameBits) {
    const int32_t target = e.rate.frameTarget;
    // Without a positive target there is no ratio to learn from, and zero would be a division by
    // zero.
    if (target <= 0) return;
    EncoderRateHistory& h = e.history;
    // Mirrors the choice in PredictFrameBits. On a refresh only the golden factor moves and
    // interCorrection is left alone.
    double& factor = kind == RateFrameKind::kKey   ? h.keyCorrection
                     : e.golden.goldenRefresh != 0 ? h.goldenCorrection
                                                   : h.interCorrection;
    // The limit to 32 bits leaves room for the multiplication by 100.
    const auto bits = static_cast<uint64_t>(
        std::clamp<int64_t>(frameBits, 0, std::numeric_limits<uint32_t>::max()));
    const uint64_t ratio = bits * 100 / static_cast<uint64_t>(target);
    const int32_t index = e.reconstruction->header.quantizerIndex;
    // Ratios from 99 to 101 count as a hit. A frame already at the lower bound could not have been
    // coded coarser, so its overshoot is not blamed on the model.
    if (ratio >= 102 && index > e.rate.activeLowerQuantizer) {
        // Ratio 140 gives a step of 110, and anything from 200 up gives 125. The integer division
        // leaves 102 and 103 at 100, so the factor first moves at 104.
        const uint64_t step = std::min<uint64_t>((ratio - 100) / 4 + 100, 125);
        factor = std::min(factor * static_cast<double>(step) / 100, kMaxCorrection);
    } else if (ratio < 99 && index < e.rate.upperQuantizer) {
        // Ratio 60 gives a step of 90, and below 20 the step stays at 80. The subtraction cannot
        // wrap because the ratio is under 99 here.
        const uint64_t step = std::max<uint64_t>(100 - (100 - ratio) / 4, 80);
        factor = std::max(factor * static_cast<double>(step) / 100, kMinCorrection);
    }
}

// Estimates how often key frames come and what they cost, takes that share off the bit rate and
// divides the rest among the inter frames. It expects frameBits and framesSinceKey to describe the
// key frame just coded.
void RecomputeInterBudget(EncoderInstance& e) {
    EncoderRateHistory& h = e.history;
    EncoderRateControl& rate = e.rate;
    // A restored state may count no key frame: the totals are then their own averages.
    const uint64_t keys = std::max<uint64_t>(h.keyCount, 1);
    // Both averages are taken before this key frame's bytes join keyBytesTotal.
    const uint64_t averageGap = h.frameCounter / keys;
    const uint64_t averageKeyBytes = h.keyBytesTotal / keys;

    const int32_t bits = h.frameBits;
    h.keyBytesTotal += static_cast<uint64_t>(std::max(bits, 0) / 8);
    // Drops the oldest entry at the front and frees the last slot, which the assignments below
    // fill with the newest key frame.
    std::shift_left(h.keySizeHistory.begin(), h.keySizeHistory.end(), 1);
    std::shift_left(h.keyGapHistory.begin(), h.keyGapHistory.end(), 1);
    h.keySizeHistory.back() = bits;
    h.keyGapHistory.back() = e.keys.framesSinceKey;
    h.lastKeyBits = bits;

    // Recent key frames weigh most; the whole stream's average counts as much as the oldest.
    // Far beyond any real stream, so that the sums below cannot overflow.
    constexpr uint64_t kAverageCap = uint64_t{1} << 56;
    uint64_t gapSum = std::min(averageGap, kAverageCap);
    uint64_t byteSum = std::min(averageKeyBytes, kAverageCap);
    // The front entry is the oldest and weighs 1; the newest, at the back, weighs
    // kKeyHistoryLength.
    for (int32_t k = 0; k < kKeyHistoryLength; ++k) {
        const auto weight = static_cast<uint64_t>(k + 1);
        gapSum += weight * static_cast<uint64_t>(std::max(h.keyGapHistory[k], 0));
        // Sizes are kept in bits and summed in bytes, and the division follows the weighting to
        // lose less: 4000 bits at weight 3 add 1500.
        byteSum += weight * static_cast<uint64_t>(std::max(h.keySizeHistory[k], 0)) / 8;
    }
    // Every gap is at least 1 in a real stream, which keeps this at least 1.
    const uint64_t weightedGap = std::max<uint64_t>(gapSum / 15, 1);
    const uint64_t weightedKeyBytes = byteSum / 15;

    // Counting over 100 seconds keeps precision in whole numbers: 30 frames per second make 3000
    // frames, and a weighted gap of 120 gives 25 key frames among them.
    const auto frames100 = static_cast<uint64_t>(std::max(rate.frameRate, 1)) * 100;
    const uint64_t keysPer100s = frames100 / weightedGap;
    // keyShare is in bytes and is taken from a rate in bits as it is.
    const uint64_t keyShare =
        keysPer100s != 0 && weightedKeyBytes > std::numeric_limits<uint64_t>::max() / keysPer100s
            ? std::numeric_limits<uint64_t>::max()
            : keysPer100s * weightedKeyBytes;
    const int64_t rate100 = int64_t{rate.targetBitRate} * 100;
    // Stays when key frames use up the whole rate or every frame is a key frame; the latter would
    // also make the divisor zero.
    int64_t budget = 1;
    if (rate100 > 0 && keyShare < static_cast<uint64_t>(rate100) && keysPer100s != frames100) {
        // With a rate of 300000, a keyShare of 150000 and 25 key frames in 3000, this is 29850000
        // / 2975 = 10033.
        budget = static_cast<int64_t>((static_cast<uint64_t>(rate100) - keyShare) /
                                      (frames100 - keysPer100s));
    }
    // However costly the key frames were, inter frames keep at least a third of the plain
    // per-frame rate.
    rate.interFrameBudget = std::max(SaturateInt32(budget), rate.bitsPerFrame / 3);
    // Must follow the copy into keyGapHistory, which needs the old count.
    e.keys.framesSinceKey = 1;
}

void AdjustInterFrameTarget(EncoderInstance& e) {
    EncoderRateControl& rate = e.rate;
    const EncoderBufferModel& buffer = e.buffer;
    rate.frameTarget = rate.interFrameBudget;
    // Without the buffer model the target is the bare budget, and upperQuantizer keeps its earlier
    // value because this returns before it is derived.
    if (buffer.bufferModel == 0) {
        rate.activeLowerQuantizer = rate.worstQuantizer;
        return;
    }
    const int64_t optimal = buffer.optimalLevel;
    const int64_t level = buffer.bufferLevel;
    const int64_t raw = buffer.rawBufferLevel;
    const int64_t budget = rate.interFrameBudget;
    const uint64_t totalBits = TotalBits(e.history.totalBytes);
    const bool streaming = rate.endUsage == static_cast<int32_t>(EndUsage::kStreaming);
    const bool adapt = rate.adaptLowerQuantizer != 0;

    // Both levels must be full for the generous branch; either one below the optimum leads to the
    // saving branch.
    if (level >= optimal && raw >= optimal) {
        if (raw > optimal) {
            const int64_t p = SharePercent(raw - optimal, totalBits);
            // Half the surplus share is added: a surplus of 60000 bits in a total of 1000000 is 6
            // percent, so a budget of 10000 becomes 10300. The target can reach at most 150
            // percent of the budget.
            rate.frameTarget = SaturateInt32((100 + p / 2) * budget / 100);
        }
        rate.activeLowerQuantizer = adapt ? e.history.interQuantizerAverage : rate.worstQuantizer;
    } else {
        int64_t p = 0;
        if (streaming && level < optimal) {
            // One percent of the optimum, plus one so that a small optimum cannot give a zero
            // divisor. Optimal 10000 and level 6000 give 4000 / 101 = 39, and a target of 81
            // percent.
            const int64_t step = std::max<int64_t>(optimal / 100 + 1, 1);
            p = (optimal - level) / step;
        } else if (raw < 0) {
            p = SharePercent(-raw, totalBits);
        }
        // A level below zero can push the streaming deficit past 100; the cap leaves at least half
        // the budget before the undershoot setting is applied.
        p = std::clamp<int64_t>(p, 0, 100);
        int64_t target = (100 - p / 2) * budget / 100;
        // Values outside 1..100 leave the target as it is.
        if (rate.undershootPercent > 0 && rate.undershootPercent <= 100) {
            target = target * rate.undershootPercent / 100;
        }
        rate.frameTarget = SaturateInt32(target);
        // Streaming judges by the emptier of the two levels, other modes by the raw level alone.
        rate.activeLowerQuantizer =
            adapt ? AdaptedLowerQuantizer(e, streaming ? std::min(level, raw) : raw)
                  : rate.worstQuantizer;
    }

    // The minimum counts from the other end of the index scale: 10 gives an upper bound of 54, and
    // a lower bound of 58 would then drop to 53.
    rate.upperQuantizer = 64 - rate.minimumQuantizer;
    if (rate.activeLowerQuantizer > rate.upperQuantizer) {
        rate.activeLowerQuantizer = 63 - rate.minimumQuantizer;
    }
}

// Each frame adds its bit allowance and takes its real size, so frameBits must already hold the
// size of the coded frame.
void UpdateBufferAfterFrame(EncoderInstance& e) {
    EncoderBufferModel& b = e.buffer;
    const int64_t perFrame = e.rate.bitsPerFrame;
    const int64_t bits = e.history.frameBits;
    const int32_t peak = e.rate.peakPercent;
    b.rawBufferLevel = ClampLevel(int64_t{b.rawBufferLevel} + perFrame - bits);
    if (peak == 0) {
        b.bufferLevel = b.rawBufferLevel;
    } else {
        // The peak rate fills this level while the raw one fills at the average rate. With 10000
        // per frame, a peak of 150 and a frame of 12000 bits, this level gains 3000 and the raw
        // one loses 2000.
        const int64_t level = int64_t{b.bufferLevel} + perFrame * peak / 100 - bits;
        b.bufferLevel = ClampLevel(std::min(level, int64_t{b.maximumLevel}));
    }
    // Comes last because it records the level with the key frame already paid for.
    if (e.reconstruction->header.frameType == 0) b.bufferAtLastKey = b.bufferLevel;
}

// The same filling as after a coded frame, with nothing taken out, so dropping a frame lets the
// levels recover.
void UpdateBufferForDroppedFrame(EncoderInstance& e) {
    EncoderBufferModel& b = e.buffer;
    const int64_t perFrame = e.rate.bitsPerFrame;
    const int32_t peak = e.rate.peakPercent;
    b.rawBufferLevel = ClampLevel(int64_t{b.rawBufferLevel} + perFrame);
    if (peak == 0) {
        b.bufferLevel = b.rawBufferLevel;
    } else {
        const int64_t level = int64_t{b.bufferLevel} + perFrame * peak / 100;
        b.bufferLevel = ClampLevel(std::min(level, int64_t{b.maximumLevel}));
    }
}

void UpdateAverageQuantizer(EncoderInstance& e, RateFrameKind kind, int32_t q) {
    int32_t& average = e.reconstruction->averageQuantizer;
    // A key frame restarts the average. Otherwise three quarters of the old value stay and 2 is
    // added for rounding: average 40 and index 50 give 172 / 4 = 43.
    average = kind == RateFrameKind::kKey ? q : (q + 2 + 3 * average) / 4;
}

GoldenMotion MeasureGoldenMotion(const MotionStatistics& s) {
    GoldenMotion m;
    // Returns the zeros of the defaults and keeps the divisions below away from a count of zero.
    if (s.count <= 0) return m;
    // 64-bit: the sums of squares times the count leave 32 bits on large pictures.
    const auto n = static_cast<uint64_t>(s.count);
    const auto absX = static_cast<uint64_t>(std::max(s.sumAbsX, 0));
    const auto absY = static_cast<uint64_t>(std::max(s.sumAbsY, 0));
    m.meanMotion = static_cast<int32_t>(std::max(absX, absY) / n);
    // The mean of the squares less the square of the mean, over a common divisor to stay in
    // integers. Vectors 0, 2, 4 and 6 give (56 * 4 - 12 * 12) / 16 = 5.
    const auto variance = [n](int32_t sum, int32_t sumSquares) -> uint64_t {
        const uint64_t spread = static_cast<uint64_t>(std::max(sumSquares, 0)) * n;
        const auto square = static_cast<uint64_t>(int64_t{sum} * sum);
        // The comparison guards the unsigned subtraction, which would wrap if the sums did not
        // belong together.
        return spread > square ? (spread - square) / (n * n) : 0;
    };
    m.varX = variance(s.sumX, s.sumSquaresX);
    m.varY = variance(s.sumY, s.sumSquaresY);
    return m;
}

ModeUsage MeasureModeUsage(const std::array<int32_t, kCodingModeCount>& counts, int64_t total) {
    ModeUsage u;
    if (total <= 0) return u;
    const auto n = [&counts](CodingMode mode) {
        return int64_t{counts[static_cast<size_t>(mode)]};
    };
    // Of 100 macroblocks with 20 intra, 10 and 5 in the two new-vector modes and 30 in
    // InterNoVectorLast, 65 remain here and 35 in newMoving.
    const int64_t moving = total - n(CodingMode::Intra) - n(CodingMode::InterNewVectorLast) -
                           n(CodingMode::InterFourVectors);
    const int64_t newMoving = moving - n(CodingMode::InterNoVectorLast);
    // The limit at zero covers a total smaller than the counts taken from it.
    u.motionPercent = SaturateInt32(std::max<int64_t>(moving, 0) * 100 / total);
    u.newMotionPercent = SaturateInt32(std::max<int64_t>(newMoving, 0) * 100 / total);
    return u;
}

}  // namespace kz9
