#pragma once

// First-pass statistics for tests and fuzzing: files a first pass could have written, a first
// pass run over synthetic frames, and the fuzzing harness that reads any bytes as statistics and
// summary through the second pass's opening and look-ahead.
//
// Everything here works in the current folder (the second pass's section log always goes
// there): tests run in a scratch folder of their own; fuzz targets call
// EnterPassStatsScratchOrAbort first.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "encoder/encoder_instance.h"
#include "encoder/two_pass.h"

namespace kz9test {

// `frames` rows of a still clip: a key frame first, then inter frames of one cost.
[[nodiscard]] std::vector<kz9::FirstPassStats> UniformPassRows(int frames, double bitsPerMb = 100);

// The first pass's averaged summary of rows.
[[nodiscard]] kz9::FirstPassStats SummaryOf(std::span<const kz9::FirstPassStats> rows);

// Writes the statistics file (header and rows) and the summary file (header and `summary`) with
// the first pass's own writer; by default the summary is the rows' and its file is named after
// the statistics file. False on failure.
[[nodiscard]] bool WritePassFiles(const std::string& statistics, const std::string& summaryFile,
                                  std::span<const kz9::FirstPassStats> rows,
                                  const kz9::FirstPassStats& summary);
[[nodiscard]] inline bool WritePassFiles(const std::string& name,
                                         std::span<const kz9::FirstPassStats> rows,
                                         const kz9::FirstPassStats& summary) {
    return WritePassFiles(name, name + kz9::kSummarySuffix, rows, summary);
}
[[nodiscard]] inline bool WritePassFiles(const std::string& name,
                                         std::span<const kz9::FirstPassStats> rows) {
    return WritePassFiles(name, rows, SummaryOf(rows));
}

// One synthetic frame of a first pass: what the frame driver leaves in the instance.
struct FirstPassFrame {
    bool key = false;
    bool golden = false;
    int32_t frameBits = 0;
    int32_t interComplexity = 0;
    int32_t intraComplexity = 0;
    double motion = 0;  // the golden analysis' columns
    double varX = 0;
    double varY = 0;
    double motionPercent = 0;
    double newMotionPercent = 0;
    double goldenPercent = 0;
};
// Leaves the frame in the instance as the frame driver would after coding it (frameCounter moved
// on), and writes its row.
void WriteFirstPassFrame(kz9::EncoderInstance& encoder, const FirstPassFrame& frame);
// Runs a first pass (mode "Two Pass - First Pass") of a 64 x 48 picture over the frames through
// the encoder's own opening, row writer and summary, into `name` and `name` + ".sst".
[[nodiscard]] bool RunFirstPass(const std::string& name, std::span<const FirstPassFrame> frames);

// Fuzzing input: six setup bytes, then the summary file's bytes, then the statistics file's.
//   0  bit 0 VBR (else CBR); bit 1 the pass chosen by control operation, under the fixed names
//      (else by the settings, under "pass.fpf"); bits 2..3 variability 0, 50, 70, 100;
//      bits 4..7 minKeySpacing
//   1  maxKeySpacing (any value up to 255, 0 included)
//   2  frames run, less 1
//   3  frame bits taken from the budget, in 64s; also sets the golden usage and mean motion
//   4, 5  summary length, little-endian (held to what follows)
struct PassStatsInput {
    uint8_t options = 0;
    uint8_t maxKeySpacing = 0;
    uint8_t framesLessOne = 0;
    uint8_t frameBits = 0;
    std::vector<uint8_t> summary;
    std::vector<uint8_t> statistics;
};
inline constexpr uint8_t kPassStatsVbr = 0x01;
inline constexpr uint8_t kPassStatsControlForm = 0x02;
[[nodiscard]] std::vector<uint8_t> EncodePassStatsInput(const PassStatsInput& input);

struct PassStatsOutcome {
    std::string failure;  // a broken guarantee; empty when the input passed
    bool opened = false;  // the second pass opened its files
};
// Writes the two files, opens a second pass on them and runs the look-ahead frame by frame, as
// the frame driver would between the frames, checking after each frame that the section, rate,
// budgets and bounds are in range and finite. The files and the section log are removed again.
[[nodiscard]] PassStatsOutcome RunPassStatsHarness(std::span<const uint8_t> data);

// For fuzz targets: a private scratch folder as the current folder for the whole run, removed
// at exit; aborts when none can be made.
void EnterPassStatsScratchOrAbort();

}  // namespace kz9test
