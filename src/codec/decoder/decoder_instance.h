#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "decoder/bool_decoder.h"
#include "decoder/codec_routines.h"
#include "decoder/coding_mode.h"
#include "decoder/dequant.h"
#include "decoder/frame_header.h"
#include "decoder/header_bit_reader.h"
#include "decoder/mode_state.h"
#include "decoder/row_threads.h"
#include "decoder/token_state.h"
#include "frame/frame_geometry.h"
#include "frame/yuv_frame.h"
#include "sys/aligned_buffer.h"

namespace kz9 {

struct PostProcessor;

inline constexpr int kBlocksPerMacroblock = 6;  // Y0 Y1 Y2 Y3 U V
inline constexpr int kCoefficientsPerBlock = 64;
inline constexpr int kMacroblockGridBorder = 3;  // border macroblocks on each side of the grid
inline constexpr int kCandidateCount = 12;

// Per-stream decoder state, also kept by the encoder for its own reconstruction. Created
// zero-filled by CreateDecoderInstance; sized by SetDecoderSize. Pointers into per-size
// arrays stay valid until the next SetDecoderSize.
struct DecoderInstance {
    // --- coefficient buffer: the current macroblock's blocks, zigzag order, raw values.
    alignas(32) int16_t coefficients[kBlocksPerMacroblock][kCoefficientsPerBlock] = {};

    // --- the routine set of the instance's tier (not owned; outlives the instance)
    const CodecRoutines* routines = nullptr;

    // --- current macroblock
    CodingMode macroblockMode = CodingMode::Intra;
    std::array<CodingMode, kBlocksPerMacroblock> blockModes{};
    std::array<MotionVector, kBlocksPerMacroblock> blockVectors{};
    int32_t fieldCoded = 0;  // interlaced frames: luma coded as two fields

    // --- vector candidates: modes.lastCandidates and modes.goldenCandidates.

    // --- token contexts, last DC values, token probability model, scan order, Huffman
    // tables and the Huffman partition reader (sized for the largest picture).
    TokenState tokens{};

    // --- mode and vector probability model, candidate search results, previous mode.
    ModeState modes{};

    // --- quantiser state (owned; created with the instance)
    std::unique_ptr<DequantState> dequant;

    // --- blockInfo: one word per 8x8 block (mode bits 0-3, vector x bits 4-11, y 12-19).
    // The decoder never writes it: every resize sets each word to 1 (coded, Intra, no vector)
    // so that the post-processor follows each frame's quantiser for every block. The encoder's
    // mode decision overwrites it.
    AlignedBuffer blockInfoStorage;
    uint32_t* blockInfo = nullptr;

    // --- bit readers (the Huffman partition reader is tokens.huffmanReader)
    BoolDecoder firstPartition{};
    BoolDecoder secondPartition{};
    HeaderBitReader headerReader{};

    // --- header fields
    FrameHeader header{};

    // --- output control
    int32_t postProcessingLevel = 0;
    uint32_t cyclesPerMicrosecond = 0;
    int32_t cpuFree = 70;

    // --- geometry and derived sizes
    FrameGeometry geometry{};
    int32_t width = 0;  // coded size in pixels
    int32_t height = 0;
    int32_t displayWidth = 0;
    int32_t displayHeight = 0;
    int32_t blockColumns = 0;  // width / 8
    int32_t blockRows = 0;     // height / 8
    int32_t lumaBlocks = 0;
    int32_t chromaBlocks = 0;  // per plane
    int32_t totalBlocks = 0;
    size_t lumaPlaneSize = 0;  // with border
    size_t chromaPlaneSize = 0;
    int32_t macroblockRows = 0;  // ceil(height / 16) + 6
    int32_t macroblockColumns = 0;
    int32_t macroblockCount = 0;
    int32_t scaledWidth = 0;
    int32_t scaledHeight = 0;
    int32_t outputWidth = 0;  // the host's picture size
    int32_t outputHeight = 0;
    // False after a failed resize: frames are refused until a key frame resizes successfully.
    bool sizeValid = false;
    // Largest coded width * height that SetDecoderSize accepts; 0 means the header's maximum.
    // Fuzzers and tests lower it to bound memory and to exercise a failed resize.
    int64_t maxPictureArea = 0;

    // --- frames (black after every resize, so that inter frames arriving before a key frame
    // predict from defined pixels)
    YuvFrame currentFrame;
    YuvFrame goldenFrame;
    YuvFrame lastFrame;
    YuvFrame postProcessedFrame;
    AlignedBuffer scalingBuffer;  // absent until needed

    // --- work buffers
    alignas(32) int16_t idctOutput[64] = {};
    alignas(32) int16_t predictionBlock[64] = {};
    alignas(32) uint8_t referenceWork[16 * 16] = {};  // 12 x 12 used at pitch 16

    // --- post-processor (owned; null when none could be created)
    PostProcessor* postProcessor = nullptr;

    // --- a second thread's share of decoding (null: one thread, as in the encoder)
    RowThreadsPtr rowThreads;

    // --- macroblock arrays over the bordered grid (index = row * macroblockColumns + col)
    AlignedBuffer macroblockModeStorage;
    AlignedBuffer macroblockEncoderStorage;
    AlignedBuffer macroblockVectorStorage;
    CodingMode* macroblockModes = nullptr;
    uint8_t* macroblockEncoderBytes = nullptr;  // used only by the encoder
    MotionVector* macroblockVectors = nullptr;
    // Index differences of the 12 candidate neighbours in the grid.
    std::array<int32_t, kCandidateCount> candidateOffsets{};

    // --- statistics
    int32_t averageQuantizer = 0;
    uint32_t decodeTime = 0;  // microseconds
    uint32_t smoothedDecodeTime = 0;
    std::array<uint32_t, 10> levelTime{};  // smoothed post-processing time per level % 10
    uint32_t outputTime = 0;               // smoothed output conversion time

    // --- options
    int32_t blackClamp = 0;
    int32_t whiteClamp = 0;
    int32_t deinterlace = 0;
    int32_t addNoise = 0;
};

struct DecoderInstanceDeleter {
    void operator()(DecoderInstance* instance) const;
};
using DecoderInstancePtr = std::unique_ptr<DecoderInstance, DecoderInstanceDeleter>;

// Creates an instance for width x height pixels that decodes and post-processes with
// `routines`, which must outlive it; null on any allocation failure.
[[nodiscard]] DecoderInstancePtr CreateDecoderInstance(int width, int height,
                                                       const CodecRoutines& routines);

enum class [[nodiscard]] ResizeStatus : int32_t{
    kOk,
    // Not a picture the frames can lay out: a width or height of zero or below, not a
    // multiple of 16, or above kMaxCodedDimension.
    kInvalidSize,
    kBeyondCap,    // width * height above the instance's maxPictureArea
    kOutOfMemory,  // an allocation failed (the scaling buffer for the host's size included)
};

// Whether instance.width/height is a size SetDecoderSize would lay out; never outOfMemory.
[[nodiscard]] ResizeStatus CheckDecoderSize(const DecoderInstance& instance);

// (Re)allocates everything that depends on instance.width/height. On failure the instance has
// no per-size arrays or frames and sizeValid is false.
[[nodiscard]] ResizeStatus SetDecoderSize(DecoderInstance& instance);

// Sets the picture size the display picture is scaled to (the host's size, given at creation
// in the driver) and lays out the scaling buffer for it.
[[nodiscard]] ResizeStatus SetDecoderOutputSize(DecoderInstance& instance, int32_t width,
                                                int32_t height);

// Luma 0 and chroma 128 across the scaling buffer, what the scaler leaves undrawn shows.
void ClearScalingBuffer(DecoderInstance& instance);

// Frees the instance and all it owns; accepts null.
void DestroyDecoderInstance(DecoderInstance* instance);

// Post-processing level that fits the processor's speed for a picture of width x height
// when the decoder may use cpuFree percent of it; 0 when the speed is unknown.
[[nodiscard]] int32_t PostProcessingLevelForSpeed(int32_t width, int32_t height,
                                                  uint32_t cyclesPerMicrosecond, int32_t cpuFree);

// Index in the macroblock grid of the picture macroblock (row, column), both from 0.
[[nodiscard]] inline int32_t MacroblockIndex(const DecoderInstance& instance, int row, int column) {
    return (row + kMacroblockGridBorder) * instance.macroblockColumns + column +
           kMacroblockGridBorder;
}

}  // namespace kz9
