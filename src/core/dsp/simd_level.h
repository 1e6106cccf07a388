#pragma once

// The instruction set a faster tier is realised with. Tier files include this header, so it
// holds declarations only.

namespace kz9 {

// In ascending order; each level includes the ones below it.
enum class SimdLevel : int { kPlain = 0, kSse2 = 1, kSsse3 = 2, kSse41 = 3, kAvx2 = 4 };

inline constexpr SimdLevel kWidestSimdLevel = SimdLevel::kAvx2;

}  // namespace kz9
