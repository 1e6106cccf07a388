#pragma once

// Packs one frame from the encoder's decisions: raw header bytes, the first partition (header
// remainder, probability updates, macroblock modes and vectors, and the tokens when there is
// one partition) and the token partition, bool-coded or Huffman-coded.

#include <cstdint>
#include <span>

#include "decoder/mode_state.h"
#include "decoder/token_state.h"
#include "encoder/bool_encoder.h"
#include "encoder/cycle_source.h"
#include "encoder/header_bit_writer.h"
#include "encoder/mode_probability_writer.h"
#include "encoder/mode_writer.h"
#include "encoder/token_probability_writer.h"
#include "encoder/token_record.h"

namespace kz9 {

inline constexpr char kInvalidQuantizerMultiplierMessage[] = "Invalid Q Multiplier";
// Index written when the quantiser's step is none of the table's.
inline constexpr int kFallbackQuantizerIndex = 31;

// Warnings the encoder cannot show itself: the host layer shows them (a message box with an
// OK button and a warning icon) and returns when the user has closed it.
struct EncoderWarningSink {
    void (*show)(void* context, const char* message) = nullptr;
    void* context = nullptr;
};

// The index whose AC step is acStep (the lowest such index), or -1 when none is.
[[nodiscard]] int QuantizerIndexOfStep(int acStep);

// What a key frame announces as its display size, in macroblocks.
struct DisplaySizeInputs {
    uint32_t sourceWidth = 0;  // the host picture, in pixels
    uint32_t sourceHeight = 0;
    // The coded/display scaling ratios in force, and whether they are the settings' own:
    // spatial resampling and forced ratios set them for other reasons.
    uint32_t horizontalNumerator = 1;
    uint32_t horizontalDenominator = 1;
    uint32_t verticalNumerator = 1;
    uint32_t verticalDenominator = 1;
    bool spatialResampling = false;
    bool forcedRatios = false;
};
struct DisplaySize {
    uint8_t rows = 0;
    uint8_t cols = 0;
};
[[nodiscard]] DisplaySize KeyFrameDisplaySize(const DisplaySizeInputs& in);

// The values of the header fields (the syntax is the decoder's).
struct FrameHeaderFields {
    uint8_t frameType = 0;        // 0 key frame, 1 inter frame
    int32_t quantizerAcStep = 0;  // the AC step rate control last applied
    bool multiPartition = false;  // Simple Profile frames have two partitions anyway
    bool huffmanTokens = false;   // needs two partitions
    // Key frames.
    uint8_t version = 6;
    uint8_t profile = 0;  // 0 Simple, 3 Advanced
    bool interlaced = false;
    uint8_t codedRows = 0;  // in macroblocks
    uint8_t codedCols = 0;
    uint8_t displayRows = 0;
    uint8_t displayCols = 0;
    uint8_t scalingMode = 0;
    uint8_t filterMode = 2;  // Advanced Profile
    int32_t varianceThreshold = 64;
    int32_t maxVectorCode = 4;
    // Inter frames.
    bool goldenRefresh = false;
    uint8_t loopFilterSelector = 2;  // Advanced Profile: 0, 2 or 3

    [[nodiscard]] bool twoPartitions() const { return multiPartition || profile == 0; }
};

// Whether a frame's tokens are Huffman-coded: Simple Profile frames whose estimated size is
// large enough that the cheaper token decoding matters; never in the Advanced Profile.
inline constexpr uint32_t kHuffmanTokenBitsThreshold = 72000;
[[nodiscard]] constexpr bool ChooseHuffmanTokens(uint8_t profile, uint32_t estimatedFrameBits) {
    return profile == 0 && estimatedFrameBits > kHuffmanTokenBitsThreshold;
}

// Writes the raw fields into `raw` (all but the partition offset) and the rest into the first
// partition. Returns the quantizer index written: that of the AC step, or, after the warning,
// kFallbackQuantizerIndex.
int WriteFrameHeader(HeaderBitWriter& raw, BoolEncoder& first, const FrameHeaderFields& fields,
                     const EncoderWarningSink* warnings);

// Everything decided for the frame.
struct FrameDecisions {
    FrameHeaderFields header;
    // Raster order, codedRows x codedCols; key frames read only fieldCoded.
    std::span<const MacroblockDecision> macroblocks;
    std::span<const TokenRecord> tokens;             // the frame's token list, in coding order
    const ModeStatistics* modeStatistics = nullptr;  // inter frames; null: nothing counted
    const FrameTokenStatistics* tokenStatistics = nullptr;  // null: nothing counted
    uint8_t fieldProbability = 0;                           // interlaced frames
    // The adaptive scan bands the tokens were coded with, or null for the frame's default scan.
    const ScanTable* adaptiveScanBands = nullptr;
    bool adaptationOff = false;
    bool firstFrame = false;  // the stream's first frame
};

// What the writer keeps from frame to frame.
struct FrameWriterState {
    VectorProbabilityProposals vectorProposals{};
    SavedTokenProbabilities savedTokenProbabilities{};
    BoolEncoder secondPartition{};
    // The scan bands a decoder holds after the last frame written: the encoder's own token
    // model may already carry the next frame's scan when the frame is written.
    ScanTable decoderScanBands{};
    uint32_t cyclesPerMicrosecond = 0;  // the start-up measurement; 0 when unknown
    uint32_t smoothedPackingTime = 0;   // microseconds
    CycleSource cycles;
};

// The encoder's copy of what a decoder holds and the frame's updates change: the mode and
// token probability models and the macroblock grid. The probabilities must be the decoder's
// view before this frame. The scan tables need not be: the frame's scan is given by
// FrameDecisions::adaptiveScanBands, and WriteFrame sets the tables to what the decoder holds
// after the frame.
struct EncoderModel {
    ModeState* modes = nullptr;
    TokenState* tokens = nullptr;
    MacroblockGrid grid;
};

enum class WriteFrameStatus {
    kOk,
    kOutputFull,               // the frame does not fit the output or the scratch buffer
    kPartitionOffsetTooLarge,  // the first partition ends beyond the 16-bit offset's reach
    kBadDecisions,             // decisions or tokens the syntax cannot express
};

struct WriteFrameResult {
    WriteFrameStatus status = WriteFrameStatus::kOk;
    uint32_t bytes = 0;      // of the frame in the output
    uint32_t frameBits = 0;  // 8 x bytes
    int32_t quantizerIndex = 0;
    bool invalidQuantizer = false;  // the step was none of the table's; the warning was shown
};

// Packs the frame into `output`, building the token partition in `scratch` first. Never writes
// outside either buffer. On any status but kOk nothing usable is in the output and the models
// and the writer state are as before the call (the grid may hold the frame's modes).
[[nodiscard]] WriteFrameResult WriteFrame(BoolEncoder& first, FrameWriterState& state,
                                          const EncoderModel& model, const FrameDecisions& frame,
                                          std::span<uint8_t> output, std::span<uint8_t> scratch,
                                          const EncoderWarningSink* warnings);

}  // namespace kz9
