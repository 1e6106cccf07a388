/*
 * Checks the descriptor of an output surface and the mark that can be stamped into its pixels. The
 * first tests follow a surface through creation, updates and release, pinning down which arguments
 * mean "leave this field" and which codes refuse a null or released surface. The mark tests build
 * a MarkedPicture, whose constructor sets up a surface over a canary-filled buffer, switches the
 * mark on or off and stamps it. They then read back the expected words and confirm that the other
 * bytes still hold the canary.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "convert/output_surface.h"

namespace kz9 {
namespace {

TEST(OutputSurface, CreateGivesAValidOwnedSurface) {
    std::array<uint8_t, 16> bits{};
    OutputSurfaceOwner surface(CreateSurface(bits.data(), kPixelKindRgb24, -12, 4));
    ASSERT_NE(surface.get(), nullptr);
    EXPECT_EQ(surface->address, bits.data());
    EXPECT_EQ(surface->kind, kPixelKindRgb24);
    EXPECT_EQ(surface->pitch, -12);
    EXPECT_EQ(surface->height, 4);
    EXPECT_EQ(surface->variant, 0);
    EXPECT_EQ(surface->slotOverride, -1);
    // Compares the whole flag word, so a new surface carries exactly these two bits. The allocated
    // bit sets it apart from one prepared by InitSurface() in the caller's storage.
    EXPECT_EQ(surface->flags, kSurfaceValid | kSurfaceAllocated);
    EXPECT_EQ(surface->markFlags, 0u);
    EXPECT_EQ(surface->convert, nullptr);
    EXPECT_EQ(surface->rectangle.width, 0);
}

TEST(OutputSurface, UpdateLeavesFieldsGivenAsZeroOrMinusOne) {
    std::array<uint8_t, 16> a{}, b{};
    OutputSurface surface;
    InitSurface(surface, a.data(), kPixelKindRgb32, 16, 4);
    // Null, 0, -1 and -1 are the "leave it" values for address, kind, pitch and height, and a call
    // that changes nothing still returns 0.
    EXPECT_EQ(UpdateSurface(&surface, nullptr, 0, -1, -1), 0);
    EXPECT_EQ(surface.address, a.data());
    EXPECT_EQ(surface.kind, kPixelKindRgb32);
    EXPECT_EQ(surface.pitch, 16);
    EXPECT_EQ(surface.height, 4);
    // A negative pitch other than -1 is a real value, as bottom-up pictures need, so -8 must be
    // stored.
    EXPECT_EQ(UpdateSurface(&surface, b.data(), kPixelKindYuy2, -8, 2), 0);
    EXPECT_EQ(surface.address, b.data());
    EXPECT_EQ(surface.kind, kPixelKindYuy2);
    EXPECT_EQ(surface.pitch, -8);
    EXPECT_EQ(surface.height, 2);
}

TEST(OutputSurface, RectangleNegativeValuesLeaveFields) {
    OutputSurface surface;
    InitSurface(surface, nullptr, kPixelKindRgb32, 16, 4);
    EXPECT_EQ(SetSurfaceRectangle(&surface, 1, 2, 30, 40), 0);
    // Here any negative number leaves its field, -7 as well as -1, and the fields are independent:
    // y alone changes.
    EXPECT_EQ(SetSurfaceRectangle(&surface, -1, 5, -1, -7), 0);
    EXPECT_EQ(surface.rectangle.x, 1);
    EXPECT_EQ(surface.rectangle.y, 5);
    EXPECT_EQ(surface.rectangle.width, 30);
    EXPECT_EQ(surface.rectangle.height, 40);
}

TEST(OutputSurface, VariantReturnsThePreviousOne) {
    OutputSurface surface;
    InitSurface(surface, nullptr, kPixelKindRgb32, 16, 4);
    EXPECT_EQ(SetSurfaceVariant(&surface, 3), 0);
    // The return value carries the old variant on success and a negative code on refusal, so 3
    // shows that the call before had stored it.
    EXPECT_EQ(SetSurfaceVariant(&surface, 0), 3);
}

TEST(OutputSurface, NullAndReleasedSurfacesAreRefused) {
    // A null surface gives -2, a released one -1, so the caller can tell them apart.
    EXPECT_EQ(UpdateSurface(nullptr, nullptr, 0, -1, -1), -2);
    EXPECT_EQ(SetSurfaceRectangle(nullptr, 0, 0, 0, 0), -2);
    EXPECT_EQ(SetSurfaceVariant(nullptr, 0), -2);
    // These two report nothing; the test is that they return when given null.
    SetSurfaceMark(nullptr, true);
    ReleaseSurface(nullptr);

    OutputSurface surface;  // caller-owned: release only clears the valid bit
    InitSurface(surface, nullptr, kPixelKindRgb32, 16, 4);
    ReleaseSurface(&surface);
    EXPECT_EQ(surface.flags & kSurfaceValid, 0u);
    // Kind 3 and, below, variant 3 differ from the stored values, so the last two checks can show
    // that a refused call changes nothing.
    EXPECT_EQ(UpdateSurface(&surface, nullptr, 3, -1, -1), -1);
    EXPECT_EQ(SetSurfaceRectangle(&surface, 0, 0, 0, 0), -1);
    EXPECT_EQ(SetSurfaceVariant(&surface, 3), -1);
    EXPECT_EQ(surface.kind, kPixelKindRgb32);
    EXPECT_EQ(surface.variant, 0);
}

TEST(OutputSurface, BytesPerPixelByKind) {
    struct Case {
        int32_t kind, bytes;
    };
    // Kinds without a pixel size give 0, both the gaps inside the range (0, 1, 13) and the values
    // beyond it (16, -1).
    for (const Case& c : {Case{2, 2}, Case{3, 3}, Case{7, 2}, Case{8, 2}, Case{9, 1}, Case{10, 1},
                          Case{11, 2}, Case{12, 4}, Case{14, 1}, Case{15, 1}, Case{0, 0},
                          Case{1, 0}, Case{13, 0}, Case{16, 0}, Case{-1, 0}}) {
        EXPECT_EQ(BytesPerPixelOf(c.kind), c.bytes) << c.kind;
    }
}

// A mark word with all bits set, named briefly to keep the tables below readable.
constexpr uint32_t F = 0xFFFFFFFFu;
// The expected mark words consist of the bytes 00, 80 and FF, so no written byte can pass for an
// untouched one.
constexpr uint8_t kCanary = 0x5A;

// A picture of `rows` rows of `rowBytes`, top row first in memory (pitch > 0) or last
// (pitch < 0, as bottom-up RGB), with the mark stamped.
class MarkedPicture {
  public:
    // The surface lives only as long as the constructor; the stamped bytes are what remains for
    // the tests to read.
    MarkedPicture(int32_t kind, int32_t variant, int32_t rowBytes, int32_t rows, bool bottomUp,
                  bool markOn = true)
        : rowBytes_(rowBytes),
          rows_(rows),
          bottomUp_(bottomUp),
          bytes_(static_cast<size_t>(rowBytes * rows), kCanary) {
        OutputSurface surface;
        // The surface address is the top picture row. Bottom-up, with 4 rows of 160 bytes, it is
        // offset 480 with pitch -160, so stepping by the pitch goes down the picture.
        uint8_t* top = bottomUp ? bytes_.data() + (rows - 1) * rowBytes : bytes_.data();
        InitSurface(surface, top, kind, bottomUp ? -rowBytes : rowBytes, rows);
        surface.variant = variant;
        // Must come before the stamp, which writes nothing while the mark is off.
        SetSurfaceMark(&surface, markOn);
        StampSurfaceMark(surface);
    }

    // Row counted from the top of the picture.
    const uint8_t* Row(int32_t row) const {
        // Undoes the storage order, so the tests use the same row numbers either way: bottom-up
        // row 2 of 4 is memory row 1.
        return bytes_.data() + (bottomUp_ ? rows_ - 1 - row : row) * rowBytes_;
    }
    uint32_t Word(int32_t row, int32_t offset) const {
        const uint8_t* p = Row(row) + offset;
        // Reads low byte first. The top byte is widened to unsigned before its shift, since
        // shifting it by 24 as an int could reach the sign bit.
        return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3])
                                                                          << 24;
    }
    // Every byte outside the mark words of rows 0 and 2 still holds the canary.
    bool RestUntouched(const std::vector<std::pair<int32_t, int32_t>>& written) const {
        // Each pair gives the row and byte offset of a four-byte word to skip. Skipped words are
        // not themselves checked; Word() does that.
        for (int32_t r = 0; r < rows_; ++r) {
            for (int32_t i = 0; i < rowBytes_; ++i) {
                bool inWord = false;
                for (auto [row, offset] : written) {
                    inWord |= row == r && i >= offset && i < offset + 4;
                }
                if (!inWord && Row(r)[i] != kCanary) return false;
            }
        }
        return true;
    }

  private:
    int32_t rowBytes_, rows_;
    bool bottomUp_;
    std::vector<uint8_t> bytes_;
};

TEST(SurfaceMark, WordsByKindAndVariant) {
    struct Case {
        int32_t kind;
        // The five words of row 0, found 32 bytes apart from offset 0. They depend on the kind,
        // whereas the row 2 words depend on the variant.
        std::array<uint32_t, 5> top;
    };
    const Case kinds[] = {
        {2, {F, 0, F, 0, F}},
        {3, {0, 0, F, 0, F}},
        {7, {F, 0, 0, 0, F}},
        {8, {0x80FF80FF, 0x80008000, 0x80008000, 0x80008000, 0x80008000}},
        {9, {0x80008000, 0x80008000, 0xFF80FF80, 0xFF80FF80, 0xFF80FF80}},
        {12, {0, 0, 0, 0, F}},
        {14, {0, F, 0, F, 0}},
    };
    struct VariantCase {
        int32_t variant;
        std::array<uint32_t, 5> third;
    };
    const VariantCase variants[] = {
        {0, {F, 0, 0, 0, 0}},
        {3, {0, F, 0, 0, 0}},
        {5, {F, F, 0, 0, 0}},
    };
    for (const Case& k : kinds) {
        for (const VariantCase& v : variants) {
            for (bool bottomUp : {false, true}) {
                SCOPED_TRACE("kind " + std::to_string(k.kind) + " variant " +
                             std::to_string(v.variant) + (bottomUp ? " bottom-up" : ""));
                // 160 bytes leave room for all five words, the last at 128 to 131, and 4 rows
                // include row 2 with one more row to check below it.
                const MarkedPicture picture(k.kind, v.variant, 160, 4, bottomUp);
                std::vector<std::pair<int32_t, int32_t>> written;
                for (int32_t i = 0; i < 5; ++i) {
                    EXPECT_EQ(picture.Word(0, 32 * i), k.top[static_cast<size_t>(i)]) << i;
                    EXPECT_EQ(picture.Word(2, 32 * i), v.third[static_cast<size_t>(i)]) << i;
                    written.push_back({0, 32 * i});
                    written.push_back({2, 32 * i});
                }
                EXPECT_TRUE(picture.RestUntouched(written));
            }
        }
    }
}

TEST(SurfaceMark, RgbThirtyTwoAsWorkedOut) {
    const MarkedPicture picture(kPixelKindRgb32, 0, 4 * 40, 3, true);
    // Byte 128 is pixel 32 at four bytes each. Row 2 is the last of three, so in this bottom-up
    // picture it lies at the start of the buffer.
    EXPECT_EQ(picture.Word(0, 128), F);
    EXPECT_EQ(picture.Word(2, 0), F);
}

TEST(SurfaceMark, NothingWithoutTheFlagOrForUnmarkedKinds) {
    struct Case {
        int32_t kind, variant;
        bool markOn;
        std::vector<std::pair<int32_t, int32_t>> written;
    };
    // An empty list demands that the whole picture still holds the canary.
    const Case cases[] = {
        {kPixelKindRgb32, 0, false, {}},
        {kPixelKindYv12, 0, true, {}},
        {kPixelKindUyvy, 0, true, {}},
        {kPixelKindI420, 0, true, {}},
        {kPixelKindNone, 0, true, {}},
        {16, 0, true, {}},
        // A variant without a pattern of its own gets the first row only.
        {kPixelKindRgb32, 1, true, {{0, 0}, {0, 32}, {0, 64}, {0, 96}, {0, 128}}},
    };
    for (const Case& c : cases) {
        const MarkedPicture picture(c.kind, c.variant, 160, 4, false, c.markOn);
        EXPECT_TRUE(picture.RestUntouched(c.written)) << c.kind << " " << c.variant;
    }
}

// A picture narrower than the mark or shorter than three rows: only what fits is written.
TEST(SurfaceMark, StaysInsideSmallPictures) {
    {
        // 17 pixels are 68 bytes, so the word at 64 just fits and the one at 96 does not.
        const MarkedPicture picture(kPixelKindRgb32, 5, 68, 3, true);  // 17 pixels
        EXPECT_EQ(picture.Word(2, 0), F);
        EXPECT_EQ(picture.Word(2, 32), F);
        EXPECT_EQ(picture.Word(2, 64), 0u);
        EXPECT_TRUE(picture.RestUntouched({{0, 0}, {0, 32}, {0, 64}, {2, 0}, {2, 32}, {2, 64}}));
    }
    {
        // One byte short of holding the word at 64, and with two rows there is no row 2 to mark.
        const MarkedPicture picture(kPixelKindRgb555, 0, 67, 2, false);  // no word at 64
        EXPECT_EQ(picture.Word(0, 0), F);
        EXPECT_TRUE(picture.RestUntouched({{0, 0}, {0, 32}}));
    }
    {
        const MarkedPicture picture(kPixelKindRgb24, 0, 3, 1, true);  // narrower than a word
        EXPECT_TRUE(picture.RestUntouched({}));
    }
}

}  // namespace
}  // namespace kz9
