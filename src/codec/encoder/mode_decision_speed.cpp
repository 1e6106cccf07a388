/*
 * Chooses how hard realtime encoding searches for motion. AdaptRealtimeLevel turns the measured
 * times and the frame's time budget into an effort level, where a higher level means less search.
 * RealtimeSearchEffort turns that level and a histogram of macroblock scores into thresholds and
 * search settings. The smoothed decision time belongs to the caller and is cleared here when the
 * level is changed because of it.
 */
#include <algorithm>
#include <cstdint>

#include "encoder/mode_decision.h"
#include "encoder/mode_decision_tables.h"

namespace kz9 {

int32_t AdaptRealtimeLevel(int32_t level, uint32_t& smoothedDecisionTime,
                           const RealtimeTimes& times, int32_t frameRate, int32_t cpuUse) noexcept {
    const int64_t period = 1000000 / std::max<int32_t>(frameRate, 1);
    // The share is in sixteenths of the frame period: at 30 frames a second and cpuUse 4, 12 *
    // 33333 >> 4 leaves 24999 microseconds.
    const int64_t budget = (static_cast<int64_t>(16 - cpuUse) * period) >> 4;
    const int64_t used = static_cast<int64_t>(times.codingTime) + times.packingTime;
    if (used >= budget) {
        level = kRealtimeLevelMax;
    } else {
        const int64_t spare = budget - used;
        const int64_t decision = smoothedDecisionTime;
        // Zero means no measurement, so a caller that does not refill the time after a reset gets
        // the start level.
        if (decision == 0) {
            level = kRealtimeLevelStart;
        } else if (spare < decision) {
            // The next decision would not fit the time left: search less, and measure afresh.
            level += 3;
            smoothedDecisionTime = 0;
        } else if (spare * 100 > decision * 130) {
            level -= 1;
            smoothedDecisionTime = 0;
        }
    }
    return std::clamp(level, kRealtimeLevelMin, kRealtimeLevelMax);
}

SearchEffort RealtimeSearchEffort(int32_t level, const std::array<uint32_t, 128>& scoreHistogram,
                                  int32_t macroblockColumns, int32_t macroblockRows) noexcept {
    SearchEffort e;
    e.lastSearchThreshold = kLastSearchThreshold;
    e.goldenSearchThreshold = kGoldenSearchThreshold;
    e.fullSearchThreshold = kFullSearchThreshold;
    e.blockSearchThreshold = kBlockSearchThreshold;
    e.config.realtimeLevel = level;
    if (level >= 1) e.config.fullPixel = FullPixelSearch::kDiamond;
    if (level >= 2) e.config.quarterPixelPass = false;
    if (level >= 3) e.goldenSearchThreshold = kSearchOff;
    if (level >= 4) e.blockSearchThreshold = kSearchOff;
    if (level >= 14) e.config.halfPixelPass = false;
    if (level >= 5) {
        // The last-frame searches are left to the macroblocks whose scores lie above the
        // share (level - 6) / 10 of the picture. The arithmetic is unsigned 32-bit: at level 5
        // the share wraps and no bin qualifies.
        const uint32_t area = static_cast<uint32_t>(macroblockColumns + 2) *
                              static_cast<uint32_t>(macroblockRows + 2);
        const uint32_t needed = area * static_cast<uint32_t>(level - 6);
        uint32_t accumulated = 0;
        uint32_t bin = 128;
        for (uint32_t t = 0; t < 128; ++t) {
            accumulated += scoreHistogram[t];
            // For 20 by 15 macroblocks the area is 22 * 17 = 374; at level 8 needed is 748, so the
            // bin where the running count reaches 75 is taken.
            if (10 * accumulated > needed) {
                bin = t;
                break;
            }
        }
        e.lastSearchThreshold = (bin + 1) << 17;
        e.fullSearchThreshold = (bin + 1) << 23;
    }
    // This has to follow the histogram step, which would otherwise overwrite it.
    if (level >= 12) e.fullSearchThreshold = kSearchOff;
    return e;
}

}  // namespace kz9
