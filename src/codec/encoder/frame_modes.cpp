/*
 * Runs the mode decision for one frame and hands its results to the frame coder. A chooser that
 * lives across frames holds the decision state; each call points it at the current codec, coder,
 * routines and source, prepares the motion search and passes the decision code a set of callbacks
 * that lead back to the chooser. Order matters: the state is settled before the search is
 * prepared, and reconstruction and block coding are set up before the decision starts. Results
 * reach the coder only when the decision succeeds.
 */
#include "encoder/frame_modes.h"

#include <new>

#include "decoder/reconstruct.h"
#include "encoder/mode_decision.h"
#include "encoder/motion_search.h"

namespace kz9 {

// The state carries over from frame to frame until a first frame resets it. The three pointers are
// borrowed from the caller and set anew on each ChooseModesForFrame call, so they and the search
// must not be used between calls.
struct FrameModeChooser {
    ModeDecisionState state;
    ModeDecisionStatistics statistics;
    // What the search operations run on for the frame being decided.
    const DecoderInstance* codec = nullptr;
    const EncoderRoutineSet* routines = nullptr;
    const FrameCoder* coder = nullptr;
    SourcePicture source;
    MotionSearch search;
};

// The local owner deletes the chooser on leaving the scope, and a null pointer is harmless. It has
// to be done here, where the struct is complete.
void FrameModeChooserDeleter::operator()(FrameModeChooser* chooser) const {
    std::unique_ptr<FrameModeChooser> owner(chooser);
}

// Returns an empty pointer when the chooser cannot be allocated, so the caller must test it before
// use.
FrameModeChooserPtr CreateFrameModeChooser() {
    FrameModeChooserPtr chooser(new (std::nothrow) FrameModeChooser);
    if (chooser != nullptr) ResetModeDecisionState(chooser->state);
    return chooser;
}

namespace {

// Valid only for the context that SearchOps stores, which is the chooser's own address.
FrameModeChooser& ChooserOf(void* context) {
    return *static_cast<FrameModeChooser*>(context);
}

MacroblockPlace PlaceOf(const MotionSearchTarget& t) {
    return {t.row, t.column, t.fieldCoded};
}

// Anything other than golden maps to the last frame.
ReferenceFrame FrameOf(SearchReference reference) {
    return reference == SearchReference::kGolden ? ReferenceFrame::kGolden : ReferenceFrame::kLast;
}

// Rebuilds the search from the coder's configuration, with the three search stages replaced when
// config is given; null keeps the coder's choices. The chooser's codec, routines, coder and source
// must be set first.
void PrepareSearch(FrameModeChooser& c, int32_t realtimeLevel, const MotionSearchConfig* config) {
    SearchConfiguration configuration = c.coder->searchConfiguration;
    if (config != nullptr) {
        configuration.fullPixelSearch =
            config->fullPixel == FullPixelSearch::kDiamond ? &DiamondSearch : &StepSearch;
        // Both refinement stages share one function; a null pointer stands for a pass that is
        // switched off.
        configuration.halfPixelRefinement = config->halfPixelPass ? &RefineSubpixel : nullptr;
        configuration.quarterPixelRefinement = config->quarterPixelPass ? &RefineSubpixel : nullptr;
    }
    c.search = PrepareMotionSearch(*c.codec, c.routines->encoder, c.routines->codec.common,
                                   c.coder->searchTables, configuration, c.coder->vectorCosts,
                                   c.source, realtimeLevel);
}

// The callbacks capture nothing and find the chooser through context, so it must outlive the
// returned operations.
MotionSearchOps SearchOps(FrameModeChooser& chooser) {
    MotionSearchOps ops;
    ops.context = &chooser;
    ops.macroblockPredictionError = [](void* context, const MotionSearchTarget& t,
                                       SearchReference reference, MotionVector vector,
                                       std::span<uint32_t, 4> blockErrors) {
        return MacroblockBlockErrors(ChooserOf(context).search, FrameOf(reference), PlaceOf(t),
                                     vector, blockErrors);
    };
    ops.blockPredictionError = [](void* context, const MotionSearchTarget& t, int block,
                                  SearchReference reference, MotionVector vector) {
        return BlockPredictionError(ChooserOf(context).search, FrameOf(reference), PlaceOf(t),
                                    block, vector);
    };
    // The predictor must match the frame searched: the golden mode starts from the golden
    // predictor, every other mode from the last frame's. The vector goes out through the
    // parameter, its error through the return value.
    ops.searchMacroblockVector = [](void* context, const MotionSearchTarget& t, CodingMode mode,
                                    MotionVector& vector) {
        const MotionVector predictor =
            mode == CodingMode::InterNewVectorGolden ? t.goldenPredictor : t.lastPredictor;
        const VectorChoice c =
            SearchMacroblockVector(ChooserOf(context).search, mode, PlaceOf(t), predictor);
        vector = c.vector;
        return c.error;
    };
    // Same contract and choice of predictor as above, with the other search function.
    ops.searchMacroblockVectorFull = [](void* context, const MotionSearchTarget& t, CodingMode mode,
                                        MotionVector& vector) {
        const MotionVector predictor =
            mode == CodingMode::InterNewVectorGolden ? t.goldenPredictor : t.lastPredictor;
        const VectorChoice c =
            SearchMacroblockVectorFull(ChooserOf(context).search, mode, PlaceOf(t), predictor);
        vector = c.vector;
        return c.error;
    };
    // A block search is given no mode, so it always starts from the last frame's predictor.
    ops.searchBlockVector = [](void* context, const MotionSearchTarget& t, int block,
                               MotionVector& vector) {
        const VectorChoice c =
            SearchBlockVector(ChooserOf(context).search, PlaceOf(t), block, t.lastPredictor);
        vector = c.vector;
        return c.error;
    };
    // Lets the decision code change the search in mid-frame. The callbacks read the search through
    // the chooser, so the next call already uses the new settings.
    ops.configure = [](void* context, const MotionSearchConfig& config) {
        PrepareSearch(ChooserOf(context), config.realtimeLevel, &config);
    };
    return ops;
}

}  // namespace

// Returns false when the decision fails; the coder's statistics, mode bits and field probability
// and the summary then keep their old values, though decisions and fieldCoded were open to change.
// The codec header must already describe this frame, since the quantizer index and interlacing are
// read from it.
bool ChooseModesForFrame(FrameModeChooser& chooser, DecoderInstance& codec, FrameCoder& coder,
                         const EncoderRoutineSet& routines, const SourcePicture& source,
                         const FrameModeInputs& inputs, FrameModeSummary* summary) {
    chooser.codec = &codec;
    chooser.routines = &routines;
    chooser.coder = &coder;
    chooser.source = source;
    // Comes before the level test, so that the test sees the state this frame starts with.
    if (inputs.firstFrame) ResetModeDecisionState(chooser.state);
    const auto speed = static_cast<SpeedSetting>(inputs.speedSetting);
    // Level 0 means that realtime speed has not started yet. It has to start before PrepareSearch,
    // which takes the level.
    if (speed == SpeedSetting::kRealtime && chooser.state.realtimeLevel == 0)
        StartRealtimeSpeed(chooser.state);
    PrepareSearch(chooser, chooser.state.realtimeLevel, nullptr);
    // Works one way: a false input leaves an earlier true in place.
    if (inputs.rateDistortion) chooser.state.rateDistortion = true;

    ModeDecisionFrame frame;
    frame.codec = &codec;
    frame.routines = &routines.encoder;
    frame.source = source;
    frame.quantizerIndex = codec.header.quantizerIndex;
    frame.speed = speed;
    frame.modeDecisionFlag = inputs.modeDecisionFlag;
    frame.interlaced = codec.header.interlaced != 0;
    frame.modeCosts = &coder.modeCostTable;
    frame.vectorCosts = &coder.vectorCostTable;
    frame.search = SearchOps(chooser);
    frame.times = {coder.smoothedCodingTime, coder.writer.smoothedPackingTime};
    frame.frameRate = inputs.frameRate;
    frame.cpuUse = inputs.cpuUse;
    frame.clock.cyclesPerMicrosecond = codec.cyclesPerMicrosecond;
    frame.clock.readCycles = coder.cycles.read;
    frame.clock.context = coder.cycles.context;
    // The trial encodes of the best speed code as the frame will be coded.
    BeginFrameReconstruction(codec);
    const BlockCodingFrame coding =
        PrepareBlockCoding(codec, routines.encoder, routines.codec.common, coder.quantizer, source);
    // Points at a local, so the frame description must not be kept beyond this call.
    frame.coding = &coding;
    frame.tokenCosts = &coder.tokenCosts;

    // Both paths fill the same decisions, field flags and statistics, so the copying below serves
    // either.
    const ModeDecisionStatus status =
        inputs.keyFrame ? ChooseKeyFrameModes(chooser.state, frame, coder.decisions,
                                              coder.fieldCoded, chooser.statistics)
                        : ChooseFrameModes(chooser.state, frame, coder.decisions, coder.fieldCoded,
                                           chooser.statistics);
    if (status != ModeDecisionStatus::kOk) return false;
    coder.modeStatistics = chooser.statistics.modes;
    coder.modeBits = chooser.statistics.modeBits;
    coder.fieldProbability = chooser.statistics.fieldProbability;
    // The summary is optional; the coder's own copies above are made regardless.
    if (summary != nullptr) {
        const ModeDecisionStatistics& s = chooser.statistics;
        summary->interComplexity = s.interComplexity;
        summary->intraComplexity = s.intraComplexity;
        summary->modeCounts = s.modeCounts;
        summary->vectorCount = s.motion.count;
        summary->sumAbsX = s.motion.sumAbsX;
        summary->sumAbsY = s.motion.sumAbsY;
        summary->sumX = s.motion.sumX;
        summary->sumY = s.motion.sumY;
        summary->sumSquaresX = s.motion.sumSquaresX;
        summary->sumSquaresY = s.motion.sumSquaresY;
        summary->intraLikeInBand = s.intraLikeInBand;
        summary->modeBits = s.modeBits;
    }
    return true;
}

// Reports the level as the latest decision left it, not a setting of the caller's.
int32_t RealtimeLevelOf(const FrameModeChooser& chooser) noexcept {
    return chooser.state.realtimeLevel;
}

}  // namespace kz9
