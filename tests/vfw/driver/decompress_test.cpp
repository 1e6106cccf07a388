// The decompress messages as a host sends them, through the exported DriverProc of the built
// library: every accepted output kind in both row orders, row padding, the flags, simulated
// loss, repeated frames, the picture request and frames that must draw nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_test_support.h"
#include "platform/registry.h"
#include "settings/codec_settings.h"
#include "support/stream_writer.h"

namespace kz9 {
namespace {

using kz9test::DcBlock;
using kz9test::FrameSpec;
using kz9test::KeyFrame;
using kz9test::StreamWriter;

constexpr std::uint8_t kCanary = 0xA5;
constexpr std::size_t kSlack = 64;  // canary bytes past the end of every output buffer

// A bitmap header followed by the three colour masks of BI_BITFIELDS.
struct OutputHeader {
    BITMAPINFOHEADER header{};
    std::array<DWORD, 3> masks{};
};

struct Format {
    const char* name;
    DWORD compression;
    WORD bits;
    std::array<DWORD, 3> masks;
};

const Format kI420{"I420", MakeFourCC("I420"), 12, {}};
const Format kYv12{"YV12", MakeFourCC("YV12"), 12, {}};
const Format kYuy2{"YUY2", MakeFourCC("YUY2"), 16, {}};
const Format kUyvy{"UYVY", MakeFourCC("UYVY"), 16, {}};
const Format kRgb24{"RGB24", BI_RGB, 24, {}};
const Format kRgb32{"RGB32", BI_RGB, 32, {}};
const Format kRgb555{"RGB555", BI_RGB, 16, {}};
const Format kRgb565{"RGB565", BI_BITFIELDS, 16, {0xF800, 0x7E0, 0x1F}};
const Format kAllFormats[] = {kI420, kYv12, kYuy2, kUyvy, kRgb24, kRgb32, kRgb555, kRgb565};

bool IsRgb(const Format& f) {
    return f.compression == BI_RGB || f.compression == BI_BITFIELDS;
}

std::int64_t RowBytes(const Format& f, int width) {
    const std::int64_t bytes = std::int64_t{f.bits / 8} * width;
    return IsRgb(f) ? (bytes + 3) / 4 * 4 : bytes;
}

std::size_t ImageBytes(const Format& f, int width, int height) {
    if (f.bits == 12) return static_cast<std::size_t>(width) * height * 3 / 2;
    return static_cast<std::size_t>(RowBytes(f, width) * height);
}

OutputHeader MakeOutput(const Format& f, int width, int height) {
    OutputHeader out;
    out.header.biSize = sizeof(BITMAPINFOHEADER);
    out.header.biWidth = width;
    out.header.biHeight = height;
    out.header.biPlanes = 1;
    out.header.biBitCount = f.bits;
    out.header.biCompression = f.compression;
    out.masks = f.masks;
    return out;
}

BITMAPINFOHEADER MakeInput(int width, int height, DWORD fourCC = kFourCCKZ90) {
    BITMAPINFOHEADER in{};
    in.biSize = sizeof(in);
    in.biWidth = width;
    in.biHeight = height;
    in.biPlanes = 1;
    in.biBitCount = 24;
    in.biCompression = fourCC;
    return in;
}

// Top row first; plane 0 luma, 1 U, 2 V.
struct Planes {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y, u, v;
    int Y(int x, int row) const { return y[static_cast<std::size_t>(row) * width + x]; }
};

int Gray(int luma) {
    const int g = static_cast<int>(std::trunc((luma - 16) * 1.164));
    return std::clamp(g, 0, 255);
}

// A 16-bit channel of gray g with `bits` bits: the truncated value, or up to what the
// processor's converter gives when it adds its ordered dither (at most 7) first.
bool ChannelMatches(int channel, int g, int bits) {
    const int shift = 8 - bits;
    return channel >= (g >> shift) && channel <= (std::min(255, g + 7) >> shift);
}

// Checks one output buffer against the reference picture (chroma neutral, so RGB is gray).
void VerifyOutput(const Format& f, bool bottomUp, const Planes& ref,
                  const std::vector<std::uint8_t>& buffer) {
    const int w = ref.width;
    const int h = ref.height;
    const std::int64_t rowBytes = RowBytes(f, w);
    const std::size_t image = ImageBytes(f, w, h);
    ASSERT_EQ(buffer.size(), image + kSlack);
    for (std::size_t i = image; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], kCanary) << "written past the image at byte " << i;
    }
    if (f.compression == kI420.compression || f.compression == kYv12.compression) {
        const bool vFirst = f.compression == kYv12.compression;
        std::vector<std::uint8_t> expected = ref.y;
        const auto& first = vFirst ? ref.v : ref.u;
        const auto& second = vFirst ? ref.u : ref.v;
        expected.insert(expected.end(), first.begin(), first.end());
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
        return;
    }
    for (int r = 0; r < h; ++r) {
        // YUV layouts are top-down whatever the header's sign; RGB follows it.
        const int stored = IsRgb(f) && bottomUp ? h - 1 - r : r;
        const std::uint8_t* row = buffer.data() + stored * rowBytes;
        for (int x = 0; x < w; ++x) {
            const int y = ref.Y(x, r);
            const int g = Gray(y);
            SCOPED_TRACE(testing::Message() << "pixel " << x << ", row " << r);
            if (f.compression == kYuy2.compression) {
                ASSERT_EQ(row[2 * x], y);
                ASSERT_EQ(row[2 * x + 1], 128);
            } else if (f.compression == kUyvy.compression) {
                ASSERT_EQ(row[2 * x + 1], y);
                ASSERT_EQ(row[2 * x], 128);
            } else if (f.bits == 24) {
                for (int c = 0; c < 3; ++c) ASSERT_EQ(row[3 * x + c], g);
            } else if (f.bits == 32) {
                for (int c = 0; c < 3; ++c) ASSERT_EQ(row[4 * x + c], g);
                ASSERT_EQ(row[4 * x + 3], 0);
            } else {
                const int p = row[2 * x] | (row[2 * x + 1] << 8);
                const bool is565 = f.compression == BI_BITFIELDS;
                ASSERT_TRUE(ChannelMatches(p & 0x1F, g, 5));
                ASSERT_TRUE(is565 ? ChannelMatches((p >> 5) & 0x3F, g, 6)
                                  : ChannelMatches((p >> 5) & 0x1F, g, 5));
                ASSERT_TRUE(ChannelMatches(is565 ? p >> 11 : (p >> 10) & 0x1F, g, 5));
                if (!is565) {
                    ASSERT_EQ(p & 0x8000, 0);
                }
            }
        }
        // Row padding belongs to the host.
        for (std::int64_t i = std::int64_t{f.bits / 8} * w; i < rowBytes; ++i) {
            ASSERT_EQ(row[i], kCanary) << "padding byte " << i << " of row " << r;
        }
    }
}

class DecompressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        proc_ = test::LoadDriverProc();
        ASSERT_NE(proc_, nullptr) << "cannot load DriverProc from " << KZ9_DRIVER_LIBRARY;
        // Reproducible output: no load adaptation, no post-processing unless a test asks.
        SetValue(kValueCpuFree, "0");
        SetValue(kValuePostProcessingLevel, "0");
    }
    void TearDown() override {
        for (DWORD_PTR id : open_) EXPECT_EQ(Send(id, DRV_CLOSE), 1);
    }

    void SetValue(const char* name, const std::string& text) {
        RegistryKey key = RegistryKey::Create(kRegistryKeyKZ90);
        ASSERT_TRUE(key.IsOpen());
        ASSERT_EQ(key.SetString(name, text), RegistryStatus::kOk);
    }

    LRESULT Send(DWORD_PTR id, UINT message, LPARAM p1 = 0, LPARAM p2 = 0) {
        return proc_(id, nullptr, message, p1, p2);
    }
    template <typename T, typename U = void>
    LRESULT Send(DWORD_PTR id, UINT message, T* p1, U* p2 = nullptr) {
        return Send(id, message, reinterpret_cast<LPARAM>(p1), reinterpret_cast<LPARAM>(p2));
    }

    DWORD_PTR Open() {
        ICOPEN open{};
        open.dwSize = sizeof(open);
        open.fccType = ICTYPE_VIDEO;
        open.fccHandler = kFourCCKZ90;
        const auto id =
            static_cast<DWORD_PTR>(Send(0, DRV_OPEN, 0, reinterpret_cast<LPARAM>(&open)));
        EXPECT_NE(id, 0u);
        if (id != 0) open_.push_back(id);
        return id;
    }

    // One plain ICM_DECOMPRESS of frame into a fresh canary-filled buffer for the format; the
    // frame is held in a buffer of exactly its size.
    std::vector<std::uint8_t> Decompress(DWORD_PTR id, BITMAPINFOHEADER input,
                                         const std::vector<std::uint8_t>& frame,
                                         OutputHeader& output, DWORD flags = 0,
                                         LRESULT* result = nullptr) {
        const int h = std::abs(output.header.biHeight);
        std::vector<std::uint8_t> buffer(
            ImageBytes(FormatOf(output), output.header.biWidth, h) + kSlack, kCanary);
        DecompressInto(id, input, frame, output, buffer, flags, result);
        return buffer;
    }

    void DecompressInto(DWORD_PTR id, BITMAPINFOHEADER input,
                        const std::vector<std::uint8_t>& frame, OutputHeader& output,
                        std::vector<std::uint8_t>& buffer, DWORD flags = 0,
                        LRESULT* result = nullptr) {
        std::vector<std::uint8_t> exact(frame);
        input.biSizeImage = static_cast<DWORD>(frame.size());
        ICDECOMPRESS record{};
        record.dwFlags = flags;
        record.lpbiInput = &input;
        record.lpInput = exact.empty() ? nullptr : exact.data();
        record.lpbiOutput = &output.header;
        record.lpOutput = buffer.data();
        const LRESULT r =
            Send(id, ICM_DECOMPRESS, &record, reinterpret_cast<void*>(sizeof(record)));
        if (result != nullptr) *result = r;
        EXPECT_EQ(r, ICERR_OK);
    }

    static Format FormatOf(const OutputHeader& output) {
        for (const Format& f : kAllFormats) {
            if (f.compression == output.header.biCompression && f.bits == output.header.biBitCount)
                return f;
        }
        return Format{"other", output.header.biCompression, output.header.biBitCount, {}};
    }

    LRESULT Begin(DWORD_PTR id, BITMAPINFOHEADER& input, OutputHeader& output) {
        return Send(id, ICM_DECOMPRESS_BEGIN, &input, &output.header);
    }

    // The reference: the frames decoded to I420 on a fresh instance, split into planes.
    Planes Reference(const std::vector<std::vector<std::uint8_t>>& frames, int width, int height) {
        const DWORD_PTR id = Open();
        BITMAPINFOHEADER input = MakeInput(width, height);
        OutputHeader output = MakeOutput(kI420, width, height);
        EXPECT_EQ(Begin(id, input, output), ICERR_OK);
        std::vector<std::uint8_t> buffer;
        for (const auto& frame : frames) buffer = Decompress(id, input, frame, output);
        Planes p;
        p.width = width;
        p.height = height;
        const std::size_t luma = static_cast<std::size_t>(width) * height;
        p.y.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(luma));
        p.u.assign(buffer.begin() + static_cast<std::ptrdiff_t>(luma),
                   buffer.begin() + static_cast<std::ptrdiff_t>(luma + luma / 4));
        p.v.assign(buffer.begin() + static_cast<std::ptrdiff_t>(luma + luma / 4),
                   buffer.begin() + static_cast<std::ptrdiff_t>(luma + luma / 2));
        EXPECT_EQ(Send(id, ICM_DECOMPRESS_END), ICERR_OK);
        return p;
    }

    test::ScopedRegistryStore registry_;
    test::DriverProcFn proc_ = nullptr;
    std::vector<DWORD_PTR> open_;
};

// A key frame of flat macroblocks at several luma levels with neutral chroma, so that every
// output layout has exactly known values, and the orientation shows.
std::vector<std::uint8_t> LevelsKeyFrame(StreamWriter& writer, int cols, int rows,
                                         int quantizer = 63) {
    FrameSpec f = KeyFrame(cols, rows, quantizer);
    for (std::size_t i = 0; i < f.macroblocks.size(); ++i) {
        const int dc = -60 + static_cast<int>(i * 37 % 130);
        for (int b = 0; b < 4; ++b)
            f.macroblocks[i].blocks[static_cast<std::size_t>(b)] = DcBlock(dc + 6 * b);
    }
    return writer.WriteFrame(f);
}

// Every accepted output kind, bottom-up and top-down, with and without row padding: the
// pixels land in the right rows and columns and nothing outside the image is written.
TEST_F(DecompressTest, EveryOutputKindInBothRowOrders) {
    struct Size {
        int cols, rows;     // macroblocks coded
        int width, height;  // the host's picture
    };
    // 10 and 11 pixels wide pad RGB rows (30 -> 32 bytes, 22 -> 24 bytes).
    const Size sizes[] = {{3, 2, 48, 32}, {1, 1, 10, 16}, {1, 1, 11, 16}};
    for (const Size& size : sizes) {
        StreamWriter writer;
        const std::vector<std::uint8_t> key = LevelsKeyFrame(writer, size.cols, size.rows);
        const bool evenWidth = size.width % 2 == 0;
        const Planes ref = Reference({key}, size.width, size.height);
        ASSERT_TRUE(std::all_of(ref.u.begin(), ref.u.end(), [](int c) { return c == 128; }));
        ASSERT_GT(*std::max_element(ref.y.begin(), ref.y.end()),
                  *std::min_element(ref.y.begin(), ref.y.end()));
        for (const Format& f : kAllFormats) {
            // Planar and packed YUV need whole chroma samples per row.
            if (!IsRgb(f) && !evenWidth) continue;
            for (const bool bottomUp : {true, false}) {
                SCOPED_TRACE(testing::Message()
                             << f.name << (bottomUp ? " bottom-up " : " top-down ") << size.width
                             << "x" << size.height);
                const DWORD_PTR id = Open();
                BITMAPINFOHEADER input = MakeInput(size.width, size.height);
                OutputHeader output =
                    MakeOutput(f, size.width, bottomUp ? size.height : -size.height);
                ASSERT_EQ(Send(id, ICM_DECOMPRESS_QUERY, &input, &output.header), ICERR_OK);
                ASSERT_EQ(Begin(id, input, output), ICERR_OK);
                VerifyOutput(f, bottomUp, ref, Decompress(id, input, key, output));
            }
        }
    }
}

// The EX message draws the same picture as the plain one.
TEST_F(DecompressTest, ExRecordMatchesPlainMessage) {
    StreamWriter writer;
    const std::vector<std::uint8_t> key = LevelsKeyFrame(writer, 3, 2);
    const Planes ref = Reference({key}, 48, 32);
    const DWORD_PTR id = Open();
    BITMAPINFOHEADER input = MakeInput(48, 32);
    input.biSizeImage = static_cast<DWORD>(key.size());
    OutputHeader output = MakeOutput(kRgb24, 48, 32);
    ICDECOMPRESSEX ex{};
    ex.lpbiSrc = &input;
    ex.lpbiDst = &output.header;
    ex.dxSrc = ex.dxDst = 48;
    ex.dySrc = ex.dyDst = 32;
    ASSERT_EQ(Send(id, ICM_DECOMPRESSEX_QUERY, &ex, reinterpret_cast<void*>(sizeof(ex))), ICERR_OK);
    ASSERT_EQ(Send(id, ICM_DECOMPRESSEX_BEGIN, &ex, reinterpret_cast<void*>(sizeof(ex))), ICERR_OK);
    std::vector<std::uint8_t> exact(key);
    std::vector<std::uint8_t> buffer(ImageBytes(kRgb24, 48, 32) + kSlack, kCanary);
    ex.lpSrc = exact.data();
    ex.lpDst = buffer.data();
    ASSERT_EQ(Send(id, ICM_DECOMPRESSEX, &ex, reinterpret_cast<void*>(sizeof(ex))), ICERR_OK);
    VerifyOutput(kRgb24, true, ref, buffer);
    EXPECT_EQ(Send(id, ICM_DECOMPRESSEX_END), ICERR_OK);
}

// Hurry-up, update and preroll decode the frame without drawing it: the next frame, which
// predicts from it, comes out as if every frame had been drawn.
TEST_F(DecompressTest, FlagsDecodeWithoutDrawing) {
    StreamWriter writer;
    const std::vector<std::uint8_t> key = LevelsKeyFrame(writer, 3, 2);
    FrameSpec inter = kz9test::InterFrame(writer, kz9test::kNoVectorLast, 63);
    for (auto& mb : inter.macroblocks) mb.blocks[0] = DcBlock(9);
    const std::vector<std::uint8_t> second = writer.WriteFrame(inter);
    const Planes ref = Reference({key, second}, 48, 32);
    for (const DWORD flag : {ICDECOMPRESS_HURRYUP, ICDECOMPRESS_UPDATE, ICDECOMPRESS_PREROLL}) {
        SCOPED_TRACE(testing::Message() << std::hex << flag);
        const DWORD_PTR id = Open();
        BITMAPINFOHEADER input = MakeInput(48, 32);
        OutputHeader output = MakeOutput(kRgb32, 48, 32);
        ASSERT_EQ(Begin(id, input, output), ICERR_OK);
        const std::vector<std::uint8_t> untouched =
            Decompress(id, input, key, output, flag | ICDECOMPRESS_NOTKEYFRAME);
        EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(),
                                [](std::uint8_t b) { return b == kCanary; }));
        VerifyOutput(kRgb32, true, ref, Decompress(id, input, second, output));
    }
}

// An empty frame repeats the picture; a frame the decoder refuses, a stream no decoder is
// registered for and an output kind without a converter draw nothing, and the host still
// gets OK.
TEST_F(DecompressTest, RepeatsAndFailuresThatDrawNothing) {
    StreamWriter writer;
    const std::vector<std::uint8_t> key = LevelsKeyFrame(writer, 3, 2);
    const Planes ref = Reference({key}, 48, 32);
    const DWORD_PTR id = Open();
    BITMAPINFOHEADER input = MakeInput(48, 32);
    OutputHeader output = MakeOutput(kRgb24, 48, 32);
    ASSERT_EQ(Begin(id, input, output), ICERR_OK);
    (void)Decompress(id, input, key, output);

    VerifyOutput(kRgb24, true, ref, Decompress(id, input, {}, output));  // repeat
    VerifyOutput(kRgb24, true, ref, Decompress(id, input, {0, 0, 0, 0, 0}, output));

    auto blank = [](const std::vector<std::uint8_t>& b) {
        return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == kCanary; });
    };
    // A key frame of version 31 is refused by the header reader.
    std::vector<std::uint8_t> refused = key;
    refused[1] = 0xFF;
    EXPECT_TRUE(blank(Decompress(id, input, refused, output))) << "refused frame was drawn";
    // The stream is still decodable afterwards.
    VerifyOutput(kRgb24, true, ref, Decompress(id, input, key, output));

    // Outputs that have no converter: 8-bit palettised.
    OutputHeader palette = MakeOutput(Format{"8", BI_RGB, 8, {}}, 48, 32);
    EXPECT_TRUE(blank(Decompress(id, input, key, palette)));

    // No decoder for the FourCC.
    const DWORD_PTR other = Open();
    BITMAPINFOHEADER unknown = MakeInput(48, 32, MakeFourCC("kz90"));
    EXPECT_TRUE(blank(Decompress(other, unknown, key, output)));
}

// Simulated loss: at 100 percent nothing reaches the decoder; at 0 the random generator is
// never consulted.
TEST_F(DecompressTest, SimulatedLoss) {
    StreamWriter writer;
    const std::vector<std::uint8_t> key = LevelsKeyFrame(writer, 3, 2);
    {
        SetValue(kValueSimulatedLossPercentage, "100");
        const DWORD_PTR id = Open();
        BITMAPINFOHEADER input = MakeInput(48, 32);
        OutputHeader output = MakeOutput(kRgb24, 48, 32);
        ASSERT_EQ(Begin(id, input, output), ICERR_OK);
        for (int i = 0; i < 5; ++i) {
            const std::vector<std::uint8_t> b = Decompress(id, input, key, output);
            EXPECT_TRUE(
                std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == kCanary; }));
        }
    }
    SetValue(kValueSimulatedLossPercentage, "0");
    const DWORD_PTR id = Open();
    BITMAPINFOHEADER input = MakeInput(48, 32);
    OutputHeader output = MakeOutput(kRgb24, 48, 32);
    ASSERT_EQ(Begin(id, input, output), ICERR_OK);
    std::srand(1234);
    const int next = std::rand();
    std::srand(1234);
    for (int i = 0; i < 3; ++i) (void)Decompress(id, input, key, output);
    EXPECT_EQ(std::rand(), next);
}

// The picture request draws the current picture without post-processing and leaves the level
// as it was; "strWhiteDots" stamps the mark into the top row.
TEST_F(DecompressTest, PictureRequestAndMark) {
    StreamWriter writer;
    const std::vector<std::uint8_t> key = LevelsKeyFrame(writer, 3, 2, 20);
    const Planes plain = Reference({key}, 48, 32);
    // Deblocking and deringing without noise, so that a repeat gives the same picture.
    SetValue(kValuePostProcessingLevel, "7");
    SetValue(kValueWhiteDots, "1");
    const DWORD_PTR id = Open();
    BITMAPINFOHEADER input = MakeInput(48, 32);
    OutputHeader output = MakeOutput(kRgb32, 48, 32);
    ASSERT_EQ(Begin(id, input, output), ICERR_OK);
    const std::vector<std::uint8_t> filtered = Decompress(id, input, key, output);

    // The mark: 0xFFFFFFFF at byte 128 of the top row (stored last), and at byte 0 two rows
    // further down.
    const std::size_t rowBytes = 48 * 4;
    const std::uint8_t* top = filtered.data() + 31 * rowBytes;
    EXPECT_TRUE(std::all_of(top + 128, top + 132, [](std::uint8_t b) { return b == 0xFF; }));
    const std::uint8_t* third = top - 2 * rowBytes;
    EXPECT_TRUE(std::all_of(third, third + 4, [](std::uint8_t b) { return b == 0xFF; }));

    std::vector<std::uint8_t> picture(ImageBytes(kRgb32, 48, 32) + kSlack, kCanary);
    ASSERT_EQ(Send(id, ICM_USER_GET_PICTURE, &output.header, picture.data()), ICERR_OK);
    EXPECT_NE(picture, filtered) << "level 7 should change the edges of the flat blocks";
    // Unfiltered: the mark aside, the plain picture.
    std::vector<std::uint8_t> unmarked = picture;
    const Planes& ref = plain;
    for (int r : {31, 29}) {
        std::uint8_t* row = unmarked.data() + r * rowBytes;
        for (int word = 0; word < 5; ++word) {
            const int x = word * 8;
            for (int c = 0; c < 4; ++c)
                row[4 * x + c] = c == 3 ? 0 : static_cast<std::uint8_t>(Gray(ref.Y(x, 31 - r)));
        }
    }
    VerifyOutput(kRgb32, true, ref, unmarked);

    // The level is back at 7: a repeat draws the filtered picture again.
    EXPECT_EQ(Decompress(id, input, {}, output), filtered);
}

// The host sees the decoder's diagnostics as before: "badframes.stt" in its current directory,
// a line for every frame whose first partition's reader ended past the frame's size (every
// one-partition inter frame, and here a key frame cut short, which is still drawn).
TEST_F(DecompressTest, BadFramesLinesInTheCurrentDirectory) {
    const std::filesystem::path directory =
        std::filesystem::path(test::TestTempDirectory()) / "bad_frames";
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(directory);

    StreamWriter writer;
    FrameSpec key = KeyFrame(3, 2, 40);
    key.profile = 3;  // one partition
    for (std::size_t i = 0; i < key.macroblocks.size(); ++i) {
        for (auto& block : key.macroblocks[i].blocks) {
            for (std::size_t k = 0; k < 64; k += 3) block[k] = static_cast<int>((i + k) % 9) - 4;
        }
    }
    std::vector<std::vector<std::uint8_t>> frames = {writer.WriteFrame(key)};
    for (int i = 0; i < 2; ++i) {
        frames.push_back(writer.WriteFrame(kz9test::InterFrame(writer, kz9test::kIntra, 30)));
    }
    frames.emplace_back(frames[0].begin(), frames[0].begin() + 12);
    const DWORD_PTR id = Open();
    BITMAPINFOHEADER input = MakeInput(48, 32);
    OutputHeader output = MakeOutput(kI420, 48, 32);
    ASSERT_EQ(Begin(id, input, output), ICERR_OK);
    bool cutDrawn = false;
    for (const auto& frame : frames) {
        const std::vector<std::uint8_t> b = Decompress(id, input, frame, output);
        cutDrawn = b[0] != kCanary;
    }
    std::ifstream in("badframes.stt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    std::filesystem::current_path(previous);

    EXPECT_TRUE(cutDrawn) << "a frame whose data ran out is still shown";
    // Frame counter (one more per decoded frame), position, frame size, in the fixed format.
    ASSERT_EQ(lines.size(), 3u);
    struct Line {
        int counter, position, size;
    };
    std::vector<Line> parsed;
    for (const std::string& line : lines) {
        Line l{};
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d", &l.counter, &l.position, &l.size), 3);
        char text[64];
        std::snprintf(text, sizeof text, "%8d %8d %8d \n", l.counter, l.position, l.size);
        EXPECT_EQ(line, text);
        parsed.push_back(l);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const auto size = static_cast<int>(frames[i + 1].size());
        EXPECT_EQ(parsed[i].counter, parsed[0].counter + static_cast<int>(i));
        EXPECT_EQ(parsed[i].size, size);
        EXPECT_GT(parsed[i].position, size);
        // Well-formed inter frames end two bytes past a partition that starts at byte 1.
        if (i < 2) {
            EXPECT_EQ(parsed[i].position, size + 1);
        }
    }
}

}  // namespace
}  // namespace kz9
