#pragma once

// One host picture in, one compressed frame (or nothing) out: the kind of frame, drops,
// resampling at key frames, the source picture made from the host's, golden refreshes, the
// quantiser through rate control, and the counters rate control and the two passes learn from.

#include <cstdint>
#include <span>

#include "encoder/code_frame.h"
#include "encoder/encoder_instance.h"
#include "encoder/encoder_routine_set.h"
#include "frame/yuv_frame.h"

namespace kz9 {

enum class CompressFrameStatus : int32_t {
    kOk = 0,        // coded, or skipped / dropped (bytes 0)
    kNotReady,      // the encoder has no picture buffers (also after a failed reallocation)
    kPictureSize,   // the picture is not of the encoder's source size, or lacks a plane
    kOutputFull,    // the frame does not fit the output (MaxCompressedFrameBytes always does)
    kCodingFailed,  // the frame could not be written; the next frame is a key frame
};

struct CompressFrameResult {
    CompressFrameStatus status = CompressFrameStatus::kOk;
    uint32_t bytes = 0;     // 0 for a skipped or dropped frame
    bool keyFrame = false;  // left as `keyFlag` was for a skipped or dropped frame
    bool coded = false;     // a frame was written (its reconstruction is the decoder's)
    int32_t quantizerIndex = 0;
};

// Compresses `picture` (the host picture at the encoder's source size, planes as input
// conversion fills them, row 0 the bottom row) into `output`; never writes past output.size().
// `keyFlag` is what the caller knows of the frame kind (a key-frame request): it is returned
// unchanged when the frame is skipped or dropped.
[[nodiscard]] CompressFrameResult CompressFrame(EncoderInstance& encoder, FrameCoder& coder,
                                                const EncoderRoutineSet& routines,
                                                const PictureDescriptor& picture,
                                                std::span<uint8_t> output, bool keyFlag);

}  // namespace kz9
