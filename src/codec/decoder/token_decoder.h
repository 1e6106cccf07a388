#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "decoder/bool_decoder.h"
#include "decoder/token_state.h"

namespace kz9 {

// Coefficient tokens of one frame. DecodeFrame calls, in this order:
//
//  1. Key frames, before any coefficient update: ResetTokenModel(tokens, interlaced)
//     (decoder/token_probabilities.h).
//  2. After the header (key frames) or after the mode and vector probability updates (inter
//     frames), from the first partition: ReadTokenProbabilityUpdates(tokens, first, keyFrame).
//  3. When huffmanTokens is set: BuildHuffmanTables(tokens) (decoder/huffman_tables.h), and
//     StartHuffmanBitReader(tokens.huffmanReader, data + offset, frameSize - offset) where a
//     bool-coded frame would start its second BoolDecoder.
//  4. Before the first macroblock (after the field-coding probability of interlaced frames):
//     ResetFrameTokenContexts(tokens).
//  5. At the start of every macroblock row: ResetRowTokenContexts(tokens).
//  6. Per macroblock, after its field flag, mode and vectors: DecodeMacroblockTokens, which
//     decodes the six blocks Y0 Y1 Y2 Y3 U V with their DC prediction into the zeroed
//     coefficient buffer and reports each block's maxPosition for the inverse transform.
//     Reconstruction may follow block by block or for the whole macroblock: it does not
//     influence the tokens.

// Where the tokens of a frame are read from: bool-coded from `boolDecoder` (the second
// partition's, or the first's in a one-partition frame), or Huffman-coded from
// tokens.huffmanReader when `huffman` is set.
struct TokenSource {
    BoolDecoder* boolDecoder = nullptr;
    bool huffman = false;
};

// Per frame: above contexts, last-DC values and Huffman run counters.
void ResetFrameTokenContexts(TokenState& tokens);

// Per macroblock row: the four left contexts.
void ResetRowTokenContexts(TokenState& tokens);

// Bool-coded tokens of one block into `block` (64 zeroed coefficients, zigzag order; entry 0
// is always written). Returns the block's maxPosition value (0..63).
[[nodiscard]] int DecodeBlockTokens(TokenState& tokens, BoolDecoder& d,
                                    std::span<int16_t, kCoefficientCount> block, int planeType,
                                    TokenContext& above, TokenContext& left);

// Huffman-coded tokens of one block from tokens.huffmanReader; same contract.
[[nodiscard]] int DecodeBlockTokensHuffman(TokenState& tokens,
                                           std::span<int16_t, kCoefficientCount> block,
                                           int planeType);

// Adds the DC prediction to block entry 0 (16-bit wrap-around) and records the block's DC in
// the plane's last-DC array and in both context records. referenceKind: 0..2.
void PredictDC(std::span<int16_t, kCoefficientCount> block,
               std::span<int16_t, kReferenceKindCount> lastDc, TokenContext& above,
               TokenContext& left, int referenceKind);

// The six blocks of the macroblock in picture column mbColumn (0-based), whose CodingMode has
// reference kind referenceKind (ReferenceKindOf). coefficients: 6 x 64, order Y0 Y1 Y2 Y3 U V.
void DecodeMacroblockTokens(TokenState& tokens, const TokenSource& source,
                            std::span<int16_t, 6 * kCoefficientCount> coefficients, int mbColumn,
                            int referenceKind, std::array<uint8_t, 6>& maxPositions);

// The same, bool-coded, on a window of the token partition that the caller keeps in registers
// across macroblocks (LoadBoolWindow before the first, StoreBoolWindow after the last).
void DecodeMacroblockTokens(TokenState& tokens, BoolWindow& d,
                            std::span<int16_t, 6 * kCoefficientCount> coefficients, int mbColumn,
                            int referenceKind, std::array<uint8_t, 6>& maxPositions);

}  // namespace kz9
