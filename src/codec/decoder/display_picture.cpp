#include "decoder/display_picture.h"

#include <cstring>

#include "decoder/decoder_instance.h"
#include "frame/yuv_frame.h"
#include "postproc/picture_filters.h"
#include "postproc/post_processor.h"
#include "postproc/scaler.h"

namespace kz9 {
namespace {

// The scaling buffer keeps this margin of pixels around the host's picture (half in chroma).
constexpr int32_t kScalingMargin = 16;

// The picture of a frame buffer at `base` laid out as `layout`.
void DescribeFrame(const YuvFrame& layout, const uint8_t* base, int32_t width, int32_t height,
                   DisplayPicture& picture) {
    picture.width = width;
    picture.height = height;
    picture.chromaWidth = width / 2;
    picture.chromaHeight = height / 2;
    picture.strides = {layout.lumaStride, layout.chromaStride, layout.chromaStride};
    const auto origin = [&](size_t offset, int32_t stride, int border) {
        return base + offset + static_cast<ptrdiff_t>(border) * stride + border;
    };
    picture.planes = {origin(0, layout.lumaStride, kLumaBorder),
                      origin(layout.uOffset, layout.chromaStride, kChromaBorder),
                      origin(layout.vOffset, layout.chromaStride, kChromaBorder)};
}

// Scales the shown frame into the scaling buffer and describes the host-sized centre of it.
// False when the buffer is missing or the scaler draws nothing.
bool DescribeScaledPicture(DecoderInstance& d, uint8_t* shown, DisplayPicture& picture) {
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
    if (!ScaleToOutput(*d.postProcessor, shown, whole)) return false;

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

void ApplyClamp(DecoderInstance& d, bool postProcessed, const DisplaySource& source) {
    if (d.blackClamp == 0 || d.postProcessor == nullptr) return;
    // Without post-processing the clamp still has to reach the picture shown: the source frame
    // is copied into the post-processed frame, which is then shown clamped.
    if (!postProcessed && source.frame != nullptr && d.postProcessedFrame.allocated()) {
        std::memcpy(d.postProcessedFrame.Plane(0), source.frame, d.postProcessedFrame.frameSize);
    }
    uint8_t* frame = d.postProcessedFrame.Plane(0);
    ClampLuma(*d.postProcessor, d.blackClamp, d.whiteClamp, frame, frame);
}

}  // namespace

DisplaySource LastFrameSource(const DecoderInstance& d) {
    DisplaySource source;
    source.frame = d.lastFrame.Plane(0);
    source.version = d.header.version;
    source.frameType = d.header.frameType;
    source.interlaced = d.header.interlaced;
    source.averageQuantizer = d.averageQuantizer;
    return source;
}

bool HasDisplayFrames(const DecoderInstance& d) {
    return d.sizeValid && d.lastFrame.allocated() && d.postProcessedFrame.allocated();
}

DisplayPostProcessing PostProcessForDisplay(DecoderInstance& d, int32_t requestedLevel) {
    return PostProcessForDisplay(d, requestedLevel, LastFrameSource(d));
}

DisplayPostProcessing PostProcessForDisplay(DecoderInstance& d, int32_t requestedLevel,
                                            const DisplaySource& source) {
    DisplayPostProcessing result;
    result.level = SplitDisplayLevel(requestedLevel);
    // The post-processor deinterlaces with the switches it was given at the last key frame;
    // running it for a level of 0 without them would show a destination it never wrote.
    PostProcessor* pp = d.postProcessor;
    const bool deinterlaces = pp != nullptr && source.interlaced != 0 && d.deinterlace != 0 &&
                              pp->geometry.interlaced != 0 && pp->deinterlace != 0;
    result.ran = pp != nullptr && (requestedLevel != 0 || deinterlaces);
    if (result.ran) {
        PostProcess(*pp, source.version, source.frameType, result.level.postProcessingLevel,
                    source.averageQuantizer, source.frame, d.postProcessedFrame.Plane(0),
                    d.blockInfo, 4, 1);
    }
    return result;
}

namespace {

// The frame the picture shows: the post-processed one when a filter or the clamp wrote it.
uint8_t* ShownFrame(DecoderInstance& d, const DisplayPostProcessing& postProcessing,
                    const DisplaySource& source) {
    const bool clamped = d.blackClamp != 0 && d.postProcessor != nullptr;
    // The source is only read: the scaler writes borders only into a post-processed frame.
    return postProcessing.ran || clamped ? d.postProcessedFrame.Plane(0)
                                         : const_cast<uint8_t*>(source.frame);
}

void StartPicture(const DecoderInstance& d, DisplayPicture& picture) {
    picture = DisplayPicture{};
    picture.codedWidth = d.width;
    picture.codedHeight = d.height;
    picture.displayWidth = d.displayWidth;
    picture.displayHeight = d.displayHeight;
}

}  // namespace

bool FinishDisplayPicture(DecoderInstance& d, const DisplayPostProcessing& postProcessing,
                          DisplayPicture& picture) {
    return FinishDisplayPicture(d, postProcessing, LastFrameSource(d), picture);
}

bool FinishDisplayPicture(DecoderInstance& d, const DisplayPostProcessing& postProcessing,
                          const DisplaySource& source, DisplayPicture& picture) {
    StartPicture(d, picture);
    ApplyClamp(d, postProcessing.ran, source);
    uint8_t* shown = ShownFrame(d, postProcessing, source);
    if (d.width >= d.outputWidth && d.height >= d.outputHeight) {
        DescribeFrame(d.postProcessedFrame, shown, d.width, d.height, picture);
        return true;
    }
    return DescribeScaledPicture(d, shown, picture);
}

void FinishCodedPicture(DecoderInstance& d, const DisplayPostProcessing& postProcessing,
                        DisplayPicture& picture) {
    FinishCodedPicture(d, postProcessing, LastFrameSource(d), picture);
}

void FinishCodedPicture(DecoderInstance& d, const DisplayPostProcessing& postProcessing,
                        const DisplaySource& source, DisplayPicture& picture) {
    StartPicture(d, picture);
    ApplyClamp(d, postProcessing.ran, source);
    DescribeFrame(d.postProcessedFrame, ShownFrame(d, postProcessing, source), d.width, d.height,
                  picture);
}

void DescribeSourceFrame(const DecoderInstance& d, const DisplaySource& source,
                         DisplayPicture& picture) {
    StartPicture(d, picture);
    DescribeFrame(d.lastFrame, source.frame, d.width, d.height, picture);
}

bool PrepareDisplayPicture(DecoderInstance& d, int32_t requestedLevel, DisplayPicture& picture) {
    if (!HasDisplayFrames(d)) return false;
    return FinishDisplayPicture(d, PostProcessForDisplay(d, requestedLevel), picture);
}

}  // namespace kz9
