#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "decoder/bool_decoder.h"
#include "decoder/mode_decoder.h"
#include "decoder/mode_tables.h"
#include "decoder/motion_vector_decoder.h"
#include "decoder/token_probabilities.h"
#include "decoder/token_tables.h"
#include "encoder/mode_probability_writer.h"
#include "encoder/token_probability_writer.h"

// The probability updates on crafted statistics: which updates the savings rules send, worked
// out by hand from the cost table, and that the decoder's update readers end with exactly the
// model the writer keeps.

namespace kz9 {
namespace {

// Writes with `write`, then a marker, and decodes with `read`; the marker must follow.
void RoundTrip(const std::function<void(BoolEncoder&)>& write,
               const std::function<void(BoolDecoder&)>& read) {
    std::vector<uint8_t> bytes(1 << 16);
    BoolEncoder e;
    StartBoolEncoder(e, bytes);
    write(e);
    EncodeLiteral(e, 0x5A, 8);
    StopBoolEncoder(e);
    ASSERT_EQ(e.overflow, 0u);
    BoolDecoder d;
    StartBoolDecoder(d, bytes.data(), e.position);
    read(d);
    EXPECT_EQ(DecodeLiteral(d, 8), 0x5Au) << "the reader took a different number of bools";
}

ModeState DefaultModes() {
    ModeState m;
    ResetModeModel(m);
    DeriveModeProbabilities(m);
    return m;
}

struct ModeCase {
    const char* name;
    int context;
    std::array<uint32_t, kCodingModeCount> repeatCount;
    std::array<uint32_t, kCodingModeCount> modeCount;
    bool adaptationOff;
    // The context's weights afterwards.
    std::array<uint8_t, kCodingModeCount> repeatWeights;
    std::array<uint8_t, kCodingModeCount> modeWeights;
};

TEST(ModeProbabilityUpdateTest, PresetsAndDeltasPayForThemselves) {
    const auto& d = kDefaultRepeatWeights;
    const auto& w = kDefaultModeWeights;
    const auto& p = kModeWeightPresets;
    const ModeCase cases[] = {
        // Nothing counted: both flags 0.
        {"no counts", 0, {}, {}, false, d[0], w[0]},
        // Mode 2 chosen 1000 times, a weight of 8 now: preset 4 is the first whose weight 121
        // costs one bit instead of five, which clears the margin. Its deltas would target a
        // weight of 256, which in 8 bits is 0, and do not pay.
        {"preset", 1, {}, {0, 0, 1000}, false, p[1][4].repeatWeights, p[1][4].modeWeights},
        // With adaptation off the best preset is always taken, even for no counts.
        {"preset forced", 0, {}, {}, true, p[0][0].repeatWeights, p[0][0].modeWeights},
        // 123 repeats of mode 4 and 123 new mode-3 macroblocks cost 1968 bits at weights 0 in
        // every preset; moving the weights towards 128 costs more than it saves by a hair.
        {"deltas just too dear", 1, {0, 0, 0, 0, 123}, {0, 0, 0, 123}, false, d[1], w[1]},
        // One more of each and the deltas win: every weight moves towards its share, in steps
        // of 4, weights below 4 staying put.
        {"deltas",
         1,
         {0, 0, 0, 0, 124},
         {0, 0, 0, 124},
         false,
         {1, 1, 0, 0, 124, 1, 0, 0, 1, 0},
         {0, 1, 0, 124, 0, 2, 1, 0, 1, 0}},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ModeStatistics s;
        s.repeatCount[static_cast<size_t>(c.context)] = c.repeatCount;
        s.modeCount[static_cast<size_t>(c.context)] = c.modeCount;
        ModeState writer = DefaultModes();
        ModeState reader = DefaultModes();
        RoundTrip(
            [&](BoolEncoder& e) { WriteModeProbabilityUpdates(e, writer, s, c.adaptationOff); },
            [&](BoolDecoder& bd) { ReadModeProbabilityUpdates(bd, reader); });
        EXPECT_EQ(writer.repeatWeights[static_cast<size_t>(c.context)], c.repeatWeights);
        EXPECT_EQ(writer.modeWeights[static_cast<size_t>(c.context)], c.modeWeights);
        EXPECT_EQ(writer.repeatWeights, reader.repeatWeights);
        EXPECT_EQ(writer.modeWeights, reader.modeWeights);
        EXPECT_EQ(writer.repeatProbs, reader.repeatProbs);
        EXPECT_EQ(writer.modeTreeProbs, reader.modeTreeProbs);
    }
}

ModeStatistics VectorDifferences(std::initializer_list<std::pair<int, uint32_t>> counts) {
    ModeStatistics s;
    for (const auto& [difference, n] : counts) {
        s.vectorHistogram[0][static_cast<size_t>(difference + 255)] = n;
    }
    return s;
}

TEST(VectorProbabilityUpdateTest, SavingMustBeatTheUpdateCost) {
    // n zero differences and n of 8: the form probability (162) would become 126. The saving
    // is 10 bits at n = 89, not above the threshold of rounded C1(237) - C0(237) + 6 = 10, and
    // 11 bits at n = 90. The sign probability (128) would become 254 for the positive 8s.
    struct Case {
        uint32_t n;
        uint8_t form;
        uint8_t sign;
    };
    for (const Case c : {Case{10, 162, 128}, Case{89, 162, 254}, Case{90, 126, 254}}) {
        SCOPED_TRACE(c.n);
        ModeState writer = DefaultModes();
        ModeState reader = DefaultModes();
        VectorProbabilityProposals proposals;
        const ModeStatistics s = VectorDifferences({{0, c.n}, {8, c.n}});
        RoundTrip(
            [&](BoolEncoder& e) {
                WriteMotionVectorProbabilityUpdates(e, writer, proposals, s, false);
            },
            [&](BoolDecoder& bd) { ReadVectorProbabilityUpdates(bd, reader); });
        EXPECT_EQ(writer.vectorFormProbs[0], c.form);
        // 10 positive differences save 9 bits against a threshold of 11; 89 save plenty.
        EXPECT_EQ(writer.vectorSignProbs[0], c.sign);
        EXPECT_EQ(writer.vectorFormProbs, reader.vectorFormProbs);
        EXPECT_EQ(writer.vectorSignProbs, reader.vectorSignProbs);
        EXPECT_EQ(writer.vectorShortProbs, reader.vectorShortProbs);
        EXPECT_EQ(writer.vectorLongBitProbs, reader.vectorLongBitProbs);
        // The y component saw nothing and keeps its defaults.
        EXPECT_EQ(writer.vectorFormProbs[1], kDefaultVectorFormProbs[1]);
    }
}

TEST(VectorProbabilityUpdateTest, ProposalsLastThroughFramesWithoutDecisions) {
    VectorProbabilityProposals proposals;
    // Short magnitudes only: the long bits get no counts and keep their zero proposals.
    ProposeVectorProbabilities(proposals, VectorDifferences({{-3, 30}, {5, 10}}));
    const auto& x = proposals.slots[0];
    EXPECT_EQ(x[kVectorFormSlot].probability, 254u);  // 40 of 40 short
    EXPECT_EQ(x[kVectorSignSlot].probability, 62u);   // 255 * 10 / 40 = 63, even
    EXPECT_EQ(x[kVectorShortSlot].zeros, 30u);        // magnitudes below 4
    EXPECT_EQ(x[kVectorShortSlot].ones, 10u);
    EXPECT_EQ(x[kVectorLongSlot].probability, 0u);
    EXPECT_EQ(x[kVectorLongSlot].zeros + x[kVectorLongSlot].ones, 0u);
    // A frame with long differences only updates the long bits and the form and sign.
    ProposeVectorProbabilities(proposals, VectorDifferences({{9, 4}}));
    EXPECT_EQ(x[kVectorFormSlot].probability, 1u);  // 0 of 4 short: at least 1
    EXPECT_EQ(x[kVectorShortSlot].zeros, 30u) << "no short decisions this frame: kept";
    EXPECT_EQ(x[kVectorLongSlot + 0].ones, 4u);   // bit 0 of 9
    EXPECT_EQ(x[kVectorLongSlot + 1].zeros, 4u);  // bit 1 of 9
    EXPECT_EQ(x[kVectorLongSlot + 3].ones, 4u) << "bit 3 is counted though implied";
}

TEST(VectorProbabilityUpdateTest, AdaptationOffSendsFormAndSignOnly) {
    ModeState writer = DefaultModes();
    ModeState reader = DefaultModes();
    VectorProbabilityProposals proposals;
    // Nothing counted: the zero proposals go out and arrive as 1.
    const ModeStatistics s = VectorDifferences({{40, 500}});
    RoundTrip(
        [&](BoolEncoder& e) { WriteMotionVectorProbabilityUpdates(e, writer, proposals, s, true); },
        [&](BoolDecoder& bd) { ReadVectorProbabilityUpdates(bd, reader); });
    EXPECT_EQ(reader.vectorFormProbs[0], 1);
    EXPECT_EQ(reader.vectorSignProbs[0], 254);
    EXPECT_EQ(reader.vectorFormProbs[1], 1) << "y: never counted, proposal 0 received as 1";
    EXPECT_EQ(reader.vectorLongBitProbs, kDefaultVectorLongBitProbs);
    EXPECT_EQ(writer.vectorFormProbs, reader.vectorFormProbs);
    EXPECT_EQ(writer.vectorSignProbs, reader.vectorSignProbs);
}

TEST(TokenProbabilitiesFromCountsTest, TreeNodesAndRounding) {
    TokenCounts none{};
    const FittedTokenProbs empty = ProbabilitiesFromCounts(none);
    for (uint8_t p : empty.probs) EXPECT_EQ(p, 128);
    for (uint32_t n : empty.zeros) EXPECT_EQ(n, 0u);

    TokenCounts c{};
    c[kZeroToken] = 30;
    c[kOneToken] = 50;
    c[kThreeToken] = 7;
    c[kCat2Token] = 3;
    c[kEobToken] = 10;
    const FittedTokenProbs f = ProbabilitiesFromCounts(c);
    // Node 0: ZERO and EOB against the rest, truncating: 40 * 255 / 100 = 102.
    EXPECT_EQ(f.probs[0], 102);
    EXPECT_EQ(f.zeros[0], 40u);
    EXPECT_EQ(f.ones[0], 60u);
    // Node 1: EOB against ZERO, rounded: (10 * 255 + 20) / 40 = 64.
    EXPECT_EQ(f.probs[1], 64);
    // Node 2: ONE against larger: (50 * 255 + 30) / 60 = 213, even: 212.
    EXPECT_EQ(f.probs[2], 212);
    // Node 4: TWO against THREE or FOUR, none: 0 becomes 1.
    EXPECT_EQ(f.probs[4], 1);
    // Node 5: THREE against FOUR: 255, at most 254.
    EXPECT_EQ(f.probs[5], 254);
    // Node 9: no counts below it: 128.
    EXPECT_EQ(f.probs[9], 128);
    EXPECT_EQ(f.zeros[9] + f.ones[9], 0u);
}

TokenState KeyFrameModel() {
    TokenState t{};
    ResetTokenModel(t, false);
    return t;
}

void ExpectSameProbabilities(const TokenState& a, const TokenState& b) {
    EXPECT_EQ(a.dcProbs, b.dcProbs);
    EXPECT_EQ(a.acProbs, b.acProbs);
    EXPECT_EQ(a.runProbs, b.runProbs);
    EXPECT_EQ(a.scanBands, b.scanBands);
    EXPECT_EQ(a.dcContextProbs, b.dcContextProbs);
}

TEST(TokenProbabilityUpdateTest, KeyFrameUpdatesCarryThroughTheRunningDefaults) {
    // n luma DC ZEROs: node 0 would go from 128 to 254. The saving is 7 bits at n = 8, not
    // above C1(146) / 256 + 6 = 7, and 8 bits at n = 9. Everything not sent takes the running
    // default, which the update moves: the chroma DC and every AC tree's node 0 follow it.
    for (const uint32_t n : {0u, 8u, 9u}) {
        SCOPED_TRACE(n);
        DcTokenCounts dc{};
        dc[0][kZeroToken] = n;
        const AcTokenCounts ac{};
        const ZeroRunHistogram runs{};
        TokenState writer = KeyFrameModel();
        TokenState reader = KeyFrameModel();
        SavedTokenProbabilities saved;
        TokenUpdateFrame frame;
        frame.keyFrame = frame.firstFrame = true;
        RoundTrip(
            [&](BoolEncoder& e) {
                WriteTokenProbabilityUpdates(e, writer, dc, ac, runs, frame, saved);
            },
            [&](BoolDecoder& bd) { ReadTokenProbabilityUpdates(reader, bd, true); });
        ExpectSameProbabilities(writer, reader);
        const uint8_t expected = n == 9 ? 254 : 128;
        EXPECT_EQ(reader.dcProbs[0][0], expected);
        EXPECT_EQ(reader.dcProbs[1][0], expected);
        EXPECT_EQ(reader.acProbs[1][2][5][0], expected);
        EXPECT_EQ(reader.dcProbs[0][1], 128) << "no EOB and ZERO decisions worth sending";
        EXPECT_EQ(reader.runProbs, kDefaultRunProbs);
        EXPECT_FALSE(saved.saved) << "only adaptationOff streams save their first sets";
    }
}

TEST(TokenProbabilityUpdateTest, ZeroRunsScanAndInterFrames) {
    TokenState writer = KeyFrameModel();
    TokenState reader = KeyFrameModel();
    writer.runProbs = reader.runProbs = kDefaultRunProbs;
    writer.dcProbs[0].fill(100);
    reader.dcProbs[0].fill(100);
    // n runs of length 5 from scan position 1: node 0 of set 0 (198) would become 0, received
    // as 1; the saving is 8 bits at n = 4, not above C1(219) / 256 + 7 = 9, and 10 at n = 5.
    for (const uint32_t n : {4u, 5u}) {
        SCOPED_TRACE(n);
        ZeroRunHistogram runs{};
        runs[0][5] = n;
        ScanTable bands = writer.scanBands;
        bands[7] = 15;
        TokenUpdateFrame frame;
        frame.adaptiveScanBands = &bands;
        SavedTokenProbabilities saved;
        RoundTrip(
            [&](BoolEncoder& e) {
                WriteTokenProbabilityUpdates(e, writer, {}, {}, runs, frame, saved);
            },
            [&](BoolDecoder& bd) { ReadTokenProbabilityUpdates(reader, bd, false); });
        ExpectSameProbabilities(writer, reader);
        EXPECT_EQ(reader.scanOrder, writer.scanOrder);
        EXPECT_EQ(reader.scanBands[7], 15);
        EXPECT_EQ(reader.runProbs[0][0], n == 5 ? 1 : 198);
        EXPECT_EQ(reader.dcProbs[0][3], 100) << "inter frames keep what they do not send";
    }
}

TEST(TokenProbabilityUpdateTest, AdaptationOffKeyFramesRestoreTheFirstFrameSets) {
    // Counts that make the first frame send plenty, then different ones.
    DcTokenCounts dcFirst{};
    AcTokenCounts acFirst{};
    DcTokenCounts dcLater{};
    AcTokenCounts acLater{};
    for (int t = 0; t < kTokenCount; ++t) {
        dcFirst[0][static_cast<size_t>(t)] = 40 + 13 * static_cast<uint32_t>(t);
        dcFirst[1][static_cast<size_t>(t)] = 400 / (1 + static_cast<uint32_t>(t));
        dcLater[0][static_cast<size_t>(t)] = 500 - 40 * static_cast<uint32_t>(t);
        dcLater[1][static_cast<size_t>(t)] = 7;
        for (size_t band = 0; band < kAcBandCount; ++band) {
            acFirst[1][0][band][static_cast<size_t>(t)] =
                900 / (1 + static_cast<uint32_t>(t) + band);
            acLater[0][0][band][static_cast<size_t>(t)] = 20 * static_cast<uint32_t>(t);
            acLater[1][0][band][static_cast<size_t>(t)] = 300 - 20 * static_cast<uint32_t>(t);
        }
    }
    TokenState writer{};
    TokenState reader{};
    SavedTokenProbabilities saved;
    const ZeroRunHistogram runs{};
    struct Step {
        bool key;
        const DcTokenCounts& dc;
        const AcTokenCounts& ac;
    };
    const Step steps[] = {{true, dcFirst, acFirst},
                          {false, dcLater, acLater},
                          {false, dcFirst, acLater},
                          {true, dcLater, acLater}};
    TokenState afterFirst{};
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        TokenUpdateFrame frame;
        frame.keyFrame = steps[i].key;
        frame.firstFrame = i == 0;
        frame.adaptationOff = true;
        const TokenState before = reader;
        if (steps[i].key) ResetTokenModel(reader, false);
        RoundTrip(
            [&](BoolEncoder& e) {
                WriteTokenProbabilityUpdates(e, writer, steps[i].dc, steps[i].ac, runs, frame,
                                             saved);
            },
            [&](BoolDecoder& bd) { ReadTokenProbabilityUpdates(reader, bd, steps[i].key); });
        ExpectSameProbabilities(writer, reader);
        if (i == 0) {
            afterFirst = reader;
            EXPECT_TRUE(saved.saved);
        } else if (!steps[i].key) {
            // Only the first nodes of the busiest trees follow the frame.
            const FittedTokenProbs luma = ProbabilitiesFromCounts(steps[i].dc[0]);
            for (size_t node = 0; node < kTokenNodeCount; ++node) {
                EXPECT_EQ(reader.dcProbs[0][node],
                          node < 3 ? luma.probs[node] : before.dcProbs[0][node])
                    << node;
            }
            const FittedTokenProbs class1 = ProbabilitiesFromCounts(steps[i].ac[1][0][0]);
            EXPECT_EQ(reader.acProbs[0][1][0][1], class1.probs[1]);
            EXPECT_EQ(reader.acProbs[0][1][0][2], before.acProbs[0][1][0][2]);
            EXPECT_EQ(reader.acProbs[1][1][0], before.acProbs[1][1][0]) << "class 1 chroma";
            EXPECT_EQ(reader.acProbs[0][1][1], before.acProbs[0][1][1]) << "band 1";
            if (&steps[i].dc == &dcLater) {
                EXPECT_NE(reader.dcProbs, afterFirst.dcProbs);
            }
        } else {
            EXPECT_EQ(reader.dcProbs, afterFirst.dcProbs);
            EXPECT_EQ(reader.acProbs, afterFirst.acProbs);
            EXPECT_EQ(reader.runProbs, kDefaultRunProbs);
        }
    }
}

}  // namespace
}  // namespace kz9
