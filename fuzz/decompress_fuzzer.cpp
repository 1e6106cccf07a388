// Decompress fuzz target: arbitrary frame sequences through the driver's message entry, from
// DRV_OPEN through the decompress messages with chosen headers to DRV_CLOSE, with the tail of
// the input choosing the messages, headers, settings and option blobs (see
// support/decompress_harness.h).
//
// Built with -fsanitize=fuzzer by the fuzz preset. The registry is a private file in a fresh
// scratch directory, never the user's store. The corpus and any crash files kept in
// fuzz/regressions/decompress are replayed by the tools tests.

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/decompress_harness.h"
#include "support/settings_harness.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    kz9test::PrepareHarnessScratchOrAbort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto outcome = kz9test::RunDecompressHarness(std::span<const uint8_t>(data, size));
    kz9test::AbortOnFailure(outcome.failure);
    return 0;
}
