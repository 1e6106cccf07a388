#pragma once

// The record behind a kz9_decoder handle.

#include <cstdint>

#include "decoder/codec_routines.h"
#include "decoder/decoder_instance.h"
#include "dsp/processor.h"
#include "kz9/kz9.h"

namespace kz9::api {

// The machine's selection, lowered to what a KZ9_CPU_* mask allows.
[[nodiscard]] ProcessorSelection SelectionForFlags(uint32_t cpuFlags) noexcept;

struct DecoderContext {
    kz9_decoder_config config{};
    CodecRoutines routines{};  // before the instance, which points at it
    DecoderInstancePtr instance;
    uint32_t framesSent = 0;
    uint32_t framesDecoded = 0;
    bool pictureReady = false;  // a key frame has been decoded since the last size change
    kz9_frame_type lastFrameType = KZ9_FRAME_KEY;
};

}  // namespace kz9::api
