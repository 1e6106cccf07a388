#pragma once

// Trial encodes for the rate-distortion path of mode decision: a candidate is coded exactly as
// block coding will code it (prediction error, transform, DC prediction, quantiser,
// reconstruction into the current frame), its tokens priced instead of emitted. Coding moves
// the DC predictors and their contexts on; the caller saves them before a trial, restores them
// after, and keeps the state the winner leaves for the macroblocks that follow.

#include <array>
#include <cstdint>

#include "decoder/decoder_instance.h"
#include "decoder/token_state.h"
#include "encoder/block_coder.h"
#include "encoder/block_info.h"
#include "encoder/token_cost.h"

namespace kz9 {

// Everything of the token contexts that coding one macroblock changes.
struct MacroblockContextState {
    std::array<TokenContext, 4> above{};  // the two luma columns, U, V
    std::array<TokenContext, 4> left{};   // [LeftContextSlot]
    std::array<std::array<int16_t, kReferenceKindCount>, kTokenPlaneCount> lastDc{};
};

[[nodiscard]] MacroblockContextState SaveMacroblockContexts(const TokenState& tokens,
                                                            int mbColumn) noexcept;
void RestoreMacroblockContexts(TokenState& tokens, int mbColumn,
                               const MacroblockContextState& state) noexcept;

struct TrialCost {
    uint32_t tokenBits = 0;   // 1/64 bit
    uint32_t distortion = 0;  // sum of the blocks' ReconstructionError
};

// Codes all six blocks of picture macroblock (mbRow, mbCol) under `coding`.
[[nodiscard]] TrialCost TrialEncodeMacroblock(const BlockCodingFrame& f, DecoderInstance& codec,
                                              const TokenCostTables& costs,
                                              const MacroblockCoding& coding, int mbRow,
                                              int mbCol) noexcept;

// Codes block 0..5 alone; the blocks before it in the macroblock are taken as the contexts
// hold them.
[[nodiscard]] TrialCost TrialEncodeBlock(const BlockCodingFrame& f, DecoderInstance& codec,
                                         const TokenCostTables& costs,
                                         const MacroblockCoding& coding, int mbRow, int mbCol,
                                         int block) noexcept;

}  // namespace kz9
