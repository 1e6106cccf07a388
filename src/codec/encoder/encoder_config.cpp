/*
 * Translates the user's settings into the encoder's internal parameters: quantizer indices, buffer
 * levels in bits, key spacing, picture size and per-frame budgets. CheckEncoderConfig runs first,
 * so that the later divisions and table lookups work on checked values and a refusal leaves the
 * instance untouched. ConfigureEncoder then works in layers, where later steps overwrite earlier
 * ones: plain settings, mode overrides, end-usage overrides, buffers for a new size, and the
 * initial resampling. The budgets come after these because they divide by the final frame rate,
 * and the pass files are opened last. Reordering the layers changes the outcome.
 */
#include "encoder/encoder_config.h"

#include <algorithm>

#include "decoder/decoder_instance.h"
#include "encoder/encoder_instance.h"
#include "encoder/two_pass.h"
#include "sys/double_precision.h"

namespace kz9 {

namespace {

// The frame rate the initial resampling assumes when the settings give none.
constexpr uint32_t kResamplingDefaultFrameRate = 30;

[[nodiscard]] bool InRange(int32_t v, int32_t low, int32_t high) {
    return v >= low && v <= high;
}

// Accepts the marker -999 besides the range; ConfigureEncoder later replaces it with the value
// from the mode's row.
[[nodiscard]] bool MarkerOr(int32_t v, int32_t low, int32_t high) {
    return v == kEncoderDerivedValue || InRange(v, low, high);
}

// Takes the product in 64 bits and only then narrows it. At the highest data rate, 5 seconds come
// to about 10.7 billion bits, which is held at 1 << 30.
[[nodiscard]] int32_t BufferLevel(int64_t bits) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(bits, -int64_t{kMaxBufferLevelBits}, kMaxBufferLevelBits));
}

// Multiplies before dividing, in 64 bits, so small percentages keep their precision: 20 percent of
// 1536000 is 307200.
[[nodiscard]] int32_t Percent(int32_t level, int32_t percent) {
    return BufferLevel(int64_t{level} * percent / 100);
}

// Rounds up for the positive sizes that pass the check: 180 becomes 195 / 16 * 16 = 192, and 4080
// stays 4080.
[[nodiscard]] int32_t AlignTo16(int32_t v) {
    return (v + 15) / 16 * 16;
}

// Callers must pass a nonzero pixel rate; checked settings guarantee it, as the size and the frame
// rate are at least 1.
[[nodiscard]] double BitsPerPixel(uint32_t dataRateKbits, uint64_t pixelsPerSecond) {
    return static_cast<double>(uint64_t{dataRateKbits} * 1024) /
           static_cast<double>(pixelsPerSecond);
}

}  // namespace

ConfigureStatus CheckEncoderConfig(const EncoderConfig& c) {
    // A frame rate of 0 passes only when defaultFrameRate can stand in for it, because the budgets
    // divide by the rate. The mode is checked strictly since it indexes kEncoderModeTable.
    const bool valid = InRange(c.frameWidth, 1, kMaxEncoderDimension) &&
                       InRange(c.frameHeight, 1, kMaxEncoderDimension) &&
                       InRange(c.mode, 0, kEncoderModeCount - 1) &&
                       MarkerOr(c.speed, 0, static_cast<int32_t>(SpeedSetting::kBestQuality)) &&
                       MarkerOr(c.pass, 0, static_cast<int32_t>(EncodingPass::kSecond)) &&
                       InRange(c.endUsage, 0, static_cast<int32_t>(EndUsage::kLocalFile)) &&
                       InRange(c.profile, 0, 3) && InRange(c.scalingMode, 0, 3) &&
                       InRange(c.maxQuantizer, 0, kMaxQuantizerValue) &&
                       InRange(c.minQuantizer, 0, kMaxQuantizerValue) &&
                       InRange(c.noiseReduction, 0, kMaxNoiseLevel) &&
                       InRange(c.dataRate, 1, kMaxDataRateKbits) && c.frameRate >= 0 &&
                       (c.frameRate > 0 || c.defaultFrameRate > 0) && c.keyFrameKbits >= 0 &&
                       c.displayScaleHorizontalNum >= 1 && c.displayScaleHorizontalDen >= 1 &&
                       c.displayScaleVerticalNum >= 1 && c.displayScaleVerticalDen >= 1;
    return valid ? ConfigureStatus::kOk : ConfigureStatus::kInvalidSettings;
}

// Picks frame skipping first, then a resample level for the frames that remain. For 320 x 240 at
// 30 frames and 32 kilobits, the raw figure is 32768 / 2304000 = 0.0142. The adjustment below
// raises it to 0.0222, so every second frame is skipped. At 15 frames per second the coded figure
// is 0.0284, which selects level 4.
InitialResampling ChooseInitialResampling(uint32_t dataRateKbits, uint32_t frameRate,
                                          uint32_t width, uint32_t height,
                                          bool temporalResampling) {
    // 64-bit pixel rates: 1000 frames of 4080 x 4080 pixels do not fit 32 bits.
    const uint64_t pixels = uint64_t{width} * height;
    double bpp = BitsPerPixel(dataRateKbits, frameRate * pixels);
    // The two factors of 4/5 judge a starved stream at 16/25 of its pixel rate before any frames
    // are given up. In raw terms, one frame is skipped from 0.016 bits per pixel downwards and two
    // from 0.0096.
    if (bpp < 0.03) {
        const uint64_t reduced = frameRate * pixels * 4 / 5;
        bpp = BitsPerPixel(dataRateKbits, reduced * 4 / 5);
    }
    InitialResampling choice;
    if (temporalResampling) choice.skipPattern = bpp > 0.025 ? 0 : bpp > 0.015 ? 1 : 2;
    // One frame a second with frames skipped still codes one frame a second: budgets divide
    // by this rate.
    choice.frameRate =
        std::max<int32_t>(1, static_cast<int32_t>(frameRate / (choice.skipPattern + 1u)));
    // Uses the rate left after skipping and the full picture size, without the 16/25 adjustment,
    // so the level covers only what skipping did not save.
    const double coded =
        BitsPerPixel(dataRateKbits, static_cast<uint64_t>(choice.frameRate) * pixels);
    choice.resampleLevel = coded > 0.09    ? 0
                           : coded > 0.06  ? 1
                           : coded > 0.04  ? 2
                           : coded > 0.03  ? 3
                           : coded > 0.015 ? 4
                                           : 5;
    return choice;
}

ConfigureStatus ConfigureEncoder(EncoderInstance& e, const EncoderConfig& c) {
    const DoublePrecisionGuard precision;
    // This must stay ahead of the first write to the instance, so that refused settings change
    // nothing.
    if (CheckEncoderConfig(c) != ConfigureStatus::kOk || e.reconstruction == nullptr) {
        return ConfigureStatus::kInvalidSettings;
    }
    DecoderInstance& d = *e.reconstruction;
    EncoderRateControl& rate = e.rate;
    EncoderBufferModel& buffer = e.buffer;
    EncoderPictureState& picture = e.picture;
    EncoderKeyFramePolicy& keys = e.keys;

    // Resampling of either kind needs the buffer model.
    buffer.bufferModel = c.optimalBufferSeconds > 0 ? 1 : 0;
    keys.autoKeyFrames = c.autoKeyframe;
    keys.minKeySpacing = c.minKeySpacing;
    keys.maxKeySpacing = c.maxKeySpacing;
    e.noiseReducer.noiseLevel = c.noiseReduction;
    // The first-pass overrides below may still switch this off.
    picture.spatialResampling = (c.spatialResampling != 0 && buffer.bufferModel) ? 1 : 0;
    keys.keyChangeThreshold = c.keyChangeThreshold;
    e.speed.cpuUseSetting = c.cpuUse;

    // Rate and buffer levels, in bits.
    const int32_t B = c.dataRate * 1024;
    rate.targetBitRate = B;
    // With the defaults, 300 kilobits give B = 307200 and an optimal level of 5 x 307200 = 1536000
    // bits. The watermarks are then 307200 (20 percent), 537600 (35) and 691200 (45), so the level
    // for going back up lies above the one for going down.
    buffer.optimalLevel = BufferLevel(int64_t{B} * c.optimalBufferSeconds);
    buffer.prebufferLevel = BufferLevel(int64_t{B} * c.prebufferSeconds);
    buffer.maximumLevel = BufferLevel(int64_t{B} * c.maxBufferSeconds);
    buffer.temporalDownLevel = Percent(buffer.optimalLevel, c.temporalDownWatermark);
    buffer.spatialDownLevel = Percent(buffer.optimalLevel, c.spatialDownWatermark);
    buffer.spatialUpLevel = Percent(buffer.optimalLevel, c.spatialUpWatermark);

    // Rate-control settings as they are given.
    e.golden.goldenBoostOff = c.goldenBoostOff;
    // Kept on the settings' scale, unlike worstQuantizer, which is turned into an index as 63
    // minus the setting.
    rate.minimumQuantizer = c.minQuantizer;
    rate.undershootPercent = c.undershootPercent;
    rate.peakPercent = c.peakBitratePercent;
    rate.maxBufferSeconds = c.maxBufferSeconds;
    // Provisional: the end-usage branches below set it to 0 or 1 in each case.
    rate.twoPassVbr = c.twoPassVbr;
    rate.variability = c.variability;
    rate.maxSectionPercent = c.maxSectionPercent;
    rate.minSectionPercent = c.minSectionPercent;
    e.speed.adaptationOff = c.adaptationOff;
    int32_t pass = c.pass;

    picture.temporalResampling = (c.temporalResampling != 0 && buffer.bufferModel) ? 1 : 0;
    int32_t speed = c.speed;

    // An unset section limit follows the peak rate.
    if (rate.maxSectionPercent == kEncoderDerivedValue) rate.maxSectionPercent = rate.peakPercent;

    // fixedQuantizer acts as a switch and the index comes from maxQuantizer: 56 gives 7. The -1
    // tells FixedFrameQuantizer that there is none.
    rate.fixedQuantizerIndex = c.fixedQuantizer >= 1 ? kMaxQuantizerValue - c.maxQuantizer : -1;

    // What the mode decides.
    const EncoderModeRow& row = kEncoderModeTable[static_cast<size_t>(c.mode)];
    // The row uses the settings' scale, where 0 means best, so the conversion to kBestQuality has
    // to come after this.
    if (speed == kEncoderDerivedValue) speed = row.speed;
    if (pass == kEncoderDerivedValue) pass = static_cast<int32_t>(row.pass);
    if (row.realtimeStart) e.speed.realtimeCpuLevel = kRealtimeStartCpuLevel;
    // These overrides depend on the mode, not on pass, so another mode with pass set to 1 gets
    // none of them. They must follow the plain assignments above, which would otherwise undo them.
    if (row.firstPass) {
        e.noiseReducer.noiseLevel = 0;
        rate.fixedQuantizerIndex = kFirstPassQuantizerIndex;
        keys.maxKeySpacing = kFirstPassMaxKeySpacing;
        keys.minKeySpacing = 0;
        picture.spatialResampling = 0;
        picture.temporalResampling = 0;
    }

    rate.endUsage = c.endUsage;
    const bool secondPassMode = c.mode == static_cast<int32_t>(EncoderMode::kTwoPassSecond);
    // The lower quantizer bound stays put in the second-pass mode and at realtime speed, whether
    // that speed was given or came from the mode.
    rate.adaptLowerQuantizer =
        (!secondPassMode && speed != static_cast<int32_t>(SpeedSetting::kRealtime)) ? 1 : 0;

    // VBR fixes the buffer whatever the settings say; the watermarks stay as computed.
    if (c.endUsage == static_cast<int32_t>(EndUsage::kLocalFile)) {
        if (!secondPassMode) {
            // At B = 307200 these are 1228800 bits for the optimal and prebuffer levels and
            // 1536000 for the maximum.
            buffer.optimalLevel = buffer.prebufferLevel = BufferLevel(int64_t{B} * 4);
            // An unset maxSectionPercent has already copied the user's own peak, so it does not
            // follow this value or the 400 below.
            rate.peakPercent = 200;
            buffer.maximumLevel = BufferLevel(int64_t{B} * 5);
            rate.twoPassVbr = 0;
        } else {
            buffer.prebufferLevel = buffer.optimalLevel = buffer.maximumLevel =
                BufferLevel(int64_t{B} * 5);
            rate.peakPercent = 400;
            rate.twoPassVbr = 1;
        }
    } else {
        rate.twoPassVbr = 0;
    }

    if (speed == kSettingsSpeedBest) speed = static_cast<int32_t>(SpeedSetting::kBestQuality);
    e.speed.speedSetting = speed;

    // The check guarantees that at least one of the two rates is positive.
    rate.frameRate = c.frameRate == 0 ? c.defaultFrameRate : c.frameRate;
    rate.frameRate = std::min(rate.frameRate, kMaxFrameRate);

    rate.keyFrameBits =
        static_cast<int32_t>(std::min<int64_t>(int64_t{c.keyFrameKbits} * 1024, INT32_MAX));
    // For the budgets a key frame counts as at most half a second's worth of bits; keyFrameBits
    // keeps the full request.
    rate.keyFrameBitsCapped = std::min(rate.keyFrameBits, B / 2);
    // Has to come after the end-usage block, which may have replaced prebufferLevel; all three
    // running levels start from the final value.
    buffer.rawBufferLevel = buffer.bufferLevel = buffer.bufferAtLastKey = buffer.prebufferLevel;
    // A host key rate of 0 (no periodic key frames) still divides the budget.
    rate.hostKeySpacing = std::max(c.keySpacing, 1);
    // One bit in the key-frame header.
    d.header.interlaced = d.geometry.interlaced = c.interlaced != 0 ? 1 : 0;
    d.geometry.horizontalScaleNumerator = c.displayScaleHorizontalNum;
    d.geometry.horizontalScaleDenominator = c.displayScaleHorizontalDen;
    d.geometry.verticalScaleNumerator = c.displayScaleVerticalNum;
    d.geometry.verticalScaleDenominator = c.displayScaleVerticalDen;
    d.header.scalingMode = static_cast<uint8_t>(c.scalingMode);
    d.geometry.scalingMode = c.scalingMode;

    // Both start at the coarsest permitted index. A re-code loop may later move
    // activeLowerQuantizer, and configuring again puts it back here.
    rate.worstQuantizer = rate.activeLowerQuantizer = kMaxQuantizerValue - c.maxQuantizer;

    // A new picture size: new buffers, coded at the full size.
    ConfigureStatus result = ConfigureStatus::kOk;
    // Compared with the configured size: pictures arrive at the 16-aligned size.
    if (c.frameWidth != picture.sourceWidth || c.frameHeight != picture.sourceHeight) {
        // A width of 0 marks an encoder that has had no picture size yet.
        const bool replacing = picture.sourceWidth != 0;
        const int32_t alignedWidth = AlignTo16(c.frameWidth);
        const int32_t alignedHeight = AlignTo16(c.frameHeight);
        d.width = d.outputWidth = d.scaledWidth = d.geometry.displayWidth = alignedWidth;
        d.height = d.outputHeight = d.scaledHeight = d.geometry.displayHeight = alignedHeight;
        d.displayWidth = alignedWidth;
        d.displayHeight = alignedHeight;
        const bool sized = SetDecoderSize(d) == ResizeStatus::kOk;
        // The sizes above must be in place before SetDecoderSize runs, and the work buffers are
        // attempted only when it succeeded, so the references and the source buffer share one
        // aligned size.
        if (!sized || !AllocateEncoderWorkBuffers(e.work, alignedWidth, alignedHeight)) {
            // Nothing is left half-sized: no frames (sizing to nothing frees them), no work
            // buffers.
            if (sized) {
                d.width = d.height = 0;
                static_cast<void>(SetDecoderSize(d));
            }
            e.work.source.Reset();
            e.work.tokenPartition.Reset();
            result = ConfigureStatus::kAllocationFailed;
        }
        picture.sourceWidth = c.frameWidth;
        picture.sourceHeight = c.frameHeight;
        // New references after the first picture: a decoder can only follow from a key frame.
        if (replacing) keys.keyFrameRequest = 1;
        // The coded size here is the configured one, not the aligned one: a height of 180 stays
        // 180 while the decoder instance works with 192. EncodeFrame derives the display size from
        // these values. Odd sizes round down for chroma.
        picture.codedWidth = picture.codedStride = c.frameWidth;
        picture.codedHeight = c.frameHeight;
        picture.codedChromaWidth = picture.codedChromaStride = c.frameWidth / 2;
        picture.codedChromaHeight = c.frameHeight / 2;
        picture.resampleLevel = 0;
    }

    // The buffer model starts at the resolution and frame rate the data rate can carry.
    if (buffer.bufferModel) {
        // With the buffer model on, a rate of 0 means 30 whatever defaultFrameRate says, and the
        // rate set earlier is replaced below.
        const uint32_t F = c.frameRate == 0
                               ? kResamplingDefaultFrameRate
                               : static_cast<uint32_t>(std::min(c.frameRate, kMaxFrameRate));
        const InitialResampling choice = ChooseInitialResampling(
            static_cast<uint32_t>(c.dataRate), F, static_cast<uint32_t>(c.frameWidth),
            static_cast<uint32_t>(c.frameHeight), picture.temporalResampling != 0);
        // Remembers the rate before skipping; rate.frameRate becomes the reduced one, for example
        // 15 for 30 with skipPattern 1.
        picture.givenFrameRate = static_cast<int32_t>(F);
        picture.skipCountdown = 0;
        picture.skipPattern = choice.skipPattern;
        rate.frameRate = choice.frameRate;
        picture.resampleLevel = choice.resampleLevel;
    } else {
        // Without the buffer model there is no temporal decimation, also not one left from an
        // earlier configuration.
        picture.givenFrameRate = rate.frameRate;
        picture.skipPattern = 0;
        picture.skipCountdown = 0;
    }

    // Budgets; 64-bit, so that large rates and key budgets do not wrap.
    rate.bitsPerFrame = B / rate.frameRate;
    // Spreads the key-frame bits over a second. Keys of 102400 bits every 120 frames at 30 per
    // second cost 25600 bits a second.
    const uint64_t keyShare = uint64_t{static_cast<uint32_t>(rate.frameRate)} *
                              static_cast<uint32_t>(rate.keyFrameBitsCapped) /
                              static_cast<uint32_t>(rate.hostKeySpacing);
    // With that key share, inter frames get (307200 - 25600) / 30 = 9386 bits. If the keys would
    // use up the whole rate, as with a key spacing of 1 here, the subtraction would wrap in
    // unsigned arithmetic, so the budget is set to 1.
    rate.interFrameBudget = keyShare < static_cast<uint64_t>(B)
                                ? static_cast<int32_t>((static_cast<uint64_t>(B) - keyShare) /
                                                       static_cast<uint32_t>(rate.frameRate))
                                : 1;

    // The pass and its files. A second pass's sections replace targetBitRate with their own.
    e.twoPass.settingsBitRate = B;
    e.twoPass.pass = pass;
    e.twoPass.firstPassFile = c.firstPassFile;
    // Forces an end onto a name that fills the array, so at most 511 characters count.
    e.twoPass.firstPassFile.back() = '\0';
    // OpenPassFiles receives the whole instance, so it runs once everything above is set, and not
    // at all for a single pass.
    if (result == ConfigureStatus::kOk && pass != static_cast<int32_t>(EncodingPass::kSingle) &&
        OpenPassFiles(e, false) != PassFileStatus::kOk) {
        result = ConfigureStatus::kPassFileFailed;
    }
    return result;
}

}  // namespace kz9
