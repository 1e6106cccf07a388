// The configuration dialog of ICM_CONFIGURE: a modal main window with a product header and
// three tab pages that edit a copy of an instance's settings.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/vfw_types.h"

namespace kz9 {

struct CodecSettings;

// The dialog's end result: the values of IDOK and IDCANCEL.
enum class DialogOutcome : int32_t {
    kOk = 1,
    kCancel = 2,
};

// Runs the dialog modally, owned by `parent`, on a copy of `settings` whose rootDirectory is
// replaced by the instance's `rootDirectory`. OK copies the result back into `settings` and
// stores it as "bSettings" under `registryKey`; Cancel changes nothing. Reconfiguring a
// running encoder after Ok is the caller's. Without a window system (non-Windows builds) no
// window is shown and the outcome is Cancel.
[[nodiscard]] DialogOutcome RunConfigurationDialog(HWND parent, CodecSettings& settings,
                                                   std::string_view rootDirectory,
                                                   std::string_view registryKey);

}  // namespace kz9
