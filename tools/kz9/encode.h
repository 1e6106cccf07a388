/*
 * Declares the encode command's entry point and its usage printer.
 */
#pragma once

#include <span>
#include <string_view>

namespace kz9tool {

int RunEncode(std::span<const std::string_view> args);
void EncodeUsage();

}  // namespace kz9tool
