#pragma once

// The processor-specific forms of the encoder routines. Each set lives in a file built with its
// own instruction-set flags and may only be called once the processor has been found to execute
// that set; every form computes exactly what the plain form computes (SAD results above the
// early-exit limit excepted). Declarations only, for the reason given in dsp/simd_routines.h.

#include <cstddef>
#include <cstdint>

#include "dsp/simd_routines.h"

namespace kz9 {

// 128-bit integer operations; the SAD checks its limit after every second row.
KZ9_SIMD_ENTRY uint32_t SadBlock_sse2(const uint8_t* source, int sourceStride,
                                      const uint8_t* reference, int referenceStride, uint32_t start,
                                      uint32_t limit);
KZ9_SIMD_ENTRY uint32_t SadMacroblock_sse2(const uint8_t* source, int sourceStride,
                                           const uint8_t* reference, int referenceStride);
KZ9_SIMD_ENTRY uint32_t PredictionErrorVariance_sse2(const uint8_t* source, int sourceStride,
                                                     const uint8_t* prediction,
                                                     int predictionStride);
// Two blocks side by side per row: in the two halves of a register's 16-bit lanes (sse2: two
// registers; avx2: one).
KZ9_SIMD_ENTRY void PredictionErrorVariances_sse2(const uint8_t* source, int sourceStride,
                                                  const uint8_t* prediction, int predictionStride,
                                                  uint32_t* variances);
KZ9_SIMD_ENTRY void PredictionErrorVariances_avx2(const uint8_t* source, int sourceStride,
                                                  const uint8_t* prediction, int predictionStride,
                                                  uint32_t* variances);
// The 16 x 16 sub-pixel SAD: the four blocks through the tier's SubpixelSad (sse2, ssse3), or
// with 16-pixel rows in 256-bit registers (avx2).
KZ9_SIMD_ENTRY uint32_t SubpixelSadMacroblock_sse2(const uint8_t* source, int sourceStride,
                                                   const uint8_t* position1,
                                                   const uint8_t* position2, int referencePitch,
                                                   int fx, int fy);
KZ9_SIMD_ENTRY uint32_t SubpixelSadMacroblock_ssse3(const uint8_t* source, int sourceStride,
                                                    const uint8_t* position1,
                                                    const uint8_t* position2, int referencePitch,
                                                    int fx, int fy);
KZ9_SIMD_ENTRY uint32_t SubpixelSadMacroblock_avx2(const uint8_t* source, int sourceStride,
                                                   const uint8_t* position1,
                                                   const uint8_t* position2, int referencePitch,
                                                   int fx, int fy);
KZ9_SIMD_ENTRY uint32_t SubpixelSad_sse2(const uint8_t* source, int sourceStride,
                                         const uint8_t* position1, const uint8_t* position2,
                                         int referencePitch, int fx, int fy, uint32_t limit);
KZ9_SIMD_ENTRY uint32_t SourceVariance_sse2(const uint8_t* source, int stride);
KZ9_SIMD_ENTRY uint32_t FrameActivity_sse2(const uint8_t* source, int stride);
KZ9_SIMD_ENTRY uint32_t FieldActivity_sse2(const uint8_t* source, int stride);
KZ9_SIMD_ENTRY uint32_t ReconstructionError_sse2(const uint8_t* reconstruction,
                                                 int reconstructionStride, const uint8_t* source,
                                                 int sourceStride);
KZ9_SIMD_ENTRY void ResidualFromReference_sse2(const uint8_t* source, int sourceStride,
                                               const uint8_t* reference, int referenceStride,
                                               int16_t* out);
KZ9_SIMD_ENTRY void ResidualIntra_sse2(const uint8_t* source, int sourceStride, int16_t* out);

KZ9_SIMD_ENTRY uint32_t SubpixelSad_ssse3(const uint8_t* source, int sourceStride,
                                          const uint8_t* position1, const uint8_t* position2,
                                          int referencePitch, int fx, int fy, uint32_t limit);

// Eight calls of the 128-bit macroblock SAD; with the multiple-SAD instruction eight candidates
// per row at once, and the wide form takes two rows per instruction.
KZ9_SIMD_ENTRY void SadMacroblockRow_sse2(const uint8_t* source, int sourceStride,
                                          const uint8_t* reference, int referenceStride,
                                          uint32_t* sads);
KZ9_SIMD_ENTRY void SadMacroblockRow_sse41(const uint8_t* source, int sourceStride,
                                           const uint8_t* reference, int referenceStride,
                                           uint32_t* sads);
KZ9_SIMD_ENTRY void SadMacroblockRow_avx2(const uint8_t* source, int sourceStride,
                                          const uint8_t* reference, int referenceStride,
                                          uint32_t* sads);

// The transform eight rows (then columns) at a time in 16-bit lanes; blocks with a value
// outside -255..255 take the plain form.
void ForwardTransform_plain(const int16_t* in, int16_t* out);
KZ9_SIMD_ENTRY void ForwardTransform_sse2(const int16_t* in, int16_t* out);
// Two blocks: one after the other (sse2), or side by side in the halves of the 256-bit
// registers (avx2), where a pair with a value outside the limit takes the sse2 form per block.
void ForwardTransformPair_plain(const int16_t* in, int16_t* out);
KZ9_SIMD_ENTRY void ForwardTransformPair_sse2(const int16_t* in, int16_t* out);
KZ9_SIMD_ENTRY void ForwardTransformPair_avx2(const int16_t* in, int16_t* out);
// Needs tables made by BuildQuantizerTables (it reads their lowest thresholds).
struct QuantizerTables;
uint64_t QuantizeBlock_plain(const QuantizerTables& tables, const int16_t* coefficients,
                             int16_t* out, int block);
KZ9_SIMD_ENTRY uint64_t QuantizeBlock_sse2(const QuantizerTables& tables,
                                           const int16_t* coefficients, int16_t* out, int block);

// The noise filter 16 bytes (sse2) or 32 bytes (avx2) at a time; the plain form finishes the
// bytes after the last whole register. The history has kNoiseHistoryLength planes.
inline constexpr int kNoiseFilterPlanes = 7;
void FilterNoise_plain(uint8_t* picture, uint8_t* history, size_t historyPitch, size_t bytes,
                       int slot, int level);
KZ9_SIMD_ENTRY void FilterNoise_sse2(uint8_t* picture, uint8_t* history, size_t historyPitch,
                                     size_t bytes, int slot, int level);
KZ9_SIMD_ENTRY void FilterNoise_avx2(uint8_t* picture, uint8_t* history, size_t historyPitch,
                                     size_t bytes, int slot, int level);

}  // namespace kz9
