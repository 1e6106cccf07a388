// State blob fuzz target: ICM_SETSTATE with any blob and any declared size on an opened
// instance, then ICM_GETSTATE, ICM_GETINFO and DRV_CLOSE, checking what the driver guarantees
// (see support/settings_harness.h for the input layout).
//
// Built with -fsanitize=fuzzer by the fuzz preset. The registry is a private file in a fresh
// scratch directory, never the user's store; the corpus and any crash files kept in
// fuzz/regressions/ are replayed by the settings tests.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "support/settings_harness.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    const std::string scratch = kz9test::MakeHarnessScratchDirectory();
    if (scratch.empty()) {
        std::fprintf(stderr, "no scratch directory for the registry\n");
        std::abort();
    }
    kz9test::UseHarnessScratchDirectory(scratch);
    std::atexit(kz9test::RemoveHarnessScratchFiles);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto outcome = kz9test::RunStateBlobHarness(std::span<const uint8_t>(data, size));
    if (!outcome.failure.empty()) {
        std::fprintf(stderr, "broken guarantee: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
