// Host-style decompression into every output kind through the exported DriverProc, with both
// the plain and the EX messages, both FourCCs, several buffer alignments, picture sizes and
// row orders. The output must not depend on the message form, the FourCC or where the host's
// buffer lies, and nothing outside the picture (guards, row padding) may change.
//
// With KZ9_WINE_REFERENCE_DIR set, the same run also writes what the Windows decompress host
// needs to prove the Windows drivers byte-equal to this build: the streams as framed files,
// the case list, the decoder settings to put in the registry, and per case the host buffer
// (with its guard tail) after every frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "driver/driver_test_support.h"
#include "platform/registry.h"
#include "settings/codec_settings.h"
#include "support/stream_writer.h"

namespace kz9 {
namespace {

using kz9test::Block;
using kz9test::FrameSpec;
using kz9test::MacroblockSpec;
using kz9test::StreamWriter;

// Shared with the Windows host: the buffer layout and the fill pattern.
constexpr std::size_t kFrontGuard = 64;  // pattern bytes before the output address
constexpr std::size_t kTailGuard = 64;   // pattern bytes after the picture, part of each record
constexpr std::array<std::size_t, 5> kOffsets = {0, 1, 3, 4, 12};

// The fill of a host buffer at a byte position relative to the output address (negative in
// the front guard), so that records of buffers at different alignments compare equal.
std::uint8_t Pattern(std::int64_t position) {
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(position) * 29u + 0x5Bu);
}

struct Format {
    const char* name;
    DWORD compression;
    WORD bits;
    std::array<DWORD, 3> masks;
    bool rgb;
};

constexpr std::array<Format, 8> kFormats = {{
    {"I420", MakeFourCC("I420"), 12, {}, false},
    {"YV12", MakeFourCC("YV12"), 12, {}, false},
    {"YUY2", MakeFourCC("YUY2"), 16, {}, false},
    {"UYVY", MakeFourCC("UYVY"), 16, {}, false},
    {"RGB24", BI_RGB, 24, {}, true},
    {"RGB32", BI_RGB, 32, {}, true},
    {"RGB555", BI_RGB, 16, {}, true},
    {"RGB565", BI_BITFIELDS, 16, {0xF800, 0x7E0, 0x1F}, true},
}};

std::size_t RowBytes(const Format& f, int width) {
    const std::size_t bytes =
        static_cast<std::size_t>(f.bits / 8) * static_cast<std::size_t>(width);
    return f.rgb ? (bytes + 3) / 4 * 4 : bytes;
}

// Planar pictures get whole chroma samples for odd sizes.
std::size_t ImageBytes(const Format& f, int width, int height) {
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    if (f.bits == 12) return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    return RowBytes(f, width) * h;
}

// ---- the streams ----------------------------------------------------------------------------

struct StreamSpec {
    const char* name;
    int mbCols;
    int mbRows;
    int profile;
    bool interlaced;
    int frames;
};

constexpr std::array<StreamSpec, 3> kStreams = {{
    {"simple", 4, 3, 0, false, 6},
    {"advanced", 11, 9, 3, false, 4},
    {"interlaced", 3, 4, 1, true, 4},
}};

// Textured blocks, so that post-processing, chroma and the converters' rounding all matter.
void FillBlocks(MacroblockSpec& mb, std::mt19937& rng, int detail, int dcRange) {
    for (Block& block : mb.blocks) {
        block = Block{};
        block[0] = static_cast<int>(rng() % static_cast<unsigned>(2 * dcRange + 1)) - dcRange;
        const int count = static_cast<int>(rng() % static_cast<unsigned>(detail + 1));
        for (int n = 0; n < count; ++n) {
            const int pos = 1 + static_cast<int>(rng() % 20);
            const int v = 1 + static_cast<int>(rng() % 12);
            block[static_cast<std::size_t>(pos)] = rng() % 2 != 0 ? v : -v;
        }
    }
}

std::vector<std::vector<std::uint8_t>> MakeStream(const StreamSpec& s) {
    std::mt19937 rng(1234u + static_cast<unsigned>(s.mbCols * 16 + s.mbRows));
    StreamWriter writer;
    std::vector<std::vector<std::uint8_t>> frames;
    FrameSpec key = kz9test::KeyFrame(s.mbCols, s.mbRows, 24);
    key.profile = s.profile;
    key.multiPartition = s.profile == 0;
    key.interlaced = s.interlaced;
    if (s.profile != 0) {
        key.filterMode = 2;
        key.varianceThreshold = 64;
        key.maxVectorCode = 4;
    }
    for (std::size_t i = 0; i < key.macroblocks.size(); ++i) {
        FillBlocks(key.macroblocks[i], rng, 8, 60);
        key.macroblocks[i].fieldCoded = s.interlaced && i % 3 == 1;
    }
    frames.push_back(writer.WriteFrame(key));
    static constexpr std::array<int, 8> kModes = {
        kz9test::kNoVectorLast,   kz9test::kNewVectorLast,  kz9test::kNearestLast,
        kz9test::kIntra,          kz9test::kNearLast,       kz9test::kFourVectors,
        kz9test::kNoVectorGolden, kz9test::kNewVectorGolden};
    for (int n = 1; n < s.frames; ++n) {
        FrameSpec f = kz9test::InterFrame(writer, kz9test::kNoVectorLast, 20 + 6 * n);
        f.multiPartition = s.profile == 0;
        f.huffman = s.profile != 0 && n == 2;
        f.multiPartition = f.multiPartition || f.huffman;
        f.loopFilterSelector = s.profile != 0 ? 2 : 0;
        f.goldenRefresh = n == 2;
        for (std::size_t i = 0; i < f.macroblocks.size(); ++i) {
            MacroblockSpec& mb = f.macroblocks[i];
            mb.mode = kModes[(i + static_cast<std::size_t>(n)) % kModes.size()];
            mb.vector = {static_cast<int>(rng() % 25) - 12, static_cast<int>(rng() % 25) - 12};
            for (std::size_t b = 0; b < 4; ++b) {
                mb.blockModes[b] = b % 2 != 0 ? kz9test::kNewVectorLast : kz9test::kNearestLast;
                mb.blockVectors[b] = {static_cast<int>(rng() % 13) - 6,
                                      static_cast<int>(rng() % 13) - 6};
            }
            mb.fieldCoded = s.interlaced && (i + static_cast<std::size_t>(n)) % 2 == 0;
            if (mb.mode == kz9test::kIntra || i % 2 == 0) FillBlocks(mb, rng, 4, 12);
        }
        frames.push_back(writer.WriteFrame(f));
    }
    return frames;
}

// ---- the cases ------------------------------------------------------------------------------

struct Case {
    std::string name;
    std::size_t stream = 0;
    DWORD instanceFourCC = kFourCCKZ90;
    DWORD streamFourCC = kFourCCKZ90;
    bool ex = false;
    const Format* format = nullptr;
    int width = 0;
    int height = 0;  // negative: a top-down header
    std::size_t offset = 0;

    [[nodiscard]] std::size_t RecordBytes() const {
        return ImageBytes(*format, width, std::abs(height)) + kTailGuard;
    }
};

struct HostSize {
    std::size_t stream;
    int width;  // 0: the coded size
    int height;
    bool rgbOnly;
};

// Besides the coded sizes, host sizes smaller than the coded picture: rows that need padding,
// widths that are not a multiple of 4 and odd heights. Odd widths only for RGB, whose rows are
// whole pixels whatever the width.
constexpr std::array<HostSize, 5> kHostSizes = {{
    {0, 0, 0, false},
    {1, 0, 0, false},
    {2, 0, 0, false},
    {0, 42, 30, false},
    {0, 41, 29, true},
}};

std::string FourCCText(DWORD f) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((f >> (8 * i)) & 0xFF));
    return s;
}

std::vector<Case> MakeCases() {
    std::vector<Case> cases;
    std::size_t index = 0;
    for (const HostSize& size : kHostSizes) {
        const StreamSpec& s = kStreams[size.stream];
        const int width = size.width != 0 ? size.width : s.mbCols * 16;
        const int height = size.height != 0 ? size.height : s.mbRows * 16;
        for (const Format& f : kFormats) {
            if (size.rgbOnly && !f.rgb) continue;
            for (const bool topDown : {false, true}) {
                for (const bool ex : {false, true}) {
                    // FourCCs and alignments rotate through the cases, so that every format
                    // meets each of them without a full cross product.
                    Case c;
                    c.stream = size.stream;
                    c.instanceFourCC = index % 2 != 0 ? kFourCCKZ91 : kFourCCKZ90;
                    c.streamFourCC = (index / 2) % 2 != 0 ? kFourCCKZ91 : kFourCCKZ90;
                    c.ex = ex;
                    c.format = &f;
                    c.width = width;
                    c.height = topDown ? -height : height;
                    c.offset = kOffsets[index % kOffsets.size()];
                    c.name = std::string(s.name) + "-" + std::to_string(width) + "x" +
                             std::to_string(height) + "-" + f.name + (topDown ? "-down" : "-up") +
                             (ex ? "-ex" : "-plain");
                    cases.push_back(std::move(c));
                    ++index;
                }
            }
        }
    }
    return cases;
}

// The decoder settings both sides use: a fixed post-processing level and no load adaptation,
// so that the output is reproducible; written under both FourCCs' keys.
struct RegistryValue {
    const char* name;
    const char* text;
};
constexpr std::array<RegistryValue, 7> kDecoderSettings = {{
    {kValueCpuFree, "0"},
    {kValuePostProcessingLevel, "6"},
    {kValueDeinterlace, "0"},
    {kValueBlackClamp, "0"},
    {kValueWhiteClamp, "0"},
    {kValueWhiteDots, "0"},
    {kValueSimulatedLossPercentage, "0"},
}};

// ---- the host -------------------------------------------------------------------------------

struct OutputHeader {
    BITMAPINFOHEADER header{};
    std::array<DWORD, 3> masks{};
};

// A host buffer: guard, picture, guard, with the picture at a chosen distance from a 64-byte
// boundary.
class HostBuffer {
  public:
    HostBuffer(std::size_t recordBytes, std::size_t offset)
        : storage_(64 + kFrontGuard + offset + recordBytes), offset_(offset), bytes_(recordBytes) {
        const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
        start_ = static_cast<std::size_t>((64 - address % 64) % 64);
        for (std::size_t i = 0; i < kFrontGuard + offset_ + bytes_; ++i)
            storage_[start_ + i] = Pattern(Position(i));
    }
    [[nodiscard]] std::uint8_t* output() {
        return storage_.data() + start_ + kFrontGuard + offset_;
    }
    [[nodiscard]] const std::uint8_t* output() const {
        return storage_.data() + start_ + kFrontGuard + offset_;
    }
    [[nodiscard]] std::size_t bytes() const { return bytes_; }
    // The first changed byte before the output address, or -1.
    [[nodiscard]] long FrontDamage() const {
        for (std::size_t i = 0; i < kFrontGuard + offset_; ++i)
            if (storage_[start_ + i] != Pattern(Position(i))) return static_cast<long>(i);
        return -1;
    }
    [[nodiscard]] static std::uint8_t Original(std::size_t at) {
        return Pattern(static_cast<std::int64_t>(at));
    }

  private:
    [[nodiscard]] std::int64_t Position(std::size_t i) const {
        return static_cast<std::int64_t>(i) - static_cast<std::int64_t>(kFrontGuard + offset_);
    }

    std::vector<std::uint8_t> storage_;
    std::size_t start_ = 0;
    std::size_t offset_;
    std::size_t bytes_;
};

class WineReferenceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        proc_ = test::LoadDriverProc();
        ASSERT_NE(proc_, nullptr) << "cannot load DriverProc from " << KZ9_DRIVER_LIBRARY;
        for (const char* key : {kRegistryKeyKZ90, kRegistryKeyKZ91}) {
            RegistryKey k = RegistryKey::Create(key);
            ASSERT_TRUE(k.IsOpen());
            for (const RegistryValue& v : kDecoderSettings)
                ASSERT_EQ(k.SetString(v.name, v.text), RegistryStatus::kOk);
        }
    }

    LRESULT Send(DWORD_PTR id, UINT message, const void* p1 = nullptr, const void* p2 = nullptr) {
        return proc_(id, nullptr, message, reinterpret_cast<LPARAM>(p1),
                     reinterpret_cast<LPARAM>(p2));
    }

    // Decodes every frame of the case's stream as the Windows host does it, returning the
    // host buffer's record after each frame.
    std::vector<std::vector<std::uint8_t>> Run(
        const Case& c, const std::vector<std::vector<std::uint8_t>>& frames) {
        std::vector<std::vector<std::uint8_t>> records;
        ICOPEN open{};
        open.dwSize = sizeof(open);
        open.fccType = ICTYPE_VIDEO;
        open.fccHandler = c.instanceFourCC;
        open.dwFlags = 2;  // ICMODE_DECOMPRESS
        const auto id = static_cast<DWORD_PTR>(Send(0, DRV_OPEN, nullptr, &open));
        EXPECT_NE(id, 0u) << c.name;
        if (id == 0) return records;

        BITMAPINFOHEADER input{};
        input.biSize = sizeof(input);
        input.biWidth = c.width;
        input.biHeight = std::abs(c.height);
        input.biPlanes = 1;
        input.biBitCount = 24;
        input.biCompression = c.streamFourCC;
        OutputHeader output;
        output.header.biSize = sizeof(BITMAPINFOHEADER);
        output.header.biWidth = c.width;
        output.header.biHeight = c.height;
        output.header.biPlanes = 1;
        output.header.biBitCount = c.format->bits;
        output.header.biCompression = c.format->compression;
        output.masks = c.format->masks;

        ICDECOMPRESSEX ex{};
        ex.lpbiSrc = &input;
        ex.lpbiDst = &output.header;
        ex.dxSrc = input.biWidth;
        ex.dySrc = input.biHeight;
        ex.dxDst = output.header.biWidth;
        ex.dyDst = std::abs(output.header.biHeight);
        if (c.ex) {
            EXPECT_EQ(Send(id, ICM_DECOMPRESSEX_QUERY, &ex, reinterpret_cast<void*>(sizeof(ex))),
                      ICERR_OK)
                << c.name;
            EXPECT_EQ(Send(id, ICM_DECOMPRESSEX_BEGIN, &ex, reinterpret_cast<void*>(sizeof(ex))),
                      ICERR_OK)
                << c.name;
        } else {
            EXPECT_EQ(Send(id, ICM_DECOMPRESS_QUERY, &input, &output.header), ICERR_OK) << c.name;
            EXPECT_EQ(Send(id, ICM_DECOMPRESS_BEGIN, &input, &output.header), ICERR_OK) << c.name;
        }

        HostBuffer buffer(c.RecordBytes(), c.offset);
        for (std::size_t n = 0; n < frames.size(); ++n) {
            // Each frame in a buffer of exactly its size.
            const auto frame = std::make_unique<std::uint8_t[]>(frames[n].size());
            std::copy(frames[n].begin(), frames[n].end(), frame.get());
            input.biSizeImage = static_cast<DWORD>(frames[n].size());
            LRESULT r;
            if (c.ex) {
                ex.lpSrc = frame.get();
                ex.lpDst = buffer.output();
                r = Send(id, ICM_DECOMPRESSEX, &ex, reinterpret_cast<void*>(sizeof(ex)));
            } else {
                ICDECOMPRESS plain{};
                plain.lpbiInput = &input;
                plain.lpInput = frame.get();
                plain.lpbiOutput = &output.header;
                plain.lpOutput = buffer.output();
                r = Send(id, ICM_DECOMPRESS, &plain, reinterpret_cast<void*>(sizeof(plain)));
            }
            EXPECT_EQ(r, ICERR_OK) << c.name << " frame " << n;
            EXPECT_EQ(buffer.FrontDamage(), -1) << c.name << " frame " << n;
            records.emplace_back(buffer.output(), buffer.output() + buffer.bytes());
        }
        EXPECT_EQ(Send(id, c.ex ? ICM_DECOMPRESSEX_END : ICM_DECOMPRESS_END), ICERR_OK);
        EXPECT_EQ(Send(id, DRV_CLOSE), 1);
        return records;
    }

    test::DriverProcFn proc_ = nullptr;
    test::ScopedRegistryStore registry_;
};

// Bytes of the record the driver must not touch: the tail guard and the RGB row padding.
void ExpectHostBytesUntouched(const Case& c, const std::vector<std::uint8_t>& record,
                              std::size_t frame) {
    const int h = std::abs(c.height);
    const std::size_t image = ImageBytes(*c.format, c.width, h);
    for (std::size_t i = image; i < record.size(); ++i) {
        ASSERT_EQ(record[i], HostBuffer::Original(i))
            << c.name << " frame " << frame << ": written past the picture at byte " << i;
    }
    if (!c.format->rgb) return;
    const std::size_t row = RowBytes(*c.format, c.width);
    const std::size_t used = static_cast<std::size_t>(c.format->bits / 8) * c.width;
    for (std::size_t r = 0; r < static_cast<std::size_t>(h); ++r) {
        for (std::size_t i = used; i < row; ++i) {
            ASSERT_EQ(record[r * row + i], HostBuffer::Original(r * row + i))
                << c.name << " frame " << frame << ": padding byte " << i << " of row " << r;
        }
    }
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

TEST_F(WineReferenceTest, OutputIsIndependentOfMessageFormFourCCAndBufferPlacement) {
    const char* dir = std::getenv("KZ9_WINE_REFERENCE_DIR");
    const std::string out = dir != nullptr ? dir : "";

    std::vector<std::vector<std::vector<std::uint8_t>>> streams;
    for (const StreamSpec& s : kStreams) {
        streams.push_back(MakeStream(s));
        if (!out.empty()) {
            ASSERT_TRUE(WriteFile(out + "/" + s.name + ".kz9", kz9test::FramedFile(streams.back())))
                << out;
        }
    }

    const std::vector<Case> cases = MakeCases();
    std::string list = "kz9-decompress-reference 1 " + std::to_string(kFrontGuard) + " " +
                       std::to_string(kTailGuard) + "\n";
    // The first case of each picture is what every other form of it must give; YUV layouts
    // are written top-down whatever the sign of the height.
    std::map<std::tuple<std::size_t, int, int, const Format*, bool>,
             std::pair<std::string, std::vector<std::vector<std::uint8_t>>>>
        first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto records = Run(c, streams[c.stream]);
        ASSERT_EQ(records.size(), streams[c.stream].size());
        for (std::size_t n = 0; n < records.size(); ++n) ExpectHostBytesUntouched(c, records[n], n);

        const auto key = std::make_tuple(c.stream, c.width, std::abs(c.height), c.format,
                                         c.format->rgb && c.height < 0);
        const auto [it, inserted] = first.try_emplace(key, c.name, records);
        if (!inserted) {
            const auto& [firstName, expected] = it->second;
            for (std::size_t n = 0; n < records.size(); ++n) {
                const auto& a = records[n];
                const auto& b = expected[n];
                const auto diff = std::mismatch(a.begin(), a.end(), b.begin());
                EXPECT_TRUE(diff.first == a.end())
                    << c.name << " differs from " << firstName << " in frame " << n << " at byte "
                    << (diff.first - a.begin());
            }
        }
        // Something must have been drawn into every picture that the processor can produce
        // (without planar converters the plain class leaves planar outputs alone).
        bool changed = false;
        for (std::size_t i = 0; i < records.back().size() && !changed; ++i)
            changed = records.back()[i] != HostBuffer::Original(i);
        if (c.format->rgb || c.format->bits == 16) {
            EXPECT_TRUE(changed) << c.name;
        }

        if (!out.empty()) {
            std::vector<std::uint8_t> all;
            for (const auto& r : records) all.insert(all.end(), r.begin(), r.end());
            ASSERT_TRUE(WriteFile(out + "/" + c.name + ".out", all));
            list += c.name + " " + kStreams[c.stream].name + " " + FourCCText(c.instanceFourCC) +
                    " " + FourCCText(c.streamFourCC) + " " + (c.ex ? "ex" : "plain") + " " +
                    c.format->name + " " + std::to_string(c.width) + " " +
                    std::to_string(c.height) + " " + std::to_string(c.offset) + " " +
                    std::to_string(c.RecordBytes()) + " " +
                    std::to_string(streams[c.stream].size()) + "\n";
        }
    }
    if (!out.empty()) {
        ASSERT_TRUE(
            WriteFile(out + "/cases.txt", std::vector<std::uint8_t>(list.begin(), list.end())));
        std::string settings;
        for (const RegistryValue& v : kDecoderSettings)
            settings += std::string(v.name) + " " + v.text + "\n";
        ASSERT_TRUE(WriteFile(out + "/registry.txt",
                              std::vector<std::uint8_t>(settings.begin(), settings.end())));
    }
}

}  // namespace
}  // namespace kz9
