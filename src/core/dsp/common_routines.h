#pragma once

// The common family of 8 x 8 block routines shared by decoder, encoder reconstruction, motion
// search and post-processing. Callers go through the table of their context; the plain forms
// are the definition of every slot and the oracle the faster tiers are tested against.
//
// Buffers: pixel blocks are 8 rows of 8 bytes at a line pitch; 16-bit blocks are 64 values in
// raster order, pitch 8, 32-byte aligned (faster tiers may rely on that).

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/processor.h"
#include "dsp/simd_routines.h"

namespace kz9 {

// Indexed by maxPos, the largest zigzag position a block may hold (0..64).
inline constexpr int kTransformTableSize = 65;

using InverseTransformFn = void (*)(const int16_t* coefficients, const int16_t* factors,
                                    int16_t* residual);
using BuildIntraBlockFn = void (*)(int16_t* work, uint8_t* destination, const int16_t* residual,
                                   int pitch);
using BuildCopyBlockFn = void (*)(int16_t* work, uint8_t* destination, const uint8_t* reference,
                                  const int16_t* residual, int pitch);
using BuildAverageBlockFn = void (*)(int16_t* work, uint8_t* destination, const uint8_t* reference1,
                                     const uint8_t* reference2, const int16_t* residual, int pitch);
using BuildPredictedBlockFn = void (*)(const int16_t* prediction, const int16_t* residual,
                                       uint8_t* destination, int pitch);
using AverageBlocksFn = void (*)(const uint8_t* reference1, const uint8_t* reference2, int16_t* out,
                                 int pitch);
using CopyToWordsFn = void (*)(const uint8_t* source, int16_t* out, int pitch);
using SubtractFn = void (*)(const uint8_t* source, int16_t* block, int pitch);
using CopyBlockFn = void (*)(const uint8_t* source, uint8_t* destination, int pitch);
using InterpolateBytesFn = void (*)(const uint8_t* position1, const uint8_t* position2,
                                    uint8_t* out, int pitch, int fx, int fy);
using InterpolateFn = void (*)(const uint8_t* position1, const uint8_t* position2, int16_t* out,
                               int pitch, int fx, int fy, bool use4Tap);
using Copy12x12Fn = void (*)(const uint8_t* source, uint8_t* destination, int sourcePitch,
                             int destinationPitch);
// The 12 x 12 area at `source` into the reference work area, whole rows of 16 bytes with the
// last four zero: the edge filters then read each row from one store.
using CopyReferenceWorkFn = void (*)(const uint8_t* source, uint8_t* work, int sourcePitch);
using ClearProcessorStateFn = void (*)();

// The reference work area of deblocked prediction: 12 rows of 12 bytes at a pitch of 16.
inline constexpr int kReferenceWorkRows = 12;
inline constexpr int kReferenceWorkPitch = 16;

// Filters the edge between columns `edge - 1` and `edge` (vertical edge) or rows `edge - 1` and
// `edge` (horizontal edge), 2 <= edge <= 10, over the 12 lines of the work area. The faster
// forms may read all 16 bytes of each of the 12 rows and store whole rows; every byte the plain
// form leaves alone keeps its value.
using FilterReferenceEdgeFn = void (*)(uint8_t* work, int edge, int limit);

struct CommonRoutines {
    // The decoder's table and the encoder reconstruction's table.
    std::array<InverseTransformFn, kTransformTableSize> decoderTransforms;
    std::array<InverseTransformFn, kTransformTableSize> encoderTransforms;
    BuildIntraBlockFn buildIntraBlock;
    BuildCopyBlockFn buildCopyBlock;
    BuildAverageBlockFn buildAverageBlock;
    BuildPredictedBlockFn buildPredictedBlock;
    AverageBlocksFn averageBlocks;
    CopyToWordsFn copyToWords;
    SubtractFn subtract;
    CopyBlockFn copyBlock;
    InterpolateBytesFn interpolateBytes;
    InterpolateFn interpolate;
    Copy12x12Fn copy12x12;
    CopyReferenceWorkFn copyReferenceWork;
    FilterReferenceEdgeFn filterReferenceVerticalEdge;
    FilterReferenceEdgeFn filterReferenceHorizontalEdge;
    ClearProcessorStateFn clearProcessorState;
};

// Plain forms.
void InverseTransformDC_plain(const int16_t* coefficients, const int16_t* factors,
                              int16_t* residual);
void InverseTransform10_plain(const int16_t* coefficients, const int16_t* factors,
                              int16_t* residual);
void InverseTransformFull_plain(const int16_t* coefficients, const int16_t* factors,
                                int16_t* residual);
void BuildIntraBlock_plain(int16_t* work, uint8_t* destination, const int16_t* residual, int pitch);
void BuildCopyBlock_plain(int16_t* work, uint8_t* destination, const uint8_t* reference,
                          const int16_t* residual, int pitch);
void BuildAverageBlock_plain(int16_t* work, uint8_t* destination, const uint8_t* reference1,
                             const uint8_t* reference2, const int16_t* residual, int pitch);
void BuildPredictedBlock_plain(const int16_t* prediction, const int16_t* residual,
                               uint8_t* destination, int pitch);
void AverageBlocks_plain(const uint8_t* reference1, const uint8_t* reference2, int16_t* out,
                         int pitch);
void CopyToWords_plain(const uint8_t* source, int16_t* out, int pitch);
void Subtract_plain(const uint8_t* source, int16_t* block, int pitch);
void CopyBlock_plain(const uint8_t* source, uint8_t* destination, int pitch);
void InterpolateBytes_plain(const uint8_t* position1, const uint8_t* position2, uint8_t* out,
                            int pitch, int fx, int fy);
void Interpolate_plain(const uint8_t* position1, const uint8_t* position2, int16_t* out, int pitch,
                       int fx, int fy, bool use4Tap);
void Copy12x12_plain(const uint8_t* source, uint8_t* destination, int sourcePitch,
                     int destinationPitch);
void CopyReferenceWork_plain(const uint8_t* source, uint8_t* work, int sourcePitch);
void FilterReferenceVerticalEdge_plain(uint8_t* work, int edge, int limit);
void FilterReferenceHorizontalEdge_plain(uint8_t* work, int edge, int limit);
void ClearProcessorState_plain();

// The bounded correction of the reference edge filters for limit `limit`.
[[nodiscard]] int BoundedEdgeValue(int v, int limit) noexcept;

// The reference edge filters on 128-bit registers (declared here rather than with the other
// faster forms so that their file needs no other header).
KZ9_SIMD_ENTRY void CopyReferenceWork_sse2(const uint8_t* source, uint8_t* work, int sourcePitch);
KZ9_SIMD_ENTRY void FilterReferenceVerticalEdge_sse2(uint8_t* work, int edge, int limit);
KZ9_SIMD_ENTRY void FilterReferenceHorizontalEdge_sse2(uint8_t* work, int edge, int limit);

// The DC-only transform with vector stores, and the 10-coefficient transform with the wider
// instructions (declared here for the same reason).
KZ9_SIMD_ENTRY void InverseTransformDC_sse2(const int16_t* coefficients, const int16_t* factors,
                                            int16_t* residual);
KZ9_SIMD_ENTRY void InverseTransformDC_avx2(const int16_t* coefficients, const int16_t* factors,
                                            int16_t* residual);
KZ9_SIMD_ENTRY void InverseTransform10_avx2(const int16_t* coefficients, const int16_t* factors,
                                            int16_t* residual);

// The dispatcher: plain forms first, then each tier the features allow (sse2 third tier, else
// mmx tier), slot by slot, realised with the instruction set `level`, which the caller has
// checked the processor runs.
void InitCommonRoutines(CommonRoutines& routines, const ProcessorFeatures& features,
                        SimdLevel level) noexcept;

// The coefficient entries an inverse transform of this maxPos may have read, cleared so the
// block is zero again for the next one (the token decoder never clears).
void ClearTransformedCoefficients(int16_t* coefficients, int maxPos) noexcept;

}  // namespace kz9
