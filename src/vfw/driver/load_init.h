// The library's load-time initialisation: the process-wide tables, written once before the first
// message and read-only afterwards.
#pragma once

namespace kz9 {

// Runs the initialisation the first time it is called; later calls return at once.
void EnsureLibraryInitialised() noexcept;

}  // namespace kz9
