#include "encoder/motion_search.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "decoder/dequant.h"
#include "frame/yuv_frame.h"

namespace kz9 {

namespace {

constexpr uint32_t kNoLimit = UINT32_MAX;
constexpr uint32_t kFullSearchLimit = 1u << 28;
// Pictures at least this wide search wider: a larger full-search window and, for distant
// predictors, a first step of 16.
constexpr int kWideCodedWidth = 480;

// Reads around a measured block reach this many block lines (and pixels) beyond it: the
// interpolation's neighbour, or the 12 x 12 copy of the deblocked reference.
constexpr int kReadMargin = 2;

// A vector as whole pixels (truncated toward zero) and eighth-pixel fractions (the quarter
// fractions doubled, as the interpolation takes them).
struct VectorSplit {
    int ix;
    int iy;
    int fx;
    int fy;
};

constexpr VectorSplit SplitVector(MotionVector v) noexcept {
    constexpr int kUnit = 1 << kLumaFractionBits;
    return {v.x / kUnit, v.y / kUnit, (v.x & kLumaFractionMask) * 2, (v.y & kLumaFractionMask) * 2};
}

// The last frame line an area covers, counted from its first.
int AreaLastLine(const SearchArea& a) noexcept {
    return a.size == 16 ? 15 : 7 * a.lineStep;
}

int BoundDisplacement(int displacement, int origin, int before, int after, int extent) noexcept {
    const int lowest = before - origin;
    const int highest = extent - 1 - after - origin;
    return std::clamp(displacement, lowest, std::max(lowest, highest));
}

// The split with its whole-pixel part bounded so that every read of the area, margins
// included, stays inside the reference plane; vectors a search can reach are unchanged.
VectorSplit BoundedSplit(const SearchArea& a, MotionVector v) noexcept {
    VectorSplit s = SplitVector(v);
    s.ix = BoundDisplacement(s.ix, a.planeColumn, kReadMargin, a.size - 1 + kReadMargin,
                             a.plane->stride);
    s.iy = BoundDisplacement(s.iy, a.planeRow, kReadMargin * a.lineStep,
                             AreaLastLine(a) + kReadMargin * a.lineStep, a.plane->rows);
    return s;
}

// Offset from a block to the second position of the interpolation: one pixel or one block line
// further in each fractional component's direction (0 for whole pixels).
ptrdiff_t SecondPosition(MotionVector v, const VectorSplit& s, int pitch) noexcept {
    return (s.fx != 0 ? (v.x > 0 ? 1 : -1) : 0) + (s.fy != 0 ? (v.y > 0 ? pitch : -pitch) : 0);
}

// The 8 x 8 blocks of an area: one for a block, four in the macroblock's layout.
int BlockCountOf(const SearchArea& a) noexcept {
    return a.size == 16 ? 4 : 1;
}

struct BlockOffset {
    int line;
    int column;
};

// Luma block 0..3 within its macroblock; in field layout blocks 2 and 3 start one line down.
BlockOffset LumaBlockOffset(int lineStep, int block) noexcept {
    return {lineStep == 2 ? (block >> 1) : 8 * (block >> 1), 8 * (block & 1)};
}

BlockOffset BlockOffsetOf(const SearchArea& a, int block) noexcept {
    return a.size == 16 ? LumaBlockOffset(a.lineStep, block) : BlockOffset{0, 0};
}

// The full-pixel SAD at a reference offset: the macroblock in frame layout, or the block with
// its own line pitch and the early-exit limit.
uint32_t FullPixelSad(const MotionSearch& s, const SearchArea& a, ptrdiff_t offset,
                      uint32_t limit) noexcept {
    if (a.size == 16)
        return s.encoder->sadMacroblock(a.source, a.sourceStride, a.reference + offset,
                                        a.referenceStride);
    return s.encoder->sadBlock(a.source, a.lineStep * a.sourceStride, a.reference + offset,
                               a.lineStep * a.referenceStride, 0, limit);
}

// The SAD of the area against its prediction at v, block by block without a limit.
uint32_t SubpixelAreaSad(const MotionSearch& s, const SearchArea& a, MotionVector v) noexcept {
    const VectorSplit split = BoundedSplit(a, v);
    const int sourcePitch = a.lineStep * a.sourceStride;
    const int referencePitch = a.lineStep * a.referenceStride;
    const ptrdiff_t displacement = static_cast<ptrdiff_t>(split.iy) * a.referenceStride + split.ix;
    const ptrdiff_t second = SecondPosition(v, split, referencePitch);
    if (a.size == 16 && a.lineStep == 1 && second != 0) {
        // A frame-coded macroblock's four blocks form one 16 x 16 area.
        const uint8_t* reference = a.reference + displacement;
        return s.encoder->subpixelSadMacroblock(a.source, sourcePitch, reference,
                                                reference + second, referencePitch, split.fx,
                                                split.fy);
    }
    uint32_t sum = 0;
    for (int b = 0; b < BlockCountOf(a); ++b) {
        const BlockOffset o = BlockOffsetOf(a, b);
        const uint8_t* source =
            a.source + static_cast<ptrdiff_t>(o.line) * a.sourceStride + o.column;
        const uint8_t* reference = a.reference +
                                   static_cast<ptrdiff_t>(o.line) * a.referenceStride + o.column +
                                   displacement;
        // A candidate without a fraction arises only from a start off the pass's grid.
        sum +=
            second == 0
                ? s.encoder->sadBlock(source, sourcePitch, reference, referencePitch, 0, kNoLimit)
                : s.encoder->subpixelSad(source, sourcePitch, reference, reference + second,
                                         referencePitch, split.fx, split.fy, kNoLimit);
    }
    return sum;
}

// The prediction error of a one-block area at v.
uint32_t BlockErrorAt(const MotionSearch& s, const SearchArea& a, MotionVector v) noexcept {
    assert(a.size == 8);
    const VectorSplit split = BoundedSplit(a, v);
    const int sourcePitch = a.lineStep * a.sourceStride;
    int pitch = a.lineStep * a.referenceStride;
    const uint8_t* block =
        a.reference + static_cast<ptrdiff_t>(split.iy) * a.referenceStride + split.ix;
    alignas(32) uint8_t work[kReferenceWorkRows * kReferenceWorkPitch];
    const int edgeColumn = (-split.ix) & 7;
    const int edgeRow = (-split.iy) & 7;
    // A block that no reference block edge crosses is read in place.
    if (s.deblockedError && (edgeColumn | edgeRow) != 0) {
        // The reference as the Advanced Profile's prediction sees it: the 8 x 8 block edges of
        // the reference frame that cross the block are filtered first. The work area's whole
        // rows let the filters' loads each come from one store.
        s.common->copyReferenceWork(block - kReadMargin * pitch - kReadMargin, work, pitch);
        if (edgeColumn != 0)
            s.common->filterReferenceVerticalEdge(work, kReadMargin + edgeColumn,
                                                  s.loopFilterLimit);
        if (edgeRow != 0)
            s.common->filterReferenceHorizontalEdge(work, kReadMargin + edgeRow, s.loopFilterLimit);
        block = work + kReadMargin * kReferenceWorkPitch + kReadMargin;
        pitch = kReferenceWorkPitch;
    }
    const ptrdiff_t second = SecondPosition(v, split, pitch);
    if (second == 0) return s.encoder->predictionErrorVariance(a.source, sourcePitch, block, pitch);
    // Always bilinear, whatever filter the decoder's prediction uses.
    alignas(32) uint8_t predicted[64];
    s.common->interpolateBytes(block, block + second, predicted, pitch, split.fx, split.fy);
    return s.encoder->predictionErrorVariance(a.source, sourcePitch, predicted, 8);
}

// Start level of the step and diamond searches: the first step is 16 only for a distant
// predictor on a wide picture, 4 for a predictor close to the zero vector, else 8.
int StartLevel(int codedWidth, MotionVector predictor) noexcept {
    const auto within = [predictor](int reach) {
        return std::abs(predictor.x) <= reach && std::abs(predictor.y) <= reach;
    };
    if (codedWidth < kWideCodedWidth || within(47)) return within(15) ? 2 : 1;
    return 0;
}

template <size_t kPoints>
SearchResult PatternSearch(
    const MotionSearch& s, const SearchArea& a,
    const std::array<std::array<SearchPoint, kPoints>, kSearchLevelCount>& pattern) noexcept {
    assert(MotionSearchReady(s) && a.referenceStride == s.tables->lumaStride);
    const VectorCostRows& costs = *s.vectorCosts;
    // The centre is taken without a vector cost, so it wins every tie.
    uint32_t best = FullPixelSad(s, a, 0, kNoLimit);
    int x = 0;
    int y = 0;
    ptrdiff_t offset = 0;
    int bestX = 0;
    int bestY = 0;
    ptrdiff_t bestOffset = 0;
    for (int level = StartLevel(s.codedWidth, a.predictor); level < s.tables->levelCount; ++level) {
        for (const SearchPoint& p : pattern[static_cast<size_t>(level)]) {
            const int cx = x + p.x;
            const int cy = y + p.y;
            const ptrdiff_t candidate = offset + p.offset;
            const uint32_t sad = FullPixelSad(s, a, candidate, best);
            const MotionVector v{static_cast<int16_t>(cx * 4), static_cast<int16_t>(cy * 4)};
            const uint32_t cost = PriceSearchCost(sad, VectorCost(costs, v, a.predictor));
            if (cost < best) {
                best = cost;
                bestX = cx;
                bestY = cy;
                bestOffset = candidate;
            }
        }
        x = bestX;
        y = bestY;
        offset = bestOffset;
    }
    return {{static_cast<int16_t>(x * 4), static_cast<int16_t>(y * 4)}, best};
}

SearchArea AreaOf(const MotionSearch& s, ReferenceFrame reference, const MacroblockPlace& place,
                  int size, BlockOffset offset, int lineStep, MotionVector predictor) noexcept {
    assert(MotionSearchReady(s));
    assert(place.row >= 0 && place.column >= 0 && 16 * place.column + 16 <= s.codedWidth);
    const ReferencePlane& plane = s.references[static_cast<size_t>(reference)];
    SearchArea a;
    const int line = 16 * place.row + offset.line;
    const int column = 16 * place.column + offset.column;
    a.source = s.source + static_cast<ptrdiff_t>(line) * s.sourceStride + column;
    a.planeRow = kLumaBorder + line;
    a.planeColumn = kLumaBorder + column;
    assert(16 * place.row + 16 + 2 * kLumaBorder <= plane.rows);
    a.reference = plane.plane + static_cast<ptrdiff_t>(a.planeRow) * plane.stride + a.planeColumn;
    a.sourceStride = s.sourceStride;
    a.referenceStride = plane.stride;
    a.size = size;
    a.lineStep = lineStep;
    a.predictor = predictor;
    a.plane = &plane;
    return a;
}

SearchArea BlockAreaOf(const MotionSearch& s, ReferenceFrame reference,
                       const MacroblockPlace& place, int block, MotionVector predictor) noexcept {
    assert(block >= 0 && block < 4);
    const int lineStep = place.fieldCoded ? 2 : 1;
    return AreaOf(s, reference, place, 8, LumaBlockOffset(lineStep, block & 3), lineStep,
                  predictor);
}

ReferenceFrame ReferenceOf(CodingMode mode) noexcept {
    return ReferenceKindOf(mode) == 2 ? ReferenceFrame::kGolden : ReferenceFrame::kLast;
}

// The full-pixel search, then the refinements while the cost is not 0.
SearchResult SearchAndRefine(const MotionSearch& s, FullPixelSearchFn fullPixelSearch,
                             const SearchArea& a) noexcept {
    SearchResult r = fullPixelSearch(s, a);
    if (r.cost != 0 && s.configuration.halfPixelRefinement != nullptr)
        r = s.configuration.halfPixelRefinement(s, a, r, 1);
    if (r.cost != 0 && s.configuration.quarterPixelRefinement != nullptr)
        r = s.configuration.quarterPixelRefinement(s, a, r, 0);
    return r;
}

VectorChoice SearchMacroblockWith(const MotionSearch& s, FullPixelSearchFn fullPixelSearch,
                                  CodingMode mode, const MacroblockPlace& place,
                                  MotionVector predictor) noexcept {
    if (!MotionSearchReady(s) || fullPixelSearch == nullptr) return {{}, UINT32_MAX};
    const ReferenceFrame reference = ReferenceOf(mode);
    const SearchResult r =
        SearchAndRefine(s, fullPixelSearch, MacroblockSearchArea(s, reference, place, predictor));
    return {r.vector, MacroblockPredictionError(s, reference, place, r.vector)};
}

}  // namespace

uint32_t VectorCost(const VectorCostRows& costs, MotionVector candidate,
                    MotionVector predictor) noexcept {
    const auto index = [](int difference) {
        return static_cast<size_t>(
            std::clamp(difference, -kMaxVectorDifference, kMaxVectorDifference) +
            kMaxVectorDifference);
    };
    return costs[0][index(candidate.x - predictor.x)] + costs[1][index(candidate.y - predictor.y)];
}

void BuildSearchTables(SearchTables& tables, SearchConfiguration& configuration,
                       int32_t lumaStride) noexcept {
    struct Direction {
        int x;
        int y;
    };
    constexpr std::array<Direction, kStepPointCount> kStep = {
        {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}}};
    constexpr std::array<Direction, kDiamondPointCount> kDiamond = {
        {{0, -1}, {-1, 0}, {1, 0}, {0, 1}}};
    constexpr std::array<Direction, kRefinementPointCount> kRefinement = {
        {{0, 0}, {0, -1}, {-1, 0}, {1, 0}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}}};
    const auto point = [lumaStride](Direction d, int step) {
        return SearchPoint{d.x * step, d.y * step, d.y * step * lumaStride + d.x * step};
    };
    int levels = 0;
    for (int step = 16; step > 0 && levels < kSearchLevelCount; step /= 2, ++levels) {
        const auto level = static_cast<size_t>(levels);
        for (size_t i = 0; i < kStep.size(); ++i) tables.step[level][i] = point(kStep[i], step);
        for (size_t i = 0; i < kDiamond.size(); ++i)
            tables.diamond[level][i] = point(kDiamond[i], step);
    }
    for (size_t i = 0; i < kRefinement.size(); ++i) tables.refinement[i] = point(kRefinement[i], 1);
    tables.levelCount = levels;
    tables.lumaStride = lumaStride;
    configuration = {StepSearch, RefineSubpixel, RefineSubpixel};
}

MotionSearch PrepareMotionSearch(const DecoderInstance& codec, const EncoderRoutines& encoder,
                                 const CommonRoutines& common, const SearchTables& tables,
                                 const SearchConfiguration& configuration,
                                 const VectorCostRows& vectorCosts, const SourcePicture& source,
                                 int32_t realtimeLevel) noexcept {
    MotionSearch s;
    s.encoder = &encoder;
    s.common = &common;
    s.tables = &tables;
    s.configuration = configuration;
    s.vectorCosts = &vectorCosts;
    s.source = source.planes[0];
    s.sourceStride = source.strides[0];
    const auto planeOf = [](const YuvFrame& frame) {
        if (!frame.allocated()) return ReferencePlane{};
        return ReferencePlane{frame.Plane(0), frame.lumaStride, frame.height + 2 * kLumaBorder};
    };
    s.references = {planeOf(codec.lastFrame), planeOf(codec.goldenFrame)};
    s.codedWidth = codec.width;
    const FrameHeader& h = codec.header;
    s.deblockedError = h.advancedProfile() && h.loopFilterSelector != 0 && realtimeLevel <= 8;
    s.loopFilterLimit = kLoopFilterLimit[std::min<size_t>(h.quantizerIndex, 63)];
    return s;
}

bool MotionSearchReady(const MotionSearch& s) noexcept {
    if (s.encoder == nullptr || s.common == nullptr || s.tables == nullptr ||
        s.vectorCosts == nullptr || s.source == nullptr || s.codedWidth < 16)
        return false;
    if (s.tables->levelCount != kSearchLevelCount) return false;
    for (const ReferencePlane& p : s.references)
        if (p.plane == nullptr || p.stride != s.tables->lumaStride ||
            p.stride < s.codedWidth + 2 * kLumaBorder || p.rows < 16 + 2 * kLumaBorder)
            return false;
    return true;
}

SearchArea MacroblockSearchArea(const MotionSearch& search, ReferenceFrame reference,
                                const MacroblockPlace& place, MotionVector predictor) noexcept {
    return AreaOf(search, reference, place, 16, {0, 0}, place.fieldCoded ? 2 : 1, predictor);
}

SearchArea BlockSearchArea(const MotionSearch& search, const MacroblockPlace& place, int block,
                           MotionVector predictor) noexcept {
    return BlockAreaOf(search, ReferenceFrame::kLast, place, block, predictor);
}

uint32_t BlockPredictionError(const MotionSearch& search, ReferenceFrame reference,
                              const MacroblockPlace& place, int block,
                              MotionVector vector) noexcept {
    return BlockErrorAt(search, BlockAreaOf(search, reference, place, block, {}), vector);
}

uint32_t MacroblockBlockErrors(const MotionSearch& search, ReferenceFrame reference,
                               const MacroblockPlace& place, MotionVector vector,
                               std::span<uint32_t, 4> blockErrors) noexcept {
    if (vector == MotionVector{} && !place.fieldCoded) {
        // No bound moves the zero vector and no reference block edge crosses a block there:
        // every block is measured against the reference in place, all four in one call.
        const SearchArea a = AreaOf(search, reference, place, 16, {0, 0}, 1, {});
        search.encoder->predictionErrorVariances(a.source, a.sourceStride, a.reference,
                                                 a.referenceStride, blockErrors.data());
    } else {
        for (int block = 0; block < 4; ++block)
            blockErrors[static_cast<size_t>(block)] =
                BlockPredictionError(search, reference, place, block, vector);
    }
    return blockErrors[0] + blockErrors[1] + blockErrors[2] + blockErrors[3];
}

uint32_t MacroblockPredictionError(const MotionSearch& search, ReferenceFrame reference,
                                   const MacroblockPlace& place, MotionVector vector) noexcept {
    std::array<uint32_t, 4> blockErrors;
    return MacroblockBlockErrors(search, reference, place, vector, blockErrors);
}

SearchResult StepSearch(const MotionSearch& search, const SearchArea& area) noexcept {
    return PatternSearch(search, area, search.tables->step);
}

SearchResult DiamondSearch(const MotionSearch& search, const SearchArea& area) noexcept {
    return PatternSearch(search, area, search.tables->diamond);
}

SearchResult FullSearch(const MotionSearch& search, const SearchArea& area) noexcept {
    assert(MotionSearchReady(search));
    const VectorCostRows& costs = *search.vectorCosts;
    const int reach = search.codedWidth >= kWideCodedWidth ? 31 : 15;
    SearchResult best{{}, UINT32_MAX};
    if (area.size == 16) {
        // Eight candidates of a row per call: the last call of a row measures up to seven
        // beyond the reach, inside the reference border, and they are not priced.
        for (int y = -reach; y <= reach; ++y) {
            const ptrdiff_t line = static_cast<ptrdiff_t>(y) * area.referenceStride;
            for (int left = -reach; left <= reach; left += 8) {
                uint32_t sads[8];
                search.encoder->sadMacroblockRow(area.source, area.sourceStride,
                                                 area.reference + line + left, area.referenceStride,
                                                 sads);
                for (int i = 0; i < 8 && left + i <= reach; ++i) {
                    const int x = left + i;
                    const MotionVector v{static_cast<int16_t>(x * 4), static_cast<int16_t>(y * 4)};
                    const uint32_t cost =
                        PriceSearchCost(sads[i], VectorCost(costs, v, area.predictor));
                    if (cost < best.cost) best = {v, cost};
                }
            }
        }
        return best;
    }
    for (int y = -reach; y <= reach; ++y) {
        const ptrdiff_t line = static_cast<ptrdiff_t>(y) * area.referenceStride;
        for (int x = -reach; x <= reach; ++x) {
            const uint32_t sad = FullPixelSad(search, area, line + x, kFullSearchLimit);
            const MotionVector v{static_cast<int16_t>(x * 4), static_cast<int16_t>(y * 4)};
            const uint32_t cost = PriceSearchCost(sad, VectorCost(costs, v, area.predictor));
            if (cost < best.cost) best = {v, cost};
        }
    }
    return best;
}

SearchResult RefineSubpixel(const MotionSearch& search, const SearchArea& area, SearchResult start,
                            int shift) noexcept {
    assert(MotionSearchReady(search) && (shift == 0 || shift == 1));
    const VectorCostRows& costs = *search.vectorCosts;
    const int step = 1 << (shift & 1);
    SearchResult best = start;
    // Entry 0 of the neighbours is the start itself, already priced.
    for (size_t i = 1; i < kRefinementPointCount; ++i) {
        const SearchPoint& n = search.tables->refinement[i];
        const MotionVector v{static_cast<int16_t>(start.vector.x + n.x * step),
                             static_cast<int16_t>(start.vector.y + n.y * step)};
        const uint32_t cost =
            PriceSearchCost(SubpixelAreaSad(search, area, v), VectorCost(costs, v, area.predictor));
        if (cost < best.cost) best = {v, cost};
    }
    return best;
}

VectorChoice SearchMacroblockVector(const MotionSearch& search, CodingMode mode,
                                    const MacroblockPlace& place, MotionVector predictor) noexcept {
    return SearchMacroblockWith(search, search.configuration.fullPixelSearch, mode, place,
                                predictor);
}

VectorChoice SearchMacroblockVectorFull(const MotionSearch& search, CodingMode mode,
                                        const MacroblockPlace& place,
                                        MotionVector predictor) noexcept {
    return SearchMacroblockWith(search, FullSearch, mode, place, predictor);
}

VectorChoice SearchBlockVector(const MotionSearch& search, const MacroblockPlace& place, int block,
                               MotionVector predictor) noexcept {
    if (!MotionSearchReady(search) || search.configuration.fullPixelSearch == nullptr)
        return {{}, UINT32_MAX};
    const SearchArea area = BlockSearchArea(search, place, block, predictor);
    const SearchResult r = SearchAndRefine(search, search.configuration.fullPixelSearch, area);
    return {r.vector, BlockErrorAt(search, area, r.vector)};
}

}  // namespace kz9
