#include "decoder/token_probabilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "decoder/bool_decoder.h"
#include "decoder/token_tables.h"
#include "encoder/bool_encoder.h"
#include "support/stream_tables.h"

namespace kz9 {
namespace {

// Writes the coefficient update syntax for a chosen set of updates. Entries of 0 in the
// update arrays mean "not sent"; any other value is sent (as value >> 1).
struct UpdatePlan {
    std::array<TokenProbs, 2> dc{};
    bool scan = false;
    ScanTable bands{};  // sent for positions where sendBand is set
    std::array<bool, 64> sendBand{};
    std::array<RunProbs, 2> run{};
    std::array<std::array<std::array<TokenProbs, 6>, 2>, 3> ac{};  // [class][pt][band]
};

std::vector<uint8_t> WriteUpdates(const UpdatePlan& plan) {
    std::vector<uint8_t> storage(1 << 14);
    BoolEncoder e;
    StartBoolEncoder(e, storage);
    auto prob = [&](uint8_t update, uint8_t value) {
        EncodeBool(e, value != 0, update);
        if (value != 0) EncodeLiteral(e, value >> 1, 7);
    };
    for (int pt = 0; pt < 2; ++pt) {
        for (int n = 0; n < 11; ++n) prob(kDcUpdateProbs[pt][n], plan.dc[pt][n]);
    }
    EncodeBool(e, plan.scan, 128);
    if (plan.scan) {
        for (int pos = 1; pos < 64; ++pos) {
            EncodeBool(e, plan.sendBand[pos], kScanUpdateProbs[pos]);
            if (plan.sendBand[pos]) EncodeLiteral(e, plan.bands[pos], 4);
        }
    }
    for (int set = 0; set < 2; ++set) {
        for (int n = 0; n < 14; ++n) prob(kRunUpdateProbs[set][n], plan.run[set][n]);
    }
    for (int ct = 0; ct < 3; ++ct) {
        for (int pt = 0; pt < 2; ++pt) {
            for (int band = 0; band < 6; ++band) {
                for (int n = 0; n < 11; ++n) {
                    prob(kAcUpdateProbs[ct][pt][band][n], plan.ac[ct][pt][band][n]);
                }
            }
        }
    }
    EncodeBool(e, 1, 128);  // sentinel: the updates end exactly here
    StopBoolEncoder(e);
    return {storage.begin(), storage.begin() + e.position};
}

TokenState Decode(const std::vector<uint8_t>& bytes, bool keyFrame, TokenState t = {}) {
    BoolDecoder d;
    StartBoolDecoder(d, bytes.data(), bytes.size());
    ReadTokenProbabilityUpdates(t, d, keyFrame);
    EXPECT_EQ(DecodeBool(d, 128), 1) << "updates consumed a different number of bools";
    return t;
}

TEST(TokenProbabilitiesTest, KeyFrameWithoutUpdates) {
    TokenState t;
    ResetTokenModel(t, false);
    t = Decode(WriteUpdates({}), true, t);
    for (const auto& plane : t.dcProbs) {
        for (uint8_t p : plane) EXPECT_EQ(p, 128);
    }
    for (const auto& plane : t.acProbs) {
        for (const auto& cls : plane) {
            for (const auto& band : cls) {
                for (uint8_t p : band) EXPECT_EQ(p, 128);
            }
        }
    }
    EXPECT_EQ(t.runProbs, kDefaultRunProbs);
    EXPECT_EQ(t.scanBands, kProgressiveScanBands);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(t.scanOrder[i], i) << "progressive scan is zigzag";
}

// On a key frame an untransmitted probability repeats the last value received for the same
// node, through the DC sets into the AC sets; an inter frame keeps what it had.
TEST(TokenProbabilitiesTest, RunningDefaultsAcrossDcAndAc) {
    UpdatePlan plan;
    plan.dc[0][0] = 40;
    plan.dc[1][3] = 200;
    plan.ac[0][0][2][0] = 90;
    plan.ac[1][1][0][10] = 0;  // not sent
    plan.ac[2][0][5][10] = 6;
    plan.run[1][13] = 254;
    plan.dc[0][5] = 1;  // 1 >> 1 = 0 is received as 1 (never a probability of 0)

    TokenState old;
    for (auto& plane : old.acProbs) {
        for (auto& cls : plane) {
            for (auto& band : cls) band.fill(77);
        }
    }
    for (auto& plane : old.dcProbs) plane.fill(66);
    old.runProbs[0].fill(55);
    old.runProbs[1].fill(55);

    const std::vector<uint8_t> bytes = WriteUpdates(plan);
    const TokenState key = Decode(bytes, true, old);
    EXPECT_EQ(key.dcProbs[0][0], 40);
    EXPECT_EQ(key.dcProbs[1][0], 40);
    EXPECT_EQ(key.dcProbs[0][3], 128);
    EXPECT_EQ(key.dcProbs[1][3], 200);
    EXPECT_EQ(key.dcProbs[0][5], 1);
    EXPECT_EQ(key.dcProbs[1][5], 1);
    EXPECT_EQ(key.acProbs[0][0][0][0], 40);  // node 0 carries over from DC
    EXPECT_EQ(key.acProbs[0][0][1][3], 200);
    EXPECT_EQ(key.acProbs[0][0][1][0], 40);
    EXPECT_EQ(key.acProbs[0][0][2][0], 90);
    EXPECT_EQ(key.acProbs[1][2][5][0], 90);  // the last set coded
    EXPECT_EQ(key.acProbs[0][2][5][10], 6);
    EXPECT_EQ(key.acProbs[1][1][0][10], 128);  // before the class-2 update
    EXPECT_EQ(key.acProbs[1][2][0][10], 6);    // after it
    EXPECT_EQ(key.runProbs[1][13], 254);
    EXPECT_EQ(key.runProbs[0], kDefaultRunProbs[0]);

    const TokenState inter = Decode(bytes, false, old);
    EXPECT_EQ(inter.dcProbs[0][0], 40);
    EXPECT_EQ(inter.dcProbs[1][0], 66);
    EXPECT_EQ(inter.acProbs[0][0][2][0], 90);
    EXPECT_EQ(inter.acProbs[1][2][5][0], 77);
    EXPECT_EQ(inter.runProbs[0][0], 55) << "inter frames keep their run probabilities";
    EXPECT_EQ(inter.runProbs[1][13], 254);
}

TEST(TokenProbabilitiesTest, DcContextProbsDerivation) {
    struct Case {
        uint8_t dcProb;
        int node;
        int ctx;
        int want;
    };
    const Case cases[] = {
        {128, 0, 0, 194},  // ((128 * 122 + 128) >> 8) + 133
        {128, 0, 2, 55},   // 71 - 16
        {255, 0, 0, 255},  // 122 + 133 clamps
        {1, 2, 2, 1},      // 1 - 30 clamps up
        {200, 1, 1, 1},    // node 1 is always 1
        {100, 3, 1, 128},  // ((100 * 214 + 128) >> 8) + 44
        {60, 4, 2, 65},    // ((60 * 203 + 128) >> 8) + 17
    };
    for (const Case& c : cases) {
        TokenState t;
        t.dcProbs[1][c.node] = c.dcProb;
        DeriveDcContextProbs(t);
        EXPECT_EQ(t.dcContextProbs[1][c.ctx][c.node], c.want)
            << "p " << int{c.dcProb} << " node " << c.node << " ctx " << c.ctx;
    }
}

TEST(TokenProbabilitiesTest, ScanOrderFromBands) {
    TokenState t;
    ResetTokenModel(t, true);
    // Interlaced defaults: band 0 holds position 2, band 1 positions 1, 3 and 4.
    const uint8_t head[] = {0, 2, 1, 3, 4, 5, 8, 9, 10, 11, 20, 7, 21};
    for (size_t i = 0; i < std::size(head); ++i) EXPECT_EQ(t.scanOrder[i], head[i]) << i;
    EXPECT_EQ(t.maxPosition[0], 0);
    EXPECT_EQ(t.maxPosition[1], 2);
    EXPECT_EQ(t.maxPosition[10], 20);

    // Every position appears once and maxPosition is the running maximum.
    std::mt19937 rng(5);
    for (int round = 0; round < 50; ++round) {
        for (int pos = 1; pos < 64; ++pos) t.scanBands[pos] = rng() % 16;
        RebuildScanOrder(t);
        ScanTable sorted = t.scanOrder;
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < 64; ++i) ASSERT_EQ(sorted[i], i);
        uint8_t highest = 0;
        for (int i = 1; i < 64; ++i) {
            ASSERT_LE(t.scanBands[t.scanOrder[i - 1]] * (i > 1), t.scanBands[t.scanOrder[i]]);
            highest = std::max(highest, t.scanOrder[i]);
            ASSERT_EQ(t.maxPosition[i], highest);
        }
    }

    // The transform-selection example: position 10 scanned before position 9.
    t.scanBands = kProgressiveScanBands;
    for (int pos = 1; pos < 64; ++pos) t.scanBands[pos] = static_cast<uint8_t>(pos < 11 ? 0 : 1);
    t.scanBands[10] = 0;
    t.scanBands[9] = 1;
    for (int pos = 11; pos < 64; ++pos) t.scanBands[pos] = 2;
    RebuildScanOrder(t);
    EXPECT_EQ(t.scanOrder[9], 10);
    EXPECT_EQ(t.scanOrder[10], 9);
    EXPECT_EQ(t.maxPosition[10], 10);
}

TEST(TokenProbabilitiesTest, ScanUpdateRebuildsTheOrder) {
    UpdatePlan plan;
    plan.scan = true;
    plan.sendBand[1] = true;
    plan.bands[1] = 15;  // position 1 moves to the very end
    plan.sendBand[63] = true;
    plan.bands[63] = 0;  // position 63 moves to the front
    TokenState t;
    ResetTokenModel(t, false);
    t = Decode(WriteUpdates(plan), false, t);
    EXPECT_EQ(t.scanBands[1], 15);
    EXPECT_EQ(t.scanOrder[1], 63);
    EXPECT_EQ(t.scanOrder[58], 1);  // band 15 in position order: 1, 58, ..., 62
    EXPECT_EQ(t.scanOrder[63], 62);
    EXPECT_EQ(t.maxPosition[1], 63);

    // A key frame's reset brings the default bands back.
    ResetTokenModel(t, false);
    EXPECT_EQ(t.scanOrder[1], 1);
    EXPECT_EQ(t.maxPosition[1], 1);
}

// The test stream writer keeps its own copy of every table; two independent copies that agree
// rule out a slip in either.
TEST(TokenProbabilitiesTest, TablesAgreeWithTheStreamWritersCopies) {
    EXPECT_EQ(kDcUpdateProbs, kz9test::kDcUpdateProbs);
    for (int pos = 1; pos < 64; ++pos) {
        EXPECT_EQ(kScanUpdateProbs[pos], kz9test::kScanUpdateProbs[pos]) << pos;
    }
    EXPECT_EQ(kRunUpdateProbs, kz9test::kRunUpdateProbs);
    EXPECT_EQ(kDefaultRunProbs, kz9test::kDefaultRunProbs);
    EXPECT_EQ(kProgressiveScanBands, kz9test::kProgressiveScanBands);
    EXPECT_EQ(kInterlacedScanBands, kz9test::kInterlacedScanBands);
    EXPECT_EQ(kAcUpdateProbs, kz9test::kAcUpdateProbs);
    for (int node = 0; node < kDcContextNodeCount; ++node) {
        for (int ctx = 0; ctx < kDcContextCount; ++ctx) {
            EXPECT_EQ(kDcContextCoefficients[node][ctx].a, kz9test::kDcContextFactors[node][ctx].a);
            EXPECT_EQ(kDcContextCoefficients[node][ctx].b, kz9test::kDcContextFactors[node][ctx].b);
        }
    }
}

}  // namespace
}  // namespace kz9
