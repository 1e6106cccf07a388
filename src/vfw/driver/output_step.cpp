#include "driver/output_step.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "convert/converter_registry.h"
#include "convert/pixel_kind.h"
#include "decoder/decoder_instance.h"
#include "driver/kz9_decoder.h"
#include "platform/overlay_text.h"
#include "frame/yuv_frame.h"
#include "driver/decoder_registry.h"
#include "dsp/processor.h"
#include "postproc/picture_filters.h"
#include "postproc/post_processor.h"
#include "postproc/scaler.h"

namespace kz9 {
namespace {

// The scaling buffer keeps this margin of pixels around the host's picture (half in chroma).
constexpr int32_t kScalingMargin = 16;

static_assert(sizeof(ConverterPicture) <= sizeof(PictureRecordStorage) &&
              alignof(ConverterPicture) <= alignof(PictureRecordStorage));

enum class Overlay { none, statistics, modes };

uint32_t Microseconds(uint32_t cycles, uint32_t cyclesPerMicrosecond) {
    return cyclesPerMicrosecond != 0 ? cycles / cyclesPerMicrosecond : 0;
}

// A new time replaces an empty slot; otherwise it enters with weight 1/8.
uint32_t Smoothed(uint32_t old, uint32_t time) {
    if (old == 0) return time;
    return static_cast<uint32_t>((7 * uint64_t{old} + time) >> 3);
}

bool IsPlanarKind(int32_t kind) {
    return kind == kPixelKindYv12 || kind == kPixelKindI420;
}

void DescribeFrame(const YuvFrame& frame, int32_t width, int32_t height, ConverterPicture& record) {
    record = ConverterPicture{};
    record.lumaWidth = width;
    record.lumaHeight = height;
    record.lumaStride = frame.lumaStride;
    record.chromaWidth = width / 2;
    record.chromaHeight = height / 2;
    record.chromaStride = frame.chromaStride;
    record.lumaPlane = frame.Origin(0);
    record.cbPlane = frame.Origin(1);
    record.crPlane = frame.Origin(2);
}

// Scales the shown frame into the scaling buffer and describes the host-sized centre of it.
// False when the buffer is missing or the scaler draws nothing.
bool DescribeScaledPicture(DecoderInstance& d, YuvFrame& shown, ConverterPicture& record) {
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

    record = ConverterPicture{};
    record.lumaWidth = d.outputWidth;
    record.lumaHeight = d.outputHeight;
    record.lumaStride = whole.stride;
    record.chromaWidth = d.outputWidth / 2;
    record.chromaHeight = d.outputHeight / 2;
    record.chromaStride = whole.chromaStride;
    constexpr int32_t c = kScalingMargin / 2;
    record.lumaPlane = whole.y + kScalingMargin * width + kScalingMargin;
    record.cbPlane = whole.u + c * chromaWidth + c;
    record.crPlane = whole.v + c * chromaWidth + c;
    return true;
}

// Sets the text's pixels to 255 with the top text row at luma row bottomRow + 7: frames are
// stored bottom row first, so the text reads upright once converted.
void DrawText(const OverlayTextBitmap& text, uint8_t* plane, int32_t stride, int32_t rows,
              int32_t bottomRow, int32_t column, int32_t columns) {
    const int32_t width = std::min(text.width, columns - column);
    for (int t = 0; t < kOverlayTextHeight; ++t) {
        const int32_t row = bottomRow + (kOverlayTextHeight - 1 - t);
        if (row < 0 || row >= rows) continue;
        uint8_t* line = plane + static_cast<ptrdiff_t>(row) * stride + column;
        for (int32_t x = 0; x < width; ++x) {
            if (text.Pixel(x, t)) line[x] = 255;
        }
    }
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

void SetDecoderOption(DecoderInstance& d, int32_t code, intptr_t value) {
    const auto integer = static_cast<int32_t>(value);
    switch (code) {
        case kDecoderOptionPostProcessingLevel:
            if (integer == kAdaptiveLevelRequest) {
                SetDecoderOption(d, kDecoderOptionCpuFree, kAdaptiveCpuFree);
                return;
            }
            d.postProcessingLevel = integer;
            d.cpuFree = 0;
            return;
        case kDecoderOptionCpuFree:
            d.cpuFree = integer;
            d.postProcessingLevel =
                PostProcessingLevelForSpeed(d.width, d.height, d.cyclesPerMicrosecond, d.cpuFree);
            return;
        case kDecoderOptionBlackClamp:
            d.blackClamp = integer;
            return;
        case kDecoderOptionWhiteClamp:
            d.whiteClamp = integer;
            return;
        case kDecoderOptionReferencePicture: {
            const auto* picture = reinterpret_cast<const PlanarPicture*>(value);
            if (picture == nullptr || picture->y == nullptr || picture->u == nullptr ||
                picture->v == nullptr) {
                return;
            }
            LoadReferencePicture(d.lastFrame, *picture);
            LoadReferencePicture(d.goldenFrame, *picture);
            return;
        }
        case kDecoderOptionDeinterlace:
            d.deinterlace = integer;
            return;
        case kDecoderOptionAddNoise:
            d.addNoise = integer;
            if (d.postProcessor != nullptr) SetAddNoise(*d.postProcessor, integer);
            return;
        default:
            return;
    }
}

int32_t AdaptPostProcessingLevel(DecoderInstance& d) {
    const int32_t level = d.postProcessingLevel;
    auto& p = d.levelTime;
    const int64_t D = d.decodeTime;
    const int64_t B = d.outputTime;
    const int64_t before = p[LevelTimeSlot(level)];
    const int64_t before8 = p[8];
    const uint32_t seed = d.smoothedDecodeTime + d.outputTime;
    if (p[6] == 0) p[6] = seed >> 1;
    if (p[5] == 0) p[5] = seed >> 1;
    if (p[4] == 0) p[4] = seed >> 2;
    if (p[8] == 0) p[8] = seed >> 3;
    if (d.cpuFree == 0) return level;

    // Budgets in microseconds per frame; host options can hold any percentage, so 64 bits.
    const int64_t cpuFree = d.cpuFree;
    const int64_t b31 = cpuFree * 31000 / 100;
    const int64_t b30 = cpuFree * 30000 / 100;
    const int64_t b28 = cpuFree * 28000 / 100;
    const int64_t total = before + D + before8 + B;
    auto pick = [&](int64_t rest, int64_t budget) {
        if (p[6] + rest < budget) return 6;
        if (p[5] + rest < budget) return 5;
        if (p[4] + rest < budget) return 4;
        if (p[8] + rest < budget) return 8;
        return 0;
    };
    int32_t chosen = level;
    if (total > b31) {
        d.smoothedDecodeTime = d.decodeTime;
        chosen = pick(D + before8 + B, b31);
    } else if (b28 < total && total < b30) {
        chosen = level;
    } else {
        chosen = pick(int64_t{d.smoothedDecodeTime} + B, b28);
    }
    d.postProcessingLevel = chosen;
    return chosen;
}

PlanarDestination ComputePlanarDestination(uint8_t* destination, int32_t height, int32_t pitch,
                                           int32_t chromaHeight) {
    PlanarDestination out;
    const int64_t h = height;
    const int64_t p = pitch;
    if (p >= 0) {
        out.chroma = destination + h * p;
        out.secondOffset = static_cast<intptr_t>(((p + 1) / 2) * ((h + 1) / 2));
        out.chromaRowOffset = static_cast<int32_t>(((p + 1) / 2) * chromaHeight);
    } else {
        const int64_t t = -p;
        out.chroma = destination + p / 2 + t + t * h / 4;
        const int64_t offset = h * p / 4;
        out.secondOffset = static_cast<intptr_t>(offset < 0 ? -offset : offset);
        out.chromaRowOffset = 0;
    }
    return out;
}

bool PrepareOutputPicture(DecoderInstance& d, ConverterPicture& record) {
    if (!d.sizeValid || !d.lastFrame.allocated() || !d.postProcessedFrame.allocated()) {
        return false;
    }
    const int32_t level = AdaptPostProcessingLevel(d);
    int32_t passed = level;
    Overlay overlay = Overlay::none;
    if (level > kModeOverlayLevel) {
        passed = level - kModeOverlayLevel;
        overlay = Overlay::modes;
    } else if (level > kStatisticsOverlayLevel) {
        passed = level - kStatisticsOverlayLevel;
        overlay = Overlay::statistics;
    }

    // The post-processor deinterlaces with the switches it was given at the last key frame;
    // running it for a level of 0 without them would show a destination it never wrote.
    PostProcessor* pp = d.postProcessor;
    const bool deinterlaces = pp != nullptr && d.header.interlaced != 0 && d.deinterlace != 0 &&
                              pp->geometry.interlaced != 0 && pp->deinterlace != 0;
    const bool runs = pp != nullptr && (level != 0 || deinterlaces);
    const uint32_t start = ReadCycleCounter();
    uint32_t cycles = 0;
    if (runs) {
        PostProcess(*pp, d.header.version, d.header.frameType, passed, d.averageQuantizer,
                    d.lastFrame.Plane(0), d.postProcessedFrame.Plane(0), d.blockInfo, 4, 1);
        cycles = ReadCycleCounter() - start;
        if (overlay == Overlay::modes) DrawModeOverlay(d);
        if (overlay == Overlay::statistics) DrawStatisticsOverlay(d);
    }
    ApplyClamp(d, runs);
    YuvFrame& shown =
        runs || (d.blackClamp != 0 && pp != nullptr) ? d.postProcessedFrame : d.lastFrame;

    bool drawable = true;
    if (d.width >= d.outputWidth && d.height >= d.outputHeight) {
        DescribeFrame(shown, d.width, d.height, record);
    } else {
        drawable = DescribeScaledPicture(d, shown, record);
    }

    uint32_t& slot = d.levelTime[LevelTimeSlot(level)];
    slot = Smoothed(slot, runs ? Microseconds(cycles, d.cyclesPerMicrosecond) : 0);
    return drawable;
}

int32_t RunOutputStep(DecoderInstance& d, OutputSurface* surface, void* pictureRecord,
                      int32_t renderX, int32_t renderY) {
    if (surface == nullptr) return 0;
    const ConverterEntry entry = FindConverter(*surface, kPixelKindPlanar420);
    if (entry.convert == nullptr) return -6;
    if (surface->address == nullptr) return 0;

    ConverterPicture local;
    ConverterPicture& record =
        pictureRecord != nullptr ? *std::construct_at(static_cast<ConverterPicture*>(pictureRecord))
                                 : local;
    if (!PrepareOutputPicture(d, record)) return 0;

    const int32_t kind = surface->kind;
    const SurfaceRectangle& rect = surface->rectangle;
    int32_t pitch = surface->pitch;
    uint8_t* destination = surface->address +
                           int64_t{BytesPerPixelOf(kind)} * (int64_t{renderX} + rect.x) +
                           int64_t{pitch} * (int64_t{renderY} + rect.y);

    // The host's rectangle and height choose the size, but never more than the picture holds:
    // a host size above it would have the converter read past the frame.
    if (rect.width != record.lumaWidth) {
        record.lumaWidth = std::min(rect.width, record.lumaWidth);
        record.chromaWidth = (record.lumaWidth + 1) / 2;
    }
    if (surface->height != record.lumaHeight) {
        record.lumaHeight = std::min(surface->height, record.lumaHeight);
        record.chromaHeight = (record.lumaHeight + 1) / 2;
    }
    if (record.lumaWidth <= 0 || record.lumaHeight <= 0) return 0;
    // Converters walk the picture from its top, stored last.
    record.lumaPlane += static_cast<ptrdiff_t>(record.lumaHeight - 1) * record.lumaStride;
    record.cbPlane += static_cast<ptrdiff_t>(record.chromaHeight - 1) * record.chromaStride;
    record.crPlane += static_cast<ptrdiff_t>(record.chromaHeight - 1) * record.chromaStride;

    if (surface->variant == 3 && kind != kPixelKindYuy2 && kind != kPixelKindYv12) pitch *= 2;
    if (IsPlanarKind(kind)) {
        const PlanarDestination planar =
            ComputePlanarDestination(destination, surface->height, pitch, record.chromaHeight);
        record.destinationChroma = planar.chroma;
        record.secondChromaOffset = planar.secondOffset;
        record.chromaRowOffset = planar.chromaRowOffset;
    }

    if (entry.before != nullptr) entry.before(*surface);
    const uint32_t start = ReadCycleCounter();
    if (d.header.interlaced != 0 && !IsPlanarKind(kind)) {
        ConverterPicture field = record;
        field.lumaStride *= 2;
        field.chromaStride *= 2;
        field.lumaHeight /= 2;
        field.chromaHeight /= 2;
        ConverterPicture second = field;
        second.lumaPlane -= record.lumaStride;
        second.cbPlane -= record.chromaStride;
        second.crPlane -= record.chromaStride;
        entry.convert(destination + pitch, pitch * 2, second);
        entry.convert(destination, pitch * 2, field);
    } else {
        entry.convert(destination, pitch, record);
    }
    const uint32_t cycles = ReadCycleCounter() - start;
    d.outputTime = Smoothed(d.outputTime, Microseconds(cycles, d.cyclesPerMicrosecond));
    if (entry.after != nullptr) entry.after(*surface);
    return 0;
}

void DrawStatisticsOverlay(DecoderInstance& d) {
    if (!d.postProcessedFrame.allocated()) return;
    const FrameHeader& h = d.header;
    char text[kOverlayMaxCharacters + 1];
    const int length =
        std::snprintf(text, sizeof(text),
                      "F:%d G:%d Q:%d S:%d B: %d W:%d H:%d V:%d Decode:%8d, Blit:%8d, PP:%8d, P:%d",
                      static_cast<int>(h.frameType), static_cast<int>(h.goldenRefresh),
                      static_cast<int>(h.quantizerIndex), static_cast<int>(h.frameSize),
                      static_cast<int>(d.firstPartition.position), static_cast<int>(d.blockColumns),
                      static_cast<int>(d.blockRows), static_cast<int>(h.version),
                      static_cast<int>(d.smoothedDecodeTime), static_cast<int>(d.outputTime),
                      static_cast<int>(d.levelTime[8]), static_cast<int>(d.postProcessingLevel));
    if (length < 0) return;
    OverlayTextBitmap bitmap;
    if (!RenderOverlayText(std::string_view(text, std::min<size_t>(static_cast<size_t>(length),
                                                                   kOverlayMaxCharacters)),
                           bitmap)) {
        return;
    }
    YuvFrame& frame = d.postProcessedFrame;
    // Rows and columns from the picture origin, inside the picture.
    DrawText(bitmap, frame.Origin(0), frame.lumaStride, frame.height, 0, 0, frame.width);
}

void DrawModeOverlay(DecoderInstance& d) {
    YuvFrame& frame = d.postProcessedFrame;
    if (!frame.allocated() || d.macroblockModes == nullptr) return;
    // Modes are 0..9: each digit is rendered once per overlay.
    std::array<OverlayTextBitmap, kCodingModeCount> digits;
    for (int i = 0; i < kCodingModeCount; ++i) {
        const char digit = static_cast<char>('0' + i);
        if (!RenderOverlayText(std::string_view(&digit, 1), digits[static_cast<size_t>(i)])) {
            return;
        }
    }
    const int32_t planeRows = frame.height + 2 * kLumaBorder;
    const int32_t planeColumns = frame.lumaStride;
    for (int32_t row = 0; row < d.macroblockRows; ++row) {
        for (int32_t column = 0; column < d.macroblockColumns; ++column) {
            const int mode = static_cast<int>(
                d.macroblockModes[static_cast<size_t>(row) * d.macroblockColumns + column]);
            if (mode < 0 || mode >= kCodingModeCount) continue;
            DrawText(digits[static_cast<size_t>(mode)], frame.Plane(0), frame.lumaStride, planeRows,
                     row * 16 + 5, column * 16 + 5, planeColumns);
        }
    }
}

void DumpReconstruction(const DecoderInstance& d) {
    const YuvFrame& frame = d.lastFrame;
    if (!frame.allocated()) return;
    std::FILE* file = std::fopen("test.raw", "ab");
    if (file == nullptr) return;
    (void)std::fwrite(frame.Plane(0), 1, frame.frameSize, file);
    std::fclose(file);
}

}  // namespace kz9
