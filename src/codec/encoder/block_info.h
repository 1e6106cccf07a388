#pragma once

// The per-block information words in which mode decision leaves its choices for coding: one
// 32-bit word per 8 x 8 block, numbered as the post-processor numbers blocks (luma blocks in
// raster order, then U, then V), holding the block's CodingMode in bits 0..3 and its vector
// components as signed 8-bit values in bits 4..11 (horizontal) and 12..19 (vertical).

#include <array>
#include <cstdint>

#include "decoder/coding_mode.h"
#include "decoder/decoder_instance.h"

namespace kz9 {

inline constexpr uint32_t kBlockInfoChoiceMask = 0xFFFFFu;  // mode and vector bits

[[nodiscard]] constexpr uint32_t PackBlockInfo(CodingMode mode, MotionVector vector) noexcept {
    return (static_cast<uint32_t>(mode) & 15u) | (static_cast<uint32_t>(vector.x & 0xFF) << 4) |
           (static_cast<uint32_t>(vector.y & 0xFF) << 12);
}

// A mode field outside 0..9 reads as Intra, so that no word can select an undefined path.
[[nodiscard]] constexpr CodingMode BlockInfoMode(uint32_t word) noexcept {
    const uint32_t mode = word & 15u;
    return mode < kCodingModeCount ? static_cast<CodingMode>(mode) : CodingMode::Intra;
}

[[nodiscard]] constexpr MotionVector BlockInfoVector(uint32_t word) noexcept {
    return {static_cast<int8_t>((word >> 4) & 0xFFu), static_cast<int8_t>((word >> 12) & 0xFFu)};
}

// The block numbers of Y0 Y1 Y2 Y3 U V of picture macroblock (row, column) in an instance
// sized by SetDecoderSize.
[[nodiscard]] inline std::array<int32_t, kBlocksPerMacroblock> MacroblockBlockNumbers(
    const DecoderInstance& instance, int row, int column) noexcept {
    const int32_t columns = instance.blockColumns;
    const int32_t luma = 2 * row * columns + 2 * column;
    const int32_t chroma = row * (columns / 2) + column;
    return {luma,
            luma + 1,
            luma + columns,
            luma + columns + 1,
            instance.lumaBlocks + chroma,
            instance.lumaBlocks + instance.chromaBlocks + chroma};
}

// What coding needs of a macroblock's decision.
struct MacroblockCoding {
    // The macroblock's mode; InterFourVectors gives each luma block a mode and vector of its own
    // (blockModes) and the chroma blocks their averaged vector.
    CodingMode mode = CodingMode::Intra;
    std::array<CodingMode, kBlocksPerMacroblock> blockModes{};
    // Quarter luma pixels for blocks 0..3, applied in eighth pixels to blocks 4 and 5.
    std::array<MotionVector, kBlocksPerMacroblock> vectors{};
    bool fieldCoded = false;
};

// The decision of picture macroblock (row, column) as its blockInfo words hold it: the
// macroblock's mode is that of its U block; four-vector macroblocks keep their block modes in
// the luma words.
[[nodiscard]] inline MacroblockCoding ReadMacroblockCoding(const DecoderInstance& instance, int row,
                                                           int column, bool fieldCoded) noexcept {
    MacroblockCoding coding;
    const auto numbers = MacroblockBlockNumbers(instance, row, column);
    coding.mode = BlockInfoMode(instance.blockInfo[numbers[4]]);
    for (size_t b = 0; b < kBlocksPerMacroblock; ++b) {
        const uint32_t word = instance.blockInfo[numbers[b]];
        const bool own = b < 4 && coding.mode == CodingMode::InterFourVectors;
        coding.blockModes[b] = own ? BlockInfoMode(word) : coding.mode;
        coding.vectors[b] = BlockInfoVector(word);
    }
    coding.fieldCoded = fieldCoded;
    return coding;
}

// Stores a decision into the macroblock's blockInfo words, leaving their other bits alone.
inline void WriteMacroblockCoding(DecoderInstance& instance, int row, int column,
                                  const MacroblockCoding& coding) noexcept {
    const auto numbers = MacroblockBlockNumbers(instance, row, column);
    for (size_t b = 0; b < kBlocksPerMacroblock; ++b) {
        const bool own = b < 4 && coding.mode == CodingMode::InterFourVectors;
        uint32_t& word = instance.blockInfo[numbers[b]];
        word = (word & ~kBlockInfoChoiceMask) |
               PackBlockInfo(own ? coding.blockModes[b] : coding.mode, coding.vectors[b]);
    }
}

}  // namespace kz9
