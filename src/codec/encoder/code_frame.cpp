/*
 * Codes one frame from decisions already stored in the coder: it repeats the coding pass until the
 * quantizer settles, writes the bitstream, then turns the reconstruction into the next reference.
 * PrepareFrameCoder must have sized the coder for the codec's current dimensions first, since
 * CodeFrame refuses a mismatch. The quantizer index travels through codec.header.quantizerIndex,
 * which the loop changes and the following pass applies to both the quantiser and the dequantiser.
 * Tokens, statistics and reconstruction are replaced by each pass, so what gets written belongs to
 * the last one. References, the average quantizer and the decision costs move on only after a
 * successful write.
 */
#include "encoder/code_frame.h"

#include <algorithm>
#include <new>
#include <utility>

#include "decoder/dequant.h"
#include "decoder/reconstruct.h"
#include "decoder/token_probabilities.h"
#include "decoder/token_tables.h"
#include "encoder/bit_cost.h"
#include "encoder/encoder_instance.h"
#include "encoder/scan_order_builder.h"
#include "frame/yuv_frame.h"

namespace kz9 {

namespace {

// The re-code loop ends when the index settles; the window narrows with every pass, so this
// only bounds a rate control that keeps choosing outside it.
constexpr int kMaxCodingPasses = 64;

void CopyStatistics(const TokenStatistics& from, FrameTokenStatistics& to) {
    to.dcCounts = from.dcCounts;
    to.dcCountsHuffman = from.dcCountsHuffman;
    to.acCounts = from.acCounts;
    to.acCountsHuffman = from.acCountsHuffman;
    to.zeroRunHistogram = from.zeroRunHistogram;
}

// Derives the prices that mode decision uses from the mode model. It runs once when the buffers
// are built and again after each written frame, so the prices follow the model as the writer left
// it.
void RebuildDecisionCosts(FrameCoder& coder, const ModeState& modes) {
    BuildMotionVectorCostTable(coder.vectorCostTable, modes);
    BuildModeCostTable(coder.modeCostTable, modes);
    // Negative table entries become 0 because the copy is unsigned: -1 would otherwise turn into
    // 4294967295 and price that vector out of reach.
    for (size_t c = 0; c < coder.vectorCosts.size(); ++c)
        for (size_t i = 0; i < coder.vectorCosts[c].size(); ++i)
            coder.vectorCosts[c][i] =
                static_cast<uint32_t>(std::max(coder.vectorCostTable.cost[c][i], 0));
}

}  // namespace

// Sizes the buffers in whole macroblocks: 176 x 144 gives 11 columns, 9 rows and 99 entries in
// decisions and fieldCoded. Returns false for a dimension below 16, an invalid size or a failed
// allocation.
bool PrepareFrameCoder(FrameCoder& coder, const DecoderInstance& codec) {
    const int32_t rows = codec.height / 16;
    const int32_t columns = codec.width / 16;
    if (rows <= 0 || columns <= 0 || !codec.sizeValid) return false;
    // The stride counts as well as the size, since the search tables are built from it. On a match
    // the stored decisions and costs stay untouched; otherwise they start afresh.
    if (rows == coder.macroblockRows && columns == coder.macroblockColumns &&
        coder.searchTables.lumaStride == codec.lastFrame.Stride(0))
        return true;
    const auto macroblocks = static_cast<size_t>(rows) * static_cast<size_t>(columns);
    try {
        coder.tokenStorage.assign(TokenRecordsForMacroblocks(macroblocks), TokenRecord{});
        coder.tokenPartition.assign(MaxCompressedFrameBytes(codec.width, codec.height), 0);
        coder.decisions.assign(macroblocks, MacroblockDecision{});
        coder.fieldCoded.assign(macroblocks, 0);
    } catch (const std::bad_alloc&) {
        // One assignment may have succeeded before another threw, so everything is emptied. Zero
        // dimensions keep the next call from taking the early return and make CodeFrame reject the
        // coder.
        coder.tokenStorage.clear();
        coder.tokenPartition.clear();
        coder.decisions.clear();
        coder.fieldCoded.clear();
        coder.macroblockRows = coder.macroblockColumns = 0;
        return false;
    }
    coder.pass = TokenPass{};
    // The list works on a view of tokenStorage, which assign may have moved, so it has to be
    // pointed there again.
    coder.pass.list.storage = coder.tokenStorage;
    BuildSearchTables(coder.searchTables, coder.searchConfiguration, codec.lastFrame.Stride(0));
    RebuildDecisionCosts(coder, codec.modes);
    coder.macroblockRows = rows;
    coder.macroblockColumns = columns;
    return true;
}

// Brings the header, the dequantiser and the forward tables to one index, clamped to 0..63. If
// they disagreed, the reconstruction would drift from what a decoder makes of the written index.
void ApplyFrameQuantizer(DecoderInstance& codec, FrameCoder& coder, int32_t quantizerIndex) {
    const int32_t q = std::clamp(quantizerIndex, 0, 63);
    codec.header.quantizerIndex = static_cast<uint8_t>(q);
    if (codec.dequant != nullptr) SetQuantizer(*codec.dequant, q);
    if (coder.quantizer.quantizerIndex != q) BuildQuantizerTables(coder.quantizer, q);
}

void RotateReferenceFrames(DecoderInstance& codec, bool replaceGolden) {
    // After the swap lastFrame holds the new reconstruction, and currentFrame the old reference,
    // which the next frame overwrites. The golden copy comes last because it must take the new
    // lastFrame, borders finished.
    std::swap(codec.currentFrame, codec.lastFrame);
    ExtendBorders(codec.lastFrame);
    if (replaceGolden) CopyYuvFrame(codec.goldenFrame, codec.lastFrame);
}

// On failure the status tells why and the references are not rotated, though the header's
// quantizer index and the scan bands may already have changed.
CodeFrameResult CodeFrame(DecoderInstance& codec, FrameCoder& coder,
                          const EncoderRoutineSet& routines, const CodeFrameInputs& inputs,
                          std::span<uint8_t> output) {
    CodeFrameResult result;
    const bool key = inputs.header.frameType == 0;
    const auto macroblocks =
        static_cast<size_t>(coder.macroblockRows) * static_cast<size_t>(coder.macroblockColumns);
    if (coder.macroblockRows != codec.height / 16 || coder.macroblockColumns != codec.width / 16 ||
        coder.decisions.size() != macroblocks || coder.fieldCoded.size() != macroblocks) {
        result.status = WriteFrameStatus::kBadDecisions;
        return result;
    }

    FrameBitWindow window = ComputeFrameBitWindow(inputs.window);
    int32_t ownLowerQuantizer = inputs.window.activeLowerQuantizer;
    // JudgeFramePass may lower this bound. With a caller's pointer the change outlasts the frame;
    // without one it lands in a local and lasts for this call's passes.
    int32_t& activeLower =
        inputs.activeLowerQuantizer != nullptr ? *inputs.activeLowerQuantizer : ownLowerQuantizer;
    const int32_t target = inputs.window.targetBits;
    const uint32_t modeBits = coder.modeBits >> 6;
    uint32_t bits = 0;
    bool estimated = false;

    ScanTable bands = codec.tokens.scanBands;
    if (inputs.scanBands != nullptr) {
        bands = *inputs.scanBands;
        codec.tokens.scanBands = bands;
        RebuildScanOrder(codec.tokens);
    }
    // One complete pass at the index now in the header. The quantizer is applied before the
    // frame's coding state is prepared, as that state carries the DC factors. False means that the
    // frames cannot be reconstructed or the token list overflowed.
    const auto codePass = [&] {
        const int32_t index = codec.header.quantizerIndex;
        ApplyFrameQuantizer(codec, coder, index);
        BeginFrameReconstruction(codec);
        const BlockCodingFrame f = PrepareBlockCoding(
            codec, routines.encoder, routines.codec.common, coder.quantizer, inputs.source);
        if (!BlockCodingReady(f)) return false;
        const uint32_t cycles =
            CodeMacroblocks(f, codec, coder.pass, key, coder.fieldCoded, coder.cycles);
        // Smoothing happens per pass, not per frame: with 800 before and a pass of 1200
        // microseconds it becomes (5600 + 1200) >> 3 = 850, and a re-coded frame moves it again.
        coder.smoothedCodingTime =
            SmoothCodingTime(coder.smoothedCodingTime, cycles, codec.cyclesPerMicrosecond);
        ++result.passes;
        return coder.pass.list.overflow == 0;
    };

    for (int pass = 0; pass < kMaxCodingPasses; ++pass) {
        // Kept so that the choice made after the pass can be compared with the index that produced
        // these bits.
        const int32_t index = codec.header.quantizerIndex;
        if (!codePass()) {
            result.status = WriteFrameStatus::kBadDecisions;
            return result;
        }
        if (inputs.singlePass) break;
        bits = EstimateFrameBits(coder.pass.statistics, kBitCost, coder.tokenCosts) + modeBits;
        estimated = true;
        // A fixed quantizer still judges the pass: a large overshoot lowers the lower bound.
        const RecodeDecision decision =
            JudgeFramePass(window, bits, index, activeLower, inputs.worstQuantizer);
        if (inputs.rateControl.chooseQuantizer == nullptr) break;
        if (decision.verdict == FrameBitsVerdict::kAccept) break;
        // An oversized key frame is steered to the top of the window instead of the target, so it
        // gives up no more quality than fitting requires.
        const int64_t passTarget =
            decision.verdict == FrameBitsVerdict::kTooManyBits && key ? window.maxBits : target;
        const int32_t chosen =
            inputs.rateControl.chooseQuantizer(inputs.rateControl.context, bits, passTarget);
        // The held value may differ from the rate control's choice. In that case applyQuantizer is
        // told of it, and the index it returns is the one used.
        int32_t next = HoldRecodeQuantizer(decision, window, chosen);
        if (next != chosen && inputs.rateControl.applyQuantizer != nullptr)
            next = inputs.rateControl.applyQuantizer(inputs.rateControl.context, next);
        if (next == index) break;
        codec.header.quantizerIndex = static_cast<uint8_t>(std::clamp(next, 0, 63));
    }

    // The settled frame once more with a scan fitted to its own coefficients.
    if (inputs.adaptiveRescan && !inputs.singlePass) {
        // The statistics must be read before codePass, which starts them over. The quantizer stays
        // as settled and the bits are not estimated again, so estimatedBits describes the pass
        // before this one.
        BuildAdaptiveScanOrder(coder.pass.statistics.positionStatistics, bands);
        codec.tokens.scanBands = bands;
        RebuildScanOrder(codec.tokens);
        if (!codePass()) {
            result.status = WriteFrameStatus::kBadDecisions;
            return result;
        }
    }

    // Without an estimate (a realtime single pass) the previous frame's choice stands.
    if (estimated) coder.huffmanTokens = ChooseHuffmanTokens(inputs.header.profile, bits);
    result.estimatedBits = bits;
    result.quantizerIndex = codec.header.quantizerIndex;

    FrameDecisions frame;
    frame.header = inputs.header;
    frame.header.quantizerAcStep = kAcStep[codec.header.quantizerIndex];
    // Huffman tokens are limited to profile 0 here, while coder.huffmanTokens keeps its value for
    // later frames.
    frame.header.huffmanTokens = inputs.header.profile == 0 && coder.huffmanTokens;
    frame.macroblocks = coder.decisions;
    // Covers just the records the last pass filled, not the whole storage.
    frame.tokens = std::span<const TokenRecord>(coder.tokenStorage.data(), coder.pass.list.count);
    frame.modeStatistics = key ? nullptr : &coder.modeStatistics;
    CopyStatistics(coder.pass.statistics, coder.tokenStatistics);
    frame.tokenStatistics = &coder.tokenStatistics;
    frame.fieldProbability = coder.fieldProbability;
    frame.adaptationOff = inputs.adaptationOff;
    // A scan update only where the bands differ from those a decoder holds when it reaches the
    // update: a key frame's defaults, else the last frame's.
    const ScanTable& held = !key                       ? coder.writer.decoderScanBands
                            : inputs.header.interlaced ? kInterlacedScanBands
                                                       : kProgressiveScanBands;
    const bool rescanned = inputs.scanBands != nullptr || inputs.adaptiveRescan;
    // Entry 0 is left out of the comparison, so bands that differ there alone cause no update.
    if (rescanned && !std::equal(bands.begin() + 1, bands.end(), held.begin() + 1))
        frame.adaptiveScanBands = &bands;
    // Stays true until a write succeeds, so a failed first frame is followed by another first
    // frame.
    frame.firstFrame = !coder.framesWritten;
    codec.header.huffmanTokens = frame.header.huffmanTokens ? 1 : 0;
    codec.header.multiPartition = frame.header.twoPartitions() ? 1 : 0;
    codec.header.goldenRefresh = frame.header.goldenRefresh ? 1 : 0;

    EncoderModel model;
    model.modes = &codec.modes;
    model.tokens = &codec.tokens;
    model.grid = GridOf(codec);
    coder.writer.cycles = coder.cycles;
    coder.writer.cyclesPerMicrosecond = codec.cyclesPerMicrosecond;
    const WriteFrameResult written = WriteFrame(coder.firstPartition, coder.writer, model, frame,
                                                output, coder.tokenPartition, inputs.warnings);
    result.status = written.status;
    if (written.status != WriteFrameStatus::kOk) return result;
    result.bytes = written.bytes;
    coder.framesWritten = true;

    RotateReferenceFrames(codec, key || frame.header.goldenRefresh);
    if (codec.routines != nullptr) codec.routines->common.clearProcessorState();
    // A key frame restarts the average; other frames count for a quarter, rounded: 20 before and
    // 31 now give (60 + 31 + 2) >> 2 = 23.
    codec.averageQuantizer =
        key ? codec.header.quantizerIndex
            : (3 * codec.averageQuantizer + codec.header.quantizerIndex + 2) >> 2;
    RebuildDecisionCosts(coder, codec.modes);
    return result;
}

}  // namespace kz9
