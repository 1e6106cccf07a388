#pragma once

// The quantiser of the transform coefficients: a dead zone per coefficient that widens or
// narrows with the run of zeros before it, and rounding and multipliers that follow the
// dequantisation steps of the current QuantizerIndex.

#include <array>
#include <cstddef>
#include <cstdint>

namespace kz9 {

inline constexpr int kQuantizerPlaneCount = 2;  // luma blocks 0..3, chroma blocks 4..5

// The tables of one plane class, in raster order of the coefficient (entry 0 the DC); runExtra
// is indexed by the number of coefficients since the last one that passed its threshold.
struct PlaneQuantizer {
    alignas(32) std::array<int32_t, 64> multiplier{};
    alignas(32) std::array<int32_t, 64> rounding{};
    alignas(32) std::array<int32_t, 64> zeroBin{};
    alignas(32) std::array<int32_t, 64> runExtra{};
    // Derived from the above: a coefficient strictly between -lowestThreshold[i] and
    // lowestThreshold[i] falls inside its zero bin whatever run precedes it (the DC's entry
    // lets every value through). Clamped to -32767..32767.
    alignas(32) std::array<int16_t, 64> lowestThreshold{};
};

struct QuantizerTables {
    int32_t quantizerIndex = -1;  // -1: never built
    std::array<PlaneQuantizer, kQuantizerPlaneCount> planes{};
};

// Rounding and zero bins by QuantizerIndex; the DC rounding of chroma differs at index 1 only.
inline constexpr std::array<int16_t, 64> kDcRounding = {
    20, 28, 38, 40, 44, 46, 50, 50, 51, 57, 59, 61, 62, 64, 66, 67,  //
    67, 62, 63, 64, 64, 62, 62, 62, 62, 62, 62, 62, 54, 54, 52, 52,  //
    50, 50, 48, 48, 46, 46, 38, 38, 38, 38, 36, 36, 34, 32, 32, 32,  //
    32, 32, 30, 22, 22, 22, 20, 20, 18, 16, 14, 10, 6,  6,  4,  4};
inline constexpr int kChromaDcRoundingAtIndex1 = 30;
inline constexpr std::array<int16_t, 64> kDcZeroBin = {
    170, 162, 152, 150, 140, 130, 125, 121, 121, 118, 113, 111, 110, 108, 108, 106,  //
    105, 96,  93,  87,  86,  83,  83,  83,  83,  78,  78,  78,  66,  66,  63,  63,   //
    61,  61,  58,  58,  56,  56,  46,  46,  46,  46,  43,  43,  41,  38,  38,  38,   //
    38,  38,  35,  24,  24,  24,  23,  23,  20,  19,  16,  13,  6,   6,   4,   4};
inline constexpr std::array<int16_t, 64> kAcRounding = {
    48, 56, 64, 70, 78, 82, 86, 88, 91, 92, 94, 94, 99, 103, 102, 100,  //
    99, 97, 95, 93, 91, 89, 87, 85, 83, 79, 77, 73, 71, 69,  67,  65,   //
    64, 62, 60, 58, 56, 54, 52, 50, 48, 46, 44, 42, 40, 38,  36,  34,   //
    32, 30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8,  6,   4,   2};
inline constexpr std::array<int16_t, 64> kAcZeroBin = {
    330, 314, 298, 284, 264, 246, 228, 213, 201, 190, 178, 167, 156, 153, 149, 146,  //
    144, 141, 138, 135, 132, 130, 127, 124, 121, 115, 110, 104, 99,  96,  94,  90,   //
    85,  82,  79,  76,  74,  71,  69,  66,  63,  61,  58,  55,  53,  50,  47,  45,   //
    43,  40,  38,  36,  33,  31,  28,  24,  21,  18,  16,  13,  10,  7,   4,   2};

// Percent of the AC step (in the quantiser's domain) added to the zero bin after r
// coefficients that fell inside theirs: a coefficient right after a kept one is easier to
// keep, one after a long run of zeros harder.
inline constexpr std::array<int8_t, 64> kRunPercent = [] {
    std::array<int8_t, 64> p{};
    for (int r = 0; r < 64; ++r)
        p[static_cast<size_t>(r)] = static_cast<int8_t>(r == 0    ? -8
                                                        : r == 1  ? 0
                                                        : r == 2  ? 5
                                                        : r <= 7  ? 10
                                                        : r <= 11 ? 15
                                                        : r <= 39 ? 20
                                                        : r <= 55 ? 25
                                                                  : 30);
    return p;
}();

// Builds every table for quantizerIndex (clamped to 0..63). The transform the quantiser sees
// is four times the dequantised domain, hence the factor 4 on the steps.
void BuildQuantizerTables(QuantizerTables& tables, int quantizerIndex) noexcept;

}  // namespace kz9
