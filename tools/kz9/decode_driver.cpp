// kz9 decode the way a host decodes: every frame goes through the driver's message interface
// (open, query, begin, one decompress message per frame into a host buffer that is kept from
// frame to frame, end, close), with the codec's decoder settings in a private registry store so
// that the user's own settings do not change the output. The decompress message answers 0
// whatever the decoder made of the frame, so a refused frame is recognised as a host would
// see it: nothing was drawn into the buffer.

#include "decode_driver.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include "commands.h"
#include "decoder/decoder_instance.h"
#include "driver/decoder_registry.h"
#include "driver/driver_proc.h"
#include "driver/kz9_decoder.h"
#include "driver/load_init.h"
#include "md5.h"
#include "platform/posix/registry_store.h"
#include "platform/registry.h"
#include "platform/vfw_types.h"
#include "settings/codec_settings.h"
#include "stream_reader.h"

#include <png.h>

namespace kz9tool {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

enum class Layout { kPlanarUFirst, kPlanarVFirst, kPacked, kRgb };

struct Format {
    std::string_view name;
    DWORD compression;
    WORD bits;
    std::array<DWORD, 3> masks;
    Layout layout;
};

constexpr std::array<Format, 8> kFormats = {{
    {"I420", kz9::MakeFourCC("I420"), 12, {}, Layout::kPlanarUFirst},
    {"YV12", kz9::MakeFourCC("YV12"), 12, {}, Layout::kPlanarVFirst},
    {"YUY2", kz9::MakeFourCC("YUY2"), 16, {}, Layout::kPacked},
    {"UYVY", kz9::MakeFourCC("UYVY"), 16, {}, Layout::kPacked},
    {"RGB24", BI_RGB, 24, {}, Layout::kRgb},
    {"RGB32", BI_RGB, 32, {}, Layout::kRgb},
    {"RGB555", BI_RGB, 16, {}, Layout::kRgb},
    {"RGB565", BI_BITFIELDS, 16, {0xF800, 0x7E0, 0x1F}, Layout::kRgb},
}};
constexpr const Format& kI420 = kFormats[0];
constexpr const Format& kRgb24 = kFormats[4];

bool IsPlanar(const Format& f) {
    return f.layout == Layout::kPlanarUFirst || f.layout == Layout::kPlanarVFirst;
}

struct Options {
    std::string input;
    std::string output;
    const Format* format = &kI420;
    int level = 6;
    bool deinterlace = false;
    int blackClamp = 0;
    int whiteClamp = 0;
    bool topDown = false;
    bool md5 = false;
    int width = 0;  // 0: from the first key frame
    int height = 0;
    bool pngAll = false;
    std::set<size_t> pngFrames;
    std::string pngPrefix;

    [[nodiscard]] bool Png() const { return pngAll || !pngFrames.empty(); }
};

bool EndsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool ParseInt(std::string_view text, int& value) {
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && p == end;
}

bool ParseSize(std::string_view text, int& width, int& height) {
    const size_t x = text.find('x');
    return x != std::string_view::npos && ParseInt(text.substr(0, x), width) &&
           ParseInt(text.substr(x + 1), height) && width > 0 && height > 0 && width <= 16384 &&
           height <= 16384;
}

bool ParseFrameList(std::string_view text, Options& o) {
    if (text == "all") {
        o.pngAll = true;
        return true;
    }
    while (!text.empty()) {
        const size_t comma = text.find(',');
        int n = 0;
        if (!ParseInt(text.substr(0, comma), n) || n < 0) return false;
        o.pngFrames.insert(static_cast<size_t>(n));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return !o.pngFrames.empty();
}

bool Fail(const char* message, std::string_view what) {
    std::fprintf(stderr, "kz9 decode: %s '%.*s'\n", message, static_cast<int>(what.size()),
                 what.data());
    return false;
}

bool ParseArguments(std::span<const std::string_view> args, Options& o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const bool hasValue = i + 1 < args.size();
        const auto takesValue = [&](std::initializer_list<std::string_view> names) {
            return std::find(names.begin(), names.end(), a) != names.end();
        };
        if (takesValue({"-o", "--output", "--format", "--pp", "--black", "--white", "--size",
                        "--png", "--png-prefix"})) {
            if (!hasValue) return Fail("missing the value of", a);
            const std::string_view v = args[++i];
            if (a == "-o" || a == "--output") {
                o.output = std::string(v);
            } else if (a == "--format") {
                const auto f = std::find_if(kFormats.begin(), kFormats.end(),
                                            [&](const Format& x) { return x.name == v; });
                if (f == kFormats.end()) return Fail("unknown output format", v);
                o.format = &*f;
            } else if (a == "--pp") {
                if (!ParseInt(v, o.level) || o.level < 0 || o.level > 299) {
                    return Fail("post-processing level must be 0..299, not", v);
                }
            } else if (a == "--black") {
                if (!ParseInt(v, o.blackClamp) || o.blackClamp < 0 || o.blackClamp > 255)
                    return Fail("black clamp must be 0..255, not", v);
            } else if (a == "--white") {
                if (!ParseInt(v, o.whiteClamp) || o.whiteClamp < 0 || o.whiteClamp > 255)
                    return Fail("white clamp must be 0..255, not", v);
            } else if (a == "--size") {
                if (!ParseSize(v, o.width, o.height)) return Fail("size must be WxH, not", v);
            } else if (a == "--png") {
                if (!ParseFrameList(v, o)) return Fail("frames must be 'all' or N[,N...], not", v);
            } else {
                o.pngPrefix = std::string(v);
            }
        } else if (a == "--deinterlace") {
            o.deinterlace = true;
        } else if (a == "--top-down") {
            o.topDown = true;
        } else if (a == "--md5") {
            o.md5 = true;
        } else if (a == "-h" || a == "--help") {
            return false;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            return Fail("unknown option", a);
        } else if (o.input.empty()) {
            o.input = std::string(a);
        } else {
            return Fail("more than one input, also", a);
        }
    }
    if (o.input.empty() || (o.output.empty() && !o.Png())) {
        std::fprintf(stderr, "kz9 decode: an input and -o OUTPUT or --png FRAMES are required\n");
        return false;
    }
    if (o.Png() && o.pngPrefix.empty()) {
        std::fprintf(stderr, "kz9 decode: --png needs --png-prefix PATH\n");
        return false;
    }
    if (o.md5 && o.output.empty()) {
        std::fprintf(stderr, "kz9 decode: --md5 needs -o OUTPUT\n");
        return false;
    }
    if (EndsWith(o.output, ".y4m") && !IsPlanar(*o.format)) {
        std::fprintf(stderr, "kz9 decode: %s: Y4M output needs --format I420 or YV12\n",
                     o.output.c_str());
        return false;
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return false;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    return std::ferror(f.get()) == 0;
}

// The decoder's own rule: an empty frame, or one whose first bytes (up to three) are all zero,
// asks for the last picture again.
bool IsRepeatFrame(std::span<const uint8_t> frame) {
    const size_t n = std::min<size_t>(frame.size(), 3);
    return std::all_of(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(n),
                       [](uint8_t b) { return b == 0; });
}

// The driver's entry as the exported DriverProc runs it.
LRESULT Send(DWORD_PTR id, UINT message, const void* p1 = nullptr, const void* p2 = nullptr) {
    kz9::EnsureLibraryInitialised();
    return kz9::DispatchDriverMessage(id, nullptr, message, reinterpret_cast<LPARAM>(p1),
                                      reinterpret_cast<LPARAM>(p2));
}

// A registry store of the process's own, removed at the end.
class PrivateRegistry {
  public:
    PrivateRegistry() {
        std::error_code ec;
        const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
        path_ = (ec ? std::filesystem::path("/tmp") : dir) /
                ("kz9-decode-" + std::to_string(::getpid()) + ".registry");
        std::filesystem::remove(path_, ec);
        ::setenv("KZ9_REGISTRY", path_.c_str(), 1);
    }
    ~PrivateRegistry() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
        std::filesystem::remove(kz9::RegistryStoreLockPath(path_.string()), ec);
    }
    PrivateRegistry(const PrivateRegistry&) = delete;
    PrivateRegistry& operator=(const PrivateRegistry&) = delete;

    [[nodiscard]] bool Set(const char* name, int value) {
        kz9::RegistryKey key = kz9::RegistryKey::Create(kz9::kRegistryKeyKZ90);
        return key.IsOpen() &&
               key.SetString(name, std::to_string(value)) == kz9::RegistryStatus::ok;
    }

  private:
    std::filesystem::path path_;
};

// The size a host learns from its container: the display size of the first frame that
// decodes (a framed file has no header of its own).
bool ProbeSize(const std::vector<uint8_t>& file, const StreamFrames& stream, int& width,
               int& height) {
    kz9::EnsureLibraryInitialised();
    std::unique_ptr<kz9::DecoderObject, void (*)(kz9::DecoderObject*)> probe(
        kz9::CreateKz9Decoder(nullptr), kz9::DestroyDecoderObject);
    kz9::Kz9Decoder* decoder = kz9::AsKz9Decoder(probe.get());
    if (decoder == nullptr || decoder->instance == nullptr) return false;
    std::vector<uint8_t> copy;
    for (const FrameRef& ref : stream.frames) {
        if (ref.size < 3) continue;
        copy.assign(file.begin() + static_cast<ptrdiff_t>(ref.offset),
                    file.begin() + static_cast<ptrdiff_t>(ref.offset + ref.size));
        (void)kz9::SetDecoderData(probe.get(), copy.data());
        probe->inputSize = static_cast<int32_t>(std::min<size_t>(ref.size, INT32_MAX));
        if (kz9::DecodeWithObject(probe.get(), nullptr) != 0) continue;
        const kz9::DecoderInstance& d = *decoder->instance;
        width = d.displayWidth > 0 ? d.displayWidth : d.width;
        height = d.displayHeight > 0 ? d.displayHeight : d.height;
        return width > 0 && height > 0;
    }
    return false;
}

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
    out.header.biBitCount = f.bits;
    out.header.biCompression = f.compression;
    out.masks = f.masks;
    return out;
}

// Byte sizes of one picture in a host buffer. Odd sizes get whole chroma samples: the planes
// are rounded up.
struct BufferGeometry {
    size_t rowBytes = 0;    // packed and RGB layouts; RGB rows padded to 4 bytes
    size_t pixelBytes = 0;  // of a row's pixels, without the padding
    size_t lumaBytes = 0;   // planar layouts
    size_t chromaBytes = 0;
    size_t total = 0;
};

BufferGeometry GeometryOf(const Format& f, int width, int height) {
    BufferGeometry g;
    const auto w = static_cast<size_t>(width);
    const auto h = static_cast<size_t>(height);
    if (IsPlanar(f)) {
        g.lumaBytes = w * h;
        g.chromaBytes = ((w + 1) / 2) * ((h + 1) / 2);
        g.total = g.lumaBytes + 2 * g.chromaBytes;
        return g;
    }
    g.pixelBytes = static_cast<size_t>(f.bits / 8) * w;
    g.rowBytes = f.layout == Layout::kRgb ? (g.pixelBytes + 3) / 4 * 4 : g.pixelBytes;
    g.total = g.rowBytes * h;
    return g;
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
    HostDecoder(const Format& format, int width, int height, bool topDown)
        : output_(MakeOutputHeader(format, width, height, topDown)),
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

    // Open, query and begin; the error text when the driver refuses.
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
        return nullptr;
    }

    // One decompress message; true when it drew into the buffer. The last picture drawn by a
    // frame that is not a repeat request, and every picture after it, become picture(): a
    // repeat before any picture has nothing of the stream's to show.
    [[nodiscard]] bool Decompress(std::span<const uint8_t> frame, bool repeat) {
        copy_.assign(frame.begin(), frame.end());
        BITMAPINFOHEADER input = input_;
        input.biSizeImage = static_cast<DWORD>(std::min<size_t>(frame.size(), INT32_MAX));
        ICDECOMPRESS record{};
        record.lpbiInput = &input;
        record.lpInput = copy_.empty() ? nullptr : copy_.data();
        record.lpbiOutput = &output_.header;
        record.lpOutput = buffer_.data();
        std::memcpy(buffer_.data(), canary_.data(), buffer_.size());
        (void)Send(id_, ICM_DECOMPRESS, &record, reinterpret_cast<void*>(sizeof(record)));
        const bool drawn = std::memcmp(buffer_.data(), canary_.data(), buffer_.size()) != 0;
        if (drawn && (repeat ? havePicture_ : true)) {
            std::memcpy(picture_.data(), buffer_.data(), buffer_.size());
            havePicture_ = true;
        }
        return drawn;
    }

    [[nodiscard]] bool HavePicture() const { return havePicture_; }
    [[nodiscard]] std::span<const uint8_t> picture() const { return picture_; }
    [[nodiscard]] const BufferGeometry& geometry() const { return geometry_; }

  private:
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

// Writes pictures to the output file: the host buffer as it is, or Y4M frames with the
// chroma planes in Y4M's order (U before V).
class PictureWriter {
  public:
    PictureWriter(std::string path, const Format& format, bool y4m)
        : path_(std::move(path)),
          swapChroma_(y4m && format.layout == Layout::kPlanarVFirst),
          y4m_(y4m) {}

    [[nodiscard]] bool Open(int width, int height) {
        out_.reset(std::fopen(path_.c_str(), "wb"));
        if (!out_) return false;
        if (y4m_) {
            std::fprintf(out_.get(), "YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420jpeg\n", width, height);
        }
        return true;
    }

    // The picture's bytes as written also go into md5, when given.
    [[nodiscard]] bool Write(std::span<const uint8_t> picture, const BufferGeometry& g, Md5* md5) {
        if (y4m_ && std::fputs("FRAME\n", out_.get()) < 0) return false;
        std::array<std::span<const uint8_t>, 3> pieces = {picture, {}, {}};
        if (swapChroma_) {
            pieces[0] = picture.first(g.lumaBytes);
            pieces[1] = picture.subspan(g.lumaBytes + g.chromaBytes, g.chromaBytes);
            pieces[2] = picture.subspan(g.lumaBytes, g.chromaBytes);
        }
        for (std::span<const uint8_t> piece : pieces) {
            if (std::fwrite(piece.data(), 1, piece.size(), out_.get()) != piece.size()) {
                return false;
            }
            if (md5 != nullptr) md5->Update(piece);
        }
        return true;
    }

    [[nodiscard]] bool Finish() { return std::fflush(out_.get()) == 0; }
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
    File out_;
    bool swapChroma_;
    bool y4m_;
};

std::string PngName(const std::string& prefix, size_t frame) {
    char number[32];
    std::snprintf(number, sizeof number, "-%06zu.png", frame);
    return prefix + number;
}

// Writes a bottom-up 24-bit BGR picture with rows padded to 4 bytes as an RGB PNG.
bool WritePng(const std::string& path, std::span<const uint8_t> bgr, int width, int height) {
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    const size_t rowBytes = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    // libpng reports errors by a long jump back here; nothing above owns resources that the
    // jump would skip but the file, which its owner closes.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int r = 0; r < height; ++r) {
        const uint8_t* line = bgr.data() + static_cast<size_t>(height - 1 - r) * rowBytes;
        for (int x = 0; x < width; ++x) {
            row[3 * static_cast<size_t>(x)] = line[3 * x + 2];
            row[3 * static_cast<size_t>(x) + 1] = line[3 * x + 1];
            row[3 * static_cast<size_t>(x) + 2] = line[3 * x];
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fflush(f.get()) == 0;
}

}  // namespace

void DriverDecodeUsage() {
    std::fprintf(
        stderr,
        "usage: kz9 decode INPUT [-o OUTPUT] [--format F] [--pp LEVEL] [--deinterlace]\n"
        "                  [--black N] [--white N] [--top-down] [--size WxH] [--md5]\n"
        "                  [--png FRAMES --png-prefix PATH]\n"
        "\n"
        "Decodes a KZ9 stream, an AVI file (the chunks of its video stream) or a framed file\n"
        "(per frame a 4-byte little-endian length, then the frame), through the driver's\n"
        "decompress messages as a host does: one picture per input frame, in a host buffer\n"
        "kept from frame to frame. The codec's decoder settings come from the options, never\n"
        "from the user's registry; load adaptation is off, so the output is reproducible.\n"
        "\n"
        "  -o OUTPUT       YUV4MPEG2 (C420jpeg) when OUTPUT ends in .y4m, for I420 and YV12\n"
        "                  only; otherwise (.yuv or any other name) the host buffers as the\n"
        "                  driver wrote them, one after another: YUV layouts top row first,\n"
        "                  RGB bottom-up unless --top-down, RGB rows padded to 4 bytes\n"
        "  --format F      I420 (default), YV12, YUY2, UYVY, RGB24, RGB32, RGB555, RGB565\n"
        "  --pp LEVEL      post-processing level, default 6; 0 off; above 100 and 200 draw\n"
        "                  the statistics and mode overlays (the statistics include\n"
        "                  timings, which differ from run to run)\n"
        "  --deinterlace   deinterlace interlaced streams\n"
        "  --black N, --white N\n"
        "                  luma clamps (a black clamp of 0 turns clamping off)\n"
        "  --size WxH      the picture size (default: the display size of the first frame)\n"
        "  --md5           print the MD5 of every written picture, one per line: of its raw\n"
        "                  I420 bytes for I420, otherwise of the picture's bytes as written\n"
        "                  to OUTPUT (without Y4M's FRAME line)\n"
        "  --png FRAMES    write 24-bit RGB PNG images of the listed frames ('all' or\n"
        "                  N[,N...], counted from 0) to PATH-NNNNNN.png\n"
        "\n"
        "Empty frames and frames starting with three zero bytes repeat the last picture.\n"
        "A frame that draws nothing was refused by the decoder: it is reported on stderr,\n"
        "the last picture is written again in its place, and decoding goes on. Frames before\n"
        "the first decoded picture write nothing and are reported.\n"
        "\n"
        "An AVI file whose video is of another codec is refused. A damaged chunk inside an AVI\n"
        "header list is reported and passed over: reading goes on after that list.\n"
        "\n"
        "Exit status: 0; 1 if any frame was refused or had no picture to show (also when no\n"
        "frame decodes at all); 2 on bad usage, a malformed input (the frames before the\n"
        "fault are still written) or any other error.\n");
}

int RunDriverDecode(std::span<const std::string_view> args) {
    Options o;
    if (!ParseArguments(args, o)) {
        DriverDecodeUsage();
        return kExitFailure;
    }
    std::vector<uint8_t> file;
    if (!ReadWholeFile(o.input, file)) {
        std::fprintf(stderr, "kz9 decode: %s: cannot read\n", o.input.c_str());
        return kExitFailure;
    }
    const StreamFrames stream = ReadStreamFrames(file);
    for (const std::string& note : stream.skipped) {
        std::fprintf(stderr, "kz9 decode: %s: %s\n", o.input.c_str(), note.c_str());
    }
    if (stream.foreign) {
        std::fprintf(stderr, "kz9 decode: %s: %s\n", o.input.c_str(), stream.error.c_str());
        return kExitFailure;
    }
    int width = o.width;
    int height = o.height;
    if (width == 0 && !ProbeSize(file, stream, width, height)) {
        std::fprintf(stderr,
                     "kz9 decode: %s: no frame decodes, so the picture size is unknown "
                     "(give --size WxH)\n",
                     o.input.c_str());
        if (!stream.error.empty()) {
            std::fprintf(stderr, "kz9 decode: %s: %s\n", o.input.c_str(), stream.error.c_str());
        }
        return stream.error.empty() ? kExitFrameErrors : kExitFailure;
    }

    PrivateRegistry registry;
    if (!registry.Set(kz9::kValuePostProcessingLevel, o.level) ||
        !registry.Set(kz9::kValueCpuFree, 0) ||
        !registry.Set(kz9::kValueDeinterlace, o.deinterlace ? 1 : 0) ||
        !registry.Set(kz9::kValueBlackClamp, o.blackClamp) ||
        !registry.Set(kz9::kValueWhiteClamp, o.whiteClamp) ||
        !registry.Set(kz9::kValueWhiteDots, 0) ||
        !registry.Set(kz9::kValueSimulatedLossPercentage, 0)) {
        std::fprintf(stderr, "kz9 decode: cannot write the decoder settings\n");
        return kExitFailure;
    }

    std::optional<HostDecoder> host;
    std::optional<HostDecoder> rgb;
    if (!o.output.empty()) host.emplace(*o.format, width, height, o.topDown);
    if (o.Png()) rgb.emplace(kRgb24, width, height, false);
    for (std::optional<HostDecoder>* d : {&host, &rgb}) {
        if (!d->has_value()) continue;
        if (const char* error = (*d)->Start(); error != nullptr) {
            std::fprintf(stderr, "kz9 decode: %dx%d: %s\n", width, height, error);
            return kExitFailure;
        }
    }
    // Refusals are judged by the decoder whose pictures are written to OUTPUT, or else by the
    // one that draws the PNG images.
    HostDecoder& judge = host ? *host : *rgb;

    std::optional<PictureWriter> writer;
    if (host) {
        writer.emplace(o.output, *o.format, EndsWith(o.output, ".y4m"));
        if (!writer->Open(width, height)) {
            std::fprintf(stderr, "kz9 decode: %s: cannot open for writing\n", o.output.c_str());
            return kExitFailure;
        }
    }
    bool frameErrors = false;
    for (size_t n = 0; n < stream.frames.size(); ++n) {
        const FrameRef& ref = stream.frames[n];
        const std::span<const uint8_t> frame(file.data() + ref.offset, ref.size);
        const bool repeat = IsRepeatFrame(frame);
        const bool drawn = judge.Decompress(frame, repeat);
        if (rgb && &judge != &*rgb) (void)rgb->Decompress(frame, repeat);
        if (!drawn && !repeat) {
            frameErrors = true;
            std::fprintf(stderr, "kz9 decode: %s: frame %zu: refused (offset %zu, %zu bytes)%s\n",
                         o.input.c_str(), n, ref.offset, ref.size,
                         judge.HavePicture() ? "; the last picture is repeated" : "");
        } else if (!judge.HavePicture()) {
            frameErrors = true;
            std::fprintf(stderr,
                         "kz9 decode: %s: frame %zu: no picture decoded yet, nothing written "
                         "(offset %zu)\n",
                         o.input.c_str(), n, ref.offset);
        }
        if (!judge.HavePicture()) continue;
        if (writer) {
            std::optional<Md5> md5;
            if (o.md5) md5.emplace();
            if (!writer->Write(host->picture(), host->geometry(), md5 ? &*md5 : nullptr)) {
                std::fprintf(stderr, "kz9 decode: %s: write error\n", o.output.c_str());
                return kExitFailure;
            }
            if (md5) std::printf("%s\n", HexDigest(md5->Finish()).c_str());
        }
        if (rgb && rgb->HavePicture() && (o.pngAll || o.pngFrames.contains(n))) {
            const std::string name = PngName(o.pngPrefix, n);
            if (!WritePng(name, rgb->picture(), width, height)) {
                std::fprintf(stderr, "kz9 decode: %s: cannot write\n", name.c_str());
                return kExitFailure;
            }
        }
    }
    if (writer && !writer->Finish()) {
        std::fprintf(stderr, "kz9 decode: %s: write error\n", o.output.c_str());
        return kExitFailure;
    }
    if (!stream.error.empty()) {
        std::fprintf(stderr, "kz9 decode: %s: %s\n", o.input.c_str(), stream.error.c_str());
        return kExitFailure;
    }
    return frameErrors ? kExitFrameErrors : kExitOk;
}

}  // namespace kz9tool
