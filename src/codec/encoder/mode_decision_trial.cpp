/*
 * Measures what a candidate coding of a macroblock, or of one block, costs in token bits and in
 * distortion. Each trial copies the candidate into the decoder instance, quantises and prices the
 * blocks, reconstructs them into the current frame and compares the result with the source. A
 * trial leaves the token contexts, the DC predictors, the coefficient buffer and the reconstructed
 * pixels changed. Saving and restoring covers only the contexts and predictors, so the pixels in
 * the current frame are those of the last trial, whichever candidate wins.
 */
#include "encoder/mode_decision_trial.h"

#include <algorithm>
#include <cstddef>

#include "decoder/reconstruct.h"
#include "decoder/token_decoder.h"
#include "frame/yuv_frame.h"

namespace kz9 {

namespace {

// The context arrays cover the widest picture a header can announce.
size_t ContextColumn(int mbColumn) noexcept {
    // The upper limit leaves room for the second luma column: 2 * c + 1 stays below
    // kMaxLumaBlockColumns.
    return static_cast<size_t>(std::clamp(mbColumn, 0, kMaxLumaBlockColumns / 2 - 1));
}

// The block's reconstruction and its source: where each starts and how its lines step.
struct ErrorPlace {
    const uint8_t* reconstruction;
    int reconstructionPitch;
    const uint8_t* source;
    int sourcePitch;
};

ErrorPlace PlaceForError(const BlockCodingFrame& f, bool fieldCoded, int mbRow, int mbCol,
                         int block) noexcept {
    // The reconstruction planes have a border that must be skipped; the source planes are
    // addressed from their first pixel.
    const FrameReconstruction& r = f.reconstruction;
    if (block >= 4) {
        // Blocks 4 and 5 map to planes 1 and 2.
        const auto plane = static_cast<size_t>(block - 3);
        const int stride = f.source.strides[plane];
        return {r.current[plane] +
                    static_cast<ptrdiff_t>(kChromaBorder + 8 * mbRow) * r.chromaStride +
                    kChromaBorder + 8 * mbCol,
                r.chromaStride,
                f.source.planes[plane] + static_cast<ptrdiff_t>(8 * mbRow) * stride + 8 * mbCol,
                stride};
    }
    // A field-coded macroblock keeps its even lines in blocks 0 and 1 and its odd lines in
    // blocks 2 and 3.
    const int row = 16 * mbRow + (fieldCoded ? (block >> 1) : 8 * (block >> 1));
    // Block 3 starts 8 columns in. Frame-coded it also starts 8 lines down; field-coded it starts
    // 1 line down and steps two lines at a time.
    const int column = 16 * mbCol + 8 * (block & 1);
    const int lines = fieldCoded ? 2 : 1;
    const int stride = f.source.strides[0];
    return {r.current[0] + static_cast<ptrdiff_t>(kLumaBorder + row) * r.lumaStride + kLumaBorder +
                column,
            lines * r.lumaStride,
            f.source.planes[0] + static_cast<ptrdiff_t>(row) * stride + column, lines * stride};
}

void EnterMacroblock(DecoderInstance& codec, const MacroblockCoding& coding) noexcept {
    // Reconstruction is handed the decoder instance and not the candidate, so mode, vectors and
    // field flag must be in place before any block is coded.
    codec.macroblockMode = coding.mode;
    codec.blockModes = coding.blockModes;
    codec.blockVectors = coding.vectors;
    codec.fieldCoded = coding.fieldCoded ? 1 : 0;
}

// Quantises the block, prices its tokens, and moves the DC predictor and contexts on as coding
// does; the coefficients wait in the coefficient buffer for reconstruction. Returns the block's
// inverse-transform class.
int CodeTrialBlock(const BlockCodingFrame& f, DecoderInstance& codec, const TokenCostTables& costs,
                   const MacroblockCoding& coding, int mbRow, int mbCol, int block,
                   uint32_t& tokenBits) noexcept {
    alignas(32) std::array<int16_t, kCoefficientCount> quantized;
    (void)QuantizeMacroblockBlock(f, codec, coding, mbRow, mbCol, block, quantized);
    // block >> 2 is 0 for the four luma blocks and 1 for both chroma blocks, which selects the
    // cost tables.
    const int extent =
        EstimateBlockBits(costs, codec.tokens.scanOrder, quantized, block >> 2, tokenBits);
    const BlockContexts c = ContextsOfBlock(codec.tokens, mbCol, block);
    // As tokenisation leaves them: whether the block's DC token is not ZERO.
    c.above->nonZero = c.left->nonZero = quantized[0] != 0 ? 1 : 0;
    // Pricing and the nonzero flag come first because they need the DC value as it is sent; what
    // is stored below for reconstruction is the block after prediction.
    PredictDC(quantized, c.lastDc, *c.above, *c.left, ReferenceKindOf(coding.mode));
    int16_t* stored = codec.coefficients[block];
    // The inverse transform reads coefficients at the layout's positions, which need not be the
    // order the quantiser wrote them in.
    for (size_t k = 0; k < kCoefficientCount; ++k) stored[f.layout->position[k]] = quantized[k];
    return codec.tokens.maxPosition[static_cast<size_t>(std::clamp(extent, 0, 63))];
}

uint32_t BlockDistortion(const BlockCodingFrame& f, bool fieldCoded, int mbRow, int mbCol,
                         int block) noexcept {
    const ErrorPlace p = PlaceForError(f, fieldCoded, mbRow, mbCol, block);
    return f.encoder->reconstructionError(p.reconstruction, p.reconstructionPitch, p.source,
                                          p.sourcePitch);
}

}  // namespace

MacroblockContextState SaveMacroblockContexts(const TokenState& tokens, int mbColumn) noexcept {
    const size_t c = ContextColumn(mbColumn);
    MacroblockContextState s;
    // Only this macroblock's above entries are kept, in the order luma, luma, U, V, which
    // RestoreMacroblockContexts relies on. The left contexts and DC predictors are copied whole.
    s.above = {tokens.aboveY[2 * c], tokens.aboveY[2 * c + 1], tokens.aboveU[c], tokens.aboveV[c]};
    s.left = tokens.left;
    s.lastDc = tokens.lastDc;
    return s;
}

void RestoreMacroblockContexts(TokenState& tokens, int mbColumn,
                               const MacroblockContextState& state) noexcept {
    // The column must be the one given when saving, or another macroblock's above contexts are
    // overwritten.
    const size_t c = ContextColumn(mbColumn);
    tokens.aboveY[2 * c] = state.above[0];
    tokens.aboveY[2 * c + 1] = state.above[1];
    tokens.aboveU[c] = state.above[2];
    tokens.aboveV[c] = state.above[3];
    tokens.left = state.left;
    tokens.lastDc = state.lastDc;
}

TrialCost TrialEncodeMacroblock(const BlockCodingFrame& f, DecoderInstance& codec,
                                const TokenCostTables& costs, const MacroblockCoding& coding,
                                int mbRow, int mbCol) noexcept {
    TrialCost cost;
    // A frame that is not ready gives zero bits and zero distortion, with the decoder instance
    // untouched; callers cannot tell this from a real cost of zero.
    if (!BlockCodingReady(f)) return cost;
    EnterMacroblock(codec, coding);
    std::array<uint8_t, kBlocksPerMacroblock> maxPositions{};
    // Blocks run in coding order, since each one's contexts and DC prediction depend on those
    // before it.
    for (int block = 0; block < kBlocksPerMacroblock; ++block) {
        maxPositions[static_cast<size_t>(block)] = static_cast<uint8_t>(
            CodeTrialBlock(f, codec, costs, coding, mbRow, mbCol, block, cost.tokenBits));
    }
    ReconstructMacroblock(f.reconstruction, codec, mbRow, mbCol, maxPositions);
    // The error can be measured only now, when all six blocks have been reconstructed into the
    // current frame.
    for (int block = 0; block < kBlocksPerMacroblock; ++block)
        cost.distortion += BlockDistortion(f, coding.fieldCoded, mbRow, mbCol, block);
    return cost;
}

TrialCost TrialEncodeBlock(const BlockCodingFrame& f, DecoderInstance& codec,
                           const TokenCostTables& costs, const MacroblockCoding& coding, int mbRow,
                           int mbCol, int block) noexcept {
    TrialCost cost;
    if (!BlockCodingReady(f) || block < 0 || block >= kBlocksPerMacroblock) return cost;
    EnterMacroblock(codec, coding);
    const int maxPos = CodeTrialBlock(f, codec, costs, coding, mbRow, mbCol, block, cost.tokenBits);
    // Only this block's pixels are needed for its error, so the rest of the macroblock is not
    // reconstructed.
    ReconstructBlockWith(codec, mbRow, mbCol, block, maxPos, f.common->encoderTransforms);
    cost.distortion = BlockDistortion(f, coding.fieldCoded, mbRow, mbCol, block);
    return cost;
}

}  // namespace kz9
