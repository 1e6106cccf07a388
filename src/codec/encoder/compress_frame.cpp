#include "encoder/compress_frame.h"

#include "encoder/encode_frame.h"

namespace kz9 {

// Placeholder over the fixed-quantizer frame path until the frame driver replaces it.
CompressFrameResult CompressFrame(EncoderInstance& encoder, FrameCoder& coder,
                                  const EncoderRoutineSet& routines,
                                  const PictureDescriptor& picture, std::span<uint8_t> output,
                                  bool keyFlag) {
    if (keyFlag) encoder.keys.keyFrameRequest = 1;
    const EncodeFrameResult r = EncodeFrame(encoder, coder, routines, picture, output);
    CompressFrameResult result;
    result.status = static_cast<CompressFrameStatus>(r.status);
    result.bytes = r.bytes;
    result.keyFrame = r.keyFrame;
    result.coded = r.status == EncodeFrameStatus::kOk;
    result.quantizerIndex = r.quantizerIndex;
    return result;
}

}  // namespace kz9
