// Library fuzz target: arbitrary frame sequences through the public interface alone, with the
// tail of the input choosing the configuration (processor sets, post-processing level, clamps,
// deinterlacing, noise, picture-area cap) and the calls after every frame (the decoded and the
// display picture, conversion into each format at sizes around the display size, in buffers of
// exactly their size); see api_harness.h.
//
// Built with -fsanitize=fuzzer by the fuzz preset. Define KZ9_FUZZ_REPLAY to build a plain
// program that runs the files named on its command line instead (crash files become
// regression cases in fuzz/regressions/api; both are replayed by the tools tests as well).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "api_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kz9fuzz::ApiOutcome outcome =
        kz9fuzz::RunApiHarness(std::span<const uint8_t>(data, size));
    if (!outcome.failure.empty()) {
        std::fprintf(stderr, "api harness: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}

#ifdef KZ9_FUZZ_REPLAY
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
