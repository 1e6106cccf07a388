#pragma once

// The text form of first-pass statistics: the header line and the rows that the first pass writes,
// and a reader of them for the second pass. The files come from outside the encoder (a user may
// edit, truncate or swap them), so the reader takes nothing on trust: a row either parses
// completely into finite values of sane size, or it is no row at all.

#include <cstdint>
#include <cstdio>
#include <optional>

namespace kz9 {

struct FirstPassStats;

// Magnitude above which a value makes its row unreadable. Real rows hold bits and error sums per
// macroblock, far below it; the bound keeps every product the second pass forms finite.
inline constexpr double kMaxPassStatsMagnitude = 1e12;
// The first line of either file is discarded up to its newline, at most this many characters.
inline constexpr int32_t kPassStatsHeaderLineLimit = 1024;

// Header line and row, exactly in the files' text layout. False when the file refused the text.
[[nodiscard]] bool WritePassStatsHeader(std::FILE* file);
[[nodiscard]] bool WritePassStatsRow(std::FILE* file, const FirstPassStats& row);

// The reader's state between calls: one character taken from the file ahead of the next row (so
// that the end of the file is seen as soon as the last row has been read), and whether a read has
// failed since the reader was last positioned.
inline constexpr int32_t kNoReadAhead = -2;  // not EOF, not a character
struct PassStatsCursor {
    int32_t readAhead = kNoReadAhead;
    bool ended = false;
};

// A place in the file to return to, with the reader's state there.
struct PassStatsPosition {
    std::fpos_t file{};
    int32_t readAhead = kNoReadAhead;
    bool ended = false;
};

enum class PassStatsRead : int32_t {
    kRow = 0,      // a row, and more text follows it
    kLastRow = 1,  // a row, and nothing but white space follows it: the file is at its end
    kNoRow = 2,    // the end of the file, or text that is not a row; `row` is left as it was
};

// Reads one row as "%d %d %d %d" followed by ten "%lg", white space between and after them (the
// result equals that scanf form on every row the writer produces). A row is refused when a field
// is missing, is not a plain decimal number ending at white space or at the end of the file, an
// integer leaves 32 bits, or a value is not finite or above kMaxPassStatsMagnitude. After a refusal
// every read gives kNoRow until the reader is positioned before it again: a row that does not
// read ends the statistics there, however often they are read.
[[nodiscard]] PassStatsRead ReadPassStatsRow(std::FILE* file, PassStatsCursor& cursor,
                                             FirstPassStats& row);

// Discards text up to and including the first newline, at most kPassStatsHeaderLineLimit
// characters. False when the file holds no character at all.
[[nodiscard]] bool SkipPassStatsLine(std::FILE* file, PassStatsCursor& cursor);

// Where the reader stands; nullopt when the file cannot tell.
[[nodiscard]] std::optional<PassStatsPosition> GetPassStatsPosition(std::FILE* file,
                                                                    const PassStatsCursor& cursor);
// Returns there. A position that cannot be restored (or none) leaves the reader refusing.
void SetPassStatsPosition(std::FILE* file, PassStatsCursor& cursor,
                          const std::optional<PassStatsPosition>& position);

}  // namespace kz9
