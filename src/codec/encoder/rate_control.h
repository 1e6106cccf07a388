#pragma once

// Rate control: the frame's bit target from the buffer model, the quantiser index whose
// predicted size fits it, the bounds it stays within, and what each coded frame teaches the
// prediction. Everything reads and writes the encoder's own fields; the caller applies the
// chosen index to the coder's tables (ApplyFrameQuantizer).

#include <cstdint>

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

// The buffer after a coded frame of frameBits, and after a dropped frame.
void UpdateBufferAfterFrame(EncoderInstance& encoder);
void UpdateBufferForDroppedFrame(EncoderInstance& encoder);

// averageQuantizer after a coded frame of the given kind at index q.
void UpdateAverageQuantizer(EncoderInstance& encoder, RateFrameKind kind, int32_t q);

}  // namespace kz9
