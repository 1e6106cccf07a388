#include "encoder/encoder_routines.h"

namespace kz9 {

EncoderTier SelectEncoderTier(const ProcessorFeatures& features) noexcept {
    if (features.sse2) return EncoderTier::kThird;
    if (features.sse) return EncoderTier::kSecond;
    if (features.mmx) return EncoderTier::kFirst;
    return EncoderTier::kPlain;
}

void InitEncoderRoutines(EncoderRoutines& routines, const ProcessorFeatures& features,
                         SimdLevel level) noexcept {
    routines.sadBlock = SadBlock_plain;
    routines.sadMacroblock = SadMacroblock_plain;
    routines.predictionErrorVariance = PredictionErrorVariance_plain;
    routines.subpixelSad = SubpixelSad_plain;
    routines.sourceVariance = SourceVariance_plain;
    routines.frameActivity = FrameActivity_plain;
    routines.fieldActivity = FieldActivity_plain;
    routines.reconstructionError = ReconstructionError_plain;
    routines.residualFromReference = ResidualFromReference_plain;
    routines.residualIntra = ResidualIntra_plain;
    routines.quantizeBlock = QuantizeBlock_plain;
    routines.forwardTransform = ForwardTransform_plain;
    const EncoderTier tier = SelectEncoderTier(features);
    // The first and second tiers have no forms of their own yet: they keep the plain ones.
    if (tier < EncoderTier::kThird) return;
    (void)level;
}

}  // namespace kz9
