#pragma once

// Everything a decoder's output is computed with that depends on the processor tier: the
// common block routines, the post-processing kernels and the coefficient order that the
// dequantisation tables (and the transforms reading them) follow. Each context fills one set
// from its processor selection and hands it to the instances it creates, so that one process
// can decode at every tier; the driver keeps one set for the process, filled at load.

#include "dsp/coefficient_layout.h"
#include "dsp/common_routines.h"
#include "dsp/processor.h"
#include "postproc/post_routines.h"

namespace kz9 {

struct CodecRoutines {
    CommonRoutines common;
    PostProcessingRoutines postProcessing;
    const CoefficientLayout* coefficientLayout = &kZigzagLayout;  // a constant of its tier
};

// Each family's dispatcher with the selection's features and instruction set, in start-up
// order: coefficient layout, post-processing, common routines.
void InitCodecRoutines(CodecRoutines& routines, const ProcessorSelection& selection) noexcept;

// The plain tier of every family, for contexts that have made no selection.
[[nodiscard]] const CodecRoutines& PlainCodecRoutines() noexcept;

}  // namespace kz9
