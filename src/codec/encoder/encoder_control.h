#pragma once

// Numbered operations the driver sends a live encoder: key-frame requests, quantizer and
// rate-control overrides, the pass, forced scaling, reference pictures.

#include <array>
#include <cstdint>
#include <string_view>

#include "frame/yuv_frame.h"

namespace kz9 {

struct EncoderInstance;

enum class ControlCode : int32_t {
    keyFrameRequest = 0,
    fixedQuantizer = 1,  // value: a settings quantizer 0..63
    goldenBoostOff = 3,
    minimumQuantizer = 5,
    undershootPercent = 6,
    peakPercent = 7,
    maxBufferSeconds = 8,  // value: hundredths of a second above the optimal level
    twoPassVbr = 253,
    variability = 254,
    maxSectionPercent = 255,
    minSectionPercent = 256,
    pass = 258,
    debugOutput = 260,
    forcedScaling = 261,  // text: "%d %d %d %d"
    modeDecisionFlag = 262,
    referencePicture = 263,  // picture: becomes the last and the golden frame
    goldenRefresh = 264,
};

// What a control operation carries: an integer, a text or a picture, by code.
struct ControlArgument {
    int32_t value = 0;
    std::string_view text;
    const PlanarPicture* picture = nullptr;
};

// Applies one operation; codes not in ControlCode do nothing. Values that would put the
// encoder outside its ranges are ignored rather than stored:
//   - fixedQuantizer and minimumQuantizer outside 0..63, pass outside 0..2;
//   - forcedScaling unless the text starts with four integers, each at least 1, with neither
//     numerator above its denominator (a forced ratio never enlarges the coded picture);
//   - referencePicture without a picture or one of its planes, or before the frames exist.
// maxBufferSeconds computes the maximum level in 64 bits and holds it within the buffer
// model's range.
void ControlEncoder(EncoderInstance& encoder, int32_t code, const ControlArgument& argument);

inline void ControlEncoder(EncoderInstance& encoder, int32_t code, int32_t value) {
    ControlArgument argument;
    argument.value = value;
    ControlEncoder(encoder, code, argument);
}

// "%d %d %d %d" as the forced-scaling text carries it: horizontal numerator and denominator,
// vertical numerator and denominator. False unless four integers lead the text.
[[nodiscard]] bool ParseScalingText(std::string_view text, std::array<int32_t, 4>& values);

}  // namespace kz9
