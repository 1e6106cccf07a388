#pragma once

// The adaptive coefficient scan: positions ordered by how often their quantised coefficient was
// non-zero, cut into the sixteen scan bands.

#include <array>
#include <cstdint>

#include "decoder/token_state.h"

namespace kz9 {

// Per zigzag position: [0] how often the quantised coefficient was zero, [1] non-zero.
using PositionCounts = std::array<std::array<uint32_t, 2>, kCoefficientCount>;

// Writes the band of every position 1..63 into `bands`; position 0 keeps its value.
void BuildAdaptiveScanOrder(const PositionCounts& counts, ScanTable& bands);

}  // namespace kz9
