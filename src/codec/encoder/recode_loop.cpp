/*
 * Sets the range of bits a coded frame may take and, after a rejected pass, narrows the quantiser
 * range for the next one. A higher index spends more bits here, so too many bits lower highQ and
 * too few raise lowQ. The caller keeps one FrameBitWindow through the loop, because JudgeFramePass
 * changes it and HoldRecodeQuantizer then clamps against the changed bounds.
 */
#include "encoder/recode_loop.h"

#include <algorithm>

namespace kz9 {

FrameBitWindow ComputeFrameBitWindow(const FrameBitWindowInputs& in) noexcept {
    FrameBitWindow w;
    const int64_t t = in.targetBits;
    const bool full = in.bufferLevel >= in.optimalLevel;
    if (in.keyFrame) {
        w.maxBits = (in.bufferModel && full) ? t * 14 / 8 : t * 10 / 8;
        w.minBits = 0;
        w.lowQ = std::max(in.activeLowerQuantizer, 20);
    } else {
        if (!in.bufferModel || in.secondPass) {
            w.maxBits = t * 14 / 8;
            w.minBits = 0;
        } else if (in.variableBitRate) {
            w.maxBits = 2 * std::max<int64_t>(t, in.bitsPerFrame);
            w.minBits = full ? t * 4 / 8 : t * 3 / 8;
        } else {
            w.maxBits = std::max<int64_t>(in.peakPercent, full ? 150 : 125) * t / 100;
            w.minBits = full ? t * 5 / 8 : t * 3 / 8;
        }
        w.lowQ = in.activeLowerQuantizer;
    }
    w.highQ = std::min(in.upperQuantizer, 60);
    return w;
}

RecodeDecision JudgeFramePass(FrameBitWindow& w, uint32_t bits, int32_t index,
                              int32_t& activeLowerQuantizer, int32_t worstQuantizer) noexcept {
    const int64_t b = bits;
    if (index == activeLowerQuantizer && activeLowerQuantizer > worstQuantizer && b > w.maxBits) {
        // Percent of overshoot; a window of no bits at all is overshot without measure.
        int64_t excess = w.maxBits > 0 ? (b - w.maxBits) * 100 / w.maxBits : INT64_MAX;
        // Twice the allowed bits is an excess of 100, which takes 17 steps of 6 unless
        // worstQuantizer stops it first. With lowQ now below index, the test that follows rejects
        // this pass as too large.
        while (excess > 0) {
            --activeLowerQuantizer;
            w.lowQ = activeLowerQuantizer;
            excess = excess > 6 ? excess - 6 : 0;
            if (activeLowerQuantizer <= worstQuantizer) break;
        }
    }
    if ((b <= w.maxBits || index <= w.lowQ) && (b >= w.minBits || index >= w.highQ)) return {};
    RecodeDecision d;
    if (b > w.maxBits && index > w.lowQ) {
        d.verdict = FrameBitsVerdict::kTooManyBits;
        d.mid = (index + w.lowQ) >> 1;
        w.highQ = index > 0 ? index - 1 : 0;
    } else {
        d.verdict = FrameBitsVerdict::kTooFewBits;
        // Rounding up keeps mid at or above the new lowQ: index 59 with highQ 60 gives 60, not 59.
        d.mid = (index + w.highQ + 1) >> 1;
        w.lowQ = std::min(index + 1, 63);
    }
    return d;
}

// A pass at index 40 with lowQ 10 gives mid 25 and highQ 39, so after too many bits the choice is
// held to 25..39.
int32_t HoldRecodeQuantizer(const RecodeDecision& d, const FrameBitWindow& w,
                            int32_t chosen) noexcept {
    if (d.verdict == FrameBitsVerdict::kTooManyBits) {
        if (chosen < d.mid) return d.mid;
        if (chosen > w.highQ) return w.highQ;
        return chosen;
    }
    if (d.verdict == FrameBitsVerdict::kTooFewBits) {
        if (chosen < w.lowQ) return w.lowQ;
        if (chosen > d.mid) return d.mid;
    }
    return chosen;
}

}  // namespace kz9
