#include "encoder/encoder_routines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "dsp/common_routines.h"
#include "encoder/encoder_simd.h"

namespace kz9 {
namespace {

// A plane of bytes with a stride wider than the blocks read from it.
struct Plane {
    int stride;
    std::vector<uint8_t> bytes;
    Plane(int width, int rows) : stride(width), bytes(static_cast<size_t>(width * rows)) {}
    uint8_t* at(int row, int column) { return bytes.data() + row * stride + column; }
    template <typename F>
    void Fill(F f) {
        for (int r = 0; r < static_cast<int>(bytes.size()) / stride; ++r)
            for (int c = 0; c < stride; ++c) *at(r, c) = static_cast<uint8_t>(f(r, c));
    }
};

TEST(EncoderRoutinesTest, SadStopsAfterTheRowThatPassesTheLimit) {
    Plane s(24, 8), p(40, 8);
    s.Fill([](int, int) { return 10; });
    p.Fill([](int, int) { return 7; });  // 3 per pixel, 24 per row
    EXPECT_EQ(SadBlock_plain(s.at(0, 0), s.stride, p.at(0, 0), p.stride, 5, 1000), 5u + 192u);
    // 29 after the first row, 53 after the second: that running sum comes back once it is
    // above the limit; reaching the limit is not enough.
    EXPECT_EQ(SadBlock_plain(s.at(0, 0), s.stride, p.at(0, 0), p.stride, 5, 52), 53u);
    EXPECT_EQ(SadBlock_plain(s.at(0, 0), s.stride, p.at(0, 0), p.stride, 5, 53), 77u);
    // A start above the limit stops after the first row.
    EXPECT_EQ(SadBlock_plain(s.at(0, 0), s.stride, p.at(0, 0), p.stride, 100, 50), 124u);
    EXPECT_EQ(SadBlock_plain(s.at(0, 0), s.stride, p.at(0, 0), p.stride, 0, 0), 24u);
}

TEST(EncoderRoutinesTest, MacroblockSadSumsItsFourBlocks) {
    Plane s(32, 16), p(48, 16);
    // Each quarter differs by its own amount: 1, 2, 3, 4 per pixel.
    s.Fill([](int r, int c) { return 100 + (r / 8) * 2 + c / 8 + 1; });
    p.Fill([](int, int) { return 100; });
    EXPECT_EQ(SadMacroblock_plain(s.at(0, 0), s.stride, p.at(0, 0), p.stride),
              64u * (1 + 2 + 3 + 4));
}

TEST(EncoderRoutinesTest, VarianceMeasuresOfKnownBlocks) {
    Plane s(16, 8), p(16, 8);
    s.Fill([](int r, int c) { return 50 + ((r + c) & 1); });
    p.Fill([](int, int) { return 45; });
    // d = 5 or 6 on a checkerboard: 64 * (32*25 + 32*36) - (32*5 + 32*6)^2.
    EXPECT_EQ(PredictionErrorVariance_plain(s.at(0, 0), s.stride, p.at(0, 0), p.stride),
              64u * (32 * 25 + 32 * 36) - 352u * 352u);
    // A constant error has no variance.
    Plane flat(8, 8);
    flat.Fill([](int, int) { return 50; });
    EXPECT_EQ(PredictionErrorVariance_plain(flat.at(0, 0), flat.stride, p.at(0, 0), p.stride), 0u);
    Plane h(8, 8);
    h.Fill([](int r, int) { return r < 4 ? 0 : 255; });
    EXPECT_EQ(SourceVariance_plain(h.at(0, 0), h.stride), 64u * 32 * 65025 - 8160u * 8160u);
    // The largest differences in both directions.
    Plane lo(8, 8), hi(8, 8);
    lo.Fill([](int r, int c) { return ((r + c) & 1) ? 0 : 255; });
    hi.Fill([](int r, int c) { return ((r + c) & 1) ? 255 : 0; });
    EXPECT_EQ(PredictionErrorVariance_plain(lo.at(0, 0), 8, hi.at(0, 0), 8), 64u * 64 * 65025);
}

TEST(EncoderRoutinesTest, ActivitiesCompareNeighbouringLinesAndFieldLines) {
    Plane s(20, 16);
    s.Fill([](int r, int) { return (r & 1) ? 110 : 100; });  // lines alternate: fields are flat
    EXPECT_EQ(FrameActivity_plain(s.at(0, 0), s.stride), 14u * 16 * 100);
    EXPECT_EQ(FieldActivity_plain(s.at(0, 0), s.stride), 0u);
    // Only rows 0..13 are differenced: a change between lines 14 and 15 is not counted, one
    // between 13 and 15 is (field).
    s.Fill([](int r, int) { return r == 15 ? 40 : 0; });
    EXPECT_EQ(FrameActivity_plain(s.at(0, 0), s.stride), 0u);
    EXPECT_EQ(FieldActivity_plain(s.at(0, 0), s.stride), 16u * 1600);
}

TEST(EncoderRoutinesTest, ReconstructionErrorCountsTheLargestDifferenceTwiceMore) {
    Plane r(8, 8), s(12, 8);
    r.Fill([](int, int) { return 20; });
    s.Fill([](int row, int c) { return (row == 5 && c == 2) ? 23 : 21; });
    EXPECT_EQ(ReconstructionError_plain(r.at(0, 0), r.stride, s.at(0, 0), s.stride),
              (63u * 1 + 9 + 2 * 9) << 6);
}

TEST(EncoderRoutinesTest, ResidualsAgainstReferenceAndMidGrey) {
    Plane s(16, 8), p(24, 8);
    s.Fill([](int r, int c) { return r * 30 + c; });
    p.Fill([](int r, int c) { return 255 - (r * 8 + c); });
    alignas(32) int16_t out[64];
    ResidualFromReference_plain(s.at(0, 0), s.stride, p.at(0, 0), p.stride, out);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) ASSERT_EQ(out[8 * r + c], r * 30 + c - (255 - (r * 8 + c)));
    ResidualIntra_plain(s.at(0, 0), s.stride, out);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) ASSERT_EQ(out[8 * r + c], r * 30 + c - 128);
}

TEST(EncoderRoutinesTest, SubpixelSadInterpolatesThePairFirst) {
    Plane ref(32, 12), s(8, 8);
    ref.Fill([](int, int c) { return (c & 1) ? 120 : 100; });
    s.Fill([](int, int) { return 113; });
    // Half way between horizontal neighbours: (100 * 64 + 120 * 64 + 64) >> 7 = 110.
    EXPECT_EQ(
        SubpixelSad_plain(s.at(0, 0), 8, ref.at(2, 4), ref.at(2, 5), ref.stride, 4, 0, UINT32_MAX),
        64u * 3);
    // The same pair given the other way round, and an early exit.
    EXPECT_EQ(SubpixelSad_plain(s.at(0, 0), 8, ref.at(2, 5), ref.at(2, 4), ref.stride, 4, 0, 30),
              48u);
}

// Independent definitions on random blocks, through every table an initialisation can fill.
TEST(EncoderRoutinesTest, EverySlotMatchesItsDefinitionOnRandomBlocks) {
    std::mt19937 rng(3);
    Plane s(40, 24), p(56, 26);
    const ProcessorFeatures kFeatures[] = {
        {}, {true, false, false}, {true, true, false}, {true, true, true}};
    for (const ProcessorFeatures& features : kFeatures) {
        EncoderRoutines r;
        InitEncoderRoutines(r, features, SimdLevel::kPlain);
        for (int round = 0; round < 50; ++round) {
            const int spread = round % 3 == 0 ? 256 : 24;  // full range, or similar blocks
            const int base = static_cast<int>(rng() % 200);
            s.Fill([&](int, int) {
                return std::clamp(base + static_cast<int>(rng() % spread) - spread / 2, 0, 255);
            });
            p.Fill([&](int, int) {
                return std::clamp(base + static_cast<int>(rng() % spread) - spread / 2, 0, 255);
            });
            const uint8_t* sb = s.at(3, 5);
            const uint8_t* pb = p.at(4, 9);
            uint32_t sad = 0, squares = 0, xs = 0, x2 = 0, recon = 0, largest = 0;
            int32_t sum = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    const int d = sb[y * s.stride + x] - pb[y * p.stride + x];
                    sad += static_cast<uint32_t>(std::abs(d));
                    sum += d;
                    squares += static_cast<uint32_t>(d * d);
                    xs += sb[y * s.stride + x];
                    x2 += sb[y * s.stride + x] * sb[y * s.stride + x];
                    largest = std::max(largest, static_cast<uint32_t>(d * d));
                }
            recon = (squares + 2 * largest) * 64;
            EXPECT_EQ(r.sadBlock(sb, s.stride, pb, p.stride, 0, UINT32_MAX), sad);
            EXPECT_EQ(r.predictionErrorVariance(sb, s.stride, pb, p.stride),
                      64 * squares - static_cast<uint32_t>(sum * sum));
            EXPECT_EQ(r.sourceVariance(sb, s.stride), 64 * x2 - xs * xs);
            EXPECT_EQ(r.reconstructionError(pb, p.stride, sb, s.stride), recon);
            uint32_t mbSad = 0, frame = 0, field = 0;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    mbSad += static_cast<uint32_t>(
                        std::abs(sb[y * s.stride + x] - pb[y * p.stride + x]));
                    const auto sq = [](int d) { return static_cast<uint32_t>(d * d); };
                    if (y < 14) {
                        frame += sq(sb[y * s.stride + x] - sb[(y + 1) * s.stride + x]);
                        field += sq(sb[y * s.stride + x] - sb[(y + 2) * s.stride + x]);
                    }
                }
            EXPECT_EQ(r.sadMacroblock(sb, s.stride, pb, p.stride), mbSad);
            EXPECT_EQ(r.frameActivity(sb, s.stride), frame);
            EXPECT_EQ(r.fieldActivity(sb, s.stride), field);
            // Subpixel SAD: the source against InterpolateBytes of a random pair.
            const int fx = static_cast<int>(rng() % 8), fy = static_cast<int>(rng() % 8);
            const uint8_t* second = pb + (fx ? 1 : 0) + (fy ? p.stride : 0);
            if (second == pb) second = pb + 1;
            alignas(32) uint8_t interpolated[64];
            InterpolateBytes_plain(pb, second, interpolated, p.stride, fx, fy);
            uint32_t subSad = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    subSad += static_cast<uint32_t>(
                        std::abs(sb[y * s.stride + x] - interpolated[8 * y + x]));
            EXPECT_EQ(r.subpixelSad(sb, s.stride, pb, second, p.stride, fx, fy, UINT32_MAX),
                      subSad);
        }
    }
}

TEST(EncoderRoutinesTest, TierFollowsTheFeatureFlags) {
    EXPECT_EQ(SelectEncoderTier({}), EncoderTier::kPlain);
    EXPECT_EQ(SelectEncoderTier({true, false, false}), EncoderTier::kFirst);
    EXPECT_EQ(SelectEncoderTier({true, true, false}), EncoderTier::kSecond);
    EXPECT_EQ(SelectEncoderTier({true, true, true}), EncoderTier::kThird);
    // The flags as classes 11 and 12 give them, and sse2 without the others.
    EXPECT_EQ(SelectEncoderTier(FeaturesOfClass(11)), EncoderTier::kSecond);
    EXPECT_EQ(SelectEncoderTier(FeaturesOfClass(12)), EncoderTier::kThird);
    EXPECT_EQ(SelectEncoderTier(FeaturesOfClass(6)), EncoderTier::kFirst);
    EXPECT_EQ(SelectEncoderTier(FeaturesOfClass(5)), EncoderTier::kPlain);
    // The plain tier is the plain forms, whatever the instruction set.
    EncoderRoutines r;
    InitEncoderRoutines(r, {}, SimdLevel::kAvx2);
    EXPECT_EQ(r.sadBlock, SadBlock_plain);
    EXPECT_EQ(r.quantizeBlock, QuantizeBlock_plain);
    EXPECT_EQ(r.forwardTransform, ForwardTransform_plain);
    EXPECT_EQ(r.forwardTransformPair, ForwardTransformPair_plain);
#if defined(KZ9_X86)
    // Above plain the slots that have a form of their own take it; the reconstruction error
    // has one in the third tier only.
    InitEncoderRoutines(r, FeaturesOfClass(6), SimdLevel::kSse2);
    EXPECT_EQ(r.sadBlock, SadBlock_sse2);
    EXPECT_EQ(r.reconstructionError, ReconstructionError_plain);
    InitEncoderRoutines(r, FeaturesOfClass(12), SimdLevel::kSse2);
    EXPECT_EQ(r.reconstructionError, ReconstructionError_sse2);
    EXPECT_EQ(r.subpixelSad, SubpixelSad_sse2);
    InitEncoderRoutines(r, FeaturesOfClass(12), SimdLevel::kPlain);
    EXPECT_EQ(r.sadBlock, SadBlock_plain);
#endif
}

}  // namespace
}  // namespace kz9
