#pragma once

// Two's-complement wrapping at the widths the block arithmetic is defined at. Coded
// coefficients can push transform products and sums past 32 bits and row results past 16
// bits; wrapping (not undefined overflow) makes every compiler and tier agree.

#include <cstdint>

namespace kz9 {

[[nodiscard]] inline constexpr int32_t WrapAdd32(int32_t a, int32_t b) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
[[nodiscard]] inline constexpr int32_t WrapSub32(int32_t a, int32_t b) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
[[nodiscard]] inline constexpr int32_t WrapMul32(int32_t a, int32_t b) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
[[nodiscard]] inline constexpr int16_t Wrap16(int32_t v) noexcept {
    return static_cast<int16_t>(v);
}
[[nodiscard]] inline constexpr uint8_t ClampToByte(int32_t v) noexcept {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace kz9
