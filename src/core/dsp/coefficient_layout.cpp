#include "dsp/coefficient_layout.h"

namespace kz9 {

namespace {

// Written during library start-up only.
const CoefficientLayout* g_layout = &kZigzagLayout;

}  // namespace

const CoefficientLayout& SelectCoefficientLayout(const ProcessorFeatures& features) noexcept {
    // Every tier so far reads zigzag order; a permuting tier returns its layout here, checked
    // in the same order as the transform dispatcher (sse2, then mmx).
    (void)features;
    return kZigzagLayout;
}

const CoefficientLayout& GetCoefficientLayout() noexcept {
    return *g_layout;
}

void InstallCoefficientLayout(const CoefficientLayout& layout) noexcept {
    g_layout = &layout;
}

}  // namespace kz9
