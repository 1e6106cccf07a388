/*
 * Opens a Y4M, raw I420 or uncompressed AVI input and hands out its pictures one at a time.
 * OpenPictureStream picks the format from the first bytes, and the matching opener fills the
 * PictureSource with size, rate, layout and bytes per picture. For AVI an index of frame offsets
 * is built first. ReadPicture then reads by that index for AVI and sequentially for the other two,
 * so a source must be opened successfully before pictures are read. Functions returning a string
 * report success as an empty one.
 */
#include "picture_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "convert/input_picture.h"
#include "stream_reader.h"

namespace kz9tool {
namespace {

constexpr std::string_view kY4mSignature = "YUV4MPEG2";
// Bounds what ReadLine collects from an input that has no newline.
constexpr size_t kMaxHeaderLine = 4096;
// Caps the memory that the frame index can take, at 67108864 entries.
constexpr uint64_t kMaxAviFrames = uint64_t{1} << 26;
// Bounds the recursion of AviInputWalk::Walk, whose depth is set by the file's contents.
constexpr int kMaxListDepth = 8;

// Packs four characters with the first in the low byte, matching what Le32 reads from a file:
// "I420" gives 0x30323449.
uint32_t FourCC(const char (&s)[5]) {
    return static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 8 |
           static_cast<uint32_t>(s[2]) << 16 | static_cast<uint32_t>(s[3]) << 24;
}

// The whole text must be a number that fits T. Empty text, a leading blank or plus sign, and
// trailing characters as in "352x" all fail.
template <typename T>
bool ParseNumber(std::string_view text, T& value) {
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && p == text.data() + text.size();
}

// Splits at the first colon, so "30000:1001" gives 30000 and 1001, while "1:2:3" fails on "2:3".
// num may already be written when den fails.
bool ParseRatio(std::string_view text, uint32_t& num, uint32_t& den) {
    const size_t colon = text.find(':');
    return colon != std::string_view::npos && ParseNumber(text.substr(0, colon), num) &&
           ParseNumber(text.substr(colon + 1), den);
}

// One full-size plane plus two planes halved each way, with odd sides rounded up: 4x2 takes 8 + 2
// * 2 * 1 = 12 bytes. The arithmetic is done in size_t so that the products are not formed in int.
size_t I420Bytes(int width, int height) {
    const auto w = static_cast<size_t>(width);
    const auto h = static_cast<size_t>(height);
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

std::string SizeError(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height) +
           " is not a picture size the driver takes (even sides of 2.." +
           std::to_string(kMaxPictureSide) + ")";
}

// Applied to Y4M and raw input. AVI sizes have their own check, which depends on the layout.
bool EvenSize(int width, int height) {
    return width >= 2 && height >= 2 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
           width % 2 == 0 && height % 2 == 0;
}

// Reads up to n bytes; the count read.
size_t ReadSome(std::FILE* in, uint8_t* out, size_t n) {
    return std::fread(out, 1, n, in);
}

// Falls back to EIO when errno holds nothing, so the message still names an error.
std::string ReadError(const PictureSource& s) {
    return PathError(s.name, errno != 0 ? errno : EIO);
}

// One line of at most kMaxHeaderLine bytes without its newline; false at the end of the input
// before any byte, or when the line is too long or cut short (error then says so).
bool ReadLine(PictureSource& s, std::string& line, std::string& error, const char* what) {
    line.clear();
    for (;;) {
        const int c = std::fgetc(s.in);
        if (c == EOF) {
            // Three cases end here: a read error, a line broken off by the end of the input, and a
            // clean end. Only the last leaves error empty, which is how ReadPicture knows that the
            // Y4M stream is finished.
            if (std::ferror(s.in) != 0) {
                error = ReadError(s);
            } else if (!line.empty()) {
                error = std::string(what) + " is cut short (no end of line)";
            }
            return false;
        }
        if (c == '\n') return true;
        // Tested after the newline check, so a line of exactly 4096 bytes is still accepted.
        if (line.size() == kMaxHeaderLine) {
            error =
                std::string(what) + " is longer than " + std::to_string(kMaxHeaderLine) + " bytes";
            return false;
        }
        line += static_cast<char>(c);
    }
}

// Counts from the current position to the end. Pipes and other inputs that are not regular files
// have no known length and give nullopt, and the callers then leave the frame count unset.
std::optional<uint64_t> RemainingBytes(std::FILE* in) {
    struct stat st {};
    if (::fstat(::fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const off_t at = ::ftello(in);
    if (at < 0 || at > st.st_size) return std::nullopt;
    return static_cast<uint64_t>(st.st_size - at);
}

std::string OpenY4m(PictureSource& s) {
    std::string line;
    std::string error;
    if (!ReadLine(s, line, error, "the Y4M header")) {
        // An empty error means that the input ended before any byte of the line, which for a
        // header is a failure too.
        return error.empty() ? "the Y4M header is cut short" : error;
    }
    Y4mHeader h;
    if (std::string e = ParseY4mHeader(line, h); !e.empty()) return e;
    s.kind = SourceKind::kY4m;
    s.width = h.width;
    s.height = h.height;
    // A header without an F parameter leaves the rate of the source as it was, and rateGiven
    // unset.
    if (h.rateNum != 0) {
        s.rateNum = h.rateNum;
        s.rateDen = h.rateDen;
        s.rateGiven = true;
    }
    // Only 't', 'b' and 'm' count as interlaced. Field order is top first unless the header says
    // 'b', so it also has a value for progressive input.
    s.interlaced = h.interlace == 't' || h.interlace == 'b' || h.interlace == 'm';
    s.topFieldFirst = h.interlace != 'b';
    s.compression = FourCC("I420");
    s.bitCount = 12;
    // Counts the picture data alone. The estimate below adds 6 bytes for "FRAME" and its newline.
    s.pictureBytes = I420Bytes(h.width, h.height);
    // An estimate for the progress line: frames without parameters after FRAME.
    if (const auto left = RemainingBytes(s.in)) s.frameCount = *left / (s.pictureBytes + 6);
    return {};
}

std::string OpenRaw(PictureSource& s, const RawGeometry& raw) {
    // A width of 0 stands for no size given. Raw data does not describe itself, so it cannot be
    // opened without one.
    if (raw.width == 0) {
        return s.name + ": not a Y4M or AVI file; raw I420 input needs --size WxH";
    }
    if (!EvenSize(raw.width, raw.height)) return SizeError(raw.width, raw.height);
    s.kind = SourceKind::kRaw;
    s.width = raw.width;
    s.height = raw.height;
    if (raw.rateNum != 0) {
        s.rateNum = raw.rateNum;
        s.rateDen = raw.rateDen;
    }
    s.compression = FourCC("I420");
    s.bitCount = 12;
    s.pictureBytes = I420Bytes(raw.width, raw.height);
    // The kept bytes were already read from the file and must be added back to the remaining
    // count. A regular file has to divide evenly: at 2x2 a picture is 6 bytes, so 18 bytes make
    // three pictures and 15 are refused. For a pipe, a partial last picture shows up only in
    // ReadPicture.
    if (auto left = RemainingBytes(s.in)) {
        *left += s.pending.size();
        if (*left % s.pictureBytes != 0) {
            return s.name + ": " + std::to_string(*left) + " bytes are no whole number of " +
                   std::to_string(raw.width) + "x" + std::to_string(raw.height) +
                   " I420 pictures (" + std::to_string(s.pictureBytes) + " bytes each)";
        }
        s.frameCount = *left / s.pictureBytes;
    }
    return {};
}

// The walk over the chunks of an uncompressed AVI file, read through seeks.
struct AviInputWalk {
    PictureSource& s;
    uint64_t fileSize = 0;
    // Counts 'strl' lists over the whole file, so the stream being described has the index streams
    // - 1.
    int streams = 0;
    int video = -1;  // index of the first video stream
    // Keeps a later 'strf' chunk from replacing the format taken first.
    bool haveFormat = false;
    bool sawMovi = false;
    uint32_t microSecondsPerFrame = 0;
    uint32_t rate = 0;
    uint32_t scale = 0;
    // Set before a method here returns false. The caller passes it on as it is.
    std::string error;

    // Seeks to an absolute offset, so calls may come in any order. The bounds test subtracts
    // rather than adds: at + n could wrap, whereas fileSize - at cannot once at is known to be in
    // range.
    bool ReadAt(uint64_t at, uint8_t* out, size_t n) {
        if (at > fileSize || n > fileSize - at) {
            error = "offset " + std::to_string(at) + " is past the end of the file";
            return false;
        }
        if (::fseeko(s.in, static_cast<off_t>(at), SEEK_SET) != 0 || ReadSome(s.in, out, n) != n) {
            error = ReadError(s);
            return false;
        }
        return true;
    }

    static uint32_t Le32(const uint8_t* p) {
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    }

    static std::string Tag(const uint8_t* p) {
        return detail::TagText(std::span<const uint8_t>(p, 4), 0);
    }

    // Visits the chunks between begin and end and calls itself for lists. The two flags describe
    // the enclosing list and decide how a plain chunk is read: as frame data in 'movi', as a
    // stream description in 'strl', and otherwise only 'avih' matters. Chunks of other kinds are
    // stepped over.
    bool Walk(uint64_t begin, uint64_t end, int depth, bool inMovi, bool inStreamList) {
        uint64_t at = begin;
        while (at + 8 <= end) {
            std::array<uint8_t, 12> head{};
            if (!ReadAt(at, head.data(), 8)) return false;
            const uint32_t size = Le32(head.data() + 4);
            const uint64_t body = at + 8;
            // The loop condition guarantees that body does not pass end, so the subtraction cannot
            // wrap. This check also keeps nested walks inside their parent chunk.
            if (size > end - body) {
                error = "chunk '" + Tag(head.data()) + "' at offset " + std::to_string(at) +
                        " claims " + std::to_string(size) + " bytes, only " +
                        std::to_string(end - body) + " remain";
                return false;
            }
            const bool list = std::memcmp(head.data(), "LIST", 4) == 0;
            if (list) {
                // A list starts with a four-byte kind that counts towards its size. Without this
                // check, body + 4 could lie beyond the end of the list.
                if (size < 4) {
                    error = "list at offset " + std::to_string(at) + " is too small";
                    return false;
                }
                if (depth >= kMaxListDepth) {
                    error = "lists nest deeper than " + std::to_string(kMaxListDepth) +
                            " at offset " + std::to_string(at);
                    return false;
                }
                if (!ReadAt(body, head.data() + 8, 4)) return false;
                const uint8_t* kind = head.data() + 8;
                // A 'rec ' list groups frames and counts as frame data only inside 'movi'. Its
                // chunks are then indexed like those directly in 'movi'.
                const bool movi = std::memcmp(kind, "movi", 4) == 0 ||
                                  (inMovi && std::memcmp(kind, "rec ", 4) == 0);
                const bool strl = std::memcmp(kind, "strl", 4) == 0;
                if (movi) sawMovi = true;
                if (strl) ++streams;
                // Other lists are entered as well, with both flags false. That is how a 'strl'
                // nested in a header list is found.
                if (!Walk(body + 4, body + size, depth + 1, movi, strl)) return false;
            } else if (inMovi) {
                if (!NoteChunk(head.data(), at, body, size)) return false;
            } else if (inStreamList) {
                if (!NoteStreamChunk(head.data(), at, body, size)) return false;
            } else if (std::memcmp(head.data(), "avih", 4) == 0 && size >= 4) {
                std::array<uint8_t, 4> v{};
                if (!ReadAt(body, v.data(), 4)) return false;
                microSecondsPerFrame = Le32(v.data());
            }
            // Chunks are padded to an even length that the size field leaves out: a size of 5
            // advances by 6 past the body.
            at = body + size + (size & 1);
        }
        return true;
    }

    // Called only for chunks directly in a 'strl' list, after streams was raised, so stream is at
    // least 0 and cannot match a video index of -1.
    bool NoteStreamChunk(const uint8_t* tag, uint64_t at, uint64_t body, uint32_t size) {
        const int stream = streams - 1;
        if (std::memcmp(tag, "strh", 4) == 0) {
            // The last field needed, the rate, ends at byte 28. Longer headers are accepted and
            // the rest is not read.
            if (size < 28) {
                error = "stream header at offset " + std::to_string(at) + " holds only " +
                        std::to_string(size) + " bytes";
                return false;
            }
            std::array<uint8_t, 28> h{};
            if (!ReadAt(body, h.data(), h.size())) return false;
            // Only the first stream of type 'vids' is taken; later ones leave video, scale and
            // rate alone.
            if (video < 0 && std::memcmp(h.data(), "vids", 4) == 0) {
                video = stream;
                scale = Le32(h.data() + 20);
                rate = Le32(h.data() + 24);
            }
        } else if (std::memcmp(tag, "strf", 4) == 0 && stream == video && !haveFormat) {
            // The format belongs to the chosen stream only if its 'strh' came earlier in the list,
            // as that chunk sets video.
            if (size < 40) {
                error = "video format at offset " + std::to_string(at) + " holds only " +
                        std::to_string(size) + " bytes, a bitmap header needs 40";
                return false;
            }
            std::array<uint8_t, 40> b{};
            if (!ReadAt(body, b.data(), b.size())) return false;
            s.width = static_cast<int32_t>(Le32(b.data() + 4));
            // Kept signed, because a bitmap height may be negative to mark rows stored top down.
            s.height = static_cast<int32_t>(Le32(b.data() + 8));
            s.bitCount = b[14] | b[15] << 8;
            s.compression = Le32(b.data() + 16);
            haveFormat = true;
        }
        return true;
    }

    // Frame chunks are named by two stream digits followed by "db" or "dc". With video at 1,
    // "01dc" is indexed while "00dc" and "01wb" are passed over, which is not an error.
    bool NoteChunk(const uint8_t* tag, uint64_t at, uint64_t body, uint32_t size) {
        const bool digits = tag[0] >= '0' && tag[0] <= '9' && tag[1] >= '0' && tag[1] <= '9';
        if (!digits || tag[2] != 'd' || (tag[3] != 'b' && tag[3] != 'c')) return true;
        // Stream 0 is assumed while no video stream has been seen.
        if ((tag[0] - '0') * 10 + (tag[1] - '0') != std::max(video, 0)) return true;
        if (s.aviFrames.size() >= kMaxAviFrames) {
            error = "more than " + std::to_string(kMaxAviFrames) + " frames (at offset " +
                    std::to_string(at) + ")";
            return false;
        }
        // Only position and length are noted; the data is read later by ReadPicture. Empty chunks
        // are recorded too, since they stand for a repeated picture.
        s.aviFrames.push_back({body, size});
        return true;
    }
};

}  // namespace

// Parses the header line, given without its newline. h may be partly filled when an error is
// returned, so use it only after an empty result.
std::string ParseY4mHeader(std::string_view line, Y4mHeader& h) {
    // The signature must end the line or be followed by a blank, so "YUV4MPEG2X" is refused.
    if (!line.starts_with(kY4mSignature) ||
        (line.size() > kY4mSignature.size() && line[kY4mSignature.size()] != ' ')) {
        return "not a YUV4MPEG2 header";
    }
    line.remove_prefix(kY4mSignature.size());
    bool haveWidth = false;
    bool haveHeight = false;
    while (!line.empty()) {
        // Cuts off one token per pass. For "W4 H2" the blank is at 2, the token is "W4" and three
        // characters are removed. Without a blank, the rest of the line is the token.
        const size_t blank = line.find(' ');
        const std::string_view token = line.substr(0, blank);
        line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
        // Repeated blanks give empty tokens, which must be skipped before token[0] is read.
        if (token.empty()) continue;
        const std::string_view value = token.substr(1);
        const auto bad = [&] { return "Y4M header: bad parameter '" + std::string(token) + "'"; };
        switch (token[0]) {
            case 'W':
                if (!ParseNumber(value, h.width) || h.width <= 0) return bad();
                haveWidth = true;
                break;
            case 'H':
                if (!ParseNumber(value, h.height) || h.height <= 0) return bad();
                haveHeight = true;
                break;
            case 'F':
                // Both parts must be nonzero and fit a signed 32-bit integer, so a rate of "0:0"
                // is refused rather than read as unknown.
                if (!ParseRatio(value, h.rateNum, h.rateDen) || h.rateNum == 0 || h.rateDen == 0 ||
                    h.rateNum > INT32_MAX || h.rateDen > INT32_MAX) {
                    return bad();
                }
                break;
            case 'I':
                if (value.size() != 1 ||
                    std::string_view("ptbm?").find(value[0]) == std::string_view::npos) {
                    return bad();
                }
                // An unknown interlacing mode is treated as progressive.
                h.interlace = value[0] == '?' ? 'p' : value[0];
                break;
            case 'C':
                h.chroma = std::string(value);
                break;
            default:  // aspect, extensions and parameters of later versions
                break;
        }
    }
    if (!haveWidth || !haveHeight) return "Y4M header: no picture size (W and H)";
    constexpr std::array<std::string_view, 4> k420 = {"420", "420jpeg", "420mpeg2", "420paldv"};
    // A header without a C parameter passes as 4:2:0 if the chroma field is still empty. Names are
    // compared whole, so "420p10" does not pass as "420".
    if (!h.chroma.empty() && std::find(k420.begin(), k420.end(), h.chroma) == k420.end()) {
        return "Y4M chroma layout C" + h.chroma +
               " is not taken: the encoder codes 4:2:0 (C420, C420jpeg, C420mpeg2, C420paldv)";
    }
    if (!EvenSize(h.width, h.height)) return "Y4M header: " + SizeError(h.width, h.height);
    return {};
}

// Builds the frame index and fills in format, size and rate without reading any picture data. It
// sets its own file position, so it does not matter how much the caller has read.
std::string ReadAviPictureIndex(PictureSource& s) {
    AviInputWalk walk{.s = s, .error = {}};
    if (::fseeko(s.in, 0, SEEK_END) != 0)
        return s.name + ": an AVI input must be a file, not a pipe";
    const off_t end = ::ftello(s.in);
    if (end < 0) return ReadError(s);
    walk.fileSize = static_cast<uint64_t>(end);
    // One RIFF 'AVI ' chunk, possibly followed by 'AVIX' extensions.
    uint64_t at = 0;
    // One walk object serves all RIFF chunks, so streams found in the first one still apply to
    // frames in the later ones. Anything after them that is not a RIFF chunk ends the loop and is
    // ignored.
    while (at + 12 <= walk.fileSize) {
        std::array<uint8_t, 12> head{};
        if (!walk.ReadAt(at, head.data(), head.size())) return walk.error;
        if (std::memcmp(head.data(), "RIFF", 4) != 0) break;
        const uint32_t size = AviInputWalk::Le32(head.data() + 4);
        // The size includes the four-byte form type, hence the lower limit. The loop condition
        // leaves at least 12 bytes, so the subtraction cannot wrap.
        if (size < 4 || size > walk.fileSize - at - 8) {
            return "RIFF chunk at offset " + std::to_string(at) + " claims " +
                   std::to_string(size) + " bytes, only " + std::to_string(walk.fileSize - at - 8) +
                   " remain";
        }
        // Starts after the 12-byte header and ends 8 + size from its start, since the size leaves
        // out the tag and the size field itself.
        if (!walk.Walk(at + 12, at + 8 + size, 0, false, false)) return walk.error;
        at += 8 + static_cast<uint64_t>(size) + (size & 1);
    }
    if (walk.video < 0) return "the AVI file has no video stream";
    if (!walk.haveFormat) return "the AVI file's video stream has no format";
    if (!walk.sawMovi) return "no 'movi' list in the AVI file";
    const auto layout = kz9::InputLayoutOf(s.compression, s.bitCount);
    if (!layout) {
        return "the AVI video is " + detail::FourCCText(s.compression) + " at " +
               std::to_string(s.bitCount) +
               " bits: not a layout the driver takes (uncompressed RGB of 24 or 32 bits, "
               "'I420', 'YV12', 'Y12I', 'YUY2', 'YVU9')";
    }
    // The most negative height has no magnitude in an int.
    const int height = s.height == INT32_MIN ? 0 : (s.height < 0 ? -s.height : s.height);
    // The limits apply to the magnitude of the height; s.height keeps its sign.
    if (s.width < kz9::MinimumInputSide(*layout) || height < kz9::MinimumInputSide(*layout) ||
        s.width > kMaxPictureSide || height > kMaxPictureSide) {
        return "the AVI video's size " + std::to_string(s.width) + "x" + std::to_string(s.height) +
               " is not one the driver takes for this layout";
    }
    const auto required = kz9::RequiredInputBytes(*layout, s.width, height);
    if (!required) return "the AVI video's size overflows";
    // RGB rows are padded to 4 bytes; the last row's padding may be missing from a frame.
    size_t full = *required;
    // Rounds each row up to a multiple of 4: a width of 5 has 15 bytes of pixels and takes 16.
    if (*layout == kz9::InputLayout::kRgb24) {
        full = (static_cast<size_t>(s.width) * 3 + 3) / 4 * 4 * static_cast<size_t>(height);
    }
    s.pictureBytes = full;
    for (size_t i = 0; i < s.aviFrames.size(); ++i) {
        const uint32_t size = s.aviFrames[i].size;
        // Checked for the whole index now, so a short frame is reported at opening rather than
        // midway through reading. The limit is the smaller figure, without the last row's padding.
        // Empty frames pass, as they repeat the picture before.
        if (size != 0 && size < *required) {
            return "frame " + std::to_string(i) + " at offset " +
                   std::to_string(s.aviFrames[i].offset) + " holds " + std::to_string(size) +
                   " bytes, a picture needs " + std::to_string(*required);
        }
    }
    s.kind = SourceKind::kAvi;
    // The stream's own rate over scale is preferred. Otherwise the main header's frame duration is
    // used: 40000 microseconds give 1000000/40000, or 25 pictures per second.
    if (walk.rate != 0 && walk.scale != 0) {
        s.rateNum = walk.rate;
        s.rateDen = walk.scale;
        s.rateGiven = true;
    } else if (walk.microSecondsPerFrame != 0) {
        s.rateNum = 1000000;
        s.rateDen = walk.microSecondsPerFrame;
        s.rateGiven = true;
    }
    s.frameCount = s.aviFrames.size();
    return {};
}

std::string OpenPictureStream(std::FILE* in, std::string name, const RawGeometry& raw,
                              PictureSource& s) {
    s.in = in;
    s.name = std::move(name);
    // Y4M and AVI are told by their first bytes; anything else is raw. Standard input cannot be
    // read twice: the bytes looked at for a RIFF header are kept for the raw reader.
    const int first = std::fgetc(in);
    if (first == EOF) {
        if (std::ferror(in) != 0) return ReadError(s);
        // With a raw size given, empty input goes on to OpenRaw, where a regular file counts as
        // zero pictures.
        if (raw.width == 0) return s.name + ": the input is empty";
    } else {
        std::ungetc(first, in);
    }
    std::string error;
    // A leading 'Y' settles the choice: ReadLine consumes the header and nothing is kept for the
    // raw reader.
    if (first == 'Y') {
        error = OpenY4m(s);
        // Compares with the exact text that ParseY4mHeader returns, so the two strings must be
        // changed together.
        if (error.empty() || error != "not a YUV4MPEG2 header") {
            return error.empty() ? error : s.name + ": " + error;
        }
        return s.name + ": starts like a Y4M file but has no YUV4MPEG2 header";
    }
    if (first == 'R') {
        std::array<uint8_t, 12> head{};
        const size_t got = std::fread(head.data(), 1, head.size(), in);
        // The form type is compared only when all 12 bytes arrived; a shorter input is treated as
        // raw.
        if (got == head.size() && std::memcmp(head.data(), "RIFF", 4) == 0 &&
            std::memcmp(head.data() + 8, "AVI ", 4) == 0) {
            error = ReadAviPictureIndex(s);
            return error.empty() ? error : s.name + ": " + error;
        }
        // Only the bytes actually read are kept, which may be fewer than 12.
        s.pending.assign(head.begin(), head.begin() + static_cast<ptrdiff_t>(got));
    }
    return OpenRaw(s, raw);
}

std::string OpenPictureSource(const std::string& path, const RawGeometry& raw, PictureSource& s,
                              const std::string& shown) {
    if (path == "-") return OpenPictureStream(stdin, "standard input", raw, s);
    const std::string name = shown.empty() ? path : shown;
    std::string error;
    s.owned = OpenForReading(path, error, name);
    if (!s.owned) return error;
    return OpenPictureStream(s.owned.get(), name, raw, s);
}

// Pass the same vector for each call and leave its contents alone: an empty AVI frame relies on it
// still holding the last picture. s.next advances only when a picture is delivered, so it is also
// the frame number for messages.
ReadResult ReadPicture(PictureSource& s, std::vector<uint8_t>& picture, std::string& error) {
    const uint64_t n = s.next;
    const auto where = [&] { return s.name + ": frame " + std::to_string(n); };
    if (s.kind == SourceKind::kAvi) {
        if (n >= s.aviFrames.size()) return ReadResult::kEnd;
        const AviPictureRef ref = s.aviFrames[n];
        if (ref.size == 0) {
            // An empty first frame has nothing to repeat.
            if (!s.havePrevious) {
                error = where() + " is empty and there is no picture before it to repeat";
                return ReadResult::kError;
            }
            ++s.next;
            return ReadResult::kPicture;  // the buffer still holds the previous picture
        }
        // Zero filled because a frame may be shorter than pictureBytes by the last row's padding;
        // those bytes then read as zero.
        picture.assign(s.pictureBytes, 0);
        // Bytes beyond one picture in an oversized chunk are left unread.
        const size_t take = std::min<size_t>(ref.size, s.pictureBytes);
        if (::fseeko(s.in, static_cast<off_t>(ref.offset), SEEK_SET) != 0 ||
            ReadSome(s.in, picture.data(), take) != take) {
            error = where() + ": " + ReadError(s);
            return ReadResult::kError;
        }
        s.havePrevious = true;
        ++s.next;
        return ReadResult::kPicture;
    }
    if (s.kind == SourceKind::kY4m) {
        std::string line;
        std::string lineError;
        if (!ReadLine(s, line, lineError, "the FRAME line")) {
            // The input ended exactly between frames, which is the normal end of a Y4M stream.
            if (lineError.empty()) return ReadResult::kEnd;
            error = where() + ": " + lineError;
            return ReadResult::kError;
        }
        // Parameters after the marker are accepted and ignored, while a longer word such as
        // "FRAMES" is refused.
        if (line != "FRAME" && !line.starts_with("FRAME ")) {
            error = where() + ": no FRAME marker where a frame should begin";
            return ReadResult::kError;
        }
    }
    picture.resize(s.pictureBytes);
    // The kept bytes come first, before the stream continues. They may cover more than one
    // picture: at 2x2, 12 kept bytes are two pictures of 6, so only the part used is erased.
    size_t got = std::min(s.pending.size(), picture.size());
    std::copy_n(s.pending.begin(), got, picture.begin());
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<ptrdiff_t>(got));
    got += ReadSome(s.in, picture.data() + got, picture.size() - got);
    if (got != picture.size()) {
        if (std::ferror(s.in) != 0) {
            error = where() + ": " + ReadError(s);
            return ReadResult::kError;
        }
        // Raw data ends cleanly when no byte is left for a new picture. For Y4M a FRAME line has
        // already promised one, so zero bytes count as truncated there.
        if (got == 0 && s.kind == SourceKind::kRaw) return ReadResult::kEnd;
        error = where() + " is truncated: " + std::to_string(got) + " of " +
                std::to_string(picture.size()) + " bytes";
        return ReadResult::kError;
    }
    ++s.next;
    return ReadResult::kPicture;
}

}  // namespace kz9tool
