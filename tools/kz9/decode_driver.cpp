// kz9 decode --via-driver, the way a host decodes: every frame goes through the driver's
// message interface (open, query, begin, one decompress message per frame into a host buffer
// that is kept from frame to frame, end, close). The settings travel as a host sends them, in
// state option blobs once the first (empty, hurried) decompress has made the decoder object.
// Open still reads the registry, whose white dots and simulated loss have no other door: it gets
// an empty store of its own. The decompress message answers 0 whatever the decoder made of the
// frame, so a refused frame is recognised as a host would see it: nothing was drawn into the
// buffer; a frame whose data ran out is known by the line the driver appends to
// "badframes.stt" in the current folder, which is a scratch folder for the run.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "decode.h"
#include "decode_common.h"
#include "driver/driver_proc.h"
#include "driver/load_init.h"
#include "platform/vfw_types.h"

namespace kz9tool {
namespace {

namespace fs = std::filesystem;

// The driver's entry as the exported DriverProc runs it.
LRESULT Send(DWORD_PTR id, UINT message, const void* p1 = nullptr, const void* p2 = nullptr) {
    kz9::EnsureLibraryInitialised();
    return kz9::DispatchDriverMessage(id, nullptr, message, reinterpret_cast<LPARAM>(p1),
                                      reinterpret_cast<LPARAM>(p2));
}

// The decoder options of the state option blobs.
constexpr int32_t kOptionPostProcessingLevel = 0;
constexpr int32_t kOptionBlackClamp = 5;
constexpr int32_t kOptionWhiteClamp = 6;
constexpr int32_t kOptionDeinterlace = 8;
constexpr int32_t kOptionAddNoise = 9;
constexpr uint32_t kOptionBlobKind = 0;
constexpr size_t kOptionBlobBytes = 16;

constexpr const char* kBadFramesFile = "badframes.stt";

struct OutputHeader {
    BITMAPINFOHEADER header{};
    std::array<DWORD, 3> masks{};
};

OutputHeader MakeOutputHeader(const Format& f, int width, int height, bool topDown) {
    OutputHeader out;
    out.header.biSize = sizeof(BITMAPINFOHEADER);
    out.header.biWidth = width;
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
            out.header.biCompression = BI_BITFIELDS;
            out.masks = {0xF800, 0x7E0, 0x1F};
            break;
        default:
            out.header.biCompression = BI_RGB;
            break;
    }
    return out;
}

void Put32(std::array<uint8_t, kOptionBlobBytes>& blob, size_t at, uint32_t value) {
    for (size_t b = 0; b < 4; ++b) blob[at + b] = static_cast<uint8_t>(value >> (8 * b));
}

[[nodiscard]] uintmax_t BadFramesSize() {
    std::error_code ec;
    const uintmax_t size = fs::file_size(kBadFramesFile, ec);
    return ec ? 0 : size;
}

// What the buffer holds before every decompress: pseudo-random bytes, which no decoded picture
// plausibly equals in full, so that any difference afterwards means the frame was drawn. The
// padding at the end of RGB rows, which converters leave alone, is zero, so that written
// output does not carry the pattern.
std::vector<uint8_t> MakeCanary(const BufferGeometry& g) {
    std::vector<uint8_t> canary(g.total);
    uint32_t state = 0x2545F491u;
    for (uint8_t& b : canary) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<uint8_t>(state >> 24);
    }
    if (g.rowBytes > g.pixelBytes) {
        for (size_t row = 0; row + g.rowBytes <= canary.size(); row += g.rowBytes) {
            std::fill(canary.begin() + static_cast<ptrdiff_t>(row + g.pixelBytes),
                      canary.begin() + static_cast<ptrdiff_t>(row + g.rowBytes), uint8_t{0});
        }
    }
    return canary;
}

// One decompressing instance of the driver with its host buffer.
class HostDecoder {
  public:
    HostDecoder(const Options& o, const Format& format, int width, int height, bool topDown)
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
    ~HostDecoder() {
        if (id_ == 0) return;
        (void)Send(id_, ICM_DECOMPRESS_END);
        (void)Send(id_, DRV_CLOSE);
    }
    HostDecoder(const HostDecoder&) = delete;
    HostDecoder& operator=(const HostDecoder&) = delete;

    // Open, query, begin, make the decoder object and send it the settings; the error text
    // when the driver refuses.
    [[nodiscard]] const char* Start() {
        ICOPEN open{};
        open.dwSize = sizeof(open);
        open.fccType = ICTYPE_VIDEO;
        open.fccHandler = kz9::kFourCCKZ90;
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
            std::array<uint8_t, kOptionBlobBytes> blob{};
            Put32(blob, 0, kz9::kFourCCKZ90);
            Put32(blob, 4, kOptionBlobKind);
            Put32(blob, 8, static_cast<uint32_t>(code));
            Put32(blob, 12, static_cast<uint32_t>(value));
            if (Send(id_, ICM_SETSTATE, blob.data(), reinterpret_cast<void*>(blob.size())) !=
                static_cast<LRESULT>(blob.size())) {
                return "the driver refuses the decoder settings";
            }
        }
        return nullptr;
    }

    // One frame's decompress message. The last picture drawn by a frame that is not a repeat
    // request, and every picture after it, become picture(): a repeat before any picture has
    // nothing of the stream's to show.
    [[nodiscard]] FrameReport Decompress(std::span<const uint8_t> frame, bool repeat) {
        const uintmax_t lines = BadFramesSize();
        const bool drawn = DecompressMessage(frame, 0);
        if (drawn && (repeat ? havePicture_ : true)) {
            std::memcpy(picture_.data(), buffer_.data(), buffer_.size());
            havePicture_ = true;
        }
        FrameReport report;
        report.drawn = drawn;
        report.dataRanOut = BadFramesSize() > lines;
        return report;
    }

    [[nodiscard]] bool HavePicture() const { return havePicture_; }
    [[nodiscard]] int pictureWidth() const { return input_.biWidth; }
    [[nodiscard]] int pictureHeight() const { return input_.biHeight; }
    [[nodiscard]] std::span<const uint8_t> picture() const { return picture_; }
    [[nodiscard]] const BufferGeometry& geometry() const { return geometry_; }

  private:
    // One decompress message; true when it drew into the buffer.
    [[nodiscard]] bool DecompressMessage(std::span<const uint8_t> frame, DWORD flags) {
        copy_.assign(frame.begin(), frame.end());
        BITMAPINFOHEADER input = input_;
        input.biSizeImage = static_cast<DWORD>(std::min<size_t>(frame.size(), INT32_MAX));
        ICDECOMPRESS record{};
        record.dwFlags = flags;
        record.lpbiInput = &input;
        record.lpInput = copy_.empty() ? nullptr : copy_.data();
        record.lpbiOutput = &output_.header;
        record.lpOutput = buffer_.data();
        std::memcpy(buffer_.data(), canary_.data(), buffer_.size());
        (void)Send(id_, ICM_DECOMPRESS, &record, reinterpret_cast<void*>(sizeof(record)));
        return std::memcmp(buffer_.data(), canary_.data(), buffer_.size()) != 0;
    }

    const Options& options_;
    BITMAPINFOHEADER input_{};
    OutputHeader output_;
    BufferGeometry geometry_;
    std::vector<uint8_t> canary_;
    std::vector<uint8_t> buffer_;   // the host buffer the driver draws into
    std::vector<uint8_t> picture_;  // the last picture drawn
    std::vector<uint8_t> copy_;
    DWORD_PTR id_ = 0;
    bool havePicture_ = false;
};

// The run's own registry store (empty: open finds the defaults) and current folder, removed at
// the end.
class Scratch {
  public:
    Scratch() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string pattern = (base / "kz9-decode-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        dir_ = pattern;
        previous_ = fs::current_path(ec);
        if (ec) {
            fs::remove_all(dir_, ec);
            dir_.clear();
            return;
        }
        ::setenv("KZ9_REGISTRY", (dir_ / "registry").c_str(), 1);
        fs::current_path(dir_, ec);
        if (ec) {
            fs::remove_all(dir_, ec);
            dir_.clear();
        }
    }
    ~Scratch() {
        if (dir_.empty()) return;
        std::error_code ec;
        fs::current_path(previous_, ec);
        fs::remove_all(dir_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    [[nodiscard]] bool Ready() const { return !dir_.empty(); }

  private:
    fs::path dir_;
    fs::path previous_;
};

std::string Absolute(const std::string& path) {
    if (path.empty()) return path;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute.string();
}

}  // namespace

int RunDriverDecode(const Options& options, const std::vector<uint8_t>& file,
                    const StreamFrames& stream, int width, int height) {
    // The paths are the user's, from the folder the run started in.
    Options o = options;
    o.output = Absolute(o.output);
    o.pngPrefix = Absolute(o.pngPrefix);
    const Scratch scratch;
    if (!scratch.Ready()) {
        std::fprintf(stderr, "kz9 decode: cannot make a scratch folder for the driver\n");
        return kExitFailure;
    }
    // Destroyed before the scratch folder goes, so that they close their instances in it.
    std::optional<HostDecoder> host;
    std::optional<HostDecoder> rgb;
    if (!o.output.empty()) host.emplace(o, *o.format, width, height, o.topDown);
    if (o.Png()) rgb.emplace(o, kRgb24, width, height, false);
    return DecodeFrames(o, file, stream, width, height, host, rgb);
}

}  // namespace kz9tool
