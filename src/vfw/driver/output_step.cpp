/*
 * Turns the last decoded frame into the host's picture and times the two costly stages.
 * Preparation picks a level, post-processes at it and describes the result in a record; placement
 * and conversion then work from that record alone. Both measured times go back to load adaptation,
 * so they shape the level of the next output.
 */
#include "driver/output_step.h"

#include <memory>

#include "convert/converter_registry.h"
#include "convert/pixel_kind.h"
#include "convert/surface_conversion.h"
#include "decoder/decoder_instance.h"
#include "decoder/display_picture.h"
#include "driver/diagnostic_overlays.h"
#include "driver/kz9_decoder.h"
#include "driver/load_adaptation.h"
#include "dsp/processor.h"

namespace kz9 {
namespace {

static_assert(sizeof(ConverterPicture) <= sizeof(PictureRecordStorage) &&
              alignof(ConverterPicture) <= alignof(PictureRecordStorage));

}  // namespace

bool PrepareOutputPicture(DecoderInstance& d, ConverterPicture& record) {
    if (!HasDisplayFrames(d)) return false;
    const int32_t level = AdaptPostProcessingLevel(d);
    // Unsigned subtraction keeps the difference right when the 32-bit counter wraps once.
    const uint32_t start = ReadCycleCounter();
    const DisplayPostProcessing postProcessing = PostProcessForDisplay(d, level);
    const uint32_t cycles = ReadCycleCounter() - start;
    if (postProcessing.ran) DrawDiagnosticOverlay(d, postProcessing.level.overlay);
    DisplayPicture picture;
    const bool drawable = FinishDisplayPicture(d, postProcessing, picture);
    if (drawable) DescribeForConverter(picture, record);
    // Recorded under the level adaptation chose, even when the picture turns out not to be
    // drawable.
    RecordPostProcessingTime(d, level, postProcessing.ran, cycles);
    return drawable;
}

int32_t RunOutputStep(DecoderInstance& d, OutputSurface* surface, void* pictureRecord,
                      int32_t renderX, int32_t renderY) {
    if (surface == nullptr) return 0;
    // Looked up before the address check, so an unsupported surface gives -6 even with a null
    // address.
    const ConverterEntry entry = FindConverter(*surface, kPixelKindPlanar420);
    if (entry.convert == nullptr) return -6;
    if (surface->address == nullptr) return 0;

    ConverterPicture local;
    ConverterPicture& record =
        pictureRecord != nullptr ? *std::construct_at(static_cast<ConverterPicture*>(pictureRecord))
                                 : local;
    if (!PrepareOutputPicture(d, record)) return 0;

    SurfaceTarget target;
    // Placement can still refuse, so it comes before the hook; once before has run, the path
    // reaches after.
    if (!PlaceInSurface(*surface, record, renderX, renderY, target)) return 0;
    if (entry.before != nullptr) entry.before(*surface);
    const uint32_t start = ReadCycleCounter();
    ConvertToTarget(entry.convert, target, record, d.header.interlaced != 0);
    RecordOutputTime(d, ReadCycleCounter() - start);
    if (entry.after != nullptr) entry.after(*surface);
    return 0;
}

}  // namespace kz9
