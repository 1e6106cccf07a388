/*
 * Shows an ANSI message box and returns MessageBoxA's result unchanged.
 */
#include "platform/message_box.h"

namespace kz9::platform {

int ShowMessageBox(HWND owner, const char* text, const char* title, UINT style) {
    return MessageBoxA(owner, text, title, style);
}

}  // namespace kz9::platform
