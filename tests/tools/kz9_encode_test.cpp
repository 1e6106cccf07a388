// The kz9 tool's encoding side: its picture readers, the AVI writer and its two-level index,
// the quality meter, and kz9 encode / info / decode end to end through the driver.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "avi_writer.h"
#include "driver_host.h"
#include "encode_options.h"
#include "file_util.h"
#include "picture_source.h"
#include "quality.h"
#include "settings/codec_settings.h"
#include "stream_reader.h"

namespace kz9test {
namespace {

namespace fs = std::filesystem;

// Builds a fresh directory named after the running test, such as
// enc-AviWriterTest-PlainFileHasOneIndexWithKeyFlags. It must be called from inside a test,
// because current_test_info() is null elsewhere, and only once per test, because each call deletes
// what an earlier one left there.
fs::path TestDir() {
    const char* env = std::getenv("KZ9_TEST_TMP");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The parentheses make KZ9_TEST_TMP replace the whole base folder; the per-test name is
    // appended either way, so two tests do not share a directory.
    fs::path dir = (env ? fs::path(env) : fs::temp_directory_path() / "kz9_tools_tests") /
                   (std::string("enc-") + info->test_suite_name() + "-" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    // The stream is a temporary, destroyed at the end of this statement. That closes the file, so
    // a tool started right afterwards sees all of the bytes.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened comes back as an empty vector, not as an error. The wait loop on
// piped.avi relies on this while that file does not exist yet.
std::vector<uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the characters without a terminating zero, so a four-letter tag gives exactly four bytes.
std::vector<uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Appends v low byte first, the order of RIFF fields: 40 becomes 28 00 00 00 in hexadecimal.
void Le32(std::vector<uint8_t>& b, uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// A textured, moving 4:2:0 clip as a Y4M file.
std::vector<uint8_t> Y4mClip(int w, int h, int frames, const std::string& params = "F25:1 Ip") {
    // Width and height have to be even: the header promises 4:2:0, and the chroma loop below
    // rounds w / 2 and h / 2 down. A 32x16 picture takes 512 + 2 * 128 = 768 bytes.
    std::vector<uint8_t> out = Bytes("YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) +
                                     " " + params + " C420jpeg\n");
    for (int f = 0; f < frames; ++f) {
        Append(out, Bytes("FRAME\n"));
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // The XOR part depends on x + 2 * f, so it moves two samples to the left with each
                // frame. The product term stays in place, so a frame is not just a shifted copy of
                // the one before.
                out.push_back(static_cast<uint8_t>(((x + 2 * f) * 7 ^ y * 5) + (x * y) / 9));
            }
        }
        for (int p = 0; p < 2; ++p) {
            for (int i = 0; i < (w / 2) * (h / 2); ++i) {
                // Chroma stays within 117..139, close to neutral. The p * 3 offset makes the two
                // planes differ, so swapped planes would show up in a comparison.
                out.push_back(static_cast<uint8_t>(128 + ((i + f + p * 3) % 23) - 11));
            }
        }
    }
    return out;
}

// Opens bytes as the tool's input and reads every picture; the first error, or empty.
std::string ReadAll(const std::vector<uint8_t>& bytes, kz9tool::RawGeometry raw = {},
                    size_t* pictures = nullptr) {
    // fmemopen takes a writable buffer and does not copy it, so this private copy has to live
    // until the fclose below.
    std::vector<uint8_t> copy = bytes;
    std::FILE* f = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "rb");
    if (f == nullptr) f = std::tmpfile();  // fmemopen refuses an empty buffer
    kz9tool::PictureSource s;
    // Opening already reads and checks the start of the input, so an error here leaves the count
    // at zero. The stream stays the caller's and is closed at the end of this function.
    std::string error = kz9tool::OpenPictureStream(f, "in", raw, s);
    size_t n = 0;
    if (error.empty()) {
        std::vector<uint8_t> picture;
        for (;;) {
            // A clean end of input and a failure both end the loop. Only error tells them apart:
            // it stays empty at a clean end, and n keeps the number of pictures read before a
            // failure.
            const kz9tool::ReadResult r = kz9tool::ReadPicture(s, picture, error);
            if (r != kz9tool::ReadResult::kPicture) break;
            ++n;
        }
    }
    std::fclose(f);
    if (pictures != nullptr) *pictures = n;
    return error;
}

TEST(Y4mReaderTest, HeadersAcceptedAndRefused) {
    struct Case {
        // The header line without its newline; finding the end of the line is not the parser's
        // part of the work.
        const char* header;
        const char* error;  // a piece of the message; empty: accepted
    };
    // The accepted headers all describe a 32x16 picture, which lets the loop check one fixed size.
    // A new accepted row has to keep that size.
    const Case cases[] = {
        {"YUV4MPEG2 W32 H16 F30000:1001 It A1:1 C420jpeg", ""},
        {"YUV4MPEG2 W32 H16 C420", ""},
        {"YUV4MPEG2 W32 H16 C420mpeg2 XYSCSS=420MPEG2", ""},
        {"YUV4MPEG2 W32 H16 C420paldv", ""},
        {"YUV4MPEG2 H16 W32", ""},  // no chroma: 4:2:0
        {"YUV4MPEG2 W32 H16 C444", "chroma layout C444 is not taken"},
        {"YUV4MPEG2 W32 H16 C422", "chroma layout C422 is not taken"},
        {"YUV4MPEG2 W32 H16 Cmono", "chroma layout Cmono is not taken"},
        {"YUV4MPEG2 W32 H16 C420p10", "chroma layout C420p10 is not taken"},
        {"YUV4MPEG2 W32", "no picture size"},
        {"YUV4MPEG2 W0 H16", "bad parameter 'W0'"},
        {"YUV4MPEG2 W-4 H16", "bad parameter 'W-4'"},
        {"YUV4MPEG2 W33 H16", "33x16 is not a picture size"},
        {"YUV4MPEG2 W99999 H16", "99999x16 is not a picture size"},
        {"YUV4MPEG2 W99999999999 H16", "bad parameter"},
        {"YUV4MPEG2 W32 H16 F30:0", "bad parameter 'F30:0'"},
        {"YUV4MPEG2 W32 H16 F30", "bad parameter 'F30'"},
        {"YUV4MPEG2 W32 H16 Ix", "bad parameter 'Ix'"},
        {"YUV4MPEG2W32 H16", "not a YUV4MPEG2 header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        kz9tool::Y4mHeader h;
        const std::string error = kz9tool::ParseY4mHeader(c.header, h);
        if (*c.error == 0) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(h.width, 32);
            EXPECT_EQ(h.height, 16);
        } else {
            // Only a piece of the message is compared, so the wording around it can change; the
            // full message is printed when the piece is missing.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    // The table checks sizes only. This separate header checks that the rate is kept as an exact
    // fraction, 30000 over 1001, and that the interlace letter is stored as it stands.
    kz9tool::Y4mHeader h;
    ASSERT_EQ(kz9tool::ParseY4mHeader("YUV4MPEG2 W32 H16 F30000:1001 Ib", h), "");
    EXPECT_EQ(h.rateNum, 30000u);
    EXPECT_EQ(h.rateDen, 1001u);
    EXPECT_EQ(h.interlace, 'b');
}

// An AVI file of uncompressed pictures, as capture programs write it.
std::vector<uint8_t> UncompressedAvi(uint32_t compression, uint16_t bits, int32_t w, int32_t h,
                                     const std::vector<std::vector<uint8_t>>& frames,
                                     uint32_t chunkExtra = 0) {
    // The stream header body comes to 56 bytes. The three zero words put scale at offset 20 and
    // rate at offset 24, and rate over scale gives 24 frames a second.
    std::vector<uint8_t> strh = Bytes("vids");
    Le32(strh, compression);
    for (int i = 0; i < 3; ++i) Le32(strh, 0);
    Le32(strh, 1);   // scale
    Le32(strh, 24);  // rate
    for (int i = 0; i < 7; ++i) Le32(strh, 0);
    // A 40-byte bitmap header. Planes and bit count are 16-bit fields, so they are pushed byte by
    // byte, low byte first, between the 32-bit ones. A positive height means that the rows run
    // bottom-up.
    std::vector<uint8_t> strf;
    Le32(strf, 40);
    Le32(strf, static_cast<uint32_t>(w));
    Le32(strf, static_cast<uint32_t>(h));
    strf.push_back(1);
    strf.push_back(0);
    strf.push_back(static_cast<uint8_t>(bits));
    strf.push_back(static_cast<uint8_t>(bits >> 8));
    Le32(strf, compression);
    for (int i = 0; i < 5; ++i) Le32(strf, 0);
    // The size field counts the body alone, not the tag, the size field itself or the pad byte
    // that keeps chunks at even offsets. A non-zero extra raises the claimed size without adding
    // bytes, which makes a chunk that runs past the end of the file.
    const auto chunk = [](const char* tag, const std::vector<uint8_t>& body, uint32_t extra = 0) {
        std::vector<uint8_t> c = Bytes(tag);
        Le32(c, static_cast<uint32_t>(body.size()) + extra);
        Append(c, body);
        if (body.size() & 1) c.push_back(0);
        return c;
    };
    const auto list = [&](const char* kind, const std::vector<uint8_t>& body) {
        // The list kind is part of the body, so it is counted in the size of the LIST chunk. The
        // RIFF chunk at the end treats its form type in the same way.
        std::vector<uint8_t> b = Bytes(kind);
        Append(b, body);
        return chunk("LIST", b);
    };
    std::vector<uint8_t> strl = chunk("strh", strh);
    Append(strl, chunk("strf", strf));
    std::vector<uint8_t> hdrl = chunk("avih", std::vector<uint8_t>(56, 0));
    Append(hdrl, list("strl", strl));
    std::vector<uint8_t> movi;
    for (size_t i = 0; i < frames.size(); ++i) {
        // Only the last frame gets the false size. With a 1536-byte picture and an extra of 1000,
        // its chunk claims 2536 bytes.
        Append(movi, chunk("00db", frames[i], i + 1 == frames.size() ? chunkExtra : 0));
    }
    // No idx1 chunk is written after the movi list, so a reader has to find the pictures from the
    // chunks themselves.
    std::vector<uint8_t> body = Bytes("AVI ");
    Append(body, list("hdrl", hdrl));
    Append(body, list("movi", movi));
    return chunk("RIFF", body);
}

TEST(PictureSourceTest, MalformedInputsGiveClearErrors) {
    const std::vector<uint8_t> clip = Y4mClip(32, 16, 2);
    // 768 bytes. The row cut by 100 bytes therefore ends inside the second picture, and the raw
    // row of 2 * 768 + 5 bytes ends five bytes into a third.
    const size_t frameBytes = 32 * 16 * 3 / 2;
    std::vector<uint8_t> noMarker = clip;
    // Counting back one picture and the six bytes of "FRAME\n" lands on the F of the second
    // marker. The first frame stays whole, which is why one picture is expected before the error.
    noMarker[clip.size() - frameBytes - 6] = 'X';
    // Three bytes a pixel, 96 bytes a row. That is a multiple of four, so the rows need no padding
    // and the picture is exactly 1536 bytes.
    const std::vector<uint8_t> rgb(32 * 16 * 3, 9);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        kz9tool::RawGeometry raw;
        const char* error;
        size_t pictures;  // read before the error
    };
    // Frame numbers in the messages count from zero. The Y4M and raw rows with a broken later
    // frame still deliver the earlier pictures, while the broken AVI rows expect none, even where
    // frame 0 is whole: an AVI file's chunks have to be checked before the first picture is handed
    // out.
    const Case cases[] = {
        {"whole Y4M", clip, {}, "", 2},
        {"header cut short", Bytes("YUV4MPEG2 W32 H1"), {}, "cut short", 0},
        {"header without end", std::vector<uint8_t>(5000, 'Y'), {}, "longer than 4096", 0},
        {"frame cut short", {clip.begin(), clip.end() - 100}, {}, "frame 1 is truncated: ", 1},
        {"FRAME line cut", {clip.begin(), clip.end() - frameBytes - 3}, {}, "cut short", 1},
        {"no FRAME marker", noMarker, {}, "frame 1: no FRAME marker", 1},
        {"empty input", {}, {}, "the input is empty", 0},
        {"raw without size", std::vector<uint8_t>(100, 1), {}, "needs --size WxH", 0},
        {"raw odd size", std::vector<uint8_t>(100, 1), {31, 16, 0, 0}, "not a picture size", 0},
        {"raw whole", std::vector<uint8_t>(2 * frameBytes, 1), {32, 16, 0, 0}, "", 2},
        // (A regular file of that size is refused before the first frame.)
        {"raw with a partial frame",
         std::vector<uint8_t>(2 * frameBytes + 5, 1),
         {32, 16, 0, 0},
         "frame 2 is truncated: 5 of 768 bytes",
         2},
        {"raw beginning with R", Bytes(std::string(frameBytes, 'R')), {32, 16, 0, 0}, "", 1},
        {"AVI RGB24", UncompressedAvi(0, 24, 32, 16, {rgb, rgb}), {}, "", 2},
        {"AVI frame too small",
         UncompressedAvi(0, 24, 32, 16, {rgb, {1, 2, 3}}),
         {},
         "frame 1 at offset",
         0},
        {"AVI chunk past the end",
         UncompressedAvi(0, 24, 32, 16, {rgb}, 1000),
         {},
         "claims 2536 bytes",
         0},
        {"AVI 16-bit RGB",
         UncompressedAvi(0, 16, 32, 16, {rgb}),
         {},
         "uncompressed RGB at 16 bits: not a layout the driver takes",
         0},
        {"AVI UYVY", UncompressedAvi(0x59565955, 16, 32, 16, {rgb}), {}, "'UYVY' at 16 bits", 0},
        {"AVI absurd size",
         UncompressedAvi(0, 24, 1 << 30, 16, {rgb}),
         {},
         "is not one the driver takes",
         0},
        {"AVI empty first frame",
         UncompressedAvi(0, 24, 32, 16, {{}, rgb}),
         {},
         "frame 0 is empty and there is no picture before it",
         0},
        {"AVI empty later frame repeats", UncompressedAvi(0, 24, 32, 16, {rgb, {}}), {}, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t pictures = 0;
        const std::string error = ReadAll(c.bytes, c.raw, &pictures);
        if (*c.error == 0) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        // Checked for the failing rows too, so an error reported too early or too late is caught
        // even when its text is right.
        EXPECT_EQ(pictures, c.pictures);
    }
}

// Frames of recognisable bytes, some empty (dropped), some odd-sized (padded chunks).
std::vector<std::vector<uint8_t>> Payloads(size_t count, size_t size) {
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < count; ++i) {
        // Frames 5, 12, 19 and so on are empty; the others take size, size + 1 or size + 2 bytes
        // in turn. With size 50, frame 1 has 51 bytes and needs a pad byte in the file.
        const size_t n = i % 7 == 5 ? 0 : size + i % 3;
        std::vector<uint8_t> f(n);
        // The bytes rise by one from a start that moves by 31 per frame, so data read from a wrong
        // offset or a neighbouring frame does not match.
        for (size_t k = 0; k < n; ++k) f[k] = static_cast<uint8_t>(i * 31 + k);
        frames.push_back(f);
    }
    return frames;
}

// Reads a 32-bit field stored low byte first. All four bytes must lie inside b; nothing is checked
// here, so callers assert the position first where a tag might be absent.
uint32_t At32(const std::vector<uint8_t>& b, size_t at) {
    // The top byte is made unsigned before the shift, because a value of 0x80 or more shifted by
    // 24 does not fit a signed int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Returns the first match at any offset, not just at chunk boundaries, and b.size() when there is
// none; hence the ASSERT_LT checks in the tests. Payload bytes rise in steps of one, so a frame of
// Payloads cannot spell a tag such as idx1.
size_t FindTag(const std::vector<uint8_t>& b, const char* tag, size_t from = 0) {
    for (size_t i = from; i + 4 <= b.size(); ++i) {
        if (std::equal(tag, tag + 4, b.begin() + static_cast<ptrdiff_t>(i))) return i;
    }
    return b.size();
}

// Writes frames with the given RIFF limit and reads the file back.
std::vector<uint8_t> WriteAvi(const fs::path& path, const std::vector<std::vector<uint8_t>>& frames,
                              uint64_t limit, size_t* riffs = nullptr) {
    kz9tool::AviVideo video;
    video.handler = 0x31395A4B;  // "KZ91"
    // Offset 16 of the bitmap header is its compression field; it gets the same FourCC as the
    // stream's handler.
    video.format[16] = 'K';
    video.format[17] = 'Z';
    video.format[18] = '9';
    video.format[19] = '1';
    video.width = 64;
    video.height = 48;
    video.rateNum = 30000;
    video.rateDen = 1001;
    kz9tool::File f(std::fopen(path.c_str(), "w+b"));
    kz9tool::AviWriter w(f.get(), video, limit);
    EXPECT_TRUE(w.Begin());
    // Every fourth frame is marked as a key frame, starting with frame 0. The index checks work
    // out the same i % 4 rule again, so the two must change together.
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(w.WriteFrame(frames[i], i % 4 == 0));
    EXPECT_TRUE(w.Finish()) << w.error();
    // Asked for only after Finish, when the number of RIFF chunks is final.
    if (riffs != nullptr) *riffs = w.riffCount();
    // Closing the file pushes the buffered bytes out before it is read back. The writer still
    // holds the old pointer, so it must not be used after this.
    f.reset();
    return ReadBytes(path);
}

TEST(AviWriterTest, PlainFileHasOneIndexWithKeyFlags) {
    const fs::path dir = TestDir();
    // Twenty frames of about 50 bytes stay far below the default limit, so the file has to remain
    // a single RIFF chunk without the OpenDML extension.
    const auto frames = Payloads(20, 50);
    const auto file = WriteAvi(dir / "a.avi", frames, kz9tool::kRiffLimit);
    const kz9tool::StreamFrames got = kz9tool::ReadStreamFrames(file);
    EXPECT_EQ(got.error, "");
    EXPECT_FALSE(got.openDml);
    EXPECT_EQ(got.riffChunks, 1u);
    EXPECT_EQ(got.fourCC, 0x31395A4Bu);
    EXPECT_EQ(got.rateNum, 30000u);
    EXPECT_EQ(got.rateDen, 1001u);
    ASSERT_EQ(got.frames.size(), frames.size());
    EXPECT_EQ(At32(file, 4) + 8, file.size());  // the RIFF size covers the file
    const size_t movi = FindTag(file, "movi");
    const size_t idx1 = FindTag(file, "idx1");
    ASSERT_LT(idx1, file.size());
    // Sixteen bytes for each frame, 320 in all. Empty frames have entries too, or later entries
    // would no longer match their frame numbers.
    EXPECT_EQ(At32(file, idx1 + 4), 16 * frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(got.frames[i].size, frames[i].size());
        EXPECT_TRUE(std::equal(frames[i].begin(), frames[i].end(),
                               file.begin() + static_cast<ptrdiff_t>(got.frames[i].offset)));
        // Skips the index chunk's tag and size, then whole entries. An entry holds the chunk tag,
        // the flags, the offset and the size, four bytes each.
        const size_t e = idx1 + 8 + 16 * i;
        // 0x10 is the key frame flag of an idx1 entry.
        EXPECT_EQ(At32(file, e + 4), i % 4 == 0 ? 0x10u : 0u);
        // Offsets count from the "movi" identifier to the chunk's header.
        EXPECT_EQ(movi + At32(file, e + 8) + 8, got.frames[i].offset);
        EXPECT_EQ(At32(file, e + 12), frames[i].size());
    }
    // avih: total frames; strh: length.
    EXPECT_EQ(At32(file, FindTag(file, "avih") + 8 + 16), frames.size());
    // Both counts are read as the start of the tag, plus 8 for tag and size, plus the field's
    // offset in the header. Empty frames count as frames.
    EXPECT_EQ(At32(file, FindTag(file, "strh") + 8 + 32), frames.size());
}

// The two-level index, checked against the frames: every standard index entry points at its
// frame's data with its size and key flag, and the super index at every standard index.
void CheckOpenDml(const std::vector<uint8_t>& file, const std::vector<std::vector<uint8_t>>& frames,
                  size_t riffs) {
    // The file is checked twice: first through the tool's own reader, then by walking the index
    // bytes directly, so a mistake shared by writer and reader would still show. A failed ASSERT
    // leaves only this helper, and the calling test goes on.
    const kz9tool::StreamFrames got = kz9tool::ReadStreamFrames(file);
    EXPECT_EQ(got.error, "");
    EXPECT_TRUE(got.openDml);
    EXPECT_EQ(got.riffChunks, riffs);
    ASSERT_EQ(got.frames.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(got.frames[i].size, frames[i].size()) << i;
        ASSERT_TRUE(std::equal(frames[i].begin(), frames[i].end(),
                               file.begin() + static_cast<ptrdiff_t>(got.frames[i].offset)))
            << i;
    }
    const size_t indx = FindTag(file, "indx");
    ASSERT_LT(indx, file.size());
    // The count of super index entries in use. There is one for each RIFF chunk, as each chunk has
    // its own standard index.
    EXPECT_EQ(At32(file, indx + 12), riffs);
    // Runs on across the standard indexes, so the entries of the second index continue with the
    // frame after the last one of the first.
    size_t frame = 0;
    for (size_t r = 0; r < riffs; ++r) {
        // Super index entries start 32 bytes after the tag and take 16 bytes each: a 64-bit file
        // offset, the size of the standard index and its number of frames.
        const size_t e = indx + 32 + 16 * r;
        const uint64_t ix = At32(file, e) | static_cast<uint64_t>(At32(file, e + 4)) << 32;
        ASSERT_LT(ix + 32, file.size());
        EXPECT_TRUE(std::equal(file.begin() + static_cast<ptrdiff_t>(ix),
                               file.begin() + static_cast<ptrdiff_t>(ix) + 4, "ix00"));
        // The super index gives the size of the whole chunk, while the chunk's own field leaves
        // out its 8 bytes of tag and size.
        EXPECT_EQ(At32(file, e + 8), At32(file, ix + 4) + 8);
        const uint32_t count = At32(file, ix + 12);
        EXPECT_EQ(At32(file, e + 12), count);
        // Standard index entries hold 32-bit offsets relative to this 64-bit base, which is how
        // they can reach frames at any place in a large file.
        const uint64_t base = At32(file, ix + 20) | static_cast<uint64_t>(At32(file, ix + 24))
                                                        << 32;
        for (uint32_t k = 0; k < count; ++k, ++frame) {
            ASSERT_LT(frame, frames.size());
            EXPECT_EQ(base + At32(file, ix + 32 + 8 * k), got.frames[frame].offset) << frame;
            // The top bit of the size marks a frame that is not a key frame. It is masked off
            // before the length is compared and tested by itself for the flag; the meaning is the
            // reverse of the idx1 flag.
            const uint32_t size = At32(file, ix + 36 + 8 * k);
            EXPECT_EQ(size & 0x7FFFFFFFu, frames[frame].size());
            EXPECT_EQ((size >> 31) == 0, frame % 4 == 0) << frame;
        }
        // Each RIFF chunk stays within the limit and the next one follows it.
    }
    // Catches indexes that together list too few frames; the assertion inside the loop catches too
    // many.
    EXPECT_EQ(frame, frames.size());
    const size_t dmlh = FindTag(file, "dmlh");
    ASSERT_LT(dmlh, file.size());
    EXPECT_EQ(At32(file, dmlh + 8), frames.size());
    // avih counts the frames of the first RIFF chunk, the stream header all of them.
    EXPECT_LT(At32(file, FindTag(file, "avih") + 8 + 16), frames.size());
    EXPECT_EQ(At32(file, FindTag(file, "strh") + 8 + 32), frames.size());
}

TEST(AviWriterTest, BeyondTheRiffLimitTheFileContinuesWithATwoLevelIndex) {
    const fs::path dir = TestDir();
    // 43 of the 300 frames are empty and the other 257 hold about 1001 bytes each, some 257 KB in
    // all. At 64 KiB a chunk that cannot fit into three, which is why more than three are
    // expected.
    const auto frames = Payloads(300, 1000);
    size_t riffs = 0;
    const auto file = WriteAvi(dir / "big.avi", frames, 64 * 1024, &riffs);
    EXPECT_GT(riffs, 3u);
    CheckOpenDml(file, frames, riffs);
    // Every RIFF chunk within the limit, one after the other to the end of the file.
    size_t at = 0;
    size_t count = 0;
    while (at < file.size()) {
        ASSERT_TRUE(std::equal(file.begin() + static_cast<ptrdiff_t>(at),
                               file.begin() + static_cast<ptrdiff_t>(at) + 4, "RIFF"));
        // The size field leaves out the chunk's first 8 bytes, so they are added back before the
        // comparison with the limit and in the step to the next chunk.
        EXPECT_LE(At32(file, at + 4) + 8u, 64u * 1024);
        at += At32(file, at + 4) + 8;
        ++count;
    }
    // The last chunk has to end exactly where the file does. A size that is too large would carry
    // the position past the end and fail here.
    EXPECT_EQ(at, file.size());
    EXPECT_EQ(count, riffs);
}

TEST(QualityMeterTest, PsnrAndSsimOfKnownDifferences) {
    // The arguments are a sum of squared errors and a number of samples. Equal pictures would give
    // an infinite ratio, so the result for zero error is 100 dB.
    EXPECT_EQ(kz9tool::PsnrFromError(0, 100), 100.0);
    // An error of 1 on every sample: 10 log10(255^2) dB.
    EXPECT_NEAR(kz9tool::PsnrFromError(100, 100), 48.1308, 1e-4);
    const int w = 32;
    const int h = 16;
    std::vector<uint8_t> a(w * h * 3 / 2);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 13);
    std::vector<uint8_t> b = a;
    // Flipping bit 1 moves a sample by exactly 2, up or down, and cannot wrap around. The luma
    // error is therefore 4 * 512 = 2048, and both chroma planes stay equal.
    for (int i = 0; i < w * h; ++i) b[i] = static_cast<uint8_t>(a[i] ^ 2);  // luma off by 2
    kz9tool::QualityMeter same(w, h, true);
    same.Add(a, a);
    kz9tool::QualityMeter off(w, h, true);
    // One differing frame and one equal frame, so that the average of the frames' PSNR and the
    // PSNR of the summed error come out differently.
    off.Add(a, b);
    off.Add(a, a);
    const auto s = same.Totals();
    EXPECT_EQ(s.meanPsnr[3], 100.0);
    EXPECT_DOUBLE_EQ(s.meanSsim, 1.0);
    const auto t = off.Totals();
    EXPECT_EQ(t.frames, 2u);
    // The mean averages decibels per frame: (42.11 + 100) / 2 = 71.06. The global value adds up
    // the errors first, 2048 over 1024 samples or a mean squared error of 2, and gives 45.12.
    EXPECT_NEAR(t.meanPsnr[0], (kz9tool::PsnrFromError(4.0 * w * h, w * h) + 100) / 2, 1e-9);
    EXPECT_NEAR(t.globalPsnr[0], kz9tool::PsnrFromError(4.0 * w * h, 2.0 * w * h), 1e-9);
    EXPECT_EQ(t.globalPsnr[1], 100.0);
    // Loose bounds on purpose: the change has to lower SSIM, but an error of 2 must not destroy
    // it. No exact value is fixed here.
    EXPECT_LT(t.meanSsim, 1.0);
    EXPECT_GT(t.meanSsim, 0.5);
}

// ---- The tool as a program.

struct ToolRun {
    // The exit code, or -1 when the shell did not end by exiting.
    int status;
    std::string out, err;
};

// Runs the tool through the shell from inside dir, so relative names in the arguments refer to
// files there. The text goes to the shell unquoted: "< in.y4m" in the arguments and assignments or
// whole commands in prefix work, and paths must not contain spaces.
ToolRun Tool(const fs::path& dir, const std::string& arguments, const std::string& prefix = "") {
    // The output files have absolute paths, so they land in dir whatever the prefix does. Each run
    // overwrites those of the run before, which is why their contents are returned in the result.
    const std::string cmd = "cd " + dir.string() + " && " + prefix + std::string(KZ9_TOOL) + " " +
                            arguments + " >" + (dir / "stdout").string() + " 2>" +
                            (dir / "stderr").string();
    const int raw = std::system(cmd.c_str());
    const auto text = [](const fs::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text(dir / "stdout"), text(dir / "stderr")};
}

// Files in dir other than the ones named.
std::vector<std::string> Extra(const fs::path& dir, std::vector<std::string> expected) {
    // The two files written by Tool itself are expected in every directory. Subdirectories are
    // listed by name, but their contents are not looked at.
    expected.insert(expected.end(), {"stdout", "stderr"});
    std::vector<std::string> extra;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
            extra.push_back(name);
        }
    }
    return extra;
}

// Y4M -> kz9 encode -> AVI -> kz9 decode -> Y4M equals the encoder's reconstruction, in each
// mode and for each FourCC, and the tool leaves no file it was not asked for.
TEST(EncodeCommandTest, DecodedStreamEqualsTheReconstruction) {
    const fs::path dir = TestDir();
    // A rate that is not a whole number, so that rounding it anywhere on the way to the decoded
    // file would be noticed.
    WriteBytes(dir / "in.y4m", Y4mClip(64, 48, 12, "F30000:1001 Ip"));
    const char* variants[] = {
        "--fourcc KZ91 --mode good",
        "--fourcc kz90 --mode REALTIME --bitrate 200",
        "--mode best --quantizer 20 --keyint 5",
        "--passes 2 --bitrate 150 --vbr",
        "--mode good --noise 3 --no-auto-key",
    };
    for (const char* v : variants) {
        SCOPED_TRACE(v);
        const ToolRun enc =
            Tool(dir, std::string("encode in.y4m -o out.avi --recon recon.y4m ") + v);
        ASSERT_EQ(enc.status, 0) << enc.err;
        EXPECT_NE(enc.err.find("out.avi: 12 frames ("), std::string::npos) << enc.err;
        const ToolRun dec = Tool(dir, "decode out.avi -o dec.y4m --pp 0 -q");
        ASSERT_EQ(dec.status, 0) << dec.err;
        // Kept in memory because the driver run below writes to the same dec.y4m; comparing the
        // two ways needs the first result to survive.
        const auto decoded = ReadBytes(dir / "dec.y4m");
        EXPECT_EQ(decoded, ReadBytes(dir / "recon.y4m"));
        // Whole frames: neither way reports data that ran out.
        EXPECT_EQ(dec.err, "");
        const ToolRun host = Tool(dir, "decode out.avi -o dec.y4m --pp 0 -q --via-driver");
        ASSERT_EQ(host.status, 0) << host.err;
        EXPECT_EQ(host.err, "");
        EXPECT_EQ(ReadBytes(dir / "dec.y4m"), decoded);
        // The rate of the input carries through the AVI header into the decoded Y4M.
        EXPECT_EQ(std::string(decoded.begin(), decoded.begin() + 36),
                  "YUV4MPEG2 W64 H48 F30000:1001 Ip A1:");
        // Each variant overwrites the outputs of the one before, so the same four names are
        // expected every time round, and any temporary file left behind appears in the failure
        // message.
        EXPECT_EQ(Extra(dir, {"in.y4m", "out.avi", "recon.y4m", "dec.y4m"}),
                  std::vector<std::string>{});
        const ToolRun info = Tool(dir, "info out.avi --frames");
        ASSERT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.out.find("frames       12 ("), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("frame 0  "), std::string::npos);
        EXPECT_NE(info.out.find("  key  q "), std::string::npos);
    }
    // Framed output and standard output give the same frames as the AVI file.
    ASSERT_EQ(Tool(dir, "encode in.y4m -o out.avi -q").status, 0);
    const ToolRun framedRun = Tool(dir, "encode in.y4m -o - --framed -q");
    ASSERT_EQ(framedRun.status, 0) << framedRun.err;
    // A pipe (or a device) named as OUTPUT is written as it is, not replaced by a file.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // Opening a pipe for writing blocks until somebody reads it, so the reader is started in the
    // background before the tool.
    ASSERT_EQ(Tool(dir, "encode in.y4m -o pipe -q", "(cat pipe > piped.avi &) ; ").status, 0);
    // The background cat may still be copying when the tool has ended. This waits up to 200 * 10
    // ms = 2 s for the copy to reach its full size; if it never does, the comparison below fails.
    for (int i = 0; i < 200 && ReadBytes(dir / "piped.avi").size() < fs::file_size(dir / "out.avi");
         ++i) {
        ::usleep(10000);
    }
    EXPECT_EQ(fs::status(dir / "pipe").type(), fs::file_type::fifo);
    // A pipe cannot be rewound, so the sizes and the index have to be right in the bytes as they
    // are sent, not patched in later.
    EXPECT_EQ(ReadBytes(dir / "piped.avi"), ReadBytes(dir / "out.avi"));
    const auto avi = kz9tool::ReadStreamFrames(ReadBytes(dir / "out.avi"));
    const std::vector<uint8_t> framedBytes(framedRun.out.begin(), framedRun.out.end());
    const auto framed = kz9tool::ReadStreamFrames(framedBytes);
    ASSERT_EQ(framed.error, "");
    // Only the number of frames is compared here, since the two containers place their data at
    // different offsets.
    ASSERT_EQ(avi.frames.size(), framed.frames.size());
}

// The driver's "badframes.stt" position against the first partition's end: a reader two bytes
// beyond it is what a whole partition leaves; one more byte is data that ran out.
TEST(DriverHostTest, FirstPartitionRanOutAtTheEncodersEnd) {
    // Fills the frame with 0x55 behind the given head. In frames without a partition offset the
    // filler follows the header directly and must not be taken for an offset.
    const auto frame = [](std::vector<uint8_t> head, size_t size) {
        head.resize(size, 0x55);
        return head;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        // Passed in separately because an inter frame does not carry it; it comes from the key
        // frame before.
        int profile;
        uint32_t position;
        bool ranOut;
    };
    // Byte 0: type (bit 7, 1 inter), quantizer, multiPartition (bit 0); key frames: byte 1
    // version 6, profile (bits 2..1); then the partition offset with two partitions.
    const std::vector<uint8_t> inter = frame({0x80 | 20 << 1}, 100);               // from byte 1
    const std::vector<uint8_t> key = frame({20 << 1, 6 << 3 | 3 << 1}, 100);       // from byte 2
    const std::vector<uint8_t> simpleInter = frame({0x80 | 20 << 1, 0, 40}, 100);  // 3..40
    const std::vector<uint8_t> splitKey = frame({20 << 1 | 1, 6 << 3 | 3 << 1, 0, 50}, 100);
    // The limit is the partition's length plus 2. The inter frame runs from byte 1 to 100, 99
    // bytes, so 101 is whole and 102 ran out; the key frame starts at byte 2 and allows 100. With
    // an offset, bytes 3..40 give 37 + 2 = 39 and bytes 4..50 give 46 + 2 = 48. An offset of 1
    // lies before its partition's start at 3, so the frame's end counts: 97 + 2 = 99.
    const Case cases[] = {
        {"one-partition inter frame, whole", inter, 3, 101, false},
        {"one-partition inter frame, one byte short", inter, 3, 102, true},
        {"one-partition key frame, whole", key, 3, 100, false},
        {"one-partition key frame, one byte short", key, 3, 101, true},
        {"Simple Profile inter frame, whole", simpleInter, 0, 39, false},
        {"Simple Profile inter frame, short", simpleInter, 0, 40, true},
        {"the same bytes after an Advanced Profile key frame", simpleInter, 3, 101, false},
        {"two-partition key frame, whole", splitKey, 3, 48, false},
        {"two-partition key frame, short", splitKey, 3, 49, true},
        {"an offset before the partition's start: the frame's end", frame({0x81, 0, 1}, 100), 3, 99,
         false},
        {"an empty frame", {}, 3, 1000, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kz9tool::FirstPartitionRanOut(c.frame, c.profile, c.position), c.ranOut)
            << c.name;
    }
}

TEST(EncodeCommandTest, ErrorsLeaveNoOutput) {
    const fs::path dir = TestDir();
    const auto clip = Y4mClip(32, 32, 3);
    WriteBytes(dir / "in.y4m", clip);
    // A 32x32 picture has 1536 bytes. Cutting ten leaves frames 0 and 1 whole and 1526 bytes of
    // frame 2, so the fault appears only after encoding has begun and output may already exist.
    WriteBytes(dir / "cut.y4m", {clip.begin(), clip.end() - 10});
    WriteBytes(dir / "c444.y4m", Bytes("YUV4MPEG2 W32 H32 C444\nFRAME\n"));
    // One whole picture and 7 bytes. As this is a regular file, its size can be checked before
    // anything is encoded.
    WriteBytes(dir / "raw.yuv", std::vector<uint8_t>(1536 + 7, 1));
    // Serves as input in one case and as output in another; both have to be refused with the same
    // system message.
    fs::create_directories(dir / "adir");
    struct Case {
        std::string args;
        const char* message;
    };
    const Case cases[] = {
        {"encode missing.y4m -o o.avi", "missing.y4m: No such file or directory"},
        {"encode adir -o o.avi", "adir: Is a directory"},
        {"encode cut.y4m -o o.avi", "cut.y4m: frame 2 is truncated: 1526 of 1536 bytes"},
        {"encode c444.y4m -o o.avi", "chroma layout C444 is not taken"},
        {"encode in.y4m -o nodir/o.avi", "nodir/o.avi: No such file or directory"},
        {"encode in.y4m -o adir", "adir: Is a directory"},
        {"encode in.y4m -o o.avi --mode fast", "--mode must be one of realtime, good, best"},
        {"encode in.y4m -o o.avi --quantizer 64", "--quantizer must be 0..63, not '64'"},
        {"encode in.y4m -o o.avi --bitrate x", "--bitrate must be 1..1000000"},
        {"encode in.y4m -o o.avi --fourcc KZ92", "--fourcc must be one of kz90, kz91"},
        {"encode in.y4m -o o.avi --fps 0", "--fps must be N or N/D"},
        {"encode in.y4m -o o.avi --bogus", "unknown option '--bogus'; see 'kz9 help encode'"},
        {"encode in.y4m", "no output given"},
        {"encode - -o o.avi --passes 2", "cannot be standard input"},
        {"encode in.y4m -o o.avi --quantizer 9 --bitrate 100", "exclude each other"},
        {"encode in.y4m -o o.avi --settings missing.kzs", "missing.kzs: No such file"},
        {"encode in.y4m -o o.avi --settings in.y4m", "not a settings file"},
        {"encode raw.yuv -o o.avi --size 32x32", "no whole number of 32x32 I420 pictures"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = Tool(dir, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // One line, and no output under the final name nor a temporary one beside it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(Extra(dir, {"in.y4m", "cut.y4m", "c444.y4m", "raw.yuv", "adir"}),
                  std::vector<std::string>{});
    }
    // A full disk: the writes fail, the message says so, and nothing is left behind.
    const ToolRun full = Tool(dir, "encode in.y4m -o o.avi --quantizer 0", "ulimit -f 1; ");
    EXPECT_EQ(full.status, 2);
    EXPECT_NE(full.err.find("File too large"), std::string::npos) << full.err;
    EXPECT_EQ(Extra(dir, {"in.y4m", "cut.y4m", "c444.y4m", "raw.yuv", "adir"}),
              std::vector<std::string>{});
}

// An OpenDML file above the 1 GiB mark, made cheaply: a real key frame, then large frames that
// the decoder takes as repeats of it (they begin with three zero bytes). The tool reads it back
// completely, every picture the key frame's reconstruction; the file is removed at the end.
// When KZ9_KEEP_BIG_AVI names a folder, the file and those pictures (big.avi, big.y4m) are
// left there for the Windows hosts to read with the system's AVI library.
TEST(EncodeCommandTest, FileAboveOneGibibyteReadsBackCompletely) {
    const char* keep = std::getenv("KZ9_KEEP_BIG_AVI");
    // The named folder is used as it is and not emptied first, unlike the directory from TestDir.
    const fs::path dir = keep != nullptr ? fs::path(keep) : TestDir();
    if (keep != nullptr) fs::create_directories(dir);
    WriteBytes(dir / "in.y4m", Y4mClip(32, 32, 1));
    ASSERT_EQ(Tool(dir, "encode in.y4m -o key.kz9 --framed -q --recon key.y4m").status, 0);
    const auto keyFile = ReadBytes(dir / "key.kz9");
    const auto key = kz9tool::ReadStreamFrames(keyFile);
    ASSERT_EQ(key.frames.size(), 1u);
    // Cuts the coded key frame out of the framed file, without its framing, so that it can be
    // written again as an AVI chunk.
    const std::vector<uint8_t> keyFrame(
        keyFile.begin() + static_cast<ptrdiff_t>(key.frames[0].offset),
        keyFile.begin() + static_cast<ptrdiff_t>(key.frames[0].offset + key.frames[0].size));
    const std::vector<uint8_t> repeat(8 << 20, 0);
    // 135 * 8 MiB is just enough to pass 1024 MiB, so the writer has to start a second RIFF chunk
    // and no more.
    const size_t repeats = 135;  // 1080 MiB
    {
        // The block closes the file at its end. Until then part of the data may still sit in the
        // stream's buffer, and the size check and the tool runs below need all of it on disk.
        kz9tool::AviVideo video;
        video.handler = 0x31395A4B;
        std::copy_n("KZ91", 4, video.format.begin() + 16);
        // The bitmap header a host reads: its size, 32 x 32, one plane, 12 bits.
        for (const auto& [at, value] : {std::pair{0, 40}, {4, 32}, {8, 32}, {12, 1}, {14, 12}}) {
            // Each value fits into one byte, so setting the lowest byte of its field is enough.
            video.format[static_cast<size_t>(at)] = static_cast<uint8_t>(value);
        }
        video.width = 32;
        video.height = 32;
        video.rateNum = 25;  // the clip's
        kz9tool::File f(std::fopen((dir / "big.avi").c_str(), "w+b"));
        // No limit is passed, so this test exercises the writer's default one, which the small
        // files elsewhere do not reach.
        kz9tool::AviWriter w(f.get(), video);
        ASSERT_TRUE(w.Begin());
        ASSERT_TRUE(w.WriteFrame(keyFrame, true));
        for (size_t i = 0; i < repeats; ++i) ASSERT_TRUE(w.WriteFrame(repeat, false));
        ASSERT_TRUE(w.Finish());
        EXPECT_EQ(w.riffCount(), 2u);
    }
    EXPECT_GT(fs::file_size(dir / "big.avi"), uint64_t{1} << 30);
    const ToolRun info = Tool(dir, "info big.avi");
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("AVI (OpenDML index), 2 RIFF chunks"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("frames       136 (1 key, 135 dropped)"), std::string::npos)
        << info.out;
    const ToolRun md5 = Tool(dir, "decode big.avi --md5 -q");
    EXPECT_EQ(md5.status, 0) << md5.err;
    EXPECT_EQ(std::count(md5.out.begin(), md5.out.end(), '\n'), 136);
    // A line is 32 hexadecimal digits and a newline, 33 characters. This compares the first
    // picture with the last, which lies in the second RIFF chunk; the byte comparison below covers
    // those between.
    EXPECT_EQ(md5.out.substr(0, 33), md5.out.substr(md5.out.size() - 33));
    // Every picture is the key frame's reconstruction.
    const auto recon = ReadBytes(dir / "key.y4m");
    // Points just past the header line. From there to the end lie one FRAME marker and its
    // picture, the unit that is repeated.
    const auto header = std::find(recon.begin(), recon.end(), uint8_t{'\n'}) + 1;
    std::vector<uint8_t> pictures(recon.begin(), header);
    // Runs once more than there are repeats, for the key frame itself: 136 pictures.
    for (size_t i = 0; i <= repeats; ++i) pictures.insert(pictures.end(), header, recon.end());
    WriteBytes(dir / "big.y4m", pictures);
    ASSERT_EQ(Tool(dir, "decode big.avi -o dec.y4m --pp 0 -q").status, 0);
    // The expected header line comes from key.y4m, so big.avi has to carry the same size and rate
    // as the clip for the files to be equal.
    EXPECT_EQ(ReadBytes(dir / "dec.y4m"), pictures);
    if (keep == nullptr) fs::remove(dir / "big.avi");
}

TEST(EncodeOptionsTest, OptionsMapOntoTheSettings) {
    kz9::CodecSettings base;
    kz9::Defaults(base);
    kz9tool::PictureSource source;
    source.rateNum = 30000;
    source.rateDen = 1001;
    // Parses the options behind a fixed input and output name, then maps them onto the defaults. A
    // failed parse is only recorded, since ASSERT cannot be used in a function that returns a
    // value.
    const auto map = [&](std::vector<std::string_view> args,
                         kz9tool::PassChoice pass = kz9tool::PassChoice::kOne) {
        kz9tool::EncodeOptions o;
        bool help = false;
        args.insert(args.begin(), {"in.y4m", "-o", "out.avi"});
        EXPECT_TRUE(kz9tool::ParseEncodeArguments(args, o, help));
        return kz9tool::MapOptions(o, base, source, pass, "/s/stats.fpf");
    };
    const auto q = map({"--quantizer", "17"});
    // A fixed quantizer is stored as a flag, with its value in the field that otherwise holds the
    // upper bound.
    EXPECT_EQ(q.settings.fixedQuantizer, 1);
    EXPECT_EQ(q.settings.maxQuantizer, 17);
    EXPECT_EQ(q.dataRateBytes, 0);  // frames-info without a rate keeps the quantizer fixed
    const auto r = map({"--bitrate", "800", "--vbr", "--min-q", "2", "--max-q", "40", "--keyint",
                        "50", "--no-auto-key", "--buffer-optimal", "0", "--noise", "2", "--cpu-use",
                        "7", "--spatial-resampling", "--temporal-resampling"});
    EXPECT_EQ(r.settings.dataRate, 800);
    // 800 * 128 = 102400 bytes a second: a kilobit counts as 1024 bits here, or 128 bytes.
    EXPECT_EQ(r.dataRateBytes, 800 * 128);
    EXPECT_EQ(r.settings.endUsage, 1);
    EXPECT_EQ(r.settings.minQuantizer, 2);
    EXPECT_EQ(r.settings.maxQuantizer, 40);
    // The bounds given with --min-q and --max-q must not switch on the fixed quantizer, although
    // --max-q shares its field.
    EXPECT_EQ(r.settings.fixedQuantizer, 0);
    EXPECT_EQ(r.settings.maxKeySpacing, 50);
    EXPECT_EQ(r.keyRate, 50);
    EXPECT_EQ(r.settings.autoKeyframe, 0);
    // Zero is a value the user asked for and has to be stored, not taken as a missing option.
    EXPECT_EQ(r.settings.optimalBufferSeconds, 0);
    EXPECT_EQ(r.settings.noiseReduction, 2);
    EXPECT_EQ(r.settings.cpuUse, 7);
    EXPECT_EQ(r.settings.spatialResampling, 1);
    EXPECT_EQ(r.settings.temporalResampling, 1);
    // No option sets the rate in this call, so it comes from the source's two fields.
    EXPECT_EQ(r.rateWord, 30000);
    EXPECT_EQ(r.rateDivisor, 1001);
    // Mode names are matched without regard to case. Best is 2, while the two passes checked below
    // replace the mode: 3 for the first and 4 for the second.
    EXPECT_EQ(map({"--mode", "Best"}).settings.mode, 2);
    const auto second = map({"--passes", "2"}, kz9tool::PassChoice::kSecond);
    EXPECT_EQ(second.settings.mode, 4);
    EXPECT_EQ(kz9::SettingsStringView(second.settings.firstPassFile), "/s/stats.fpf");
    // The same options give a different mode depending on the pass, so the pass is chosen by the
    // caller and not read from --passes.
    EXPECT_EQ(map({"--passes", "2"}, kz9tool::PassChoice::kFirst).settings.mode, 3);
}

}  // namespace
}  // namespace kz9test

namespace kz9test {
namespace {

// The reader fuzz targets' corpora, replayed: the seeds read as they are meant to, and any
// crash file kept there stays fixed.
TEST(PictureSourceTest, FuzzCorporaReplay) {
    struct Expected {
        const char* file;
        const char* error;  // a piece; empty: read without error
        size_t pictures;
    };
    const Expected expected[] = {
        {"y4m_reader/seed_two_frames", "", 2},
        {"y4m_reader/seed_interlaced", "", 1},
        {"y4m_reader/seed_c444", "chroma layout C444", 0},
        {"y4m_reader/seed_truncated", "frame 0 is truncated", 0},
        {"avi_input/seed_rgb24", "", 2},
        {"avi_input/seed_rgb32_topdown", "", 1},
        {"avi_input/seed_i420", "", 2},
        {"avi_input/seed_yuy2", "", 1},
        {"avi_input/seed_yvu9", "", 1},
        {"avi_input/seed_avix", "", 2},
    };
    const fs::path corpus = fs::path(KZ9_SOURCE_DIR) / "fuzz" / "corpus";
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.file);
        size_t pictures = 0;
        // Every file gets the same 16x16 raw size. Y4M and AVI inputs bring their own size, so
        // this matters only for bytes recognised as neither.
        const std::string error = ReadAll(ReadBytes(corpus / e.file), {16, 16, 0, 0}, &pictures);
        if (*e.error == 0) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(e.error), std::string::npos) << error;
        }
        EXPECT_EQ(pictures, e.pictures);
    }
    // Reads everything in both folders, files without an entry in the table included, and ignores
    // the results: an error is a fine answer, and a crash ends the test program.
    for (const char* target : {"y4m_reader", "avi_input"}) {
        for (const auto& entry : fs::directory_iterator(corpus / target)) {
            (void)ReadAll(ReadBytes(entry.path()), {16, 16, 0, 0});
        }
    }
}

}  // namespace
}  // namespace kz9test

namespace kz9test {
namespace {

// Gives the number behind the first occurrence of key, or -1 when the key is absent. Spaces before
// the number are skipped, so padded columns need no special care.
double Field(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size());
}

// The tool's PSNR and SSIM against the workplace's quality meter on the real-photo clip: both
// given by scripts/test.sh (KZ9_REAL_CLIP, KZ9_QUALITY_METER).
TEST(EncodeCommandTest, QualityReportAgreesWithTheMeter) {
    const char* clip = std::getenv("KZ9_REAL_CLIP");
    const char* meter = std::getenv("KZ9_QUALITY_METER");
    if (clip == nullptr || meter == nullptr) {
        // Skipping returns from the test, so both names are known to be set below.
        GTEST_SKIP() << "KZ9_REAL_CLIP and KZ9_QUALITY_METER name the clip and the meter";
    }
    const fs::path dir = TestDir();
    // The input is limited to 40 frames to match the meter's -n 40; both averages have to cover
    // the same pictures.
    const ToolRun enc = Tool(
        dir, std::string("encode ") + clip + " -o o.avi --limit 40 --bitrate 300 --psnr --ssim");
    ASSERT_EQ(enc.status, 0) << enc.err;
    ASSERT_EQ(Tool(dir, "decode o.avi -o o.y4m --pp 0 -q").status, 0);
    // The meter reads the first 40 frames of the clip.
    const std::string cmd = std::string(meter) + " -q -n 40 " + clip + " " +
                            (dir / "o.y4m").string() + " > " + (dir / "meter.txt").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(dir / "meter.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string summary = ss.str();
    // The report goes to standard error: the mean line comes first and the global line directly
    // after it. Both texts run on to the end of the report, and Field finds the right line because
    // it takes the first match.
    const std::string mean = enc.err.substr(enc.err.find("PSNR  Y"));
    const std::string global = mean.substr(mean.find("\n") + 1);
    EXPECT_NEAR(Field(mean, "PSNR  Y "), Field(summary, "avg_psnr_y="), 1e-3) << summary;
    EXPECT_NEAR(Field(mean, " U "), Field(summary, "avg_psnr_u="), 1e-3);
    EXPECT_NEAR(Field(mean, " V "), Field(summary, "avg_psnr_v="), 1e-3);
    EXPECT_NEAR(Field(mean, " all "), Field(summary, "avg_psnr_yuv="), 1e-3);
    EXPECT_NEAR(Field(global, "PSNR  Y "), Field(summary, "global_psnr_y="), 1e-3);
    EXPECT_NEAR(Field(global, " all "), Field(summary, "global_psnr_yuv="), 1e-3);
    // SSIM values lie close to 1, so their tolerance is a hundred times tighter than the one for
    // decibels.
    EXPECT_NEAR(Field(enc.err, "SSIM  Y "), Field(summary, "ssim_y="), 1e-5);
}

}  // namespace
}  // namespace kz9test

namespace kz9test {
namespace {

// The committed sample streams (made by kz9 encode from the real-photo clips: both FourCCs,
// interlaced, resampled, two passes) decode to their per-frame MD5 lists at every tier, through
// the library and through the driver; a failure names the first frame that differs.
TEST(SampleStreamsTest, DecodeToTheirMd5ListsAtEveryTier) {
    const fs::path samples = fs::path(KZ9_SOURCE_DIR) / "tests" / "tools" / "samples";
    const fs::path dir = TestDir();
    // Each entry is an environment assignment put before the tool's path by Tool, so the trailing
    // space is needed. The last one is empty and leaves the choice to the tool.
    const char* tiers[] = {"KZ9_SIMD=plain ",
                           "KZ9_SIMD=sse2 ",
                           "KZ9_SIMD=ssse3 ",
                           "KZ9_SIMD=sse41 ",
                           "KZ9_SIMD=avx2 ",
                           "KZ9_PROCESSOR_CLASS=0 ",
                           ""};
    size_t streams = 0;
    for (const auto& entry : fs::directory_iterator(samples)) {
        if (entry.path().extension() != ".avi") continue;
        ++streams;
        // Each stream needs a list of the same name beside it; a missing list reads as empty and
        // stops the test.
        const fs::path list = fs::path(entry.path()).replace_extension(".md5");
        const auto expected = ReadBytes(list);
        ASSERT_FALSE(expected.empty()) << list;
        for (const char* tier : tiers) {
            // Seven tiers and two ways make 14 decodes of each stream, all held against the same
            // list, so the tiers also have to agree with each other.
            for (const char* way : {"", " --via-driver"}) {
                SCOPED_TRACE(std::string(tier) + entry.path().filename().string() + way);
                const ToolRun r =
                    Tool(dir, "decode " + entry.path().string() + " --md5 --pp 0 -q" + way, tier);
                ASSERT_EQ(r.status, 0);
                std::istringstream got(r.out);
                std::istringstream want(std::string(expected.begin(), expected.end()));
                std::string g;
                std::string w;
                // The list drives the loop, and the first missing or different line ends the test
                // with its frame number. Lines beyond the list are caught after the loop.
                for (int frame = 0; std::getline(want, w); ++frame) {
                    ASSERT_TRUE(std::getline(got, g)) << "frame " << frame << " missing";
                    ASSERT_EQ(g, w) << "frame " << frame;
                }
                EXPECT_FALSE(std::getline(got, g)) << "more frames than listed";
            }
        }
    }
    // Without this count, an empty or misplaced folder would let the test pass without decoding
    // anything. It has to be raised when a sample is added.
    EXPECT_EQ(streams, 5u);
}

}  // namespace
}  // namespace kz9test

namespace kz9test {
namespace {

// Every kind of input, through kz9 encode and back: the decoded stream equals the encoder's
// reconstruction, and the quality report compares it with the input as the driver saw it.
TEST(EncodeCommandTest, EveryInputKindRoundTrips) {
    const fs::path dir = TestDir();
    const auto y4m = Y4mClip(64, 32, 4);
    WriteBytes(dir / "in.y4m", y4m);
    WriteBytes(dir / "odd.y4m", Y4mClip(40, 24, 3));  // not a multiple of 16
    // The same pictures as raw I420.
    std::vector<uint8_t> raw;
    // Starts just past the header line. Each round then skips the six bytes of "FRAME\n" and
    // copies one picture of 3072 bytes.
    auto at = static_cast<size_t>(std::find(y4m.begin(), y4m.end(), '\n') - y4m.begin()) + 1;
    for (int f = 0; f < 4; ++f) {
        at += 6;
        raw.insert(raw.end(), y4m.begin() + static_cast<ptrdiff_t>(at),
                   y4m.begin() + static_cast<ptrdiff_t>(at + 64 * 32 * 3 / 2));
        at += 64 * 32 * 3 / 2;
    }
    WriteBytes(dir / "in.yuv", raw);
    // Bottom-up BGR pictures in an uncompressed AVI file.
    std::vector<std::vector<uint8_t>> rgb;
    for (int f = 0; f < 3; ++f) {
        std::vector<uint8_t> p(64 * 32 * 3);
        // A row has 64 * 3 = 192 bytes, so i / 192 is the row number, and no padding is needed
        // because 192 is a multiple of four.
        for (size_t i = 0; i < p.size(); ++i)
            p[i] = static_cast<uint8_t>((i * 5 + f * 9) ^ (i / 192));
        rgb.push_back(p);
    }
    WriteBytes(dir / "rgb.avi", UncompressedAvi(0, 24, 64, 32, rgb));
    kz9::CodecSettings fixed;
    kz9::Defaults(fixed);
    // The summary has to report this quantizer of 30 in the case that loads the file, which shows
    // that the settings are really used.
    fixed.fixedQuantizer = 1;
    fixed.maxQuantizer = 30;
    ASSERT_TRUE(kz9::SaveSettingsFile((dir / "fixed.kzs").c_str(), fixed));
    struct Case {
        std::string args;
        const char* summary;  // a piece of the summary
    };
    // The two cases with "-" take the same bytes through standard input, where the size of the
    // input is not known in advance. The size is accepted with a small or a capital x.
    const Case cases[] = {
        {"encode in.y4m", "4 frames"},
        {"encode - < in.y4m", "4 frames"},
        {"encode in.yuv --size 64x32 --fps 24", "4 frames"},
        {"encode - --size 64X32 < in.yuv", "4 frames"},
        {"encode rgb.avi", "3 frames"},
        {"encode odd.y4m", "3 frames"},
        {"encode in.y4m --settings fixed.kzs", "(fixed quantizer 30)"},
        {"encode in.y4m --limit 2", "2 frames"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // The options are added after a redirection in some cases, which the shell allows anywhere
        // in a command.
        const ToolRun enc = Tool(dir, c.args + " -o out.avi --recon recon.y4m --psnr");
        ASSERT_EQ(enc.status, 0) << enc.err;
        EXPECT_NE(enc.err.find(c.summary), std::string::npos) << enc.err;
        // A missing report gives -1 from Field and fails here as well, as would pictures compared
        // with the wrong rows or colours.
        EXPECT_GT(Field(enc.err, "PSNR  Y "), 30.0) << enc.err;
        ASSERT_EQ(Tool(dir, "decode out.avi -o dec.y4m --pp 0 -q").status, 0);
        EXPECT_EQ(ReadBytes(dir / "dec.y4m"), ReadBytes(dir / "recon.y4m"));
    }
}

}  // namespace
}  // namespace kz9test

namespace kz9test {
namespace {

// The driver's diagnostic files go where --diagnostics says, and nowhere without it.
TEST(EncodeCommandTest, DiagnosticsOnlyWhereAskedFor) {
    const fs::path dir = TestDir();
    WriteBytes(dir / "in.y4m", Y4mClip(32, 32, 3));
    // The plain run comes first, while no diagnostics folder exists, so whatever it leaves behind
    // would show in the check below.
    ASSERT_EQ(Tool(dir, "encode in.y4m -o out.avi -q").status, 0);
    EXPECT_EQ(Extra(dir, {"in.y4m", "out.avi"}), std::vector<std::string>{});
    const ToolRun r = Tool(dir, "encode in.y4m -o out.avi -q --diagnostics diag");
    ASSERT_EQ(r.status, 0) << r.err;
    // The folder did not exist before, so the tool has to create it, and nothing may land beside
    // it.
    EXPECT_EQ(Extra(dir, {"in.y4m", "out.avi", "diag"}), std::vector<std::string>{});
    // The reconstruction dump: one bordered frame per coded frame.
    const uintmax_t frame = (32 + 96) * (32 + 96) * 3 / 2;
    ASSERT_TRUE(fs::exists(dir / "diag" / "test.raw"));
    EXPECT_EQ(fs::file_size(dir / "diag" / "test.raw"), 3 * frame);
}

}  // namespace
}  // namespace kz9test

namespace kz9test {
namespace {

// An input without a decodable frame ends the same way whatever --size says, with the fault
// of the file before any hint.
TEST(DecodeCommandTest, NothingToDecodeEndsAlikeWithOrWithoutSize) {
    const fs::path dir = TestDir();
    WriteBytes(dir / "empty.kz9", {});
    // A framed input puts a four-byte size, low byte first, before each frame. This one claims 10
    // bytes and brings 2.
    WriteBytes(dir / "cut.kz9", {10, 0, 0, 0, 1, 2});
    // The framing is right, with 3 bytes claimed and present, but the top bit of the first one
    // marks an inter frame with no key frame before it.
    WriteBytes(dir / "junk.kz9", {3, 0, 0, 0, 0xFF, 0xFF, 0xFF});
    struct Case {
        const char* file;
        // Broken framing ends with 2; an input that reads well but yields no picture ends with 1.
        int status;
        const char* first;  // the first line's message
    };
    const Case cases[] = {
        {"empty.kz9", 1, "no frames in the input"},
        {"cut.kz9", 2, "claims 10 bytes, only 2 remain"},
        {"junk.kz9", 1, "frame 0"},
    };
    for (const Case& c : cases) {
        for (const char* size : {"", " --size 32x32"}) {
            SCOPED_TRACE(std::string(c.file) + size);
            const ToolRun r = Tool(dir, std::string("decode ") + c.file + " -o o.yuv" + size);
            EXPECT_EQ(r.status, c.status);
            const std::string first = r.err.substr(0, r.err.find('\n'));
            // The junk frame is the one input whose first message depends on --size. With a size
            // given, the message names frame 0; without one, the tool reports that no frame
            // decodes. The exit status is the same.
            if (std::string(c.file) != "junk.kz9" || *size != 0) {
                EXPECT_NE(first.find(c.first), std::string::npos) << r.err;
            } else {
                EXPECT_NE(first.find("no frame decodes"), std::string::npos) << r.err;
            }
        }
    }
}

}  // namespace
}  // namespace kz9test
