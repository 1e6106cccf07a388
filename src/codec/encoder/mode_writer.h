#pragma once

// The macroblock mode, motion-vector and field-flag syntax of the first partition, written
// against the decoder's own model (ModeState) and candidate search, so that what a decoder
// derives from the bits is what was decided. The mode and vector writers go through
// EncodeOrCountBool: with the encoder's costOnly set they price the syntax instead of writing.

#include <array>
#include <cstdint>
#include <span>

#include "decoder/coding_mode.h"
#include "decoder/decoder_instance.h"
#include "decoder/mode_state.h"
#include "encoder/bool_encoder.h"

namespace kz9 {

// What mode decision chose for one macroblock of an inter frame (key frames only read
// fieldCoded). Vectors are in quarter luma pixels.
struct MacroblockDecision {
    CodingMode mode = CodingMode::Intra;
    // InterNewVectorLast and InterNewVectorGolden: the vector; the difference to the
    // decoder's predictor is coded and must lie within -255..255 per component. The other
    // single-vector modes take their vector from the candidates and ignore it.
    MotionVector vector{};
    // InterFourVectors: per luma block one of InterNoVectorLast, InterNewVectorLast,
    // InterNearestLast and InterNearLast, and the vector of each InterNewVectorLast block.
    std::array<CodingMode, 4> blockModes{};
    std::array<MotionVector, 4> blockVectors{};
    uint8_t fieldCoded = 0;  // interlaced frames: luma coded as two fields
};

// The stored modes and vectors of the bordered macroblock grid that the candidate search
// reads (the DecoderInstance's arrays and offsets); the writer stores each macroblock's mode
// and vector into it as a decoder does.
struct MacroblockGrid {
    CodingMode* modes = nullptr;
    MotionVector* vectors = nullptr;
    int32_t columns = 0;  // of the bordered grid
    int32_t rows = 0;
    std::array<int32_t, kCandidateCount> candidateOffsets{};
};

[[nodiscard]] MacroblockGrid GridOf(DecoderInstance& instance);

// One component (0 x, 1 y) of a vector difference, -255..255.
void WriteVectorComponent(BoolEncoder& e, const ModeState& m, int component, int difference);

// The mode of a macroblock in mode context `context`, coded against the previous mode.
void WriteModeSymbol(BoolEncoder& e, const ModeState& m, int context, CodingMode previous,
                     CodingMode mode);

enum class MacroblockWriteStatus {
    kOk,
    kBadDecision,  // a mode or block mode out of range, or a vector difference beyond 255
};

// Mode and vectors of picture macroblock (row, column) of an inter frame, with m.previousMode
// as the previous mode; updates m.previousMode, the candidate fields of m and the grid. Nothing
// is written for a bad decision.
[[nodiscard]] MacroblockWriteStatus WriteMacroblockMode(BoolEncoder& e, ModeState& m,
                                                        MacroblockGrid& grid, int row, int column,
                                                        const MacroblockDecision& decision);

// Probability of a 0 for the field flag of the macroblock in `column`, after the left
// neighbour's flag.
[[nodiscard]] uint32_t FieldFlagProbability(uint8_t fieldProbability, int column,
                                            bool leftFieldCoded);

}  // namespace kz9
