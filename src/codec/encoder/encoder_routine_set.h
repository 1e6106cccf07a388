#pragma once

// Everything an encoder computes with that depends on the processor tier: the decoder's set
// (its reconstruction runs on it) and the encoder's own families. Each context fills one set
// from its processor selection; the set must outlive the encoders made with it.

#include "decoder/codec_routines.h"
#include "dsp/processor.h"
#include "encoder/encoder_routines.h"

namespace kz9 {

struct EncoderRoutineSet {
    CodecRoutines codec;
    EncoderRoutines encoder;
};

void InitEncoderRoutineSet(EncoderRoutineSet& routines,
                           const ProcessorSelection& selection) noexcept;

// The plain tier of every family.
[[nodiscard]] const EncoderRoutineSet& PlainEncoderRoutineSet() noexcept;

}  // namespace kz9
