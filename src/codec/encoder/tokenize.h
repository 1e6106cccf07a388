#pragma once

// Tokenisation of quantised blocks into the frame's token list, in the decoder's token syntax,
// with the statistics that the probability updates, the bit estimate and the adaptive scan
// read.
//
// One coding pass: BeginTokenPass, then per macroblock row ResetRowTokenContexts and per block
// (Y0 Y1 Y2 Y3 U V of each macroblock in raster order) TokenizeBlock with the block's context
// records, then CloseTokenRuns. The context records and the scan are the decoder's (TokenState),
// so both sides see the same contexts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "decoder/token_state.h"
#include "decoder/token_tables.h"
#include "encoder/token_record.h"

namespace kz9 {

// A DC token, at most 62 value tokens and ZERO runs between them, and an EOB, or 63 values
// without one.
inline constexpr int kMaxTokensPerBlock = 64;

// Records that a list must hold so that the tokens of this many macroblocks always fit.
[[nodiscard]] constexpr size_t TokenRecordsForMacroblocks(size_t macroblocks) noexcept {
    return macroblocks * 6 * kMaxTokensPerBlock;
}

// The longest run of DC ZEROs or of immediate EOBs that one Huffman run-length code expresses.
inline constexpr uint32_t kLongestTokenRun = 74;

using TokenCounts = std::array<uint32_t, kTokenCount>;
// [previous class][plane type][band]
using AcTokenCounts = std::array<std::array<std::array<TokenCounts, kAcBandCount>, kPlaneTypeCount>,
                                 kPreviousClassCount>;

// Counts of one coding pass.
struct TokenStatistics {
    std::array<TokenCounts, kPlaneTypeCount> dcCounts{};
    // A run of DC ZEROs counted once, as the Huffman partition codes it.
    std::array<TokenCounts, kPlaneTypeCount> dcCountsHuffman{};
    AcTokenCounts acCounts{};
    // A run of immediate EOBs counted once.
    AcTokenCounts acCountsHuffman{};
    // Lengths of AC zero runs; set 0 for runs starting before scan index 6.
    std::array<std::array<uint32_t, 64>, kRunSetCount> zeroRunHistogram{};
    std::array<uint32_t, kRunSetCount> zeroRunTotal{};
    // Per zigzag position, once per block: [0] how often the quantised coefficient was zero (set
    // when the pass's runs close), [1] non-zero.
    std::array<std::array<uint32_t, 2>, kCoefficientCount> positionStatistics{};
};

// The frame's tokens in coding order, in storage the caller owns (no allocation per frame).
struct TokenList {
    std::span<TokenRecord> storage;
    uint32_t count = 0;
    // Set when a token did not fit (storage smaller than kMaxTokensPerBlock per block).
    uint32_t overflow = 0;
};

// A Huffman run of DC ZEROs or of immediate EOBs still open: its first record and length.
struct OpenTokenRun {
    uint32_t first = 0;
    uint32_t count = 0;  // 0: no run open
};

// Scan index of every zigzag position for one scan order (meaningful when `permutation`).
struct ScanInverse {
    ScanTable order{};
    ScanTable indexOf{};
    bool permutation = false;
    bool valid = false;
};

// Everything one coding pass accumulates.
struct TokenPass {
    TokenList list;
    std::array<OpenTokenRun, kPlaneTypeCount> dcZeroRuns{};  // [plane type]
    std::array<OpenTokenRun, kPlaneTypeCount> endOfBlockRuns{};
    TokenStatistics statistics{};
    uint32_t codedBlocks = 0;
    uint32_t tokenizedBlocks = 0;
    ScanInverse scanInverse{};  // a cache, kept across passes
};

// Empties the list, the statistics, the coded-block counter and the run state; the storage
// stays.
void BeginTokenPass(TokenPass& pass) noexcept;

// Appends the tokens of one quantised block (64 values in zigzag order) of plane type 0
// (luma) or 1 (chroma), read in the scan order of `model`. above and left are the block's
// context records (the decoder's mapping); their DC-nonzero flags are read into the DC record
// and updated. Returns the block's inverse-transform class: the decoder's maxPosition value at
// the scan index after the last non-zero coefficient (63 when that is 63).
[[nodiscard]] int TokenizeBlock(TokenPass& pass, const TokenState& model,
                                std::span<const int16_t, kCoefficientCount> block, int planeType,
                                TokenContext& above, TokenContext& left) noexcept;

// Ends the open DC-ZERO and EOB runs of both plane types (each stores its length in its first
// record) and completes the per-position zero counts. Calling it again changes nothing.
void CloseTokenRuns(TokenPass& pass) noexcept;

}  // namespace kz9
