#include "driver/input_picture_glue.h"

namespace kz9 {

// Input conversion is not wired in yet, so there are no buffers to manage.
void ReallocateInputPicture(DriverInstance& instance, std::int32_t width, std::int32_t height) {
    ReleaseInputPicture(instance);
    if (width <= 0 || height <= 0 || width > kMaxInputPictureSide || height > kMaxInputPictureSide)
        return;
}

void ReleaseInputPicture(DriverInstance& instance) {
    instance.inputPicture = nullptr;
}

}  // namespace kz9
