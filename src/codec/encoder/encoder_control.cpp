/*
 * Applies numbered host operations to a live encoder by writing its state. ControlEncoder picks
 * the target by code: most cases store one field and return, while the pass, scaling and reference
 * cases go through helpers. Scaling text runs through ParseScalingText and then a range check, and
 * reaches the picture state only when both accept it. No operation reports a result, so a caller
 * cannot tell a refused value from a stored one.
 */
#include "encoder/encoder_control.h"

#include <algorithm>

#include "encoder/encoder_config.h"
#include "encoder/encoder_instance.h"
#include "encoder/two_pass.h"
#include "sys/double_precision.h"

namespace kz9 {

namespace {

[[nodiscard]] bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "%d": leading white space, an optional sign, at least one digit; false on overflow.
[[nodiscard]] bool ParseInteger(std::string_view text, size_t& at, int32_t& value) {
    while (at < text.size() && IsSpace(text[at])) ++at;
    bool negative = false;
    // No white space is skipped after the sign, so "- 5" stops here with no digits and fails
    // below.
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    const size_t digits = at;
    int64_t magnitude = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        magnitude = magnitude * 10 + (text[at++] - '0');
        // The bound is one past INT32_MAX so that the digits of -2147483648 get through. Testing
        // after each digit also keeps the 64-bit product small, however long the digit run is.
        if (magnitude > int64_t{INT32_MAX} + 1) return false;
    }
    if (at == digits) return false;
    const int64_t v = negative ? -magnitude : magnitude;
    // Only an unsigned or plus-signed 2147483648 is caught here; negated, the same magnitude is
    // INT32_MIN and fits.
    if (v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
}

void SetForcedScaling(EncoderInstance& e, std::string_view text) {
    std::array<int32_t, 4> v{};
    if (!ParseScalingText(text, v)) return;
    const auto [hNum, hDen, vNum, vDen] = v;
    // "4 5 3 5" is accepted as 4/5 across and 3/5 down; "5 4 1 1" is refused because 5 exceeds 4.
    // The lower bound of 1 also keeps zero out of the denominators.
    if (hNum < 1 || hDen < 1 || vNum < 1 || vDen < 1 || hNum > hDen || vNum > vDen) return;
    e.picture.forcedRatios = {.horizontalNumerator = hNum,
                              .horizontalDenominator = hDen,
                              .verticalNumerator = vNum,
                              .verticalDenominator = vDen,
                              .inForce = 1};
    // Reached only for an accepted text, so a refused one costs no key frame.
    e.keys.keyFrameRequest = 1;
}

void LoadReferencePictures(EncoderInstance& e, const PictureDescriptor* picture) {
    if (picture == nullptr || picture->y == nullptr || picture->u == nullptr ||
        picture->v == nullptr || e.reconstruction == nullptr) {
        return;
    }
    DecoderInstance& d = *e.reconstruction;
    if (!d.sizeValid) return;
    // Both frames take the same picture, so afterwards neither reference holds what was coded
    // before.
    LoadReferencePicture(d.lastFrame, *picture);
    LoadReferencePicture(d.goldenFrame, *picture);
}

}  // namespace

bool ParseScalingText(std::string_view text, std::array<int32_t, 4>& values) {
    size_t at = 0;
    std::array<int32_t, 4> parsed{};
    // Each number starts where the previous one ended. Whatever follows the fourth is not looked
    // at, so "4 5 4 5x" still succeeds.
    for (int32_t& v : parsed) {
        if (!ParseInteger(text, at, v)) return false;
    }
    // Copied only after all four have parsed; "1 2 3" leaves the caller's array as it was.
    values = parsed;
    return true;
}

void ControlEncoder(EncoderInstance& e, int32_t code, const ControlArgument& argument) {
    // Lives until the function returns, so it spans every case, including the opening of the pass
    // files.
    const DoublePrecisionGuard precision;
    const int32_t v = argument.value;
    // The enum has a fixed underlying type, so casting any int32_t is well defined and an unlisted
    // code simply matches no case.
    switch (static_cast<ControlCode>(code)) {
        case ControlCode::kKeyFrameRequest:
            e.keys.keyFrameRequest = 1;
            return;
        case ControlCode::kFixedQuantizer:
            // The index runs opposite to the setting: 0 becomes index 63, and 63 becomes index 0.
            // A negative value is refused, so this operation cannot bring back the adapting state
            // of -1.
            if (v >= 0 && v <= kMaxQuantizerValue)
                e.rate.fixedQuantizerIndex = kMaxQuantizerValue - v;
            return;
        case ControlCode::kGoldenBoostOff:
            e.golden.goldenBoostOff = v;
            return;
        case ControlCode::kMinimumQuantizer:
            // Stored as given, without the reversal that the fixed quantizer gets.
            if (v >= 0 && v <= kMaxQuantizerValue) e.rate.minimumQuantizer = v;
            return;
        case ControlCode::kUndershootPercent:
            e.rate.undershootPercent = v;
            return;
        case ControlCode::kPeakPercent:
            e.rate.peakPercent = v;
            return;
        case ControlCode::kMaxBufferSeconds: {
            e.rate.maxBufferSeconds = v;
            // Multiplying before dividing keeps the hundredths: at 400000 bits per second, 150
            // adds 600000 bits to the optimal level. The rate and optimal level are those in force
            // at this call.
            const int64_t level =
                int64_t{e.buffer.optimalLevel} + int64_t{e.rate.targetBitRate} * v / 100;
            // A negative value can pull the level below zero, hence the lower bound. Clamping has
            // to come before the narrowing cast.
            e.buffer.maximumLevel = static_cast<int32_t>(
                std::clamp<int64_t>(level, -int64_t{kMaxBufferLevelBits}, kMaxBufferLevelBits));
            return;
        }
        case ControlCode::kTwoPassVbr:
            e.rate.twoPassVbr = v;
            return;
        case ControlCode::kVariability:
            e.rate.variability = v;
            return;
        case ControlCode::kMaxSectionPercent:
            e.rate.maxSectionPercent = v;
            return;
        case ControlCode::kMinSectionPercent:
            e.rate.minSectionPercent = v;
            return;
        case ControlCode::kPass:
            if (v >= 0 && v <= static_cast<int32_t>(EncodingPass::kSecond)) {
                // Stored before the open call, which is handed the instance but not the pass.
                e.twoPass.pass = v;
                // The fixed names; an operation has no result, so files that do not open leave
                // the pass without them (its rows are then neither written nor read).
                static_cast<void>(OpenPassFiles(e, true));
            }
            return;
        case ControlCode::kDebugOutput:
            e.debugOutput = v;
            return;
        case ControlCode::kForcedScaling:
            SetForcedScaling(e, argument.text);
            return;
        case ControlCode::kModeDecisionFlag:
            // The value is not read, so the host can raise this flag but not lower it.
            e.speed.modeDecisionFlag = 1;
            return;
        case ControlCode::kReferencePicture:
            LoadReferencePictures(e, argument.picture);
            return;
        case ControlCode::kGoldenRefresh:
            e.golden.goldenRefreshRequest = 1;
            return;
    }
    // Every other code does nothing.
}

}  // namespace kz9
