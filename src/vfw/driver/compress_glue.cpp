#include "driver/compress_glue.h"

#include <span>
#include <string_view>

#include "driver/encoder_glue.h"
#include "driver/format_negotiation.h"
#include "driver/input_picture_glue.h"
#include "driver/reconstruction_dump.h"
#include "driver/startup.h"
#include "encoder/compress_frame.h"
#include "encoder/encoder_control.h"

namespace kz9 {
namespace {

// Longest scaling text read: four integers need far less, and a host's text without its
// terminating zero is not read past this.
constexpr std::size_t kMaxScalingTextLength = 256;

std::string_view BoundedText(const char* text) {
    if (text == nullptr) return {};
    std::size_t length = 0;
    while (length < kMaxScalingTextLength && text[length] != '\0') ++length;
    return {text, length};
}

LRESULT ResultOfConversion(InputPictureStatus status) {
    return status == InputPictureStatus::kOutOfMemory ? ICERR_MEMORY : ICERR_BADFORMAT;
}

template <typename T>
const T* AsPointer(LPARAM param) {
    return reinterpret_cast<const T*>(param);
}

}  // namespace

LRESULT HandleCompress(DriverInstance& instance, ICCOMPRESS* record) {
    if (record == nullptr) return ICERR_BADPARAM;
    // Before compress-begin there is no encoder and no output size agreed on: the call is out
    // of order, not a matter of format.
    DriverEncoder* driverEncoder = instance.encoder.get();
    if (driverEncoder == nullptr) return ICERR_ERROR;
    const BITMAPINFOHEADER* input = record->lpbiInput;
    if (input == nullptr || record->lpInput == nullptr || record->lpbiOutput == nullptr ||
        record->lpOutput == nullptr) {
        return ICERR_BADPARAM;
    }
    // Frames come at the size compress-begin accepted.
    if (!IsAcceptedInputPicture(input) || input->biWidth != instance.width ||
        input->biHeight != instance.height) {
        return ICERR_BADFORMAT;
    }
    EncoderInstance& encoder = *driverEncoder->encoder;

    // lpdwFlags and lpckid may be null: some hosts want neither.
    bool keyFlag = false;
    if ((record->lpdwFlags != nullptr && (*record->lpdwFlags & AVIIF_KEYFRAME) != 0) ||
        (record->dwFlags & ICCOMPRESS_KEYFRAME) != 0) {
        ControlEncoder(encoder, static_cast<std::int32_t>(ControlCode::kKeyFrameRequest), 0);
        keyFlag = true;
    }

    if (const InputPictureStatus converted =
            ConvertHostPicture(instance, *input, record->lpInput, HostBufferUse::kMayReference);
        converted != InputPictureStatus::kOk) {
        return ResultOfConversion(converted);
    }

    // The host passes no output size: the buffer is the one it was told to provide for the
    // begin picture. A frame that would not fit is left out, as a dropped frame is.
    const std::span<std::uint8_t> output(static_cast<std::uint8_t*>(record->lpOutput),
                                         driverEncoder->outputCapacity);
    const CompressFrameResult result =
        CompressFrame(encoder, driverEncoder->coder, LoadTimeEncoderRoutines(),
                      instance.inputPicture.descriptor, output, keyFlag);
    std::uint32_t bytes = 0;
    switch (result.status) {
        case CompressFrameStatus::kOk:
            bytes = result.bytes;
            keyFlag = result.keyFrame;
            break;
        case CompressFrameStatus::kOutputFull:
        case CompressFrameStatus::kCodingFailed:
            // Nothing was written and the references are as before; the encoder codes a key
            // frame next, so an empty frame keeps every decoder in step.
            break;
        case CompressFrameStatus::kNotReady:
            return ICERR_MEMORY;
        case CompressFrameStatus::kPictureSize:
            // The settings now name another picture size (frames-info or a state blob).
            return ICERR_BADFORMAT;
    }
    // The frame driver cannot reach the driver's files: the dump follows each coded frame here.
    if (result.coded && encoder.debugOutput != 0) DumpReconstruction(*encoder.reconstruction);

    record->lpbiOutput->biSizeImage = bytes;
    if (record->lpdwFlags != nullptr) *record->lpdwFlags = keyFlag ? AVIIF_KEYFRAME : 0;
    if (record->lpckid != nullptr) *record->lpckid = kCompressedChunkId;
    return ICERR_OK;
}

LRESULT HandleSetReferencePicture(DriverInstance& instance, LPARAM param1, LPARAM param2) {
    const auto* header = AsPointer<BITMAPINFOHEADER>(param1);
    const void* bits = AsPointer<void>(param2);
    if (!IsAcceptedInputPicture(header) || bits == nullptr) return ICERR_BADFORMAT;
    if (instance.encoder == nullptr) {
        const std::int64_t rows =
            instance.height < 0 ? -std::int64_t{instance.height} : instance.height;
        if (header->biWidth != instance.width || header->biHeight != rows) return ICERR_BADFORMAT;
        // The option may be replayed to a decoder object made after the host's buffer is gone:
        // the picture is copied into the own planes.
        if (const InputPictureStatus s =
                ConvertHostPicture(instance, *header, bits, HostBufferUse::kCopy);
            s != InputPictureStatus::kOk) {
            return ResultOfConversion(s);
        }
        SendDecoderOption(instance.decompress, kDecoderOptionReferencePicture,
                          reinterpret_cast<std::intptr_t>(&instance.inputPicture.descriptor));
        return ICERR_OK;
    }
    if (header->biWidth != instance.width || header->biHeight != instance.height) {
        return ICERR_BADFORMAT;
    }
    // Copied as well, so that the input picture never describes a host buffer outside a
    // compress message.
    if (const InputPictureStatus s =
            ConvertHostPicture(instance, *header, bits, HostBufferUse::kCopy);
        s != InputPictureStatus::kOk) {
        return ResultOfConversion(s);
    }
    ControlInstanceEncoder(instance, static_cast<std::int32_t>(ControlCode::kReferencePicture),
                           instance.inputPicture.descriptor);
    return ICERR_OK;
}

LRESULT HandleSetScaling(DriverInstance& instance, LPARAM param1, LPARAM) {
    ControlInstanceEncoder(instance, static_cast<std::int32_t>(ControlCode::kForcedScaling),
                           BoundedText(AsPointer<char>(param1)));
    return ICERR_OK;
}

LRESULT HandleSetEncoderFlag(DriverInstance& instance, LPARAM, LPARAM) {
    ControlInstanceEncoder(instance, static_cast<std::int32_t>(ControlCode::kModeDecisionFlag),
                           std::int32_t{1});
    return ICERR_OK;
}

}  // namespace kz9
