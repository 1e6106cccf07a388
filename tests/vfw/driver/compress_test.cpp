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
    bool topDown;  // RGB only: a negative height
};

const HostLayout kRgb24{"RGB 24", BI_RGB, 24, false};
const HostLayout kRgb32{"RGB 32", BI_RGB, 32, false};
const HostLayout kDib24{"DIB 24", MakeFourCC("DIB "), 24, false};
const HostLayout kDib32{"DIB 32", MakeFourCC("DIB "), 32, false};
const HostLayout kRgb24TopDown{"RGB 24 top-down", BI_RGB, 24, true};
const HostLayout kRgb32TopDown{"RGB 32 top-down", BI_RGB, 32, true};
const HostLayout kI420{"I420", MakeFourCC("I420"), 12, false};
const HostLayout kYv12{"YV12", MakeFourCC("YV12"), 12, false};
const HostLayout kY12i{"Y12I", MakeFourCC("Y12I"), 12, false};
const HostLayout kYuy2{"YUY2", MakeFourCC("YUY2"), 16, false};
const HostLayout kYvu9{"YVU9", MakeFourCC("YVU9"), 9, false};

bool IsRgb(const HostLayout& l) {
    return l.compression == BI_RGB || l.compression == MakeFourCC("DIB ");
}

BITMAPINFOHEADER InputHeader(const HostLayout& l, int width, int height) {
    BITMAPINFOHEADER h{};
    h.biSize = sizeof(h);
    h.biWidth = width;
    h.biHeight = l.topDown ? -height : height;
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
            const int stored = l.topDown ? r : h - 1 - r;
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
        Picture p(output_.biWidth, output_.biHeight);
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

}  // namespace
}  // namespace kz9
