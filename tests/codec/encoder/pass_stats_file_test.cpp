/*
 * Checks the text form of first-pass statistics: a header line, then rows of 14 fields separated
 * by white space, four integers followed by ten reals. The tests fill a temporary file through the
 * writer functions or from literal text, then compare its bytes or read rows back one call at a
 * time. Reading state is split between the stream and a PassStatsCursor, so both must move
 * together: a new cursor goes with a stream at its start, and going back uses GetPassStatsPosition
 * and SetPassStatsPosition. Each read result tells apart a row with more behind it, the last row,
 * and no row.
 */
#include "encoder/pass_stats_file.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "encoder/encoder_instance.h"

namespace kz9 {
namespace {

// A temporary file holding `text`, positioned at its start.
struct TextFile {
    // tmpfile opens in binary update mode, so "\r\n" in a test's text reaches the reader
    // unchanged, and the file is removed when closed. It may return null, which a constructor
    // cannot report to gtest, so tests assert on this member.
    std::FILE* file = std::tmpfile();
    explicit TextFile(const std::string& text = "") {
        if (file == nullptr) return;
        std::fwrite(text.data(), 1, text.size(), file);
        // An update stream needs a repositioning call between writing and reading; this one also
        // puts the first read at the first byte.
        std::rewind(file);
    }
    ~TextFile() {
        if (file != nullptr) std::fclose(file);
    }
    // The struct owns the stream; a copy would close it a second time.
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;

    // Being const covers the pointer only: the call moves the shared stream position and leaves it
    // at the end.
    std::string Contents() const {
        std::rewind(file);
        std::string s;
        // The character stays an int until it is compared, so that a 0xFF byte is not mistaken for
        // EOF.
        for (int c = std::getc(file); c != EOF; c = std::getc(file))
            s.push_back(static_cast<char>(c));
        return s;
    }
};

FirstPassStats Row(int32_t frame, double bits) {
    FirstPassStats r;
    r.frameNumber = frame;
    r.key = frame == 1 ? 1 : 0;
    r.bitsPerMb = bits;
    r.squareBitsPerMb = bits * bits;
    r.inter = 500.25;
    r.intra = 1500.5;
    return r;
}

// Compares representations because == treats -0.0 and 0.0 as equal, and the sign of zero has to
// survive reading.
bool SameBits(double a, double b) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

TEST(PassStatsFile, HeaderAndRowText) {
    TextFile f;
    ASSERT_NE(f.file, nullptr);
    FirstPassStats r;
    r.frameNumber = 12;
    r.count = 0;
    r.key = 1;
    r.golden = -3;
    // Reals are written with four decimals, rounded: this one becomes 1234.5679.
    r.bitsPerMb = 1234.56789;
    r.squareBitsPerMb = 1524157.875;
    r.inter = -3.25;
    r.intra = 0;
    r.motion = 16;
    // The two variances fall on either side of half the last decimal, 0.00005: 0.00004 prints as
    // 0.0000 and 0.00006 as 0.0001.
    r.varX = 0.00004;
    r.varY = 0.00006;
    r.motionPercent = 123456789.5;  // wider than its column
    r.newMotionPercent = 7.125;
    r.goldenPercent = 100;
    ASSERT_TRUE(WritePassStatsHeader(f.file));
    ASSERT_TRUE(WritePassStatsRow(f.file, r));
    // Integer columns are 8 wide and real ones 12, each followed by a space, so lines end in "
    // \n". The frame number column has a blank title, hence the 8 leading spaces.
    const std::string header = std::string(8, ' ') + " " + "       #" + " " + "     key" + " " +
                               "  golden" + " " + "     bits/mb" + " " + "  sq bits/mb" + " " +
                               "       Inter" + " " + "       Intra" + " " + "      Motion" + " " +
                               "        VarX" + " " + "        VarY" + " " + "     %Motion" + " " +
                               "  %NewMotion" + " " + "     %Golden" + " \n";
    // Widths are minimums: 123456789.5000 takes 14 characters and pushes the rest of the row right
    // rather than being cut.
    const std::string row = std::string("      12") + " " + "       0" + " " + "       1" + " " +
                            "      -3" + " " + "   1234.5679" + " " + "1524157.8750" + " " +
                            "     -3.2500" + " " + "      0.0000" + " " + "     16.0000" + " " +
                            "      0.0000" + " " + "      0.0001" + " " + "123456789.5000" + " " +
                            "      7.1250" + " " + "    100.0000" + " \n";
    EXPECT_EQ(f.Contents(), header + row);
}

// Rows as the writer lays them out read back exactly as the scanf form the files are defined by.
TEST(PassStatsFile, ReadsWhatTheScanfFormReads) {
    std::vector<FirstPassStats> rows = {Row(1, 100), Row(2, 0.00004), Row(123456789, 99999.99995)};
    FirstPassStats extreme = Row(INT32_MAX, 999999999999.0);
    // Row would have stored the square, about 1e24, which is past the magnitude the reader accepts
    // (1.1e12 is already refused below), so it is replaced by a small value.
    extreme.squareBitsPerMb = 1;
    // The lowest 32-bit value must still be accepted, although its 11 characters overflow the
    // 8-wide column.
    extreme.count = INT32_MIN;
    extreme.key = -1;
    extreme.inter = -123456.78125;
    extreme.varY = 1e-9;
    rows.push_back(extreme);
    // Rounded to four decimals this is written as -0.0000, which reads back as negative zero; only
    // the bitwise comparison notices if the sign is lost.
    FirstPassStats negativeZero = Row(-7, -0.00001);
    negativeZero.motionPercent = 33.33333333;
    rows.push_back(negativeZero);

    TextFile f;
    ASSERT_NE(f.file, nullptr);
    for (const FirstPassStats& r : rows) ASSERT_TRUE(WritePassStatsRow(f.file, r));
    // Required between writing and reading the same stream, and the fresh cursor below expects to
    // begin at the first row.
    std::rewind(f.file);
    PassStatsCursor cursor;
    std::vector<FirstPassStats> read(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(ReadPassStatsRow(f.file, cursor, read[i]),
                  i + 1 < rows.size() ? PassStatsRead::kRow : PassStatsRead::kLastRow);
    }

    // The second pass lets fscanf parse the same bytes as a reference. The cursor is not told of
    // this rewind, so it must not be used after it.
    std::rewind(f.file);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        FirstPassStats s;
        ASSERT_EQ(std::fscanf(f.file, "%d %d %d %d %lg %lg %lg %lg %lg %lg %lg %lg %lg %lg \n",
                              &s.frameNumber, &s.count, &s.key, &s.golden, &s.bitsPerMb,
                              &s.squareBitsPerMb, &s.inter, &s.intra, &s.motion, &s.varX, &s.varY,
                              &s.motionPercent, &s.newMotionPercent, &s.goldenPercent),
                  14);
        // Compared with what fscanf parsed, not with the rows written, since four decimals do not
        // preserve values such as 0.00004.
        const FirstPassStats& r = read[i];
        EXPECT_EQ(r.frameNumber, s.frameNumber);
        EXPECT_EQ(r.count, s.count);
        EXPECT_EQ(r.key, s.key);
        EXPECT_EQ(r.golden, s.golden);
        const double mine[] = {
            r.bitsPerMb,     r.squareBitsPerMb,  r.inter,        r.intra, r.motion, r.varX, r.varY,
            r.motionPercent, r.newMotionPercent, r.goldenPercent};
        const double theirs[] = {
            s.bitsPerMb,     s.squareBitsPerMb,  s.inter,        s.intra, s.motion, s.varX, s.varY,
            s.motionPercent, s.newMotionPercent, s.goldenPercent};
        for (size_t k = 0; k < 10; ++k) EXPECT_TRUE(SameBits(mine[k], theirs[k])) << k;
    }
}

// The end shows as soon as the last row is read, whatever white space follows it; a row may be
// laid out on several lines or end at the end of the file.
TEST(PassStatsFile, EndOfFileShowsAfterTheLastRow) {
    // The last field is 10, not a single digit, so stopping one character early would show as 1 in
    // the goldenPercent check.
    const std::string row = "1 0 1 0 1 2 3 4 5 6 7 8 9 10";
    // `reads` lists the results expected from successive calls on one cursor. In the truncated
    // case the first row is kRow, not kLastRow, because text follows it, even though its 6 fields
    // of 14 make no row.
    const struct {
        const char* name;
        std::string text;
        std::vector<PassStatsRead> reads;
    } cases[] = {
        {"newline",
         row + " \n" + row + " \n",
         {PassStatsRead::kRow, PassStatsRead::kLastRow, PassStatsRead::kNoRow}},
        {"carriage returns and blank lines",
         row + "\r\n" + row + "\r\n\r\n  \t\n",
         {PassStatsRead::kRow, PassStatsRead::kLastRow, PassStatsRead::kNoRow}},
        {"no final newline", row + "\n" + row, {PassStatsRead::kRow, PassStatsRead::kLastRow}},
        {"fields across lines",
         "1\n0 1\n0 1 2 3 4 5 6 7 8 9\n10\n",
         {PassStatsRead::kLastRow, PassStatsRead::kNoRow}},
        {"truncated last row", row + "\n1 0 1 0 1 2", {PassStatsRead::kRow, PassStatsRead::kNoRow}},
        {"empty", "", {PassStatsRead::kNoRow, PassStatsRead::kNoRow}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TextFile f(k.text);
        ASSERT_NE(f.file, nullptr);
        PassStatsCursor cursor;
        for (PassStatsRead expected : k.reads) {
            // Fresh for every read, so values from an earlier row cannot satisfy the check below.
            FirstPassStats r;
            EXPECT_EQ(ReadPassStatsRow(f.file, cursor, r), expected);
            if (expected != PassStatsRead::kNoRow) {
                EXPECT_EQ(r.goldenPercent, 10);
            }
        }
    }
}

// Whatever is not a row is refused, leaves the destination alone and ends the statistics there,
// even when good rows follow; returning to a place before it reads the good rows again.
TEST(PassStatsFile, RefusesWhatIsNotARow) {
    // Frame 2 marks the good rows and 3 the bad ones, so a partly stored bad row would show in the
    // comparison.
    const std::string good = "2 0 0 0 1 2 3 4 5 6 7 8 9 10 \n";
    // Some of these rows fscanf's %lg would take: nan, inf and 0x1p3 are refused on purpose. The
    // integer cases are one past either end of int32_t, and 1e400 exceeds the largest double,
    // about 1.8e308. The nul case passes its length, 27 characters plus the nul, because a plain
    // literal would stop at the nul and leave a valid row.
    const struct {
        const char* name;
        std::string row;
    } cases[] = {
        {"not a number", "3 0 0 0 1 2 3 x 5 6 7 8 9 10"},
        {"digits run into letters", "3 0 0 0 1 2 3 4abc 5 6 7 8 9 10"},
        {"a real where an integer goes", "3 0 0.5 0 1 2 3 4 5 6 7 8 9 10"},
        {"integer beyond 32 bits", "3 2147483648 0 0 1 2 3 4 5 6 7 8 9 10"},
        {"integer below 32 bits", "3 -2147483649 0 0 1 2 3 4 5 6 7 8 9 10"},
        {"nan", "3 0 0 0 nan 2 3 4 5 6 7 8 9 10"},
        {"infinity", "3 0 0 0 1 inf 3 4 5 6 7 8 9 10"},
        {"negative infinity", "3 0 0 0 1 2 -infinity 4 5 6 7 8 9 10"},
        {"beyond double", "3 0 0 0 1 2 3 1e400 5 6 7 8 9 10"},
        {"beyond the bound", "3 0 0 0 1 2 3 4 1.1e12 6 7 8 9 10"},
        {"hexadecimal", "3 0 0 0 1 2 3 4 5 0x1p3 7 8 9 10"},
        {"exponent without digits", "3 0 0 0 1 2 3 4 5 6 7e 8 9 10"},
        {"decimal comma", "3 0 0 0 1 2 3 4 5 6 7 8,5 9 10"},
        {"a token too long", "3 0 0 0 1 2 3 4 5 6 7 8 9 " + std::string(100, '1')},
        {"a lone sign", "3 0 0 0 1 2 3 4 5 6 7 8 9 -"},
        {"a nul byte", std::string("3 0 0 0 1 2 3 4 5 6 7 8 9 1\0", 28)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TextFile f(good + k.row + " \n" + good);
        ASSERT_NE(f.file, nullptr);
        PassStatsCursor cursor;
        FirstPassStats r;
        // Taken before any read, so that restoring it covers a cursor that has read nothing yet.
        const auto start = GetPassStatsPosition(f.file, cursor);
        ASSERT_TRUE(start.has_value());
        ASSERT_EQ(ReadPassStatsRow(f.file, cursor, r), PassStatsRead::kRow);
        const auto before = GetPassStatsPosition(f.file, cursor);
        FirstPassStats untouched = r;
        EXPECT_EQ(ReadPassStatsRow(f.file, cursor, r), PassStatsRead::kNoRow);
        EXPECT_EQ(r, untouched);
        // The refusal is sticky: the reader does not resynchronise on the good row that follows.
        EXPECT_EQ(ReadPassStatsRow(f.file, cursor, r), PassStatsRead::kNoRow);
        // Before the bad row it is refused again; at the start the good row reads again.
        SetPassStatsPosition(f.file, cursor, before);
        EXPECT_EQ(ReadPassStatsRow(f.file, cursor, r), PassStatsRead::kNoRow);
        // Restoring a position also lifts the refusal, or the good row could not be read again.
        SetPassStatsPosition(f.file, cursor, start);
        EXPECT_EQ(ReadPassStatsRow(f.file, cursor, r), PassStatsRead::kRow);
        EXPECT_EQ(r.frameNumber, 2);
    }
}

// A position keeps the character read ahead of it, so a row read twice reads the same.
TEST(PassStatsFile, ReturningToAPositionReadsTheSameRows) {
    // Frame numbers of one, two and three digits expose a character lost or repeated at a restored
    // position: 22 would read as 2 or 222.
    TextFile f(
        "1 0 0 0 1 2 3 4 5 6 7 8 9 10\n22 0 0 0 1 2 3 4 5 6 7 8 9 10\n"
        "333 0 0 0 1 2 3 4 5 6 7 8 9 10");
    ASSERT_NE(f.file, nullptr);
    PassStatsCursor cursor;
    FirstPassStats r;
    ASSERT_EQ(ReadPassStatsRow(f.file, cursor, r), PassStatsRead::kRow);
    const auto afterFirst = GetPassStatsPosition(f.file, cursor);
    // The second round starts after the end of the file was reached, so restoring must undo that
    // state as well.
    for (int round = 0; round < 2; ++round) {
        SetPassStatsPosition(f.file, cursor, afterFirst);
        ASSERT_EQ(ReadPassStatsRow(f.file, cursor, r), PassStatsRead::kRow);
        EXPECT_EQ(r.frameNumber, 22);
        ASSERT_EQ(ReadPassStatsRow(f.file, cursor, r), PassStatsRead::kLastRow);
        EXPECT_EQ(r.frameNumber, 333);
        EXPECT_EQ(ReadPassStatsRow(f.file, cursor, r), PassStatsRead::kNoRow);
    }
    // No position: the reader refuses from then on.
    SetPassStatsPosition(f.file, cursor, std::nullopt);
    EXPECT_EQ(ReadPassStatsRow(f.file, cursor, r), PassStatsRead::kNoRow);
}

// The newline counts towards the limit. A line of limit - 1 characters is consumed with its
// newline; at limit characters the newline stays behind and is skipped as white space before the
// row; at limit + 1 an 'h' stays too, and the read fails on it.
TEST(PassStatsFile, FirstLineSkipStopsAtItsNewlineOrTheLimit) {
    const std::string row = "5 0 0 0 1 2 3 4 5 6 7 8 9 10\n";
    // A first line of `length` characters before its newline: the skip takes at most the limit,
    // so a longer line leaves its rest to be read as a row, which it is not.
    const struct {
        int32_t length;
        PassStatsRead read;
    } cases[] = {
        {0, PassStatsRead::kLastRow},
        {kPassStatsHeaderLineLimit - 1, PassStatsRead::kLastRow},
        {kPassStatsHeaderLineLimit, PassStatsRead::kLastRow},  // only the newline is left
        {kPassStatsHeaderLineLimit + 1, PassStatsRead::kNoRow},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.length);
        TextFile f(std::string(static_cast<size_t>(k.length), 'h') + "\n" + row);
        ASSERT_NE(f.file, nullptr);
        PassStatsCursor cursor;
        FirstPassStats r;
        // Succeeds even when the limit stops it before the newline; the cut shows only in the next
        // read.
        ASSERT_TRUE(SkipPassStatsLine(f.file, cursor));
        EXPECT_EQ(ReadPassStatsRow(f.file, cursor, r), k.read);
    }
    TextFile empty;
    PassStatsCursor cursor;
    // With no character to skip the call reports failure, unlike a first line that is merely empty
    // (length 0 above).
    EXPECT_FALSE(SkipPassStatsLine(empty.file, cursor));
}

}  // namespace
}  // namespace kz9
