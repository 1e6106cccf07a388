/*
 * Checks that macroblock modes, motion vectors and field flags are decoded as they were written.
 * Tests write symbols into a partition using the probabilities of a prepared instance, start the
 * instance's bool decoder on it, decode, and require the partition to end at its marker. The frame
 * test plans fifteen macroblocks and computes the expected results on its own mirror of the grid,
 * so the decoder is compared with a separate calculation. Smaller tests isolate the mode tree, the
 * vector predictor, chroma rounding, the key-frame reset and the field flags. The last feeds
 * random bytes and checks only what must hold for whatever was decoded.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "decoder/codec_routines.h"
#include "decoder/decoder_instance.h"
#include "decoder/mode_decoder.h"
#include "decoder/mode_test_writer.h"
#include "decoder/motion_vector_decoder.h"

namespace kz9 {
namespace {

using M = CodingMode;
using mode_test::CodedBool;
using mode_test::TestPartition;

// An instance at the start of an inter frame that follows a key frame.
DecoderInstancePtr MakeInterFrameInstance(int width, int height) {
    // Returns null when creation fails, so callers assert on the result before they use it.
    DecoderInstancePtr instance = CreateDecoderInstance(width, height, PlainCodecRoutines());
    if (instance != nullptr) {
        ResetModeModel(*instance);
        // Derived after the reset, so that the probabilities belong to the reset model. The tests
        // read them from the instance to write their symbols, which keeps writing and decoding in
        // step.
        DeriveModeProbabilities(instance->modes);
        instance->modes.previousMode = M::InterNoVectorLast;
    }
    return instance;
}

// Plants a decoded neighbour directly in the instance's grid. Mode and vector are set together
// because the candidate search looks at both.
void SetGrid(DecoderInstance& instance, int row, int col, CodingMode mode, MotionVector v) {
    const int32_t index = MacroblockIndex(instance, row, col);
    instance.macroblockModes[index] = mode;
    instance.macroblockVectors[index] = v;
}

// Holds only what is written to the partition. Vectors of nearest and near modes come from the
// candidates, so a plan has no place for them.
struct PlannedMacroblock {
    CodingMode mode;
    MotionVector difference;  // new-vector modes
    // Four-vector macroblocks: block modes (0, 2, 3 or 4) and differences of mode-2 blocks.
    std::array<CodingMode, 4> blockModes{};
    std::array<MotionVector, 4> blockDifferences{};
};

MotionVector Add(MotionVector a, MotionVector b) {
    // The sum is formed as int and narrowed, so it wraps at 16 bits instead of saturating.
    return {static_cast<int16_t>(a.x + b.x), static_cast<int16_t>(a.y + b.y)};
}

int16_t QuarterAwayFromZero(int s) {
    // s / 4 with halves rounded away from zero.
    const int q = (s < 0 ? -s : s);
    const int r = (q + 2) / 4;
    return static_cast<int16_t>(s < 0 ? -r : r);
}

// Blocks 0 to 3 are the luma blocks, and 4 and 5 are chroma. The stored vector is the one the grid
// keeps for later searches, which for a four-vector macroblock is that of block 3.
struct ExpectedMacroblock {
    CodingMode mode;
    int context;
    std::array<CodingMode, 6> blockModes;
    std::array<MotionVector, 6> blockVectors;
    MotionVector stored;
};

// Writes the plan into w against a mirror of the grid and returns what decoding must give.
std::vector<ExpectedMacroblock> WritePlan(TestPartition& w, const DecoderInstance& start,
                                          std::span<const PlannedMacroblock> plan, int cols) {
    const ModeState& m = start.modes;
    // The mirror copies the whole grid, border included, because the searches use the instance's
    // own offsets and indices. The instance stays unchanged, so it can decode the result
    // afterwards.
    std::vector<CodingMode> modes(start.macroblockModes,
                                  start.macroblockModes + start.macroblockCount);
    std::vector<MotionVector> vectors(start.macroblockVectors,
                                      start.macroblockVectors + start.macroblockCount);
    std::vector<ExpectedMacroblock> expected;
    CodingMode previous = M::InterNoVectorLast;
    for (size_t i = 0; i < plan.size(); ++i) {
        const PlannedMacroblock& p = plan[i];
        const int row = static_cast<int>(i) / cols;
        const int col = static_cast<int>(i) % cols;
        const int32_t index = MacroblockIndex(start, row, col);
        const VectorCandidates last = SearchVectorCandidates(
            modes.data(), vectors.data(), index, start.candidateOffsets, kSearchLastFrame);
        const VectorCandidates golden = SearchVectorCandidates(
            modes.data(), vectors.data(), index, start.candidateOffsets, kSearchGoldenFrame);
        // The context comes from the last-frame search even when the macroblock uses the golden
        // frame: 1 when nothing was found, 0 when there are two distinct vectors, 2 when there is
        // only one.
        const int context = last.nearestIndex == 12 ? 1 : (last.near != MotionVector{} ? 0 : 2);
        mode_test::WriteMode(w, m, context, previous, p.mode);
        // The previous mode selects the probabilities of the next macroblock, so it has to follow
        // the plan even across row ends.
        previous = p.mode;

        // Positions 0 and 1 are the neighbours above and to the left. A nearest vector found
        // further away still serves the nearest mode, but a new vector is then coded against zero.
        const MotionVector lastPredictor = last.nearestIndex <= 1 ? last.nearest : MotionVector{};
        const MotionVector goldenPredictor =
            golden.nearestIndex <= 1 ? golden.nearest : MotionVector{};
        ExpectedMacroblock e{p.mode, context, {}, {}, {}};
        e.blockModes.fill(p.mode);
        MotionVector v{};
        switch (p.mode) {
            case M::InterNewVectorLast:
                mode_test::WriteVectorDifference(w, m, p.difference.x, p.difference.y);
                v = Add(lastPredictor, p.difference);
                break;
            case M::InterNewVectorGolden:
                mode_test::WriteVectorDifference(w, m, p.difference.x, p.difference.y);
                v = Add(goldenPredictor, p.difference);
                break;
            case M::InterNearestLast:
                v = last.nearest;
                break;
            case M::InterNearLast:
                v = last.near;
                break;
            case M::InterNearestGolden:
                v = golden.nearest;
                break;
            case M::InterNearGolden:
                v = golden.near;
                break;
            // The two no-vector modes and Intra keep the zero vector. Four-vector macroblocks are
            // overwritten block by block below.
            default:
                break;
        }
        e.blockVectors.fill(v);
        e.stored = v;
        // For the ninth entry of the frame test, nearest is (3, -5) and near is (-252, 250). Its
        // blocks become (0, 0), (-97, 28), (3, -5) and (-252, 250), which sum to (-346, 273). The
        // chroma vector is therefore (-87, 68), and the grid stores (-252, 250).
        if (p.mode == M::InterFourVectors) {
            for (size_t b = 0; b < 4; ++b) {
                // The two-bit codes number only the four modes a block may have, so they differ
                // from the mode values: new vector is mode 2 but code 1.
                const int code = p.blockModes[b] == M::InterNoVectorLast    ? 0
                                 : p.blockModes[b] == M::InterNewVectorLast ? 1
                                 : p.blockModes[b] == M::InterNearestLast   ? 2
                                                                            : 3;
                // The high bit goes first. All four codes precede the first vector difference,
                // which is why the differences are written in a second loop.
                w.Half(code >> 1);
                w.Half(code & 1);
            }
            int sx = 0;
            int sy = 0;
            for (size_t b = 0; b < 4; ++b) {
                MotionVector bv{};
                if (p.blockModes[b] == M::InterNewVectorLast) {
                    mode_test::WriteVectorDifference(w, m, p.blockDifferences[b].x,
                                                     p.blockDifferences[b].y);
                    // Each new-vector block uses the macroblock's predictor, not the vector of the
                    // block before it.
                    bv = Add(lastPredictor, p.blockDifferences[b]);
                } else if (p.blockModes[b] == M::InterNearestLast) {
                    bv = last.nearest;
                } else if (p.blockModes[b] == M::InterNearLast) {
                    bv = last.near;
                }
                e.blockModes[b] = p.blockModes[b];
                e.blockVectors[b] = bv;
                sx += bv.x;
                sy += bv.y;
            }
            e.blockVectors[4] =
                e.blockVectors[5] = {QuarterAwayFromZero(sx), QuarterAwayFromZero(sy)};
            e.blockModes[4] = e.blockModes[5] = M::InterFourVectors;
            e.stored = e.blockVectors[3];
        }
        // The mirror is updated only after the macroblock is complete, so its own search does not
        // see it but the following ones do.
        modes[static_cast<size_t>(index)] = p.mode;
        vectors[static_cast<size_t>(index)] = e.stored;
        expected.push_back(e);
    }
    return expected;
}

// The macroblocks are decoded in the raster order in which they were written, since each depends
// on the grid and the previous mode left by those before it.
void DecodeAndCheck(DecoderInstance& instance, TestPartition& w,
                    std::span<const ExpectedMacroblock> expected, int cols) {
    w.Start(instance.firstPartition);
    for (size_t i = 0; i < expected.size(); ++i) {
        const int row = static_cast<int>(i) / cols;
        const int col = static_cast<int>(i) % cols;
        DecodeMacroblockMode(instance, row, col);
        const ExpectedMacroblock& e = expected[i];
        SCOPED_TRACE(testing::Message() << "macroblock " << i);
        // A wrong mode means that the following symbols are read as something else, so checking
        // stops here. The ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(instance.macroblockMode, e.mode);
        EXPECT_EQ(instance.modes.modeContext, e.context);
        EXPECT_EQ(instance.modes.previousMode, e.mode);
        EXPECT_EQ(instance.blockModes, e.blockModes);
        for (size_t b = 0; b < 6; ++b) {
            EXPECT_EQ(instance.blockVectors[b], e.blockVectors[b]) << "block " << b;
        }
        const int32_t index = MacroblockIndex(instance, row, col);
        EXPECT_EQ(instance.macroblockModes[index], e.mode);
        EXPECT_EQ(instance.macroblockVectors[index], e.stored);
    }
    // Correct modes and vectors are not enough: the decoder must also stand at the marker once the
    // last macroblock has been read.
    EXPECT_TRUE(TestPartition::AtMarker(instance.firstPartition));
}

TEST(ModeDecodeTest, EveryModeRoundTripsOverAFrame) {
    // 5 x 3 macroblocks, planned so that every mode meets the candidates it uses.
    DecoderInstancePtr instance = MakeInterFrameInstance(80, 48);
    ASSERT_NE(instance, nullptr);
    // Order matters, because later entries depend on vectors left by earlier ones. The first entry
    // of row 2, for example, finds golden (7, -8) above it and (255, -255) at displacement (-1,
    // 2), so its near vector is (255, -255).
    const PlannedMacroblock plan[] = {
        // Row 0: last-frame modes.
        {M::InterNoVectorLast, {}},
        {M::InterNewVectorLast, {3, -5}},
        {M::InterNewVectorLast, {-255, 255}},  // repeat of the previous mode
        {M::InterNearLast, {}},
        {M::InterNearestLast, {}},
        // Row 1: golden modes, four vectors, intra.
        {M::InterNewVectorGolden, {7, -8}},
        {M::InterNoVectorGolden, {}},
        {M::InterNewVectorGolden, {255, -255}},
        {M::InterFourVectors,
         {},
         {M::InterNoVectorLast, M::InterNewVectorLast, M::InterNearestLast, M::InterNearLast},
         {{{0, 0}, {-100, 33}, {0, 0}, {0, 0}}}},
        {M::Intra, {}},
        // Row 2: golden candidates from rows 1 and 2.
        {M::InterNearGolden, {}},
        {M::InterNearGolden, {}},
        {M::InterNearestGolden, {}},
        {M::InterFourVectors,
         {},
         {M::InterNewVectorLast, M::InterNewVectorLast, M::InterNewVectorLast,
          M::InterNewVectorLast},
         {{{1, -1}, {2, -2}, {255, -255}, {-8, 8}}}},
        {M::InterNewVectorGolden, {255, -255}},
    };
    TestPartition w;
    const auto expected = WritePlan(w, *instance, plan, 5);
    // The plan must exercise what it claims: nearest and near vectors of both kinds.
    for (const size_t i : {3u, 4u, 10u, 11u, 12u}) {
        EXPECT_NE(expected[i].blockVectors[0], MotionVector{}) << i;
    }
    EXPECT_NE(expected[8].blockVectors[2], MotionVector{});
    EXPECT_NE(expected[8].blockVectors[3], MotionVector{});
    DecodeAndCheck(*instance, w, expected, 5);
}

TEST(ModeDecodeTest, ModeTreePaths) {
    // Path through the mode tree of each mode (node, bit), with the repeat bool 0 first.
    struct Case {
        CodingMode mode;
        std::vector<std::pair<int, int>> path;
    };
    // Bit 1 at node 0 followed by bit 1 at node 2 leads to the golden modes, which need four bits.
    // The other six modes need three.
    const Case cases[] = {
        {M::InterNoVectorLast, {{0, 0}, {1, 0}, {3, 0}}},
        {M::InterNewVectorLast, {{0, 0}, {1, 0}, {3, 1}}},
        {M::InterNearestLast, {{0, 0}, {1, 1}, {4, 0}}},
        {M::InterNearLast, {{0, 0}, {1, 1}, {4, 1}}},
        {M::Intra, {{0, 1}, {2, 0}, {5, 0}}},
        {M::InterFourVectors, {{0, 1}, {2, 0}, {5, 1}}},
        {M::InterNoVectorGolden, {{0, 1}, {2, 1}, {6, 0}, {7, 0}}},
        {M::InterNewVectorGolden, {{0, 1}, {2, 1}, {6, 0}, {7, 1}}},
        {M::InterNearestGolden, {{0, 1}, {2, 1}, {6, 1}, {8, 0}}},
        {M::InterNearGolden, {{0, 1}, {2, 1}, {6, 1}, {8, 1}}},
    };
    for (const Case& c : cases) {
        DecoderInstancePtr instance = MakeInterFrameInstance(16, 16);
        ASSERT_NE(instance, nullptr);
        // The Intra case still writes its tree path, so the decoder has to accept from the tree a
        // mode that the repeat bool could also have given.
        instance->modes.previousMode = M::Intra;  // context 1 (nothing around), previous 1
        const ModeState& m = instance->modes;
        TestPartition w;
        // The symbols are written by hand instead of through WriteMode, so the order of repeat
        // bool and tree nodes is checked independently of that helper. The probability indices are
        // context, then previous mode.
        w.Bool(0, m.repeatProbs[1][1]);
        for (const auto& [node, bit] : c.path)
            w.Bool(bit, m.modeTreeProbs[1][1][static_cast<size_t>(node)]);
        // New-vector modes: a zero difference in each component; four vectors: four blocks of
        // mode 0 (two half bools each).
        if (c.mode == M::InterNewVectorLast || c.mode == M::InterNewVectorGolden) {
            mode_test::WriteVectorDifference(w, m, 0, 0);
        }
        if (c.mode == M::InterFourVectors) {
            for (int k = 0; k < 8; ++k) w.Half(0);
        }
        w.Start(instance->firstPartition);
        DecodeMacroblockMode(*instance, 0, 0);
        EXPECT_EQ(instance->macroblockMode, c.mode);
        EXPECT_TRUE(TestPartition::AtMarker(instance->firstPartition)) << static_cast<int>(c.mode);
    }
}

TEST(ModeDecodeTest, FirstMacroblockWithoutNeighboursRepeatsModeZero) {
    DecoderInstancePtr instance = MakeInterFrameInstance(32, 32);
    ASSERT_NE(instance, nullptr);
    TestPartition w;
    // A repeat takes the previous mode without any tree bits, and mode 0 carries no vector, so
    // this single bool is the whole macroblock.
    w.Bool(1, instance->modes.repeatProbs[1][0]);  // context 1, previous mode 0: repeat
    w.Start(instance->firstPartition);
    DecodeMacroblockMode(*instance, 0, 0);
    EXPECT_EQ(instance->modes.modeContext, 1);
    EXPECT_EQ(instance->macroblockMode, M::InterNoVectorLast);
    EXPECT_EQ(instance->blockVectors[5], MotionVector{});
    EXPECT_TRUE(TestPartition::AtMarker(instance->firstPartition));
}

TEST(ModeDecodeTest, NewVectorPredictorOnlyFromAboveOrLeft) {
    struct Case {
        int dr, dc;  // neighbour holding the only vector
        bool golden;
        MotionVector expected;  // neighbour (6, -6) plus difference (1, 1)
    };
    const Case cases[] = {
        {-1, 0, false, {7, -5}}, {0, -1, false, {7, -5}}, {-1, -1, false, {1, 1}},
        {-1, 1, false, {1, 1}},  {-2, 0, false, {1, 1}},  {-1, 0, true, {7, -5}},
        {0, -1, true, {7, -5}},  {-1, -1, true, {1, 1}},  {-2, 2, true, {1, 1}},
    };
    for (const Case& c : cases) {
        DecoderInstancePtr instance = MakeInterFrameInstance(64, 64);
        ASSERT_NE(instance, nullptr);
        SetGrid(*instance, 2 + c.dr, 2 + c.dc,
                c.golden ? M::InterNewVectorGolden : M::InterNearLast, {6, -6});
        const PlannedMacroblock plan{c.golden ? M::InterNewVectorGolden : M::InterNewVectorLast,
                                     {1, 1}};
        // The macroblock decoded is (2, 2): write against a plan that starts there.
        TestPartition w;
        // A golden neighbour is invisible to the last-frame search, so the context is 1 as if
        // nothing were there. A last-frame neighbour is the only vector found, which gives 2.
        const int context = c.golden ? 1 : 2;
        mode_test::WriteMode(w, instance->modes, context, M::InterNoVectorLast, plan.mode);
        mode_test::WriteVectorDifference(w, instance->modes, 1, 1);
        w.Start(instance->firstPartition);
        // Decoding starts directly at (2, 2), so the planted neighbour and the initial previous
        // mode are all that it depends on.
        DecodeMacroblockMode(*instance, 2, 2);
        EXPECT_EQ(instance->blockVectors[0], c.expected) << c.dr << "," << c.dc << " " << c.golden;
        EXPECT_EQ(instance->macroblockVectors[MacroblockIndex(*instance, 2, 2)], c.expected);
        EXPECT_TRUE(TestPartition::AtMarker(instance->firstPartition));
    }
}

TEST(ModeDecodeTest, FourVectorChromaRoundsHalvesAwayFromZero) {
    struct Case {
        int sum;
        int16_t chroma;
    };
    const Case cases[] = {{-6, -2},    {6, 2},        {-5, -1}, {5, 1},  {-7, -2}, {7, 2},
                          {-2, -1},    {2, 1},        {-1, 0},  {1, 0},  {0, 0},   {-1020, -255},
                          {1018, 255}, {-1018, -255}, {3, 1},   {-3, -1}};
    for (const Case& c : cases) {
        DecoderInstancePtr instance = MakeInterFrameInstance(16, 16);
        ASSERT_NE(instance, nullptr);
        // Four new-vector blocks (no candidates, predictor 0) whose x sum to c.sum and whose y
        // sum to -c.sum.
        int xs[4];
        // Division truncates towards zero, and the remainder is spread one unit at a time over the
        // first blocks. A sum of -6 gives -1 each and two extra units: -2, -2, -1, -1.
        for (int b = 0; b < 4; ++b) xs[b] = c.sum / 4;
        for (int b = 0; b < std::abs(c.sum % 4); ++b) xs[b] += c.sum < 0 ? -1 : 1;
        // The remainder is at most 3, so the last block never gets an extra unit. Its vector is
        // the one the grid must store.
        const int rest = xs[3];
        TestPartition w;
        mode_test::WriteMode(w, instance->modes, 1, M::InterNoVectorLast, M::InterFourVectors);
        // The bits 0 and 1 form the code of a new-vector block. All four codes are written before
        // the differences.
        for (int b = 0; b < 4; ++b) w.Half(0), w.Half(1);
        // Using -x for y tests the opposite sign of the same sum in the same macroblock.
        for (int x : xs) mode_test::WriteVectorDifference(w, instance->modes, x, -x);
        w.Start(instance->firstPartition);
        DecodeMacroblockMode(*instance, 0, 0);
        ASSERT_EQ(instance->macroblockMode, M::InterFourVectors);
        for (size_t b = 4; b < 6; ++b) {
            EXPECT_EQ(instance->blockModes[b], M::InterFourVectors);
            EXPECT_EQ(instance->blockVectors[b],
                      (MotionVector{c.chroma, static_cast<int16_t>(-c.chroma)}))
                << "sum " << c.sum;
        }
        EXPECT_EQ(instance->macroblockVectors[MacroblockIndex(*instance, 0, 0)],
                  (MotionVector{static_cast<int16_t>(rest), static_cast<int16_t>(-rest)}));
        EXPECT_TRUE(TestPartition::AtMarker(instance->firstPartition));
    }
}

TEST(ModeDecodeTest, KeyFrameResetMarksTheWholeGridIntra) {
    DecoderInstancePtr instance = MakeInterFrameInstance(48, 32);
    ASSERT_NE(instance, nullptr);
    // The loop runs over the whole grid and not just the picture, because a golden mode left in
    // the border could be taken for a neighbour.
    for (int32_t i = 0; i < instance->macroblockCount; ++i) {
        instance->macroblockModes[i] = M::InterNewVectorGolden;
    }
    // Spoils one weight so that the value 34 expected below can only come from the reset.
    instance->modes.modeWeights[2][3] = 0;
    ResetModeModel(*instance);
    for (int32_t i = 0; i < instance->macroblockCount; ++i) {
        ASSERT_EQ(instance->macroblockModes[i], M::Intra) << i;
    }
    EXPECT_EQ(instance->modes.modeWeights[2][3], 34);

    // A non-zero vector is planted first, to show that setting a key-frame macroblock clears the
    // stored vector as well as the block vectors.
    instance->macroblockVectors[MacroblockIndex(*instance, 1, 2)] = {5, 5};
    SetKeyFrameMacroblockMode(*instance, 1, 2);
    EXPECT_EQ(instance->macroblockMode, M::Intra);
    EXPECT_EQ(instance->blockModes[3], M::Intra);
    EXPECT_EQ(instance->blockVectors[4], MotionVector{});
    EXPECT_EQ(instance->macroblockVectors[MacroblockIndex(*instance, 1, 2)], MotionVector{});
}

TEST(ModeDecodeTest, FieldFlagsFollowTheLeftNeighbour) {
    DecoderInstancePtr instance = MakeInterFrameInstance(64, 32);
    ASSERT_NE(instance, nullptr);
    // fieldProbability 100: first of a row 100; after a field-coded left neighbour
    // 100 - 50 = 50; after a frame-coded one 100 + 78 = 178.
    struct Flag {
        int column, flag, prob;
    };
    // The list covers two rows of four columns. The second row starts at 100 again although the
    // last flag read was 0, which would otherwise give 178.
    const Flag flags[] = {{0, 1, 100}, {1, 1, 50},  {2, 0, 50}, {3, 0, 178},
                          {0, 0, 100}, {1, 1, 178}, {2, 0, 50}, {3, 1, 178}};
    TestPartition w;
    // The base probability is coded as eight bits ahead of the flags, so it has to be read before
    // the first of them.
    w.Literal(100, 8);
    for (const Flag& f : flags) w.Bool(f.flag, f.prob);
    w.Start(instance->firstPartition);
    ReadFieldProbability(*instance);
    EXPECT_EQ(instance->modes.fieldProbability, 100);
    for (const Flag& f : flags) {
        // Flags must be decoded in column order, since each one sets the probability for its right
        // neighbour.
        DecodeFieldFlag(*instance, f.column);
        EXPECT_EQ(instance->fieldCoded, f.flag) << f.column;
    }
    EXPECT_TRUE(TestPartition::AtMarker(instance->firstPartition));

    // The extremes keep the probability within 0..255.
    for (const int base : {0, 255}) {
        DecoderInstancePtr inst = MakeInterFrameInstance(32, 16);
        ASSERT_NE(inst, nullptr);
        TestPartition e;
        e.Literal(static_cast<uint32_t>(base), 8);
        // The flags 1, 0, 1 pass through all three probabilities. Base 0 gives 0, 0 and 128; base
        // 255 gives 255, 255 - 127 = 128 and 255 + 0 = 255.
        e.Bool(1, base);
        e.Bool(0, base - (base >> 1));
        e.Bool(1, base + ((256 - base) >> 1));
        e.Start(inst->firstPartition);
        ReadFieldProbability(*inst);
        DecodeFieldFlag(*inst, 0);
        EXPECT_EQ(inst->fieldCoded, 1);
        DecodeFieldFlag(*inst, 1);
        EXPECT_EQ(inst->fieldCoded, 0);
        DecodeFieldFlag(*inst, 2);
        EXPECT_EQ(inst->fieldCoded, 1);
        EXPECT_TRUE(TestPartition::AtMarker(inst->firstPartition)) << base;
    }
}

// Whatever the bytes, every macroblock gets a mode 0..9 whose vectors follow from the
// candidates, new vectors lie within 255 of their predictor, and the grid keeps the right
// vector, frame after frame (the grid and the model carry over).
TEST(ModeDecodeTest, ArbitraryBytesDecodeToConsistentModes) {
    DecoderInstancePtr instance = MakeInterFrameInstance(64, 48);
    ASSERT_NE(instance, nullptr);
    DecoderInstance& d = *instance;
    // A fixed seed gives the same bytes on every run, so a failure can be reproduced.
    std::mt19937 random(1234);
    std::vector<uint8_t> bytes(512);
    auto within = [](int16_t v, int16_t p) {
        // Narrowing the difference undoes a 16-bit wrap. With predictor 32700 and difference 100
        // the vector wraps to -32736, and -32736 - 32700 narrowed to 16 bits is 100 again.
        const auto diff = static_cast<int16_t>(v - p);
        return diff >= -kMaxVectorDifference && diff <= kMaxVectorDifference;
    };
    std::array<int, 10> seen{};
    for (int frame = 0; frame < 300; ++frame) {
        // Mostly-one bytes early in the partition favour updates; keep some frames uniform.
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        // The model is reset every 50 frames. In between, the updates accumulate, so the modes are
        // also decoded with probabilities far from the initial ones.
        if (frame % 50 == 0) ResetModeModel(d);
        StartBoolDecoder(d.firstPartition, bytes.data(), bytes.size());
        (void)DecodeBool(d.firstPartition, 128);
        // The updates come before the macroblocks in the partition, and their order is part of the
        // format.
        ReadModeProbabilityUpdates(d);
        ReadVectorProbabilityUpdates(d);
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 4; ++col) {
                DecodeMacroblockMode(d, row, col);
                const auto mode = static_cast<int>(d.macroblockMode);
                // The range is asserted before the mode is used as an index into seen.
                ASSERT_GE(mode, 0);
                ASSERT_LE(mode, 9);
                ++seen[static_cast<size_t>(mode)];
                // These are the candidates of the macroblock just decoded. The next one replaces
                // them, so they are compared before the loop moves on.
                const VectorCandidates& last = d.modes.lastCandidates;
                const VectorCandidates& golden = d.modes.goldenCandidates;
                const MotionVector v = d.blockVectors[0];
                const MotionVector stored = d.macroblockVectors[MacroblockIndex(d, row, col)];
                ASSERT_EQ(d.macroblockModes[MacroblockIndex(d, row, col)], d.macroblockMode);
                switch (d.macroblockMode) {
                    case M::InterNewVectorLast:
                    case M::InterNewVectorGolden: {
                        const MotionVector p = NewVectorPredictor(
                            d.macroblockMode == M::InterNewVectorLast ? last : golden);
                        ASSERT_TRUE(within(v.x, p.x) && within(v.y, p.y));
                        break;
                    }
                    case M::InterNearestLast:
                        ASSERT_EQ(v, last.nearest);
                        break;
                    case M::InterNearLast:
                        ASSERT_EQ(v, last.near);
                        break;
                    case M::InterNearestGolden:
                        ASSERT_EQ(v, golden.nearest);
                        break;
                    case M::InterNearGolden:
                        ASSERT_EQ(v, golden.near);
                        break;
                    // Block 0 may have any of the four block modes here, so its vector says
                    // nothing by itself. The stored vector and a chroma mode are checked below
                    // instead.
                    case M::InterFourVectors:
                        break;
                    default:
                        // Reached by Intra and the two modes without a vector, all of which must
                        // give zero.
                        ASSERT_EQ(v, MotionVector{});
                        break;
                }
                if (d.macroblockMode == M::InterFourVectors) {
                    ASSERT_EQ(stored, d.blockVectors[3]);
                    ASSERT_EQ(d.blockModes[4], M::InterFourVectors);
                } else {
                    ASSERT_EQ(stored, v);
                    for (size_t b = 0; b < 6; ++b) ASSERT_EQ(d.blockVectors[b], v);
                }
            }
        }
    }
    // Every mode must have occurred at least once, otherwise a branch of the switch could pass
    // without having been run.
    for (size_t mode = 0; mode < 10; ++mode) EXPECT_GT(seen[mode], 0) << "mode " << mode;
}

}  // namespace
}  // namespace kz9
