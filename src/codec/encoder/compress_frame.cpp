/*
 * Turns one source picture into a coded key or inter frame, or drops it, and keeps the encoder's
 * rate, buffer and golden state in step with the result. CompressFrame checks the call, picks one
 * of three routes, then updates the history from the outcome. Each route prepares the source,
 * decides modes, chooses a quantiser and ends in FinishFrame, which runs the re-code loop and
 * charges the bits. The inter route can drop the picture or turn into a key frame halfway. Shared
 * state lives in EncoderInstance; the Frame struct carries what belongs to a single call. Frame
 * type and target must be set before mode decision and quantiser choice, which read them.
 */
#include "encoder/compress_frame.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "decoder/token_probabilities.h"
#include "decoder/token_tables.h"
#include "encoder/block_info.h"
#include "encoder/frame_modes.h"
#include "encoder/golden_frame_analysis.h"
#include "encoder/noise_reducer.h"
#include "encoder/quantizer_boost_tables.h"
#include "encoder/rate_control.h"
#include "encoder/resampling.h"
#include "encoder/scan_order_builder.h"
#include "encoder/source_picture.h"
#include "encoder/two_pass.h"
#include "sys/double_precision.h"

namespace kz9 {

namespace {

// Pictures at least this wide use the adaptive scan when progressive (the coded width changes
// only at key frames).
constexpr int32_t kLargeFrameWidth = 480;
// Number of inter frames whose quantiser is blended with the worst one before it enters the
// running average in CompressFrame.
constexpr int32_t kInterQuantizerWarmUp = 150;
constexpr uint8_t kAdvancedVarianceThreshold = 64;
constexpr uint8_t kAdvancedMaxVectorCode = 4;
constexpr uint8_t kAdvancedLoopFilter = 2;
constexpr uint8_t kAdvancedFilterMode = 2;
constexpr int32_t kSceneChangePercent = 40;

// One call's working set.
struct Frame {
    // References only, so a Frame must not outlive the CompressFrame call that builds it.
    EncoderInstance& e;
    FrameCoder& coder;
    const EncoderRoutineSet& routines;
    std::span<uint8_t> output;
    DecoderInstance& codec;
    // Set by EncodeInterFrame, which still returns kOk for a drop; the caller has to test this to
    // tell a drop from a coded frame.
    bool dropped = false;
    uint32_t bytes = 0;
    // Filled by DecideModes, and overwritten by a second decision when an inter frame is turned
    // into a key frame.
    FrameModeSummary modes;
};

// Reads the live header, so the answer changes once EncodeInterFrame hands over to EncodeKeyFrame.
// Code that runs after the routes relies on this to learn what was really coded.
[[nodiscard]] bool IsKey(const Frame& f) {
    return f.codec.header.frameType == 0;
}

// Counts whole 16x16 blocks: 640x480 gives 40 * 30 = 1200.
[[nodiscard]] uint32_t Macroblocks(const DecoderInstance& d) {
    return static_cast<uint32_t>(d.width / 16) * static_cast<uint32_t>(d.height / 16);
}

// Saturates rather than wraps, so an extreme 64-bit budget or size keeps its sign in the 32-bit
// rate fields.
[[nodiscard]] int32_t ClampBits(int64_t bits) {
    return static_cast<int32_t>(std::clamp<int64_t>(bits, INT32_MIN, INT32_MAX));
}

// Losing the source buffers stops the encoder until it is configured again: every later frame
// is refused as not ready.
CompressFrameStatus FreeWorkBuffers(EncoderInstance& e) {
    // CompressFrame tests the source and token buffers on entry, which is how emptying them here
    // turns away the calls that follow.
    e.work.source.Reset();
    e.work.tokenPartition.Reset();
    e.work.scaleLines.Reset();
    return CompressFrameStatus::kNotReady;
}

void SetProfileFields(FrameHeader& h) {
    const bool advanced = h.profile != 0;
    // Simple Profile frames always have two partitions and may code their tokens with Huffman
    // codes (the frame coder decides per frame).
    h.multiPartition = advanced ? 0 : 1;
    h.huffmanTokens = advanced ? 0 : 1;
    h.loopFilterSelector = advanced ? kAdvancedLoopFilter : 0;
    h.filterMode = advanced ? kAdvancedFilterMode : 0;
    if (advanced) {
        // Written for the advanced profile alone; with profile 0 both fields keep the values they
        // had.
        h.varianceThreshold = kAdvancedVarianceThreshold;
        h.maxVectorCode = kAdvancedMaxVectorCode;
    }
}

// Gathers the header from codec, picture and golden state. The quantiser step and the Huffman
// choice are left out on purpose: CodeFrame fills them in once its passes have settled.
FrameHeaderFields HeaderFieldsOf(const Frame& f) {
    const DecoderInstance& d = f.codec;
    const FrameHeader& h = d.header;
    FrameHeaderFields fields;
    fields.frameType = h.frameType;
    fields.profile = h.profile;
    fields.multiPartition = h.multiPartition != 0;
    fields.version = h.version;
    fields.interlaced = h.interlaced != 0;
    // Sizes go out in macroblocks, one byte each: 480 lines become 30, and the largest value, 255,
    // stands for 4080 lines.
    fields.codedRows = static_cast<uint8_t>(d.height / 16);
    fields.codedCols = static_cast<uint8_t>(d.width / 16);
    DisplaySizeInputs display;
    display.sourceWidth = static_cast<uint32_t>(f.e.picture.sourceWidth);
    display.sourceHeight = static_cast<uint32_t>(f.e.picture.sourceHeight);
    display.horizontalNumerator = static_cast<uint32_t>(d.geometry.horizontalScaleNumerator);
    display.horizontalDenominator = static_cast<uint32_t>(d.geometry.horizontalScaleDenominator);
    display.verticalNumerator = static_cast<uint32_t>(d.geometry.verticalScaleNumerator);
    display.verticalDenominator = static_cast<uint32_t>(d.geometry.verticalScaleDenominator);
    display.spatialResampling = f.e.picture.spatialResampling != 0;
    display.forcedRatios = f.e.picture.forcedRatios.inForce != 0;
    const DisplaySize shown = KeyFrameDisplaySize(display);
    fields.displayRows = shown.rows;
    fields.displayCols = shown.cols;
    fields.scalingMode = h.scalingMode;
    fields.filterMode = h.filterMode;
    fields.varianceThreshold = h.varianceThreshold;
    fields.maxVectorCode = h.maxVectorCode;
    // A key frame replaces the golden frame anyway when the references rotate, so the flag is
    // raised on inter frames only.
    fields.goldenRefresh = h.frameType != 0 && f.e.golden.goldenRefresh != 0;
    fields.loopFilterSelector = h.loopFilterSelector;
    return fields;
}

// Mode decision for the frame kind in the header, at the quantiser index in force.
CompressFrameStatus DecideModes(Frame& f, bool firstFrame) {
    EncoderInstance& e = f.e;
    // Comes first because mode decision writes into per-picture storage, and a key frame may just
    // have changed the coded size by resampling.
    if (!PrepareFrameCoder(f.coder, f.codec)) return CompressFrameStatus::kNotReady;
    ApplyFrameQuantizer(f.codec, f.coder, f.codec.header.quantizerIndex);
    // Made on the first frame and then kept in the coder; if it is still null after this, creation
    // failed and the frame cannot be coded.
    if (f.coder.modeChooser == nullptr) f.coder.modeChooser = CreateFrameModeChooser();
    if (f.coder.modeChooser == nullptr) return CompressFrameStatus::kNotReady;
    FrameModeInputs inputs;
    inputs.keyFrame = IsKey(f);
    inputs.firstFrame = firstFrame;
    inputs.speedSetting = e.speed.speedSetting;
    inputs.modeDecisionFlag = e.speed.modeDecisionFlag != 0;
    inputs.frameRate = e.rate.frameRate;
    inputs.cpuUse = e.speed.cpuUseSetting;
    // The costlier rate-distortion choice is limited to inter frames at the best-quality setting.
    inputs.rateDistortion =
        !IsKey(f) && e.speed.speedSetting == static_cast<int32_t>(SpeedSetting::kBestQuality);
    if (!ChooseModesForFrame(*f.coder.modeChooser, f.codec, f.coder, f.routines,
                             CodedSourcePicture(e), inputs, &f.modes)) {
        // The macroblock grid may be left half decided, so the next call is made to start again
        // from a key frame.
        e.keys.keyFrameRequest = 1;
        return CompressFrameStatus::kCodingFailed;
    }
    EncoderFrameAnalysis& a = e.analysis;
    for (size_t m = 0; m < a.modeCounts.size(); ++m)
        a.modeCounts[m] = static_cast<int32_t>(f.modes.modeCounts[m]);
    // Filled by position: the order here must match the order of the fields in the struct.
    a.motionStatistics = {static_cast<int32_t>(f.modes.vectorCount),
                          static_cast<int32_t>(f.modes.sumAbsX),
                          static_cast<int32_t>(f.modes.sumAbsY),
                          f.modes.sumX,
                          f.modes.sumY,
                          static_cast<int32_t>(f.modes.sumSquaresX),
                          static_cast<int32_t>(f.modes.sumSquaresY)};
    return CompressFrameStatus::kOk;
}

// Key frames learn inside the re-code loop; inter frames learn once, from the frame written.
struct RecodeContext {
    EncoderInstance* encoder;
    RateFrameKind kind;
};

int32_t ChooseRecodeQuantizer(void* context, uint32_t passBits, int64_t targetBits) {
    auto& c = *static_cast<RecodeContext*>(context);
    // Has to precede the choice, so that a key frame's next index already reflects this pass. For
    // inter frames passBits goes unused here, and FinishFrame learns from the size finally
    // written.
    if (c.kind == RateFrameKind::kKey) UpdateCorrectionFactor(*c.encoder, c.kind, passBits);
    return ChooseQuantizer(*c.encoder, c.kind, targetBits);
}

int32_t ApplyRecodeQuantizer(void* context, int32_t index) {
    auto& c = *static_cast<RecodeContext*>(context);
    return ApplyQuantizer(*c.encoder, c.kind, index);
}

// Common tail of all the routes. It expects modes decided, the frame type set and a starting
// quantiser chosen. It codes the frame through CodeFrame, then books the real size into correction
// factors, totals, drop limits and the buffer. On failure it returns before any of that booking.
CompressFrameStatus FinishFrame(Frame& f) {
    EncoderInstance& e = f.e;
    DecoderInstance& d = f.codec;
    const bool key = IsKey(f);
    const bool interlaced = d.header.interlaced != 0;
    // Done ahead of coding so that a key frame starts from the reset model and not from what
    // earlier frames adapted.
    if (key) ResetTokenModel(d.tokens, interlaced);

    ScanTable bands = interlaced ? kInterlacedScanBands : kProgressiveScanBands;
    // The order is built from position statistics left by an earlier coded frame, hence the wait
    // for two finished frames. Narrow progressive pictures stay on the fixed bands: 352 wide does,
    // 640 wide does not.
    const bool adaptive = e.history.frameCounter >= 2 && e.speed.adaptationOff == 0 &&
                          (interlaced || d.width >= kLargeFrameWidth);
    if (adaptive) BuildAdaptiveScanOrder(f.coder.pass.statistics.positionStatistics, bands);

    // The size is the same as in DecideModes, so this call does not reset what the coder keeps.
    if (!PrepareFrameCoder(f.coder, d)) return CompressFrameStatus::kNotReady;
    // Passed by address to the callbacks below, so it must live until CodeFrame returns; the same
    // holds for the scan bands.
    RecodeContext recode{&e, key ? RateFrameKind::kKey : RateFrameKind::kInter};
    CodeFrameInputs inputs;
    inputs.source = CodedSourcePicture(e);
    inputs.header = HeaderFieldsOf(f);
    FrameBitWindowInputs& w = inputs.window;
    w.keyFrame = key;
    w.targetBits = e.rate.frameTarget;
    w.bufferModel = e.buffer.bufferModel != 0;
    w.bufferLevel = e.buffer.bufferLevel;
    w.optimalLevel = e.buffer.optimalLevel;
    w.secondPass = e.twoPass.pass == static_cast<int32_t>(EncodingPass::kSecond);
    w.variableBitRate = e.rate.endUsage == static_cast<int32_t>(EndUsage::kLocalFile);
    w.bitsPerFrame = e.rate.bitsPerFrame;
    w.peakPercent = e.rate.peakPercent;
    w.activeLowerQuantizer = e.rate.activeLowerQuantizer;
    w.upperQuantizer = e.rate.upperQuantizer;
    inputs.worstQuantizer = e.rate.worstQuantizer;
    // The window above got a copy of this bound; the pointer lets CodeFrame lower the stored one
    // after a large overshoot, so that later frames see it.
    inputs.activeLowerQuantizer = &e.rate.activeLowerQuantizer;
    const bool realtime = e.speed.speedSetting == static_cast<int32_t>(SpeedSetting::kRealtime);
    inputs.singlePass = realtime && e.buffer.bufferModel != 0;
    inputs.adaptationOff = e.speed.adaptationOff != 0;
    inputs.warnings = e.warnings;
    inputs.scanBands = &bands;
    // Interlaced pictures qualify from the first frame, progressive ones only once the adaptive
    // scan is in use. Realtime is left out because the rescan costs an additional coding pass.
    inputs.adaptiveRescan = (interlaced || adaptive) && e.speed.adaptationOff == 0 && !realtime;
    // A fixed quantizer is applied as it is whatever the loop would choose: nothing to re-code.
    if (e.rate.fixedQuantizerIndex < 0)
        inputs.rateControl = {&ChooseRecodeQuantizer, &recode, &ApplyRecodeQuantizer};

    const CodeFrameResult coded = CodeFrame(d, f.coder, f.routines, inputs, f.output);
    if (coded.status != WriteFrameStatus::kOk) {
        // The grid may hold this frame's modes and the models may have been reset: only a key
        // frame brings the encoder back in step with the decoders.
        e.keys.keyFrameRequest = 1;
        return coded.status == WriteFrameStatus::kOutputFull ? CompressFrameStatus::kOutputFull
                                                             : CompressFrameStatus::kCodingFailed;
    }
    f.bytes = coded.bytes;
    EncoderRateHistory& history = e.history;
    // Replaces the zero set at the start of the call; the totals, buffer and budget steps that
    // follow work from this figure.
    history.frameBits = ClampBits(int64_t{8} * coded.bytes);

    if (key) {
        RecomputeInterBudget(e);
        e.keys.framesSinceKey = 1;  // the key frame is the first of its run
    } else {
        // Key frames have no such call here because they learn inside the loop; a second one would
        // count the final pass twice.
        UpdateCorrectionFactor(e, RateFrameKind::kInter, history.frameBits);
    }
    history.totalBytes += static_cast<uint64_t>(history.frameBits / 8);

    EncoderFrameDrops& drops = e.drops;
    if (e.buffer.bufferModel != 0) {
        const int64_t bits = history.frameBits;
        const int64_t target = e.rate.frameTarget;
        // The flag acts on a later picture, since this one is already written; EncodeInterFrame
        // consumes it. With a target of 10000 bits, a frame must exceed 40000 to set it.
        if (e.picture.temporalResampling != 0 && e.buffer.bufferLevel < e.buffer.optimalLevel &&
            bits > 4 * target) {
            drops.dropThisFrame = 1;
        }
        // A frame without a target overshot it without measure.
        drops.allowedDrops =
            target > 0
                ? static_cast<int32_t>(std::min<int64_t>(bits / target, drops.maxConsecutiveDrops))
                : drops.maxConsecutiveDrops;
    }
    // averageQuantizer follows the decoder's rule inside CodeFrame.
    UpdateBufferAfterFrame(e);
    // Taken after the buffer update so that the level includes this key frame's cost. The next key
    // frame compares against it to see whether the buffer is rising or falling.
    if (key) e.buffer.bufferAtLastKey = e.buffer.bufferLevel;
    return CompressFrameStatus::kOk;
}

// The first inter frame's budget after setting aside the key frames' share.
int32_t InterFrameBudgetOf(const EncoderRateControl& rate) {
    // Key-frame bits are spread over the spacing to give a rate per second. At 30 frames/s with
    // 200000-bit key frames every 120 frames, the share is 50000; a 500000 target leaves 450000,
    // or 15000 per inter frame. If key frames take the whole rate, the budget is 1. The max calls
    // guard both divisions against zero.
    const int64_t keyShare =
        int64_t{rate.frameRate} * rate.keyFrameBitsCapped / std::max(rate.hostKeySpacing, 1);
    const int64_t left = int64_t{rate.targetBitRate} - keyShare;
    return left > 0 ? ClampBits(left / std::max(rate.frameRate, 1)) : 1;
}

// Opens a stream. Unlike EncodeKeyFrame it seeds the key-frame history and the inter budget, and
// it takes its quantiser from the capped key-frame size instead of from an average of earlier
// frames.
CompressFrameStatus EncodeFirstKeyFrame(Frame& f) {
    EncoderInstance& e = f.e;
    EncoderKeyFramePolicy& keys = e.keys;
    EncoderRateHistory& history = e.history;
    if (keys.autoKeyFrames == 0) keys.maxKeySpacing = e.rate.hostKeySpacing;
    // No key frame has been coded yet, so every slot starts as if key frames of the capped size
    // had come at the longest spacing.
    history.keySizeHistory.fill(e.rate.keyFrameBitsCapped);
    history.keyGapHistory.fill(keys.maxKeySpacing);
    history.keyCount = 1;
    keys.framesSinceKey = 1;
    history.keyBytesTotal = 0;

    const bool resample = (e.picture.spatialResampling != 0 && e.picture.resampleLevel != 0) ||
                          e.picture.forcedRatios.inForce != 0;
    const bool prepared = resample ? SelectResampleRatio(e) : PrepareSourcePicture(e, true);
    if (!prepared) return FreeWorkBuffers(e);
    // Must be set before DecideModes, which asks IsKey whether to decide intra modes only.
    f.codec.header.frameType = 0;
    e.rate.interFrameBudget = InterFrameBudgetOf(e.rate);
    e.drops.consecutiveDrops = e.drops.allowedDrops = 0;
    e.rate.frameTarget = e.rate.keyFrameBitsCapped;
    if (const CompressFrameStatus s = DecideModes(f, true); s != CompressFrameStatus::kOk) return s;
    // A key frame has only an intra figure, so it fills both fields; the next frame's scene-change
    // test then has something to compare with for each.
    e.analysis.interComplexity = e.analysis.intraComplexity =
        static_cast<int32_t>(f.modes.intraComplexity);
    ChooseQuantizer(e, RateFrameKind::kKey, e.rate.frameTarget);
    return FinishFrame(f);
}

// Handles later key frames, whether requested, due by spacing or forced by a scene change.
// EncodeInterFrame may call it after preparing and deciding the same picture as inter, so both
// steps are done afresh here.
CompressFrameStatus EncodeKeyFrame(Frame& f) {
    EncoderInstance& e = f.e;
    EncoderPictureState& picture = e.picture;
    const EncoderBufferModel& buffer = e.buffer;
    e.rate.activeLowerQuantizer = e.rate.worstQuantizer;
    if (buffer.bufferModel != 0 && e.twoPass.pass != static_cast<int32_t>(EncodingPass::kSecond)) {
        const int64_t level = buffer.bufferLevel;
        // The resample level moves at most one step per key frame, and only when the buffer trend
        // agrees. It goes up when the buffer is under the down mark and no fuller than at the last
        // key frame. It comes back down above the up mark if the buffer has not fallen, or
        // outright above 110% of optimal: over 110000 when optimal is 100000.
        if (level < buffer.spatialDownLevel && level <= buffer.bufferAtLastKey) {
            picture.resampleLevel = std::min(picture.resampleLevel + 1, kMaxResampleLevel);
        } else if ((level > int64_t{buffer.optimalLevel} * 110 / 100 ||
                    (level > buffer.spatialUpLevel && level >= buffer.bufferAtLastKey)) &&
                   picture.resampleLevel > 0) {
            picture.resampleLevel -= 1;
        }
    }
    // Ratios are selected again only if the level moved since the last key frame, or if they are
    // forced.
    const bool resample = (picture.spatialResampling != 0 &&
                           picture.resampleLevel != picture.resampleLevelAtLastKey) ||
                          picture.forcedRatios.inForce != 0;
    const bool prepared = resample ? SelectResampleRatio(e) : PrepareSourcePicture(e, true);
    if (!prepared) return FreeWorkBuffers(e);

    e.history.keyCount += 1;
    e.drops.consecutiveDrops = e.drops.allowedDrops = 0;
    f.codec.header.frameType = 0;
    e.rate.frameTarget = e.rate.keyFrameBitsCapped;
    if (const CompressFrameStatus s = DecideModes(f, false); s != CompressFrameStatus::kOk)
        return s;
    e.analysis.interComplexity = e.analysis.intraComplexity =
        static_cast<int32_t>(f.modes.intraComplexity);
    // Each key frame begins its own learning from a neutral factor, since the re-code loop updates
    // it after each pass.
    e.history.keyCorrection = 1.0;

    const bool maxSpacing = e.twoPass.keyDueToMaxSpacing != 0;
    if (e.twoPass.pass == static_cast<int32_t>(EncodingPass::kSecond) && !maxSpacing) {
        const int64_t budget = e.rate.interFrameBudget;
        // The boost counts sixteenths of the inter budget: with the default of 4 and a budget of
        // 16000, the target is 16000 + 4000 = 20000 bits.
        e.rate.frameTarget = ClampBits(budget + ((e.twoPass.keyBoost * budget) >> 4));
        ChooseQuantizer(e, RateFrameKind::kKey, e.rate.frameTarget);
    } else {
        // Without second-pass figures the quantiser comes from the running average. The clamp
        // keeps it inside the boost table. A key frame due only to spacing gets half the boost,
        // rounded down: 9 becomes 4.
        const int32_t average = std::clamp(f.codec.averageQuantizer, 0, 63);
        int32_t boost = kKeyFrameQuantizerBoost[static_cast<size_t>(average)];
        if (maxSpacing) boost /= 2;
        ApplyQuantizer(e, RateFrameKind::kKey, average + boost);
    }
    const CompressFrameStatus s = FinishFrame(f);
    // Stored on success only, so a failed key frame does not hide a level change from the next
    // one's resample test.
    if (s == CompressFrameStatus::kOk) picture.resampleLevelAtLastKey = picture.resampleLevel;
    return s;
}

// |now − before| x 100 / before above the scene-change percentage; a previous frame without
// complexity gives no evidence of a change.
[[nodiscard]] bool ChangedMuch(int32_t now, int32_t before) {
    if (before <= 0) return false;
    // Widened to 64 bits so that neither the difference nor the product overflows. The division
    // truncates: from 1000 to 1409 gives 40, which is not above the limit, while 1410 gives 41 and
    // is.
    const int64_t change = std::abs(int64_t{now} - before) * 100 / before;
    return change > kSceneChangePercent;
}

// Works in two stages: any one condition of the first test rules a change out, then any one sign
// of the second is enough to confirm it.
[[nodiscard]] bool SceneChanged(const EncoderInstance& e, uint32_t macroblocks,
                                uint32_t intraLike) {
    const EncoderFrameAnalysis& a = e.analysis;
    // Two thirds of the picture's macroblocks, and at least 1 for the division. With 1200
    // macroblocks the band is 800, so 400 intra-like ones score 50 against the threshold.
    const uint32_t band = std::max<uint32_t>(2 * macroblocks / 3, 1);
    const int64_t inter = a.interComplexity;
    const int64_t intra = a.intraComplexity;
    if (int64_t{intraLike} * 100 / band <= e.keys.keyChangeThreshold ||
        e.keys.framesSinceKey <= e.keys.minKeySpacing || intra >= 2 * inter ||
        intra >= inter + int64_t{2000} * macroblocks) {
        return false;
    }
    // The last sign needs no jump from the previous frame: intra coding merely has to cost less
    // than 1.2 times inter, so 11900 against 10000 counts.
    return ChangedMuch(a.interComplexity, a.previousInterComplexity) ||
           ChangedMuch(a.intraComplexity, a.previousIntraComplexity) || 5 * intra < 6 * inter;
}

// The order of steps matters. A drop is decided before anything is spent on modes, and before the
// spacing test, so a key frame that falls due waits for a picture that is not dropped. The
// scene-change test needs the mode results and therefore comes last before coding.
CompressFrameStatus EncodeInterFrame(Frame& f) {
    EncoderInstance& e = f.e;
    DecoderInstance& d = f.codec;
    EncoderKeyFramePolicy& keys = e.keys;
    EncoderFrameDrops& drops = e.drops;
    e.twoPass.keyDueToMaxSpacing = 0;
    if (!PrepareSourcePicture(e, false)) return FreeWorkBuffers(e);
    // Clears the previous choice from each block while leaving its other bits, so mode decision
    // starts from a clean field.
    for (int32_t b = 0; b < d.totalBlocks; ++b) d.blockInfo[b] &= ~kBlockInfoChoiceMask;
    d.header.frameType = 1;

    e.rate.frameTarget = e.rate.interFrameBudget;
    AdjustInterFrameTarget(e);

    const EncoderBufferModel& buffer = e.buffer;
    // A buffer holding less than one frame's bits forces a drop however many came before. Between
    // that and temporalDownLevel, drops stop once allowedDrops is reached.
    if (e.picture.temporalResampling != 0 && (buffer.bufferLevel < e.rate.bitsPerFrame ||
                                              (buffer.bufferLevel < buffer.temporalDownLevel &&
                                               drops.consecutiveDrops < drops.allowedDrops))) {
        drops.dropThisFrame = 1;
    }
    if (drops.dropThisFrame != 0) {
        // The buffer is still updated for a drop. The flag is then cleared so that one overshoot
        // costs one picture, and the run length is counted towards the limit.
        UpdateBufferForDroppedFrame(e);
        drops.dropThisFrame = 0;
        drops.consecutiveDrops += 1;
        f.dropped = true;
        return CompressFrameStatus::kOk;
    }

    if (keys.autoKeyFrames != 0 && keys.framesSinceKey >= keys.maxKeySpacing) {
        e.twoPass.keyDueToMaxSpacing = 1;
        return EncodeKeyFrame(f);
    }
    // The host's refresh goes to the first inter frame coded after it.
    if (e.golden.goldenRefreshRequest != 0) {
        e.golden.goldenRefresh = 1;
        e.golden.goldenRefreshRequest = 0;
    }

    const uint32_t macroblocks = Macroblocks(d);
    AnalyseGoldenFrame(e, macroblocks);

    // This frame's mode cost is not known yet, so the figure left in the coder by an earlier
    // decision is used. It is in 1/64 bit: 64000 takes 1000 bits off the target.
    ChooseQuantizer(e, RateFrameKind::kInter,
                    int64_t{e.rate.frameTarget} - static_cast<int64_t>(f.coder.modeBits / 64));
    if (const CompressFrameStatus s = DecideModes(f, false); s != CompressFrameStatus::kOk)
        return s;
    EncoderFrameAnalysis& a = e.analysis;
    a.interComplexity =
        static_cast<int32_t>(std::min<uint32_t>(f.modes.interComplexity, INT32_MAX));
    a.intraComplexity =
        static_cast<int32_t>(std::min<uint32_t>(f.modes.intraComplexity, INT32_MAX));

    // In a second pass the look-ahead has already placed the key frames, so this test is skipped
    // there.
    if (keys.autoKeyFrames != 0 && e.twoPass.pass < static_cast<int32_t>(EncodingPass::kSecond) &&
        SceneChanged(e, macroblocks, f.modes.intraLikeInBand)) {
        return EncodeKeyFrame(f);
    }

    // Reached only by frames that will be coded as inter; drops do not count towards the key-frame
    // spacing.
    keys.framesSinceKey += 1;
    UpdateGoldenUsage(e, f.modes.modeCounts, d.totalBlocks);
    // Chosen again now that the real mode cost is known, leaving the rest of the target for
    // coefficients.
    ChooseQuantizer(e, RateFrameKind::kInter,
                    int64_t{e.rate.frameTarget} - static_cast<int64_t>(f.modes.modeBits / 64));
    drops.consecutiveDrops = 0;
    return FinishFrame(f);
}

// The picture must already be padded to whole macroblocks: a 1920x1080 source needs 1920x1088 luma
// and 960x544 chroma planes. Strides are compared by magnitude, so bottom-up pictures with
// negative strides pass.
[[nodiscard]] bool PictureFits(const EncoderInstance& e, const PictureDescriptor& p) {
    const int32_t width = (e.picture.sourceWidth + 15) / 16 * 16;
    const int32_t height = (e.picture.sourceHeight + 15) / 16 * 16;
    return p.width == width && p.height == height && p.chromaWidth == width / 2 &&
           p.chromaHeight == height / 2 && std::abs(p.stride) >= width &&
           std::abs(p.chromaStride) >= width / 2 && p.y != nullptr && p.u != nullptr &&
           p.v != nullptr;
}

}  // namespace

// Entry point for one picture. Failures found before the routes return their status directly; a
// route's failure also restores the output pointer and skips the history update.
CompressFrameResult CompressFrame(EncoderInstance& e, FrameCoder& coder,
                                  const EncoderRoutineSet& routines,
                                  const PictureDescriptor& picture, std::span<uint8_t> output,
                                  bool keyFlag) {
    const DoublePrecisionGuard precision;
    CompressFrameResult result;
    result.keyFrame = keyFlag;
    // Recorded before the skip test, so a key frame asked for on a skipped picture is kept for the
    // next one encoded.
    if (keyFlag) e.keys.keyFrameRequest = 1;

    EncoderPictureState& pictureState = e.picture;
    if (pictureState.skipCountdown > 0) {
        --pictureState.skipCountdown;
        return result;
    }
    // A pattern of 2 encodes one picture and skips the next two.
    pictureState.skipCountdown = pictureState.skipPattern;

    if (e.reconstruction == nullptr || !e.reconstruction->sizeValid ||
        e.work.source.data() == nullptr || e.work.tokenPartition.data() == nullptr) {
        result.status = CompressFrameStatus::kNotReady;
        return result;
    }
    if (!PictureFits(e, picture)) {
        result.status = CompressFrameStatus::kPictureSize;
        return result;
    }
    DecoderInstance& d = *e.reconstruction;

    const PictureDescriptor& previous = e.current.sourceDescriptor;
    const size_t bytes = static_cast<size_t>(picture.width) * picture.height * 3 / 2;
    // Compared with the last accepted picture, so the descriptor must not be replaced until this
    // test is done.
    if (e.noiseReducer.noiseLevel > 0 &&
        bytes !=
            static_cast<size_t>(previous.width) * static_cast<size_t>(previous.height) * 3 / 2 &&
        !ReallocateNoiseReducer(e.noiseReducer, bytes, routines.encoder)) {
        result.status = FreeWorkBuffers(e);
        return result;
    }

    e.current.sourceDescriptor = picture;
    // A dropped frame leaves this at zero and is therefore charged nothing in the history and the
    // remaining budget.
    e.history.frameBits = 0;
    // Saved because the instance borrows the caller's buffer during the call; both exits after
    // this point put it back.
    uint8_t* const outputBuffer = e.current.outputBuffer;
    e.current.outputBuffer = output.data();
    SetProfileFields(d.header);

    // Defaults for this call. They must precede the look-ahead, which would otherwise have its
    // results overwritten.
    e.twoPass.keyBoost = 4;
    e.golden.goldenRefresh = 0;
    if (e.twoPass.pass == static_cast<int32_t>(EncodingPass::kSecond)) SecondPassLookAhead(e);

    Frame f{e, coder, routines, output, d, false, 0, FrameModeSummary{}};
    EncoderKeyFramePolicy& keys = e.keys;
    CompressFrameStatus status = CompressFrameStatus::kOk;
    if (keys.firstFrameKeyRequest != 0) {
        e.history.interQuantizerAverage = e.rate.worstQuantizer;
        status = EncodeFirstKeyFrame(f);
        // Cleared only on success: after a failure the next call takes the first-frame route
        // again.
        if (status == CompressFrameStatus::kOk)
            keys.firstFrameKeyRequest = keys.keyFrameRequest = 0;
    } else if (keys.keyFrameRequest != 0) {
        // Cleared before encoding, not after, so that a failure inside can raise it again for the
        // next call.
        keys.keyFrameRequest = 0;
        // A requested key frame is not one of the spacing's, even right after one; in a second
        // pass the look-ahead has just said which it is.
        if (e.twoPass.pass != static_cast<int32_t>(EncodingPass::kSecond))
            e.twoPass.keyDueToMaxSpacing = 0;
        status = EncodeKeyFrame(f);
    } else {
        status = EncodeInterFrame(f);
    }
    if (status != CompressFrameStatus::kOk) {
        e.current.outputBuffer = outputBuffer;
        result.status = status;
        return result;
    }

    EncoderRateHistory& history = e.history;
    const bool key = IsKey(f);
    const int32_t q = d.header.quantizerIndex;
    if (!key && e.golden.goldenRefresh == 0) {
        history.interQuantizerCount += 1;
        // Early on, each index is averaged with the worst one to damp the start: with worst 20 and
        // q 41 it adds (20 + 1 + 41) / 2 = 31. After the warm-up q is added as it is.
        history.interQuantizerSum += history.interQuantizerCount <= kInterQuantizerWarmUp
                                         ? (e.rate.worstQuantizer + 1 + q) / 2
                                         : q;
        history.interQuantizerAverage = history.interQuantizerSum / history.interQuantizerCount;
        // Keeps the average within one step above the current index: average 30 and q 25 give 26.
        // The sum is untouched, so the next frame computes from the full history again.
        if (q < history.interQuantizerAverage) history.interQuantizerAverage = q + 1;
    }

    history.lastFrameBits = history.frameBits;
    history.frameCounter += 1;
    EncoderGoldenFrame& golden = e.golden;
    // The refreshing frame counts as the first of its interval: an interval of 10 leaves 9 after
    // it.
    if (golden.goldenRefresh != 0) golden.goldenCountdown = golden.goldenInterval;
    if (golden.goldenCountdown > 0) golden.goldenCountdown -= 1;

    // A dropped picture has no frame type of its own, so the caller's flag stays in the result.
    if (!f.dropped) result.keyFrame = key;
    if (e.twoPass.pass == static_cast<int32_t>(EncodingPass::kFirst)) WriteFirstPassRow(e);
    // The reconstruction dump ("test.raw") is the driver's: it owns the file and the format.
    e.speed.modeDecisionFlag = 0;
    e.current.outputBuffer = outputBuffer;
    e.twoPass.remainingBudget -= history.frameBits;
    // Shifted last, once the scene-change test has used the old values.
    e.analysis.previousInterComplexity = e.analysis.interComplexity;
    e.analysis.previousIntraComplexity = e.analysis.intraComplexity;

    result.bytes = f.dropped ? 0 : f.bytes;
    result.coded = !f.dropped;
    result.quantizerIndex = q;
    return result;
}

}  // namespace kz9
