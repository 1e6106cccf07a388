#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "api/decoder_context.h"
#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "kz9/kz9.h"

namespace kz9::api {
namespace {

// The size a decoder starts with; the first key frame sets the real one.
constexpr int kInitialWidth = 320;
constexpr int kInitialHeight = 240;

// A record from a caller built against an older header is shorter; one that does not reach
// the fields this version reads is refused.
template <typename Record>
bool RecordFits(const Record* record, size_t needed) {
    return record != nullptr && record->struct_size >= needed;
}

DecoderContext* ContextOf(kz9_decoder* decoder) {
    return reinterpret_cast<DecoderContext*>(decoder);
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
        settings = *config;
        settings.struct_size = sizeof(kz9_decoder_config);
    }
    if (settings.max_picture_area < 0 || settings.postproc_level < 0) return KZ9_BAD_ARGUMENT;

    std::unique_ptr<DecoderContext> context(new (std::nothrow) DecoderContext);
    if (context == nullptr) return KZ9_REFUSED_ALLOCATION;
    context->config = settings;
    kz9::InitCodecRoutines(context->routines, kz9::api::SelectionForFlags(settings.cpu_flags));
    context->instance = kz9::CreateDecoderInstance(kz9::api::kInitialWidth,
                                                   kz9::api::kInitialHeight, context->routines);
    if (context->instance == nullptr) return KZ9_REFUSED_ALLOCATION;
    kz9::DecoderInstance& d = *context->instance;
    d.maxPictureArea = settings.max_picture_area;
    *decoder = reinterpret_cast<kz9_decoder*>(context.release());
    return KZ9_OK;
}

void kz9_decoder_destroy(kz9_decoder* decoder) {
    std::unique_ptr<DecoderContext> owner(ContextOf(decoder));
}

kz9_status kz9_decoder_send_frame(kz9_decoder* decoder, const uint8_t* data, size_t size) {
    DecoderContext* context = ContextOf(decoder);
    if (context == nullptr || (data == nullptr && size != 0)) return KZ9_BAD_ARGUMENT;
    ++context->framesSent;
    const bool repeat =
        size == 0 || (data[0] == 0 && (size < 2 || data[1] == 0) && (size < 3 || data[2] == 0));
    if (repeat) {
        context->lastFrameType = KZ9_FRAME_REPEAT;
        return context->pictureReady ? KZ9_OK : KZ9_NO_PICTURE;
    }
    kz9::DecoderInstance& d = *context->instance;
    const int result = kz9::DecodeFrame(d, data, size);
    if (result == kz9::kDecodeFrameFault) return KZ9_INTERNAL_ERROR;
    if (result == kz9::kDecodeFrameRefused) {
        if (d.header.frameType == 0 && d.header.version > 6) return KZ9_REFUSED_VERSION;
        return d.sizeValid ? KZ9_REFUSED_STREAM : KZ9_REFUSED_SIZE;
    }
    ++context->framesDecoded;
    context->lastFrameType = d.header.frameType == 0 ? KZ9_FRAME_KEY : KZ9_FRAME_INTER;
    if (d.header.frameType == 0) context->pictureReady = true;
    return KZ9_OK;
}

kz9_status kz9_decoder_get_picture(kz9_decoder* decoder, kz9_picture* picture) {
    DecoderContext* context = ContextOf(decoder);
    if (context == nullptr ||
        !kz9::api::RecordFits(picture, offsetof(kz9_picture, interlaced) + sizeof(int32_t))) {
        return KZ9_BAD_ARGUMENT;
    }
    const kz9::DecoderInstance& d = *context->instance;
    if (!context->pictureReady || !d.sizeValid || !d.lastFrame.allocated()) {
        return KZ9_NO_PICTURE;
    }
    const kz9::YuvFrame& frame = d.lastFrame;
    picture->width = d.width;
    picture->height = d.height;
    // Frames are stored bottom row first: the view starts at the last stored row.
    for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? d.height : d.height / 2;
        const ptrdiff_t stride = frame.Stride(p);
        picture->planes[p] = frame.Origin(p) + (rows - 1) * stride;
        picture->strides[p] = -stride;
    }
    picture->coded_width = d.width;
    picture->coded_height = d.height;
    picture->display_width = d.displayWidth;
    picture->display_height = d.displayHeight;
    picture->frame_type = context->lastFrameType;
    picture->quantizer = d.header.quantizerIndex;
    picture->interlaced = d.header.interlaced;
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

}  // extern "C"
