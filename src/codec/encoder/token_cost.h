#pragma once

// What the coded tokens cost: the frame's bit estimate from the pass's token counts, and the
// per-token costs it leaves for pricing single blocks (mode decision's trial encodes).

#include <array>
#include <cstdint>
#include <span>

#include "decoder/token_state.h"
#include "decoder/token_tables.h"
#include "encoder/tokenize.h"

namespace kz9 {

// Costs in 1/64 bit, rebuilt by every EstimateFrameBits and read until the next one. They start
// at 0 (a zero-filled instance) until the first estimate.
struct TokenCostTables {
    std::array<std::array<uint32_t, kTokenCount>, kPlaneTypeCount> dcTokenCost{};
    // [previous class][plane type][band][token]
    std::array<
        std::array<std::array<std::array<uint32_t, kTokenCount>, kAcBandCount>, kPlaneTypeCount>,
        kPreviousClassCount>
        acTokenCost{};
    // [run set][run length]
    std::array<std::array<uint32_t, kCoefficientCount>, kRunSetCount> zeroRunCost{};
};

// The cost, in 1/256 bit, of coding a 0 with probability p / 256 (the encoder's bit-cost table).
using BitCostView = std::span<const int32_t, 256>;

// Whole bits the pass's tokens will take, from dcCounts, acCounts and the zero-run histogram
// as if each context coded with the probabilities its own counts give; rebuilds the cost tables
// on the way (a zero-run set without runs keeps its previous costs).
[[nodiscard]] uint32_t EstimateFrameBits(const TokenStatistics& statistics, BitCostView bitCost,
                                         TokenCostTables& costs) noexcept;

// Adds the cost of the block's tokens (64 quantised values in zigzag order, read in scan order)
// to `accumulator` (1/64 bit). Returns the scan index after the last non-zero coefficient (1
// without AC coefficients, 63 when the last is at 63): where TokenizeBlock looks up the block's
// inverse-transform class.
[[nodiscard]] int EstimateBlockBits(const TokenCostTables& costs, const ScanTable& scanOrder,
                                    std::span<const int16_t, kCoefficientCount> block,
                                    int planeType, uint32_t& accumulator) noexcept;

}  // namespace kz9
