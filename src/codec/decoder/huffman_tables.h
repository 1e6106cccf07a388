#pragma once

#include <cstdint>
#include <span>

#include "decoder/huffman_tree.h"
#include "decoder/token_state.h"

namespace kz9 {

// Expected frequencies (in 1/256) of the twelve tokens under a token tree's probabilities.
void ComputeTokenFrequencies(const TokenProbs& probs, std::span<uint32_t, kHuffmanMaxSymbols> f);

// Expected frequencies of the nine run symbols (runs 1..8, long run) from p0..p7 of a run set.
void ComputeRunFrequencies(const RunProbs& probs, std::span<uint32_t, 9> f);

// Builds the code tree, its 6-bit lookup table and the symbols' codes from 2..12 symbol
// frequencies. Ties are broken by inserting before equal frequencies, so the shape depends on
// the frequencies alone and encoder and decoder agree.
void BuildHuffmanTree(std::span<const uint32_t> frequencies, HuffmanTree& tree);

// Rebuilds every tree of tokens.huffman from the current probabilities. Call after
// ReadTokenProbabilityUpdates in every frame whose huffmanTokens flag is set.
void BuildHuffmanTables(TokenState& tokens);

}  // namespace kz9
