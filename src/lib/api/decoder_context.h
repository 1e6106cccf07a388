#pragma once

// The record behind a kz9_decoder handle.

#include <cstddef>
#include <cstdint>

#include "convert/converter_registry.h"
#include "decoder/codec_routines.h"
#include "decoder/decoder_instance.h"
#include "decoder/display_picture.h"
#include "dsp/processor.h"
#include "kz9/kz9.h"
#include "sys/worker_pool.h"

namespace kz9::api {

// kz9_format_row_bytes and kz9_format_picture_bytes on a format's value (C callers may pass any
// integer for a kz9_pixel_format).
[[nodiscard]] size_t FormatRowBytes(int32_t format, int32_t width) noexcept;
[[nodiscard]] size_t FormatPictureBytes(int32_t format, int32_t width, int32_t height) noexcept;

// The machine's selection, lowered to what a KZ9_CPU_* mask allows.
[[nodiscard]] ProcessorSelection SelectionForFlags(uint32_t cpuFlags) noexcept;

struct DecoderContext {
    kz9_decoder_config config{};
    CodecRoutines routines{};  // before the instance, which points at it
    ConverterRegistry converters{};
    WorkerPoolPtr pool;  // before the instance, whose post-processor uses it
    DecoderInstancePtr instance;
    int32_t postProcessingLevel = 0;  // the configured level as the post-processor takes it
    uint32_t framesSent = 0;
    uint32_t framesDecoded = 0;
    bool pictureReady = false;  // a key frame has been decoded since the last failed resize
    kz9_frame_type lastFrameType = KZ9_FRAME_KEY;
    // The pictures of the last frame sent, made on first request: post-processing runs once
    // per frame, whichever is asked for first.
    bool postProcessed = false;
    DisplayPostProcessing postProcessing{};
    bool displayMade = false;
    bool displayDrawn = false;
    DisplayPicture display{};
    bool codedMade = false;
    DisplayPicture coded{};
};

}  // namespace kz9::api
