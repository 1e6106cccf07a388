#include "encoder/token_cost.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "decoder/token_probabilities.h"
#include "encoder/tokenize.h"
#include "encoder/value_tokens.h"
#include "token_record_writer.h"

namespace kz9 {
namespace {

using Block = std::array<int16_t, kCoefficientCount>;

// A cost table in which every entry can be told apart: C0(p) = 1000 + p.
std::array<int32_t, 256> TracingCosts() {
    std::array<int32_t, 256> t{};
    for (int p = 0; p < 256; ++p) t[static_cast<size_t>(p)] = 1000 + p;
    return t;
}

TEST(TokenCostTest, FrameEstimateFromHandCountedContexts) {
    const std::array<int32_t, 256> c0 = TracingCosts();
    TokenStatistics st;
    st.dcCounts[0][kZeroToken] = 3;
    st.dcCounts[0][kOneToken] = 1;
    st.acCounts[1][0][2][kEobToken] = 2;
    st.zeroRunHistogram[1][5] = 2;
    st.zeroRunHistogram[1][7] = 1;
    st.zeroRunTotal[1] = 3;
    TokenCostTables costs;
    costs.zeroRunCost[0].fill(77);  // a set without runs keeps what it had
    const uint32_t bits = EstimateFrameBits(st, c0, costs);
    // DC luma: ZERO p = 3 * 255 / 4 = 191, (3 * 1191) >> 8 = 13; ONE p = 63, 1063 >> 8 = 4
    // plus its sign bit. AC: EOB p = 255 clamped to 254, (2 * 1254) >> 8 = 9. Runs: p = 170,
    // (2 * 1170) >> 8 = 9; p = 85, 1085 >> 8 = 4.
    EXPECT_EQ(bits, (13u + 4 + 1) + 9 + (9 + 4));
    EXPECT_EQ(costs.dcTokenCost[0][kZeroToken], 1191u >> 2);
    EXPECT_EQ(costs.dcTokenCost[0][kOneToken], 1063u >> 2);
    EXPECT_EQ(costs.dcTokenCost[0][kCat6Token], 1001u >> 2);  // count 0: p clamped to 1
    EXPECT_EQ(costs.dcTokenCost[1][kZeroToken], 256u);        // no tokens at all
    EXPECT_EQ(costs.acTokenCost[1][0][2][kEobToken], 1254u >> 2);
    EXPECT_EQ(costs.acTokenCost[1][0][2][kOneToken], 1001u >> 2);
    EXPECT_EQ(costs.acTokenCost[0][0][0][kEobToken], 256u);
    EXPECT_EQ(costs.zeroRunCost[1][5], 1170u >> 2);
    EXPECT_EQ(costs.zeroRunCost[1][7], 1085u >> 2);
    EXPECT_EQ(costs.zeroRunCost[1][6], 1001u >> 2);
    EXPECT_EQ(costs.zeroRunCost[0][5], 77u);

    // Extra bits count per token, and a cost never drops below 1 (1/64 bit).
    std::array<int32_t, 256> cheap = c0;
    cheap[254] = 3;
    TokenStatistics one;
    one.dcCounts[1][kCat6Token] = 10;
    EXPECT_EQ(EstimateFrameBits(one, cheap, costs), ((10u * 3) >> 8) + 10 * 12);
    EXPECT_EQ(costs.dcTokenCost[1][kCat6Token], 1u);
}

// Distinct costs everywhere, so that a wrong context, band or run set shows.
TokenCostTables DistinctCosts(std::mt19937& rng) {
    TokenCostTables c;
    for (auto& plane : c.dcTokenCost)
        for (auto& v : plane) v = rng() % 5000;
    for (auto& cls : c.acTokenCost)
        for (auto& plane : cls)
            for (auto& band : plane)
                for (auto& v : band) v = rng() % 5000;
    for (auto& set : c.zeroRunCost)
        for (auto& v : set) v = rng() % 5000;
    return c;
}

TEST(TokenCostTest, BlockEstimateOfAHandWrittenBlock) {
    std::mt19937 rng(2);
    const TokenCostTables c = DistinctCosts(rng);
    TokenState model;
    ResetTokenModel(model, false);  // zigzag scan
    Block b{};
    b[0] = 2;   // TWO
    b[2] = -1;  // ONE at index 2, after a run of 1
    b[7] = 5;   // CAT1 at index 7, after a run of 4 starting at index 3
    uint32_t acc = 10;
    EXPECT_EQ(EstimateBlockBits(c, model.scanOrder, b, 0, acc), 8);
    const uint32_t expected =
        10 + c.dcTokenCost[0][kTwoToken] + 64 + c.acTokenCost[2][0][0][kZeroToken] +
        c.zeroRunCost[0][1] + c.acTokenCost[0][0][1][kOneToken] + 64 +
        c.acTokenCost[1][0][1][kZeroToken] + c.zeroRunCost[0][4] +
        c.acTokenCost[0][0][2][kCat1Token] + 128 + c.acTokenCost[2][0][2][kEobToken];
    EXPECT_EQ(acc, expected);

    Block empty{};
    acc = 0;
    EXPECT_EQ(EstimateBlockBits(c, model.scanOrder, empty, 1, acc), 1);
    EXPECT_EQ(acc, c.dcTokenCost[1][kZeroToken] + c.acTokenCost[0][1][0][kEobToken]);

    Block last{};
    last[63] = 70;  // a run of 62 from index 1 (set 0), then CAT6 and no EOB
    acc = 0;
    EXPECT_EQ(EstimateBlockBits(c, model.scanOrder, last, 1, acc), 63);
    EXPECT_EQ(acc, c.dcTokenCost[1][kZeroToken] + c.acTokenCost[0][1][0][kZeroToken] +
                       c.zeroRunCost[0][62] + c.acTokenCost[0][1][5][kCat6Token] + 64 * 12);
}

// The price of the records TokenizeBlock emits, token by token.
uint32_t PriceOfRecords(const TokenCostTables& c, std::span<const TokenRecord> records, int pt) {
    uint32_t sum = c.dcTokenCost[pt][records[0].token] + 64u * kTokenExtraBits[records[0].token];
    int ctx = TokenClassOf(records[0].token);
    int i = 1;
    for (size_t r = 1; r < records.size(); ++r) {
        const TokenRecord& t = records[r];
        const int band = kAcBandOfScanIndex[static_cast<size_t>(i)];
        sum += c.acTokenCost[ctx][pt][band][t.token];
        if (t.token == kZeroToken) {
            sum += c.zeroRunCost[i < 6 ? 0 : 1][t.extra + 1];
            i += t.extra + 1;
        } else {
            sum += 64u * kTokenExtraBits[t.token];
            ++i;
        }
        ctx = TokenClassOf(t.token);
    }
    return sum;
}

TEST(TokenCostTest, BlockEstimatePricesExactlyTheTokensOfTheBlock) {
    std::mt19937 rng(31);
    for (int round = 0; round < 300; ++round) {
        const TokenState model = kz9test::RandomTokenModel(rng, round & 1);
        const TokenCostTables c = DistinctCosts(rng);
        Block b{};
        const int count = static_cast<int>(rng() % 20);
        for (int n = 0; n < count; ++n) {
            const int v = static_cast<int>(rng() % 300) - 150;
            b[rng() % (round % 3 == 0 ? 12 : 64)] = static_cast<int16_t>(v);
        }
        if (round % 7 == 0) b[model.scanOrder[63]] = 1;
        const int pt = static_cast<int>(rng() & 1);

        std::vector<TokenRecord> storage(kMaxTokensPerBlock);
        TokenPass pass;
        pass.list.storage = storage;
        BeginTokenPass(pass);
        TokenContext above{}, left{};
        const int maxPos = TokenizeBlock(pass, model, b, pt, above, left);

        uint32_t acc = 0;
        const int index = EstimateBlockBits(c, model.scanOrder, b, pt, acc);
        ASSERT_EQ(model.maxPosition[static_cast<size_t>(index)], maxPos) << round;
        ASSERT_EQ(acc, PriceOfRecords(c, {storage.data(), pass.list.count}, pt)) << round;
    }
}

}  // namespace
}  // namespace kz9
