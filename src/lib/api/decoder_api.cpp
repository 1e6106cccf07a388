#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "api/decoder_context.h"
#include "api/enum_value.h"
#include "convert/converter_registry.h"
#include "convert/output_surface.h"
#include "convert/pixel_kind.h"
#include "convert/surface_conversion.h"
#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "decoder/display_picture.h"
#include "decoder/frame_header.h"
#include "decoder/row_threads.h"
#include "kz9/kz9.h"
#include "postproc/post_processor.h"
#include "sys/worker_pool.h"

namespace kz9::api {
namespace {

// The size a decoder starts with; the first key frame sets the real one.
constexpr int kInitialWidth = 320;
constexpr int kInitialHeight = 240;
// Above its top level the post-processor is asked for level 2.
constexpr int32_t kTopPostProcessingLevel = 8;
constexpr int32_t kLevelAboveTop = 2;

// A record from a caller built against an older header is shorter; one that does not reach
// the fields this version reads is refused.
template <typename Record>
bool RecordFits(const Record* record, size_t needed) {
    return record != nullptr && record->struct_size >= needed;
}

DecoderContext* ContextOf(kz9_decoder* decoder) {
    return reinterpret_cast<DecoderContext*>(decoder);
}

kz9_status StatusOf(DecodeStatus status) {
    switch (status) {
        case DecodeStatus::kDecoded:
            return KZ9_OK;
        case DecodeStatus::kDecodedDataRanOut:
            return KZ9_DATA_RAN_OUT;
        case DecodeStatus::kRefusedVersion:
            return KZ9_REFUSED_VERSION;
        case DecodeStatus::kRefusedPictureSize:
        case DecodeStatus::kRefusedPictureTooLarge:
            return KZ9_REFUSED_SIZE;
        case DecodeStatus::kRefusedOutOfMemory:
            return KZ9_REFUSED_ALLOCATION;
        case DecodeStatus::kRefusedAwaitingKeyFrame:
        case DecodeStatus::kRefusedHuffmanWithoutPartition:
            return KZ9_REFUSED_STREAM;
        case DecodeStatus::kInternalFault:
            return KZ9_INTERNAL_ERROR;
        case DecodeStatus::kBadArgument:
            return KZ9_BAD_ARGUMENT;
    }
    return KZ9_INTERNAL_ERROR;
}

void Report(const DecoderContext& context, kz9_diagnostic_kind kind, int64_t value,
            const char* message) {
    if (context.config.diagnostic == nullptr) return;
    kz9_diagnostic diagnostic{};
    diagnostic.kind = kind;
    diagnostic.frame_number = context.framesSent - 1;
    diagnostic.value1 = value;
    diagnostic.message = message;
    context.config.diagnostic(context.config.diagnostic_user, &diagnostic);
}

void ApplyConfig(DecoderContext& context) {
    const kz9_decoder_config& c = context.config;
    DecoderInstance& d = *context.instance;
    context.postProcessingLevel =
        c.postproc_level > kTopPostProcessingLevel ? kLevelAboveTop : c.postproc_level;
    d.maxPictureArea = c.max_picture_area;
    d.cpuFree = 0;  // no load adaptation: the same stream gives the same pictures
    d.deinterlace = c.deinterlace;
    d.blackClamp = c.black_clamp;
    d.whiteClamp = c.white_clamp;
    d.addNoise = c.add_noise;
    if (d.postProcessor != nullptr) SetAddNoise(*d.postProcessor, c.add_noise);
}

// The display picture is scaled to the size the stream's key frames announce.
kz9_status FollowDisplaySize(DecoderInstance& d) {
    switch (SetDecoderOutputSize(d, d.displayWidth, d.displayHeight)) {
        case ResizeStatus::kOk:
            return KZ9_OK;
        case ResizeStatus::kOutOfMemory:
            return KZ9_REFUSED_ALLOCATION;
        default:
            return KZ9_REFUSED_SIZE;
    }
}

void FillPicture(const DecoderContext& context, const DisplayPicture& view, kz9_picture& out) {
    const ShownFrame& shown = context.shown;
    out.width = view.width;
    out.height = view.height;
    // Pictures are stored bottom row first: the view starts at the last stored row.
    const int32_t rows[3] = {view.height, view.chromaHeight, view.chromaHeight};
    for (size_t p = 0; p < 3; ++p) {
        const ptrdiff_t stride = view.strides[p];
        out.planes[p] = view.planes[p] + (rows[p] - 1) * stride;
        out.strides[p] = -stride;
    }
    out.coded_width = shown.codedWidth;
    out.coded_height = shown.codedHeight;
    out.display_width = shown.displayWidth;
    out.display_height = shown.displayHeight;
    out.frame_type = shown.frameType;
    out.quantizer = shown.quantizer;
    out.interlaced = shown.interlaced;
}

bool PictureRecordFits(const kz9_picture* picture) {
    return RecordFits(picture, offsetof(kz9_picture, interlaced) + sizeof(int32_t));
}

void PostProcessOnce(DecoderContext& context) {
    if (context.postProcessed) return;
    context.postProcessed = true;
    context.postProcessing =
        PostProcessForDisplay(*context.instance, context.postProcessingLevel, context.shown.source);
}

// The display picture of the last frame sent, made once.
bool MakeDisplay(DecoderContext& context) {
    if (!context.displayMade) {
        context.displayMade = true;
        PostProcessOnce(context);
        context.displayDrawn = FinishDisplayPicture(*context.instance, context.postProcessing,
                                                    context.shown.source, context.display);
        if (context.displayDrawn) {
            // A display size below the coded one shows the top-left part of the picture:
            // stored bottom row first, its top rows are the last ones.
            DisplayPicture& v = context.display;
            const int32_t width = std::min(v.width, std::max(v.displayWidth, 16));
            const int32_t height = std::min(v.height, std::max(v.displayHeight, 16));
            const int32_t chromaHeight = height / 2;
            v.planes[0] += static_cast<ptrdiff_t>(v.height - height) * v.strides[0];
            for (size_t p = 1; p < 3; ++p) {
                v.planes[p] += static_cast<ptrdiff_t>(v.chromaHeight - chromaHeight) * v.strides[p];
            }
            v.width = width;
            v.height = height;
            v.chromaWidth = width / 2;
            v.chromaHeight = chromaHeight;
        }
    }
    return context.displayDrawn;
}

const DisplayPicture& MakeCoded(DecoderContext& context) {
    if (!context.codedMade) {
        context.codedMade = true;
        PostProcessOnce(context);
        FinishCodedPicture(*context.instance, context.postProcessing, context.shown.source,
                           context.coded);
    }
    return context.coded;
}

ShownFrame TakeShown(const DecoderContext& context) {
    const DecoderInstance& d = *context.instance;
    ShownFrame shown;
    shown.ready = context.pictureReady && HasDisplayFrames(d);
    shown.frameType = context.lastFrameType;
    shown.codedWidth = d.width;
    shown.codedHeight = d.height;
    shown.displayWidth = d.displayWidth;
    shown.displayHeight = d.displayHeight;
    shown.quantizer = d.header.quantizerIndex;
    shown.interlaced = d.header.interlaced;
    shown.source = LastFrameSource(d);
    return shown;
}

// A new frame is shown: its pictures are made afresh.
void StartShowing(DecoderContext& context, const ShownFrame& shown) {
    context.shown = shown;
    context.postProcessed = false;
    context.displayMade = false;
    context.codedMade = false;
    context.held = false;
}

// Bytes a copy of the view takes: whole rows at the view's strides, with room on both sides
// for converters that read a little around their rows.
constexpr size_t kHeldMargin = 64;

size_t HeldBytes(const DisplayPicture& v) {
    const auto rows = [&](size_t p) {
        return static_cast<size_t>(p == 0 ? v.height : v.chromaHeight);
    };
    size_t bytes = kHeldMargin;
    for (size_t p = 0; p < 3; ++p) {
        bytes += rows(p) * static_cast<size_t>(v.strides[p]) + kHeldMargin;
    }
    return bytes;
}

// Copies the view's rows whole (a row's bytes past its width lie before the next row) and
// points it at the copy.
uint8_t* HoldView(DisplayPicture& v, uint8_t* at) {
    at += kHeldMargin;
    for (size_t p = 0; p < 3; ++p) {
        const size_t bytes = static_cast<size_t>(p == 0 ? v.height : v.chromaHeight) *
                             static_cast<size_t>(v.strides[p]);
        std::memcpy(at, v.planes[p], bytes);
        v.planes[p] = at;
        at += bytes + kHeldMargin;
    }
    return at;
}

// Before a key frame decodes, the shown frame's pictures are made and copied out of the
// instance's buffers, which the key frame may reallocate or clear. False when the copies
// cannot be allocated.
bool HoldPictures(DecoderContext& context) {
    MakeDisplay(context);
    MakeCoded(context);
    DisplayPicture source;
    DescribeSourceFrame(*context.instance, context.shown.source, source);
    DisplayPicture* views[] = {context.displayDrawn ? &context.display : nullptr, &context.coded,
                               &source};
    size_t bytes = 0;
    for (const DisplayPicture* v : views) {
        if (v != nullptr) bytes += HeldBytes(*v);
    }
    if (context.heldStorage.size() < bytes && !context.heldStorage.Allocate(bytes)) return false;
    uint8_t* at = context.heldStorage.data();
    for (DisplayPicture* v : views) {
        if (v != nullptr) at = HoldView(*v, at);
    }
    context.heldSource = source;
    context.held = true;
    return true;
}

int32_t PixelKindOf(int32_t format) {
    switch (format) {
        case KZ9_FORMAT_I420:
            return kPixelKindI420;
        case KZ9_FORMAT_YV12:
            return kPixelKindYv12;
        case KZ9_FORMAT_YUY2:
            return kPixelKindYuy2;
        case KZ9_FORMAT_UYVY:
            return kPixelKindUyvy;
        case KZ9_FORMAT_RGB24:
            return kPixelKindRgb24;
        case KZ9_FORMAT_RGB32:
            return kPixelKindRgb32;
        case KZ9_FORMAT_RGB555:
            return kPixelKindRgb555;
        case KZ9_FORMAT_RGB565:
            return kPixelKindRgb565;
        default:
            return kPixelKindNone;
    }
}

// A progressive picture of an even number of rows into RGB rows, in bands of rows on the
// pool's threads. The dithered converters take their pattern from the row's distance to the
// picture's last row, and pair rows with chroma rows from there: every band ends a multiple of
// four rows above the last, so that each sees its rows as one pass would. The RGB converters
// read no other chroma row than their pair's.
void ConvertInBands(kz9::WorkerPool* pool, kz9::ConvertRoutine convert,
                    const kz9::SurfaceTarget& target, const kz9::ConverterPicture& record) {
    constexpr int32_t kMinBandRows = 16;
    const int bands = std::min(kz9::PoolThreads(pool), record.lumaHeight / kMinBandRows);
    if (bands <= 1) {
        convert(target.destination, target.pitch, record);
        return;
    }
    const int32_t quads = record.lumaHeight / 4;
    const int32_t top = record.lumaHeight - 4 * quads;  // rows above the first whole quad
    const auto firstRow = [&](int band) {
        return band == 0 ? 0 : top + 4 * (quads * band / bands);
    };
    auto job = [&](int band) {
        const int32_t first = firstRow(band);
        const bool last = band + 1 == bands;
        const int32_t end = last ? record.lumaHeight : firstRow(band + 1);
        kz9::ConverterPicture part = record;
        part.lumaHeight = end - first;
        part.chromaHeight = last ? record.chromaHeight - first / 2 : (end - first) / 2;
        // Converters step down the picture by subtracting the strides.
        part.lumaPlane -= static_cast<ptrdiff_t>(first) * record.lumaStride;
        part.cbPlane -= static_cast<ptrdiff_t>(first / 2) * record.chromaStride;
        part.crPlane -= static_cast<ptrdiff_t>(first / 2) * record.chromaStride;
        convert(target.destination + static_cast<ptrdiff_t>(first) * target.pitch, target.pitch,
                part);
    };
    kz9::ForEachBand(pool, bands, job);
}

// A planar picture copied in bands of rows on the pool's threads: rows of a plane are
// independent, and each band starts on an even row so that it takes whole chroma rows.
void CopyPlanarInBands(kz9::WorkerPool* pool, kz9::ConvertRoutine convert,
                       const kz9::SurfaceTarget& target, const kz9::ConverterPicture& record) {
    constexpr int32_t kMinBandRows = 32;
    const int bands = std::min(kz9::PoolThreads(pool), record.lumaHeight / kMinBandRows);
    if (bands <= 1) {
        convert(target.destination, target.pitch, record);
        return;
    }
    // As the converters lay the chroma rows: half the pitch, rounded away from zero.
    const int64_t magnitude = std::abs(static_cast<int64_t>(target.pitch));
    const auto chromaPitch =
        static_cast<ptrdiff_t>(target.pitch < 0 ? -((magnitude + 1) / 2) : (magnitude + 1) / 2);
    const int32_t pairs = record.lumaHeight / 2;
    auto job = [&](int band) {
        const int32_t first = 2 * (pairs * band / bands);
        const bool last = band + 1 == bands;
        const int32_t end = last ? record.lumaHeight : 2 * (pairs * (band + 1) / bands);
        kz9::ConverterPicture part = record;
        part.lumaHeight = end - first;
        part.chromaHeight = std::max(0, (last ? record.chromaHeight : end / 2) - first / 2);
        // Converters step down the picture by subtracting the strides.
        part.lumaPlane -= static_cast<ptrdiff_t>(first) * record.lumaStride;
        part.cbPlane -= static_cast<ptrdiff_t>(first / 2) * record.chromaStride;
        part.crPlane -= static_cast<ptrdiff_t>(first / 2) * record.chromaStride;
        if (part.destinationChroma != nullptr) {
            part.destinationChroma += static_cast<ptrdiff_t>(first / 2) * chromaPitch;
        }
        convert(target.destination + static_cast<ptrdiff_t>(first) * target.pitch, target.pitch,
                part);
    };
    kz9::ForEachBand(pool, bands, job);
}

kz9_status ConvertPicture(DecoderContext* context, int32_t which, int32_t format, int32_t width,
                          int32_t height, uint8_t* destination, size_t size) {
    const int32_t kind = PixelKindOf(format);
    const size_t needed = FormatPictureBytes(format, width, height);
    if (context == nullptr || destination == nullptr || kind == kz9::kPixelKindNone ||
        needed == 0 || size < needed ||
        (which != KZ9_PICTURE_DISPLAY && which != KZ9_PICTURE_CODED)) {
        return KZ9_BAD_ARGUMENT;
    }
    if (!context->shown.ready) return KZ9_NO_PICTURE;
    // Packed YUV converters may interpolate chroma between rows, which a band edge would cut.
    const bool rgb = kind == kz9::kPixelKindRgb24 || kind == kz9::kPixelKindRgb32 ||
                     kind == kz9::kPixelKindRgb555 || kind == kz9::kPixelKindRgb565;
    const auto rowBytes = static_cast<int32_t>(FormatRowBytes(format, width));
    kz9::OutputSurface surface;
    if (rgb && context->config.rgb_bottom_up != 0) {
        kz9::InitSurface(surface, destination + static_cast<ptrdiff_t>(height - 1) * rowBytes, kind,
                         -rowBytes, height);
    } else {
        kz9::InitSurface(surface, destination, kind, rowBytes, height);
    }
    surface.rectangle.width = width;
    surface.rectangle.height = height;
    const kz9::ConverterEntry entry =
        kz9::FindConverter(context->converters, surface, kz9::kPixelKindPlanar420);
    if (entry.convert == nullptr) return KZ9_UNSUPPORTED;
    const kz9::DisplayPicture* picture = nullptr;
    if (which == KZ9_PICTURE_CODED) {
        picture = &MakeCoded(*context);
    } else {
        if (!MakeDisplay(*context)) return KZ9_NO_PICTURE;
        picture = &context->display;
    }
    kz9::ConverterPicture record;
    kz9::DescribeForConverter(*picture, record);
    kz9::SurfaceTarget target;
    if (!kz9::PlaceInSurface(surface, record, 0, 0, target)) return KZ9_OK;
    const bool interlaced = context->shown.interlaced != 0;
    // The pipeline's thread is idle while the caller converts: the bands may use it.
    kz9::WorkerPool* pool = context->pool.get();
    if (kz9::PoolThreads(context->pipeline.get()) > kz9::PoolThreads(pool)) {
        pool = context->pipeline.get();
    }
    if (target.planar) {
        CopyPlanarInBands(pool, entry.convert, target, record);
    } else if (interlaced || !rgb || record.lumaHeight % 2 != 0) {
        kz9::ConvertToTarget(entry.convert, target, record, interlaced);
    } else {
        ConvertInBands(pool, entry.convert, target, record);
    }
    return KZ9_OK;
}

}  // namespace
}  // namespace kz9::api

using kz9::api::ContextOf;
using kz9::api::DecoderContext;

extern "C" {

void kz9_decoder_config_default(kz9_decoder_config* config) {
    if (config == nullptr) return;
    *config = kz9_decoder_config{};
    config->struct_size = sizeof(kz9_decoder_config);
    config->cpu_flags = KZ9_CPU_ALL;
    config->threads = 1;
}

kz9_status kz9_decoder_create(const kz9_decoder_config* config, kz9_decoder** decoder) {
    if (decoder == nullptr) return KZ9_BAD_ARGUMENT;
    *decoder = nullptr;
    kz9_decoder_config settings;
    kz9_decoder_config_default(&settings);
    if (config != nullptr) {
        if (!kz9::api::RecordFits(config, offsetof(kz9_decoder_config, diagnostic_user) +
                                              sizeof(config->diagnostic_user))) {
            return KZ9_BAD_ARGUMENT;
        }
        // A record from an older header ends early: the fields it lacks keep their defaults.
        std::memcpy(&settings, config, std::min<size_t>(config->struct_size, sizeof settings));
        settings.struct_size = sizeof(kz9_decoder_config);
    }
    if (settings.max_picture_area < 0 || settings.postproc_level < 0 || settings.threads < 0 ||
        settings.threads > kz9::kMaxPoolThreads ||
        (settings.frame_delay != 0 && settings.frame_delay != 1)) {
        return KZ9_BAD_ARGUMENT;
    }

    std::unique_ptr<DecoderContext> context(new (std::nothrow) DecoderContext);
    if (context == nullptr) return KZ9_REFUSED_ALLOCATION;
    context->config = settings;
    const kz9::ProcessorSelection selection = kz9::api::SelectionForFlags(settings.cpu_flags);
    kz9::InitCodecRoutines(context->routines, selection);
    kz9::RegisterOutputConverters(context->converters, selection);
    context->instance = kz9::CreateDecoderInstance(kz9::api::kInitialWidth,
                                                   kz9::api::kInitialHeight, context->routines);
    if (context->instance == nullptr) return KZ9_REFUSED_ALLOCATION;
    int threads = settings.threads == 0 ? kz9::DefaultThreadCount() : settings.threads;
    context->delayed = settings.frame_delay != 0;
    if (context->delayed && threads > 1) {
        // The pipeline's thread is one of the count; the rest share each picture's filters.
        context->pipeline = kz9::CreateWorkerPool(2);
        if (context->pipeline == nullptr) return KZ9_REFUSED_ALLOCATION;
        --threads;
    }
    if (threads > 1) {
        context->pool = kz9::CreateWorkerPool(threads);
        if (context->pool == nullptr) return KZ9_REFUSED_ALLOCATION;
        if (context->instance->postProcessor != nullptr &&
            !kz9::SetPostProcessorPool(*context->instance->postProcessor, context->pool.get())) {
            return KZ9_REFUSED_ALLOCATION;
        }
    }
    // A frame's rows are reconstructed on a second thread: the pool's, or with a frame of
    // delay the pipeline's, once it has made the display picture (the pool may be filtering
    // that picture meanwhile).
    if (context->delayed ? context->pipeline != nullptr : context->pool != nullptr) {
        if (!kz9::EnableRowThreads(*context->instance,
                                   context->delayed ? nullptr : context->pool.get())) {
            return KZ9_REFUSED_ALLOCATION;
        }
    }
    kz9::api::ApplyConfig(*context);
    *decoder = reinterpret_cast<kz9_decoder*>(context.release());
    return KZ9_OK;
}

void kz9_decoder_destroy(kz9_decoder* decoder) {
    std::unique_ptr<DecoderContext> owner(ContextOf(decoder));
}

namespace kz9::api {
namespace {

bool IsRepeat(const uint8_t* data, size_t size) {
    return size == 0 || (data[0] == 0 && (size < 2 || data[1] == 0) && (size < 3 || data[2] == 0));
}

// Decodes one frame into the instance; the pictures handed out are not touched.
kz9_status DecodeOne(DecoderContext* context, const uint8_t* data, size_t size) {
    ++context->framesSent;
    if (IsRepeat(data, size)) {
        context->lastFrameType = KZ9_FRAME_REPEAT;
        return context->pictureReady ? KZ9_OK : KZ9_NO_PICTURE;
    }
    kz9::DecoderInstance& d = *context->instance;
    const kz9::DecodeStatus decoded = kz9::DecodeFrame(d, data, size);
    kz9_status status = kz9::api::StatusOf(decoded);
    if (!kz9::IsDecoded(decoded)) {
        if (!d.sizeValid) context->pictureReady = false;
        kz9::api::Report(*context, KZ9_DIAGNOSTIC_REFUSED, status, kz9_status_string(status));
        return status;
    }
    ++context->framesDecoded;
    const bool key = d.header.frameType == 0;
    context->lastFrameType = key ? KZ9_FRAME_KEY : KZ9_FRAME_INTER;
    if (key) {
        const kz9_status sized = kz9::api::FollowDisplaySize(d);
        if (sized != KZ9_OK) {
            context->pictureReady = false;
            kz9::api::Report(*context, KZ9_DIAGNOSTIC_REFUSED, sized, kz9_status_string(sized));
            return sized;
        }
        context->pictureReady = true;
    }
    if (status == KZ9_DATA_RAN_OUT) {
        kz9::api::Report(*context, KZ9_DIAGNOSTIC_DATA_RAN_OUT, static_cast<int64_t>(size),
                         "the frame's data ran out");
    }
    return status;
}

// frame_delay: the frame that waited is shown, and its display picture is made on the
// pipeline's thread while this frame decodes on the caller's. Before a key frame it is made
// first and copied out instead.
kz9_status DecodeDelayed(DecoderContext* context, const uint8_t* data, size_t size) {
    StartShowing(*context, context->waiting ? context->next : ShownFrame{});
    context->waiting = false;
    kz9_status status = KZ9_OK;
    if (IsRepeat(data, size)) {
        status = DecodeOne(context, data, size);
    } else {
        bool display = context->shown.ready;
        if (display && IsKeyFrameData(data, size)) {
            if (!HoldPictures(*context)) context->shown.ready = false;
            display = false;
        }
        kz9::DecoderInstance& d = *context->instance;
        kz9::BeginRowHelp(d);
        if (display) {
            const auto job = [](void* c, int) {
                auto* self = static_cast<DecoderContext*>(c);
                MakeDisplay(*self);
                kz9::HelpWithRows(*self->instance);
            };
            StartBackground(context->pipeline.get(), job, context);
        } else {
            const auto job = [](void* c, int) {
                kz9::HelpWithRows(*static_cast<DecoderContext*>(c)->instance);
            };
            StartBackground(context->pipeline.get(), job, context);
        }
        status = DecodeOne(context, data, size);
        kz9::EndRowHelp(d);
        WaitForBackground(context->pipeline.get());
    }
    context->next = TakeShown(*context);
    context->waiting = true;
    return status;
}

}  // namespace
}  // namespace kz9::api

kz9_status kz9_decoder_send_frame(kz9_decoder* decoder, const uint8_t* data, size_t size) {
    DecoderContext* context = ContextOf(decoder);
    if (context == nullptr || (data == nullptr && size != 0)) return KZ9_BAD_ARGUMENT;
    if (context->delayed) return kz9::api::DecodeDelayed(context, data, size);
    const kz9_status status = kz9::api::DecodeOne(context, data, size);
    kz9::api::StartShowing(*context, kz9::api::TakeShown(*context));
    return status;
}

kz9_status kz9_decoder_flush(kz9_decoder* decoder) {
    DecoderContext* context = ContextOf(decoder);
    if (context == nullptr) return KZ9_BAD_ARGUMENT;
    if (context->waiting) {
        kz9::api::StartShowing(*context, context->next);
        context->waiting = false;
    }
    return context->shown.ready ? KZ9_OK : KZ9_NO_PICTURE;
}

kz9_status kz9_decoder_get_picture(kz9_decoder* decoder, kz9_picture* picture) {
    DecoderContext* context = ContextOf(decoder);
    if (context == nullptr || !kz9::api::PictureRecordFits(picture)) return KZ9_BAD_ARGUMENT;
    if (!context->shown.ready) return KZ9_NO_PICTURE;
    kz9::DisplayPicture view = context->heldSource;
    if (!context->held) kz9::DescribeSourceFrame(*context->instance, context->shown.source, view);
    kz9::api::FillPicture(*context, view, *picture);
    return KZ9_OK;
}

kz9_status kz9_decoder_get_display_picture(kz9_decoder* decoder, kz9_picture* picture) {
    DecoderContext* context = ContextOf(decoder);
    if (context == nullptr || !kz9::api::PictureRecordFits(picture)) return KZ9_BAD_ARGUMENT;
    if (!context->shown.ready) return KZ9_NO_PICTURE;
    if (!kz9::api::MakeDisplay(*context)) return KZ9_NO_PICTURE;
    kz9::api::FillPicture(*context, context->display, *picture);
    return KZ9_OK;
}

kz9_status kz9_decoder_get_stream_info(kz9_decoder* decoder, kz9_stream_info* info) {
    DecoderContext* context = ContextOf(decoder);
    if (context == nullptr ||
        !kz9::api::RecordFits(info, offsetof(kz9_stream_info, frames_decoded) + sizeof(uint32_t))) {
        return KZ9_BAD_ARGUMENT;
    }
    if (!context->pictureReady) return KZ9_NO_PICTURE;
    const kz9::DecoderInstance& d = *context->instance;
    info->coded_width = d.width;
    info->coded_height = d.height;
    info->display_width = d.displayWidth;
    info->display_height = d.displayHeight;
    info->version = d.header.version;
    info->profile = d.header.profile;
    info->interlaced = d.header.interlaced;
    info->frames_decoded = context->framesDecoded;
    return KZ9_OK;
}

kz9_status kz9_decoder_convert(kz9_decoder* decoder, kz9_pixel_format format, int32_t width,
                               int32_t height, uint8_t* destination, size_t size) {
    return kz9::api::ConvertPicture(ContextOf(decoder), KZ9_PICTURE_DISPLAY,
                                    kz9::api::EnumValue(format), width, height, destination, size);
}

kz9_status kz9_decoder_convert_picture(kz9_decoder* decoder, kz9_picture_choice choice,
                                       kz9_pixel_format format, int32_t width, int32_t height,
                                       uint8_t* destination, size_t size) {
    return kz9::api::ConvertPicture(ContextOf(decoder), kz9::api::EnumValue(choice),
                                    kz9::api::EnumValue(format), width, height, destination, size);
}

}  // extern "C"
