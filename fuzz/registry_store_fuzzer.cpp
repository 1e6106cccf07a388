// Registry store fuzz target: any bytes as the file that stands in for the registry, parsed,
// loaded, queried and opened by instances.
//
// Built with -fsanitize=fuzzer by the fuzz preset. The registry is a private file in a fresh
// scratch directory, never the user's store; the corpus and any crash files kept in
// fuzz/regressions/ are replayed by the settings tests.

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/settings_harness.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    kz9test::PrepareHarnessScratchOrAbort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto outcome = kz9test::RunRegistryStoreHarness(std::span<const uint8_t>(data, size));
    kz9test::AbortOnFailure(outcome.failure);
    return 0;
}
