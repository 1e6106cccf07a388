// kz9 decode through the library and through the driver (--via-driver) give the same bytes, and
// neither leaves a file in the current folder.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/stream_writer.h"

namespace kz9test {
namespace {

namespace fs = std::filesystem;
using Frames = std::vector<std::vector<uint8_t>>;

// Both tests and every Decode call share this folder; creating it again when it exists does
// nothing.
fs::path TempDir() {
    const char* env = std::getenv("KZ9_TEST_TMP");
    fs::path dir = (env ? fs::path(env) : fs::temp_directory_path()) / "kz9_decode_paths";
    fs::create_directories(dir);
    return dir;
}

// The stream is a temporary, closed at the end of the statement, so the tool started afterwards
// sees the whole file.
void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as empty, which is how a run that wrote no output shows up in
// ToolRun::bytes.
std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct ToolRun {
    // The exit status, or -1 when the command did not end by exiting.
    int status = -1;
    std::string out, err;
    std::vector<uint8_t> bytes;  // of the output file
};

// kz9 decode INPUT ARGUMENTS -o OUTPUT, run in `folder`.
ToolRun Decode(const fs::path& input, const std::string& arguments, const fs::path& output,
               const fs::path& folder) {
    // The captured stdout and stderr go here under fixed names, not into `folder`, so they do not
    // count as files left by the tool. The next run overwrites them, hence they are read before
    // returning.
    const fs::path dir = TempDir();
    // Otherwise the output of an earlier run could pass for this one's when the tool writes
    // nothing.
    fs::remove(output);
    // The shell changes folder first, so relative paths would resolve against `folder`. Paths are
    // quoted and must hold no single quote; `arguments` is left unquoted so that the shell splits
    // it into words.
    const std::string cmd = "cd '" + folder.string() + "' && " + std::string(KZ9_TOOL) +
                            " decode '" + input.string() + "' " + arguments + " -o '" +
                            output.string() + "' >'" + (dir / "stdout").string() + "' 2>'" +
                            (dir / "stderr").string() + "'";
    const int raw = std::system(cmd.c_str());
    ToolRun r;
    // This is the shell's status, which passes on the tool's, or that of cd when the folder cannot
    // be entered.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = ReadText(dir / "stdout");
    r.err = ReadText(dir / "stderr");
    r.bytes = ReadFile(output);
    return r;
}

// Coarse steps and strong DCs give the post-processor edges to work on; the inter frame moves
// by quarter pixels and a repeat follows.
Frames CoarseStream(bool interlaced, int displayScale) {
    StreamWriter writer;
    Frames frames;
    // 3 x 2 macroblocks, a coded picture of 48 x 32.
    FrameSpec key = KeyFrame(3, 2, 6);
    key.interlaced = interlaced;
    key.profile = interlaced ? 3 : 0;
    if (displayScale > 1) {
        key.displayCols = 3 * displayScale;
        key.displayRows = 2 * displayScale;
    }
    for (size_t i = 0; i < key.macroblocks.size(); ++i) {
        MacroblockSpec& mb = key.macroblocks[i];
        for (int b = 0; b < 6; ++b) {
            // DCs range over -45..44: macroblock 1, block 2 gets (37 + 46) % 90 - 45 = 38.
            mb.blocks[b] = DcBlock(static_cast<int>((i * 37 + b * 23) % 90) - 45);
            mb.blocks[b][1] = b % 2 ? 6 : -5;
            mb.blocks[b][2] = static_cast<int>(i % 3) - 1;
        }
        mb.fieldCoded = interlaced && i % 2 == 1;
    }
    frames.push_back(writer.WriteFrame(key));
    FrameSpec inter = InterFrame(writer, kNewVectorLast, 6);
    for (size_t i = 0; i < inter.macroblocks.size(); ++i) {
        inter.macroblocks[i].vector = {static_cast<int>(i % 5) - 2, 3};
        // A DC of 4 in the first luma block gives each macroblock of the inter frame a residual on
        // top of its prediction.
        inter.macroblocks[i].blocks[0][0] = 4;
    }
    frames.push_back(writer.WriteFrame(inter));
    frames.push_back({});
    return frames;
}

constexpr const char* kFormats[] = {"I420",  "YV12",  "YUY2",   "UYVY",
                                    "RGB24", "RGB32", "RGB555", "RGB565"};

TEST(DecodePathsTest, LibraryAndDriverGiveTheSameBytes) {
    const fs::path dir = TempDir();
    struct Stream {
        const char* name;
        Frames frames;
    };
    const Stream streams[] = {
        {"progressive", CoarseStream(false, 1)},
        {"interlaced", CoarseStream(true, 1)},
        {"display twice the coded size", CoarseStream(false, 2)},
    };
    struct Settings {
        const char* arguments;
        // When false, just I420 and RGB32 are run, one planar and one RGB format. Five full
        // settings and four short ones make 5 * 8 + 4 * 2 = 48 comparisons per stream, each of two
        // tool runs.
        bool everyFormat;
    };
    // The noise setting belongs here too: its bytes can match only if both paths draw the same
    // noise in separate processes.
    const Settings settings[] = {
        {"--pp 0", true},
        {"--pp 4", false},
        {"--pp 6", true},
        {"--pp 8", false},
        {"--pp 6 --black 60 --white 190", true},
        {"--pp 0 --black 90", false},
        {"--pp 5 --deinterlace", true},
        {"--pp 0 --deinterlace --top-down", true},
        {"--pp 6 --noise 1", false},
    };
    for (const Stream& stream : streams) {
        SCOPED_TRACE(stream.name);
        // One name for all streams: each is written over the one before, after its runs are done.
        const fs::path input = dir / "stream.kz9";
        WriteFile(input, FramedFile(stream.frames));
        for (const Settings& s : settings) {
            for (const char* format : kFormats) {
                if (!s.everyFormat && std::string(format) != "I420" &&
                    std::string(format) != "RGB32") {
                    continue;
                }
                const std::string arguments =
                    std::string(s.arguments) + " --md5 --format " + format;
                SCOPED_TRACE(arguments);
                // The two runs differ in --via-driver and the output file alone, so any difference
                // in the bytes comes from the path taken.
                const ToolRun library = Decode(input, arguments, dir / "library.out", dir);
                const ToolRun driver =
                    Decode(input, "--via-driver " + arguments, dir / "driver.out", dir);
                ASSERT_EQ(library.status, 0) << library.err;
                ASSERT_EQ(driver.status, 0) << driver.err;
                // Two empty outputs would compare equal and prove nothing.
                ASSERT_FALSE(library.bytes.empty());
                EXPECT_EQ(library.bytes, driver.bytes);
                EXPECT_EQ(library.out, driver.out);
                // The tool prints one line per frame, and the empty repeat frame counts as well:
                // three lines for these streams.
                EXPECT_EQ(std::count(library.out.begin(), library.out.end(), '\n'),
                          static_cast<long>(stream.frames.size()));
            }
        }
    }
}

// A frame whose partition ends before its syntax is decoded with zeros for the missing bits and
// reported by both paths; the driver's diagnostics file stays out of the current folder.
TEST(DecodePathsTest, NoFileIsLeftInTheCurrentFolder) {
    const fs::path dir = TempDir();
    Frames frames = CoarseStream(false, 1);
    StreamWriter writer;
    FrameSpec key = KeyFrame(4, 4, 60);
    key.profile = 3;  // one partition: the first one runs out
    for (MacroblockSpec& mb : key.macroblocks) {
        for (Block& block : mb.blocks) {
            // The values cycle through -2, 0, 2, -1, 1. Four of five positions are nonzero, the
            // last one included, so no block ends early and the frame is long enough to run out
            // well inside its coefficients.
            for (int k = 0; k < 64; ++k) block[k] = (k * 7) % 5 - 2;
        }
    }
    std::vector<uint8_t> cut = writer.WriteFrame(key);
    // The front third stays, so the header is still readable and the data ends among the
    // macroblocks.
    cut.resize(cut.size() / 3);
    frames = {cut, {}};
    const fs::path input = dir / "cut.kz9";
    WriteFile(input, FramedFile(frames));
    // Made afresh and used as the tool's current folder alone; input, output and captures all lie
    // outside it, so anything found in it came from the tool.
    const fs::path folder = dir / "empty";
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const char* way : {"", "--via-driver "}) {
        SCOPED_TRACE(way);
        for (const char* format : {"I420", "RGB24"}) {
            const ToolRun r = Decode(input, std::string(way) + "--format " + format + " --pp 6",
                                     dir / "cut.out", folder);
            // Running out of data is reported on stderr but is no failure: the exit status stays 0
            // and a picture is still written.
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("frame 0: its data ran out"), std::string::npos) << r.err;
            EXPECT_FALSE(r.bytes.empty());
            // Checked after each run, so that the trace names the path that left a file.
            EXPECT_TRUE(fs::is_empty(folder));
        }
    }
    // The zeros put in for missing data must give the same picture on both paths, here with the
    // tool's default post-processing.
    const ToolRun library = Decode(input, "--format RGB24", dir / "library.out", folder);
    const ToolRun driver = Decode(input, "--via-driver --format RGB24", dir / "driver.out", folder);
    EXPECT_EQ(library.bytes, driver.bytes);
    EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace kz9test
