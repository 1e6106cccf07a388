#pragma once

// Dequantisation state of a decoder (and of the encoder's reconstruction): the factors that
// turn the token decoder's raw coefficients into transform inputs, rebuilt only when a frame's
// quantiser changes the AC step.

#include <array>
#include <cstdint>
#include <memory>

#include "dsp/coefficient_layout.h"

namespace kz9 {

inline constexpr int kQuantizerIndexCount = 64;

// Steps by QuantizerIndex (63 is the finest); the factors are four times these.
inline constexpr std::array<int16_t, kQuantizerIndexCount> kAcStep = {
    94, 92, 90, 88, 86, 82, 78, 74, 70, 66, 62, 58, 54, 53, 52, 51,  //
    50, 49, 48, 47, 46, 45, 44, 43, 42, 40, 39, 37, 36, 35, 34, 33,  //
    32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,  //
    16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};
inline constexpr std::array<int16_t, kQuantizerIndexCount> kDcStep = {
    47, 47, 47, 47, 45, 43, 43, 43, 43, 43, 42, 41, 41, 40, 40, 40,  //
    40, 35, 35, 35, 35, 33, 33, 33, 33, 32, 32, 32, 27, 27, 26, 26,  //
    25, 25, 24, 24, 23, 23, 19, 19, 19, 19, 18, 18, 17, 16, 16, 16,  //
    16, 16, 15, 11, 11, 11, 10, 10, 9,  8,  7,  5,  3,  3,  2,  2};

// Limit of the reference edge filters by QuantizerIndex (the post-processor shares it).
inline constexpr std::array<uint8_t, kQuantizerIndexCount> kLoopFilterLimit = {
    14, 14, 13, 13, 12, 12, 10, 10, 10, 10, 8, 8, 8, 8, 8, 8,  //
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8, 8, 8, 8, 8, 8,  //
    8,  8,  8,  8,  7,  7,  7,  7,  7,  7,  6, 6, 6, 6, 6, 6,  //
    5,  5,  5,  5,  4,  4,  4,  4,  4,  4,  4, 3, 3, 3, 3, 2};

struct DequantState {
    // The coefficient order of the instance's transform tier, fixed at creation.
    const CoefficientLayout* layout = &kZigzagLayout;
    int quantizerIndex = 0;
    // acStep last written into the tables; 0 marks them unbuilt (every real step is >= 1).
    int appliedAcStep = 0;
    // Factors in the coefficient layout of the selected transform tier (zigzag order for the
    // plain tier): the DC factor at the DC's entry, the AC factor everywhere else.
    alignas(32) std::array<int16_t, 64> luma{};
    alignas(32) std::array<int16_t, 64> chroma{};
};

// Tables in the order of `layout` (a constant of its tier). Returns null when memory runs out.
// The tables start unbuilt.
[[nodiscard]] std::unique_ptr<DequantState> CreateDequantState(
    const CoefficientLayout& layout) noexcept;

// Accepts an absent state.
void DestroyDequantState(std::unique_ptr<DequantState>& state) noexcept;

// Forces the next SetQuantizer to rebuild the tables (a new stream, or a layout change).
void MarkDequantUnbuilt(DequantState& state) noexcept;

// Called by every frame header. Indices outside 0..63 are clamped (a 6-bit header field never
// produces one).
void SetQuantizer(DequantState& state, int quantizerIndex) noexcept;

// The factor table for a block of a macroblock (0..3 luma, 4..5 chroma).
[[nodiscard]] inline const int16_t* DequantTableForBlock(const DequantState& state,
                                                         int block) noexcept {
    return block < 4 ? state.luma.data() : state.chroma.data();
}

}  // namespace kz9
