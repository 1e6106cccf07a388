#pragma once

// Mode decision: before a frame is coded, every macroblock gets its CodingMode, its vector or
// four block vectors and, in interlaced frames, whether its luma is coded as two fields. The
// choices go to the frame writer (MacroblockDecision), to block coding (the blockInfo words)
// and to the candidate search of the following macroblocks (the grid's stored modes and
// vectors); the counts go to the probability updates and to rate control.
//
// Inter frames compare candidates by score, an error measure plus the mode's bit cost weighted
// by lambda; at best speed (the rate-distortion path) each candidate is also coded on trial
// and compared by distortion plus weighted rate. Motion vectors come from motion estimation
// through MotionSearchOps.
//
// Per frame, after rate control applied the frame's quantiser:
//   key frame:   ChooseKeyFrameModes(state, frame, decisions, fieldCoded, statistics)
//   inter frame: ChooseFrameModes(state, frame, decisions, fieldCoded, statistics)
// then CodeMacroblocks reads codec.blockInfo and the field flags, and WriteFrame the
// decisions and statistics.modes. Nothing is allocated.

#include <array>
#include <cstdint>
#include <span>

#include "decoder/coding_mode.h"
#include "decoder/decoder_instance.h"
#include "encoder/block_coder.h"
#include "encoder/cost_tables.h"
#include "encoder/encoder_config.h"
#include "encoder/encoder_routines.h"
#include "encoder/mode_probability_writer.h"
#include "encoder/mode_writer.h"
#include "encoder/token_cost.h"

namespace kz9 {

// --- What mode decision asks of motion estimation. ------------------------------------------

// The reference a measure or a search reads (the reference kinds of the modes).
enum class SearchReference : uint8_t {
    kLast = 1,
    kGolden = 2,
};

// The macroblock being decided.
struct MotionSearchTarget {
    int32_t row = 0;  // picture macroblock, from 0
    int32_t column = 0;
    // Luma blocks 0 and 1 hold the even lines, 2 and 3 the odd ones, at doubled strides.
    bool fieldCoded = false;
    // What the new-vector modes code their vectors against (NewVectorPredictor of the last-
    // and golden-frame candidates); the searches price vectors against them.
    MotionVector lastPredictor{};
    MotionVector goldenPredictor{};
};

enum class FullPixelSearch : uint8_t {
    kStep = 0,     // eight points per level
    kDiamond = 1,  // four points per level
};

// The search effort of a realtime frame.
struct MotionSearchConfig {
    FullPixelSearch fullPixel = FullPixelSearch::kStep;
    bool halfPixelPass = true;
    bool quarterPixelPass = true;
    // The realtime level in force (the deblocked measure of the Advanced Profile applies up to
    // level 8).
    int32_t realtimeLevel = 0;
};

// Motion estimation's operations; every slot must be set for inter frames, and `context` is
// passed to each. Errors are the prediction-error variances of the luma 8 x 8 blocks (in the
// block layout of the target), summed over the macroblock's four where it is the macroblock's.
// Vectors are in quarter luma pixels.
struct MotionSearchOps {
    void* context = nullptr;
    // The error of the macroblock at `vector` against `reference`; each block's error into
    // blockErrors.
    uint32_t (*macroblockPredictionError)(void* context, const MotionSearchTarget& target,
                                          SearchReference reference, MotionVector vector,
                                          std::span<uint32_t, 4> blockErrors) = nullptr;
    // The error of luma block 0..3 at `vector`.
    uint32_t (*blockPredictionError)(void* context, const MotionSearchTarget& target, int block,
                                     SearchReference reference, MotionVector vector) = nullptr;
    // A new vector for InterNewVectorLast (last frame) or InterNewVectorGolden (golden frame)
    // with the configured search and refinements; returns the macroblock's error there.
    uint32_t (*searchMacroblockVector)(void* context, const MotionSearchTarget& target,
                                       CodingMode mode, MotionVector& vector) = nullptr;
    // The same with the exhaustive full-pixel search.
    uint32_t (*searchMacroblockVectorFull)(void* context, const MotionSearchTarget& target,
                                           CodingMode mode, MotionVector& vector) = nullptr;
    // A new vector for luma block 0..3 against the last frame; returns the block's error.
    uint32_t (*searchBlockVector)(void* context, const MotionSearchTarget& target, int block,
                                  MotionVector& vector) = nullptr;
    // Sets the search effort; called once per realtime frame, before any search.
    void (*configure)(void* context, const MotionSearchConfig& config) = nullptr;
};

// --- Time measurement, injectable. -----------------------------------------------------------

// The smoothed times of the previous frame's coding pass and packing, in microseconds.
struct RealtimeTimes {
    uint32_t codingTime = 0;
    uint32_t packingTime = 0;
};

// Where the decision's own duration is read from.
struct DecisionClock {
    // Cycle counter reading; null reads the processor's.
    uint32_t (*readCycles)(void* context) = nullptr;
    void* context = nullptr;
    uint32_t cyclesPerMicrosecond = 0;  // 0: unknown, the decision then takes 0 microseconds
};

// --- State and results. ----------------------------------------------------------------------

// What lives from frame to frame.
struct ModeDecisionState {
    // The frame's weights and thresholds (set by every ChooseFrameModes).
    int32_t lambda = 80;
    int32_t lambdaMv = 0;
    int32_t speedIndex = 0;
    uint32_t thresholdA = 0;  // bias against intra
    uint32_t thresholdB = 0;  // bias against four vectors
    uint32_t lastSearchThreshold = 0;
    uint32_t goldenSearchThreshold = 0;
    uint32_t fullSearchThreshold = 0;
    uint32_t blockSearchThreshold = 0;
    // The realtime effort level: 0 until realtime speed is configured (StartRealtimeSpeed),
    // then 4..16, higher meaning less search.
    int32_t realtimeLevel = 0;
    uint32_t smoothedDecisionTime = 0;  // microseconds
    // Best scores after the fixed-vector candidates, bin = score >> 17 (127 from 2^24 on):
    // evened out by key frames, read and cleared by realtime frames.
    std::array<uint32_t, 128> scoreHistogram{};
    // This frame's count of macroblocks with new vectors and of all macroblocks (a four-vector
    // macroblock counting 4 in both), from which the next inter frame takes its speedIndex.
    uint32_t newVectorMacroblocks = 0;
    uint32_t countedMacroblocks = 0;
    // The rate-distortion path: set by every inter frame at best speed, never cleared.
    bool rateDistortion = false;
};

// The stream's first key frame: lambda 80 and no speed counts.
void ResetModeDecisionState(ModeDecisionState& state) noexcept;
// Realtime speed configured: the effort level starts at 4.
void StartRealtimeSpeed(ModeDecisionState& state) noexcept;

// Vectors of the motion-compensated modes (2, 3 and 4, and the new-vector blocks of
// four-vector macroblocks).
struct MotionStatistics {
    uint32_t count = 0;
    uint32_t sumAbsX = 0;
    uint32_t sumAbsY = 0;
    int32_t sumX = 0;
    int32_t sumY = 0;
    uint32_t sumSquaresX = 0;
    uint32_t sumSquaresY = 0;
};

// What one frame's decision counted; cleared at its start.
struct ModeDecisionStatistics {
    ModeStatistics modes;  // repeat and mode counts per context, vector differences
    std::array<uint32_t, kCodingModeCount> modeCounts{};
    MotionStatistics motion;
    // Macroblocks of the central row band that look like intra.
    uint32_t intraLikeInBand = 0;
    // Bits of the modes and vectors, in 1/64 bit.
    uint32_t modeBits = 0;
    uint32_t fieldCodedMacroblocks = 0;
    uint8_t fieldProbability = 0;
    // Sums of clamped per-macroblock errors: of the winners, and of intra.
    uint32_t interComplexity = 0;
    uint32_t intraComplexity = 0;
};

// --- One frame's inputs. ---------------------------------------------------------------------

struct ModeDecisionFrame {
    // The reconstruction state: the references (last and golden frames), the macroblock grid
    // with its candidate offsets, the blockInfo words and, for trial encodes, the token
    // contexts, the current macroblock fields and the current frame, all of which mode decision
    // writes.
    DecoderInstance* codec = nullptr;
    const EncoderRoutines* routines = nullptr;
    SourcePicture source;  // the coded size
    int32_t quantizerIndex = 0;
    SpeedSetting speed = SpeedSetting::kGoodQuality;
    // Set by control operation 262: the modes that predict from the last frame (0, 2, 3, 4 and
    // 7) are not considered.
    bool modeDecisionFlag = false;
    bool interlaced = false;
    // The costs of the model the frame will be written with (rebuilt after every frame).
    const ModeCostTable* modeCosts = nullptr;
    const MotionVectorCostTable* vectorCosts = nullptr;
    MotionSearchOps search;
    // Realtime speed control.
    RealtimeTimes times;
    int32_t frameRate = 30;
    int32_t cpuUse = 0;  // sixteenths of a frame period the encoder leaves unused
    DecisionClock clock;
    // The rate-distortion path: the frame's coding as CodeMacroblocks will use it (prepared
    // from the same source, with the frame's header and quantiser), and the token costs of the
    // last estimate.
    const BlockCodingFrame* coding = nullptr;
    const TokenCostTables* tokenCosts = nullptr;
};

enum class ModeDecisionStatus {
    kOk,
    // A missing routine, table, operation or array, output spans shorter than the picture's
    // macroblocks, or a rate-distortion frame without its coding. Nothing was decided.
    kBadInputs,
};

// Key frames: every macroblock intra, field-coded where its fields are smoother than its
// frame. Of the statistics only the intra error sum and the field counts are filled. decisions
// and, unless empty, fieldCoded hold one entry per picture macroblock in raster order.
[[nodiscard]] ModeDecisionStatus ChooseKeyFrameModes(ModeDecisionState& state,
                                                     const ModeDecisionFrame& frame,
                                                     std::span<MacroblockDecision> decisions,
                                                     std::span<uint8_t> fieldCoded,
                                                     ModeDecisionStatistics& statistics);

// Inter frames.
[[nodiscard]] ModeDecisionStatus ChooseFrameModes(ModeDecisionState& state,
                                                  const ModeDecisionFrame& frame,
                                                  std::span<MacroblockDecision> decisions,
                                                  std::span<uint8_t> fieldCoded,
                                                  ModeDecisionStatistics& statistics);

// --- Realtime speed control, exposed for its callers' tests. --------------------------------

// The effort level for the next frame from the measured times against the budget of
// (16 - cpuUse) sixteenths of a frame period; may restart the smoothed decision time.
[[nodiscard]] int32_t AdaptRealtimeLevel(int32_t level, uint32_t& smoothedDecisionTime,
                                         const RealtimeTimes& times, int32_t frameRate,
                                         int32_t cpuUse) noexcept;

struct SearchEffort {
    MotionSearchConfig config;
    uint32_t lastSearchThreshold = 0;
    uint32_t goldenSearchThreshold = 0;
    uint32_t fullSearchThreshold = 0;
    uint32_t blockSearchThreshold = 0;
};

// The searches and thresholds of a realtime frame at `level`, the last-frame and full-search
// thresholds following the score histogram of the previous frame over a picture of
// macroblockColumns x macroblockRows.
[[nodiscard]] SearchEffort RealtimeSearchEffort(int32_t level,
                                                const std::array<uint32_t, 128>& scoreHistogram,
                                                int32_t macroblockColumns,
                                                int32_t macroblockRows) noexcept;

}  // namespace kz9
