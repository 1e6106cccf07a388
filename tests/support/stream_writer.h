#pragma once

// A small writer of KZ9 frames for tests, fuzz seeds and benchmarks. It emits exactly the
// syntax the decoder reads, feature by feature, from an explicit description of every choice
// (coefficients, modes, vectors, probability and scan updates, partition layout, Huffman
// tokens, interlacing, Advanced Profile fields). It mirrors the decoder's probability model
// with tables of its own, so that a decoder fault is not masked by a shared table.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/stream_tables.h"

namespace kz9test {

struct Vector {
    int x = 0;  // quarter luma pixels
    int y = 0;
    friend bool operator==(const Vector&, const Vector&) = default;
};

enum Mode : int {
    kNoVectorLast = 0,
    kIntra = 1,
    kNewVectorLast = 2,
    kNearestLast = 3,
    kNearLast = 4,
    kNoVectorGolden = 5,
    kNewVectorGolden = 6,
    kFourVectors = 7,
    kNearestGolden = 8,
    kNearGolden = 9,
};

// 64 coefficient values in zigzag order (entry k is zigzag position k), as the decoder stores
// them before dequantisation.
using Block = std::array<int, 64>;

struct MacroblockSpec {
    int mode = kIntra;  // inter frames only; every macroblock of a key frame is intra
    // kNewVectorLast / kNewVectorGolden: the vector wanted; the difference to the predictor
    // is what gets coded (it must lie within -255..255 per component).
    Vector vector;
    // kFourVectors: per luma block one of kNoVectorLast, kNewVectorLast, kNearestLast,
    // kNearLast, and the vector wanted for kNewVectorLast blocks.
    std::array<int, 4> blockModes{};
    std::array<Vector, 4> blockVectors{};
    bool fieldCoded = false;  // interlaced streams only
    // Y0, Y1, Y2, Y3, U, V. With FrameSpec::predictDc the DC entry is the value after DC
    // prediction (the writer codes the difference to the prediction); otherwise as coded.
    std::array<Block, 6> blocks{};
};

struct ModeDeltas {
    std::array<int, 10> repeat{};  // each 0, or a multiple of 4 with magnitude up to 508
    std::array<int, 10> mode{};
};

// Probability and scan updates. Each set that is present gives the values the decoder must
// hold after the frame's updates; the writer sends exactly the entries that differ from what
// the decoder would hold otherwise. Probabilities must be even or 1 (what the syntax carries).
struct ProbabilityUpdates {
    std::optional<std::array<std::array<uint8_t, 11>, 2>> dcProbs;  // [plane type][node]
    // [plane type][previous class][band][node]
    std::optional<std::array<std::array<std::array<std::array<uint8_t, 11>, 6>, 3>, 2>> acProbs;
    std::optional<std::array<std::array<uint8_t, 14>, 2>> runProbs;
    std::optional<std::array<uint8_t, 64>> scanBands;  // entries 1..63, bands 0..15
    bool sendScanFlag = false;  // send the scan-update flag even without changes
    // Inter frames: a preset per mode context (-1 none), then weight deltas.
    std::array<int, 3> modePreset{-1, -1, -1};
    std::array<std::optional<ModeDeltas>, 3> modeDeltas;
    std::optional<VectorModel> vectorModel;
};

struct FrameSpec {
    bool key = true;
    int quantizer = 32;           // 0..63
    bool multiPartition = false;  // header bit; Simple Profile frames have two partitions anyway
    bool huffman = false;         // needs two partitions
    // Key frames.
    int version = 6;
    int profile = 0;  // 0 Simple, 1..3 Advanced
    bool interlaced = false;
    int mbRows = 1;
    int mbCols = 1;
    int displayRows = -1;  // -1: same as coded
    int displayCols = -1;
    int scalingMode = 0;
    int filterMode = 0;         // Advanced: 0 bilinear, 1 four-tap, 2 chosen per block
    int varianceThreshold = 0;  // filterMode 2: multiple of 32, 0..992
    int maxVectorCode = 0;      // filterMode 2: 0..7
    // Inter frames.
    bool goldenRefresh = false;
    int loopFilterSelector = 0;  // Advanced: 0, 2 or 3
    // Interlaced frames.
    int fieldProbability = 128;
    bool predictDc = true;
    ProbabilityUpdates updates;
    std::vector<MacroblockSpec> macroblocks;  // raster order, rows x cols of the last key frame
};

// What the decoder derives for one macroblock: its mode and the vector of each of its six
// blocks (chroma vectors of four-vector macroblocks are the rounded average).
struct MacroblockResult {
    int mode = kIntra;
    std::array<Vector, 6> vectors{};
};

class StreamWriter {
  public:
    StreamWriter();
    ~StreamWriter();
    StreamWriter(StreamWriter&&) noexcept;
    StreamWriter& operator=(StreamWriter&&) noexcept;

    // Writes one frame; throws std::invalid_argument for a description the syntax cannot
    // express (the first frame must be a key frame).
    [[nodiscard]] std::vector<uint8_t> WriteFrame(const FrameSpec& frame);

    [[nodiscard]] const std::vector<MacroblockResult>& LastResults() const { return results_; }
    [[nodiscard]] int mbRows() const { return mbRows_; }
    [[nodiscard]] int mbCols() const { return mbCols_; }
    // The scan order in force after the last frame's updates (scan index -> zigzag position).
    [[nodiscard]] const std::array<uint8_t, 64>& scanOrder() const { return scanOrder_; }

    struct Model;  // the mirrored decoder state

  private:
    std::vector<MacroblockResult> results_;
    int mbRows_ = 0;
    int mbCols_ = 0;
    std::array<uint8_t, 64> scanOrder_{};
    std::unique_ptr<Model> model_;
};

// Helpers for building descriptions.
[[nodiscard]] FrameSpec KeyFrame(int mbCols, int mbRows, int quantizer = 32);
[[nodiscard]] FrameSpec InterFrame(const StreamWriter& writer, int mode, int quantizer = 32);
[[nodiscard]] Block DcBlock(int dc);

// Raw framed file: per frame a 4-byte little-endian length, then the frame.
[[nodiscard]] std::vector<uint8_t> FramedFile(const std::vector<std::vector<uint8_t>>& frames);
// Minimal AVI file with one video stream of "00dc" chunks and an index.
[[nodiscard]] std::vector<uint8_t> AviFile(const std::vector<std::vector<uint8_t>>& frames,
                                           int width, int height, bool withIndex = true);

}  // namespace kz9test
