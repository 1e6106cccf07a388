/*
 * Answers which picture formats the driver takes and gives, and starts and ends compression and
 * decompression. The query handlers change nothing in the instance, and the begin handlers run the
 * matching query before they replace an encoder or drop a decoder object. Both plain and extended
 * decompress messages are judged as an ICDECOMPRESSEX record. Sizes are calculated in 64 bits
 * through PictureArea and narrowed at the end, so extreme header values cannot overflow on the
 * way. Compress-begin also completes the settings from the picture before it hands over to
 * StartInstanceEncoder.
 */
#include "driver/format_negotiation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "driver/decoder_registry.h"
#include "driver/encoder_glue.h"
#include "driver/input_picture_glue.h"
#include "driver/kz9_decoder.h"
#include "encoder/encoder_instance.h"
#include "platform/message_box.h"

namespace kz9 {
namespace {

constexpr DWORD kFourCCDib = MakeFourCC("DIB ");
constexpr DWORD kFourCCI420 = MakeFourCC("I420");
constexpr DWORD kFourCCYv12 = MakeFourCC("YV12");
constexpr DWORD kFourCCY12i = MakeFourCC("Y12I");
constexpr DWORD kFourCCYuy2 = MakeFourCC("YUY2");
constexpr DWORD kFourCCYvu9 = MakeFourCC("YVU9");
constexpr DWORD kFourCCUyvy = MakeFourCC("UYVY");

constexpr std::size_t kHeaderSize = sizeof(BITMAPINFOHEADER);

// Sizes are stored in the 32-bit field the host reads, held to its range.
DWORD ClampedSize(std::int64_t bytes) {
    // The upper limit is that of a signed LONG although the field is unsigned, so a host that
    // reads it as signed sees no negative size.
    return static_cast<DWORD>(std::clamp<std::int64_t>(bytes, 0, std::numeric_limits<LONG>::max()));
}

std::int64_t Magnitude(LONG value) {
    // Widened before abs, because the lowest LONG has no positive counterpart in 32 bits; here it
    // gives 2147483648.
    return std::abs(static_cast<std::int64_t>(value));
}

// Reads one of the colour masks that follow the 40-byte header: index 1 lies at byte 44. The
// header must really have them behind it, which holds for BI_BITFIELDS. Copying the bytes avoids
// any demand on alignment.
std::uint32_t ReadMask(const BITMAPINFOHEADER* header, std::size_t index) {
    std::uint32_t mask = 0;
    std::memcpy(&mask, reinterpret_cast<const std::uint8_t*>(header) + kHeaderSize + 4 * index,
                sizeof(mask));
    return mask;
}

}  // namespace

// Two 32-bit factors cannot overflow the 64-bit product. Holding it to 2^40 either way then leaves
// room for what callers multiply it by, such as a 16-bit bit count, which stays below 2^56. The
// sign of a negative height is kept.
std::int64_t PictureArea(std::int64_t width, std::int64_t height) {
    constexpr std::int64_t kHeld = std::int64_t{1} << 40;
    return std::clamp<std::int64_t>(width * height, -kHeld, kHeld);
}

// Allows two bytes for each pixel plus 4096, so even a tiny picture has room: 16 by 16 gives 512 +
// 4096 = 4608.
std::int64_t CompressedFrameBound(LONG width, LONG height) {
    return 2 * PictureArea(width, height) + 4096;
}

ICDECOMPRESSEX MakeDecompressExRecord(const BITMAPINFOHEADER* input,
                                      const BITMAPINFOHEADER* output) {
    // Zero initialisation puts both rectangles at the origin, and a null header leaves its extents
    // at 0. The casts below are needed because the record's members are not const.
    ICDECOMPRESSEX ex{};
    ex.dwFlags = 0;
    ex.lpbiSrc = const_cast<BITMAPINFOHEADER*>(input);
    ex.lpSrc = nullptr;
    ex.lpbiDst = const_cast<BITMAPINFOHEADER*>(output);
    ex.lpDst = nullptr;
    if (input != nullptr) {
        ex.dxSrc = input->biWidth;
        ex.dySrc = input->biHeight;
    }
    if (output != nullptr) {
        ex.dxDst = output->biWidth;
        // |INT_MIN| does not exist; such a header is refused by the size checks anyway.
        ex.dyDst = output->biHeight < 0
                       ? static_cast<int>(0u - static_cast<unsigned>(output->biHeight))
                       : output->biHeight;
    }
    return ex;
}

ICDECOMPRESSEX MakeDecompressExRecord(const ICDECOMPRESS& plain) {
    // The headers give the rectangles as for a query; a real frame adds its flags and the two
    // buffers.
    ICDECOMPRESSEX ex = MakeDecompressExRecord(plain.lpbiInput, plain.lpbiOutput);
    ex.dwFlags = plain.dwFlags;
    ex.lpSrc = plain.lpInput;
    ex.lpDst = plain.lpOutput;
    return ex;
}

// Reduces a header to the kind used for choosing a conversion. kPixelKindNone stands for a null
// header as well as for an unknown format, so callers need no null check of their own.
std::int32_t PixelKindOfHeader(const BITMAPINFOHEADER* header) {
    if (header == nullptr) return kPixelKindNone;
    switch (header->biCompression) {
        case BI_RGB:
            switch (header->biBitCount) {
                case 8:
                    return kPixelKind8Bit;
                case 16:
                    // BI_RGB at 16 bits means 5-5-5 by definition; 5-6-5 can be expressed only
                    // through BI_BITFIELDS.
                    return kPixelKindRgb555;
                case 24:
                    return kPixelKindRgb24;
                case 32:
                    return kPixelKindRgb32;
                default:
                    return kPixelKindNone;
            }
        case BI_BITFIELDS: {
            if (header->biBitCount != 16) return kPixelKindNone;
            const std::uint32_t red = ReadMask(header, 0);
            const std::uint32_t green = ReadMask(header, 1);
            const std::uint32_t blue = ReadMask(header, 2);
            // All three masks have to match. 0x3E0 gives green five bits and 0x7E0 gives it six;
            // any other layout is refused and not approximated.
            if (red == 0x7C00 && green == 0x3E0 && blue == 0x1F) return kPixelKindRgb555;
            if (red == 0xF800 && green == 0x7E0 && blue == 0x1F) return kPixelKindRgb565;
            return kPixelKindNone;
        }
        case kFourCCYuy2:
            return kPixelKindYuy2;
        case kFourCCYvu9:
            return kPixelKindPlanar420;
        case kFourCCYv12:
            return kPixelKindYv12;
        case kFourCCUyvy:
            return kPixelKindUyvy;
        case kFourCCI420:
            return kPixelKindI420;
        default:
            return kPixelKindNone;
    }
}

// Narrower than PixelKindOfHeader: a kind that function recognises, such as kPixelKind8Bit, can
// still be refused as output.
bool IsAcceptedOutputKind(std::int32_t kind) {
    switch (kind) {
        case kPixelKindYuy2:
        case kPixelKindUyvy:
        case kPixelKindRgb32:
        case kPixelKindRgb24:
        case kPixelKindRgb555:
        case kPixelKindRgb565:
        case kPixelKindYv12:
        case kPixelKindI420:
            return true;
        default:
            return false;
    }
}

bool IsAcceptedInputPicture(const BITMAPINFOHEADER* header) {
    if (header == nullptr) return false;
    switch (header->biCompression) {
        case BI_RGB:
        case kFourCCDib:
            // RGB input is decided by depth, so 16 bits is refused; the YUV codes below are
            // accepted without a look at the bit count.
            return header->biBitCount == 24 || header->biBitCount == 32;
        case kFourCCI420:
        case kFourCCYv12:
        case kFourCCY12i:
        case kFourCCYuy2:
        case kFourCCYvu9:
            return true;
        default:
            return false;
    }
}

bool IsDecodableFourCC(DWORD fourCC) {
    if (fourCC == 0) return false;
    // The registry answers only by creating a decoder object; one is made and dropped at once.
    // Queries are rare next to frames, so the cost stays out of the per-frame path.
    DecoderObject* object = CreateDecoderObject(nullptr, fourCC);
    if (object == nullptr) return false;
    // The object was made just for the question and belongs to this function, so it is destroyed
    // before the answer.
    DestroyDecoderObject(object);
    return true;
}

bool NeedsDimensionWarning(std::int32_t width, std::int32_t height) {
    // 352 by 288 passes; 720 by 480 does not, since 720 leaves 16 when divided by 32. A negative
    // height works too, because the remainder of an exact multiple is 0 with either sign.
    return width % 32 != 0 || height % 16 != 0;
}

void WarnAboutDimensions(DWORD fourCC, std::int32_t width, std::int32_t height) {
    // Advanced Profile instances are never warned; for the others the box holds up the caller
    // until it is closed.
    if (fourCC != kFourCCKZ90 || !NeedsDimensionWarning(width, height)) return;
    (void)platform::ShowMessageBox(nullptr, kDimensionWarningText, kDimensionWarningTitle,
                                   MB_OK | MB_ICONEXCLAMATION);
}

LRESULT HandleCompressQuery(DriverInstance*, const BITMAPINFOHEADER* input,
                            const BITMAPINFOHEADER* output) {
    // Sizes the encoder cannot code are refused here already, so that a host learns it before
    // it begins.
    if (!IsAcceptedInputPicture(input) || !IsAcceptedInputSize(*input)) return ICERR_BADFORMAT;
    // The output header is optional. When given, it must have the same size with the same sign of
    // height, as the encoder side does not scale to it.
    if (output != nullptr &&
        (output->biWidth != input->biWidth || output->biHeight != input->biHeight)) {
        return ICERR_BADFORMAT;
    }
    return ICERR_OK;
}

LRESULT HandleCompressGetFormat(DriverInstance* instance, const BITMAPINFOHEADER* input,
                                BITMAPINFOHEADER* output) {
    if (!IsAcceptedInputPicture(input)) return ICERR_BADFORMAT;
    // A null output asks for the size of the format and can be answered without an instance; the
    // check for one comes after it.
    if (output == nullptr) return static_cast<LRESULT>(kHeaderSize);
    // The announced FourCC is the instance's; a host that has not opened one cannot be told.
    if (instance == nullptr) return ICERR_BADHANDLE;
    // memmove, because a host may pass the same header as input and output. The fields that differ
    // are then set on the copy.
    std::memmove(output, input, kHeaderSize);
    output->biCompression = instance->fourCC;
    output->biSizeImage = ClampedSize(CompressedFrameBound(output->biWidth, output->biHeight));
    return ICERR_OK;
}

// Takes the host's rates into the settings, and a running encoder is reconfigured with them at the
// end.
LRESULT HandleCompressFramesInfo(DriverInstance& instance, const ICCOMPRESSFRAMES* info) {
    if (info == nullptr) return ICERR_BADPARAM;
    CodecSettings& s = instance.settings;
    if (const BITMAPINFOHEADER* input = info->lpbiInput; input != nullptr) {
        s.frameSize = static_cast<std::int32_t>((static_cast<std::uint32_t>(input->biWidth) << 16) +
                                                static_cast<std::uint32_t>(input->biHeight));
        (void)ReallocateInputPicture(instance, input->biWidth, input->biHeight);
    }
    s.keySpacing = info->lKeyRate;
    // Bytes per second become kilobits: 100000 * 8 / 1024 = 781. The product is made in 64 bits
    // since it may exceed 32. Rates below 128 bytes come out as 0 and count as no rate given,
    // which selects the fixed quantizer.
    const std::int64_t kilobits = static_cast<std::int64_t>(info->lDataRate) * 8 / 1024;
    if (kilobits == 0) {
        s.dataRate = 6000;
        s.fixedQuantizer = 1;
    } else {
        s.dataRate = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(kilobits, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max()));
    }
    // A scale of 0 names no frame rate; the word keeps the rate it had.
    if (info->dwScale != 0) {
        // Adding half the scale rounds to the nearest whole rate: 30000 / 1001 gives (30000 + 500)
        // / 1001 = 30, where plain division would give 29.
        s.frameRate = static_cast<std::int32_t>((info->dwRate + info->dwScale / 2) / info->dwScale);
    }
    ReconfigureInstanceEncoder(instance);
    return ICERR_OK;
}

LRESULT HandleCompressBegin(DriverInstance& instance, const BITMAPINFOHEADER* input,
                            const BITMAPINFOHEADER* output) {
    // Checked before anything is changed, so a refused begin leaves a running compression as it
    // was. It also guarantees that input is not null below.
    if (const LRESULT query = HandleCompressQuery(&instance, input, output); query != ICERR_OK) {
        return query;
    }
    // A host may begin again without an end. The old encoder goes first, as StartInstanceEncoder
    // expects the instance to have none.
    DestroyInstanceEncoder(instance);
    const std::int32_t width = input->biWidth;
    const std::int32_t height = input->biHeight;
    instance.width = width;
    instance.height = height;
    CodecSettings& s = instance.settings;
    if (instance.fourCC == kFourCCKZ90) {
        // The profile follows from the instance's FourCC and overrides whatever the settings held.
        s.profile = kSimpleProfile;
        WarnAboutDimensions(instance.fourCC, width, height);
    } else {
        s.profile = kAdvancedProfile;
    }
    if (ReallocateInputPicture(instance, width, height) != InputPictureStatus::kOk) {
        return ICERR_MEMORY;
    }
    const InputPicture& picture = instance.inputPicture;
    // The encoder works on the aligned size, not the host's, so this replaces a frame size stored
    // earlier. It has to follow the reallocation, which determines the alignment.
    s.frameSize =
        static_cast<std::int32_t>((static_cast<std::uint32_t>(picture.alignedWidth) << 16) +
                                  static_cast<std::uint32_t>(picture.alignedHeight));
    // Derives a key frame size when none is set: an aligned 320 by 240 gives 560 * 2 / 10 = 112.
    // The result is stored, so later begins keep it even for another picture size.
    if (s.keyFrameKbits == 0)
        s.keyFrameKbits = (picture.alignedWidth + picture.alignedHeight) * 2 / 10;
    // Replaces a spacing set earlier, including one from HandleCompressFramesInfo.
    s.keySpacing = s.maxKeySpacing;
    // What the host was told to provide per frame (get-size, get-format) for this picture.
    const std::size_t outputCapacity = MaxCompressedFrameBytes(picture.width, picture.height);
    return StartInstanceEncoder(instance, outputCapacity);
}

LRESULT HandleCompressEnd(DriverInstance& instance) {
    // Does nothing when no encoder exists, so an end without a begin also answers ICERR_OK.
    DestroyInstanceEncoder(instance);
    return ICERR_OK;
}

LRESULT HandleDecompressGetFormat(DriverInstance*, const BITMAPINFOHEADER* input,
                                  BITMAPINFOHEADER* output) {
    if (input == nullptr || !IsDecodableFourCC(input->biCompression)) return ICERR_BADFORMAT;
    if (output == nullptr) {
        // Asks for the header plus a colour table of four bytes an entry: 256 colours give 40 +
        // 1024 = 1064.
        return static_cast<LRESULT>(kHeaderSize + 4 * static_cast<std::int64_t>(input->biClrUsed));
    }
    // Width and height come over with the copy; the fields below then turn it into 24-bit RGB, the
    // one format offered here. 320 by 240 gives an image size of 76800 * 24 / 8 = 230400.
    std::memmove(output, input, kHeaderSize);
    output->biSize = kHeaderSize;
    output->biPlanes = 1;
    output->biBitCount = 24;
    output->biCompression = BI_RGB;
    output->biSizeImage = ClampedSize(PictureArea(output->biWidth, output->biHeight) * 24 / 8);
    return ICERR_OK;
}

LRESULT HandleDecompressQuery(DriverInstance*, const ICDECOMPRESSEX* record) {
    if (record == nullptr) return ICERR_BADPARAM;
    const BITMAPINFOHEADER* source = record->lpbiSrc;
    if (source == nullptr || !IsDecodableFourCC(source->biCompression)) return ICERR_BADFORMAT;
    const BITMAPINFOHEADER* destination = record->lpbiDst;
    // Without a destination the question is merely whether the source can be decoded.
    if (destination == nullptr) return ICERR_OK;
    // Only the whole picture at its own size is decoded, with no cropping or scaling. The
    // destination height is compared by magnitude, so a top-down output of -240 matches a source
    // of 240.
    if (record->xSrc != 0 || record->ySrc != 0 || record->dxSrc != source->biWidth ||
        record->dySrc != source->biHeight || record->dxDst != record->dxSrc ||
        Magnitude(record->dyDst) != record->dySrc) {
        return ICERR_BADPARAM;
    }
    if (!IsAcceptedOutputKind(PixelKindOfHeader(destination))) return ICERR_BADPARAM;
    return ICERR_OK;
}

LRESULT HandleDecompressBegin(DriverInstance& instance, const ICDECOMPRESSEX* record) {
    if (record == nullptr) return ICERR_BADPARAM;
    BITMAPINFOHEADER* destination = record->lpbiDst;
    if (destination != nullptr) {
        // The destination's size is recorded before the query, so it stays in the instance even
        // when the query then refuses the record.
        instance.width = destination->biWidth;
        instance.height = destination->biHeight;
    }
    if (const LRESULT query = HandleDecompressQuery(&instance, record); query != ICERR_OK) {
        return query;
    }
    if (destination != nullptr && destination->biSizeImage == 0) {
        // Completes the host's own header. The magnitude is needed because a negative area would
        // be clamped to 0: 320 by -240 at 32 bits gives 76800 * 32 / 8 = 307200.
        destination->biSizeImage =
            ClampedSize(PictureArea(destination->biWidth, Magnitude(destination->biHeight)) *
                        destination->biBitCount / 8);
    }
    // Drops the decoder object and surface of an earlier run, so none made for another format is
    // used after this begin.
    EndDecompression(instance.decompress);
    return ICERR_OK;
}

LRESULT HandleDecompressEnd(DriverInstance& instance) {
    EndDecompression(instance.decompress);
    return ICERR_OK;
}

}  // namespace kz9
