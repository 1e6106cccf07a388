// FourCC codes. Free of the system headers, so that decoder code can use them.
#pragma once

#include <cstdint>

namespace kz9 {

// FourCCs are stored with their first character in the lowest byte.
[[nodiscard]] constexpr std::uint32_t MakeFourCC(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24);
}

[[nodiscard]] constexpr std::uint32_t MakeFourCC(const char (&text)[5]) {
    return MakeFourCC(text[0], text[1], text[2], text[3]);
}

inline constexpr std::uint32_t kFourCCKZ90 = MakeFourCC("KZ90");
inline constexpr std::uint32_t kFourCCKZ91 = MakeFourCC("KZ91");

}  // namespace kz9
