// kz9 decode through the codec library: every frame goes to kz9_decoder_send_frame, whose status
// says whether it was refused (and why) or its data ran out, and the display picture is
// converted into the host layout by kz9_decoder_convert. With more than one thread the
// pictures come a frame late, so that each frame decodes while the one before it is
// post-processed.

#include <algorithm>
#include <optional>
#include <string_view>

#include "decode.h"
#include "decode_common.h"
#include "kz9/kz9.h"

namespace kz9tool {
namespace {

// The status's text without the "refused" the report already says.
const char* Reason(kz9_status status) {
    const std::string_view text = kz9_status_string(status);
    constexpr std::string_view kRefused = "refused: ";
    return text.data() + (text.starts_with(kRefused) ? kRefused.size() : 0);
}

class LibraryDecoder {
  public:
    LibraryDecoder(const Options& o, const Format& format, int width, int height, bool topDown)
        : options_(o),
          format_(format),
          width_(width),
          height_(height),
          // Hosts draw RGB bottom-up, which the library is asked for.
          bottomUp_(format.layout == Layout::kRgb && !topDown),
          geometry_(GeometryOf(format, width, height)),
          picture_(geometry_.total) {}
    ~LibraryDecoder() { kz9_decoder_destroy(decoder_); }
    LibraryDecoder(const LibraryDecoder&) = delete;
    LibraryDecoder& operator=(const LibraryDecoder&) = delete;

    // The error text when the library refuses.
    [[nodiscard]] const char* Start() {
        if (kz9_format_picture_bytes(format_.pixelFormat, width_, height_) != geometry_.total) {
            return "the library does not offer this picture size";
        }
        kz9_decoder_config config;
        kz9_decoder_config_default(&config);
        config.postproc_level = options_.level;
        config.deinterlace = options_.deinterlace ? 1 : 0;
        config.black_clamp = options_.blackClamp;
        config.white_clamp = options_.whiteClamp;
        config.add_noise = options_.noise;
        config.threads = options_.threads;
        config.frame_delay = delayed_ ? 1 : 0;
        config.rgb_bottom_up = bottomUp_ ? 1 : 0;
        const kz9_status status = kz9_decoder_create(&config, &decoder_);
        return status == KZ9_OK ? nullptr : kz9_status_string(status);
    }

    // The last picture drawn by a frame, repeats of it included, becomes picture(); a repeat
    // before any picture has nothing to show.
    // Delayed, the report is of the frame sent before this one (nothing for the first).
    [[nodiscard]] FrameReport Decompress(std::span<const uint8_t> frame, bool /*repeat*/) {
        const kz9_status status = kz9_decoder_send_frame(decoder_, frame.data(), frame.size());
        if (!delayed_) return Show(status);
        const kz9_status before = waiting_;
        waiting_ = status;
        return sent_++ == 0 ? FrameReport{} : Show(before);
    }

    // Frames the reports lag behind the frames sent; Flush gives the report of the last one.
    [[nodiscard]] size_t Lag() const { return delayed_ ? 1 : 0; }
    [[nodiscard]] FrameReport Flush() {
        (void)kz9_decoder_flush(decoder_);
        return Show(waiting_);
    }

    [[nodiscard]] bool HavePicture() const { return havePicture_; }
    [[nodiscard]] int pictureWidth() const { return width_; }
    [[nodiscard]] int pictureHeight() const { return height_; }
    [[nodiscard]] std::span<const uint8_t> picture() const { return picture_; }
    [[nodiscard]] const BufferGeometry& geometry() const { return geometry_; }

  private:
    // The pictures the decoder hands out now, of the frame whose send gave `status`.
    [[nodiscard]] FrameReport Show(kz9_status status) {
        FrameReport report;
        if (status < 0) {
            report.refusal = Reason(status);
            return report;
        }
        if (status == KZ9_NO_PICTURE) return report;
        if (options_.codedSize) {
            kz9_picture coded{};
            coded.struct_size = sizeof(coded);
            if (kz9_decoder_get_picture(decoder_, &coded) == KZ9_OK &&
                (coded.width != width_ || coded.height != height_)) {
                Resize(coded.width, coded.height);
            }
        }
        // The library draws straight into the picture kept for writing, in the host's row order.
        const kz9_status converted = kz9_decoder_convert_picture(
            decoder_, options_.codedSize ? KZ9_PICTURE_CODED : KZ9_PICTURE_DISPLAY,
            format_.pixelFormat, width_, height_, picture_.data(), picture_.size());
        if (converted != KZ9_OK) {
            report.refusal = Reason(converted);
            return report;
        }
        havePicture_ = true;
        report.drawn = true;
        report.dataRanOut = status == KZ9_DATA_RAN_OUT;
        return report;
    }

    // --size coded: the buffers follow the coded size of each picture.
    void Resize(int width, int height) {
        width_ = width;
        height_ = height;
        geometry_ = GeometryOf(format_, width, height);
        picture_.assign(geometry_.total, 0);
    }

    const Options& options_;
    const Format& format_;
    int width_;
    int height_;
    bool bottomUp_;
    BufferGeometry geometry_;
    std::vector<uint8_t> picture_;  // the last picture drawn, in the host's row order
    kz9_decoder* decoder_ = nullptr;
    bool havePicture_ = false;
    bool delayed_ = options_.threads != 1;
    kz9_status waiting_ = KZ9_NO_PICTURE;  // of the frame whose pictures come next
    size_t sent_ = 0;
};

}  // namespace

int RunLibraryDecode(const Options& o, std::span<const uint8_t> file, const StreamFrames& stream,
                     int width, int height) {
    std::optional<LibraryDecoder> host;
    std::optional<LibraryDecoder> rgb;
    if (!o.output.empty() || o.md5) host.emplace(o, *o.format, width, height, o.topDown);
    if (o.Png()) rgb.emplace(o, kRgb24, width, height, false);
    return DecodeFrames(o, file, stream, width, height, host, rgb);
}

}  // namespace kz9tool
