#pragma once

// What both ways of kz9 decode share: the options, the output formats and their layouts in a
// host buffer, the writers of raw, Y4M and PNG output, and the frame loop, which runs over any
// decoder that offers Start, Decompress, HavePicture, picture and geometry (the library's or
// the driver's).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "kz9/kz9.h"
#include "md5.h"
#include "stream_reader.h"

namespace kz9tool {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

enum class Layout { kPlanarUFirst, kPlanarVFirst, kPacked, kRgb };

struct Format {
    std::string_view name;
    kz9_pixel_format pixelFormat;
    int bits;
    Layout layout;
};

inline constexpr std::array<Format, 8> kFormats = {{
    {"I420", KZ9_FORMAT_I420, 12, Layout::kPlanarUFirst},
    {"YV12", KZ9_FORMAT_YV12, 12, Layout::kPlanarVFirst},
    {"YUY2", KZ9_FORMAT_YUY2, 16, Layout::kPacked},
    {"UYVY", KZ9_FORMAT_UYVY, 16, Layout::kPacked},
    {"RGB24", KZ9_FORMAT_RGB24, 24, Layout::kRgb},
    {"RGB32", KZ9_FORMAT_RGB32, 32, Layout::kRgb},
    {"RGB555", KZ9_FORMAT_RGB555, 16, Layout::kRgb},
    {"RGB565", KZ9_FORMAT_RGB565, 16, Layout::kRgb},
}};
inline constexpr const Format& kI420 = kFormats[0];
inline constexpr const Format& kRgb24 = kFormats[4];

// The library's levels end at 8; above them the driver adapts to the load (9) or draws overlays
// (above 100 and 200).
inline constexpr int kTopLibraryLevel = 8;

[[nodiscard]] inline bool IsPlanar(const Format& f) {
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
    int noise = 0;
    bool topDown = false;
    bool md5 = false;
    bool viaDriver = false;
    int threads = 0;  // 0: as many as help on this processor
    int width = 0;    // 0: from the first key frame
    int height = 0;
    bool codedSize = false;  // --size coded: every picture at its own coded size, unscaled
    bool pngAll = false;
    std::set<size_t> pngFrames;
    std::string pngPrefix;

    [[nodiscard]] bool Png() const { return pngAll || !pngFrames.empty(); }
};

// False after printing what is wrong (or for --help).
[[nodiscard]] bool ParseArguments(std::span<const std::string_view> args, Options& o);
void DecodeUsage();

[[nodiscard]] bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes);

// The decoder's own rule: an empty frame, or one whose first bytes (up to three) are all zero,
// asks for the last picture again.
[[nodiscard]] bool IsRepeatFrame(std::span<const uint8_t> frame);

// The size a host learns from its container: the display size of the first frame that
// decodes (a framed file has no header of its own).
[[nodiscard]] bool ProbeSize(const std::vector<uint8_t>& file, const StreamFrames& stream,
                             int& width, int& height);

// Byte sizes of one picture in a host buffer. Odd sizes get whole chroma samples: the planes
// are rounded up.
struct BufferGeometry {
    size_t rowBytes = 0;    // packed and RGB layouts; RGB rows padded to 4 bytes
    size_t pixelBytes = 0;  // of a row's pixels, without the padding
    size_t lumaBytes = 0;   // planar layouts
    size_t chromaBytes = 0;
    size_t total = 0;
};
[[nodiscard]] BufferGeometry GeometryOf(const Format& f, int width, int height);

// What one decompress did to the host buffer.
struct FrameReport {
    bool drawn = false;
    const char* refusal = nullptr;  // why the frame was refused, when the decoder says
    bool dataRanOut = false;        // decoded, with the missing bits read as zero
};

// Writes pictures to the output file: the host buffer as it is, or Y4M frames with the
// chroma planes in Y4M's order (U before V).
class PictureWriter {
  public:
    PictureWriter(std::string path, const Format& format, bool y4m);
    [[nodiscard]] bool Open(int width, int height);
    [[nodiscard]] bool IsY4m() const { return y4m_; }
    // The picture's bytes as written also go into md5, when given.
    [[nodiscard]] bool Write(std::span<const uint8_t> picture, const BufferGeometry& g, Md5* md5);
    [[nodiscard]] bool Finish();

  private:
    std::string path_;
    File out_;
    bool swapChroma_;
    bool y4m_;
};

[[nodiscard]] std::string PngName(const std::string& prefix, size_t frame);
// Writes a bottom-up 24-bit BGR picture with rows padded to 4 bytes as an RGB PNG.
[[nodiscard]] bool WritePng(const std::string& path, std::span<const uint8_t> bgr, int width,
                            int height);

[[nodiscard]] bool EndsWith(std::string_view s, std::string_view suffix);

// The frames of the stream through `host` (pictures written to OUTPUT) and `rgb` (the RGB24
// pictures of the PNG images); either may be absent, not both. Both are started here.
template <typename Decoder>
int DecodeFrames(const Options& o, const std::vector<uint8_t>& file, const StreamFrames& stream,
                 int width, int height, std::optional<Decoder>& host, std::optional<Decoder>& rgb) {
    for (std::optional<Decoder>* d : {&host, &rgb}) {
        if (!d->has_value()) continue;
        if (const char* error = (*d)->Start(); error != nullptr) {
            std::fprintf(stderr, "kz9 decode: %dx%d: %s\n", width, height, error);
            return kExitFailure;
        }
    }
    // Refusals are judged by the decoder whose pictures are written to OUTPUT, or else by the
    // one that draws the PNG images.
    Decoder& judge = host ? *host : *rgb;

    std::optional<PictureWriter> writer;
    // With --size coded the pictures' size is only known as they come; a Y4M stream has one.
    int writtenWidth = width;
    int writtenHeight = height;
    const auto openWriter = [&](int w, int h) {
        if (writer->Open(w, h)) return true;
        std::fprintf(stderr, "kz9 decode: %s: cannot open for writing\n", o.output.c_str());
        return false;
    };
    if (host) {
        writer.emplace(o.output, *o.format, EndsWith(o.output, ".y4m"));
        if (!o.codedSize && !openWriter(width, height)) return kExitFailure;
    }
    bool writerOpen = !o.codedSize;
    bool frameErrors = false;
    // A decoder whose pictures come late reports on an earlier frame than the one just sent.
    size_t lag = 0;
    if constexpr (requires { judge.Lag(); }) lag = judge.Lag();
    const auto frameAt = [&](size_t n) {
        const FrameRef& ref = stream.frames[n];
        return std::span<const uint8_t>(file.data() + ref.offset, ref.size);
    };
    for (size_t step = 0; step < stream.frames.size() + lag; ++step) {
        FrameReport report;
        if (step < stream.frames.size()) {
            const std::span<const uint8_t> sent = frameAt(step);
            report = judge.Decompress(sent, IsRepeatFrame(sent));
            if (rgb && &judge != &*rgb) (void)rgb->Decompress(sent, IsRepeatFrame(sent));
        } else if constexpr (requires { judge.Flush(); }) {
            report = judge.Flush();
            if (rgb && &judge != &*rgb) (void)rgb->Flush();
        }
        if (step < lag) continue;
        const size_t n = step - lag;
        const FrameRef& ref = stream.frames[n];
        const bool repeat = IsRepeatFrame(frameAt(n));
        if (!report.drawn && !repeat) {
            frameErrors = true;
            std::fprintf(
                stderr, "kz9 decode: %s: frame %zu: refused (offset %zu, %zu bytes)%s%s%s\n",
                o.input.c_str(), n, ref.offset, ref.size, report.refusal != nullptr ? ": " : "",
                report.refusal != nullptr ? report.refusal : "",
                judge.HavePicture() ? "; the last picture is repeated" : "");
        } else if (!judge.HavePicture()) {
            frameErrors = true;
            std::fprintf(stderr,
                         "kz9 decode: %s: frame %zu: no picture decoded yet, nothing written "
                         "(offset %zu)\n",
                         o.input.c_str(), n, ref.offset);
        } else if (report.dataRanOut) {
            std::fprintf(stderr,
                         "kz9 decode: %s: frame %zu: its data ran out (offset %zu, %zu bytes); "
                         "decoded with the missing bits read as zero\n",
                         o.input.c_str(), n, ref.offset, ref.size);
        }
        if (!judge.HavePicture()) continue;
        if (writer && o.codedSize) {
            const int w = host->pictureWidth();
            const int h = host->pictureHeight();
            if (!writerOpen) {
                if (!openWriter(w, h)) return kExitFailure;
                writerOpen = true;
                writtenWidth = w;
                writtenHeight = h;
            } else if (writer->IsY4m() && (w != writtenWidth || h != writtenHeight)) {
                std::fprintf(stderr,
                             "kz9 decode: %s: frame %zu is coded at %dx%d, the stream began at "
                             "%dx%d: a Y4M file has one size (write raw output to keep every "
                             "coded size)\n",
                             o.input.c_str(), n, w, h, writtenWidth, writtenHeight);
                return kExitFailure;
            }
        }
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
            if (!WritePng(name, rgb->picture(), rgb->pictureWidth(), rgb->pictureHeight())) {
                std::fprintf(stderr, "kz9 decode: %s: cannot write\n", name.c_str());
                return kExitFailure;
            }
        }
    }
    if (writer && !writerOpen && !openWriter(width, height)) return kExitFailure;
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
