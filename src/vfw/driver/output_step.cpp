#include "driver/output_step.h"

#include <algorithm>
#include <memory>

#include "convert/converter_registry.h"
#include "convert/pixel_kind.h"
#include "decoder/decoder_instance.h"
#include "decoder/display_picture.h"
#include "driver/diagnostic_overlays.h"
#include "driver/field_conversion.h"
#include "driver/kz9_decoder.h"
#include "driver/load_adaptation.h"
#include "dsp/processor.h"

namespace kz9 {
namespace {

static_assert(sizeof(ConverterPicture) <= sizeof(PictureRecordStorage) &&
              alignof(ConverterPicture) <= alignof(PictureRecordStorage));

bool IsPlanarKind(int32_t kind) {
    return kind == kPixelKindYv12 || kind == kPixelKindI420;
}

void DescribeForConverter(const DisplayPicture& picture, ConverterPicture& record) {
    record = ConverterPicture{};
    record.lumaWidth = picture.width;
    record.lumaHeight = picture.height;
    record.lumaStride = picture.strides[0];
    record.chromaWidth = picture.chromaWidth;
    record.chromaHeight = picture.chromaHeight;
    record.chromaStride = picture.strides[1];
    record.lumaPlane = picture.planes[0];
    record.cbPlane = picture.planes[1];
    record.crPlane = picture.planes[2];
}

}  // namespace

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
    if (!HasDisplayFrames(d)) return false;
    const int32_t level = AdaptPostProcessingLevel(d);
    const uint32_t start = ReadCycleCounter();
    const DisplayPostProcessing postProcessing = PostProcessForDisplay(d, level);
    const uint32_t cycles = ReadCycleCounter() - start;
    if (postProcessing.ran) DrawDiagnosticOverlay(d, postProcessing.level.overlay);
    DisplayPicture picture;
    const bool drawable = FinishDisplayPicture(d, postProcessing, picture);
    if (drawable) DescribeForConverter(picture, record);
    RecordPostProcessingTime(d, level, postProcessing.ran, cycles);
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
        ConvertFieldByField(entry.convert, destination, pitch, record);
    } else {
        entry.convert(destination, pitch, record);
    }
    RecordOutputTime(d, ReadCycleCounter() - start);
    if (entry.after != nullptr) entry.after(*surface);
    return 0;
}

}  // namespace kz9
