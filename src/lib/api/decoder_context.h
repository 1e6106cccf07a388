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
#include "sys/aligned_buffer.h"
#include "sys/worker_pool.h"

namespace kz9::api {

// kz9_format_row_bytes and kz9_format_picture_bytes on a format's value (C callers may pass any
// integer for a kz9_pixel_format).
[[nodiscard]] size_t FormatRowBytes(int32_t format, int32_t width) noexcept;
[[nodiscard]] size_t FormatPictureBytes(int32_t format, int32_t width, int32_t height) noexcept;

// The machine's selection, lowered to what a KZ9_CPU_* mask allows.
[[nodiscard]] ProcessorSelection SelectionForFlags(uint32_t cpuFlags) noexcept;

// What the pictures a handle gives out are made from, taken when their frame was sent.
struct ShownFrame {
    bool ready = false;  // a key frame decoded since the last failed resize, and frames to show
    kz9_frame_type frameType = KZ9_FRAME_KEY;
    int32_t codedWidth = 0;
    int32_t codedHeight = 0;
    int32_t displayWidth = 0;
    int32_t displayHeight = 0;
    int32_t quantizer = 0;
    int32_t interlaced = 0;
    DisplaySource source{};
};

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
    // frame_delay: the frame sent last waits in `next` while `shown` is handed out; its
    // display picture is made on the pipeline's thread while the frame after it decodes.
    bool delayed = false;
    WorkerPoolPtr pipeline;  // one thread of its own besides the caller's
    bool waiting = false;    // `next` holds a frame not yet shown
    ShownFrame next{};
    ShownFrame shown{};
    // Copies of the shown frame's pictures, taken before a key frame that may resize or reset
    // the buffers they lie in; grown, never shrunk.
    bool held = false;
    AlignedBuffer heldStorage;
    DisplayPicture heldSource{};
    // The pictures of the shown frame, made on first request: post-processing runs once per
    // frame, whichever is asked for first.
    bool postProcessed = false;
    DisplayPostProcessing postProcessing{};
    bool displayMade = false;
    bool displayDrawn = false;
    DisplayPicture display{};
    bool codedMade = false;
    DisplayPicture coded{};
};

}  // namespace kz9::api
