#include "dsp/coefficient_layout.h"

namespace kz9 {

const CoefficientLayout& SelectCoefficientLayout(const ProcessorFeatures& features) noexcept {
    // Every tier so far reads zigzag order; a permuting tier returns its layout here, checked
    // in the same order as the transform dispatcher (sse2, then mmx).
    (void)features;
    return kZigzagLayout;
}

}  // namespace kz9
