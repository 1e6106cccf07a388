#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "decoder/codec_routines.h"
#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "support/stream_writer.h"

// Whole frames from the test stream writer through DecodeFrame: the pixels of the decoded
// picture follow from the coded coefficients, modes and vectors by the reconstruction rules,
// worked out here independently of the decoder.

namespace kz9 {
namespace {

using namespace kz9test;

constexpr int kMbCols = 2;
constexpr int kMbRows = 2;

// A decoded picture with its border, addressed in picture coordinates.
struct Snapshot {
    std::vector<uint8_t> bytes;
    std::array<size_t, 3> origin{};
    std::array<int, 3> stride{};

    explicit Snapshot(const YuvFrame& f) : bytes(f.buffer.data(), f.buffer.data() + f.frameSize) {
        for (int p = 0; p < 3; ++p) {
            origin[p] = static_cast<size_t>(f.Origin(p) - f.buffer.data());
            stride[p] = f.Stride(p);
        }
    }
    int operator()(int plane, int row, int column) const {
        return bytes[origin[plane] + static_cast<size_t>(row * stride[plane] + column)];
    }
};

void ExpectPicture(const YuvFrame& frame, const std::function<int(int, int, int)>& expected,
                   const char* what) {
    const Snapshot got(frame);
    for (int plane = 0; plane < 3; ++plane) {
        const int size = plane == 0 ? 16 : 8;
        for (int r = 0; r < kMbRows * size; ++r)
            for (int c = 0; c < kMbCols * size; ++c)
                ASSERT_EQ(got(plane, r, c), expected(plane, r, c))
                    << what << ": plane " << plane << " at " << r << "," << c;
    }
}

int Clamp(int v) {
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// Block b of macroblock m holds the DC (after prediction) 3 * (6m + b) - 30.
int KeyDc(int mb, int block) {
    return 3 * (6 * mb + block) - 30;
}

int KeyPixel(int quantizerDc, int plane, int r, int c) {
    const int size = plane == 0 ? 16 : 8;
    const int mb = (r / size) * kMbCols + c / size;
    const int block = plane == 0 ? ((r % 16) / 8) * 2 + (c % 16) / 8 : 3 + plane;
    return Clamp(128 + ((KeyDc(mb, block) * quantizerDc + 15) >> 5));
}

struct Stream {
    StreamWriter writer;
    DecoderInstancePtr d = CreateDecoderInstance(16 * kMbCols, 16 * kMbRows, PlainCodecRoutines());

    void Decode(const FrameSpec& description) {
        const std::vector<uint8_t> frame = writer.WriteFrame(description);
        ASSERT_EQ(DecodeFrame(*d, frame.data(), frame.size()), DecodeStatus::kDecoded);
    }
    void DecodeKeyFrame(int profile = 0, int filterMode = 0) {
        FrameSpec key = KeyFrame(kMbCols, kMbRows, 0);
        key.profile = profile;
        key.filterMode = filterMode;
        for (int mb = 0; mb < kMbCols * kMbRows; ++mb)
            for (int b = 0; b < 6; ++b)
                key.macroblocks[static_cast<size_t>(mb)].blocks[static_cast<size_t>(b)] =
                    DcBlock(KeyDc(mb, b));
        Decode(key);
    }
};

TEST(ReconstructStreamTest, KeyFrameOfDcOnlyBlocks) {
    Stream s;
    ASSERT_NE(s.d, nullptr);
    s.DecodeKeyFrame();
    ExpectPicture(
        s.d->lastFrame, [](int p, int r, int c) { return KeyPixel(188, p, r, c); }, "key frame");
    ExpectPicture(
        s.d->goldenFrame, [](int p, int r, int c) { return KeyPixel(188, p, r, c); },
        "golden copy");
}

TEST(ReconstructStreamTest, InterFramesPredictFromLastAndGolden) {
    Stream s;
    ASSERT_NE(s.d, nullptr);
    s.DecodeKeyFrame();
    const Snapshot key(s.d->lastFrame);

    // Whole pixels (8, -4): luma two right and one up, chroma one right and half a line up.
    FrameSpec shifted = InterFrame(s.writer, kNewVectorLast, 0);
    for (MacroblockSpec& mb : shifted.macroblocks) mb.vector = {8, -4};
    s.Decode(shifted);
    ExpectPicture(
        s.d->lastFrame,
        [&](int p, int r, int c) {
            if (p == 0) return key(0, r - 1, c + 2);
            return (key(p, r - 1, c + 1) * 64 + key(p, r, c + 1) * 64 + 64) >> 7;
        },
        "vector (8, -4)");

    // No vector from the golden frame, with a residual in Y0 of the first macroblock only.
    FrameSpec golden = InterFrame(s.writer, kNoVectorGolden, 0);
    golden.macroblocks[0].blocks[0] = DcBlock(2);
    s.Decode(golden);
    ExpectPicture(
        s.d->lastFrame,
        [&](int p, int r, int c) {
            const bool y0 = p == 0 && r < 8 && c < 8;
            return Clamp(key(p, r, c) + (y0 ? (2 * 188 + 15) >> 5 : 0));
        },
        "golden");
}

TEST(ReconstructStreamTest, AdvancedProfileFourTapFilter) {
    Stream s;
    ASSERT_NE(s.d, nullptr);
    s.DecodeKeyFrame(3, 1);
    const Snapshot key(s.d->lastFrame);
    // Half a pixel right: the luma 4-tap filter at f = 4; chroma (quarter) stays bilinear.
    FrameSpec half = InterFrame(s.writer, kNewVectorLast, 0);
    for (MacroblockSpec& mb : half.macroblocks) mb.vector = {2, 0};
    s.Decode(half);
    ExpectPicture(
        s.d->lastFrame,
        [&](int p, int r, int c) {
            if (p == 0)
                return Clamp((-8 * key(0, r, c - 1) + 72 * key(0, r, c) + 72 * key(0, r, c + 1) -
                              8 * key(0, r, c + 2) + 64) >>
                             7);
            return (key(p, r, c) * 96 + key(p, r, c + 1) * 32 + 64) >> 7;
        },
        "4-tap");
}

}  // namespace
}  // namespace kz9
