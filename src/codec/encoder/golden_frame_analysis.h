#pragma once

// Golden-frame refreshes: whether the motion of the previous frame makes an inter frame worth
// keeping as the golden reference, the bit boost it then gets and the share the frames between
// refreshes give up for it, and how much the frames use the golden reference.

#include <array>
#include <cstdint>

#include "decoder/coding_mode.h"
#include "encoder/encoder_instance.h"

namespace kz9 {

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
