#pragma once

// Coding one frame once its macroblock modes are decided: coding passes until the quantiser
// settles, the bit estimate, the frame written, and the references rotated as a decoder
// rotates them, so that the encoder's reconstruction afterwards is exactly what a decoder
// holds after decoding the frame written.
//
//   PrepareFrameCoder(coder, codec)                       whenever the picture size changes
//   mode decision: codec.blockInfo, coder.decisions, coder.fieldCoded, coder.modeStatistics,
//                  coder.fieldProbability (key frames: all intra)
//   CodeFrame(codec, coder, routines, inputs, output)

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "decoder/decoder_instance.h"
#include "encoder/block_coder.h"
#include "encoder/bool_encoder.h"
#include "encoder/cost_tables.h"
#include "encoder/encoder_routine_set.h"
#include "encoder/frame_writer.h"
#include "encoder/mode_probability_writer.h"
#include "encoder/mode_writer.h"
#include "encoder/motion_search.h"
#include "encoder/quantizer.h"
#include "encoder/recode_loop.h"
#include "encoder/token_cost.h"
#include "encoder/token_probability_writer.h"
#include "encoder/tokenize.h"

namespace kz9 {

struct FrameModeChooser;
struct FrameModeChooserDeleter {
    void operator()(FrameModeChooser* chooser) const;
};

// What the frame coder keeps from frame to frame, and its per-picture storage (allocated by
// PrepareFrameCoder, never per frame).
struct FrameCoder {
    QuantizerTables quantizer;
    std::vector<TokenRecord> tokenStorage;
    TokenPass pass;
    TokenCostTables tokenCosts;
    FrameTokenStatistics tokenStatistics;
    FrameWriterState writer;
    BoolEncoder firstPartition;
    std::vector<uint8_t> tokenPartition;  // the second partition, built before it is placed

    // Mode decision's results for the frame, picture macroblocks in raster order.
    std::vector<MacroblockDecision> decisions;
    std::vector<uint8_t> fieldCoded;
    ModeStatistics modeStatistics;
    uint8_t fieldProbability = 0;
    uint32_t modeBits = 0;  // 1/64 bit

    // Mode decision's costs, rebuilt after every frame from the model the decoder holds.
    MotionVectorCostTable vectorCostTable;
    ModeCostTable modeCostTable;
    VectorCostRows vectorCosts{};
    SearchTables searchTables;
    SearchConfiguration searchConfiguration;

    // Mode decision's state (made by the frame path on its first frame).
    std::unique_ptr<FrameModeChooser, FrameModeChooserDeleter> modeChooser;

    uint32_t smoothedCodingTime = 0;  // microseconds
    // What the coding, packing and decision times are read from.
    CycleSource cycles;
    bool huffmanTokens = false;  // the last frame's choice
    bool framesWritten = false;
    int32_t macroblockRows = 0;
    int32_t macroblockColumns = 0;
};

// Sizes the coder for codec's picture (and resets what it keeps of earlier frames when the
// size changes). False when memory runs out.
[[nodiscard]] bool PrepareFrameCoder(FrameCoder& coder, const DecoderInstance& codec);

// Rate control as the re-code loop consults it: the index it would now apply for `targetBits`
// after learning from a pass that came out at `passBits`. Absent: the quantiser is fixed and
// the frame is coded once (the pass is still judged, which may lower activeLowerQuantizer).
struct FrameRateControl {
    int32_t (*chooseQuantizer)(void* context, uint32_t passBits, int64_t targetBits) = nullptr;
    void* context = nullptr;
    // The index rate control makes of one the loop holds its choice at (its bounds and frame
    // rules); absent: the held index as it is.
    int32_t (*applyQuantizer)(void* context, int32_t index) = nullptr;
};

struct CodeFrameInputs {
    SourcePicture source;  // the coded picture, top row first
    // The header as the frame is written: frame type, profile, partitions, key-frame fields,
    // golden refresh. quantizerAcStep and huffmanTokens are filled in here.
    FrameHeaderFields header;
    FrameBitWindowInputs window;  // targets and bounds of the re-code loop
    int32_t worstQuantizer = 0;
    int32_t* activeLowerQuantizer = nullptr;  // lowered by large overshoots; may be null
    bool singlePass = false;                  // realtime with the buffer model: never re-coded
    bool adaptationOff = false;
    // The scan bands the frame is coded with (the decoder learns them from the frame's scan
    // update); null keeps the scan in the model. With adaptiveRescan the frame is coded once
    // more, after the quantiser settled, with bands built from its own coefficient counts.
    const ScanTable* scanBands = nullptr;
    bool adaptiveRescan = false;
    FrameRateControl rateControl;
    const EncoderWarningSink* warnings = nullptr;
};

struct CodeFrameResult {
    WriteFrameStatus status = WriteFrameStatus::kOk;
    uint32_t bytes = 0;
    uint32_t estimatedBits = 0;  // tokens and modes, whole bits
    int32_t quantizerIndex = 0;
    int32_t passes = 0;
};

// Codes the frame at codec.header.quantizerIndex (moved by rate control when present), writes
// it into `output` and rotates the references. On any status but kOk nothing usable is in
// the output and the references are as before; the stream then needs a key frame (the
// macroblock grid may hold the frame's modes).
[[nodiscard]] CodeFrameResult CodeFrame(DecoderInstance& codec, FrameCoder& coder,
                                        const EncoderRoutineSet& routines,
                                        const CodeFrameInputs& inputs, std::span<uint8_t> output);

// Applies a quantiser index to the coder's tables and the reconstruction's dequantisation.
void ApplyFrameQuantizer(DecoderInstance& codec, FrameCoder& coder, int32_t quantizerIndex);

// The reference rotation of a decoded frame: the new reconstruction becomes the last frame with
// its borders extended, and replaces the golden frame on key and golden-refresh frames.
void RotateReferenceFrames(DecoderInstance& codec, bool replaceGolden);

}  // namespace kz9
