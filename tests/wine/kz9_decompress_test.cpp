// A Windows host that decompresses test streams through the compression manager alone, with
// ICDecompressBegin / ICDecompress and ICDecompressExBegin / ICDecompressEx, into every output
// kind, and compares each host buffer byte for byte with what the native build wrote for the
// same stream, headers and buffer placement.
//
//   kz9_decompress_test <reference-dir>
//
// The directory holds cases.txt (one case a line), the streams as framed files (per frame a
// 4-byte little-endian length, then the frame) and per case the expected host buffer (picture
// and guard tail) after every frame. Prints one line per failed check, with the first
// differing byte, and a closing "N passed, N failed" line; the exit status is non-zero on any
// failure.
#include <windows.h>
// windows.h first: vfw.h relies on its types.
#include <vfw.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Check, CheckEq and RunCase add to these two counters, main prints them, and the exit status
// depends on g_failed alone.
int g_passed = 0;
int g_failed = 0;

// The flush after a failure puts the line out at once, so it is not lost if a later codec call
// brings the process down.
void Check(bool ok, const std::string& what) {
    if (ok) {
        ++g_passed;
        return;
    }
    ++g_failed;
    std::printf("FAILED: %s\n", what.c_str());
    std::fflush(stdout);
}

// Values are compared as long, which is 32 bits on Windows, so callers cast an LRESULT first. The
// message is built whether or not the check passes.
void CheckEq(long got, long expected, const std::string& what) {
    Check(got == expected,
          what + " (got " + std::to_string(got) + ", expected " + std::to_string(expected) + ")");
}

// Must match the native writer of the references.
constexpr char kSignature[] = "kz9-decompress-reference";

// Gives the fill byte for a position relative to the picture start, which may be negative. The
// cast to unsigned makes the arithmetic wrap, so positions -1, 0 and 1 give 0x3E, 0x5B and 0x78.
// Neighbouring bytes differ, which a constant fill would not offer.
std::uint8_t Pattern(std::int64_t position) {
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(position) * 29u + 0x5Bu);
}

// One output kind. ParseCase matches name, RunCase copies compression, bits and masks into the
// output header, and Where uses bits and rgb to work out the row layout.
struct Format {
    const char* name;
    DWORD compression;
    WORD bits;
    std::array<DWORD, 3> masks;
    bool rgb;
};

// A 16-bit BI_RGB picture means 5-5-5 by Windows convention, so only the 5-6-5 kind needs explicit
// masks. Case::format points into this table.
const std::array<Format, 8> kFormats = {{
    {"I420", mmioFOURCC('I', '4', '2', '0'), 12, {}, false},
    {"YV12", mmioFOURCC('Y', 'V', '1', '2'), 12, {}, false},
    {"YUY2", mmioFOURCC('Y', 'U', 'Y', '2'), 16, {}, false},
    {"UYVY", mmioFOURCC('U', 'Y', 'V', 'Y'), 16, {}, false},
    {"RGB24", BI_RGB, 24, {}, true},
    {"RGB32", BI_RGB, 32, {}, true},
    {"RGB555", BI_RGB, 16, {}, true},
    {"RGB565", BI_BITFIELDS, 16, {0xF800, 0x7E0, 0x1F}, true},
}};

// Replaces the contents of bytes. An empty file succeeds with an empty vector; after a read error
// the vector may hold part of the file. Windows has a function of the same name, and main, outside
// the namespace, gets this one through its argument types.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    bytes.clear();
    std::uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    // fread returns 0 at the end of the file and on an error alike, so ferror has to tell them
    // apart.
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// Fails on a cut-off length or frame, and out then still holds the frames found before it. An
// empty file gives no frames and succeeds; a length of 0 gives an empty frame.
bool SplitFrames(const std::vector<std::uint8_t>& file,
                 std::vector<std::vector<std::uint8_t>>& out) {
    std::size_t at = 0;
    while (at < file.size()) {
        if (file.size() - at < 4) return false;
        // The bytes 10 02 00 00 give 0x210, or 528. The top byte is widened before its shift
        // because a value of 0x80 or more shifted by 24 would not fit a signed int.
        const std::size_t size = static_cast<std::size_t>(file[at]) | file[at + 1] << 8 |
                                 file[at + 2] << 16 | static_cast<std::size_t>(file[at + 3]) << 24;
        at += 4;
        // Comparing with the bytes that remain, instead of adding size to at, keeps a huge length
        // from wrapping around in a 32-bit build.
        if (size > file.size() - at) return false;
        out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                         file.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    return true;
}

// Returns 0 for text that is not four characters long, which ParseCase then rejects.
DWORD FourCC(const char* text) {
    return std::strlen(text) == 4 ? mmioFOURCC(text[0], text[1], text[2], text[3]) : 0;
}

// One line of cases.txt. recordBytes counts the picture together with its guard tail, and offset
// is how far the picture starts past a 64-byte boundary.
struct Case {
    std::string name;
    std::string stream;
    DWORD instanceFourCC = 0;
    DWORD streamFourCC = 0;
    bool ex = false;
    const Format* format = nullptr;
    long width = 0;
    long height = 0;  // negative: a top-down header
    std::size_t offset = 0;
    std::size_t recordBytes = 0;
    std::size_t frames = 0;
};

// Fills c before the ranges are checked, so c may be used only when the result is true. Each width
// in the scan format is one less than its array, which leaves room for the terminator.
bool ParseCase(const char* line, Case& c) {
    char name[200], stream[64], instance[8], label[8], api[8], format[16];
    long width, height;
    unsigned long offset, bytes, frames;
    if (std::sscanf(line, "%199s %63s %7s %7s %7s %15s %ld %ld %lu %lu %lu", name, stream, instance,
                    label, api, format, &width, &height, &offset, &bytes, &frames) != 11)
        return false;
    c.name = name;
    c.stream = stream;
    c.instanceFourCC = FourCC(instance);
    c.streamFourCC = FourCC(label);
    c.ex = std::strcmp(api, "ex") == 0;
    for (const Format& f : kFormats)
        if (std::strcmp(f.name, format) == 0) c.format = &f;
    c.width = width;
    c.height = height;
    c.offset = offset;
    c.recordBytes = bytes;
    c.frames = frames;
    // An unknown format name leaves c.format null and fails here. The limits also bound the buffer
    // RunCase allocates, and an offset below 64 stays within one alignment step.
    return c.format != nullptr && c.instanceFourCC != 0 && c.streamFourCC != 0 && width > 0 &&
           width <= 4096 && height != 0 && height >= -4096 && height <= 4096 && offset < 64 &&
           bytes > 0 && bytes <= (64u << 20) && frames > 0 && frames <= 1000;
}

// Names the byte of a record by plane or row, so that a mismatch says where it is.
std::string Where(const Case& c, std::size_t at) {
    const long h = c.height < 0 ? -c.height : c.height;
    const std::size_t w = static_cast<std::size_t>(c.width);
    // The 12-bit kinds are a luma plane and two chroma planes without row padding, with odd sizes
    // rounded up. At 5 x 3, luma takes 15 bytes and each chroma plane 3 x 2 = 6, so byte 22 is row
    // 0, column 1 of the second chroma plane and the guard starts at 27.
    if (c.format->bits == 12) {
        const std::size_t luma = w * static_cast<std::size_t>(h);
        const std::size_t chroma = ((w + 1) / 2) * static_cast<std::size_t>((h + 1) / 2);
        if (at < luma)
            return "luma row " + std::to_string(at / w) + " column " + std::to_string(at % w);
        if (at < luma + 2 * chroma) {
            const std::size_t cw = (w + 1) / 2;
            const std::size_t in = (at - luma) % chroma;
            return std::string(at < luma + chroma ? "first" : "second") + " chroma plane row " +
                   std::to_string(in / cw) + " column " + std::to_string(in % cw);
        }
        return "guard byte " + std::to_string(at - luma - 2 * chroma);
    }
    std::size_t row = (c.format->bits / 8) * w;
    // RGB rows are padded to four bytes: five 24-bit pixels take 15 bytes and a row of 16. Rows
    // are counted in memory order, so row 0 of a bottom-up picture is its lowest.
    if (c.format->rgb) row = (row + 3) / 4 * 4;
    if (at >= row * static_cast<std::size_t>(h)) {
        return "guard byte " + std::to_string(at - row * static_cast<std::size_t>(h));
    }
    return "buffer row " + std::to_string(at / row) + " byte " + std::to_string(at % row);
}

// Loads a stream when a case first asks for it and keeps it, so cases sharing a stream read its
// file once.
class Reference {
  public:
    explicit Reference(std::string dir) : dir_(std::move(dir)) {}

    // The pointer stays valid while further streams are loaded, because a std::map does not move
    // its elements. A failed load is not remembered and gives null.
    const std::vector<std::vector<std::uint8_t>>* Stream(const std::string& name) {
        auto it = streams_.find(name);
        if (it != streams_.end()) return &it->second;
        std::vector<std::uint8_t> file;
        std::vector<std::vector<std::uint8_t>> frames;
        if (!ReadFile(dir_ + "\\" + name + ".kz9", file) || !SplitFrames(file, frames)) {
            return nullptr;
        }
        return &streams_.emplace(name, std::move(frames)).first->second;
    }

    [[nodiscard]] const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    std::map<std::string, std::vector<std::vector<std::uint8_t>>> streams_;
};

// The masks directly follow the header, where BI_BITFIELDS expects them, so a pointer to header
// serves as a BITMAPINFO pointer. Keep the two members in this order.
struct OutputHeader {
    BITMAPINFOHEADER header{};
    std::array<DWORD, 3> masks{};
};

// Checks the reference data before opening the codec, so those early returns have nothing to
// close. A failed query or begin is counted, but the case still goes on to decompress.
void RunCase(const Case& c, Reference& reference) {
    const auto* frames = reference.Stream(c.stream);
    Check(frames != nullptr && frames->size() == c.frames, c.name + ": stream " + c.stream);
    if (frames == nullptr || frames->size() != c.frames) return;
    std::vector<std::uint8_t> expected;
    // The exact size matters: the comparison below indexes n * recordBytes into this buffer
    // without another bounds check.
    const bool haveExpected = ReadFile(reference.dir() + "\\" + c.name + ".out", expected) &&
                              expected.size() == c.recordBytes * c.frames;
    Check(haveExpected, c.name + ": expected output");
    if (!haveExpected) return;

    HIC codec = ICOpen(ICTYPE_VIDEO, c.instanceFourCC, ICMODE_DECOMPRESS);
    Check(codec != nullptr, c.name + ": ICOpen");
    if (codec == nullptr) return;

    BITMAPINFOHEADER input{};
    input.biSize = sizeof(input);
    input.biWidth = c.width;
    // The stream header carries a positive height even for a top-down case; the sign goes into the
    // output header alone.
    input.biHeight = c.height < 0 ? -c.height : c.height;
    input.biPlanes = 1;
    input.biBitCount = 24;
    input.biCompression = c.streamFourCC;
    OutputHeader output;
    output.header.biSize = sizeof(BITMAPINFOHEADER);
    output.header.biWidth = c.width;
    output.header.biHeight = c.height;
    output.header.biPlanes = 1;
    output.header.biBitCount = c.format->bits;
    output.header.biCompression = c.format->compression;
    output.masks = c.format->masks;

    // The format a host would be offered: 24-bit RGB of the stream's size.
    OutputHeader proposed;
    CheckEq(
        static_cast<long>(ICDecompressGetFormat(codec, reinterpret_cast<BITMAPINFO*>(&input),
                                                reinterpret_cast<BITMAPINFO*>(&proposed.header))),
        ICERR_OK, c.name + ": ICDecompressGetFormat");
    Check(proposed.header.biCompression == BI_RGB && proposed.header.biBitCount == 24 &&
              proposed.header.biWidth == input.biWidth &&
              proposed.header.biHeight == input.biHeight,
          c.name + ": proposed format is 24-bit RGB of the stream's size");

    const int dySrc = static_cast<int>(input.biHeight);
    const int dyDst = static_cast<int>(c.height < 0 ? -c.height : c.height);
    // Both heights passed to the Ex calls are positive, so the picture's direction travels only in
    // output.header.biHeight. No frame or buffer exists yet, hence the null pointers.
    if (c.ex) {
        CheckEq(
            static_cast<long>(ICDecompressExQuery(codec, 0, &input, nullptr, 0, 0, c.width, dySrc,
                                                  &output.header, nullptr, 0, 0, c.width, dyDst)),
            ICERR_OK, c.name + ": ICDecompressExQuery");
        CheckEq(
            static_cast<long>(ICDecompressExBegin(codec, 0, &input, nullptr, 0, 0, c.width, dySrc,
                                                  &output.header, nullptr, 0, 0, c.width, dyDst)),
            ICERR_OK, c.name + ": ICDecompressExBegin");
    } else {
        CheckEq(static_cast<long>(ICDecompressQuery(codec, &input, &output.header)), ICERR_OK,
                c.name + ": ICDecompressQuery");
        CheckEq(static_cast<long>(ICDecompressBegin(codec, &input, &output.header)), ICERR_OK,
                c.name + ": ICDecompressBegin");
    }

    // Guard, picture, guard tail, the picture c.offset bytes past a 64-byte boundary.
    constexpr std::size_t kFrontGuard = 64;
    // The first 64 bytes are slack for the alignment below, which skips at most 63.
    std::vector<std::uint8_t> storage(64 + kFrontGuard + c.offset + c.recordBytes);
    const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
    // An address 16 past a boundary skips 48 bytes. The outer modulo turns the 64 of an already
    // aligned address into 0.
    std::uint8_t* start = storage.data() + (64 - address % 64) % 64;
    const std::int64_t origin = static_cast<std::int64_t>(kFrontGuard + c.offset);
    // The pattern counts from the picture start, so picture byte 0 is 0x5B whatever the offset.
    // The buffer is filled once, not per frame, so each expected record reflects the writes of the
    // frames before it too.
    for (std::size_t i = 0; i < kFrontGuard + c.offset + c.recordBytes; ++i)
        start[i] = Pattern(static_cast<std::int64_t>(i) - origin);
    std::uint8_t* bits = start + origin;

    bool allEqual = true;
    for (std::size_t n = 0; n < c.frames; ++n) {
        // Each frame in a buffer of exactly its size.
        std::vector<std::uint8_t> frame((*frames)[n]);
        input.biSizeImage = static_cast<DWORD>(frame.size());
        LRESULT r;
        if (c.ex) {
            r = ICDecompressEx(codec, 0, &input, frame.data(), 0, 0, c.width, dySrc, &output.header,
                               bits, 0, 0, c.width, dyDst);
        } else {
            r = ICDecompress(codec, 0, &input, frame.data(), &output.header, bits);
        }
        CheckEq(static_cast<long>(r), ICERR_OK,
                c.name + ": decompress of frame " + std::to_string(n));
        bool front = true;
        for (std::int64_t i = 0; i < origin; ++i) front = front && start[i] == Pattern(i - origin);
        Check(front, c.name + ": frame " + std::to_string(n) + " wrote before the buffer");
        const std::uint8_t* want = expected.data() + n * c.recordBytes;
        for (std::size_t i = 0; i < c.recordBytes; ++i) {
            // Only the first differing byte is reported; the case's single pass or fail for its
            // pictures is counted after the loop.
            if (bits[i] == want[i]) continue;
            allEqual = false;
            std::printf(
                "FAILED: %s: frame %zu, %s kind, offset %zu (%s): got 0x%02X, expected "
                "0x%02X\n",
                c.name.c_str(), n, c.format->name, i, Where(c, i).c_str(), bits[i], want[i]);
            std::fflush(stdout);
            break;
        }
        if (!allEqual) break;  // later frames build on this one
    }
    if (allEqual) {
        ++g_passed;
    } else {
        ++g_failed;
    }
    // Runs after a mismatch as well, since the break leaves only the frame loop.
    CheckEq(static_cast<long>(c.ex ? ICDecompressExEnd(codec) : ICDecompressEnd(codec)), ICERR_OK,
            c.name + ": end");
    ICClose(codec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: kz9_decompress_test <reference-dir>\n");
        return 2;
    }
    Reference reference(argv[1]);
    std::vector<std::uint8_t> list;
    if (!ReadFile(reference.dir() + "\\cases.txt", list)) {
        std::printf("FAILED: cannot read %s\\cases.txt\n", argv[1]);
        std::printf("0 passed, 1 failed\n");
        return 1;
    }
    // The terminator lets sscanf and strchr treat the file as a C string.
    list.push_back(0);
    const char* text = reinterpret_cast<const char*>(list.data());
    unsigned version = 0, frontGuard = 0, tailGuard = 0;
    char signature[40] = {};
    // The front guard must equal kFrontGuard in RunCase. If the header is wrong, no case runs and
    // the check on count fails too.
    const bool header =
        std::sscanf(text, "%39s %u %u %u", signature, &version, &frontGuard, &tailGuard) == 4 &&
        std::strcmp(signature, kSignature) == 0 && version == 1 && frontGuard == 64;
    Check(header, "cases.txt starts with the reference header");
    std::size_t count = 0;
    // line points at the newline before a case, which skips the header line. The loop ends at a
    // final newline, and a last line without one is still read.
    for (const char* line = std::strchr(text, '\n'); header && line != nullptr && line[1] != 0;
         line = std::strchr(line + 1, '\n')) {
        Case c;
        if (!ParseCase(line + 1, c)) {
            Check(false, "a case line that cannot be read");
            continue;
        }
        RunCase(c, reference);
        ++count;
    }
    Check(count > 0, "cases.txt lists cases");
    std::printf("%zu cases\n%d passed, %d failed\n", count, g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
