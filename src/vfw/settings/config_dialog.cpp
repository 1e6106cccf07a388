#include "settings/config_dialog.h"

#include "settings/codec_settings.h"
#include "settings/config_dialog_model.h"

#ifdef _WIN32
#include "settings/win32/dialog_window.h"
#endif

namespace kz9 {

#ifdef _WIN32

DialogOutcome RunConfigurationDialog(HWND parent, CodecSettings& settings,
                                     std::string_view rootDirectory, std::string_view registryKey) {
    auto run = [](void* context, ConfigDialogState& state) {
        return RunDialogWindow(static_cast<HWND>(context), state);
    };
    return ConfigureSettings(settings, rootDirectory, registryKey, Win32DialogFiles(), run, parent);
}

#else

// There is no window system to show the dialog in: the user cannot have pressed OK.
DialogOutcome RunConfigurationDialog(HWND, CodecSettings&, std::string_view, std::string_view) {
    return DialogOutcome::kCancel;
}

#endif

}  // namespace kz9
