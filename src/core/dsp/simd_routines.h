#pragma once

// The processor-specific forms of the common block routines. Each set lives in a file built
// with its own instruction-set flags and may only be called once the processor has been found
// to execute that set. Every form computes exactly what the plain form computes.
//
// This header is included by those files too, so it declares only: an inline or template
// definition here could be compiled with wider instructions and then picked by the linker for
// code that runs on a processor without them.

#include <cstdint>

#include "dsp/simd_level.h"

namespace kz9 {

#if defined(__i386__)
// The 32-bit Windows callers only keep the stack 4-byte aligned; the wide forms realign it.
#define KZ9_SIMD_ENTRY __attribute__((force_align_arg_pointer))
#else
#define KZ9_SIMD_ENTRY
#endif

#define KZ9_DECLARE_COMMON_ROUTINES(tier)                                                          \
    KZ9_SIMD_ENTRY void InverseTransform10_##tier(const int16_t* coefficients,                     \
                                                  const int16_t* factors, int16_t* residual);      \
    KZ9_SIMD_ENTRY void InverseTransformFull_##tier(const int16_t* coefficients,                   \
                                                    const int16_t* factors, int16_t* residual);    \
    KZ9_SIMD_ENTRY void BuildIntraBlock_##tier(int16_t* work, uint8_t* destination,                \
                                               const int16_t* residual, int pitch);                \
    KZ9_SIMD_ENTRY void BuildCopyBlock_##tier(int16_t* work, uint8_t* destination,                 \
                                              const uint8_t* reference, const int16_t* residual,   \
                                              int pitch);                                          \
    KZ9_SIMD_ENTRY void BuildAverageBlock_##tier(                                                  \
        int16_t* work, uint8_t* destination, const uint8_t* reference1, const uint8_t* reference2, \
        const int16_t* residual, int pitch);                                                       \
    KZ9_SIMD_ENTRY void BuildPredictedBlock_##tier(                                                \
        const int16_t* prediction, const int16_t* residual, uint8_t* destination, int pitch);      \
    KZ9_SIMD_ENTRY void AverageBlocks_##tier(const uint8_t* reference1, const uint8_t* reference2, \
                                             int16_t* out, int pitch);                             \
    KZ9_SIMD_ENTRY void CopyToWords_##tier(const uint8_t* source, int16_t* out, int pitch);        \
    KZ9_SIMD_ENTRY void Subtract_##tier(const uint8_t* source, int16_t* block, int pitch);         \
    KZ9_SIMD_ENTRY void CopyBlock_##tier(const uint8_t* source, uint8_t* destination, int pitch);  \
    KZ9_SIMD_ENTRY void InterpolateBytes_##tier(const uint8_t* position1,                          \
                                                const uint8_t* position2, uint8_t* out, int pitch, \
                                                int fx, int fy);                                   \
    KZ9_SIMD_ENTRY void Interpolate_##tier(const uint8_t* position1, const uint8_t* position2,     \
                                           int16_t* out, int pitch, int fx, int fy, bool use4Tap)

// Block builders, copies, transforms and both filters on 128-bit registers.
KZ9_DECLARE_COMMON_ROUTINES(sse2);

// The filters with byte-pair multiply-adds.
KZ9_SIMD_ENTRY void InterpolateBytes_ssse3(const uint8_t* position1, const uint8_t* position2,
                                           uint8_t* out, int pitch, int fx, int fy);
KZ9_SIMD_ENTRY void Interpolate_ssse3(const uint8_t* position1, const uint8_t* position2,
                                      int16_t* out, int pitch, int fx, int fy, bool use4Tap);

// The transforms with 32-bit lane multiplies.
KZ9_SIMD_ENTRY void InverseTransform10_sse41(const int16_t* coefficients, const int16_t* factors,
                                             int16_t* residual);
KZ9_SIMD_ENTRY void InverseTransformFull_sse41(const int16_t* coefficients, const int16_t* factors,
                                               int16_t* residual);

// The full transform eight lanes wide.
KZ9_SIMD_ENTRY void InverseTransformFull_avx2(const int16_t* coefficients, const int16_t* factors,
                                              int16_t* residual);

// The filter on two rows per register.
KZ9_SIMD_ENTRY void Interpolate_avx2(const uint8_t* position1, const uint8_t* position2,
                                     int16_t* out, int pitch, int fx, int fy, bool use4Tap);

}  // namespace kz9
