#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/common_routines.h"
#include "support/checkasm.h"

namespace kz9 {
namespace {

constexpr int kPitch = 32;
constexpr int kRows = 24;
constexpr int16_t kCanary = 0x7777;

// A picture with room around the 8 x 8 block at (8, 8) for every tap.
struct Picture {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kPitch * kRows);
    uint8_t* at(int row, int column) { return pixels.data() + row * kPitch + column; }
};

Picture Ramp(int perColumn, int perRow) {
    Picture p;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kPitch; ++c)
            *p.at(r, c) = static_cast<uint8_t>(perColumn * (c - 6) + perRow * (r - 6));
    return p;
}

std::array<int16_t, 64> Interpolated(Picture& p, int offset, int fx, int fy, bool fourTap) {
    std::array<int16_t, 64> out;
    out.fill(kCanary);
    const uint8_t* source = p.at(8, 8);
    kz9test::PlainCommonRoutines().interpolate(source, source + offset, out.data(), kPitch, fx, fy,
                                               fourTap);
    return out;
}

// Both filters reproduce a ramp of slope 16 exactly: 16 x position + 2 x fraction (eighths).
TEST(InterpolateTest, BothFiltersFollowRampsAtEveryFraction) {
    for (bool fourTap : {false, true}) {
        for (int f = 1; f < 8; ++f) {
            Picture horizontal = Ramp(16, 0);
            Picture vertical = Ramp(0, 16);
            const auto h = Interpolated(horizontal, 1, f, 0, fourTap);
            const auto v = Interpolated(vertical, kPitch, 0, f, fourTap);
            const auto hs = Interpolated(horizontal, kPitch + 1, f, 3, fourTap);  // square, x-ramp
            const auto vs = Interpolated(vertical, kPitch + 1, 5, f, fourTap);    // square, y-ramp
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c) {
                    const int i = 8 * r + c;
                    ASSERT_EQ(h[i], 16 * (c + 2) + 2 * f) << fourTap << " f " << f;
                    ASSERT_EQ(v[i], 16 * (r + 2) + 2 * f) << fourTap << " f " << f;
                    ASSERT_EQ(hs[i], 16 * (c + 2) + 2 * f) << fourTap << " f " << f;
                    ASSERT_EQ(vs[i], 16 * (r + 2) + 2 * f) << fourTap << " f " << f;
                }
        }
    }
}

TEST(InterpolateTest, TapsWeightTheTwoPositions) {
    // A single bright pixel right of the block's first column shows each tap on its own.
    const int bilinear[8][2] = {{128, 0}, {112, 16}, {96, 32}, {80, 48},
                                {64, 64}, {48, 80},  {32, 96}, {16, 112}};
    const int fourTap[8][4] = {{0, 128, 0, 0},    {-4, 118, 16, -2}, {-7, 106, 34, -5},
                               {-8, 90, 53, -7},  {-8, 72, 72, -8},  {-7, 53, 90, -8},
                               {-5, 34, 106, -7}, {-2, 16, 118, -4}};
    for (int f = 1; f < 8; ++f) {
        Picture p;
        for (auto& px : p.pixels) px = 100;
        *p.at(8, 10) = 228;  // +128 at column 2 of row 0
        const auto b = Interpolated(p, 1, f, 0, false);
        EXPECT_EQ(b[2], (228 * bilinear[f][0] + 100 * bilinear[f][1] + 64) >> 7) << f;
        EXPECT_EQ(b[1], (100 * bilinear[f][0] + 228 * bilinear[f][1] + 64) >> 7) << f;
        const auto t = Interpolated(p, 1, f, 0, true);
        for (int k = 0; k < 4; ++k) {
            // Output column 3 - k sees the bright pixel through tap k.
            const int expected = (100 * 128 + 128 * fourTap[f][k] + 64) >> 7;
            EXPECT_EQ(t[3 - k], expected) << "f " << f << " tap " << k;
        }
    }
}

TEST(InterpolateTest, FourTapClampsAtSharpEdges) {
    Picture p;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kPitch; ++c) *p.at(r, c) = c < 12 ? 0 : 255;  // edge inside the block
    const auto t = Interpolated(p, 1, 4, 0, true);
    // Column 2 sees 0 0 0 255: undershoot clamps to 0. Column 3: 0 0 255 255 -> 128.
    // Column 4: 0 255 255 255 -> 271, clamped to 255.
    EXPECT_EQ(t[2], 0);
    EXPECT_EQ(t[3], 128);
    EXPECT_EQ(t[4], 255);
    // The two-pass form clamps the intermediate rows too: a 2-D edge stays within 0..255.
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kPitch; ++c) *p.at(r, c) = (c < 12) == (r < 12) ? 0 : 255;
    for (int fx = 1; fx < 8; ++fx)
        for (int fy = 1; fy < 8; ++fy) {
            const auto s = Interpolated(p, kPitch + 1, fx, fy, true);
            for (int16_t v : s) ASSERT_TRUE(v >= 0 && v <= 255);
        }
}

TEST(InterpolateTest, PositionsDecideThePairOrSquare) {
    std::mt19937 rng(3);
    Picture p;
    for (auto& px : p.pixels) px = static_cast<uint8_t>(rng());
    // The second position may be the lower one: the result is the same pair.
    std::array<int16_t, 64> forward;
    const uint8_t* left = p.at(8, 7);
    kz9test::PlainCommonRoutines().interpolate(left, left + 1, forward.data(), kPitch, 6, 0, false);
    EXPECT_EQ(Interpolated(p, -1, 6, 0, false), forward);
    // pitch - 1 apart: the square's top-left is one pixel left of the lower position.
    for (bool fourTap : {false, true}) {
        const auto minus = Interpolated(p, kPitch - 1, 3, 5, fourTap);
        std::array<int16_t, 64> expected;
        const uint8_t* topLeft = p.at(8, 7);
        kz9test::PlainCommonRoutines().interpolate(topLeft, topLeft + kPitch + 1, expected.data(),
                                                   kPitch, 3, 5, fourTap);
        EXPECT_EQ(minus, expected) << fourTap;
    }
    // Any other distance writes nothing.
    for (int offset : {0, 2, kPitch + 2, 2 * kPitch}) {
        const auto none = Interpolated(p, offset, 3, 3, false);
        for (int16_t v : none) ASSERT_EQ(v, kCanary) << offset;
    }
}

TEST(InterpolateTest, BytesFormIsTheBilinearFilterUndoubled) {
    std::mt19937 rng(5);
    Picture p;
    for (auto& px : p.pixels) px = static_cast<uint8_t>(rng());
    for (int offset : {1, -1, kPitch, -kPitch, kPitch + 1, kPitch - 1, -kPitch - 1, 1 - kPitch})
        for (int fx = 0; fx < 8; ++fx)
            for (int fy = 0; fy < 8; ++fy) {
                const auto words = Interpolated(p, offset, fx, fy, false);
                std::array<uint8_t, 64> bytes;
                bytes.fill(0x77);
                const uint8_t* s = p.at(8, 8);
                kz9test::PlainCommonRoutines().interpolateBytes(s, s + offset, bytes.data(), kPitch,
                                                                fx, fy);
                for (int i = 0; i < 64; ++i) ASSERT_EQ(bytes[i], words[i]) << offset;
            }
}

}  // namespace
}  // namespace kz9
