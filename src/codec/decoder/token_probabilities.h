#pragma once

#include "decoder/bool_decoder.h"
#include "decoder/token_state.h"

namespace kz9 {

// Key frames only, before ReadTokenProbabilityUpdates: installs the default band table of
// the picture kind and rebuilds the scan order. The probabilities themselves are
// re-established by the key frame's updates.
void ResetTokenModel(TokenState& tokens, bool interlaced);

// Reads the coefficient probability updates from the first partition: DC, zero-run defaults
// (key frames), scan bands, zero runs, AC; then derives dcContextProbs.
void ReadTokenProbabilityUpdates(TokenState& tokens, BoolDecoder& d, bool keyFrame);

// Rebuilds scanOrder and maxPosition from scanBands (entries 1..63, each 0..15).
void RebuildScanOrder(TokenState& tokens);

// Recomputes dcContextProbs from dcProbs.
void DeriveDcContextProbs(TokenState& tokens);

}  // namespace kz9
