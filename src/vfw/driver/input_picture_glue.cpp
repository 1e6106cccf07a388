#include "driver/input_picture_glue.h"

namespace kz9 {

// Input conversion is not wired in yet, so there are no buffers to manage: a new size only
// drops the old picture.
void ReallocateInputPicture(DriverInstance& instance, std::int32_t, std::int32_t) {
    ReleaseInputPicture(instance);
}

void ReleaseInputPicture(DriverInstance& instance) {
    instance.inputPicture = nullptr;
}

}  // namespace kz9
