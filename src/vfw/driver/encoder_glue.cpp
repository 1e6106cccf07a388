#include "driver/encoder_glue.h"

#include <algorithm>

namespace kz9 {

// The encoder is not wired in yet, so no instance ever holds one; these keep the callers'
// control flow final.
void DestroyInstanceEncoder(DriverInstance& instance) {
    instance.encoder = nullptr;
}

void ReconfigureInstanceEncoder(DriverInstance&) {}

void ControlInstanceEncoder(DriverInstance&, std::int32_t, std::int32_t) {}

void GetInstanceEncoderState(const DriverInstance&,
                             std::span<std::uint8_t, kEncoderStateRecordSize> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
}

void SetInstanceEncoderState(DriverInstance&,
                             std::span<const std::uint8_t, kEncoderStateRecordSize>) {}

}  // namespace kz9
