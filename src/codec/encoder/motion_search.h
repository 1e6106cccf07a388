#pragma once

// Motion estimation on the encoder's own reconstructed references: the new vector of a
// macroblock (last or golden frame) or of one 8 x 8 luma block (four-vector mode), in quarter
// luma pixels. A full-pixel search (step, diamond or full window) is followed by half- and
// quarter-pixel refinement; every candidate is priced as its error plus a weighted cost of
// coding the vector against the mode's predictor.
//
// Use, per frame once the references are final:
//   BuildSearchTables(tables, configuration, lumaStride)        when the stride changes
//   const MotionSearch search = PrepareMotionSearch(codec, encoderRoutines, commonRoutines,
//       tables, configuration, vectorCosts, source, realtimeLevel);
// then per macroblock, with the predictor NewVectorPredictor(codec.modes.lastCandidates) (or
// goldenCandidates for the golden mode; the four-vector blocks take the last frame's):
//   const VectorChoice c = SearchMacroblockVector(search, mode, place, predictor);
// and VectorCost(vectorCosts, c.vector, predictor) for the vector's share of the score.
// Mode decision switches the configuration per frame (DiamondSearch, refinements off).
//
// No vector is clipped to the picture: every candidate of a search lies at most 31 full pixels
// plus three quarter pixels from the block's own position, which with the interpolation's
// neighbour and the deblocking margin keeps every read inside the references' 48-pixel border.
// Vectors handed in from outside (prediction errors at given vectors, a refinement's start)
// are measured with their whole-pixel part bounded to the plane, as the decoder bounds them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "decoder/coding_mode.h"
#include "decoder/decoder_instance.h"
#include "decoder/mode_state.h"
#include "decoder/motion_vector_decoder.h"
#include "dsp/common_routines.h"
#include "encoder/block_coder.h"
#include "encoder/encoder_routines.h"

namespace kz9 {

// Luma vector components: whole pixels by truncation toward zero, fractions in quarters.
inline constexpr int kLumaFractionBits = 2;
inline constexpr int kLumaFractionMask = 3;

// The cost in 1/64 bit of coding each difference -255..255 of one component against its
// predictor (index difference + 255); [0] horizontal, [1] vertical.
inline constexpr int kVectorCostValues = 2 * kMaxVectorDifference + 1;
using VectorCostRows = std::array<std::array<uint32_t, kVectorCostValues>, kVectorComponentCount>;

// vc of a candidate: the costs of both component differences to the predictor. Differences
// beyond +-255 (never reached by a search) are priced as +-255.
[[nodiscard]] uint32_t VectorCost(const VectorCostRows& costs, MotionVector candidate,
                                  MotionVector predictor) noexcept;

// A search cost e with the vector cost vc folded in: e' = e + vc / 4, then
// e' + ((vc * e') >> 14), in unsigned 32-bit arithmetic.
[[nodiscard]] constexpr uint32_t PriceSearchCost(uint32_t error, uint32_t vectorCost) noexcept {
    const uint32_t priced = error + vectorCost / 4;
    return priced + ((vectorCost * priced) >> 14);
}

// --- Search tables (full pixels) and the configured routines.

inline constexpr int kSearchLevelCount = 5;  // steps 16, 8, 4, 2, 1
inline constexpr int kStepPointCount = 8;
inline constexpr int kDiamondPointCount = 4;
inline constexpr int kRefinementPointCount = 9;  // (0, 0), then the 8 neighbours

// A displacement and its offset y * lumaStride + x in the reference plane.
struct SearchPoint {
    int32_t x = 0;
    int32_t y = 0;
    int32_t offset = 0;
};

struct SearchTables {
    std::array<std::array<SearchPoint, kStepPointCount>, kSearchLevelCount> step{};
    std::array<std::array<SearchPoint, kDiamondPointCount>, kSearchLevelCount> diamond{};
    std::array<SearchPoint, kRefinementPointCount> refinement{};
    int32_t levelCount = 0;
    int32_t lumaStride = 0;  // the offsets' stride
};

struct MotionSearch;
struct SearchArea;

// A search's best cost and the vector (quarter pixels) it was found at.
struct SearchResult {
    MotionVector vector{};
    uint32_t cost = 0;
};

using FullPixelSearchFn = SearchResult (*)(const MotionSearch& search, const SearchArea& area);
// Refines `start` with steps of 2^shift quarter pixels (1: half pixels, 0: quarter pixels).
using RefinementFn = SearchResult (*)(const MotionSearch& search, const SearchArea& area,
                                      SearchResult start, int shift);

// The routines the searches run; a refinement may be absent (skipped).
struct SearchConfiguration {
    FullPixelSearchFn fullPixelSearch = nullptr;
    RefinementFn halfPixelRefinement = nullptr;
    RefinementFn quarterPixelRefinement = nullptr;
};

// Fills the tables for `lumaStride` and configures StepSearch with RefineSubpixel for both
// refinement passes.
void BuildSearchTables(SearchTables& tables, SearchConfiguration& configuration,
                       int32_t lumaStride) noexcept;

// --- What a frame's searches read.

enum class ReferenceFrame : uint8_t { kLast = 0, kGolden = 1 };

// A reference frame's luma plane, border included.
struct ReferencePlane {
    const uint8_t* plane = nullptr;  // first byte of the plane
    int32_t stride = 0;              // bytes per line: the plane's width
    int32_t rows = 0;
};

struct MotionSearch {
    const EncoderRoutines* encoder = nullptr;
    const CommonRoutines* common = nullptr;
    const SearchTables* tables = nullptr;
    SearchConfiguration configuration{};
    const VectorCostRows* vectorCosts = nullptr;
    const uint8_t* source = nullptr;  // the picture's top-left luma pixel
    int32_t sourceStride = 0;
    std::array<ReferencePlane, 2> references{};  // by ReferenceFrame
    int32_t codedWidth = 0;
    // Prediction errors measure against the reference deblocked as the Advanced Profile's
    // prediction does (loopFilterSelector set, realtime level at most 8), with this limit.
    bool deblockedError = false;
    int32_t loopFilterLimit = 0;
};

// The frame's searches over codec's last and golden frames and its header (profile,
// loopFilterSelector, quantizerIndex), with the source's luma plane. realtimeLevel is mode
// decision's realtime speed level (0 until realtime speed sets it). The tables must have been
// built for the frames' luma stride; the records passed in must outlive the result.
[[nodiscard]] MotionSearch PrepareMotionSearch(
    const DecoderInstance& codec, const EncoderRoutines& encoder, const CommonRoutines& common,
    const SearchTables& tables, const SearchConfiguration& configuration,
    const VectorCostRows& vectorCosts, const SourcePicture& source, int32_t realtimeLevel) noexcept;

// Whether a search can run (routines, tables, costs, source and both references present).
[[nodiscard]] bool MotionSearchReady(const MotionSearch& search) noexcept;

// --- The block or macroblock a search works on.

// A picture macroblock (coordinates from 0) and whether its luma is coded as two fields:
// then blocks 0 and 1 take its even lines and blocks 2 and 3 its odd lines.
struct MacroblockPlace {
    int32_t row = 0;
    int32_t column = 0;
    bool fieldCoded = false;
};

// The area of one search: a macroblock (size 16) or one luma block (size 8), where it lies in
// the source and the reference, how its lines step, and the mode's predictor.
struct SearchArea {
    const uint8_t* source = nullptr;     // top-left of the area in the source
    const uint8_t* reference = nullptr;  // the same place in the reference plane
    int32_t sourceStride = 0;            // frame lines
    int32_t referenceStride = 0;
    int32_t size = 16;
    // 2 in a field-coded macroblock: a block's lines are every second frame line, and a
    // macroblock's blocks 2 and 3 start one line below 0 and 1.
    int32_t lineStep = 1;
    MotionVector predictor{};
    const ReferencePlane* plane = nullptr;
    int32_t planeRow = 0;  // of the area's top-left in the plane
    int32_t planeColumn = 0;
};

// The macroblock against a reference.
[[nodiscard]] SearchArea MacroblockSearchArea(const MotionSearch& search, ReferenceFrame reference,
                                              const MacroblockPlace& place,
                                              MotionVector predictor) noexcept;
// Luma block 0..3 of the macroblock against the last frame.
[[nodiscard]] SearchArea BlockSearchArea(const MotionSearch& search, const MacroblockPlace& place,
                                         int block, MotionVector predictor) noexcept;

// --- Prediction errors.

// The PredictionErrorVariance of luma block 0..3 of the macroblock against its prediction at
// `vector`: the reference block itself for whole pixels, else the bilinear interpolation
// toward the next pixel in each fractional component's direction.
[[nodiscard]] uint32_t BlockPredictionError(const MotionSearch& search, ReferenceFrame reference,
                                            const MacroblockPlace& place, int block,
                                            MotionVector vector) noexcept;

// The sum of the four luma blocks' errors in the macroblock's block layout.
[[nodiscard]] uint32_t MacroblockPredictionError(const MotionSearch& search,
                                                 ReferenceFrame reference,
                                                 const MacroblockPlace& place,
                                                 MotionVector vector) noexcept;
// The same, with each block's BlockPredictionError into blockErrors.
uint32_t MacroblockBlockErrors(const MotionSearch& search, ReferenceFrame reference,
                               const MacroblockPlace& place, MotionVector vector,
                               std::span<uint32_t, 4> blockErrors) noexcept;

// --- Searches. Each starts at the zero vector; a candidate replaces the best only when its
// priced cost is strictly lower, so earlier candidates win ties.

// The 8-point pattern from a start step chosen by the predictor, then halving the step.
[[nodiscard]] SearchResult StepSearch(const MotionSearch& search, const SearchArea& area) noexcept;
// The same with the 4-point pattern.
[[nodiscard]] SearchResult DiamondSearch(const MotionSearch& search,
                                         const SearchArea& area) noexcept;
// Every whole-pixel position of a window centred on the zero vector (+-31 for pictures 480 or
// more wide, else +-15), in raster order.
[[nodiscard]] SearchResult FullSearch(const MotionSearch& search, const SearchArea& area) noexcept;
// The 8 neighbours of start.vector at steps of 2^shift quarter pixels, priced with the
// interpolated SAD and the vector cost.
[[nodiscard]] SearchResult RefineSubpixel(const MotionSearch& search, const SearchArea& area,
                                          SearchResult start, int shift) noexcept;

// A chosen vector and the prediction error at it.
struct VectorChoice {
    MotionVector vector{};
    uint32_t error = 0;
};

// InterNewVectorLast or InterNewVectorGolden: the configured full-pixel search, then the
// configured refinements while the cost is not 0; the MacroblockPredictionError at the
// result.
[[nodiscard]] VectorChoice SearchMacroblockVector(const MotionSearch& search, CodingMode mode,
                                                  const MacroblockPlace& place,
                                                  MotionVector predictor) noexcept;
// The same with FullSearch as the full-pixel search.
[[nodiscard]] VectorChoice SearchMacroblockVectorFull(const MotionSearch& search, CodingMode mode,
                                                      const MacroblockPlace& place,
                                                      MotionVector predictor) noexcept;
// Luma block 0..3 against the last frame with the configured searches; the
// BlockPredictionError at the result.
[[nodiscard]] VectorChoice SearchBlockVector(const MotionSearch& search,
                                             const MacroblockPlace& place, int block,
                                             MotionVector predictor) noexcept;

}  // namespace kz9
