#include "decoder/token_decoder.h"
#include "support/huffman_bit_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "decoder/bool_decoder.h"
#include "decoder/coding_mode.h"
#include "decoder/huffman_tables.h"
#include "decoder/token_probabilities.h"
#include "decoder/token_tables.h"
#include "encoder/bool_encoder.h"

namespace kz9 {
namespace {

using Block = std::array<int16_t, kCoefficientCount>;

// ---------------------------------------------------------------------------------------------
// Bool-coded token writer, written from the token syntax independently of the decoder.

struct BoolTokenWriter {
    std::vector<uint8_t> storage = std::vector<uint8_t>(1 << 16);
    BoolEncoder e;
    BoolTokenWriter() { StartBoolEncoder(e, storage); }
    void Put(int bit, uint32_t p) { EncodeBool(e, bit, p); }
    std::vector<uint8_t> Finish() {
        StopBoolEncoder(e);
        EXPECT_EQ(e.overflow, 0u);
        return {storage.begin(), storage.begin() + e.position};
    }

    // Value tree: n2..n4 given, nodes 5..10 from probs. Returns the previous class.
    int Value(int v, uint32_t n2, uint32_t n3, uint32_t n4, const uint8_t* probs) {
        const int mag = std::abs(v);
        int ct = 2;
        if (mag == 1) {
            Put(0, n2);
            ct = 1;
        } else {
            Put(1, n2);
            if (mag <= 4) {
                Put(0, n3);
                if (mag == 2) {
                    Put(0, n4);
                } else {
                    Put(1, n4);
                    Put(mag - 3, probs[5]);
                }
            } else {
                Put(1, n3);
                int cat = kCategoryCount - 1;
                while (mag < kCategoryBase[cat]) --cat;
                if (cat < 2) {
                    Put(0, probs[6]);
                    Put(cat, probs[7]);
                } else {
                    Put(1, probs[6]);
                    if (cat < 4) {
                        Put(0, probs[8]);
                        Put(cat - 2, probs[9]);
                    } else {
                        Put(1, probs[8]);
                        Put(cat - 4, probs[10]);
                    }
                }
                const int extra = mag - kCategoryBase[cat];
                const int bits = kCategoryExtraBits[cat];
                for (int k = 0; k < bits; ++k) {
                    Put((extra >> (bits - 1 - k)) & 1, kCategoryExtraProbs[cat][k]);
                }
            }
        }
        Put(v < 0, 128);  // sign
        return ct;
    }

    void Run(int run, const uint8_t* r) {
        ASSERT_GE(run, 1);
        ASSERT_LE(run, 72);
        if (run <= 4) {
            Put(0, r[0]);
            if (run <= 2) {
                Put(0, r[1]);
                Put(run - 1, r[2]);
            } else {
                Put(1, r[1]);
                Put(run - 3, r[3]);
            }
        } else if (run <= 8) {
            Put(1, r[0]);
            Put(0, r[4]);
            if (run <= 6) {
                Put(0, r[5]);
                Put(run - 5, r[6]);
            } else {
                Put(1, r[5]);
                Put(run - 7, r[7]);
            }
        } else {
            Put(1, r[0]);
            Put(1, r[4]);
            for (int k = 0; k < 6; ++k) Put(((run - 9) >> k) & 1, r[8 + k]);
        }
    }

    // Writes one block (zigzag order) and returns the maxPosition the decoder must report.
    int Block(const TokenState& t, const kz9::Block& block, int pt, TokenContext& above,
              TokenContext& left) {
        const auto& dc = t.dcContextProbs[pt][above.nonZero + left.nonZero];
        int ct = 0;
        if (block[0] == 0) {
            Put(0, dc[0]);
            above.nonZero = left.nonZero = 0;
        } else {
            Put(1, dc[0]);
            ct = Value(block[0], dc[2], dc[3], dc[4], t.dcProbs[pt].data());
            above.nonZero = left.nonZero = 1;
        }
        int last = 0;  // last scan index holding a non-zero AC value
        for (int i = 1; i < kCoefficientCount; ++i) {
            if (block[t.scanOrder[i]] != 0) last = i;
        }
        int i = 1;
        while (i < kCoefficientCount) {
            const uint8_t* q = t.acProbs[pt][ct][kAcBandOfScanIndex[i]].data();
            const bool nodeZero = i == 1 || ct != 0;
            if (i > last) {
                EXPECT_TRUE(nodeZero);
                Put(0, q[0]);
                Put(0, q[1]);
                return t.maxPosition[i];
            }
            const int v = block[t.scanOrder[i]];
            if (v == 0) {
                int run = 0;
                while (block[t.scanOrder[i + run]] == 0) ++run;
                EXPECT_TRUE(nodeZero);
                Put(0, q[0]);
                Put(1, q[1]);
                Run(run, t.runProbs[i >= 6 ? 1 : 0].data());
                i += run;
                ct = 0;
                continue;
            }
            if (nodeZero) Put(1, q[0]);
            ct = Value(v, q[2], q[3], q[4], q);
            ++i;
        }
        return t.maxPosition[63];
    }
};

// ---------------------------------------------------------------------------------------------
// Huffman-coded token writer.

struct BitWriter : kz9test::HuffmanBitWriter {
    // Value token, extra bits and sign; returns the previous class.
    int Value(const HuffmanTree& tree, int v) {
        const int mag = std::abs(v);
        if (mag <= 4) {
            Code(tree, mag);
        } else {
            int cat = kCategoryCount - 1;
            while (mag < kCategoryBase[cat]) --cat;
            Code(tree, kCat1Token + cat);
            Put(static_cast<uint32_t>(mag - kCategoryBase[cat]), kCategoryExtraBits[cat]);
        }
        Put(v < 0, 1);
        return mag == 1 ? 1 : 2;
    }
};

struct PlaneTypeBlock {
    int pt;
    kz9::Block block;
};

// Writes a sequence of blocks in Huffman mode, with DC-zero and end-of-block runs spanning
// the following blocks of the same plane type. Returns the expected maxPosition of each.
std::vector<int> WriteHuffmanBlocks(const TokenState& t, const std::vector<PlaneTypeBlock>& seq,
                                    BitWriter& w) {
    std::vector<int> expected;
    std::array<int, 2> dcZeroLeft{}, eobLeft{};
    auto lastAc = [&](const kz9::Block& b) {
        int last = 0;
        for (int i = 1; i < kCoefficientCount; ++i) {
            if (b[t.scanOrder[i]] != 0) last = i;
        }
        return last;
    };
    // Length of the run of blocks of plane type pt from index k on that satisfy pred.
    auto runFrom = [&](size_t k, int pt, auto pred) {
        int r = 0;
        for (size_t j = k; j < seq.size() && r < 74; ++j) {
            if (seq[j].pt != pt) continue;
            if (!pred(seq[j].block)) break;
            ++r;
        }
        return r;
    };
    for (size_t k = 0; k < seq.size(); ++k) {
        const int pt = seq[k].pt;
        const kz9::Block& b = seq[k].block;
        int ct = 0;
        if (dcZeroLeft[pt] > 0) {
            --dcZeroLeft[pt];
            EXPECT_EQ(b[0], 0);
        } else if (b[0] == 0) {
            w.Code(t.huffman.dcTrees[pt], kZeroToken);
            const int r = runFrom(k, pt, [](const kz9::Block& x) { return x[0] == 0; });
            w.RunLength(r);
            dcZeroLeft[pt] = r - 1;
        } else {
            ct = w.Value(t.huffman.dcTrees[pt], b[0]);
        }
        const int last = lastAc(b);
        if (last == 0) {
            if (eobLeft[pt] > 0) {
                --eobLeft[pt];
            } else {
                w.Code(t.huffman.acTrees[0 + 6 * pt + 12 * ct], kEobToken);
                const int r = runFrom(k, pt, [&](const kz9::Block& x) { return lastAc(x) == 0; });
                w.RunLength(r);
                eobLeft[pt] = r - 1;
            }
            expected.push_back(t.maxPosition[1]);
            continue;
        }
        EXPECT_EQ(eobLeft[pt], 0) << "an end-of-block run must cover only blocks without AC";
        int i = 1;
        while (i < kCoefficientCount) {
            const HuffmanTree& tree =
                t.huffman.acTrees[kHuffmanBandOfScanIndex[i] + 6 * pt + 12 * ct];
            if (i > last) {
                w.Code(tree, kEobToken);
                break;
            }
            const int v = b[t.scanOrder[i]];
            if (v == 0) {
                int run = 0;
                while (b[t.scanOrder[i + run]] == 0) ++run;
                w.Code(tree, kZeroToken);
                const HuffmanTree& runTree = t.huffman.runTrees[i >= 6 ? 1 : 0];
                if (run <= 8) {
                    w.Code(runTree, run - 1);
                } else {
                    w.Code(runTree, kLongRunSymbol);
                    w.Put(static_cast<uint32_t>(run - 9), 6);
                }
                i += run;
                ct = 0;
                continue;
            }
            ct = w.Value(tree, v);
            ++i;
        }
        expected.push_back(i > 63 ? t.maxPosition[63] : t.maxPosition[i]);
    }
    return expected;
}

// ---------------------------------------------------------------------------------------------

TokenState RandomModel(std::mt19937& rng, bool interlaced) {
    TokenState t;
    std::uniform_int_distribution<int> prob(1, 255);
    for (auto& plane : t.dcProbs) {
        for (auto& p : plane) p = static_cast<uint8_t>(prob(rng));
    }
    for (auto& plane : t.acProbs) {
        for (auto& cls : plane) {
            for (auto& band : cls) {
                for (auto& p : band) p = static_cast<uint8_t>(prob(rng));
            }
        }
    }
    for (auto& set : t.runProbs) {
        for (auto& p : set) p = static_cast<uint8_t>(prob(rng));
    }
    ResetTokenModel(t, interlaced);
    if (rng() & 1) {
        for (int pos = 1; pos < kCoefficientCount; ++pos) t.scanBands[pos] = rng() & 15;
        RebuildScanOrder(t);
    }
    DeriveDcContextProbs(t);
    return t;
}

// Random block: a random length, sparse values of every magnitude class, long zero runs.
kz9::Block RandomBlock(std::mt19937& rng) {
    kz9::Block b{};
    const int style = static_cast<int>(rng() % 6);
    if (style == 0) return b;  // empty
    const int count = static_cast<int>(rng() % 64) + 1;
    for (int n = 0; n < count; ++n) {
        const int pos = style == 1 ? 63 : static_cast<int>(rng() % 64);
        const int magClass = static_cast<int>(rng() % 8);
        static constexpr int kMaxOfClass[8] = {1, 2, 4, 6, 18, 66, 2114, 2114};
        const int mag = 1 + static_cast<int>(rng() % static_cast<unsigned>(kMaxOfClass[magClass]));
        b[pos] = static_cast<int16_t>((rng() & 1) ? -mag : mag);
        if (style == 2 && n == 0) break;  // a single coefficient somewhere
    }
    return b;
}

TEST(TokenDecoderTest, BoolRoundTripOfRandomBlocks) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 40; ++round) {
        TokenState t = RandomModel(rng, round & 1);
        std::vector<PlaneTypeBlock> seq;
        for (int k = 0; k < 60; ++k) seq.push_back({static_cast<int>(rng() & 1), RandomBlock(rng)});

        BoolTokenWriter w;
        TokenContext wa, wl;  // contexts shared by all blocks: exercises every DC context
        std::vector<int> expected;
        for (const auto& s : seq) expected.push_back(w.Block(t, s.block, s.pt, wa, wl));
        const std::vector<uint8_t> bytes = w.Finish();

        BoolDecoder d;
        StartBoolDecoder(d, bytes.data(), bytes.size());
        TokenContext da, dl;
        for (size_t k = 0; k < seq.size(); ++k) {
            Block out{};
            const int maxPos = DecodeBlockTokens(t, d, out, seq[k].pt, da, dl);
            ASSERT_EQ(out, seq[k].block) << "round " << round << " block " << k;
            ASSERT_EQ(maxPos, expected[k]) << "round " << round << " block " << k;
            ASSERT_EQ(da.nonZero, seq[k].block[0] != 0);
        }
    }
}

TEST(TokenDecoderTest, HuffmanRoundTripWithRunsAcrossBlocks) {
    std::mt19937 rng(99);
    for (int round = 0; round < 40; ++round) {
        TokenState t = RandomModel(rng, round & 1);
        BuildHuffmanTables(t);
        std::vector<PlaneTypeBlock> seq;
        for (int k = 0; k < 120; ++k) {
            kz9::Block b = RandomBlock(rng);
            // Plenty of zero DCs and AC-less blocks so that runs form, some longer than 74.
            if (rng() % 3) b[0] = 0;
            if (round % 4 == 0 && k < 90) b = {};
            seq.push_back({static_cast<int>(rng() % 4 == 0), b});
        }
        BitWriter w;
        const std::vector<int> expected = WriteHuffmanBlocks(t, seq, w);
        const std::vector<uint8_t> bytes = w.Finish();

        StartHuffmanBitReader(t.huffmanReader, bytes.data(), bytes.size());
        for (size_t k = 0; k < seq.size(); ++k) {
            Block out{};
            const int maxPos = DecodeBlockTokensHuffman(t, out, seq[k].pt);
            ASSERT_EQ(out, seq[k].block) << "round " << round << " block " << k;
            ASSERT_EQ(maxPos, expected[k]) << "round " << round << " block " << k;
        }
        EXPECT_EQ(t.dcZeroRun[0] + t.dcZeroRun[1] + t.endOfBlockRun[0] + t.endOfBlockRun[1], 0u);
        EXPECT_LE(HuffmanBitPosition(t.huffmanReader), 8 * bytes.size());
    }
}

// A model whose progressive scan is the zigzag order and every probability is 128.
TokenState FlatModel() {
    TokenState t;
    for (auto& plane : t.dcProbs) plane.fill(128);
    for (auto& plane : t.acProbs) {
        for (auto& cls : plane) {
            for (auto& band : cls) band.fill(128);
        }
    }
    t.runProbs = kDefaultRunProbs;
    ResetTokenModel(t, false);
    DeriveDcContextProbs(t);
    return t;
}

TEST(TokenDecoderTest, BoolEdgeCasesOfTheSyntax) {
    TokenState t = FlatModel();
    // Interlaced bands give a maxPosition table that differs from the scan index.
    ResetTokenModel(t, true);
    const auto& q0 = t.acProbs[0][0][0];

    {  // Zero DC then EOB at once: three decisions, maxPosition[1].
        BoolTokenWriter w;
        w.Put(0, t.dcContextProbs[0][0][0]);
        w.Put(0, q0[0]);
        w.Put(0, q0[1]);
        w.Put(1, 128);  // sentinel decision after the block
        const auto bytes = w.Finish();
        BoolDecoder d;
        StartBoolDecoder(d, bytes.data(), bytes.size());
        TokenContext above, left;
        Block out{};
        EXPECT_EQ(DecodeBlockTokens(t, d, out, 0, above, left), t.maxPosition[1]);
        EXPECT_EQ(out, Block{});
        EXPECT_EQ(DecodeBool(d, 128), 1) << "the block consumed exactly its decisions";
    }
    {  // ZERO at index 1 with run 1: the value at index 2 starts at node 2 of class 0.
        BoolTokenWriter w;
        w.Put(0, t.dcContextProbs[0][0][0]);
        w.Put(0, q0[0]);
        w.Put(1, q0[1]);
        w.Run(1, t.runProbs[0].data());
        const auto& q = t.acProbs[0][0][kAcBandOfScanIndex[2]];
        w.Value(-1, q[2], q[3], q[4], q.data());  // no node 0 here
        const auto& q3 = t.acProbs[0][1][kAcBandOfScanIndex[3]];
        w.Put(0, q3[0]);
        w.Put(0, q3[1]);  // EOB at index 3
        w.Put(1, 128);
        const auto bytes = w.Finish();
        BoolDecoder d;
        StartBoolDecoder(d, bytes.data(), bytes.size());
        TokenContext above, left;
        Block out{};
        EXPECT_EQ(DecodeBlockTokens(t, d, out, 0, above, left), t.maxPosition[3]);
        Block want{};
        want[t.scanOrder[2]] = -1;
        EXPECT_EQ(out, want);
        EXPECT_EQ(DecodeBool(d, 128), 1);
    }
    for (int run : {63, 64, 72}) {  // A run that reaches or passes the end ends the block.
        BoolTokenWriter w;
        w.Put(0, t.dcContextProbs[1][0][0]);
        const auto& q = t.acProbs[1][0][0];
        w.Put(0, q[0]);
        w.Put(1, q[1]);
        w.Run(run, t.runProbs[0].data());
        w.Put(1, 128);
        const auto bytes = w.Finish();
        BoolDecoder d;
        StartBoolDecoder(d, bytes.data(), bytes.size());
        TokenContext above, left;
        Block out{};
        EXPECT_EQ(DecodeBlockTokens(t, d, out, 1, above, left), t.maxPosition[63]) << run;
        EXPECT_EQ(out, Block{});
        EXPECT_EQ(DecodeBool(d, 128), 1) << run;
    }
}

TEST(TokenDecoderTest, HuffmanDcZeroRunSkipsFollowingDcSymbols) {
    TokenState t = FlatModel();
    BuildHuffmanTables(t);
    BitWriter w;
    // Luma block 1: DC ZERO with run 3, then one AC value and EOB.
    w.Code(t.huffman.dcTrees[0], kZeroToken);
    w.RunLength(3);
    w.Value(t.huffman.acTrees[0], 5);
    w.Code(t.huffman.acTrees[1 + 12 * 2], kEobToken);
    // Chroma block with a DC of its own: the luma run does not cover it.
    w.Value(t.huffman.dcTrees[1], -1);
    w.Code(t.huffman.acTrees[0 + 6 + 12 * 1], kEobToken);
    w.RunLength(1);
    // Luma blocks 2 and 3: no DC symbol; block 2 has a value, block 3 an EOB run of 2.
    w.Value(t.huffman.acTrees[0], 2);
    w.Code(t.huffman.acTrees[1 + 12 * 2], kEobToken);
    w.Code(t.huffman.acTrees[0], kEobToken);
    w.RunLength(2);
    // Luma block 4: DC symbol again; its AC is covered by block 3's end-of-block run.
    w.Value(t.huffman.dcTrees[0], 7);
    const auto bytes = w.Finish();

    StartHuffmanBitReader(t.huffmanReader, bytes.data(), bytes.size());
    struct Expect {
        int pt;
        int dc;
        int ac1;
        int maxPos;
    };
    const Expect cases[] = {
        {0, 0, 5, t.maxPosition[2]}, {1, -1, 0, t.maxPosition[1]}, {0, 0, 2, t.maxPosition[2]},
        {0, 0, 0, t.maxPosition[1]}, {0, 7, 0, t.maxPosition[1]},
    };
    for (const Expect& c : cases) {
        Block out{};
        EXPECT_EQ(DecodeBlockTokensHuffman(t, out, c.pt), c.maxPos);
        Block want{};
        want[0] = static_cast<int16_t>(c.dc);
        want[t.scanOrder[1]] = static_cast<int16_t>(c.ac1);
        EXPECT_EQ(out, want);
    }
    EXPECT_EQ(t.dcZeroRun[0], 0u);
    EXPECT_EQ(t.endOfBlockRun[0], 0u);
}

TEST(TokenDecoderTest, HuffmanDcEndOfBlockEndsAtOnce) {
    TokenState t = FlatModel();
    BuildHuffmanTables(t);
    t.endOfBlockRun[0] = 5;  // not consulted when the DC symbol ends the block
    BitWriter w;
    w.Code(t.huffman.dcTrees[0], kEobToken);
    const auto bytes = w.Finish();
    StartHuffmanBitReader(t.huffmanReader, bytes.data(), bytes.size());
    Block out{};
    EXPECT_EQ(DecodeBlockTokensHuffman(t, out, 0), t.maxPosition[0]);
    EXPECT_EQ(out, Block{});
    EXPECT_EQ(t.endOfBlockRun[0], 5u);
}

TEST(TokenDecoderTest, PredictDcCases) {
    struct Case {
        uint16_t leftKind;
        int16_t leftDc;
        uint16_t aboveKind;
        int16_t aboveDc;
        int16_t lastDc;
        int kind;
        int16_t coded;
        int16_t want;
    };
    const Case cases[] = {
        {kNoReference, 0, kNoReference, 0, 128, 0, 3, 131},  // no neighbour: last DC
        {1, 40, kNoReference, 0, 9, 1, -2, 38},              // left only
        {kNoReference, 0, 2, -7, 9, 2, 0, -7},               // above only
        {1, 40, 0, 50, 9, 0, 1, 51},                         // only the above one matches
        {0, -3, 0, 0, 100, 0, 0, -1},                        // (-3 + 0) / 2 truncates to -1
        {0, -3, 0, -4, 100, 0, 0, -3},                       // -7 / 2 = -3
        {0, 32767, 0, 32767, 0, 0, 5, -32764},               // 32767 + 5 wraps
        {kNoReference, 0, kNoReference, 0, -32768, 0, -1, 32767},
    };
    for (const Case& c : cases) {
        Block block{};
        block[0] = c.coded;
        std::array<int16_t, 3> lastDc{c.lastDc, c.lastDc, c.lastDc};
        TokenContext left{0, c.leftKind, c.leftDc};
        TokenContext above{1, c.aboveKind, c.aboveDc};
        PredictDC(block, lastDc, above, left, c.kind);
        EXPECT_EQ(block[0], c.want) << "kind " << c.kind << " coded " << c.coded;
        EXPECT_EQ(lastDc[c.kind], c.want);
        EXPECT_EQ(lastDc[(c.kind + 1) % 3], c.lastDc);
        EXPECT_EQ(above.dc, c.want);
        EXPECT_EQ(left.dc, c.want);
        EXPECT_EQ(above.referenceKind, c.kind);
        EXPECT_EQ(left.referenceKind, c.kind);
        EXPECT_EQ(above.nonZero, 1) << "prediction leaves the token context alone";
    }
}

TEST(TokenDecoderTest, FrameAndRowResets) {
    TokenState t;
    t.aboveY[7] = {1, 2, 99};
    t.aboveV[3] = {1, 0, -5};
    t.left[kLeftU] = {1, 1, 4};
    t.lastDc[1][0] = 3;
    t.dcZeroRun[1] = 4;
    t.endOfBlockRun[0] = 2;
    ResetFrameTokenContexts(t);
    const TokenContext fresh{0, kNoReference, 0};
    auto same = [](const TokenContext& a, const TokenContext& b) {
        return a.nonZero == b.nonZero && a.referenceKind == b.referenceKind && a.dc == b.dc;
    };
    EXPECT_TRUE(same(t.aboveY[7], fresh));
    EXPECT_TRUE(same(t.aboveV[3], fresh));
    EXPECT_EQ(t.lastDc[0], (std::array<int16_t, 3>{0, 0, 0}));
    EXPECT_EQ(t.lastDc[1], (std::array<int16_t, 3>{128, 0, 0}));
    EXPECT_EQ(t.lastDc[2], (std::array<int16_t, 3>{128, 0, 0}));
    EXPECT_EQ(t.dcZeroRun[1], 0u);
    EXPECT_EQ(t.endOfBlockRun[0], 0u);
    EXPECT_TRUE(same(t.left[kLeftU], {1, 1, 4})) << "left records reset per row";
    ResetRowTokenContexts(t);
    for (const TokenContext& c : t.left) EXPECT_TRUE(same(c, fresh));
}

// Each block of a macroblock reads and writes its own above and left records; a second
// macroblock in the same row sees the first one's right-hand blocks as left neighbours.
TEST(TokenDecoderTest, MacroblockBlocksUseTheirContextRecords) {
    TokenState t = FlatModel();
    ResetFrameTokenContexts(t);
    ResetRowTokenContexts(t);
    const std::array<int16_t, 6> dcs = {10, 20, 30, 40, 50, 60};

    BoolTokenWriter w;
    std::array<TokenContext, 4> wl{};
    std::array<TokenContext, 6> wa{};  // Y col 4, Y col 5, U, V ... mapped by hand below
    auto writeMb = [&](const std::array<int16_t, 6>& dc, int xBase) {
        const int aboveOf[6] = {xBase, xBase + 1, xBase, xBase + 1, 4, 5};
        const int leftOf[6] = {0, 0, 1, 1, 2, 3};
        for (int b = 0; b < 6; ++b) {
            Block blk{};
            blk[0] = dc[b];
            (void)w.Block(t, blk, b < 4 ? 0 : 1, wa[aboveOf[b]], wl[leftOf[b]]);
        }
    };
    writeMb(dcs, 0);
    for (auto& c : wa) c.nonZero = 0;  // next macroblock column: fresh above records
    const std::array<int16_t, 6> zero{};
    writeMb(zero, 2);
    const auto bytes = w.Finish();

    BoolDecoder d;
    StartBoolDecoder(d, bytes.data(), bytes.size());
    const TokenSource source{&d, false};
    std::array<int16_t, 6 * 64> coeffs{};
    std::array<uint8_t, 6> maxPos{};
    DecodeMacroblockTokens(t, source, coeffs, 2, ReferenceKindOf(CodingMode::Intra), maxPos);
    // Prediction from the frame's start values: Y0 from the last luma DC (0), Y1 from its
    // left (Y0), Y2 from its above (Y0), Y3 from the average of Y2 and Y1, U and V from 128.
    const std::array<int16_t, 6> first = {10, 30, 40, 75, 178, 188};
    for (int b = 0; b < 6; ++b) {
        EXPECT_EQ(coeffs[b * 64], first[b]) << b;
        EXPECT_EQ(maxPos[b], t.maxPosition[1]);
    }
    EXPECT_EQ(t.aboveY[4].dc, 40);
    EXPECT_EQ(t.aboveY[5].dc, 75);
    EXPECT_EQ(t.aboveU[2].dc, 178);
    EXPECT_EQ(t.aboveV[2].dc, 188);
    EXPECT_EQ(t.left[kLeftLumaUpper].dc, 30);
    EXPECT_EQ(t.left[kLeftLumaLower].dc, 75);
    EXPECT_EQ(t.aboveY[4].nonZero, 1);

    coeffs = {};
    DecodeMacroblockTokens(t, source, coeffs, 3, ReferenceKindOf(CodingMode::Intra), maxPos);
    // Zero coded DCs: Y0 and Y1 take the left record (30); Y2 averages its left (75) and
    // above (Y0, 30); Y3 averages Y2 (52) and Y1 (30); U and V take their left records.
    const std::array<int16_t, 6> second = {30, 30, 52, 41, 178, 188};
    for (int b = 0; b < 6; ++b) EXPECT_EQ(coeffs[b * 64], second[b]) << b;
    EXPECT_EQ(t.lastDc[0][ReferenceKindOf(CodingMode::Intra)], 41);
    EXPECT_EQ(t.aboveY[6].nonZero, 0);
}

// The token loop's inline bool decoding must leave exactly the state that the plain
// decoder's operations give. A plain transcription of the block syntax is the oracle.
int ReferenceDecodeBlock(const TokenState& t, BoolDecoder& d, Block& block, int pt,
                         TokenContext& above, TokenContext& left) {
    auto value = [&](const uint8_t* n, const uint8_t* low, int& ct) {
        int v;
        if (!DecodeBool(d, low[2])) {
            v = 1;
            ct = 1;
        } else {
            ct = 2;
            if (!DecodeBool(d, low[3])) {
                if (!DecodeBool(d, low[4])) {
                    v = 2;
                } else {
                    v = 3 + DecodeBool(d, n[5]);
                }
            } else {
                int cat;
                if (!DecodeBool(d, n[6])) {
                    cat = DecodeBool(d, n[7]);
                } else if (!DecodeBool(d, n[8])) {
                    cat = 2 + DecodeBool(d, n[9]);
                } else {
                    cat = 4 + DecodeBool(d, n[10]);
                }
                v = kCategoryBase[cat];
                for (int k = kCategoryExtraBits[cat] - 1; k >= 0; --k) {
                    v += DecodeBool(d, kCategoryExtraProbs[cat][kCategoryExtraBits[cat] - 1 - k])
                         << k;
                }
            }
        }
        return DecodeBoolHalf(d) ? -v : v;
    };
    const auto& p = t.dcContextProbs[pt][above.nonZero + left.nonZero];
    int ct = 0;
    if (DecodeBool(d, p[0]) == 0) {
        above.nonZero = left.nonZero = 0;
    } else {
        above.nonZero = left.nonZero = 1;
        const uint8_t low[5] = {0, 0, p[2], p[3], p[4]};
        block[0] = static_cast<int16_t>(value(t.dcProbs[pt].data(), low, ct));
    }
    int i = 1;
    while (i <= 63) {
        const uint8_t* q = t.acProbs[pt][ct][kAcBandOfScanIndex[i]].data();
        if (!(i > 1 && ct == 0)) {
            if (DecodeBool(d, q[0]) == 0) {
                if (DecodeBool(d, q[1]) == 0) return t.maxPosition[i];
                ct = 0;
                const uint8_t* r = t.runProbs[i >= 6].data();
                int run;
                if (!DecodeBool(d, r[0])) {
                    run = !DecodeBool(d, r[1]) ? 1 + DecodeBool(d, r[2]) : 3 + DecodeBool(d, r[3]);
                } else if (!DecodeBool(d, r[4])) {
                    run = !DecodeBool(d, r[5]) ? 5 + DecodeBool(d, r[6]) : 7 + DecodeBool(d, r[7]);
                } else {
                    run = 9;
                    for (int k = 0; k < 6; ++k) run += DecodeBool(d, r[8 + k]) << k;
                }
                i += run;
                continue;
            }
        }
        block[t.scanOrder[i]] = static_cast<int16_t>(value(q, q, ct));
        ++i;
    }
    return t.maxPosition[63];
}

TEST(TokenDecoderTest, InlineBoolDecodingMatchesPlainOperations) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        TokenState t = RandomModel(rng, false);
        // Extreme probabilities reach the deepest renormalisations.
        if (round % 3 == 0) {
            for (auto& plane : t.acProbs) {
                for (auto& cls : plane) {
                    for (auto& band : cls) {
                        for (auto& p : band) p = (rng() & 1) ? 1 : 255;
                    }
                }
            }
        }
        std::vector<uint8_t> bytes(rng() % 200);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        BoolDecoder fast, plain;
        StartBoolDecoder(fast, bytes.data(), bytes.size());
        plain = fast;
        TokenContext fa, fl, pa, pl;
        for (int k = 0; k < 40; ++k) {
            const int pt = static_cast<int>(rng() & 1);
            Block fb{}, pb{};
            const int fm = DecodeBlockTokens(t, fast, fb, pt, fa, fl);
            const int pm = ReferenceDecodeBlock(t, plain, pb, pt, pa, pl);
            ASSERT_EQ(fm, pm);
            ASSERT_EQ(fb, pb);
            ASSERT_EQ(fast.range, plain.range);
            ASSERT_EQ(fast.value, plain.value);
            ASSERT_EQ(fast.count, plain.count);
            ASSERT_EQ(fast.position, plain.position);
            ASSERT_EQ(fa.nonZero, pa.nonZero);
        }
    }
}

// Empty blocks and blocks that end right after their DC are taken with one comparison from
// tables derived per probability set. With probabilities that make such blocks common or
// extreme, on partitions ending at every byte offset (bytes beyond read as zero), in an exactly
// sized buffer, and with the probabilities changed between blocks, the decoder must leave
// exactly the blocks and the state of the plain operations.
TEST(TokenDecoderTest, EmptyBlockShortcutsMatchPlainOperationsAtEveryPartitionEnd) {
    std::mt19937 rng(99);
    for (int round = 0; round < 120; ++round) {
        TokenState t = RandomModel(rng, false);
        auto skew = [&](uint8_t& p) {
            const int style = static_cast<int>(rng() % 4);
            p = style == 0 ? 1 : style == 1 ? 255 : static_cast<uint8_t>(160 + rng() % 96);
        };
        const size_t size = static_cast<size_t>(round % 40);
        auto data = std::make_unique<uint8_t[]>(std::max<size_t>(size, 1));
        for (size_t i = 0; i < size; ++i) {
            data[i] = static_cast<uint8_t>(round % 3 == 0 ? rng() % 8 : rng());
        }
        BoolDecoder fast, plain;
        StartBoolDecoder(fast, data.get(), size);
        plain = fast;
        TokenContext fa, fl, pa, pl;
        for (int k = 0; k < 60; ++k) {
            if (k % 15 == 0) {
                for (auto& plane : t.dcProbs) skew(plane[0]);
                for (auto& plane : t.acProbs) {
                    for (auto& cls : plane) {
                        skew(cls[0][0]);
                        skew(cls[0][1]);
                    }
                }
                DeriveDcContextProbs(t);
            }
            const int pt = static_cast<int>(rng() & 1);
            Block fb{}, pb{};
            const int fm = DecodeBlockTokens(t, fast, fb, pt, fa, fl);
            const int pm = ReferenceDecodeBlock(t, plain, pb, pt, pa, pl);
            ASSERT_EQ(fm, pm) << "round " << round << " block " << k;
            ASSERT_EQ(fb, pb) << "round " << round << " block " << k;
            ASSERT_EQ(fast.range, plain.range);
            ASSERT_EQ(fast.value, plain.value);
            ASSERT_EQ(fast.count, plain.count);
            ASSERT_EQ(fast.position, plain.position);
            ASSERT_EQ(fa.nonZero, pa.nonZero);
            ASSERT_EQ(fl.nonZero, pl.nonZero);
        }
    }
}

// Huffman tokens of one block from the syntax alone: a bit string with zeros past its end,
// codes walked bit by bit from the root (bounded, so that a tree never built ends on the
// fallback), every raw field read bit by bit.
struct ReferenceHuffmanReader {
    const std::vector<uint8_t>& bytes;
    uint64_t at = 0;
    int longestCode = 0;  // of the symbols read, to check that long codes were reached
    uint32_t Bit() {
        const uint64_t byte = at >> 3;
        const uint32_t bit = byte < bytes.size() ? (bytes[byte] >> (7 - (at & 7))) & 1u : 0u;
        ++at;
        return bit;
    }
    int Bits(int n) {
        int v = 0;
        for (int k = 0; k < n; ++k) v = (v << 1) | static_cast<int>(Bit());
        return v;
    }
    int Symbol(const HuffmanTree& tree, int fallback) {
        HuffmanNode node = 0;
        int depth = 0;
        for (; !IsHuffmanLeaf(node) && depth < kHuffmanMaxSymbols; ++depth) {
            node = tree.children[static_cast<uint8_t>(node) % (kHuffmanMaxSymbols - 1)][Bit()];
        }
        if (!IsHuffmanLeaf(node)) return fallback;
        longestCode = std::max(longestCode, depth);
        return HuffmanLeafSymbol(node);
    }
    int RunLength() {
        switch (Bits(2)) {
            case 0:
                return 1;
            case 1:
                return 2;
            case 2:
                return 3 + Bits(2);
            default:
                return Bit() == 0 ? 7 + Bits(2) : 11 + Bits(6);
        }
    }
    int Value(int token) {
        int v = token;
        if (token >= kCat1Token) {
            const int cat = token - kCat1Token;
            v = kCategoryBase[cat] + Bits(kCategoryExtraBits[cat]);
        }
        return Bit() ? -v : v;
    }
};

int ReferenceDecodeHuffmanBlock(TokenState& t, ReferenceHuffmanReader& r, Block& block, int pt) {
    int ct = 0;
    if (t.dcZeroRun[pt] > 0) {
        --t.dcZeroRun[pt];
    } else {
        const int s = r.Symbol(t.huffman.dcTrees[pt], kEobToken);
        if (s == kEobToken) return t.maxPosition[0];
        if (s == kZeroToken) {
            t.dcZeroRun[pt] = static_cast<uint32_t>(r.RunLength() - 1);
        } else {
            block[0] = static_cast<int16_t>(r.Value(s));
            ct = s == kOneToken ? 1 : 2;
        }
    }
    if (t.endOfBlockRun[pt] > 0) {
        --t.endOfBlockRun[pt];
        return t.maxPosition[1];
    }
    int i = 1;
    while (i <= 63) {
        const int s =
            r.Symbol(t.huffman.acTrees[kHuffmanBandOfScanIndex[i] + 6 * pt + 12 * ct], kEobToken);
        if (s == kEobToken) {
            if (i == 1) t.endOfBlockRun[pt] = static_cast<uint32_t>(r.RunLength() - 1);
            return t.maxPosition[i];
        }
        if (s == kZeroToken) {
            const int run = r.Symbol(t.huffman.runTrees[i >= 6 ? 1 : 0], kLongRunSymbol);
            i += run < kLongRunSymbol ? run + 1 : 9 + r.Bits(6);
            ct = 0;
            continue;
        }
        block[t.scanOrder[i]] = static_cast<int16_t>(r.Value(s));
        ct = s == kOneToken ? 1 : 2;
        ++i;
    }
    return t.maxPosition[63];
}

// The Huffman reader refills its window several bytes at a time and decodes short codes by
// one lookup. On coded and on random partitions cut at every byte offset (bytes beyond read as
// zero), with skewed models whose codes exceed the lookup and with
// trees never built, it must give the blocks, run counters and bit positions of the syntax.
TEST(TokenDecoderTest, HuffmanDecodingMatchesTheSyntaxAtEveryPartitionEnd) {
    std::mt19937 rng(5);
    int longestCode = 0;
    for (int round = 0; round < 24; ++round) {
        TokenState model = RandomModel(rng, false);
        if (round % 3 == 1) {
            // Extreme probabilities give long codes for the rare tokens.
            for (auto& plane : model.acProbs) {
                for (auto& cls : plane) {
                    for (auto& band : cls) {
                        for (auto& p : band) p = (rng() & 1) ? 1 : 255;
                    }
                }
            }
            for (auto& plane : model.dcProbs) {
                for (auto& p : plane) p = (rng() & 1) ? 1 : 255;
            }
        }
        const bool built = round % 8 != 7;
        if (built) BuildHuffmanTables(model);
        std::vector<PlaneTypeBlock> seq;
        for (int k = 0; k < 24; ++k) {
            kz9::Block b = RandomBlock(rng);
            if (rng() % 3 == 0) b[0] = 0;
            seq.push_back({static_cast<int>(rng() % 3 == 0), b});
        }
        std::vector<uint8_t> coded;
        if (built && round % 4 != 3) {
            BitWriter w;
            WriteHuffmanBlocks(model, seq, w);
            coded = w.Finish();
        } else {
            coded.resize(60 + rng() % 40);
            for (auto& b : coded) b = static_cast<uint8_t>(rng());
        }
        for (size_t size = 0; size <= coded.size(); ++size) {
            const std::vector<uint8_t> bytes(coded.begin(), coded.begin() + size);
            // Exactly sized, so that the sanitizer sees an over-read, or followed by ones, so
            // that any other build sees a byte from beyond the end.
            const size_t padding = round & 1 ? 16 : 0;
            const size_t allocated = std::max<size_t>(size + padding, 1);
            auto data = std::make_unique<uint8_t[]>(allocated);
            std::fill(data.get(), data.get() + allocated, uint8_t{0xFF});
            std::copy(bytes.begin(), bytes.end(), data.get());
            TokenState fast = model;
            TokenState plain = model;
            ResetFrameTokenContexts(fast);
            ResetFrameTokenContexts(plain);
            StartHuffmanBitReader(fast.huffmanReader, data.get(), size);
            ReferenceHuffmanReader r{bytes};
            for (size_t k = 0; k < seq.size(); ++k) {
                Block fb{}, pb{};
                const int pt = seq[k].pt;
                const int fm = DecodeBlockTokensHuffman(fast, fb, pt);
                const int pm = ReferenceDecodeHuffmanBlock(plain, r, pb, pt);
                ASSERT_EQ(fm, pm) << "round " << round << " size " << size << " block " << k;
                ASSERT_EQ(fb, pb) << "round " << round << " size " << size << " block " << k;
                ASSERT_EQ(HuffmanBitPosition(fast.huffmanReader), r.at)
                    << "round " << round << " size " << size << " block " << k;
                ASSERT_EQ(fast.dcZeroRun, plain.dcZeroRun);
                ASSERT_EQ(fast.endOfBlockRun, plain.endOfBlockRun);
            }
            longestCode = std::max(longestCode, r.longestCode);
        }
    }
    EXPECT_GT(longestCode, kHuffmanFastBits);
}

// Garbage, truncated and empty partitions in both modes: every block ends, nothing is read
// outside the data (the sanitizer build checks), and the positions keep counting.
TEST(TokenDecoderTest, MalformedInputStaysInsideBuffers) {
    std::mt19937 rng(4242);
    for (int round = 0; round < 200; ++round) {
        TokenState t = RandomModel(rng, round & 1);
        const bool huffman = round & 2;
        if (huffman && round % 8 != 2) BuildHuffmanTables(t);  // some frames with unbuilt trees
        std::vector<uint8_t> bytes(rng() % 12);
        for (auto& b : bytes) b = static_cast<uint8_t>((round & 4) ? 0xFF : rng());
        // An exactly sized heap copy so that any over-read is caught.
        auto data = std::make_unique<uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), data.get());
        BoolDecoder d;
        StartBoolDecoder(d, data.get(), bytes.size());
        StartHuffmanBitReader(t.huffmanReader, data.get(), bytes.size());
        ResetFrameTokenContexts(t);
        const TokenSource source{&d, huffman};
        std::array<int16_t, 6 * 64> coeffs{};
        std::array<uint8_t, 6> maxPos{};
        for (int mb = 0; mb < 300; ++mb) {
            if (mb % 20 == 0) ResetRowTokenContexts(t);
            coeffs = {};
            DecodeMacroblockTokens(t, source, coeffs, mb % 20 + (mb == 299 ? 100000 : 0),
                                   static_cast<int>(rng() % 3), maxPos);
            for (uint8_t m : maxPos) ASSERT_LE(m, 63);
        }
        if (!huffman && bytes.size() < 8) {
            EXPECT_GT(d.position, bytes.size());
        }
    }
}

}  // namespace
}  // namespace kz9
