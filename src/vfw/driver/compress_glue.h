// The compress message and the private encoder messages.
#pragma once

#include <cstdint>

#include "driver/driver_instance.h"
#include "platform/vfw_types.h"

namespace kz9 {

// The chunk identifier every compressed frame is reported with.
inline constexpr DWORD kCompressedChunkId = 0x0043004B;

[[nodiscard]] LRESULT HandleCompress(DriverInstance& instance, ICCOMPRESS* record);
[[nodiscard]] LRESULT HandleSetReferencePicture(DriverInstance& instance, LPARAM param1,
                                                LPARAM param2);
[[nodiscard]] LRESULT HandleSetScaling(DriverInstance& instance, LPARAM param1, LPARAM param2);
[[nodiscard]] LRESULT HandleSetEncoderFlag(DriverInstance& instance, LPARAM param1, LPARAM param2);

}  // namespace kz9
