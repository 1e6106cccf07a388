// The instance's input picture, into which host pictures are converted before encoding.
#pragma once

#include <cstdint>

#include "driver/driver_instance.h"

namespace kz9 {

// Frees the old buffers and allocates them for width x height (rounded up to multiples of 16).
void ReallocateInputPicture(DriverInstance& instance, std::int32_t width, std::int32_t height);
void ReleaseInputPicture(DriverInstance& instance);

}  // namespace kz9
