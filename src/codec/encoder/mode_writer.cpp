/*
 * Turns a macroblock's decision into bools: the mode symbol first, then the vectors that mode
 * needs. WriteMacroblockMode searches the neighbours for candidates, checks the decision against
 * them, and passes the coding to the symbol and component writers, which only read the ModeState.
 * It then leaves the mode and vector in the grid, and the mode in m.previousMode. Later
 * macroblocks are searched and coded against that state, so they must be written in the order a
 * decoder reads them. FieldFlagProbability stands apart and keeps no state.
 */
#include "encoder/mode_writer.h"

#include <cassert>
#include <cstdlib>

#include "decoder/mode_decoder.h"
#include "decoder/motion_vector_decoder.h"

namespace kz9 {
namespace {

// Tree path of each mode below the repeat decision: the bools and the nodes they are coded at.
struct ModePath {
    // Only the first `length` entries of nodes and bits are coded; the zeros after them are
    // padding.
    uint8_t length;
    std::array<uint8_t, 4> nodes;
    std::array<uint8_t, 4> bits;
};
// Indexed by the numeric value of CodingMode, so the rows must stay in enum order. A 0 at node 0
// leads to node 1 and a 1 to node 2; below them, nodes 3 to 8 separate the single modes.
constexpr std::array<ModePath, kCodingModeCount> kModePaths = {{
    {3, {0, 1, 3, 0}, {0, 0, 0, 0}},  // InterNoVectorLast
    {3, {0, 2, 5, 0}, {1, 0, 0, 0}},  // Intra
    {3, {0, 1, 3, 0}, {0, 0, 1, 0}},  // InterNewVectorLast
    {3, {0, 1, 4, 0}, {0, 1, 0, 0}},  // InterNearestLast
    {3, {0, 1, 4, 0}, {0, 1, 1, 0}},  // InterNearLast
    {4, {0, 2, 6, 7}, {1, 1, 0, 0}},  // InterNoVectorGolden
    {4, {0, 2, 6, 7}, {1, 1, 0, 1}},  // InterNewVectorGolden
    {3, {0, 2, 5, 0}, {1, 0, 1, 0}},  // InterFourVectors
    {4, {0, 2, 6, 8}, {1, 1, 1, 0}},  // InterNearestGolden
    {4, {0, 2, 6, 8}, {1, 1, 1, 1}},  // InterNearGolden
}};

[[nodiscard]] bool IsCodingMode(CodingMode mode) {
    const int v = static_cast<int>(mode);
    return v >= 0 && v < kCodingModeCount;
}

// WriteVectorComponent keeps only eight bits of the magnitude, so a difference of 256 would be
// coded as 0. This bound has to hold before it is called.
[[nodiscard]] bool Codable(int difference) {
    return difference >= -kMaxVectorDifference && difference <= kMaxVectorDifference;
}

[[nodiscard]] bool CodableDifference(MotionVector v, MotionVector predictor) {
    return Codable(v.x - predictor.x) && Codable(v.y - predictor.y);
}

void WriteVector(BoolEncoder& e, const ModeState& m, MotionVector v, MotionVector predictor) {
    WriteVectorComponent(e, m, 0, v.x - predictor.x);
    WriteVectorComponent(e, m, 1, v.y - predictor.y);
}

// Code of each four-vector block mode: 0 InterNoVectorLast, 1 InterNewVectorLast,
// 2 InterNearestLast, 3 InterNearLast; -1 for modes a block cannot take.
[[nodiscard]] int FourVectorBlockCode(CodingMode mode) {
    switch (mode) {
        case CodingMode::InterNoVectorLast:
            return 0;
        case CodingMode::InterNewVectorLast:
            return 1;
        case CodingMode::InterNearestLast:
            return 2;
        case CodingMode::InterNearLast:
            return 3;
        default:
            return -1;
    }
}

}  // namespace

// The grid points into the instance's own mode and vector arrays, so writes through it change what
// the instance's next candidate search sees.
MacroblockGrid GridOf(DecoderInstance& instance) {
    MacroblockGrid g;
    g.modes = instance.macroblockModes;
    g.vectors = instance.macroblockVectors;
    g.columns = instance.macroblockColumns;
    g.rows = instance.macroblockRows;
    g.candidateOffsets = instance.candidateOffsets;
    return g;
}

void WriteVectorComponent(BoolEncoder& e, const ModeState& m, int component, int difference) {
    const auto c = static_cast<size_t>(component & 1);
    const int magnitude = std::abs(difference) & 0xFF;
    if (magnitude < 8) {
        EncodeOrCountBool(e, 0, m.vectorFormProbs[c]);
        const auto& t = m.vectorShortProbs[c];
        // Three bits, high bit first, each node chosen by the bits before it. Magnitude 5 codes 1
        // at t[0], 0 at t[4] and 1 at t[5].
        EncodeOrCountBool(e, magnitude >> 2, t[0]);
        if (magnitude < 4) {
            EncodeOrCountBool(e, magnitude >> 1, t[1]);
            EncodeOrCountBool(e, magnitude & 1, magnitude < 2 ? t[2] : t[3]);
        } else {
            EncodeOrCountBool(e, (magnitude >> 1) & 1, t[4]);
            EncodeOrCountBool(e, magnitude & 1, magnitude < 6 ? t[5] : t[6]);
        }
    } else {
        EncodeOrCountBool(e, 1, m.vectorFormProbs[c]);
        const auto& b = m.vectorLongBitProbs[c];
        // Bit 3 comes last because whether it is sent depends on bits 4 to 7, which must be known
        // by then. Magnitude 20 sends 0, 0, 1, 0, 0, 0, 1 and then bit 3 as 0; magnitude 9 sends
        // 1, 0, 0, 0, 0, 0, 0 and stops.
        for (const int k : {0, 1, 2, 7, 6, 5, 4}) EncodeOrCountBool(e, (magnitude >> k) & 1, b[k]);
        // Below 16 the long form means 8..15: bit 3 is implied.
        if ((magnitude & 0xF0) != 0) EncodeOrCountBool(e, (magnitude >> 3) & 1, b[3]);
    }
    // The sign follows the magnitude because a zero difference has none.
    if (magnitude != 0) EncodeOrCountBool(e, difference < 0 ? 1 : 0, m.vectorSignProbs[c]);
}

void WriteModeSymbol(BoolEncoder& e, const ModeState& m, int context, CodingMode previous,
                     CodingMode mode) {
    const auto c = static_cast<size_t>(context);
    const auto j = static_cast<size_t>(previous);
    // A repeat costs one bool. Otherwise a 0 precedes the tree path: InterNearLast after Intra
    // codes 0, then 0, 1, 1 at nodes 0, 1 and 4.
    if (mode == previous) {
        EncodeOrCountBool(e, 1, m.repeatProbs[c][j]);
        return;
    }
    EncodeOrCountBool(e, 0, m.repeatProbs[c][j]);
    const auto& p = m.modeTreeProbs[c][j];
    const ModePath& path = kModePaths[static_cast<size_t>(mode)];
    for (size_t k = 0; k < path.length; ++k) EncodeOrCountBool(e, path.bits[k], p[path.nodes[k]]);
}

MacroblockWriteStatus WriteMacroblockMode(BoolEncoder& e, ModeState& m, MacroblockGrid& grid,
                                          int row, int column, const MacroblockDecision& decision) {
    // The candidate offsets reach two macroblocks up and sideways: inside the grid's border.
    assert(row >= 0 && row < grid.rows - 2 * kMacroblockGridBorder);
    assert(column >= 0 && column < grid.columns - 2 * kMacroblockGridBorder);
    const CodingMode mode = decision.mode;
    // The mode later indexes kModePaths, so an out-of-range value has to be turned away first.
    if (!IsCodingMode(mode)) return MacroblockWriteStatus::kBadDecision;
    const int32_t index =
        (row + kMacroblockGridBorder) * grid.columns + column + kMacroblockGridBorder;
    // Needed for every mode, even Intra, since the mode context comes from the last-frame
    // candidates.
    const VectorCandidates last = SearchVectorCandidates(grid.modes, grid.vectors, index,
                                                         grid.candidateOffsets, kSearchLastFrame);
    VectorCandidates golden{};
    // InterNoVectorGolden is left out: it takes no vector from the golden candidates.
    const bool goldenSearch = mode == CodingMode::InterNewVectorGolden ||
                              mode == CodingMode::InterNearestGolden ||
                              mode == CodingMode::InterNearGolden;
    if (goldenSearch) {
        golden = SearchVectorCandidates(grid.modes, grid.vectors, index, grid.candidateOffsets,
                                        kSearchGoldenFrame);
    }

    // Validate everything first, so that a bad decision leaves no partial syntax behind.
    std::array<int, 4> blockCodes{};
    const MotionVector lastPredictor = NewVectorPredictor(last);
    if (mode == CodingMode::InterNewVectorLast &&
        !CodableDifference(decision.vector, lastPredictor)) {
        return MacroblockWriteStatus::kBadDecision;
    }
    if (mode == CodingMode::InterNewVectorGolden &&
        !CodableDifference(decision.vector, NewVectorPredictor(golden))) {
        return MacroblockWriteStatus::kBadDecision;
    }
    if (mode == CodingMode::InterFourVectors) {
        for (size_t b = 0; b < 4; ++b) {
            blockCodes[b] = FourVectorBlockCode(decision.blockModes[b]);
            if (blockCodes[b] < 0) return MacroblockWriteStatus::kBadDecision;
            // Only code 1 carries a coded difference, and each such block is measured against the
            // same macroblock-wide predictor.
            if (blockCodes[b] == 1 && !CodableDifference(decision.blockVectors[b], lastPredictor)) {
                return MacroblockWriteStatus::kBadDecision;
            }
        }
    }

    // From here on nothing can fail, so the model may change. The updates also happen when the
    // encoder is only counting cost; a caller that prices several decisions must restore m and the
    // grid itself.
    const int context = ModeContextOf(last);
    m.lastCandidates = last;
    m.modeContext = context;
    if (goldenSearch) m.goldenCandidates = golden;
    // Must run before m.previousMode is replaced, or every mode would look like a repeat.
    WriteModeSymbol(e, m, context, m.previousMode, mode);
    m.previousMode = mode;

    // Stays zero for Intra and the two no-vector modes, which is what later searches then find in
    // the grid.
    MotionVector stored{};
    switch (mode) {
        case CodingMode::InterNewVectorLast:
            WriteVector(e, m, decision.vector, lastPredictor);
            stored = decision.vector;
            break;
        case CodingMode::InterNewVectorGolden:
            WriteVector(e, m, decision.vector, NewVectorPredictor(golden));
            stored = decision.vector;
            break;
        case CodingMode::InterNearestLast:
            stored = last.nearest;
            break;
        case CodingMode::InterNearLast:
            stored = last.near;
            break;
        case CodingMode::InterNearestGolden:
            stored = golden.nearest;
            break;
        case CodingMode::InterNearGolden:
            stored = golden.near;
            break;
        case CodingMode::InterFourVectors:
            // All four block codes precede the first block vector, hence two loops. Each code is
            // two bits, high bit first, at the fixed probability 128.
            for (const int code : blockCodes) {
                EncodeOrCountBool(e, code >> 1, 128);
                EncodeOrCountBool(e, code & 1, 128);
            }
            for (size_t b = 0; b < 4; ++b) {
                MotionVector v{};
                if (blockCodes[b] == 1) {
                    v = decision.blockVectors[b];
                    WriteVector(e, m, v, lastPredictor);
                } else if (blockCodes[b] == 2) {
                    v = last.nearest;
                } else if (blockCodes[b] == 3) {
                    v = last.near;
                }
                stored = v;  // the grid keeps block 3's vector
            }
            break;
        default:
            break;
    }
    grid.modes[index] = mode;
    grid.vectors[index] = stored;
    return MacroblockWriteStatus::kOk;
}

// Moves the probability halfway towards the left neighbour's choice; column 0 has no neighbour and
// uses it unchanged. With 100, a field-coded neighbour gives 100 - 50 = 50, making a 1 likelier,
// and a frame-coded one gives 100 + 78 = 178. An input of 1..255 stays within 1..255.
uint32_t FieldFlagProbability(uint8_t fieldProbability, int column, bool leftFieldCoded) {
    uint32_t p = fieldProbability;
    if (column > 0) p = leftFieldCoded ? p - (p >> 1) : p + ((256 - p) >> 1);
    return p;
}

}  // namespace kz9
