// First-pass statistics fuzz target: any bytes as the summary and statistics files of a second
// pass, opened through the settings or through the control operation, then read by the
// look-ahead frame by frame, with the head of the input choosing the rate settings and spacings
// (see support/pass_stats_harness.h).
//
// Built with -fsanitize=fuzzer by the fuzz preset. The files and the section log live in a
// private scratch folder for the whole run; the corpus and any crash files kept in
// fuzz/regressions/pass_stats are replayed by the encoder tests.

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/pass_stats_harness.h"
#include "support/settings_harness.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    kz9test::EnterPassStatsScratchOrAbort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto outcome = kz9test::RunPassStatsHarness(std::span<const uint8_t>(data, size));
    kz9test::AbortOnFailure(outcome.failure);
    return 0;
}
