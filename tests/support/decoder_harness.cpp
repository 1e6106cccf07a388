/*
 * Turns one byte string into a sequence of decoder calls and looks for writes into the padding of
 * the host buffers. The last bytes become options, the rest is cut into length-prefixed frames. A
 * Run owns the decoder object for the whole input: it creates it, sends the options, feeds it the
 * frames one by one, and may rebuild it after the first, which needs the options sent again. Each
 * drawing decode gets its own canary-filled buffer, and a changed padding byte ends the run. The
 * encoder here writes the same layout, so its output can be fed back in.
 */
#include "support/decoder_harness.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "convert/output_surface.h"
#include "convert/pixel_kind.h"
#include "decoder/decoder_instance.h"
#include "driver/decoder_registry.h"
#include "driver/kz9_decoder.h"
#include "driver/load_init.h"
#include "driver/startup.h"
#include "frame/yuv_frame.h"

namespace kz9test {
namespace {

// Exactly sixteen entries, because each nibble of the kinds byte indexes this table without a
// range check: 0x62 gives RGB565 for the first frame and, with switching on, RGB32 for the later
// ones.
constexpr std::array<int32_t, 16> kOutputKinds = {kz9::kPixelKindRgb555,
                                                  kz9::kPixelKindRgb24,
                                                  kz9::kPixelKindRgb565,
                                                  kz9::kPixelKindYuy2,
                                                  kz9::kPixelKindYv12,
                                                  kz9::kPixelKindUyvy,
                                                  kz9::kPixelKindRgb32,
                                                  kz9::kPixelKindI420,
                                                  kz9::kPixelKindNone,
                                                  kz9::kPixelKindPlanar420,
                                                  kz9::kPixelKind8Bit,
                                                  1,
                                                  4,
                                                  16,
                                                  17,
                                                  -1};

// The order matters: the level change during a run has only four bits for its index and so reaches
// just the first sixteen entries, up to -1. The level byte has seven bits and reaches all 32,
// wrapping round after them.
constexpr std::array<int32_t, 32> kLevels = {
    0,  1,   2,   3,   4,   5,   6,   7,   8,   9,   104, 106, 204, 208, 12,      -1,
    10, 100, 101, 102, 103, 105, 107, 108, 109, 200, 201, 205, 206, 209, INT_MAX, INT_MIN};

constexpr std::array<int32_t, 8> kCpuFree = {0, 1, 30, 70, 100, 1000, -5, INT_MAX};

constexpr std::array<int32_t, 5> kOutOfRangeClamps = {-1, 256, 1000, INT_MIN, INT_MAX};

// Indexed by the high nibble of a dimension byte. The lowest offset, -15, still leaves one pixel
// of a single 16-pixel block, and the largest result is 256 + 17 = 273.
constexpr std::array<int32_t, 16> kDimensionOffsets = {0, 0,  0, 0,  1,  -1,  2,  -2,
                                                       3, -3, 8, -8, 15, -15, 17, -5};

// The host's idea of a pixel's size in the first plane; kinds that name no layout get one byte
// so that their buffer exists (nothing may be drawn into it).
int32_t HostBytesPerPixel(int32_t kind) {
    switch (kind) {
        case kz9::kPixelKindRgb555:
        case kz9::kPixelKindRgb565:
        case kz9::kPixelKindYuy2:
        case kz9::kPixelKindUyvy:
            return 2;
        case kz9::kPixelKindRgb24:
            return 3;
        case kz9::kPixelKindRgb32:
            return 4;
        // Planar kinds land here too, with one byte for each luma sample.
        default:
            return 1;
    }
}

// Variant 3 converters write each pixel twice side by side and the output step doubles their
// pitch: the host's picture is twice as wide and twice as tall.
bool DoublesPixels(int32_t kind) {
    return kind == kz9::kPixelKindRgb555 || kind == kz9::kPixelKindRgb565 ||
           kind == kz9::kPixelKindRgb24 || kind == kz9::kPixelKindRgb32;
}

// The cap belongs to one decoder object, so it has to be set again on each new one before that
// object decodes anything.
void CapPictureSize(kz9::DecoderObject* object) {
    (void)kz9::SetDecoderPictureAreaCap(object, kHarnessMaxPictureArea);
}

// The tail must hold at most kHarnessTailSize bytes, which the caller's min ensures. The array
// starts at zero, so a short tail leaves the later fields 0. The field order must match the one
// EncodeHarnessInput writes.
HarnessOptions ReadTail(std::span<const uint8_t> tail) {
    std::array<uint8_t, kHarnessTailSize> b{};
    std::copy(tail.begin(), tail.end(), b.begin());
    HarnessOptions o;
    o.flags = b[0];
    o.kinds = b[1];
    o.level = b[2];
    o.options = b[3];
    o.blackClamp = b[4];
    o.whiteClamp = b[5];
    o.width = b[6];
    o.height = b[7];
    o.layout = b[8];
    o.change = b[9];
    return o;
}

// State of one harness run: the options, the host size worked out from them, and the two decoder
// pointers it must destroy. Create has to succeed before Frames is called, since the other methods
// use object_ without checking it.
class Run {
  public:
    explicit Run(const HarnessOptions& o)
        : o_(o), width_(HarnessHostDimension(o.width)), height_(HarnessHostDimension(o.height)) {}

    ~Run() {
        kz9::DestroyDecoderObject(object_);
        // Only after the object that borrowed it is gone.
        kz9::DestroyDecoderInstance(borrowed_);
    }
    // A copy would destroy the same decoder object and instance a second time.
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // A rebuild to the host's size and the creation of the borrowed instance both come before
    // SendOptions, so that the options go to the object that will decode and the instance exists
    // when it is offered.
    bool Create() {
        object_ = kz9::CreateKz9Decoder(nullptr);
        if (object_ == nullptr) return false;
        CapPictureSize(object_);
        if ((o_.layout & kHarnessObjectAtHostSize) != 0 && !Reinitialise()) return false;
        if ((o_.options & kHarnessBorrowed) != 0) {
            // The object caps the instance it borrows as it caps its own.
            borrowed_ =
                kz9::CreateDecoderInstance(width_, height_, kz9::LoadTimeCodecRoutines()).release();
        }
        SendOptions();
        return true;
    }

    // The decoder object rebuilt at the host's size, given the options again as the driver
    // replays them to a new object.
    bool Reinitialise() {
        kz9::DecoderObject* next =
            kz9::ReinitialiseDecoderObject(object_, nullptr, kz9::kFourCCKZ90, width_, height_);
        object_ = next;  // on null the old object was destroyed
        if (object_ == nullptr) return false;
        CapPictureSize(object_);
        return true;
    }

    // Called at creation and again after the rebuild that follows the first frame, so it reads
    // only the options and borrowed_, which survives the change of object. A zero cpuFree index or
    // clamp code sends nothing.
    void SendOptions() {
        const uint8_t cpu = o_.options & kHarnessCpuFreeMask;
        const bool cpuLast = (o_.options & kHarnessCpuFreeLast) != 0;
        if (borrowed_ != nullptr) {
            kz9::SetDecoderObjectOption(object_, kz9::kDecoderOptionEncoderState,
                                        reinterpret_cast<intptr_t>(borrowed_));
        }
        // The cpuFree option goes out before or after the level, never both, so inputs can try
        // either order of the two settings.
        if (cpu != 0 && !cpuLast) SendCpuFree(cpu);
        if ((o_.level & kHarnessSendLevel) != 0) SendLevel(o_.level & 0x7F);
        if (cpu != 0 && cpuLast) SendCpuFree(cpu);
        if (o_.blackClamp != 0) {
            kz9::SetDecoderObjectOption(object_, kz9::kDecoderOptionBlackClamp,
                                        HarnessClampValue(o_.blackClamp));
        }
        if (o_.whiteClamp != 0) {
            kz9::SetDecoderObjectOption(object_, kz9::kDecoderOptionWhiteClamp,
                                        HarnessClampValue(o_.whiteClamp));
        }
        if ((o_.flags & kHarnessDeinterlace) != 0) {
            kz9::SetDecoderObjectOption(object_, kz9::kDecoderOptionDeinterlace, 1);
        }
        if ((o_.options & kHarnessAddNoise) != 0) {
            constexpr int32_t kAddNoise = 9;
            kz9::SetDecoderObjectOption(object_, kAddNoise,
                                        (o_.options & kHarnessAddNoiseOn) != 0 ? 1 : 0);
        }
    }

    // Any index is accepted and wraps round the table: a level byte of 0xAA has index 42, which
    // becomes 10 and sends level 104.
    void SendLevel(size_t index) {
        const auto levels = HarnessLevels();
        kz9::SetDecoderObjectOption(object_, kz9::kDecoderOptionPostProcessingLevel,
                                    levels[index % levels.size()]);
    }

    void SendCpuFree(uint8_t index) {
        kz9::SetDecoderObjectOption(object_, kz9::kDecoderOptionCpuFree, kCpuFree[index]);
    }

    // A host picture of the host's size as reference frame: a valid picture, never an address
    // from the input.
    void SendReferencePicture() {
        // Rounded up, so that an odd size keeps its last column and row: 15 luma pixels have 8
        // chroma samples.
        const int32_t chromaWidth = (width_ + 1) / 2;
        const int32_t chromaHeight = (height_ + 1) / 2;
        std::vector<uint8_t> y(static_cast<size_t>(width_) * height_);
        std::vector<uint8_t> u(static_cast<size_t>(chromaWidth) * chromaHeight);
        std::vector<uint8_t> v(u.size());
        // Fixed patterns keep a run repeatable. The casts keep the low eight bits, so at i = 52
        // the V value 255 - 260 becomes 251.
        for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i * 7);
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = static_cast<uint8_t>(i * 3);
            v[i] = static_cast<uint8_t>(255 - i * 5);
        }
        kz9::PictureDescriptor picture;
        picture.width = width_;
        picture.height = height_;
        picture.stride = width_;
        picture.chromaWidth = chromaWidth;
        picture.chromaHeight = chromaHeight;
        picture.chromaStride = chromaWidth;
        picture.y = y.data();
        picture.u = u.data();
        picture.v = v.data();
        // The descriptor and its planes are locals and are gone when this method returns, so the
        // picture is valid only during this call.
        kz9::SetDecoderObjectOption(object_, kz9::kDecoderOptionReferencePicture,
                                    reinterpret_cast<intptr_t>(&picture));
    }

    // One decode call, drawn into a fresh host buffer unless draw is false.
    int32_t Decode(int32_t kind, bool draw, bool nullAddress, HarnessOutcome& outcome) {
        if (!draw) return kz9::DecodeWithObject(object_, nullptr);
        const bool variant3 = (o_.flags & kHarnessVariant3) != 0;
        const bool doubled = variant3 && DoublesPixels(kind);
        HostBufferLayout layout;
        layout.kind = kind;
        layout.width = doubled ? 2 * width_ : width_;
        layout.rows = doubled ? 2 * height_ : height_;
        // With doubling, a 16-pixel RGB565 picture is 32 pixels wide here and may write 64 bytes a
        // row; a padding value of 5 then makes the pitch 69.
        layout.drawnBytes = int64_t{HostBytesPerPixel(kind)} * layout.width;
        layout.pitch = layout.drawnBytes + (o_.layout & kHarnessPaddingMask);
        layout.planar = kz9::IsPlanarOutputKind(kind);
        layout.bottomUp = (o_.flags & kHarnessBottomUp) != 0;
        // Bottom-up planar pictures have their chroma planes at pitch / 2 and height / 2: only
        // even ones describe a buffer.
        if (layout.planar && (layout.pitch % 2 != 0 || layout.rows % 2 != 0)) {
            layout.bottomUp = false;
        }
        HostBuffer buffer(layout);

        kz9::OutputSurface surface;
        // The surface is told the picture's own size, not the doubled one; only the buffer and its
        // pitch allow for the doubling.
        kz9::InitSurface(surface, nullAddress ? nullptr : buffer.top(), kind, buffer.surfacePitch(),
                         height_);
        (void)kz9::SetSurfaceRectangle(&surface, 0, 0, width_, height_);
        if (variant3) (void)kz9::SetSurfaceVariant(&surface, 3);
        kz9::SetSurfaceMark(&surface, (o_.flags & kHarnessMark) != 0);
        const int32_t result = kz9::DecodeWithObject(object_, &surface);
        if (buffer.Written()) ++outcome.drawn;
        // Keeps the first failure: a repeat decode of the same frame must not replace what the
        // earlier one reported.
        if (outcome.failure.empty()) {
            outcome.failure = buffer.CheckPadding((o_.flags & kHarnessMark) != 0);
        }
        return result;
    }

    HarnessOutcome Frames(std::span<const uint8_t> data) {
        HarnessOutcome outcome;
        const auto kinds = HarnessOutputKinds();
        const int32_t firstKind = kinds[o_.kinds & 15];
        const int32_t secondKind = kinds[o_.kinds >> 4];
        const bool alternate = (o_.flags & kHarnessAlternateNoDraw) != 0;
        // A low nibble of 0 gives -1, which no frame index equals, so the level stays. 0xA3 gives
        // 2 here and level index 10 below: after the third frame the level becomes 104.
        const int changeAfter = (o_.change & 15) - 1;
        int index = 0;
        int calls = 0;
        std::vector<uint8_t> frame;
        // Each round needs a whole length field, so a single byte left at the end is dropped. The
        // bytes 2C 01 read as 300.
        while (data.size() >= 2) {
            size_t n = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
            data = data.subspan(2);
            if (n > data.size()) n = data.size();
            // A fresh buffer of exactly the frame's size, so that any read past it is caught.
            frame.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
            frame.shrink_to_fit();
            data = data.subspan(n);

            const int32_t kind =
                (o_.flags & kHarnessSwitchKind) != 0 && index > 0 ? secondKind : firstKind;
            (void)kz9::SetDecoderData(object_, frame.empty() ? nullptr : frame.data());
            // SetDecoderData is given only the address, so the size is stored separately. It is at
            // most 65535 and fits the field.
            object_->inputSize = static_cast<int32_t>(n);
            const bool nullAddress = calls == 0 && (o_.layout & kHarnessNullAddress) != 0;
            // Drawing alternates by decode call, not by frame. With the repeat flag also set, the
            // even calls are the input's frames and the odd ones the added empty frames, so the
            // former all get a surface and the latter none.
            if (Decode(kind, !alternate || calls % 2 == 0, nullAddress, outcome) == 0) {
                ++outcome.accepted;
            }
            ++calls;
            if ((o_.flags & kHarnessRepeat) != 0) {
                (void)kz9::SetDecoderData(object_, nullptr);
                object_->inputSize = 0;
                (void)Decode(kind, !alternate || calls % 2 == 0, false, outcome);
                ++calls;
            }
            if (!outcome.failure.empty()) return outcome;
            if (index == 0) {
                // The rebuild comes before the reference picture and the level change, so that
                // both reach the new object and the replayed options do not undo the new level.
                if ((o_.flags & kHarnessReinitialise) != 0) {
                    if (!Reinitialise()) return outcome;
                    SendOptions();
                }
                if ((o_.options & kHarnessReference) != 0) SendReferencePicture();
            }
            if (index == changeAfter) SendLevel(o_.change >> 4);
            ++index;
        }
        return outcome;
    }

  private:
    HarnessOptions o_;
    int32_t width_;
    int32_t height_;
    // Null before Create and after a failed rebuild; Reinitialise replaces it, so no copy of this
    // pointer may be kept across that call.
    kz9::DecoderObject* object_ = nullptr;
    kz9::DecoderInstance* borrowed_ = nullptr;  // owned; the object only borrows it
};

}  // namespace

std::span<const int32_t, 16> HarnessOutputKinds() {
    return kOutputKinds;
}

std::span<const int32_t> HarnessLevels() {
    return kLevels;
}

// The five codes from 251 map to the five table entries: 251 gives -1 and 255 gives INT_MAX.
int32_t HarnessClampValue(uint8_t code) {
    if (code <= 250) return code;
    return kOutOfRangeClamps[static_cast<size_t>(code - 251)];
}

// 0x50 is one block less a pixel, 15; 0x4F is sixteen blocks plus one, 257.
int32_t HarnessHostDimension(uint8_t code) {
    const int32_t value = 16 * (1 + (code & 15)) + kDimensionOffsets[code >> 4];
    return std::max(value, 1);
}

// The inverse of what ReadTail and Run::Frames read; a change to the layout has to be made on both
// sides.
std::vector<uint8_t> EncodeHarnessInput(const HarnessInput& input) {
    std::vector<uint8_t> out;
    for (const auto& frame : input.frames) {
        // The length field has two bytes, so a longer frame is cut to 65535 bytes rather than
        // having its length wrap and the rest read as further frames.
        const size_t n = frame.size() > 0xFFFF ? 0xFFFF : frame.size();
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.insert(out.end(), frame.begin(), frame.begin() + static_cast<ptrdiff_t>(n));
    }
    const HarnessOptions& o = input.options;
    for (const uint8_t b : {o.flags, o.kinds, o.level, o.options, o.blackClamp, o.whiteClamp,
                            o.width, o.height, o.layout, o.change}) {
        out.push_back(b);
    }
    return out;
}

// Odd pitches and row counts round up for chroma: a planar layout of pitch 33 and 17 rows takes
// 561 bytes of luma and two planes of 17 x 9, 867 in all. An empty layout still gets one byte.
HostBuffer::HostBuffer(const HostBufferLayout& layout) : layout_(layout) {
    int64_t size = layout.pitch * layout.rows;
    if (layout.planar) size += 2 * ((layout.pitch + 1) / 2) * ((layout.rows + 1) / 2);
    bytes_.assign(static_cast<size_t>(std::max<int64_t>(size, 1)), kHostBufferCanary);
    bytes_.shrink_to_fit();
}

// Bottom-up, the top row is the last luma row: 4 rows of pitch 10 start at byte 30, and the
// negative pitch walks back from there to byte 0.
uint8_t* HostBuffer::top() {
    if (!layout_.bottomUp || layout_.rows == 0) return bytes_.data();
    return bytes_.data() + (layout_.rows - 1) * layout_.pitch;
}

int32_t HostBuffer::surfacePitch() const {
    const auto pitch = static_cast<int32_t>(layout_.pitch);
    return layout_.bottomUp ? -pitch : pitch;
}

// Judged by content alone: a decode that writes nothing but the canary's value counts as not
// drawn.
bool HostBuffer::Written() const {
    return std::any_of(bytes_.begin(), bytes_.end(),
                       [](uint8_t b) { return b != kHostBufferCanary; });
}

std::string HostBuffer::CheckPadding(bool markRows) const {
    const auto written = [&](int64_t start, int64_t end) -> int64_t {
        for (int64_t i = start; i < end; ++i) {
            if (bytes_[static_cast<size_t>(i)] != kHostBufferCanary) return i;
        }
        return -1;
    };
    const auto describe = [&](const char* plane, int64_t row, int64_t at) {
        return std::string("output kind ") + std::to_string(layout_.kind) + ": " + plane + " row " +
               std::to_string(row) + " written at byte " + std::to_string(at) +
               " of its padding (picture " + std::to_string(layout_.drawnBytes) + " bytes, pitch " +
               std::to_string(layout_.pitch) + ")";
    };
    const int64_t top = layout_.bottomUp ? layout_.rows - 1 : 0;
    // With 20 rows stored bottom up, the top row is 19 and the other marked row 17. In a picture
    // of fewer than three rows this falls outside the loop and matches nothing.
    const int64_t markRow = layout_.bottomUp ? top - 2 : top + 2;
    for (int64_t row = 0; row < layout_.rows; ++row) {
        if (markRows && (row == top || row == markRow)) continue;
        const int64_t start = row * layout_.pitch;
        if (const int64_t at = written(start + layout_.drawnBytes, start + layout_.pitch); at >= 0)
            return describe("luma", row, at - start);
    }
    if (!layout_.planar) return {};
    // Rounded as in the constructor: 15 drawn bytes in a pitch of 18 give chroma rows of 9 bytes,
    // of which 8 may be written.
    const int64_t chromaPitch = (layout_.pitch + 1) / 2;
    const int64_t chromaDrawn = (layout_.drawnBytes + 1) / 2;
    // The planes are walked as one run of rows, so a reported row in the upper half of this count
    // lies in the second plane. Marked rows are not skipped here.
    const int64_t chromaRows = 2 * ((layout_.rows + 1) / 2);  // both planes
    const int64_t base = layout_.pitch * layout_.rows;
    for (int64_t row = 0; row < chromaRows; ++row) {
        const int64_t start = base + row * chromaPitch;
        if (const int64_t at = written(start + chromaDrawn, start + chromaPitch); at >= 0)
            return describe("chroma", row, at - start);
    }
    return {};
}

// The tail is cut from the end first, so frames never reach into it; an input of four bytes is all
// tail and decodes nothing.
HarnessOutcome RunDecoderHarness(std::span<const uint8_t> data) {
    const size_t tailSize = std::min(data.size(), kHarnessTailSize);
    const HarnessOptions options = ReadTail(data.last(tailSize));
    data = data.first(data.size() - tailSize);

    kz9::EnsureLibraryInitialised();
    Run run(options);
    // An object that cannot be created gives an empty outcome, with no frames accepted and no
    // failure reported.
    if (!run.Create()) return {};
    return run.Frames(data);
}

}  // namespace kz9test
