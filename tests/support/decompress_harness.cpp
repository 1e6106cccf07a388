/*
 * Replays one byte string as a host's session with the driver's message entry.
 * RunDecompressHarness splits off the option tail, opens an instance through Run and hands the
 * remaining bytes to Run::Frames, which sends begin, the cut-out frames and whatever extra
 * messages the options ask for. Source header, output header and destination row count live in Run
 * and are shared by the messages, so Open must fill the source size before SetOutput derives the
 * output from it, and both must precede Begin and Decompress. Most message results are dropped;
 * the outcome carries the last begin result and a count of calls that changed their host buffer.
 * Run's destructor ends and closes the session.
 */
#include "support/decompress_harness.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "driver/driver_instance.h"
#include "driver/driver_proc.h"
#include "driver/kz9_decoder.h"
#include "driver/load_init.h"
#include "platform/vfw_types.h"
#include "support/decoder_harness.h"

namespace kz9test {
namespace {

using kz9::MakeFourCC;

// An output header with the colour masks that BI_BITFIELDS headers carry after it.
struct OutputHeader {
    BITMAPINFOHEADER header{};
    // Has to stay directly behind the 40-byte header: a reader of BI_BITFIELDS finds the masks at
    // that offset from the header pointer, which is the only pointer the messages carry.
    std::array<uint32_t, 3> masks{};
};

// One output format to offer. The masks matter for BI_BITFIELDS alone and stay zero in the other
// entries.
struct HeaderSpec {
    DWORD compression;
    uint16_t bitCount;
    std::array<uint32_t, 3> masks;
};

constexpr DWORD kOpenForDecompression = 2;  // ICOPEN::dwFlags, ICMODE_DECOMPRESS

constexpr DWORD kYuy2 = MakeFourCC("YUY2");
constexpr DWORD kUyvy = MakeFourCC("UYVY");
constexpr DWORD kYv12 = MakeFourCC("YV12");
constexpr DWORD kI420 = MakeFourCC("I420");
constexpr DWORD kYvu9 = MakeFourCC("YVU9");

// Every output the query accepts, then layouts it refuses or that name nothing, and two headers
// whose bit count does not match their FourCC.
constexpr std::array<HeaderSpec, 16> kHeaders = {{
    {BI_RGB, 24, {}},
    {BI_RGB, 32, {}},
    {BI_RGB, 16, {}},
    {BI_BITFIELDS, 16, {0x7C00, 0x3E0, 0x1F}},
    {BI_BITFIELDS, 16, {0xF800, 0x7E0, 0x1F}},
    {kYuy2, 16, {}},
    {kUyvy, 16, {}},
    {kYv12, 12, {}},
    {kI420, 12, {}},
    {kYvu9, 9, {}},
    {BI_RGB, 8, {}},
    {BI_BITFIELDS, 16, {0xF00, 0xF0, 0xF}},
    {BI_RGB, 1, {}},
    {MakeFourCC("ABCD"), 24, {}},
    {kYuy2, 12, {}},
    {kI420, 16, {}},
}};

// Sixteen entries, so a nibble of the destination byte indexes the table without a range check.
// The leading zeros make an unchanged width a frequent choice, and also the one a missing tail
// byte gives.
constexpr std::array<int32_t, 16> kWidthOffsets = {0,  0,  0,  0,  1,  2,   3,   4,
                                                   16, 17, -1, -2, -3, -16, 100, INT_MIN};
constexpr std::array<int32_t, 16> kRowOffsets = {0,  0,  0,   0,  1,   2,    16,      -1,
                                                 -2, -8, -15, 33, 100, -100, INT_MAX, INT_MIN};
// Indexed by the low three bits of the option byte, so a zero or missing byte selects 70. The
// values outside 0 to 100 are deliberate entries and reach the instance unaltered.
constexpr std::array<int32_t, 8> kCpuFree = {70, 0, 1, 30, 100, 1000, -5, INT_MAX};

constexpr int32_t kDefaultLevelIndex = 6;

// Adds in 64 bits and saturates, since the tables contain INT_MAX and INT_MIN: 288 + INT_MAX would
// overflow an int32_t, and here it becomes INT_MAX.
int32_t Offset(int32_t base, int32_t offset) {
    return static_cast<int32_t>(std::clamp<int64_t>(int64_t{base} + offset, INT_MIN, INT_MAX));
}

bool IsPlanarFourCC(DWORD compression) {
    return compression == kYv12 || compression == kI420;
}

// The bytes a careful host allocates for a picture of this header: whole rows (RGB rows padded
// to 4 bytes), planar 4:2:0 layouts with their two chroma planes, and never less than the
// header's own width x height x bits. Zero for a header that describes no picture.
int64_t HostPictureBytes(const BITMAPINFOHEADER& h) {
    const int64_t width = h.biWidth;
    // Widened before abs, because the absolute value of INT_MIN does not fit in 32 bits.
    const int64_t rows = std::abs(int64_t{h.biHeight});
    // The cap of 65536 on both sides keeps the extreme table offsets from turning into huge
    // allocations; callers take the resulting 0 as no buffer.
    if (width <= 0 || rows == 0 || width > (1 << 16) || rows > (1 << 16)) return 0;
    const int64_t bits = h.biBitCount;
    int64_t bytes = 0;
    if (h.biCompression == BI_RGB || h.biCompression == BI_BITFIELDS) {
        // Rounds the row's bits up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 +
        // 31) / 32 = 4 words, so 16 bytes.
        bytes = (width * bits + 31) / 32 * 4 * rows;
    } else if (IsPlanarFourCC(h.biCompression)) {
        bytes = width * rows + 2 * ((width + 1) / 2) * ((rows + 1) / 2);
    } else if (h.biCompression == kYuy2 || h.biCompression == kUyvy) {
        bytes = 2 * width * rows;
    }
    // The bit count can win over the layout. I420 declared with 16 bits at 4 x 2 needs 12 bytes as
    // planes but 16 by its header, so 16 are allocated. YVU9 has no branch above and gets its size
    // here alone: 16 x 4 at 9 bits is 18 bytes a row, 72 in all.
    return std::max(bytes, (width * bits + 7) / 8 * rows);
}

// Owns one driver instance from Open to Close. Copying is disabled because two copies would close
// the same driver id.
class Run {
  public:
    explicit Run(const DecompressOptions& o) : o_(o) {}
    ~Run() { Close(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    LRESULT Send(UINT message, LPARAM param1, LPARAM param2) {
        return kz9::DispatchDriverMessage(driverId_, nullptr, message, param1, param2);
    }

    // Opens with driver id 0, as no instance exists yet, and keeps the returned id for later
    // messages. On failure the id stays 0, which makes Close do nothing. On success the decoder
    // settings are overwritten from the options before a frame is sent, then the source header and
    // the first output header are built.
    bool Open() {
        const DWORD fourCC =
            (o_.flags & kDecompressKz91) != 0 ? kz9::kFourCCKZ91 : kz9::kFourCCKZ90;
        ICOPEN open{};
        open.dwSize = sizeof(open);
        open.fccType = ICTYPE_VIDEO;
        open.fccHandler = fourCC;
        open.dwFlags = kOpenForDecompression;
        driverId_ = static_cast<DWORD_PTR>(
            kz9::DispatchDriverMessage(0, nullptr, DRV_OPEN, 0, reinterpret_cast<LPARAM>(&open)));
        if (driverId_ == 0) return false;
        instance_ = reinterpret_cast<kz9::DriverInstance*>(driverId_);

        // The decoder values open reads from the registry, as a user may have stored them.
        kz9::DecompressState& d = instance_->decompress;
        d.whiteDots = (o_.settings & kDecompressWhiteDots) != 0 ? 1 : 0;
        kz9::SetDeinterlace(d, (o_.settings & kDecompressDeinterlace) != 0 ? 1 : 0);
        const auto levels = HarnessLevels();
        const size_t levelIndex = o_.settings >> 2;
        // Level index 0 means the default entry, so an all-zero tail runs with default
        // post-processing. Other values wrap round the table, and a non-zero multiple of its size
        // is what reaches entry 0.
        kz9::SetPostProcessingLevel(
            d, levels[levelIndex == 0 ? kDefaultLevelIndex : levelIndex % levels.size()]);
        d.cpuFree = kCpuFree[o_.cpuFree & 7];
        d.blackClamp = o_.blackClamp != 0 ? HarnessClampValue(o_.blackClamp) : 0;
        d.whiteClamp = o_.whiteClamp != 0 ? HarnessClampValue(o_.whiteClamp) : 0;

        source_.biSize = sizeof(BITMAPINFOHEADER);
        source_.biWidth = HarnessHostDimension(o_.width);
        source_.biHeight = HarnessHostDimension(o_.height);
        source_.biPlanes = 1;
        source_.biBitCount = 24;
        source_.biCompression = fourCC;
        SetOutput(o_.headers & 15);
        return true;
    }

    // Rebuilds the output header and rows_ from source_, so the source size must already be set.
    // Index is a nibble and must stay below 16. With a 288-row source and a high destination
    // nibble of 9 the offset is -8: biHeight becomes -280, or 280 with kDecompressBottomUp, and
    // rows_ is 280. Nibble 11 adds 33, giving 321 rows in the header, while rows_ stays at 288.
    void SetOutput(size_t index) {
        const HeaderSpec& spec = kHeaders[index];
        output_ = OutputHeader{};
        BITMAPINFOHEADER& h = output_.header;
        h.biSize = sizeof(BITMAPINFOHEADER);
        h.biWidth = Offset(source_.biWidth, kWidthOffsets[o_.destination & 15]);
        const int32_t rows = Offset(source_.biHeight, kRowOffsets[o_.destination >> 4]);
        // An offset can push rows below zero, and the sign then turns the picture over: 16 - 100 =
        // -84 is stored as +84 without the bottom-up flag.
        h.biHeight = (o_.flags & kDecompressBottomUp) != 0 ? rows : -rows;
        h.biPlanes = 1;
        h.biBitCount = spec.bitCount;
        h.biCompression = spec.compression;
        output_.masks = spec.masks;
        // The EX messages name the destination's rows themselves (the plain form takes them from
        // the header): at most the source's, so that a taller buffer gets a shorter destination.
        rows_ = static_cast<int32_t>(
            std::min<int64_t>(source_.biHeight, std::abs(int64_t{output_.header.biHeight})));
    }

    // The record borrows its pointers, output_.header among them, so it must be used before the
    // next SetOutput. Fields not set here, such as the source and destination origins, remain
    // zero.
    ICDECOMPRESSEX ExRecord(DWORD flags, const BITMAPINFOHEADER* source, const void* data,
                            void* bits) {
        ICDECOMPRESSEX ex{};
        ex.dwFlags = flags;
        ex.lpbiSrc = const_cast<BITMAPINFOHEADER*>(source);
        ex.lpSrc = const_cast<void*>(data);
        ex.lpbiDst = &output_.header;
        ex.lpDst = bits;
        ex.dxSrc = source_.biWidth;
        ex.dySrc = source_.biHeight;
        ex.dxDst = output_.header.biWidth;
        ex.dyDst = rows_;
        return ex;
    }

    // Sends the messages in a host's order: query, get-format, then begin. Refusals do not stop
    // the sequence, so begin also meets headers that the query turned down. A second call
    // overwrites beginResult_.
    void Begin() {
        const auto src = reinterpret_cast<LPARAM>(&source_);
        const auto dst = reinterpret_cast<LPARAM>(&output_.header);
        (void)Send(ICM_DECOMPRESS_QUERY, src, dst);
        // A separate header receives the proposal, so that the driver's answer cannot replace the
        // output chosen by the options.
        OutputHeader proposed;
        (void)Send(ICM_DECOMPRESS_GET_FORMAT, src, reinterpret_cast<LPARAM>(&proposed.header));
        if ((o_.flags & kDecompressEx) != 0) {
            const ICDECOMPRESSEX ex = ExRecord(0, &source_, nullptr, nullptr);
            (void)Send(ICM_DECOMPRESSEX_QUERY, reinterpret_cast<LPARAM>(&ex), 0);
            beginResult_ = Send(ICM_DECOMPRESSEX_BEGIN, reinterpret_cast<LPARAM>(&ex), 0);
        } else {
            beginResult_ = Send(ICM_DECOMPRESS_BEGIN, src, dst);
        }
    }

    // Builds a 16-byte state blob of four little-endian words: FourCC, zero, option code, value.
    // It reads the live instance's FourCC, so Open must have succeeded.
    void SendOptionBlob() {
        std::array<uint8_t, 16> blob{};
        const DWORD fourCC = (o_.blobCode & kDecompressBlobOtherFourCC) != 0 ? MakeFourCC("ABCD")
                                                                             : instance_->fourCC;
        // Only the top byte is sign-extended, which carries the sign through bits 16 to 31: bytes
        // FE FF FF give 0xFFFFFFFE, that is -2, and FE FF 00 give 65534.
        const auto value = static_cast<int32_t>(
            static_cast<uint32_t>(o_.blobValue[0]) | static_cast<uint32_t>(o_.blobValue[1]) << 8 |
            static_cast<uint32_t>(static_cast<int8_t>(o_.blobValue[2])) << 16);
        const std::array<uint32_t, 4> words = {fourCC, 0,
                                               uint32_t{o_.blobCode} & kDecompressBlobCodeMask,
                                               static_cast<uint32_t>(value)};
        for (size_t w = 0; w < words.size(); ++w) {
            for (size_t b = 0; b < 4; ++b)
                blob[4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
        }
        (void)Send(ICM_SETSTATE, reinterpret_cast<LPARAM>(blob.data()),
                   static_cast<LPARAM>(blob.size()));
    }

    // The decoder object is made by the glue on the first frame after a begin; an empty frame
    // that draws nothing makes it, so that its picture size can be capped before a real frame
    // reaches it.
    void PrimeDecoder() {
        // With this check the method can run before every frame: while the object exists nothing
        // is sent, and once the pointer is null again a new object is made and capped.
        if (instance_->decompress.decoderObject != nullptr) return;
        BITMAPINFOHEADER source = source_;
        source.biSizeImage = 0;
        Decompress(ICDECOMPRESS_HURRYUP, source, nullptr, false);
        (void)kz9::SetDecoderPictureAreaCap(instance_->decompress.decoderObject,
                                            kHarnessMaxPictureArea);
    }

    // Sends one frame with a new host buffer filled with the canary byte. With countDrawn set, the
    // call counts as drawn when at least one byte no longer holds the canary; priming passes false
    // so that it never enters the count.
    void Decompress(DWORD flags, const BITMAPINFOHEADER& source, const uint8_t* data,
                    bool countDrawn) {
        const int64_t bytes = HostPictureBytes(output_.header);
        std::vector<uint8_t> bits(static_cast<size_t>(std::max<int64_t>(bytes, 1)),
                                  kHostBufferCanary);
        bits.shrink_to_fit();
        // A header that describes no picture gets a null destination; the vector still holds one
        // byte, but the driver is not given its address.
        void* destination = bytes > 0 ? bits.data() : nullptr;
        if ((o_.flags & kDecompressEx) != 0) {
            const ICDECOMPRESSEX ex = ExRecord(flags, &source, data, destination);
            (void)Send(ICM_DECOMPRESSEX, reinterpret_cast<LPARAM>(&ex), sizeof(ex));
        } else {
            ICDECOMPRESS plain{};
            plain.dwFlags = flags;
            plain.lpbiInput = const_cast<BITMAPINFOHEADER*>(&source);
            plain.lpInput = const_cast<uint8_t*>(data);
            plain.lpbiOutput = &output_.header;
            plain.lpOutput = destination;
            (void)Send(ICM_DECOMPRESS, reinterpret_cast<LPARAM>(&plain), sizeof(plain));
        }
        if (countDrawn && std::any_of(bits.begin(), bits.end(),
                                      [](uint8_t b) { return b != kHostBufferCanary; })) {
            ++drawn_;
        }
    }

    void GetPicture() {
        const int64_t bytes = HostPictureBytes(output_.header);
        if (bytes <= 0) return;
        std::vector<uint8_t> bits(static_cast<size_t>(bytes), kHostBufferCanary);
        bits.shrink_to_fit();
        // Needed here as well, since the decoder object may be absent after the frame, and the
        // picture request should meet a capped one.
        PrimeDecoder();
        (void)Send(kz9::ICM_USER_GET_PICTURE, reinterpret_cast<LPARAM>(&output_.header),
                   reinterpret_cast<LPARAM>(bits.data()));
    }

    // Cycles by frame number when the option is set: frames 0, 4, 8 carry no flags, frame 5 has 5
    // % 4 = 1 and is a hurry-up.
    DWORD FrameFlags(int index) const {
        if ((o_.flags & kDecompressFrameFlags) == 0) return 0;
        switch (index % 4) {
            case 1:
                return ICDECOMPRESS_HURRYUP;
            case 2:
                return ICDECOMPRESS_UPDATE | ICDECOMPRESS_PREROLL;
            case 3:
                return ICDECOMPRESS_NULLFRAME | ICDECOMPRESS_NOTKEYFRAME;
            default:
                return 0;
        }
    }

    // The size claimed in the header, which may fall short of the real one but never exceeds it:
    // for 7 bytes the modes give 7, 0, 3 and 6. An empty frame stays at 0 instead of wrapping
    // round.
    size_t SizeImage(size_t n) const {
        switch (o_.sizeImage & 3) {
            case 1:
                return 0;
            case 2:
                return n / 2;
            case 3:
                return n > 0 ? n - 1 : 0;
            default:
                return n;
        }
    }

    DecompressOutcome Frames(std::span<const uint8_t> data) {
        if ((o_.blobCode & kDecompressBlobBeforeBegin) != 0) SendOptionBlob();
        if ((o_.flags & kDecompressNoBegin) == 0) Begin();
        int index = 0;
        std::vector<uint8_t> frame;
        // Each pass consumes at least the two length bytes, so the loop ends; a single leftover
        // byte is ignored.
        while (data.size() >= 2) {
            size_t n = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
            data = data.subspan(2);
            // A length beyond the remaining input is cut to it, so arbitrary bytes still parse: FF
            // FF followed by 10 bytes is one 10-byte frame.
            if (n > data.size()) n = data.size();
            // A fresh buffer of exactly the frame's size, so that any read past it is caught.
            frame.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
            frame.shrink_to_fit();
            data = data.subspan(n);

            PrimeDecoder();
            BITMAPINFOHEADER source = source_;
            source.biSizeImage = static_cast<DWORD>(SizeImage(n));
            Decompress(FrameFlags(index), source, frame.empty() ? nullptr : frame.data(), true);
            if ((o_.flags & kDecompressGetPicture) != 0) GetPicture();
            if (index == 0) {
                // kDecompressNoBegin does not hold this begin back; with both flags set, frame 0
                // runs without a begin and the later frames follow one. The option blob comes
                // after it, so it meets the new state.
                if ((o_.flags & kDecompressSecondBegin) != 0) {
                    SetOutput(o_.headers >> 4);
                    Begin();
                }
                if ((o_.blobCode & kDecompressBlobAfterFirst) != 0) SendOptionBlob();
            }
            ++index;
        }
        DecompressOutcome outcome;
        outcome.beginResult = beginResult_;
        outcome.drawn = drawn_;
        return outcome;
    }

    // Clearing the id makes a repeated call harmless. END goes out in the same form, EX or plain,
    // as the other messages, even if no begin was sent, and must precede DRV_CLOSE.
    void Close() {
        if (driverId_ == 0) return;
        if ((o_.flags & kDecompressNoEnd) == 0) {
            (void)Send((o_.flags & kDecompressEx) != 0 ? ICM_DECOMPRESSEX_END : ICM_DECOMPRESS_END,
                       0, 0);
        }
        (void)kz9::DispatchDriverMessage(driverId_, nullptr, DRV_CLOSE, 0, 0);
        driverId_ = 0;
        instance_ = nullptr;
    }

  private:
    DecompressOptions o_;
    DWORD_PTR driverId_ = 0;
    // The same value as driverId_, seen as a pointer; valid only between Open and Close.
    kz9::DriverInstance* instance_ = nullptr;
    BITMAPINFOHEADER source_{};
    OutputHeader output_;
    int32_t rows_ = 0;
    // Reported unchanged when the options suppress every begin.
    LRESULT beginResult_ = ICERR_UNSUPPORTED;
    int drawn_ = 0;
};

// The tail must not exceed kDecompressTailSize, or the copy would run past b; the caller clips it.
// The byte order has to match EncodeDecompressInput.
DecompressOptions ReadTail(std::span<const uint8_t> tail) {
    std::array<uint8_t, kDecompressTailSize> b{};
    std::copy(tail.begin(), tail.end(), b.begin());
    DecompressOptions o;
    o.flags = b[0];
    o.headers = b[1];
    o.width = b[2];
    o.height = b[3];
    o.destination = b[4];
    o.sizeImage = b[5];
    o.settings = b[6];
    o.cpuFree = b[7];
    o.blackClamp = b[8];
    o.whiteClamp = b[9];
    o.blobCode = b[10];
    o.blobValue = {b[11], b[12], b[13]};
    return o;
}

}  // namespace

std::vector<uint8_t> EncodeDecompressInput(const DecompressInput& input) {
    std::vector<uint8_t> out;
    for (const auto& frame : input.frames) {
        // The length prefix has two bytes, so longer frames are cut to 65535. It is written low
        // byte first: 300 becomes 2C 01.
        const size_t n = frame.size() > 0xFFFF ? 0xFFFF : frame.size();
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.insert(out.end(), frame.begin(), frame.begin() + static_cast<ptrdiff_t>(n));
    }
    const DecompressOptions& o = input.options;
    for (const uint8_t b :
         {o.flags, o.headers, o.width, o.height, o.destination, o.sizeImage, o.settings, o.cpuFree,
          o.blackClamp, o.whiteClamp, o.blobCode, o.blobValue[0], o.blobValue[1], o.blobValue[2]}) {
        out.push_back(b);
    }
    return out;
}

DecompressOutcome RunDecompressHarness(std::span<const uint8_t> data) {
    // An input of 10 bytes is all tail and leaves no frames, yet the instance is still opened,
    // begun if the options allow, and closed.
    const size_t tailSize = std::min(data.size(), kDecompressTailSize);
    const DecompressOptions options = ReadTail(data.last(tailSize));
    data = data.first(data.size() - tailSize);

    kz9::EnsureLibraryInitialised();
    Run run(options);
    if (!run.Open()) return {"DRV_OPEN gave no instance", 0, 0};
    return run.Frames(data);
}

}  // namespace kz9test
