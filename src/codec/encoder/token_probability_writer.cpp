/*
 * Codes a frame's probability updates and changes the TokenState in step with them.
 * WriteTokenProbabilityUpdates resets the model on key frames, then takes one of three paths: fit
 * to the frame's counts, restore the saved sets, or refresh a few fixed nodes. The paths share one
 * layout (DC flags, scan flag, zero-run flags, AC flags), and a node without an update still takes
 * a 0 flag. On key frames a running set of last sent values seeds the sets that follow, so the
 * loop order is part of the syntax. The DC context probabilities are derived last, from the
 * finished model.
 */
#include "encoder/token_probability_writer.h"

#include <algorithm>

#include "decoder/token_probabilities.h"
#include "encoder/bit_cost.h"
#include "encoder/mode_probability_writer.h"

namespace kz9 {
namespace {

// Added to the update flag's cost in DecideProbability. The comparison there is strict, so a
// saving that only equals the sum sends nothing.
constexpr int32_t kTokenUpdateMargin = 6;
constexpr int32_t kRunUpdateMargin = 7;

// Sends `proposed` in place of `current` when the bits it saves beat the update's cost.
// Returns whether it was sent; current then holds what a decoder receives.
bool DecideProbability(BoolEncoder& e, uint32_t u, int32_t margin, uint8_t& current,
                       uint32_t proposed, uint32_t zeros, uint32_t ones) {
    if (ProbabilitySaving(zeros, ones, current, proposed) > (CostOfOne(u) >> 8) + margin) {
        WriteProbabilityUpdate(e, u, proposed);
        // Keeps the value as a decoder receives it, not the proposal: any difference between the
        // two would make encoder and decoder code later tokens with different probabilities.
        current = ReceivedProbability(proposed);
        return true;
    }
    // A declined update still takes its 0 flag, and current keeps its value.
    EncodeBool(e, 0, u);
    return false;
}

// Sends `value` unconditionally.
void SendProbability(BoolEncoder& e, uint32_t u, uint8_t& current, uint32_t value) {
    WriteProbabilityUpdate(e, u, value);
    current = ReceivedProbability(value);
}

// Decisions of the zero-run tree's nodes in the run lengths of one set.
struct RunNodeCounts {
    std::array<uint32_t, kRunNodeCount> zeros{};
    std::array<uint32_t, kRunNodeCount> ones{};
};

// Adds each run length's count to every node on its path through the tree. The paths must match
// those of WriteRun in the token writer, or the probabilities would be fitted to decisions that
// are not coded. A run of 7 counts a one at node 0, a zero at node 4, a one at node 5 and a zero
// at node 7.
RunNodeCounts CountRunDecisions(const std::array<uint32_t, kZeroRunLengths>& histogram) {
    RunNodeCounts r;
    const auto add = [&r](int node, bool one, uint32_t n) {
        (one ? r.ones : r.zeros)[static_cast<size_t>(node)] += n;
    };
    for (int run = 1; run < kZeroRunLengths; ++run) {
        const uint32_t n = histogram[static_cast<size_t>(run)];
        if (n == 0) continue;
        add(0, run >= 5, n);
        if (run <= 4) {
            add(1, run >= 3, n);
            add(run <= 2 ? 2 : 3, (run & 1) == 0, n);
        } else if (run <= 8) {
            add(4, false, n);
            add(5, run >= 7, n);
            add(run <= 6 ? 6 : 7, (run & 1) == 0, n);
        } else {
            add(4, true, n);
            // Runs from 9 up use one node per bit of run - 9, lowest bit first: 20 gives 11, so
            // nodes 8, 9 and 11 count ones and nodes 10, 12 and 13 count zeros.
            for (int k = 0; k < 6; ++k) add(8 + k, (((run - 9) >> k) & 1) != 0, n);
        }
    }
    return r;
}

void WriteScanUpdate(BoolEncoder& e, TokenState& model, const ScanTable* adaptive) {
    // Without new bands a single 0 flag is the whole scan update, and the model's bands and order
    // stay untouched.
    if (adaptive == nullptr) {
        EncodeBool(e, 0, 128);
        return;
    }
    EncodeBool(e, 1, 128);
    // Starts at 1 because position 0, the DC, has no band in the syntax. Each other position takes
    // a flag, and a changed band follows its flag as four bits.
    for (int pos = 1; pos < kCoefficientCount; ++pos) {
        const uint8_t band = (*adaptive)[static_cast<size_t>(pos)] & (kScanBandCount - 1);
        if (band != model.scanBands[static_cast<size_t>(pos)]) {
            EncodeBool(e, 1, kScanUpdateProbs[static_cast<size_t>(pos)]);
            EncodeLiteral(e, band, 4);
            model.scanBands[static_cast<size_t>(pos)] = band;
        } else {
            EncodeBool(e, 0, kScanUpdateProbs[static_cast<size_t>(pos)]);
        }
    }
    // Runs after the loop, since the order has to follow from the complete set of new bands.
    RebuildScanOrder(model);
}

// Run flags have no common switch, so leaving the run probabilities alone still takes a 0 for each
// node of both the short-index and later-index sets.
void WriteNoRunUpdates(BoolEncoder& e) {
    for (size_t set = 0; set < kRunSetCount; ++set) {
        for (size_t node = 0; node < kRunNodeCount; ++node)
            EncodeBool(e, 0, kRunUpdateProbs[set][node]);
    }
}

// The stream's first frame, and every frame while adaptation is on.
void WriteAdaptiveUpdates(BoolEncoder& e, TokenState& model, const DcTokenCounts& dcCounts,
                          const AcTokenCounts& acCounts, const ZeroRunHistogram& zeroRuns,
                          const TokenUpdateFrame& frame) {
    // Last value sent for each node, starting at 128 and carried through both DC plane types into
    // the AC sets. On a key frame a set starts from it: if node 3 was last sent as 90, a later set
    // whose node 3 is not sent gets 90 too. Inter frames start from the model's previous values
    // instead.
    TokenProbs running;
    running.fill(128);
    for (size_t pt = 0; pt < kPlaneTypeCount; ++pt) {
        TokenProbs& probs = model.dcProbs[pt];
        if (frame.keyFrame) probs = running;
        const FittedTokenProbs fit = ProbabilitiesFromCounts(dcCounts[pt]);
        for (size_t node = 0; node < kTokenNodeCount; ++node) {
            if (DecideProbability(e, kDcUpdateProbs[pt][node], kTokenUpdateMargin, probs[node],
                                  fit.probs[node], fit.zeros[node], fit.ones[node])) {
                running[node] = probs[node];
            }
        }
    }

    // With adaptation off the scan stays as it is, even if the caller supplies bands.
    WriteScanUpdate(e, model, frame.adaptationOff ? nullptr : frame.adaptiveScanBands);

    if (frame.adaptationOff) {
        WriteNoRunUpdates(e);
    } else {
        for (size_t set = 0; set < kRunSetCount; ++set) {
            const RunNodeCounts counts = CountRunDecisions(zeroRuns[set]);
            for (size_t node = 0; node < kRunNodeCount; ++node) {
                uint8_t& current = model.runProbs[set][node];
                // Summed in 64 bits, since two 32-bit counts can exceed 32 bits.
                const uint64_t n = uint64_t{counts.zeros[node]} + counts.ones[node];
                // A node that was never reached proposes its current value, which avoids a
                // division by zero. Otherwise the zeros' share is scaled to 255 and rounded down:
                // 3 zeros in 4 decisions give 191.
                const uint32_t proposed =
                    n == 0 ? current
                           : static_cast<uint32_t>(255 * uint64_t{counts.zeros[node]} / n);
                DecideProbability(e, kRunUpdateProbs[set][node], kRunUpdateMargin, current,
                                  proposed, counts.zeros[node], counts.ones[node]);
            }
        }
    }

    for (size_t ct = 0; ct < kPreviousClassCount; ++ct) {
        for (size_t pt = 0; pt < kPlaneTypeCount; ++pt) {
            for (size_t band = 0; band < kAcBandCount; ++band) {
                // The model is indexed by plane type first, the counts and update probabilities by
                // previous class first. The loops follow the coded order: class, plane type, band.
                TokenProbs& probs = model.acProbs[pt][ct][band];
                if (frame.keyFrame) probs = running;
                const FittedTokenProbs fit = ProbabilitiesFromCounts(acCounts[ct][pt][band]);
                for (size_t node = 0; node < kTokenNodeCount; ++node) {
                    if (DecideProbability(e, kAcUpdateProbs[ct][pt][band][node], kTokenUpdateMargin,
                                          probs[node], fit.probs[node], fit.zeros[node],
                                          fit.ones[node])) {
                        running[node] = probs[node];
                    }
                }
            }
        }
    }
}

// adaptationOff, inter frames: only the first nodes of the busiest trees follow the frame.
void WriteFixedInterUpdates(BoolEncoder& e, TokenState& model, const DcTokenCounts& dcCounts,
                            const AcTokenCounts& acCounts) {
    // Nodes 0 to 2 are sent for plane type 0, nodes 0 and 1 for plane type 1. They are sent
    // without a cost test, even when the frame has no counts for them and the fitted value is just
    // 128.
    constexpr std::array<size_t, kPlaneTypeCount> kDcNodesSent = {3, 2};
    for (size_t pt = 0; pt < kPlaneTypeCount; ++pt) {
        const FittedTokenProbs fit = ProbabilitiesFromCounts(dcCounts[pt]);
        for (size_t node = 0; node < kTokenNodeCount; ++node) {
            if (node < kDcNodesSent[pt]) {
                SendProbability(e, kDcUpdateProbs[pt][node], model.dcProbs[pt][node],
                                fit.probs[node]);
            } else {
                EncodeBool(e, 0, kDcUpdateProbs[pt][node]);
            }
        }
    }
    // Stands for the scan update, in the form WriteScanUpdate gives an unchanged scan.
    EncodeBool(e, 0, 128);
    WriteNoRunUpdates(e);
    for (size_t ct = 0; ct < kPreviousClassCount; ++ct) {
        for (size_t pt = 0; pt < kPlaneTypeCount; ++pt) {
            for (size_t band = 0; band < kAcBandCount; ++band) {
                // Band 0 of (0, 0), (0, 1), (1, 0) and (2, 0): node 0, and node 1 for (1, 0).
                size_t sent = 0;
                if (band == 0 && (pt == 0 || ct == 0)) sent = ct == 1 ? 2 : 1;
                const FittedTokenProbs fit = ProbabilitiesFromCounts(acCounts[ct][pt][band]);
                for (size_t node = 0; node < kTokenNodeCount; ++node) {
                    const uint32_t u = kAcUpdateProbs[ct][pt][band][node];
                    if (node < sent) {
                        SendProbability(e, u, model.acProbs[pt][ct][band][node], fit.probs[node]);
                    } else {
                        EncodeBool(e, 0, u);
                    }
                }
            }
        }
    }
}

// adaptationOff, key frames after the first: re-establishes the saved sets, sending each entry
// that the running default would not give.
void WriteRestoringUpdates(BoolEncoder& e, TokenState& model,
                           const SavedTokenProbabilities& saved) {
    // Follows the default a decoder builds up on a key frame, as in WriteAdaptiveUpdates. With
    // targets of 90 and 90 for one node in two successive sets, the first is sent and the second
    // needs only a 0 flag.
    TokenProbs running;
    running.fill(128);
    const auto restore = [&](TokenProbs& probs, const TokenProbs& target,
                             const TokenProbs& update) {
        for (size_t node = 0; node < kTokenNodeCount; ++node) {
            // Tests for a difference, not for a saving: the saved sets must come back whatever the
            // updates cost.
            if (target[node] != running[node]) {
                SendProbability(e, update[node], probs[node], target[node]);
                running[node] = probs[node];
            } else {
                EncodeBool(e, 0, update[node]);
                // A 0 flag on a key frame means the running default, so the model takes it here as
                // well.
                probs[node] = running[node];
            }
        }
    };
    for (size_t pt = 0; pt < kPlaneTypeCount; ++pt) {
        restore(model.dcProbs[pt], saved.dcProbs[pt], kDcUpdateProbs[pt]);
    }
    EncodeBool(e, 0, 128);
    WriteNoRunUpdates(e);
    for (size_t ct = 0; ct < kPreviousClassCount; ++ct) {
        for (size_t pt = 0; pt < kPlaneTypeCount; ++pt) {
            for (size_t band = 0; band < kAcBandCount; ++band) {
                restore(model.acProbs[pt][ct][band], saved.acProbs[pt][ct][band],
                        kAcUpdateProbs[ct][pt][band]);
            }
        }
    }
}

}  // namespace

// Counts how often each tree node would branch either way for these tokens, then turns the shares
// into probabilities of the 0 branch. Without tokens, each probability is 128 and the decision
// counts stay zero.
FittedTokenProbs ProbabilitiesFromCounts(const TokenCounts& c) {
    FittedTokenProbs f;
    f.probs.fill(128);
    uint64_t total = 0;
    for (const uint32_t n : c) total += n;
    if (total == 0) return f;

    // Tokens below each node's 0 and 1 branches.
    const auto sum = [&c](int first, int last) {
        uint32_t s = 0;
        for (int t = first; t <= last; ++t) s += c[static_cast<size_t>(t)];
        return s;
    };
    // Node 0 separates ZERO and EOB from the value tokens; node 1 then tells EOB (0) from ZERO
    // (1).
    f.zeros[0] = c[kZeroToken] + c[kEobToken];
    f.ones[0] = static_cast<uint32_t>(total) - f.zeros[0];
    // Rows are in node order and must describe the tree that WriteValue walks. The sums rely on
    // consecutive token numbers.
    const std::array<std::array<uint32_t, 2>, kTokenNodeCount> branches = {{
        {0, 0},  // node 0 above
        {c[kEobToken], c[kZeroToken]},
        {c[kOneToken], sum(kTwoToken, kCat6Token)},
        {sum(kTwoToken, kFourToken), sum(kCat1Token, kCat6Token)},
        {c[kTwoToken], c[kThreeToken] + c[kFourToken]},
        {c[kThreeToken], c[kFourToken]},
        {c[kCat1Token] + c[kCat2Token], sum(kCat3Token, kCat6Token)},
        {c[kCat1Token], c[kCat2Token]},
        {c[kCat3Token] + c[kCat4Token], c[kCat5Token] + c[kCat6Token]},
        {c[kCat3Token], c[kCat4Token]},
        {c[kCat5Token], c[kCat6Token]},
    }};
    // Node 0 rounds down while the other nodes round to nearest. After the low bit is cleared
    // below, an even split gives 126 here but 128 elsewhere.
    uint32_t p0 = static_cast<uint32_t>(uint64_t{f.zeros[0]} * 255 / total);
    f.probs[0] = static_cast<uint8_t>(std::clamp(p0, 1u, 254u));
    for (size_t node = 1; node < kTokenNodeCount; ++node) {
        f.zeros[node] = branches[node][0];
        f.ones[node] = branches[node][1];
        const uint64_t n = uint64_t{f.zeros[node]} + f.ones[node];
        // A node without decisions keeps the 128 filled in at the start.
        if (n == 0) continue;
        const auto p = static_cast<uint32_t>((uint64_t{f.zeros[node]} * 255 + n / 2) / n);
        f.probs[node] = static_cast<uint8_t>(std::clamp(p, 1u, 254u));
    }
    // Clears the low bit but keeps 1 as it is, because clearing it would give the invalid
    // probability 0. Results are therefore 1 or an even number up to 254.
    for (uint8_t& p : f.probs) p = p < 2 ? 1 : static_cast<uint8_t>(p & ~1u);
    return f;
}

void WriteTokenProbabilityUpdates(BoolEncoder& e, TokenState& model, const DcTokenCounts& dcCounts,
                                  const AcTokenCounts& acCounts, const ZeroRunHistogram& zeroRuns,
                                  const TokenUpdateFrame& frame, SavedTokenProbabilities& saved) {
    // Has to come before any decision, because the update paths compare against the model and
    // change it in place.
    if (frame.keyFrame) {
        ResetTokenModel(model, frame.interlaced);
        model.runProbs = kDefaultRunProbs;
    }
    // A stream whose adaptation was switched off after its first frame has nothing saved: it
    // saves the sets of its next key frame instead.
    const bool establishing = frame.firstFrame || (frame.keyFrame && !saved.saved);
    // With adaptation off, this path is taken only while there are sets to establish; later key
    // frames restore them and inter frames send the fixed nodes.
    if (!frame.adaptationOff || establishing) {
        WriteAdaptiveUpdates(e, model, dcCounts, acCounts, zeroRuns, frame);
        // Copied after the updates, so the saved sets hold received values rather than the fitted
        // ones.
        if (frame.adaptationOff) {
            saved.dcProbs = model.dcProbs;
            saved.acProbs = model.acProbs;
            saved.saved = true;
        }
    } else if (frame.keyFrame) {
        WriteRestoringUpdates(e, model, saved);
    } else {
        WriteFixedInterUpdates(e, model, dcCounts, acCounts);
    }
    // Comes after every path because it depends on the final dcProbs; the bool-coded DC tokens are
    // written with its result.
    DeriveDcContextProbs(model);
}

}  // namespace kz9
