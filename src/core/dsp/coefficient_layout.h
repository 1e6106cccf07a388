#pragma once

// Where each coefficient of a block lives in memory. The token decoder writes the coefficient
// of zigzag position k at entry position[k], and the dequantisation tables follow the same
// order, so each transform tier reads its inputs where it wants them.

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/processor.h"

namespace kz9 {

// Raster position (row * 8 + column) of each zigzag position.
inline constexpr std::array<uint8_t, 64> kZigzagToRaster = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,   //
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,  //
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,  //
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct CoefficientLayout {
    std::array<uint8_t, 64> position;  // entry of zigzag position k
};

// The plain tier keeps zigzag order.
inline constexpr CoefficientLayout kZigzagLayout = [] {
    CoefficientLayout layout{};
    for (int k = 0; k < 64; ++k) layout.position[static_cast<size_t>(k)] = static_cast<uint8_t>(k);
    return layout;
}();

// The layout dispatcher: picks the layout of the transform tier the features select. The
// layouts are constants; the result stays valid for the life of the process.
[[nodiscard]] const CoefficientLayout& SelectCoefficientLayout(
    const ProcessorFeatures& features) noexcept;

}  // namespace kz9
