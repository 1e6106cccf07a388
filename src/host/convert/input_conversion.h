#pragma once

// The routines that turn host pictures of the packed layouts into planar 4:2:0: RGB to
// studio-range Y'CbCr with 15-bit fixed-point coefficients, and packed 4:2:2 to 4:2:0. Callers
// go through a table filled once for the processor class; the plain forms are the definition
// of every slot and the oracle the faster forms are tested against.

#include <cstdint>

#include "dsp/processor.h"
#include "dsp/simd_routines.h"

namespace kz9 {

// Conversion of `width` x `height` source pixels (both even, positive) into the luma plane
// and the two chroma planes, whose stride is half of `lumaStride`. Source row 2k + 1 follows
// row 2k by `sourceStride` bytes (which may be negative); luma row r lies r x lumaStride bytes
// after `luma`, chroma row k the same in half-strides.
//
// RgbToYuv24 / RgbToYuv32: B, G, R (and an ignored fourth byte) per pixel; every pixel's luma,
// one chroma pair per 2 x 2 pixels from the rounded means of their components.
// PackedToYuv: Y0 U Y1 V per pixel pair; luma copied, chroma the truncated mean of the two rows.
using InputConversionFn = void (*)(const uint8_t* source, int width, int height, uint8_t* luma,
                                   uint8_t* cb, uint8_t* cr, int sourceStride, int lumaStride);

struct InputConversionRoutines {
    InputConversionFn rgbToYuv24 = nullptr;
    InputConversionFn rgbToYuv32 = nullptr;
    InputConversionFn packedToYuv = nullptr;
};

// Which member a processor class gets for each slot. The two MMX-class tiers compute exactly
// what the plain members compute; they differ only in the instructions they may use.
enum class InputConversionTier : int {
    kPlain = 0,
    kMmx = 1,     // classes 1, 3, 6, 7 (and the packed slot of 11, 12)
    kMmxSse = 2,  // classes 11, 12: MMX with the SSE integer shuffle
};

struct InputConversionTiers {
    InputConversionTier rgb = InputConversionTier::kPlain;  // both RGB slots
    InputConversionTier packed = InputConversionTier::kPlain;
};

// The selection by class directly (not by the derived features): every class outside
// 1, 3, 6, 7, 11 and 12, listed or not, gets the plain members.
[[nodiscard]] InputConversionTiers SelectInputConversionTiers(
    ProcessorClass processorClass) noexcept;

// Plain members first, then each slot the class's tier upgrades, realised with the widest
// instruction set up to `level` that has a form of that slot (the caller has checked that the
// processor runs `level`).
void InitInputConversionRoutines(InputConversionRoutines& routines, ProcessorClass processorClass,
                                 SimdLevel level) noexcept;

// 15-bit fixed-point BT.601 studio-range coefficients (value x 32768). The offsets 16 and 128
// carry +0.5 so that the final shift rounds.
inline constexpr int32_t kRgbToYuvShift = 15;
inline constexpr int32_t kLumaOffset = 540672;     // 16.5 x 32768
inline constexpr int32_t kChromaOffset = 4210688;  // 128.5 x 32768
inline constexpr int32_t kYR = 8421, kYG = 16515, kYB = 3211;
inline constexpr int32_t kCbR = -4849, kCbG = -9535, kCbB = 14385;
inline constexpr int32_t kCrR = 14385, kCrG = -12058, kCrB = -2326;

// Plain members.
void RgbToYuv24_plain(const uint8_t* source, int width, int height, uint8_t* luma, uint8_t* cb,
                      uint8_t* cr, int sourceStride, int lumaStride);
void RgbToYuv32_plain(const uint8_t* source, int width, int height, uint8_t* luma, uint8_t* cb,
                      uint8_t* cr, int sourceStride, int lumaStride);
void PackedToYuv_plain(const uint8_t* source, int width, int height, uint8_t* luma, uint8_t* cb,
                       uint8_t* cr, int sourceStride, int lumaStride);

// The members on 128-bit registers (both tiers above plain), built with their own flags and
// declared only: an inline definition here could be compiled with the wider instructions.
KZ9_SIMD_ENTRY void RgbToYuv24_sse2(const uint8_t* source, int width, int height, uint8_t* luma,
                                    uint8_t* cb, uint8_t* cr, int sourceStride, int lumaStride);
KZ9_SIMD_ENTRY void RgbToYuv32_sse2(const uint8_t* source, int width, int height, uint8_t* luma,
                                    uint8_t* cb, uint8_t* cr, int sourceStride, int lumaStride);
KZ9_SIMD_ENTRY void PackedToYuv_sse2(const uint8_t* source, int width, int height, uint8_t* luma,
                                     uint8_t* cb, uint8_t* cr, int sourceStride, int lumaStride);

}  // namespace kz9
