#include "encoder/two_pass.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "decoder/decoder_instance.h"
#include "encoder/pass_stats_file.h"
#include "encoder/quantizer_boost_tables.h"

namespace kz9 {

namespace {

constexpr int32_t kFirstPass = static_cast<int32_t>(EncodingPass::kFirst);
constexpr int32_t kSecondPass = static_cast<int32_t>(EncodingPass::kSecond);

// Scene cuts: a change of either cost by more than this share of the new frame's.
constexpr double kSceneChangeShare = 0.4;
// A following frame this much cheaper to predict than to code intra makes a cut by itself.
constexpr double kPredictableFrameMargin = 2000;
constexpr int32_t kKeyBoostRows = 4;
constexpr double kKeyBoostMinimumRatio = 0.1;
constexpr double kKeyBoostMinimumIntra = 200;
constexpr int32_t kKeyBoostDivisor = 140;
constexpr int32_t kGoldenLookAheadRows = 4;
constexpr int32_t kMaxGoldenMotionIndex = 31;
constexpr int32_t kGoldenIntervalMotion = 48;
constexpr int32_t kMinGoldenInterval = 4;
constexpr int32_t kMaxGoldenInterval = 8;

// The picture's macroblocks; at least 1, so that a per-macroblock value is always defined.
[[nodiscard]] int32_t MacroblockCount(const EncoderInstance& e) {
    if (e.reconstruction == nullptr) return 1;
    const DecoderInstance& d = *e.reconstruction;
    return std::max(1, (d.width / 16) * (d.height / 16));
}

// A real number as an int32, truncated toward zero and held within the type (0 for NaN): the
// conversion itself would be undefined outside it.
[[nodiscard]] int32_t SaturatingInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<int32_t>(v);
}

[[nodiscard]] int32_t SaturatingInt(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Adds a row to totals: the counts of key frames and golden refreshes and every real summed,
// one more row counted. Held within 32 bits: damaged rows may carry any count.
void AddRow(FirstPassStats& totals, const FirstPassStats& row) {
    totals.count = SaturatingInt(int64_t{totals.count} + 1);
    totals.key = SaturatingInt(int64_t{totals.key} + row.key);
    totals.golden = SaturatingInt(int64_t{totals.golden} + row.golden);
    totals.bitsPerMb += row.bitsPerMb;
    totals.squareBitsPerMb += row.squareBitsPerMb;
    totals.inter += row.inter;
    totals.intra += row.intra;
    totals.motion += row.motion;
    totals.varX += row.varX;
    totals.varY += row.varY;
    totals.motionPercent += row.motionPercent;
    totals.newMotionPercent += row.newMotionPercent;
    totals.goldenPercent += row.goldenPercent;
}

// Every real divided by the count; the counts stay totals. Totals of no row stay zero.
void AverageRows(FirstPassStats& totals) {
    if (totals.count <= 0) return;
    const double n = totals.count;
    totals.bitsPerMb /= n;
    totals.squareBitsPerMb /= n;
    totals.inter /= n;
    totals.intra /= n;
    totals.motion /= n;
    totals.varX /= n;
    totals.varY /= n;
    totals.motionPercent /= n;
    totals.newMotionPercent /= n;
    totals.goldenPercent /= n;
}

struct PassFileNames {
    std::string statistics;
    std::string summary;
};

[[nodiscard]] PassFileNames NamesOf(const EncoderTwoPass& tp, bool controlForm) {
    if (controlForm) return {kControlStatisticsFile, kControlSummaryFile};
    const auto end = std::find(tp.firstPassFile.begin(), tp.firstPassFile.end(), '\0');
    const std::string statistics(tp.firstPassFile.begin(), end);
    return {statistics, statistics + kSummarySuffix};
}

[[nodiscard]] PassFile Open(const std::string& name, const char* mode) {
    return PassFile(std::fopen(name.c_str(), mode));
}

// max(q, low), then min(q, high), truncated: the order the bounds are applied in.
[[nodiscard]] int32_t Bounded(double q, int32_t low, int32_t high) {
    q = std::max(q, static_cast<double>(low));
    q = std::min(q, static_cast<double>(high));
    return SaturatingInt(q);
}

PassFileStatus OpenFirstPass(EncoderInstance& e, const PassFileNames& names, bool controlForm) {
    EncoderTwoPass& tp = e.twoPass;
    tp.runningTotals = {};
    PassFile statistics = Open(names.statistics, "w");
    PassFile summary = Open(names.summary, "w");
    if (statistics == nullptr || summary == nullptr || !WritePassStatsHeader(statistics.get()) ||
        !WritePassStatsHeader(summary.get())) {
        return PassFileStatus::kCannotCreate;
    }
    tp.statisticsFile = std::move(statistics);
    tp.summaryFile = std::move(summary);
    tp.filesPass = kFirstPass;
    tp.filesControlForm = controlForm;
    return PassFileStatus::kOk;
}

PassFileStatus OpenSecondPass(EncoderInstance& e, const PassFileNames& names, bool controlForm) {
    EncoderTwoPass& tp = e.twoPass;
    EncoderRateControl& rate = e.rate;
    // Read as bytes: positions are then offsets whatever the line ends (a text-mode position
    // miscounts a file with bare newlines on some systems), and a carriage return is white space
    // to the reader anyway.
    PassFile statistics = Open(names.statistics, "rb");
    PassFile summary = Open(names.summary, "rb");
    if (statistics == nullptr || summary == nullptr) return PassFileStatus::kCannotOpen;

    PassStatsCursor summaryCursor;
    FirstPassStats s;
    if (!SkipPassStatsLine(summary.get(), summaryCursor) ||
        ReadPassStatsRow(summary.get(), summaryCursor, s) == PassStatsRead::kNoRow ||
        s.count <= 0 || !(s.bitsPerMb > 0)) {
        return PassFileStatus::kBadSummary;
    }
    // The statistics must hold a row; the reader is left before it.
    PassStatsCursor cursor;
    if (!SkipPassStatsLine(statistics.get(), cursor)) return PassFileStatus::kBadStatistics;
    const std::optional<PassStatsPosition> first = GetPassStatsPosition(statistics.get(), cursor);
    FirstPassStats row;
    if (!first || ReadPassStatsRow(statistics.get(), cursor, row) == PassStatsRead::kNoRow) {
        return PassFileStatus::kBadStatistics;
    }
    SetPassStatsPosition(statistics.get(), cursor, first);
    if (cursor.ended) return PassFileStatus::kBadStatistics;

    // The summary's count and bitsPerMb are positive and every value is finite and bounded, so
    // every logarithm below has a positive finite argument.
    const double M = MacroblockCount(e);
    const double F = std::max(rate.frameRate, 1);
    const double B = std::max(rate.targetBitRate, 1);
    const double A = s.bitsPerMb;
    const double S = s.squareBitsPerMb;
    const double N = s.count;
    if (controlForm) {
        const double q = 63 - (std::log(F * A * M / B) / std::log(1.05) + 37.5);
        rate.worstQuantizer = rate.activeLowerQuantizer =
            Bounded(q, rate.worstQuantizer, rate.upperQuantizer);
    } else {
        const double v = M * F * A / B;
        // The summary's rounding can put the mean square a little below the squared mean.
        const double deviation = std::sqrt(std::max(S - A * A, 0.0));
        const double q = 32 - (std::log(v) / std::log(1.04) + (deviation + 2) * 2 / 7 + 0.5);
        const int32_t bounded = Bounded(q, rate.worstQuantizer, rate.upperQuantizer);
        tp.configuredWorstQuantizer = rate.worstQuantizer;
        rate.worstQuantizer = rate.activeLowerQuantizer = tp.initialSecondPassQuantizer = bounded;
        tp.remainingBudget = B * N / F;
        tp.remainingBitsPerMbSum = N * A;
    }
    tp.sectionFramesLeft = 0;
    tp.sectionEndedByMaxSpacing = 0;
    tp.keyDueToMaxSpacing = 0;
    tp.sectionTotals = {};
    tp.lastStatisticsRow = {};
    tp.statisticsCursor = cursor;
    tp.statisticsFile = std::move(statistics);
    tp.summaryFile = std::move(summary);
    tp.filesPass = kSecondPass;
    tp.filesControlForm = controlForm;
    return PassFileStatus::kOk;
}

// The statistics as the look-ahead reads them: past their end, the last row they held.
struct StatisticsRows {
    std::FILE* file;
    EncoderTwoPass& tp;

    // Reads the next row into `row`; true when the statistics are at their end after it.
    bool Read(FirstPassStats& row) {
        FirstPassStats r;
        switch (ReadPassStatsRow(file, tp.statisticsCursor, r)) {
            case PassStatsRead::kRow:
                row = tp.lastStatisticsRow = r;
                return false;
            case PassStatsRead::kLastRow:
                row = tp.lastStatisticsRow = r;
                return true;
            case PassStatsRead::kNoRow:
                break;
        }
        row = tp.lastStatisticsRow;
        return true;
    }
    [[nodiscard]] std::optional<PassStatsPosition> Position() const {
        return GetPassStatsPosition(file, tp.statisticsCursor);
    }
    void Return(const std::optional<PassStatsPosition>& position) {
        SetPassStatsPosition(file, tp.statisticsCursor, position);
    }
};

// numerator / denominator > share, with the quotient's IEEE value where the denominator is 0
// (+inf above 0, NaN at 0), without the division.
[[nodiscard]] bool ShareAbove(double numerator, double denominator, double share) {
    if (denominator == 0) return numerator > 0 && !std::signbit(denominator);
    return numerator / denominator > share;
}

// A first-pass key frame that the second pass keeps as a cut, given the frame before it.
[[nodiscard]] bool CostsChanged(const FirstPassStats& previous, const FirstPassStats& cut) {
    return ShareAbove(std::fabs(previous.inter - cut.inter), cut.inter, kSceneChangeShare) ||
           ShareAbove(std::fabs(previous.intra - cut.intra), cut.intra, kSceneChangeShare) ||
           5 * cut.intra < 6 * cut.inter;
}

// targetBitRate (at least 1), and the inter-frame budget after the key frames' share (at least
// 1), from a section rate; bitsPerFrame too when asked.
void ApplySectionRate(EncoderInstance& e, double sectionRate, bool setBitsPerFrame) {
    EncoderRateControl& rate = e.rate;
    const int32_t target = std::max(SaturatingInt(std::floor(sectionRate)), 1);
    rate.targetBitRate = target;
    const auto F = static_cast<uint64_t>(std::max(rate.frameRate, 1));
    const uint64_t keyShare = static_cast<uint64_t>(std::max(rate.keyFrameBitsCapped, 0)) * F /
                              static_cast<uint64_t>(std::max(rate.hostKeySpacing, 1));
    const auto bits = static_cast<uint64_t>(target);
    rate.interFrameBudget =
        keyShare < bits ? std::max(static_cast<int32_t>((bits - keyShare) / F), 1) : 1;
    if (setBitsPerFrame) rate.bitsPerFrame = static_cast<int32_t>(bits / F);
}

void AppendSectionLog(const EncoderInstance& e, bool streaming) {
    std::FILE* log = std::fopen(kSectionLogFile, "a");
    if (log == nullptr) return;
    const FirstPassStats& t = e.twoPass.sectionTotals;
    const EncoderRateControl& rate = e.rate;
    const auto frame = static_cast<int32_t>(e.history.frameCounter - 1);
    if (streaming) {
        const int32_t peakBitsPerFrame =
            SaturatingInt(int64_t{rate.peakPercent} * e.twoPass.settingsBitRate /
                          std::max(rate.frameRate, 1) / 100);
        std::fprintf(log,
                     "Frame : %8d Count :%4d sq bits/mb:%8.3f BitsPerMB:%8.3f  BitRate: %8d Q:%3d "
                     "s:%8d buffer:%8d max:%8d mdr %d %d \n ",
                     frame, t.count, t.squareBitsPerMb, t.bitsPerMb, rate.targetBitRate / 1024,
                     rate.worstQuantizer, e.picture.resampleLevel, e.buffer.bufferLevel,
                     e.buffer.maximumLevel, peakBitsPerFrame, rate.frameTarget);
    } else {
        std::fprintf(log,
                     "Frame : %8d Count :%4d sq bits/mb:%8.3f BitsPerMB:%8.3f  BitRate: %8d Q:%3d "
                     "s:%8d buffer:%8d max:%8d \n ",
                     frame, t.count, t.squareBitsPerMb, t.bitsPerMb, rate.targetBitRate / 1024,
                     rate.worstQuantizer, e.picture.resampleLevel, e.buffer.bufferLevel,
                     e.buffer.maximumLevel);
    }
    std::fclose(log);
}

// The section's data rate from its share of the first pass's bits, blended with the settings'
// rate and limited by the section percentages (VBR) or the buffer (CBR); then its budgets and,
// in CBR, its quantizer bound.
void SetSectionRate(EncoderInstance& e) {
    EncoderTwoPass& tp = e.twoPass;
    EncoderRateControl& rate = e.rate;
    const FirstPassStats& t = tp.sectionTotals;
    const int32_t F = std::max(rate.frameRate, 1);
    const int64_t B0 = tp.settingsBitRate;
    const int64_t V = rate.variability;

    // Sections of fewer than two measured rows take the settings' rate; so do sections whose
    // share of the remaining first-pass bits is not finite (the statistics used up or damaged).
    double sectionRate = static_cast<double>(B0);
    if (t.count >= 2 && tp.remainingBitsPerMbSum > 0) {
        const double proportional =
            tp.remainingBudget * (t.bitsPerMb * t.count / tp.remainingBitsPerMbSum) * F / t.count;
        if (std::isfinite(proportional)) sectionRate = proportional;
    }
    if (V != 0) {
        sectionRate = static_cast<double>((100 - V) * B0 / 100) + sectionRate * V * 0.01;
    }

    if (rate.twoPassVbr != 0) {
        sectionRate =
            std::max(sectionRate, static_cast<double>(int64_t{rate.minSectionPercent} * B0 / 100));
        sectionRate =
            std::min(sectionRate, static_cast<double>(int64_t{rate.maxSectionPercent} * B0 / 100));
        ApplySectionRate(e, sectionRate, true);
        AppendSectionLog(e, false);
        return;
    }

    // The buffer limits divide by the section's frames and key boost: none when that is not
    // positive (a one-frame section with a small boost), rather than a division by zero.
    const int64_t E = int64_t{t.count} + tp.keyBoost / 16;
    if (E > 0) {
        const EncoderBufferModel& buffer = e.buffer;
        const double Y =
            static_cast<double>(B0 / F) * rate.peakPercent * 0.01 * t.count + buffer.bufferLevel;
        const auto floorRate = static_cast<double>(B0 / 3);
        const double upper =
            std::max((Y - buffer.optimalLevel * 0.25) * F / static_cast<double>(E), floorRate);
        const double lower =
            std::max((Y - buffer.maximumLevel) * F / static_cast<double>(E), floorRate);
        sectionRate = std::min(sectionRate, upper);
        sectionRate = std::max(sectionRate, lower);
    }
    ApplySectionRate(e, sectionRate, false);

    // The index the first pass's rate for this section suggests at the new rate. A section
    // without first-pass bits needs none: it keeps the opening bound.
    const double firstPassRate = static_cast<double>(MacroblockCount(e) * F) * t.bitsPerMb;
    const double qs =
        firstPassRate > 0
            ? 32 - (std::log(firstPassRate / rate.targetBitRate) / std::log(1.04) + 3.5)
            : std::numeric_limits<double>::infinity();
    const int32_t q =
        qs >= tp.initialSecondPassQuantizer
            ? tp.initialSecondPassQuantizer
            : SaturatingInt(std::max(qs, static_cast<double>(tp.configuredWorstQuantizer)));
    rate.worstQuantizer = rate.activeLowerQuantizer = q;
    AppendSectionLog(e, true);
}

// A section starts at this frame: it becomes a key frame; the rows ahead give the section's
// length (up to the next kept first-pass cut, or the key spacing), the key frame's boost and the
// section's totals and rate.
void StartSection(EncoderInstance& e, StatisticsRows& rows, FirstPassStats current,
                  const std::optional<PassStatsPosition>& after) {
    EncoderTwoPass& tp = e.twoPass;
    const EncoderKeyFramePolicy& keys = e.keys;
    tp.keyDueToMaxSpacing = tp.sectionEndedByMaxSpacing;
    tp.sectionEndedByMaxSpacing = 0;
    e.keys.keyFrameRequest = 1;
    tp.sectionTotals = {};

    // A spacing below 1 would give empty sections, which never end.
    const int64_t maxSpacing = std::max(keys.maxKeySpacing, 1);
    int64_t length = 1;
    FirstPassStats previous;
    FirstPassStats next;
    bool atEnd = rows.Read(next);
    bool stopped = false;
    while (!atEnd) {
        previous = current;
        current = next;
        atEnd = rows.Read(next);
        if (current.key != 0 && ((length > keys.minKeySpacing && CostsChanged(previous, current)) ||
                                 next.inter + kPredictableFrameMargin < next.intra)) {
            stopped = true;
            break;
        }
        ++length;
        if (length > 2 * maxSpacing) {
            length = maxSpacing;
            tp.sectionEndedByMaxSpacing = 1;
            stopped = true;
            break;
        }
    }
    // Running out of rows leaves the last one (in `next`) uncounted. A section that stopped at a
    // cut or at the spacing limit is complete, even when that was also the end: counting one
    // more would move the key frame off the cut, or halve a section of the full spacing.
    if (!stopped) ++length;
    if (length > maxSpacing) {
        length /= 2;
        tp.sectionEndedByMaxSpacing = 1;
    }
    // At most maxSpacing here, so it fits.
    tp.sectionFramesLeft = static_cast<int32_t>(length);

    // The key frame's boost from how well the frames after it predict; its own row has no part.
    rows.Return(after);
    double ratio = 1.0;
    double sum = 0.0;
    for (int64_t i = 0; i < std::min<int64_t>(kKeyBoostRows, length); ++i) {
        FirstPassStats r;
        rows.Read(r);
        if (r.intra == 0) break;  // no intra cost, no ratio
        ratio = ratio * (r.intra - r.inter) / r.intra;
        sum += (r.intra - r.inter) * ratio;
        if (ratio < kKeyBoostMinimumRatio || r.intra < kKeyBoostMinimumIntra) break;
    }
    tp.keyBoost = SaturatingInt(std::floor(sum)) / kKeyBoostDivisor;
    if (length < kKeyBoostRows && e.buffer.bufferLevel < e.buffer.optimalLevel / 2) {
        tp.keyBoost = 0;
    }

    rows.Return(after);
    for (int64_t i = 0; i + 1 < length; ++i) {
        FirstPassStats r;
        rows.Read(r);
        AddRow(tp.sectionTotals, r);
    }
    AverageRows(tp.sectionTotals);
    rows.Return(after);
    SetSectionRate(e);
}

// Inside a section, when the golden countdown has run out: a refresh of the golden frame here
// when the frames ahead move steadily and the boost is worth it.
void GoldenLookAhead(EncoderInstance& e, StatisticsRows& rows,
                     const std::optional<PassStatsPosition>& after) {
    EncoderGoldenFrame& golden = e.golden;
    FirstPassStats g;
    FirstPassStats r;
    rows.Read(r);  // the next frame's row has no part
    for (int32_t i = 0; i < kGoldenLookAheadRows; ++i) {
        rows.Read(r);
        AddRow(g, r);
        if (r.golden != 0) rows.Read(r);  // nor has the row after a first-pass refresh
    }
    AverageRows(g);

    const double maxVar = std::max(g.varX, g.varY);
    const double motion = golden.meanMotion + 0.25 * g.varY + 0.25 * g.varX;
    const int32_t index =
        std::clamp(SaturatingInt(std::min(motion, static_cast<double>(kMaxGoldenMotionIndex))), 0,
                   kMaxGoldenMotionIndex);
    const int32_t q = e.reconstruction != nullptr
                          ? std::clamp(e.reconstruction->averageQuantizer, 0, kMaxQuantizerValue)
                          : 0;
    int32_t boost = kGoldenMotionBoost[static_cast<size_t>(index)] *
                    kGoldenQuantizerBoostPercent[static_cast<size_t>(q)] / 100;
    const uint32_t band = static_cast<uint32_t>(golden.goldenUsage) / 8;
    if (band < kGoldenUsageScale.size()) boost = boost * kGoldenUsageScale[band] / 128;
    golden.goldenBoost = boost;

    if (g.motionPercent > 50 && g.newMotionPercent > 25 && g.motion <= 16 && boost > 80 &&
        maxVar <= 36 && e.twoPass.sectionFramesLeft > 3) {
        golden.goldenRefresh = 1;
        golden.goldenInterval = golden.meanMotion == 0
                                    ? kMaxGoldenInterval
                                    : std::clamp(kGoldenIntervalMotion / golden.meanMotion,
                                                 kMinGoldenInterval, kMaxGoldenInterval);
    }
    rows.Return(after);
}

}  // namespace

PassFileStatus OpenPassFiles(EncoderInstance& e, bool controlForm) {
    EncoderTwoPass& tp = e.twoPass;
    const int32_t pass = tp.pass;
    if (pass != kFirstPass && pass != kSecondPass) return PassFileStatus::kOk;
    if (e.history.frameCounter > 1 && tp.filesPass == pass && tp.filesControlForm == controlForm &&
        tp.statisticsFile != nullptr && tp.summaryFile != nullptr) {
        if (pass == kSecondPass && !controlForm) {
            // Configuring has reset the bounds to the settings'.
            EncoderRateControl& rate = e.rate;
            tp.configuredWorstQuantizer = rate.worstQuantizer;
            rate.worstQuantizer = rate.activeLowerQuantizer =
                Bounded(tp.initialSecondPassQuantizer, rate.worstQuantizer, rate.upperQuantizer);
        }
        return PassFileStatus::kOk;
    }
    ClosePassFiles(e);
    const PassFileNames names = NamesOf(tp, controlForm);
    return pass == kFirstPass ? OpenFirstPass(e, names, controlForm)
                              : OpenSecondPass(e, names, controlForm);
}

void WriteFirstPassRow(EncoderInstance& e) {
    EncoderTwoPass& tp = e.twoPass;
    const double M = MacroblockCount(e);
    FirstPassStats& row = tp.currentStats;
    row.inter = e.analysis.interComplexity / M;
    row.intra = e.analysis.intraComplexity / M;
    row.golden = e.golden.goldenRefresh;
    row.key = (e.reconstruction != nullptr && e.reconstruction->header.frameType == 0) ? 1 : 0;
    row.bitsPerMb = e.history.frameBits / M;
    row.squareBitsPerMb = row.bitsPerMb * row.bitsPerMb;
    // frameCounter has already moved on, so the first frame is 1.
    row.frameNumber = static_cast<int32_t>(e.history.frameCounter - 1);
    row.count = 0;
    AddRow(tp.runningTotals, row);
    if (tp.filesPass == kFirstPass && tp.statisticsFile != nullptr) {
        static_cast<void>(WritePassStatsRow(tp.statisticsFile.get(), row));
    }
}

void SecondPassLookAhead(EncoderInstance& e) {
    EncoderTwoPass& tp = e.twoPass;
    if (tp.filesPass != kSecondPass || tp.statisticsFile == nullptr) return;
    StatisticsRows rows{tp.statisticsFile.get(), tp};
    FirstPassStats current;
    rows.Read(current);
    const std::optional<PassStatsPosition> after = rows.Position();
    const double newRemaining = tp.remainingBitsPerMbSum - current.bitsPerMb;
    if (tp.sectionFramesLeft <= 0) {
        StartSection(e, rows, current, after);
    } else if (e.golden.goldenCountdown == 0) {
        GoldenLookAhead(e, rows, after);
    }
    tp.sectionFramesLeft -= 1;
    tp.remainingBitsPerMbSum = newRemaining;
}

void ClosePassFiles(EncoderInstance& e) {
    EncoderTwoPass& tp = e.twoPass;
    if (tp.filesPass == kFirstPass && tp.summaryFile != nullptr && tp.runningTotals.count != 0) {
        AverageRows(tp.runningTotals);
        static_cast<void>(WritePassStatsRow(tp.summaryFile.get(), tp.runningTotals));
    }
    tp.statisticsFile.reset();
    tp.summaryFile.reset();
    tp.filesPass = 0;
    tp.filesControlForm = false;
    tp.statisticsCursor = {};
}

}  // namespace kz9
