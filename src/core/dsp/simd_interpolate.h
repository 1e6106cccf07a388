#pragma once

// How the faster filters read their arguments, exactly as the plain form does: the case
// follows from the distance between the two positions, counted from the lower one, and a
// one-dimensional pair takes its own fraction or, when that is 0, the other one. Internal
// linkage only (see simd_transform.h).

#include <cstddef>
#include <cstdint>

namespace kz9 {
namespace {

enum class FilterShape { kHorizontal, kVertical, kSquare, kNone };

struct FilterSource {
    FilterShape shape;
    const uint8_t* topLeft;
    std::ptrdiff_t step;  // between the two pixels of a one-dimensional pair
    int fraction;         // of a one-dimensional pair
};

inline FilterSource ClassifyFilterSource(const uint8_t* position1, const uint8_t* position2,
                                         int pitch, int fx, int fy) noexcept {
    const uint8_t* lower = position1 < position2 ? position1 : position2;
    const std::ptrdiff_t distance =
        position1 < position2 ? position2 - position1 : position1 - position2;
    if (distance == 1) return {FilterShape::kHorizontal, lower, 1, (fx != 0 ? fx : fy) & 7};
    if (distance == pitch) return {FilterShape::kVertical, lower, pitch, (fy != 0 ? fy : fx) & 7};
    if (distance == pitch + 1) return {FilterShape::kSquare, lower, 1, 0};
    if (distance == pitch - 1) return {FilterShape::kSquare, lower - 1, 1, 0};
    return {FilterShape::kNone, nullptr, 0, 0};
}

// Taps by fraction in eighths of a pixel. The bilinear taps are 16 times these (8 - f, f),
// and (16 S + 64) >> 7 = (S + 4) >> 3, so the smaller weights give the same results.
inline constexpr int16_t kFourTapTaps[8][4] = {
    {0, 128, 0, 0},   {-4, 118, 16, -2}, {-7, 106, 34, -5}, {-8, 90, 53, -7},
    {-8, 72, 72, -8}, {-7, 53, 90, -8},  {-5, 34, 106, -7}, {-2, 16, 118, -4}};

}  // namespace
}  // namespace kz9
