#pragma once

// A C caller may pass any integer where the interface names an enumeration; in C++ loading such
// a value as the enumeration is undefined, so entry points read the parameter's bytes instead.

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kz9::api {

template <typename Enum>
[[nodiscard]] int32_t EnumValue(const Enum& value) noexcept {
    static_assert(std::is_enum_v<Enum> && sizeof(Enum) == sizeof(int32_t));
    int32_t raw = 0;
    std::memcpy(&raw, &value, sizeof(raw));
    return raw;
}

}  // namespace kz9::api
