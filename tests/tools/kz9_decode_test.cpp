// The kz9 tool's decode command, its stream readers and its MD5.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "../../tools/kz9/md5.h"
#include "../../tools/kz9/stream_reader.h"
#include "support/picture.h"
#include "support/stream_writer.h"

namespace kz9test {
namespace {

namespace fs = std::filesystem;

TEST(Md5Test, KnownVectors) {
    struct Case {
        std::string input, digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // The padding just fits (55), just does not (56), and a whole extra block (64).
        {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
        {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
        {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
    };
    for (const Case& c : cases) {
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.input.data()),
                                             c.input.size());
        EXPECT_EQ(kz9tool::Md5Hex(bytes), c.digest) << '"' << c.input << '"';
    }
    // Fed in pieces or at once, the digest is the same.
    std::string text(1000, 'q');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    kz9tool::Md5 pieces;
    for (size_t at = 0; at < text.size(); at += 37) {
        pieces.Update({data + at, std::min<size_t>(37, text.size() - at)});
    }
    EXPECT_EQ(kz9tool::HexDigest(pieces.Finish()), kz9tool::Md5Hex({data, text.size()}));
}

std::vector<std::vector<uint8_t>> SampleFrames() {
    return {{1, 2, 3}, {}, {9}, std::vector<uint8_t>(300, 7)};
}

TEST(StreamReaderTest, WellFormedFiles) {
    const auto frames = SampleFrames();
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        const auto file = kind == 0   ? FramedFile(frames)
                          : kind == 1 ? AviFile(frames, 32, 32, true)
                                      : AviFile(frames, 32, 32, false);
        const auto got = kz9tool::ReadStreamFrames(file);
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.avi, kind != 0);
        ASSERT_EQ(got.frames.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(got.frames[i].size, frames[i].size());
            EXPECT_TRUE(std::equal(frames[i].begin(), frames[i].end(),
                                   file.begin() + got.frames[i].offset));
        }
    }
}

void PutLe32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) f[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

size_t Find(const std::vector<uint8_t>& f, const char* tag) {
    for (size_t i = 0; i + 4 <= f.size(); ++i) {
        if (std::equal(tag, tag + 4, f.begin() + i)) return i;
    }
    return f.size();
}

// Malformed files: the frames before the fault are kept and the error names the place.
TEST(StreamReaderTest, MalformedFiles) {
    const auto frames = SampleFrames();
    const auto framed = FramedFile(frames);
    const auto avi = AviFile(frames, 32, 32);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        size_t frames;
        const char* error;  // a piece of the message
    };
    std::vector<Case> cases;
    cases.push_back({"empty framed file", {}, 0, ""});
    cases.push_back({"short length", {5, 0}, 0, "stray bytes at offset 0"});
    {
        auto f = framed;
        f.resize(f.size() - 1);
        cases.push_back({"last frame cut", f, 3, "frame 3 at offset"});
    }
    {
        auto f = framed;
        PutLe32(f, 0, 0xFFFFFFFFu);
        cases.push_back({"huge length", f, 0, "claims 4294967295 bytes"});
    }
    cases.push_back({"RIFF only", {'R', 'I', 'F', 'F'}, 0, "not an AVI file"});
    {
        auto f = avi;
        f.resize(Find(avi, "movi") - 8);
        cases.push_back({"no movi list", f, 0, "no 'movi' list"});
    }
    {
        auto f = avi;
        f.resize(f.size() - 100);  // into the 300-byte frame: the RIFF size now overstates
        cases.push_back({"cut inside a frame", f, 3, "chunk '00dc' at offset"});
    }
    {
        auto f = avi;
        const size_t chunk = Find(avi, "00dc");
        PutLe32(f, chunk + 4, 0x7FFFFFFF);
        cases.push_back({"frame size beyond the file", f, 0, "claims 2147483647 bytes"});
    }
    {
        auto f = avi;
        PutLe32(f, 4, 2);
        cases.push_back({"tiny RIFF size", f, 0, "too small"});
    }
    {
        auto f = avi;
        const size_t movi = Find(avi, "movi");
        PutLe32(f, movi - 4, 0);  // a LIST too small to hold its type
        cases.push_back({"empty movi LIST", f, 0, "chunk 'movi' at offset"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = kz9tool::ReadStreamFrames(c.file);
        EXPECT_EQ(got.frames.size(), c.frames);
        EXPECT_NE(got.error.find(c.error), std::string::npos) << got.error;
        EXPECT_EQ(got.error.empty(), std::string(c.error).empty());
        for (const auto& fr : got.frames) EXPECT_LE(fr.offset + fr.size, c.file.size());
    }
    // Random damage never reads outside the file.
    std::mt19937 rng(1);
    for (int trial = 0; trial < 2000; ++trial) {
        auto f = trial % 2 ? avi : framed;
        for (int k = 0; k < 4; ++k) f[rng() % f.size()] = static_cast<uint8_t>(rng());
        f.resize(rng() % (f.size() + 1));
        const auto got = kz9tool::ReadStreamFrames(f);
        for (const auto& fr : got.frames) ASSERT_LE(fr.offset + fr.size, f.size());
    }
}

fs::path TempDir() {
    const char* env = std::getenv("KZ9_TEST_TMP");
    fs::path dir = env ? fs::path(env) : fs::temp_directory_path() / "kz9_tools_tests";
    fs::create_directories(dir);
    return dir;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct RunResult {
    int status;
    std::string out, err;
};

RunResult RunTool(const std::string& arguments) {
    const fs::path dir = TempDir();
    const std::string cmd = std::string(KZ9_TOOL) + " " + arguments + " >" +
                            (dir / "stdout").string() + " 2>" + (dir / "stderr").string();
    const int raw = std::system(cmd.c_str());
    auto text = [](const fs::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text(dir / "stdout"), text(dir / "stderr")};
}

// A 2x2-macroblock stream with a distinct picture per frame, and those pictures.
struct Sample {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<Picture> pictures;  // one per frame, repeats included
};

Sample MakeSample() {
    Sample s;
    StreamWriter writer;
    TestDecoder decoder;
    auto add = [&](const std::vector<uint8_t>& frame) {
        s.frames.push_back(frame);
        EXPECT_EQ(decoder.Decode(frame), 0);
        s.pictures.push_back(decoder.Shown());
    };
    FrameSpec key = KeyFrame(2, 2, 60);
    key.macroblocks[0].blocks[0] = DcBlock(-40);  // bottom left: the picture is asymmetric
    key.macroblocks[3].blocks[4] = DcBlock(30);
    add(writer.WriteFrame(key));
    FrameSpec inter = InterFrame(writer, kNewVectorLast, 60);
    for (auto& mb : inter.macroblocks) mb.vector = {8, -4};
    add(writer.WriteFrame(inter));
    add({});            // repeat
    add({0, 0, 0, 5});  // repeat
    return s;
}

std::vector<uint8_t> Concatenate(const std::vector<Picture>& pictures) {
    std::vector<uint8_t> out;
    for (const Picture& p : pictures) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

TEST(Kz9DecodeCommandTest, WritesYuvAndY4mFromEitherContainer) {
    const Sample s = MakeSample();
    // The first picture's top rows are the upper macroblocks: luma 128 there, darker at the
    // bottom left.
    ASSERT_EQ(s.pictures[0].At(0, 0, 0), 128);
    ASSERT_LT(s.pictures[0].At(0, 0, 31), 128);
    const fs::path dir = TempDir();
    for (int container = 0; container < 2; ++container) {
        SCOPED_TRACE(container ? "avi" : "framed");
        const fs::path input = dir / (container ? "sample.avi" : "sample.kz9");
        WriteFile(input, container ? AviFile(s.frames, 32, 32) : FramedFile(s.frames));
        const RunResult yuv =
            RunTool("decode " + input.string() + " -o " + (dir / "out.yuv").string() + " --md5");
        EXPECT_EQ(yuv.status, 0) << yuv.err;
        EXPECT_EQ(ReadFile(dir / "out.yuv"), Concatenate(s.pictures));
        std::string md5s;
        for (const Picture& p : s.pictures) md5s += Md5Hex(p.bytes) + "\n";
        EXPECT_EQ(yuv.out, md5s);

        const RunResult y4m =
            RunTool("decode " + input.string() + " -o " + (dir / "out.y4m").string());
        EXPECT_EQ(y4m.status, 0) << y4m.err;
        std::vector<uint8_t> expected;
        const std::string header = "YUV4MPEG2 W32 H32 F30:1 Ip A1:1 C420jpeg\n";
        expected.insert(expected.end(), header.begin(), header.end());
        for (const Picture& p : s.pictures) {
            const std::string frame = "FRAME\n";
            expected.insert(expected.end(), frame.begin(), frame.end());
            expected.insert(expected.end(), p.bytes.begin(), p.bytes.end());
        }
        EXPECT_EQ(ReadFile(dir / "out.y4m"), expected);
    }
}

TEST(Kz9DecodeCommandTest, RefusedFramesRepeatThePictureAndFailTheRun) {
    Sample s = MakeSample();
    std::vector<std::vector<uint8_t>> frames = s.frames;
    auto refused = frames[0];
    refused[1] = static_cast<uint8_t>((7 << 3) | (refused[1] & 7));  // version 7
    frames.insert(frames.begin() + 2, refused);
    std::vector<Picture> pictures = s.pictures;
    pictures.insert(pictures.begin() + 2, pictures[1]);
    const fs::path dir = TempDir();
    WriteFile(dir / "refused.kz9", FramedFile(frames));
    const RunResult r =
        RunTool("decode " + (dir / "refused.kz9").string() + " -o " + (dir / "r.yuv").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("frame 2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir / "r.yuv"), Concatenate(pictures));
}

TEST(Kz9DecodeCommandTest, UsageAndInputErrors) {
    const fs::path dir = TempDir();
    WriteFile(dir / "cut.kz9", {10, 0, 0, 0, 1, 2});
    struct Case {
        std::string args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"", 2, "usage: kz9 <command>"},
        {"frobnicate", 2, "unknown command 'frobnicate'"},
        {"help decode", 0, "usage: kz9 decode"},
        {"decode", 2, "an input and -o OUTPUT are required"},
        {"decode in.kz9 -o out.png", 2, "must end in .yuv or .y4m"},
        {"decode in.kz9 --bogus -o x.yuv", 2, "unknown option '--bogus'"},
        {"decode " + (dir / "missing.kz9").string() + " -o " + (dir / "m.yuv").string(), 2,
         "cannot open for reading"},
        {"decode " + (dir / "cut.kz9").string() + " -o " + (dir / "c.yuv").string(), 2,
         "claims 10 bytes, only 2 remain"},
        {"decode " + (dir / "cut.kz9").string() + " -o " + (dir / "no/such/dir.yuv").string(), 2,
         "cannot open for writing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = RunTool(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace kz9test
