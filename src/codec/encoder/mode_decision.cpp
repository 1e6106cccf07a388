/*
 * Walks the picture's macroblocks in raster order and settles how each will be coded. Key frames
 * take a short loop that measures and stores intra only. Inter frames first derive weights and
 * thresholds in the shared state, then build a FrameDecision that starts from intra and lets fixed
 * vectors, searched vectors and four block vectors challenge the current best. Storing a winner
 * updates the grid, the previous mode and, on the rate-distortion path, the token contexts, and
 * the next macroblock reads all three, so the order of macroblocks must not change.
 */
#include "encoder/mode_decision.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "decoder/mode_decoder.h"
#include "decoder/token_decoder.h"
#include "dsp/processor.h"
#include "encoder/block_info.h"
#include "encoder/mode_decision_tables.h"
#include "encoder/mode_decision_trial.h"

namespace kz9 {

namespace {

// Cost of each block mode of a four-vector macroblock, 1/64 bit.
constexpr uint32_t kBlockModeCost = 128;
// Blocks 0 to 3 are luma. Entries 4 and 5 of a coding's block arrays belong to chroma and are
// filled separately.
constexpr int kLumaBlocks = 4;

// Bounds what one macroblock can add to a frame's complexity sums. An error of 10000 shifted right
// by 8 is 39 and counts as 100.
[[nodiscard]] uint32_t ClampComplexity(uint32_t v) noexcept {
    return std::clamp<uint32_t>(v, 100, 20000);
}

// blockInfo keeps vector components as signed 8-bit values: a vector outside that range could
// not be coded as decided. Differences of such vectors also stay within the coded +-255.
[[nodiscard]] bool Storable(MotionVector v) noexcept {
    return v.x >= -128 && v.x <= 127 && v.y >= -128 && v.y <= 127;
}

// The predictor is not itself tested with Storable, so the difference needs its own check. Store
// relies on it: a difference within +-255 plus 255 gives a histogram index of 0 to 510.
[[nodiscard]] bool Codable(MotionVector v, MotionVector predictor) noexcept {
    return std::abs(v.x - predictor.x) <= 255 && std::abs(v.y - predictor.y) <= 255;
}

// Prices each component's signed difference from the predictor, x through component 0 and y
// through component 1. Callers test Codable first, so the differences passed here stay within
// +-255.
[[nodiscard]] uint32_t VectorCost(const MotionVectorCostTable& t, MotionVector v,
                                  MotionVector predictor) noexcept {
    return static_cast<uint32_t>(t.Cost(0, v.x - predictor.x) + t.Cost(1, v.y - predictor.y));
}

// The luma blocks of a macroblock in the layout coding gives them.
struct LumaLayout {
    const uint8_t* origin;  // the macroblock's top-left source pixel
    int stride;
    bool fieldCoded;

    // In field layout blocks 2 and 3 start one line below blocks 0 and 1, in frame layout eight
    // lines below. Block 3 is thus at stride + 8 when field-coded and at 8 * stride + 8 otherwise.
    [[nodiscard]] const uint8_t* Block(int block) const noexcept {
        const int row = fieldCoded ? (block >> 1) : 8 * (block >> 1);
        return origin + static_cast<ptrdiff_t>(row) * stride + 8 * (block & 1);
    }
    // Doubling the stride makes the eight rows of a field block take every other line of the
    // macroblock's sixteen. It must be used together with Block, which picks the first line.
    [[nodiscard]] int Pitch() const noexcept { return fieldCoded ? 2 * stride : stride; }
};

// Intra has no reference to measure against, so the variance of the source itself stands in for
// the prediction error. That puts it on the same footing as the inter errors it is compared with.
[[nodiscard]] uint32_t IntraError(const EncoderRoutines& r, const LumaLayout& luma) noexcept {
    if (!luma.fieldCoded) {
        // A block's source variance is its prediction error variance against zeros: the four
        // blocks of a frame-coded macroblock in one call, every row against the same zero row.
        static constexpr std::array<uint8_t, 16> kZeroRow{};
        std::array<uint32_t, kLumaBlocks> v;
        r.predictionErrorVariances(luma.origin, luma.stride, kZeroRow.data(), 0, v.data());
        return v[0] + v[1] + v[2] + v[3];
    }
    // Field blocks interleave their lines, so they are measured one at a time with the doubled
    // pitch.
    uint32_t sum = 0;
    for (int block = 0; block < kLumaBlocks; ++block)
        sum += r.sourceVariance(luma.Block(block), luma.Pitch());
    return sum;
}

// Fills the chroma entries along with the luma ones, so a single-vector coding is complete as
// returned. FourVectorCandidate uses it as a blank and then overwrites the block modes and
// vectors.
[[nodiscard]] MacroblockCoding SingleVectorCoding(CodingMode mode, MotionVector vector,
                                                  bool fieldCoded) noexcept {
    MacroblockCoding c;
    c.mode = mode;
    c.blockModes.fill(mode);
    c.vectors.fill(vector);
    c.fieldCoded = fieldCoded;
    return c;
}

// A candidate with what comparing and storing it needs.
struct Choice {
    MacroblockCoding coding;
    // Error plus lambda-weighted bit cost, lower being better. Intra's score is also scaled and
    // raised by a threshold, so it is not a plain error sum.
    uint32_t score = 0;
    // The rate-distortion path.
    uint32_t rd = 0;
    // Filled by a trial encode, like rd, and left at 0 when the rate-distortion path is off.
    uint32_t distortion = 0;
    MacroblockContextState after;  // the contexts its coding leaves
    // 1/64 bit of the coded vector differences and block modes.
    uint32_t vectorBits = 0;
};

// A candidate wins on lower rate-distortion cost, or when its score and its distortion are both
// under half the best's. The comparisons are strict, so a tie keeps the earlier candidate; a best
// score of 1001 halves to 500 and needs 499 or less.
[[nodiscard]] bool WinsByRateDistortion(const Choice& c, const Choice& best) noexcept {
    return c.rd < best.rd || (c.score < best.score / 2 && c.distortion < best.distortion / 2);
}

[[nodiscard]] uint32_t ReadCycles(const DecisionClock& clock) noexcept {
    return clock.readCycles != nullptr ? clock.readCycles(clock.context) : ReadCycleCounter();
}

// The frame's picture geometry.
struct PictureSize {
    int rows = 0;
    int columns = 0;
    // Both factors are widened before the multiplication. Ready rejects sizes of zero or below
    // before this is called.
    [[nodiscard]] size_t count() const noexcept {
        return static_cast<size_t>(rows) * static_cast<size_t>(columns);
    }
};

// Works in whole macroblocks: a height of 240 and a width of 320 give 15 rows and 20 columns.
[[nodiscard]] PictureSize PictureOf(const DecoderInstance& codec) noexcept {
    return {codec.height / 16, codec.width / 16};
}

// Checks pointers before following them and compares the grid's dimensions with the picture, since
// later code indexes the grid and the output spans without further tests. The cost tables and
// search operations are demanded for inter frames alone, as key frames use neither.
[[nodiscard]] bool Ready(const ModeDecisionFrame& in, std::span<MacroblockDecision> decisions,
                         std::span<uint8_t> fieldCoded, bool interFrame) noexcept {
    if (in.codec == nullptr || in.routines == nullptr) return false;
    const DecoderInstance& codec = *in.codec;
    const EncoderRoutines& r = *in.routines;
    const PictureSize size = PictureOf(codec);
    if (size.rows <= 0 || size.columns <= 0 || codec.blockInfo == nullptr ||
        codec.macroblockModes == nullptr || codec.macroblockVectors == nullptr ||
        codec.macroblockRows != size.rows + 2 * kMacroblockGridBorder ||
        codec.macroblockColumns != size.columns + 2 * kMacroblockGridBorder ||
        codec.blockColumns != 2 * size.columns) {
        return false;
    }
    // An empty fieldCoded span means the caller does not want the flags, so a size is required of
    // it only when it is not empty.
    if (decisions.size() < size.count() ||
        (!fieldCoded.empty() && fieldCoded.size() < size.count()))
        return false;
    // With columns known to be positive, this also turns away zero and negative strides.
    if (in.source.planes[0] == nullptr || in.source.strides[0] < 16 * size.columns) return false;
    if (r.sourceVariance == nullptr || r.predictionErrorVariances == nullptr ||
        r.frameActivity == nullptr || r.fieldActivity == nullptr)
        return false;
    if (!interFrame) return true;
    const MotionSearchOps& s = in.search;
    return in.modeCosts != nullptr && in.vectorCosts != nullptr &&
           s.macroblockPredictionError != nullptr && s.blockPredictionError != nullptr &&
           s.searchMacroblockVector != nullptr && s.searchMacroblockVectorFull != nullptr &&
           s.searchBlockVector != nullptr && s.configure != nullptr;
}

// The extra inputs of trial encoding, tested only when the frame takes the rate-distortion path.
// The coding pointer is tested first because the later terms follow it.
[[nodiscard]] bool TrialReady(const ModeDecisionFrame& in) noexcept {
    return in.coding != nullptr && BlockCodingReady(*in.coding) && in.tokenCosts != nullptr &&
           in.coding->encoder != nullptr && in.coding->encoder->reconstructionError != nullptr &&
           in.coding->common != nullptr;
}

// Field coding needs strictly lower activity, so a tie stays frame-coded. In a progressive frame
// the short circuit skips both measurements.
[[nodiscard]] bool FieldDecision(const EncoderRoutines& r, const uint8_t* luma, int stride,
                                 bool interlaced) noexcept {
    return interlaced && r.fieldActivity(luma, stride) < r.frameActivity(luma, stride);
}

// One inter frame's decision.
class FrameDecision {
  public:
    // Copies lambda and lambdaMv out of the state, so the caller must have set them before
    // constructing this. The thresholds and speedIndex are read from the state as they are needed,
    // and the referenced objects must outlive this one.
    FrameDecision(const ModeDecisionFrame& in, ModeDecisionState& state,
                  ModeDecisionStatistics& statistics, PictureSize size, bool rateDistortion)
        : in_(in),
          state_(state),
          stats_(statistics),
          codec_(*in.codec),
          routines_(*in.routines),
          search_(in.search),
          size_(size),
          q_(static_cast<int>(QuantizerTableIndex(in.quantizerIndex))),
          lambda_(static_cast<uint32_t>(state.lambda)),
          lambdaMv_(static_cast<uint32_t>(state.lambdaMv)),
          rd_(rateDistortion) {
        // The central band, in the grid's row numbering (picture row 0 is grid row 3).
        bandFirst_ = size.rows / 6 + 2 - kMacroblockGridBorder;
        // The band is half open, bandFirst_ up to but not including bandEnd_. With a border of 3,
        // a picture of 30 rows gets 5 + 2 - 3 = 4 and 25 + 2 - 3 = 24, so rows 4 to 23.
        bandEnd_ = 5 * size.rows / 6 + 2 - kMacroblockGridBorder;
    }

    // Must run before the first macroblock of a row, so that trials there do not start from
    // contexts left by the end of the row above. The previous mode, in contrast, carries over from
    // row to row.
    void StartRow() noexcept {
        if (rd_) ResetRowTokenContexts(codec_.tokens);
    }

    void Macroblock(int row, int column, MacroblockDecision& decision, uint8_t* fieldFlag) noexcept;

  private:
    // The price depends on previous_, the mode of the macroblock decided just before. It therefore
    // holds only until Store changes previous_, and costs of the current macroblock have to be
    // taken before that.
    [[nodiscard]] uint32_t ModeCost(CodingMode mode) const noexcept {
        const auto m = static_cast<size_t>(mode);
        return static_cast<uint32_t>(mode == previous_ ? in_.modeCosts->sameAsPrevious[m]
                                                       : in_.modeCosts->general[m]);
    }

    // Codes `c` on trial from the contexts before the macroblock, recording its cost and the
    // contexts it leaves.
    void Trial(Choice& c, uint32_t rate) noexcept {
        // Candidates are tried one after another on the same contexts. Without this restore a
        // trial would start from what the losing candidate before it left behind.
        RestoreMacroblockContexts(codec_.tokens, column_, before_);
        const TrialCost t =
            TrialEncodeMacroblock(*in_.coding, codec_, *in_.tokenCosts, c.coding, row_, column_);
        // Kept with the candidate so that Store can reinstate the winner's contexts without coding
        // it again.
        c.after = SaveMacroblockContexts(codec_.tokens, column_);
        c.distortion = t.distortion;
        // The rate passed in covers modes and vectors; the token bits of the trial are added here.
        c.rd = RateDistortionCost(q_, state_.speedIndex, rate + t.tokenBits, t.distortion);
    }

    // A luma block's choice within a four-vector macroblock.
    struct BlockChoice {
        CodingMode mode = CodingMode::InterNoVectorLast;
        MotionVector vector{};
        uint32_t score = 0;
        // Holds the vector difference alone. FourVectorCandidate adds the block mode's cost when
        // it sums the bits.
        uint32_t vectorBits = 0;
        uint32_t rd = 0;
    };

    [[nodiscard]] BlockChoice ChooseBlock(int block, MacroblockCoding& fourVectors) noexcept;
    void FourVectorCandidate(Choice& best) noexcept;
    void Store(const Choice& best, uint32_t intraBase, MacroblockDecision& decision) noexcept;

    const ModeDecisionFrame& in_;
    ModeDecisionState& state_;
    ModeDecisionStatistics& stats_;
    DecoderInstance& codec_;
    const EncoderRoutines& routines_;
    const MotionSearchOps& search_;
    PictureSize size_;
    // An index into the per-quantiser tables, derived once from the frame's quantizerIndex.
    int q_;
    uint32_t lambda_;
    uint32_t lambdaMv_;
    bool rd_;
    int bandFirst_ = 0;
    int bandEnd_ = 0;
    // The first macroblock of a frame is priced and counted as if one of this mode had come before
    // it.
    CodingMode previous_ = CodingMode::InterNoVectorLast;

    // The macroblock being decided.
    int row_ = 0;
    int column_ = 0;
    MotionSearchTarget target_;
    // The last-frame candidates of the current macroblock, shared by the fixed vectors, the block
    // choice and Store's mode context.
    VectorCandidates last_;
    MacroblockContextState before_;
    // Block errors of modes 0, 3 and 4 once measured, for the four-vector block choice.
    std::array<std::array<uint32_t, kLumaBlocks>, 3> fixedErrors_{};
    // Cleared for each macroblock. A slot stays false when its candidate was unusable or skipped
    // as too dear, and ChooseBlock then measures the block itself.
    std::array<bool, 3> fixedMeasured_{};
};

// Tries the fixed last-frame vectors, then possibly a searched one, and writes the winner into
// fourVectors. On the rate-distortion path it also leaves the token contexts as the winner's
// coding made them, so the blocks must be chosen in order from 0 to 3.
FrameDecision::BlockChoice FrameDecision::ChooseBlock(int block,
                                                      MacroblockCoding& fourVectors) noexcept {
    const auto b = static_cast<size_t>(block);
    // Equal for all of a block's candidates: with lambda 80 it adds 128 * 80 = 10240 to each
    // score. Summed over four blocks it weighs against splitting the macroblock.
    const uint32_t modeCost = kBlockModeCost * lambda_;
    // The contexts only the trials use, kept apart from the candidates, which are copied often.
    MacroblockContextState start;
    MacroblockContextState after;      // the last trial's
    MacroblockContextState bestAfter;  // the best candidate's
    if (rd_) start = SaveMacroblockContexts(codec_.tokens, column_);

    // Codes the block on trial with its candidate, from the contexts the blocks before it left.
    const auto trial = [&](BlockChoice& c) {
        RestoreMacroblockContexts(codec_.tokens, column_, start);
        fourVectors.blockModes[b] = c.mode;
        fourVectors.vectors[b] = c.vector;
        const TrialCost t = TrialEncodeBlock(*in_.coding, codec_, *in_.tokenCosts, fourVectors,
                                             row_, column_, block);
        after = SaveMacroblockContexts(codec_.tokens, column_);
        c.rd = RateDistortionCost(q_, state_.speedIndex,
                                  kBlockModeCost + c.vectorBits + t.tokenBits, t.distortion);
    };
    // Unlike WinsByRateDistortion, the second way to win looks at the score alone. A trial must
    // have run before this is called on the rate-distortion path, as it reads rd.
    const auto wins = [&](const BlockChoice& c, const BlockChoice& best) {
        if (!rd_) return c.score < best.score;
        return c.rd < best.rd || c.score < best.score / 2;
    };

    struct Fixed {
        CodingMode mode;
        MotionVector vector;
        bool use;
    };
    // The position in this array is the slot number that Macroblock stores block errors under, so
    // the two orders must agree. A zero nearest or near vector is left out because it would repeat
    // the first entry.
    const std::array<Fixed, 3> fixed = {{
        {CodingMode::InterNoVectorLast, MotionVector{}, true},
        {CodingMode::InterNearestLast, last_.nearest,
         last_.nearest != MotionVector{} && Storable(last_.nearest)},
        {CodingMode::InterNearLast, last_.near,
         last_.near != MotionVector{} && Storable(last_.near)},
    }};
    BlockChoice best;
    // The default best has score 0, which nothing could beat, so the first candidate is taken
    // without a comparison. The first entry is always in use, so best is real after the loop.
    bool any = false;
    for (size_t k = 0; k < fixed.size(); ++k) {
        if (!fixed[k].use) continue;
        BlockChoice c;
        c.mode = fixed[k].mode;
        c.vector = fixed[k].vector;
        // An error kept by Macroblock was measured at the same vector against the same frame, so
        // it can be reused instead of measured again.
        const uint32_t error = fixedMeasured_[k]
                                   ? fixedErrors_[k][b]
                                   : search_.blockPredictionError(search_.context, target_, block,
                                                                  SearchReference::kLast, c.vector);
        c.score = error + modeCost;
        if (rd_) trial(c);
        if (!any || wins(c, best)) {
            best = c;
            if (rd_) bestAfter = after;
        }
        any = true;
    }

    // The search is skipped when a fixed vector already scores at or below the threshold. The
    // rate-distortion path ignores the threshold and searches for every block.
    if (rd_ || state_.blockSearchThreshold < best.score) {
        if (rd_ || best.score >= modeCost) {
            BlockChoice c;
            c.mode = CodingMode::InterNewVectorLast;
            const uint32_t error =
                search_.searchBlockVector(search_.context, target_, block, c.vector);
            // A vector that could not be stored or coded is dropped, leaving the best fixed
            // candidate in place.
            if (Storable(c.vector) && Codable(c.vector, target_.lastPredictor)) {
                const uint32_t vc = VectorCost(*in_.vectorCosts, c.vector, target_.lastPredictor);
                c.vectorBits = vc;
                // Vector bits weigh more as the error grows. With modeCost 10240, error 30000, vc
                // 300 and lambdaMv_ 40, the shift gives 40240 >> 13 = 4, so the vector adds 300 *
                // 44 = 13200 and the score is 53440.
                c.score = modeCost + error + vc * (lambdaMv_ + ((modeCost + error) >> 13));
                if (rd_) trial(c);
                if (wins(c, best)) {
                    best = c;
                    if (rd_) bestAfter = after;
                }
            }
        }
    }
    // Trials overwrite this block's entries with each candidate in turn, so the winner has to be
    // written back even if it was tried earlier.
    fourVectors.blockModes[b] = best.mode;
    fourVectors.vectors[b] = best.vector;
    // The next block takes its starting contexts from here, so they must be the winner's and not
    // those of the last trial.
    if (rd_) RestoreMacroblockContexts(codec_.tokens, column_, bestAfter);
    return best;
}

// Builds a four-vector coding block by block and replaces best if it wins. It runs after the
// single-vector candidates because it needs their best score and reuses their block errors.
void FrameDecision::FourVectorCandidate(Choice& best) noexcept {
    const uint32_t modeCost = ModeCost(CodingMode::InterFourVectors) * lambda_;
    // Block scores only add to this sum, so once bias and mode cost reach the best score the
    // blocks need not be examined. The flag rules out the mode altogether, since its blocks
    // predict from the last frame.
    if (in_.modeDecisionFlag || state_.thresholdB + modeCost >= best.score) return;
    Choice c;
    c.coding = SingleVectorCoding(CodingMode::InterFourVectors, MotionVector{}, target_.fieldCoded);
    // The single-vector trials have moved the contexts on. Block 0 has to start from those before
    // the macroblock, and each later block from its predecessor's winner.
    if (rd_) RestoreMacroblockContexts(codec_.tokens, column_, before_);
    uint32_t total = modeCost;
    uint32_t vectorBits = 0;
    int sumX = 0;
    int sumY = 0;
    for (int block = 0; block < kLumaBlocks; ++block) {
        const BlockChoice b = ChooseBlock(block, c.coding);
        total += b.score;
        vectorBits += kBlockModeCost + b.vectorBits;
        sumX += b.vector.x;
        sumY += b.vector.y;
    }
    // Chroma follows the average of the four, halves rounded away from zero.
    const auto average = [](int sum) {
        // Division truncates toward zero, so 2 is added with the sum's sign: 6 gives 2, -6 gives
        // -2 and 5 gives 1. Four storable components sum to -512 to 508, which average to -128 to
        // 127, so the chroma vector is storable too.
        return static_cast<int16_t>(sum >= 0 ? (sum + 2) / 4 : (sum - 2) / 4);
    };
    c.coding.vectors[4] = c.coding.vectors[5] = {average(sumX), average(sumY)};
    c.coding.blockModes[4] = c.coding.blockModes[5] = CodingMode::InterFourVectors;
    c.vectorBits = vectorBits;
    c.score = total;
    if (!rd_) {
        // The bias takes part in the comparison but is not kept in the winner's score, which later
        // feeds the complexity sum and the band test.
        if (state_.thresholdB + total < best.score) best = c;
        return;
    }
    // Codes the macroblock as a whole from the contexts before it, now that the chroma vectors are
    // known. The block trials served only to choose between block candidates.
    Trial(c, ModeCost(CodingMode::InterFourVectors) + vectorBits);
    // Only the rate-distortion cost decides here: neither the half-score rule nor thresholdB is
    // applied.
    if (c.rd < best.rd) best = c;
}

// Keeps a running best that starts as intra and is challenged by fixed vectors, new vectors and
// four block vectors in turn, then hands it to Store. Later stages depend on earlier ones, since
// the best score so far decides whether the costly searches run at all.
void FrameDecision::Macroblock(int row, int column, MacroblockDecision& decision,
                               uint8_t* fieldFlag) noexcept {
    row_ = row;
    column_ = column;
    const int stride = in_.source.strides[0];
    const uint8_t* luma =
        in_.source.planes[0] + static_cast<ptrdiff_t>(16 * row) * stride + 16 * column;
    const bool field = FieldDecision(routines_, luma, stride, in_.interlaced);
    if (field) ++stats_.fieldCodedMacroblocks;
    if (fieldFlag != nullptr) *fieldFlag = field ? 1 : 0;

    const int32_t index = MacroblockIndex(codec_, row, column);
    // Reads the modes and vectors that Store wrote for macroblocks decided earlier, one reason for
    // the fixed raster order.
    last_ = SearchVectorCandidates(codec_.macroblockModes, codec_.macroblockVectors, index,
                                   codec_.candidateOffsets, kSearchLastFrame);
    const VectorCandidates golden =
        SearchVectorCandidates(codec_.macroblockModes, codec_.macroblockVectors, index,
                               codec_.candidateOffsets, kSearchGoldenFrame);
    target_ = {row, column, field, NewVectorPredictor(last_), NewVectorPredictor(golden)};
    fixedMeasured_.fill(false);
    // Taken before the first trial, as this is the common starting point that every trial of the
    // macroblock returns to.
    if (rd_) before_ = SaveMacroblockContexts(codec_.tokens, column);

    const uint32_t intraError = IntraError(routines_, {luma, stride, field});
    stats_.intraComplexity += ClampComplexity(intraError >> 8);

    // Intra.
    const uint32_t intraBase = ModeCost(CodingMode::Intra) * lambda_ + intraError;
    Choice best;
    best.coding = SingleVectorCoding(CodingMode::Intra, MotionVector{}, field);
    // The factor is in 1/128 units, and shifting first keeps the product smaller at the price of
    // the low bits: 100000 >> 7 is 781, and a factor of 128 gives back 99968. The threshold is
    // halved after an intra macroblock, which makes runs of intra easier. intraBase itself stays
    // unscaled for later use.
    best.score = (intraBase >> 7) * kIntraFactor[static_cast<size_t>(q_)] +
                 (previous_ == CodingMode::Intra ? state_.thresholdA >> 1 : state_.thresholdA);
    if (rd_) Trial(best, ModeCost(CodingMode::Intra));

    // The fixed vectors: none, the candidates; last frame, then golden frame.
    struct Fixed {
        CodingMode mode;
        SearchReference reference;
        MotionVector vector;
        bool use;
        int slot;  // where the block errors are kept for the four-vector blocks, or -1
    };
    // With the flag set, intra and the golden-frame modes are what remains to choose from.
    const bool lastModes = !in_.modeDecisionFlag;
    // A zero vector would only repeat the no-vector candidate under another mode.
    const auto usable = [](MotionVector v) { return v != MotionVector{} && Storable(v); };
    const std::array<Fixed, 6> fixed = {{
        {CodingMode::InterNoVectorLast, SearchReference::kLast, {}, lastModes, 0},
        {CodingMode::InterNearestLast, SearchReference::kLast, last_.nearest,
         lastModes && usable(last_.nearest), 1},
        {CodingMode::InterNearLast, SearchReference::kLast, last_.near,
         lastModes && usable(last_.near), 2},
        {CodingMode::InterNoVectorGolden, SearchReference::kGolden, {}, true, -1},
        {CodingMode::InterNearestGolden, SearchReference::kGolden, golden.nearest,
         usable(golden.nearest), -1},
        {CodingMode::InterNearGolden, SearchReference::kGolden, golden.near, usable(golden.near),
         -1},
    }};
    for (const Fixed& f : fixed) {
        if (!f.use) continue;
        const uint32_t cost = ModeCost(f.mode) * lambda_;
        // A score is never below its mode cost, so such a candidate cannot win and its error need
        // not be measured. With trials on, score alone does not decide, so nothing is skipped.
        if (!rd_ && best.score < cost) continue;
        std::array<uint32_t, kLumaBlocks> blockErrors{};
        const uint32_t error = search_.macroblockPredictionError(
            search_.context, target_, f.reference, f.vector, blockErrors);
        // Kept even if the candidate loses as a whole, because one of its blocks may still win
        // within a four-vector macroblock.
        if (f.slot >= 0) {
            fixedErrors_[static_cast<size_t>(f.slot)] = blockErrors;
            fixedMeasured_[static_cast<size_t>(f.slot)] = true;
        }
        if (!rd_) {
            // Made only when it wins: most candidates lose, and making one is much of their cost.
            if (cost + error < best.score) {
                best = Choice{};
                best.coding = SingleVectorCoding(f.mode, f.vector, field);
                best.score = cost + error;
            }
            continue;
        }
        Choice c;
        c.coding = SingleVectorCoding(f.mode, f.vector, field);
        c.score = cost + error;
        Trial(c, ModeCost(f.mode));
        if (WinsByRateDistortion(c, best)) best = c;
    }

    // Scores just below 2^24 shift to 127, and larger ones share that bin, which keeps the index
    // inside the 128 entries. A score of 300000 lands in bin 2.
    const uint32_t bin = best.score >= (1u << 24) ? 127 : best.score >> 17;
    ++state_.scoreHistogram[bin];

    // New vectors.
    const std::array<bool, 2> newVector = {
        !in_.modeDecisionFlag && state_.lastSearchThreshold < best.score,
        state_.goldenSearchThreshold < best.score};
    // Both flags were fixed before this loop, so a good last-frame vector does not lower the
    // golden search's flag. It can still stop that search through the mode cost test below.
    for (size_t k = 0; k < newVector.size(); ++k) {
        if (!newVector[k]) continue;
        const CodingMode mode =
            k == 0 ? CodingMode::InterNewVectorLast : CodingMode::InterNewVectorGolden;
        const uint32_t cost = ModeCost(mode) * lambda_;
        if (!rd_ && best.score < cost) continue;
        MotionVector vector{};
        uint32_t error = search_.searchMacroblockVector(search_.context, target_, mode, vector);
        // The exhaustive search runs for the last frame only, and only while both the first
        // search's error and the best score so far exceed the threshold. Its vector is taken only
        // if its error is strictly lower.
        if (k == 0 && state_.fullSearchThreshold < error &&
            state_.fullSearchThreshold < best.score) {
            MotionVector full{};
            const uint32_t fullError =
                search_.searchMacroblockVectorFull(search_.context, target_, mode, full);
            if (fullError < error) {
                vector = full;
                error = fullError;
            }
        }
        const MotionVector predictor = k == 0 ? target_.lastPredictor : target_.goldenPredictor;
        // Leaves the current best untouched when the found vector does not fit the stored or coded
        // ranges.
        if (!Storable(vector) || !Codable(vector, predictor)) continue;
        const uint32_t vc = VectorCost(*in_.vectorCosts, vector, predictor);
        Choice c;
        c.coding = SingleVectorCoding(mode, vector, field);
        c.vectorBits = vc;
        // Vector bits weigh more where the error is large, one extra unit per 8192 of error. An
        // error of 20000 raises lambdaMv_ by 2.
        c.score = vc * (lambdaMv_ + (error >> 13)) + error + cost;
        if (!rd_) {
            if (c.score < best.score) best = c;
            continue;
        }
        const uint32_t rate = vc + ModeCost(mode);
        const uint32_t bias = kNewVectorBias[SpeedTableIndex(state_.speedIndex)];
        // The bias makes new vectors look cheaper in the trial's rate. The test keeps the unsigned
        // subtraction from wrapping: a rate of 200 with a bias of 250 becomes 0.
        Trial(c, rate > bias ? rate - bias : 0);
        if (WinsByRateDistortion(c, best)) best = c;
    }

    FourVectorCandidate(best);

    const bool intra = best.coding.mode == CodingMode::Intra;
    // An intra score carries the factor and threshold, so the unscaled base replaces it. Taking
    // the mode cost off leaves the plain intra error, and an intra winner adds the same amount to
    // both complexity sums.
    const uint32_t winner = intra ? intraBase : best.score;
    const uint32_t winnerCost = ModeCost(best.coding.mode) * lambda_;
    // The comparison guards the unsigned subtraction. A winner no larger than its mode cost counts
    // as 0, which the clamp lifts to 100.
    stats_.interComplexity += ClampComplexity(winner > winnerCost ? (winner - winnerCost) >> 8 : 0);
    Store(best, intraBase, decision);
}

// Records the winner in the statistics, the caller's decision, the block words and the grid. It
// has to come last for a macroblock, because it replaces previous_ and with it the mode prices.
void FrameDecision::Store(const Choice& best, uint32_t intraBase,
                          MacroblockDecision& decision) noexcept {
    const MacroblockCoding& coding = best.coding;
    const CodingMode mode = coding.mode;
    const auto m = static_cast<size_t>(mode);
    // Priced before previous_ changes below, so the bits match those the candidate was compared
    // with.
    stats_.modeBits += ModeCost(mode) + best.vectorBits;

    const auto context = static_cast<size_t>(ModeContextOf(last_));
    // A repeated mode goes into its own table, so one macroblock is counted in either repeatCount
    // or modeCount and not in both.
    if (mode == previous_) {
        ++stats_.modes.repeatCount[context][m];
    } else {
        ++stats_.modes.modeCount[context][m];
    }
    previous_ = mode;
    ++stats_.modeCounts[m];

    // Shifts a difference of -255 to 255 to an index from 0 to 510: a component of 5 against a
    // predictor of -3 counts at 263. The vectors passed here have been through Codable.
    const auto countDifference = [this](MotionVector v, MotionVector predictor) {
        ++stats_.modes.vectorHistogram[0][static_cast<size_t>(v.x - predictor.x + 255)];
        ++stats_.modes.vectorHistogram[1][static_cast<size_t>(v.y - predictor.y + 255)];
    };
    // Counts last-frame vectors only. Storable components square to at most 16384.
    const auto countMotion = [this](MotionVector v) {
        MotionStatistics& s = stats_.motion;
        ++s.count;
        s.sumAbsX += static_cast<uint32_t>(std::abs(v.x));
        s.sumAbsY += static_cast<uint32_t>(std::abs(v.y));
        s.sumX += v.x;
        s.sumY += v.y;
        s.sumSquaresX += static_cast<uint32_t>(v.x * v.x);
        s.sumSquaresY += static_cast<uint32_t>(v.y * v.y);
    };

    // Clears what the entry held before, so block modes and vectors carry values only for a
    // four-vector macroblock.
    decision = MacroblockDecision{};
    decision.mode = mode;
    decision.vector = coding.vectors[0];
    decision.fieldCoded = coding.fieldCoded ? 1 : 0;
    switch (mode) {
        case CodingMode::InterNewVectorLast:
            countDifference(coding.vectors[0], target_.lastPredictor);
            countMotion(coding.vectors[0]);
            break;
        // Its difference is coded and so enters the histogram, but golden-frame vectors stay out
        // of the motion statistics.
        case CodingMode::InterNewVectorGolden:
            countDifference(coding.vectors[0], target_.goldenPredictor);
            break;
        case CodingMode::InterNearestLast:
        case CodingMode::InterNearLast:
            countMotion(coding.vectors[0]);
            break;
        case CodingMode::InterFourVectors:
            // The last luma block's vector stands for the whole macroblock, and is also what the
            // grid keeps for the candidate search of later macroblocks.
            decision.vector = coding.vectors[3];
            for (size_t b = 0; b < kLumaBlocks; ++b) {
                decision.blockModes[b] = coding.blockModes[b];
                decision.blockVectors[b] = coding.vectors[b];
                // Blocks that reuse a candidate vector code no difference, so they are left out of
                // both counts.
                if (coding.blockModes[b] == CodingMode::InterNewVectorLast) {
                    countDifference(coding.vectors[b], target_.lastPredictor);
                    countMotion(coding.vectors[b]);
                }
            }
            break;
        default:
            break;
    }

    WriteMacroblockCoding(codec_, row_, column_, coding);
    const int32_t index = MacroblockIndex(codec_, row_, column_);
    // The following macroblocks search their candidates in these entries, so they must be written
    // before the next call to Macroblock.
    codec_.macroblockModes[index] = mode;
    codec_.macroblockVectors[index] = decision.vector;

    const bool newVector =
        mode == CodingMode::InterNewVectorLast || mode == CodingMode::InterNewVectorGolden;
    const bool four = mode == CodingMode::InterFourVectors;
    // A four-vector macroblock counts 4 in both totals whatever modes its blocks took. The next
    // inter frame turns the ratio into its speedIndex.
    state_.newVectorMacroblocks += four ? 4 : newVector ? 1 : 0;
    state_.countedMacroblocks += four ? 4 : 1;

    if (row_ >= bandFirst_ && row_ < bandEnd_) {
        // Besides real intra, this counts inter winners with a score above 20480 whose intra base
        // is under 2.5 times that score: at 30000 an intra base below 75000 qualifies. The
        // products are 64-bit so that large errors do not overflow.
        const bool intraLike = mode == CodingMode::Intra ||
                               (best.score > 20480 && 2 * static_cast<uint64_t>(intraBase) <
                                                          5 * static_cast<uint64_t>(best.score));
        if (intraLike) ++stats_.intraLikeInBand;
    }
    // The last trial may have been a loser's. The next macroblock saves its starting contexts from
    // these, so they must be the ones the winner left.
    if (rd_) RestoreMacroblockContexts(codec_.tokens, column_, best.after);
}

// Maps the share of field-coded macroblocks to 255 for none down to 1 for all, so it does not
// reach 0. With 30 of 120, 30 * 254 / 120 is 63 and the result 192. The lower bound of 1 avoids a
// division by zero.
[[nodiscard]] uint8_t FieldProbability(uint32_t fieldCoded, uint32_t macroblocks) noexcept {
    return static_cast<uint8_t>(255 - fieldCoded * 254 / std::max<uint32_t>(macroblocks, 1));
}

}  // namespace

// With both counts at 0 the next inter frame starts at speedIndex 0. The realtime level, the
// histogram and the rate-distortion flag are left as they are.
void ResetModeDecisionState(ModeDecisionState& state) noexcept {
    state.lambda = 80;
    state.newVectorMacroblocks = 0;
    state.countedMacroblocks = 0;
}

void StartRealtimeSpeed(ModeDecisionState& state) noexcept {
    state.realtimeLevel = kRealtimeLevelStart;
}

// There is nothing to compare here, so the loop only picks the field layout, stores intra with a
// zero vector and sums the intra error. On bad inputs it returns before changing the state, the
// statistics or the outputs.
ModeDecisionStatus ChooseKeyFrameModes(ModeDecisionState& state, const ModeDecisionFrame& frame,
                                       std::span<MacroblockDecision> decisions,
                                       std::span<uint8_t> fieldCoded,
                                       ModeDecisionStatistics& statistics) {
    if (!Ready(frame, decisions, fieldCoded, false)) return ModeDecisionStatus::kBadInputs;
    DecoderInstance& codec = *frame.codec;
    const EncoderRoutines& r = *frame.routines;
    const PictureSize size = PictureOf(codec);
    statistics = ModeDecisionStatistics{};
    // Gives all bins the same count, so a realtime frame that follows reads an even spread instead
    // of the scores of older frames.
    state.scoreHistogram.fill(static_cast<uint32_t>(codec.totalBlocks / 4));
    const int stride = frame.source.strides[0];
    size_t n = 0;
    for (int row = 0; row < size.rows; ++row)
        for (int column = 0; column < size.columns; ++column, ++n) {
            const uint8_t* luma =
                frame.source.planes[0] + static_cast<ptrdiff_t>(16 * row) * stride + 16 * column;
            const bool field = FieldDecision(r, luma, stride, frame.interlaced);
            if (field) ++statistics.fieldCodedMacroblocks;
            if (!fieldCoded.empty()) fieldCoded[n] = field ? 1 : 0;
            MacroblockDecision& d = decisions[n];
            d = MacroblockDecision{};
            d.fieldCoded = field ? 1 : 0;
            WriteMacroblockCoding(codec, row, column,
                                  SingleVectorCoding(CodingMode::Intra, MotionVector{}, field));
            const int32_t index = MacroblockIndex(codec, row, column);
            codec.macroblockModes[index] = CodingMode::Intra;
            codec.macroblockVectors[index] = MotionVector{};
            statistics.intraComplexity +=
                ClampComplexity(IntraError(r, {luma, stride, field}) >> 8);
        }
    // Key frames count the field-coded macroblocks against the whole bordered grid.
    statistics.fieldProbability =
        FieldProbability(statistics.fieldCodedMacroblocks,
                         static_cast<uint32_t>((size.rows + 2 * kMacroblockGridBorder) *
                                               (size.columns + 2 * kMacroblockGridBorder)));
    return ModeDecisionStatus::kOk;
}

// The order of the steps matters: the previous frame's counts and histogram are read before they
// are cleared, and weights, thresholds and search effort are in place before the first macroblock
// is decided.
ModeDecisionStatus ChooseFrameModes(ModeDecisionState& state, const ModeDecisionFrame& frame,
                                    std::span<MacroblockDecision> decisions,
                                    std::span<uint8_t> fieldCoded,
                                    ModeDecisionStatistics& statistics) {
    if (!Ready(frame, decisions, fieldCoded, true)) return ModeDecisionStatus::kBadInputs;
    // The stored flag keeps this path on for later frames at other speeds. It is only set further
    // down, after the trial inputs have been checked.
    const bool rateDistortion = state.rateDistortion || frame.speed == SpeedSetting::kBestQuality;
    if (rateDistortion && !TrialReady(frame)) return ModeDecisionStatus::kBadInputs;
    const uint32_t start = ReadCycles(frame.clock);
    DecoderInstance& codec = *frame.codec;
    const PictureSize size = PictureOf(codec);

    // The share of new vectors in the previous inter frame sets how much vector bits weigh.
    const uint32_t counted = state.countedMacroblocks;
    // Tenths of the counted macroblocks that had new vectors, rounded down and capped. 300 of 1200
    // give 3000 / 1200 = 2; a zero count gives 0 without dividing.
    state.speedIndex = counted == 0
                           ? 0
                           : static_cast<int32_t>(std::min<uint32_t>(
                                 10 * state.newVectorMacroblocks / counted, kMaxSpeedIndex));
    // Cleared after use, since Store now gathers this frame's counts for the next one.
    state.newVectorMacroblocks = 0;
    state.countedMacroblocks = 0;
    const size_t q = QuantizerTableIndex(frame.quantizerIndex);
    state.lambda = std::max<int32_t>(kModeLambda[q], 1);
    // Depends on the speedIndex just computed, which selects the divisor. A larger divisor makes
    // vector bits weigh less.
    state.lambdaMv = static_cast<int32_t>(kModeLambda[q] * 256u /
                                          kVectorDivisor[SpeedTableIndex(state.speedIndex)]);
    state.thresholdA = static_cast<uint32_t>(kIntraThreshold[q]) << 12;
    statistics = ModeDecisionStatistics{};

    // Defaults for the other speeds, replaced below when the frame is realtime.
    state.lastSearchThreshold = kLastSearchThreshold;
    state.goldenSearchThreshold = kGoldenSearchThreshold;
    state.fullSearchThreshold = kFullSearchThreshold;
    state.blockSearchThreshold = kBlockSearchThreshold;
    if (frame.speed == SpeedSetting::kBestQuality) state.rateDistortion = true;
    if (frame.speed == SpeedSetting::kRealtime) {
        // May also change smoothedDecisionTime through the reference, so it has to run before that
        // time is updated at the end of the frame.
        state.realtimeLevel = AdaptRealtimeLevel(state.realtimeLevel, state.smoothedDecisionTime,
                                                 frame.times, frame.frameRate, frame.cpuUse);
        // Reads the histogram gathered since it was last filled, so the clearing below must come
        // after it.
        const SearchEffort effort = RealtimeSearchEffort(state.realtimeLevel, state.scoreHistogram,
                                                         size.columns, size.rows);
        state.lastSearchThreshold = effort.lastSearchThreshold;
        state.goldenSearchThreshold = effort.goldenSearchThreshold;
        state.fullSearchThreshold = effort.fullSearchThreshold;
        state.blockSearchThreshold = effort.blockSearchThreshold;
        frame.search.configure(frame.search.context, effort.config);
        // Starts this frame's scores from zero. At other speeds the bins are not cleared and keep
        // adding up.
        state.scoreHistogram.fill(0);
    }
    state.thresholdB = static_cast<uint32_t>(kFourVectorThreshold[q]) << 12;

    // Trials read and change the token contexts, so they must begin from the frame's starting
    // state.
    if (rateDistortion) ResetFrameTokenContexts(codec.tokens);
    FrameDecision decision(frame, state, statistics, size, rateDistortion);
    size_t n = 0;
    for (int row = 0; row < size.rows; ++row) {
        decision.StartRow();
        for (int column = 0; column < size.columns; ++column, ++n)
            decision.Macroblock(row, column, decisions[n],
                                fieldCoded.empty() ? nullptr : &fieldCoded[n]);
    }
    // Measured against the picture's own macroblocks, without the border that key frames include.
    statistics.fieldProbability =
        FieldProbability(statistics.fieldCodedMacroblocks, static_cast<uint32_t>(size.count()));

    // The difference is unsigned, so it stays right if the counter wraps once during the frame.
    state.smoothedDecisionTime =
        SmoothCodingTime(state.smoothedDecisionTime, ReadCycles(frame.clock) - start,
                         frame.clock.cyclesPerMicrosecond);
    return ModeDecisionStatus::kOk;
}

}  // namespace kz9
