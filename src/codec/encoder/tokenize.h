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
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Bit p: block[p] is non-zero (a block in zigzag order, or in any order). Four coefficients per
// step: a lane's top bit after adding 0x7FFF to its low fifteen bits, or'ed with the lane, is set
// exactly when the lane is non-zero; the multiply gathers the four top bits into bits 45..48.
[[nodiscard]] inline uint64_t NonZeroPositions(
    std::span<const int16_t, kCoefficientCount> block) noexcept {
    constexpr uint64_t kLow = 0x7FFF7FFF7FFF7FFFull;
    constexpr uint64_t kLaneBits = 0x0001000100010001ull;
    constexpr uint64_t kGather = 0x0000200040008001ull;
    uint64_t mask = 0;
    for (size_t k = 0; k < kCoefficientCount; k += 4) {
        uint64_t v;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&v, block.data() + k, sizeof v);
        } else {
            v = 0;
            for (size_t lane = 0; lane < 4; ++lane)
                v |= static_cast<uint64_t>(static_cast<uint16_t>(block[k + lane])) << (16 * lane);
        }
        const uint64_t h = ((((v & kLow) + kLow) | v) >> 15) & kLaneBits;
        mask |= (((h * kGather) >> 45) & 0xF) << k;
    }
    return mask;
}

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
// The same with the block's NonZeroPositions, for a caller that needs them too.
[[nodiscard]] int TokenizeBlock(TokenPass& pass, const TokenState& model,
                                std::span<const int16_t, kCoefficientCount> block,
                                uint64_t nonZeroPositions, int planeType, TokenContext& above,
                                TokenContext& left) noexcept;

// Ends the open DC-ZERO and EOB runs of both plane types (each stores its length in its first
// record) and completes the per-position zero counts. Calling it again changes nothing.
void CloseTokenRuns(TokenPass& pass) noexcept;

}  // namespace kz9
