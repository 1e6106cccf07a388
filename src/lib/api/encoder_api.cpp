/*
 * Puts the encoder behind a plain C interface: an opaque handle stands for an EncoderContext, and
 * failures come back as status codes. Creation lays the caller's settings over the defaults,
 * checks them, translates them into the encoder's own configuration and allocates the buffers that
 * later frames use. Both ways of sending a picture end in one helper, which converts the pixels,
 * compresses them and leaves the bytes and flags in the context. Fetching then hands out pointers
 * into that context without copying, so a send has to succeed first and the next send reuses the
 * same storage.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "api/decoder_context.h"
#include "api/encoder_context.h"
#include "api/enum_value.h"
#include "convert/input_conversion.h"
#include "convert/input_picture.h"
#include "encoder/compress_frame.h"
#include "encoder/encoder_config.h"
#include "encoder/encoder_control.h"
#include "encoder/encoder_instance.h"
#include "kz9/kz9.h"

namespace kz9::api {
namespace {

// The clock rate the realtime speed control converts its cycle counts with: measured once per
// process (a 5 ms busy wait) on the first encoder that codes in realtime, as the driver does at
// start-up. Without it every measured time would read 0 and the effort never adapt.
uint32_t RealtimeProcessorSpeed() noexcept {
    // Initialisation of a local static is thread-safe: encoders created at the same moment wait
    // for one measurement and share its result.
    static const uint32_t speed =
        GetProcessorSpeed() != 0 ? GetProcessorSpeed() : MeasureProcessorSpeed();
    return speed;
}

// A key frame announces the display size in whole macroblocks: at least one.
constexpr int32_t kMinimumSide = 16;
// On the interface's scale, which runs opposite to the encoder's: EncoderConfigOf subtracts it
// from kMaxQuantizerValue.
constexpr int32_t kDefaultQuantizer = 40;
// Serves twice: as the interval a default config carries, and as the budget spacing when the
// caller turns periodic key frames off with 0.
constexpr int32_t kDefaultKeyFrameInterval = 120;
constexpr int32_t kDefaultFrameRate = 30;
constexpr int32_t kAdvancedProfile = 3;
constexpr uint32_t kBiRgb = 0;

// The first character lands in the lowest byte, so "I420" gives 0x30323449. Going through uint8_t
// keeps a negative char from spreading sign bits over the other bytes. The text must hold at least
// four characters.
constexpr uint32_t FourCC(std::string_view text) noexcept {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

// The handle is the context's own address under another type, so a null handle stays null and
// callers test the result.
EncoderContext* ContextOf(kz9_encoder* encoder) {
    return reinterpret_cast<EncoderContext*>(encoder);
}

// Callers pass the end offset of the last field they touch, so a record from a caller with a
// shorter struct is accepted as long as it reaches that field. The null test comes first because
// struct_size is read through the pointer.
template <typename Record>
bool RecordFits(const Record* record, size_t needed) {
    return record != nullptr && record->struct_size >= needed;
}

// The frame rate is checked only when a data rate is set, since the fixed-quantizer path never
// reads it; with a data rate, the denominator of at least 1 is what keeps FrameRateOf from
// dividing by zero.
bool ConfigValid(const kz9_encoder_config& c) {
    return c.width >= kMinimumSide && c.width <= kMaxEncoderDimension && c.height >= kMinimumSide &&
           c.height <= kMaxEncoderDimension && c.mode >= 0 && c.mode < kEncoderModeCount &&
           c.quantizer >= 0 && c.quantizer <= kMaxQuantizerValue && c.key_frame_interval >= 0 &&
           (c.interlaced == 0 || c.interlaced == 1) && c.data_rate_kbps >= 0 &&
           c.data_rate_kbps <= kMaxDataRateKbits &&
           (c.data_rate_kbps == 0 || (c.frame_rate_num >= 1 && c.frame_rate_den >= 1)) &&
           (c.rate_mode == KZ9_RATE_CBR || c.rate_mode == KZ9_RATE_VBR) &&
           (c.drop_frames == 0 || c.drop_frames == 1) && (c.resample == 0 || c.resample == 1);
}

// Whole frames per second, rounded to the nearest.
int32_t FrameRateOf(const kz9_encoder_config& c) {
    // Half the denominator is added before dividing: 30000/1001 gives 30500 / 1001 = 30. The sum
    // is taken in 64 bits because two large int32 values could overflow. A rate such as 1/3 rounds
    // to 0 and is raised to 1.
    const int64_t rate = (int64_t{c.frame_rate_num} + c.frame_rate_den / 2) / c.frame_rate_den;
    return static_cast<int32_t>(std::clamp<int64_t>(rate, 1, kMaxFrameRate));
}

// Expects settings that passed ConfigValid. Fields not assigned here keep EncoderConfig's own
// defaults.
EncoderConfig EncoderConfigOf(const kz9_encoder_config& c) {
    EncoderConfig config;
    config.frameWidth = c.width;
    config.frameHeight = c.height;
    config.profile = c.profile != 0 ? kAdvancedProfile : 0;
    config.interlaced = c.interlaced;
    config.mode = c.mode;
    // The interface has no pass files: the two-pass modes give their speed and first-pass
    // overrides alone, and nothing is written to or read from the working folder.
    config.pass = static_cast<int32_t>(EncodingPass::kSingle);
    config.autoKeyframe = c.key_frame_interval > 0 ? 1 : 0;
    config.maxKeySpacing = c.key_frame_interval;
    // Budgets set aside key-frame bits for this spacing: without periodic key frames, the
    // default's.
    config.keySpacing = c.key_frame_interval > 0 ? c.key_frame_interval : kDefaultKeyFrameInterval;
    // The key-frame budget a driver gives a picture of this size (kilobits).
    const int32_t alignedSides = (c.width + 15) / 16 * 16 + (c.height + 15) / 16 * 16;
    // Grows with the sum of the sides, not the area: 1920x1080 aligns to 1920 + 1088 = 3008, which
    // gives 601.
    config.keyFrameKbits = alignedSides * 2 / 10;
    if (c.data_rate_kbps == 0) {
        // A fixed quantizer and no buffer model: every frame at the quantizer asked for, none
        // dropped or resampled.
        config.fixedQuantizer = 1;
        // The scale is turned round: 0 on the interface becomes kMaxQuantizerValue here, and the
        // reverse. kz9_encoder_control applies the same inversion.
        config.maxQuantizer = kMaxQuantizerValue - c.quantizer;
        config.optimalBufferSeconds = 0;
        return config;
    }
    // The settings' defaults for the quantizer range and the buffer.
    config.fixedQuantizer = 0;
    config.dataRate = c.data_rate_kbps;
    config.frameRate = FrameRateOf(c);
    // ConfigValid admits just the two rate modes, so anything but VBR is CBR here.
    config.endUsage = c.rate_mode == KZ9_RATE_VBR ? static_cast<int32_t>(EndUsage::kLocalFile)
                                                  : static_cast<int32_t>(EndUsage::kStreaming);
    config.temporalResampling = c.drop_frames;
    config.spatialResampling = c.resample;
    return config;
}

// The switch has no default, so a compiler can warn when an enumerator is added; a value without a
// case falls through to the bad-argument return.
kz9_status StatusOf(InputPictureStatus result) {
    switch (result) {
        case InputPictureStatus::kOk:
            return KZ9_OK;
        case InputPictureStatus::kUnsupportedLayout:
            return KZ9_UNSUPPORTED;
        case InputPictureStatus::kOutOfMemory:
        case InputPictureStatus::kNotAllocated:
            return KZ9_REFUSED_ALLOCATION;
        case InputPictureStatus::kBadSize:
        case InputPictureStatus::kSizeMismatch:
        case InputPictureStatus::kBufferTooSmall:
            break;
    }
    return KZ9_BAD_ARGUMENT;
}

kz9_status StatusOf(CompressFrameStatus status) {
    switch (status) {
        case CompressFrameStatus::kOk:
            return KZ9_OK;
        case CompressFrameStatus::kOutputFull:
            return KZ9_OUTPUT_FULL;
        case CompressFrameStatus::kNotReady:
            return KZ9_REFUSED_ALLOCATION;
        case CompressFrameStatus::kPictureSize:
            return KZ9_BAD_ARGUMENT;
        case CompressFrameStatus::kCodingFailed:
            break;
    }
    return KZ9_INTERNAL_ERROR;
}

// Shared end of both send functions. Arguments they reject never get here, so the previous frame
// can still be fetched after such a refusal.
kz9_status Encode(EncoderContext& context, const HostPicture& host) {
    // Cleared before any work, so that after a failed conversion or compression
    // kz9_encoder_get_frame reports no picture instead of the previous frame.
    context.frameReady = false;
    const InputPictureStatus converted =
        ConvertInputPicture(context.input, host, context.inputConversion);
    if (converted != InputPictureStatus::kOk) return StatusOf(converted);
    const CompressFrameResult r = CompressFrame(*context.encoder, context.coder, context.routines,
                                                context.input.descriptor, context.frame, false);
    if (r.status != CompressFrameStatus::kOk) return StatusOf(r.status);
    // A skipped or dropped picture is a frame of no bytes.
    context.frameBytes = r.bytes;
    // The key-frame flag counts only for a coded picture; a skipped one is reported as not a key
    // frame.
    context.keyFrame = r.coded && r.keyFrame;
    context.quantizer = r.quantizerIndex;
    context.frameReady = true;
    // Set by the first coded picture and not cleared here: after a skipped picture the last
    // reconstruction stays available.
    if (r.coded) context.reconstructionReady = true;
    return KZ9_OK;
}

}  // namespace
}  // namespace kz9::api

using kz9::api::EncoderContext;

extern "C" {

// Width and height stay 0, so the result fails ConfigValid until the caller sets them. The data
// rate also stays 0, which selects the fixed quantizer; the frame rate is filled in so that
// setting a data rate is enough to switch to rate control.
void kz9_encoder_config_default(kz9_encoder_config* config) {
    if (config == nullptr) return;
    *config = kz9_encoder_config{};
    config->struct_size = sizeof(kz9_encoder_config);
    config->cpu_flags = KZ9_CPU_ALL;
    config->mode = KZ9_ENCODER_GOOD_FAST;
    config->quantizer = kz9::api::kDefaultQuantizer;
    config->key_frame_interval = kz9::api::kDefaultKeyFrameInterval;
    config->frame_rate_num = kz9::api::kDefaultFrameRate;
    config->frame_rate_den = 1;
    config->rate_mode = KZ9_RATE_CBR;
}

// The output handle is nulled before the other checks, so it is null after any later failure.
// Until release() the unique_ptr owns the context, and each early return frees what was built so
// far.
kz9_status kz9_encoder_create(const kz9_encoder_config* config, kz9_encoder** encoder) {
    if (encoder == nullptr) return KZ9_BAD_ARGUMENT;
    *encoder = nullptr;
    // Fields up to key_frame_interval are mandatory; those after it may be absent from the
    // caller's record.
    if (!kz9::api::RecordFits(config,
                              offsetof(kz9_encoder_config, key_frame_interval) + sizeof(int32_t))) {
        return KZ9_BAD_ARGUMENT;
    }
    // Fields beyond a shorter record keep their defaults.
    kz9_encoder_config settings{};
    kz9_encoder_config_default(&settings);
    // The smaller of the two sizes is copied: a shorter record leaves the trailing defaults alone,
    // and a longer one has its extra bytes ignored.
    std::memcpy(&settings, config, std::min<size_t>(config->struct_size, sizeof settings));
    // The copy has just overwritten this with the caller's size.
    settings.struct_size = sizeof settings;
    if (!kz9::api::ConfigValid(settings)) return KZ9_BAD_ARGUMENT;

    std::unique_ptr<EncoderContext> context(new (std::nothrow) EncoderContext);
    if (context == nullptr) return KZ9_REFUSED_ALLOCATION;
    context->config = settings;
    // One selection feeds both the encoder's routines and the input conversion, so the two follow
    // the same cpu_flags mask.
    const kz9::ProcessorSelection selection = kz9::api::SelectionForFlags(settings.cpu_flags);
    kz9::InitEncoderRoutineSet(context->routines, selection);
    kz9::InitInputConversionRoutines(context->inputConversion, selection.processorClass,
                                     selection.simdLevel);
    kz9::ConfigureStatus configured{};
    context->encoder = kz9::CreateEncoder(kz9::api::EncoderConfigOf(settings),
                                          context->routines.codec, &configured);
    if (context->encoder == nullptr) {
        return configured == kz9::ConfigureStatus::kInvalidSettings ? KZ9_BAD_ARGUMENT
                                                                    : KZ9_REFUSED_ALLOCATION;
    }
    // A speed already present is kept, and other modes skip the busy wait.
    if (settings.mode == KZ9_ENCODER_REALTIME &&
        context->encoder->reconstruction->cyclesPerMicrosecond == 0)
        context->encoder->reconstruction->cyclesPerMicrosecond = kz9::api::RealtimeProcessorSpeed();
    if (kz9::AllocateInputPicture(context->input, settings.width, settings.height) !=
        kz9::InputPictureStatus::kOk) {
        return KZ9_REFUSED_ALLOCATION;
    }
    const auto w = static_cast<size_t>(settings.width);
    const auto h = static_cast<size_t>(settings.height);
    // vector::assign reports failure by throwing, and an exception must not leave a function
    // called from C.
    try {
        // Must match the plane sizes kz9_encoder_send_picture writes, with chroma sides rounded
        // down: 640x480 takes 307200 + 2 * 76800 = 460800 bytes.
        context->packed.assign(w * h + 2 * (w / 2) * (h / 2), 0);
        // Sized once for the largest compressed frame, from the aligned dimensions rather than the
        // configured ones.
        context->frame.assign(
            kz9::MaxCompressedFrameBytes(context->input.alignedWidth, context->input.alignedHeight),
            0);
    } catch (const std::bad_alloc&) {
        return KZ9_REFUSED_ALLOCATION;
    }
    if (!kz9::PrepareFrameCoder(context->coder, *context->encoder->reconstruction)) {
        return KZ9_REFUSED_ALLOCATION;
    }
    *encoder = reinterpret_cast<kz9_encoder*>(context.release());
    return KZ9_OK;
}

// The context is deleted as the owner goes out of scope; a null handle does nothing. Frame and
// plane pointers handed out earlier end with it.
void kz9_encoder_destroy(kz9_encoder* encoder) {
    std::unique_ptr<EncoderContext> owner(kz9::api::ContextOf(encoder));
}

kz9_status kz9_encoder_send_picture(kz9_encoder* encoder, const kz9_picture* picture) {
    EncoderContext* context = kz9::api::ContextOf(encoder);
    if (context == nullptr ||
        !kz9::api::RecordFits(picture, offsetof(kz9_picture, strides) + sizeof picture->strides)) {
        return KZ9_BAD_ARGUMENT;
    }
    const int32_t w = context->config.width;
    const int32_t h = context->config.height;
    // The size is fixed at creation: a picture of any other size is refused, not scaled.
    if (picture->width != w || picture->height != h || picture->planes[0] == nullptr ||
        picture->planes[1] == nullptr || picture->planes[2] == nullptr) {
        return KZ9_BAD_ARGUMENT;
    }
    // Gathered as one I420 buffer, which the input conversion takes as the host's.
    uint8_t* out = context->packed.data();
    const int32_t widths[3] = {w, w / 2, w / 2};
    const int32_t heights[3] = {h, h / 2, h / 2};
    for (size_t p = 0; p < 3; ++p)
        for (int32_t r = 0; r < heights[p]; ++r) {
            // The row offset is computed signed, so a negative stride works for a picture stored
            // bottom row first, with the plane pointer at its top row. Copying just the visible
            // width leaves row padding behind.
            std::memcpy(out, picture->planes[p] + static_cast<ptrdiff_t>(r) * picture->strides[p],
                        static_cast<size_t>(widths[p]));
            out += widths[p];
        }
    kz9::HostPicture host;
    host.compression = kz9::api::FourCC("I420");
    host.bitCount = 12;
    host.width = w;
    host.height = h;
    host.bits = context->packed;
    return kz9::api::Encode(*context, host);
}

kz9_status kz9_encoder_send_host_picture(kz9_encoder* encoder, kz9_pixel_format format,
                                         const uint8_t* data, size_t size) {
    EncoderContext* context = kz9::api::ContextOf(encoder);
    if (context == nullptr || data == nullptr) return KZ9_BAD_ARGUMENT;
    kz9::HostPicture host;
    host.width = context->config.width;
    host.height = context->config.height;
    // Switches on the integer value because a C caller may pass a number that names no format;
    // those reach the default.
    switch (kz9::api::EnumValue(format)) {
        case KZ9_FORMAT_I420:
            host.compression = kz9::api::FourCC("I420");
            host.bitCount = 12;
            break;
        case KZ9_FORMAT_YV12:
            host.compression = kz9::api::FourCC("YV12");
            host.bitCount = 12;
            break;
        case KZ9_FORMAT_YUY2:
            host.compression = kz9::api::FourCC("YUY2");
            host.bitCount = 16;
            break;
        case KZ9_FORMAT_RGB24:
        case KZ9_FORMAT_RGB32:
            host.compression = kz9::api::kBiRgb;
            host.bitCount = kz9::api::EnumValue(format) == KZ9_FORMAT_RGB24 ? 24 : 32;
            // In the bitmap convention a positive height means bottom row first, so 480 is passed
            // as -480.
            host.height = -host.height;  // top row first
            break;
        default:
            return KZ9_UNSUPPORTED;
    }
    // The caller's buffer is viewed, not copied. Its size travels with it, and a too-small result
    // from the conversion comes back as KZ9_BAD_ARGUMENT.
    host.bits = std::span<const uint8_t>(data, size);
    return kz9::api::Encode(*context, host);
}

// Fetching does not use the frame up: repeated calls return the same one until the next send. A
// size of 0 with KZ9_OK means the picture was skipped or dropped.
kz9_status kz9_encoder_get_frame(kz9_encoder* encoder, kz9_encoded_frame* frame) {
    EncoderContext* context = kz9::api::ContextOf(encoder);
    if (context == nullptr ||
        !kz9::api::RecordFits(frame, offsetof(kz9_encoded_frame, quantizer) + sizeof(int32_t))) {
        return KZ9_BAD_ARGUMENT;
    }
    if (!context->frameReady) return KZ9_NO_PICTURE;
    frame->data = context->frame.data();
    frame->size = context->frameBytes;
    frame->key_frame = context->keyFrame ? 1 : 0;
    frame->quantizer = context->quantizer;
    return KZ9_OK;
}

// The planes point into the encoder's own last frame, so the caller must copy them before sending
// another picture if they are to be kept.
kz9_status kz9_encoder_get_reconstruction(kz9_encoder* encoder, kz9_picture* picture) {
    EncoderContext* context = kz9::api::ContextOf(encoder);
    if (context == nullptr ||
        !kz9::api::RecordFits(picture, offsetof(kz9_picture, interlaced) + sizeof(int32_t))) {
        return KZ9_BAD_ARGUMENT;
    }
    if (!context->reconstructionReady) return KZ9_NO_PICTURE;
    const kz9::DecoderInstance& d = *context->encoder->reconstruction;
    const kz9::YuvFrame& f = d.lastFrame;
    picture->width = d.width;
    picture->height = d.height;
    // Stored bottom row first: the view starts at the last stored row.
    const int32_t rows[3] = {d.height, d.height / 2, d.height / 2};
    for (int p = 0; p < 3; ++p) {
        const ptrdiff_t stride = f.Stride(p);
        // With 480 rows, luma starts 479 strides past the origin and each chroma plane 239; the
        // negated stride then walks back to the first stored row.
        picture->planes[p] = f.Origin(p) + (rows[p] - 1) * stride;
        picture->strides[p] = -stride;
    }
    picture->coded_width = d.width;
    picture->coded_height = d.height;
    // Rounded down to whole macroblocks: a configured height of 1080 gives 67 * 16 = 1072.
    picture->display_width = 16 * (context->config.width >> 4);
    picture->display_height = 16 * (context->config.height >> 4);
    picture->frame_type = d.header.frameType == 0 ? KZ9_FRAME_KEY : KZ9_FRAME_INTER;
    picture->quantizer = d.header.quantizerIndex;
    picture->interlaced = d.header.interlaced;
    return KZ9_OK;
}

// The value is read for KZ9_ENCODER_SET_QUANTIZER alone; the other codes are plain requests and
// ignore it.
kz9_status kz9_encoder_control(kz9_encoder* encoder, kz9_encoder_control_code code, int32_t value) {
    EncoderContext* context = kz9::api::ContextOf(encoder);
    if (context == nullptr) return KZ9_BAD_ARGUMENT;
    kz9::EncoderInstance& e = *context->encoder;
    switch (kz9::api::EnumValue(code)) {
        case KZ9_ENCODER_FORCE_KEY_FRAME:
            kz9::ControlEncoder(e, static_cast<int32_t>(kz9::ControlCode::kKeyFrameRequest), 0);
            return KZ9_OK;
        // Range-checked before the inversion, which would otherwise pass on a negative or too
        // large quantizer.
        case KZ9_ENCODER_SET_QUANTIZER:
            if (value < 0 || value > kz9::kMaxQuantizerValue) return KZ9_BAD_ARGUMENT;
            kz9::ControlEncoder(e, static_cast<int32_t>(kz9::ControlCode::kFixedQuantizer),
                                kz9::kMaxQuantizerValue - value);
            return KZ9_OK;
        case KZ9_ENCODER_REFRESH_GOLDEN:
            kz9::ControlEncoder(e, static_cast<int32_t>(kz9::ControlCode::kGoldenRefresh), 0);
            return KZ9_OK;
        case KZ9_ENCODER_GOLDEN_ONLY:
            kz9::ControlEncoder(e, static_cast<int32_t>(kz9::ControlCode::kModeDecisionFlag), 0);
            return KZ9_OK;
        default:
            return KZ9_BAD_ARGUMENT;
    }
}

}  // extern "C"
