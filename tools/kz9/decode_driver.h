#pragma once

// kz9 decode through the driver's message interface, as a host uses the codec.

#include <span>
#include <string_view>

namespace kz9tool {

int RunDriverDecode(std::span<const std::string_view> args);
void DriverDecodeUsage();

}  // namespace kz9tool
