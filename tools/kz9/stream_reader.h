#pragma once

// Splits a KZ9 stream file into frames: an AVI file (the "NNdc" chunks of its video stream in
// its "movi" lists; the index is not needed) or a raw framed file (per frame a 4-byte
// little-endian length, then the frame's bytes). Any input is safe: a malformed file yields the
// frames found before the fault and an error that says what and where.
//
// A damaged chunk inside a list whose own size is sound costs only the rest of that list: the
// walk resumes after the list, so a bad header chunk does not lose the frames of the file. An
// AVI whose video is of another codec is refused by name.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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
    // Damaged parts of header lists that were passed over without losing a frame.
    std::vector<std::string> skipped;
    bool avi = false;
    bool sawMovi = false;
    bool foreign = false;  // an AVI whose video is not KZ9: error says what it is; no frames
    // What the AVI header says of the video stream (0 when it does not say).
    uint32_t fourCC = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t rateNum = 0;
    uint32_t rateDen = 0;
    size_t riffChunks = 0;
    bool openDml = false;  // an "odml" list or a super index in the header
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

// A FourCC as its four characters, or what a small number stands for in a bitmap header.
inline std::string FourCCText(uint32_t v) {
    if (v == 0) return "uncompressed RGB";
    bool printable = true;
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>(v >> (8 * i));
        printable = printable && c >= 32 && c < 127;
        s += c;
    }
    if (printable) return "'" + s + "'";
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08x", static_cast<unsigned>(v));
    return hex;
}

inline bool IsKz9FourCC(uint32_t v) {
    // Compared without regard to case, as FourCCs of handlers are.
    const auto upper = [](uint32_t x) {
        uint32_t out = 0;
        for (int i = 0; i < 4; ++i) {
            uint32_t c = (x >> (8 * i)) & 0xFF;
            if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
            out |= c << (8 * i);
        }
        return out;
    };
    const uint32_t u = upper(v);
    return u == 0x30395A4Bu || u == 0x31395A4Bu;  // "KZ90", "KZ91"
}

// One "strl" list of the header: what its "strh" and "strf" chunks say, where they were read.
struct AviStreamHeader {
    bool haveType = false;
    bool video = false;
    uint32_t handler = 0;  // 0: not given
    uint32_t rate = 0;
    uint32_t scale = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t compression = 0;  // of the format; valid when haveCompression
    bool haveCompression = false;
};

struct StreamChunk {
    unsigned stream = 0;
    FrameRef ref;
};

enum class ListKind { kRiff, kHeader, kStreamList, kMovi, kOther };

struct AviWalk {
    std::span<const uint8_t> d;
    StreamFrames& out;
    std::vector<AviStreamHeader> streams;
    std::vector<StreamChunk> chunks;

    // Walks the chunks in [begin, end) of a list of the given kind. sound: the list's own size
    // fitted its parent, so a fault inside it can be passed over by resuming at end. False when
    // the walk must stop.
    bool Walk(size_t begin, size_t end, ListKind kind, bool sound, size_t listAt, int depth) {
        const bool inMovi = kind == ListKind::kMovi;
        size_t at = begin;
        while (at + 8 <= end) {
            const uint32_t size = Le32(d, at + 4);
            const size_t body = at + 8;
            const bool truncated = size > end - body;
            auto fault = [&] {
                const std::string what = "chunk '" + TagText(d, at) + "' at offset " +
                                         std::to_string(at) + " claims " + std::to_string(size) +
                                         " bytes, only " + std::to_string(end - body) + " remain";
                if (!sound) {
                    out.error = what;
                    return false;
                }
                const std::string passed = what + "; skipped offsets " + std::to_string(at) + ".." +
                                           std::to_string(end) + " to the end of list '" +
                                           TagText(d, listAt + 8) + "' at offset " +
                                           std::to_string(listAt);
                // Inside movi the rest of the list may have held frames.
                if (inMovi) {
                    if (out.error.empty()) out.error = passed;
                } else {
                    out.skipped.push_back(passed);
                }
                return true;
            };
            if (TagIs(d, at, "LIST") && size >= 4 && end - body >= 4 && depth < 4) {
                const size_t listEnd = truncated ? end : body + size;
                ListKind inner = ListKind::kOther;
                bool enter = !inMovi;
                if (TagIs(d, body, "movi")) {
                    inner = ListKind::kMovi;
                    enter = true;
                    out.sawMovi = true;
                } else if (inMovi && TagIs(d, body, "rec ")) {
                    inner = ListKind::kMovi;
                    enter = true;
                } else if (TagIs(d, body, "hdrl")) {
                    inner = ListKind::kHeader;
                } else if (TagIs(d, body, "odml")) {
                    out.openDml = true;
                } else if (kind == ListKind::kHeader && TagIs(d, body, "strl")) {
                    inner = ListKind::kStreamList;
                    streams.emplace_back();
                }
                // A list cut short still yields the chunks that are complete; it ends where its
                // parent does, which is as sound as the parent's end.
                if (enter && !Walk(body + 4, listEnd, inner, sound || !truncated, at, depth + 1)) {
                    return false;
                }
                if (truncated) return fault();
            } else if (truncated) {
                return fault();
            } else if (inMovi) {
                NoteFrameChunk(at, body, size);
            } else if (kind == ListKind::kStreamList) {
                NoteStreamHeaderChunk(at, body, size);
            }
            at = body + size + (size & 1);  // chunks are padded to even sizes
        }
        return true;
    }

    // "NNdc": compressed video of stream NN.
    void NoteFrameChunk(size_t at, size_t body, uint32_t size) {
        const uint8_t tens = d[at];
        const uint8_t ones = d[at + 1];
        if (tens < '0' || tens > '9' || ones < '0' || ones > '9' || d[at + 2] != 'd' ||
            d[at + 3] != 'c') {
            return;
        }
        chunks.push_back({static_cast<unsigned>((tens - '0') * 10 + (ones - '0')), {body, size}});
    }

    void NoteStreamHeaderChunk(size_t at, size_t body, uint32_t size) {
        AviStreamHeader& s = streams.back();
        const auto tooShort = [&](const char* what) {
            out.skipped.push_back("chunk '" + TagText(d, at) + "' at offset " + std::to_string(at) +
                                  " holds " + std::to_string(size) + " bytes, too few for " + what +
                                  "; skipped");
        };
        if (TagIs(d, at, "strh")) {
            if (size < 8) return tooShort("a stream header");
            s.haveType = true;
            s.video = TagIs(d, body, "vids");
            s.handler = Le32(d, body + 4);
            if (size >= 28) {
                s.scale = Le32(d, body + 20);
                s.rate = Le32(d, body + 24);
            }
        } else if (TagIs(d, at, "strf") && s.video) {
            if (size < 20) return tooShort("a video format");
            s.compression = Le32(d, body + 16);  // biCompression of the bitmap header
            s.haveCompression = true;
            s.width = static_cast<int32_t>(Le32(d, body + 4));
            s.height = static_cast<int32_t>(Le32(d, body + 8));
        } else if (TagIs(d, at, "indx")) {
            out.openDml = true;
        }
    }

    // Keeps the frames of the video stream, or refuses the file when its video is not KZ9.
    void Finish() {
        // The first video stream; a stream whose header was lost may be it. A file without
        // stream headers is taken to hold its video in stream 0.
        size_t video = streams.size();
        for (size_t i = 0; i < streams.size() && video == streams.size(); ++i) {
            if (streams[i].video || !streams[i].haveType) video = i;
        }
        if (!streams.empty() && video == streams.size()) {
            Refuse("the AVI file has no video stream");
            return;
        }
        if (video < streams.size()) {
            const AviStreamHeader& s = streams[video];
            // The format's compression says what the frames are; the handler only which codec
            // was asked for, so it decides only when the format was not read.
            const bool known = s.haveCompression || s.handler != 0;
            const uint32_t codec = s.haveCompression ? s.compression : s.handler;
            if (known && !IsKz9FourCC(codec)) {
                std::string what =
                    "video stream " + std::to_string(video) + " is " + FourCCText(codec);
                if (s.haveCompression && s.handler != 0 && s.handler != s.compression) {
                    what += " (handler " + FourCCText(s.handler) + ")";
                }
                Refuse(what + ", not KZ9 ('KZ90' or 'KZ91')");
                return;
            }
        }
        if (video < streams.size()) {
            const AviStreamHeader& s = streams[video];
            out.fourCC = s.haveCompression ? s.compression : s.handler;
            out.width = s.width;
            out.height = s.height;
            if (s.rate != 0 && s.scale != 0) {
                out.rateNum = s.rate;
                out.rateDen = s.scale;
            }
        }
        const unsigned wanted = video < streams.size() ? static_cast<unsigned>(video) : 0;
        for (const StreamChunk& c : chunks) {
            if (c.stream == wanted) out.frames.push_back(c.ref);
        }
    }

    void Refuse(const std::string& why) {
        out.foreign = true;
        out.error = why;
        out.frames.clear();
    }
};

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
    detail::AviWalk walk{d, out, {}, {}};
    // An AVI file is one RIFF 'AVI ' chunk, possibly followed by RIFF 'AVIX' extensions. Their
    // ends are not trusted (files cut short overstate them), so a fault at their level stops.
    size_t at = 0;
    bool whole = true;
    while (at + 12 <= d.size() && detail::TagIs(d, at, "RIFF")) {
        const uint32_t size = detail::Le32(d, at + 4);
        // A RIFF size beyond the file is common in files cut short: walk what is there.
        const size_t end = std::min(d.size(), at + 8 + static_cast<size_t>(size));
        if (size < 4) {
            out.error = "RIFF chunk at offset " + std::to_string(at) + " is too small";
            whole = false;
            break;
        }
        ++out.riffChunks;
        if (!walk.Walk(at + 12, end, detail::ListKind::kRiff, false, at, 0)) {
            whole = false;
            break;
        }
        at = end + (end & 1);
    }
    walk.Finish();
    if (whole && !out.foreign && !out.sawMovi) out.error = "no 'movi' list in the AVI file";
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
