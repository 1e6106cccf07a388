#pragma once

// The coefficient probability updates of a frame: which DC, scan, zero-run and AC updates it
// sends, chosen from the frame's token counts, and their syntax.

#include <array>
#include <cstdint>

#include "decoder/token_state.h"
#include "decoder/token_tables.h"
#include "encoder/bool_encoder.h"

namespace kz9 {

inline constexpr int kZeroRunLengths = 64;  // run lengths 1..63 (entry 0 unused)

using TokenCounts = std::array<uint32_t, kTokenCount>;
using DcTokenCounts = std::array<TokenCounts, kPlaneTypeCount>;  // [plane type][token]
// [previous class][plane type][band][token]
using AcTokenCounts = std::array<std::array<std::array<TokenCounts, kAcBandCount>, kPlaneTypeCount>,
                                 kPreviousClassCount>;
using ZeroRunHistogram = std::array<std::array<uint32_t, kZeroRunLengths>, kRunSetCount>;

// The token statistics of the frame being written, as tokenisation gathers them: every token,
// and the same with each Huffman run of DC ZEROs or immediate EOBs counted once.
struct FrameTokenStatistics {
    DcTokenCounts dcCounts{};
    DcTokenCounts dcCountsHuffman{};
    AcTokenCounts acCounts{};
    AcTokenCounts acCountsHuffman{};
    ZeroRunHistogram zeroRunHistogram{};  // AC ZERO run lengths, [run set][length]
};

// Tree probabilities fitted to the counts of the twelve tokens, with each node's decisions.
struct FittedTokenProbs {
    TokenProbs probs{};
    std::array<uint32_t, kTokenNodeCount> zeros{};
    std::array<uint32_t, kTokenNodeCount> ones{};
};
[[nodiscard]] FittedTokenProbs ProbabilitiesFromCounts(const TokenCounts& counts);

// The sets that an adaptationOff stream saves from its first frame and re-establishes with
// every later key frame.
struct SavedTokenProbabilities {
    bool saved = false;
    std::array<TokenProbs, kPlaneTypeCount> dcProbs{};
    std::array<std::array<std::array<TokenProbs, kAcBandCount>, kPreviousClassCount>,
               kPlaneTypeCount>
        acProbs{};  // [plane type][previous class][band], as TokenState
};

struct TokenUpdateFrame {
    bool keyFrame = false;
    bool firstFrame = false;  // the stream's first frame (a key frame)
    bool adaptationOff = false;
    bool interlaced = false;  // picks the key frame's default scan
    // The frame's adaptive scan bands (entries 1..63), or null when it keeps its scan.
    const ScanTable* adaptiveScanBands = nullptr;
};

// Writes the updates into the first partition and leaves `model` as a decoder holds it after
// them: probabilities, scan bands and order, and the derived dcContextProbs. On a key frame the
// model's scan and zero-run probabilities are first reset as a decoder resets them.
void WriteTokenProbabilityUpdates(BoolEncoder& e, TokenState& model, const DcTokenCounts& dcCounts,
                                  const AcTokenCounts& acCounts, const ZeroRunHistogram& zeroRuns,
                                  const TokenUpdateFrame& frame, SavedTokenProbabilities& saved);

}  // namespace kz9
