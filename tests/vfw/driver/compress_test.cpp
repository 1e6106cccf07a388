// Compression through the driver as a host drives it: the message sequence, every accepted input
// layout, the key-frame flags both ways, the frames decoded back through the driver's own
// decompress path and compared with the encoder's reconstruction, the private encoder messages,
// the state blob on a live compressor, and the calls that come too early, too late or with
// buffers that do not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "decoder/decoder_instance.h"
#include "driver/compress_glue.h"
#include "driver/driver_instance.h"
#include "driver/driver_proc.h"
#include "driver/driver_test_support.h"
#include "driver/encoder_glue.h"
#include "driver/kz9_decoder.h"
#include "driver/load_init.h"
#include "driver/startup.h"
#include "encoder/encoder_state.h"
#include "platform/registry.h"
#include "settings/codec_settings.h"
#include "support/picture.h"

namespace kz9 {
namespace {

using kz9test::Picture;

constexpr std::uint8_t kCanary = 0x5A;
constexpr std::size_t kSlack = 64;  // canary bytes past every buffer the driver writes

// An accepted host layout as a bitmap header names it.
struct HostLayout {
    const char* name;
    DWORD compression;
    WORD bitCount;
};

const HostLayout kRgb24{"RGB 24", BI_RGB, 24};
const HostLayout kRgb32{"RGB 32", BI_RGB, 32};
const HostLayout kDib24{"DIB 24", MakeFourCC("DIB "), 24};
const HostLayout kDib32{"DIB 32", MakeFourCC("DIB "), 32};
const HostLayout kI420{"I420", MakeFourCC("I420"), 12};
const HostLayout kYv12{"YV12", MakeFourCC("YV12"), 12};
const HostLayout kY12i{"Y12I", MakeFourCC("Y12I"), 12};
const HostLayout kYuy2{"YUY2", MakeFourCC("YUY2"), 16};
const HostLayout kYvu9{"YVU9", MakeFourCC("YVU9"), 9};

bool IsRgb(const HostLayout& l) {
    return l.compression == BI_RGB || l.compression == MakeFourCC("DIB ");
}

BITMAPINFOHEADER InputHeader(const HostLayout& l, int width, int height) {
    BITMAPINFOHEADER h{};
    h.biSize = sizeof(h);
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = l.bitCount;
    h.biCompression = l.compression;
    return h;
}

// A moving scene whose rows, columns and both chroma planes differ everywhere, so that a
// picture turned upside down, mirrored or with its chroma planes swapped is far from it.
// Chroma is constant over 4 x 4 pixels so that every layout carries it exactly.
Picture Scene(int width, int height, int frame) {
    Picture p(width, height);
    for (int r = 0; r < height; ++r)
        for (int x = 0; x < width; ++x)
            p.At(0, x, r) = static_cast<std::uint8_t>(40 + 120 * r / height + 30 * x / width +
                                                      ((x + 2 * frame) / 4 + r / 4) % 2 * 12);
    for (int r = 0; r < height / 2; ++r)
        for (int x = 0; x < width / 2; ++x) {
            p.At(1, x, r) = static_cast<std::uint8_t>(100 + 50 * (x / 2) * 2 / width);
            p.At(2, x, r) = static_cast<std::uint8_t>(160 - 50 * (r / 2) * 2 / height);
        }
    return p;
}

std::uint8_t Clamp(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l));
}

// The scene in a host layout, in the row order and padding that layout has.
std::vector<std::uint8_t> HostBits(const HostLayout& l, const Picture& p) {
    const int w = p.width;
    const int h = p.height;
    std::vector<std::uint8_t> bits;
    const auto plane = [&](int index) {
        for (int r = 0; r < p.PlaneHeight(index); ++r)
            for (int x = 0; x < p.PlaneWidth(index); ++x) bits.push_back(p.At(index, x, r));
    };
    if (IsRgb(l)) {
        const int bytes = l.bitCount / 8;
        const std::size_t stride = bytes == 3 ? (3 * static_cast<std::size_t>(w) + 3) & ~3u
                                              : 4 * static_cast<std::size_t>(w);
        bits.assign(stride * h, 0);
        for (int r = 0; r < h; ++r) {
            const int stored = h - 1 - r;  // bottom-up
            for (int x = 0; x < w; ++x) {
                const double y = 1.164 * (p.At(0, x, r) - 16);
                const double u = p.At(1, x / 2, r / 2) - 128;
                const double v = p.At(2, x / 2, r / 2) - 128;
                std::uint8_t* px = bits.data() + stored * stride + bytes * x;
                px[0] = Clamp(y + 2.018 * u);
                px[1] = Clamp(y - 0.813 * v - 0.391 * u);
                px[2] = Clamp(y + 1.596 * v);
                if (bytes == 4) px[3] = 0xEE;
            }
        }
    } else if (l.compression == kYuy2.compression) {
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; x += 2) {
                bits.push_back(p.At(0, x, r));
                bits.push_back(p.At(1, x / 2, r / 2));
                bits.push_back(p.At(0, x + 1, r));
                bits.push_back(p.At(2, x / 2, r / 2));
            }
    } else if (l.compression == kYvu9.compression) {
        plane(0);
        for (const int c : {2, 1})
            for (int r = 0; r < h / 4; ++r)
                for (int x = 0; x < w / 4; ++x) bits.push_back(p.At(c, 2 * x, 2 * r));
    } else {
        plane(0);
        const bool uFirst = l.compression == kI420.compression;
        plane(uFirst ? 1 : 2);
        plane(uFirst ? 2 : 1);
    }
    return bits;
}

// Mean absolute difference of one plane.
double PlaneError(const Picture& a, const Picture& b, int plane) {
    double sum = 0;
    for (int r = 0; r < a.PlaneHeight(plane); ++r)
        for (int x = 0; x < a.PlaneWidth(plane); ++x)
            sum += std::abs(a.At(plane, x, r) - b.At(plane, x, r));
    return sum / (a.PlaneWidth(plane) * a.PlaneHeight(plane));
}

// A frame buffer's picture at the host's size, top row first. Frames hold the picture bottom
// row first, as bitmaps are, so the host's rows are the lowest `height` of the coded rows.
Picture FramePicture(const YuvFrame& frame, int width, int height) {
    Picture p(width, height);
    for (int plane = 0; plane < 3; ++plane) {
        const std::uint8_t* origin = frame.Origin(plane);
        for (int r = 0; r < p.PlaneHeight(plane); ++r) {
            const std::uint8_t* row =
                origin +
                static_cast<std::ptrdiff_t>(p.PlaneHeight(plane) - 1 - r) * frame.Stride(plane);
            std::copy_n(row, p.PlaneWidth(plane), &p.At(plane, 0, r));
        }
    }
    return p;
}

// Equal pictures, or where the first difference lies.
testing::AssertionResult SamePicture(const Picture& actual, const Picture& expected) {
    if (actual.width != expected.width || actual.height != expected.height) {
        return testing::AssertionFailure()
               << "size " << actual.width << "x" << actual.height << ", expected " << expected.width
               << "x" << expected.height;
    }
    for (int plane = 0; plane < 3; ++plane)
        for (int r = 0; r < actual.PlaneHeight(plane); ++r)
            for (int x = 0; x < actual.PlaneWidth(plane); ++x)
                if (actual.At(plane, x, r) != expected.At(plane, x, r)) {
                    return testing::AssertionFailure()
                           << "plane " << plane << " column " << x << " row " << r << ": "
                           << int{actual.At(plane, x, r)} << ", expected "
                           << int{expected.At(plane, x, r)};
                }
    return testing::AssertionSuccess();
}

BITMAPINFOHEADER I420Output(int width, int height) {
    BITMAPINFOHEADER h{};
    h.biSize = sizeof(h);
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = 12;
    h.biCompression = MakeFourCC("I420");
    h.biSizeImage = static_cast<DWORD>(width * height * 3 / 2);
    return h;
}

struct InstanceCloser {
    void operator()(DriverInstance* instance) const { CloseInstance(instance); }
};

// One open instance; messages go through the driver's dispatcher, and the test sees the
// instance record behind them.
class Instance {
  public:
    explicit Instance(DWORD fourCC) {
        ICOPEN open{};
        open.dwSize = sizeof(open);
        open.fccType = ICTYPE_VIDEO;
        open.fccHandler = fourCC;
        instance_.reset(OpenInstance(&open));
    }
    LRESULT Send(UINT message, LPARAM p1 = 0, LPARAM p2 = 0) {
        return DispatchDriverMessage(reinterpret_cast<DWORD_PTR>(instance_.get()), nullptr, message,
                                     p1, p2);
    }
    template <typename T, typename U = const void>
    LRESULT Send(UINT message, T* p1, U* p2 = nullptr) {
        return Send(message, reinterpret_cast<LPARAM>(p1), reinterpret_cast<LPARAM>(p2));
    }
    template <typename T>
    LRESULT Send(UINT message, T* p1, LPARAM p2) {
        return Send(message, reinterpret_cast<LPARAM>(p1), p2);
    }
    DriverInstance& operator*() { return *instance_; }
    DriverInstance* operator->() { return instance_.get(); }
    void Close() { instance_.reset(); }
    // The running encoder, or null.
    EncoderInstance* encoder() {
        return instance_->encoder != nullptr ? instance_->encoder->encoder.get() : nullptr;
    }
    DecoderInstance& reconstruction() { return *encoder()->reconstruction; }

  private:
    std::unique_ptr<DriverInstance, InstanceCloser> instance_;
};

// What one ICM_COMPRESS gave back.
struct Compressed {
    LRESULT result = 0;
    std::vector<std::uint8_t> bytes;
    DWORD flags = 0;
    DWORD chunkId = 0;
    bool canaryIntact = true;
};

// Sends one picture with the given flags word on entry and ICCOMPRESS flags, into a buffer of
// the size ICM_COMPRESS_GET_SIZE announced, followed by canary bytes.
Compressed CompressPicture(Instance& instance, const BITMAPINFOHEADER& input,
                           const std::vector<std::uint8_t>& bits, DWORD flagsOnEntry = 0,
                           DWORD compressFlags = 0) {
    const LRESULT size = instance.Send(ICM_COMPRESS_GET_SIZE, &input);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::max<LRESULT>(size, 0)) + kSlack,
                                     kCanary);
    BITMAPINFOHEADER output = input;
    output.biCompression = instance->fourCC;
    output.biSizeImage = 12345;  // left from an earlier frame: the driver must not rely on it
    Compressed c;
    c.flags = flagsOnEntry;
    ICCOMPRESS record{};
    record.dwFlags = compressFlags;
    record.lpbiOutput = &output;
    record.lpOutput = buffer.data();
    record.lpbiInput = const_cast<BITMAPINFOHEADER*>(&input);
    record.lpInput = const_cast<std::uint8_t*>(bits.data());
    record.lpckid = &c.chunkId;
    record.lpdwFlags = &c.flags;
    c.result = instance.Send(ICM_COMPRESS, &record);
    if (c.result == ICERR_OK) {
        const std::size_t bytes = std::min<std::size_t>(output.biSizeImage, buffer.size());
        c.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bytes));
    }
    c.canaryIntact = std::all_of(buffer.end() - kSlack, buffer.end(),
                                 [](std::uint8_t b) { return b == kCanary; });
    return c;
}

// The driver's decompress path on an instance of its own, to I420 at the host's size.
class DriverDecoder {
  public:
    DriverDecoder(DWORD fourCC, int width, int height)
        : instance_(fourCC), output_(I420Output(width, height)) {
        input_.biSize = sizeof(input_);
        input_.biWidth = width;
        input_.biHeight = height;
        input_.biPlanes = 1;
        input_.biBitCount = 24;
        input_.biCompression = fourCC;
        EXPECT_EQ(instance_.Send(ICM_DECOMPRESS_BEGIN, &input_, &output_), ICERR_OK);
    }
    Picture Decode(const std::vector<std::uint8_t>& frame) {
        input_.biSizeImage = static_cast<DWORD>(frame.size());
        std::vector<std::uint8_t> copy(frame);  // exact size: reads past it are caught
        std::vector<std::uint8_t> bits(output_.biSizeImage, 0);
        ICDECOMPRESS record{};
        record.lpbiInput = &input_;
        record.lpInput = copy.empty() ? nullptr : copy.data();
        record.lpbiOutput = &output_;
        record.lpOutput = bits.data();
        EXPECT_EQ(instance_.Send(ICM_DECOMPRESS, &record), ICERR_OK);
        return ToPicture(bits);
    }
    Picture ToPicture(const std::vector<std::uint8_t>& bits) const {
        return Picture420(bits, output_.biWidth, output_.biHeight);
    }
    static Picture Picture420(const std::vector<std::uint8_t>& bits, int width, int height) {
        Picture p(width, height);
        std::copy_n(bits.begin(), p.bytes.size(), p.bytes.begin());
        return p;
    }

  private:
    Instance instance_;
    BITMAPINFOHEADER input_{};
    BITMAPINFOHEADER output_;
};

// The compressing instance's current picture through ICM_USER_GET_PICTURE, as I420.
Picture PictureRequest(Instance& instance, int width, int height) {
    BITMAPINFOHEADER output = I420Output(width, height);
    std::vector<std::uint8_t> bits(output.biSizeImage + kSlack, kCanary);
    EXPECT_EQ(instance.Send(ICM_USER_GET_PICTURE, &output, bits.data()), ICERR_OK);
    EXPECT_TRUE(
        std::all_of(bits.end() - kSlack, bits.end(), [](std::uint8_t b) { return b == kCanary; }));
    Picture p(width, height);
    std::copy_n(bits.begin(), p.bytes.size(), p.bytes.begin());
    return p;
}

class CompressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        EnsureLibraryInitialised();
        // Pictures drawn without post-processing or load adaptation, byte for byte the frames.
        for (const char* key : {kRegistryKeyKZ90, kRegistryKeyKZ91}) {
            RegistryKey k = RegistryKey::Create(key);
            ASSERT_TRUE(k.IsOpen());
            ASSERT_EQ(k.SetString(kValueCpuFree, "0"), RegistryStatus::kOk);
            ASSERT_EQ(k.SetString(kValuePostProcessingLevel, "0"), RegistryStatus::kOk);
        }
    }

    // A fine fixed quantizer: the reconstruction stays close to the source.
    static void FineQuantizer(Instance& instance) {
        instance->settings.fixedQuantizer = 1;
        instance->settings.maxQuantizer = 6;
    }

    test::ScopedRegistryStore registry_;
};

// The messages of a host's compression session in their order, with key frames asked for both
// ways, and every frame decoded back three ways: on an instance of its own, by the picture
// request on the compressing instance, and by a decompress on the compressing instance itself.
TEST_F(CompressTest, WholeMessageSequenceDecodesToTheReconstruction) {
    constexpr int kWidth = 176;
    constexpr int kHeight = 144;
    for (const DWORD fourCC : {kFourCCKZ90, kFourCCKZ91}) {
        SCOPED_TRACE(fourCC == kFourCCKZ90 ? "KZ90" : "KZ91");
        Instance compressor(fourCC);
        FineQuantizer(compressor);
        const BITMAPINFOHEADER input = InputHeader(kRgb24, kWidth, kHeight);
        ASSERT_EQ(compressor.Send(ICM_COMPRESS_QUERY, &input), ICERR_OK);
        ASSERT_EQ(compressor.Send(ICM_COMPRESS_GET_FORMAT, &input), 40);
        BITMAPINFOHEADER format{};
        ASSERT_EQ(compressor.Send(ICM_COMPRESS_GET_FORMAT, &input, &format), ICERR_OK);
        ASSERT_EQ(compressor.Send(ICM_COMPRESS_QUERY, &input, &format), ICERR_OK);
        EXPECT_EQ(compressor.Send(ICM_COMPRESS_GET_SIZE, &input),
                  static_cast<LRESULT>(format.biSizeImage));
        ICCOMPRESSFRAMES frames{};
        frames.lpbiInput = const_cast<BITMAPINFOHEADER*>(&input);
        frames.lpbiOutput = &format;
        frames.lKeyRate = 30;
        frames.lDataRate = 0;
        frames.dwRate = 30000;
        frames.dwScale = 1001;
        ASSERT_EQ(compressor.Send(ICM_COMPRESS_FRAMES_INFO, &frames), ICERR_OK);
        ASSERT_EQ(compressor.Send(ICM_COMPRESS_BEGIN, &input, &format), ICERR_OK);
        ASSERT_NE(compressor.encoder(), nullptr);

        DriverDecoder decoder(fourCC, kWidth, kHeight);
        std::vector<std::uint8_t> firstKey;
        Picture firstReconstruction;
        struct Step {
            DWORD flagsOnEntry;
            DWORD compressFlags;
            bool key;
        };
        const Step steps[] = {
            {0, 0, true},  // the first frame
            {0, 0, false}, {AVIIF_KEYFRAME, 0, true}, {0, 0, false}, {0, ICCOMPRESS_KEYFRAME, true},
            {0, 0, false},
        };
        for (std::size_t i = 0; i < std::size(steps); ++i) {
            SCOPED_TRACE(testing::Message() << "frame " << i);
            const Picture scene = Scene(kWidth, kHeight, static_cast<int>(i));
            const Compressed c = CompressPicture(compressor, input, HostBits(kRgb24, scene),
                                                 steps[i].flagsOnEntry, steps[i].compressFlags);
            ASSERT_EQ(c.result, ICERR_OK);
            EXPECT_TRUE(c.canaryIntact);
            ASSERT_FALSE(c.bytes.empty());
            EXPECT_EQ(c.flags, steps[i].key ? AVIIF_KEYFRAME : 0u);
            EXPECT_EQ(c.chunkId, 0x0043004Bu);
            EXPECT_EQ(compressor.reconstruction().header.frameType, steps[i].key ? 0 : 1);

            const Picture reconstruction =
                FramePicture(compressor.reconstruction().lastFrame, kWidth, kHeight);
            for (int plane = 0; plane < 3; ++plane) {
                EXPECT_LT(PlaneError(reconstruction, scene, plane), 3.0) << "plane " << plane;
            }
            EXPECT_TRUE(SamePicture(decoder.Decode(c.bytes), reconstruction));
            EXPECT_TRUE(SamePicture(PictureRequest(compressor, kWidth, kHeight), reconstruction));
            if (i == 0) {
                firstKey = c.bytes;
                firstReconstruction = reconstruction;
            }
        }
        // A host that shows what it just compressed on the same instance sees the encoder's
        // picture, and the encoder goes on in step with every other decoder.
        BITMAPINFOHEADER coded = input;
        coded.biCompression = fourCC;
        BITMAPINFOHEADER shown = I420Output(kWidth, kHeight);
        for (int i = 0; i < 2; ++i) {
            const Picture scene = Scene(kWidth, kHeight, 10 + i);
            Compressed c = CompressPicture(compressor, input, HostBits(kRgb24, scene));
            ASSERT_EQ(c.result, ICERR_OK);
            const Picture reconstruction =
                FramePicture(compressor.reconstruction().lastFrame, kWidth, kHeight);
            coded.biSizeImage = static_cast<DWORD>(c.bytes.size());
            std::vector<std::uint8_t> bits(shown.biSizeImage);
            ICDECOMPRESS record{};
            record.lpbiInput = &coded;
            record.lpInput = c.bytes.data();
            record.lpbiOutput = &shown;
            record.lpOutput = bits.data();
            ASSERT_EQ(compressor.Send(ICM_DECOMPRESS, &record), ICERR_OK);
            EXPECT_TRUE(SamePicture(decoder.ToPicture(bits), reconstruction));
            EXPECT_TRUE(SamePicture(decoder.Decode(c.bytes), reconstruction));
        }
        EXPECT_EQ(compressor.Send(ICM_COMPRESS_END), ICERR_OK);
        EXPECT_EQ(compressor.encoder(), nullptr);
        EXPECT_EQ(compressor->decompress.decoderObject, nullptr);
        EXPECT_EQ(compressor->decompress.pendingCode, kNoPendingOption);
        // Afterwards the instance decodes with a decoder of its own.
        coded.biSizeImage = static_cast<DWORD>(firstKey.size());
        std::vector<std::uint8_t> bits(shown.biSizeImage);
        ICDECOMPRESS record{};
        record.lpbiInput = &coded;
        record.lpInput = firstKey.data();
        record.lpbiOutput = &shown;
        record.lpOutput = bits.data();
        ASSERT_EQ(compressor.Send(ICM_DECOMPRESS, &record), ICERR_OK);
        EXPECT_TRUE(SamePicture(decoder.ToPicture(bits), firstReconstruction));
        ASSERT_NE(AsKz9Decoder(compressor->decompress.decoderObject), nullptr);
        EXPECT_EQ(AsKz9Decoder(compressor->decompress.decoderObject)->ownsInstance, 1);
    }
}

// Every accepted host layout, at aligned and unaligned sizes: each picture is
// converted the right way up with its planes in place, and decodes to the reconstruction.
TEST_F(CompressTest, EveryAcceptedInputLayout) {
    const HostLayout layouts[] = {kRgb24, kRgb32, kDib24, kDib32, kI420,
                                  kYv12,  kY12i,  kYuy2,  kYvu9};
    struct Size {
        int width, height;
    };
    const Size sizes[] = {{176, 144}, {180, 140}, {36, 20}};
    for (const HostLayout& layout : layouts) {
        for (const Size& size : sizes) {
            SCOPED_TRACE(testing::Message()
                         << layout.name << " " << size.width << "x" << size.height);
            Instance compressor(kFourCCKZ91);
            FineQuantizer(compressor);
            const BITMAPINFOHEADER input = InputHeader(layout, size.width, size.height);
            ASSERT_EQ(compressor.Send(ICM_COMPRESS_QUERY, &input), ICERR_OK);
            ASSERT_EQ(compressor.Send(ICM_COMPRESS_BEGIN, &input), ICERR_OK);
            DriverDecoder decoder(kFourCCKZ91, size.width, size.height);
            for (int frame = 0; frame < 3; ++frame) {
                const Picture scene = Scene(size.width, size.height, frame);
                const Compressed c = CompressPicture(compressor, input, HostBits(layout, scene));
                ASSERT_EQ(c.result, ICERR_OK);
                EXPECT_TRUE(c.canaryIntact);
                const Picture reconstruction =
                    FramePicture(compressor.reconstruction().lastFrame, size.width, size.height);
                for (int plane = 0; plane < 3; ++plane) {
                    EXPECT_LT(PlaneError(reconstruction, scene, plane), 3.0)
                        << "frame " << frame << " plane " << plane;
                }
                EXPECT_TRUE(SamePicture(decoder.Decode(c.bytes), reconstruction))
                    << "frame " << frame;
            }
        }
    }
}

// Compress-begin's changes to the settings, the profile of each FourCC and the dimension
// warning of the Simple Profile.
TEST_F(CompressTest, BeginSetsTheSettings) {
    struct Case {
        DWORD fourCC;
        int width, height;
        std::int32_t profile;
        bool warning;
    };
    const Case cases[] = {
        {kFourCCKZ90, 176, 144, 0, true},   // 176 is not a multiple of 32
        {kFourCCKZ90, 320, 240, 0, false},  //
        {kFourCCKZ90, 180, 140, 0, true},   // the host's size is judged, not the coded one
        {kFourCCKZ91, 176, 144, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        Instance compressor(c.fourCC);
        compressor->settings.maxKeySpacing = 77;
        compressor->settings.frameRate = 0;
        const BITMAPINFOHEADER input = InputHeader(kRgb24, c.width, c.height);
        testing::internal::CaptureStderr();
        ASSERT_EQ(compressor.Send(ICM_COMPRESS_BEGIN, &input), ICERR_OK);
        const std::string shown = testing::internal::GetCapturedStderr();
        EXPECT_EQ(shown.find("Set Top Box implementations of KZ90") != std::string::npos,
                  c.warning);
        const CodecSettings& s = compressor->settings;
        const int alignedWidth = (c.width + 15) / 16 * 16;
        const int alignedHeight = (c.height + 15) / 16 * 16;
        EXPECT_EQ(s.profile, c.profile);
        EXPECT_EQ(compressor.reconstruction().header.profile, c.profile);
        EXPECT_EQ(s.frameSize, (alignedWidth << 16) + alignedHeight);
        EXPECT_EQ(s.keyFrameKbits, (alignedWidth + alignedHeight) * 2 / 10);
        EXPECT_EQ(s.keySpacing, 77);
        // The buffer model's initial choice works at 30 frames per second, and so do the
        // settings from then on.
        EXPECT_EQ(s.frameRate, 30);
        EXPECT_EQ(compressor->width, c.width);
        EXPECT_EQ(compressor->height, c.height);
        EXPECT_EQ(compressor.encoder()->keys.maxKeySpacing, 77);
        // A key-frame budget the settings already hold is kept.
        compressor->settings.keyFrameKbits = 500;
        testing::internal::CaptureStderr();
        ASSERT_EQ(compressor.Send(ICM_COMPRESS_BEGIN, &input), ICERR_OK);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(compressor->settings.keyFrameKbits, 500);
    }
}

// Formats and sizes the encoder cannot take are refused by the query and by begin, which then
// leaves the instance without an encoder; the smallest and largest sizes it takes compress.
TEST_F(CompressTest, RefusedFormatsAndSizes) {
    struct Case {
        const char* what;
        DWORD compression;
        WORD bitCount;
        LONG width, height;
        LRESULT expected;
    };
    constexpr LONG kMin = std::numeric_limits<LONG>::min();
    constexpr LONG kMax = std::numeric_limits<LONG>::max();
    const DWORD yvu9 = kYvu9.compression;
    const Case cases[] = {
        {"RGB 16", BI_RGB, 16, 64, 48, ICERR_BADFORMAT},
        {"bit fields", BI_BITFIELDS, 32, 64, 48, ICERR_BADFORMAT},
        {"UYVY", MakeFourCC("UYVY"), 16, 64, 48, ICERR_BADFORMAT},
        {"top-down RGB", BI_RGB, 24, 64, -48, ICERR_BADFORMAT},
        {"top-down YUY2", kYuy2.compression, 16, 64, -48, ICERR_BADFORMAT},
        {"one column", BI_RGB, 24, 1, 48, ICERR_BADFORMAT},
        {"one row", kI420.compression, 12, 64, 1, ICERR_BADFORMAT},
        {"no rows", BI_RGB, 24, 64, 0, ICERR_BADFORMAT},
        {"YVU9 narrower than its chroma", yvu9, 9, 3, 48, ICERR_BADFORMAT},
        {"YVU9 lower than its chroma", yvu9, 9, 64, 3, ICERR_BADFORMAT},
        {"wider than 255 macroblocks", BI_RGB, 32, 4081, 16, ICERR_BADFORMAT},
        {"higher than 255 macroblocks", kYv12.compression, 12, 16, 4081, ICERR_BADFORMAT},
        {"negative width", BI_RGB, 24, -64, 48, ICERR_BADFORMAT},
        {"extreme sizes", BI_RGB, 24, kMax, kMin, ICERR_BADFORMAT},
        {"smallest RGB", BI_RGB, 24, 2, 2, ICERR_OK},
        {"smallest YVU9", yvu9, 9, 4, 4, ICERR_OK},
        {"odd sizes", kYuy2.compression, 16, 17, 15, ICERR_OK},
        {"widest", kI420.compression, 12, 4080, 16, ICERR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Instance compressor(kFourCCKZ91);
        BITMAPINFOHEADER input{};
        input.biSize = sizeof(input);
        input.biWidth = c.width;
        input.biHeight = c.height;
        input.biPlanes = 1;
        input.biBitCount = c.bitCount;
        input.biCompression = c.compression;
        EXPECT_EQ(compressor.Send(ICM_COMPRESS_QUERY, &input), c.expected);
        EXPECT_EQ(compressor.Send(ICM_COMPRESS_BEGIN, &input), c.expected);
        EXPECT_EQ(compressor.encoder() != nullptr, c.expected == ICERR_OK);
        if (c.expected != ICERR_OK) continue;
        // A picture of the layout at that size, whatever it shows.
        const std::size_t bytes = 4 * static_cast<std::size_t>(c.width) * c.height;
        const std::vector<std::uint8_t> bits(bytes, 99);
        const Compressed frame = CompressPicture(compressor, input, bits);
        EXPECT_EQ(frame.result, ICERR_OK);
        EXPECT_FALSE(frame.bytes.empty());
        EXPECT_TRUE(frame.canaryIntact);
    }
    // An output header of another size is refused by both.
    Instance compressor(kFourCCKZ91);
    const BITMAPINFOHEADER input = InputHeader(kRgb24, 64, 48);
    BITMAPINFOHEADER output = input;
    output.biWidth = 63;
    EXPECT_EQ(compressor.Send(ICM_COMPRESS_QUERY, &input, &output), ICERR_BADFORMAT);
    EXPECT_EQ(compressor.Send(ICM_COMPRESS_BEGIN, &input, &output), ICERR_BADFORMAT);
    EXPECT_EQ(compressor.encoder(), nullptr);
}

// Compress messages outside a compression, or whose records do not fit it, are answered
// with an error and write nothing; the flags word and the chunk identifier may be absent.
TEST_F(CompressTest, CompressOutsideACompressionOrWithUnfitRecords) {
    Instance compressor(kFourCCKZ91);
    const BITMAPINFOHEADER input = InputHeader(kRgb24, 64, 48);
    const std::vector<std::uint8_t> bits = HostBits(kRgb24, Scene(64, 48, 0));
    const auto unused = [](const Compressed& c) { return c.canaryIntact && c.flags == 0x77; };

    const Compressed early = CompressPicture(compressor, input, bits, 0x77);
    EXPECT_EQ(early.result, ICERR_ERROR) << "before begin";
    EXPECT_TRUE(unused(early));
    EXPECT_EQ(compressor.Send(ICM_COMPRESS), ICERR_BADPARAM) << "no record";

    ASSERT_EQ(compressor.Send(ICM_COMPRESS_BEGIN, &input), ICERR_OK);
    const BITMAPINFOHEADER narrower = InputHeader(kRgb24, 63, 48);
    EXPECT_EQ(CompressPicture(compressor, narrower, bits, 0x77).result, ICERR_BADFORMAT);
    BITMAPINFOHEADER upsideDown = input;
    upsideDown.biHeight = -48;
    EXPECT_EQ(CompressPicture(compressor, upsideDown, bits, 0x77).result, ICERR_BADFORMAT);
    const BITMAPINFOHEADER uyvy = InputHeader({"UYVY", MakeFourCC("UYVY"), 16}, 64, 48);
    EXPECT_EQ(CompressPicture(compressor, uyvy, bits, 0x77).result, ICERR_BADFORMAT);
    BITMAPINFOHEADER shortBuffer = input;
    shortBuffer.biSizeImage = static_cast<DWORD>(bits.size() - 1);
    const Compressed cut = CompressPicture(compressor, shortBuffer, bits, 0x77);
    EXPECT_EQ(cut.result, ICERR_BADFORMAT) << "a picture larger than its buffer";
    EXPECT_TRUE(unused(cut));

    // Records without their buffers.
    BITMAPINFOHEADER output = input;
    std::vector<std::uint8_t> buffer(64 * 48 * 2 + 4096);
    ICCOMPRESS record{};
    record.lpbiOutput = &output;
    record.lpOutput = buffer.data();
    record.lpbiInput = const_cast<BITMAPINFOHEADER*>(&input);
    record.lpInput = const_cast<std::uint8_t*>(bits.data());
    for (int missing = 0; missing < 4; ++missing) {
        ICCOMPRESS broken = record;
        if (missing == 0) broken.lpbiOutput = nullptr;
        if (missing == 1) broken.lpOutput = nullptr;
        if (missing == 2) broken.lpbiInput = nullptr;
        if (missing == 3) broken.lpInput = nullptr;
        EXPECT_EQ(compressor.Send(ICM_COMPRESS, &broken), ICERR_BADPARAM) << missing;
    }
    // Neither the flags word nor the chunk identifier: the key request comes in dwFlags.
    record.dwFlags = ICCOMPRESS_KEYFRAME;
    ASSERT_EQ(compressor.Send(ICM_COMPRESS, &record), ICERR_OK);
    EXPECT_GT(output.biSizeImage, 0u);
    EXPECT_EQ(compressor.reconstruction().header.frameType, 0);

    ASSERT_EQ(compressor.Send(ICM_COMPRESS_END), ICERR_OK);
    const Compressed late = CompressPicture(compressor, input, bits, 0x77);
    EXPECT_EQ(late.result, ICERR_ERROR) << "after end";
    EXPECT_TRUE(unused(late));
}

// A second begin replaces the encoder, also under a decoder object that shows the first one's
// pictures; close ends a compression that was never ended. The sanitizer build sees every
// buffer that outlives its owner.
TEST_F(CompressTest, SecondBeginAndCloseWithoutEnd) {
    Instance compressor(kFourCCKZ91);
    const BITMAPINFOHEADER first = InputHeader(kI420, 64, 48);
    ASSERT_EQ(compressor.Send(ICM_COMPRESS_BEGIN, &first), ICERR_OK);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(CompressPicture(compressor, first, HostBits(kI420, Scene(64, 48, i))).result,
                  ICERR_OK);
    }
    (void)PictureRequest(compressor, 64, 48);
    ASSERT_NE(compressor->decompress.decoderObject, nullptr);

    const BITMAPINFOHEADER second = InputHeader(kYuy2, 36, 20);
    ASSERT_EQ(compressor.Send(ICM_COMPRESS_BEGIN, &second), ICERR_OK);
    EXPECT_EQ(compressor.reconstruction().width, 48) << "the new encoder codes the new size";
    EXPECT_EQ(compressor->decompress.decoderObject, nullptr)
        << "the object on the first encoder's state went with it";
    EXPECT_EQ(compressor->decompress.pendingCode, kDecoderOptionEncoderState);
    const Compressed c = CompressPicture(compressor, second, HostBits(kYuy2, Scene(36, 20, 0)));
    ASSERT_EQ(c.result, ICERR_OK);
    EXPECT_EQ(c.flags, AVIIF_KEYFRAME) << "a new encoder starts with a key frame";
    EXPECT_TRUE(SamePicture(PictureRequest(compressor, 36, 20),
                            FramePicture(compressor.reconstruction().lastFrame, 36, 20)));
    compressor.Close();
}

// The host gives no output size: frames go into the buffer it was told to provide, and one
// that does not fit is left out like a dropped frame, with the next frame a key frame.
TEST_F(CompressTest, FrameThatDoesNotFitIsLeftOut) {
    Instance compressor(kFourCCKZ91);
    FineQuantizer(compressor);
    const BITMAPINFOHEADER input = InputHeader(kRgb32, 64, 48);
    ASSERT_EQ(compressor.Send(ICM_COMPRESS_BEGIN, &input), ICERR_OK);
    EXPECT_EQ(compressor->encoder->outputCapacity,
              static_cast<std::size_t>(compressor.Send(ICM_COMPRESS_GET_SIZE, &input)));
    ASSERT_EQ(CompressPicture(compressor, input, HostBits(kRgb32, Scene(64, 48, 0))).result,
              ICERR_OK);
    const DecoderInstance& d = compressor.reconstruction();
    const std::vector<std::uint8_t> before(d.lastFrame.Plane(0),
                                           d.lastFrame.Plane(0) + d.lastFrame.frameSize);

    // The buffer a host would have had for a far smaller picture.
    const std::size_t told = compressor->encoder->outputCapacity;
    compressor->encoder->outputCapacity = 24;
    for (const DWORD request : {DWORD{0}, AVIIF_KEYFRAME}) {
        std::vector<std::uint8_t> buffer(24 + kSlack, kCanary);
        BITMAPINFOHEADER output = input;
        output.biSizeImage = 999;
        DWORD flags = request;
        DWORD chunk = 0;
        const std::vector<std::uint8_t> bits = HostBits(kRgb32, Scene(64, 48, 5));
        ICCOMPRESS record{};
        record.lpbiOutput = &output;
        record.lpOutput = buffer.data();
        record.lpbiInput = const_cast<BITMAPINFOHEADER*>(&input);
        record.lpInput = const_cast<std::uint8_t*>(bits.data());
        record.lpdwFlags = &flags;
        record.lpckid = &chunk;
        ASSERT_EQ(compressor.Send(ICM_COMPRESS, &record), ICERR_OK);
        EXPECT_EQ(output.biSizeImage, 0u);
        EXPECT_EQ(flags, request) << "the flags say what the host asked for";
        EXPECT_EQ(chunk, kCompressedChunkId);
        EXPECT_TRUE(std::all_of(buffer.begin() + 24, buffer.end(),
                                [](std::uint8_t b) { return b == kCanary; }));
        EXPECT_TRUE(std::equal(before.begin(), before.end(), d.lastFrame.Plane(0)))
            << "the references stay as a decoder holds them";
    }
    compressor->encoder->outputCapacity = told;
    const Compressed next = CompressPicture(compressor, input, HostBits(kRgb32, Scene(64, 48, 6)));
    ASSERT_EQ(next.result, ICERR_OK);
    EXPECT_EQ(next.flags, AVIIF_KEYFRAME);
}

// The reference-picture message: without an encoder it becomes the decoder side's pending
// option, with one both reference frames; a picture of another size or layout changes nothing.
TEST_F(CompressTest, ReferencePicture) {
    const Picture scene = Scene(64, 48, 3);
    std::vector<std::uint8_t> bits = HostBits(kI420, scene);
    const BITMAPINFOHEADER picture = InputHeader(kI420, 64, 48);
    const BITMAPINFOHEADER narrower = InputHeader(kI420, 63, 48);
    const BITMAPINFOHEADER uyvy = InputHeader({"UYVY", MakeFourCC("UYVY"), 16}, 64, 48);
    const auto send = [&](Instance& instance, const BITMAPINFOHEADER& header, const void* data) {
        return instance.Send(ICM_USER_SET_REFERENCE_PICTURE, &header, data);
    };

    // Without an encoder the size is the decompression's, its height as a magnitude.
    Instance idle(kFourCCKZ91);
    BITMAPINFOHEADER coded = InputHeader(kRgb24, 64, 48);
    coded.biCompression = kFourCCKZ91;
    BITMAPINFOHEADER topDown = I420Output(64, -48);
    ASSERT_EQ(idle.Send(ICM_DECOMPRESS_BEGIN, &coded, &topDown), ICERR_OK);
    SendDecoderOption(idle->decompress, kDecoderOptionBlackClamp, 5);
    EXPECT_EQ(send(idle, narrower, bits.data()), ICERR_BADFORMAT);
    EXPECT_EQ(send(idle, uyvy, bits.data()), ICERR_BADFORMAT);
    EXPECT_EQ(send(idle, picture, nullptr), ICERR_BADFORMAT);
    EXPECT_EQ(idle.Send(ICM_USER_SET_REFERENCE_PICTURE), ICERR_BADFORMAT);
    EXPECT_EQ(idle->decompress.pendingCode, kDecoderOptionBlackClamp) << "nothing changed";
    ASSERT_EQ(send(idle, picture, bits.data()), ICERR_OK);
    EXPECT_EQ(idle->decompress.pendingCode, kDecoderOptionReferencePicture);
    const auto* pending = reinterpret_cast<const PictureDescriptor*>(idle->decompress.pendingValue);
    ASSERT_EQ(pending, &idle->inputPicture.descriptor);
    // A copy: the host's buffer may be gone when the option is replayed.
    std::fill(bits.begin(), bits.end(), std::uint8_t{0});
    EXPECT_EQ(pending->y[0], scene.At(0, 0, 47)) << "row 0 is the bottom row";
    bits = HostBits(kI420, scene);

    // With an encoder the size is the compression's, exactly.
    Instance compressor(kFourCCKZ91);
    ASSERT_EQ(compressor.Send(ICM_COMPRESS_BEGIN, &picture), ICERR_OK);
    ASSERT_EQ(CompressPicture(compressor, picture, HostBits(kI420, Scene(64, 48, 0))).result,
              ICERR_OK);
    const DecoderInstance& d = compressor.reconstruction();
    const std::vector<std::uint8_t> before(d.lastFrame.Plane(0),
                                           d.lastFrame.Plane(0) + d.lastFrame.frameSize);
    EXPECT_EQ(send(compressor, narrower, bits.data()), ICERR_BADFORMAT);
    EXPECT_EQ(send(compressor, uyvy, bits.data()), ICERR_BADFORMAT);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), d.lastFrame.Plane(0)))
        << "nothing changed";
    ASSERT_EQ(send(compressor, picture, bits.data()), ICERR_OK);
    EXPECT_TRUE(SamePicture(FramePicture(d.lastFrame, 64, 48), scene));
    EXPECT_TRUE(SamePicture(FramePicture(d.goldenFrame, 64, 48), scene));
}

// The scaling and encoder-flag messages reach a running encoder and answer 0 in every case.
TEST_F(CompressTest, ScalingAndEncoderFlag) {
    Instance compressor(kFourCCKZ91);
    const char ratios[] = "1 2 3 4";
    EXPECT_EQ(compressor.Send(ICM_USER_SET_SCALING, ratios), ICERR_OK) << "without an encoder";
    EXPECT_EQ(compressor.Send(ICM_USER_SET_ENCODER_FLAG), ICERR_OK) << "without an encoder";
    const BITMAPINFOHEADER input = InputHeader(kRgb24, 64, 48);
    ASSERT_EQ(compressor.Send(ICM_COMPRESS_BEGIN, &input), ICERR_OK);
    ASSERT_EQ(CompressPicture(compressor, input, HostBits(kRgb24, Scene(64, 48, 0))).result,
              ICERR_OK);
    EncoderInstance& e = *compressor.encoder();

    const char garbage[] = "one two";
    EXPECT_EQ(compressor.Send(ICM_USER_SET_SCALING, garbage), ICERR_OK);
    EXPECT_EQ(compressor.Send(ICM_USER_SET_SCALING), ICERR_OK) << "no text";
    // A text without its terminating zero is read no further than any scaling text can be.
    std::vector<char> endless(300, '7');
    EXPECT_EQ(compressor.Send(ICM_USER_SET_SCALING, endless.data()), ICERR_OK);
    EXPECT_EQ(e.picture.forcedRatios.inForce, 0);
    EXPECT_EQ(e.keys.keyFrameRequest, 0);

    EXPECT_EQ(compressor.Send(ICM_USER_SET_SCALING, ratios), ICERR_OK);
    EXPECT_EQ(e.picture.forcedRatios.inForce, 1);
    EXPECT_EQ(e.picture.forcedRatios.horizontalNumerator, 1);
    EXPECT_EQ(e.picture.forcedRatios.horizontalDenominator, 2);
    EXPECT_EQ(e.picture.forcedRatios.verticalNumerator, 3);
    EXPECT_EQ(e.picture.forcedRatios.verticalDenominator, 4);
    EXPECT_EQ(e.keys.keyFrameRequest, 1);

    EXPECT_EQ(e.speed.modeDecisionFlag, 0);
    EXPECT_EQ(compressor.Send(ICM_USER_SET_ENCODER_FLAG), ICERR_OK);
    EXPECT_EQ(e.speed.modeDecisionFlag, 1);
}

std::vector<std::uint8_t> StateOf(Instance& instance) {
    std::vector<std::uint8_t> blob(kFullStateBlobSize);
    EXPECT_EQ(instance.Send(ICM_GETSTATE, blob.data(), static_cast<LPARAM>(blob.size())), 0);
    return blob;
}

std::array<std::uint8_t, EncoderStateRecord::kSize> RecordOf(const EncoderInstance& encoder) {
    std::array<std::uint8_t, EncoderStateRecord::kSize> record{};
    (void)GetEncoderState(encoder, record);
    return record;
}

void PutWord(std::vector<std::uint8_t>& blob, std::size_t offset, std::int32_t value) {
    std::memcpy(blob.data() + offset, &value, 4);
}

// The state blob on compressing instances: the encoder's history travels with the settings,
// a blob set on a live compressor reconfigures it and restores the history, and a damaged blob
// is made safe or refused by the encoder while compression goes on.
TEST_F(CompressTest, StateBlobOnALiveCompressor) {
    constexpr int kWidth = 180;  // unaligned: the blob carries the coded size
    constexpr int kHeight = 140;
    const BITMAPINFOHEADER input = InputHeader(kYv12, kWidth, kHeight);
    const auto compress = [&](Instance& instance, int frame, DWORD flags = 0) {
        const Compressed c =
            CompressPicture(instance, input, HostBits(kYv12, Scene(kWidth, kHeight, frame)), flags);
        EXPECT_EQ(c.result, ICERR_OK);
        return c;
    };
    Instance a(kFourCCKZ91);
    ASSERT_EQ(a.Send(ICM_COMPRESS_BEGIN, &input), ICERR_OK);
    for (int i = 0; i < 4; ++i) compress(a, i);
    std::vector<std::uint8_t> blob = StateOf(a);
    const auto record = RecordOf(*a.encoder());
    EXPECT_TRUE(std::equal(record.begin(), record.end(), blob.begin() + kSettingsBlobSize));

    Instance b(kFourCCKZ91);
    ASSERT_EQ(b.Send(ICM_COMPRESS_BEGIN, &input), ICERR_OK);
    compress(b, 0);
    PutWord(blob, 24, 20);  // maxQuantizer
    ASSERT_EQ(b.Send(ICM_SETSTATE, blob.data(), static_cast<LPARAM>(blob.size())),
              static_cast<LRESULT>(kFullStateBlobSize));
    EXPECT_EQ(b->settings.maxQuantizer, 20);
    EXPECT_EQ(b.encoder()->rate.worstQuantizer, 63 - 20) << "reconfigured";
    EXPECT_EQ(RecordOf(*b.encoder()), record) << "the history restored";
    // Compression goes on at the host's size (a key frame first: the reconfiguration may have
    // renewed the frame buffers) and decodes to the reconstruction.
    DriverDecoder decoder(kFourCCKZ91, kWidth, kHeight);
    for (int i = 0; i < 3; ++i) {
        const Compressed c = compress(b, 10 + i, i == 0 ? AVIIF_KEYFRAME : 0);
        EXPECT_TRUE(SamePicture(decoder.Decode(c.bytes),
                                FramePicture(b.reconstruction().lastFrame, kWidth, kHeight)));
    }

    // A damaged history is clamped into the ranges a live encoder keeps.
    std::vector<std::uint8_t> damaged = blob;
    for (std::size_t i = kSettingsBlobSize; i < damaged.size(); ++i) damaged[i] = 0xFF;
    ASSERT_EQ(b.Send(ICM_SETSTATE, damaged.data(), static_cast<LPARAM>(damaged.size())),
              static_cast<LRESULT>(kFullStateBlobSize));
    const EncoderRateHistory& h = b.encoder()->history;
    EXPECT_GE(h.interCorrection, kMinCorrection);  // the bytes make a NaN
    EXPECT_LE(h.interCorrection, kMaxCorrection);
    EXPECT_GE(h.frameCounter, 1u);
    EXPECT_LE(h.lastFrameBits, kMaxStateFrameBits);
    EXPECT_GE(h.lastFrameBits, 0);
    for (int i = 0; i < 3; ++i) compress(b, 20 + i);

    // Settings the encoder refuses leave it as it was; the next begin refuses them.
    std::vector<std::uint8_t> refused = blob;
    PutWord(refused, 184, 99);  // mode
    PutWord(refused, 24, 30);
    ASSERT_EQ(b.Send(ICM_SETSTATE, refused.data(), static_cast<LPARAM>(refused.size())),
              static_cast<LRESULT>(kFullStateBlobSize));
    EXPECT_EQ(b.encoder()->rate.worstQuantizer, 63 - 20);
    compress(b, 30);
    EXPECT_EQ(b.Send(ICM_COMPRESS_BEGIN, &input), ICERR_BADFORMAT);
    EXPECT_EQ(b.encoder(), nullptr);
    EXPECT_EQ(CompressPicture(b, input, HostBits(kYv12, Scene(kWidth, kHeight, 31))).result,
              ICERR_ERROR);
}

// A state option of the debug-output flag makes every coded frame's reconstruction follow in
// "test.raw".
TEST_F(CompressTest, DebugOutputAppendsEveryReconstruction) {
    std::filesystem::remove("test.raw");
    Instance compressor(kFourCCKZ91);
    const BITMAPINFOHEADER input = InputHeader(kRgb24, 48, 32);
    ASSERT_EQ(compressor.Send(ICM_COMPRESS_BEGIN, &input), ICERR_OK);
    ASSERT_EQ(CompressPicture(compressor, input, HostBits(kRgb24, Scene(48, 32, 0))).result,
              ICERR_OK);
    EXPECT_FALSE(std::filesystem::exists("test.raw"));
    std::vector<std::uint8_t> option(kOptionBlobSize);
    PutWord(option, 0, static_cast<std::int32_t>(kFourCCKZ91));
    PutWord(option, 4, kStateBlobKindOption);
    PutWord(option, 8, 260);
    PutWord(option, 12, 1);
    ASSERT_EQ(compressor.Send(ICM_SETSTATE, option.data(), static_cast<LPARAM>(option.size())),
              static_cast<LRESULT>(kOptionBlobSize));
    const YuvFrame& last = compressor.reconstruction().lastFrame;
    std::vector<std::uint8_t> expected;
    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(CompressPicture(compressor, input, HostBits(kRgb24, Scene(48, 32, i))).result,
                  ICERR_OK);
        expected.insert(expected.end(), last.Plane(0), last.Plane(0) + last.frameSize);
    }
    std::FILE* file = std::fopen("test.raw", "rb");
    ASSERT_NE(file, nullptr);
    std::vector<std::uint8_t> dumped(expected.size() + 1);
    const std::size_t read = std::fread(dumped.data(), 1, dumped.size(), file);
    std::fclose(file);
    dumped.resize(read);
    EXPECT_EQ(dumped, expected);
    std::filesystem::remove("test.raw");
}

// The encoder's warnings reach the host as a message box of its own, without a caption.
TEST_F(CompressTest, EncoderWarningsAreShown) {
    Instance compressor(kFourCCKZ91);
    const BITMAPINFOHEADER input = InputHeader(kRgb24, 48, 32);
    ASSERT_EQ(compressor.Send(ICM_COMPRESS_BEGIN, &input), ICERR_OK);
    const EncoderWarningSink* sink = compressor.encoder()->warnings;
    ASSERT_NE(sink, nullptr);
    ASSERT_NE(sink->show, nullptr);
    testing::internal::CaptureStderr();
    sink->show(sink->context, "Invalid Q Multiplier");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ": Invalid Q Multiplier\n");
}

// Every word of the settings record reaches the encoder configuration field of its name.
TEST(EncoderConfigOfSettings, EveryFieldByName) {
    SettingsRecordBytes bytes = SerializeSettings(CodecSettings{});
    for (std::size_t offset = 0; offset < kSettingsFirstPassFileOffset; offset += 4) {
        const std::int32_t value = 1000 + static_cast<std::int32_t>(offset);
        std::memcpy(bytes.data() + offset, &value, 4);
    }
    const char name[] = "pass one.fpf";
    std::memcpy(bytes.data() + kSettingsFirstPassFileOffset, name, sizeof name);
    CodecSettings settings;
    DeserializeSettings(bytes, settings);
    settings.frameSize = (180 << 16) + 140;
    const EncoderConfig c = EncoderConfigOf(settings);
    using Field = std::int32_t EncoderConfig::*;
    struct Case {
        std::size_t offset;
        Field field;
    };
    const Case cases[] = {
        {4, &EncoderConfig::dataRate},
        {8, &EncoderConfig::frameRate},
        {12, &EncoderConfig::keySpacing},
        {16, &EncoderConfig::keyFrameKbits},
        {20, &EncoderConfig::maxQuantizer},
        {24, &EncoderConfig::temporalResampling},
        {28, &EncoderConfig::speed},
        {32, &EncoderConfig::autoKeyframe},
        {36, &EncoderConfig::keyChangeThreshold},
        {40, &EncoderConfig::minKeySpacing},
        {44, &EncoderConfig::maxKeySpacing},
        {48, &EncoderConfig::noiseReduction},
        {52, &EncoderConfig::spatialResampling},
        {56, &EncoderConfig::displayScaleHorizontalNum},
        {60, &EncoderConfig::displayScaleHorizontalDen},
        {64, &EncoderConfig::displayScaleVerticalNum},
        {68, &EncoderConfig::displayScaleVerticalDen},
        {72, &EncoderConfig::scalingMode},
        {76, &EncoderConfig::interlaced},
        {80, &EncoderConfig::fixedQuantizer},
        {84, &EncoderConfig::prebufferSeconds},
        {88, &EncoderConfig::optimalBufferSeconds},
        {92, &EncoderConfig::temporalDownWatermark},
        {96, &EncoderConfig::spatialDownWatermark},
        {100, &EncoderConfig::spatialUpWatermark},
        {104, &EncoderConfig::defaultFrameRate},
        {108, &EncoderConfig::cpuUse},
        {112, &EncoderConfig::adaptationOff},
        {116, &EncoderConfig::profile},
        {120, &EncoderConfig::goldenBoostOff},
        {128, &EncoderConfig::minQuantizer},
        {132, &EncoderConfig::undershootPercent},
        {136, &EncoderConfig::peakBitratePercent},
        {140, &EncoderConfig::maxBufferSeconds},
        {144, &EncoderConfig::twoPassVbr},
        {148, &EncoderConfig::variability},
        {152, &EncoderConfig::maxSectionPercent},
        {156, &EncoderConfig::minSectionPercent},
        {160, &EncoderConfig::pass},
        {164, &EncoderConfig::mode},
        {168, &EncoderConfig::endUsage},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(c.*k.field, 1000 + static_cast<std::int32_t>(k.offset)) << "offset " << k.offset;
    }
    EXPECT_EQ(c.frameWidth, 180);
    EXPECT_EQ(c.frameHeight, 140);
    EXPECT_STREQ(c.firstPassFile.data(), name);
    // A name that fills the field is cut to stay terminated.
    std::fill(settings.firstPassFile.begin(), settings.firstPassFile.end(), 'x');
    const EncoderConfig full = EncoderConfigOf(settings);
    EXPECT_EQ(std::string(full.firstPassFile.data()), std::string(kEncoderFileNameSize - 1, 'x'));
}

// The driver codes and converts with the routines chosen at load for the processor, as its
// decoders do: every slot the load-time selection gives.
TEST(CompressRoutinesAtLoad, EncoderAndInputConversionFollowTheSelection) {
    EnsureLibraryInitialised();
    const ProcessorSelection& selection = LoadTimeProcessorSelection();
    EncoderRoutineSet encoder{};
    InitEncoderRoutineSet(encoder, selection);
    const EncoderRoutineSet& loaded = LoadTimeEncoderRoutines();
    EXPECT_EQ(loaded.encoder.sadBlock, encoder.encoder.sadBlock);
    EXPECT_EQ(loaded.encoder.sadMacroblock, encoder.encoder.sadMacroblock);
    EXPECT_EQ(loaded.encoder.predictionErrorVariance, encoder.encoder.predictionErrorVariance);
    EXPECT_EQ(loaded.encoder.subpixelSad, encoder.encoder.subpixelSad);
    EXPECT_EQ(loaded.encoder.sourceVariance, encoder.encoder.sourceVariance);
    EXPECT_EQ(loaded.encoder.frameActivity, encoder.encoder.frameActivity);
    EXPECT_EQ(loaded.encoder.fieldActivity, encoder.encoder.fieldActivity);
    EXPECT_EQ(loaded.encoder.reconstructionError, encoder.encoder.reconstructionError);
    EXPECT_EQ(loaded.encoder.residualFromReference, encoder.encoder.residualFromReference);
    EXPECT_EQ(loaded.encoder.residualIntra, encoder.encoder.residualIntra);
    EXPECT_EQ(loaded.encoder.quantizeBlock, encoder.encoder.quantizeBlock);
    EXPECT_EQ(loaded.encoder.forwardTransform, encoder.encoder.forwardTransform);
    EXPECT_EQ(loaded.codec.coefficientLayout, LoadTimeCodecRoutines().coefficientLayout);
    EXPECT_EQ(0, std::memcmp(&loaded.codec.common, &LoadTimeCodecRoutines().common,
                             sizeof loaded.codec.common));

    InputConversionRoutines conversion{};
    InitInputConversionRoutines(conversion, selection.processorClass, selection.simdLevel);
    const InputConversionRoutines& loadedConversion = LoadTimeInputConversionRoutines();
    EXPECT_EQ(loadedConversion.rgbToYuv24, conversion.rgbToYuv24);
    EXPECT_EQ(loadedConversion.rgbToYuv32, conversion.rgbToYuv32);
    EXPECT_EQ(loadedConversion.packedToYuv, conversion.packedToYuv);
}

// The exported entry of the built library, as a host loads it: a compression decodes, on a
// second instance, to the pictures the compressing instance shows for its frames.
TEST_F(CompressTest, ThroughTheExportedEntry) {
    const test::DriverProcFn proc = test::LoadDriverProc();
    ASSERT_NE(proc, nullptr) << "cannot load DriverProc from " << KZ9_DRIVER_LIBRARY;
    const auto send = [&](DWORD_PTR id, UINT message, const void* p1 = nullptr,
                          const void* p2 = nullptr) {
        return proc(id, nullptr, message, reinterpret_cast<LPARAM>(p1),
                    reinterpret_cast<LPARAM>(p2));
    };
    ICOPEN open{};
    open.dwSize = sizeof(open);
    open.fccType = ICTYPE_VIDEO;
    open.fccHandler = kFourCCKZ91;
    const auto compressor = static_cast<DWORD_PTR>(send(0, DRV_OPEN, nullptr, &open));
    const auto decompressor = static_cast<DWORD_PTR>(send(0, DRV_OPEN, nullptr, &open));
    ASSERT_NE(compressor, 0u);
    ASSERT_NE(decompressor, 0u);
    constexpr int kWidth = 64;
    constexpr int kHeight = 48;
    const BITMAPINFOHEADER input = InputHeader(kYuy2, kWidth, kHeight);
    BITMAPINFOHEADER format{};
    ASSERT_EQ(send(compressor, ICM_COMPRESS_GET_FORMAT, &input, &format), ICERR_OK);
    ASSERT_EQ(send(compressor, ICM_COMPRESS_BEGIN, &input, &format), ICERR_OK);
    BITMAPINFOHEADER shown = I420Output(kWidth, kHeight);
    ASSERT_EQ(send(decompressor, ICM_DECOMPRESS_BEGIN, &format, &shown), ICERR_OK);
    std::vector<std::uint8_t> frame(format.biSizeImage);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(testing::Message() << "frame " << i);
        const std::vector<std::uint8_t> bits = HostBits(kYuy2, Scene(kWidth, kHeight, i));
        BITMAPINFOHEADER output = format;
        DWORD flags = i == 2 ? AVIIF_KEYFRAME : 0;
        DWORD chunk = 0;
        ICCOMPRESS record{};
        record.lpbiOutput = &output;
        record.lpOutput = frame.data();
        record.lpbiInput = const_cast<BITMAPINFOHEADER*>(&input);
        record.lpInput = const_cast<std::uint8_t*>(bits.data());
        record.lpdwFlags = &flags;
        record.lpckid = &chunk;
        ASSERT_EQ(send(compressor, ICM_COMPRESS, &record), ICERR_OK);
        EXPECT_EQ(flags, i == 0 || i == 2 ? AVIIF_KEYFRAME : 0u);
        EXPECT_EQ(chunk, kCompressedChunkId);

        std::vector<std::uint8_t> decoded(shown.biSizeImage);
        format.biSizeImage = output.biSizeImage;
        ICDECOMPRESS decompress{};
        decompress.lpbiInput = &format;
        decompress.lpInput = frame.data();
        decompress.lpbiOutput = &shown;
        decompress.lpOutput = decoded.data();
        ASSERT_EQ(send(decompressor, ICM_DECOMPRESS, &decompress), ICERR_OK);
        std::vector<std::uint8_t> request(shown.biSizeImage);
        ASSERT_EQ(send(compressor, ICM_USER_GET_PICTURE, &shown, request.data()), ICERR_OK);
        EXPECT_EQ(decoded, request);
        // The default settings code coarsely; a picture upside down would be far further off.
        EXPECT_LT(PlaneError(DriverDecoder::Picture420(decoded, kWidth, kHeight),
                             Scene(kWidth, kHeight, i), 0),
                  12.0);
    }
    EXPECT_EQ(send(compressor, ICM_COMPRESS_END), ICERR_OK);
    EXPECT_EQ(send(compressor, DRV_CLOSE), 1);
    EXPECT_EQ(send(decompressor, DRV_CLOSE), 1);
}

}  // namespace
}  // namespace kz9
