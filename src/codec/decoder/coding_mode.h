#pragma once

#include <cstdint>

namespace kz9 {

// Macroblock coding modes, numbered as they are coded and stored per macroblock.
enum class CodingMode : int8_t {
    InterNoVectorLast = 0,
    Intra = 1,
    InterNewVectorLast = 2,
    InterNearestLast = 3,
    InterNearLast = 4,
    InterNoVectorGolden = 5,
    InterNewVectorGolden = 6,
    InterFourVectors = 7,
    InterNearestGolden = 8,
    InterNearGolden = 9,
};

inline constexpr int kCodingModeCount = 10;

// Reference kind of a mode: 0 intra, 1 last frame, 2 golden frame (also indexes the last-DC
// values of the token contexts).
[[nodiscard]] constexpr int ReferenceKindOf(CodingMode mode) {
    switch (mode) {
        case CodingMode::Intra:
            return 0;
        case CodingMode::InterNoVectorGolden:
        case CodingMode::InterNewVectorGolden:
        case CodingMode::InterNearestGolden:
        case CodingMode::InterNearGolden:
            return 2;
        default:
            return 1;
    }
}

// Vector in quarter luma pixels (eighth chroma pixels when applied to chroma).
struct MotionVector {
    int16_t x = 0;
    int16_t y = 0;
    friend constexpr bool operator==(const MotionVector&, const MotionVector&) = default;
};

}  // namespace kz9
