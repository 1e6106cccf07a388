#include "platform/default_driver_proc.h"

namespace kz9::platform {

// The answers the system's default procedure gives to the standard driver messages.
LRESULT CallDefaultDriverProc(DWORD_PTR, HDRVR, UINT message, LPARAM, LPARAM) {
    switch (message) {
        case DRV_LOAD:
        case DRV_FREE:
        case DRV_ENABLE:
        case DRV_DISABLE:
            return 1;
        case DRV_INSTALL:
        case DRV_REMOVE:
            return DRVCNF_OK;
        default:
            return 0;
    }
}

}  // namespace kz9::platform
