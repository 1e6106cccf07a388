/*
 * Checks how the mode and vector probability model is reset, derived and updated from coded bools,
 * against values worked out by hand or scripted from the syntax. The update tests fill a
 * TestPartition in exact syntax order, start a BoolDecoder on it, run the reader on a ModeState
 * and then look for the trailing marker. The marker matters as much as the values: a bool left
 * unread or read under another probability puts the decoder out of step. The state must hold its
 * starting weights before the read, since deltas add to what is there.
 */
#include <gtest/gtest.h>

#include "decoder/mode_decoder.h"
#include "decoder/mode_tables.h"
#include "decoder/mode_test_writer.h"
#include "decoder/motion_vector_decoder.h"

namespace kz9 {
namespace {

using mode_test::CodedBool;
using mode_test::kHalf;
using mode_test::TestPartition;

// Two entries are spoilt first where the defaults are 229 and 253, so a reset that leaves old
// contents in place fails the comparison.
TEST(ModeProbabilityTest, ResetLoadsKeyFrameDefaults) {
    ModeState m{};
    m.repeatWeights[1][0] = 7;
    m.vectorLongBitProbs[1][7] = 3;
    ResetModeModel(m);
    EXPECT_EQ(m.repeatWeights[0], (std::array<uint8_t, 10>{69, 1, 1, 44, 6, 1, 0, 1, 0, 0}));
    EXPECT_EQ(m.modeWeights[0], (std::array<uint8_t, 10>{42, 2, 7, 42, 22, 3, 2, 5, 1, 0}));
    EXPECT_EQ(m.repeatWeights[1], (std::array<uint8_t, 10>{229, 1, 0, 0, 0, 1, 0, 0, 1, 0}));
    EXPECT_EQ(m.modeWeights[1], (std::array<uint8_t, 10>{8, 1, 8, 0, 0, 2, 1, 0, 1, 0}));
    EXPECT_EQ(m.repeatWeights[2], (std::array<uint8_t, 10>{122, 1, 1, 46, 0, 1, 0, 0, 1, 0}));
    EXPECT_EQ(m.modeWeights[2], (std::array<uint8_t, 10>{35, 1, 6, 34, 0, 2, 1, 1, 1, 0}));
    EXPECT_EQ(m.vectorFormProbs, (std::array<uint8_t, 2>{162, 164}));
    EXPECT_EQ(m.vectorSignProbs, (std::array<uint8_t, 2>{128, 128}));
    EXPECT_EQ(m.vectorShortProbs[0], (std::array<uint8_t, 7>{225, 146, 172, 147, 214, 39, 156}));
    EXPECT_EQ(m.vectorShortProbs[1], (std::array<uint8_t, 7>{204, 170, 119, 235, 140, 230, 228}));
    EXPECT_EQ(m.vectorLongBitProbs[0],
              (std::array<uint8_t, 8>{247, 210, 135, 68, 138, 220, 239, 246}));
    EXPECT_EQ(m.vectorLongBitProbs[1],
              (std::array<uint8_t, 8>{244, 184, 201, 44, 173, 221, 239, 253}));
}

// Pins table entries as plain numbers. The update test compares context 2 with kModeWeightPresets
// itself, so a wrong table entry would agree with itself there.
TEST(ModeProbabilityTest, PresetTableSpotChecks) {
    struct Case {
        int context, preset, mode, repeat, weight;
    };
    // First, last and a few irregular entries of every context's presets.
    const Case cases[] = {
        {0, 0, 0, 9, 15},    {0, 0, 9, 0, 4},     {0, 7, 0, 141, 42},  {0, 15, 0, 194, 16},
        {0, 14, 3, 104, 49}, {1, 0, 8, 98, 25},   {1, 2, 7, 0, 36},    {1, 8, 1, 112, 21},
        {1, 12, 2, 0, 172},  {1, 12, 8, 2, 0},    {1, 15, 0, 251, 1},  {2, 0, 5, 11, 4},
        {2, 6, 3, 130, 34},  {2, 14, 3, 175, 20}, {2, 15, 0, 202, 23}, {2, 8, 1, 68, 29},
    };
    for (const Case& c : cases) {
        const ModeWeightPreset& p =
            kModeWeightPresets[static_cast<size_t>(c.context)][static_cast<size_t>(c.preset)];
        EXPECT_EQ(p.repeatWeights[static_cast<size_t>(c.mode)], c.repeat)
            << c.context << "/" << c.preset << "/" << c.mode;
        EXPECT_EQ(p.modeWeights[static_cast<size_t>(c.mode)], c.weight)
            << c.context << "/" << c.preset << "/" << c.mode;
    }
}

// The repeat probability is 255 - 255 * r / (r + w + 1), with r and w the repeat and mode weights
// of the previous mode. For the tree, v is 100 times each mode weight, with the previous mode's
// entry at 0 because a repeat is coded before the tree is entered. A node is 1 + 255 * a / (1 + a
// + b), where a and b sum v over its 0 and 1 branches. Divisions drop the fraction.
TEST(ModeProbabilityTest, DerivedProbabilitiesMatchHandComputedValues) {
    ModeState m{};
    ResetModeModel(m);
    DeriveModeProbabilities(m);
    // Context 1, previous mode 0, default weights: v = {0,100,800,0,0,200,100,0,100,0}.
    EXPECT_EQ(m.repeatProbs[1][0], 10);  // 255 - 58395 / 238
    // Node 0 splits modes 0, 2, 3 and 4 from the rest: 1 + 255 * 800 / 1301 = 157. Node 2 splits
    // modes 1 and 7 from 5, 6, 8 and 9: 1 + 255 * 100 / 501 = 51. Nodes 3 and 4 have no weight on
    // their 0 branch and stay at 1.
    EXPECT_EQ(m.modeTreeProbs[1][0],
              (std::array<uint8_t, 9>{157, 255, 51, 1, 1, 253, 191, 170, 253}));
    // Context 0, previous mode 3: v = {4200,200,700,0,2200,300,200,500,100,0}.
    EXPECT_EQ(m.repeatProbs[0][3], 127);  // 255 - 11220 / 87
    // Node 5 weighs mode 1 against mode 7: 1 + 255 * 200 / 701 = 73.
    EXPECT_EQ(m.modeTreeProbs[0][3],
              (std::array<uint8_t, 9>{216, 176, 138, 219, 1, 73, 213, 153, 253}));

    // Saturated weights: the largest products still fit and every probability stays 1..255.
    for (auto& row : m.repeatWeights) row.fill(255);
    // Each v except the previous mode's is now 25500, so the root's numerator reaches 255 * 76500
    // = 19507500, far beyond 16 bits.
    for (auto& row : m.modeWeights) row.fill(255);
    DeriveModeProbabilities(m);
    EXPECT_EQ(m.repeatProbs[2][0], 128);       // 255 - 65025 / 511
    EXPECT_EQ(m.modeTreeProbs[2][0][0], 85);   // 1 + 255 * 76500 / 229501
    EXPECT_EQ(m.modeTreeProbs[2][0][3], 1);    // v[0] is the previous mode's: 0
    EXPECT_EQ(m.modeTreeProbs[2][3][4], 1);    // likewise v[3]
    EXPECT_EQ(m.modeTreeProbs[2][9][8], 255);  // 1 + 255 * 25500 / 25501

    // All weights zero: nothing divides by zero.
    for (auto& row : m.repeatWeights) row.fill(0);
    // The 1 added to each denominator leaves 0 / 1, which gives 255 - 0 for a repeat and 1 + 0 for
    // a tree node.
    for (auto& row : m.modeWeights) row.fill(0);
    DeriveModeProbabilities(m);
    EXPECT_EQ(m.repeatProbs[0][4], 255);
    EXPECT_EQ(m.modeTreeProbs[0][4], (std::array<uint8_t, 9>{1, 1, 1, 1, 1, 1, 1, 1, 1}));
}

// The update syntax scripted bool by bool: preset flag 174, 4-bit preset, delta flag 254, then
// per mode the repeat delta and the mode delta.
TEST(ModeProbabilityTest, PresetThenDeltasWithClamping) {
    ModeState m{};
    ResetModeModel(m);
    // A mode other than 0 here makes the return to mode 0, checked at the end, visible.
    m.previousMode = CodingMode::InterFourVectors;

    TestPartition w;
    // Context 0: preset 15, then deltas.
    w.Bool(1, 174);
    // The preset is loaded before the deltas, so they add to its values and not to the defaults:
    // mode 0 starts at 194 and 16.
    w.Literal(15, 4);
    w.Bool(1, 254);
    // Per mode: repeat delta, then mode delta.
    const int deltas[10][2] = {
        {24, -8},   // 194 + 24 = 218; 16 - 8 = 8
        {0, 0},     //
        {-4, 4},    // 1 - 4 clamps at 0; 1 + 4 = 5
        {12, 16},   // 13; 25
        {20, 508},  // 21; 3 + 508 clamps at 255
        {0, -24},   // 0; 0 - 24 clamps at 0
        {0, 0},    {0, 0}, {0, 0}, {-508, 8},
    };
    for (const auto& d : deltas) {
        mode_test::WriteWeightDelta(w, d[0]);
        mode_test::WriteWeightDelta(w, d[1]);
    }
    // Context 1: no preset; a delta that saturates, and one sent in the literal form.
    w.Bool(0, 174);
    w.Bool(1, 254);
    for (int k = 0; k < 10; ++k) {
        // 28 lies beyond the 24 that the shorter forms reach, so it also travels as a literal, 28
        // / 4 = 7.
        mode_test::WriteWeightDelta(w, k == 0 ? 28 : 0);        // 229 + 28 = 257 -> 255
        mode_test::WriteWeightDelta(w, k == 0 ? 24 : 0, true);  // literal form: 8 + 24 = 32
    }
    // Context 2: preset 0 only.
    w.Bool(1, 174);
    w.Literal(0, 4);
    w.Bool(0, 254);

    BoolDecoder d{};
    w.Start(d);
    ReadModeProbabilityUpdates(d, m);
    // Weights read out of step mean nothing, so the test stops here instead of reporting each of
    // them.
    ASSERT_TRUE(TestPartition::AtMarker(d));

    EXPECT_EQ(m.repeatWeights[0], (std::array<uint8_t, 10>{218, 0, 0, 13, 21, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m.modeWeights[0], (std::array<uint8_t, 10>{8, 0, 5, 25, 255, 0, 1, 1, 0, 8}));
    EXPECT_EQ(m.repeatWeights[1], (std::array<uint8_t, 10>{255, 1, 0, 0, 0, 1, 0, 0, 1, 0}));
    EXPECT_EQ(m.modeWeights[1], (std::array<uint8_t, 10>{32, 1, 8, 0, 0, 2, 1, 0, 1, 0}));
    EXPECT_EQ(m.repeatWeights[2], kModeWeightPresets[2][0].repeatWeights);
    EXPECT_EQ(m.modeWeights[2], kModeWeightPresets[2][0].modeWeights);

    // The derived probabilities follow the new weights, and the frame starts at mode 0.
    ModeState expected = m;
    // Deriving again from the final weights must change nothing; probabilities derived before the
    // last delta would differ here.
    DeriveModeProbabilities(expected);
    EXPECT_EQ(m.repeatProbs, expected.repeatProbs);
    EXPECT_EQ(m.modeTreeProbs, expected.modeTreeProbs);
    EXPECT_EQ(m.previousMode, CodingMode::InterNoVectorLast);
}

TEST(ModeProbabilityTest, DeltaTreeBranches) {
    // Each delta form scripted from the syntax, decoded on repeat weight 100 of context 0.
    struct Case {
        std::vector<CodedBool> bools;
        int expected;
    };
    // After the nonzero flag (205) and the sign, a 0 at 171 leads to the two smallest sizes, where
    // 83 picks 8 or 4. A 1 leads on to 199, which picks the 7-bit literal or a chain: 140 stops at
    // 12, 125 at 16, 104 at 20, and falling through means 24. The third case is negative with 83
    // set: 100 - 4 = 96.
    const Case cases[] = {
        {{{0, 205}}, 100},
        {{{1, 205}, {0, kHalf}, {0, 171}, {0, 83}}, 108},
        {{{1, 205}, {1, kHalf}, {0, 171}, {1, 83}}, 96},
        {{{1, 205}, {0, kHalf}, {1, 171}, {0, 199}, {1, 140}}, 112},
        {{{1, 205}, {1, kHalf}, {1, 171}, {0, 199}, {0, 140}, {1, 125}}, 84},
        {{{1, 205}, {0, kHalf}, {1, 171}, {0, 199}, {0, 140}, {0, 125}, {1, 104}}, 120},
        {{{1, 205}, {1, kHalf}, {1, 171}, {0, 199}, {0, 140}, {0, 125}, {0, 104}}, 76},
        // 7-bit literal 0b0000101: 4 * 5 = 20.
        {{{1, 205},
          {0, kHalf},
          {1, 171},
          {1, 199},
          {0, kHalf},
          {0, kHalf},
          {0, kHalf},
          {0, kHalf},
          {1, kHalf},
          {0, kHalf},
          {1, kHalf}},
         120},
    };
    for (size_t n = 0; n < std::size(cases); ++n) {
        ModeState m{};
        // From 100 a delta of 24 fits in both directions, so clamping can't mask a wrong size.
        m.repeatWeights[0][0] = 100;
        TestPartition w;
        w.Bool(0, 174);
        w.Bool(1, 254);
        w.Script(cases[n].bools);
        // A context with its delta flag set carries 2 * 10 deltas, so 19 zeros follow the scripted
        // one.
        for (int k = 0; k < 19; ++k) w.Bool(0, 205);  // every other delta of context 0 is 0
        for (int c = 1; c < 3; ++c) w.Bool(0, 174), w.Bool(0, 254);
        BoolDecoder d{};
        w.Start(d);
        ReadModeProbabilityUpdates(d, m);
        EXPECT_TRUE(TestPartition::AtMarker(d)) << "case " << n;
        EXPECT_EQ(m.repeatWeights[0][0], cases[n].expected) << "case " << n;
    }
}

TEST(VectorProbabilityTest, UpdatesInSyntaxOrderWithTheirFlagProbabilities) {
    // Flag probabilities per component: form, sign, short nodes 0..6, long bits 0..7.
    const int u[2][17] = {
        {237, 246, 253, 253, 254, 254, 254, 254, 254, 254, 254, 254, 254, 254, 250, 250, 252},
        {231, 243, 245, 253, 254, 254, 254, 254, 254, 254, 254, 254, 254, 254, 251, 251, 254},
    };
    // Which probabilities are updated and the 7-bit literal sent for each (0 stands for 1).
    auto literalFor = [](int component, int slot) {
        // Literal 0 falls on slot 0 of component 0 and 127 on its slot 16, which covers both ends
        // of the range. Others lie between, such as 17 + 3 * 5 = 32 for slot 3 of component 1.
        return component == 0 && slot == 16 ? 127 : (component * 17 + slot * 5) % 128;
    };
    // Skips slots 2, 5, 8, 11 and 14 of component 0 and slots 1, 4, 7, 10, 13 and 16 of component
    // 1, so sent and unsent updates are mixed.
    auto updated = [](int component, int slot) { return (component + slot) % 3 != 2; };

    TestPartition w;
    auto flag = [&](int component, int slot) {
        const bool on = updated(component, slot);
        w.Bool(on, u[component][slot]);
        if (on) w.Literal(static_cast<uint32_t>(literalFor(component, slot)), 7);
    };
    // Form and sign of both components come first, then the short nodes of both, then the long
    // bits of both. Writing one component whole before the other would pair flags with the wrong
    // probabilities.
    for (int i = 0; i < 2; ++i) flag(i, 0), flag(i, 1);
    for (int i = 0; i < 2; ++i) {
        for (int slot = 2; slot < 9; ++slot) flag(i, slot);
    }
    for (int i = 0; i < 2; ++i) {
        for (int slot = 9; slot < 17; ++slot) flag(i, slot);
    }

    ModeState m{};
    ResetModeModel(m);
    // Slots whose flag is 0 must keep their old value, so the state is copied before the read
    // changes it.
    const ModeState before = m;
    BoolDecoder d{};
    w.Start(d);
    ReadVectorProbabilityUpdates(d, m);
    ASSERT_TRUE(TestPartition::AtMarker(d));

    auto expect = [&](int component, int slot, uint8_t old, uint8_t actual) {
        int want = old;
        if (updated(component, slot)) {
            // Doubling the literal yields even probabilities up to 254; the step from 0 to 1 keeps
            // a probability from being 0.
            want = 2 * literalFor(component, slot);
            if (want == 0) want = 1;
        }
        EXPECT_EQ(actual, want) << "component " << component << " slot " << slot;
    };
    for (int i = 0; i < 2; ++i) {
        const auto c = static_cast<size_t>(i);
        expect(i, 0, before.vectorFormProbs[c], m.vectorFormProbs[c]);
        expect(i, 1, before.vectorSignProbs[c], m.vectorSignProbs[c]);
        for (size_t node = 0; node < 7; ++node) {
            expect(i, static_cast<int>(2 + node), before.vectorShortProbs[c][node],
                   m.vectorShortProbs[c][node]);
        }
        for (size_t bit = 0; bit < 8; ++bit) {
            expect(i, static_cast<int>(9 + bit), before.vectorLongBitProbs[c][bit],
                   m.vectorLongBitProbs[c][bit]);
        }
    }
    EXPECT_EQ(m.vectorFormProbs[0], 1);          // literal 0 becomes probability 1
    EXPECT_EQ(m.vectorSignProbs[0], 10);         // literal 5
    EXPECT_EQ(m.vectorLongBitProbs[0][7], 254);  // literal 127
}

}  // namespace
}  // namespace kz9
