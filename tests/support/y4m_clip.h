#pragma once

// Pictures of a YUV4MPEG2 4:2:0 clip, as the real-photo tests and benchmarks read them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kz9test {

struct Y4mClip {
    int width = 0;
    int height = 0;
    std::vector<std::vector<uint8_t>> frames;  // I420, top row first
};

// At most `limit` frames; false when the file is no 4:2:0 Y4M clip with at least one frame.
[[nodiscard]] bool ReadY4mClip(const std::string& path, size_t limit, Y4mClip& clip);

}  // namespace kz9test
