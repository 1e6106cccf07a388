/*
 * Decides which mode weights and motion vector probabilities to change for a frame, and writes
 * those changes to the bool encoder. Each decision compares the estimated cost of the counted
 * symbols under the old and the new values, with the cost of signalling added. Whatever is sent is
 * also stored in the ModeState, so that the encoder goes on with the values the decoder will hold.
 * Modes may take a preset and then deltas on top of it; vectors are updated one probability at a
 * time. The order of the flags is part of the bitstream syntax and must not change.
 */
#include "encoder/mode_probability_writer.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "decoder/mode_decoder.h"
#include "decoder/mode_tables.h"
#include "encoder/bit_cost.h"

namespace kz9 {
namespace {

using Weights = std::array<uint8_t, kCodingModeCount>;
using Counts = std::array<uint32_t, kCodingModeCount>;

// Estimated cost, in the mixed units the update rule weighs them in, of sending one weight
// delta: the branches of the delta tree, the sign bit at 64 and the 7-bit literal at 448.
[[nodiscard]] uint32_t WeightDeltaCost(int delta) {
    // This follows the same tree as WriteWeightDelta, so a change to one needs the same change in
    // the other.
    if (delta == 0) return static_cast<uint32_t>(RoundedCostOfZero(kWeightDeltaNonZeroProb));
    const int a = std::abs(delta);
    int32_t cost = RoundedCostOfOne(kWeightDeltaNonZeroProb) + 64;
    // Deltas are multiples of 4, so this limit of 11 makes the same split as the 8 in
    // WriteWeightDelta.
    if (a <= 11) {
        cost += RoundedCostOfZero(kWeightDeltaLargeProb) +
                (a == 4 ? RoundedCostOfOne(kWeightDeltaFourProb)
                        : RoundedCostOfZero(kWeightDeltaFourProb));
    } else if (a >= 28) {
        cost += RoundedCostOfOne(kWeightDeltaLargeProb) +
                RoundedCostOfOne(kWeightDeltaLiteralProb) + 448;
    } else {
        cost +=
            RoundedCostOfOne(kWeightDeltaLargeProb) + RoundedCostOfZero(kWeightDeltaLiteralProb);
        if (a == 12) {
            cost += RoundedCostOfOne(kWeightDelta12Prob);
        } else {
            cost += RoundedCostOfZero(kWeightDelta12Prob);
            if (a == 16) {
                cost += RoundedCostOfOne(kWeightDelta16Prob);
            } else {
                // The last branch separates 20 from 24, the only other value left here.
                cost += RoundedCostOfZero(kWeightDelta16Prob) +
                        (a == 20 ? RoundedCostOfOne(kWeightDelta20Prob)
                                 : RoundedCostOfZero(kWeightDelta20Prob));
            }
        }
    }
    return static_cast<uint32_t>(cost);
}

// The delta tree of the weight updates; delta is 0 or a multiple of 4 up to 252 in magnitude.
void WriteWeightDelta(BoolEncoder& e, int delta) {
    if (delta == 0) {
        EncodeBool(e, 0, kWeightDeltaNonZeroProb);
        return;
    }
    EncodeBool(e, 1, kWeightDeltaNonZeroProb);
    EncodeBool(e, delta < 0 ? 1 : 0, 128);
    const int a = std::abs(delta);
    if (a <= 8) {
        EncodeBool(e, 0, kWeightDeltaLargeProb);
        EncodeBool(e, a == 4 ? 1 : 0, kWeightDeltaFourProb);
        return;
    }
    EncodeBool(e, 1, kWeightDeltaLargeProb);
    if (a >= 28) {
        EncodeBool(e, 1, kWeightDeltaLiteralProb);
        // The magnitude is sent in steps of 4, so 40 goes out as 10; the largest, 252, is 63 and
        // fits in the 7 bits.
        EncodeLiteral(e, static_cast<uint32_t>(a / 4), 7);
        return;
    }
    EncodeBool(e, 0, kWeightDeltaLiteralProb);
    EncodeBool(e, a == 12 ? 1 : 0, kWeightDelta12Prob);
    if (a == 12) return;
    EncodeBool(e, a == 16 ? 1 : 0, kWeightDelta16Prob);
    if (a == 16) return;
    // A magnitude of 24 has no flag of its own: it is what remains after zeros for 12, 16 and 20.
    EncodeBool(e, a == 20 ? 1 : 0, kWeightDelta20Prob);
}

// Weight that would give the counted share, moved from `current` in steps of 4 (the step the
// delta tree can express), rounding the move toward zero.
[[nodiscard]] int WeightDeltaTowards(uint32_t count, uint32_t total, uint8_t current) {
    // With count 30, total 100 and current 60 the target is 7730 / 100 = 77, and the difference 17
    // becomes a move of 16. From 90 the difference -13 becomes -12. The 64-bit product keeps large
    // counts from overflowing.
    const auto target = static_cast<uint8_t>((uint64_t{count} * 256 + total / 2) / total);
    return (target - current) / 4 * 4;
}

void WriteContextUpdates(BoolEncoder& e, Weights& repeatWeights, Weights& modeWeights,
                         const Counts& repeatCount, const Counts& modeCount,
                         const std::array<ModeWeightPreset, kModeWeightPresetCount>& presets,
                         bool adaptationOff) {
    // First finds the preset that prices this frame's counts lowest; on a tie the lower index
    // stays.
    uint32_t best = UINT32_MAX;
    int bestPreset = 0;
    for (int k = 0; k < kModeWeightPresetCount; ++k) {
        const uint32_t cost = ModeWeightSetCost(repeatCount, modeCount, presets[k].repeatWeights,
                                                presets[k].modeWeights);
        if (cost < best) {
            best = cost;
            bestPreset = k;
        }
    }
    // With adaptation off a preset is always sent, so the weights left by earlier frames have no
    // influence.
    bool takePreset = adaptationOff;
    if (!adaptationOff) {
        const uint32_t current =
            ModeWeightSetCost(repeatCount, modeCount, repeatWeights, modeWeights);
        const auto flagCost = static_cast<uint32_t>(RoundedCostOfOne(kModePresetFlagProb));
        // 64 units make one bit, and the 4 pays for the preset's index. If best plus flag is 6400,
        // that is 100 bits, and the current weights must cost at least 105 bits, or 6720, before
        // the preset is taken.
        takePreset = (current >> 6) > ((best + flagCost) >> 6) + 4;
        // From here best is the cost of the weights in force, which the deltas below have to beat.
        if (!takePreset) best = current;
    }
    if (takePreset) {
        EncodeBool(e, 1, kModePresetFlagProb);
        EncodeLiteral(e, static_cast<uint32_t>(bestPreset), 4);
        // The preset must be in place before the deltas are worked out, because they are relative
        // to it.
        repeatWeights = presets[bestPreset].repeatWeights;
        modeWeights = presets[bestPreset].modeWeights;
    } else {
        EncodeBool(e, 0, kModePresetFlagProb);
    }

    // Starting at 1 avoids a division by zero in a context with no counts. There all set costs are
    // 0, so no deltas are sent, and a preset is sent only with adaptation off, where preset 0 wins
    // the tie.
    uint32_t total = 1;
    for (size_t k = 0; k < kCodingModeCount; ++k) total += repeatCount[k] + modeCount[k];
    std::array<int, kCodingModeCount> repeatDelta{};
    std::array<int, kCodingModeCount> modeDelta{};
    Weights proposedRepeat{};
    Weights proposedMode{};
    uint32_t updateCost = 0;
    for (size_t k = 0; k < kCodingModeCount; ++k) {
        // Repeat and mode counts are shares of one common total, so the two weight sets together
        // describe a single distribution.
        repeatDelta[k] = WeightDeltaTowards(repeatCount[k], total, repeatWeights[k]);
        modeDelta[k] = WeightDeltaTowards(modeCount[k], total, modeWeights[k]);
        proposedRepeat[k] =
            static_cast<uint8_t>(std::clamp(repeatWeights[k] + repeatDelta[k], 0, 255));
        proposedMode[k] = static_cast<uint8_t>(std::clamp(modeWeights[k] + modeDelta[k], 0, 255));
        updateCost += WeightDeltaCost(repeatDelta[k]) + WeightDeltaCost(modeDelta[k]);
    }
    updateCost += ModeWeightSetCost(repeatCount, modeCount, proposedRepeat, proposedMode);
    const auto flagCost = static_cast<uint32_t>(RoundedCostOfOne(kModeDeltaFlagProb));
    // Both sides are cut to whole bits, so a saving within the same bit is not taken: against a
    // best of 6400, a sum of 6399 is sent and 6400 is not.
    if (((updateCost + flagCost) & ~63u) < (best & ~63u)) {
        EncodeBool(e, 1, kModeDeltaFlagProb);
        for (size_t k = 0; k < kCodingModeCount; ++k) {
            // Once the flag is set each weight gets a delta, zeros included, with repeat and mode
            // alternating.
            WriteWeightDelta(e, repeatDelta[k]);
            WriteWeightDelta(e, modeDelta[k]);
        }
        repeatWeights = proposedRepeat;
        modeWeights = proposedMode;
    } else {
        EncodeBool(e, 0, kModeDeltaFlagProb);
    }
}

// Zeros and ones of each of a component's 17 probabilities in one frame's differences.
struct SlotCounts {
    std::array<uint32_t, kVectorSlotCount> zeros{};
    std::array<uint32_t, kVectorSlotCount> ones{};

    void Add(int slot, bool one, uint32_t n) {
        (one ? ones : zeros)[static_cast<size_t>(slot)] += n;
    }
};

SlotCounts CountVectorDecisions(const std::array<uint32_t, kVectorHistogramSize>& histogram) {
    SlotCounts s;
    for (int d = -kVectorHistogramSize / 2; d <= kVectorHistogramSize / 2; ++d) {
        // The middle bin holds the difference zero, so d is shifted by half the histogram size.
        const uint32_t n = histogram[static_cast<size_t>(d + kVectorHistogramSize / 2)];
        if (n == 0) continue;
        const int magnitude = std::abs(d);
        s.Add(kVectorFormSlot, magnitude >= 8, n);
        // A zero difference carries no sign, so it must not weigh on the sign probability.
        if (d != 0) s.Add(kVectorSignSlot, d < 0, n);
        if (magnitude < 8) {
            // The short tree, node by node down the path of the magnitude.
            s.Add(kVectorShortSlot + 0, magnitude >= 4, n);
            if (magnitude < 4) {
                s.Add(kVectorShortSlot + 1, magnitude >= 2, n);
                // For d = -5 the form slot counts a zero and the sign a one; then node 0 counts a
                // one, node 4 a zero and node 5 a one. Only the nodes on the path are counted.
                s.Add(kVectorShortSlot + (magnitude < 2 ? 2 : 3), (magnitude & 1) != 0, n);
            } else {
                s.Add(kVectorShortSlot + 4, magnitude >= 6, n);
                s.Add(kVectorShortSlot + (magnitude < 6 ? 5 : 6), (magnitude & 1) != 0, n);
            }
        } else {
            // Every bit, bit 3 of 8..15 included although the long form implies it there.
            for (int k = 0; k < kVectorLongBitCount; ++k) {
                // A magnitude of 10 is binary 1010, so bits 1 and 3 count ones and the other long
                // bits count zeros.
                s.Add(kVectorLongSlot + k, ((magnitude >> k) & 1) != 0, n);
            }
        }
    }
    return s;
}

uint8_t& VectorProbability(ModeState& m, int component, int slot) {
    // Slots are numbered with the short tree below the long bits, which the range test relies on.
    // The result is a reference into the ModeState, so assigning to it changes the probability in
    // use.
    const auto c = static_cast<size_t>(component);
    if (slot == kVectorFormSlot) return m.vectorFormProbs[c];
    if (slot == kVectorSignSlot) return m.vectorSignProbs[c];
    if (slot < kVectorLongSlot)
        return m.vectorShortProbs[c][static_cast<size_t>(slot - kVectorShortSlot)];
    return m.vectorLongBitProbs[c][static_cast<size_t>(slot - kVectorLongSlot)];
}

void DecideVectorProbability(BoolEncoder& e, ModeState& m,
                             const VectorProbabilityProposals& proposals, int component, int slot) {
    const auto& p = proposals.slots[static_cast<size_t>(component)][static_cast<size_t>(slot)];
    const uint32_t u =
        kVectorUpdateProbs[static_cast<size_t>(component)][static_cast<size_t>(slot)];
    uint8_t& current = VectorProbability(m, component, slot);
    // The threshold is what raising the update flag costs over leaving it at zero, plus a fixed
    // margin of 6; the saving has to exceed it.
    const int32_t threshold = RoundedCostOfOne(u) - RoundedCostOfZero(u) + 6;
    if (ProbabilitySaving(p.zeros, p.ones, current, p.probability) > threshold) {
        WriteProbabilityUpdate(e, u, p.probability);
        // The stored value is the one the decoder rebuilds from the bits sent, not the proposal
        // itself, or the two sides would drift apart.
        current = ReceivedProbability(p.probability);
    } else {
        EncodeBool(e, 0, u);
    }
}

}  // namespace

uint32_t ModeWeightSetCost(const Counts& repeatCount, const Counts& modeCount,
                           const Weights& repeatWeights, const Weights& modeWeights) {
    uint32_t cost = 0;
    for (size_t k = 0; k < kCodingModeCount; ++k) {
        // Each count is priced as one zero bool coded at its weight, so a small weight makes its
        // mode expensive. This is good enough to compare weight sets, but it is not the exact
        // number of bits the modes will take.
        cost += repeatCount[k] * static_cast<uint32_t>(RoundedCostOfZero(repeatWeights[k])) +
                modeCount[k] * static_cast<uint32_t>(RoundedCostOfZero(modeWeights[k]));
    }
    return cost;
}

void WriteModeProbabilityUpdates(BoolEncoder& e, ModeState& m, const ModeStatistics& statistics,
                                 bool adaptationOff) {
    for (size_t c = 0; c < kModeContextCount; ++c) {
        WriteContextUpdates(e, m.repeatWeights[c], m.modeWeights[c], statistics.repeatCount[c],
                            statistics.modeCount[c], kModeWeightPresets[c], adaptationOff);
    }
    // The probabilities are derived from the weights, so this has to wait until all contexts are
    // updated.
    DeriveModeProbabilities(m);
    // Mode coding for the frame then begins from a fixed previous mode and not from the one the
    // last frame ended with.
    m.previousMode = CodingMode::InterNoVectorLast;
}

int32_t ProbabilitySaving(uint32_t zeros, uint32_t ones, uint32_t current, uint32_t updated) {
    const auto term = [](uint32_t n, int32_t cost) {
        return static_cast<int32_t>((n * static_cast<uint32_t>(cost)) >> 8);
    };
    // A positive result means the updated probability is cheaper; equal probabilities give 0. Each
    // term is scaled down by 256 on its own, before the sum.
    return term(zeros, CostOfZero(current)) + term(ones, CostOfOne(current)) -
           term(zeros, CostOfZero(updated)) - term(ones, CostOfOne(updated));
}

void ProposeVectorProbabilities(VectorProbabilityProposals& proposals,
                                const ModeStatistics& statistics) {
    for (size_t c = 0; c < kVectorComponentCount; ++c) {
        const SlotCounts s = CountVectorDecisions(statistics.vectorHistogram[c]);
        for (size_t k = 0; k < kVectorSlotCount; ++k) {
            const uint64_t n = uint64_t{s.zeros[k]} + s.ones[k];
            // A slot without decisions keeps the proposal it had on entry, counts included, and
            // that older proposal is weighed again when the update is written.
            if (n == 0) continue;
            // The probability is that of a zero, made even and at least 1: 30 zeros and 10 ones
            // give 7650 / 40 = 191, then 190. With no zeros it is 1, with no ones 254.
            const auto p = static_cast<uint32_t>(255 * uint64_t{s.zeros[k]} / n) & ~1u;
            proposals.slots[c][k] = {std::max(p, 1u), s.zeros[k], s.ones[k]};
        }
    }
}

void WriteMotionVectorProbabilityUpdates(BoolEncoder& e, ModeState& m,
                                         VectorProbabilityProposals& proposals,
                                         const ModeStatistics& statistics, bool adaptationOff) {
    ProposeVectorProbabilities(proposals, statistics);
    // With adaptation off the form and sign probabilities are sent without asking whether they
    // save anything, so they do not depend on earlier frames.
    if (adaptationOff) {
        for (int c = 0; c < kVectorComponentCount; ++c) {
            for (const int slot : {kVectorFormSlot, kVectorSignSlot}) {
                const uint32_t p =
                    proposals.slots[static_cast<size_t>(c)][static_cast<size_t>(slot)].probability;
                WriteProbabilityUpdate(
                    e, kVectorUpdateProbs[static_cast<size_t>(c)][static_cast<size_t>(slot)], p);
                VectorProbability(m, c, slot) = ReceivedProbability(p);
            }
        }
        // Every other flag 0, in the syntax's order: both components' short trees, then both
        // components' long bits.
        for (const auto& [first, end] : {std::pair{kVectorShortSlot, kVectorLongSlot},
                                         std::pair{kVectorLongSlot, kVectorSlotCount}}) {
            for (size_t c = 0; c < kVectorComponentCount; ++c) {
                for (int slot = first; slot < end; ++slot) {
                    // The flags cannot be left out, since the decoder reads one for each slot.
                    EncodeBool(e, 0, kVectorUpdateProbs[c][static_cast<size_t>(slot)]);
                }
            }
        }
        return;
    }
    // The three passes follow the syntax: form and sign of each component, then the short trees,
    // then the long bits. Merging the loops by component would reorder the stream.
    for (int c = 0; c < kVectorComponentCount; ++c) {
        DecideVectorProbability(e, m, proposals, c, kVectorFormSlot);
        DecideVectorProbability(e, m, proposals, c, kVectorSignSlot);
    }
    for (int c = 0; c < kVectorComponentCount; ++c) {
        for (int node = 0; node < kVectorShortNodeCount; ++node) {
            DecideVectorProbability(e, m, proposals, c, kVectorShortSlot + node);
        }
    }
    for (int c = 0; c < kVectorComponentCount; ++c) {
        for (int bit = 0; bit < kVectorLongBitCount; ++bit) {
            DecideVectorProbability(e, m, proposals, c, kVectorLongSlot + bit);
        }
    }
}

}  // namespace kz9
