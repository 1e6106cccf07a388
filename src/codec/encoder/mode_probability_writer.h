#pragma once

// The mode-weight and motion-vector probability updates of an inter frame: which updates a
// frame sends, chosen from what mode decision counted, and their syntax.

#include <array>
#include <cstdint>

#include "decoder/mode_state.h"
#include "encoder/bool_encoder.h"

namespace kz9 {

inline constexpr int kVectorHistogramSize = 2 * 255 + 1;  // differences -255..255

// What mode decision counted over the frame's macroblocks.
struct ModeStatistics {
    // Per mode context: macroblocks whose mode m repeated the previous macroblock's mode, and
    // macroblocks coded in mode m different from the previous one.
    std::array<std::array<uint32_t, kCodingModeCount>, kModeContextCount> repeatCount{};
    std::array<std::array<uint32_t, kCodingModeCount>, kModeContextCount> modeCount{};
    // Per component, coded vector differences (vector minus predictor), index difference + 255.
    std::array<std::array<uint32_t, kVectorHistogramSize>, kVectorComponentCount> vectorHistogram{};
};

// Cost, in whole bits, of coding the counted modes of one context with a weight set.
[[nodiscard]] uint32_t ModeWeightSetCost(const std::array<uint32_t, kCodingModeCount>& repeatCount,
                                         const std::array<uint32_t, kCodingModeCount>& modeCount,
                                         const std::array<uint8_t, kCodingModeCount>& repeatWeights,
                                         const std::array<uint8_t, kCodingModeCount>& modeWeights);

// Per context: a preset when it beats the current weights clearly (always with adaptationOff),
// then weight deltas towards the counted frequencies when they pay for themselves. Leaves the
// weights as a decoder holds them afterwards, with repeatProbs and modeTreeProbs derived.
void WriteModeProbabilityUpdates(BoolEncoder& e, ModeState& m, const ModeStatistics& statistics,
                                 bool adaptationOff);

// Index of one vector probability among the 17 of a component: form, sign, the seven
// short-tree nodes, then the eight long-form bits (the order of kVectorUpdateProbs).
inline constexpr int kVectorFormSlot = 0;
inline constexpr int kVectorSignSlot = 1;
inline constexpr int kVectorShortSlot = 2;
inline constexpr int kVectorLongSlot = 2 + kVectorShortNodeCount;
inline constexpr int kVectorSlotCount = 2 + kVectorShortNodeCount + kVectorLongBitCount;

// The proposed vector probabilities and the counts they came from. They live from frame to
// frame: a probability without decisions in a frame keeps the proposal and counts of the last
// frame that had some (all zero before any).
struct VectorProbabilityProposals {
    struct Proposal {
        uint32_t probability = 0;
        uint32_t zeros = 0;
        uint32_t ones = 0;
    };
    std::array<std::array<Proposal, kVectorSlotCount>, kVectorComponentCount> slots{};
};

// Folds the frame's vector-difference histogram into the proposals.
void ProposeVectorProbabilities(VectorProbabilityProposals& proposals,
                                const ModeStatistics& statistics);

// Proposes from the histogram, then sends each probability whose saving beats its update
// cost (with adaptationOff: form and sign always, nothing else). Leaves m's vector
// probabilities as a decoder holds them afterwards.
void WriteMotionVectorProbabilityUpdates(BoolEncoder& e, ModeState& m,
                                         VectorProbabilityProposals& proposals,
                                         const ModeStatistics& statistics, bool adaptationOff);

// Saving, in whole bits, of coding `zeros` 0s and `ones` 1s with probability `updated`
// rather than `current` (negative when it costs more).
[[nodiscard]] int32_t ProbabilitySaving(uint32_t zeros, uint32_t ones, uint32_t current,
                                        uint32_t updated);

// The value a decoder holds after receiving probability p: its upper seven bits doubled, 1
// for 0.
[[nodiscard]] constexpr uint8_t ReceivedProbability(uint32_t p) {
    const uint32_t v = ((p >> 1) & 0x7F) << 1;
    return static_cast<uint8_t>(v == 0 ? 1 : v);
}

// Sends probability p as its upper seven bits, after the update flag.
inline void WriteProbabilityUpdate(BoolEncoder& e, uint32_t updateProbability, uint32_t p) {
    EncodeBool(e, 1, updateProbability);
    EncodeLiteral(e, (p >> 1) & 0x7F, 7);
}

}  // namespace kz9
