// Encoder fuzz target: small pictures, sizes and settings through the public encoder, every
// frame decoded through the public decoder and compared with the encoder's reconstruction; see
// encoder_harness.h.
//
// Built with -fsanitize=fuzzer by the fuzz preset. Define KZ9_FUZZ_REPLAY to build a plain
// program that runs the files named on its command line instead (crash files become
// regression cases in fuzz/regressions/encoder; both are replayed by the tools tests as well).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "encoder_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string failure = kz9fuzz::RunEncoderHarness(std::span<const uint8_t>(data, size));
    if (!failure.empty()) {
        std::fprintf(stderr, "encoder harness: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}

#ifdef KZ9_FUZZ_REPLAY
#include <fstream>
#include <iterator>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "%s: cannot open\n", argv[i]);
            return 2;
        }
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                         std::istreambuf_iterator<char>()};
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        std::printf("%s: ok\n", argv[i]);
    }
    return 0;
}
#endif
