// The encoder fuzz target's corpus and regression cases replayed through its harness: every
// file codes, decodes and matches the encoder's reconstruction.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/encoder_harness.h"

namespace kz9test {
namespace {

namespace fs = std::filesystem;

const fs::path kEncoderCorpus = fs::path(KZ9_SOURCE_DIR) / "fuzz" / "corpus" / "encoder";
const fs::path kEncoderRegressions = fs::path(KZ9_SOURCE_DIR) / "fuzz" / "regressions" / "encoder";

std::vector<uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EncoderCorpusTest, CorpusAndRegressionsReplay) {
    int files = 0;
    for (const fs::path& dir : {kEncoderCorpus, kEncoderRegressions}) {
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(kz9fuzz::RunEncoderHarness(ReadBytes(entry.path())), "");
            ++files;
        }
    }
    EXPECT_GT(files, 0);
}

TEST(EncoderCorpusTest, ShortInputsReadTheirMissingBytesAsZero) {
    // Nothing but setup: the smallest picture, or a wide one at the finest quantizer with every
    // processor set, from pixels that are not there.
    EXPECT_EQ(kz9fuzz::RunEncoderHarness({}), "");
    const std::vector<uint8_t> setupOnly = {200, 3, 0xFF, 63, 4, 3};
    EXPECT_EQ(kz9fuzz::RunEncoderHarness(setupOnly), "");
}

}  // namespace
}  // namespace kz9test
