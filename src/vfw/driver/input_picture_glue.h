// The instance's input picture, into which host pictures are converted before encoding.
#pragma once

#include <cstdint>

#include "driver/driver_instance.h"

namespace kz9 {

// Largest picture side the driver allocates for. Sizes from outside (state blobs, headers) can
// be anything; beyond this the picture is released instead of allocated.
inline constexpr std::int32_t kMaxInputPictureSide = 16384;

// Frees the old buffers and allocates them for width x height (rounded up to multiples of 16).
void ReallocateInputPicture(DriverInstance& instance, std::int32_t width, std::int32_t height);
void ReleaseInputPicture(DriverInstance& instance);

}  // namespace kz9
