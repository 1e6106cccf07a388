/*
 * Codes the macroblocks of a picture into tokens and rebuilds each one in the codec's own state,
 * as a decoder would. For each block the prediction error is formed, transformed, reduced by the
 * DC prediction, quantised and tokenised; the finished macroblock is then reconstructed. PredictDC
 * and the context records in DecoderInstance::tokens are the decoder's own, which keeps both
 * sides' predictions equal. Those records change with every coded block, so blocks and macroblocks
 * have to be coded in stream order. PrepareBlockCoding supplies the per-frame pointers and factors
 * that the other functions only read.
 */
#include "encoder/block_coder.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <type_traits>

#include "decoder/mode_decoder.h"
#include "decoder/token_decoder.h"
#include "dsp/arith.h"
#include "frame/yuv_frame.h"

namespace kz9 {

namespace {

// Blocks Y0 Y1 Y2 Y3 U V: left record slot and token plane.
constexpr std::array<uint8_t, kBlocksPerMacroblock> kLeftSlot = {
    kLeftLumaUpper, kLeftLumaUpper, kLeftLumaLower, kLeftLumaLower, kLeftU, kLeftV};
constexpr std::array<uint8_t, kBlocksPerMacroblock> kTokenPlane = {0, 0, 0, 0, 1, 2};

// Where a block lies: its origin in the bordered reference planes and in the source, and the
// line pitch of both (doubled for the luma of a field-coded macroblock).
struct BlockPlace {
    // Row and column include the border of the reference plane; the source pointer has no border
    // to skip.
    int planeRow;
    int planeColumn;
    int referencePitch;
    const uint8_t* source;
    int sourcePitch;
};

BlockPlace PlaceBlock(const BlockCodingFrame& f, bool fieldCoded, int mbRow, int mbCol,
                      int block) noexcept {
    const FrameReconstruction& r = f.reconstruction;
    if (block >= 4) {
        // Block 4 maps to plane 1 and block 5 to plane 2.
        const auto plane = static_cast<size_t>(block - 3);
        const int stride = f.source.strides[plane];
        return {kChromaBorder + 8 * mbRow, kChromaBorder + 8 * mbCol, r.chromaStride,
                f.source.planes[plane] + static_cast<ptrdiff_t>(8 * mbRow) * stride + 8 * mbCol,
                stride};
    }
    const int stride = f.source.strides[0];
    // A field-coded macroblock keeps its even lines in blocks 0 and 1 and its odd lines in
    // blocks 2 and 3.
    const int row = 16 * mbRow + (fieldCoded ? (block >> 1) : 8 * (block >> 1));
    const int column = 16 * mbCol + 8 * (block & 1);
    const int lines = fieldCoded ? 2 : 1;
    return {kLumaBorder + row, kLumaBorder + column, lines * r.lumaStride,
            f.source.planes[0] + static_cast<ptrdiff_t>(row) * stride + column, lines * stride};
}

}  // namespace

// The result keeps pointers to the routines and the quantiser tables, so these have to outlive it.
// It also depends on the codec's current frame and dequantisation state and has to be prepared
// anew when they change.
BlockCodingFrame PrepareBlockCoding(DecoderInstance& codec, const EncoderRoutines& encoder,
                                    const CommonRoutines& common, const QuantizerTables& quantizer,
                                    const SourcePicture& source) noexcept {
    BlockCodingFrame f;
    f.encoder = &encoder;
    f.common = &common;
    f.quantizer = &quantizer;
    f.layout = codec.routines->coefficientLayout;
    f.source = source;
    f.reconstruction = PrepareFrameReconstruction(codec);
    // Without reconstruction routines the factors below must not be read. Returning here leaves a
    // frame that BlockCodingReady rejects.
    if (f.reconstruction.routines == nullptr) return f;
    // The DC factor and reconstruction follow the dequantisation state, the quantiser its
    // tables: both must be for the frame's index.
    assert(quantizer.quantizerIndex == codec.dequant->quantizerIndex);
    // Reconstruction is switched to the caller's routines and their encoder transforms, replacing
    // what PrepareFrameReconstruction chose.
    f.reconstruction.routines = &common;
    f.reconstruction.transforms = common.encoderTransforms.data();
    // The factors are stored in the layout's coefficient order, so the DC factor is looked up
    // through the layout and not assumed to be at index 0.
    const size_t dc = f.layout->position[0];
    f.dcFactor = {f.reconstruction.lumaFactors[dc], f.reconstruction.chromaFactors[dc]};
    return f;
}

// CodeMacroblock and CodeMacroblocks turn into early returns when this is false, while
// QuantizeMacroblockBlock only asserts it.
bool BlockCodingReady(const BlockCodingFrame& f) noexcept {
    return f.reconstruction.routines != nullptr && f.encoder != nullptr && f.quantizer != nullptr &&
           f.source.planes[0] != nullptr && f.source.planes[1] != nullptr &&
           f.source.planes[2] != nullptr;
}

namespace {

// The records of block b of the macroblock in picture column mbColumn, in either constness.
template <typename Tokens>
struct RecordsOf {
    using Context = std::conditional_t<std::is_const_v<Tokens>, const TokenContext, TokenContext>;
    using Dc = std::conditional_t<std::is_const_v<Tokens>, const int16_t, int16_t>;
    // These point into the TokenState and own nothing; they are valid as long as it is.
    Context* above;
    Context* left;
    Dc* lastDc;
};

// A template so that PredictedDc can look at a const state while ContextsOfBlock hands out
// writable records from the same index arithmetic.
template <typename Tokens>
RecordsOf<Tokens> BlockRecords(Tokens& tokens, int mbColumn, int block) noexcept {
    // The context arrays cover the widest picture a header can announce.
    const auto column = static_cast<size_t>(std::clamp(mbColumn, 0, kMaxLumaBlockColumns / 2 - 1));
    const auto b = static_cast<size_t>(std::clamp(block, 0, kBlocksPerMacroblock - 1));
    // Each macroblock has two luma columns: in macroblock column 3, blocks 1 and 3 both use
    // aboveY[7]. Once block 1 has been coded, block 3 therefore finds it as its upper neighbour.
    auto* above = b < 4    ? &tokens.aboveY[2 * column + (b & 1)]
                  : b == 4 ? &tokens.aboveU[column]
                           : &tokens.aboveV[column];
    // The left slots are shared in the same way: Y1 finds in the upper slot what Y0 has just
    // written there, and the next macroblock then finds Y1.
    return {above, &tokens.left[kLeftSlot[b]], tokens.lastDc[kTokenPlane[b]].data()};
}

}  // namespace

// The records are live. Writing through them, as PredictDC does, changes the contexts and
// predictions of the blocks that follow.
BlockContexts ContextsOfBlock(TokenState& tokens, int mbColumn, int block) noexcept {
    const RecordsOf<TokenState> r = BlockRecords(tokens, mbColumn, block);
    return {r.above, r.left,
            std::span<int16_t, kReferenceKindCount>(r.lastDc, kReferenceKindCount)};
}

// Leaves the state untouched, so it can be asked before the block's DC is known. The answer holds
// only until a neighbouring record or the plane's last DC changes.
int16_t PredictedDc(const TokenState& tokens, int mbColumn, int block, int referenceKind) noexcept {
    // The decoder's prediction, run on copies of the records it reads and writes.
    const RecordsOf<const TokenState> r = BlockRecords(tokens, mbColumn, block);
    TokenContext above = *r.above;
    TokenContext left = *r.left;
    std::array<int16_t, kReferenceKindCount> lastDc{};
    std::copy(r.lastDc, r.lastDc + kReferenceKindCount, lastDc.begin());
    // Only the DC of the probe is read or written.
    std::array<int16_t, kCoefficientCount> probe;
    // PredictDC adds its prediction to entry 0, so starting from 0 leaves the prediction itself
    // there.
    probe[0] = 0;
    PredictDC(probe, lastDc, above, left, referenceKind);
    return probe[0];
}

// Writes the 64 differences of one block to error. Intra blocks use the source alone, modes
// without a vector read the reference at the block's own place, and the remaining modes go through
// the motion-compensated predictor.
void FormPredictionError(const BlockCodingFrame& f, const MacroblockCoding& coding, int mbRow,
                         int mbCol, int block, int16_t* error) noexcept {
    const FrameReconstruction& r = f.reconstruction;
    const BlockPlace place = PlaceBlock(f, coding.fieldCoded, mbRow, mbCol, block);
    const CodingMode mode = coding.mode;
    if (mode == CodingMode::Intra) {
        f.encoder->residualIntra(place.source, place.sourcePitch, error);
        return;
    }
    const bool luma = block < 4;
    const auto plane = static_cast<size_t>(luma ? 0 : block - 3);
    // Reference kind 2 selects the golden frame. Any other kind reaching this line uses the last
    // frame, intra having returned above.
    const uint8_t* reference = (ReferenceKindOf(mode) == 2 ? r.golden : r.last)[plane];
    const int stride = luma ? r.lumaStride : r.chromaStride;
    if (mode == CodingMode::InterNoVectorLast || mode == CodingMode::InterNoVectorGolden) {
        f.encoder->residualFromReference(
            place.source, place.sourcePitch,
            reference + static_cast<ptrdiff_t>(place.planeRow) * stride + place.planeColumn,
            place.referencePitch, error);
        return;
    }
    const PredictionSource source{reference,
                                  stride,
                                  luma ? r.lumaRows : r.chromaRows,
                                  place.planeRow,
                                  place.planeColumn,
                                  place.referencePitch,
                                  luma};
    // error first receives the prediction and is then turned in place into the difference from the
    // source, so the build has to come before the subtraction.
    alignas(32) uint8_t work[16 * 16];
    BuildInterPrediction(*f.common, source, coding.vectors[static_cast<size_t>(block)], *r.header,
                         r.loopFilterLimit, work, error);
    f.common->subtract(place.source, error, place.sourcePitch);
}

namespace {

// The DC prediction taken from the transformed block, then the quantiser.
uint64_t QuantizeTransformed(const BlockCodingFrame& f, const DecoderInstance& codec,
                             CodingMode mode, int mbCol, int block, int16_t* coefficients,
                             std::span<int16_t, kCoefficientCount> quantized) noexcept {
    // Reads the neighbours' records, so every earlier block of the macroblock must already have
    // updated them.
    const int16_t predicted = PredictedDc(codec.tokens, mbCol, block, ReferenceKindOf(mode));
    const int16_t factor = f.dcFactor[block < 4 ? 0 : 1];
    // The prediction is in quantised units and is scaled by the DC factor to match the transform
    // output. With a prediction of 10, a factor of 20 and a coefficient of 250, 250 - 200 = 50
    // remains to be quantised. Both steps wrap to 16 bits, like the addition in PredictDC.
    coefficients[0] = Wrap16(coefficients[0] - Wrap16(predicted * factor));
    // Bit k of the returned mask stands for quantized[k]; CodeMacroblock walks the mask on that
    // basis.
    return f.encoder->quantizeBlock(*f.quantizer, coefficients, quantized.data(), block);
}

}  // namespace

// Quantises one block without changing the codec, so nothing is tokenised or recorded. Entry 0 of
// the result is the DC difference, not the DC itself, and it is meaningful only if the preceding
// blocks have already been coded into codec.tokens.
uint64_t QuantizeMacroblockBlock(const BlockCodingFrame& f, const DecoderInstance& codec,
                                 const MacroblockCoding& coding, int mbRow, int mbCol, int block,
                                 std::span<int16_t, kCoefficientCount> quantized) noexcept {
    assert(BlockCodingReady(f));
    alignas(32) int16_t error[kCoefficientCount];
    alignas(32) int16_t coefficients[kCoefficientCount];
    FormPredictionError(f, coding, mbRow, mbCol, block, error);
    f.encoder->forwardTransform(error, coefficients);
    return QuantizeTransformed(f, codec, coding.mode, mbCol, block, coefficients, quantized);
}

// Expects the frame contexts and the row's left contexts to have been reset and the macroblocks
// before this one to be coded. Tokens go to pass; the contexts, coefficients and reconstructed
// pixels go to codec.
void CodeMacroblock(const BlockCodingFrame& f, DecoderInstance& codec, TokenPass& pass,
                    const MacroblockCoding& coding, int mbRow, int mbCol) noexcept {
    if (!BlockCodingReady(f)) return;
    assert(mbRow >= 0 && mbCol >= 0 && 16 * mbRow < codec.currentFrame.height &&
           16 * mbCol < codec.currentFrame.width);
    // ReconstructMacroblock is given the codec and not the coding, so the choices have to be
    // stored here before it runs.
    codec.macroblockMode = coding.mode;
    codec.blockModes = coding.blockModes;
    codec.blockVectors = coding.vectors;
    codec.fieldCoded = coding.fieldCoded ? 1 : 0;
    const int kind = ReferenceKindOf(coding.mode);
    std::array<uint8_t, kBlocksPerMacroblock> maxPositions{};
    // The transform does not depend on the DC prediction, which alone needs the blocks in
    // order: all six are transformed first, two at a time.
    alignas(32) int16_t coefficients[kBlocksPerMacroblock][kCoefficientCount];
    // The pair transform fills coefficients[block] and the row after it, which is why error holds
    // two blocks back to back.
    for (int block = 0; block < kBlocksPerMacroblock; block += 2) {
        alignas(32) int16_t error[2 * kCoefficientCount];
        FormPredictionError(f, coding, mbRow, mbCol, block, error);
        FormPredictionError(f, coding, mbRow, mbCol, block + 1, error + kCoefficientCount);
        f.encoder->forwardTransformPair(error, coefficients[block]);
    }
    alignas(32) std::array<int16_t, kCoefficientCount> quantized;
    for (int block = 0; block < kBlocksPerMacroblock; ++block) {
        // The order of the steps in this loop matters. Quantising and tokenising use the records
        // as the neighbours left them, and quantized[0] is still the difference that gets coded.
        // PredictDC then makes it the full DC and overwrites the records.
        const uint64_t nonZero = QuantizeTransformed(f, codec, coding.mode, mbCol, block,
                                                     coefficients[block], quantized);
        const BlockContexts c = ContextsOfBlock(codec.tokens, mbCol, block);
        // block >> 2 is the plane type: 0 for blocks 0..3, 1 for blocks 4 and 5.
        const int maxPos =
            TokenizeBlock(pass, codec.tokens, quantized, nonZero, block >> 2, *c.above, *c.left);
        maxPositions[static_cast<size_t>(block)] = static_cast<uint8_t>(maxPos);
        // The block's DC from here on is the one reconstruction and later predictions use.
        PredictDC(quantized, c.lastDc, *c.above, *c.left, kind);
        // Most coefficients are zero: clear the block, then place the others and the DC, which
        // the prediction has just changed.
        int16_t* stored = codec.coefficients[block];
        std::fill_n(stored, kCoefficientCount, int16_t{0});
        // Bit 0 is forced on because the DC can be non-zero after prediction even when its coded
        // difference is 0. Each pass clears the lowest set bit: a mask with bits 1 and 4 becomes
        // one with bits 0, 1 and 4, so just those three entries are stored.
        for (uint64_t m = nonZero | 1; m != 0; m &= m - 1) {
            const auto k = static_cast<size_t>(std::countr_zero(m));
            stored[f.layout->position[k]] = quantized[k];
        }
    }
    // Counts all six blocks, including those without any non-zero coefficient.
    pass.codedBlocks += kBlocksPerMacroblock;
    ReconstructMacroblock(f.reconstruction, codec, mbRow, mbCol, maxPositions);
}

// Codes the whole picture in raster order and returns the cycles spent. The macroblock choices are
// read back from the codec, so they have to be in place before the call.
uint32_t CodeMacroblocks(const BlockCodingFrame& f, DecoderInstance& codec, TokenPass& pass,
                         bool keyFrame, std::span<const uint8_t> fieldCoded,
                         const CycleSource& cycles) noexcept {
    const uint32_t start = ReadCycles(cycles);
    // Begun before the readiness check, so that an early return still leaves a begun pass with no
    // macroblock in it.
    BeginTokenPass(pass);
    if (!BlockCodingReady(f) || codec.blockInfo == nullptr) return ReadCycles(cycles) - start;
    if (keyFrame) ResetModeModel(codec);
    // Clears what the previous picture left in the above records and last-DC values. The left
    // records are reset per row below, so a row's first block does not take the end of the row
    // above as its neighbour.
    ResetFrameTokenContexts(codec.tokens);
    const int rows = codec.currentFrame.height / 16;
    const int columns = codec.currentFrame.width / 16;
    for (int row = 0; row < rows; ++row) {
        ResetRowTokenContexts(codec.tokens);
        for (int column = 0; column < columns; ++column) {
            const auto index = static_cast<size_t>(row) * static_cast<size_t>(columns) +
                               static_cast<size_t>(column);
            // A map shorter than the picture, or an empty one, is allowed: macroblocks beyond its
            // end are frame-coded.
            const bool field = index < fieldCoded.size() && fieldCoded[index] != 0;
            CodeMacroblock(f, codec, pass, ReadMacroblockCoding(codec, row, column, field), row,
                           column);
        }
    }
    // Runs may span blocks, so they can be closed only after the last macroblock.
    CloseTokenRuns(pass);
    // The unsigned difference stays right if the counter wraps once: from 0xFFFFFFF0 to 0x10 it
    // gives 32.
    return ReadCycles(cycles) - start;
}

}  // namespace kz9
