#pragma once

// The arithmetic of the frame's re-code loop: the window of bits a coded frame may come out at,
// and what a pass that came out at some number of bits means for the next one. Rate control
// itself (correction factors, choosing an index) stays with its caller:
//
//   FrameBitWindow w = ComputeFrameBitWindow(inputs);
//   loop:
//     code a pass; bits = EstimateFrameBits(...) + modeBits;
//     RecodeDecision d = JudgeFramePass(w, bits, index, activeLowerQuantizer, worstQuantizer);
//     if d.verdict == kAccept: done
//     UpdateCorrectionFactor(bits);
//     chosen = ChooseQuantizer(d.verdict == kTooManyBits && key ? w.maxBits : T);
//     apply HoldRecodeQuantizer(d, w, chosen); repeat while the index changed.

#include <cstdint>

namespace kz9 {

struct FrameBitWindowInputs {
    bool keyFrame = false;
    int32_t targetBits = 0;  // the frame's bit target
    bool bufferModel = false;
    int32_t bufferLevel = 0;
    int32_t optimalLevel = 0;
    bool secondPass = false;
    bool variableBitRate = false;  // local-file rate control (otherwise streaming)
    int32_t bitsPerFrame = 0;
    int32_t peakPercent = 0;
    int32_t activeLowerQuantizer = 0;
    int32_t upperQuantizer = 63;
};

// Bits a pass may take, and the quantiser indices the loop may still move between.
struct FrameBitWindow {
    int64_t maxBits = 0;
    int64_t minBits = 0;
    int32_t lowQ = 0;
    int32_t highQ = 0;
};

[[nodiscard]] FrameBitWindow ComputeFrameBitWindow(const FrameBitWindowInputs& in) noexcept;

enum class FrameBitsVerdict : int { kAccept = 0, kTooManyBits = 1, kTooFewBits = 2 };

struct RecodeDecision {
    FrameBitsVerdict verdict = FrameBitsVerdict::kAccept;
    int32_t mid = 0;  // the bound of the next index on the side the pass came from
};

// Judges a pass that came out at `bits` with quantiser `index`. A large overshoot at the lower
// bound first lowers activeLowerQuantizer (and lowQ with it) by one per 6 % of overshoot, down
// to worstQuantizer. A rejected pass narrows the window.
[[nodiscard]] RecodeDecision JudgeFramePass(FrameBitWindow& window, uint32_t bits, int32_t index,
                                            int32_t& activeLowerQuantizer,
                                            int32_t worstQuantizer) noexcept;

// The index to apply after rate control chose `chosen` for a rejected pass.
[[nodiscard]] int32_t HoldRecodeQuantizer(const RecodeDecision& decision,
                                          const FrameBitWindow& window, int32_t chosen) noexcept;

}  // namespace kz9
