// kz9 decode the way a host decodes: every frame goes through the driver's message interface
// (open, query, begin, one decompress message per frame into a host buffer that is kept from
// frame to frame, end, close), with the codec's decoder settings in a private registry store so
// that the user's own settings do not change the output.

#include "decode_driver.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "commands.h"
#include "decoder/decoder_instance.h"
#include "decoder/kz9_decoder.h"
#include "driver/decoder_registry.h"
#include "driver/driver_proc.h"
#include "driver/load_init.h"
#include "md5.h"
#include "platform/registry.h"
#include "platform/vfw_types.h"
#include "settings/codec_settings.h"
#include "stream_reader.h"

#ifdef KZ9_HAVE_PNG
#include <png.h>
#endif

namespace kz9tool {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct Format {
    std::string_view name;
    DWORD compression;
    WORD bits;
    std::array<DWORD, 3> masks;
    bool rgb;
};

constexpr std::array<Format, 8> kFormats = {{
    {"I420", kz9::MakeFourCC("I420"), 12, {}, false},
    {"YV12", kz9::MakeFourCC("YV12"), 12, {}, false},
    {"YUY2", kz9::MakeFourCC("YUY2"), 16, {}, false},
    {"UYVY", kz9::MakeFourCC("UYVY"), 16, {}, false},
    {"RGB24", BI_RGB, 24, {}, true},
    {"RGB32", BI_RGB, 32, {}, true},
    {"RGB555", BI_RGB, 16, {}, true},
    {"RGB565", BI_BITFIELDS, 16, {0xF800, 0x7E0, 0x1F}, true},
}};

struct Options {
    std::string input;
    std::string output;
    const Format* format = &kFormats[0];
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
    const bool png = o.pngAll || !o.pngFrames.empty();
    if (o.input.empty() || (o.output.empty() && !png)) {
        std::fprintf(stderr, "kz9 decode: an input and -o OUTPUT or --png FRAMES are required\n");
        return false;
    }
    if (png && o.pngPrefix.empty()) {
        std::fprintf(stderr, "kz9 decode: --png needs --png-prefix PATH\n");
        return false;
    }
#ifndef KZ9_HAVE_PNG
    if (png) {
        std::fprintf(stderr, "kz9 decode: this build cannot write PNG images\n");
        return false;
    }
#endif
    if (EndsWith(o.output, ".y4m") && o.format->compression != kFormats[0].compression) {
        std::fprintf(stderr, "kz9 decode: %s: Y4M output needs --format I420\n", o.output.c_str());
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

size_t ImageBytes(const Format& f, int width, int height) {
    // Odd sizes get whole chroma samples: the planes are rounded up.
    if (f.bits == 12) {
        return static_cast<size_t>(width) * height +
               2 * static_cast<size_t>((width + 1) / 2) * static_cast<size_t>((height + 1) / 2);
    }
    size_t row = static_cast<size_t>(f.bits / 8) * width;
    if (f.rgb) row = (row + 3) / 4 * 4;
    return row * height;
}

// Black in the layout, what the host's buffer shows before the first picture.
void FillBlack(const Format& f, int width, int height, std::vector<uint8_t>& buffer) {
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    if (f.rgb) return;
    if (f.bits == 12) {
        const size_t luma = static_cast<size_t>(width) * height;
        std::fill(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(luma), uint8_t{16});
        std::fill(buffer.begin() + static_cast<ptrdiff_t>(luma), buffer.end(), uint8_t{128});
        return;
    }
    const bool lumaFirst = f.compression == kFormats[2].compression;  // YUY2
    for (size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = (i % 2 == 0) == lumaFirst ? 16 : 128;
    }
}

// One decompressing instance of the driver with its host buffer.
class HostDecoder {
  public:
    HostDecoder(const Format& format, int width, int height, bool topDown)
        : output_(MakeOutputHeader(format, width, height, topDown)),
          buffer_(ImageBytes(format, width, height)) {
        input_.biSize = sizeof(BITMAPINFOHEADER);
        input_.biWidth = width;
        input_.biHeight = height;
        input_.biPlanes = 1;
        input_.biBitCount = 24;
        input_.biCompression = kz9::kFourCCKZ90;
        FillBlack(format, width, height, buffer_);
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

    // The decompress message; a refused frame leaves the previous picture, as a host sees it.
    void Decompress(std::span<const uint8_t> frame) {
        copy_.assign(frame.begin(), frame.end());
        BITMAPINFOHEADER input = input_;
        input.biSizeImage = static_cast<DWORD>(std::min<size_t>(frame.size(), INT32_MAX));
        ICDECOMPRESS record{};
        record.lpbiInput = &input;
        record.lpInput = copy_.empty() ? nullptr : copy_.data();
        record.lpbiOutput = &output_.header;
        record.lpOutput = buffer_.data();
        (void)Send(id_, ICM_DECOMPRESS, &record, reinterpret_cast<void*>(sizeof(record)));
    }

    [[nodiscard]] const std::vector<uint8_t>& picture() const { return buffer_; }

  private:
    BITMAPINFOHEADER input_{};
    OutputHeader output_;
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> copy_;
    DWORD_PTR id_ = 0;
};

#ifdef KZ9_HAVE_PNG
// Writes a bottom-up 24-bit BGR picture with rows padded to 4 bytes as an RGB PNG.
bool WritePng(const std::string& path, const std::vector<uint8_t>& bgr, int width, int height) {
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
#endif

std::string PngName(const std::string& prefix, size_t frame) {
    char number[32];
    std::snprintf(number, sizeof number, "-%06zu.png", frame);
    return prefix + number;
}

}  // namespace

void DriverDecodeUsage() {
    std::fprintf(
        stderr,
        "usage: kz9 decode INPUT [-o OUTPUT] [--format F] [--pp LEVEL] [--deinterlace]\n"
        "                  [--black N] [--white N] [--top-down] [--size WxH] [--md5]\n"
        "                  [--png FRAMES --png-prefix PATH]\n"
        "\n"
        "Decodes a KZ9 stream, an AVI file (its '00dc' chunks) or a framed file (per frame a\n"
        "4-byte little-endian length, then the frame), through the driver's decompress\n"
        "messages as a host does: one picture per input frame, in a host buffer kept from\n"
        "frame to frame, so that repeated and refused frames show the previous picture.\n"
        "The codec's decoder settings come from the options, never from the user's registry;\n"
        "load adaptation is off, so the output is reproducible.\n"
        "\n"
        "  -o OUTPUT       YUV4MPEG2 when OUTPUT ends in .y4m (I420 only); otherwise the\n"
        "                  host buffers as the driver wrote them, one after another (RGB\n"
        "                  bottom-up unless --top-down, rows padded to 4 bytes)\n"
        "  --format F      I420 (default), YV12, YUY2, UYVY, RGB24, RGB32, RGB555, RGB565\n"
        "  --pp LEVEL      post-processing level, default 6; 0 off; above 100 and 200 draw\n"
        "                  the statistics and mode overlays\n"
        "  --deinterlace   deinterlace interlaced streams\n"
        "  --black N, --white N\n"
        "                  luma clamps (a black clamp of 0 turns clamping off)\n"
        "  --size WxH      the picture size (default: the display size of the first frame)\n"
        "  --md5           print the MD5 of every written picture, one per line\n"
        "  --png FRAMES    write 24-bit RGB PNG images of the listed frames ('all' or\n"
        "                  N[,N...], counted from 0) to PATH-NNNNNN.png\n"
        "\n"
        "Exit status: 0; 1 if the input has no decodable frame; 2 on bad usage, a malformed\n"
        "input (the frames before the fault are still written) or any other error.\n");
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
    int width = o.width;
    int height = o.height;
    if (width == 0 && !ProbeSize(file, stream, width, height)) {
        std::fprintf(stderr,
                     "kz9 decode: %s: no frame decodes, so the picture size is unknown "
                     "(give --size WxH)\n",
                     o.input.c_str());
        return stream.error.empty() ? kExitFrameErrors : kExitFailure;
    }

    PrivateRegistry registry;
    if (!registry.Set(kz9::kValuePostProcessingLevel, o.level) ||
        !registry.Set(kz9::kValueCpuFree, 0) ||
        !registry.Set(kz9::kValueDeinterlace, o.deinterlace ? 1 : 0) ||
        !registry.Set(kz9::kValueBlackClamp, o.blackClamp) ||
        !registry.Set(kz9::kValueWhiteClamp, o.whiteClamp)) {
        std::fprintf(stderr, "kz9 decode: cannot write the decoder settings\n");
        return kExitFailure;
    }

    const bool png = o.pngAll || !o.pngFrames.empty();
    std::optional<HostDecoder> host;
    std::optional<HostDecoder> rgb;
    if (!o.output.empty()) host.emplace(*o.format, width, height, o.topDown);
    if (png) rgb.emplace(kFormats[4], width, height, false);
    for (std::optional<HostDecoder>* d : {&host, &rgb}) {
        if (!d->has_value()) continue;
        if (const char* error = (*d)->Start(); error != nullptr) {
            std::fprintf(stderr, "kz9 decode: %dx%d: %s\n", width, height, error);
            return kExitFailure;
        }
    }

    File out;
    const bool y4m = EndsWith(o.output, ".y4m");
    if (host) {
        out.reset(std::fopen(o.output.c_str(), "wb"));
        if (!out) {
            std::fprintf(stderr, "kz9 decode: %s: cannot open for writing\n", o.output.c_str());
            return kExitFailure;
        }
        if (y4m) {
            std::fprintf(out.get(), "YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420jpeg\n", width, height);
        }
    }
    for (size_t n = 0; n < stream.frames.size(); ++n) {
        const FrameRef& ref = stream.frames[n];
        const std::span<const uint8_t> frame(file.data() + ref.offset, ref.size);
        if (host) {
            host->Decompress(frame);
            const std::vector<uint8_t>& picture = host->picture();
            if (y4m) std::fputs("FRAME\n", out.get());
            if (std::fwrite(picture.data(), 1, picture.size(), out.get()) != picture.size()) {
                std::fprintf(stderr, "kz9 decode: %s: write error\n", o.output.c_str());
                return kExitFailure;
            }
            if (o.md5) std::printf("%s\n", Md5Hex(picture).c_str());
        }
        if (rgb) {
            rgb->Decompress(frame);
#ifdef KZ9_HAVE_PNG
            if (o.pngAll || o.pngFrames.count(n) != 0) {
                const std::string name = PngName(o.pngPrefix, n);
                if (!WritePng(name, rgb->picture(), width, height)) {
                    std::fprintf(stderr, "kz9 decode: %s: cannot write\n", name.c_str());
                    return kExitFailure;
                }
            }
#endif
        }
    }
    if (out && std::fflush(out.get()) != 0) {
        std::fprintf(stderr, "kz9 decode: %s: write error\n", o.output.c_str());
        return kExitFailure;
    }
    if (!stream.error.empty()) {
        std::fprintf(stderr, "kz9 decode: %s: %s\n", o.input.c_str(), stream.error.c_str());
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace kz9tool
