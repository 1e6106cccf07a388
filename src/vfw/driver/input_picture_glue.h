// The instance's input picture, into which host pictures are converted before encoding.
#pragma once

#include <cstdint>

#include "convert/input_picture.h"
#include "driver/driver_instance.h"
#include "platform/vfw_types.h"

namespace kz9 {

// Frees the old buffers and allocates them for width x |height| (rounded up to multiples of
// 16). On failure (a refused size, no memory) the picture has no buffers.
InputPictureStatus ReallocateInputPicture(DriverInstance& instance, std::int32_t width,
                                          std::int32_t height);
void ReleaseInputPicture(DriverInstance& instance);

// Whether the picture sizes the encoder and the conversion take include this header's: a width
// and a height from the layout's smallest side up to the encoder's largest. Top-down pictures
// (a negative height) are not taken: the size answers keep the height's sign, so a host of
// such pictures cannot be told how large a compressed frame may be, and it would give a
// buffer the frames do not fit.
[[nodiscard]] bool IsAcceptedInputSize(const BITMAPINFOHEADER& header);

// Converts one host picture, whose layout and size the header gives, into the input picture,
// reallocating it first when it is held for another size. The host's bits are read up to the
// picture's last byte, no further: a non-zero biSizeImage that is smaller refuses the picture
// (kBufferTooSmall). With kMayReference an aligned planar picture is described where it lies.
[[nodiscard]] InputPictureStatus ConvertHostPicture(DriverInstance& instance,
                                                    const BITMAPINFOHEADER& header,
                                                    const void* bits, HostBufferUse use);

}  // namespace kz9
