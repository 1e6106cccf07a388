/*
 * Prints title and text as one flushed line, with null pointers as empty strings, without waiting.
 */
#include <cstdio>

#include "platform/message_box.h"

namespace kz9::platform {

int ShowMessageBox(HWND, const char* text, const char* title, UINT) {
    std::fprintf(stderr, "%s: %s\n", title != nullptr ? title : "", text != nullptr ? text : "");
    std::fflush(stderr);
    return IDOK;
}

}  // namespace kz9::platform
