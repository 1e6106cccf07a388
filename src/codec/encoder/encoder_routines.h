#pragma once

// The encoder's inner loops as a family of routine slots: block error measures for motion
// search and mode decision, the residuals, the quantiser, the forward transform and the
// temporal noise filter. Callers
// receive a filled table; the plain forms are the definition of every slot and the oracle the
// faster forms are compared against.
//
// Samples are 8-bit, strides in bytes; 16-bit blocks are 64 values in raster order (pitch 8),
// 32-byte aligned.

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/processor.h"
#include "dsp/simd_routines.h"
#include "encoder/quantizer.h"

namespace kz9 {

// start + the 8 x 8 sum of absolute differences, row by row; as soon as the running sum
// exceeds `limit` after a row, that sum is returned. Faster forms may stop at another row, so
// a result above the limit only says that the limit was passed.
using SadBlockFn = uint32_t (*)(const uint8_t* source, int sourceStride, const uint8_t* reference,
                                int referenceStride, uint32_t start, uint32_t limit);
// The four 8 x 8 sums of a 16 x 16 area, without a limit.
using SadMacroblockFn = uint32_t (*)(const uint8_t* source, int sourceStride,
                                     const uint8_t* reference, int referenceStride);
// The 16 x 16 SADs of the source against the reference at eight consecutive horizontal offsets
// 0..7 into `sads`, each what SadMacroblock gives there. Reads 24 bytes of each reference row.
using SadMacroblockRowFn = void (*)(const uint8_t* source, int sourceStride,
                                    const uint8_t* reference, int referenceStride, uint32_t* sads);
// 64 * sum(d^2) - (sum d)^2 over the 64 differences d = source - prediction.
using PredictionErrorVarianceFn = uint32_t (*)(const uint8_t* source, int sourceStride,
                                               const uint8_t* prediction, int predictionStride);
// The PredictionErrorVariance of each 8 x 8 block of a 16 x 16 area into `variances`, blocks in
// raster order.
using PredictionErrorVariancesFn = void (*)(const uint8_t* source, int sourceStride,
                                            const uint8_t* prediction, int predictionStride,
                                            uint32_t* variances);
// The SAD (start 0) of the source against the bilinear interpolation of the reference pair
// (the two positions and the eighth-pixel fractions of InterpolateBytes).
using SubpixelSadFn = uint32_t (*)(const uint8_t* source, int sourceStride,
                                   const uint8_t* position1, const uint8_t* position2,
                                   int referencePitch, int fx, int fy, uint32_t limit);
// The SubpixelSad without a limit of a 16 x 16 area: the sum of its four 8 x 8 blocks' SADs,
// each block's positions and source moved with it.
using SubpixelSadMacroblockFn = uint32_t (*)(const uint8_t* source, int sourceStride,
                                             const uint8_t* position1, const uint8_t* position2,
                                             int referencePitch, int fx, int fy);
// That sum made from a block form, for the tiers whose macroblock form is four block calls.
template <SubpixelSadFn Block>
uint32_t SubpixelSadOfFourBlocks(const uint8_t* source, int sourceStride, const uint8_t* position1,
                                 const uint8_t* position2, int referencePitch, int fx, int fy) {
    uint32_t sum = 0;
    for (int b = 0; b < 4; ++b) {
        const ptrdiff_t row = 8 * (b >> 1);
        const int column = 8 * (b & 1);
        const ptrdiff_t at = row * referencePitch + column;
        sum += Block(source + row * sourceStride + column, sourceStride, position1 + at,
                     position2 + at, referencePitch, fx, fy, UINT32_MAX);
    }
    return sum;
}
// 64 * sum(x^2) - (sum x)^2 of an 8 x 8 source block.
using SourceVarianceFn = uint32_t (*)(const uint8_t* source, int stride);
// Line-difference energy of a 16-wide macroblock: rows r = 0..13 against r + 1 (frame) or
// r + 2 (field).
using ActivityFn = uint32_t (*)(const uint8_t* source, int stride);
// (sum of squared differences + 2 * the largest one) << 6 of an 8 x 8 block.
using ReconstructionErrorFn = uint32_t (*)(const uint8_t* reconstruction, int reconstructionStride,
                                           const uint8_t* source, int sourceStride);
// out = source - reference.
using ResidualFromReferenceFn = void (*)(const uint8_t* source, int sourceStride,
                                         const uint8_t* reference, int referenceStride,
                                         int16_t* out);
// out = source - 128.
using ResidualIntraFn = void (*)(const uint8_t* source, int sourceStride, int16_t* out);
// Raster-order coefficients of block 0..5 to 64 quantised values in zigzag order. Returns the
// non-zero positions: bit k set exactly when out[k] is not 0.
using QuantizeBlockFn = uint64_t (*)(const QuantizerTables& tables, const int16_t* coefficients,
                                     int16_t* out, int block);
// 64 prediction-error values to 64 coefficients, both in raster order.
using ForwardTransformFn = void (*)(const int16_t* in, int16_t* out);
// Two blocks: in and out each hold two blocks of 64 values one after the other, and each output
// block is what ForwardTransform gives for its input block.
using ForwardTransformPairFn = void (*)(const int16_t* in, int16_t* out);
inline constexpr int kNoiseHistoryLength = 7;
// One frame of the temporal noise filter over `bytes` picture bytes in place, once the history
// is primed: `history` holds 7 planes `historyPitch` bytes apart (historyPitch >= bytes), byte i
// of each plane one of the last values of picture byte i. The picture byte goes into plane
// `slot` (0..6), then becomes the mean of the seven planes' values weighted by closeness to it
// at `level` (1..6).
using NoiseFilterFn = void (*)(uint8_t* picture, uint8_t* history, size_t historyPitch,
                               size_t bytes, int slot, int level);

struct EncoderRoutines {
    SadBlockFn sadBlock = nullptr;
    SadMacroblockFn sadMacroblock = nullptr;
    SadMacroblockRowFn sadMacroblockRow = nullptr;
    PredictionErrorVarianceFn predictionErrorVariance = nullptr;
    PredictionErrorVariancesFn predictionErrorVariances = nullptr;
    SubpixelSadFn subpixelSad = nullptr;
    SubpixelSadMacroblockFn subpixelSadMacroblock = nullptr;
    SourceVarianceFn sourceVariance = nullptr;
    ActivityFn frameActivity = nullptr;
    ActivityFn fieldActivity = nullptr;
    ReconstructionErrorFn reconstructionError = nullptr;
    ResidualFromReferenceFn residualFromReference = nullptr;
    ResidualIntraFn residualIntra = nullptr;
    QuantizeBlockFn quantizeBlock = nullptr;
    ForwardTransformFn forwardTransform = nullptr;
    ForwardTransformPairFn forwardTransformPair = nullptr;
    NoiseFilterFn filterNoise = nullptr;
};

// Plain forms.
uint32_t SadBlock_plain(const uint8_t* source, int sourceStride, const uint8_t* reference,
                        int referenceStride, uint32_t start, uint32_t limit);
uint32_t SadMacroblock_plain(const uint8_t* source, int sourceStride, const uint8_t* reference,
                             int referenceStride);
void SadMacroblockRow_plain(const uint8_t* source, int sourceStride, const uint8_t* reference,
                            int referenceStride, uint32_t* sads);
uint32_t PredictionErrorVariance_plain(const uint8_t* source, int sourceStride,
                                       const uint8_t* prediction, int predictionStride);
void PredictionErrorVariances_plain(const uint8_t* source, int sourceStride,
                                    const uint8_t* prediction, int predictionStride,
                                    uint32_t* variances);
uint32_t SubpixelSad_plain(const uint8_t* source, int sourceStride, const uint8_t* position1,
                           const uint8_t* position2, int referencePitch, int fx, int fy,
                           uint32_t limit);
uint32_t SubpixelSadMacroblock_plain(const uint8_t* source, int sourceStride,
                                     const uint8_t* position1, const uint8_t* position2,
                                     int referencePitch, int fx, int fy);
uint32_t SourceVariance_plain(const uint8_t* source, int stride);
uint32_t FrameActivity_plain(const uint8_t* source, int stride);
uint32_t FieldActivity_plain(const uint8_t* source, int stride);
uint32_t ReconstructionError_plain(const uint8_t* reconstruction, int reconstructionStride,
                                   const uint8_t* source, int sourceStride);
void ResidualFromReference_plain(const uint8_t* source, int sourceStride, const uint8_t* reference,
                                 int referenceStride, int16_t* out);
void ResidualIntra_plain(const uint8_t* source, int sourceStride, int16_t* out);
uint64_t QuantizeBlock_plain(const QuantizerTables& tables, const int16_t* coefficients,
                             int16_t* out, int block);
void ForwardTransform_plain(const int16_t* in, int16_t* out);
void ForwardTransformPair_plain(const int16_t* in, int16_t* out);
void FilterNoise_plain(uint8_t* picture, uint8_t* history, size_t historyPitch, size_t bytes,
                       int slot, int level);

// The tiers of this family, from the feature flags: the third (128-bit integer operations)
// with sse2, else the second (64-bit with the sum-of-absolute-differences instruction) with
// sse, else the first (64-bit) with mmx, else plain. The noise filter knows the first and the
// third tier only, so the second runs the first tier's form.
enum class EncoderTier : int { kPlain = 0, kFirst = 1, kSecond = 2, kThird = 3 };
[[nodiscard]] EncoderTier SelectEncoderTier(const ProcessorFeatures& features) noexcept;

// Installs the plain forms, then upgrades slot by slot as far as the tier and the instruction
// set `level` (which the caller has checked the processor runs) allow.
void InitEncoderRoutines(EncoderRoutines& routines, const ProcessorFeatures& features,
                         SimdLevel level) noexcept;

// Absolute values and squares of the differences -255..255, at index d + 255: the plain
// measures look their differences up.
inline constexpr int kDifferenceOffset = 255;
inline constexpr std::array<uint16_t, 511> kAbsoluteDifference = [] {
    std::array<uint16_t, 511> t{};
    for (int d = -255; d <= 255; ++d)
        t[static_cast<size_t>(d + kDifferenceOffset)] = static_cast<uint16_t>(d < 0 ? -d : d);
    return t;
}();
inline constexpr std::array<uint32_t, 511> kSquaredDifference = [] {
    std::array<uint32_t, 511> t{};
    for (int d = -255; d <= 255; ++d)
        t[static_cast<size_t>(d + kDifferenceOffset)] = static_cast<uint32_t>(d * d);
    return t;
}();

}  // namespace kz9
