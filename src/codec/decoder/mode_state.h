#pragma once

#include <array>
#include <cstdint>

#include "decoder/coding_mode.h"

namespace kz9 {

inline constexpr int kModeContextCount = 3;
inline constexpr int kModeTreeNodeCount = 9;
inline constexpr int kVectorComponentCount = 2;
inline constexpr int kVectorShortNodeCount = 7;
inline constexpr int kVectorLongBitCount = 8;

// Result of the candidate search for one reference frame: nearest and near vectors and the
// position (0..11 in candidate order, 12 when none) at which nearest was found.
struct VectorCandidates {
    MotionVector nearest{};
    MotionVector near{};
    int nearestIndex = 12;
};

using ModeWeightTable = std::array<std::array<uint8_t, kCodingModeCount>, kModeContextCount>;

// Mode and motion-vector probability model of one stream. Weights and vector probabilities
// persist from a key frame through the following inter frames; the derived probabilities are
// rebuilt from the weights in every inter frame.
struct ModeState {
    ModeWeightTable repeatWeights{};  // [context][previous mode]
    ModeWeightTable modeWeights{};    // [context][mode]

    // Derived: chance (in 1/256, of a 0) that the mode is not the previous one, and the mode
    // tree, both for [context][previous mode].
    ModeWeightTable repeatProbs{};
    std::array<std::array<std::array<uint8_t, kModeTreeNodeCount>, kCodingModeCount>,
               kModeContextCount>
        modeTreeProbs{};

    // Vector difference model, [component] with 0 = x, 1 = y.
    std::array<uint8_t, kVectorComponentCount> vectorFormProbs{};
    std::array<uint8_t, kVectorComponentCount> vectorSignProbs{};
    std::array<std::array<uint8_t, kVectorShortNodeCount>, kVectorComponentCount>
        vectorShortProbs{};
    std::array<std::array<uint8_t, kVectorLongBitCount>, kVectorComponentCount>
        vectorLongBitProbs{};

    // Candidate search results of the current macroblock. The golden search runs only for
    // the golden modes that need it. modeContext (0..2) follows from the last-frame search.
    VectorCandidates lastCandidates{};
    VectorCandidates goldenCandidates{};
    int modeContext = 1;

    // Per-frame state: the mode of the previously decoded macroblock (raster order, 0 at the
    // start of every inter frame) and the field-coding probability of interlaced frames.
    CodingMode previousMode = CodingMode::InterNoVectorLast;
    uint8_t fieldProbability = 0;
};

}  // namespace kz9
