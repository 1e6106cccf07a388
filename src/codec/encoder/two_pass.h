#pragma once

// Two-pass encoding: the first pass's statistics and summary files, and the second pass's
// sections, section data rates and boosts read from them.

#include <cstdint>

#include "encoder/encoder_instance.h"

namespace kz9 {

enum class PassFileStatus : int32_t {
    kOk = 0,
    kCannotCreate,  // a first-pass file could not be created
    kCannotOpen,    // a second-pass file could not be opened
    kBadSummary,    // the summary file holds no usable summary row
};

// Opens the files of encoder.twoPass.pass (1: create both with their header lines; 2: open both,
// read the summary and set the starting bounds and budgets) under the settings' name, or the
// fixed control names when `controlForm`. Pass 0 closes nothing and opens nothing.
[[nodiscard]] PassFileStatus OpenPassFiles(EncoderInstance& encoder, bool controlForm);

// After each first-pass frame.
void WriteFirstPassRow(EncoderInstance& encoder);

// Before each second-pass frame.
void SecondPassLookAhead(EncoderInstance& encoder);

// End of a first pass: the summary row; then both files are closed (any pass).
void ClosePassFiles(EncoderInstance& encoder);

}  // namespace kz9
