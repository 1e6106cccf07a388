/*
 * Turns a processor selection into a filled routine set, and keeps one shared set built from a
 * default-constructed selection.
 */
#include "decoder/codec_routines.h"

namespace kz9 {

void InitCodecRoutines(CodecRoutines& routines, const ProcessorSelection& selection) noexcept {
    const ProcessorFeatures features = FeaturesOfClass(selection.processorClass);
    routines.coefficientLayout = &SelectCoefficientLayout(features);
    InitPostProcessingRoutines(routines.postProcessing, features, selection.simdLevel);
    InitCommonRoutines(routines.common, features, selection.simdLevel);
}

const CodecRoutines& PlainCodecRoutines() noexcept {
    // Filled once, on the first call, even if several threads arrive together; later calls return
    // the same object.
    static const CodecRoutines plain = [] {
        CodecRoutines routines{};
        InitCodecRoutines(routines, ProcessorSelection{});
        return routines;
    }();
    return plain;
}

}  // namespace kz9
