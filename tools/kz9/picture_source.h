#pragma once

// The pictures kz9 encode reads: a YUV4MPEG2 stream (detected by its signature; 4:2:0 only),
// raw I420 of a given size, or an AVI file of uncompressed pictures in a layout the driver
// takes. Each picture comes out as the host hands it to the driver: its bytes and the bitmap
// header's compression and bit count. Any input is safe: sizes and counts are bounded before
// anything is allocated, and every fault is an error that says what and where.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_util.h"

namespace kz9tool {

enum class SourceKind { kY4m, kRaw, kAvi };

// Largest picture side taken from any header (the driver's own limit).
inline constexpr int kMaxPictureSide = 16384;

struct Y4mHeader {
    int width = 0;
    int height = 0;
    uint32_t rateNum = 0;  // 0: not given
    uint32_t rateDen = 0;
    char interlace = 'p';  // p, t (top field first), b, m (mixed)
    std::string chroma;    // as written after 'C'; empty: not given (4:2:0)
};

// Parses the stream header line (without its newline). The error text, empty when the header
// is sound and its chroma layout is one of the 4:2:0 forms.
[[nodiscard]] std::string ParseY4mHeader(std::string_view line, Y4mHeader& h);

struct RawGeometry {
    int width = 0;
    int height = 0;
    uint32_t rateNum = 0;
    uint32_t rateDen = 0;
};

struct AviPictureRef {
    uint64_t offset = 0;
    uint32_t size = 0;
};

struct PictureSource {
    std::string name;  // for messages: the path, or "standard input"
    SourceKind kind = SourceKind::kRaw;
    File owned;
    std::FILE* in = nullptr;
    int width = 0;
    int height = 0;  // as the bitmap header says: negative for top-down RGB
    uint32_t rateNum = 30;
    uint32_t rateDen = 1;
    bool rateGiven = false;  // from the input's header
    bool interlaced = false;
    bool topFieldFirst = true;
    uint32_t compression = 0;  // the host picture's biCompression and biBitCount
    int bitCount = 12;
    size_t pictureBytes = 0;
    std::optional<uint64_t> frameCount;  // when the input says or its size tells
    std::vector<AviPictureRef> aviFrames;
    uint64_t next = 0;
    bool havePrevious = false;
    std::vector<uint8_t> pending;  // raw input: bytes read while the kind was told  // AVI: an
                                   // empty chunk repeats the picture before it
};

// Opens path ("-" for standard input); messages name it as shown (the path when empty). raw
// gives the size and rate of raw I420 input; the size is needed only when the input is not Y4M
// or AVI. The error text, or empty.
[[nodiscard]] std::string OpenPictureSource(const std::string& path, const RawGeometry& raw,
                                            PictureSource& s, const std::string& shown = {});
// The same over an already opened stream that the source does not own (fuzzing, tests).
[[nodiscard]] std::string OpenPictureStream(std::FILE* in, std::string name, const RawGeometry& raw,
                                            PictureSource& s);

enum class ReadResult { kPicture, kEnd, kError };
// The next picture into picture (resized to pictureBytes); error says what on kError.
[[nodiscard]] ReadResult ReadPicture(PictureSource& s, std::vector<uint8_t>& picture,
                                     std::string& error);

// The AVI reader's walk of an uncompressed video file, exposed for tests and fuzzing.
[[nodiscard]] std::string ReadAviPictureIndex(PictureSource& s);

}  // namespace kz9tool
