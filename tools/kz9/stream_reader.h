#pragma once

// Splits a KZ9 stream file into frames: an AVI file (the "00dc" chunks of its "movi" lists;
// the index is not needed) or a raw framed file (per frame a 4-byte little-endian length,
// then the frame's bytes). Any input is safe: a malformed file yields the frames found before
// the fault and an error that says what and where.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kz9tool {

struct FrameRef {
    size_t offset = 0;  // of the frame's first byte in the file
    size_t size = 0;
};

struct StreamFrames {
    std::vector<FrameRef> frames;
    std::string error;  // empty when the whole file was understood
    bool avi = false;
    bool sawMovi = false;
};

namespace detail {

inline uint32_t Le32(std::span<const uint8_t> d, size_t at) {
    return static_cast<uint32_t>(d[at]) | static_cast<uint32_t>(d[at + 1]) << 8 |
           static_cast<uint32_t>(d[at + 2]) << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

inline bool TagIs(std::span<const uint8_t> d, size_t at, const char* tag) {
    for (int i = 0; i < 4; ++i) {
        if (d[at + i] != static_cast<uint8_t>(tag[i])) return false;
    }
    return true;
}

inline std::string TagText(std::span<const uint8_t> d, size_t at) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>(d[at + i]);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

// Walks the chunks in [begin, end): "00dc" chunks are frames, "LIST" chunks of type "movi"
// (and "rec " lists inside them) are entered when inMovi or descend says so.
inline bool WalkChunks(std::span<const uint8_t> d, size_t begin, size_t end, bool inMovi, int depth,
                       StreamFrames& out) {
    size_t at = begin;
    while (at + 8 <= end) {
        const uint32_t size = Le32(d, at + 4);
        const size_t body = at + 8;
        const bool truncated = size > end - body;
        auto report = [&] {
            out.error = "chunk '" + TagText(d, at) + "' at offset " + std::to_string(at) +
                        " claims " + std::to_string(size) + " bytes, only " +
                        std::to_string(end - body) + " remain";
            return false;
        };
        if (TagIs(d, at, "LIST") && size >= 4 && end - body >= 4 && depth < 4) {
            const bool movi = TagIs(d, body, "movi");
            const bool rec = inMovi && TagIs(d, body, "rec ");
            if (movi) out.sawMovi = true;
            // A list cut short still yields the chunks that are complete.
            const size_t listEnd = truncated ? end : body + size;
            if ((movi || rec || !inMovi) &&
                !WalkChunks(d, body + 4, listEnd, inMovi || movi, depth + 1, out)) {
                return false;
            }
            if (truncated) return report();
        } else if (truncated) {
            return report();
        } else if (inMovi && TagIs(d, at, "00dc")) {
            out.frames.push_back({body, size});
        }
        at = body + size + (size & 1);  // chunks are padded to even sizes
    }
    return true;
}

}  // namespace detail

[[nodiscard]] inline bool LooksLikeAvi(std::span<const uint8_t> d) {
    return d.size() >= 12 && detail::TagIs(d, 0, "RIFF") &&
           (detail::TagIs(d, 8, "AVI ") || detail::TagIs(d, 8, "AVIX"));
}

[[nodiscard]] inline StreamFrames ReadAviFrames(std::span<const uint8_t> d) {
    StreamFrames out;
    out.avi = true;
    if (!LooksLikeAvi(d)) {
        out.error = "not an AVI file (no RIFF 'AVI ' header at offset 0)";
        return out;
    }
    // An AVI file is one RIFF 'AVI ' chunk, possibly followed by RIFF 'AVIX' extensions.
    size_t at = 0;
    while (at + 12 <= d.size() && detail::TagIs(d, at, "RIFF")) {
        const uint32_t size = detail::Le32(d, at + 4);
        // A RIFF size beyond the file is common in files cut short: walk what is there.
        const size_t end = std::min(d.size(), at + 8 + static_cast<size_t>(size));
        if (size < 4) {
            out.error = "RIFF chunk at offset " + std::to_string(at) + " is too small";
            return out;
        }
        if (!detail::WalkChunks(d, at + 12, end, false, 0, out)) return out;
        at = end + (end & 1);
    }
    if (!out.sawMovi) out.error = "no 'movi' list in the AVI file";
    return out;
}

[[nodiscard]] inline StreamFrames ReadFramedFrames(std::span<const uint8_t> d) {
    StreamFrames out;
    size_t at = 0;
    while (at < d.size()) {
        if (d.size() - at < 4) {
            out.error = std::to_string(d.size() - at) + " stray bytes at offset " +
                        std::to_string(at) + " (a frame length needs 4)";
            return out;
        }
        const uint32_t size = detail::Le32(d, at);
        if (size > d.size() - at - 4) {
            out.error = "frame " + std::to_string(out.frames.size()) + " at offset " +
                        std::to_string(at) + " claims " + std::to_string(size) + " bytes, only " +
                        std::to_string(d.size() - at - 4) + " remain";
            return out;
        }
        out.frames.push_back({at + 4, size});
        at += 4 + static_cast<size_t>(size);
    }
    return out;
}

[[nodiscard]] inline StreamFrames ReadStreamFrames(std::span<const uint8_t> d) {
    return d.size() >= 4 && detail::TagIs(d, 0, "RIFF") ? ReadAviFrames(d) : ReadFramedFrames(d);
}

}  // namespace kz9tool
