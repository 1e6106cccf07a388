// The message table of the driver: every message a host sends reaches DispatchDriverMessage.
#pragma once

#include "driver/driver_instance.h"
#include "platform/vfw_types.h"

namespace kz9 {

inline constexpr DWORD kDriverVersion = 0x10000;
inline constexpr DWORD kCodecFlags =
    VIDCF_CRUNCH | VIDCF_TEMPORAL | VIDCF_COMPRESSFRAMES | VIDCF_FASTTEMPORALC;
inline constexpr LPARAM kQueryParam = -1;  // param1 of the configure and about queries

// The body of the exported DriverProc. Never throws.
LRESULT DispatchDriverMessage(DWORD_PTR driverId, HDRVR driverHandle, UINT message, LPARAM param1,
                              LPARAM param2) noexcept;

// DRV_OPEN: a new instance (owned by the caller until CloseInstance), or null.
[[nodiscard]] DriverInstance* OpenInstance(const ICOPEN* open) noexcept;
// DRV_CLOSE: frees everything the instance owns; null is accepted.
void CloseInstance(DriverInstance* instance) noexcept;

[[nodiscard]] LRESULT HandleGetInfo(const DriverInstance* instance, ICINFO* info, LPARAM size);
[[nodiscard]] LRESULT HandleCompressGetSize(const BITMAPINFOHEADER* input);
[[nodiscard]] LRESULT HandleConfigure(DriverInstance* instance, LPARAM param1);
[[nodiscard]] LRESULT HandleAbout(LPARAM param1);

}  // namespace kz9
