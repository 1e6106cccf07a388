#pragma once

// The record behind a kz9_encoder handle.

#include <cstdint>
#include <vector>

#include "convert/input_conversion.h"
#include "convert/input_picture.h"
#include "encoder/code_frame.h"
#include "encoder/encoder_instance.h"
#include "encoder/encoder_routine_set.h"
#include "kz9/kz9.h"

namespace kz9::api {

struct EncoderContext {
    kz9_encoder_config config{};
    EncoderRoutineSet routines{};  // before the encoder, which points at it
    InputConversionRoutines inputConversion{};
    EncoderInstancePtr encoder;
    FrameCoder coder;
    InputPicture input;
    std::vector<uint8_t> packed;  // a picture view gathered as one I420 buffer
    std::vector<uint8_t> frame;   // the last compressed frame, MaxCompressedFrameBytes long
    size_t frameBytes = 0;
    bool frameReady = false;           // the last picture sent was coded
    bool reconstructionReady = false;  // a frame has been coded
    bool keyFrame = false;
    int32_t quantizer = 0;
};

}  // namespace kz9::api
