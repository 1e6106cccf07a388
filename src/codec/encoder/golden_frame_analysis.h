#pragma once

// Golden-frame refreshes: whether the motion of the previous frame makes an inter frame worth
// keeping as the golden reference, the bit boost it then gets and the share the frames between
// refreshes give up for it, and how much the frames use the golden reference.

#include <array>
#include <cstdint>

#include "decoder/coding_mode.h"
#include "encoder/encoder_instance.h"

namespace kz9 {

// The previous frame's modes and vectors as the refresh decision sees them.
struct GoldenMotion {
    uint32_t motionPercent = 0;     // macroblocks not intra, not new or four vectors (last frame)
    uint32_t newMotionPercent = 0;  // the same, and not without vector either
    uint32_t meanMotion = 0;
    uint64_t varX = 0;
    uint64_t varY = 0;
    uint32_t motionIndex = 0;  // 0..31
    uint64_t maxVar = 0;
};

[[nodiscard]] GoldenMotion MeasureGoldenMotion(const EncoderFrameAnalysis& previous,
                                               uint32_t macroblocks);

// Step 6 of an inter frame: adjusts frameTarget, and decides a refresh (golden.goldenRefresh,
// goldenBoost, goldenInterval) outside a second pass; records the motion columns of the
// first-pass row. Runs only when golden boosting is on, with the buffer model, below index 60
// and once goldenInterval frames have passed since the key frame.
void AnalyseGoldenFrame(EncoderInstance& encoder, uint32_t macroblocks);

// After an inter frame's mode decision: the share of golden-referenced blocks and its smoothed
// sum, goldenUsage.
void UpdateGoldenUsage(EncoderInstance& encoder,
                       const std::array<uint32_t, kCodingModeCount>& modeCounts,
                       int32_t totalBlocks);

}  // namespace kz9
