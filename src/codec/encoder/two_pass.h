#pragma once

// Two-pass encoding: the first pass's statistics and summary files, and the second pass's
// sections, section data rates and boosts read from them.

#include <cstdint>

#include "encoder/encoder_instance.h"

namespace kz9 {

enum class PassFileStatus : int32_t {
    kOk = 0,
    kCannotCreate,   // a first-pass file could not be created
    kCannotOpen,     // a second-pass file could not be opened
    kBadSummary,     // the summary file holds no usable summary row
    kBadStatistics,  // the statistics file holds no row
};

// Fixed names of the files when the pass is chosen by control operation.
inline constexpr char kControlStatisticsFile[] = "firstpass.fst";
inline constexpr char kControlSummaryFile[] = "firstpass.sst";
// The summary file's name is the statistics file's with this appended.
inline constexpr char kSummarySuffix[] = ".sst";
// Appended to by the second pass, one line per section.
inline constexpr char kSectionLogFile[] = "section.stt";

// Opens the files of encoder.twoPass.pass (1: create both with their header lines; 2: open both,
// read the summary and set the starting bounds, and, under the settings' name, the budgets)
// under the settings' name, or the fixed control names when `controlForm`. Pass 0 closes nothing
// and opens nothing.
//
// Files already open are closed first (a first pass's summary written), so that a
// reconfiguration before the first frame takes its new names and rates; but once frames have
// been coded, files open for the same pass and form are kept where they stand, so that
// reconfiguring in mid-pass neither truncates the statistics nor rewinds them. Such a second
// pass takes the bounds it opened with again, within the new settings' limits.
//
// A second-pass summary is refused when its row does not read (see ReadPassStatsRow), its count
// is not positive or its bitsPerMb is not positive; a statistics file without a row is refused
// too. On any refusal no file stays open and the encoder's bounds and budgets are unchanged.
[[nodiscard]] PassFileStatus OpenPassFiles(EncoderInstance& encoder, bool controlForm);

// After each first-pass frame: the row of the frame, from encoder.twoPass.currentStats (whose
// motion, variance and mode-usage columns the frame driver keeps) and the frame just coded.
void WriteFirstPassRow(EncoderInstance& encoder);

// Before each second-pass frame: reads this frame's row; at a section start measures the section,
// requests its key frame and sets its rate, budgets and bounds and its key boost; otherwise, when
// the golden countdown has run out, decides a golden refresh from the rows ahead. Does nothing
// without open second-pass files.
//
// Reads past the end of the statistics (or past a row that does not read) give the last row
// they held. The end of the statistics adds its uncounted last row to a section only when the
// measurement ran out of rows, not when it stopped at a cut or the spacing limit there. Every
// quotient the rows can make undefined is guarded: the section rate falls back to the settings'
// rate when the first pass's remaining bits give no finite share, a section whose buffer-limit
// divisor is not positive keeps its rate unlimited by the buffer, and the rates and budgets stored
// are at least 1.
void SecondPassLookAhead(EncoderInstance& encoder);

// Writes a first pass's summary row (when it has counted frames), then closes both files (any
// pass).
void ClosePassFiles(EncoderInstance& encoder);

}  // namespace kz9
