#pragma once

// The token that codes each quantised value, and what the estimates need to know of a token.

#include <array>
#include <cstddef>
#include <cstdint>

#include "decoder/token_tables.h"

namespace kz9 {

// Quantised values lie within this range by construction of the transform and the steps.
inline constexpr int kMinQuantizedValue = -2048;
inline constexpr int kMaxQuantizedValue = 2047;

struct ValueToken {
    uint8_t token = kZeroToken;
    // ONE..FOUR: the sign (1 negative); categories: ((magnitude - base) << 1) | sign.
    uint16_t extra = 0;
};

using ValueTokenTable = std::array<ValueToken, kMaxQuantizedValue - kMinQuantizedValue + 1>;

inline constexpr ValueTokenTable kValueTokenTable = [] {
    ValueTokenTable table{};
    for (int v = kMinQuantizedValue; v <= kMaxQuantizedValue; ++v) {
        ValueToken& t = table[static_cast<size_t>(v - kMinQuantizedValue)];
        const int magnitude = v < 0 ? -v : v;
        const int sign = v < 0 ? 1 : 0;
        if (magnitude == 0) {
            t = {kZeroToken, 0};
        } else if (magnitude <= 4) {
            t = {static_cast<uint8_t>(magnitude), static_cast<uint16_t>(sign)};
        } else {
            size_t category = kCategoryCount - 1;
            while (magnitude < kCategoryBase[category]) --category;
            t = {static_cast<uint8_t>(kCat1Token + category),
                 static_cast<uint16_t>(((magnitude - kCategoryBase[category]) << 1) | sign)};
        }
    }
    return table;
}();

// Values outside the range (which the quantiser never produces) take the nearest end.
[[nodiscard]] inline ValueToken TokenOfValue(int v) noexcept {
    const int clamped = v < kMinQuantizedValue ? kMinQuantizedValue
                                               : (v > kMaxQuantizedValue ? kMaxQuantizedValue : v);
    return kValueTokenTable[static_cast<size_t>(clamped - kMinQuantizedValue)];
}

// Bits a token carries besides its tree code, the sign included.
inline constexpr std::array<uint8_t, kTokenCount> kTokenExtraBits = {0, 1, 1, 1, 1,  2,
                                                                     3, 4, 5, 6, 12, 0};

// The previous class a token leaves for the next AC token: 0 after ZERO and EOB, 1 after ONE,
// 2 after any larger value.
[[nodiscard]] constexpr int TokenClassOf(int token) noexcept {
    return token == kZeroToken || token == kEobToken ? 0 : (token == kOneToken ? 1 : 2);
}

}  // namespace kz9
