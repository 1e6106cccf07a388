/*
 * Reads a YUV4MPEG2 file into memory: the stream's header line gives the picture size, which fixes
 * how many raw bytes follow each FRAME line.
 */
#include "support/y4m_clip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kz9test {

bool ReadY4mClip(const std::string& path, size_t limit, Y4mClip& clip) {
    clip = Y4mClip{};
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"),
                                                             std::fclose);
    if (!in) return false;
    char line[512];
    if (std::fgets(line, sizeof line, in.get()) == nullptr ||
        std::strncmp(line, "YUV4MPEG2 ", 10) != 0) {
        return false;
    }
    // atoi stops at the next space, so " W352 H288" gives 352 and 288; a missing tag leaves 0,
    // which is refused below.
    for (const char* p = line; *p != '\0'; ++p) {
        if (p[0] == ' ' && p[1] == 'W') clip.width = std::atoi(p + 2);
        if (p[0] == ' ' && p[1] == 'H') clip.height = std::atoi(p + 2);
    }
    if (clip.width <= 0 || clip.height <= 0 || clip.width > 8192 || clip.height > 8192) {
        return false;
    }
    // Full luma plus two quarter-size chroma planes: 16 x 16 needs 384 bytes.
    const size_t bytes = static_cast<size_t>(clip.width) * static_cast<size_t>(clip.height) * 3 / 2;
    while (clip.frames.size() < limit && std::fgets(line, sizeof line, in.get()) != nullptr &&
           std::strncmp(line, "FRAME", 5) == 0) {
        std::vector<uint8_t> frame(bytes);
        // A picture cut short is dropped; those before it are kept.
        if (std::fread(frame.data(), 1, bytes, in.get()) != bytes) break;
        clip.frames.push_back(std::move(frame));
    }
    return !clip.frames.empty();
}

}  // namespace kz9test
