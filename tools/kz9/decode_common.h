#pragma once

// What both ways of kz9 decode share: the options, the output formats and their layouts in a
// host buffer, the writers of raw, Y4M and PNG output, and the frame loop, which runs over any
// decoder that offers Start, Decompress, HavePicture, picture and geometry (the library's or
// the driver's).

#include <unistd.h>

#include <array>
#include <chrono>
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
#include "file_util.h"
#include "kz9/kz9.h"
#include "md5.h"
#include "progress.h"
#include "stream_reader.h"

namespace kz9tool {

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
    bool quiet = false;
    bool y4m = false;      // --y4m, or an OUTPUT ending in .y4m
    uint32_t rateNum = 0;  // --fps; 0: the AVI header's, else 30
    uint32_t rateDen = 1;
    bool interlaced = false;  // of the stream, for the Y4M header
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

// What the first frame that decodes says of the stream's geometry (a framed file has no
// header of its own, and a host learns the size from the stream).
struct StreamGeometry {
    int displayWidth = 0;
    int displayHeight = 0;
    int codedWidth = 0;
    int codedHeight = 0;
    int scaledWidth = 0;  // what the codec's scaling makes of the coded size
    int scaledHeight = 0;
    bool interlaced = false;
    // The output step draws a picture only when scaling reaches the display size.
    [[nodiscard]] bool Drawable() const {
        return scaledWidth == displayWidth && scaledHeight == displayHeight;
    }
};
[[nodiscard]] bool ProbeGeometry(std::span<const uint8_t> file, const StreamFrames& stream,
                                 StreamGeometry& g);
// The side the codec's scaling gives a coded side of c macroblocks shown as d macroblocks.
[[nodiscard]] int ScaledSide(int codedBlocks, int displayBlocks);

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
    // The Y4M header's frame rate and interlacing (default 30 fps, progressive).
    void SetRate(uint32_t num, uint32_t den, bool interlaced);
    // "-" is standard output. The file appears under its name when Finish succeeds.
    [[nodiscard]] bool Open(int width, int height);
    [[nodiscard]] bool IsY4m() const { return y4m_; }
    // The picture's bytes as written also go into md5, when given.
    [[nodiscard]] bool Write(std::span<const uint8_t> picture, const BufferGeometry& g, Md5* md5);
    [[nodiscard]] bool Finish();
    // What went wrong, with the path and the system's reason.
    [[nodiscard]] const std::string& error() const { return error_; }

  private:
    std::string path_;
    OutputFile out_;
    bool swapChroma_;
    bool y4m_;
    uint32_t rateNum_ = 30;
    uint32_t rateDen_ = 1;
    bool interlaced_ = false;
    std::string error_;
};

[[nodiscard]] std::string PngName(const std::string& prefix, size_t frame);
// Writes a bottom-up 24-bit BGR picture with rows padded to 4 bytes as an RGB PNG.
[[nodiscard]] bool WritePng(const std::string& path, std::span<const uint8_t> bgr, int width,
                            int height);

[[nodiscard]] bool EndsWith(std::string_view s, std::string_view suffix);

// The frames of the stream through `host` (pictures written to OUTPUT) and `rgb` (the RGB24
// pictures of the PNG images); either may be absent, not both. Both are started here.
template <typename Decoder>
int DecodeFrames(const Options& o, std::span<const uint8_t> file, const StreamFrames& stream,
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
        std::fprintf(stderr, "kz9 decode: %s\n", writer->error().c_str());
        return false;
    };
    if (host && !o.output.empty()) {
        writer.emplace(o.output, *o.format, o.y4m);
        writer->SetRate(o.rateNum != 0 ? o.rateNum : 30, o.rateNum != 0 ? o.rateDen : 1,
                        o.interlaced);
        if (!o.codedSize && !openWriter(width, height)) return kExitFailure;
    }
    bool writerOpen = !o.codedSize || !writer;
    const auto start = std::chrono::steady_clock::now();
    Progress progress(!o.quiet && ::isatty(2) != 0, "", stream.frames.size(),
                      o.rateNum != 0 ? static_cast<double>(o.rateNum) / o.rateDen : 30.0);
    uint64_t inputBytes = 0;
    size_t refused = 0;
    size_t pngWritten = 0;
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
            inputBytes += sent.size();
            progress.Update(step + 1, inputBytes);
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
            ++refused;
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
        if (host && o.codedSize) {
            const int w = host->pictureWidth();
            const int h = host->pictureHeight();
            if (writer && !writerOpen) {
                if (!openWriter(w, h)) return kExitFailure;
                writerOpen = true;
                writtenWidth = w;
                writtenHeight = h;
            } else if (writer && writer->IsY4m() && (w != writtenWidth || h != writtenHeight)) {
                std::fprintf(stderr,
                             "kz9 decode: %s: frame %zu is coded at %dx%d, the stream began at "
                             "%dx%d: a Y4M file has one size (write raw output to keep every "
                             "coded size)\n",
                             o.input.c_str(), n, w, h, writtenWidth, writtenHeight);
                return kExitFailure;
            }
        }
        if (host) {
            std::optional<Md5> md5;
            if (o.md5) md5.emplace();
            if (!writer) {
                if (md5) md5->Update(host->picture());
            } else if (!writer->Write(host->picture(), host->geometry(), md5 ? &*md5 : nullptr)) {
                std::fprintf(stderr, "kz9 decode: %s\n", writer->error().c_str());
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
            ++pngWritten;
        }
    }
    progress.Update(stream.frames.size(), inputBytes, true);
    if (writer && !writerOpen && !openWriter(width, height)) return kExitFailure;
    if (writer && !writer->Finish()) {
        std::fprintf(stderr, "kz9 decode: %s\n", writer->error().c_str());
        return kExitFailure;
    }
    if (!stream.error.empty()) {
        std::fprintf(stderr, "kz9 decode: %s: %s\n", o.input.c_str(), stream.error.c_str());
        return kExitFailure;
    }
    if (!o.pngFrames.empty() && *o.pngFrames.rbegin() >= stream.frames.size()) {
        std::fprintf(stderr,
                     "kz9 decode: %s: --png frame %zu is beyond the stream, which has %zu "
                     "frames (0..%zu)\n",
                     o.input.c_str(), *o.pngFrames.rbegin(), stream.frames.size(),
                     stream.frames.empty() ? 0 : stream.frames.size() - 1);
        return kExitFailure;
    }
    if (!o.quiet) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(
            stderr, "kz9 decode: %s: %zu frames (%zu refused), %dx%d, %.2f s (%.1f fps)%s\n",
            o.input.c_str(), stream.frames.size(), refused, writtenWidth, writtenHeight, seconds,
            seconds > 0 ? static_cast<double>(stream.frames.size()) / seconds : 0.0,
            pngWritten > 0 ? (", " + std::to_string(pngWritten) + " PNG images").c_str() : "");
    }
    return frameErrors ? kExitFrameErrors : kExitOk;
}

}  // namespace kz9tool
