#pragma once

// The weights and thresholds of mode decision: by QuantizerIndex (how much a bit is worth
// against an error measure, when intra or four vectors are worth trying) and by the share of
// new vectors in the previous inter frame (how much the vector bits weigh).

#include <array>
#include <cstddef>
#include <cstdint>

#include "decoder/dequant.h"

namespace kz9 {

// Weight of one 1/64 bit of mode cost against the error measures.
inline constexpr std::array<uint16_t, kQuantizerIndexCount> kModeLambda = {
    300, 250, 200, 180, 170, 160, 150, 145, 140, 130, 120, 114, 110, 102, 98, 95,  //
    90,  85,  80,  78,  76,  74,  72,  70,  68,  64,  62,  58,  56,  54,  52, 50,  //
    49,  48,  47,  46,  45,  44,  43,  42,  41,  40,  39,  38,  37,  36,  35, 34,  //
    33,  33,  32,  31,  30,  27,  24,  19,  17,  15,  12,  9,   7,   4,   2,  1};

// Bias against intra, in units of 4096.
inline constexpr std::array<uint8_t, kQuantizerIndexCount> kIntraThreshold = {
    47, 46, 45, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28,  //
    27, 26, 25, 25, 24, 24, 23, 23, 22, 21, 21, 20, 19, 19, 18, 18,  //
    17, 17, 17, 16, 16, 15, 15, 14, 14, 13, 13, 12, 12, 11, 11, 10,  //
    9,  9,  9,  7,  6,  6,  5,  4,  4,  3,  3,  2,  1,  0,  0,  0};

// Bias against four vectors, in units of 4096: its own values up to index 7, then lambda's.
inline constexpr std::array<uint16_t, kQuantizerIndexCount> kFourVectorThreshold = [] {
    std::array<uint16_t, kQuantizerIndexCount> t{};
    constexpr std::array<uint16_t, 8> kFinest = {250, 225, 210, 200, 195, 180, 165, 150};
    for (size_t q = 0; q < t.size(); ++q) t[q] = q < kFinest.size() ? kFinest[q] : kModeLambda[q];
    return t;
}();

// Scale of the intra measure, in 1/128: intra is favoured at the coarse indices.
inline constexpr std::array<uint8_t, kQuantizerIndexCount> kIntraFactor = [] {
    std::array<uint8_t, kQuantizerIndexCount> t{};
    constexpr std::array<uint8_t, 26> kFromIndex38 = {126, 122, 120, 118, 116, 114, 112, 110, 108,
                                                      106, 104, 102, 100, 98,  94,  90,  88,  84,
                                                      80,  76,  72,  64,  56,  48,  32,  32};
    for (size_t q = 0; q < t.size(); ++q) t[q] = q < 38 ? 128 : kFromIndex38[q - 38];
    return t;
}();

// Weight of rate against distortion in the trial encodes, and its divisor.
inline constexpr std::array<uint16_t, kQuantizerIndexCount> kRateDistortionLambda = {
    700, 650, 600, 550, 450, 450, 400, 375, 350, 325, 300, 275, 250, 225, 200, 190,  //
    180, 170, 160, 151, 142, 134, 126, 119, 112, 106, 100, 95,  90,  85,  80,  75,   //
    70,  66,  62,  58,  54,  50,  47,  44,  41,  38,  35,  33,  31,  29,  27,  25,   //
    23,  21,  19,  17,  15,  13,  11,  9,   7,   5,   3,   2,   3,   1,   1,   1};
inline constexpr std::array<uint8_t, kQuantizerIndexCount> kRateDistortionDivisor = [] {
    std::array<uint8_t, kQuantizerIndexCount> t{};
    t.fill(1);
    t[60] = 2;
    t[61] = 1;
    t[62] = 2;
    t[63] = 4;
    return t;
}();

// speedIndex: tenths of the previous inter frame's macroblocks that took new vectors. It
// reaches 10 when all did; the tables end at 9, whose entries serve 10 as well.
inline constexpr int kSpeedIndexCount = 10;
inline constexpr int kMaxSpeedIndex = 10;
inline constexpr std::array<uint16_t, kSpeedIndexCount> kVectorDivisor = {650, 500, 400, 300, 250,
                                                                          200, 150, 100, 75,  50};
inline constexpr std::array<uint8_t, kSpeedIndexCount> kRateDistortionFactor = {
    120, 125, 130, 140, 150, 165, 180, 195, 200, 220};
inline constexpr std::array<uint8_t, kSpeedIndexCount> kNewVectorBias = {36, 15, 12, 4, 3,
                                                                         2,  1,  0,  0, 0};

[[nodiscard]] constexpr size_t SpeedTableIndex(int speedIndex) noexcept {
    return static_cast<size_t>(speedIndex < 0 ? 0 : speedIndex > 9 ? 9 : speedIndex);
}

[[nodiscard]] constexpr size_t QuantizerTableIndex(int quantizerIndex) noexcept {
    return static_cast<size_t>(quantizerIndex < 0 ? 0 : quantizerIndex > 63 ? 63 : quantizerIndex);
}

// distortion + rate (1/64 bit) weighted for the index and the speed index, in unsigned 32-bit
// arithmetic.
[[nodiscard]] constexpr uint32_t RateDistortionCost(int quantizerIndex, int speedIndex,
                                                    uint32_t rate, uint32_t distortion) noexcept {
    const size_t q = QuantizerTableIndex(quantizerIndex);
    const uint32_t weight =
        (static_cast<uint32_t>(kRateDistortionFactor[SpeedTableIndex(speedIndex)]) *
         kRateDistortionLambda[q]) >>
        7;
    return distortion + rate * (weight < 1 ? 1 : weight) / kRateDistortionDivisor[q];
}

// The search thresholds of good and best speed; realtime starts from them.
inline constexpr uint32_t kLastSearchThreshold = 102400;
inline constexpr uint32_t kGoldenSearchThreshold = 163840;
inline constexpr uint32_t kFullSearchThreshold = 4096000;
inline constexpr uint32_t kBlockSearchThreshold = 204800;
// A threshold no score reaches: the search it guards is off.
inline constexpr uint32_t kSearchOff = 1u << 28;

// The realtime effort level's range.
inline constexpr int32_t kRealtimeLevelStart = 4;
inline constexpr int32_t kRealtimeLevelMin = 4;
inline constexpr int32_t kRealtimeLevelMax = 16;

}  // namespace kz9
