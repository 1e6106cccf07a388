// The configuration dialog on the Win32 dialog manager: templates from the library's own
// resources, the file services of the Settings page on the real file system.
#pragma once

#include "platform/vfw_types.h"
#include "settings/config_dialog_model.h"

namespace kz9 {

// Runs template "MAIN" modally with state, owned by parent; the outcome is the button that
// ended it (closing the window counts as Cancel).
[[nodiscard]] DialogOutcome RunDialogWindow(HWND parent, ConfigDialogState& state);

// Settings files on the file system; the open-file box of the common dialogs.
[[nodiscard]] DialogFiles Win32DialogFiles();

}  // namespace kz9
