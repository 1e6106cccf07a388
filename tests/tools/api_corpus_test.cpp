// The library fuzz target's seeds, made from the test stream writer, and its corpus and
// regression cases replayed through the same harness. KZ9_WRITE_API_CORPUS=DIR writes the seeds
// into DIR (fuzz/corpus/api holds them).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/api_harness.h"
#include "support/stream_writer.h"

namespace kz9test {
namespace {

namespace fs = std::filesystem;
using kz9fuzz::ApiInput;
using kz9fuzz::ApiOptions;
using Frames = std::vector<std::vector<uint8_t>>;

const fs::path kApiCorpus = fs::path(KZ9_SOURCE_DIR) / "fuzz" / "corpus" / "api";
const fs::path kApiRegressions = fs::path(KZ9_SOURCE_DIR) / "fuzz" / "regressions" / "api";

// A key frame, an inter frame and an empty frame. One writer makes both coded frames, because the
// second is coded against the size and probability state that the first leaves in it.
Frames Stream(int cols, int rows, bool interlaced, int profile, bool huffman, int displayScale) {
    StreamWriter writer;
    FrameSpec key = KeyFrame(cols, rows, 12);
    key.interlaced = interlaced;
    key.profile = profile;
    key.huffman = huffman;
    // Huffman tokens need two partitions, so the two settings go together in both frames.
    key.multiPartition = huffman;
    if (displayScale > 1) {
        key.displayCols = cols * displayScale;
        key.displayRows = rows * displayScale;
    }
    for (size_t i = 0; i < key.macroblocks.size(); ++i) {
        MacroblockSpec& mb = key.macroblocks[i];
        for (int b = 0; b < 6; ++b) {
            // DCs spread over -40..39 so that neighbouring blocks differ: macroblock 1, block 2
            // gets (29 + 34) % 80 - 40 = 23.
            mb.blocks[b] = DcBlock(static_cast<int>((i * 29 + b * 17) % 80) - 40);
            // Entry 1 is the first AC coefficient in zigzag order; it keeps the blocks from being
            // flat.
            mb.blocks[b][1] = b % 2 ? 5 : -4;
        }
        mb.fieldCoded = interlaced && i % 2 == 0;
    }
    Frames frames = {writer.WriteFrame(key)};
    // Must follow the key frame's WriteFrame: the inter frame takes its macroblock count from the
    // writer.
    FrameSpec inter = InterFrame(writer, kNewVectorLast, 12);
    inter.huffman = huffman;
    inter.multiPartition = huffman;
    for (size_t i = 0; i < inter.macroblocks.size(); ++i) {
        // In quarter luma pixels: -3..3 across, so most columns need interpolation, and always
        // half a pixel down.
        inter.macroblocks[i].vector = {static_cast<int>(i % 7) - 3, 2};
    }
    frames.push_back(writer.WriteFrame(inter));
    // A frame of no bytes asks for a repeat of the picture before it.
    frames.push_back({});
    return frames;
}

struct Seed {
    // Also the file name when the seeds are written out, and SeedsDecodeAndConvert picks out the
    // capped seed by it, so a rename has to be made in both places.
    const char* name;
    ApiInput input;
};

std::vector<Seed> Seeds() {
    using namespace kz9fuzz;
    const Frames plain = Stream(2, 2, false, 0, false, 1);
    Frames damaged = plain;
    damaged[1].resize(damaged[1].size() / 2);  // its data runs out
    auto refused = plain[0];
    // The version sits above the low three bits of byte 1, which keep their value.
    refused[1] = static_cast<uint8_t>((7 << 3) | (refused[1] & 7));  // an unknown version
    // Inserted after the cut, which addresses the inter frame as index 1. The order is now refused
    // key frame, good key frame, half an inter frame, empty frame, so decoding has to recover from
    // the refusal.
    damaged.insert(damaged.begin(), refused);
    constexpr uint8_t kAll = 0xFF;
    // Deinterlacing and noise are left out; the interlaced seed adds them itself.
    constexpr uint8_t kEveryCall = kApiGetPicture | kApiGetDisplayPicture | kApiConvertAll |
                                   kApiStreamInfo | kApiShortDestination;
    return {
        {"seed_plain_every_call", {plain, {kAll, 6, kEveryCall, 0, 0, 0, 0}}},
        {"seed_plain_mmx_only_clamped_smaller", {plain, {0x01, 0, kEveryCall, 40, 200, 0, 0x50}}},
        {"seed_interlaced_deinterlaced_noise",
         {Stream(3, 2, true, 3, false, 1),
          {kAll, 5, kEveryCall | kApiDeinterlace | kApiNoise, 0, 0, 0, 0}}},
        {"seed_huffman_level8_rgb24_larger",
         {Stream(2, 3, false, 0, true, 1),
          {0x07, 8, kApiConvertOne | kApiGetDisplayPicture, 0, 0, 0, 0xA4}}},
        {"seed_display_scaled_level4",
         {Stream(2, 2, false, 3, false, 2), {kAll, 4, kEveryCall, 0, 0, 0, 0}}},
        {"seed_capped_refused",
         {Stream(4, 4, false, 0, false, 1), {kAll, 6, kEveryCall, 0, 0, 1, 0}}},
        {"seed_damaged_level_above_top", {damaged, {0x1F, 11, kEveryCall, 16, 235, 0, 0x37}}},
    };
}

// A file that cannot be opened gives an empty vector, not an exception.
std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Works on the seeds in memory, so it needs no corpus on disk.
TEST(ApiCorpusTest, SeedsDecodeAndConvert) {
    const char* out = std::getenv("KZ9_WRITE_API_CORPUS");
    for (const Seed& seed : Seeds()) {
        SCOPED_TRACE(seed.name);
        const std::vector<uint8_t> bytes = kz9fuzz::EncodeApiInput(seed.input);
        const kz9fuzz::ApiOutcome outcome = kz9fuzz::RunApiHarness(bytes);
        EXPECT_EQ(outcome.failure, "");
        const bool capped = std::string(seed.name) == "seed_capped_refused";
        // Comparing two booleans checks both directions: the capped seed must decode nothing, and
        // every other seed at least one frame.
        EXPECT_EQ(outcome.decoded == 0, capped) << outcome.decoded;
        EXPECT_EQ(outcome.converted == 0, capped) << outcome.converted;
        if (out != nullptr && *out != '\0') {
            fs::create_directories(out);
            // The temporary stream is closed at the end of the statement, so each seed is complete
            // on disk before the next one starts.
            std::ofstream(fs::path(out) / seed.name, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
    }
}

TEST(ApiCorpusTest, CorpusAndRegressionsReplay) {
    int files = 0;
    int converted = 0;
    for (const fs::path& dir : {kApiCorpus, kApiRegressions}) {
        // A folder that does not exist is skipped, so having no regression cases is no failure.
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            SCOPED_TRACE(entry.path().string());
            const kz9fuzz::ApiOutcome outcome = kz9fuzz::RunApiHarness(ReadFile(entry.path()));
            EXPECT_EQ(outcome.failure, "");
            // Counts files, not pictures: a file with five conversions adds 1.
            converted += outcome.converted > 0 ? 1 : 0;
            ++files;
        }
    }
    // Without these two checks a wrong source path, or inputs that are all refused early, would
    // let the test pass having tried nothing.
    EXPECT_GT(files, 0);
    EXPECT_GT(converted, 0);
}

}  // namespace
}  // namespace kz9test
