#pragma once

// The compressed stream as a file: an AVI file that hosts open (one video stream whose format
// is the driver's compressed format, the frames as "00dc" chunks in "movi", a dropped frame as
// an empty chunk, the key frames flagged in "idx1"), or a framed file (per frame a 4-byte
// little-endian length, then the frame).
//
// An AVI file that grows beyond one RIFF chunk's limit (1 GiB) continues in "AVIX" RIFF
// chunks with a two-level index: an "ix00" chunk per RIFF chunk, an "indx" super index in the
// stream header and the total frame count in "dmlh". Room for both is reserved as "JUNK"
// when the header is written, so a file that stays below the limit is a plain AVI file.

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace kz9tool {

inline constexpr uint64_t kRiffLimit = uint64_t{1} << 30;
inline constexpr size_t kSuperIndexEntries = 256;

struct AviVideo {
    std::array<uint8_t, 40> format{};  // the stream format: a bitmap header
    uint32_t handler = 0;              // the FourCC of the strh handler
    int32_t width = 0;
    int32_t height = 0;
    uint32_t rateNum = 30;
    uint32_t rateDen = 1;
};

class AviWriter {
  public:
    // riffLimit: the largest RIFF chunk; smaller in tests, so that a few frames reach it.
    AviWriter(std::FILE* out, const AviVideo& video, uint64_t riffLimit = kRiffLimit);

    [[nodiscard]] bool Begin();
    [[nodiscard]] bool WriteFrame(std::span<const uint8_t> frame, bool key);
    [[nodiscard]] bool Finish();
    // The errno of the failed write, or the reason for a refused frame.
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] size_t riffCount() const { return segments_.size(); }

  private:
    struct Entry {
        uint64_t offset;  // of the chunk's data
        uint32_t size;
        bool key;
    };
    struct Segment {
        uint64_t riffAt;       // the "RIFF" of this chunk
        uint64_t moviAt;       // the "LIST" of its movi list
        size_t first;          // index of its first frame
        uint64_t indexAt = 0;  // its "ix00" chunk
        uint32_t indexBytes = 0;
    };

    [[nodiscard]] bool Put(std::span<const uint8_t> bytes);
    [[nodiscard]] bool Put32(uint32_t v);
    [[nodiscard]] bool PutTag(const char* tag);
    [[nodiscard]] bool PatchAt(uint64_t at, std::span<const uint8_t> bytes);
    [[nodiscard]] bool Patch32(uint64_t at, uint32_t v);
    [[nodiscard]] bool StartSegment();
    [[nodiscard]] bool EndSegment(bool last);
    [[nodiscard]] bool WriteStandardIndex(Segment& s, size_t end);
    [[nodiscard]] bool Fail();

    std::FILE* out_;
    AviVideo video_;
    uint64_t riffLimit_;
    uint64_t at_ = 0;
    std::vector<Entry> entries_;
    std::vector<Segment> segments_;
    uint64_t avihAt_ = 0;
    uint64_t strhAt_ = 0;
    uint64_t superIndexAt_ = 0;
    uint64_t odmlAt_ = 0;
    uint32_t largest_ = 0;
    uint64_t totalBytes_ = 0;
    std::string error_;
};

// Per frame: a 4-byte little-endian length, then the frame.
[[nodiscard]] bool WriteFramedFrame(std::FILE* out, std::span<const uint8_t> frame);

}  // namespace kz9tool
