/*
 * Takes a picture from the host and turns it into the instance's input picture for the encoder.
 * The header's compression and bit count select a layout, the layout decides which sizes pass, and
 * the pixels are then converted into buffers that stay with the instance between frames.
 * ConvertHostPicture reallocates those buffers only when none are held or the size has changed.
 */
#include "driver/input_picture_glue.h"

#include <optional>
#include <span>

#include "driver/startup.h"
#include "encoder/encoder_config.h"

namespace kz9 {

InputPictureStatus ReallocateInputPicture(DriverInstance& instance, std::int32_t width,
                                          std::int32_t height) {
    return AllocateInputPicture(instance.inputPicture, width, height);
}

void ReleaseInputPicture(DriverInstance& instance) {
    ReleaseInputPicture(instance.inputPicture);
}

bool IsAcceptedInputSize(const BITMAPINFOHEADER& header) {
    const std::optional<InputLayout> layout =
        InputLayoutOf(header.biCompression, header.biBitCount);
    if (!layout) return false;
    const std::int32_t minimum = MinimumInputSide(*layout);
    return header.biWidth >= minimum && header.biWidth <= kMaxEncoderDimension &&
           header.biHeight >= minimum && header.biHeight <= kMaxEncoderDimension;
}

InputPictureStatus ConvertHostPicture(DriverInstance& instance, const BITMAPINFOHEADER& header,
                                      const void* bits, HostBufferUse use) {
    const std::optional<InputLayout> layout =
        InputLayoutOf(header.biCompression, header.biBitCount);
    // IsAcceptedInputSize would also refuse an unknown layout, but testing it here first lets the
    // caller tell an unsupported layout from a bad size.
    if (!layout) return InputPictureStatus::kUnsupportedLayout;
    if (!IsAcceptedInputSize(header)) return InputPictureStatus::kBadSize;
    const std::int32_t width = header.biWidth;
    const std::int32_t height = header.biHeight;
    InputPicture& picture = instance.inputPicture;
    // A failed allocation leaves no buffers, so empty planes force another attempt even when the
    // recorded size already matches.
    if (picture.planes.empty() || picture.width != width || picture.height != height) {
        if (const InputPictureStatus s = ReallocateInputPicture(instance, width, height);
            s != InputPictureStatus::kOk) {
            return s;
        }
    }
    const std::optional<std::size_t> required = RequiredInputBytes(*layout, width, height);
    if (!required || bits == nullptr) return InputPictureStatus::kBufferTooSmall;
    // Zero is legal in BI_RGB headers and says nothing about the buffer, so only a stated size is
    // compared.
    if (header.biSizeImage != 0 && header.biSizeImage < *required) {
        return InputPictureStatus::kBufferTooSmall;
    }
    HostPicture host;
    host.compression = header.biCompression;
    host.bitCount = header.biBitCount;
    host.width = width;
    host.height = height;
    // The host gives no buffer size beside the header: the picture's own extent is what the
    // conversion may read.
    host.bits = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bits), *required);
    return ConvertInputPicture(picture, host, LoadTimeInputConversionRoutines(), use);
}

}  // namespace kz9
