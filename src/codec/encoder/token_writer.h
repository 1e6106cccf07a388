#pragma once

// The coefficient tokens of a frame's macroblocks, from the frame's TokenRecord list into the
// token partition: bool-coded with the frame's probabilities, or Huffman-coded with the trees
// built from them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "decoder/token_state.h"
#include "encoder/bool_encoder.h"
#include "encoder/header_bit_writer.h"
#include "encoder/token_record.h"

namespace kz9 {

// The token partition of one frame and the Huffman run state, which follows the decoder's:
// blocks of a plane type still to take a zero DC, or an end of block right after the DC,
// without a symbol of their own.
struct TokenPartition {
    BoolEncoder* boolCoded = nullptr;         // bool-coded tokens (the first or second partition)
    HeaderBitWriter* huffmanCoded = nullptr;  // Huffman-coded tokens, when boolCoded is null
    std::array<uint32_t, kPlaneTypeCount> dcZeroRun{};
    std::array<uint32_t, kPlaneTypeCount> endOfBlockRun{};
};

enum class TokenWriteStatus {
    kOk,
    // The list ends inside the macroblock, or holds a record the syntax cannot express there
    // (an unknown token, an extra value out of range, a ZERO or EOB right after a ZERO in bool
    // mode, a block of a Huffman run that does not continue it).
    kBadTokens,
};

// Writes the six blocks (Y0 Y1 Y2 Y3 U V) of one macroblock from records[next...] and moves
// next past them. `model` holds the frame's probabilities, scan-independent band tables and,
// for Huffman tokens, the frame's trees (BuildHuffmanTables). Nothing of a bad block is written.
[[nodiscard]] TokenWriteStatus WriteMacroblockTokens(TokenPartition& partition,
                                                     const TokenState& model,
                                                     std::span<const TokenRecord> records,
                                                     size_t& next);

// The run-length code of Huffman DC-zero and end-of-block runs, for a run of 1..74.
void WriteHuffmanRunLength(HeaderBitWriter& w, uint32_t run);

}  // namespace kz9
