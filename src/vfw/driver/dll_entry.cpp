// The library's only export and its attach hook.
#include "driver/driver_proc.h"
#include "driver/load_init.h"
#include "platform/module.h"
#include "platform/vfw_types.h"

#ifdef _WIN32

// The attach call does no more than record the module: work under the loader lock is limited
// to that, and the tables are built by the first message instead.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) kz9::platform::RecordLibraryModule(module);
    return TRUE;
}

#define KZ9_EXPORT

#else

#define KZ9_EXPORT __attribute__((visibility("default")))

namespace {
// The tables are built when the library is loaded, before any message.
__attribute__((constructor)) void InitialiseAtLoad() {
    kz9::EnsureLibraryInitialised();
}
}  // namespace

#endif

extern "C" KZ9_EXPORT LRESULT KZ9_CALLBACK DriverProc(DWORD_PTR driverId, HDRVR driverHandle,
                                                      UINT message, LPARAM param1, LPARAM param2) {
    kz9::EnsureLibraryInitialised();
    return kz9::DispatchDriverMessage(driverId, driverHandle, message, param1, param2);
}
