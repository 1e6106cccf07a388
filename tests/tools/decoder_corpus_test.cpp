// The decoder fuzz corpus: its generator and its replay through the decoder. Every file in
// fuzz/corpus/decoder (seeds and any crash file added later) runs under the normal test
// programs, so the sanitizer build covers it.
//
// KZ9_WRITE_DECODER_CORPUS=1 rewrites the seeds from the stream writer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "support/decoder_harness.h"
#include "support/stream_writer.h"

namespace kz9test {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(KZ9_SOURCE_DIR) / "fuzz" / "corpus" / "decoder";

void FillRandom(FrameSpec& f, std::mt19937& rng, bool inter) {
    for (MacroblockSpec& mb : f.macroblocks) {
        if (inter) {
            mb.mode = static_cast<int>(rng() % 10);
            mb.vector = {static_cast<int>(rng() % 41) - 20, static_cast<int>(rng() % 41) - 20};
            for (int b = 0; b < 4; ++b) {
                static constexpr int kModes[] = {kNoVectorLast, kNewVectorLast, kNearestLast,
                                                 kNearLast};
                mb.blockModes[b] = kModes[rng() % 4];
                mb.blockVectors[b] = {static_cast<int>(rng() % 21) - 10,
                                      static_cast<int>(rng() % 21) - 10};
            }
        }
        mb.fieldCoded = rng() % 2;
        for (Block& block : mb.blocks) {
            block[0] = static_cast<int>(rng() % 61) - 30;
            for (int n = 0; n < 3; ++n) block[1 + rng() % 63] = static_cast<int>(rng() % 41) - 20;
        }
    }
}

// One small stream per feature: a key frame and two inter frames.
std::map<std::string, HarnessInput> Seeds() {
    struct Feature {
        const char* name;
        int profile;
        bool multiPartition, huffman, interlaced;
        int filterMode, loopFilter;
        uint8_t options;
    };
    const Feature features[] = {
        {"simple_bool", 0, true, false, false, 0, 0, 0},
        {"simple_huffman", 0, true, true, false, 0, 0, 0x10},
        {"advanced_one_partition", 3, false, false, false, 0, 0, 0},
        {"advanced_two_partitions", 3, true, false, false, 1, 3, 0x05},
        {"advanced_filters", 3, false, false, false, 2, 2, 0},
        {"interlaced", 0, true, false, true, 0, 0, 0x08},
        {"interlaced_advanced", 3, false, false, true, 2, 2, 0x2c},
        {"reinitialised", 0, true, false, false, 0, 0, 0xe0},
    };
    std::map<std::string, HarnessInput> seeds;
    uint32_t seed = 1;
    for (const Feature& feat : features) {
        std::mt19937 rng(seed++);
        StreamWriter writer;
        HarnessInput in;
        in.options = feat.options;
        FrameSpec key = KeyFrame(3, 2, 30);
        key.profile = feat.profile;
        key.multiPartition = feat.multiPartition;
        key.huffman = feat.huffman;
        key.interlaced = feat.interlaced;
        key.filterMode = feat.filterMode;
        key.varianceThreshold = 64;
        key.maxVectorCode = 4;
        FillRandom(key, rng, false);
        in.frames.push_back(writer.WriteFrame(key));
        for (int n = 0; n < 2; ++n) {
            FrameSpec f = InterFrame(writer, kIntra, 30 + 10 * n);
            f.multiPartition = feat.multiPartition;
            f.huffman = feat.huffman;
            f.loopFilterSelector = feat.loopFilter;
            f.goldenRefresh = n == 0;
            FillRandom(f, rng, true);
            if (n == 1) {
                f.updates.modePreset = {3, -1, 7};
                std::array<uint8_t, 64> bands = kProgressiveScanBands;
                bands[5] = 1;
                f.updates.scanBands = bands;
            }
            in.frames.push_back(writer.WriteFrame(f));
        }
        seeds[feat.name] = in;
    }
    {
        // Repeat requests, a refused key frame and a frame cut short.
        HarnessInput in = seeds["simple_bool"];
        auto refused = in.frames[0];
        refused[1] = static_cast<uint8_t>((7 << 3) | (refused[1] & 7));
        auto cut = in.frames[1];
        cut.resize(cut.size() / 2);
        in.frames = {in.frames[0], {}, {0, 0, 0, 1}, refused, cut, in.frames[2]};
        seeds["repeats_refused_cut"] = in;
    }
    {
        // A key frame whose size changes mid-stream.
        StreamWriter writer;
        HarnessInput in;
        in.frames.push_back(writer.WriteFrame(KeyFrame(2, 1)));
        in.frames.push_back(writer.WriteFrame(KeyFrame(1, 3)));
        in.frames.push_back(writer.WriteFrame(InterFrame(writer, kNoVectorGolden)));
        seeds["size_change"] = in;
    }
    return seeds;
}

TEST(DecoderCorpusTest, ReplaysEveryCorpusFile) {
    if (std::getenv("KZ9_WRITE_DECODER_CORPUS") != nullptr) {
        fs::create_directories(kCorpus);
        for (const auto& [name, input] : Seeds()) {
            const auto bytes = EncodeHarnessInput(input);
            std::ofstream(kCorpus / ("seed_" + name), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
    }
    int files = 0;
    for (const auto& entry : fs::directory_iterator(kCorpus)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
        (void)RunDecoderHarness(bytes);
        ++files;
    }
    EXPECT_GT(files, 0);
}

// The seeds are valid streams: every frame meant to decode does.
TEST(DecoderCorpusTest, SeedsDecode) {
    for (const auto& [name, input] : Seeds()) {
        SCOPED_TRACE(name);
        const int expected =
            name == "repeats_refused_cut" ? 5 : static_cast<int>(input.frames.size());
        EXPECT_EQ(RunDecoderHarness(EncodeHarnessInput(input)), expected);
    }
}

}  // namespace
}  // namespace kz9test
