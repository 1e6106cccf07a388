/*
 * Codes one picture: packs it into the encoder's own source buffer, decides between key and inter
 * frame, chooses the modes and hands the result to CodeFrame. The reference state lives in a
 * DecoderInstance, so most header values are set twice, in that instance and in the inputs of
 * CodeFrame. Key-frame policy, golden request and rate history persist in EncoderInstance from
 * call to call. They advance only after CodeFrame succeeds, whereas a failure in mode choice or
 * coding leaves a key-frame request for the next call. The encoder must already have its buffers,
 * which ConfigureEncoder allocates.
 */
#include "encoder/encode_frame.h"

#include <algorithm>
#include <cstring>

#include "decoder/mode_decoder.h"
#include "decoder/token_probabilities.h"
#include "encoder/block_info.h"
#include "encoder/frame_modes.h"

namespace kz9 {

namespace {

// The frame-header fields that the profile fixes for every frame.
void SetProfileFields(FrameHeader& h, FrameHeaderFields& fields, uint8_t profile) {
    // Every nonzero profile takes the advanced values, so 1 and 2 are handled like 3.
    const bool advanced = profile != 0;
    fields.profile = profile;
    fields.multiPartition = !advanced;
    fields.filterMode = advanced ? 2 : 0;
    fields.varianceThreshold = advanced ? 64 : 0;
    fields.maxVectorCode = advanced ? 4 : 0;
    fields.loopFilterSelector = advanced ? 2 : 0;
    h.profile = profile;
    h.multiPartition = fields.multiPartition ? 1 : 0;
    // For profile 0 the zeros go only into fields; the instance's header keeps the four values it
    // had.
    if (advanced) {
        h.filterMode = fields.filterMode;
        h.varianceThreshold = fields.varianceThreshold;
        h.maxVectorCode = fields.maxVectorCode;
        h.loopFilterSelector = fields.loopFilterSelector;
    }
}

}  // namespace

int32_t FixedFrameQuantizer(const EncoderInstance& encoder) {
    // A negative index means that no fixed quantizer is set, while 0 is a real index. With a
    // settings maximum of 56, outside first-pass mode, both sources hold 63 - 56 = 7.
    const int32_t q = encoder.rate.fixedQuantizerIndex >= 0 ? encoder.rate.fixedQuantizerIndex
                                                            : encoder.rate.worstQuantizer;
    return std::clamp(q, 0, 63);
}

EncodeFrameResult EncodeFrame(EncoderInstance& encoder, FrameCoder& coder,
                              const EncoderRoutineSet& routines, const PictureDescriptor& picture,
                              std::span<uint8_t> output, const RecodeSettings* recode) {
    EncodeFrameResult result;
    // A failed allocation in ConfigureEncoder resets the work buffers, so such an encoder is
    // turned away here, before any state changes.
    if (encoder.reconstruction == nullptr || !encoder.reconstruction->sizeValid ||
        encoder.work.source.data() == nullptr) {
        result.status = EncodeFrameStatus::kNotReady;
        return result;
    }
    DecoderInstance& codec = *encoder.reconstruction;
    const int32_t width = codec.width;
    const int32_t height = codec.height;
    // The copies below read exactly these dimensions from each plane, so a picture of another size
    // is refused, not cropped or padded.
    if (picture.width != width || picture.height != height || picture.chromaWidth != width / 2 ||
        picture.chromaHeight != height / 2 || picture.y == nullptr || picture.u == nullptr ||
        picture.v == nullptr) {
        result.status = EncodeFrameStatus::kPictureSize;
        return result;
    }
    if (!PrepareFrameCoder(coder, codec)) {
        result.status = EncodeFrameStatus::kNotReady;
        return result;
    }

    // The coded picture in the encoder's contiguous source buffer, rows in the picture's order
    // (row 0 the bottom row, coded first): luma, then U, then V.
    uint8_t* luma = encoder.work.source.data();
    // The planes follow each other without gaps. At 176 x 144, U starts at byte 25344 and V at
    // 25344 + 6336 = 31680.
    uint8_t* u = luma + static_cast<size_t>(width) * static_cast<size_t>(height);
    uint8_t* v = u + static_cast<size_t>(width / 2) * static_cast<size_t>(height / 2);
    // Only the w samples of each row are copied, which drops the picture's row padding; the
    // strides given to source are therefore the plain plane widths.
    const auto copyPlane = [](uint8_t* to, const uint8_t* from, int32_t w, int32_t h,
                              int32_t stride) {
        for (int32_t r = 0; r < h; ++r)
            std::memcpy(to + static_cast<ptrdiff_t>(r) * w,
                        from + static_cast<ptrdiff_t>(r) * stride, static_cast<size_t>(w));
    };
    copyPlane(luma, picture.y, width, height, picture.stride);
    copyPlane(u, picture.u, width / 2, height / 2, picture.chromaStride);
    copyPlane(v, picture.v, width / 2, height / 2, picture.chromaStride);
    SourcePicture source;
    source.planes = {luma, u, v};
    source.strides = {width, width / 2, width / 2};

    EncoderKeyFramePolicy& keys = encoder.keys;
    // framesSinceKey is 1 after a key frame and grows by one per coded frame. With maxKeySpacing
    // 120, a key at frame 0 makes frame 120 see the value 120 and become the next key. The two
    // requests force a key even with automatic keys off.
    const bool key = keys.firstFrameKeyRequest != 0 || keys.keyFrameRequest != 0 ||
                     (keys.autoKeyFrames != 0 && keys.framesSinceKey >= keys.maxKeySpacing);
    FrameHeader& h = codec.header;
    CodeFrameInputs inputs;
    inputs.source = source;
    FrameHeaderFields& fields = inputs.header;
    fields.frameType = key ? 0 : 1;
    h.frameType = fields.frameType;
    SetProfileFields(h, fields, h.profile);
    fields.version = h.version;
    fields.interlaced = h.interlaced != 0;
    // The largest configurable dimension, 4080, gives 255 macroblocks, which just fits the 8-bit
    // field.
    fields.codedRows = static_cast<uint8_t>(height / 16);
    fields.codedCols = static_cast<uint8_t>(width / 16);
    DisplaySizeInputs display;
    display.sourceWidth = static_cast<uint32_t>(encoder.picture.codedWidth);
    display.sourceHeight = static_cast<uint32_t>(encoder.picture.codedHeight);
    display.horizontalNumerator = static_cast<uint32_t>(codec.geometry.horizontalScaleNumerator);
    display.horizontalDenominator =
        static_cast<uint32_t>(codec.geometry.horizontalScaleDenominator);
    display.verticalNumerator = static_cast<uint32_t>(codec.geometry.verticalScaleNumerator);
    display.verticalDenominator = static_cast<uint32_t>(codec.geometry.verticalScaleDenominator);
    display.spatialResampling = encoder.picture.spatialResampling != 0;
    display.forcedRatios = encoder.picture.forcedRatios.inForce != 0;
    const DisplaySize shown = KeyFrameDisplaySize(display);
    fields.displayRows = shown.rows;
    fields.displayCols = shown.cols;
    fields.scalingMode = h.scalingMode;
    // A key frame does not pass the golden request on, yet it clears it below once it is coded.
    fields.goldenRefresh = !key && encoder.golden.goldenRefreshRequest != 0;
    inputs.adaptationOff = encoder.speed.adaptationOff != 0;
    const int32_t q = FixedFrameQuantizer(encoder);
    inputs.worstQuantizer = q;
    if (recode != nullptr) {
        inputs.window = recode->window;
        // These two window fields are overwritten after the copy, so whatever the caller put in
        // them has no effect.
        inputs.window.keyFrame = key;
        inputs.window.activeLowerQuantizer = encoder.rate.activeLowerQuantizer;
        inputs.worstQuantizer = encoder.rate.worstQuantizer;
        inputs.activeLowerQuantizer = &encoder.rate.activeLowerQuantizer;
        inputs.rateControl = recode->control;
    }
    // Mode choice runs once, with this index in force. With recode settings the frame may end up
    // at another one, which is why the result reports the index CodeFrame returns, not q.
    ApplyFrameQuantizer(codec, coder, q);

    if (key) {
        ResetTokenModel(codec.tokens, h.interlaced != 0);
    } else {
        // Inter frames clear just the choice bits; the other bits of each entry carry over from
        // the previous frame.
        for (int32_t b = 0; b < codec.totalBlocks; ++b) codec.blockInfo[b] &= ~kBlockInfoChoiceMask;
    }
    if (coder.modeChooser == nullptr) coder.modeChooser = CreateFrameModeChooser();
    // The key policy is still untouched here, so a frame that was due to be a key is decided as a
    // key again on the next call.
    if (coder.modeChooser == nullptr) {
        result.status = EncodeFrameStatus::kNotReady;
        return result;
    }
    FrameModeInputs modeInputs;
    modeInputs.keyFrame = key;
    modeInputs.firstFrame = keys.firstFrameKeyRequest != 0;
    modeInputs.speedSetting = encoder.speed.speedSetting;
    modeInputs.modeDecisionFlag = encoder.speed.modeDecisionFlag != 0;
    modeInputs.frameRate = encoder.rate.frameRate;
    modeInputs.cpuUse = encoder.speed.cpuUseSetting;
    if (!ChooseModesForFrame(*coder.modeChooser, codec, coder, routines, source, modeInputs)) {
        // The counters below stay as they were, since no frame was produced.
        keys.keyFrameRequest = 1;
        result.status = EncodeFrameStatus::kCodingFailed;
        return result;
    }

    const CodeFrameResult coded = CodeFrame(codec, coder, routines, inputs, output);
    // Index and frame kind are reported for a failed frame too, while bytes stays 0.
    result.quantizerIndex = coded.quantizerIndex;
    result.keyFrame = key;
    if (coded.status != WriteFrameStatus::kOk) {
        // The grid may hold this frame's modes and the models may have been reset: only a key
        // frame brings the encoder back in step with the decoders.
        keys.keyFrameRequest = 1;
        result.status = coded.status == WriteFrameStatus::kOutputFull
                            ? EncodeFrameStatus::kOutputFull
                            : EncodeFrameStatus::kCodingFailed;
        return result;
    }
    result.bytes = coded.bytes;

    // Requests are dropped only now that a frame has met them; clearing them earlier would lose a
    // key request when coding fails.
    keys.firstFrameKeyRequest = 0;
    keys.keyFrameRequest = 0;
    keys.framesSinceKey = key ? 1 : keys.framesSinceKey + 1;
    encoder.golden.goldenRefreshRequest = 0;
    encoder.speed.modeDecisionFlag = 0;
    EncoderRateHistory& history = encoder.history;
    history.frameBits = static_cast<int32_t>(8 * coded.bytes);
    history.lastFrameBits = history.frameBits;
    history.totalBytes += coded.bytes;
    history.frameCounter += 1;
    if (key) {
        history.keyCount += 1;
        history.keyBytesTotal += coded.bytes;
        history.lastKeyBits = history.frameBits;
    }
    return result;
}

}  // namespace kz9
