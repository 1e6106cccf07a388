/*
 * Fills both plane classes of a QuantizerTables from the steps of one index. Every array gets its
 * AC value throughout before entry 0 is overwritten for the DC, and lowestThreshold comes last
 * because it needs finished zero bins and run extras.
 */
#include "encoder/quantizer.h"

#include <algorithm>
#include <cstddef>

#include "decoder/dequant.h"

namespace kz9 {

namespace {

// 65536 / (4 * step), rounded: the quantiser's multiply-and-shift divides by the step of the
// domain it sees.
int32_t Multiplier(int step) noexcept {
    // Adding 0.5 before the cast rounds to nearest: step 10 gives 65536 / 40 = 1638.4, stored as
    // 1638.
    return static_cast<int32_t>(65536.0 / (4.0 * step) + 0.5);
}

}  // namespace

void BuildQuantizerTables(QuantizerTables& tables, int quantizerIndex) noexcept {
    const auto q = static_cast<size_t>(std::clamp(quantizerIndex, 0, kQuantizerIndexCount - 1));
    const int acStep = kAcStep[q];
    const int dcStep = kDcStep[q];
    tables.quantizerIndex = static_cast<int32_t>(q);
    for (size_t plane = 0; plane < kQuantizerPlaneCount; ++plane) {
        PlaneQuantizer& p = tables.planes[plane];
        p.multiplier.fill(Multiplier(acStep));
        p.rounding.fill(kAcRounding[q]);
        p.zeroBin.fill(kAcZeroBin[q]);
        p.multiplier[0] = Multiplier(dcStep);
        p.rounding[0] = (plane == 1 && q == 1) ? kChromaDcRoundingAtIndex1 : kDcRounding[q];
        p.zeroBin[0] = kDcZeroBin[q];
        for (size_t r = 0; r < p.runExtra.size(); ++r)
            p.runExtra[r] = 4 * acStep * kRunPercent[r] / 100;
        // Negative, from the -8 percent at run 0: an acStep of 100 gives 4 * 100 * -8 / 100 = -32.
        const int32_t narrowest = *std::min_element(p.runExtra.begin(), p.runExtra.end());
        p.lowestThreshold[0] = -32767;
        for (size_t i = 1; i < p.lowestThreshold.size(); ++i)
            p.lowestThreshold[i] =
                static_cast<int16_t>(std::clamp(p.zeroBin[i] + narrowest, -32767, 32767));
    }
}

}  // namespace kz9
