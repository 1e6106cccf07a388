/*
 * Builds a complete frame in the output buffer and keeps the encoder's models equal to what a
 * decoder holds after reading it. WriteFrame snapshots the models, writes the header, codes the
 * probability updates, and then sends each macroblock's mode and tokens through the updated
 * models. With two partitions the tokens gather in the scratch buffer, because their place is
 * known only once the first partition has ended. The partition offset is then added to the raw
 * header and the tokens are copied behind the first partition. A failure after the snapshot goes
 * through Fail, which puts the models back.
 */
#include "encoder/frame_writer.h"

#include <algorithm>
#include <cstring>

#include "decoder/dequant.h"
#include "decoder/huffman_tables.h"
#include "decoder/mode_decoder.h"
#include "decoder/token_probabilities.h"
#include "dsp/processor.h"
#include "encoder/header_bit_writer.h"
#include "encoder/token_writer.h"

namespace kz9 {
namespace {

// The offset is written as a 16-bit field, so a token partition can start at byte 65535 at the
// latest.
constexpr uint32_t kMaxPartitionOffset = 0xFFFF;

const ModeStatistics kNoModeStatistics{};
const FrameTokenStatistics kNoTokenStatistics{};

// What the frame's updates change, so that a frame that cannot be written leaves the encoder's
// models as a decoder still holds them.
struct ModelSnapshot {
    ModeState modes;
    std::array<TokenProbs, kPlaneTypeCount> dcProbs;
    std::array<std::array<std::array<uint8_t, kDcContextNodeCount>, kDcContextCount>,
               kPlaneTypeCount>
        dcContextProbs;
    std::array<std::array<std::array<TokenProbs, kAcBandCount>, kPreviousClassCount>,
               kPlaneTypeCount>
        acProbs;
    std::array<RunProbs, kRunSetCount> runProbs;
    ScanTable scanBands;
    ScanTable scanOrder;
    ScanTable maxPosition;
    VectorProbabilityProposals vectorProposals;
    SavedTokenProbabilities savedTokenProbabilities;
    // Held apart from scanBands because the two may differ on entry: the model's own bands can
    // already be set for another scan.
    ScanTable decoderScanBands;

    ModelSnapshot(const EncoderModel& m, const FrameWriterState& s)
        : modes(*m.modes),
          dcProbs(m.tokens->dcProbs),
          dcContextProbs(m.tokens->dcContextProbs),
          acProbs(m.tokens->acProbs),
          runProbs(m.tokens->runProbs),
          scanBands(m.tokens->scanBands),
          scanOrder(m.tokens->scanOrder),
          maxPosition(m.tokens->maxPosition),
          vectorProposals(s.vectorProposals),
          savedTokenProbabilities(s.savedTokenProbabilities),
          decoderScanBands(s.decoderScanBands) {}

    // Writes through the pointers in m, so the const model is still changed. The grid is not
    // covered, and secondPartition needs no saving because it is started anew for each frame that
    // uses it.
    void Restore(const EncoderModel& m, FrameWriterState& s) const {
        *m.modes = modes;
        TokenState& t = *m.tokens;
        t.dcProbs = dcProbs;
        t.dcContextProbs = dcContextProbs;
        t.acProbs = acProbs;
        t.runProbs = runProbs;
        t.scanBands = scanBands;
        t.scanOrder = scanOrder;
        t.maxPosition = maxPosition;
        s.vectorProposals = vectorProposals;
        s.savedTokenProbabilities = savedTokenProbabilities;
        s.decoderScanBands = decoderScanBands;
    }
};

// The sizes must match exactly, border included: the macroblock index is computed from
// grid.columns, so another width would address the wrong entries.
[[nodiscard]] bool GridFits(const MacroblockGrid& g, int rows, int cols) {
    return g.modes != nullptr && g.vectors != nullptr &&
           g.columns == cols + 2 * kMacroblockGridBorder &&
           g.rows == rows + 2 * kMacroblockGridBorder;
}

// Field flags, modes and vectors into the first partition and tokens into their partition,
// macroblock by macroblock.
[[nodiscard]] WriteFrameStatus WriteMacroblockData(BoolEncoder& first, TokenPartition& tokens,
                                                   const EncoderModel& model,
                                                   const FrameDecisions& frame) {
    const FrameHeaderFields& h = frame.header;
    const bool key = h.frameType == 0;
    const int rows = h.codedRows;
    const int cols = h.codedCols;
    MacroblockGrid grid = model.grid;
    // The loops below index both arrays without further checks, so their sizes are settled here.
    if (frame.macroblocks.size() != static_cast<size_t>(rows) * static_cast<size_t>(cols) ||
        !GridFits(grid, rows, cols)) {
        return WriteFrameStatus::kBadDecisions;
    }
    if (key) {
        // As a decoder's key frame: the whole grid, border included, becomes intra.
        std::fill_n(grid.modes, static_cast<size_t>(grid.rows) * static_cast<size_t>(grid.columns),
                    CodingMode::Intra);
    }
    // Sent once, ahead of the first macroblock, because the probability of each field flag is
    // derived from it.
    if (h.interlaced) EncodeLiteral(first, frame.fieldProbability, 8);
    // Position in the frame's token list, carried from one macroblock to the next.
    size_t next = 0;
    for (int row = 0; row < rows; ++row) {
        // The left neighbour's flag is context for the next one; each row starts with none.
        bool leftFieldCoded = false;
        for (int column = 0; column < cols; ++column) {
            const MacroblockDecision& d =
                frame.macroblocks[static_cast<size_t>(row) * static_cast<size_t>(cols) +
                                  static_cast<size_t>(column)];
            if (h.interlaced) {
                const bool fieldCoded = d.fieldCoded != 0;
                EncodeBool(first, fieldCoded ? 1 : 0,
                           FieldFlagProbability(frame.fieldProbability, column, leftFieldCoded));
                leftFieldCoded = fieldCoded;
            }
            // A key frame codes no modes, since all are intra. Its vectors are cleared so that
            // none from an earlier frame stays in the grid.
            if (key) {
                const int32_t index =
                    (row + kMacroblockGridBorder) * grid.columns + column + kMacroblockGridBorder;
                grid.vectors[index] = MotionVector{};
            } else if (WriteMacroblockMode(first, *model.modes, grid, row, column, d) !=
                       MacroblockWriteStatus::kOk) {
                return WriteFrameStatus::kBadDecisions;
            }
            if (WriteMacroblockTokens(tokens, *model.tokens, frame.tokens, next) !=
                TokenWriteStatus::kOk) {
                return WriteFrameStatus::kBadDecisions;
            }
        }
    }
    // Every record must belong to a block.
    return next == frame.tokens.size() ? WriteFrameStatus::kOk : WriteFrameStatus::kBadDecisions;
}

// Undoes the model changes and reports no size, but keeps the quantizer fields of the partial
// result, so a caller still learns that the step was invalid.
WriteFrameResult Fail(WriteFrameStatus status, const ModelSnapshot& snapshot,
                      const EncoderModel& model, FrameWriterState& state,
                      const WriteFrameResult& partial) {
    snapshot.Restore(model, state);
    WriteFrameResult r = partial;
    r.status = status;
    r.bytes = 0;
    r.frameBits = 0;
    return r;
}

}  // namespace

// Searches upwards from index 0, so the first of several equal steps is returned.
int QuantizerIndexOfStep(int acStep) {
    for (int i = 0; i < kQuantizerIndexCount; ++i) {
        if (kAcStep[static_cast<size_t>(i)] == acStep) return i;
    }
    return -1;
}

// Multiplies before dividing to keep precision, then drops any partial macroblock. A height of 480
// with a ratio of 5/4 becomes 600, and 600 >> 4 gives 37 rows.
DisplaySize KeyFrameDisplaySize(const DisplaySizeInputs& in) {
    uint32_t width = in.sourceWidth;
    uint32_t height = in.sourceHeight;
    // A picture coded smaller than shown by the settings' own ratios announces the size it is
    // shown at.
    if ((in.horizontalNumerator > 1 || in.verticalNumerator > 1) && !in.spatialResampling &&
        !in.forcedRatios) {
        width = width * in.horizontalNumerator / std::max(in.horizontalDenominator, 1u);
        height = height * in.verticalNumerator / std::max(in.verticalDenominator, 1u);
    }
    return {static_cast<uint8_t>(height >> 4), static_cast<uint8_t>(width >> 4)};
}

// The raw part is 8 bits for an inter frame and 16 for a key frame, which WriteFrame relies on
// when it reserves the header bytes. The order of the writes is the syntax itself, so fields
// cannot be moved or skipped on their own.
int WriteFrameHeader(HeaderBitWriter& raw, BoolEncoder& first, const FrameHeaderFields& f,
                     const EncoderWarningSink* warnings) {
    int quantizerIndex = QuantizerIndexOfStep(f.quantizerAcStep);
    if (quantizerIndex < 0) {
        if (warnings != nullptr && warnings->show != nullptr) {
            warnings->show(warnings->context, kInvalidQuantizerMultiplierMessage);
        }
        quantizerIndex = kFallbackQuantizerIndex;
    }
    const bool key = f.frameType == 0;
    WriteHeaderBits(raw, key ? 0 : 1, 1);
    WriteHeaderBits(raw, static_cast<uint32_t>(quantizerIndex), 6);
    WriteHeaderBits(raw, f.twoPartitions() ? 1 : 0, 1);
    const bool advanced = f.profile != 0;
    if (key) {
        WriteHeaderBits(raw, f.version & 0x1Fu, 5);
        WriteHeaderBits(raw, f.profile & 3u, 2);
        WriteHeaderBits(raw, f.interlaced ? 1 : 0, 1);
        EncodeLiteral(first, f.codedRows, 8);
        EncodeLiteral(first, f.codedCols, 8);
        EncodeLiteral(first, f.displayRows, 8);
        EncodeLiteral(first, f.displayCols, 8);
        EncodeLiteral(first, f.scalingMode & 3u, 2);
        if (advanced) {
            // Mode 2 sends a 1 followed by its two parameters. The other modes send a 0 and then
            // one flag that tells mode 1 from the rest.
            if (f.filterMode == 2) {
                EncodeBool(first, 1, 128);
                // The threshold travels in units of 32: the default 64 is sent as 2, and the
                // remainder of a value that is not a multiple of 32 is lost.
                EncodeLiteral(first, static_cast<uint32_t>(f.varianceThreshold >> 5) & 0x1Fu, 5);
                EncodeLiteral(first, static_cast<uint32_t>(f.maxVectorCode) & 7u, 3);
            } else {
                EncodeBool(first, 0, 128);
                EncodeBool(first, f.filterMode == 1 ? 1 : 0, 128);
            }
        }
    } else {
        EncodeBool(first, f.goldenRefresh ? 1 : 0, 128);
        if (advanced) {
            // Selector 0 is sent as the single flag 0, selector 2 as 1 then 0, and selector 3 as 1
            // then 1.
            if (f.loopFilterSelector == 0) {
                EncodeBool(first, 0, 128);
            } else {
                EncodeBool(first, 1, 128);
                EncodeBool(first, f.loopFilterSelector == 2 ? 0 : 1, 128);
            }
        }
    }
    EncodeBool(first, f.huffmanTokens ? 1 : 0, 128);
    return quantizerIndex;
}

WriteFrameResult WriteFrame(BoolEncoder& first, FrameWriterState& state, const EncoderModel& model,
                            const FrameDecisions& frame, std::span<uint8_t> output,
                            std::span<uint8_t> scratch, const EncoderWarningSink* warnings) {
    const uint32_t startCycles = ReadCycles(state.cycles);
    WriteFrameResult result;
    const FrameHeaderFields& h = frame.header;
    const bool key = h.frameType == 0;
    const bool twoPartitions = h.twoPartitions();
    const bool huffman = h.huffmanTokens;
    // Must come before the snapshot, which dereferences both pointers.
    if (model.modes == nullptr || model.tokens == nullptr) {
        result.status = WriteFrameStatus::kBadDecisions;
        return result;
    }
    // Taken before the first change to the models, so that each later exit can restore them.
    const ModelSnapshot snapshot(model, state);
    // Huffman tokens are read from the second partition only.
    if (huffman && !twoPartitions)
        return Fail(WriteFrameStatus::kBadDecisions, snapshot, model, state, result);

    // One raw byte for an inter frame or two for a key frame, plus two for the offset when there
    // is a second partition: a key frame with two partitions starts its first partition at byte 4.
    const size_t firstStart = (key ? 2u : 1u) + (twoPartitions ? 2u : 0u);
    // The subspans below require at least this many bytes.
    if (output.size() < firstStart)
        return Fail(WriteFrameStatus::kOutputFull, snapshot, model, state, result);
    HeaderBitWriter raw;
    StartHeaderBitWriter(raw, output.first(firstStart));
    StartBoolEncoder(first, output.subspan(firstStart));
    HeaderBitWriter huffmanTokens;
    BoolEncoder& second = state.secondPartition;
    TokenPartition tokens;
    // With one partition the tokens share the first encoder, so each macroblock's tokens directly
    // follow its mode.
    if (!twoPartitions) {
        tokens.boolCoded = &first;
    } else if (huffman) {
        StartHeaderBitWriter(huffmanTokens, scratch);
        tokens.huffmanCoded = &huffmanTokens;
    } else {
        StartBoolEncoder(second, scratch);
        tokens.boolCoded = &second;
    }
    first.costOnly = 0;

    result.quantizerIndex = WriteFrameHeader(raw, first, h, warnings);
    // Looked up again because the returned index cannot tell: the fallback index is also a valid
    // one.
    result.invalidQuantizer = QuantizerIndexOfStep(h.quantizerAcStep) < 0;

    // A key frame starts from the default mode model and sends no mode or vector updates; an inter
    // frame codes its changes against the previous model.
    if (key) {
        ResetModeModel(*model.modes);
    } else {
        const ModeStatistics& modeStatistics =
            frame.modeStatistics != nullptr ? *frame.modeStatistics : kNoModeStatistics;
        WriteModeProbabilityUpdates(first, *model.modes, modeStatistics, frame.adaptationOff);
        WriteMotionVectorProbabilityUpdates(first, *model.modes, state.vectorProposals,
                                            modeStatistics, frame.adaptationOff);
    }

    const FrameTokenStatistics& counts =
        frame.tokenStatistics != nullptr ? *frame.tokenStatistics : kNoTokenStatistics;
    // A copy: the bands may be the model's own, which are reset below.
    ScanTable adaptiveBands{};
    TokenUpdateFrame update;
    update.keyFrame = key;
    update.firstFrame = frame.firstFrame;
    update.adaptationOff = frame.adaptationOff;
    update.interlaced = h.interlaced;
    if (frame.adaptiveScanBands != nullptr) {
        adaptiveBands = *frame.adaptiveScanBands;
        update.adaptiveScanBands = &adaptiveBands;
    }
    // The scan updates are coded against the scan the decoder holds.
    if (!key) {
        model.tokens->scanBands = state.decoderScanBands;
        RebuildScanOrder(*model.tokens);
    }
    // The two token coders count tokens separately, so the statistics must match the coder used
    // for this frame.
    WriteTokenProbabilityUpdates(first, *model.tokens,
                                 huffman ? counts.dcCountsHuffman : counts.dcCounts,
                                 huffman ? counts.acCountsHuffman : counts.acCounts,
                                 counts.zeroRunHistogram, update, state.savedTokenProbabilities);
    // The starting point for the next inter frame's scan updates.
    state.decoderScanBands = model.tokens->scanBands;
    // Built from the probabilities just updated, so it has to follow the updates and precede the
    // first token.
    if (huffman) BuildHuffmanTables(*model.tokens);

    const WriteFrameStatus data = WriteMacroblockData(first, tokens, model, frame);
    if (data != WriteFrameStatus::kOk) return Fail(data, snapshot, model, state, result);

    // Stopping the encoder completes its output, so position and overflow are read only
    // afterwards.
    StopBoolEncoder(first);
    if (first.overflow != 0)
        return Fail(WriteFrameStatus::kOutputFull, snapshot, model, state, result);
    size_t bytes = firstStart + first.position;
    if (twoPartitions) {
        uint32_t secondLength = 0;
        if (huffman) {
            FlushHeaderBitWriter(huffmanTokens);
            if (huffmanTokens.overflow != 0)
                return Fail(WriteFrameStatus::kOutputFull, snapshot, model, state, result);
            secondLength = huffmanTokens.bytesWritten;
        } else {
            StopBoolEncoder(second);
            if (second.overflow != 0)
                return Fail(WriteFrameStatus::kOutputFull, snapshot, model, state, result);
            secondLength = second.position;
        }
        const size_t offset = bytes;
        // The offset counts from the start of the frame, header included. 65535 still passes;
        // 65536 does not.
        if (offset > kMaxPartitionOffset) {
            return Fail(WriteFrameStatus::kPartitionOffsetTooLarge, snapshot, model, state, result);
        }
        // Compared by subtraction, which needs offset to be within the output; the overflow check
        // on the first partition comes first for that reason.
        if (output.size() - offset < secondLength)
            return Fail(WriteFrameStatus::kOutputFull, snapshot, model, state, result);
        // Completes the raw header at 24 or 32 bits. The earlier fields are still waiting in the
        // accumulator, so the offset simply follows them.
        WriteHeaderBits(raw, static_cast<uint32_t>(offset), 16);
        if (secondLength != 0) std::memcpy(output.data() + offset, scratch.data(), secondLength);
        bytes = offset + secondLength;
    }
    // Only now do the raw header bytes reach the start of the output.
    FlushHeaderBitWriter(raw);

    result.bytes = static_cast<uint32_t>(bytes);
    result.frameBits = static_cast<uint32_t>(8 * bytes);

    // Unsigned subtraction stays correct when the counter wraps once between the two readings.
    const uint32_t elapsed = ReadCycles(state.cycles) - startCycles;
    const uint32_t t = state.cyclesPerMicrosecond != 0 ? elapsed / state.cyclesPerMicrosecond : 0;
    // A running mean that gives the new time a weight of one eighth: 800 followed by 1600 gives
    // (5600 + 1600) >> 3 = 900. A stored 0 means no history, so the first time is taken whole.
    // Failed frames return earlier and do not count.
    state.smoothedPackingTime =
        state.smoothedPackingTime == 0 ? t : (7 * state.smoothedPackingTime + t) >> 3;
    return result;
}

}  // namespace kz9
