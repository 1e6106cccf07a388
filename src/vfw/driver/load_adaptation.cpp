/*
 * Closes a feedback loop between measured times and the post-processing level. The two Record
 * functions average the measured times into the instance; the next adaptation adds them to the
 * decode time and compares the sum with budgets scaled by cpuFree. The chosen level then decides
 * which slot the next measurement updates.
 */
#include "driver/load_adaptation.h"

#include "decoder/decoder_instance.h"

namespace kz9 {
namespace {

uint32_t Microseconds(uint32_t cycles, uint32_t cyclesPerMicrosecond) {
    return cyclesPerMicrosecond != 0 ? cycles / cyclesPerMicrosecond : 0;
}

// A new time replaces an empty slot; otherwise it enters with weight 1/8.
uint32_t Smoothed(uint32_t old, uint32_t time) {
    if (old == 0) return time;
    // From 800, a time of 1600 gives (5600 + 1600) >> 3 = 900; 64 bits keep the product from
    // overflowing.
    return static_cast<uint32_t>((7 * uint64_t{old} + time) >> 3);
}

}  // namespace

int32_t AdaptPostProcessingLevel(DecoderInstance& d) {
    const int32_t level = d.postProcessingLevel;
    auto& p = d.levelTime;
    const int64_t D = d.decodeTime;
    const int64_t B = d.outputTime;
    // Read before the seeding below, so an untimed level adds 0 to total.
    const int64_t before = p[LevelTimeSlot(level)];
    const int64_t before8 = p[8];
    const uint32_t seed = d.smoothedDecodeTime + d.outputTime;
    // Estimates keep untimed levels from looking free to pick: a seed of 8000 gives 4000, 4000,
    // 2000 and 1000.
    if (p[6] == 0) p[6] = seed >> 1;
    if (p[5] == 0) p[5] = seed >> 1;
    if (p[4] == 0) p[4] = seed >> 2;
    if (p[8] == 0) p[8] = seed >> 3;
    if (d.cpuFree == 0) return level;

    // Budgets in microseconds per frame; host options can hold any percentage, so 64 bits.
    const int64_t cpuFree = d.cpuFree;
    const int64_t b31 = cpuFree * 31000 / 100;
    const int64_t b30 = cpuFree * 30000 / 100;
    const int64_t b28 = cpuFree * 28000 / 100;
    const int64_t total = before + D + before8 + B;
    auto pick = [&](int64_t rest, int64_t budget) {
        if (p[6] + rest < budget) return 6;
        if (p[5] + rest < budget) return 5;
        if (p[4] + rest < budget) return 4;
        if (p[8] + rest < budget) return 8;
        return 0;
    };
    int32_t chosen = level;
    if (total > b31) {
        d.smoothedDecodeTime = d.decodeTime;
        chosen = pick(D + before8 + B, b31);
    } else if (b28 < total && total < b30) {
        // Keeping the level in this band stops it from flipping between outputs: with cpuFree 100,
        // 29000 keeps it, while 30500 picks again against 28000.
        chosen = level;
    } else {
        chosen = pick(int64_t{d.smoothedDecodeTime} + B, b28);
    }
    d.postProcessingLevel = chosen;
    return chosen;
}

void RecordPostProcessingTime(DecoderInstance& d, int32_t level, bool ran, uint32_t cycles) {
    uint32_t& slot = d.levelTime[LevelTimeSlot(level)];
    slot = Smoothed(slot, ran ? Microseconds(cycles, d.cyclesPerMicrosecond) : 0);
}

void RecordOutputTime(DecoderInstance& d, uint32_t cycles) {
    d.outputTime = Smoothed(d.outputTime, Microseconds(cycles, d.cyclesPerMicrosecond));
}

}  // namespace kz9
