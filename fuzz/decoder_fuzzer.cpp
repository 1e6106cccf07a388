// Decoder fuzz target: arbitrary frame sequences through the decoder object and its whole output
// path (post-processing, clamps, overlays, scaling, conversion into an exact-size host buffer),
// with the tail of the input choosing how the object is driven (see support/decoder_harness.h).
//
// Built with -fsanitize=fuzzer by the fuzz preset. Define KZ9_FUZZ_REPLAY to build a plain
// program that runs the files named on its command line instead (crash files become
// regression cases in fuzz/regressions/decoder; both are replayed by the tools tests as well).

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/decoder_harness.h"
#include "support/settings_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto outcome = kz9test::RunDecoderHarness(std::span<const uint8_t>(data, size));
    kz9test::AbortOnFailure(outcome.failure);
    return 0;
}

#ifdef KZ9_FUZZ_REPLAY
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "%s: cannot open\n", argv[i]);
            return 2;
        }
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        std::printf("%s: ok\n", argv[i]);
    }
    return 0;
}
#endif
