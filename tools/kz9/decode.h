#pragma once

// kz9 decode: through the library by default, or through the driver's message interface as a
// host uses the codec (--via-driver).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kz9tool {

struct Options;
struct StreamFrames;

int RunDecode(std::span<const std::string_view> args);
void DecodeUsage();

// The frames of the stream decoded to width x height pictures, by each way.
int RunLibraryDecode(const Options& o, std::span<const uint8_t> file, const StreamFrames& stream,
                     int width, int height);
int RunDriverDecode(const Options& o, std::span<const uint8_t> file, const StreamFrames& stream,
                    int width, int height);

}  // namespace kz9tool
