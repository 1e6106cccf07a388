#include "encoder/cost_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "decoder/bool_decoder.h"
#include "decoder/mode_decoder.h"
#include "decoder/motion_vector_decoder.h"
#include "encoder/bit_cost.h"
#include "encoder/mode_writer.h"

namespace kz9 {
namespace {

TEST(BitCostTest, TableFollowsTheInformationContent) {
    EXPECT_EQ(kBitCost[0], kBitCost[1]);
    EXPECT_EQ(kBitCost[254], kBitCost[255]);
    for (int p = 1; p < 256; ++p) {
        const double bits = 256.0 * std::log2(256.0 / p);
        EXPECT_LE(kBitCost[static_cast<size_t>(p)], bits) << p;
        EXPECT_GT(kBitCost[static_cast<size_t>(p)], bits - 2.0) << p;
        EXPECT_LE(kBitCost[static_cast<size_t>(p)], kBitCost[static_cast<size_t>(p - 1)]) << p;
    }
    EXPECT_EQ(CostOfOne(200), kBitCost[55]);
    EXPECT_EQ(RoundedCostOfOne(254), 8);
}

// A decoder that sums the cost of every decision it takes, for the decoder's own templates.
struct CostingDecoder {
    BoolDecoder d;
    uint32_t cost = 0;
};
int DecodeBool(CostingDecoder& c, uint32_t p) {
    const int bit = DecodeBool(c.d, p);
    c.cost += static_cast<uint32_t>(CostOfBit(bit, p));
    return bit;
}

ModeState RandomVectorModel(uint32_t seed) {
    std::mt19937 rng(seed);
    ModeState m;
    auto p = [&rng] { return static_cast<uint8_t>(1 + rng() % 255); };
    for (int c = 0; c < 2; ++c) {
        m.vectorFormProbs[c] = p();
        m.vectorSignProbs[c] = p();
        for (uint8_t& x : m.vectorShortProbs[c]) x = p();
        for (uint8_t& x : m.vectorLongBitProbs[c]) x = p();
    }
    return m;
}

TEST(CostTablesTest, VectorCostsAreThoseOfTheDecodersDecisions) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        const ModeState m = RandomVectorModel(seed);
        MotionVectorCostTable table;
        BuildMotionVectorCostTable(table, m);
        for (int c = 0; c < 2; ++c) {
            for (int v = -255; v <= 255; ++v) {
                std::vector<uint8_t> bytes(64);
                BoolEncoder e;
                StartBoolEncoder(e, bytes);
                EncodeBool(e, 0, 128);  // past the partition's first decision
                WriteVectorComponent(e, m, c, v);
                StopBoolEncoder(e);
                CostingDecoder d;
                StartBoolDecoder(d.d, bytes.data(), e.position);
                ASSERT_EQ(DecodeBool(d.d, 128), 0);
                ASSERT_EQ(DecodeVectorComponent(d, m, c), v) << "component " << c;
                ASSERT_EQ(table.Cost(c, v), static_cast<int32_t>(d.cost / 4))
                    << "component " << c << " value " << v;
            }
        }
    }
}

TEST(CostTablesTest, ModeCostsPriceTheModeTreeOfContextZero) {
    ModeState m;
    ResetModeModel(m);
    // Weights that leave no mode impossible, so that every probability is a real split.
    for (auto& w : m.modeWeights) w.fill(9);
    DeriveModeProbabilities(m);
    ModeCostTable table;
    BuildModeCostTable(table, m);
    for (size_t mode = 0; mode < kCodingModeCount; ++mode) {
        EXPECT_EQ(table.sameAsPrevious[mode], CostOfOne(m.repeatProbs[0][mode]) / 4) << mode;
    }
    // After previous mode 0, the ten outcomes (repeat, or one of the nine other modes) cover
    // every path of the tree: their costs, as probabilities, sum to one within the table's
    // rounding (each decision's costs sum to 255/256 and are rounded down by under 2/256 bit).
    double sum = std::exp2(-table.sameAsPrevious[0] / 64.0);
    for (size_t mode = 1; mode < kCodingModeCount; ++mode)
        sum += std::exp2(-table.general[mode] / 64.0);
    EXPECT_NEAR(sum, 1.0, 0.05);
    // Mode 0's general cost is priced after an intra macroblock.
    EXPECT_GE(table.general[0], CostOfZero(m.repeatProbs[0][1]) / 4);
}

}  // namespace
}  // namespace kz9
