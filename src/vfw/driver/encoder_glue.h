// The driver's calls into the encoder of an instance.
#pragma once

#include <cstdint>
#include <span>

#include "driver/driver_instance.h"

namespace kz9 {

// Destroys the instance's encoder, if any, and clears the pointer.
void DestroyInstanceEncoder(DriverInstance& instance);
// Reconfigures a running encoder from the instance's settings; nothing without one.
void ReconfigureInstanceEncoder(DriverInstance& instance);
// ControlEncoder with one option of a state blob.
void ControlInstanceEncoder(DriverInstance& instance, std::int32_t code, std::int32_t value);
// The encoder's rate-control history, as it travels in the state blob.
void GetInstanceEncoderState(const DriverInstance& instance,
                             std::span<std::uint8_t, kEncoderStateRecordSize> out);
void SetInstanceEncoderState(DriverInstance& instance,
                             std::span<const std::uint8_t, kEncoderStateRecordSize> in);

}  // namespace kz9
