#include "decoder/reconstruct.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "decoder/decoder_instance.h"
#include "decoder/dequant.h"
#include "dsp/arith.h"

namespace kz9 {

namespace {

constexpr int kWorkPitch = 16;
constexpr int kWorkMargin = 2;  // the 12 x 12 work area starts 2 lines above, 2 pixels left

// The plane coordinates a prediction reads, relative to the source block's origin: 2 before
// and 9 after (12 lines) when the deblocking copy or a fraction on that axis needs the
// filter taps, else the block itself.
struct ReadExtent {
    int before;
    int after;
};

inline ReadExtent ExtentOf(bool wide) noexcept {
    return wide ? ReadExtent{kWorkMargin, 9} : ReadExtent{0, 7};
}

// Keeps every line the prediction reads inside the reference plane. A vector reaching past the
// 48-pixel border would otherwise read outside the frame buffer; such a vector is moved, whole
// pixels only, until the block and its filter taps lie inside the border. Vectors that stay
// inside are unchanged.
inline int ClampDisplacement(int displacement, int origin, int lineStep, ReadExtent extent,
                             int lines) noexcept {
    const int lowest = extent.before * lineStep - origin;
    const int highest = lines - 1 - extent.after * lineStep - origin;
    if (highest < lowest) return lowest;  // cannot happen for planes of real frames
    return std::clamp(displacement, lowest, highest);
}

struct BlockPlace {
    int plane;
    int row;     // plane row of the block's origin (border included)
    int column;  // plane column of the block's origin (border included)
    int pitch;   // line pitch of the block
};

inline BlockPlace PlaceBlock(const DecoderInstance& instance, int mbRow, int mbCol, int block) {
    const YuvFrame& frame = instance.currentFrame;
    if (block < 4) {
        const int column = kLumaBorder + 16 * mbCol + 8 * (block & 1);
        // A field-coded macroblock keeps its even lines in blocks 0 and 1 and its odd lines in
        // blocks 2 and 3.
        if (instance.fieldCoded)
            return {0, kLumaBorder + 16 * mbRow + (block >> 1), column, 2 * frame.lumaStride};
        return {0, kLumaBorder + 16 * mbRow + 8 * (block >> 1), column, frame.lumaStride};
    }
    return {block - 3, kChromaBorder + 8 * mbRow, kChromaBorder + 8 * mbCol, frame.chromaStride};
}

inline int PlaneRows(const YuvFrame& frame, int plane) noexcept {
    const int lumaRows = frame.height + 2 * kLumaBorder;
    return plane == 0 ? lumaRows : lumaRows / 2;
}

}  // namespace

uint32_t BlockVariance(const uint8_t* block, int pitch) noexcept {
    uint32_t sum = 0;
    uint32_t squares = 0;
    for (int r = 0; r < 8; r += 2)
        for (int c = 0; c < 8; c += 2) {
            const uint32_t p = block[r * pitch + c];
            sum += p;
            squares += p * p;
        }
    return (16u * squares - sum * sum) >> 8;
}

bool UseFourTapFilter(const FrameHeader& header, bool luma, MotionVector vector,
                      const uint8_t* source, int pitch) noexcept {
    if (!luma || !header.advancedProfile()) return false;
    if (header.filterMode == 1) return true;
    if (header.filterMode != 2) return false;
    if (header.maxVectorCode != 0) {
        const int limit = 1 << (header.maxVectorCode + 1);
        if (std::abs(vector.x) > limit || std::abs(vector.y) > limit) return false;
    }
    if (header.varianceThreshold != 0 &&
        BlockVariance(source, pitch) < static_cast<uint32_t>(header.varianceThreshold))
        return false;
    return true;
}

void FilterReferenceVerticalEdge(uint8_t* work, int edge, int limit) noexcept {
    GetCommonRoutines().filterReferenceVerticalEdge(work, edge, limit);
}

void FilterReferenceHorizontalEdge(uint8_t* work, int edge, int limit) noexcept {
    GetCommonRoutines().filterReferenceHorizontalEdge(work, edge, limit);
}

namespace {

// Where a prediction comes from once the vector is split and bounded: the source block (in
// the reference plane, or in the work area after the deblocking copy), its pitch, and the
// second position and fractions of the interpolation (offset 0: whole pixels, no filter).
struct PredictionPlan {
    const uint8_t* block;
    int pitch;
    int offset;
    int fx;  // eighths of a pixel, luma fractions doubled
    int fy;
    bool inWork;
};

KZ9_FORCE_INLINE PredictionPlan PlanInterPrediction(const CommonRoutines& routines,
                                                    const PredictionSource& source,
                                                    MotionVector vector, const FrameHeader& header,
                                                    int loopFilterLimit, uint8_t* work) noexcept {
    const int shift = source.luma ? 2 : 3;
    const int mask = source.luma ? 3 : 7;
    const int x = vector.x;
    const int y = vector.y;
    int fx = x & mask;
    int fy = y & mask;
    const bool deblock = header.advancedProfile() && header.loopFilterSelector != 0;

    // Whole-pixel part truncated toward zero; the vertical part moves by frame lines even when
    // the block's lines are a field's.
    assert(source.planeWidth > 0 && source.pitch >= source.planeWidth);
    const int lineStep = source.pitch == source.planeWidth ? 1 : source.pitch / source.planeWidth;
    const int ix = ClampDisplacement(x / (1 << shift), source.originColumn, 1,
                                     ExtentOf(deblock || fx != 0), source.planeWidth);
    const int iy = ClampDisplacement(y / (1 << shift), source.originRow, lineStep,
                                     ExtentOf(deblock || fy != 0), source.planeRows);

    const uint8_t* block = source.plane +
                           static_cast<ptrdiff_t>(source.originRow + iy) * source.planeWidth +
                           source.originColumn + ix;
    int pitch = source.pitch;
    if (deblock) {
        routines.copy12x12(block - kWorkMargin * pitch - kWorkMargin, work, pitch, kWorkPitch);
        // The 8 x 8 block boundaries of the reference frame that cross the source block.
        const int edgeColumn = (-ix) & 7;
        const int edgeRow = (-iy) & 7;
        if (edgeColumn != 0)
            routines.filterReferenceVerticalEdge(work, kWorkMargin + edgeColumn, loopFilterLimit);
        if (edgeRow != 0)
            routines.filterReferenceHorizontalEdge(work, kWorkMargin + edgeRow, loopFilterLimit);
        block = work + kWorkMargin * kWorkPitch + kWorkMargin;
        pitch = kWorkPitch;
    }

    const int offset = (fx != 0 ? (x > 0 ? 1 : -1) : 0) + (fy != 0 ? (y > 0 ? pitch : -pitch) : 0);
    if (source.luma) {
        fx *= 2;
        fy *= 2;
    }
    return {block, pitch, offset, fx, fy, deblock};
}

// The 16-bit prediction of a plan whose offset is not 0.
KZ9_FORCE_INLINE void Interpolate(const CommonRoutines& routines, const PredictionPlan& plan,
                                  const PredictionSource& source, MotionVector vector,
                                  const FrameHeader& header, int16_t* prediction) noexcept {
    const bool fourTap = UseFourTapFilter(header, source.luma, vector, plan.block, plan.pitch);
    routines.interpolate(plan.block, plan.block + plan.offset, prediction, plan.pitch, plan.fx,
                         plan.fy, fourTap);
}

}  // namespace

void BuildInterPrediction(const PredictionSource& source, MotionVector vector,
                          const FrameHeader& header, int loopFilterLimit, uint8_t* work,
                          int16_t* prediction) noexcept {
    const CommonRoutines& routines = GetCommonRoutines();
    const PredictionPlan plan =
        PlanInterPrediction(routines, source, vector, header, loopFilterLimit, work);
    if (plan.offset == 0) {
        routines.copyToWords(plan.block, prediction, plan.pitch);
        return;
    }
    Interpolate(routines, plan, source, vector, header, prediction);
}

void BeginFrameReconstruction(DecoderInstance& instance) noexcept {
    if (instance.dequant) SetQuantizer(*instance.dequant, instance.header.quantizerIndex);
}

namespace {

// Stands in for the residual of a block whose coefficients are all zero.
alignas(32) constexpr int16_t kZeroResidual[64] = {};

// Whether the current frame and both references can be reconstructed with one set of
// offsets. Frames are refused while the instance has no buffers (after a failed resize).
bool FramesReady(const DecoderInstance& instance) noexcept {
    const YuvFrame& frame = instance.currentFrame;
    const auto sameShape = [&frame](const YuvFrame& other) {
        return other.allocated() && other.lumaStride == frame.lumaStride &&
               other.height == frame.height;
    };
    return frame.allocated() && sameShape(instance.lastFrame) && sameShape(instance.goldenFrame);
}

KZ9_FORCE_INLINE void ReconstructReadyBlock(
    DecoderInstance& instance, const CommonRoutines& routines,
    const std::array<InverseTransformFn, kTransformTableSize>& transforms, int mbRow, int mbCol,
    int block, int maxPos) noexcept {
    assert(block >= 0 && block < kBlocksPerMacroblock);
    assert(instance.dequant != nullptr);
    const BlockPlace place = PlaceBlock(instance, mbRow, mbCol, block);
    YuvFrame& frame = instance.currentFrame;
    assert(mbRow >= 0 && mbCol >= 0 && 16 * mbRow < frame.height && 16 * mbCol < frame.width);
    const int stride = frame.Stride(place.plane);
    const ptrdiff_t offset = static_cast<ptrdiff_t>(place.row) * stride + place.column;

    const int border = place.plane == 0 ? kLumaBorder : kChromaBorder;
    instance.blockPixelRow = place.row - border;
    instance.blockPixelColumn = place.column - border;
    instance.blockOffset = offset;
    instance.blockStride = place.pitch;
    instance.plane = place.plane;
    instance.vectorShift = place.plane == 0 ? 2 : 3;
    instance.vectorFractionMask = place.plane == 0 ? 3 : 7;
    instance.planeStride = stride;

    // A block without coefficients (the common case of inter frames) has a zero residual:
    // every transform gives 0 for it, and nothing needs clearing.
    int16_t* coefficients = instance.coefficients[block];
    const bool zero = maxPos <= 1 && coefficients[0] == 0;
    const int16_t* residual = kZeroResidual;
    if (!zero) {
        const int extent = std::clamp(maxPos, 0, kTransformTableSize - 1);
        transforms[static_cast<size_t>(extent)](
            coefficients, DequantTableForBlock(*instance.dequant, block), instance.idctOutput);
        ClearTransformedCoefficients(coefficients, extent);
        residual = instance.idctOutput;
    }

    uint8_t* destination = frame.Plane(place.plane) + offset;
    const CodingMode mode = instance.macroblockMode;
    if (mode == CodingMode::Intra) {
        routines.buildIntraBlock(instance.predictionBlock, destination, residual, place.pitch);
        return;
    }
    const YuvFrame& reference =
        ReferenceKindOf(mode) == 2 ? instance.goldenFrame : instance.lastFrame;
    const uint8_t* referencePlane = reference.Plane(place.plane);
    if (mode == CodingMode::InterNoVectorLast || mode == CodingMode::InterNoVectorGolden) {
        if (zero) {
            routines.copyBlock(referencePlane + offset, destination, place.pitch);
        } else {
            routines.buildCopyBlock(instance.predictionBlock, destination, referencePlane + offset,
                                    residual, place.pitch);
        }
        return;
    }
    PredictionSource source;
    source.plane = referencePlane;
    source.planeWidth = stride;
    source.planeRows = PlaneRows(reference, place.plane);
    source.originRow = place.row;
    source.originColumn = place.column;
    source.pitch = place.pitch;
    source.luma = place.plane == 0;
    const int limit = kLoopFilterLimit[std::min<size_t>(instance.header.quantizerIndex, 63)];
    const MotionVector vector = instance.blockVectors[static_cast<size_t>(block)];
    const PredictionPlan plan = PlanInterPrediction(routines, source, vector, instance.header,
                                                    limit, instance.referenceWork);
    if (plan.offset == 0 && !plan.inWork) {
        // Whole pixels read in place: the reference block itself is the prediction, at the
        // destination's pitch.
        if (zero) {
            routines.copyBlock(plan.block, destination, place.pitch);
        } else {
            routines.buildCopyBlock(instance.predictionBlock, destination, plan.block, residual,
                                    place.pitch);
        }
        return;
    }
    if (plan.offset == 0) {
        routines.copyToWords(plan.block, instance.predictionBlock, plan.pitch);
    } else {
        Interpolate(routines, plan, source, vector, instance.header, instance.predictionBlock);
    }
    routines.buildPredictedBlock(instance.predictionBlock, residual, destination, place.pitch);
}

}  // namespace

void ReconstructBlockWith(
    DecoderInstance& instance, int mbRow, int mbCol, int block, int maxPos,
    const std::array<InverseTransformFn, kTransformTableSize>& transforms) noexcept {
    if (!FramesReady(instance)) return;
    ReconstructReadyBlock(instance, GetCommonRoutines(), transforms, mbRow, mbCol, block, maxPos);
}

void ReconstructBlock(DecoderInstance& instance, int mbRow, int mbCol, int block,
                      int maxPos) noexcept {
    ReconstructBlockWith(instance, mbRow, mbCol, block, maxPos,
                         GetCommonRoutines().decoderTransforms);
}

void ReconstructMacroblock(DecoderInstance& instance, int mbRow, int mbCol,
                           const std::array<uint8_t, 6>& maxPositions) noexcept {
    if (!FramesReady(instance)) return;
    const CommonRoutines& routines = GetCommonRoutines();
    for (int block = 0; block < kBlocksPerMacroblock; ++block)
        ReconstructReadyBlock(instance, routines, routines.decoderTransforms, mbRow, mbCol, block,
                              maxPositions[static_cast<size_t>(block)]);
}

}  // namespace kz9
