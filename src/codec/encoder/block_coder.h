#pragma once

// Coding of the macroblocks of one frame once their modes and vectors are decided: per block
// the prediction error, the forward transform, the DC prediction, the quantiser and the
// tokens, then the reconstruction exactly as a decoder will make it.
//
// The encoder's reconstruction state is a DecoderInstance (`codec`): its frames (the new
// reconstruction in currentFrame, the references in lastFrame and goldenFrame), the token
// model and contexts, the dequantisation state, the header fields that steer prediction
// (quantizerIndex, profile, loopFilterSelector, filterMode, varianceThreshold, maxVectorCode)
// and blockInfo with mode decision's choices. Before the first pass of a frame the caller sets
// the header fields as the frame will be written and runs BeginFrameReconstruction(codec);
// rebuilds the quantiser tables with BuildQuantizerTables whenever it applies a new quantiser;
// then, per pass:
//   const BlockCodingFrame f = PrepareBlockCoding(codec, encoderRoutines, commonRoutines,
//                                                 quantizerTables, source);
//   CodeMacroblocks(f, codec, pass, keyFrame, fieldFlags);
// which leaves the tokens and statistics in `pass` and the reconstruction in
// codec.currentFrame.

#include <array>
#include <cstdint>
#include <span>

#include "decoder/decoder_instance.h"
#include "decoder/reconstruct.h"
#include "dsp/coefficient_layout.h"
#include "dsp/common_routines.h"
#include "encoder/block_info.h"
#include "encoder/cycle_source.h"
#include "encoder/encoder_routines.h"
#include "encoder/quantizer.h"
#include "encoder/tokenize.h"

namespace kz9 {

// The picture being coded: the top-left pixel of each plane and its stride; each plane covers
// the coded size (luma width x height, chroma half of each).
struct SourcePicture {
    std::array<const uint8_t*, 3> planes{};
    std::array<int32_t, 3> strides{};
};

// What stays fixed for every macroblock of a coding pass.
struct BlockCodingFrame {
    const EncoderRoutines* encoder = nullptr;
    const CommonRoutines* common = nullptr;
    const QuantizerTables* quantizer = nullptr;
    const CoefficientLayout* layout = nullptr;
    SourcePicture source;
    // The decoder's frame invariants, with the encoder's inverse-transform table; routines is
    // null when the frames cannot be reconstructed.
    FrameReconstruction reconstruction;
    std::array<int16_t, 2> dcFactor{};  // DC dequantisation factor of luma and chroma
};

[[nodiscard]] BlockCodingFrame PrepareBlockCoding(DecoderInstance& codec,
                                                  const EncoderRoutines& encoder,
                                                  const CommonRoutines& common,
                                                  const QuantizerTables& quantizer,
                                                  const SourcePicture& source) noexcept;

[[nodiscard]] bool BlockCodingReady(const BlockCodingFrame& f) noexcept;

// The token context records and last-DC values of block 0..5 of the macroblock in picture
// column mbColumn, as the decoder maps them.
struct BlockContexts {
    TokenContext* above = nullptr;
    TokenContext* left = nullptr;
    std::span<int16_t, kReferenceKindCount> lastDc;
};
[[nodiscard]] BlockContexts ContextsOfBlock(TokenState& tokens, int mbColumn, int block) noexcept;

// The DC that the decoder will predict for the block from its contexts (nothing changes).
[[nodiscard]] int16_t PredictedDc(const TokenState& tokens, int mbColumn, int block,
                                  int referenceKind) noexcept;

// The 8 x 8 prediction error of block 0..5 of picture macroblock (mbRow, mbCol) under `coding`
// (64 values in raster order): intra against 128, the no-vector modes against the reference at
// the same place, the others against the prediction that the decoder builds for the block's
// vector.
void FormPredictionError(const BlockCodingFrame& f, const MacroblockCoding& coding, int mbRow,
                         int mbCol, int block, int16_t* error) noexcept;

// Prediction error, forward transform, the predicted DC (times the DC factor) taken from the
// DC coefficient, and the quantiser: the block's quantised values in zigzag order, ready for
// TokenizeBlock or EstimateBlockBits, and their non-zero positions (NonZeroPositions). Reads the
// contexts, changes nothing.
uint64_t QuantizeMacroblockBlock(const BlockCodingFrame& f, const DecoderInstance& codec,
                                 const MacroblockCoding& coding, int mbRow, int mbCol, int block,
                                 std::span<int16_t, kCoefficientCount> quantized) noexcept;

// Codes picture macroblock (mbRow, mbCol): each block quantised, tokenised into `pass`, its DC
// prediction and contexts updated as the decoder does, then the macroblock reconstructed into
// codec.currentFrame. Sets codec's current-macroblock fields from `coding`.
void CodeMacroblock(const BlockCodingFrame& f, DecoderInstance& codec, TokenPass& pass,
                    const MacroblockCoding& coding, int mbRow, int mbCol) noexcept;

// One coding pass over all macroblocks in raster order with the choices in codec.blockInfo:
// begins the pass, resets the mode model and stored modes on key frames and the token contexts
// per frame and per row as the decoder does, and closes the open runs at the end.
// fieldCoded holds one flag per picture macroblock in raster order (empty: none). Returns the
// cycles the pass took, read from `cycles`.
uint32_t CodeMacroblocks(const BlockCodingFrame& f, DecoderInstance& codec, TokenPass& pass,
                         bool keyFrame, std::span<const uint8_t> fieldCoded,
                         const CycleSource& cycles = {}) noexcept;

// A pass time in microseconds, smoothed as (7 * previous + t) >> 3 (t itself when there is no
// previous value); 0 cycles per microsecond (unknown speed) counts as t = 0.
[[nodiscard]] constexpr uint32_t SmoothCodingTime(uint32_t previous, uint32_t cycles,
                                                  uint32_t cyclesPerMicrosecond) noexcept {
    const uint32_t t = cyclesPerMicrosecond == 0 ? 0 : cycles / cyclesPerMicrosecond;
    return previous == 0 ? t : (7 * previous + t) >> 3;
}

}  // namespace kz9
