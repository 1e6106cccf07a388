// Message boxes. Without a window system the text goes to stderr and the answer is OK.
#pragma once

#include "platform/vfw_types.h"

namespace kz9::platform {

// Modal box; returns the button chosen (IDOK where nothing can be shown).
int ShowMessageBox(HWND owner, const char* text, const char* title, UINT style);

}  // namespace kz9::platform
