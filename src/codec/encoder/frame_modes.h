#pragma once

// Mode decision for the frame path: the macroblock mode decision over the encoder's motion
// search, with the state it keeps from frame to frame, leaving its choices in the frame coder.

#include <array>
#include <cstdint>
#include <memory>

#include "decoder/decoder_instance.h"
#include "encoder/block_coder.h"
#include "encoder/code_frame.h"
#include "encoder/encoder_routine_set.h"

namespace kz9 {

using FrameModeChooserPtr = std::unique_ptr<FrameModeChooser, FrameModeChooserDeleter>;

// Null when memory runs out.
[[nodiscard]] FrameModeChooserPtr CreateFrameModeChooser();

struct FrameModeInputs {
    bool keyFrame = false;
    bool firstFrame = false;   // the stream's first key frame
    int32_t speedSetting = 1;  // SpeedSetting: 1 good, 2 realtime, 3 best
    bool modeDecisionFlag = false;
    int32_t frameRate = 30;
    int32_t cpuUse = 0;
    bool rateDistortion = false;  // switches the rate-distortion path on for good
};

// What the frame driver learns from a decision: the complexity sums, the mode counts and the
// vectors of the frame, and what it took to code its modes.
struct FrameModeSummary {
    uint32_t interComplexity = 0;
    uint32_t intraComplexity = 0;
    std::array<uint32_t, kCodingModeCount> modeCounts{};
    uint32_t vectorCount = 0;  // motion-compensated vectors and their sums
    uint32_t sumAbsX = 0;
    uint32_t sumAbsY = 0;
    int32_t sumX = 0;
    int32_t sumY = 0;
    uint32_t sumSquaresX = 0;
    uint32_t sumSquaresY = 0;
    uint32_t intraLikeInBand = 0;  // macroblocks of the central row band that look like intra
    uint32_t modeBits = 0;         // 1/64 bit
};

// Decides the frame's modes at codec.header.quantizerIndex (the coder's tables applied) into
// codec.blockInfo, the grid and the coder's decisions, field flags and statistics. False when
// mode decision refused its inputs.
[[nodiscard]] bool ChooseModesForFrame(FrameModeChooser& chooser, DecoderInstance& codec,
                                       FrameCoder& coder, const EncoderRoutineSet& routines,
                                       const SourcePicture& source, const FrameModeInputs& inputs,
                                       FrameModeSummary* summary = nullptr);

// The realtime effort level the next frame starts from (4..16), 0 before realtime speed ran.
[[nodiscard]] int32_t RealtimeLevelOf(const FrameModeChooser& chooser) noexcept;

}  // namespace kz9
