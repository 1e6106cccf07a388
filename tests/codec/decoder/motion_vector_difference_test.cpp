/*
 * Checks the decoding of vector differences, from single components to the sum with a predictor.
 * Differences are written by the test writer or scripted bool by bool, then decoded under the same
 * ModeState they were coded with, since a differing probability would desynchronise the two sides.
 * The trailing marker confirms that no bool was left over or read in excess.
 */
#include <gtest/gtest.h>

#include "decoder/mode_decoder.h"
#include "decoder/mode_test_writer.h"
#include "decoder/motion_vector_decoder.h"

namespace kz9 {
namespace {

using mode_test::CodedBool;
using mode_test::TestPartition;

ModeState DefaultModel() {
    ModeState m{};
    ResetModeModel(m);
    return m;
}

// Skewed probabilities, so that a swapped table index or node shows as a desync.
ModeState SkewedModel() {
    ModeState m = DefaultModel();
    m.vectorFormProbs = {1, 254};
    m.vectorSignProbs = {3, 250};
    // Short nodes get values within 9..220 and long bits within 32..250, so the casts lose nothing
    // and no probability is 0. The i term keeps the two components different.
    for (size_t i = 0; i < 2; ++i) {
        for (size_t k = 0; k < 7; ++k)
            m.vectorShortProbs[i][k] = static_cast<uint8_t>(9 + 35 * k + i);
        for (size_t k = 0; k < 8; ++k)
            m.vectorLongBitProbs[i][k] = static_cast<uint8_t>(250 - 31 * k - i);
    }
    return m;
}

TEST(MotionVectorDifferenceTest, EveryComponentValueRoundTrips) {
    for (const ModeState& m : {DefaultModel(), SkewedModel()}) {
        for (int component = 0; component < 2; ++component) {
            TestPartition w;
            // The whole range goes into one partition, so an error in one value also disturbs
            // those after it, and the decoding loop must follow the same order.
            for (int v = -kMaxVectorDifference; v <= kMaxVectorDifference; ++v) {
                mode_test::WriteVectorComponent(w, m, component, v);
            }
            BoolDecoder d{};
            w.Start(d);
            for (int v = -kMaxVectorDifference; v <= kMaxVectorDifference; ++v) {
                ASSERT_EQ(DecodeVectorComponent(d, m, component), v) << "component " << component;
            }
            EXPECT_TRUE(TestPartition::AtMarker(d));
        }
    }
}

// Bool sequences written straight from the syntax with the default x probabilities.
TEST(MotionVectorDifferenceTest, ScriptedForms) {
    struct Case {
        const char* what;
        std::vector<CodedBool> bools;
        int expected;
    };
    // The long form sends bits 0, 1, 2, then 7 down to 4, and bit 3 only if one of bits 7..4 is
    // set. Otherwise bit 3 must be 1, because values below 8 use the short form: 11 sends 1 + 2
    // and gains the 8 without a bool. 0x9A has bits 7 and 4 set, so bit 3 is read: 128 + 16 + 8 +
    // 2 = 154. The sign comes last, and zero has none.
    const Case cases[] = {
        {"short 0 has no sign", {{0, 162}, {0, 225}, {0, 146}, {0, 172}}, 0},
        {"short 1 positive", {{0, 162}, {0, 225}, {0, 146}, {1, 172}, {0, 128}}, 1},
        {"short 3 negative", {{0, 162}, {0, 225}, {1, 146}, {1, 147}, {1, 128}}, -3},
        {"short 5", {{0, 162}, {1, 225}, {0, 214}, {1, 39}, {0, 128}}, 5},
        {"short 7 negative", {{0, 162}, {1, 225}, {1, 214}, {1, 156}, {1, 128}}, -7},
        {"long 11: bits 0..2 = 1 1 0, bits 7..4 = 0, bit 3 implied",
         {{1, 162}, {1, 247}, {1, 210}, {0, 135}, {0, 246}, {0, 239}, {0, 220}, {0, 138}, {0, 128}},
         11},
        {"long 8 negative",
         {{1, 162}, {0, 247}, {0, 210}, {0, 135}, {0, 246}, {0, 239}, {0, 220}, {0, 138}, {1, 128}},
         -8},
        {"long 16 reads bit 3",
         {{1, 162},
          {0, 247},
          {0, 210},
          {0, 135},
          {0, 246},
          {0, 239},
          {0, 220},
          {1, 138},
          {0, 68},
          {0, 128}},
         16},
        {"long 255 negative",
         {{1, 162},
          {1, 247},
          {1, 210},
          {1, 135},
          {1, 246},
          {1, 239},
          {1, 220},
          {1, 138},
          {1, 68},
          {1, 128}},
         -255},
        {"long 0x9A",
         {{1, 162},
          {0, 247},
          {1, 210},
          {0, 135},
          {1, 246},
          {0, 239},
          {0, 220},
          {1, 138},
          {1, 68},
          {0, 128}},
         0x9A},
    };
    const ModeState m = DefaultModel();
    for (const Case& c : cases) {
        TestPartition w;
        w.Script(c.bools);
        BoolDecoder d{};
        w.Start(d);
        EXPECT_EQ(DecodeVectorComponent(d, m, 0), c.expected) << c.what;
        EXPECT_TRUE(TestPartition::AtMarker(d)) << c.what;
    }
}

TEST(MotionVectorDifferenceTest, ComponentsUseTheirOwnProbabilitiesXThenY) {
    const ModeState m = SkewedModel();
    TestPartition w;
    // y is coded with y's probabilities: the form bool of y at 254, then its short tree.
    mode_test::WriteVectorDifference(w, m, -200, 6);
    BoolDecoder d{};
    w.Start(d);
    // -200 takes the long form and 6 the short one; added to the predictor they give 10 - 200 =
    // -190 and -20 + 6 = -14.
    const MotionVector v = DecodeVector(d, m, MotionVector{10, -20});
    EXPECT_EQ(v, (MotionVector{-190, -14}));
    EXPECT_TRUE(TestPartition::AtMarker(d));
}

TEST(MotionVectorDifferenceTest, SumsWrapInSixteenBits) {
    struct Case {
        MotionVector predictor;
        int dx, dy;
        MotionVector expected;
    };
    // Sums wrap modulo 65536 instead of clamping: 32600 + 255 = 32855 becomes 32855 - 65536 =
    // -32681. The last case stays in range as a plain sum.
    const Case cases[] = {
        {{32767, -32768}, 1, -1, {-32768, 32767}},
        {{32600, -32600}, 255, -255, {-32681, 32681}},
        {{-32768, 32767}, -255, 255, {32513, -32514}},
        {{0, 0}, -255, 255, {-255, 255}},
    };
    const ModeState m = DefaultModel();
    for (const Case& c : cases) {
        TestPartition w;
        mode_test::WriteVectorDifference(w, m, c.dx, c.dy);
        BoolDecoder d{};
        w.Start(d);
        EXPECT_EQ(DecodeVector(d, m, c.predictor), c.expected)
            << c.predictor.x << "," << c.predictor.y << " + " << c.dx << "," << c.dy;
    }
}

}  // namespace
}  // namespace kz9
