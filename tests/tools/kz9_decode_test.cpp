// The kz9 tool's decode command, its stream readers and its MD5.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

#include <png.h>

#include "../../tools/kz9/md5.h"
#include "../../tools/kz9/stream_reader.h"
#include "convert/converter_registry.h"
#include "convert/output_surface.h"
#include "convert/pixel_kind.h"
#include "driver/load_init.h"
#include "platform/registry.h"
#include "platform/vfw_types.h"
#include "settings/codec_settings.h"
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

// ---- AVI files put together chunk by chunk -------------------------------------------------

using Bytes = std::vector<uint8_t>;

Bytes Le32Bytes(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

Bytes Chunk(const char* tag, const Bytes& body) {
    Bytes out(tag, tag + 4);
    const Bytes size = Le32Bytes(static_cast<uint32_t>(body.size()));
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() & 1) out.push_back(0);
    return out;
}

Bytes List(const char* tag, const char* type, const std::vector<Bytes>& parts) {
    Bytes body(type, type + 4);
    for (const Bytes& p : parts) body.insert(body.end(), p.begin(), p.end());
    return Chunk(tag, body);
}

uint32_t FourCC(const char* s) {
    return kz9::MakeFourCC(s[0], s[1], s[2], s[3]);
}

// A "strl" list: a stream header of the given type and handler, then a format whose
// compression word (a bitmap header's, at offset 16) is given.
Bytes StreamList(const char* type, uint32_t handler, uint32_t compression) {
    Bytes strh(type, type + 4);
    const Bytes h = Le32Bytes(handler);
    strh.insert(strh.end(), h.begin(), h.end());
    strh.resize(56, 0);
    Bytes strf = Le32Bytes(40);
    strf.resize(16, 0);
    const Bytes c = Le32Bytes(compression);
    strf.insert(strf.end(), c.begin(), c.end());
    strf.resize(40, 0);
    return List("LIST", "strl", {Chunk("strh", strh), Chunk("strf", strf)});
}

Bytes AviOf(const std::vector<Bytes>& streamLists, const std::vector<Bytes>& moviChunks) {
    std::vector<Bytes> header = {Chunk("avih", Bytes(56, 0))};
    header.insert(header.end(), streamLists.begin(), streamLists.end());
    return List("RIFF", "AVI ", {List("LIST", "hdrl", header), List("LIST", "movi", moviChunks)});
}

std::vector<Bytes> FrameChunks(const char* tag, const std::vector<Bytes>& frames) {
    std::vector<Bytes> chunks;
    for (const Bytes& f : frames) chunks.push_back(Chunk(tag, f));
    return chunks;
}

// One damaged chunk inside a header list whose own size is sound costs only the rest of that
// list: the walk goes on to movi, keeps every frame, and says what it passed over.
TEST(StreamReaderTest, DamagedHeaderChunksAreSkipped) {
    const auto frames = SampleFrames();
    const auto avi = AviFile(frames, 32, 32);
    struct Case {
        const char* name;
        const char* tag;   // the chunk whose size is damaged
        uint32_t size;     // its new size
        const char* note;  // a piece of what is said about it
    };
    const Case cases[] = {
        {"bogus strh size", "strh", 0x7FFFFFF0u, "chunk 'strh' at offset"},
        {"strh beyond its list", "strh", 200, "to the end of list 'strl'"},
        {"empty strf", "strf", 0, "chunk 'strf' at offset"},
        {"bogus avih size", "avih", 0xFFFFFFFFu, "to the end of list 'hdrl'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = avi;
        PutLe32(f, Find(avi, c.tag) + 4, c.size);
        const auto got = kz9tool::ReadStreamFrames(f);
        EXPECT_EQ(got.error, "");
        EXPECT_FALSE(got.foreign);
        ASSERT_EQ(got.frames.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_TRUE(std::equal(frames[i].begin(), frames[i].end(),
                                   f.begin() + static_cast<ptrdiff_t>(got.frames[i].offset)));
        }
        ASSERT_FALSE(got.skipped.empty());
        std::string notes;
        for (const std::string& n : got.skipped) notes += n + "\n";
        EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
    }
    EXPECT_TRUE(kz9tool::ReadStreamFrames(avi).skipped.empty());
}

// The stream's handler and format say which codec its frames are for: a file of another codec
// is refused by name, without frames; KZ9 in either letter case, or named by the format alone,
// is read.
TEST(StreamReaderTest, VideoOfAnotherCodecIsRefusedByName) {
    const std::vector<Bytes> frames = {{1, 2, 3}, {4, 5}};
    const auto video = FrameChunks("00dc", frames);
    struct Case {
        const char* name;
        Bytes file;
        const char* refusal;  // empty: read
    };
    Bytes lostFormat = AviOf({StreamList("vids", FourCC("H264"), FourCC("H264"))}, video);
    PutLe32(lostFormat, Find(lostFormat, "strf") + 4, 0);
    const Case cases[] = {
        {"another codec", AviOf({StreamList("vids", FourCC("XVID"), FourCC("XVID"))}, video),
         "video stream 0 is 'XVID', not KZ9"},
        {"format disagrees with the handler",
         AviOf({StreamList("vids", FourCC("KZ90"), FourCC("MJPG"))}, video),
         "video stream 0 is 'MJPG' (handler 'KZ90'), not KZ9"},
        {"uncompressed", AviOf({StreamList("vids", 0, 0)}, video), "uncompressed RGB"},
        {"format lost, handler decides", lostFormat, "video stream 0 is 'H264'"},
        {"no video stream", AviOf({StreamList("auds", 1, 1)}, FrameChunks("00wb", frames)),
         "no video stream"},
        {"KZ90", AviOf({StreamList("vids", FourCC("KZ90"), FourCC("KZ90"))}, video), ""},
        {"lower case", AviOf({StreamList("vids", FourCC("kz91"), FourCC("kz91"))}, video), ""},
        {"format decides over the handler",
         AviOf({StreamList("vids", FourCC("xvid"), FourCC("KZ91"))}, video), ""},
        {"no handler", AviOf({StreamList("vids", 0, FourCC("KZ90"))}, video), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = kz9tool::ReadStreamFrames(c.file);
        const bool refused = *c.refusal != '\0';
        EXPECT_EQ(got.foreign, refused);
        if (refused) {
            EXPECT_NE(got.error.find(c.refusal), std::string::npos) << got.error;
            EXPECT_TRUE(got.frames.empty());
        } else {
            EXPECT_EQ(got.error, "");
            EXPECT_EQ(got.frames.size(), frames.size());
        }
    }
}

// The frames are the chunks of the video stream, whichever number it has.
TEST(StreamReaderTest, FramesComeFromTheVideoStream) {
    const Bytes file =
        AviOf({StreamList("auds", 1, 1), StreamList("vids", FourCC("KZ90"), FourCC("KZ90"))},
              {Chunk("00wb", {9, 9}), Chunk("01dc", {1, 2, 3}), Chunk("00wb", {9}),
               Chunk("00dc", {7}), Chunk("01dc", {4, 5})});
    const auto got = kz9tool::ReadStreamFrames(file);
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(got.frames.size(), 2u);
    EXPECT_EQ(got.frames[0].size, 3u);
    EXPECT_EQ(file[got.frames[0].offset], 1);
    EXPECT_EQ(got.frames[1].size, 2u);
    EXPECT_EQ(file[got.frames[1].offset], 4);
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

// environment: assignments placed before the command, e.g. "HOME=/x ".
RunResult RunTool(const std::string& arguments, const std::string& environment = "") {
    const fs::path dir = TempDir();
    const std::string cmd = environment + std::string(KZ9_TOOL) + " " + arguments + " >" +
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

Sample MakeSample(int quantizer = 60) {
    Sample s;
    StreamWriter writer;
    TestDecoder decoder;
    auto add = [&](const std::vector<uint8_t>& frame) {
        s.frames.push_back(frame);
        EXPECT_EQ(decoder.Decode(frame), 0);
        s.pictures.push_back(decoder.Shown());
    };
    FrameSpec key = KeyFrame(2, 2, quantizer);
    key.macroblocks[0].blocks[0] = DcBlock(-40);  // bottom left: the picture is asymmetric
    key.macroblocks[3].blocks[4] = DcBlock(30);
    add(writer.WriteFrame(key));
    FrameSpec inter = InterFrame(writer, kNewVectorLast, quantizer);
    for (auto& mb : inter.macroblocks) mb.vector = {8, -4};
    add(writer.WriteFrame(inter));
    add({});            // repeat
    add({0, 0, 0, 5});  // repeat
    return s;
}

// A frame the decoder refuses: a key frame of an unknown version.
std::vector<uint8_t> RefusedFrame(const Sample& s) {
    auto refused = s.frames[0];
    refused[1] = static_cast<uint8_t>((7 << 3) | (refused[1] & 7));
    return refused;
}

std::vector<uint8_t> Concatenate(const std::vector<std::vector<uint8_t>>& pieces) {
    std::vector<uint8_t> out;
    for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> Concatenate(const std::vector<Picture>& pictures) {
    std::vector<std::vector<uint8_t>> pieces;
    for (const Picture& p : pictures) pieces.push_back(p.bytes);
    return Concatenate(pieces);
}

std::string Md5Lines(const std::vector<std::vector<uint8_t>>& pieces) {
    std::string lines;
    for (const auto& p : pieces) lines += Md5Hex(p) + "\n";
    return lines;
}

std::string Md5Lines(const std::vector<Picture>& pictures) {
    std::string lines;
    for (const Picture& p : pictures) lines += Md5Hex(p.bytes) + "\n";
    return lines;
}

// The host output formats of the command, and how a picture looks in each.
struct HostFormat {
    const char* name;
    int32_t kind;
    int bits;
    bool rgb;
};

constexpr HostFormat kHostFormats[] = {
    {"I420", kz9::kPixelKindI420, 12, false},    {"YV12", kz9::kPixelKindYv12, 12, false},
    {"YUY2", kz9::kPixelKindYuy2, 16, false},    {"UYVY", kz9::kPixelKindUyvy, 16, false},
    {"RGB24", kz9::kPixelKindRgb24, 24, true},   {"RGB32", kz9::kPixelKindRgb32, 32, true},
    {"RGB555", kz9::kPixelKindRgb555, 16, true}, {"RGB565", kz9::kPixelKindRgb565, 16, true},
};

size_t RowBytes(const HostFormat& f, int width) {
    const size_t row = static_cast<size_t>(f.bits / 8) * width;
    return f.rgb ? (row + 3) / 4 * 4 : row;
}

// The host buffer the driver should fill for a decoded picture: planar copies written here,
// packed and RGB layouts by the converter this process has registered for the kind (the tool
// runs on the same processor and gets the same one). RGB is bottom-up unless topDown.
std::vector<uint8_t> HostPicture(const Picture& p, const HostFormat& f, bool topDown = false) {
    const size_t luma = static_cast<size_t>(p.width) * p.height;
    const size_t chroma = luma / 4;
    if (f.kind == kz9::kPixelKindI420) return p.bytes;
    if (f.kind == kz9::kPixelKindYv12) {
        std::vector<uint8_t> out(p.bytes.begin(), p.bytes.begin() + luma);
        out.insert(out.end(), p.bytes.begin() + luma + chroma, p.bytes.end());
        out.insert(out.end(), p.bytes.begin() + luma, p.bytes.begin() + luma + chroma);
        return out;
    }
    const size_t rowBytes = RowBytes(f, p.width);
    std::vector<uint8_t> out(rowBytes * p.height, 0);
    // Top rows first through negative strides: the converter steps down by subtracting them.
    kz9::ConverterPicture source;
    source.lumaWidth = p.width;
    source.lumaHeight = p.height;
    source.lumaStride = -p.width;
    source.chromaWidth = p.width / 2;
    source.chromaHeight = p.height / 2;
    source.chromaStride = -(p.width / 2);
    source.lumaPlane = p.bytes.data();
    source.cbPlane = p.bytes.data() + p.Offset(1);
    source.crPlane = p.bytes.data() + p.Offset(2);
    const bool bottomUp = f.rgb && !topDown;
    uint8_t* start = out.data() + (bottomUp ? (p.height - 1) * rowBytes : 0);
    const auto pitch = static_cast<int32_t>(bottomUp ? -rowBytes : rowBytes);
    kz9::OutputSurface surface;
    kz9::InitSurface(surface, start, f.kind, pitch, p.height);
    const kz9::ConverterEntry entry = kz9::FindConverter(surface, kz9::kPixelKindPlanar420);
    EXPECT_NE(entry.convert, nullptr) << f.name;
    if (entry.convert != nullptr) entry.convert(start, pitch, source);
    return out;
}

std::vector<std::vector<uint8_t>> HostPictures(const std::vector<Picture>& pictures,
                                               const HostFormat& f, bool topDown = false) {
    std::vector<std::vector<uint8_t>> out;
    for (const Picture& p : pictures) out.push_back(HostPicture(p, f, topDown));
    return out;
}

std::vector<uint8_t> Y4mFile(int width, int height, const std::vector<Picture>& pictures) {
    std::string text = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                       " F30:1 Ip A1:1 C420jpeg\n";
    std::vector<uint8_t> out(text.begin(), text.end());
    for (const Picture& p : pictures) {
        const std::string frame = "FRAME\n";
        out.insert(out.end(), frame.begin(), frame.end());
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    }
    return out;
}

class Kz9DecodeCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kz9::EnsureLibraryInitialised();  // the converters of HostPicture
        dir_ = TempDir();
        sample_ = MakeSample();
        input_ = dir_ / "sample.kz9";
        WriteFile(input_, FramedFile(sample_.frames));
    }
    [[nodiscard]] std::string Decode(const std::string& options, const std::string& output) const {
        return "decode " + input_.string() + " " + options + " -o " + (dir_ / output).string();
    }

    fs::path dir_;
    Sample sample_;
    fs::path input_;
};

TEST_F(Kz9DecodeCommandTest, WritesYuvAndY4mFromEitherContainer) {
    const Sample& s = sample_;
    // The first picture's top rows are the upper macroblocks: luma 128 there, darker at the
    // bottom left.
    ASSERT_EQ(s.pictures[0].At(0, 0, 0), 128);
    ASSERT_LT(s.pictures[0].At(0, 0, 31), 128);
    for (int container = 0; container < 2; ++container) {
        SCOPED_TRACE(container ? "avi" : "framed");
        const fs::path input = dir_ / (container ? "sample.avi" : "sample.kz9");
        WriteFile(input, container ? AviFile(s.frames, 32, 32) : FramedFile(s.frames));
        const std::string decode = "decode " + input.string() + " --pp 0 -o ";
        const RunResult yuv = RunTool(decode + (dir_ / "out.yuv").string() + " --md5");
        EXPECT_EQ(yuv.status, 0) << yuv.err;
        EXPECT_EQ(ReadFile(dir_ / "out.yuv"), Concatenate(s.pictures));
        EXPECT_EQ(yuv.out, Md5Lines(s.pictures));

        const RunResult y4m = RunTool(decode + (dir_ / "out.y4m").string());
        EXPECT_EQ(y4m.status, 0) << y4m.err;
        EXPECT_EQ(ReadFile(dir_ / "out.y4m"), Y4mFile(32, 32, s.pictures));
        // YV12 buffers are written in Y4M's plane order.
        const RunResult yv12 = RunTool(decode + (dir_ / "yv12.y4m").string() + " --format YV12");
        EXPECT_EQ(yv12.status, 0) << yv12.err;
        EXPECT_EQ(ReadFile(dir_ / "yv12.y4m"), Y4mFile(32, 32, s.pictures));
    }
}

// --size coded writes every picture at its own coded size, one after another, with no
// scaling: a stream whose key frames change size (one shown at twice its coded width) can be
// checked frame by frame. Y4M, which has one size, refuses the change by name.
TEST_F(Kz9DecodeCommandTest, CodedSizeFollowsEveryKeyFrame) {
    StreamWriter writer;
    TestDecoder reference;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<Picture> coded;
    for (const auto& [cols, rows, displayCols] :
         {std::tuple{2, 2, 2}, std::tuple{1, 1, 2}, std::tuple{3, 1, 3}}) {
        FrameSpec key = KeyFrame(cols, rows, 50);
        key.displayCols = displayCols;
        key.displayRows = rows;
        key.macroblocks[0].blocks[0] = DcBlock(-30 + 10 * cols);
        frames.push_back(writer.WriteFrame(key));
        ASSERT_EQ(reference.Decode(frames.back()), 0);
        coded.push_back(reference.Shown());  // the decoded frame, at its coded size
    }
    const fs::path input = dir_ / "sizes.kz9";
    WriteFile(input, FramedFile(frames));
    const std::string decode = "decode " + input.string() + " --pp 0 --size coded -o ";
    const RunResult raw = RunTool(decode + (dir_ / "coded.yuv").string() + " --md5");
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(ReadFile(dir_ / "coded.yuv"), Concatenate(coded));
    EXPECT_EQ(raw.out, Md5Lines(coded));
    EXPECT_EQ(coded[1].width, 16);  // shown at 32 wide, written as coded

    const RunResult y4m = RunTool(decode + (dir_ / "coded.y4m").string());
    EXPECT_EQ(y4m.status, 2);
    EXPECT_NE(y4m.err.find("frame 1 is coded at 16x16, the stream began at 32x32"),
              std::string::npos)
        << y4m.err;
    const RunResult driver = RunTool(decode + (dir_ / "x.yuv").string() + " --via-driver");
    EXPECT_NE(driver.status, 0);
    EXPECT_NE(driver.err.find("--size coded needs the library"), std::string::npos);
}

// Every host format, written raw whatever the extension, equals the picture put through the
// converter; --md5 then hashes the written bytes of each picture.
TEST_F(Kz9DecodeCommandTest, WritesEveryHostFormat) {
    const Picture& first = sample_.pictures[0];
    for (const HostFormat& f : kHostFormats) {
        SCOPED_TRACE(f.name);
        const auto expected = HostPictures(sample_.pictures, f);
        const RunResult r =
            RunTool(Decode("--pp 0 --md5 --format " + std::string(f.name), "o.bin"));
        EXPECT_EQ(r.status, 0) << r.err;
        const auto written = ReadFile(dir_ / "o.bin");
        const size_t pictureBytes = f.bits == 12 ? 32 * 32 * 3 / 2 : RowBytes(f, 32) * 32;
        EXPECT_EQ(written.size(), pictureBytes * sample_.pictures.size());
        EXPECT_EQ(written, Concatenate(expected));
        EXPECT_EQ(r.out, Md5Lines(expected));
    }
    // Independent of the converters: byte order of the packed layouts at the top-left pixels
    // (chroma is flat there), and YV12's plane order.
    const auto yuy2 = HostPicture(first, kHostFormats[2]);
    const auto uyvy = HostPicture(first, kHostFormats[3]);
    const auto yv12 = HostPicture(first, kHostFormats[1]);
    const std::array<uint8_t, 4> packed = {first.At(0, 0, 0), first.At(1, 0, 0), first.At(0, 1, 0),
                                           first.At(2, 0, 0)};
    EXPECT_TRUE(std::equal(packed.begin(), packed.end(), yuy2.begin()));
    const std::array<uint8_t, 4> swapped = {packed[1], packed[0], packed[3], packed[2]};
    EXPECT_TRUE(std::equal(swapped.begin(), swapped.end(), uyvy.begin()));
    EXPECT_EQ(yv12[32 * 32], first.At(2, 0, 0));
    EXPECT_EQ(yv12[32 * 32 + 16 * 16], first.At(1, 0, 0));
}

// RGB is bottom-up as a bitmap is, unless --top-down asks for the rows the other way round;
// YUV layouts are top-down either way.
TEST_F(Kz9DecodeCommandTest, RgbRowOrder) {
    const RunResult bottomUp = RunTool(Decode("--pp 0 --format RGB24", "up.rgb"));
    const RunResult topDown = RunTool(Decode("--pp 0 --format RGB24 --top-down", "down.rgb"));
    ASSERT_EQ(bottomUp.status, 0) << bottomUp.err;
    ASSERT_EQ(topDown.status, 0) << topDown.err;
    const auto up = ReadFile(dir_ / "up.rgb");
    const auto down = ReadFile(dir_ / "down.rgb");
    const size_t rowBytes = 96;
    const size_t pictureBytes = rowBytes * 32;
    ASSERT_EQ(up.size(), pictureBytes * 4);
    ASSERT_EQ(down.size(), up.size());
    // The first stored row of the bottom-up picture is the dark bottom-left corner.
    EXPECT_LT(up[0], up[31 * rowBytes]);
    for (size_t row = 0; row < 32; ++row) {
        EXPECT_TRUE(std::equal(up.begin() + row * rowBytes, up.begin() + (row + 1) * rowBytes,
                               down.begin() + (31 - row) * rowBytes))
            << row;
    }
    EXPECT_EQ(down, Concatenate(HostPictures(sample_.pictures, kHostFormats[4], true)));
    // A host picture narrower than the coded one shows its left part, and the padding that
    // ends each of its rows stays zero.
    const RunResult narrow = RunTool(Decode("--pp 0 --format RGB24 --size 30x32", "narrow.rgb"));
    ASSERT_EQ(narrow.status, 0) << narrow.err;
    const auto cropped = ReadFile(dir_ / "narrow.rgb");
    ASSERT_EQ(cropped.size(), 92u * 32 * 4);
    for (size_t row = 0; row < 32 * 4; ++row) {
        const auto line = cropped.begin() + row * 92;
        EXPECT_TRUE(std::equal(line, line + 90, up.begin() + row * rowBytes)) << row;
        EXPECT_EQ(line[90], 0) << row;
        EXPECT_EQ(line[91], 0) << row;
    }
    const RunResult yuy2 = RunTool(Decode("--pp 0 --format YUY2 --top-down", "down.yuy2"));
    EXPECT_EQ(yuy2.status, 0) << yuy2.err;
    EXPECT_EQ(ReadFile(dir_ / "down.yuy2"),
              Concatenate(HostPictures(sample_.pictures, kHostFormats[2])));
}

// A coarsely quantised stream gives the post-processor block edges to work on; every level
// gives the same output run after run, the default is level 6, and level 6 is not a copy. The
// load-adapted level 9 is the driver's alone.
TEST_F(Kz9DecodeCommandTest, PostProcessingIsReproducibleAndFollowsTheOptions) {
    const Sample coarse = MakeSample(4);
    WriteFile(input_, FramedFile(coarse.frames));
    std::map<int, std::string> md5s;
    for (int level : {0, 1, 3, 4, 5, 6, 8, 9}) {
        SCOPED_TRACE(level);
        const std::string options =
            std::string(level > 8 ? "--via-driver " : "") + "--md5 --pp " + std::to_string(level);
        const RunResult once = RunTool(Decode(options, "pp1.yuv"));
        const RunResult again = RunTool(Decode(options, "pp2.yuv"));
        EXPECT_EQ(once.status, 0) << once.err;
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(std::count(once.out.begin(), once.out.end(), '\n'), 4);
        EXPECT_EQ(once.out, again.out);
        EXPECT_EQ(ReadFile(dir_ / "pp1.yuv"), ReadFile(dir_ / "pp2.yuv"));
        md5s[level] = once.out;
    }
    EXPECT_EQ(md5s[0], Md5Lines(coarse.pictures));
    EXPECT_NE(md5s[6], md5s[0]);
    const RunResult byDefault = RunTool(Decode("--md5", "default.yuv"));
    EXPECT_EQ(byDefault.status, 0) << byDefault.err;
    EXPECT_EQ(byDefault.out, md5s[6]);
    // The clamps reach the decoder too: a black clamp lifts the dark corner.
    ASSERT_LT(coarse.pictures[0].At(0, 0, 31), 100);
    const RunResult clamped = RunTool(Decode("--pp 0 --black 100", "black.yuv"));
    EXPECT_EQ(clamped.status, 0) << clamped.err;
    const auto black = ReadFile(dir_ / "black.yuv");
    ASSERT_EQ(black.size(), 4u * 32 * 32 * 3 / 2);
    for (size_t n = 0; n < 4; ++n) {
        const auto luma = black.begin() + n * 32 * 32 * 3 / 2;
        EXPECT_EQ(*std::min_element(luma, luma + 32 * 32), 100) << n;
    }
}

// A refused frame is reported with its place (and, through the library, its reason; through the
// driver it is the frame that draws nothing although the decompress message succeeds), the last
// picture is written again and the run fails at the end. Before the first picture there is
// nothing to write.
TEST_F(Kz9DecodeCommandTest, RefusedFramesRepeatThePictureAndFailTheRun) {
    const Sample& s = sample_;
    const auto refused = RefusedFrame(s);
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> frames;
        std::vector<Picture> pictures;  // as written
        std::vector<const char*> messages;
    };
    const Case cases[] = {
        {"refused in the middle",
         {s.frames[0], s.frames[1], refused, s.frames[2]},
         {s.pictures[0], s.pictures[1], s.pictures[1], s.pictures[1]},
         {"frame 2: refused (offset ", "; the last picture is repeated"}},
        {"refused and repeated before the first picture",
         {refused, {}, s.frames[0], refused},
         {s.pictures[0], s.pictures[0]},
         {"frame 0: refused (offset 4, ", "frame 1: no picture decoded yet", "frame 3: refused"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(input_, FramedFile(c.frames));
        for (const char* way : {"", "--via-driver "}) {
            for (const HostFormat& f : {kHostFormats[0], kHostFormats[4]}) {
                SCOPED_TRACE(std::string(way) + f.name);
                const RunResult r =
                    RunTool(Decode(std::string(way) + "--pp 0 --md5 --format " + f.name, "r.out"));
                EXPECT_EQ(r.status, 1);
                for (const char* m : c.messages)
                    EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
                // Only the library says why.
                EXPECT_EQ(r.err.find("): unknown bitstream version") != std::string::npos,
                          *way == '\0')
                    << r.err;
                const auto expected = HostPictures(c.pictures, f);
                EXPECT_EQ(ReadFile(dir_ / "r.out"), Concatenate(expected));
                EXPECT_EQ(r.out, Md5Lines(expected));
            }
        }
    }
    // Repeat frames are no refusals.
    WriteFile(input_, FramedFile(s.frames));
    const RunResult repeats = RunTool(Decode("--pp 0 -q", "clean.yuv"));
    EXPECT_EQ(repeats.status, 0) << repeats.err;
    EXPECT_EQ(repeats.err, "");
}

// The images the tool writes, read back with libpng: 8-bit RGB, top row first; false if the
// file is no readable PNG.
bool ReadPng(const fs::path& path, int& width, int& height, std::vector<uint8_t>& rgb) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return false;
    image.format = PNG_FORMAT_RGB;
    rgb.assign(PNG_IMAGE_SIZE(image), 0);
    const bool ok = png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) != 0;
    png_image_free(&image);
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return ok;
}

// The 24-bit host buffer (bottom-up BGR, rows padded) as top-down RGB.
std::vector<uint8_t> TopDownRgb(const std::vector<uint8_t>& bgr, int width, int height) {
    const size_t rowBytes = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
    std::vector<uint8_t> out;
    for (int row = height - 1; row >= 0; --row) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* pixel = bgr.data() + row * rowBytes + 3 * static_cast<size_t>(x);
            out.insert(out.end(), {pixel[2], pixel[1], pixel[0]});
        }
    }
    return out;
}

TEST_F(Kz9DecodeCommandTest, PngImagesShowTheRgb24Pictures) {
    const fs::path prefix = dir_ / "img";
    // Listed frames only, next to an output of another format.
    const RunResult listed =
        RunTool(Decode("--format YUY2 --png 1,3 --png-prefix " + prefix.string(), "x.yuy2"));
    ASSERT_EQ(listed.status, 0) << listed.err;
    // A frame beyond the stream is an error, not a silent success.
    const RunResult beyond = RunTool(Decode("--png 1,9 --png-prefix " + prefix.string(), "y.yuv"));
    EXPECT_EQ(beyond.status, 2);
    EXPECT_NE(beyond.err.find("--png frame 9 is beyond the stream, which has 4 frames"),
              std::string::npos)
        << beyond.err;
    const RunResult rgb24 = RunTool(Decode("--format RGB24", "x.rgb"));
    ASSERT_EQ(rgb24.status, 0) << rgb24.err;
    const auto rgb = ReadFile(dir_ / "x.rgb");
    const size_t pictureBytes = 96 * 32;
    ASSERT_EQ(rgb.size(), 4 * pictureBytes);
    for (int frame : {0, 1, 2, 3}) {
        SCOPED_TRACE(frame);
        char name[32];
        std::snprintf(name, sizeof name, "img-%06d.png", frame);
        const fs::path path = dir_ / name;
        EXPECT_EQ(fs::exists(path), frame == 1 || frame == 3);
        if (!fs::exists(path)) continue;
        int width = 0, height = 0;
        std::vector<uint8_t> image;
        ASSERT_TRUE(ReadPng(path, width, height, image));
        EXPECT_EQ(width, 32);
        EXPECT_EQ(height, 32);
        const std::vector<uint8_t> host(rgb.begin() + frame * pictureBytes,
                                        rgb.begin() + (frame + 1) * pictureBytes);
        EXPECT_EQ(image, TopDownRgb(host, 32, 32));
        fs::remove(path);
    }
    // Every frame, and no other output; frames with nothing to show yet get no image.
    WriteFile(input_, FramedFile({RefusedFrame(sample_), sample_.frames[0], {}}));
    const RunResult all =
        RunTool("decode " + input_.string() + " --png all --png-prefix " + prefix.string());
    EXPECT_EQ(all.status, 1);
    EXPECT_NE(all.err.find("frame 0: refused"), std::string::npos) << all.err;
    EXPECT_FALSE(fs::exists(dir_ / "img-000000.png"));
    EXPECT_TRUE(fs::exists(dir_ / "img-000001.png"));
    EXPECT_TRUE(fs::exists(dir_ / "img-000002.png"));
}

// The decoder settings come from the command line only, either way: neither the store that
// KZ9_REGISTRY names nor the user's own store is read or written, and the driver's private one
// is removed.
TEST_F(Kz9DecodeCommandTest, IgnoresTheUsersRegistry) {
    const fs::path users = dir_ / "user-registry";
    const fs::path home = dir_ / "home";
    const fs::path tmp = dir_ / "tmp";
    fs::create_directories(home / ".config" / "kz9");
    fs::create_directories(dir_ / "xdg" / "kz9");
    fs::create_directories(tmp);
    {
        const char* old = std::getenv("KZ9_REGISTRY");
        const std::string saved = old != nullptr ? old : "";
        ::setenv("KZ9_REGISTRY", users.c_str(), 1);
        kz9::RegistryKey key = kz9::RegistryKey::Create(kz9::kRegistryKeyKZ90);
        ASSERT_TRUE(key.IsOpen());
        const std::pair<const char*, const char*> values[] = {
            {kz9::kValueSimulatedLossPercentage, "100"},
            {kz9::kValuePostProcessingLevel, "9"},
            {kz9::kValueBlackClamp, "200"},
            {kz9::kValueWhiteClamp, "20"},
            {kz9::kValueWhiteDots, "1"},
            {kz9::kValueCpuFree, "50"},
        };
        for (const auto& [name, text] : values) {
            ASSERT_EQ(key.SetString(name, text), kz9::RegistryStatus::kOk);
        }
        key.Close();
        if (old != nullptr) {
            ::setenv("KZ9_REGISTRY", saved.c_str(), 1);
        } else {
            ::unsetenv("KZ9_REGISTRY");
        }
    }
    const auto store = ReadFile(users);
    ASSERT_FALSE(store.empty());
    WriteFile(home / ".config" / "kz9" / "registry", store);
    WriteFile(dir_ / "xdg" / "kz9" / "registry", store);
    const std::string environment = "KZ9_REGISTRY=" + users.string() + " HOME=" + home.string() +
                                    " XDG_CONFIG_HOME=" + (dir_ / "xdg").string() +
                                    " TMPDIR=" + tmp.string() + " ";
    // The driver reads the registry when it opens: it must get a store of its own.
    for (const char* way : {"", "--via-driver "}) {
        SCOPED_TRACE(way);
        const RunResult r =
            RunTool(Decode(std::string(way) + "--pp 0 --md5", "reg.yuv"), environment);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(dir_ / "reg.yuv"), Concatenate(sample_.pictures));
        EXPECT_EQ(ReadFile(users), store);
        EXPECT_EQ(ReadFile(home / ".config" / "kz9" / "registry"), store);
        EXPECT_EQ(ReadFile(dir_ / "xdg" / "kz9" / "registry"), store);
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// A damaged header chunk costs nothing but a note; a file of another codec is refused by name
// instead of having every frame reported as refused.
TEST_F(Kz9DecodeCommandTest, AviHeadersDamagedOrOfAnotherCodec) {
    const auto avi = AviFile(sample_.frames, 32, 32);
    auto damaged = avi;
    PutLe32(damaged, Find(avi, "strh") + 4, 0x7FFFFFF0u);
    WriteFile(dir_ / "damaged.avi", damaged);
    const RunResult r = RunTool("decode " + (dir_ / "damaged.avi").string() + " --pp 0 -o " +
                                (dir_ / "damaged.yuv").string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("chunk 'strh' at offset"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "damaged.yuv"), Concatenate(sample_.pictures));

    auto foreign = avi;
    for (size_t at = Find(foreign, "KZ90"); at < foreign.size(); at = Find(foreign, "KZ90"))
        std::copy_n("XVID", 4, foreign.begin() + static_cast<ptrdiff_t>(at));
    WriteFile(dir_ / "foreign.avi", foreign);
    const RunResult x = RunTool("decode " + (dir_ / "foreign.avi").string() + " -o " +
                                (dir_ / "foreign.yuv").string() + " --size 32x32");
    EXPECT_EQ(x.status, 2);
    EXPECT_NE(x.err.find("video stream 0 is 'XVID', not KZ9"), std::string::npos) << x.err;
    EXPECT_EQ(x.err.find("refused"), std::string::npos) << x.err;
    EXPECT_FALSE(fs::exists(dir_ / "foreign.yuv"));
}

TEST_F(Kz9DecodeCommandTest, UsageAndInputErrors) {
    const fs::path& dir = dir_;
    const std::string in = input_.string();
    const std::string out = " -o " + (dir / "u.yuv").string();
    WriteFile(dir / "cut.kz9", {10, 0, 0, 0, 1, 2});
    struct Case {
        std::string args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"", 2, "no command given; see 'kz9 help'"},
        {"frobnicate", 2, "unknown command 'frobnicate'; see 'kz9 help'"},
        {"help decode", 0, "usage: kz9 decode"},
        {"decode", 2, "no input given; see 'kz9 help decode'"},
        {"decode " + in, 2, "an output is required: -o OUTPUT, --md5 or --png FRAMES"},
        {"decode " + in + " --bogus" + out, 2, "unknown option '--bogus'"},
        {"decode " + in + " " + in + out, 2, "more than one input"},
        {"decode " + in + " -o", 2, "missing the value of '-o'"},
        {"decode " + in + out + " --format NV12", 2,
         "unknown output format 'NV12'; see 'kz9 help decode'"},
        {"decode " + in + out + " --pp 300", 2, "post-processing level must be 0..299"},
        {"decode " + in + out + " --pp six", 2, "post-processing level must be 0..299"},
        {"decode " + in + out + " --pp 9", 2, "levels above 8 (load adaptation, overlays) need"},
        {"decode " + in + out + " --black 256", 2, "black clamp must be 0..255"},
        {"decode " + in + out + " --white -1", 2, "white clamp must be 0..255"},
        {"decode " + in + out + " --size 0x16", 2, "size must be WxH"},
        {"decode " + in + out + " --size 32", 2, "size must be WxH"},
        {"decode " + in + out + " --png 1,,2 --png-prefix p", 2, "frames must be 'all'"},
        {"decode " + in + out + " --png 1", 2, "--png needs --png-prefix"},
        {"decode " + in + " -o " + (dir / "u.y4m").string() + " --format RGB24", 2,
         "Y4M output needs --format I420 or YV12"},
        {"decode " + (dir / "missing.kz9").string() + out, 2,
         "missing.kz9: No such file or directory"},
        {"decode " + dir.string() + out, 2, ": Is a directory"},
        {"decode " + (dir / "cut.kz9").string() + out, 2, "claims 10 bytes, only 2 remain"},
        {"decode " + in + " -o " + (dir / "no/such/dir.yuv").string(), 2,
         "dir.yuv: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = RunTool(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // No frame decodes: the size is unknown, and with it given, every frame is refused.
    WriteFile(dir / "refused.kz9", FramedFile({RefusedFrame(sample_), RefusedFrame(sample_)}));
    const RunResult unknown = RunTool("decode " + (dir / "refused.kz9").string() + out);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("no frame decodes"), std::string::npos) << unknown.err;
    const RunResult sized =
        RunTool("decode " + (dir / "refused.kz9").string() + out + " --size 32x32");
    EXPECT_EQ(sized.status, 1);
    EXPECT_NE(sized.err.find("frame 1: refused"), std::string::npos) << sized.err;
    EXPECT_TRUE(ReadFile(dir / "u.yuv").empty());
    // A file cut short: the frames before the fault are written, and the run fails.
    auto file = FramedFile(sample_.frames);
    file.resize(file.size() - 2);
    WriteFile(dir / "short.kz9", file);
    const RunResult cut = RunTool("decode " + (dir / "short.kz9").string() + " --pp 0" + out);
    EXPECT_EQ(cut.status, 2);
    EXPECT_NE(cut.err.find("frame 3 at offset"), std::string::npos) << cut.err;
    EXPECT_EQ(
        ReadFile(dir / "u.yuv"),
        Concatenate(std::vector<Picture>(sample_.pictures.begin(), sample_.pictures.begin() + 3)));
}

}  // namespace
}  // namespace kz9test
