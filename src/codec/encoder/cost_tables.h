#pragma once

// Bit costs of the mode and vector syntax under the current probabilities, rebuilt after every
// frame for the next frame's mode decision.

#include <array>
#include <cstddef>
#include <cstdint>

#include "decoder/mode_state.h"

namespace kz9 {

// Cost in 1/64 bit of each vector difference component -255..255 (index value + 255),
// coded against a predictor of 0, per component.
struct MotionVectorCostTable {
    std::array<std::array<int32_t, 2 * 255 + 1>, kVectorComponentCount> cost{};

    [[nodiscard]] int32_t Cost(int component, int difference) const {
        return cost[static_cast<size_t>(component & 1)][static_cast<size_t>(difference + 255)];
    }
};

// Cost in 1/64 bit of coding each mode in mode context 0: when it repeats the previous
// macroblock's mode, and when it differs from it.
struct ModeCostTable {
    std::array<int32_t, kCodingModeCount> sameAsPrevious{};
    std::array<int32_t, kCodingModeCount> general{};
};

void BuildMotionVectorCostTable(MotionVectorCostTable& table, const ModeState& m);
void BuildModeCostTable(ModeCostTable& table, const ModeState& m);

}  // namespace kz9
