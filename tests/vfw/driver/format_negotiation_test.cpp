// Format negotiation as a host sees it, through the exported DriverProc of the built library.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "driver/driver_test_support.h"
#include "driver/format_negotiation.h"
#include "settings/codec_settings.h"

namespace kz9 {
namespace {

// Sends format queries and begin messages to the driver's entry point and checks the return codes
// and the header fields written back. The fixture loads the entry point, records the ids its tests
// open and closes them after the test; id 0 stands for a host that has opened nothing yet. Many
// cases are tables pairing a header with its expected answer: Header builds the bitmap header, and
// this struct puts the three colour masks directly behind it, where a bitfields header has them.
// The last two tests send no messages and call the rule functions directly.
struct HeaderWithMasks {
    BITMAPINFOHEADER header{};
    // The header takes 40 bytes and a DWORD needs 4-byte alignment, so the masks start at offset
    // 40 without a gap. They stay zero for formats that have none.
    std::array<DWORD, 3> masks{};
};

// Leaves biSizeImage at 0, so a size found there later was written by the driver. The bit count is
// taken as given even where it does not suit the compression, which several cases rely on.
BITMAPINFOHEADER Header(DWORD compression, WORD bits, LONG width = 176, LONG height = 144) {
    BITMAPINFOHEADER h{};
    h.biSize = sizeof(h);
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = bits;
    h.biCompression = compression;
    return h;
}

// Ids from Open collect in open_ and TearDown sends DRV_CLOSE for them, so a test may hold several
// instances at once and need not close them itself.
class FormatNegotiationTest : public ::testing::Test {
  protected:
    // A fatal failure here skips the test body but TearDown still runs. open_ is then empty, so
    // the null proc_ is not called.
    void SetUp() override {
        proc_ = test::LoadDriverProc();
        ASSERT_NE(proc_, nullptr) << "cannot load DriverProc from " << KZ9_DRIVER_LIBRARY;
    }
    void TearDown() override {
        for (DWORD_PTR id : open_) EXPECT_EQ(Send(id, DRV_CLOSE), 1);
    }
    // Casts const away because the driver fills in some of the headers, so a header that is to be
    // written must not be declared const by the test. A parameter left out arrives as 0.
    LRESULT Send(DWORD_PTR id, UINT message, const void* p1 = nullptr, const void* p2 = nullptr) {
        return proc_(id, nullptr, message, reinterpret_cast<LPARAM>(p1),
                     reinterpret_cast<LPARAM>(p2));
    }
    DWORD_PTR Open(DWORD fourCC) {
        ICOPEN open{};
        open.dwSize = sizeof(open);
        open.fccType = ICTYPE_VIDEO;
        open.fccHandler = fourCC;
        const auto id =
            static_cast<DWORD_PTR>(proc_(0, nullptr, DRV_OPEN, 0, reinterpret_cast<LPARAM>(&open)));
        // An id of 0 is reported but not recorded, since TearDown expects DRV_CLOSE to answer 1
        // for what is in open_.
        EXPECT_NE(id, 0u);
        if (id != 0) open_.push_back(id);
        return id;
    }

    // TearDown runs before the members are destroyed, so this object outlives the closing of the
    // instances.
    test::ScopedRegistryStore registry_;
    test::DriverProcFn proc_ = nullptr;
    std::vector<DWORD_PTR> open_;
};

TEST_F(FormatNegotiationTest, CompressQueryAcceptsTheEncoderInputs) {
    struct Case {
        const char* what;
        DWORD compression;
        WORD bits;
        LRESULT expected;
    };
    // For RGB the bit count decides: 24 and 32 pass, 16 does not, and "DIB " follows the same
    // rule. The planar and packed formats go by FourCC, so YV12 passes even with a bit count of 0.
    // The comparison is case-sensitive: yv12 is refused.
    const Case cases[] = {
        {"RGB24", BI_RGB, 24, ICERR_OK},
        {"RGB32", BI_RGB, 32, ICERR_OK},
        {"DIB 24", MakeFourCC("DIB "), 24, ICERR_OK},
        {"RGB16", BI_RGB, 16, ICERR_BADFORMAT},
        {"DIB 8", MakeFourCC("DIB "), 8, ICERR_BADFORMAT},
        {"bitfields", BI_BITFIELDS, 32, ICERR_BADFORMAT},
        {"I420", MakeFourCC("I420"), 12, ICERR_OK},
        {"YV12", MakeFourCC("YV12"), 0, ICERR_OK},
        {"Y12I", MakeFourCC("Y12I"), 12, ICERR_OK},
        {"YUY2", MakeFourCC("YUY2"), 16, ICERR_OK},
        {"YVU9", MakeFourCC("YVU9"), 9, ICERR_OK},
        {"UYVY", MakeFourCC("UYVY"), 16, ICERR_BADFORMAT},
        {"yv12", MakeFourCC("yv12"), 12, ICERR_BADFORMAT},
    };
    const DWORD_PTR id = Open(kFourCCKZ90);
    for (const Case& c : cases) {
        const BITMAPINFOHEADER input = Header(c.compression, c.bits);
        EXPECT_EQ(Send(id, ICM_COMPRESS_QUERY, &input), c.expected) << c.what;
        // The answer depends on the header alone, so a query without an instance must give the
        // same result.
        EXPECT_EQ(Send(0, ICM_COMPRESS_QUERY, &input), c.expected) << c.what << " before open";
    }
    // With an output header only the size is compared, exactly.
    const BITMAPINFOHEADER input = Header(BI_RGB, 24);
    // The bit count of 7 would suit no real output and still passes, which shows that the field is
    // not looked at.
    BITMAPINFOHEADER output = Header(kFourCCKZ90, 7);
    EXPECT_EQ(Send(id, ICM_COMPRESS_QUERY, &input, &output), ICERR_OK);
    // The sign counts here: -144 against 144 is a mismatch although the magnitudes agree.
    output.biHeight = -144;
    EXPECT_EQ(Send(id, ICM_COMPRESS_QUERY, &input, &output), ICERR_BADFORMAT);
    output.biHeight = 144;
    output.biWidth = 177;
    EXPECT_EQ(Send(id, ICM_COMPRESS_QUERY, &input, &output), ICERR_BADFORMAT);
    // Without an input header the query is refused as a bad format.
    EXPECT_EQ(Send(id, ICM_COMPRESS_QUERY), ICERR_BADFORMAT);
}

TEST_F(FormatNegotiationTest, CompressGetFormatAnnouncesTheInstanceFourCC) {
    // The first instance is still open when the second is made, so this also shows that the FourCC
    // belongs to the instance and is not shared between them.
    for (const DWORD fourCC : {kFourCCKZ90, kFourCCKZ91}) {
        const DWORD_PTR id = Open(fourCC);
        BITMAPINFOHEADER input = Header(BI_RGB, 24);
        // A marker value: finding 77 in the output shows that the field was carried over from the
        // input header.
        input.biXPelsPerMeter = 77;
        // With no output header the message returns the bytes the format needs, here 40, the size
        // of a plain header.
        EXPECT_EQ(Send(id, ICM_COMPRESS_GET_FORMAT, &input), 40);
        BITMAPINFOHEADER output{};
        // The fill makes a checked field that the driver left unwritten show up as 0xCC bytes
        // instead of a plausible zero.
        std::memset(&output, 0xCC, sizeof(output));
        ASSERT_EQ(Send(id, ICM_COMPRESS_GET_FORMAT, &input, &output), ICERR_OK);
        EXPECT_EQ(output.biCompression, fourCC);
        EXPECT_EQ(output.biBitCount, 24);
        // 2 x 176 x 144 + 4096 = 54784.
        EXPECT_EQ(output.biSizeImage, 54784u);
        EXPECT_EQ(output.biWidth, 176);
        EXPECT_EQ(output.biHeight, 144);
        EXPECT_EQ(output.biXPelsPerMeter, 77);
        const BITMAPINFOHEADER uyvy = Header(MakeFourCC("UYVY"), 16);
        EXPECT_EQ(Send(id, ICM_COMPRESS_GET_FORMAT, &uyvy, &output), ICERR_BADFORMAT);
    }
    // Before an open there is no FourCC to announce; the size is still known.
    const BITMAPINFOHEADER input = Header(BI_RGB, 24);
    BITMAPINFOHEADER output{};
    EXPECT_EQ(Send(0, ICM_COMPRESS_GET_FORMAT, &input), 40);
    EXPECT_EQ(Send(0, ICM_COMPRESS_GET_FORMAT, &input, &output), ICERR_BADHANDLE);
}

TEST_F(FormatNegotiationTest, FramesInfoSetsRateAndSize) {
    const DWORD_PTR id = Open(kFourCCKZ91);
    BITMAPINFOHEADER input = Header(BI_RGB, 24, 320, 240);
    ICCOMPRESSFRAMES frames{};
    frames.lpbiInput = &input;
    // In the settings the rate appears as 38400 x 8 / 1024 = 300.
    frames.lDataRate = 38400;  // bytes per second
    frames.lKeyRate = 15;
    frames.dwRate = 30000;
    frames.dwScale = 1001;
    ASSERT_EQ(Send(id, ICM_COMPRESS_FRAMES_INFO, &frames), ICERR_OK);
    std::vector<std::uint8_t> blob(kFullStateBlobSize);
    // Calls proc_ directly because the second parameter is the byte count itself, which Send could
    // pass only as a pointer.
    ASSERT_EQ(proc_(id, nullptr, ICM_GETSTATE, reinterpret_cast<LPARAM>(blob.data()),
                    static_cast<LPARAM>(blob.size())),
              ICERR_OK);
    CodecSettings s;
    // The settings record sits in the blob after its head; read it back through the blob's
    // own reader.
    const SettingsBlobContents contents = ReadSettingsBlob(
        std::span<const std::uint8_t, kSettingsBlobSize>(blob.data(), kSettingsBlobSize), s);
    EXPECT_EQ(s.dataRate, 300);
    EXPECT_EQ(s.keySpacing, 15);
    EXPECT_EQ(s.fixedQuantizer, 0);
    EXPECT_EQ(contents.width, 320);
    EXPECT_EQ(contents.height, 240);

    // A zero rate and a missing input header are both accepted. The settings then read back a data
    // rate of 6000 with fixedQuantizer at 1, where the named rate above gave 0.
    frames.lDataRate = 0;
    frames.lpbiInput = nullptr;
    frames.dwScale = 0;  // no rate named: the word keeps its value
    ASSERT_EQ(Send(id, ICM_COMPRESS_FRAMES_INFO, &frames), ICERR_OK);
    ASSERT_EQ(proc_(id, nullptr, ICM_GETSTATE, reinterpret_cast<LPARAM>(blob.data()),
                    static_cast<LPARAM>(blob.size())),
              ICERR_OK);
    (void)ReadSettingsBlob(
        std::span<const std::uint8_t, kSettingsBlobSize>(blob.data(), kSettingsBlobSize), s);
    EXPECT_EQ(s.dataRate, 6000);
    EXPECT_EQ(s.fixedQuantizer, 1);
    EXPECT_EQ(Send(id, ICM_COMPRESS_FRAMES_INFO), ICERR_BADPARAM);
}

TEST_F(FormatNegotiationTest, DecompressGetFormatProposesRgb24) {
    // The source has a bit count of 0 and is still accepted; its FourCC is what gets checked.
    BITMAPINFOHEADER input = Header(kFourCCKZ91, 0, 176, -144);
    input.biClrUsed = 3;
    // A size other than 40 separates two answers: the size query returns the input's own biSize,
    // 52, while the proposed header below is a plain one of 40 bytes.
    input.biSize = 52;
    EXPECT_EQ(Send(0, ICM_DECOMPRESS_GET_FORMAT, &input), 52);
    BITMAPINFOHEADER output{};
    ASSERT_EQ(Send(0, ICM_DECOMPRESS_GET_FORMAT, &input, &output), ICERR_OK);
    EXPECT_EQ(output.biSize, 40u);
    EXPECT_EQ(output.biPlanes, 1);
    EXPECT_EQ(output.biBitCount, 24);
    EXPECT_EQ(output.biCompression, BI_RGB);
    EXPECT_EQ(output.biWidth, 176);
    // The sign of the height is kept, so a top-down source gets a top-down proposal.
    EXPECT_EQ(output.biHeight, -144);
    EXPECT_EQ(output.biClrUsed, 3u);
    // 3 x 176 x -144 does not fit the unsigned field: held at 0.
    EXPECT_EQ(output.biSizeImage, 0u);
    input.biHeight = 144;
    ASSERT_EQ(Send(0, ICM_DECOMPRESS_GET_FORMAT, &input, &output), ICERR_OK);
    EXPECT_EQ(output.biSizeImage, 3u * 176 * 144);
    // The FourCC is compared case-sensitively here as well.
    input.biCompression = MakeFourCC("kz91");
    EXPECT_EQ(Send(0, ICM_DECOMPRESS_GET_FORMAT, &input, &output), ICERR_BADFORMAT);
}

TEST_F(FormatNegotiationTest, DecompressQuery) {
    const DWORD_PTR id = Open(kFourCCKZ90);
    // The stream is KZ91 while the instance was opened as KZ90: decompression takes either FourCC
    // whichever one the instance was opened with.
    const BITMAPINFOHEADER input = Header(kFourCCKZ91, 24, 64, 48);
    struct Case {
        const char* what;
        DWORD compression;
        WORD bits;
        std::array<DWORD, 3> masks;
        LRESULT expected;
    };
    // With bitfields the masks decide, and just the 555 and 565 layouts at 16 bits pass; 444 and
    // the 32-bit set are refused. Plain 16-bit RGB counts as 555 without masks. Palette formats
    // are refused.
    const Case cases[] = {
        {"YUY2", MakeFourCC("YUY2"), 16, {}, ICERR_OK},
        {"UYVY", MakeFourCC("UYVY"), 16, {}, ICERR_OK},
        {"YV12", MakeFourCC("YV12"), 12, {}, ICERR_OK},
        {"I420", MakeFourCC("I420"), 12, {}, ICERR_OK},
        {"RGB32", BI_RGB, 32, {}, ICERR_OK},
        {"RGB24", BI_RGB, 24, {}, ICERR_OK},
        {"RGB555", BI_RGB, 16, {}, ICERR_OK},
        {"RGB555 masks", BI_BITFIELDS, 16, {0x7C00, 0x3E0, 0x1F}, ICERR_OK},
        {"RGB565 masks", BI_BITFIELDS, 16, {0xF800, 0x7E0, 0x1F}, ICERR_OK},
        {"RGB444 masks", BI_BITFIELDS, 16, {0xF00, 0xF0, 0xF}, ICERR_BADPARAM},
        {"32-bit masks", BI_BITFIELDS, 32, {0xFF0000, 0xFF00, 0xFF}, ICERR_BADPARAM},
        {"8-bit", BI_RGB, 8, {}, ICERR_BADPARAM},
        {"4-bit", BI_RGB, 4, {}, ICERR_BADPARAM},
        {"YVU9", MakeFourCC("YVU9"), 9, {}, ICERR_BADPARAM},
        {"yuy2", MakeFourCC("yuy2"), 16, {}, ICERR_BADPARAM},
    };
    for (const Case& c : cases) {
        // The masks have to lie behind the header that is passed, as the driver gets just the
        // header's address and reads them from there.
        HeaderWithMasks output{Header(c.compression, c.bits, 64, 48), c.masks};
        EXPECT_EQ(Send(id, ICM_DECOMPRESS_QUERY, &input, &output.header), c.expected) << c.what;
        output.header.biHeight = -48;  // top-down is accepted as well
        EXPECT_EQ(Send(0, ICM_DECOMPRESS_QUERY, &input, &output.header), c.expected) << c.what;
    }
    // Without a destination the source alone is checked. A bad source gives ICERR_BADFORMAT and an
    // unsuitable destination ICERR_BADPARAM, so a host can tell which side failed.
    EXPECT_EQ(Send(id, ICM_DECOMPRESS_QUERY, &input), ICERR_OK);
    BITMAPINFOHEADER lower = input;
    lower.biCompression = MakeFourCC("kz91");
    EXPECT_EQ(Send(id, ICM_DECOMPRESS_QUERY, &lower), ICERR_BADFORMAT);
    EXPECT_EQ(Send(id, ICM_DECOMPRESS_QUERY), ICERR_BADFORMAT);
    // The destination must match the source in size: one column or two rows more is enough to be
    // refused.
    BITMAPINFOHEADER wider = Header(BI_RGB, 24, 65, 48);
    EXPECT_EQ(Send(id, ICM_DECOMPRESS_QUERY, &input, &wider), ICERR_BADPARAM);
    BITMAPINFOHEADER taller = Header(BI_RGB, 24, 64, 50);
    EXPECT_EQ(Send(id, ICM_DECOMPRESS_QUERY, &input, &taller), ICERR_BADPARAM);

    // The EX form: source and destination rectangles must be the whole picture.
    BITMAPINFOHEADER output = Header(BI_RGB, 24, 64, 48);
    const ICDECOMPRESSEX whole = MakeDecompressExRecord(&input, &output);
    EXPECT_EQ(Send(id, ICM_DECOMPRESSEX_QUERY, &whole), ICERR_OK);
    struct ExCase {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(ICDECOMPRESSEX&);
        LRESULT expected;
    };
    // The source rectangle must start at 0,0 and cover 64 x 48, and the destination must have the
    // same extent, its height taken by magnitude. The destination origin is free. A missing
    // destination header still passes, while a missing source is a bad format.
    const ExCase exCases[] = {
        {"source x", [](ICDECOMPRESSEX& e) { e.xSrc = 1; }, ICERR_BADPARAM},
        {"source y", [](ICDECOMPRESSEX& e) { e.ySrc = 2; }, ICERR_BADPARAM},
        {"source width", [](ICDECOMPRESSEX& e) { e.dxSrc = 32; }, ICERR_BADPARAM},
        {"stretch", [](ICDECOMPRESSEX& e) { e.dxDst = 128; }, ICERR_BADPARAM},
        {"destination height", [](ICDECOMPRESSEX& e) { e.dyDst = 24; }, ICERR_BADPARAM},
        {"negative destination height", [](ICDECOMPRESSEX& e) { e.dyDst = -48; }, ICERR_OK},
        {"destination origin", [](ICDECOMPRESSEX& e) { e.xDst = 3; }, ICERR_OK},
        {"no destination", [](ICDECOMPRESSEX& e) { e.lpbiDst = nullptr; }, ICERR_OK},
        {"no source", [](ICDECOMPRESSEX& e) { e.lpbiSrc = nullptr; }, ICERR_BADFORMAT},
    };
    for (const ExCase& c : exCases) {
        // Starts from the full record again, so that one change is tested at a time.
        ICDECOMPRESSEX ex = whole;
        c.change(ex);
        EXPECT_EQ(Send(id, ICM_DECOMPRESSEX_QUERY, &ex), c.expected) << c.what;
    }
    EXPECT_EQ(Send(id, ICM_DECOMPRESSEX_QUERY), ICERR_BADPARAM);
}

TEST_F(FormatNegotiationTest, DecompressBeginAndEnd) {
    const DWORD_PTR id = Open(kFourCCKZ90);
    BITMAPINFOHEADER input = Header(kFourCCKZ90, 24, 320, 240);
    BITMAPINFOHEADER output = Header(BI_RGB, 24, 320, 240);
    // Begin writes to the output header: its biSizeImage was 0 and becomes 320 x 240 x 3 = 230400.
    ASSERT_EQ(Send(id, ICM_DECOMPRESS_BEGIN, &input, &output), ICERR_OK);
    EXPECT_EQ(output.biSizeImage, 230400u);
    output.biSizeImage = 1234;  // a size the host gave stays
    ASSERT_EQ(Send(id, ICM_DECOMPRESS_BEGIN, &input, &output), ICERR_OK);
    EXPECT_EQ(output.biSizeImage, 1234u);
    // A top-down output gets the same size, as the height enters by magnitude; a signed product
    // would be negative.
    output.biHeight = -240;
    output.biSizeImage = 0;
    ASSERT_EQ(Send(id, ICM_DECOMPRESS_BEGIN, &input, &output), ICERR_OK);
    EXPECT_EQ(output.biSizeImage, 230400u);

    BITMAPINFOHEADER palette = Header(BI_RGB, 8, 320, 240);
    EXPECT_EQ(Send(id, ICM_DECOMPRESS_BEGIN, &input, &palette), ICERR_BADPARAM);
    EXPECT_EQ(palette.biSizeImage, 0u) << "a refused begin changes nothing";
    BITMAPINFOHEADER unknown = Header(MakeFourCC("XVID"), 24, 320, 240);
    EXPECT_EQ(Send(id, ICM_DECOMPRESS_BEGIN, &unknown, &output), ICERR_BADFORMAT);
    // The output is still top-down and already has its size from the begin above; the EX form
    // accepts it too.
    ICDECOMPRESSEX ex = MakeDecompressExRecord(&input, &output);
    EXPECT_EQ(Send(id, ICM_DECOMPRESSEX_BEGIN, &ex), ICERR_OK);
    EXPECT_EQ(Send(id, ICM_DECOMPRESSEX_BEGIN), ICERR_BADPARAM);
    EXPECT_EQ(Send(id, ICM_DECOMPRESSEX_END), ICERR_OK);
    EXPECT_EQ(Send(id, ICM_DECOMPRESS_END), ICERR_OK);
}

// Every size a header can name is answered without leaving the 64-bit arithmetic the sizes are
// formed in (the sanitizer build stops at any overflow), and held to the field it is stored in.
TEST_F(FormatNegotiationTest, SizesOfExtremePicturesAreHeldToTheirFields) {
    constexpr LONG kMin = std::numeric_limits<LONG>::min();
    constexpr LONG kMax = std::numeric_limits<LONG>::max();
    // The unsigned image size fields are also capped at the largest LONG, 2147483647, and not at
    // the largest DWORD.
    constexpr DWORD kLongMax = static_cast<DWORD>(kMax);
    struct Case {
        LONG width, height;
        LRESULT compressSize;
        DWORD compressImage, decompressImage;
    };
    // For -1 x 1000 the compressed size is 2 x -1000 + 4096 = 2096, while the RGB24 size of 3 x
    // -1000 is negative and held at 0. For 65536 x 16384, 2 x 2^30 is already one more than the
    // largest LONG, so the cap applies. A large negative size stays at the smallest LONG in the
    // signed result and becomes 0 in the unsigned field.
    const Case cases[] = {
        {kMin, kMin, kMax, kLongMax, kLongMax},
        {kMax, kMax, kMax, kLongMax, kLongMax},
        {kMin, kMax, kMin, 0, 0},
        {kMax, -1, kMin, 0, 0},
        {-1, 1000, 2096, 2096, 0},
        {65536, 16384, kMax, kLongMax, kLongMax},
    };
    const DWORD_PTR id = Open(kFourCCKZ91);
    for (const Case& c : cases) {
        const BITMAPINFOHEADER rgb = Header(BI_RGB, 24, c.width, c.height);
        EXPECT_EQ(Send(id, ICM_COMPRESS_GET_SIZE, &rgb), c.compressSize)
            << c.width << "x" << c.height;
        BITMAPINFOHEADER output{};
        ASSERT_EQ(Send(id, ICM_COMPRESS_GET_FORMAT, &rgb, &output), ICERR_OK);
        EXPECT_EQ(output.biSizeImage, c.compressImage) << c.width << "x" << c.height;
        const BITMAPINFOHEADER coded = Header(kFourCCKZ91, 24, c.width, c.height);
        ASSERT_EQ(Send(id, ICM_DECOMPRESS_GET_FORMAT, &coded, &output), ICERR_OK);
        EXPECT_EQ(output.biSizeImage, c.decompressImage) << c.width << "x" << c.height;
    }
    // Begin fills in a missing image size from the width, the height's magnitude and the bit
    // count.
    for (const LONG side : {kMax, 1 << 20}) {
        const BITMAPINFOHEADER coded = Header(kFourCCKZ91, 24, side, side);
        // With a side of 1 << 20 the size is 2^40 pixels x 4 bytes = 2^42, which would wrap to 0
        // in 32 bits; the expected result is the cap.
        BITMAPINFOHEADER output = Header(BI_RGB, 32, side, side);
        ASSERT_EQ(Send(id, ICM_DECOMPRESS_BEGIN, &coded, &output), ICERR_OK) << side;
        EXPECT_EQ(output.biSizeImage, kLongMax) << side;
    }
}

TEST(FormatNegotiationRulesTest, PixelKindOfHeaders) {
    struct Case {
        DWORD compression;
        WORD bits;
        std::array<DWORD, 3> masks;
        std::int32_t kind;
    };
    // Kind 0 means that no kind matches. The masks must match in order, so 565 with red and blue
    // exchanged gives 0, and so do the 555 masks in a 32-bit header. Having a kind does not make a
    // format a valid output: 8-bit RGB and YVU9 have one here, yet DecompressQuery refuses them.
    const Case cases[] = {
        {BI_RGB, 8, {}, 14},
        {BI_RGB, 16, {}, 2},
        {BI_RGB, 24, {}, 3},
        {BI_RGB, 32, {}, 12},
        {BI_RGB, 15, {}, 0},
        {BI_RGB, 1, {}, 0},
        {BI_BITFIELDS, 16, {0x7C00, 0x3E0, 0x1F}, 2},
        {BI_BITFIELDS, 16, {0xF800, 0x7E0, 0x1F}, 7},
        {BI_BITFIELDS, 16, {0x1F, 0x7E0, 0xF800}, 0},
        {BI_BITFIELDS, 32, {0x7C00, 0x3E0, 0x1F}, 0},
        {MakeFourCC("YUY2"), 16, {}, 8},
        {MakeFourCC("YVU9"), 9, {}, 9},
        {MakeFourCC("YV12"), 12, {}, 10},
        {MakeFourCC("UYVY"), 16, {}, 11},
        {MakeFourCC("I420"), 12, {}, 15},
        {MakeFourCC("IYUV"), 12, {}, 0},
        {kFourCCKZ90, 24, {}, 0},
    };
    for (const Case& c : cases) {
        const HeaderWithMasks h{Header(c.compression, c.bits), c.masks};
        EXPECT_EQ(PixelKindOfHeader(&h.header), c.kind)
            << std::hex << c.compression << " " << std::dec << c.bits;
    }
    // A null header gives kind 0 too.
    EXPECT_EQ(PixelKindOfHeader(nullptr), 0);
}

TEST(FormatNegotiationRulesTest, DimensionWarning) {
    struct Case {
        std::int32_t width, height;
        bool warns;
    };
    // These cases fit a rule of width divisible by 32 and height by 16, with signs ignored: 176 is
    // 5.5 x 32 and warns, 320 x 240 is 10 x 32 by 15 x 16 and does not, 248 is 15.5 x 16 and
    // warns.
    const Case cases[] = {{176, 144, true},  {320, 240, false}, {320, 248, true},
                          {-64, -32, false}, {-48, 16, true},   {0, 0, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(NeedsDimensionWarning(c.width, c.height), c.warns) << c.width << "x" << c.height;
    }
    // Matched byte for byte, including the two spaces after the full stop and the space before the
    // line break.
    EXPECT_NE(std::strstr(kDimensionWarningText, "high.  This file may not play \non some"),
              nullptr);
}

}  // namespace
}  // namespace kz9
