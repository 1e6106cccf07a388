// The per-instance settings that live outside the settings record: the registry values read at
// open, and the state blob of ICM_GETSTATE / ICM_SETSTATE.
#pragma once

#include "driver/driver_instance.h"
#include "platform/vfw_types.h"

namespace kz9 {

// Reads the values under the instance's registry key, in the order open reads them. Missing
// values keep what the instance holds.
void LoadInstanceRegistryValues(DriverInstance& instance);

// ICM_GETSTATE. Without a buffer the size of the full blob, which needs no instance; otherwise
// instance must not be null.
[[nodiscard]] LRESULT GetState(const DriverInstance* instance, void* blob, LPARAM size);
// ICM_SETSTATE: the number of bytes used, 0 when nothing was used.
[[nodiscard]] LRESULT SetState(DriverInstance& instance, const void* blob, LPARAM size);

// The frame-size word for a picture: (aligned width << 16) + aligned height, in the 32-bit
// arithmetic of the stored word for any input.
[[nodiscard]] std::int32_t AlignedFrameSize(std::int32_t width, std::int32_t height);

}  // namespace kz9
