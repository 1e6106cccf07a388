/*
 * Plays the host's part towards the codec driver inside this process: it opens an instance, passes
 * it the decoder settings and sends each frame as a message. The scratch object must come first
 * and outlive the decoders, because it moves the process into the folder where the driver's log is
 * looked up by relative name. For each frame the output buffer is filled with a fixed pattern, the
 * message is sent and the buffer compared, which tells whether a picture was drawn. A drawn
 * picture is then copied out, so the last one survives frames that draw nothing.
 */
#include "driver_host.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "driver/driver_proc.h"
#include "driver/load_init.h"

namespace kz9tool {

namespace fs = std::filesystem;

namespace {

// The decoder options of the state option blobs.
constexpr int32_t kOptionPostProcessingLevel = 0;
constexpr int32_t kOptionBlackClamp = 5;
constexpr int32_t kOptionWhiteClamp = 6;
constexpr int32_t kOptionDeinterlace = 8;
constexpr int32_t kOptionAddNoise = 9;
constexpr uint32_t kOptionBlobKind = 0;
constexpr size_t kOptionBlobBytes = 16;

constexpr const char* kBadFramesFile = "badframes.stt";

// Low byte first, whatever the machine's own order: 0x12345678 is stored as 78 56 34 12. The
// caller guarantees four bytes from `at`.
void Put32(std::span<uint8_t> blob, size_t at, uint32_t value) {
    for (size_t b = 0; b < 4; ++b) blob[at + b] = static_cast<uint8_t>(value >> (8 * b));
}

// A log that does not exist yet counts as 0 bytes, so its creation by the first logged frame also
// shows as growth.
[[nodiscard]] uintmax_t BadFramesSize() {
    std::error_code ec;
    const uintmax_t size = fs::file_size(kBadFramesFile, ec);
    return ec ? 0 : size;
}

// The reader position of the last line appended to "badframes.stt" after `from` bytes: the
// line is "counter position frameSize".
[[nodiscard]] bool LastBadFramePosition(uintmax_t from, uint32_t& position) {
    std::FILE* f = std::fopen(kBadFramesFile, "rb");
    if (f == nullptr) return false;
    std::string text;
    if (from <= static_cast<uintmax_t>(LONG_MAX) &&
        std::fseek(f, static_cast<long>(from), SEEK_SET) == 0) {
        std::array<char, 256> chunk{};
        size_t n;
        while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) text.append(chunk.data(), n);
    }
    std::fclose(f);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // With the trailing newline gone, the last newline left is the one before the last line. From
    // "3 120 100\n4 87 80\n" the line taken is "4 87 80", and the position is 87.
    const size_t line = text.rfind('\n');
    const char* p = text.c_str() + (line == std::string::npos ? 0 : line + 1);
    char* end = nullptr;
    (void)std::strtol(p, &end, 10);  // the counter
    if (end == p) return false;
    p = end;
    const unsigned long at = std::strtoul(p, &end, 10);
    if (end == p || at > UINT32_MAX) return false;
    position = static_cast<uint32_t>(at);
    return true;
}

// What the buffer holds before every decompress: pseudo-random bytes, which no decoded picture
// plausibly equals in full, so that any difference afterwards means the frame was drawn. The
// padding at the end of RGB rows, which converters leave alone, is zero, so that written
// output does not carry the pattern.
std::vector<uint8_t> MakeCanary(const BufferGeometry& g) {
    std::vector<uint8_t> canary(g.total);
    // The fixed nonzero start gives every decoder of one size the same pattern; this shift-and-xor
    // generator would stay at zero forever if started there.
    uint32_t state = 0x2545F491u;
    for (uint8_t& b : canary) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<uint8_t>(state >> 24);
    }
    // Planar layouts have both row sizes at 0 and skip this, which also keeps the loop from
    // stepping by zero. A 5 pixel wide RGB24 row has 15 pixel bytes in 16, so its last byte is
    // cleared.
    if (g.rowBytes > g.pixelBytes) {
        for (size_t row = 0; row + g.rowBytes <= canary.size(); row += g.rowBytes) {
            std::fill(canary.begin() + static_cast<ptrdiff_t>(row + g.pixelBytes),
                      canary.begin() + static_cast<ptrdiff_t>(row + g.rowBytes), uint8_t{0});
        }
    }
    return canary;
}

}  // namespace

LRESULT Send(DWORD_PTR id, UINT message, const void* p1, const void* p2) {
    kz9::EnsureLibraryInitialised();
    return kz9::DispatchDriverMessage(id, nullptr, message, reinterpret_cast<LPARAM>(p1),
                                      reinterpret_cast<LPARAM>(p2));
}

// The blob is four 32-bit words: codec code, blob kind, option, value. A negative value travels as
// its two's complement bits. The driver accepts by answering with the blob's size, so any other
// answer is a refusal.
bool SendOption(DWORD_PTR id, uint32_t fourCC, int32_t code, int32_t value) {
    std::array<uint8_t, kOptionBlobBytes> blob{};
    Put32(blob, 0, fourCC);
    Put32(blob, 4, kOptionBlobKind);
    Put32(blob, 8, static_cast<uint32_t>(code));
    Put32(blob, 12, static_cast<uint32_t>(value));
    return Send(id, ICM_SETSTATE, blob.data(), reinterpret_cast<void*>(blob.size())) ==
           static_cast<LRESULT>(blob.size());
}

// Must run before the current folder changes. Empty (no output) and "-" (standard output) are not
// file names and pass through; a path that cannot be resolved is returned as given.
std::string Absolute(const std::string& path) {
    if (path.empty() || path == "-") return path;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute.string();
}

DriverScratch::DriverScratch(const std::string& diagnostics) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "kz9-driver-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        error_ = PathError(pattern, errno);
        return;
    }
    // Recorded only once the folder exists, since the destructor deletes whatever this names, even
    // after a later step here has failed.
    scratch_ = pattern;
    previous_ = fs::current_path(ec);
    if (ec) {
        error_ = "the current folder: " + ec.message();
        return;
    }
    ::setenv("KZ9_REGISTRY", (scratch_ / "registry").c_str(), 1);
    // A diagnostics folder is still resolved against the folder the run started in. It keeps the
    // driver's log after the run, because only the scratch folder is removed.
    const fs::path cwd = diagnostics.empty() ? scratch_ : fs::path(Absolute(diagnostics));
    if (!diagnostics.empty() && !fs::is_directory(cwd, ec)) {
        fs::create_directories(cwd, ec);
        if (ec) {
            error_ = diagnostics + ": " + ec.message();
            return;
        }
    }
    fs::current_path(cwd, ec);
    if (ec) {
        error_ = cwd.string() + ": " + ec.message();
        return;
    }
    ready_ = true;
}

DriverScratch::~DriverScratch() {
    std::error_code ec;
    // Step out first, so that the process is not left standing in a folder that is about to be
    // deleted.
    if (!previous_.empty()) fs::current_path(previous_, ec);
    if (!scratch_.empty()) fs::remove_all(scratch_, ec);
}

std::string DriverScratch::ScratchFile(const std::string& name) const {
    return (scratch_ / name).string();
}

HostDecoder::OutputHeader HostDecoder::MakeOutputHeader(const Format& f, int width, int height,
                                                        bool topDown) {
    OutputHeader out;
    out.header.biSize = sizeof(BITMAPINFOHEADER);
    out.header.biWidth = width;
    // In a bitmap header a negative height means that the top row comes first.
    out.header.biHeight = topDown ? -height : height;
    out.header.biPlanes = 1;
    out.header.biBitCount = static_cast<WORD>(f.bits);
    switch (f.pixelFormat) {
        case KZ9_FORMAT_I420:
            out.header.biCompression = kz9::MakeFourCC("I420");
            break;
        case KZ9_FORMAT_YV12:
            out.header.biCompression = kz9::MakeFourCC("YV12");
            break;
        case KZ9_FORMAT_YUY2:
            out.header.biCompression = kz9::MakeFourCC("YUY2");
            break;
        case KZ9_FORMAT_UYVY:
            out.header.biCompression = kz9::MakeFourCC("UYVY");
            break;
        case KZ9_FORMAT_RGB565:
            // Plain 16-bit BI_RGB means 5-5-5, so 5-6-5 has to be spelled out by the red, green
            // and blue masks; RGB555 takes the default case.
            out.header.biCompression = BI_BITFIELDS;
            out.masks = {0xF800, 0x7E0, 0x1F};
            break;
        default:
            out.header.biCompression = BI_RGB;
            break;
    }
    return out;
}

// The canary and both buffers are sized from geometry_, so that member has to be initialised
// before them.
HostDecoder::HostDecoder(const Options& o, const Format& format, int width, int height,
                         bool topDown)
    : options_(o),
      output_(MakeOutputHeader(format, width, height, topDown)),
      geometry_(GeometryOf(format, width, height)),
      canary_(MakeCanary(geometry_)),
      buffer_(geometry_.total),
      picture_(geometry_.total) {
    input_.biSize = sizeof(BITMAPINFOHEADER);
    input_.biWidth = width;
    input_.biHeight = height;
    input_.biPlanes = 1;
    input_.biBitCount = 24;
    input_.biCompression = kz9::kFourCCKZ90;
}

HostDecoder::~HostDecoder() {
    if (id_ == 0) return;
    (void)Send(id_, ICM_DECOMPRESS_END);
    (void)Send(id_, DRV_CLOSE);
}

const char* HostDecoder::Start() {
    ICOPEN open{};
    open.dwSize = sizeof(open);
    open.fccType = ICTYPE_VIDEO;
    open.fccHandler = kz9::kFourCCKZ90;
    // Opening is sent to instance 0 and answers with the new instance's id. Once it is stored, the
    // destructor closes the instance even if a later step here fails.
    id_ = static_cast<DWORD_PTR>(Send(0, DRV_OPEN, nullptr, &open));
    if (id_ == 0) return "the driver cannot open an instance";
    if (Send(id_, ICM_DECOMPRESS_QUERY, &input_, &output_.header) != ICERR_OK)
        return "the driver refuses this output format";
    if (Send(id_, ICM_DECOMPRESS_BEGIN, &input_, &output_.header) != ICERR_OK)
        return "the driver refuses to begin";
    // An empty frame that is hurried makes the decoder object and draws nothing; the blobs
    // then reach it at once. The level also ends load adaptation.
    (void)DecompressMessage({}, ICDECOMPRESS_HURRYUP);
    // The post-processor adds noise at levels 5 and 6 unless told not to.
    const std::array<std::array<int32_t, 2>, 5> settings = {{
        {kOptionPostProcessingLevel, options_.level},
        {kOptionDeinterlace, options_.deinterlace ? 1 : 0},
        {kOptionBlackClamp, options_.blackClamp},
        {kOptionWhiteClamp, options_.whiteClamp},
        {kOptionAddNoise, options_.noise},
    }};
    for (const auto& [code, value] : settings) {
        if (!SendOption(id_, kz9::kFourCCKZ90, code, value)) {
            return "the driver refuses the decoder settings";
        }
    }
    return nullptr;
}

// Decides whether the logged reader position lies truly past the first partition, allowing two
// bytes of read-ahead. A single-partition inter frame of 50 bytes has 49 bytes of data after its
// header byte, so position 51 is still whole and 52 has run out.
bool FirstPartitionRanOut(std::span<const uint8_t> frame, int profile, uint32_t position) {
    if (frame.empty()) return false;
    const bool key = (frame[0] & 0x80) == 0;
    const bool twoPartitions = (frame[0] & 1) != 0 || profile == 0;
    const size_t start = (key ? 2 : 1) + (twoPartitions ? 2 : 0);
    size_t end = frame.size();
    if (twoPartitions && frame.size() >= start) {
        // The two bytes before the data give the second partition's offset, high byte first. In a
        // key frame of 1000 bytes with 01 24 there, the offset is 292 and the first partition
        // spans 4 to 292, 288 bytes. An offset inside the header is ignored and the frame's end
        // used.
        const size_t offset = size_t{frame[start - 2]} << 8 | frame[start - 1];
        if (offset >= start) end = std::min(end, offset);
    }
    const size_t length = end > start ? end - start : 0;
    return position > length + 2;
}

FrameReport HostDecoder::Decompress(std::span<const uint8_t> frame, bool repeat) {
    // Taken before the message, so that only lines added by this frame are read afterwards.
    const uintmax_t lines = BadFramesSize();
    // Profile is coded in key frames only; the partitions of the frames after one follow it.
    const bool repeatRequest =
        frame.size() < 3 || (frame[0] == 0 && frame[1] == 0 && frame[2] == 0);
    // Bits 1 and 2 of the second byte: 0x04 gives profile 2.
    if (!repeatRequest && (frame[0] & 0x80) == 0) profile_ = (frame[1] >> 1) & 3;
    const bool drawn = DecompressMessage(frame, 0);
    // A repeat counts only after a real picture; before that, whatever the driver drew is not kept
    // and HavePicture stays false. When nothing is drawn, picture_ still holds the previous
    // picture for the frame loop to write again.
    if (drawn && (repeat ? havePicture_ : true)) {
        std::memcpy(picture_.data(), buffer_.data(), buffer_.size());
        havePicture_ = true;
    }
    FrameReport report;
    report.drawn = drawn;
    // The driver logs every first partition whose reader ends beyond the frame's size, which
    // includes every whole single-partition inter frame: see FirstPartitionRanOut.
    uint32_t position = 0;
    report.dataRanOut = BadFramesSize() > lines && LastBadFramePosition(lines, position) &&
                        FirstPartitionRanOut(frame, profile_, position);
    return report;
}

bool HostDecoder::DecompressMessage(std::span<const uint8_t> frame, DWORD flags) {
    // The message takes a writable pointer, so the driver gets a copy and the caller's file bytes
    // cannot change.
    copy_.assign(frame.begin(), frame.end());
    BITMAPINFOHEADER input = input_;
    input.biSizeImage = static_cast<DWORD>(std::min<size_t>(frame.size(), INT32_MAX));
    ICDECOMPRESS record{};
    record.dwFlags = flags;
    record.lpbiInput = &input;
    record.lpInput = copy_.empty() ? nullptr : copy_.data();
    record.lpbiOutput = &output_.header;
    record.lpOutput = buffer_.data();
    // The pattern has to be restored for every message: if the last picture were left in place, a
    // frame that redraws it unchanged would look refused.
    std::memcpy(buffer_.data(), canary_.data(), buffer_.size());
    (void)Send(id_, ICM_DECOMPRESS, &record, reinterpret_cast<void*>(sizeof(record)));
    return std::memcmp(buffer_.data(), canary_.data(), buffer_.size()) != 0;
}

}  // namespace kz9tool
