/*
 * Keeps one process-wide handle without locking; a later record replaces the earlier one.
 */
#include "platform/module.h"

namespace kz9::platform {
namespace {
HMODULE g_libraryModule = nullptr;
}  // namespace

void RecordLibraryModule(HMODULE module) {
    g_libraryModule = module;
}

HMODULE LibraryModule() {
    return g_libraryModule;
}

}  // namespace kz9::platform
