/*
 * Turns a list of token records into partition bytes for the round-trip tests, and makes the
 * random models those tests code with. Write in either writer first calls SplitBlocks, then hands
 * each block to Block, which tracks the scan index and the class of the previous token to pick
 * probabilities or trees. Both writers take the same list: the bool writer ignores the run lengths
 * held in the extra of zero DCs and of EOBs at index 1, while the Huffman writer uses them to
 * leave out whole records. Write does not reset the coder state, so each partition needs a fresh
 * writer.
 */
#pragma once

// Minimal writers of token records into a partition, bool-coded and Huffman-coded, written
// from the token syntax: each record becomes exactly the decisions or bits the decoder reads
// for it. The tokeniser's records are proven by decoding such a partition with the decoder's
// token reader.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "decoder/huffman_tree.h"
#include "decoder/token_probabilities.h"
#include "decoder/token_state.h"
#include "decoder/token_tables.h"
#include "encoder/bool_encoder.h"
#include "encoder/token_record.h"
#include "support/huffman_bit_writer.h"

namespace kz9test {

using kz9::TokenRecord;
using kz9::TokenState;

// The records of one block: where they start, and its plane type.
struct BlockTokens {
    size_t first = 0;
    int planeType = 0;
};

// Splits a token list into blocks by walking the syntax: a DC record, then AC records until an
// EOB or until the scan index passes 63. planeTypes gives each block's plane type in order.
inline std::vector<BlockTokens> SplitBlocks(std::span<const TokenRecord> records,
                                            std::span<const int> planeTypes) {
    std::vector<BlockTokens> blocks;
    size_t r = 0;
    for (int pt : planeTypes) {
        blocks.push_back({r, pt});
        ++r;  // DC
        int i = 1;
        // A block that reaches index 63 has no EOB, so the index has to end it. After the DC, a
        // ZERO with extra 61 moves i from 1 to 63, the next value moves it to 64, and the
        // following record is the next block's DC.
        while (i <= 63 && r < records.size()) {
            const TokenRecord& t = records[r++];
            if (t.token == kz9::kEobToken) break;
            i += t.token == kz9::kZeroToken ? t.extra + 1 : 1;
        }
    }
    EXPECT_EQ(r, records.size()) << "records left over after the last block";
    return blocks;
}

// Gives the context class for the token that follows: 0 after a zero, 1 after a ONE, 2 after
// anything larger. Both Block methods pass only value tokens and set class 0 themselves after a
// ZERO.
inline int ClassAfter(int token) {
    return token == kz9::kZeroToken ? 0 : (token == kz9::kOneToken ? 1 : 2);
}

struct BoolRecordWriter {
    std::vector<uint8_t> storage = std::vector<uint8_t>(1 << 20);
    kz9::BoolEncoder e;
    BoolRecordWriter() { kz9::StartBoolEncoder(e, storage); }
    void Put(int bit, uint32_t p) { kz9::EncodeBool(e, bit, p); }

    // The value tree for a value token (nodes 2..4 from n2..n4, 5..10 from probs), extra bits
    // and sign.
    void Value(const TokenRecord& t, uint32_t n2, uint32_t n3, uint32_t n4, const uint8_t* probs) {
        // A failed ASSERT leaves only this method; Block carries on, but the test is already
        // marked as failed. The range check matters because the code below does arithmetic on
        // consecutive token numbers.
        ASSERT_GE(t.token, kz9::kOneToken);
        ASSERT_LE(t.token, kz9::kCat6Token);
        if (t.token == kz9::kOneToken) {
            Put(0, n2);
        } else {
            Put(1, n2);
            if (t.token <= kz9::kFourToken) {
                Put(0, n3);
                if (t.token == kz9::kTwoToken) {
                    Put(0, n4);
                } else {
                    Put(1, n4);
                    Put(t.token - kz9::kThreeToken, probs[5]);
                }
            } else {
                Put(1, n3);
                // The six categories are split into pairs, then within the pair. CAT4 has cat 3: a
                // 1 on probs[6], a 0 on probs[8], then 3 - 2 = 1 on probs[9].
                const int cat = t.token - kz9::kCat1Token;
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
                const int bits = kz9::kCategoryExtraBits[cat];
                // The extra field holds the offset within the category above a sign bit. For -6, a
                // CAT1 with extra 3, the offset is 1 and the sign is 1. The offset goes out
                // highest bit first, each bit with its own probability.
                const int extra = t.extra >> 1;
                ASSERT_LT(extra, 1 << bits);
                for (int k = 0; k < bits; ++k)
                    Put((extra >> (bits - 1 - k)) & 1, kz9::kCategoryExtraProbs[cat][k]);
            }
        }
        // The sign comes last for every value token; for ONE to FOUR it is all that extra holds.
        Put(t.extra & 1, 128);
    }

    // Short runs take a small tree: 7 is coded as 1, 0, 1, 0 on r[0], r[4], r[5], r[7]. From 9 up,
    // run - 9 follows in six bits, lowest first, unlike the extra bits of a value; 62 gives 53,
    // sent as 1, 0, 1, 0, 1, 1. Six bits reach 9 + 63 = 72, hence the upper limit.
    void Run(int run, const uint8_t* r) {
        ASSERT_GE(run, 1);
        ASSERT_LE(run, 72);
        if (run <= 4) {
            Put(0, r[0]);
            Put(run >= 3, r[1]);
            Put((run - 1) & 1, run <= 2 ? r[2] : r[3]);
        } else if (run <= 8) {
            Put(1, r[0]);
            Put(0, r[4]);
            Put(run >= 7, r[5]);
            Put((run - 5) & 1, run <= 6 ? r[6] : r[7]);
        } else {
            Put(1, r[0]);
            Put(1, r[4]);
            for (int k = 0; k < 6; ++k) Put(((run - 9) >> k) & 1, r[8 + k]);
        }
    }

    void Block(const TokenState& m, std::span<const TokenRecord> records, const BlockTokens& b,
               size_t end) {
        size_t r = b.first;
        const int pt = b.planeType;
        const TokenRecord& dc = records[r++];
        // The two flags add up to 0, 1 or 2 and choose the DC context. Only nodes 0 and 2 to 4
        // come from that context; the deeper nodes use the plane's dcProbs. Node 1, which tells
        // EOB from ZERO, is not coded for a DC.
        const auto& p = m.dcContextProbs[pt][dc.aboveFlag + dc.leftFlag];
        int ct = 0;
        if (dc.token == kz9::kZeroToken) {
            Put(0, p[0]);
        } else {
            Put(1, p[0]);
            Value(dc, p[2], p[3], p[4], m.dcProbs[pt].data());
            ct = ClassAfter(dc.token);
        }
        int i = 1;
        while (i <= 63 && r < end) {
            const TokenRecord& t = records[r++];
            const uint8_t* q = m.acProbs[pt][ct][kz9::kAcBandOfScanIndex[i]].data();
            // A ZERO record covers its whole run, so a non-zero value must follow and node 0 is
            // left out. At index 1 the node is coded even when ct is 0, because a zero DC says
            // nothing about the first AC token.
            const bool nodeZero = i == 1 || ct != 0;
            if (t.token == kz9::kEobToken || t.token == kz9::kZeroToken) {
                ASSERT_TRUE(nodeZero) << "an EOB or ZERO straight after a ZERO";
                Put(0, q[0]);
                Put(t.token == kz9::kZeroToken, q[1]);
                if (t.token == kz9::kEobToken) return;
                // The set depends on where the run starts, so it is chosen before i advances: a
                // run of 10 from index 3 uses set 0 throughout.
                Run(t.extra + 1, m.runProbs[i >= 6 ? 1 : 0].data());
                i += t.extra + 1;
                ct = 0;
                continue;
            }
            if (nodeZero) Put(1, q[0]);
            Value(t, q[2], q[3], q[4], q);
            ct = ClassAfter(t.token);
            ++i;
        }
    }

    std::vector<uint8_t> Write(const TokenState& m, std::span<const TokenRecord> records,
                               std::span<const int> planeTypes) {
        const std::vector<BlockTokens> blocks = SplitBlocks(records, planeTypes);
        for (size_t k = 0; k < blocks.size(); ++k)
            Block(m, records, blocks[k],
                  k + 1 < blocks.size() ? blocks[k + 1].first : records.size());
        // The encoder is stopped before its overflow flag and position are read, so the returned
        // bytes reach its final position.
        kz9::StopBoolEncoder(e);
        EXPECT_EQ(e.overflow, 0u);
        return {storage.begin(), storage.begin() + e.position};
    }
};

// Codes records with the model's trees, which RandomTokenModel does not build: BuildHuffmanTables
// has to run on the model first. The runs in the list must also be closed, since the lengths are
// read from the first record of each run.
struct HuffmanRecordWriter : kz9test::HuffmanBitWriter {
    // Blocks of each plane type that a coded run still covers, as the decoder counts them.
    int dcZeroRun[2] = {0, 0};
    int endOfBlockRun[2] = {0, 0};

    void ValueBits(const TokenRecord& t) {
        if (t.token >= kz9::kCat1Token) {
            // CAT1 to CAT5 have 1 to 5 offset bits, which is their distance from FOUR; CAT6 breaks
            // the pattern with 11.
            const int bits = t.token == kz9::kCat6Token ? 11 : t.token - kz9::kFourToken;
            Put(static_cast<uint32_t>(t.extra >> 1), bits);
        }
        Put(static_cast<uint32_t>(t.extra & 1), 1);
    }

    void Block(const TokenState& m, std::span<const TokenRecord> records, const BlockTokens& b,
               size_t end) {
        size_t r = b.first;
        const int pt = b.planeType;
        const TokenRecord& dc = records[r++];
        int ct = 0;
        if (dcZeroRun[pt] > 0) {
            ASSERT_EQ(dc.token, kz9::kZeroToken) << "a DC inside a run of zero DCs";
            --dcZeroRun[pt];
        } else {
            Code(m.huffman.dcTrees[pt], dc.token);
            if (dc.token == kz9::kZeroToken) {
                RunLength(dc.extra);
                // The current block is already paid for, so one less remains. With a run of 74,
                // the next 73 blocks of this plane type write no DC bits, but their records must
                // still be ZERO.
                dcZeroRun[pt] = dc.extra - 1;
            } else {
                ValueBits(dc);
                ct = ClassAfter(dc.token);
            }
        }
        // Checked after the DC, because the DC is coded even when the AC part lies inside a run.
        // The list still holds an EOB record for such a block; it is verified and nothing is
        // written.
        if (endOfBlockRun[pt] > 0) {
            ASSERT_LT(r, end);
            ASSERT_EQ(records[r].token, kz9::kEobToken) << "AC tokens inside a run of EOBs";
            --endOfBlockRun[pt];
            return;
        }
        int i = 1;
        while (i <= 63 && r < end) {
            const TokenRecord& t = records[r++];
            // Trees are laid out by class, then plane type, then band: band 2, plane type 1, after
            // a ONE gives 2 + 6 + 12 = 20.
            const int tree = kz9::kHuffmanBandOfScanIndex[i] + 6 * pt + 12 * ct;
            Code(m.huffman.acTrees[tree], t.token);
            if (t.token == kz9::kEobToken) {
                // Only an EOB at index 1, a block without AC tokens, can start a run across
                // blocks; a later EOB ends just its own block.
                if (i == 1) {
                    RunLength(t.extra);
                    endOfBlockRun[pt] = t.extra - 1;
                }
                return;
            }
            if (t.token == kz9::kZeroToken) {
                const int run = t.extra + 1;
                // Runs of 1 to 8 map to symbols 0 to 7. Longer ones share one symbol followed by
                // run - 9 in six bits, so 62 sends 53.
                const int symbol = run <= 8 ? run - 1 : kz9::kLongRunSymbol;
                Code(m.huffman.runTrees[i >= 6 ? 1 : 0], symbol);
                if (symbol == kz9::kLongRunSymbol) Put(static_cast<uint32_t>(run - 9), 6);
                i += run;
                ct = 0;
                continue;
            }
            ValueBits(t);
            ct = ClassAfter(t.token);
            ++i;
        }
    }

    std::vector<uint8_t> Write(const TokenState& m, std::span<const TokenRecord> records,
                               std::span<const int> planeTypes) {
        const std::vector<BlockTokens> blocks = SplitBlocks(records, planeTypes);
        for (size_t k = 0; k < blocks.size(); ++k)
            Block(m, records, blocks[k],
                  k + 1 < blocks.size() ? blocks[k + 1].first : records.size());
        // Fills the last partial byte with zero bits; with 3 bits used, 5 are added.
        if (used) Put(0, 8 - used);
        return bytes;
    }
};

// A token model with random probabilities and, sometimes, a random scan.
inline TokenState RandomTokenModel(std::mt19937& rng, bool interlaced) {
    TokenState t;
    // Drawn as int and cast, since the standard distribution does not support uint8_t. Zero is
    // left out of the range.
    std::uniform_int_distribution<int> prob(1, 255);
    for (auto& plane : t.dcProbs)
        for (auto& p : plane) p = static_cast<uint8_t>(prob(rng));
    for (auto& plane : t.acProbs)
        for (auto& cls : plane)
            for (auto& band : cls)
                for (auto& p : band) p = static_cast<uint8_t>(prob(rng));
    for (auto& set : t.runProbs)
        for (auto& p : set) p = static_cast<uint8_t>(prob(rng));
    kz9::ResetTokenModel(t, interlaced);
    if (rng() & 1) {
        // Position 0 keeps its band, so the random scan only reorders the AC positions. The order
        // has to be rebuilt after the bands change.
        for (int pos = 1; pos < 64; ++pos) t.scanBands[pos] = static_cast<uint8_t>(rng() & 15);
        kz9::RebuildScanOrder(t);
    }
    // Must follow the filling of dcProbs; BoolRecordWriter reads the derived table for every DC.
    kz9::DeriveDcContextProbs(t);
    return t;
}

}  // namespace kz9test
