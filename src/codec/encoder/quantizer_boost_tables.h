#pragma once

// How much finer than its neighbours a key frame or a golden refresh is coded, and how many more
// bits a golden refresh is given. Shared by rate control and the frame driver.

#include <array>
#include <cstdint>

#include "decoder/dequant.h"

namespace kz9 {

inline constexpr int32_t kGoldenMotionIndexCount = 32;  // motionIndex 0..31
inline constexpr int32_t kGoldenUsageBandCount = 16;    // goldenUsage / 8, 0..15
inline constexpr int32_t kGoldenUsageScaleOne = 128;    // the usage scale is in 1/128

// Added to a key frame's QuantizerIndex.
inline constexpr auto kKeyFrameQuantizerBoost = std::to_array<int32_t>({
    22, 24, 26, 26, 26, 26, 27, 28, 28, 27, 27, 26, 26, 25, 25, 24,  // 0..15
    24, 23, 23, 22, 22, 21, 21, 20, 20, 19, 18, 18, 17, 16, 16, 15,  // 16..31
    15, 14, 14, 13, 13, 13, 12, 12, 12, 12, 12, 11, 11, 11, 10, 9,   // 32..47
    8,  7,  7,  6,  5,  4,  3,  2,  1,  1,  0,  0,  0,  0,  0,  0,   // 48..63
});

// Added to a golden refresh's QuantizerIndex under a fixed quantizer.
inline constexpr auto kGoldenQuantizerBoost = std::to_array<int32_t>({
    20, 22, 23, 23, 23, 24, 25, 26, 27, 27, 28, 28, 29, 29, 28, 28,  // 0..15
    28, 27, 27, 27, 26, 26, 26, 26, 25, 25, 25, 25, 24, 24, 23, 23,  // 16..31
    22, 21, 21, 20, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,   // 32..47
    8,  7,  6,  6,  5,  5,  4,  4,  4,  3,  3,  2,  1,  0,  0,  0,   // 48..63
});

// Golden bit boost in percent by motionIndex: still pictures gain most from a good golden frame.
inline constexpr auto kGoldenMotionBoost = std::to_array<int32_t>({
    100, 95, 90, 85, 80, 75, 70, 65, 60, 55, 50, 45, 40, 35, 30, 25,  // 0..15
    20,  15, 10, 5,  5,  4,  4,  3,  3,  2,  2,  1,  1,  0,  0,  0,   // 16..31
});

// Golden bit boost in percent by the QuantizerIndex of the frame.
inline constexpr auto kGoldenQuantizerBoostPercent = std::to_array<int32_t>({
    1150, 1150, 1150, 1150, 1200, 1200, 1200, 1200,  // 0..7
    1250, 1250, 1250, 1250, 1350, 1350, 1350, 1350,  // 8..15
    1250, 1250, 1250, 1250, 1100, 1100, 1050, 1050,  // 16..23
    1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000,  // 24..31
    950,  950,  950,  950,  950,  950,  950,  950,   // 32..39
    900,  900,  900,  900,  900,  900,  850,  850,   // 40..47
    800,  800,  750,  600,  500,  400,  350,  300,   // 48..55
    250,  200,  150,  125,  100,  75,   50,   0,     // 56..63
});

// Scale of the golden bit boost, in 1/128, by golden-usage band: a golden frame that few blocks
// have used lately earns little.
inline constexpr auto kGoldenUsageScale = std::to_array<int32_t>({
    8,
    16,
    32,
    64,
    80,
    96,
    112,
    120,
    128,
    128,
    128,
    128,
    128,
    128,
    128,
    128,
});

static_assert(kKeyFrameQuantizerBoost.size() == kQuantizerIndexCount);
static_assert(kGoldenQuantizerBoost.size() == kQuantizerIndexCount);
static_assert(kGoldenMotionBoost.size() == kGoldenMotionIndexCount);
static_assert(kGoldenQuantizerBoostPercent.size() == kQuantizerIndexCount);
static_assert(kGoldenUsageScale.size() == kGoldenUsageBandCount);

}  // namespace kz9
