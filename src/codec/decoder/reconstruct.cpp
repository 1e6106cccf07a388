#include "decoder/reconstruct.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "decoder/decoder_instance.h"
#include "decoder/dequant.h"
#include "dsp/arith.h"

namespace kz9 {

namespace {

// Loops over the blocks of a macroblock, unrolled so that each block's place is a constant.
#define KZ9_UNROLL_BLOCKS _Pragma("GCC unroll 6")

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

namespace {

// A block in a reference plane: where it lies and how its lines step.
struct PredictionPlace {
    const uint8_t* plane;  // the reference plane's first byte
    int planeWidth;        // the plane stride
    int planeRows;
    int originRow;
    int originColumn;
    int pitch;     // line pitch of the block
    int lineStep;  // frame lines per block line (2 for field-coded luma)
};

// A vector split into whole pixels and fractions (in the plane's units, not yet doubled for
// luma); the whole-pixel part truncated toward zero.
struct VectorSplit {
    int ix;
    int iy;
    int fx;
    int fy;
};

template <bool kLuma>
KZ9_FORCE_INLINE VectorSplit SplitVector(MotionVector vector) noexcept {
    // Quarter luma pixels, eighth chroma pixels; a constant divisor keeps the split cheap.
    constexpr int kUnit = kLuma ? 4 : 8;
    return {vector.x / kUnit, vector.y / kUnit, vector.x & (kUnit - 1), vector.y & (kUnit - 1)};
}

// The split with its whole-pixel part bounded to the reference plane of `source`; the
// vertical part moves by frame lines even when the block's lines are a field's.
template <bool kLuma>
KZ9_FORCE_INLINE VectorSplit BoundedSplit(const PredictionPlace& source, MotionVector vector,
                                          bool deblock) noexcept {
    VectorSplit s = SplitVector<kLuma>(vector);
    s.ix = ClampDisplacement(s.ix, source.originColumn, 1, ExtentOf(deblock || s.fx != 0),
                             source.planeWidth);
    s.iy = ClampDisplacement(s.iy, source.originRow, source.lineStep,
                             ExtentOf(deblock || s.fy != 0), source.planeRows);
    return s;
}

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

// `block` is the source block in the reference plane (the split applied), `pitch` its pitch.
template <bool kLuma>
KZ9_FORCE_INLINE PredictionPlan PlanFromSplit(const CommonRoutines& routines, const uint8_t* block,
                                              int pitch, MotionVector vector, VectorSplit s,
                                              bool deblock, int loopFilterLimit,
                                              uint8_t* work) noexcept {
    // The 8 x 8 block boundaries of the reference frame that cross the source block. With
    // none (a vector of whole blocks, zero above all) the filters change nothing and the
    // reference is read in place, as without deblocking.
    const int edgeColumn = (-s.ix) & 7;
    const int edgeRow = (-s.iy) & 7;
    deblock = deblock && (edgeColumn | edgeRow) != 0;
    if (deblock) {
        routines.copyReferenceWork(block - kWorkMargin * pitch - kWorkMargin, work, pitch);
        if (edgeColumn != 0)
            routines.filterReferenceVerticalEdge(work, kWorkMargin + edgeColumn, loopFilterLimit);
        if (edgeRow != 0)
            routines.filterReferenceHorizontalEdge(work, kWorkMargin + edgeRow, loopFilterLimit);
        block = work + kWorkMargin * kWorkPitch + kWorkMargin;
        pitch = kWorkPitch;
    }
    const int offset = (s.fx != 0 ? (vector.x > 0 ? 1 : -1) : 0) +
                       (s.fy != 0 ? (vector.y > 0 ? pitch : -pitch) : 0);
    const int scale = kLuma ? 2 : 1;
    return {block, pitch, offset, s.fx * scale, s.fy * scale, deblock};
}

KZ9_FORCE_INLINE const uint8_t* SourceBlock(const PredictionPlace& source, VectorSplit s) noexcept {
    return source.plane + static_cast<ptrdiff_t>(source.originRow + s.iy) * source.planeWidth +
           source.originColumn + s.ix;
}

template <bool kLuma>
KZ9_FORCE_INLINE PredictionPlan PlanInterPrediction(const CommonRoutines& routines,
                                                    const PredictionPlace& source,
                                                    MotionVector vector, bool deblock,
                                                    int loopFilterLimit, uint8_t* work) noexcept {
    const VectorSplit s = BoundedSplit<kLuma>(source, vector, deblock);
    return PlanFromSplit<kLuma>(routines, SourceBlock(source, s), source.pitch, vector, s, deblock,
                                loopFilterLimit, work);
}

// Whether the interpolation of a luma plan uses the 4-tap filter, by the frame's rule.
KZ9_FORCE_INLINE bool FourTapFor(int rule, const FrameHeader& header, MotionVector vector,
                                 const PredictionPlan& plan) noexcept {
    if (rule != 2) return rule != 0;
    return UseFourTapFilter(header, true, vector, plan.block, plan.pitch);
}

int FourTapRuleOf(const FrameHeader& header) noexcept {
    if (!header.advancedProfile()) return 0;
    if (header.filterMode == 1) return 1;
    return header.filterMode == 2 ? 2 : 0;
}

}  // namespace

void BuildInterPrediction(const CommonRoutines& routines, const PredictionSource& source,
                          MotionVector vector, const FrameHeader& header, int loopFilterLimit,
                          uint8_t* work, int16_t* prediction) noexcept {
    assert(source.planeWidth > 0 && source.pitch >= source.planeWidth);
    const PredictionPlace place{source.plane,
                                source.planeWidth,
                                source.planeRows,
                                source.originRow,
                                source.originColumn,
                                source.pitch,
                                source.pitch / source.planeWidth};
    const bool deblock = header.advancedProfile() && header.loopFilterSelector != 0;
    const PredictionPlan plan =
        source.luma
            ? PlanInterPrediction<true>(routines, place, vector, deblock, loopFilterLimit, work)
            : PlanInterPrediction<false>(routines, place, vector, deblock, loopFilterLimit, work);
    if (plan.offset == 0) {
        routines.copyToWords(plan.block, prediction, plan.pitch);
        return;
    }
    const bool fourTap = source.luma && FourTapFor(FourTapRuleOf(header), header, vector, plan);
    routines.interpolate(plan.block, plan.block + plan.offset, prediction, plan.pitch, plan.fx,
                         plan.fy, fourTap);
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

// The residual of a block: its coefficients inverse transformed (and cleared for the next
// block), or the zero block when it has none, the common case of inter frames: every
// transform gives 0 for it and nothing needs clearing.
KZ9_FORCE_INLINE const int16_t* BlockResidual(const FrameReconstruction& f, int16_t* coefficients,
                                              const int16_t* factors, int maxPos) noexcept {
    if (maxPos <= 1 && coefficients[0] == 0) return kZeroResidual;
    const int extent = std::clamp(maxPos, 0, kTransformTableSize - 1);
    f.transforms[extent](coefficients, factors, f.residual);
    ClearTransformedCoefficients(coefficients, extent);
    return f.residual;
}

// Stores the prediction of `plan` plus the residual at `destination` (at `pitch`, the pitch
// of the source block in the reference plane).
template <bool kLuma>
KZ9_FORCE_INLINE void StorePrediction(const FrameReconstruction& f, const PredictionPlan& plan,
                                      MotionVector vector, const int16_t* residual,
                                      uint8_t* destination, int pitch) noexcept {
    const CommonRoutines& routines = *f.routines;
    if (plan.offset == 0) {
        if (!plan.inWork) {
            // Whole pixels read in place: the reference block itself is the prediction, at the
            // destination's pitch.
            if (residual == kZeroResidual) {
                routines.copyBlock(plan.block, destination, pitch);
            } else {
                routines.buildCopyBlock(f.prediction, destination, plan.block, residual, pitch);
            }
            return;
        }
        routines.copyToWords(plan.block, f.prediction, plan.pitch);
    } else {
        const bool fourTap = kLuma && FourTapFor(f.fourTapRule, *f.header, vector, plan);
        routines.interpolate(plan.block, plan.block + plan.offset, f.prediction, plan.pitch,
                             plan.fx, plan.fy, fourTap);
    }
    routines.buildPredictedBlock(f.prediction, residual, destination, pitch);
}

// A block predicted with a vector from `source` and stored with its residual at `destination`
// (the same pitch as the source block).
template <bool kLuma>
KZ9_FORCE_INLINE void ReconstructVectorBlock(const FrameReconstruction& f,
                                             const PredictionPlace& source, MotionVector vector,
                                             const int16_t* residual, uint8_t* destination) {
    const PredictionPlan plan = PlanInterPrediction<kLuma>(*f.routines, source, vector, f.deblock,
                                                           f.loopFilterLimit, f.work);
    StorePrediction<kLuma>(f, plan, vector, residual, destination, source.pitch);
}

// The place of block 0..5 of the macroblock at (mbRow, mbCol): plane row and column of its
// origin (border included) and its line pitch.
struct BlockPlace {
    int row;
    int column;
    int pitch;
    int lineStep;
};

KZ9_FORCE_INLINE BlockPlace PlaceBlock(const FrameReconstruction& f, bool fieldCoded, int mbRow,
                                       int mbCol, int block) noexcept {
    if (block >= 4)
        return {kChromaBorder + 8 * mbRow, kChromaBorder + 8 * mbCol, f.chromaStride, 1};
    const int column = kLumaBorder + 16 * mbCol + 8 * (block & 1);
    // A field-coded macroblock keeps its even lines in blocks 0 and 1 and its odd lines in
    // blocks 2 and 3.
    if (fieldCoded) return {kLumaBorder + 16 * mbRow + (block >> 1), column, 2 * f.lumaStride, 2};
    return {kLumaBorder + 16 * mbRow + 8 * (block >> 1), column, f.lumaStride, 1};
}

KZ9_FORCE_INLINE void ReconstructPlacedBlock(const FrameReconstruction& f,
                                             const ReconstructionInput& d, int mbRow, int mbCol,
                                             int block, int maxPos) noexcept {
    const CommonRoutines& routines = *f.routines;
    const bool luma = block < 4;
    const int plane = luma ? 0 : block - 3;
    const BlockPlace place = PlaceBlock(f, d.fieldCoded, mbRow, mbCol, block);
    const int stride = luma ? f.lumaStride : f.chromaStride;
    const ptrdiff_t offset = static_cast<ptrdiff_t>(place.row) * stride + place.column;
    const int16_t* residual =
        BlockResidual(f, d.Block(block), luma ? f.lumaFactors : f.chromaFactors, maxPos);
    uint8_t* destination = f.current[static_cast<size_t>(plane)] + offset;

    const CodingMode mode = d.mode;
    if (mode == CodingMode::Intra) {
        routines.buildIntraBlock(f.prediction, destination, residual, place.pitch);
        return;
    }
    const uint8_t* reference =
        (ReferenceKindOf(mode) == 2 ? f.golden : f.last)[static_cast<size_t>(plane)];
    if (mode == CodingMode::InterNoVectorLast || mode == CodingMode::InterNoVectorGolden) {
        if (residual == kZeroResidual) {
            routines.copyBlock(reference + offset, destination, place.pitch);
        } else {
            routines.buildCopyBlock(f.prediction, destination, reference + offset, residual,
                                    place.pitch);
        }
        return;
    }
    const MotionVector vector = d.vectors[static_cast<size_t>(block)];
    if (luma) {
        const PredictionPlace source{reference,    f.lumaStride, f.lumaRows,    place.row,
                                     place.column, place.pitch,  place.lineStep};
        ReconstructVectorBlock<true>(f, source, vector, residual, destination);
    } else {
        const PredictionPlace source{
            reference, f.chromaStride, f.chromaRows, place.row, place.column, place.pitch, 1};
        ReconstructVectorBlock<false>(f, source, vector, residual, destination);
    }
}

KZ9_FORCE_INLINE ReconstructionInput CodingOf(DecoderInstance& d) noexcept {
    return {d.macroblockMode, d.fieldCoded != 0, d.blockVectors.data(), &d.coefficients[0][0]};
}

void CheckMacroblock(const DecoderInstance& d, int mbRow, int mbCol) noexcept {
    assert(d.dequant != nullptr);
    assert(mbRow >= 0 && mbCol >= 0 && 16 * mbRow < d.currentFrame.height &&
           16 * mbCol < d.currentFrame.width);
    (void)d;
    (void)mbRow;
    (void)mbCol;
}

// Where the blocks of the macroblock at (mbRow, mbCol) lie, from the plane starts: luma block
// b at lumaOffset + LumaWithin(b), chroma blocks at chromaOffset.
struct MacroblockPlace {
    ptrdiff_t lumaOffset;
    ptrdiff_t chromaOffset;
    ptrdiff_t lumaRowStep;  // from blocks 0 and 1 to blocks 2 and 3
    int lumaPitch;
    ptrdiff_t LumaWithin(int block) const noexcept {
        return (block >> 1) * lumaRowStep + 8 * (block & 1);
    }
};

KZ9_FORCE_INLINE MacroblockPlace PlaceMacroblock(const FrameReconstruction& f, bool fieldCoded,
                                                 int mbRow, int mbCol) noexcept {
    const int stride = f.lumaStride;
    const ptrdiff_t lumaOffset =
        static_cast<ptrdiff_t>(kLumaBorder + 16 * mbRow) * stride + kLumaBorder + 16 * mbCol;
    const ptrdiff_t chromaOffset =
        static_cast<ptrdiff_t>(kChromaBorder + 8 * mbRow) * f.chromaStride + kChromaBorder +
        8 * mbCol;
    // A field-coded macroblock keeps its even lines in blocks 0 and 1 and its odd lines in
    // blocks 2 and 3.
    if (fieldCoded) return {lumaOffset, chromaOffset, stride, 2 * stride};
    return {lumaOffset, chromaOffset, 8 * static_cast<ptrdiff_t>(stride), stride};
}

// Intra and no-vector macroblocks: every block from its own place (a reference at the same
// place, or none).
template <bool kIntra>
KZ9_FORCE_INLINE void ReconstructInPlace(const FrameReconstruction& f, const ReconstructionInput& d,
                                         const MacroblockPlace& place,
                                         const std::array<uint8_t, 6>& maxPositions,
                                         const std::array<const uint8_t*, 3>& reference) noexcept {
    const CommonRoutines& routines = *f.routines;
    KZ9_UNROLL_BLOCKS
    for (int block = 0; block < kBlocksPerMacroblock; ++block) {
        const bool luma = block < 4;
        const auto plane = static_cast<size_t>(luma ? 0 : block - 3);
        const ptrdiff_t offset =
            luma ? place.lumaOffset + place.LumaWithin(block) : place.chromaOffset;
        const int pitch = luma ? place.lumaPitch : f.chromaStride;
        const int16_t* residual =
            BlockResidual(f, d.Block(block), luma ? f.lumaFactors : f.chromaFactors,
                          maxPositions[static_cast<size_t>(block)]);
        uint8_t* destination = f.current[plane] + offset;
        if (kIntra) {
            routines.buildIntraBlock(f.prediction, destination, residual, pitch);
        } else if (residual == kZeroResidual) {
            routines.copyBlock(reference[plane] + offset, destination, pitch);
        } else {
            routines.buildCopyBlock(f.prediction, destination, reference[plane] + offset, residual,
                                    pitch);
        }
    }
}

// The four luma blocks of a frame-coded macroblock that share one vector (every mode but the
// four-vector one). When the vector needs no bounding for any of them, its split serves all
// four; otherwise each block is bounded on its own, as the blocks of a four-vector macroblock
// are.
KZ9_FORCE_INLINE void ReconstructSharedLuma(const FrameReconstruction& f,
                                            const ReconstructionInput& d, int mbRow, int mbCol,
                                            const MacroblockPlace& place,
                                            const std::array<uint8_t, 6>& maxPositions,
                                            const uint8_t* reference) noexcept {
    const MotionVector vector = d.vectors[0];
    const int row = kLumaBorder + 16 * mbRow;
    const int column = kLumaBorder + 16 * mbCol;
    const int stride = f.lumaStride;
    const bool deblock = f.deblock;
    const VectorSplit s = SplitVector<true>(vector);
    const ReadExtent across = ExtentOf(deblock || s.fx != 0);
    const ReadExtent down = ExtentOf(deblock || s.fy != 0);
    // The bounds of the left (top) blocks from below and of the right (bottom) ones from above.
    const bool inside = s.ix >= across.before - column &&
                        s.ix <= stride - 1 - across.after - column - 8 &&
                        s.iy >= down.before - row && s.iy <= f.lumaRows - 1 - down.after - row - 8;
    if (!inside) {
        for (int block = 0; block < 4; ++block)
            ReconstructPlacedBlock(f, d, mbRow, mbCol, block,
                                   maxPositions[static_cast<size_t>(block)]);
        return;
    }
    const uint8_t* source =
        reference + place.lumaOffset + static_cast<ptrdiff_t>(s.iy) * stride + s.ix;
    uint8_t* destination = f.current[0] + place.lumaOffset;
    // The same reference block boundaries cross all four blocks.
    if (!deblock || (((-s.ix) & 7) | ((-s.iy) & 7)) == 0) {
        // Without the work area the plan differs between the blocks by their place only.
        const PredictionPlan plan =
            PlanFromSplit<true>(*f.routines, source, stride, vector, s, false, 0, nullptr);
        KZ9_UNROLL_BLOCKS
        for (int block = 0; block < 4; ++block) {
            const ptrdiff_t within = place.LumaWithin(block);
            const int16_t* residual = BlockResidual(f, d.Block(block), f.lumaFactors,
                                                    maxPositions[static_cast<size_t>(block)]);
            PredictionPlan blockPlan = plan;
            blockPlan.block += within;
            StorePrediction<true>(f, blockPlan, vector, residual, destination + within, stride);
        }
        return;
    }
    for (int block = 0; block < 4; ++block) {
        const ptrdiff_t within = place.LumaWithin(block);
        const int16_t* residual = BlockResidual(f, d.Block(block), f.lumaFactors,
                                                maxPositions[static_cast<size_t>(block)]);
        const PredictionPlan plan = PlanFromSplit<true>(*f.routines, source + within, stride,
                                                        vector, s, true, f.loopFilterLimit, f.work);
        StorePrediction<true>(f, plan, vector, residual, destination + within, stride);
    }
}

// U and V share their place and vector, hence the bounded split.
KZ9_FORCE_INLINE void ReconstructChromaPair(
    const FrameReconstruction& f, const ReconstructionInput& d, int mbRow, int mbCol,
    const MacroblockPlace& place, const std::array<uint8_t, 6>& maxPositions,
    const std::array<const uint8_t*, 3>& reference) noexcept {
    const MotionVector vector = d.vectors[4];
    if (d.vectors[5] != vector) {
        for (int block = 4; block < 6; ++block)
            ReconstructPlacedBlock(f, d, mbRow, mbCol, block,
                                   maxPositions[static_cast<size_t>(block)]);
        return;
    }
    const int stride = f.chromaStride;
    const PredictionPlace source{
        reference[1], stride, f.chromaRows, kChromaBorder + 8 * mbRow, kChromaBorder + 8 * mbCol,
        stride,       1};
    const VectorSplit s = BoundedSplit<false>(source, vector, f.deblock);
    const ptrdiff_t within = place.chromaOffset + static_cast<ptrdiff_t>(s.iy) * stride + s.ix;
    KZ9_UNROLL_BLOCKS
    for (int block = 4; block < 6; ++block) {
        const auto plane = static_cast<size_t>(block - 3);
        const int16_t* residual = BlockResidual(f, d.Block(block), f.chromaFactors,
                                                maxPositions[static_cast<size_t>(block)]);
        const PredictionPlan plan =
            PlanFromSplit<false>(*f.routines, reference[plane] + within, stride, vector, s,
                                 f.deblock, f.loopFilterLimit, f.work);
        StorePrediction<false>(f, plan, vector, residual, f.current[plane] + place.chromaOffset,
                               stride);
    }
}

}  // namespace

FrameReconstruction PrepareFrameReconstruction(DecoderInstance& instance) noexcept {
    FrameReconstruction f;
    if (!FramesReady(instance) || instance.dequant == nullptr || instance.routines == nullptr)
        return f;
    const CommonRoutines& routines = instance.routines->common;
    f.routines = &routines;
    f.transforms = routines.decoderTransforms.data();
    f.lumaFactors = DequantTableForBlock(*instance.dequant, 0);
    f.chromaFactors = DequantTableForBlock(*instance.dequant, 4);
    f.header = &instance.header;
    for (int plane = 0; plane < 3; ++plane) {
        const auto p = static_cast<size_t>(plane);
        f.current[p] = instance.currentFrame.Plane(plane);
        f.last[p] = instance.lastFrame.Plane(plane);
        f.golden[p] = instance.goldenFrame.Plane(plane);
    }
    const YuvFrame& frame = instance.currentFrame;
    f.lumaStride = frame.lumaStride;
    f.chromaStride = frame.chromaStride;
    f.lumaRows = frame.height + 2 * kLumaBorder;
    f.chromaRows = f.lumaRows / 2;
    const FrameHeader& h = instance.header;
    f.loopFilterLimit = kLoopFilterLimit[std::min<size_t>(h.quantizerIndex, 63)];
    f.deblock = h.advancedProfile() && h.loopFilterSelector != 0;
    f.fourTapRule = FourTapRuleOf(h);
    f.residual = instance.idctOutput;
    f.prediction = instance.predictionBlock;
    f.work = instance.referenceWork;
    return f;
}

void ReconstructBlockWith(
    DecoderInstance& instance, int mbRow, int mbCol, int block, int maxPos,
    const std::array<InverseTransformFn, kTransformTableSize>& transforms) noexcept {
    assert(block >= 0 && block < kBlocksPerMacroblock);
    FrameReconstruction f = PrepareFrameReconstruction(instance);
    if (f.routines == nullptr) return;
    CheckMacroblock(instance, mbRow, mbCol);
    f.transforms = transforms.data();
    ReconstructPlacedBlock(f, CodingOf(instance), mbRow, mbCol, block, maxPos);
}

void ReconstructBlock(DecoderInstance& instance, int mbRow, int mbCol, int block,
                      int maxPos) noexcept {
    if (instance.routines == nullptr) return;
    ReconstructBlockWith(instance, mbRow, mbCol, block, maxPos,
                         instance.routines->common.decoderTransforms);
}

namespace {

KZ9_FORCE_INLINE void ReconstructCoded(const FrameReconstruction& frame,
                                       const ReconstructionInput& coding, int mbRow, int mbCol,
                                       const std::array<uint8_t, 6>& maxPositions) noexcept {
    const CodingMode mode = coding.mode;
    const MacroblockPlace place = PlaceMacroblock(frame, coding.fieldCoded, mbRow, mbCol);
    if (mode == CodingMode::Intra) {
        ReconstructInPlace<true>(frame, coding, place, maxPositions, frame.last);
        return;
    }
    const std::array<const uint8_t*, 3>& reference =
        ReferenceKindOf(mode) == 2 ? frame.golden : frame.last;
    if (mode == CodingMode::InterNoVectorLast || mode == CodingMode::InterNoVectorGolden) {
        ReconstructInPlace<false>(frame, coding, place, maxPositions, reference);
        return;
    }
    const MotionVector* vectors = coding.vectors;
    if (!coding.fieldCoded && vectors[1] == vectors[0] && vectors[2] == vectors[0] &&
        vectors[3] == vectors[0]) {
        ReconstructSharedLuma(frame, coding, mbRow, mbCol, place, maxPositions, reference[0]);
    } else {
        for (int block = 0; block < 4; ++block)
            ReconstructPlacedBlock(frame, coding, mbRow, mbCol, block,
                                   maxPositions[static_cast<size_t>(block)]);
    }
    ReconstructChromaPair(frame, coding, mbRow, mbCol, place, maxPositions, reference);
}

}  // namespace

void ReconstructCodedMacroblock(const FrameReconstruction& frame, const ReconstructionInput& coding,
                                int mbRow, int mbCol,
                                const std::array<uint8_t, 6>& maxPositions) noexcept {
    if (frame.routines == nullptr) return;
    ReconstructCoded(frame, coding, mbRow, mbCol, maxPositions);
}

void ReconstructMacroblock(const FrameReconstruction& frame, DecoderInstance& instance, int mbRow,
                           int mbCol, const std::array<uint8_t, 6>& maxPositions) noexcept {
    if (frame.routines == nullptr) return;
    CheckMacroblock(instance, mbRow, mbCol);
    ReconstructCoded(frame, CodingOf(instance), mbRow, mbCol, maxPositions);
}

void ReconstructMacroblock(DecoderInstance& instance, int mbRow, int mbCol,
                           const std::array<uint8_t, 6>& maxPositions) noexcept {
    ReconstructMacroblock(PrepareFrameReconstruction(instance), instance, mbRow, mbCol,
                          maxPositions);
}

}  // namespace kz9
