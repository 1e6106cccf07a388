/*
 * Decodes each macroblock's coding mode and motion vectors, and keeps the adaptive model behind
 * them. Per frame, weights are reset or adjusted and then turned into the probabilities of a
 * repeat flag and a mode tree. Per macroblock, a search of already decoded neighbours in the grid
 * yields a context and candidate vectors; the context and the previous mode select the
 * probabilities, and the decoded mode decides where the vector comes from. The result goes to the
 * current-macroblock fields and to the grid, where later searches read it, so macroblocks must be
 * decoded in raster order. Field flags are likewise predicted from the left neighbour.
 */
#include "decoder/mode_decoder.h"

#include <algorithm>
#include <cassert>
#include <initializer_list>

#include "decoder/mode_tables.h"
#include "decoder/motion_vector_decoder.h"

namespace kz9 {

namespace {

// Hands the state of a register copy of the window back to the caller's. Field by field: a copy
// of the whole record would gather the fields in memory first and then reload them in wider
// pieces than they were stored in, which stalls. The buffer and its size never change.
KZ9_FORCE_INLINE void ReturnWindow(BoolWindow& window, const BoolWindow& d) {
    window.value = d.value;
    window.bits = d.bits;
    window.range = d.range;
    window.next = d.next;
}

// Walks a small prefix tree: no change, then the sign, then a magnitude of 4, 8, 12, 16, 20, 24 or
// an explicit multiple of 4. The literal's seven bits reach 4 * 127, so the result lies in
// -508..508 and can exceed a weight's whole range; AddWeightDelta absorbs that.
[[nodiscard]] int ReadWeightDelta(BoolDecoder& d) {
    if (DecodeBool(d, kWeightDeltaNonZeroProb) == 0) return 0;
    const int sign = DecodeBoolHalf(d) != 0 ? -1 : 1;
    if (DecodeBool(d, kWeightDeltaLargeProb) == 0) {
        return DecodeBool(d, kWeightDeltaFourProb) == 0 ? 8 * sign : 4 * sign;
    }
    if (DecodeBool(d, kWeightDeltaLiteralProb) != 0) {
        return 4 * static_cast<int>(DecodeLiteral(d, 7)) * sign;
    }
    if (DecodeBool(d, kWeightDelta12Prob) != 0) return 12 * sign;
    if (DecodeBool(d, kWeightDelta16Prob) != 0) return 16 * sign;
    if (DecodeBool(d, kWeightDelta20Prob) != 0) return 20 * sign;
    return 24 * sign;
}

// Saturates instead of wrapping: 250 + 20 gives 255, and 10 - 12 gives 0.
[[nodiscard]] uint8_t AddWeightDelta(uint8_t weight, int delta) {
    return static_cast<uint8_t>(std::clamp(weight + delta, 0, 255));
}

// Probability of the 0 branch, given its weight and that of both branches. With part <= whole the
// quotient is at most 254, so the result stays in 1..255, and an empty subtree (0 of 0) gives 1
// without dividing by zero.
[[nodiscard]] uint8_t TreeProb(uint32_t part, uint32_t whole) {
    return static_cast<uint8_t>(1 + 255 * part / (whole + 1));
}

// One flag says whether the previous mode repeats; otherwise up to four tree decisions pick a
// mode. The leaves must match the sums in DeriveModeProbabilities: p[0] separates {0, 2, 3, 4}
// from {1, 5, 6, 7, 8, 9}, and each further entry splits one of those groups. Bits 1, 1, 0, 1, for
// example, read p[0], p[2], p[6] and p[7] and give mode 6.
[[nodiscard]] KZ9_FORCE_INLINE CodingMode DecodeModeSymbol(BoolWindow& d, const ModeState& m,
                                                           int context, CodingMode previous) {
    const auto j = static_cast<size_t>(previous);
    if (DecodeBool(d, m.repeatProbs[static_cast<size_t>(context)][j]) != 0) return previous;
    const auto& p = m.modeTreeProbs[static_cast<size_t>(context)][j];
    int mode;
    if (DecodeBool(d, p[0]) == 0) {
        if (DecodeBool(d, p[1]) == 0) {
            // This pair is modes 0 and 2, hence the doubling.
            mode = 2 * DecodeBool(d, p[3]);
        } else {
            mode = 3 + DecodeBool(d, p[4]);
        }
    } else if (DecodeBool(d, p[2]) == 0) {
        mode = DecodeBool(d, p[5]) != 0 ? 7 : 1;
    } else if (DecodeBool(d, p[6]) == 0) {
        mode = 5 + DecodeBool(d, p[7]);
    } else {
        mode = 8 + DecodeBool(d, p[8]);
    }
    return static_cast<CodingMode>(mode);
}

// Packs a set of modes into one word, bit m for mode m, so that membership is a single AND instead
// of a chain of compares.
constexpr uint32_t ModeBits(std::initializer_list<CodingMode> modes) {
    uint32_t bits = 0;
    for (const CodingMode mode : modes) bits |= 1u << static_cast<uint32_t>(mode);
    return bits;
}
constexpr uint32_t kGoldenSearchModes =
    ModeBits({CodingMode::InterNewVectorGolden, CodingMode::InterNearestGolden,
              CodingMode::InterNearGolden});
constexpr uint32_t kCodedVectorModes =
    ModeBits({CodingMode::InterNewVectorLast, CodingMode::InterNewVectorGolden,
              CodingMode::InterFourVectors});
constexpr uint32_t kNearestModes =
    ModeBits({CodingMode::InterNearestLast, CodingMode::InterNearestGolden});
constexpr uint32_t kNearModes = ModeBits({CodingMode::InterNearLast, CodingMode::InterNearGolden});

// Block modes of a four-vector macroblock, by their 2-bit code.
constexpr std::array<CodingMode, 4> kFourVectorBlockModes = {
    CodingMode::InterNoVectorLast, CodingMode::InterNewVectorLast, CodingMode::InterNearestLast,
    CodingMode::InterNearLast};

// Quarter of a sum of four vector components, halves rounded away from zero.
[[nodiscard]] int16_t AverageOfFour(int sum) {
    // The right shift rounds down, so negative sums need the smaller bias: 6 gives 8 >> 2 = 2, and
    // -6 gives -5 >> 2 = -2.
    return static_cast<int16_t>(sum >= 0 ? (sum + 2) >> 2 : (sum + 1) >> 2);
}

// The whole macroblock, grid entry included. Rare enough to stay out of line: the window goes
// by value, so that the caller's copy can live in registers.
[[nodiscard]] BoolWindow DecodeFourVectors(BoolWindow d, DecoderInstance& instance, int32_t index) {
    const ModeState& m = instance.modes;
    // All four block modes precede the first vector in the stream, so they need a loop of their
    // own.
    for (int b = 0; b < 4; ++b) {
        const int high = DecodeBoolHalf(d);
        const int low = DecodeBoolHalf(d);
        instance.blockModes[static_cast<size_t>(b)] =
            kFourVectorBlockModes[static_cast<size_t>(2 * high + low)];
    }
    // One predictor serves all four blocks; a vector decoded for one block does not influence the
    // next.
    const MotionVector predictor = NewVectorPredictor(m.lastCandidates);
    int sumX = 0;
    int sumY = 0;
    for (int b = 0; b < 4; ++b) {
        MotionVector v{};
        switch (instance.blockModes[static_cast<size_t>(b)]) {
            case CodingMode::InterNewVectorLast:
                v = DecodeVector(d, m, predictor);
                break;
            case CodingMode::InterNearestLast:
                v = m.lastCandidates.nearest;
                break;
            case CodingMode::InterNearLast:
                v = m.lastCandidates.near;
                break;
            // InterNoVectorLast keeps the zero vector and reads nothing.
            default:
                break;
        }
        instance.blockVectors[static_cast<size_t>(b)] = v;
        sumX += v.x;
        sumY += v.y;
    }
    const MotionVector chroma{AverageOfFour(sumX), AverageOfFour(sumY)};
    // The blocks after the four luma ones share the average vector.
    for (size_t b = 4; b < kBlocksPerMacroblock; ++b) {
        instance.blockModes[b] = CodingMode::InterFourVectors;
        instance.blockVectors[b] = chroma;
    }
    instance.macroblockMode = CodingMode::InterFourVectors;
    instance.macroblockModes[index] = CodingMode::InterFourVectors;
    // The grid keeps luma block 3's vector.
    instance.macroblockVectors[index] = instance.blockVectors[3];
    // The caller must take over this window, since its own copy still stands before the block
    // modes.
    return d;
}

// Gives every block the same mode and vector and records both in the grid, where the searches of
// later macroblocks find them.
KZ9_FORCE_INLINE void SetMacroblock(DecoderInstance& instance, int32_t index, CodingMode mode,
                                    MotionVector vector) {
    instance.macroblockMode = mode;
    instance.blockModes.fill(mode);
    instance.blockVectors.fill(vector);
    instance.macroblockModes[index] = mode;
    instance.macroblockVectors[index] = vector;
}

}  // namespace

// Restores only the weights and the vector model; repeatProbs and modeTreeProbs follow when
// DeriveModeProbabilities next runs.
void ResetModeModel(ModeState& m) {
    m.repeatWeights = kDefaultRepeatWeights;
    m.modeWeights = kDefaultModeWeights;
    ResetVectorModel(m);
}

void ResetModeModel(DecoderInstance& instance) {
    ResetModeModel(instance.modes);
    // Without a grid only the model is reset. Stored vectors can stay as they are, because the
    // candidate search skips Intra entries whatever their vector.
    if (instance.macroblockModes != nullptr) {
        std::fill_n(instance.macroblockModes, instance.macroblockCount, CodingMode::Intra);
    }
}

void DeriveModeProbabilities(ModeState& m) {
    for (size_t c = 0; c < kModeContextCount; ++c) {
        const auto& weights = m.modeWeights[c];
        for (size_t j = 0; j < kCodingModeCount; ++j) {
            const uint32_t repeat = m.repeatWeights[c][j];
            const uint32_t other = weights[j];
            // Probability of a 0, meaning no repeat. Repeat weight 100 against 50 gives 255 -
            // 25500 / 151 = 87; the extremes are 255 for repeat weight 0 and 1 for 255 against 0.
            m.repeatProbs[c][j] = static_cast<uint8_t>(255 - 255 * repeat / (repeat + other + 1));

            std::array<uint32_t, kCodingModeCount> v{};
            uint32_t sum = 0;
            for (size_t k = 0; k < kCodingModeCount; ++k) {
                // Mode j has the repeat flag for itself, so it takes no share of the tree. With
                // all weights 10 and j = 0, p0234 is 3000 of 9000 and p[0] becomes 1 + 765000 /
                // 9001 = 85. The factor 100 lessens the effect of the + 1 in TreeProb's divisor.
                v[k] = k == j ? 0 : 100u * weights[k];
                sum += v[k];
            }
            const uint32_t p02 = v[0] + v[2];
            const uint32_t p34 = v[3] + v[4];
            const uint32_t p0234 = p02 + p34;
            const uint32_t p17 = v[1] + v[7];
            const uint32_t p56 = v[5] + v[6];
            const uint32_t p89 = v[8] + v[9];
            const uint32_t p5689 = p56 + p89;
            const uint32_t p156789 = p17 + p5689;
            // Each entry is the 0 branch's share of its subtree, in the numbering DecodeModeSymbol
            // reads.
            auto& p = m.modeTreeProbs[c][j];
            p[0] = TreeProb(p0234, sum);
            p[1] = TreeProb(p02, p0234);
            p[2] = TreeProb(p17, p156789);
            p[3] = TreeProb(v[0], p02);
            p[4] = TreeProb(v[3], p34);
            p[5] = TreeProb(v[1], p17);
            p[6] = TreeProb(p56, p5689);
            p[7] = TreeProb(v[5], p56);
            p[8] = TreeProb(v[8], p89);
        }
    }
}

void ReadModeProbabilityUpdates(BoolDecoder& d, ModeState& m) {
    for (size_t c = 0; c < kModeContextCount; ++c) {
        if (DecodeBool(d, kModePresetFlagProb) != 0) {
            // Four bits select one of 16 presets for this context. A preset replaces the weights,
            // and deltas that follow apply on top of it.
            const ModeWeightPreset& preset = kModeWeightPresets[c][DecodeLiteral(d, 4)];
            m.repeatWeights[c] = preset.repeatWeights;
            m.modeWeights[c] = preset.modeWeights;
        }
        if (DecodeBool(d, kModeDeltaFlagProb) != 0) {
            // The two deltas of a mode are interleaved in the stream, repeat weight first, so this
            // cannot become two loops.
            for (size_t k = 0; k < kCodingModeCount; ++k) {
                m.repeatWeights[c][k] = AddWeightDelta(m.repeatWeights[c][k], ReadWeightDelta(d));
                m.modeWeights[c][k] = AddWeightDelta(m.modeWeights[c][k], ReadWeightDelta(d));
            }
        }
    }
    // Runs even when no weight changed, because the weights may have been reset since the last
    // derivation.
    DeriveModeProbabilities(m);
    m.previousMode = CodingMode::InterNoVectorLast;
}

void ReadModeProbabilityUpdates(DecoderInstance& instance) {
    ReadModeProbabilityUpdates(instance.firstPartition, instance.modes);
}

void DecodeMacroblockMode(DecoderInstance& instance, BoolWindow& window, int row, int column) {
    assert(row >= 0 && row < instance.macroblockRows - 2 * kMacroblockGridBorder);
    assert(column >= 0 && column < instance.macroblockColumns - 2 * kMacroblockGridBorder);
    ModeState& m = instance.modes;
    // A local copy, which the stores into the instance cannot alias, stays in registers.
    BoolWindow d = window;
    // The grid has a border, so its index differs from the plain picture position.
    const int32_t index = MacroblockIndex(instance, row, column);
    const CodingMode* modes = instance.macroblockModes;
    const MotionVector* vectors = instance.macroblockVectors;

    const auto& offsets = instance.candidateOffsets;
    const mode_decoder_detail::CandidateSearch around(modes, vectors, index, offsets);
    // The last-frame search runs for every macroblock, whatever its mode turns out to be, since
    // the mode cannot be decoded without the context.
    const int context = around.Search<kSearchLastFrame>(m.lastCandidates);
    m.modeContext = context;
    const CodingMode mode = DecodeModeSymbol(d, m, context, m.previousMode);
    // Updated only after the symbol is read; it carries over from the end of one row to the start
    // of the next.
    m.previousMode = mode;

    // Where each mode's vector comes from, by mode bits, so that only the rarer cases branch.
    const uint32_t modeBit = 1u << static_cast<uint32_t>(mode);
    const VectorCandidates* candidates = &m.lastCandidates;
    if ((modeBit & kGoldenSearchModes) != 0) [[unlikely]] {
        (void)around.Search<kSearchGoldenFrame>(m.goldenCandidates);
        candidates = &m.goldenCandidates;
    }
    MotionVector vector;
    if ((modeBit & kCodedVectorModes) == 0) {
        // Modes in neither mask, Intra among them, take the zero vector.
        vector = (modeBit & kNearestModes) != 0 ? candidates->nearest
                 : (modeBit & kNearModes) != 0  ? candidates->near
                                                : MotionVector{};
    } else if (mode != CodingMode::InterFourVectors) {
        vector = DecodeVector(d, m, NewVectorPredictor(*candidates));
    } else {
        // This path has already filled the blocks and the grid entry. Falling through to
        // SetMacroblock would overwrite the four separate vectors with a single one.
        ReturnWindow(window, DecodeFourVectors(d, instance, index));
        return;
    }
    SetMacroblock(instance, index, mode, vector);
    ReturnWindow(window, d);
}

// Loads and stores the window around a single macroblock, so firstPartition is up to date for
// whatever reads it next.
void DecodeMacroblockMode(DecoderInstance& instance, int row, int column) {
    BoolWindow d = LoadBoolWindow(instance.firstPartition);
    DecodeMacroblockMode(instance, d, row, column);
    StoreBoolWindow(d, instance.firstPartition);
}

// Reads nothing from the stream and leaves previousMode alone.
void SetKeyFrameMacroblockMode(DecoderInstance& instance, int row, int column) {
    SetMacroblock(instance, MacroblockIndex(instance, row, column), CodingMode::Intra,
                  MotionVector{});
}

void ReadFieldProbability(DecoderInstance& instance) {
    instance.modes.fieldProbability =
        static_cast<uint8_t>(DecodeLiteral(instance.firstPartition, 8));
}

namespace {

[[nodiscard]] uint32_t FieldFlagProbability(const DecoderInstance& instance, int column) {
    uint32_t p = instance.modes.fieldProbability;
    if (column > 0) {
        // Field coding tends to run along a row: the left neighbour's flag moves the
        // probability of a 0 halfway down or halfway up.
        p = instance.fieldCoded != 0 ? p - (p >> 1) : p + ((256 - p) >> 1);
    }
    return p;
}

}  // namespace

// The old flag is consumed for the probability before the new one replaces it, so call this once
// per macroblock, from left to right.
void DecodeFieldFlag(DecoderInstance& instance, int column) {
    instance.fieldCoded =
        DecodeBool(instance.firstPartition, FieldFlagProbability(instance, column));
}

// Reads from the caller's window instead of firstPartition; while such a window is live, the other
// overload would read from an outdated position.
void DecodeFieldFlag(DecoderInstance& instance, BoolWindow& first, int column) {
    instance.fieldCoded = DecodeBool(first, FieldFlagProbability(instance, column));
}

}  // namespace kz9
