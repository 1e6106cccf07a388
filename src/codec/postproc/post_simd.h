#pragma once

// The processor-specific forms of the post-processing routine family. Each set lives in a file
// built with its own instruction-set flags and may only be called once the processor has been
// found to run that set; every form computes exactly what the plain form computes.
//
// Declarations only: an inline or template definition here could be compiled with wider
// instructions in one of those files and then picked by the linker for code that runs on a
// processor without them.

#include <cstdint>

#include "dsp/simd_routines.h"
#include "postproc/post_routines.h"

namespace kz9 {

// 128-bit integer forms of every slot but the last-group copy of the 1/2 vertical kernel (a
// plain copy already) and the 3/5 and 4/5 row kernels (which need byte shuffles).
KZ9_SIMD_ENTRY void BuildBoundingFunction_sse2(int32_t* centre, int32_t limit);
KZ9_SIMD_ENTRY void DeblockRowV0_sse2(const DeblockRowArgs& args);
KZ9_SIMD_ENTRY void DeblockRowV2_sse2(const DeblockRowArgs& args);
KZ9_SIMD_ENTRY void DeblockRowV5_sse2(const DeblockRowArgs& args);
KZ9_SIMD_ENTRY void DeblockLastRowV5_sse2(const DeblockRowArgs& args);
KZ9_SIMD_ENTRY void DeringStrong8x8_sse2(uint8_t* block, int32_t stride, int32_t threshold,
                                         int32_t sharpening);
KZ9_SIMD_ENTRY void DeringWeak8x8_sse2(uint8_t* block, int32_t stride, int32_t threshold,
                                       int32_t sharpening);
KZ9_SIMD_ENTRY void LightDeblockVertical8_sse2(uint8_t* edge, int32_t stride,
                                               const int32_t* bounding);
KZ9_SIMD_ENTRY void LightDeblockHorizontal8_sse2(uint8_t* edge, int32_t stride,
                                                 const int32_t* bounding);
KZ9_SIMD_ENTRY void Deinterlace_sse2(const uint8_t* source, uint8_t* destination, int32_t width,
                                     int32_t height, int32_t stride);
KZ9_SIMD_ENTRY void ClampLuma_sse2(const uint8_t* source, uint8_t* destination, int32_t width,
                                   int32_t height, int32_t stride, int32_t black, int32_t white);
KZ9_SIMD_ENTRY void AddNoiseLine_sse2(uint8_t* line, const int8_t* noise, int32_t width,
                                      int32_t low, int32_t high);
KZ9_SIMD_ENTRY void UpscaleRow2_sse2(const uint8_t* source, uint8_t* destination, int32_t width);
KZ9_SIMD_ENTRY void UpscaleLines2_sse2(uint8_t* group, int32_t stride, int32_t width);
KZ9_SIMD_ENTRY void UpscaleLines3to5_sse2(uint8_t* group, int32_t stride, int32_t width);
KZ9_SIMD_ENTRY void UpscaleLines3to5Last_sse2(uint8_t* group, int32_t stride, int32_t width);
KZ9_SIMD_ENTRY void UpscaleLines4to5_sse2(uint8_t* group, int32_t stride, int32_t width);
KZ9_SIMD_ENTRY void UpscaleLines4to5Last_sse2(uint8_t* group, int32_t stride, int32_t width);

// The row kernels of the 3/5 and 4/5 ratios with byte shuffles.
KZ9_SIMD_ENTRY void UpscaleRow3to5_ssse3(const uint8_t* source, uint8_t* destination,
                                         int32_t width);
KZ9_SIMD_ENTRY void UpscaleRow4to5_ssse3(const uint8_t* source, uint8_t* destination,
                                         int32_t width);

// The version 5 row kernel with two blocks' horizontal edges per register, and the pair kernel
// with two block rows' vertical edges per register too.
KZ9_SIMD_ENTRY void DeblockRowV5_avx2(const DeblockRowArgs& args);
KZ9_SIMD_ENTRY void DeblockRowPairV5_avx2(const DeblockRowArgs& args);

// Deringing with two lines per register but for the chain from line to line.
KZ9_SIMD_ENTRY void DeringStrong8x8_avx2(uint8_t* block, int32_t stride, int32_t threshold,
                                         int32_t sharpening);
KZ9_SIMD_ENTRY void DeringWeak8x8_avx2(uint8_t* block, int32_t stride, int32_t threshold,
                                       int32_t sharpening);
KZ9_SIMD_ENTRY void DeringStrongPair8x8_avx2(uint8_t* first, uint8_t* second, int32_t stride,
                                             int32_t threshold, int32_t sharpening);
KZ9_SIMD_ENTRY void DeringWeakPair8x8_avx2(uint8_t* first, uint8_t* second, int32_t stride,
                                           int32_t threshold, int32_t sharpening);

// The whole-line filters 256 bits wide.
KZ9_SIMD_ENTRY void Deinterlace_avx2(const uint8_t* source, uint8_t* destination, int32_t width,
                                     int32_t height, int32_t stride);
KZ9_SIMD_ENTRY void ClampLuma_avx2(const uint8_t* source, uint8_t* destination, int32_t width,
                                   int32_t height, int32_t stride, int32_t black, int32_t white);
KZ9_SIMD_ENTRY void AddNoiseLine_avx2(uint8_t* line, const int8_t* noise, int32_t width,
                                      int32_t low, int32_t high);
KZ9_SIMD_ENTRY void UpscaleLines2_avx2(uint8_t* group, int32_t stride, int32_t width);
KZ9_SIMD_ENTRY void UpscaleLines3to5_avx2(uint8_t* group, int32_t stride, int32_t width);
KZ9_SIMD_ENTRY void UpscaleLines3to5Last_avx2(uint8_t* group, int32_t stride, int32_t width);
KZ9_SIMD_ENTRY void UpscaleLines4to5_avx2(uint8_t* group, int32_t stride, int32_t width);
KZ9_SIMD_ENTRY void UpscaleLines4to5Last_avx2(uint8_t* group, int32_t stride, int32_t width);

}  // namespace kz9
