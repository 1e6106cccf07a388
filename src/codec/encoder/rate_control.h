#pragma once

// Rate control: the frame's bit target from the buffer model, the quantiser index whose
// predicted size fits it, the bounds it stays within, and what each coded frame teaches the
// prediction. Everything reads and writes the encoder's own fields; the caller applies the
// chosen index to the coder's tables (ApplyFrameQuantizer).

#include <array>
#include <cstdint>

#include "decoder/coding_mode.h"
#include "encoder/encoder_instance.h"

namespace kz9 {

// The kind of frame the prediction and the index rules are for.
enum class RateFrameKind : int32_t { kKey = 0, kInter = 1 };

// Predicted bits per 8x8 block of the current frame at `index`.
[[nodiscard]] double PredictFrameBits(const EncoderInstance& encoder, RateFrameKind kind,
                                      int32_t index);

// The index whose prediction fits `targetBits`, passed through ApplyQuantizer; returns what
// ApplyQuantizer returns.
int32_t ChooseQuantizer(EncoderInstance& encoder, RateFrameKind kind, int64_t targetBits);

// Clamps `index` to the active bounds, applies the fixed-quantizer, key-frame and golden rules
// and stores the result as the frame's index (encoder.reconstruction->header.quantizerIndex);
// returns it.
int32_t ApplyQuantizer(EncoderInstance& encoder, RateFrameKind kind, int32_t index);

// After a coded frame (and for key frames inside the re-code loop): moves the frame kind's
// correction factor by a quarter of the percentage error.
void UpdateCorrectionFactor(EncoderInstance& encoder, RateFrameKind kind, int64_t frameBits);

// After every key frame: the key-frame histories and the inter-frame budget.
void RecomputeInterBudget(EncoderInstance& encoder);

// Start of an inter frame: frameTarget from interFrameBudget and the buffer, and the active
// lower and upper quantizer bounds.
void AdjustInterFrameTarget(EncoderInstance& encoder);

// The buffer after a coded frame of frameBits (after a key frame also bufferAtLastKey), and
// after a dropped frame. Levels saturate at +-kMaxBufferLevelBits.
void UpdateBufferAfterFrame(EncoderInstance& encoder);
void UpdateBufferForDroppedFrame(EncoderInstance& encoder);

// averageQuantizer after a coded frame of the given kind at index q.
void UpdateAverageQuantizer(EncoderInstance& encoder, RateFrameKind kind, int32_t q);

// The previous frame's vectors as the golden-frame rules read them: the larger mean absolute
// component and the variance of each component (all 0 without vectors).
struct GoldenMotion {
    int32_t meanMotion = 0;
    uint64_t varX = 0;
    uint64_t varY = 0;
};
[[nodiscard]] GoldenMotion MeasureGoldenMotion(const MotionStatistics& statistics);

// Percentages of `total` macroblocks of the previous frame's mode counts: motionPercent leaves
// out modes 1, 2 and 7 (intra and new vectors), newMotionPercent mode 0 as well. Both are 0 when
// total is not positive, and never negative.
struct ModeUsage {
    int32_t motionPercent = 0;
    int32_t newMotionPercent = 0;
};
[[nodiscard]] ModeUsage MeasureModeUsage(const std::array<int32_t, kCodingModeCount>& counts,
                                         int64_t total);

}  // namespace kz9
