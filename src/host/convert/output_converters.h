#pragma once

// Converters from the decoder's planar 4:2:0 pictures (studio-range Y'CbCr) to the host's
// output layouts, and the tables they share.
//
// Two sets of members exist. The plain set pairs output rows with chroma rows from the top of
// the region, repeats chroma rows in the packed layouts and truncates to 16-bit RGB. The set
// registered for MMX-capable processor classes pairs rows from the bottom of the region (the
// same for even heights), interpolates chroma rows vertically in the packed layouts and applies
// an ordered dither to 16-bit RGB. Both sets are written here in portable code and are the
// definition of their results; faster forms of a member must reproduce it exactly.
//
// Every member writes every pixel of a row, whatever the width.

#include <array>
#include <cstdint>

#include "convert/output_surface.h"

namespace kz9 {

// Clamp tables cover the index range -280..542, wider than any sum of the products below.
inline constexpr int32_t kClampLow = -280;
inline constexpr int32_t kClampHigh = 542;
inline constexpr size_t kClampEntries = kClampHigh - kClampLow + 1;

struct OutputConversionTables {
    // Products, truncated toward zero.
    std::array<int16_t, 256> luma;     // (y - 16) x 1.164
    std::array<int16_t, 256> cbBlue;   // (u - 128) x 2.017
    std::array<int16_t, 256> cbGreen;  // (u - 128) x 0.392
    std::array<int16_t, 256> crRed;    // (v - 128) x 1.596
    std::array<int16_t, 256> crGreen;  // (v - 128) x 0.813
    // Saturated to 0..255 and moved to their field; index i is held at i - kClampLow.
    std::array<uint32_t, kClampEntries> rgb32Red;     // x << 16
    std::array<uint32_t, kClampEntries> rgb32Green;   // x << 8
    std::array<uint32_t, kClampEntries> rgb32Blue;    // x, also the plain 8-bit clamp
    std::array<uint16_t, kClampEntries> rgb555Red;    // (x >> 3) << 10
    std::array<uint16_t, kClampEntries> rgb555Green;  // (x >> 3) << 5
    std::array<uint16_t, kClampEntries> rgb555Blue;   // x >> 3
    std::array<uint16_t, kClampEntries> rgb565Red;    // (x >> 3) << 11
    std::array<uint16_t, kClampEntries> rgb565Green;  // (x >> 2) << 5
    std::array<uint16_t, kClampEntries> rgb565Blue;   // x >> 3
};

[[nodiscard]] const OutputConversionTables& GetOutputConversionTables();

// Ordered dither of the 16-bit RGB members of the MMX classes, by phase (rows still to be
// written, the current one included, modulo 4) and column modulo 4.
inline constexpr std::array<std::array<uint8_t, 4>, 4> kRgbDither = {{
    {0, 6, 1, 7},
    {4, 2, 5, 3},
    {1, 7, 0, 6},
    {5, 3, 4, 2},
}};

// Chroma row of output row r (from the top) in a region of the given height.
[[nodiscard]] constexpr int32_t TopPairedChromaRow(int32_t r, int32_t) {
    return r >> 1;
}
[[nodiscard]] constexpr int32_t BottomPairedChromaRow(int32_t r, int32_t height) {
    return (r + (height & 1)) >> 1;
}

// Plain members.
void ConvertToRgb32(uint8_t* destination, int32_t pitch, const ConverterPicture& source);
void ConvertToRgb24(uint8_t* destination, int32_t pitch, const ConverterPicture& source);
void ConvertToRgb555(uint8_t* destination, int32_t pitch, const ConverterPicture& source);
void ConvertToRgb565(uint8_t* destination, int32_t pitch, const ConverterPicture& source);
void ConvertToRgb32Doubled(uint8_t* destination, int32_t pitch, const ConverterPicture& source);
void ConvertToRgb24Doubled(uint8_t* destination, int32_t pitch, const ConverterPicture& source);
void ConvertToRgb555Doubled(uint8_t* destination, int32_t pitch, const ConverterPicture& source);
void ConvertToRgb565Doubled(uint8_t* destination, int32_t pitch, const ConverterPicture& source);
void ConvertToYuy2(uint8_t* destination, int32_t pitch, const ConverterPicture& source);
void ConvertToUyvy(uint8_t* destination, int32_t pitch, const ConverterPicture& source);

// Members of the MMX classes.
void ConvertToRgb32BottomPaired(uint8_t* destination, int32_t pitch,
                                const ConverterPicture& source);
void ConvertToRgb24BottomPaired(uint8_t* destination, int32_t pitch,
                                const ConverterPicture& source);
void ConvertToRgb555Dithered(uint8_t* destination, int32_t pitch, const ConverterPicture& source);
void ConvertToRgb565Dithered(uint8_t* destination, int32_t pitch, const ConverterPicture& source);
void ConvertToRgb32BottomPairedDoubled(uint8_t* destination, int32_t pitch,
                                       const ConverterPicture& source);
void ConvertToRgb24BottomPairedDoubled(uint8_t* destination, int32_t pitch,
                                       const ConverterPicture& source);
void ConvertToRgb555DitheredDoubled(uint8_t* destination, int32_t pitch,
                                    const ConverterPicture& source);
void ConvertToRgb565DitheredDoubled(uint8_t* destination, int32_t pitch,
                                    const ConverterPicture& source);
void ConvertToYuy2Interpolated(uint8_t* destination, int32_t pitch, const ConverterPicture& source);
void ConvertToUyvyInterpolated(uint8_t* destination, int32_t pitch, const ConverterPicture& source);

// Planar copies (both sets). Luma rows are pitch bytes apart, chroma rows half that, rounded
// up so that an odd pitch does not make neighbouring chroma rows overlap.
void ConvertToYv12(uint8_t* destination, int32_t pitch, const ConverterPicture& source);
void ConvertToI420(uint8_t* destination, int32_t pitch, const ConverterPicture& source);

// What a surface gets when the decoder cannot name the kind of its pictures.
void ConvertNothing(uint8_t* destination, int32_t pitch, const ConverterPicture& source);

}  // namespace kz9
