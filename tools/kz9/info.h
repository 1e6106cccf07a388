/*
 * Declares the entry point and usage text of the info command.
 */
#pragma once

#include <span>
#include <string_view>

namespace kz9tool {

int RunInfo(std::span<const std::string_view> args);
void InfoUsage();

}  // namespace kz9tool
