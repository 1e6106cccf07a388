/*
 * Feeds small synthetic pictures to the routines that turn planar 4:2:0 into RGB, packed and
 * planar output, and checks the bytes that land in the destination. A TestFrame holds the source
 * planes and describes them to a routine; a canary-filled TestOutput or byte vector receives the
 * result, so stray writes show up. Expected RGB comes from hand-worked colours or from
 * Reference(), which redoes the arithmetic in floating point, and Pack() folds it into the
 * layout's word. Tables of routines with their traits (row pairing, dithering, doubling, byte
 * order) drive the loops, so one test body serves many routines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "convert/output_converters.h"

namespace kz9 {
namespace {

// Destinations are filled with this value before a conversion, so a byte that still holds it
// counts as unwritten. A stray write of exactly 0x88 would go unnoticed.
constexpr uint8_t kCanary = 0x88;

// A planar 4:2:0 picture stored bottom row first, as decoded frames are, with a little slack
// at the end of every row so that strides differ from widths.
class TestFrame {
  public:
    // Chroma sizes round up so an odd last column or row still has a sample: 5x3 gives 3x2 chroma,
    // a luma stride of 8 and a chroma stride of 3 + 5 = 8.
    TestFrame(int width, int height)
        : width_(width),
          height_(height),
          stride_(width + 3),
          chromaWidth_((width + 1) / 2),
          chromaHeight_((height + 1) / 2),
          chromaStride_(chromaWidth_ + 5),
          y_(static_cast<size_t>(stride_ * height)),
          u_(static_cast<size_t>(chromaStride_ * chromaHeight_)),
          v_(static_cast<size_t>(chromaStride_ * chromaHeight_)) {}

    int width() const { return width_; }
    int height() const { return height_; }
    int chromaWidth() const { return chromaWidth_; }
    int chromaHeight() const { return chromaHeight_; }

    // Rows count from the top of the picture.
    uint8_t& Y(int row, int x) { return y_[Index(row, x, stride_, height_)]; }
    uint8_t& U(int row, int j) { return u_[Index(row, j, chromaStride_, chromaHeight_)]; }
    uint8_t& V(int row, int j) { return v_[Index(row, j, chromaStride_, chromaHeight_)]; }

    // Fills the slack bytes along with the picture, since it runs over the whole vectors.
    void Fill(uint8_t y, uint8_t u, uint8_t v) {
        std::fill(y_.begin(), y_.end(), y);
        std::fill(u_.begin(), u_.end(), u);
        std::fill(v_.begin(), v_.end(), v);
    }
    // Writes the picture columns of one chroma row, counted from the top; slack and the other rows
    // keep their values, so call it after Fill(), which would overwrite it.
    void FillChromaRow(int row, uint8_t u, uint8_t v) {
        for (int j = 0; j < chromaWidth_; ++j) {
            U(row, j) = u;
            V(row, j) = v;
        }
    }
    // The same seed gives the same picture on every run, because mt19937 has a fixed output
    // sequence. The cast keeps the low 8 bits of each draw, and the planes are taken by pointer so
    // that the members themselves are filled.
    void Randomise(uint32_t seed) {
        std::mt19937 random(seed);
        for (auto* plane : {&y_, &u_, &v_}) {
            for (uint8_t& sample : *plane) sample = static_cast<uint8_t>(random());
        }
    }

    // The result points into this frame's vectors, so the frame must outlive its use. Fields not
    // set here, such as the chroma destination, keep the defaults of ConverterPicture.
    ConverterPicture Describe() const {
        ConverterPicture picture;
        picture.lumaWidth = width_;
        picture.lumaHeight = height_;
        picture.lumaStride = stride_;
        picture.chromaWidth = chromaWidth_;
        picture.chromaHeight = chromaHeight_;
        picture.chromaStride = chromaStride_;
        // The plane pointers address the top picture row, which is the last one in memory, while
        // the strides stay positive. The next row down therefore lies one stride below the
        // pointer.
        picture.lumaPlane = y_.data() + Index(0, 0, stride_, height_);
        picture.cbPlane = u_.data() + Index(0, 0, chromaStride_, chromaHeight_);
        picture.crPlane = v_.data() + Index(0, 0, chromaStride_, chromaHeight_);
        return picture;
    }

  private:
    // Maps a row counted from the top to its place in bottom-first storage. With 4 rows and a
    // stride of 8, row 0 starts at 24 and row 3 at 0.
    static size_t Index(int row, int x, int stride, int rows) {
        return static_cast<size_t>((rows - 1 - row) * stride + x);
    }

    // The declaration order matters: members are initialised in this order, chromaStride_ is
    // computed from chromaWidth_, and the vectors below take their sizes from the strides and
    // heights.
    int width_, height_, stride_, chromaWidth_, chromaHeight_, chromaStride_;
    std::vector<uint8_t> y_, u_, v_;
};

// Destination rows with canary slack after every row's payload.
class TestOutput {
  public:
    // The pitch is 8 bytes more than the payload, so even the last row has slack inside the buffer
    // and a short overrun is caught without leaving the vector.
    TestOutput(int rowBytes, int rows)
        : rowBytes_(rowBytes),
          pitch_(rowBytes + 8),
          rows_(rows),
          bytes_(static_cast<size_t>(pitch_ * rows), kCanary) {}

    uint8_t* data() { return bytes_.data(); }
    int32_t pitch() const { return pitch_; }
    const uint8_t* Row(int row) const { return bytes_.data() + row * pitch_; }
    // Copies the payload without the slack, ready to compare with a literal byte list.
    std::vector<uint8_t> RowBytes(int row) const {
        return std::vector<uint8_t>(Row(row), Row(row) + rowBytes_);
    }
    // Assembles a pixel of the given byte count with the lowest address as the least significant
    // byte, whatever the host's order: bytes 00 F8 give 0xF800.
    uint32_t Word(int row, int offset, int bytes) const {
        uint32_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= static_cast<uint32_t>(Row(row)[offset + i]) << 8 * i;
        return value;
    }
    bool SlackIntact() const {
        for (int r = 0; r < rows_; ++r) {
            for (int i = rowBytes_; i < pitch_; ++i) {
                if (Row(r)[i] != kCanary) return false;
            }
        }
        return true;
    }

  private:
    int rowBytes_, pitch_, rows_;
    std::vector<uint8_t> bytes_;
};

// The pixel formats the RGB routines write; BytesOf() gives their size and Pack() their bit
// fields.
enum class Layout { kRgb32, kRgb24, kRgb555, kRgb565 };

int BytesOf(Layout layout) {
    switch (layout) {
        case Layout::kRgb32:
            return 4;
        case Layout::kRgb24:
            return 3;
        // The two 16-bit layouts share this branch.
        default:
            return 2;
    }
}

struct Rgb {
    int r, g, b;
};

// Limits a colour sum to what 8 bits can hold.
int Clamp(int value) {
    return std::clamp(value, 0, 255);
}

// The colour arithmetic worked out directly from the coefficients.
Rgb Reference(int y, int u, int v) {
    // Each product is truncated towards zero by itself before the sum, and truncating the sum
    // instead would give other results. For Y 81, U 90, V 240 the terms are luma 75, greenU -14
    // and greenV 91, so green is 75 + 14 - 91 = -2, clamped to 0.
    const int luma = static_cast<int>(std::trunc((y - 16) * 1.164));
    const int blue = static_cast<int>(std::trunc((u - 128) * 2.017));
    const int greenU = static_cast<int>(std::trunc((u - 128) * 0.392));
    const int greenV = static_cast<int>(std::trunc((v - 128) * 0.813));
    const int red = static_cast<int>(std::trunc((v - 128) * 1.596));
    return {Clamp(luma + red), Clamp(luma - greenU - greenV), Clamp(luma + blue)};
}

// Components must already lie in 0 to 255, or they run into the neighbouring field. The 16-bit
// layouts drop low bits: red 253 becomes 31, which is 0xF800 in 5-6-5. In the 32-bit layout the
// top byte is zero.
uint32_t Pack(Layout layout, Rgb c) {
    switch (layout) {
        case Layout::kRgb32:
        case Layout::kRgb24:
            return static_cast<uint32_t>(c.r << 16 | c.g << 8 | c.b);
        case Layout::kRgb555:
            return static_cast<uint32_t>((c.r >> 3) << 10 | (c.g >> 3) << 5 | c.b >> 3);
        case Layout::kRgb565:
            return static_cast<uint32_t>((c.r >> 3) << 11 | (c.g >> 2) << 5 | c.b >> 3);
    }
    // Reached only if the value is none of the enumerators; it gives the function a result on that
    // path too.
    return 0;
}

// Offsets added to all three components before packing, indexed by row phase and then by column
// modulo 4. The largest is 7, so a 5-bit field, whose steps are 8 wide, rises by one level at
// most.
constexpr int kDither[4][4] = {{0, 6, 1, 7}, {4, 2, 5, 3}, {1, 7, 0, 6}, {5, 3, 4, 2}};

// One RGB routine with the traits the tests need to predict its output.
struct RgbMember {
    const char* name;
    ConvertRoutine convert;
    Layout layout;
    bool bottomPaired;  // chroma rows paired from the bottom of the region (MMX classes)
    bool dithered;
    // Each source pixel is written twice side by side; the number of rows stays the same.
    bool doubled;
};

// The RGB tests that loop over members take them from here, so a routine added here is picked up
// by those loops. The array size must grow with it; an entry without an initialiser would be
// value-initialised and have no name.
const std::array<RgbMember, 16> kRgbMembers = {{
    {"Rgb32", ConvertToRgb32, Layout::kRgb32, false, false, false},
    {"Rgb24", ConvertToRgb24, Layout::kRgb24, false, false, false},
    {"Rgb555", ConvertToRgb555, Layout::kRgb555, false, false, false},
    {"Rgb565", ConvertToRgb565, Layout::kRgb565, false, false, false},
    {"Rgb32Doubled", ConvertToRgb32Doubled, Layout::kRgb32, false, false, true},
    {"Rgb24Doubled", ConvertToRgb24Doubled, Layout::kRgb24, false, false, true},
    {"Rgb555Doubled", ConvertToRgb555Doubled, Layout::kRgb555, false, false, true},
    {"Rgb565Doubled", ConvertToRgb565Doubled, Layout::kRgb565, false, false, true},
    {"Rgb32BottomPaired", ConvertToRgb32BottomPaired, Layout::kRgb32, true, false, false},
    {"Rgb24BottomPaired", ConvertToRgb24BottomPaired, Layout::kRgb24, true, false, false},
    {"Rgb555Dithered", ConvertToRgb555Dithered, Layout::kRgb555, true, true, false},
    {"Rgb565Dithered", ConvertToRgb565Dithered, Layout::kRgb565, true, true, false},
    {"Rgb32BottomPairedDoubled", ConvertToRgb32BottomPairedDoubled, Layout::kRgb32, true, false,
     true},
    {"Rgb24BottomPairedDoubled", ConvertToRgb24BottomPairedDoubled, Layout::kRgb24, true, false,
     true},
    {"Rgb555DitheredDoubled", ConvertToRgb555DitheredDoubled, Layout::kRgb555, true, true, true},
    {"Rgb565DitheredDoubled", ConvertToRgb565DitheredDoubled, Layout::kRgb565, true, true, true},
}};

// Payload of one output row: the doubled 24-bit member at width 13 needs 3 * 13 * 2 = 78 bytes.
int RowBytesOf(const RgbMember& member, int width) {
    return BytesOf(member.layout) * width * (member.doubled ? 2 : 1);
}

// Converts the frame with the member and returns the output.
TestOutput RunMember(const RgbMember& member, const TestFrame& frame) {
    // Sized to the exact payload, so that the first byte written too far falls into the slack that
    // SlackIntact() examines.
    TestOutput output(RowBytesOf(member, frame.width()), frame.height());
    member.convert(output.data(), output.pitch(), frame.Describe());
    return output;
}

// Pixel x of output row r (in source columns; a doubled member's copies are both checked).
void ExpectPixel(const RgbMember& member, const TestOutput& output, int r, int x,
                 uint32_t expected) {
    const int bytes = BytesOf(member.layout);
    const int copies = member.doubled ? 2 : 1;
    // Copies sit next to each other: for a doubled 24-bit member, source column 2 is read at byte
    // offsets 12 and 15.
    for (int c = 0; c < copies; ++c) {
        EXPECT_EQ(output.Word(r, (x * copies + c) * bytes, bytes), expected)
            << member.name << " row " << r << " column " << x << " copy " << c;
    }
}

// Compares all 256 entries of each product table with the floating-point product cut towards zero,
// the same rule Reference() follows.
TEST(OutputConversionTables, ProductsAreTruncatedCoefficients) {
    const OutputConversionTables& t = GetOutputConversionTables();
    for (int i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t.luma[i], static_cast<int>(std::trunc((i - 16) * 1.164)));
        EXPECT_EQ(t.cbBlue[i], static_cast<int>(std::trunc((i - 128) * 2.017)));
        EXPECT_EQ(t.cbGreen[i], static_cast<int>(std::trunc((i - 128) * 0.392)));
        EXPECT_EQ(t.crRed[i], static_cast<int>(std::trunc((i - 128) * 1.596)));
        EXPECT_EQ(t.crGreen[i], static_cast<int>(std::trunc((i - 128) * 0.813)));
    }
    // Fixed numbers guard against a mistake shared with the formula above: 219 * 1.164 = 254.9
    // becomes 254, -16 * 1.164 = -18.6 becomes -18 and -128 * 2.017 = -258.2 becomes -258.
    // Rounding down would give -19 and -259 for the last two.
    EXPECT_EQ(t.luma[235], 254);
    EXPECT_EQ(t.luma[0], -18);
    EXPECT_EQ(t.cbBlue[0], -258);
}

TEST(OutputConversionTables, ClampTablesSaturateIntoTheirFields) {
    const OutputConversionTables& t = GetOutputConversionTables();
    struct Case {
        int index;
        int clamped;
    };
    // The probes enclose the sums the arithmetic can produce: the lowest is blue at Y = U = 0, -18
    // - 258 = -276, and the highest is blue at Y = U = 255, 278 + 256 = 534.
    for (const Case& c : {Case{-280, 0}, Case{-1, 0}, Case{0, 0}, Case{200, 200}, Case{255, 255},
                          Case{256, 255}, Case{542, 255}}) {
        SCOPED_TRACE(c.index);
        // The clamp tables start at kClampLow, so that amount is subtracted to turn a sum, which
        // may be negative, into an array position.
        const size_t n = static_cast<size_t>(c.index - kClampLow);
        const uint32_t x = static_cast<uint32_t>(c.clamped);
        // Entries are already shifted into their field, so one lookup per component combined by OR
        // forms a pixel. For 200 the 5-bit value is 25 and the 6-bit green is 50.
        EXPECT_EQ(t.rgb32Red[n], x << 16);
        EXPECT_EQ(t.rgb32Green[n], x << 8);
        EXPECT_EQ(t.rgb32Blue[n], x);
        EXPECT_EQ(t.rgb555Red[n], (x >> 3) << 10);
        EXPECT_EQ(t.rgb555Green[n], (x >> 3) << 5);
        EXPECT_EQ(t.rgb555Blue[n], x >> 3);
        EXPECT_EQ(t.rgb565Red[n], (x >> 3) << 11);
        EXPECT_EQ(t.rgb565Green[n], (x >> 2) << 5);
        EXPECT_EQ(t.rgb565Blue[n], x >> 3);
    }
}

// Uniform pictures of known colours, worked out by hand, through every undithered RGB member
// (the dithered ones have tests of their own below).
TEST(RgbConverters, KnownColoursInEveryLayout) {
    struct Colour {
        const char* name;
        uint8_t y, u, v;
        Rgb rgb;
    };
    // White is 254 because 219 * 1.164 is truncated. In "all high" luma is 278 and green 278 - 49
    // - 103 = 126, while red and blue clamp to 255. In "all low" green is -18 + 50 + 104 = 136,
    // while red and blue clamp to 0.
    const Colour colours[] = {
        {"white", 235, 128, 128, {254, 254, 254}},
        {"black", 16, 128, 128, {0, 0, 0}},
        {"saturated red", 81, 90, 240, {253, 0, 0}},  // G = -2 and B = -1 clamp to 0
        {"saturated blue", 41, 240, 110, {1, 0, 254}},
        {"saturated green", 145, 54, 34, {0, 255, 1}},
        {"all high", 255, 255, 255, {255, 126, 255}},
        {"all low", 0, 0, 0, {0, 136, 0}},
    };
    for (const RgbMember& member : kRgbMembers) {
        if (member.dithered) continue;
        for (const Colour& colour : colours) {
            SCOPED_TRACE(std::string(member.name) + " " + colour.name);
            // Width 6 leaves two pixels after a group of four, and height 3 leaves a row without a
            // partner. Chroma is uniform, so the way rows are paired cannot affect the result.
            TestFrame frame(6, 3);
            frame.Fill(colour.y, colour.u, colour.v);
            const TestOutput output = RunMember(member, frame);
            for (int r = 0; r < frame.height(); ++r) {
                for (int x = 0; x < frame.width(); ++x) {
                    ExpectPixel(member, output, r, x, Pack(member.layout, colour.rgb));
                }
            }
            EXPECT_TRUE(output.SlackIntact());
        }
    }
}

// Spells out the bytes in memory instead of going through Word(): blue comes first, then green,
// then red.
TEST(RgbConverters, StoresBytesInHostOrder) {
    TestFrame frame(2, 1);
    frame.Fill(81, 90, 240);  // R 253, G 0, B 0
    TestOutput rgb32(8, 1);
    ConvertToRgb32(rgb32.data(), rgb32.pitch(), frame.Describe());
    // The fourth byte of each 32-bit pixel must be written as 0; if it were skipped, the canary
    // would show.
    EXPECT_EQ(rgb32.RowBytes(0), (std::vector<uint8_t>{0, 0, 253, 0, 0, 0, 253, 0}));
    TestOutput rgb24(6, 1);
    ConvertToRgb24(rgb24.data(), rgb24.pitch(), frame.Describe());
    EXPECT_EQ(rgb24.RowBytes(0), (std::vector<uint8_t>{0, 0, 253, 0, 0, 253}));
    TestOutput rgb565(4, 1);
    ConvertToRgb565(rgb565.data(), rgb565.pitch(), frame.Describe());
    // Red 253 >> 3 = 31 in the top five bits is 0xF800, stored low byte first.
    EXPECT_EQ(rgb565.RowBytes(0), (std::vector<uint8_t>{0x00, 0xF8, 0x00, 0xF8}));
}

// Chroma row k serves output row r: the plain members pair rows from the top (r / 2), the
// MMX-class members from the bottom ((r + H mod 2) / 2); even heights agree.
TEST(RgbConverters, ChromaRowsForOddAndEvenHeights) {
    // Both vectors are indexed by output row and hold the chroma row expected there. At height 3
    // the middle row tells the pairings apart: 1 / 2 = 0 from the top, (1 + 1) / 2 = 1 from the
    // bottom.
    struct Case {
        int height;
        std::vector<int> topPaired, bottomPaired;
    };
    const Case cases[] = {
        {1, {0}, {0}},
        {2, {0, 0}, {0, 0}},
        {3, {0, 0, 1}, {0, 1, 1}},
        {4, {0, 0, 1, 1}, {0, 0, 1, 1}},
        {5, {0, 0, 1, 1, 2}, {0, 1, 1, 2, 2}},
    };
    // Chroma row k gets Cr = 100 + 40k with Y = 128, so each row's red tells its chroma row.
    for (const RgbMember& member : kRgbMembers) {
        // The expected words below contain no dither offset, so the dithered members are left out.
        if (member.dithered) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(member.name) + " height " + std::to_string(c.height));
            TestFrame frame(4, c.height);
            frame.Fill(128, 128, 128);
            for (int k = 0; k < frame.chromaHeight(); ++k) {
                // With luma 130 the reds are 86, 149 and 212 for k = 0, 1, 2. They still differ
                // after the 16-bit layouts drop three bits: 10, 18 and 26.
                frame.FillChromaRow(k, 128, static_cast<uint8_t>(100 + 40 * k));
            }
            const TestOutput output = RunMember(member, frame);
            const std::vector<int>& rows = member.bottomPaired ? c.bottomPaired : c.topPaired;
            for (int r = 0; r < c.height; ++r) {
                const Rgb expected = Reference(128, 128, 100 + 40 * rows[static_cast<size_t>(r)]);
                // One column is enough, since each chroma row is uniform across its width; column
                // 3 is the last and uses the second chroma sample.
                ExpectPixel(member, output, r, 3, Pack(member.layout, expected));
            }
        }
    }
}

// All components 0x10 (Y 30, U = V = 128): the truncating members store 0x1082 in 5-6-5; the
// dithered members add the offset of the row's phase (rows still to be written, mod 4) and the
// column.
TEST(RgbConverters, DitherPhasesAndColumns) {
    struct Member {
        ConvertRoutine convert;
        Layout layout;
        bool dithered;
    };
    // The plain members run through the same loop with an offset of 0, which shows that they only
    // truncate.
    const Member members[] = {
        {ConvertToRgb565, Layout::kRgb565, false},
        {ConvertToRgb555, Layout::kRgb555, false},
        {ConvertToRgb565Dithered, Layout::kRgb565, true},
        {ConvertToRgb555Dithered, Layout::kRgb555, true},
    };
    for (const Member& member : members) {
        // The top row starts at phase 0, 1 and 2 for these heights, so a phase counted from the
        // top of the picture would fail. Each height has at least four rows and so meets all four
        // phases.
        for (int height : {4, 5, 6}) {
            TestFrame frame(8, height);
            frame.Fill(30, 128, 128);
            TestOutput output(16, height);
            member.convert(output.data(), output.pitch(), frame.Describe());
            for (int r = 0; r < height; ++r) {
                // The phase runs backwards down the picture: at height 4 the rows have phases 0,
                // 3, 2, 1.
                const int phase = (height - r) % 4;
                for (int x = 0; x < 8; ++x) {
                    // No clamping is needed here, as the largest value is 16 + 7 = 23.
                    const int c = 0x10 + (member.dithered ? kDither[phase][x % 4] : 0);
                    SCOPED_TRACE("height " + std::to_string(height) + " row " + std::to_string(r) +
                                 " column " + std::to_string(x));
                    EXPECT_EQ(output.Word(r, 2 * x, 2), Pack(member.layout, {c, c, c}));
                }
            }
        }
    }
    // The case as worked out: plain 0x1082; phase 0 column 1 becomes 0x16 per component.
    TestFrame frame(4, 4);
    frame.Fill(30, 128, 128);
    TestOutput plain(8, 4), dithered(8, 4);
    ConvertToRgb565(plain.data(), plain.pitch(), frame.Describe());
    ConvertToRgb565Dithered(dithered.data(), dithered.pitch(), frame.Describe());
    EXPECT_EQ(plain.Word(0, 2, 2), 0x1082u);
    // The offset 6 makes 16 into 22. Red and blue stay at 22 >> 3 = 2, but the six-bit green goes
    // from 4 to 22 >> 2 = 5, which turns 0x80 into 0xA0.
    EXPECT_EQ(dithered.Word(0, 2, 2), 0x10A2u);  // row 0 of 4: phase 0
}

// 250 + 6 must saturate at 255 before the top bits are taken, or it spills into the next field.
TEST(RgbConverters, DitherSaturatesBeforePacking) {
    TestFrame frame(4, 4);
    // 215 * 1.164 = 250.26 truncates to 250, close enough to 255 for the offsets 6 and 7 to pass
    // it.
    frame.Fill(231, 128, 128);  // all components 250
    TestOutput rgb565(8, 4), rgb555(8, 4);
    ConvertToRgb565Dithered(rgb565.data(), rgb565.pitch(), frame.Describe());
    ConvertToRgb555Dithered(rgb555.data(), rgb555.pitch(), frame.Describe());
    // Row 0 is phase 0; column 1 adds 6, column 3 adds 7, column 0 adds nothing.
    EXPECT_EQ(rgb565.Word(0, 2, 2), 0xFFFFu);
    // Without the limit 250 + 7 = 257 would give a blue of 257 >> 3 = 32, whose single bit belongs
    // to the green field.
    EXPECT_EQ(rgb565.Word(0, 6, 2), 0xFFFFu);
    EXPECT_EQ(rgb555.Word(0, 2, 2), 0x7FFFu);
    // With offset 0 green is 250 >> 2 = 62 and not 63, so this word is 0xFFDF and shows that the
    // full words above come from the dither.
    EXPECT_EQ(rgb565.Word(0, 0, 2),
              static_cast<uint32_t>((250 >> 3) << 11 | (250 >> 2) << 5 | 250 >> 3));
}

// Every member against the arithmetic worked out pixel by pixel, on random pictures of widths
// that are and are not multiples of 4; the slack after each row must stay untouched.
TEST(RgbConverters, MatchReferenceOnRandomPictures) {
    // The seed advances with each picture, so every member and size gets its own one, and a
    // failing case repeats identically. Reordering the members or sizes changes which picture a
    // case receives.
    uint32_t seed = 1;
    for (const RgbMember& member : kRgbMembers) {
        for (int width : {1, 2, 3, 4, 5, 7, 8, 13}) {
            for (int height : {1, 2, 3, 6, 7}) {
                SCOPED_TRACE(std::string(member.name) + " " + std::to_string(width) + "x" +
                             std::to_string(height));
                TestFrame frame(width, height);
                frame.Randomise(seed++);
                const TestOutput output = RunMember(member, frame);
                for (int r = 0; r < height; ++r) {
                    // At height 7 the bottom pairing puts row 0 alone on chroma row 0 and rows 5
                    // and 6 on chroma row 3; the top pairing leaves row 6 alone on chroma row 3
                    // instead.
                    const int k = member.bottomPaired ? (r + height % 2) / 2 : r / 2;
                    for (int x = 0; x < width; ++x) {
                        // Two neighbouring columns share a chroma sample without horizontal
                        // blending. With an odd width the last column has a sample to itself.
                        Rgb c = Reference(frame.Y(r, x), frame.U(k, x / 2), frame.V(k, x / 2));
                        if (member.dithered) {
                            // x is the source column, so both copies of a doubled pixel are
                            // expected to carry the same offset.
                            const int d = kDither[(height - r) % 4][x % 4];
                            // An upper limit is enough, because Reference() returns no negative
                            // value and the offsets are not negative.
                            c = {std::min(c.r + d, 255), std::min(c.g + d, 255),
                                 std::min(c.b + d, 255)};
                        }
                        ExpectPixel(member, output, r, x, Pack(member.layout, c));
                    }
                }
                EXPECT_TRUE(output.SlackIntact());
            }
        }
    }
}

TEST(RgbConverters, EmptyRegionWritesNothing) {
    for (const RgbMember& member : kRgbMembers) {
        TestFrame frame(4, 2);
        // Only the luma size is altered below; planes, strides and chroma size still describe a
        // real 4x2 picture, so the size alone has to stop the routine.
        ConverterPicture picture = frame.Describe();
        // 32 bytes is the widest row any member would need for 4 pixels: 4 bytes each, doubled.
        TestOutput output(32, 2);
        // Covers zero width, zero height and a negative width; the three calls share one output,
        // which is checked after the last of them.
        for (auto [w, h] : {std::pair{0, 2}, std::pair{4, 0}, std::pair{-4, 2}}) {
            picture.lumaWidth = w;
            picture.lumaHeight = h;
            member.convert(output.data(), output.pitch(), picture);
        }
        EXPECT_EQ(output.RowBytes(0), std::vector<uint8_t>(32, kCanary)) << member.name;
    }
}

// One packed 4:2:2 routine, with its byte order and whether it blends chroma between rows.
struct PackedMember {
    const char* name;
    ConvertRoutine convert;
    bool uyvy;
    bool interpolated;
};

const PackedMember kPackedMembers[] = {
    {"Yuy2", ConvertToYuy2, false, false},
    {"Uyvy", ConvertToUyvy, true, false},
    {"Yuy2Interpolated", ConvertToYuy2Interpolated, false, true},
    {"UyvyInterpolated", ConvertToUyvyInterpolated, true, true},
};

// The Cb (and Cr) each output row receives, from chroma rows c[k] of value 40 + 50k (Cr 200 -
// 30k): the plain members repeat rows, the others blend with the neighbouring chroma row.
TEST(PackedConverters, ChromaRowsRepeatedOrInterpolated) {
    // Gives Cb 40, 90, 140 and Cr 200, 170, 140. Cb rises while Cr falls, so swapped components or
    // a wrong neighbour change the expected bytes.
    auto cb = [](int k) { return 40 + 50 * k; };
    auto cr = [](int k) { return 200 - 30 * k; };
    // Weighs the first row three to one, and the + 2 rounds to nearest: blend(40, 90) = 212 >> 2 =
    // 53, while blend(90, 40) = 312 >> 2 = 78.
    auto blend = [](int a, int b) { return (3 * a + b + 2) >> 2; };
    struct Case {
        // The interpolated rows pair from the bottom, so at height 3 row 1 leans on chroma row 1.
        // The first and last output rows take their chroma row unblended, having no neighbour
        // beyond it.
        int height;
        std::vector<int> repeatedCb, interpolatedCb, interpolatedCr;
    };
    const Case cases[] = {
        {1, {cb(0)}, {cb(0)}, {cr(0)}},
        {2, {cb(0), cb(0)}, {cb(0), cb(0)}, {cr(0), cr(0)}},
        {3,
         {cb(0), cb(0), cb(1)},
         {cb(0), blend(cb(1), cb(0)), cb(1)},
         {cr(0), blend(cr(1), cr(0)), cr(1)}},
        // c0, (3 c0 + c1 + 2) >> 2, (3 c1 + c0 + 2) >> 2, c1
        {4,
         {cb(0), cb(0), cb(1), cb(1)},
         {cb(0), blend(cb(0), cb(1)), blend(cb(1), cb(0)), cb(1)},
         {cr(0), blend(cr(0), cr(1)), blend(cr(1), cr(0)), cr(1)}},
        {5,
         {cb(0), cb(0), cb(1), cb(1), cb(2)},
         {cb(0), blend(cb(1), cb(0)), blend(cb(1), cb(2)), blend(cb(2), cb(1)), cb(2)},
         {cr(0), blend(cr(1), cr(0)), blend(cr(1), cr(2)), blend(cr(2), cr(1)), cr(2)}},
        {6,
         {cb(0), cb(0), cb(1), cb(1), cb(2), cb(2)},
         {cb(0), blend(cb(0), cb(1)), blend(cb(1), cb(0)), blend(cb(1), cb(2)), blend(cb(2), cb(1)),
          cb(2)},
         {cr(0), blend(cr(0), cr(1)), blend(cr(1), cr(0)), blend(cr(1), cr(2)), blend(cr(2), cr(1)),
          cr(2)}},
    };
    for (const PackedMember& member : kPackedMembers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(member.name) + " height " + std::to_string(c.height));
            TestFrame frame(4, c.height);
            frame.Fill(77, 0, 0);
            for (int k = 0; k < frame.chromaHeight(); ++k) {
                frame.FillChromaRow(k, static_cast<uint8_t>(cb(k)), static_cast<uint8_t>(cr(k)));
            }
            TestOutput output(8, c.height);
            member.convert(output.data(), output.pitch(), frame.Describe());
            // A group of four bytes carries two pixels: luma at 0 and 2 with Cb at 1 and Cr at 3,
            // or in the other order chroma at 0 and 2 with luma between.
            const int cbAt = member.uyvy ? 0 : 1;
            const int crAt = member.uyvy ? 2 : 3;
            for (int r = 0; r < c.height; ++r) {
                const size_t i = static_cast<size_t>(r);
                const int expectedCb = member.interpolated ? c.interpolatedCb[i] : c.repeatedCb[i];
                // No list of repeated Cr values is kept; the plain members pair rows from the top,
                // so r / 2 names the chroma row.
                const int expectedCr = member.interpolated ? c.interpolatedCr[i] : cr(r / 2);
                for (int pair = 0; pair < 2; ++pair) {
                    EXPECT_EQ(output.Row(r)[4 * pair + cbAt], expectedCb) << "row " << r;
                    EXPECT_EQ(output.Row(r)[4 * pair + crAt], expectedCr) << "row " << r;
                }
            }
        }
    }
}

// Byte order of each layout, with a width that leaves a last odd pixel: it gets its luma and
// its Cb (in layout order) and nothing past the row.
TEST(PackedConverters, ByteOrderAndOddWidth) {
    TestFrame frame(5, 2);
    for (int r = 0; r < 2; ++r) {
        for (int x = 0; x < 5; ++x) frame.Y(r, x) = static_cast<uint8_t>(10 * r + x + 1);
    }
    // Height 2 has a single chroma row, so the interpolating members have nothing to blend and
    // must give the same bytes as the plain ones.
    for (int j = 0; j < 3; ++j) {
        frame.U(0, j) = static_cast<uint8_t>(100 + j);
        frame.V(0, j) = static_cast<uint8_t>(200 + j);
    }
    // Five pixels need 10 bytes, which ends the row after the third Cb (102); the third Cr (202)
    // has no place in it.
    const std::vector<uint8_t> yuy2Top = {1, 100, 2, 200, 3, 101, 4, 201, 5, 102};
    const std::vector<uint8_t> uyvyTop = {100, 1, 200, 2, 101, 3, 201, 4, 102, 5};
    for (const PackedMember& member : kPackedMembers) {
        SCOPED_TRACE(member.name);
        TestOutput output(10, 2);
        member.convert(output.data(), output.pitch(), frame.Describe());
        EXPECT_EQ(output.RowBytes(0), member.uyvy ? uyvyTop : yuy2Top);
        EXPECT_EQ(output.Row(1)[member.uyvy ? 9 : 8], 15);  // second row's last luma
        EXPECT_TRUE(output.SlackIntact());
    }
}

// One planar routine; crFirst tells which chroma plane goes to the first chroma address.
struct PlanarCase {
    const char* name;
    ConvertRoutine convert;
    bool crFirst;
};

// Luma rows pitch apart, then the two chroma planes at the given addresses with rows half the
// pitch (rounded up) apart; an odd pitch must not let chroma rows overlap.
TEST(PlanarConverters, CopyPlanesInLayoutOrder) {
    const PlanarCase members[] = {{"Yv12", ConvertToYv12, true}, {"I420", ConvertToI420, false}};
    for (const PlanarCase& member : members) {
        // An even size packed tightly, an odd size with an odd pitch, and a pitch wider than the
        // picture. At 5x3 the chroma rows are 3 bytes wide and 3 apart; rounding the pitch down to
        // 2 would make them overlap.
        for (auto [width, height, pitch] :
             {std::tuple{8, 4, 8}, std::tuple{5, 3, 5}, std::tuple{6, 5, 10}}) {
            SCOPED_TRACE(std::string(member.name) + " " + std::to_string(width) + "x" +
                         std::to_string(height) + " pitch " + std::to_string(pitch));
            TestFrame frame(width, height);
            frame.Randomise(static_cast<uint32_t>(width * 100 + height));
            const int chromaPitch = (pitch + 1) / 2;
            const int chromaRows = (height + 1) / 2;
            const int planeBytes = chromaPitch * chromaRows;
            // Holds luma, both chroma planes and 16 guard bytes: for 5x3 that is 15 + 2 * 6 + 16 =
            // 43.
            std::vector<uint8_t> buffer(static_cast<size_t>(pitch * height + 2 * planeBytes + 16),
                                        kCanary);
            ConverterPicture picture = frame.Describe();
            picture.destinationChroma = buffer.data() + pitch * height;
            // The second plane is given as a byte distance from the first, not as an address of
            // its own.
            picture.secondChromaOffset = planeBytes;
            member.convert(buffer.data(), pitch, picture);
            for (int r = 0; r < height; ++r) {
                for (int x = 0; x < width; ++x) {
                    ASSERT_EQ(buffer[static_cast<size_t>(r * pitch + x)], frame.Y(r, x));
                }
            }
            const uint8_t* first = picture.destinationChroma;
            const uint8_t* second = first + planeBytes;
            for (int k = 0; k < chromaRows; ++k) {
                for (int j = 0; j < frame.chromaWidth(); ++j) {
                    const uint8_t cr = frame.V(k, j), cb = frame.U(k, j);
                    ASSERT_EQ(first[k * chromaPitch + j], member.crFirst ? cr : cb);
                    ASSERT_EQ(second[k * chromaPitch + j], member.crFirst ? cb : cr);
                }
            }
            // Nothing after the second plane.
            for (size_t i = static_cast<size_t>(pitch * height + 2 * planeBytes); i < buffer.size();
                 ++i) {
                ASSERT_EQ(buffer[i], kCanary);
            }
        }
    }
}

TEST(PlanarConverters, WithoutChromaDestinationOnlyLumaIsCopied) {
    TestFrame frame(4, 2);
    frame.Fill(9, 1, 2);
    // The buffer has room for the 4x2 luma rows and nothing else. Chroma values 1 and 2 differ
    // from luma 9, so chroma stored over the luma would show.
    std::vector<uint8_t> buffer(8, kCanary);
    ConvertToI420(buffer.data(), 4, frame.Describe());
    EXPECT_EQ(buffer, std::vector<uint8_t>(8, 9));
}

}  // namespace
}  // namespace kz9
