#pragma once

// A plain frame path over mode decision and the frame coder: the first frame and every
// maxKeySpacing-th (with automatic key frames) or requested one a key frame, the others inter
// frames, all at the configuration's fixed quantizer, without rate control, dropping,
// resampling or the adaptive scan.

#include <cstdint>
#include <span>

#include "encoder/code_frame.h"
#include "encoder/encoder_instance.h"
#include "encoder/encoder_routine_set.h"
#include "frame/yuv_frame.h"

namespace kz9 {

enum class EncodeFrameStatus : int32_t {
    kOk = 0,
    kNotReady,      // the encoder has no picture buffers
    kPictureSize,   // the picture is not of the encoder's aligned size, or lacks a plane
    kOutputFull,    // the frame does not fit the output (MaxCompressedFrameBytes always does)
    kCodingFailed,  // the frame could not be written; the next frame is a key frame
};

struct EncodeFrameResult {
    EncodeFrameStatus status = EncodeFrameStatus::kOk;
    uint32_t bytes = 0;
    bool keyFrame = false;
    int32_t quantizerIndex = 0;
};

// The index the frames are coded at: the fixed quantizer when the configuration has one, else
// its worst quantizer.
[[nodiscard]] int32_t FixedFrameQuantizer(const EncoderInstance& encoder);

// Rate control for the re-code loop, while the frame path has none of its own: the frame's
// window and the index choice. The loop moves the encoder's activeLowerQuantizer.
struct RecodeSettings {
    FrameBitWindowInputs window;
    FrameRateControl control;
};

// Encodes one picture (the aligned coded size, row 0 the bottom row, as the input picture
// holds it) into `output`. Never writes past output.size(). Without recode settings every frame
// is coded once at FixedFrameQuantizer.
[[nodiscard]] EncodeFrameResult EncodeFrame(EncoderInstance& encoder, FrameCoder& coder,
                                            const EncoderRoutineSet& routines,
                                            const PictureDescriptor& picture,
                                            std::span<uint8_t> output,
                                            const RecodeSettings* recode = nullptr);

}  // namespace kz9
