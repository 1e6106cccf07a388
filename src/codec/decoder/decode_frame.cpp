#include "decoder/decode_frame.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <span>
#include <utility>

#include "decoder/decoder_instance.h"
#include "decoder/frame_header.h"
#include "decoder/huffman_tables.h"
#include "decoder/mode_decoder.h"
#include "decoder/motion_vector_decoder.h"
#include "decoder/reconstruct.h"
#include "decoder/reference_prefetch.h"
#include "decoder/row_threads.h"
#include "decoder/token_decoder.h"
#include "decoder/token_probabilities.h"
#include "dsp/processor.h"

namespace kz9 {

namespace {

// Shared by all instances; it only numbers the lines of the statistics file.
std::atomic<uint32_t> frameCounter{0};

size_t BytesFrom(size_t frameSize, size_t offset) {
    return offset < frameSize ? frameSize - offset : 0;
}

// Whether a bool-coded partition of `length` bytes can have had its reader look past its end:
// each decision compares the eight bits that follow those already used. A well-formed
// partition ends with at least one of its bits to spare (the encoder's four stop bytes).
bool BoolPartitionRanOut(const BoolDecoder& d, size_t length) {
    const int64_t used = 8 * int64_t{d.position} - d.count - 24;
    return used + 8 > 8 * static_cast<int64_t>(length);
}

// Huffman codes are consumed exactly; only bits past the end are a shortage.
bool HuffmanPartitionRanOut(const HuffmanBitReader& r) {
    return HuffmanBitPosition(r) > 8 * uint64_t{r.size};
}

// What DecodeMacroblocks left done of the frame's rotation.
struct MacroblocksDone {
    bool bordersExtended = false;  // of the current frame
    bool goldenCopied = false;     // the current frame into the golden one, when it refreshes
};

bool RefreshesGolden(const FrameHeader& h) {
    return h.frameType == 0 || h.goldenRefresh != 0;
}

MacroblocksDone DecodeMacroblocks(DecoderInstance& d, const TokenSource& source) {
    const FrameHeader& h = d.header;
    const bool keyFrame = h.frameType == 0;
    const bool interlaced = h.interlaced != 0;
    const int rows = d.height / 16;
    const int columns = d.width / 16;
    std::span<int16_t, kBlocksPerMacroblock * kCoefficientsPerBlock> coefficients(
        &d.coefficients[0][0], kBlocksPerMacroblock * kCoefficientsPerBlock);
    std::array<uint8_t, kBlocksPerMacroblock> maxPositions{};
    // Both coders stay in registers for the whole frame; with one partition the modes and the
    // tokens share the first.
    const bool tokensInFirst = !source.huffman && source.boolDecoder == &d.firstPartition;
    BoolWindow first = LoadBoolWindow(d.firstPartition);
    BoolWindow second{};
    if (!source.huffman && !tokensInFirst) second = LoadBoolWindow(*source.boolDecoder);
    BoolWindow& tokenWindow = tokensInFirst ? first : second;
    const bool golden = RefreshesGolden(h);
    if (d.rowThreads != nullptr &&
        DecodeMacroblocksOnRows(d, source, first, tokenWindow, golden ? &d.goldenFrame : nullptr)) {
        StoreBoolWindow(first, d.firstPartition);
        if (!source.huffman && !tokensInFirst) StoreBoolWindow(second, *source.boolDecoder);
        return {true, golden};
    }
    const FrameReconstruction reconstruction = PrepareFrameReconstruction(d);
    for (int row = 0; row < rows; ++row) {
        ResetRowTokenContexts(d.tokens);
        for (int column = 0; column < columns; ++column) {
            if (!keyFrame && column + kPrefetchDistance < columns)
                PrefetchReference(reconstruction, row, column + kPrefetchDistance);
            if (interlaced) {
                DecodeFieldFlag(d, first, column);
            } else {
                d.fieldCoded = 0;
            }
            if (keyFrame) {
                SetKeyFrameMacroblockMode(d, row, column);
            } else {
                DecodeMacroblockMode(d, first, row, column);
            }
            const int referenceKind = ReferenceKindOf(d.macroblockMode);
            if (source.huffman) {
                DecodeMacroblockTokens(d.tokens, source, coefficients, column, referenceKind,
                                       maxPositions);
            } else {
                DecodeMacroblockTokens(d.tokens, tokenWindow, coefficients, column, referenceKind,
                                       maxPositions);
            }
            // Vectors are not bounded by the syntax; reconstruction moves any vector whose
            // block and filter taps would reach past the 48-pixel border back to the border
            // (whole pixels), so every prediction reads inside the reference frame. It leaves
            // the coefficient buffer zeroed for the next macroblock.
            ReconstructMacroblock(reconstruction, d, row, column, maxPositions);
        }
    }
    StoreBoolWindow(first, d.firstPartition);
    if (!source.huffman && !tokensInFirst) StoreBoolWindow(second, *source.boolDecoder);
    return {};
}

void RotateFrames(DecoderInstance& d, MacroblocksDone done) {
    std::swap(d.currentFrame, d.lastFrame);
    if (!done.bordersExtended) ExtendBorders(d.lastFrame);
    if (RefreshesGolden(d.header) && !done.goldenCopied) CopyYuvFrame(d.goldenFrame, d.lastFrame);
}

// Why a key frame's resize failed, from the size it announced: whatever the size checks pass
// failed for want of memory.
DecodeStatus ResizeRefusal(const DecoderInstance& d) {
    switch (CheckDecoderSize(d)) {
        case ResizeStatus::kInvalidSize:
            return DecodeStatus::kRefusedPictureSize;
        case ResizeStatus::kBeyondCap:
            return DecodeStatus::kRefusedPictureTooLarge;
        case ResizeStatus::kOk:
        case ResizeStatus::kOutOfMemory:
            break;
    }
    return DecodeStatus::kRefusedOutOfMemory;
}

DecodeStatus DecodeFrameUnchecked(DecoderInstance& d, const uint8_t* data, size_t frameSize,
                                  const DecodeDiagnostics* diagnostics) {
    const uint32_t start = ReadCycleCounter();
    FrameHeader& h = d.header;
    h.frameSize = frameSize > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(frameSize);

    if (ParseFrameHeader(d, data, frameSize) != HeaderStatus::kOk) {
        return DecodeStatus::kRefusedVersion;
    }
    // After a failed resize nothing can be decoded until a key frame resizes successfully;
    // a key frame still without buffers failed its own resize just now.
    if (!d.sizeValid) {
        return h.frameType == 0 ? ResizeRefusal(d) : DecodeStatus::kRefusedAwaitingKeyFrame;
    }
    // Huffman tokens need the second partition's reader; the encoder never writes such a
    // frame with one partition, so it is refused rather than guessed at.
    if (h.huffmanTokens != 0 && !h.twoPartitions()) {
        return DecodeStatus::kRefusedHuffmanWithoutPartition;
    }

    const bool keyFrame = h.frameType == 0;
    TokenSource source{&d.firstPartition, false};
    if (h.twoPartitions()) {
        const size_t offset = h.tokenPartitionOffset;
        const uint8_t* partition = data + (offset < frameSize ? offset : frameSize);
        if (h.huffmanTokens != 0) {
            StartHuffmanBitReader(d.tokens.huffmanReader, partition, BytesFrom(frameSize, offset));
            source = TokenSource{nullptr, true};
        } else {
            StartBoolDecoder(d.secondPartition, partition, BytesFrom(frameSize, offset));
            source = TokenSource{&d.secondPartition, false};
        }
    }

    if (keyFrame) {
        ResetModeModel(d);
        ResetTokenModel(d.tokens, h.interlaced != 0);
    } else {
        ReadModeProbabilityUpdates(d);
        ReadVectorProbabilityUpdates(d);
    }
    ReadTokenProbabilityUpdates(d.tokens, d.firstPartition, keyFrame);
    if (h.huffmanTokens != 0) BuildHuffmanTables(d.tokens);
    if (h.interlaced != 0) ReadFieldProbability(d);
    ResetFrameTokenContexts(d.tokens);
    BeginFrameReconstruction(d);
    RotateFrames(d, DecodeMacroblocks(d, source));
    if (d.routines != nullptr) d.routines->common.clearProcessorState();

    if (keyFrame) {
        d.averageQuantizer = h.quantizerIndex;
    } else {
        d.averageQuantizer = (3 * d.averageQuantizer + h.quantizerIndex + 2) >> 2;
    }
    const uint32_t elapsed = ReadCycleCounter() - start;
    d.decodeTime = d.cyclesPerMicrosecond != 0 ? elapsed / d.cyclesPerMicrosecond : 0;
    d.smoothedDecodeTime =
        d.smoothedDecodeTime == 0 ? d.decodeTime : (7 * d.smoothedDecodeTime + d.decodeTime) >> 3;

    const uint32_t counter = frameCounter.load(std::memory_order_relaxed);
    if (d.firstPartition.position > h.frameSize && diagnostics != nullptr &&
        diagnostics->partitionOverrun != nullptr) {
        diagnostics->partitionOverrun(
            diagnostics->context,
            PartitionOverrun{counter, d.firstPartition.position, h.frameSize});
    }
    frameCounter.fetch_add(1, std::memory_order_relaxed);

    // The first partition ends where the second begins, or with the frame.
    const size_t firstStart = (keyFrame ? 2 : 1) + (h.twoPartitions() ? 2 : 0);
    size_t firstEnd = frameSize;
    if (h.twoPartitions() && h.tokenPartitionOffset >= firstStart) {
        firstEnd = std::min<size_t>(h.tokenPartitionOffset, frameSize);
    }
    bool ranOut = BoolPartitionRanOut(d.firstPartition, BytesFrom(firstEnd, firstStart));
    if (source.huffman) {
        ranOut = ranOut || HuffmanPartitionRanOut(d.tokens.huffmanReader);
    } else if (source.boolDecoder == &d.secondPartition) {
        ranOut = ranOut || BoolPartitionRanOut(d.secondPartition,
                                               BytesFrom(frameSize, h.tokenPartitionOffset));
    }
    return ranOut ? DecodeStatus::kDecodedDataRanOut : DecodeStatus::kDecoded;
}

}  // namespace

DecodeStatus DecodeFrame(DecoderInstance& instance, const uint8_t* data, size_t frameSize,
                         const DecodeDiagnostics* diagnostics) noexcept {
    if (data == nullptr || frameSize == 0) return DecodeStatus::kBadArgument;
    try {
        return DecodeFrameUnchecked(instance, data, frameSize, diagnostics);
    } catch (...) {
        return DecodeStatus::kInternalFault;
    }
}

uint32_t DecodedFrameCounter() noexcept {
    return frameCounter.load(std::memory_order_relaxed);
}

}  // namespace kz9
