#include "decoder/reconstruct.h"
#include "decoder/codec_routines.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "decoder/decoder_instance.h"
#include "decoder/dequant.h"

namespace kz9 {
namespace {

// A decoder instance with the three frames reconstruction touches, 32 x 32 pixels.
struct Fixture {
    std::unique_ptr<DecoderInstance> d = std::make_unique<DecoderInstance>();
    std::array<uint8_t, 6> maxPositions{};

    explicit Fixture(int width = 32, int height = 32) {
        EXPECT_TRUE(AllocateYuvFrame(d->currentFrame, width, height));
        EXPECT_TRUE(AllocateYuvFrame(d->lastFrame, width, height));
        EXPECT_TRUE(AllocateYuvFrame(d->goldenFrame, width, height));
        d->width = width;
        d->height = height;
        d->routines = &PlainCodecRoutines();
        d->dequant = CreateDequantState(kZigzagLayout);
        d->header.quantizerIndex = 0;
        BeginFrameReconstruction(*d);
        std::memset(d->currentFrame.buffer.data(), 0x88, d->currentFrame.frameSize);
        Fill(d->lastFrame,
             [](int plane, int r, int c) { return (plane * 50 + 3 * r + 5 * c) & 255; });
        Fill(d->goldenFrame,
             [](int plane, int r, int c) { return (plane * 70 + 7 * r + c) & 255; });
    }

    // Every plane pixel, border included, from f(plane, plane row, plane column).
    template <typename F>
    static void Fill(YuvFrame& frame, F f) {
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = plane == 0 ? frame.height + 96 : (frame.height + 96) / 2;
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < frame.Stride(plane); ++c)
                    frame.Plane(plane)[r * frame.Stride(plane) + c] =
                        static_cast<uint8_t>(f(plane, r, c));
        }
    }

    static uint8_t At(const YuvFrame& f, int plane, int row, int column) {
        return f.Origin(plane)[row * f.Stride(plane) + column];
    }
    uint8_t Current(int plane, int row, int column) const {
        return At(d->currentFrame, plane, row, column);
    }
    uint8_t Last(int plane, int row, int column) const {
        return At(d->lastFrame, plane, row, column);
    }
    uint8_t Golden(int plane, int row, int column) const {
        return At(d->goldenFrame, plane, row, column);
    }

    void SetMode(CodingMode mode, MotionVector v = {}) {
        d->macroblockMode = mode;
        d->blockModes.fill(mode);
        d->blockVectors.fill(v);
    }
    void Reconstruct(int mbRow = 0, int mbCol = 0) {
        ReconstructMacroblock(*d, mbRow, mbCol, maxPositions);
    }
    bool CoefficientsZero() const {
        for (const auto& block : d->coefficients)
            for (int16_t v : block)
                if (v != 0) return false;
        return true;
    }
};

int Clamp(int v) {
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// Residual of a DC coefficient c at quantizer 0 through the DC-only transform.
int DcResidual(int c) {
    return (c * 188 + 15) >> 5;
}

TEST(ReconstructTest, IntraMacroblockFromDcOnlyBlocks) {
    Fixture f;
    f.SetMode(CodingMode::Intra);
    for (int b = 0; b < 6; ++b) f.d->coefficients[b][0] = static_cast<int16_t>(b - 2);
    f.d->coefficients[0][0] = 1;  // 6 -> 134
    f.Reconstruct(1, 0);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
            const int block = (r / 8) * 2 + c / 8;
            const int expected = block == 0 ? 134 : Clamp(128 + DcResidual(block - 2));
            ASSERT_EQ(f.Current(0, 16 + r, c), expected) << r << "," << c;
        }
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            ASSERT_EQ(f.Current(1, 8 + r, c), Clamp(128 + DcResidual(2)));
            ASSERT_EQ(f.Current(2, 8 + r, c), Clamp(128 + DcResidual(3)));
        }
    // Only the macroblock is written.
    EXPECT_EQ(f.Current(0, 15, 0), 0x88);
    EXPECT_EQ(f.Current(0, 16, 16), 0x88);
    EXPECT_EQ(f.Current(1, 7, 0), 0x88);
    EXPECT_TRUE(f.CoefficientsZero());
}

TEST(ReconstructTest, EachTransformExtentLeavesTheBlockZeroed) {
    for (int maxPos : {0, 1, 2, 10, 11, 63}) {
        Fixture f;
        f.SetMode(CodingMode::Intra);
        // Coefficients only where a block of this maxPos can hold them (the DC alone below 2).
        for (int k = 0; k <= (maxPos < 2 ? 0 : maxPos); ++k)
            f.d->coefficients[3][k] = static_cast<int16_t>(k + 1);
        f.maxPositions.fill(static_cast<uint8_t>(maxPos));
        f.Reconstruct();
        EXPECT_TRUE(f.CoefficientsZero()) << maxPos;
    }
}

TEST(ReconstructTest, NoVectorModesAddTheResidualToTheirReference) {
    for (CodingMode mode : {CodingMode::InterNoVectorLast, CodingMode::InterNoVectorGolden}) {
        Fixture f;
        f.SetMode(mode);
        f.d->coefficients[1][0] = -3;
        f.Reconstruct(0, 1);
        const bool golden = mode == CodingMode::InterNoVectorGolden;
        for (int r = 0; r < 16; ++r)
            for (int c = 16; c < 32; ++c) {
                const int ref = golden ? f.Golden(0, r, c) : f.Last(0, r, c);
                const int residual = (r < 8 && c >= 24) ? DcResidual(-3) : 0;
                ASSERT_EQ(f.Current(0, r, c), Clamp(ref + residual));
            }
        EXPECT_EQ(f.Current(2, 3, 12), golden ? f.Golden(2, 3, 12) : f.Last(2, 3, 12));
    }
}

TEST(ReconstructTest, VectorsPredictWholeAndFractionalPixels) {
    Fixture f;
    // (4, 4): luma one pixel right and down, copied; chroma half a pixel both ways.
    f.SetMode(CodingMode::InterNewVectorLast, {4, 4});
    f.Reconstruct(1, 1);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            ASSERT_EQ(f.Current(0, 16 + r, 16 + c), f.Last(0, 17 + r, 17 + c));
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            auto p = [&](int dr, int dc) { return f.Last(1, 8 + r + dr, 8 + c + dc); };
            const int top = (p(0, 0) * 64 + p(0, 1) * 64 + 64) >> 7;
            const int bottom = (p(1, 0) * 64 + p(1, 1) * 64 + 64) >> 7;
            ASSERT_EQ(f.Current(1, 8 + r, 8 + c), (top * 64 + bottom * 64 + 64) >> 7);
        }

    // (-1, 0): the pair left of and at the origin, the origin weighted 96.
    f.SetMode(CodingMode::InterNearestLast, {-1, 0});
    f.Reconstruct(0, 0);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            ASSERT_EQ(f.Current(0, r, c),
                      (f.Last(0, r, c - 1) * 32 + f.Last(0, r, c) * 96 + 64) >> 7);

    // Chroma 7 in eighth pixels: taps (16, 112) on the pair at and right of the origin.
    f.SetMode(CodingMode::InterNearLast, {7, 0});
    f.Reconstruct(0, 0);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            ASSERT_EQ(f.Current(2, r, c),
                      (f.Last(2, r, c) * 16 + f.Last(2, r, c + 1) * 112 + 64) >> 7);
}

TEST(ReconstructTest, GoldenVectorModesReadTheGoldenFrame) {
    for (CodingMode mode : {CodingMode::InterNewVectorGolden, CodingMode::InterNearestGolden,
                            CodingMode::InterNearGolden}) {
        Fixture f;
        f.SetMode(mode, {-8, 12});
        f.Reconstruct(1, 1);
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 16; ++c)
                ASSERT_EQ(f.Current(0, 16 + r, 16 + c), f.Golden(0, 19 + r, 14 + c));
    }
}

TEST(ReconstructTest, FourVectorMacroblockUsesEachBlocksVector) {
    Fixture f;
    f.SetMode(CodingMode::InterFourVectors);
    f.d->blockVectors = {MotionVector{4, 0}, MotionVector{0, 8}, MotionVector{-4, -4},
                         MotionVector{0, 0}, MotionVector{8, 0}, MotionVector{8, 0}};
    f.Reconstruct(1, 1);
    const int dx[4] = {1, 0, -1, 0}, dy[4] = {0, 2, -1, 0};
    for (int b = 0; b < 4; ++b)
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) {
                const int row = 16 + 8 * (b / 2) + r, column = 16 + 8 * (b % 2) + c;
                ASSERT_EQ(f.Current(0, row, column), f.Last(0, row + dy[b], column + dx[b])) << b;
            }
    EXPECT_EQ(f.Current(1, 8, 8), f.Last(1, 8, 9));
}

TEST(ReconstructTest, FieldCodedMacroblockInterleavesItsLumaBlocks) {
    Fixture f;
    f.SetMode(CodingMode::Intra);
    f.d->fieldCoded = 1;
    for (int b = 0; b < 4; ++b) f.d->coefficients[b][0] = static_cast<int16_t>(4 * b);
    f.Reconstruct(0, 1);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
            const int block = (r % 2) * 2 + c / 8;  // even lines: blocks 0, 1; odd: 2, 3
            ASSERT_EQ(f.Current(0, r, 16 + c), Clamp(128 + DcResidual(4 * block))) << r << "," << c;
        }

    // A vector still moves by frame lines: y = 4 starts block 0 one frame line down, and its
    // lines step by two.
    f.SetMode(CodingMode::InterNewVectorLast, {0, 4});
    f.Reconstruct(1, 0);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            ASSERT_EQ(f.Current(0, 16 + 2 * r, c), f.Last(0, 17 + 2 * r, c));          // block 0
            ASSERT_EQ(f.Current(0, 17 + 2 * r, 8 + c), f.Last(0, 18 + 2 * r, 8 + c));  // block 3
        }
    // Chroma is never field-coded: half a chroma line down, at the frame's own pitch.
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            ASSERT_EQ(f.Current(1, 8 + r, c),
                      (f.Last(1, 8 + r, c) * 64 + f.Last(1, 9 + r, c) * 64 + 64) >> 7);
}

TEST(FilterChoiceTest, FourTapByProfileModeVectorAndVariance) {
    // Flat source: variance 0. Busy source: variance well above 992.
    std::array<uint8_t, 64> flat, busy;
    flat.fill(90);
    for (int i = 0; i < 64; ++i) busy[i] = (i / 8 + i % 8) % 4 < 2 ? 10 : 250;
    struct Row {
        uint8_t profile, filterMode;
        int maxVectorCode, varianceThreshold;
        bool luma;
        MotionVector v;
        bool flatSource;
        bool expected;
    };
    const Row rows[] = {
        {0, 1, 0, 0, true, {1, 1}, false, false},     // Simple Profile: always bilinear
        {3, 0, 0, 0, true, {1, 1}, false, false},     // filterMode 0
        {3, 1, 0, 0, true, {1, 1}, false, true},      // filterMode 1
        {3, 1, 0, 0, false, {1, 1}, false, false},    // chroma: always bilinear
        {3, 2, 0, 0, true, {100, 1}, true, true},     // mode 2 without limits: 4-tap
        {3, 2, 2, 0, true, {8, -8}, true, true},      // |x|, |y| <= 2^3
        {3, 2, 2, 0, true, {9, 0}, true, false},      // |x| > 8
        {3, 2, 2, 0, true, {0, -9}, true, false},     // |y| > 8
        {3, 2, 0, 32, true, {1, 1}, true, false},     // variance 0 < 32
        {3, 2, 0, 32, true, {1, 1}, false, true},     // busy block passes
        {3, 2, 7, 992, true, {255, 1}, false, true},  // 2^8 bounds both
    };
    for (const Row& r : rows) {
        FrameHeader h;
        h.profile = r.profile;
        h.filterMode = r.filterMode;
        h.maxVectorCode = r.maxVectorCode;
        h.varianceThreshold = r.varianceThreshold;
        const uint8_t* source = r.flatSource ? flat.data() : busy.data();
        EXPECT_EQ(UseFourTapFilter(h, r.luma, r.v, source, 8), r.expected)
            << int(r.profile) << " " << int(r.filterMode) << " " << r.maxVectorCode << " "
            << r.varianceThreshold << " " << r.v.x << "," << r.v.y;
    }
    EXPECT_GT(BlockVariance(busy.data(), 8), 992u);
    // Even rows and columns only: odd pixels do not count.
    std::array<uint8_t, 64> odd;
    for (int i = 0; i < 64; ++i) odd[i] = ((i / 8) % 2 == 1 || i % 2 == 1) ? 255 : 40;
    EXPECT_EQ(BlockVariance(odd.data(), 8), 0u);
    std::array<uint8_t, 64> two{};
    two[0] = 16;  // a = 16, b = 256: (16 * 256 - 256) >> 8 = 15
    EXPECT_EQ(BlockVariance(two.data(), 8), 15u);
}

TEST(ReferenceEdgeFilterTest, BoundedValue) {
    struct Row {
        int v, limit, f;
    };
    const Row rows[] = {{12, 8, 4}, {-12, 8, -4}, {8, 8, 8}, {9, 8, 7}, {15, 8, 1},  {16, 8, 0},
                        {40, 8, 0}, {-3, 8, -3},  {0, 8, 0}, {3, 2, 1}, {27, 14, 1}, {28, 14, 0}};
    for (const Row& r : rows)
        EXPECT_EQ(BoundedEdgeValue(r.v, r.limit), r.f) << r.v << " " << r.limit;
}

TEST(ReferenceEdgeFilterTest, DeblocksTheBoundariesCrossingTheSourceBlock) {
    Fixture f;
    // Reference luma: 60 left of picture column 16 and above row 16, 80 elsewhere... as two
    // separate steps so each edge can be checked.
    Fixture::Fill(f.d->lastFrame, [](int, int, int c) { return c < 48 + 16 ? 60 : 80; });
    f.d->header.profile = 3;
    f.d->header.loopFilterSelector = 2;
    f.d->header.quantizerIndex = 0;  // L = 14
    BeginFrameReconstruction(*f.d);
    // x = -12: ix = -3, the source block of macroblock column 1 starts at column 13, and the
    // block boundary at column 16 lies between its columns 2 and 3.
    f.SetMode(CodingMode::InterNewVectorLast, {-12, 0});
    f.Reconstruct(0, 1);
    // v = (3 * (80 - 60) + 60 - 80 + 4) >> 3 = 5, within L: 65 and 75.
    const int expected[8] = {60, 60, 65, 75, 80, 80, 80, 80};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) ASSERT_EQ(f.Current(0, r, 16 + c), expected[c]) << c;

    // The Simple Profile, or no selector: the reference is used as it is.
    for (auto [profile, selector] : {std::pair{0, 2}, std::pair{3, 0}}) {
        f.d->header.profile = static_cast<uint8_t>(profile);
        f.d->header.loopFilterSelector = static_cast<uint8_t>(selector);
        f.Reconstruct(0, 1);
        EXPECT_EQ(f.Current(0, 0, 18), 60);
        EXPECT_EQ(f.Current(0, 0, 19), 80);
    }

    // A horizontal boundary: y = -8 puts row 16 between source rows 1 and 2 of macroblock row 1.
    Fixture::Fill(f.d->lastFrame, [](int, int r, int) { return r < 48 + 16 ? 200 : 100; });
    f.d->header.profile = 3;
    f.d->header.loopFilterSelector = 3;
    f.d->header.quantizerIndex = 63;  // L = 2: v = (3 * -100 + 200 - 100 + 4) >> 3 = -25 -> 0
    BeginFrameReconstruction(*f.d);
    f.SetMode(CodingMode::InterNewVectorLast, {0, -8});
    f.Reconstruct(1, 0);
    EXPECT_EQ(f.Current(0, 17, 0), 200);
    EXPECT_EQ(f.Current(0, 18, 0), 100);
    Fixture::Fill(f.d->lastFrame, [](int, int r, int) { return r < 48 + 16 ? 104 : 100; });
    f.Reconstruct(1, 0);
    // v = (3 * -4 + 104 - 100 + 4) >> 3 = -1: 103 and 101.
    EXPECT_EQ(f.Current(0, 16, 0), 104);
    EXPECT_EQ(f.Current(0, 17, 0), 103);
    EXPECT_EQ(f.Current(0, 18, 0), 101);
    EXPECT_EQ(f.Current(0, 19, 0), 100);
}

TEST(ReferenceEdgeFilterTest, ABlockNoBoundaryCrossesIsTheReferenceAsItIs) {
    Fixture f;
    // 8 x 8 blocks of 60 and 80 in every plane: the filters would change pixels at any
    // boundary inside a source block.
    Fixture::Fill(f.d->lastFrame,
                  [](int, int r, int c) { return ((r / 8 + c / 8) & 1) ? 80 : 60; });
    f.d->header.profile = 3;
    f.d->header.loopFilterSelector = 2;
    f.d->header.quantizerIndex = 0;
    BeginFrameReconstruction(*f.d);
    const auto matchesReference = [&f](MotionVector v) {
        f.SetMode(CodingMode::InterNewVectorLast, v);
        f.Reconstruct(1, 1);
        for (int plane = 0; plane < 3; ++plane) {
            const int size = plane == 0 ? 16 : 8;
            const int unit = plane == 0 ? 4 : 8;  // vector units per pixel
            for (int r = 0; r < size; ++r)
                for (int c = 0; c < size; ++c)
                    if (f.Current(plane, size + r, size + c) !=
                        f.Last(plane, size + r + v.y / unit, size + c + v.x / unit))
                        return false;
        }
        return true;
    };
    // Whole blocks in both planes' units: luma quarter pixels of 16, chroma eighths of 8.
    for (MotionVector v :
         {MotionVector{0, 0}, MotionVector{-64, 0}, MotionVector{64, -64}, MotionVector{-128, 64}})
        EXPECT_TRUE(matchesReference(v)) << v.x << " " << v.y;
    // A boundary inside the luma blocks: filtered.
    EXPECT_FALSE(matchesReference({-12, 0}));
    EXPECT_FALSE(matchesReference({0, -8}));
}

TEST(ReconstructTest, VectorsPastTheBorderAreClampedInsideIt) {
    Fixture f;
    // The macroblock at (0, 0) may move its block 48 pixels left and up: the border edge.
    f.SetMode(CodingMode::InterNewVectorLast, {-48 * 4, -48 * 4});
    f.Reconstruct(0, 0);
    std::array<uint8_t, 64> atEdge;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            atEdge[8 * r + c] = f.Current(0, r, c);
            ASSERT_EQ(atEdge[8 * r + c], f.Last(0, r - 48, c - 48));
        }
    // Any further, in whole pixels or with a fraction, and the block stops at the edge (with
    // room for the filter taps when there is a fraction).
    for (MotionVector v : {MotionVector{-32768, -32768}, MotionVector{-49 * 4, -300 * 4}}) {
        f.SetMode(CodingMode::InterNewVectorLast, v);
        f.Reconstruct(0, 0);
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) ASSERT_EQ(f.Current(0, r, c), atEdge[8 * r + c]);
    }
    // Far right and down, every filter: reads stay in the plane (the sanitizers watch), and
    // a whole-pixel vector ends on the plane's last column and row.
    f.d->header.profile = 3;
    f.d->header.filterMode = 1;
    for (uint8_t selector : {uint8_t{0}, uint8_t{2}}) {
        f.d->header.loopFilterSelector = selector;
        for (MotionVector v : {MotionVector{32767, 32767}, MotionVector{32000, -32001},
                               MotionVector{-32001, 32003}, MotionVector{32764, 32764}}) {
            f.SetMode(CodingMode::InterNewVectorLast, v);
            f.Reconstruct(1, 1);
        }
    }
    f.d->header.loopFilterSelector = 0;
    f.SetMode(CodingMode::InterNewVectorLast, {32760, 32760});  // whole pixels for both
    f.Reconstruct(1, 1);
    // Block 3 of macroblock (1, 1) ends at the last plane pixel: picture 32 + 48 - 1.
    EXPECT_EQ(f.Current(0, 31, 31), f.Last(0, 32 + 47, 32 + 47));
    EXPECT_EQ(f.Current(2, 15, 15), f.Last(2, 16 + 23, 16 + 23));
}

}  // namespace
}  // namespace kz9

namespace kz9 {
namespace {

TEST(InterPredictionTest, ReadsStayInsideAnExactlySizedPlane) {
    // The plane is its own allocation, so the address sanitizer sees any read past it.
    std::mt19937 rng(21);
    for (bool luma : {true, false}) {
        const int width = luma ? 16 + 96 : 8 + 48;
        const int rows = width;
        std::vector<uint8_t> plane(static_cast<size_t>(width * rows));
        for (auto& p : plane) p = static_cast<uint8_t>(rng());
        for (int pitchFactor : {1, 2}) {
            if (!luma && pitchFactor == 2) continue;
            PredictionSource source;
            source.plane = plane.data();
            source.planeWidth = width;
            source.planeRows = rows;
            source.originRow = luma ? 48 + (pitchFactor == 2 ? 1 : 8) : 24;
            source.originColumn = luma ? 56 : 24;
            source.pitch = width * pitchFactor;
            source.luma = luma;
            for (int trial = 0; trial < 400; ++trial) {
                FrameHeader h;
                h.profile = static_cast<uint8_t>(trial % 2 ? 3 : 0);
                h.filterMode = static_cast<uint8_t>(trial % 3);
                h.loopFilterSelector = static_cast<uint8_t>(trial % 5 < 2 ? 0 : 2);
                const auto component = [&] {
                    switch (rng() % 3) {
                        case 0:
                            return static_cast<int16_t>(rng());
                        case 1:
                            return static_cast<int16_t>(static_cast<int>(rng() % 512) - 256);
                        default:
                            return static_cast<int16_t>(rng() % 2 ? 32767 : -32768);
                    }
                };
                const MotionVector v{component(), component()};
                uint8_t work[16 * 16];
                int16_t prediction[64];
                BuildInterPrediction(PlainCodecRoutines().common, source, v, h, 8, work,
                                     prediction);
                for (int16_t p : prediction) ASSERT_TRUE(p >= 0 && p <= 255);
            }
        }
    }
}

}  // namespace
}  // namespace kz9

namespace kz9 {
namespace {

// The macroblock path shares work between blocks (one split for luma blocks with one vector,
// one for U and V); block by block, every block is placed and bounded on its own. Both must
// write the same pixels for every mode, vector, profile and position, the edges included.
TEST(ReconstructTest, MacroblockPathMatchesBlockByBlock) {
    std::mt19937 rng(5);
    const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const auto component = [&]() -> int16_t {
        switch (pick(4)) {
            case 0:  // past the border, either way
                return static_cast<int16_t>(pick(2) ? 32767 - pick(64) : -32768 + pick(64));
            case 1:  // around the border of a 48 x 32 picture
                return static_cast<int16_t>((pick(2) ? 1 : -1) * (4 * (40 + pick(50)) + pick(8)));
            default:
                return static_cast<int16_t>(pick(160) - 80);
        }
    };
    constexpr int kWidth = 48, kHeight = 32;
    Fixture shared(kWidth, kHeight), single(kWidth, kHeight);
    for (int trial = 0; trial < 600; ++trial) {
        FrameHeader h;
        h.profile = static_cast<uint8_t>(pick(2) ? 3 : 0);
        h.filterMode = static_cast<uint8_t>(pick(3));
        h.maxVectorCode = pick(3);
        h.varianceThreshold = pick(2) ? 0 : 32 * pick(32);
        h.loopFilterSelector = static_cast<uint8_t>(pick(3) == 0 ? 0 : 2);
        h.quantizerIndex = static_cast<uint8_t>(pick(64));
        const auto mode = static_cast<CodingMode>(pick(kCodingModeCount));
        const MotionVector v{component(), component()};
        const int mbRow = pick(kHeight / 16), mbCol = pick(kWidth / 16);
        const int fieldCoded = pick(4) == 0 ? 1 : 0;
        std::array<MotionVector, 6> vectors;
        vectors.fill(v);
        if (mode == CodingMode::InterFourVectors) {
            for (int b = 0; b < 4; ++b)
                if (pick(2)) vectors[static_cast<size_t>(b)] = {component(), component()};
            vectors[4] = vectors[5] = {component(), component()};
        }
        std::array<std::array<int16_t, 64>, 6> coefficients{};
        std::array<uint8_t, 6> maxPositions{};
        for (int b = 0; b < 6; ++b) {
            const int maxPos = pick(3) == 0 ? 0 : pick(65);
            maxPositions[static_cast<size_t>(b)] = static_cast<uint8_t>(maxPos);
            // Coefficients only where a block of this maxPos can hold them (the DC alone below 2).
            for (int k = 0; k <= (maxPos < 2 ? 0 : maxPos) && k < 64; ++k)
                if (pick(3) == 0) coefficients[b][k] = static_cast<int16_t>(pick(81) - 40);
        }
        for (Fixture* f : {&shared, &single}) {
            f->d->header = h;
            BeginFrameReconstruction(*f->d);
            f->SetMode(mode);
            f->d->blockVectors = vectors;
            f->d->fieldCoded = fieldCoded;
            for (int b = 0; b < 6; ++b)
                std::memcpy(f->d->coefficients[b], coefficients[b].data(), sizeof(coefficients[b]));
        }
        shared.maxPositions = maxPositions;
        shared.Reconstruct(mbRow, mbCol);
        for (int b = 0; b < 6; ++b)
            ReconstructBlock(*single.d, mbRow, mbCol, b, maxPositions[static_cast<size_t>(b)]);
        ASSERT_EQ(
            std::memcmp(shared.d->currentFrame.buffer.data(), single.d->currentFrame.buffer.data(),
                        shared.d->currentFrame.frameSize),
            0)
            << "trial " << trial << " mode " << int(mode) << " vector " << v.x << "," << v.y
            << " at " << mbRow << "," << mbCol << " field " << fieldCoded;
        ASSERT_TRUE(shared.CoefficientsZero());
    }
}

}  // namespace
}  // namespace kz9
