#include "encoder/rate_control.h"

namespace kz9 {

// Placeholders until rate control lands.
double PredictFrameBits(const EncoderInstance&, RateFrameKind, int32_t) {
    return 0;
}
int32_t ChooseQuantizer(EncoderInstance& e, RateFrameKind kind, int64_t) {
    return ApplyQuantizer(e, kind, e.rate.worstQuantizer);
}
int32_t ApplyQuantizer(EncoderInstance& e, RateFrameKind, int32_t index) {
    e.reconstruction->header.quantizerIndex = static_cast<uint8_t>(index);
    return index;
}
void UpdateCorrectionFactor(EncoderInstance&, RateFrameKind, int64_t) {}
void RecomputeInterBudget(EncoderInstance&) {}
void AdjustInterFrameTarget(EncoderInstance&) {}
void UpdateBufferAfterFrame(EncoderInstance&) {}
void UpdateBufferForDroppedFrame(EncoderInstance&) {}
void UpdateAverageQuantizer(EncoderInstance&, RateFrameKind, int32_t) {}

}  // namespace kz9
