// The first-pass statistics fuzz corpus: its generator and its replay. Every file in
// fuzz/corpus/pass_stats and fuzz/regressions/pass_stats runs through the fuzz target's harness
// under the normal test programs, so the sanitizer build covers it.
//
// KZ9_WRITE_PASS_STATS_CORPUS=1 rewrites the seeds, which a real first pass writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/pass_stats_harness.h"

namespace kz9test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Builds fuzz inputs from synthetic first passes and replays the stored ones. Seeds() runs the
// frames of Scenes() through a first pass, reads the resulting files back and packs them with
// options into encoded harness inputs, each with a flag saying whether it should open. One test
// can write those inputs to disk and then replays both directories; the other runs them straight
// from memory and checks the flag.
const fs::path kFuzzDir = fs::path(KZ9_SOURCE_DIR) / "fuzz";

// A file that can't be opened gives an empty vector, not an error.
Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Four scenes of 15 frames: a key frame each, inter frames of growing cost, steady motion and a
// golden refresh every 8 frames.
std::vector<FirstPassFrame> Scenes() {
    std::vector<FirstPassFrame> frames;
    for (int scene = 0; scene < 4; ++scene) {
        for (int i = 0; i < 15; ++i) {
            const int32_t weight = scene + 1;
            FirstPassFrame f;
            f.key = i == 0;
            // The count restarts with each scene, so with 15 frames only i = 7 is golden.
            f.golden = i % 8 == 7;
            f.frameBits = f.key ? 20000 * weight : 3000 + 100 * i;
            // On a key frame inter and intra cost are equal; on the others inter is a third of
            // intra (8000 against 24000) at every weight.
            f.interComplexity = f.key ? 30000 * weight : 8000 * weight;
            f.intraComplexity = f.key ? 30000 * weight : 24000 * weight;
            f.motion = 3 + scene;
            f.varX = 2;
            f.varY = 3;
            f.motionPercent = 60;
            f.newMotionPercent = 30;
            f.goldenPercent = 10.0 * (i % 3);
            frames.push_back(f);
        }
    }
    return frames;
}

// Only input goes to disk; opened stays in memory, so a replayed corpus file has no such
// expectation to meet.
struct Seed {
    Bytes input;
    bool opened;
};

// Every pass here writes to the same name, so its two files must be read into memory before the
// next pass replaces them.
std::map<std::string, Seed> Seeds() {
    const std::string name = "seed.fpf";
    EXPECT_TRUE(RunFirstPass(name, Scenes()));
    const Bytes statistics = ReadFile(name);
    const Bytes summary = ReadFile(name + ".sst");
    EXPECT_TRUE(RunFirstPass(
        name,
        std::vector<FirstPassFrame>(
            5, FirstPassFrame{.frameBits = 1200, .interComplexity = 100, .intraComplexity = 900})));
    const Bytes stillStatistics = ReadFile(name);
    const Bytes stillSummary = ReadFile(name + ".sst");

    std::map<std::string, Seed> seeds;
    const auto add = [&](const char* seed, PassStatsInput in, bool opened) {
        seeds[seed] = {EncodePassStatsInput(in), opened};
    };
    add("scenes_cbr",
        {.options = 4 << 4,
         .maxKeySpacing = 20,
         .framesLessOne = 79,
         .frameBits = 40,
         .summary = summary,
         .statistics = statistics},
        true);
    // The 59 is one less than the 60 frames of Scenes() (4 scenes of 15); the 79 in scenes_cbr
    // goes beyond them.
    add("scenes_vbr",
        {.options = kPassStatsVbr | (1 << 2) | (8 << 4),
         .maxKeySpacing = 12,
         .framesLessOne = 59,
         .frameBits = 200,
         .summary = summary,
         .statistics = statistics},
        true);
    add("control_form",
        {.options = kPassStatsControlForm | (3 << 2),
         .maxKeySpacing = 40,
         .framesLessOne = 70,
         .frameBits = 10,
         .summary = summary,
         .statistics = statistics},
        true);
    add("still_no_spacing",
        {.options = kPassStatsVbr,
         .maxKeySpacing = 0,
         .framesLessOne = 9,
         .frameBits = 1,
         .summary = stillSummary,
         .statistics = stillStatistics},
        true);
    // The summary still covers the whole pass while the statistics keep their first third, cut by
    // byte count without regard to where a frame's record ends. This must still open.
    add("truncated",
        {.options = 2 << 2,
         .maxKeySpacing = 30,
         .framesLessOne = 40,
         .frameBits = 64,
         .summary = summary,
         .statistics = Bytes(statistics.begin(), statistics.begin() + statistics.size() / 3)},
        true);
    // A summary written for an empty frame list is paired with the full statistics read earlier,
    // so the refusal comes from the summary.
    kz9::FirstPassStats none;
    none.bitsPerMb = 100;
    EXPECT_TRUE(WritePassFiles(name, {}, none));
    const Bytes noFrames = ReadFile(name + ".sst");
    add("summary_of_no_frames",
        {.maxKeySpacing = 20, .framesLessOne = 5, .summary = noFrames, .statistics = statistics},
        false);
    add("empty", {}, false);
    return seeds;
}

TEST(PassStatsFuzzCorpus, ReplaysEveryCorpusAndRegressionFile) {
    // Any value turns this on, even an empty one. Writing comes before the replay, so the same run
    // checks the new files; files with other names stay.
    if (std::getenv("KZ9_WRITE_PASS_STATS_CORPUS") != nullptr) {
        const fs::path dir = kFuzzDir / "corpus" / "pass_stats";
        fs::create_directories(dir);
        for (const auto& [name, seed] : Seeds()) {
            std::ofstream(dir / ("seed_" + name), std::ios::binary)
                .write(reinterpret_cast<const char*>(seed.input.data()),
                       static_cast<std::streamsize>(seed.input.size()));
        }
    }
    int corpusFiles = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path dir = kFuzzDir / kind / "pass_stats";
        // A missing directory is skipped, but the final count still fails if no corpus file was
        // replayed.
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(RunPassStatsHarness(ReadFile(entry.path())).failure, "");
            if (std::string_view(kind) == "corpus") ++corpusFiles;
        }
    }
    EXPECT_GT(corpusFiles, 0);
}

// The seeds reach the paths they are named for, so that the fuzzer starts from them.
TEST(PassStatsFuzzCorpus, SeedsOpenAsBuilt) {
    for (const auto& [name, seed] : Seeds()) {
        SCOPED_TRACE(name);
        const PassStatsOutcome outcome = RunPassStatsHarness(seed.input);
        // Seeds that must not open are held to this too: a refusal is an outcome, not a failure.
        EXPECT_EQ(outcome.failure, "");
        EXPECT_EQ(outcome.opened, seed.opened);
    }
}

}  // namespace
}  // namespace kz9test
