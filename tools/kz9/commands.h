#pragma once

#include <span>
#include <string_view>

namespace kz9tool {

// Each subcommand gets the arguments after its name and returns the process exit status.
struct Command {
    std::string_view name;
    std::string_view summary;
    int (*run)(std::span<const std::string_view> args);
    void (*usage)();
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFrameErrors = 1;  // the run completed, but frames were refused
inline constexpr int kExitFailure = 2;      // bad usage, unreadable input, unwritable output

}  // namespace kz9tool
