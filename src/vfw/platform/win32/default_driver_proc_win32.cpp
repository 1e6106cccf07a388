/*
 * Forwards a driver message, with its arguments and result unchanged, to DefDriverProc for the
 * system's default handling.
 */
#include "platform/default_driver_proc.h"

namespace kz9::platform {

LRESULT CallDefaultDriverProc(DWORD_PTR driverId, HDRVR driverHandle, UINT message, LPARAM param1,
                              LPARAM param2) {
    return DefDriverProc(driverId, driverHandle, message, param1, param2);
}

}  // namespace kz9::platform
