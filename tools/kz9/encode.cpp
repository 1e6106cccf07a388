// kz9 encode: pictures in, through the driver's compress messages as a host sends them
// (settings blob, frames-info, get-format, get-size, begin, one compress message per picture,
// end), compressed frames out into an AVI or framed file.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "avi_writer.h"
#include "commands.h"
#include "convert/input_conversion.h"
#include "convert/input_picture.h"
#include "decode_common.h"
#include "driver_host.h"
#include "encode.h"
#include "encode_options.h"
#include "file_util.h"
#include "picture_source.h"
#include "platform/fourcc.h"
#include "platform/vfw_types.h"
#include "progress.h"
#include "quality.h"

namespace kz9tool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kControlDebugOutput = 260;  // appends every reconstruction to "test.raw"

void Error(const std::string& what) {
    std::fprintf(stderr, "kz9 encode: %s\n", what.c_str());
}

// The characters come out lowest byte first, the order in which the code is stored: 0x30323449
// gives 0x49, 0x34, 0x32, 0x30, which is "I420".
std::string FourCCName(uint32_t v) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

// One compressing instance of the driver.
class HostEncoder {
  public:
    HostEncoder() = default;
    // Undoes as much as Start achieved. An id of zero means nothing was opened; a start refused
    // between open and begin is closed without an end message, since begun_ is still false.
    ~HostEncoder() {
        if (id_ == 0) return;
        if (begun_) (void)Send(id_, ICM_COMPRESS_END);
        (void)Send(id_, DRV_CLOSE);
    }
    HostEncoder(const HostEncoder&) = delete;
    HostEncoder& operator=(const HostEncoder&) = delete;

    // Call once per object, before Compress or Reconstruction. It stops at the first refusal with
    // the reason in error and leaves the clean-up to the destructor. On success output_ holds the
    // driver's format and buffer_ is large enough for a frame, which Compress relies on.
    [[nodiscard]] bool Start(uint32_t fourCC, const HostSettings& h, const PictureSource& source,
                             bool diagnostics, std::string& error) {
        fourCC_ = fourCC;
        input_.biSize = sizeof(BITMAPINFOHEADER);
        input_.biWidth = source.width;
        // The sign is kept, because in a bitmap header it tells the row order: negative means top
        // row first. Places that need a size take the absolute value.
        input_.biHeight = source.height;
        input_.biPlanes = 1;
        input_.biBitCount = static_cast<WORD>(source.bitCount);
        input_.biCompression = source.compression;
        input_.biSizeImage = static_cast<DWORD>(source.pictureBytes);
        ICOPEN open{};
        open.dwSize = sizeof(open);
        open.fccType = ICTYPE_VIDEO;
        open.fccHandler = fourCC;
        // No instance exists yet, so the message goes to id 0; the answer is the id that every
        // later message of this object carries.
        id_ = static_cast<DWORD_PTR>(Send(0, DRV_OPEN, nullptr, &open));
        if (id_ == 0) return Refused("the driver cannot open an instance", error);
        std::vector<uint8_t> blob(kz9::kSettingsBlobSize);
        kz9::WriteSettingsBlob(
            h.settings, fourCC,
            std::span<uint8_t, kz9::kSettingsBlobSize>(blob.data(), blob.size()));
        // These four values overwrite what WriteSettingsBlob left at their offsets, so they must
        // be written after it and before the blob is sent. The height goes in without its sign.
        Put32(blob, 12, static_cast<uint32_t>(source.width));
        Put32(blob, 16, static_cast<uint32_t>(std::abs(source.height)));
        Put32(blob, 28, static_cast<uint32_t>(h.rateWord));
        Put32(blob, 32, static_cast<uint32_t>(h.rateDivisor));
        // The blob's length travels in the second pointer parameter as a plain number, not as an
        // address. The driver answers with the number of bytes it took, and anything but the full
        // length counts as a refusal.
        if (Send(id_, ICM_SETSTATE, blob.data(), reinterpret_cast<void*>(blob.size())) !=
            static_cast<LRESULT>(blob.size())) {
            return Refused("the driver refuses the settings", error);
        }
        if (Send(id_, ICM_COMPRESS_QUERY, &input_, nullptr) != ICERR_OK) {
            return Refused("the driver refuses " + FourCCName(source.compression) +
                               " pictures of " + std::to_string(source.width) + "x" +
                               std::to_string(source.height),
                           error);
        }
        // Key frame interval and rates as MapOptions worked them out. The answer is ignored, so a
        // driver that declines this message does not stop the run.
        ICCOMPRESSFRAMES frames{};
        frames.lpbiInput = &input_;
        frames.lDataRate = h.dataRateBytes;
        frames.lKeyRate = h.keyRate;
        frames.dwRate = h.rate;
        frames.dwScale = h.scale;
        (void)Send(id_, ICM_COMPRESS_FRAMES_INFO, &frames, reinterpret_cast<void*>(sizeof frames));
        // With no output pointer the driver answers how long its format record is; the second call
        // fills it in. The length must be exactly one BITMAPINFOHEADER, because output_ has no
        // room for anything after it.
        if (Send(id_, ICM_COMPRESS_GET_FORMAT, &input_, nullptr) != sizeof(BITMAPINFOHEADER) ||
            Send(id_, ICM_COMPRESS_GET_FORMAT, &input_, &output_) != ICERR_OK) {
            return Refused("the driver gives no compressed format", error);
        }
        // The driver's upper bound for one compressed frame. The buffer is allocated once here and
        // reused by every Compress call.
        const LRESULT size = Send(id_, ICM_COMPRESS_GET_SIZE, &input_, &output_);
        if (size <= 0) return Refused("the driver gives no frame size", error);
        buffer_.resize(static_cast<size_t>(size));
        if (Send(id_, ICM_COMPRESS_BEGIN, &input_, &output_) != ICERR_OK) {
            return Refused("the driver refuses to begin compressing", error);
        }
        // Set before the option below is sent, so that a refusal there still gets its end message
        // before the close.
        begun_ = true;
        if (diagnostics && !SendOption(id_, fourCC, kControlDebugOutput, 1)) {
            return Refused("the driver refuses the reconstruction dump", error);
        }
        return true;
    }

    // One compress message; frame views the compressed bytes (empty for a dropped frame).
    [[nodiscard]] bool Compress(std::span<const uint8_t> picture, uint64_t n,
                                std::span<const uint8_t>& frame, bool& key, std::string& error) {
        // The driver reports the frame's size in this header, so it works on a copy; output_ stays
        // as the driver first gave it, for the next frame and for the AVI header.
        BITMAPINFOHEADER out = output_;
        DWORD flags = 0;
        DWORD ckid = 0;
        ICCOMPRESS c{};
        c.lpbiOutput = &out;
        c.lpOutput = buffer_.data();
        c.lpbiInput = &input_;
        c.lpInput = const_cast<uint8_t*>(picture.data());
        c.lpckid = &ckid;
        c.lpdwFlags = &flags;
        // The message has a signed 32-bit frame number while the count is 64-bit, so it stops at
        // the maximum: frame 3000000000 is sent as 2147483647 instead of wrapping to a negative
        // number.
        c.lFrameNum = static_cast<LONG>(std::min<uint64_t>(n, INT32_MAX));
        const LRESULT r = Send(id_, ICM_COMPRESS, &c, reinterpret_cast<void*>(sizeof c));
        if (r != ICERR_OK) {
            error = "frame " + std::to_string(n) + ": the driver refuses to compress it (" +
                    std::to_string(r) + ")";
            return false;
        }
        // Checked before the span is made, since a larger size would make the writers read beyond
        // buffer_.
        if (out.biSizeImage > buffer_.size()) {
            error = "frame " + std::to_string(n) + ": the driver reports " +
                    std::to_string(out.biSizeImage) + " bytes, more than its buffer of " +
                    std::to_string(buffer_.size());
            return false;
        }
        // This is a view into buffer_, not a copy: the next Compress call overwrites it, so the
        // caller has to finish with the frame first.
        frame = std::span<const uint8_t>(buffer_.data(), out.biSizeImage);
        // A dropped frame has no bytes and is never counted as a key frame, whatever the flags
        // say.
        key = out.biSizeImage != 0 && (flags & AVIIF_KEYFRAME) != 0;
        return true;
    }

    // The encoder's last reconstruction, I420 of the input's size.
    [[nodiscard]] bool Reconstruction(std::vector<uint8_t>& i420) {
        // Describes the wanted picture to the driver: 12 bits per pixel, planar, with a positive
        // height even if the source's is negative.
        BITMAPINFOHEADER h{};
        h.biSize = sizeof h;
        h.biWidth = input_.biWidth;
        h.biHeight = std::abs(input_.biHeight);
        h.biPlanes = 1;
        h.biBitCount = 12;
        h.biCompression = kz9::MakeFourCC("I420");
        const GeometryView g = I420Geometry(h.biWidth, h.biHeight);
        h.biSizeImage = static_cast<DWORD>(g.total);
        // Sized to the same total that the header announces, so the driver has room for the whole
        // picture. The caller's vector is reused from frame to frame.
        i420.assign(g.total, 0);
        return Send(id_, kz9::ICM_USER_GET_PICTURE, &h, i420.data()) == ICERR_OK;
    }

    [[nodiscard]] const BITMAPINFOHEADER& format() const { return output_; }

    struct GeometryView {
        size_t total;
    };
    // Chroma planes round up for odd sizes. A 5x3 picture takes 15 bytes of luma and two planes of
    // 3x2, 15 + 2 * 6 = 27 bytes.
    static GeometryView I420Geometry(int w, int h) {
        const auto W = static_cast<size_t>(w);
        const auto H = static_cast<size_t>(h);
        return {W * H + 2 * ((W + 1) / 2) * ((H + 1) / 2)};
    }

  private:
    // Writes lowest byte first whatever the host's byte order. There is no bounds check: at + 4
    // must not exceed the vector's size.
    static void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (size_t k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    // Always returns false, so that a failing step can store its reason and leave Start in one
    // statement.
    static bool Refused(const std::string& what, std::string& error) {
        error = what;
        return false;
    }

    uint32_t fourCC_ = 0;
    BITMAPINFOHEADER input_{};
    BITMAPINFOHEADER output_{};
    std::vector<uint8_t> buffer_;
    DWORD_PTR id_ = 0;
    bool begun_ = false;
};

// The source picture as I420 top row first, for the quality meter: Y4M and raw input as it
// is, AVI pictures through the driver's own input conversion.
class ReferencePicture {
  public:
    // Only a reference to the source is kept, so the source must outlive this object. The routines
    // are set once here and handed to each conversion.
    explicit ReferencePicture(const PictureSource& s) : source_(s) {
        routines_.rgbToYuv24 = kz9::RgbToYuv24_plain;
        routines_.rgbToYuv32 = kz9::RgbToYuv32_plain;
        routines_.packedToYuv = kz9::PackedToYuv_plain;
    }
    // Runs even when Of never had to allocate, as with Y4M input, so the release has to accept a
    // picture that was never filled.
    ~ReferencePicture() { kz9::ReleaseInputPicture(picture_); }
    ReferencePicture(const ReferencePicture&) = delete;
    ReferencePicture& operator=(const ReferencePicture&) = delete;

    // The result is either the caller's own bytes or a view of i420_, which the next call
    // overwrites. An empty span means the conversion failed; RunPass then leaves that frame out of
    // the measurement.
    [[nodiscard]] std::span<const uint8_t> Of(std::span<const uint8_t> host) {
        if (source_.kind != SourceKind::kAvi || source_.compression == kz9::MakeFourCC("I420")) {
            return host;
        }
        const int w = source_.width;
        const int h = std::abs(source_.height);
        // A width of zero marks a picture not allocated yet. The allocation happens on the first
        // call that converts and serves all later ones, as the source's size is fixed for the
        // pass.
        if (picture_.width == 0 &&
            kz9::AllocateInputPicture(picture_, w, h) != kz9::InputPictureStatus::kOk) {
            return {};
        }
        kz9::HostPicture hp;
        hp.compression = source_.compression;
        hp.bitCount = source_.bitCount;
        hp.width = w;
        // Unlike h this keeps the sign, so that the conversion can see the row order of the host's
        // picture.
        hp.height = source_.height;
        hp.bits = host;
        if (kz9::ConvertInputPicture(picture_, hp, routines_, kz9::HostBufferUse::kCopy) !=
            kz9::InputPictureStatus::kOk) {
            return {};
        }
        // Row 0 of the descriptor is the bottom row.
        const kz9::PictureDescriptor& d = picture_.descriptor;
        const size_t W = static_cast<size_t>(w);
        const size_t cw = (W + 1) / 2;
        const size_t ch = (static_cast<size_t>(h) + 1) / 2;
        i420_.resize(W * static_cast<size_t>(h) + 2 * cw * ch);
        // Turns the rows over and drops the stride's padding. With h = 4, output row 0 comes from
        // descriptor row 3 and output row 3 from row 0.
        for (int r = 0; r < h; ++r) {
            std::memcpy(i420_.data() + static_cast<size_t>(r) * W,
                        d.y + static_cast<ptrdiff_t>(h - 1 - r) * d.stride, W);
        }
        // U follows the luma directly and V follows U, without gaps: in a 4x4 picture they start
        // at bytes 16 and 20.
        uint8_t* u = i420_.data() + W * static_cast<size_t>(h);
        uint8_t* v = u + cw * ch;
        for (size_t r = 0; r < ch; ++r) {
            // The same turn for chroma, counted in chroma rows: a height of 5 gives ch = 3, so
            // output row 0 is read from row 2.
            const ptrdiff_t row = static_cast<ptrdiff_t>(ch - 1 - r) * d.chromaStride;
            std::memcpy(u + r * cw, d.u + row, cw);
            std::memcpy(v + r * cw, d.v + row, cw);
        }
        return i420_;
    }

  private:
    const PictureSource& source_;
    kz9::InputConversionRoutines routines_;
    kz9::InputPicture picture_;
    std::vector<uint8_t> i420_;
};

// Sums over one pass. A frame counts in keys or in drops but not in both, because Compress never
// marks an empty frame as key.
struct PassTotals {
    uint64_t frames = 0;
    uint64_t keys = 0;
    uint64_t drops = 0;
    uint64_t bytes = 0;
    double seconds = 0;
};

// Where the frames of the pass that writes go.
struct StreamOutput {
    OutputFile file;
    std::optional<AviWriter> avi;
    bool framed = false;
};

// Holds references and pointers to RunEncode's locals and owns none of them, so it must not
// outlive that call. Between two passes RunEncode changes just the pass, the label and the three
// pointers.
struct PassContext {
    const EncodeOptions& o;
    const std::string& inputPath;  // from the driver's folder
    const std::string& reconPath;
    const kz9::CodecSettings& base;
    PassChoice pass;
    const std::string& statsPath;
    StreamOutput* out;                    // null for a first pass
    std::optional<PictureWriter>* recon;  // null unless this pass writes it
    std::optional<QualityMeter>* meter;   // null unless this pass is measured
    const char* label;
};

// Encodes the input once from its beginning. Source and encoder are local, so a second pass reads
// the pictures anew and the first pass's instance is closed before the next one opens. On failure
// the reason has already been printed.
bool RunPass(const PassContext& c, PassTotals& t) {
    PictureSource source;
    if (std::string e = OpenPictureSource(c.inputPath, c.o.raw, source, c.o.input); !e.empty()) {
        Error(e);
        return false;
    }
    // Has to come before MapOptions, so that the encoder's settings and the rates written to the
    // output files agree.
    if (c.o.fpsGiven) {
        source.rateNum = c.o.raw.rateNum;
        source.rateDen = c.o.raw.rateDen;
    }
    const HostSettings h = MapOptions(c.o, c.base, source, c.pass, c.statsPath);
    const uint32_t fourCC = c.o.fourCC != 0 ? c.o.fourCC : kz9::kFourCCKZ91;
    HostEncoder encoder;
    std::string error;
    if (!encoder.Start(fourCC, h, source, !c.o.diagnostics.empty(), error)) {
        Error(source.name + ": " + error);
        return false;
    }
    const int width = source.width;
    const int height = std::abs(source.height);
    // The AVI header carries the driver's format record, so it cannot be written until Start has
    // succeeded. Framed output and a first pass skip this.
    if (c.out != nullptr && !c.out->framed) {
        AviVideo video;
        // Serialised field by field: the format record is the driver's, in host order.
        const BITMAPINFOHEADER& f = encoder.format();
        // Stores n bytes, lowest first: a width of 320, 0x140, becomes 40 01 00 00. The calls
        // below fill the record's 40 bytes without a gap.
        const auto put = [&](size_t at, uint32_t v, size_t n) {
            for (size_t k = 0; k < n; ++k)
                video.format[at + k] = static_cast<uint8_t>(v >> (8 * k));
        };
        put(0, f.biSize, 4);
        put(4, static_cast<uint32_t>(f.biWidth), 4);
        put(8, static_cast<uint32_t>(f.biHeight), 4);
        put(12, f.biPlanes, 2);
        put(14, f.biBitCount, 2);
        put(16, f.biCompression, 4);
        put(20, f.biSizeImage, 4);
        put(24, static_cast<uint32_t>(f.biXPelsPerMeter), 4);
        put(28, static_cast<uint32_t>(f.biYPelsPerMeter), 4);
        put(32, f.biClrUsed, 4);
        put(36, f.biClrImportant, 4);
        video.handler = fourCC;
        video.width = width;
        video.height = height;
        video.rateNum = source.rateNum;
        video.rateDen = source.rateDen;
        c.out->avi.emplace(c.out->file.get(), video);
        if (!c.out->avi->Begin()) {
            Error(c.out->file.path() + ": " + c.out->avi->error());
            return false;
        }
    }
    // The writer is made here because its size and rate come from the opened source.
    if (c.recon != nullptr) {
        c.recon->emplace(c.reconPath, kI420, true);
        (*c.recon)->SetRate(source.rateNum, source.rateDen, source.interlaced);
        if (!(*c.recon)->Open(width, height)) {
            Error((*c.recon)->error());
            return false;
        }
    }
    std::optional<HostDecoder> decoder;
    std::optional<ReferencePicture> reference;
    Options decodeOptions;
    decodeOptions.level = 0;
    // Quality is measured on the compressed frames, decoded by a second driver instance, and not
    // on the encoder's own reconstruction.
    if (c.meter != nullptr) {
        c.meter->emplace(width, height, c.o.ssim);
        decoder.emplace(decodeOptions, kI420, width, height, false);
        if (const char* e = decoder->Start(); e != nullptr) {
            Error(std::string("decoding for the quality report: ") + e);
            return false;
        }
        reference.emplace(source);
    }
    // Only the progress display uses this. The smaller of count and limit wins: 250 pictures with
    // a limit of 100 show as 100, and an unknown count shows the limit.
    std::optional<uint64_t> total = source.frameCount;
    if (c.o.limit && (!total || *total > *c.o.limit)) total = c.o.limit;
    // Progress is drawn only on a terminal, so redirected output is left with plain messages.
    Progress progress(!c.o.quiet && ::isatty(STDERR_FILENO) != 0, c.label, total,
                      static_cast<double>(source.rateNum) / source.rateDen);
    const auto start = Clock::now();
    std::vector<uint8_t> picture;
    std::vector<uint8_t> recon;
    for (;;) {
        // Tested before reading, so no picture beyond the limit is fetched. A limit of 0 ends at
        // once and is reported below as an input without pictures.
        if (c.o.limit && t.frames >= *c.o.limit) break;
        const ReadResult r = ReadPicture(source, picture, error);
        if (r == ReadResult::kError) {
            // Ends the progress line, so that the error text starts on a line of its own.
            if (progress.show()) std::fputc('\n', stderr);
            Error(error);
            return false;
        }
        if (r == ReadResult::kEnd) break;
        std::span<const uint8_t> frame;
        bool key = false;
        // The number of frames finished so far is also this picture's number, counted from 0.
        if (!encoder.Compress(picture, t.frames, frame, key, error)) {
            Error(source.name + ": " + error);
            return false;
        }
        // A dropped frame is handed to the writer too, as an empty frame, and is not skipped.
        if (c.out != nullptr) {
            const bool ok = c.out->framed ? WriteFramedFrame(c.out->file.get(), frame)
                                          : c.out->avi->WriteFrame(frame, key);
            if (!ok) {
                // The AVI writer keeps its own error text; for framed output, where avi is empty,
                // the reason is in errno.
                Error(c.out->avi ? c.out->file.path() + ": " + c.out->avi->error()
                                 : PathError(c.out->file.path(), errno));
                return false;
            }
        }
        // Must follow this picture's Compress call, as the driver hands out its latest
        // reconstruction only.
        if (c.recon != nullptr) {
            if (!encoder.Reconstruction(recon) ||
                !(*c.recon)->Write(recon, GeometryOf(kI420, width, height), nullptr)) {
                Error("the reconstruction: " + (*c.recon)->error());
                return false;
            }
        }
        if (c.meter != nullptr) {
            (void)decoder->Decompress(frame, IsRepeatFrame(frame));
            // The decoder's result is not checked; what counts is whether it has a picture to
            // show. Frames without one, or without a reference, are left out, so the meter's frame
            // count can be lower than the pass's.
            const std::span<const uint8_t> ref = reference->Of(picture);
            if (decoder->HavePicture() && !ref.empty()) (*c.meter)->Add(ref, decoder->picture());
        }
        ++t.frames;
        t.keys += key ? 1 : 0;
        t.drops += frame.empty() ? 1 : 0;
        t.bytes += frame.size();
        progress.Update(t.frames, t.bytes);
    }
    progress.Update(t.frames, t.bytes, true);
    // Covers reading, compressing, writing and measuring, but neither the set-up above nor the
    // finishing below.
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Besides reporting empty input, this keeps the division by t.frames below from meeting zero.
    if (t.frames == 0) {
        Error(source.name + ": no picture in the input");
        return false;
    }
    // Framed output has no AVI writer and needs no closing step here.
    if (c.out != nullptr && c.out->avi && !c.out->avi->Finish()) {
        Error(c.out->file.path() + ": " + c.out->avi->error());
        return false;
    }
    if (c.recon != nullptr && !(*c.recon)->Finish()) {
        Error((*c.recon)->error());
        return false;
    }
    // Keeps the speed figure finite if the clock shows no time passed.
    t.seconds = std::max(t.seconds, 1e-9);
    // The rate of the stream as coded: frames per second of the input.
    const double fps = static_cast<double>(source.rateNum) / source.rateDen;
    if (!c.o.quiet && c.out != nullptr) {
        // Average bits per frame times frames per second, in units of 1024 bits: 1536000 bytes in
        // 300 frames at 30 fps are 12000 units, times 30 / 300, so 1200.0 is printed.
        const double kbits =
            static_cast<double>(t.bytes) * 8 / 1024 * fps / static_cast<double>(t.frames);
        std::string target = h.settings.fixedQuantizer >= 1
                                 ? "fixed quantizer " + std::to_string(h.settings.maxQuantizer)
                                 : "target " + std::to_string(h.settings.dataRate) + " kbit/s";
        std::fprintf(stderr,
                     "kz9 encode: %s: %" PRIu64 " frames (%" PRIu64 " key, %" PRIu64
                     " dropped), %" PRIu64 " bytes, %.1f kbit/s (%s), %.1f fps, %.2f s\n",
                     c.o.output.c_str(), t.frames, t.keys, t.drops, t.bytes, kbits, target.c_str(),
                     static_cast<double>(t.frames) / t.seconds, t.seconds);
    }
    return true;
}

// Indexes 0 to 3 are Y, U, V and all planes together. The frame counts are those of the meter, not
// of the stream.
void PrintQuality(const QualityTotals& q, bool psnr, bool ssim) {
    if (psnr) {
        std::fprintf(stderr,
                     "kz9 encode: PSNR  Y %.3f  U %.3f  V %.3f  all %.3f dB (mean of %zu frames)\n"
                     "kz9 encode: PSNR  Y %.3f  U %.3f  V %.3f  all %.3f dB (global)\n",
                     q.meanPsnr[0], q.meanPsnr[1], q.meanPsnr[2], q.meanPsnr[3], q.frames,
                     q.globalPsnr[0], q.globalPsnr[1], q.globalPsnr[2], q.globalPsnr[3]);
    }
    if (ssim)
        std::fprintf(stderr, "kz9 encode: SSIM  Y %.5f (mean of %zu frames)\n", q.meanSsim,
                     q.frames);
}

}  // namespace

// Runs one pass or two and gives the exit code. The output file is committed only after every pass
// has succeeded; each earlier failure returns before that.
int RunEncode(std::span<const std::string_view> args) {
    EncodeOptions o;
    bool help = false;
    if (!ParseEncodeArguments(args, o, help)) return kExitFailure;
    if (help) {
        EncodeUsage();
        return kExitOk;
    }
    // The defaults come first and a settings file, if named, is loaded over them. Both passes
    // start from this same record.
    kz9::CodecSettings base;
    kz9::Defaults(base);
    if (!o.settingsFile.empty()) {
        std::string error;
        // Opened only to get a precise message when the file cannot be read, and closed again
        // before LoadSettingsFile opens it by name.
        File probe = OpenForReading(o.settingsFile, error);
        if (!probe) {
            Error(error);
            return kExitFailure;
        }
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(o.settingsFile, ec);
        probe.reset();
        // The size must match exactly, so a longer file is refused as well as a short one. A
        // failed size query counts as a mismatch.
        if (ec || size != kz9::kSettingsRecordSize ||
            !kz9::LoadSettingsFile(o.settingsFile.c_str(), base)) {
            Error(o.settingsFile + ": not a settings file (exactly " +
                  std::to_string(kz9::kSettingsRecordSize) + " bytes)");
            return kExitFailure;
        }
    }
    // The paths are the user's, from the folder the run started in.
    const std::string inputPath = Absolute(o.input);
    const std::string reconPath = Absolute(o.recon);
    o.settingsFile = Absolute(o.settingsFile);
    const std::string statsGiven = Absolute(o.stats);
    StreamOutput out;
    out.framed = o.framed;
    // A first pass alone yields statistics and no stream, so no output file is opened or committed
    // for it.
    const bool writes = o.passes != PassChoice::kFirst;
    if (writes) {
        std::string error;
        if (!out.file.Open(o.output, error)) {
            Error(error);
            return kExitFailure;
        }
    }
    // Lives until the function returns, so a statistics file in the scratch folder survives from
    // the first pass to the second.
    const DriverScratch scratch(o.diagnostics);
    if (!scratch.Ready()) {
        Error("the driver's folder: " + scratch.error());
        return kExitFailure;
    }
    std::string stats = statsGiven;
    // With both passes in one run the statistics are temporary. Otherwise they sit beside the
    // output, "movie.avi" giving "movie.avi.fpf", so separate runs naming the same output use the
    // same file.
    if (stats.empty()) {
        stats = o.passes == PassChoice::kBoth ? scratch.ScratchFile("firstpass.fpf")
                                              : Absolute(o.output) + ".fpf";
    }
    // The path travels in a settings string of fixed size, and one place is kept for the
    // terminating zero.
    if (stats.size() >= kz9::kSettingsStringSize) {
        Error(stats + ": the statistics file's path is longer than " +
              std::to_string(kz9::kSettingsStringSize - 1) + " characters");
        return kExitFailure;
    }
    std::optional<PictureWriter> recon;
    // Made by the pass that writes, once it knows the picture size.
    std::optional<QualityMeter> meter;
    PassTotals first;
    PassTotals final;
    // The pass to run now: the statistics pass when both are wanted, otherwise whichever single
    // pass the user chose.
    const PassChoice firstPass = o.passes == PassChoice::kBoth ? PassChoice::kFirst : o.passes;
    const bool two = o.passes == PassChoice::kBoth;
    // A null pointer switches that output off inside RunPass. A first pass gets all three null, so
    // it writes no stream and no reconstruction and measures nothing.
    PassContext c{o,
                  inputPath,
                  reconPath,
                  base,
                  firstPass,
                  stats,
                  firstPass == PassChoice::kFirst ? nullptr : &out,
                  firstPass == PassChoice::kFirst || o.recon.empty() ? nullptr : &recon,
                  firstPass == PassChoice::kFirst || !(o.psnr || o.ssim) ? nullptr : &meter,
                  two ? "pass 1/2: " : ""};
    if (!RunPass(c, firstPass == PassChoice::kFirst ? first : final)) return kExitFailure;
    if (two) {
        // The context was built for the first pass, so the outputs that were null there have to be
        // set before it is used again.
        c.pass = PassChoice::kSecond;
        c.out = &out;
        c.recon = o.recon.empty() ? nullptr : &recon;
        c.meter = o.psnr || o.ssim ? &meter : nullptr;
        c.label = "pass 2/2: ";
        if (!RunPass(c, final)) return kExitFailure;
    }
    if (writes) {
        std::string error;
        // Comes after RunPass, which has by then finished the AVI file.
        if (!out.file.Commit(error)) {
            Error(error);
            return kExitFailure;
        }
    }
    // RunPass prints its summary only when it has an output, so a first pass run alone gets its
    // line here.
    if (!o.quiet && firstPass == PassChoice::kFirst && !two) {
        std::fprintf(stderr, "kz9 encode: first pass of %" PRIu64 " frames: statistics in %s\n",
                     first.frames, stats.c_str());
    }
    // The meter exists only if the writing pass was measured.
    if (!o.quiet && meter) PrintQuality(meter->Totals(), o.psnr, o.ssim);
    return kExitOk;
}

}  // namespace kz9tool
