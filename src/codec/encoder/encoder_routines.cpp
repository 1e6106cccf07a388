/*
 * Fills the encoder's table of routine pointers in layers, from plain forms to wider instruction
 * sets. Two inputs steer it: the processor features give a tier, which decides whether slots may
 * leave their plain form, and the SIMD level decides which instructions replace them. Later
 * assignments overwrite earlier ones, so the order of the layers matters.
 */
#include "encoder/encoder_routines.h"

#include "encoder/encoder_simd.h"

namespace kz9 {

// Stops the build if the two constants, which must agree, drift apart.
static_assert(kNoiseFilterPlanes == kNoiseHistoryLength);

EncoderTier SelectEncoderTier(const ProcessorFeatures& features) noexcept {
    // The strongest feature is tested first because a processor with SSE2 normally reports SSE and
    // MMX too; testing MMX first would hold it at the first tier.
    if (features.sse2) return EncoderTier::kThird;
    if (features.sse) return EncoderTier::kSecond;
    if (features.mmx) return EncoderTier::kFirst;
    return EncoderTier::kPlain;
}

void InitEncoderRoutines(EncoderRoutines& routines, const ProcessorFeatures& features,
                         SimdLevel level) noexcept {
    // Each slot gets a plain form before any return below, so the table is complete on other
    // platforms and at low levels as well.
    routines.sadBlock = SadBlock_plain;
    routines.sadMacroblock = SadMacroblock_plain;
    routines.sadMacroblockRow = SadMacroblockRow_plain;
    routines.predictionErrorVariance = PredictionErrorVariance_plain;
    routines.predictionErrorVariances = PredictionErrorVariances_plain;
    routines.subpixelSad = SubpixelSad_plain;
    routines.subpixelSadMacroblock = SubpixelSadMacroblock_plain;
    routines.sourceVariance = SourceVariance_plain;
    routines.frameActivity = FrameActivity_plain;
    routines.fieldActivity = FieldActivity_plain;
    routines.reconstructionError = ReconstructionError_plain;
    routines.residualFromReference = ResidualFromReference_plain;
    routines.residualIntra = ResidualIntra_plain;
    routines.quantizeBlock = QuantizeBlock_plain;
    routines.forwardTransform = ForwardTransform_plain;
    routines.forwardTransformPair = ForwardTransformPair_plain;
    routines.filterNoise = FilterNoise_plain;
    const EncoderTier tier = SelectEncoderTier(features);
    // The tier outranks the level: without any of the three features the plain forms stay, even if
    // the level is kAvx2.
    if (tier == EncoderTier::kPlain) return;
        // The tiers above plain compute the same results, so each is realised with the widest
        // instructions the processor runs; the tier decides which slots have a form of their own.
#if defined(KZ9_X86)
    if (level < SimdLevel::kSse2) return;
    // The reconstruction error is left out of this block, because its slot depends on the tier as
    // well as on the level.
    routines.sadBlock = SadBlock_sse2;
    routines.sadMacroblock = SadMacroblock_sse2;
    routines.sadMacroblockRow = SadMacroblockRow_sse2;
    routines.predictionErrorVariance = PredictionErrorVariance_sse2;
    routines.predictionErrorVariances = PredictionErrorVariances_sse2;
    routines.subpixelSad = SubpixelSad_sse2;
    routines.subpixelSadMacroblock = SubpixelSadMacroblock_sse2;
    routines.sourceVariance = SourceVariance_sse2;
    routines.frameActivity = FrameActivity_sse2;
    routines.fieldActivity = FieldActivity_sse2;
    routines.residualFromReference = ResidualFromReference_sse2;
    routines.residualIntra = ResidualIntra_sse2;
    routines.quantizeBlock = QuantizeBlock_sse2;
    routines.forwardTransform = ForwardTransform_sse2;
    routines.forwardTransformPair = ForwardTransformPair_sse2;
    // These tests accumulate rather than exclude each other, relying on the levels being ordered.
    // At kAvx2 all three hold: the macroblock row SAD goes from SSE2 to SSE4.1 to AVX2, while
    // subpixelSad stays at its SSSE3 form because no later layer replaces it.
    if (level >= SimdLevel::kSsse3) {
        routines.subpixelSad = SubpixelSad_ssse3;
        routines.subpixelSadMacroblock = SubpixelSadMacroblock_ssse3;
    }
    if (level >= SimdLevel::kSse41) routines.sadMacroblockRow = SadMacroblockRow_sse41;
    if (level >= SimdLevel::kAvx2) {
        routines.sadMacroblockRow = SadMacroblockRow_avx2;
        routines.forwardTransformPair = ForwardTransformPair_avx2;
        routines.predictionErrorVariances = PredictionErrorVariances_avx2;
        routines.subpixelSadMacroblock = SubpixelSadMacroblock_avx2;
    }
    // Every tier above plain has a noise filter of its own.
    routines.filterNoise = level >= SimdLevel::kAvx2 ? FilterNoise_avx2 : FilterNoise_sse2;
    // The reconstruction error has a form of its own in the third tier only.
    if (tier < EncoderTier::kThird) return;
    // A second-tier processor at kAvx2 therefore gets the AVX2 noise filter but keeps
    // ReconstructionError_plain.
    routines.reconstructionError = ReconstructionError_sse2;
#else
    (void)level;
#endif
}

}  // namespace kz9
