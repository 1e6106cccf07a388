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
    kKeyFrameRequest = 0,
    kFixedQuantizer = 1,  // value: a settings quantizer 0..63
    kGoldenBoostOff = 3,
    kMinimumQuantizer = 5,
    kUndershootPercent = 6,
    kPeakPercent = 7,
    kMaxBufferSeconds = 8,  // value: hundredths of a second above the optimal level
    kTwoPassVbr = 253,
    kVariability = 254,
    kMaxSectionPercent = 255,
    kMinSectionPercent = 256,
    kPass = 258,
    kDebugOutput = 260,
    kForcedScaling = 261,  // text: "%d %d %d %d"
    kModeDecisionFlag = 262,
    kReferencePicture = 263,  // picture: becomes the last and the golden frame
    kGoldenRefresh = 264,
};

// What a control operation carries: an integer, a text or a picture, by code.
struct ControlArgument {
    int32_t value = 0;
    std::string_view text;
    const PictureDescriptor* picture = nullptr;
};

// Applies one operation; codes not in ControlCode do nothing. Values that would put the
// encoder outside its ranges are ignored rather than stored:
//   - fixedQuantizer and minimumQuantizer outside 0..63, pass outside 0..2;
//   - forcedScaling unless the text starts with four integers, each at least 1, with neither
//     numerator above its denominator (a forced ratio never enlarges the coded picture);
//   - referencePicture without a picture or one of its planes, or before the frames exist.
// maxBufferSeconds computes the maximum level in 64 bits and holds it within the buffer
// model's range. pass 1 or 2 opens the pass files under their fixed names (OpenPassFiles).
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
