#pragma once

#include <array>
#include <cstdint>

#include "decoder/bool_decoder.h"
#include "decoder/coding_mode.h"
#include "decoder/decoder_instance.h"
#include "decoder/mode_state.h"

namespace kz9 {

// Where DecodeFrame calls these (all on the first partition):
//
//   key frame:    ResetModeModel(instance) after the header, before the coefficient updates;
//                 per macroblock SetKeyFrameMacroblockMode(instance, row, column).
//   inter frame:  ReadModeProbabilityUpdates(instance), then ReadVectorProbabilityUpdates
//                 (motion_vector_decoder.h), right after the header and before the coefficient
//                 updates; per macroblock DecodeMacroblockMode(instance, row, column) before
//                 the macroblock's tokens.
//   interlaced:   ReadFieldProbability(instance) after the coefficient updates (any frame
//                 type); per macroblock DecodeFieldFlag(instance, column) before its mode.
//                 Non-interlaced frames set instance.fieldCoded = 0 instead.
//
// row and column are picture macroblock coordinates from 0, in raster order.

// Reference kinds a candidate search looks for.
inline constexpr int kSearchLastFrame = 1;
inline constexpr int kSearchGoldenFrame = 2;

// Number of positions of the candidate search; nearestIndex takes this value when none.
inline constexpr int kNoCandidate = kCandidateCount;

// Key-frame defaults of the weights and of the vector model.
void ResetModeModel(ModeState& m);
// The same, and every stored mode of the grid, border included, becomes Intra.
void ResetModeModel(DecoderInstance& instance);

// Rebuilds repeatProbs and modeTreeProbs from the weights.
void DeriveModeProbabilities(ModeState& m);

// Inter frames: preset choices and weight deltas per context, then the derived
// probabilities; also starts the frame's previous mode at 0.
void ReadModeProbabilityUpdates(BoolDecoder& d, ModeState& m);
void ReadModeProbabilityUpdates(DecoderInstance& instance);

namespace mode_decoder_detail {
// Reference kind by stored mode value; values outside 0..9 never match a search.
inline constexpr std::array<uint8_t, 256> kReferenceKindByMode = {
    1, 0, 1, 1, 1, 2, 2, 1, 2, 2,  // modes 0..9: 0 intra, 1 last frame, 2 golden frame
    // every other value: 0
};
}  // namespace mode_decoder_detail

// Candidate search around grid position `index` for kSearchLastFrame or kSearchGoldenFrame.
// The offsets reach two macroblocks up and sideways, so any picture macroblock of the grid
// (which has three border macroblocks on each side) is safe; border entries stay Intra.
[[nodiscard]] inline VectorCandidates SearchVectorCandidates(
    const CodingMode* modes, const MotionVector* vectors, int32_t index,
    const std::array<int32_t, kCandidateCount>& offsets, int referenceKind) {
    using mode_decoder_detail::kReferenceKindByMode;
    VectorCandidates c{};
    c.nearestIndex = kNoCandidate;
    int i = 0;
    for (; i < kCandidateCount; ++i) {
        const int32_t n = index + offsets[static_cast<size_t>(i)];
        if (kReferenceKindByMode[static_cast<uint8_t>(modes[n])] == referenceKind &&
            vectors[n] != MotionVector{}) {
            c.nearest = vectors[n];
            c.nearestIndex = i;
            break;
        }
    }
    for (++i; i < kCandidateCount; ++i) {
        const int32_t n = index + offsets[static_cast<size_t>(i)];
        if (kReferenceKindByMode[static_cast<uint8_t>(modes[n])] == referenceKind &&
            vectors[n] != MotionVector{} && vectors[n] != c.nearest) {
            c.near = vectors[n];
            break;
        }
    }
    return c;
}

[[nodiscard]] inline VectorCandidates SearchVectorCandidates(const DecoderInstance& instance,
                                                             int row, int column,
                                                             int referenceKind) {
    return SearchVectorCandidates(instance.macroblockModes, instance.macroblockVectors,
                                  MacroblockIndex(instance, row, column), instance.candidateOffsets,
                                  referenceKind);
}

// Mode context of a last-frame search: 0 nearest and near, 1 none, 2 nearest only.
[[nodiscard]] inline int ModeContextOf(const VectorCandidates& last) {
    if (last.nearestIndex == kNoCandidate) return 1;
    return last.near != MotionVector{} ? 0 : 2;
}

// Predictor of the new-vector modes: the nearest vector only when it is the macroblock
// directly above or to the left.
[[nodiscard]] inline MotionVector NewVectorPredictor(const VectorCandidates& c) {
    return c.nearestIndex <= 1 ? c.nearest : MotionVector{};
}

// Inter frames: mode and vectors of picture macroblock (row, column). Fills the current
// macroblock's mode, block modes and block vectors (chroma vectors included), the grid's
// stored mode and vector, modes.previousMode, modes.modeContext and modes.lastCandidates
// (modes.goldenCandidates only for the golden modes that search).
void DecodeMacroblockMode(DecoderInstance& instance, int row, int column);
// The same on a window of the first partition that the caller keeps in registers across
// macroblocks (LoadBoolWindow before the first, StoreBoolWindow after the last).
void DecodeMacroblockMode(DecoderInstance& instance, BoolWindow& first, int row, int column);

// Key frames: the current macroblock and its grid entry become Intra with no vector.
void SetKeyFrameMacroblockMode(DecoderInstance& instance, int row, int column);

// Interlaced frames: the 8-bit field-coding probability, then one flag per macroblock.
void ReadFieldProbability(DecoderInstance& instance);
// Relies on instance.fieldCoded still holding the flag of the macroblock to the left.
void DecodeFieldFlag(DecoderInstance& instance, int column);
void DecodeFieldFlag(DecoderInstance& instance, BoolWindow& first, int column);

}  // namespace kz9
