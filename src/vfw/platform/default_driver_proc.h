// The system's default driver procedure, for the standard driver messages the driver leaves to it.
#pragma once

#include "platform/vfw_types.h"

namespace kz9::platform {

[[nodiscard]] LRESULT CallDefaultDriverProc(DWORD_PTR driverId, HDRVR driverHandle, UINT message,
                                            LPARAM param1, LPARAM param2);

}  // namespace kz9::platform
