// The module handle of the library, recorded once when the process attaches it; it locates the
// library's own resources (dialog templates, bitmaps, version).
#pragma once

#include "platform/vfw_types.h"

namespace kz9::platform {

void RecordLibraryModule(HMODULE module);
// Null until the library has been attached (and always where there is no module handle).
[[nodiscard]] HMODULE LibraryModule();

}  // namespace kz9::platform
