#include "decoder/display_picture.h"

#include "decoder/decoder_instance.h"
#include "frame/yuv_frame.h"
#include "postproc/picture_filters.h"
#include "postproc/post_processor.h"
#include "postproc/scaler.h"

namespace kz9 {
namespace {

// The scaling buffer keeps this margin of pixels around the host's picture (half in chroma).
constexpr int32_t kScalingMargin = 16;

void DescribeFrame(const YuvFrame& frame, int32_t width, int32_t height, DisplayPicture& picture) {
    picture.width = width;
    picture.height = height;
    picture.chromaWidth = width / 2;
    picture.chromaHeight = height / 2;
    picture.strides = {frame.lumaStride, frame.chromaStride, frame.chromaStride};
    picture.planes = {frame.Origin(0), frame.Origin(1), frame.Origin(2)};
}

// Scales the shown frame into the scaling buffer and describes the host-sized centre of it.
// False when the buffer is missing or the scaler draws nothing.
bool DescribeScaledPicture(DecoderInstance& d, YuvFrame& shown, DisplayPicture& picture) {
    const int64_t width = int64_t{d.outputWidth} + 2 * kScalingMargin;
    const int64_t height = int64_t{d.outputHeight} + 2 * kScalingMargin;
    const int64_t chromaWidth = width / 2;
    const int64_t chromaHeight = height / 2;
    const int64_t needed = width * height + 2 * chromaWidth * chromaHeight;
    if (d.postProcessor == nullptr || d.scalingBuffer.empty() ||
        static_cast<int64_t>(d.scalingBuffer.size()) < needed) {
        return false;
    }
    ScalerOutput whole;
    whole.width = static_cast<int32_t>(width);
    whole.height = static_cast<int32_t>(height);
    whole.stride = static_cast<int32_t>(width);
    whole.chromaWidth = static_cast<int32_t>(chromaWidth);
    whole.chromaHeight = static_cast<int32_t>(chromaHeight);
    whole.chromaStride = static_cast<int32_t>(chromaWidth);
    whole.y = d.scalingBuffer.data();
    whole.u = whole.y + width * height;
    whole.v = whole.u + chromaWidth * chromaHeight;
    if (!ScaleToOutput(*d.postProcessor, shown.Plane(0), whole)) return false;

    picture.width = d.outputWidth;
    picture.height = d.outputHeight;
    picture.chromaWidth = d.outputWidth / 2;
    picture.chromaHeight = d.outputHeight / 2;
    picture.strides = {whole.stride, whole.chromaStride, whole.chromaStride};
    constexpr int32_t c = kScalingMargin / 2;
    picture.planes = {whole.y + kScalingMargin * width + kScalingMargin,
                      whole.u + c * chromaWidth + c, whole.v + c * chromaWidth + c};
    return true;
}

void ApplyClamp(DecoderInstance& d, bool postProcessed) {
    if (d.blackClamp == 0 || d.postProcessor == nullptr) return;
    // Without post-processing the clamp still has to reach the picture shown: the last frame is
    // copied into the post-processed frame, which is then shown clamped.
    if (!postProcessed) CopyYuvFrame(d.postProcessedFrame, d.lastFrame);
    uint8_t* frame = d.postProcessedFrame.Plane(0);
    ClampLuma(*d.postProcessor, d.blackClamp, d.whiteClamp, frame, frame);
}

}  // namespace

bool HasDisplayFrames(const DecoderInstance& d) {
    return d.sizeValid && d.lastFrame.allocated() && d.postProcessedFrame.allocated();
}

DisplayPostProcessing PostProcessForDisplay(DecoderInstance& d, int32_t requestedLevel) {
    DisplayPostProcessing result;
    result.level = SplitDisplayLevel(requestedLevel);
    // The post-processor deinterlaces with the switches it was given at the last key frame;
    // running it for a level of 0 without them would show a destination it never wrote.
    PostProcessor* pp = d.postProcessor;
    const bool deinterlaces = pp != nullptr && d.header.interlaced != 0 && d.deinterlace != 0 &&
                              pp->geometry.interlaced != 0 && pp->deinterlace != 0;
    result.ran = pp != nullptr && (requestedLevel != 0 || deinterlaces);
    if (result.ran) {
        PostProcess(*pp, d.header.version, d.header.frameType, result.level.postProcessingLevel,
                    d.averageQuantizer, d.lastFrame.Plane(0), d.postProcessedFrame.Plane(0),
                    d.blockInfo, 4, 1);
    }
    return result;
}

bool FinishDisplayPicture(DecoderInstance& d, const DisplayPostProcessing& postProcessing,
                          DisplayPicture& picture) {
    picture = DisplayPicture{};
    picture.codedWidth = d.width;
    picture.codedHeight = d.height;
    picture.displayWidth = d.displayWidth;
    picture.displayHeight = d.displayHeight;
    ApplyClamp(d, postProcessing.ran);
    const bool clamped = d.blackClamp != 0 && d.postProcessor != nullptr;
    YuvFrame& shown = postProcessing.ran || clamped ? d.postProcessedFrame : d.lastFrame;
    if (d.width >= d.outputWidth && d.height >= d.outputHeight) {
        DescribeFrame(shown, d.width, d.height, picture);
        return true;
    }
    return DescribeScaledPicture(d, shown, picture);
}

void FinishCodedPicture(DecoderInstance& d, const DisplayPostProcessing& postProcessing,
                        DisplayPicture& picture) {
    picture = DisplayPicture{};
    picture.codedWidth = d.width;
    picture.codedHeight = d.height;
    picture.displayWidth = d.displayWidth;
    picture.displayHeight = d.displayHeight;
    ApplyClamp(d, postProcessing.ran);
    const bool clamped = d.blackClamp != 0 && d.postProcessor != nullptr;
    const YuvFrame& shown = postProcessing.ran || clamped ? d.postProcessedFrame : d.lastFrame;
    DescribeFrame(shown, d.width, d.height, picture);
}

bool PrepareDisplayPicture(DecoderInstance& d, int32_t requestedLevel, DisplayPicture& picture) {
    if (!HasDisplayFrames(d)) return false;
    return FinishDisplayPicture(d, PostProcessForDisplay(d, requestedLevel), picture);
}

}  // namespace kz9
