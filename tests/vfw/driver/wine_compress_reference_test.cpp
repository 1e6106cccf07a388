// Compression of a real-photo clip through the exported DriverProc, message by message as the
// Windows compress host sends them through the compression manager: a state blob chooses the
// settings, every accepted input layout is fed, in every mode and both profiles, with host
// key-frame requests, dropped frames and resampled streams. Each frame the host asks for the
// encoder's reconstruction; a second instance then decompresses the stream, which must give
// those pictures byte for byte.
//
// scripts/test.sh renders the clip and names it in KZ9_REAL_CLIP (absolute: tests run in a
// scratch folder); without it the test is skipped. With KZ9_WINE_COMPRESS_DIR set, the run also
// writes what the Windows host needs and what its results are compared with: the case list,
// the state blobs, the decoder settings for the registry, and per case the compressed stream
// (framed: per frame a 4-byte little-endian length, then the frame), a per-frame digest list
// and the first-pass files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "decoder/decoder_instance.h"
#include "driver/driver_test_support.h"
#include "driver/kz9_decoder.h"
#include "platform/registry.h"
#include "settings/codec_settings.h"
#include "support/host_layouts.h"
#include "support/picture.h"
#include "support/stream_writer.h"
#include "support/y4m_clip.h"

namespace kz9 {
namespace {

using kz9test::HostLayout;

// How the host hands frames over: ICCompress itself, or the sequence calls. Wine's compression
// manager turns those into get-format twice and begin, then one compress per frame with
// ICCOMPRESS_KEYFRAME on frame 0 and every `sequenceKeyInterval` - 1 frames after it, and hands
// each compress the flags word that the previous one returned: AVIIF_KEYFRAME on entry, a
// host's key-frame request, so that under Wine every frame after a key frame is one too.
enum class Api { kDirect, kSequence };
// The form of the host's key-frame request: ICCOMPRESS_KEYFRAME in dwFlags, or AVIIF_KEYFRAME
// in the flags word on entry.
enum class RequestForm { kCompressFlag, kFlagsWord };
// The output the reconstruction and the decompressed stream are compared in.
enum class CheckFormat { kI420, kRgb32 };

inline constexpr unsigned kExpectDrop = 1;       // at least one frame is dropped (0 bytes)
inline constexpr unsigned kExpectResampled = 2;  // some key frame is coded below display size

struct CompressCase {
    const char* name;
    DWORD fourCC;
    HostLayout layout;
    int width;  // 0: the clip's size
    int height;
    int start;  // first clip frame
    int frames;
    Api api;
    CheckFormat check;
    int keyRequest;  // frame with a host key-frame request, -1 none
    RequestForm requestForm;
    int scalingAt;  // frame before which ICM_USER_SET_SCALING is sent, -1 none
    const char* scaling;
    int sequenceKeyInterval;
    // Realtime speed control reads the processor's clock, so only streams that do not depend on
    // it can be equal between builds; with a CPU use of 16 the time budget is 0 and the control
    // always takes its fastest level.
    bool compared;
    unsigned expect;
    void (*adjust)(CodecSettings&);
};

constexpr const char* kFirstPassFile = "twopass.fpf";

const CompressCase kCases[] = {
    {"realtime-KZ91-I420", kFourCCKZ91, HostLayout::kI420, 0, 0, 30, 30, Api::kDirect,
     CheckFormat::kI420, 15, RequestForm::kCompressFlag, -1, "", 0, true, 0,
     [](CodecSettings& s) {
         s.mode = 0;
         s.cpuUse = 16;
     }},
    {"realtime-timed-KZ90-YV12", kFourCCKZ90, HostLayout::kYv12, 0, 0, 0, 20, Api::kDirect,
     CheckFormat::kRgb32, -1, RequestForm::kCompressFlag, -1, "", 0, false, 0,
     [](CodecSettings& s) { s.mode = 0; }},
    {"good-KZ90-RGB24", kFourCCKZ90, HostLayout::kRgb24, 0, 0, 95, 30, Api::kDirect,
     CheckFormat::kRgb32, 10, RequestForm::kFlagsWord, -1, "", 0, true, 0,
     [](CodecSettings& s) { s.mode = 1; }},
    {"best-KZ90-YUY2", kFourCCKZ90, HostLayout::kYuy2, 0, 0, 60, 20, Api::kDirect,
     CheckFormat::kI420, 12, RequestForm::kCompressFlag, -1, "", 0, true, 0,
     [](CodecSettings& s) { s.mode = 2; }},
    {"first-pass-KZ91-RGB32", kFourCCKZ91, HostLayout::kRgb32, 0, 0, 100, 30, Api::kDirect,
     CheckFormat::kI420, -1, RequestForm::kCompressFlag, -1, "", 0, true, 0,
     [](CodecSettings& s) {
         s.mode = 3;
         SetSettingsString(s.firstPassFile, kFirstPassFile);
     }},
    {"second-pass-KZ91-RGB32", kFourCCKZ91, HostLayout::kRgb32, 0, 0, 100, 30, Api::kDirect,
     CheckFormat::kRgb32, -1, RequestForm::kCompressFlag, -1, "", 0, true, 0,
     [](CodecSettings& s) {
         s.mode = 4;
         s.endUsage = 1;
         SetSettingsString(s.firstPassFile, kFirstPassFile);
     }},
    {"sequence-KZ90-I420", kFourCCKZ90, HostLayout::kI420, 0, 0, 120, 30, Api::kSequence,
     CheckFormat::kI420, -1, RequestForm::kCompressFlag, -1, "", 10, true, 0,
     [](CodecSettings& s) { s.mode = 1; }},
    {"drop-KZ91-Y12I", kFourCCKZ91, HostLayout::kY12i, 0, 0, 30, 30, Api::kDirect,
     CheckFormat::kRgb32, 20, RequestForm::kFlagsWord, -1, "", 0, true, kExpectDrop,
     [](CodecSettings& s) {
         s.mode = 1;
         s.dataRate = 40;
         s.temporalResampling = 1;
         s.prebufferSeconds = 1;
         s.optimalBufferSeconds = 1;
         s.maxBufferSeconds = 2;
     }},
    {"spatial-KZ91-DIB24", kFourCCKZ91, HostLayout::kDib24, 0, 0, 0, 30, Api::kDirect,
     CheckFormat::kI420, -1, RequestForm::kCompressFlag, -1, "", 0, true, kExpectResampled,
     [](CodecSettings& s) {
         s.mode = 1;
         s.dataRate = 100;
         s.spatialResampling = 1;
     }},
    {"scaling-KZ91-YVU9", kFourCCKZ91, HostLayout::kYvu9, 0, 0, 60, 30, Api::kDirect,
     CheckFormat::kRgb32, -1, RequestForm::kCompressFlag, 10, "1 2 1 2", 0, true, kExpectResampled,
     [](CodecSettings& s) { s.mode = 1; }},
    {"cropped-noise-KZ91-RGB24", kFourCCKZ91, HostLayout::kRgb24, 346, 282, 90, 30, Api::kDirect,
     CheckFormat::kRgb32, -1, RequestForm::kCompressFlag, -1, "", 0, true, 0,
     [](CodecSettings& s) {
         s.mode = 1;
         s.noiseReduction = 3;
     }},
    {"cropped-interlaced-KZ91-I420", kFourCCKZ91, HostLayout::kI420, 344, 276, 105, 30,
     Api::kDirect, CheckFormat::kI420, 8, RequestForm::kCompressFlag, -1, "", 0, true, 0,
     [](CodecSettings& s) {
         s.mode = 2;
         s.interlaced = 1;
     }},
};

// The decoder settings of both sides: no post-processing and no load adaptation, so that a
// decompressed frame is exactly the reconstruction that the picture request renders.
struct RegistryValue {
    const char* name;
    const char* text;
};
constexpr std::array<RegistryValue, 7> kDecoderSettings = {{
    {kValueCpuFree, "0"},
    {kValuePostProcessingLevel, "0"},
    {kValueDeinterlace, "0"},
    {kValueBlackClamp, "0"},
    {kValueWhiteClamp, "0"},
    {kValueWhiteDots, "0"},
    {kValueSimulatedLossPercentage, "0"},
}};

constexpr DWORD kChunkId = 0x0043004B;

struct CheckHeader {
    BITMAPINFOHEADER header{};
    std::size_t bytes = 0;
};

CheckHeader MakeCheckHeader(CheckFormat format, int width, int height) {
    CheckHeader c;
    c.header.biSize = sizeof(BITMAPINFOHEADER);
    c.header.biWidth = width;
    c.header.biHeight = height;
    c.header.biPlanes = 1;
    c.header.biBitCount = format == CheckFormat::kI420 ? 12 : 32;
    c.header.biCompression = format == CheckFormat::kI420 ? MakeFourCC("I420") : BI_RGB;
    const auto area = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    c.bytes = format == CheckFormat::kI420 ? area * 3 / 2 : area * 4;
    c.header.biSizeImage = static_cast<DWORD>(c.bytes);
    return c;
}

struct CaseResult {
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<DWORD> flags;
    std::vector<std::vector<std::uint8_t>> reconstructions;
    // Key frames in I420, by frame index, to compare with the clip's pictures.
    std::vector<std::pair<int, std::vector<std::uint8_t>>> keyReconstructionsI420;
};

// Sum of absolute differences between two I420 pictures of the same size.
std::uint64_t Distance(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        sum += static_cast<std::uint64_t>(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
    return sum;
}

// Healthy key frames of these cases reach 30 dB and more, frames coded at half size and scaled
// back well over this; a wrongly built source picture stays far below.
constexpr double kLeastKeyFramePsnr = 20;

// Over `count` samples from `offset`, in dB with a peak of 255.
double PeakSignalToNoise(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                         std::size_t offset, std::size_t count) {
    double squares = 0;
    for (std::size_t i = offset; i < offset + count; ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        squares += d * d;
    }
    if (squares == 0) return 100;
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(count) / squares);
}

class WineCompressReferenceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* clip = std::getenv("KZ9_REAL_CLIP");
        if (clip == nullptr || *clip == '\0') {
            GTEST_SKIP() << "KZ9_REAL_CLIP names no clip (scripts/test.sh renders one)";
        }
        ASSERT_TRUE(kz9test::ReadY4mClip(clip, 150, clip_)) << clip;
        proc_ = test::LoadDriverProc();
        ASSERT_NE(proc_, nullptr) << "cannot load DriverProc from " << KZ9_DRIVER_LIBRARY;
        for (const char* key : {kRegistryKeyKZ90, kRegistryKeyKZ91}) {
            RegistryKey k = RegistryKey::Create(key);
            ASSERT_TRUE(k.IsOpen());
            for (const RegistryValue& v : kDecoderSettings)
                ASSERT_EQ(k.SetString(v.name, v.text), RegistryStatus::kOk);
        }
    }

    LRESULT Send(DWORD_PTR id, UINT message, const void* p1 = nullptr, const void* p2 = nullptr) {
        return proc_(id, nullptr, message, reinterpret_cast<LPARAM>(p1),
                     reinterpret_cast<LPARAM>(p2));
    }

    DWORD_PTR Open(DWORD fourCC, DWORD mode) {
        ICOPEN open{};
        open.dwSize = sizeof(open);
        open.fccType = ICTYPE_VIDEO;
        open.fccHandler = fourCC;
        open.dwFlags = mode;
        return static_cast<DWORD_PTR>(Send(0, DRV_OPEN, nullptr, &open));
    }

    [[nodiscard]] int Width(const CompressCase& c) const {
        return c.width != 0 ? c.width : clip_.width;
    }
    [[nodiscard]] int Height(const CompressCase& c) const {
        return c.height != 0 ? c.height : clip_.height;
    }

    [[nodiscard]] std::vector<std::uint8_t> HostPicture(const CompressCase& c, int n) const {
        return kz9test::MakeHostPicture(c.layout,
                                        clip_.frames[static_cast<std::size_t>(c.start + n)].data(),
                                        clip_.width, clip_.height, Width(c), Height(c));
    }

    [[nodiscard]] std::array<std::uint8_t, kSettingsBlobSize> Blob(const CompressCase& c) const {
        CodecSettings settings;
        Defaults(settings);
        settings.frameSize = (Width(c) << 16) + Height(c);
        c.adjust(settings);
        std::array<std::uint8_t, kSettingsBlobSize> blob{};
        WriteSettingsBlob(settings, c.fourCC, blob);
        return blob;
    }

    // The encoder's reconstruction of the frame just compressed, in the check format.
    std::vector<std::uint8_t> Reconstruction(DWORD_PTR id, const CheckHeader& check) {
        BITMAPINFOHEADER want = check.header;
        std::vector<std::uint8_t> picture(check.bytes);
        EXPECT_EQ(Send(id, ICM_USER_GET_PICTURE, &want, picture.data()), ICERR_OK);
        return picture;
    }

    // The compress side as the Windows host drives it.
    CaseResult Compress(const CompressCase& c) {
        CaseResult result;
        const int width = Width(c);
        const int height = Height(c);
        const kz9test::HostLayoutInfo& layout = kz9test::HostLayoutOf(c.layout);
        const DWORD_PTR id = Open(c.fourCC, 1);  // ICMODE_COMPRESS
        EXPECT_NE(id, 0u);
        if (id == 0) return result;

        const auto blob = Blob(c);
        EXPECT_EQ(Send(id, ICM_SETSTATE, blob.data(), reinterpret_cast<void*>(blob.size())),
                  static_cast<LRESULT>(kSettingsBlobSize));

        BITMAPINFOHEADER input{};
        input.biSize = sizeof(input);
        input.biWidth = width;
        input.biHeight = height;
        input.biPlanes = 1;
        input.biBitCount = layout.bitCount;
        input.biCompression = layout.compression;
        input.biSizeImage = static_cast<DWORD>(kz9test::HostPictureBytes(c.layout, width, height));
        const LRESULT bound = 2 * static_cast<LRESULT>(width) * height + 4096;

        BITMAPINFOHEADER format{};
        if (c.api == Api::kDirect) {
            EXPECT_EQ(Send(id, ICM_COMPRESS_QUERY, &input), ICERR_OK);
        }
        EXPECT_EQ(Send(id, ICM_COMPRESS_GET_FORMAT, &input), 40);
        EXPECT_EQ(Send(id, ICM_COMPRESS_GET_FORMAT, &input, &format), ICERR_OK);
        EXPECT_EQ(format.biCompression, c.fourCC);
        EXPECT_EQ(format.biWidth, width);
        EXPECT_EQ(format.biHeight, height);
        EXPECT_EQ(static_cast<LRESULT>(format.biSizeImage), bound);
        if (c.api == Api::kDirect) {
            EXPECT_EQ(Send(id, ICM_COMPRESS_GET_SIZE, &input, &format), bound);
            EXPECT_EQ(Send(id, ICM_COMPRESS_QUERY, &input, &format), ICERR_OK);
        }
        const LRESULT begun = Send(id, ICM_COMPRESS_BEGIN, &input, &format);
        EXPECT_EQ(begun, ICERR_OK);
        if (begun != ICERR_OK) {
            Send(id, DRV_CLOSE);
            return result;
        }

        const CheckHeader check = MakeCheckHeader(c.check, width, height);
        const CheckHeader i420 = MakeCheckHeader(CheckFormat::kI420, width, height);
        std::vector<std::uint8_t> output(static_cast<std::size_t>(bound));
        DWORD sequenceFlags = 0;
        for (int n = 0; n < c.frames; ++n) {
            SCOPED_TRACE("frame " + std::to_string(n));
            if (n == c.scalingAt) {
                EXPECT_EQ(Send(id, ICM_USER_SET_SCALING, c.scaling), ICERR_OK);
            }
            std::vector<std::uint8_t> picture = HostPicture(c, n);
            ICCOMPRESS record{};
            DWORD flags = 0;
            DWORD ckid = 0;
            if (c.api == Api::kSequence) {
                if (n % (c.sequenceKeyInterval - 1) == 0) record.dwFlags = ICCOMPRESS_KEYFRAME;
                flags = sequenceFlags;
            } else if (n == c.keyRequest) {
                if (c.requestForm == RequestForm::kCompressFlag) {
                    record.dwFlags = ICCOMPRESS_KEYFRAME;
                } else {
                    flags = AVIIF_KEYFRAME;
                }
            }
            BITMAPINFOHEADER out = format;
            record.lpbiOutput = &out;
            record.lpOutput = output.data();
            record.lpbiInput = &input;
            record.lpInput = picture.data();
            record.lpckid = &ckid;
            record.lpdwFlags = &flags;
            record.lFrameNum = n;
            const LRESULT compressed =
                Send(id, ICM_COMPRESS, &record, reinterpret_cast<void*>(sizeof(record)));
            EXPECT_EQ(compressed, ICERR_OK);
            if (compressed != ICERR_OK) break;
            EXPECT_EQ(ckid, kChunkId);
            EXPECT_LE(static_cast<LRESULT>(out.biSizeImage), bound);
            const std::size_t bytes = std::min<std::size_t>(out.biSizeImage, output.size());
            result.frames.emplace_back(output.begin(),
                                       output.begin() + static_cast<std::ptrdiff_t>(bytes));
            result.flags.push_back(flags);
            sequenceFlags = flags;

            result.reconstructions.push_back(Reconstruction(id, check));
            if (n == 0) {
                // The first request creates the decoder side that shows the encoder's state;
                // it must render like every later one, without post-processing.
                const std::vector<std::uint8_t> again = Reconstruction(id, check);
                EXPECT_TRUE(again == result.reconstructions[0])
                    << "the first picture request differs from the second";
                result.reconstructions[0] = again;
            }
            if (bytes != 0 && (output[0] & 0x80) == 0) {
                result.keyReconstructionsI420.emplace_back(n, Reconstruction(id, i420));
            }
        }
        EXPECT_EQ(Send(id, ICM_COMPRESS_END), ICERR_OK);
        EXPECT_EQ(Send(id, DRV_CLOSE), 1);
        return result;
    }

    // A second instance decompresses the stream into the check format; every frame, a dropped
    // one included (it shows the previous picture again), must equal the reconstruction.
    void ExpectDecompressionEqualsReconstruction(const CompressCase& c, const CaseResult& r) {
        const int width = Width(c);
        const int height = Height(c);
        const DWORD_PTR id = Open(c.fourCC, 2);  // ICMODE_DECOMPRESS
        ASSERT_NE(id, 0u);
        BITMAPINFOHEADER stream{};
        stream.biSize = sizeof(stream);
        stream.biWidth = width;
        stream.biHeight = height;
        stream.biPlanes = 1;
        stream.biBitCount = kz9test::HostLayoutOf(c.layout).bitCount;
        stream.biCompression = c.fourCC;
        CheckHeader check = MakeCheckHeader(c.check, width, height);
        EXPECT_EQ(Send(id, ICM_DECOMPRESS_QUERY, &stream, &check.header), ICERR_OK);
        EXPECT_EQ(Send(id, ICM_DECOMPRESS_BEGIN, &stream, &check.header), ICERR_OK);
        std::vector<std::uint8_t> picture(check.bytes, 0);
        for (std::size_t n = 0; n < r.frames.size(); ++n) {
            std::vector<std::uint8_t> frame = r.frames[n];
            stream.biSizeImage = static_cast<DWORD>(frame.size());
            ICDECOMPRESS record{};
            record.lpbiInput = &stream;
            record.lpInput = frame.data();
            record.lpbiOutput = &check.header;
            record.lpOutput = picture.data();
            EXPECT_EQ(Send(id, ICM_DECOMPRESS, &record, reinterpret_cast<void*>(sizeof(record))),
                      ICERR_OK);
            const auto diff =
                std::mismatch(picture.begin(), picture.end(), r.reconstructions[n].begin());
            if (diff.first == picture.end()) continue;
            const auto differing =
                std::inner_product(picture.begin(), picture.end(), r.reconstructions[n].begin(),
                                   std::size_t{0}, std::plus<>(), std::not_equal_to<>());
            FAIL() << "frame " << n << " decompresses unlike the reconstruction: byte "
                   << (diff.first - picture.begin()) << " is " << int{*diff.first} << ", not "
                   << int{*diff.second} << "; " << differing << " of " << picture.size()
                   << " bytes differ";
        }
        EXPECT_EQ(Send(id, ICM_DECOMPRESS_END), ICERR_OK);
        EXPECT_EQ(Send(id, DRV_CLOSE), 1);
    }

    // Every key frame must resemble its clip picture: each plane within a peak signal-to-noise
    // ratio that the lowest data rate here still clears, and closer to the picture than to the
    // same picture upside down or with its chroma planes swapped. A layout read in the wrong row
    // or plane order (where the picture is not the same either way), or a source picture scaled
    // wrongly, shows here; the other checks compare the driver only with itself.
    void ExpectKeyFramesResembleSource(const CompressCase& c, const CaseResult& r) const {
        const auto w = static_cast<std::size_t>(Width(c));
        const auto h = static_cast<std::size_t>(Height(c));
        const std::size_t luma = w * h;
        const std::size_t chroma = luma / 4;
        const std::array<std::array<std::size_t, 3>, 3> planes = {
            {{0, w, h}, {luma, w / 2, h / 2}, {luma + chroma, w / 2, h / 2}}};
        for (const auto& [n, picture] : r.keyReconstructionsI420) {
            SCOPED_TRACE("key frame " + std::to_string(n));
            const std::vector<std::uint8_t> source = kz9test::MakeHostPicture(
                HostLayout::kI420, clip_.frames[static_cast<std::size_t>(c.start + n)].data(),
                clip_.width, clip_.height, Width(c), Height(c));
            std::vector<std::uint8_t> flipped(source.size());
            for (const auto& [offset, pw, ph] : planes) {
                for (std::size_t row = 0; row < ph; ++row) {
                    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(offset + row * pw), pw,
                                flipped.begin() +
                                    static_cast<std::ptrdiff_t>(offset + (ph - 1 - row) * pw));
                }
                EXPECT_GT(PeakSignalToNoise(picture, source, offset, pw * ph), kLeastKeyFramePsnr)
                    << "plane at " << offset;
            }
            std::vector<std::uint8_t> swapped = source;
            std::swap_ranges(swapped.begin() + static_cast<std::ptrdiff_t>(luma),
                             swapped.begin() + static_cast<std::ptrdiff_t>(luma + chroma),
                             swapped.begin() + static_cast<std::ptrdiff_t>(luma + chroma));
            const std::uint64_t near = Distance(picture, source);
            EXPECT_LE(near, Distance(picture, flipped)) << "rows upside down";
            EXPECT_LE(near, Distance(picture, swapped)) << "chroma planes swapped";
        }
    }

    // Key frames, requests and drops as the case expects them.
    static void ExpectFrameKinds(const CompressCase& c, const CaseResult& r) {
        ASSERT_EQ(r.frames.size(), static_cast<std::size_t>(c.frames));
        EXPECT_EQ(r.flags[0], AVIIF_KEYFRAME) << "the first frame is a key frame";
        EXPECT_FALSE(r.frames[0].empty());
        if (c.keyRequest >= 0) {
            EXPECT_EQ(r.flags[static_cast<std::size_t>(c.keyRequest)], AVIIF_KEYFRAME)
                << "the requested key frame";
        }
        if (c.scalingAt >= 0) {
            EXPECT_EQ(r.flags[static_cast<std::size_t>(c.scalingAt)], AVIIF_KEYFRAME)
                << "forced scaling starts with a key frame";
        }
        std::size_t dropped = 0;
        for (std::size_t n = 0; n < r.frames.size(); ++n) {
            if (!r.frames[n].empty()) {
                // The first bit of a frame is its type, 0 for a key frame.
                EXPECT_EQ(r.flags[n], (r.frames[n][0] & 0x80) == 0 ? AVIIF_KEYFRAME : 0u)
                    << "frame " << n << ": the key flag says what the frame is";
                continue;
            }
            ++dropped;
            const bool requested = static_cast<int>(n) == c.keyRequest;
            EXPECT_EQ(r.flags[n], requested ? AVIIF_KEYFRAME : 0u)
                << "dropped frame " << n << " keeps the host's key flag";
        }
        if ((c.expect & kExpectDrop) != 0) {
            EXPECT_GT(dropped, 0u) << "no frame was dropped";
        } else {
            EXPECT_EQ(dropped, 0u);
        }
    }

    // Decodes the stream with the decoder itself: some key frame of a resampled stream is coded
    // smaller than it is shown, and no key frame of any other stream is.
    static void ExpectCodedSizes(const CompressCase& c, const CaseResult& r) {
        kz9test::TestDecoder decoder;
        bool smaller = false;
        for (std::size_t n = 0; n < r.frames.size(); ++n) {
            if (r.frames[n].empty()) continue;
            ASSERT_EQ(decoder.Decode(r.frames[n]), 0) << "frame " << n;
            const FrameHeader& h = AsKz9Decoder(decoder.object())->instance->header;
            if (h.frameType == 0) {
                smaller = smaller || h.codedCols < h.displayCols || h.codedRows < h.displayRows;
            }
        }
        EXPECT_EQ(smaller, (c.expect & kExpectResampled) != 0);
    }

    kz9test::Y4mClip clip_;
    test::DriverProcFn proc_ = nullptr;
    test::ScopedRegistryStore registry_;
};

bool WriteFile(const std::filesystem::path& path, const void* bytes, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

bool WriteText(const std::filesystem::path& path, const std::string& text) {
    return WriteFile(path, text.data(), text.size());
}

std::string FourCCText(DWORD f) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((f >> (8 * i)) & 0xFF));
    return s;
}

// One line per frame: index, bytes, flags word, digests of the frame and of the reconstruction.
// The Windows host writes the same lines, so that a diff names the first frame that differs.
std::string FrameList(const CaseResult& r) {
    std::string text;
    for (std::size_t n = 0; n < r.frames.size(); ++n) {
        char line[128];
        std::snprintf(line, sizeof line, "%zu %zu %" PRIu32 " %016" PRIx64 " %016" PRIx64 "\n", n,
                      r.frames[n].size(), static_cast<std::uint32_t>(r.flags[n]),
                      kz9test::Fnv1a64(r.frames[n].data(), r.frames[n].size()),
                      kz9test::Fnv1a64(r.reconstructions[n].data(), r.reconstructions[n].size()));
        text += line;
    }
    return text;
}

std::string CaseLine(const CompressCase& c, int width, int height) {
    std::string scaling = c.scalingAt >= 0 ? c.scaling : "-";
    std::replace(scaling.begin(), scaling.end(), ' ', ',');
    std::string expect;
    if ((c.expect & kExpectDrop) != 0) expect += 'D';
    if ((c.expect & kExpectResampled) != 0) expect += 'R';
    if (expect.empty()) expect = "-";
    return std::string(c.name) + " " + FourCCText(c.fourCC) + " " +
           kz9test::HostLayoutOf(c.layout).name + " " + std::to_string(width) + " " +
           std::to_string(height) + " " + std::to_string(c.start) + " " + std::to_string(c.frames) +
           " " + (c.api == Api::kDirect ? "direct" : "sequence") + " " +
           (c.check == CheckFormat::kI420 ? "I420" : "RGB32") + " " + std::to_string(c.keyRequest) +
           " " + (c.requestForm == RequestForm::kCompressFlag ? "flag" : "word") + " " +
           std::to_string(c.scalingAt) + " " + scaling + " " +
           std::to_string(c.sequenceKeyInterval) + " " + (c.compared ? "compared" : "own") + " " +
           expect + "\n";
}

TEST_F(WineCompressReferenceTest, EveryModeAndLayoutDecompressesToTheReconstruction) {
    const char* dir = std::getenv("KZ9_WINE_COMPRESS_DIR");
    const std::filesystem::path out = dir != nullptr ? dir : "";
    std::string list = "kz9-compress-reference 1\n";
    for (const CompressCase& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.start + c.frames, static_cast<int>(clip_.frames.size()));
        // Under Wine the dimension warning of the Simple Profile would wait for a user.
        ASSERT_TRUE(c.fourCC != kFourCCKZ90 || (Width(c) % 32 == 0 && Height(c) % 16 == 0))
            << "a KZ90 case must be a multiple of 32 wide and 16 high";
        const CaseResult r = Compress(c);
        ExpectFrameKinds(c, r);
        if (HasFatalFailure()) return;
        ExpectDecompressionEqualsReconstruction(c, r);
        ExpectKeyFramesResembleSource(c, r);
        ExpectCodedSizes(c, r);
        if (HasFatalFailure()) return;
        if (out.empty()) continue;

        list += CaseLine(c, Width(c), Height(c));
        const auto blob = Blob(c);
        ASSERT_TRUE(WriteFile(out / (std::string(c.name) + ".blob"), blob.data(), blob.size()));
        const std::vector<std::uint8_t> framed = kz9test::FramedFile(r.frames);
        ASSERT_TRUE(WriteFile(out / (std::string(c.name) + ".kz9"), framed.data(), framed.size()));
        ASSERT_TRUE(WriteText(out / (std::string(c.name) + ".frames"), FrameList(r)));
    }
    if (out.empty()) return;
    // The first pass wrote its files into the working folder, where the second read them.
    const std::string passFiles[] = {kFirstPassFile, std::string(kFirstPassFile) + ".sst"};
    for (const std::string& name : passFiles) {
        std::error_code error;
        std::filesystem::copy_file(name, out / name,
                                   std::filesystem::copy_options::overwrite_existing, error);
        EXPECT_FALSE(error) << name << ": " << error.message();
    }
    ASSERT_TRUE(WriteText(out / "cases.txt", list));
    std::string settings;
    for (const RegistryValue& v : kDecoderSettings)
        settings += std::string(v.name) + " " + v.text + "\n";
    ASSERT_TRUE(WriteText(out / "registry.txt", settings));
}

}  // namespace
}  // namespace kz9
