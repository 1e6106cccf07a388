#include "encoder/encode_frame.h"

#include <algorithm>
#include <cstring>

#include "decoder/mode_decoder.h"
#include "decoder/token_probabilities.h"
#include "encoder/block_info.h"

namespace kz9 {

namespace {

// Score offsets of the search-based decision, in the units of the prediction errors (64 x the
// squared error sum less the squared sum): a vector or a different reference has to save this
// much error to be worth its bits.
constexpr uint32_t kIntraBias = 40000;
constexpr uint32_t kGoldenBias = 8000;
constexpr uint32_t kVectorCostWeight = 64;
// A macroblock whose still prediction is this good is not searched.
constexpr uint32_t kSearchThreshold = 4096;

// The frame-header fields that the profile fixes for every frame.
void SetProfileFields(FrameHeader& h, FrameHeaderFields& fields, uint8_t profile) {
    const bool advanced = profile != 0;
    fields.profile = profile;
    fields.multiPartition = !advanced;
    fields.filterMode = advanced ? 2 : 0;
    fields.varianceThreshold = advanced ? 64 : 0;
    fields.maxVectorCode = advanced ? 4 : 0;
    fields.loopFilterSelector = advanced ? 2 : 0;
    h.profile = profile;
    h.multiPartition = fields.multiPartition ? 1 : 0;
    if (advanced) {
        h.filterMode = fields.filterMode;
        h.varianceThreshold = fields.varianceThreshold;
        h.maxVectorCode = fields.maxVectorCode;
        h.loopFilterSelector = fields.loopFilterSelector;
    }
}

bool FieldCoded(const EncoderRoutines& r, const SourcePicture& source, bool interlaced, int row,
                int column) {
    if (!interlaced) return false;
    const int32_t stride = source.strides[0];
    const uint8_t* luma =
        source.planes[0] + static_cast<ptrdiff_t>(16 * row) * stride + 16 * column;
    return r.fieldActivity(luma, stride) < r.frameActivity(luma, stride);
}

uint32_t IntraError(const EncoderRoutines& r, const SourcePicture& source, int row, int column) {
    const int32_t stride = source.strides[0];
    const uint8_t* luma =
        source.planes[0] + static_cast<ptrdiff_t>(16 * row) * stride + 16 * column;
    uint32_t error = 0;
    for (int b = 0; b < 4; ++b)
        error += r.sourceVariance(
            luma + static_cast<ptrdiff_t>(8 * (b >> 1)) * stride + 8 * (b & 1), stride);
    return error;
}

void StoreChoice(DecoderInstance& codec, int row, int column, CodingMode mode, MotionVector vector,
                 bool fieldCoded) {
    MacroblockCoding coding;
    coding.mode = mode;
    coding.blockModes.fill(mode);
    coding.vectors.fill(vector);
    coding.fieldCoded = fieldCoded;
    WriteMacroblockCoding(codec, row, column, coding);
}

}  // namespace

int32_t FixedFrameQuantizer(const EncoderInstance& encoder) {
    const int32_t q = encoder.rate.fixedQuantizerIndex >= 0 ? encoder.rate.fixedQuantizerIndex
                                                            : encoder.rate.worstQuantizer;
    return std::clamp(q, 0, 63);
}

void DecideKeyFrameModes(DecoderInstance& codec, FrameCoder& coder,
                         const EncoderRoutineSet& routines, const SourcePicture& source) {
    const bool interlaced = codec.header.interlaced != 0;
    uint32_t fields = 0;
    coder.modeStatistics = ModeStatistics{};
    coder.modeBits = 0;
    for (int row = 0; row < coder.macroblockRows; ++row)
        for (int column = 0; column < coder.macroblockColumns; ++column) {
            const auto n = static_cast<size_t>(row * coder.macroblockColumns + column);
            const bool field = FieldCoded(routines.encoder, source, interlaced, row, column);
            fields += field ? 1 : 0;
            coder.fieldCoded[n] = field ? 1 : 0;
            coder.decisions[n] = MacroblockDecision{};
            coder.decisions[n].fieldCoded = field ? 1 : 0;
            StoreChoice(codec, row, column, CodingMode::Intra, {}, field);
        }
    coder.fieldProbability =
        static_cast<uint8_t>(255 - fields * 254 / static_cast<uint32_t>(codec.macroblockCount));
}

void DecideFrameModes(DecoderInstance& codec, FrameCoder& coder, const EncoderRoutineSet& routines,
                      const SourcePicture& source, bool noLastFrameModes) {
    const EncoderRoutines& r = routines.encoder;
    const bool interlaced = codec.header.interlaced != 0;
    coder.modeStatistics = ModeStatistics{};
    coder.modeBits = 0;
    const MotionSearch search =
        PrepareMotionSearch(codec, r, routines.codec.common, coder.searchTables,
                            coder.searchConfiguration, coder.vectorCosts, source, 0);
    const bool searchReady = MotionSearchReady(search);
    CodingMode previous = CodingMode::InterNoVectorLast;
    uint32_t fields = 0;
    for (int row = 0; row < coder.macroblockRows; ++row)
        for (int column = 0; column < coder.macroblockColumns; ++column) {
            const auto n = static_cast<size_t>(row * coder.macroblockColumns + column);
            const bool field = FieldCoded(r, source, interlaced, row, column);
            fields += field ? 1 : 0;
            const MacroblockPlace place{row, column, field};
            const VectorCandidates last =
                SearchVectorCandidates(codec, row, column, kSearchLastFrame);

            CodingMode mode = CodingMode::Intra;
            MotionVector vector{};
            uint32_t best = IntraError(r, source, row, column) + kIntraBias;
            if (searchReady) {
                if (!noLastFrameModes) {
                    const uint32_t still =
                        MacroblockPredictionError(search, ReferenceFrame::kLast, place, {});
                    if (still < best) {
                        best = still;
                        mode = CodingMode::InterNoVectorLast;
                    }
                    if (still > kSearchThreshold) {
                        const MotionVector predictor = NewVectorPredictor(last);
                        const VectorChoice c = SearchMacroblockVector(
                            search, CodingMode::InterNewVectorLast, place, predictor);
                        const uint32_t score =
                            c.error +
                            kVectorCostWeight * VectorCost(coder.vectorCosts, c.vector, predictor);
                        if (score < best && c.vector != MotionVector{}) {
                            best = score;
                            mode = CodingMode::InterNewVectorLast;
                            vector = c.vector;
                        }
                    }
                }
                const uint32_t golden =
                    MacroblockPredictionError(search, ReferenceFrame::kGolden, place, {}) +
                    kGoldenBias;
                if (golden < best) {
                    mode = CodingMode::InterNoVectorGolden;
                    vector = {};
                }
            }
            // A searched vector that the candidates already give costs no vector bits.
            if (mode == CodingMode::InterNewVectorLast && last.nearestIndex != kNoCandidate &&
                vector == last.nearest) {
                mode = CodingMode::InterNearestLast;
            }

            MacroblockDecision& d = coder.decisions[n];
            d = MacroblockDecision{};
            d.mode = mode;
            d.vector = mode == CodingMode::InterNewVectorLast ? vector : MotionVector{};
            d.fieldCoded = field ? 1 : 0;
            coder.fieldCoded[n] = d.fieldCoded;
            StoreChoice(codec, row, column, mode, vector, field);

            // As the writer will store it, for the candidates of the macroblocks that follow.
            const int32_t index = MacroblockIndex(codec, row, column);
            codec.macroblockModes[index] = mode;
            codec.macroblockVectors[index] = vector;

            const auto context = static_cast<size_t>(ModeContextOf(last));
            const auto m = static_cast<size_t>(mode);
            if (mode == previous) {
                ++coder.modeStatistics.repeatCount[context][m];
                coder.modeBits += static_cast<uint32_t>(coder.modeCostTable.sameAsPrevious[m]);
            } else {
                ++coder.modeStatistics.modeCount[context][m];
                coder.modeBits += static_cast<uint32_t>(coder.modeCostTable.general[m]);
            }
            if (mode == CodingMode::InterNewVectorLast) {
                const MotionVector predictor = NewVectorPredictor(last);
                ++coder.modeStatistics.vectorHistogram[0][static_cast<size_t>(
                    vector.x - predictor.x + kMaxVectorDifference)];
                ++coder.modeStatistics.vectorHistogram[1][static_cast<size_t>(
                    vector.y - predictor.y + kMaxVectorDifference)];
                coder.modeBits += VectorCost(coder.vectorCosts, vector, predictor);
            }
            previous = mode;
        }
    const auto pictureMacroblocks =
        static_cast<uint32_t>(coder.macroblockRows * coder.macroblockColumns);
    coder.fieldProbability = static_cast<uint8_t>(255 - fields * 254 / pictureMacroblocks);
}

EncodeFrameResult EncodeFrame(EncoderInstance& encoder, FrameCoder& coder,
                              const EncoderRoutineSet& routines, const PlanarPicture& picture,
                              std::span<uint8_t> output, const RecodeSettings* recode) {
    EncodeFrameResult result;
    if (encoder.reconstruction == nullptr || !encoder.reconstruction->sizeValid ||
        encoder.work.source.data() == nullptr) {
        result.status = EncodeFrameStatus::kNotReady;
        return result;
    }
    DecoderInstance& codec = *encoder.reconstruction;
    const int32_t width = codec.width;
    const int32_t height = codec.height;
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
    uint8_t* u = luma + static_cast<size_t>(width) * static_cast<size_t>(height);
    uint8_t* v = u + static_cast<size_t>(width / 2) * static_cast<size_t>(height / 2);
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
    fields.goldenRefresh = !key && encoder.golden.goldenRefreshRequest != 0;
    inputs.adaptationOff = encoder.speed.adaptationOff != 0;
    const int32_t q = FixedFrameQuantizer(encoder);
    inputs.worstQuantizer = q;
    if (recode != nullptr) {
        inputs.window = recode->window;
        inputs.window.keyFrame = key;
        inputs.window.activeLowerQuantizer = encoder.rate.activeLowerQuantizer;
        inputs.worstQuantizer = encoder.rate.worstQuantizer;
        inputs.activeLowerQuantizer = &encoder.rate.activeLowerQuantizer;
        inputs.rateControl = recode->control;
    }
    ApplyFrameQuantizer(codec, coder, q);

    if (key) {
        ResetTokenModel(codec.tokens, h.interlaced != 0);
        DecideKeyFrameModes(codec, coder, routines, source);
    } else {
        for (int32_t b = 0; b < codec.totalBlocks; ++b) codec.blockInfo[b] &= ~kBlockInfoChoiceMask;
        DecideFrameModes(codec, coder, routines, source, encoder.speed.modeDecisionFlag != 0);
    }

    const CodeFrameResult coded = CodeFrame(codec, coder, routines, inputs, output);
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
