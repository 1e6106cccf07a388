#pragma once

// Macroblock reconstruction: dequantisation and inverse transform of each block's
// coefficients, the intra or inter prediction of the macroblock's CodingMode, and the store of
// prediction plus residual into the current frame. The encoder reconstructs its references
// with the same functions, so both sides stay in step.
//
// Where DecodeFrame calls them:
//  1. After ParseFrameHeader accepted the header (every frame, key or inter), before the first
//     macroblock: BeginFrameReconstruction(instance) (it sets the frame's quantiser).
//  2. Per macroblock, after its field flag, mode and vectors (instance.macroblockMode,
//     blockVectors, fieldCoded) and DecodeMacroblockTokens (coefficients and maxPositions):
//     ReconstructMacroblock(frame, instance, mbRow, mbCol, maxPositions), with frame from
//     PrepareFrameReconstruction (once per frame) and mbRow and mbCol the
//     picture macroblock position from 0. It reads the last and golden frames and writes the
//     macroblock into instance.currentFrame; the coefficient buffer is left zeroed.
//  Block by block (ReconstructBlock right after each block's tokens) gives the same result.
//  With a second thread (decoder/row_threads.h) a frame's rows are parsed ahead into records
//  and reconstructed from them by ReconstructCodedMacroblock, in any order.

#include <array>
#include <cstdint>

#include "decoder/coding_mode.h"
#include "dsp/common_routines.h"

namespace kz9 {

struct DecoderInstance;
struct FrameHeader;

void BeginFrameReconstruction(DecoderInstance& instance) noexcept;

// What stays fixed for every macroblock of a frame: the routines, the frames' planes and
// geometry, the dequantisation factors and the header's prediction rules. Prepared once per
// frame after BeginFrameReconstruction; valid while the frames and the header stay as they are.
struct FrameReconstruction {
    const CommonRoutines* routines = nullptr;  // null: the frame cannot be reconstructed
    const InverseTransformFn* transforms = nullptr;
    const int16_t* lumaFactors = nullptr;
    const int16_t* chromaFactors = nullptr;
    const FrameHeader* header = nullptr;
    std::array<uint8_t*, 3> current{};
    std::array<const uint8_t*, 3> last{};
    std::array<const uint8_t*, 3> golden{};
    int lumaStride = 0;
    int chromaStride = 0;
    int lumaRows = 0;  // plane rows, border included
    int chromaRows = 0;
    int loopFilterLimit = 0;
    bool deblock = false;  // the reference edge filters run before prediction
    // 0: luma fractions use the bilinear filter, 1: the 4-tap filter, 2: the header's vector
    // and variance rules decide per block.
    int fourTapRule = 0;
    int16_t* residual = nullptr;
    int16_t* prediction = nullptr;
    uint8_t* work = nullptr;
};

[[nodiscard]] FrameReconstruction PrepareFrameReconstruction(DecoderInstance& instance) noexcept;

void ReconstructMacroblock(const FrameReconstruction& frame, DecoderInstance& instance, int mbRow,
                           int mbCol, const std::array<uint8_t, 6>& maxPositions) noexcept;

// What reconstruction reads of one macroblock: the instance's current macroblock, or a record
// parsed ahead of it.
struct ReconstructionInput {
    CodingMode mode = CodingMode::Intra;
    bool fieldCoded = false;
    const MotionVector* vectors = nullptr;  // one per block
    int16_t* coefficients = nullptr;        // 64 per block, block after block; left zeroed
    [[nodiscard]] int16_t* Block(int block) const noexcept { return coefficients + 64 * block; }
};

// The same for a macroblock given by its coding: the frame's reconstruction must be ready.
// Macroblocks of one frame do not depend on each other, so threads may reconstruct different
// ones at once when each has its own work buffers in `frame`.
void ReconstructCodedMacroblock(const FrameReconstruction& frame, const ReconstructionInput& coding,
                                int mbRow, int mbCol,
                                const std::array<uint8_t, 6>& maxPositions) noexcept;

// The same, preparing the frame's invariants itself.
void ReconstructMacroblock(DecoderInstance& instance, int mbRow, int mbCol,
                           const std::array<uint8_t, 6>& maxPositions) noexcept;

// One block (0..3 luma Y0 Y1 Y2 Y3, 4 U, 5 V) of the macroblock at (mbRow, mbCol).
void ReconstructBlock(DecoderInstance& instance, int mbRow, int mbCol, int block,
                      int maxPos) noexcept;

// The same with an explicit inverse-transform table (the encoder's reconstruction uses the
// second table of the common family).
void ReconstructBlockWith(
    DecoderInstance& instance, int mbRow, int mbCol, int block, int maxPos,
    const std::array<InverseTransformFn, kTransformTableSize>& transforms) noexcept;

// --- The pieces of inter prediction, exposed for the encoder and for tests.

// Variance of the 16 pixels at even rows and columns of an 8 x 8 block.
[[nodiscard]] uint32_t BlockVariance(const uint8_t* block, int pitch) noexcept;

// Whether a fractional luma prediction uses the 4-tap filter (otherwise bilinear); `source`
// is the 8 x 8 source block the variance rule measures.
[[nodiscard]] bool UseFourTapFilter(const FrameHeader& header, bool luma, MotionVector vector,
                                    const uint8_t* source, int pitch) noexcept;

// A reference plane and the block being predicted in it.
struct PredictionSource {
    const uint8_t* plane = nullptr;  // the reference plane's first byte (border included)
    int planeWidth = 0;              // bytes per frame line (the plane stride)
    int planeRows = 0;
    int originRow = 0;  // plane row and column of the block's origin
    int originColumn = 0;
    int pitch = 0;  // line pitch of the block (twice the stride for field-coded luma)
    bool luma = false;
};

// Builds the 16-bit prediction of the block for `vector` (quarter luma or eighth chroma
// pixels) with `routines`. `work` is the 16 x 16 byte area for the deblocked reference.
void BuildInterPrediction(const CommonRoutines& routines, const PredictionSource& source,
                          MotionVector vector, const FrameHeader& header, int loopFilterLimit,
                          uint8_t* work, int16_t* prediction) noexcept;

}  // namespace kz9
