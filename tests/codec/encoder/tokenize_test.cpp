#include "encoder/tokenize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "decoder/bool_decoder.h"
#include "decoder/huffman_bit_reader.h"
#include "decoder/huffman_tables.h"
#include "decoder/token_decoder.h"
#include "decoder/token_probabilities.h"
#include "encoder/scan_order_builder.h"
#include "encoder/value_tokens.h"
#include "token_record_writer.h"

namespace kz9 {
namespace {

using Block = std::array<int16_t, kCoefficientCount>;

// A quantised block as the quantiser leaves them: empty, DC only, a few coefficients, dense
// low frequencies, or reaching the last scan index; magnitudes of every token class up to the
// ends of the quantised range.
Block RandomQuantizedBlock(std::mt19937& rng, const TokenState& model) {
    Block b{};
    const int style = static_cast<int>(rng() % 7);
    if (style == 0) return b;
    const auto value = [&rng]() {
        static constexpr int kMaxOfClass[8] = {1, 2, 4, 6, 18, 66, 2047, 2048};
        const int mag = 1 + static_cast<int>(rng() % static_cast<unsigned>(kMaxOfClass[rng() % 8]));
        return static_cast<int16_t>((rng() & 1) ? -std::min(mag, 2048) : std::min(mag, 2047));
    };
    if (style == 1) {
        b[0] = value();
        return b;
    }
    const int count =
        style == 2 ? 1 + static_cast<int>(rng() % 3) : 1 + static_cast<int>(rng() % 64);
    for (int n = 0; n < count; ++n) {
        const int scan = style == 3 ? static_cast<int>(rng() % 12) : static_cast<int>(rng() % 64);
        b[model.scanOrder[static_cast<size_t>(scan)]] = value();
    }
    if (style == 4) b[model.scanOrder[63]] = value();  // no EOB
    if (style == 5) b[0] = 0;
    return b;
}

// One tokenised sequence of blocks, each with context records drawn from a small pool so that
// every DC context occurs; the decoder side mirrors the pool.
struct Sequence {
    std::vector<Block> blocks;
    std::vector<int> planeTypes;
    std::vector<int> aboveIndex;
    std::vector<int> leftIndex;
    std::vector<int> maxPositions;
    std::vector<TokenRecord> storage;
    TokenPass pass;
};

void Tokenize(Sequence& s, const TokenState& model) {
    s.storage.assign(s.blocks.size() * kMaxTokensPerBlock, TokenRecord{});
    s.pass.list.storage = s.storage;
    BeginTokenPass(s.pass);
    std::array<TokenContext, 3> above{};
    std::array<TokenContext, 3> left{};
    for (size_t k = 0; k < s.blocks.size(); ++k)
        s.maxPositions.push_back(TokenizeBlock(s.pass, model, s.blocks[k], s.planeTypes[k],
                                               above[static_cast<size_t>(s.aboveIndex[k])],
                                               left[static_cast<size_t>(s.leftIndex[k])]));
    CloseTokenRuns(s.pass);
    ASSERT_EQ(s.pass.list.overflow, 0u);
}

Sequence RandomSequence(std::mt19937& rng, const TokenState& model, int count, bool runs) {
    Sequence s;
    for (int k = 0; k < count; ++k) {
        Block b = RandomQuantizedBlock(rng, model);
        // Zero DCs and blocks without AC tokens in long stretches, so that Huffman runs form,
        // some longer than one run-length code expresses.
        if (runs && rng() % 3 != 0) b[0] = 0;
        if (runs && k % 100 < 80) {
            const int16_t dc = b[0];
            b = {};
            b[0] = dc;
        }
        s.blocks.push_back(b);
        s.planeTypes.push_back(rng() % 3 == 0 ? 1 : 0);
        s.aboveIndex.push_back(static_cast<int>(rng() % 3));
        s.leftIndex.push_back(static_cast<int>(rng() % 3));
    }
    return s;
}

std::span<const TokenRecord> Records(const Sequence& s) {
    return {s.storage.data(), s.pass.list.count};
}

TEST(TokenizeTest, BoolCodedTokensDecodeToTheQuantisedBlocks) {
    std::mt19937 rng(7);
    for (int round = 0; round < 30; ++round) {
        const TokenState model = kz9test::RandomTokenModel(rng, round & 1);
        Sequence s = RandomSequence(rng, model, 80, round % 3 == 0);
        Tokenize(s, model);
        kz9test::BoolRecordWriter writer;
        const std::vector<uint8_t> bytes = writer.Write(model, Records(s), s.planeTypes);

        TokenState decoder = model;
        BoolDecoder d;
        StartBoolDecoder(d, bytes.data(), bytes.size());
        std::array<TokenContext, 3> above{};
        std::array<TokenContext, 3> left{};
        for (size_t k = 0; k < s.blocks.size(); ++k) {
            Block out{};
            const int maxPos = DecodeBlockTokens(decoder, d, out, s.planeTypes[k],
                                                 above[static_cast<size_t>(s.aboveIndex[k])],
                                                 left[static_cast<size_t>(s.leftIndex[k])]);
            ASSERT_EQ(out, s.blocks[k]) << "round " << round << " block " << k;
            ASSERT_EQ(maxPos, s.maxPositions[k]) << "round " << round << " block " << k;
        }
    }
}

TEST(TokenizeTest, HuffmanCodedTokensWithRunsDecodeToTheQuantisedBlocks) {
    std::mt19937 rng(11);
    for (int round = 0; round < 30; ++round) {
        TokenState model = kz9test::RandomTokenModel(rng, round & 1);
        BuildHuffmanTables(model);
        Sequence s = RandomSequence(rng, model, 240, round % 4 != 3);
        Tokenize(s, model);
        kz9test::HuffmanRecordWriter writer;
        const std::vector<uint8_t> bytes = writer.Write(model, Records(s), s.planeTypes);

        TokenState decoder = model;
        ResetFrameTokenContexts(decoder);
        StartHuffmanBitReader(decoder.huffmanReader, bytes.data(), bytes.size());
        for (size_t k = 0; k < s.blocks.size(); ++k) {
            Block out{};
            const int maxPos = DecodeBlockTokensHuffman(decoder, out, s.planeTypes[k]);
            ASSERT_EQ(out, s.blocks[k]) << "round " << round << " block " << k;
            ASSERT_EQ(maxPos, s.maxPositions[k]) << "round " << round << " block " << k;
        }
        EXPECT_EQ(decoder.dcZeroRun[0] + decoder.dcZeroRun[1] + decoder.endOfBlockRun[0] +
                      decoder.endOfBlockRun[1],
                  0u);
        EXPECT_LE(HuffmanBitPosition(decoder.huffmanReader), 8 * bytes.size());
    }
}

// A model with the zigzag scan.
TokenState ZigzagModel() {
    TokenState t;
    ResetTokenModel(t, false);
    return t;
}

TEST(TokenizeTest, BlockReachingTheLastScanIndexHasNoEndOfBlock) {
    const TokenState model = ZigzagModel();
    Sequence s;
    Block b{};
    b[0] = 3;
    b[63] = -1;
    s.blocks = {b};
    s.planeTypes = {0};
    s.aboveIndex = {0};
    s.leftIndex = {0};
    Tokenize(s, model);
    const auto r = Records(s);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].token, kThreeToken);
    EXPECT_EQ(r[0].extra, 0);
    EXPECT_EQ(r[1].token, kZeroToken);
    EXPECT_EQ(r[1].extra, 61);  // a run of 62 zeros from scan index 1
    EXPECT_EQ(r[2].token, kOneToken);
    EXPECT_EQ(r[2].extra, 1);  // negative
    EXPECT_EQ(s.maxPositions[0], 63);
    const TokenStatistics& st = s.pass.statistics;
    EXPECT_EQ(st.zeroRunHistogram[0][62], 1u);  // the run starts at index 1
    EXPECT_EQ(st.zeroRunTotal[0], 1u);
    EXPECT_EQ(st.acCounts[2][0][0][kZeroToken], 1u);  // after a THREE, band of index 1
    EXPECT_EQ(st.acCounts[0][0][5][kOneToken], 1u);   // after the ZERO, band of index 63
    for (const auto& cls : st.acCounts)
        for (const auto& plane : cls)
            for (const auto& band : plane) EXPECT_EQ(band[kEobToken], 0u);
}

TEST(TokenizeTest, EightyZeroDcsOfOnePlaneMakeHuffmanRunsOf74And6) {
    const TokenState model = ZigzagModel();
    Sequence s;
    for (int k = 0; k < 80; ++k) {
        Block b{};
        if (k % 2) b[1] = 5;  // every second block has AC tokens: only the DC runs continue
        s.blocks.push_back(b);
        s.planeTypes.push_back(1);
        s.aboveIndex.push_back(0);
        s.leftIndex.push_back(0);
    }
    Tokenize(s, model);
    std::vector<int> dcRuns;
    for (const kz9test::BlockTokens& b : kz9test::SplitBlocks(Records(s), s.planeTypes)) {
        const TokenRecord& dc = Records(s)[b.first];
        EXPECT_EQ(dc.token, kZeroToken);
        if (dc.extra != 0) dcRuns.push_back(dc.extra);
    }
    EXPECT_EQ(dcRuns, (std::vector<int>{74, 6}));
    EXPECT_EQ(s.pass.statistics.dcCounts[1][kZeroToken], 80u);
    EXPECT_EQ(s.pass.statistics.dcCountsHuffman[1][kZeroToken], 2u);
}

TEST(TokenizeTest, RunsOfImmediateEndsOfBlockAreCountedOnceForHuffman) {
    const TokenState model = ZigzagModel();
    Sequence s;
    // Luma: 3 empty blocks, one with AC, 2 empty; a chroma block in between keeps its own run.
    const std::vector<int> ac = {0, 0, 0, 1, 0, 0};
    for (size_t k = 0; k < ac.size(); ++k) {
        Block b{};
        b[0] = 1;
        if (ac[k]) b[2] = 2;
        s.blocks.push_back(b);
        s.planeTypes.push_back(0);
        s.aboveIndex.push_back(0);
        s.leftIndex.push_back(0);
        if (k == 1) {
            s.blocks.push_back(Block{});
            s.planeTypes.push_back(1);
            s.aboveIndex.push_back(1);
            s.leftIndex.push_back(1);
        }
    }
    Tokenize(s, model);
    std::vector<int> eobRuns;
    for (const kz9test::BlockTokens& b : kz9test::SplitBlocks(Records(s), s.planeTypes)) {
        const TokenRecord& next = Records(s)[b.first + 1];
        if (next.token == kEobToken) eobRuns.push_back(b.planeType * 100 + next.extra);
    }
    // Luma runs of 3 and 2 (the AC block closes the first), the chroma block a run of 1.
    EXPECT_EQ(eobRuns, (std::vector<int>{3, 0, 101, 0, 2, 0}));
    const TokenStatistics& st = s.pass.statistics;
    // Luma EOBs at index 1 after a ONE DC: five counted, two for Huffman.
    EXPECT_EQ(st.acCounts[1][0][0][kEobToken], 5u);
    EXPECT_EQ(st.acCountsHuffman[1][0][0][kEobToken], 2u);
    // The AC block's EOB at index 3 (after a TWO at index 2) counts alike in both.
    EXPECT_EQ(st.acCounts[2][0][1][kEobToken], 1u);
    EXPECT_EQ(st.acCountsHuffman[2][0][1][kEobToken], 1u);
    EXPECT_EQ(st.acCounts[0][0][0][kZeroToken], 0u);
    EXPECT_EQ(st.acCounts[1][0][0][kZeroToken], 1u);  // ZERO at index 1 after the ONE DC
}

TEST(TokenizeTest, DcRecordsCarryTheContextFlagsAndSetThem) {
    const TokenState model = ZigzagModel();
    TokenContext above{};
    TokenContext left{};
    above.nonZero = 1;
    std::vector<TokenRecord> storage(3 * kMaxTokensPerBlock);
    TokenPass pass;
    pass.list.storage = storage;
    BeginTokenPass(pass);
    Block b{};
    b[0] = -7;
    (void)TokenizeBlock(pass, model, b, 0, above, left);
    EXPECT_EQ(storage[0].aboveFlag, 1);
    EXPECT_EQ(storage[0].leftFlag, 0);
    EXPECT_EQ(storage[0].token, kCat2Token);
    EXPECT_EQ(storage[0].extra, (0 << 1) | 1);  // -7: category base 7, negative
    EXPECT_EQ(above.nonZero, 1);
    EXPECT_EQ(left.nonZero, 1);
    b[0] = 0;
    (void)TokenizeBlock(pass, model, b, 0, above, left);
    EXPECT_EQ(storage[2].aboveFlag, 1);
    EXPECT_EQ(storage[2].leftFlag, 1);
    EXPECT_EQ(above.nonZero, 0);
    EXPECT_EQ(left.nonZero, 0);
}

TEST(TokenizeTest, PositionStatisticsCountZigzagPositionsUnderAnyScan) {
    std::mt19937 rng(5);
    TokenState model = kz9test::RandomTokenModel(rng, true);
    Sequence s;
    Block b{};
    b[0] = 1;
    b[10] = 4;
    b[63] = -2;
    s.blocks = {b, Block{}};
    s.planeTypes = {0, 1};
    s.aboveIndex = {0, 0};
    s.leftIndex = {0, 0};
    Tokenize(s, model);
    const auto& ps = s.pass.statistics.positionStatistics;
    // The zero counts are completed when the runs close; closing again must not count twice.
    for (int close = 0; close < 2; ++close) {
        if (close == 1) CloseTokenRuns(s.pass);
        for (size_t p = 0; p < kCoefficientCount; ++p) {
            const bool set = p == 0 || p == 10 || p == 63;
            EXPECT_EQ(ps[p][1], set ? 1u : 0u) << p;
            EXPECT_EQ(ps[p][0], set ? 1u : 2u) << p;
        }
    }
}

// The scan may change between blocks of one pass (the re-coded frame takes a new one) and a
// hand-made table may name a position twice: the end of each block, its class and the
// per-position counts still follow the scan of that block.
TEST(TokenizeTest, ScansChangingWithinAPassAndScansRepeatingPositions) {
    std::mt19937 rng(11);
    std::array<TokenState, 3> models{kz9test::RandomTokenModel(rng, false),
                                     kz9test::RandomTokenModel(rng, true),
                                     kz9test::RandomTokenModel(rng, false)};
    // Scan indices past 0 cycle over sixteen positions only.
    ScanTable& repeating = models[2].scanOrder;
    for (size_t i = 1; i < kCoefficientCount; ++i) {
        repeating[i] = static_cast<uint8_t>(1 + (i * 7) % 16);
        models[2].maxPosition[i] = std::max(models[2].maxPosition[i - 1], repeating[i]);
    }
    std::vector<TokenRecord> storage(400 * kMaxTokensPerBlock);
    TokenPass pass;
    pass.list.storage = storage;
    BeginTokenPass(pass);
    PositionCounts expected{};
    TokenContext above{};
    TokenContext left{};
    for (int k = 0; k < 400; ++k) {
        const TokenState& model = models[static_cast<size_t>(rng() % 3)];
        const Block b = RandomQuantizedBlock(rng, model);
        int last = 0;
        for (int i = 0; i < kCoefficientCount; ++i)
            if (b[model.scanOrder[static_cast<size_t>(i)]] != 0) last = i;
        for (size_t p = 0; p < kCoefficientCount; ++p) ++expected[p][b[p] != 0 ? 1 : 0];
        const int want = model.maxPosition[static_cast<size_t>(std::min(last + 1, 63))];
        ASSERT_EQ(TokenizeBlock(pass, model, b, k & 1, above, left), want) << k;
    }
    CloseTokenRuns(pass);
    EXPECT_EQ(pass.list.overflow, 0u);
    EXPECT_EQ(pass.statistics.positionStatistics, expected);
}

// Every 16-bit value in every lane of the four-at-a-time test, next to zeros and to other
// values, so that no lane leaks into its neighbour.
TEST(TokenizeTest, NonZeroPositionsSeesEveryValueInEveryLane) {
    constexpr int16_t kValues[] = {1, -1, 2, 0x00FF, 0x0100, 0x4000, 0x7FFF, -0x8000, -0x7FFF, -2};
    for (const int16_t value : kValues)
        for (size_t p = 0; p < kCoefficientCount; ++p) {
            Block b{};
            b[p] = value;
            EXPECT_EQ(NonZeroPositions(b), uint64_t{1} << p) << value << " at " << p;
            b.fill(value);
            b[p] = 0;
            EXPECT_EQ(NonZeroPositions(b), ~(uint64_t{1} << p)) << value << " at " << p;
        }
    EXPECT_EQ(NonZeroPositions(Block{}), 0u);
}

TEST(TokenizeTest, ValueTokenTableCoversTheQuantisedRange) {
    struct Case {
        int value;
        int token;
        int extra;
    };
    constexpr Case kCases[] = {
        {0, kZeroToken, 0},
        {1, kOneToken, 0},
        {-1, kOneToken, 1},
        {4, kFourToken, 0},
        {-4, kFourToken, 1},
        {5, kCat1Token, 0},
        {-6, kCat1Token, 3},
        {7, kCat2Token, 0},
        {10, kCat2Token, 6},
        {11, kCat3Token, 0},
        {18, kCat3Token, 14},
        {19, kCat4Token, 0},
        {-34, kCat4Token, 31},
        {35, kCat5Token, 0},
        {66, kCat5Token, 62},
        {67, kCat6Token, 0},
        {2047, kCat6Token, (2047 - 67) << 1},
        {-2048, kCat6Token, ((2048 - 67) << 1) | 1},
    };
    for (const Case& c : kCases) {
        const ValueToken t = TokenOfValue(c.value);
        EXPECT_EQ(t.token, c.token) << c.value;
        EXPECT_EQ(t.extra, c.extra) << c.value;
        EXPECT_LT(t.extra >> 1, 1 << (kTokenExtraBits[t.token] - (t.token == kZeroToken ? 0 : 1)))
            << c.value;
    }
    EXPECT_EQ(TokenClassOf(kZeroToken), 0);
    EXPECT_EQ(TokenClassOf(kEobToken), 0);
    EXPECT_EQ(TokenClassOf(kOneToken), 1);
    EXPECT_EQ(TokenClassOf(kCat6Token), 2);
}

TEST(TokenizeTest, FullListIsFlaggedNotOverrun) {
    const TokenState model = ZigzagModel();
    std::vector<TokenRecord> storage(3);
    TokenPass pass;
    pass.list.storage = storage;
    BeginTokenPass(pass);
    Block b{};
    for (size_t k = 0; k < kCoefficientCount; ++k) b[k] = 1;
    TokenContext above{};
    TokenContext left{};
    EXPECT_EQ(TokenizeBlock(pass, model, b, 0, above, left), 63);
    EXPECT_EQ(pass.list.count, 3u);
    EXPECT_EQ(pass.list.overflow, 1u);
    CloseTokenRuns(pass);
}

}  // namespace
}  // namespace kz9
