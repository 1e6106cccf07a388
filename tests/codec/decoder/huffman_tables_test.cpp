#include "decoder/huffman_tables.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decoder/huffman_bit_reader.h"
#include "decoder/token_tables.h"

namespace kz9 {
namespace {

std::string CodeString(const HuffmanTree& tree, int symbol) {
    std::string s;
    const HuffmanCode c = tree.codes[symbol];
    for (int k = c.length - 1; k >= 0; --k) s += ((c.bits >> k) & 1) ? '1' : '0';
    return s;
}

TEST(HuffmanTablesTest, TreeConstructionTieRule) {
    struct Case {
        std::vector<uint32_t> frequencies;
        std::vector<std::string> codes;
    };
    const Case cases[] = {
        // Equal frequencies: each new node goes before its equals, so the latest symbols are
        // merged first and the shape is fixed.
        {{7, 7, 7, 7}, {"01", "00", "11", "10"}},
        // Zero counts as one.
        {{0, 1, 1, 0}, {"01", "00", "11", "10"}},
        // 3 and 2 merge first (frequency 2), then that node with symbol 3 (5) lands before 0.
        {{5, 1, 1, 3}, {"1", "001", "000", "01"}},
        {{1, 2, 4, 8, 16}, {"0000", "0001", "001", "01", "1"}},
        {{10, 10, 1}, {"0", "11", "10"}},
    };
    for (const Case& c : cases) {
        HuffmanTree tree;
        BuildHuffmanTree(c.frequencies, tree);
        for (size_t s = 0; s < c.codes.size(); ++s) {
            EXPECT_EQ(CodeString(tree, static_cast<int>(s)), c.codes[s])
                << "symbol " << s << " of case with " << c.frequencies.size() << " symbols";
        }
    }
}

TEST(HuffmanTablesTest, InternalNodesNumberedDownToTheRoot) {
    HuffmanTree tree;
    const std::vector<uint32_t> f = {5, 1, 1, 3};
    BuildHuffmanTree(f, tree);
    // First merge (symbols 2 and 1) is node 2, then node 1 (with symbol 3), the root node 0.
    EXPECT_EQ(tree.children[2][0], MakeHuffmanLeaf(2));
    EXPECT_EQ(tree.children[2][1], MakeHuffmanLeaf(1));
    EXPECT_EQ(tree.children[1][0], 2);
    EXPECT_EQ(tree.children[1][1], MakeHuffmanLeaf(3));
    EXPECT_EQ(tree.children[0][0], 1);
    EXPECT_EQ(tree.children[0][1], MakeHuffmanLeaf(0));
}

// For random trees: the codes form a complete prefix code, and every lookup entry is the walk
// of its six bits (a leaf when a code of at most six bits is a prefix of them).
TEST(HuffmanTablesTest, LookupTablesAgreeWithCodes) {
    std::mt19937 rng(11);
    for (int round = 0; round < 500; ++round) {
        const int n = round % 2 ? kTokenCount : kRunSymbolCount;
        std::vector<uint32_t> f(n);
        for (auto& x : f) x = (round % 5 == 0) ? (rng() % 3) : (rng() % 255);
        if (round % 7 == 0) f.assign(n, 1u << (rng() % 8));
        HuffmanTree tree;
        BuildHuffmanTree(f, tree);

        uint64_t kraft = 0;  // sum of 2^(16 - length)
        for (int s = 0; s < n; ++s) {
            ASSERT_GE(tree.codes[s].length, 1);
            ASSERT_LE(tree.codes[s].length, n - 1);
            kraft += uint64_t{1} << (16 - tree.codes[s].length);
        }
        ASSERT_EQ(kraft, uint64_t{1} << 16);

        for (int v = 0; v < 64; ++v) {
            const HuffmanLookupEntry e = tree.lookup[v];
            int matched = -1;
            for (int s = 0; s < n; ++s) {
                const HuffmanCode c = tree.codes[s];
                if (c.length <= 6 && (v >> (6 - c.length)) == c.bits) matched = s;
            }
            if (matched >= 0) {
                ASSERT_TRUE(IsHuffmanLeaf(e.node));
                ASSERT_EQ(HuffmanLeafSymbol(e.node), matched);
                ASSERT_EQ(e.bits, tree.codes[matched].length);
            } else {
                ASSERT_FALSE(IsHuffmanLeaf(e.node));
                ASSERT_EQ(e.bits, 6);
            }
        }
    }
}

TEST(HuffmanTablesTest, FrequenciesFromProbabilities) {
    TokenProbs flat;
    flat.fill(128);
    std::array<uint32_t, 12> f{};
    ComputeTokenFrequencies(flat, f);
    const std::array<uint32_t, 12> want = {63, 63, 15, 7, 7, 7, 7, 3, 3, 3, 3, 64};
    EXPECT_EQ(f, want);

    TokenProbs skewed = {255, 0, 10, 250, 1, 254, 0, 255, 128, 3, 200};
    ComputeTokenFrequencies(skewed, f);
    // q(255) = 0 starves everything under node 0's one branch; p1 = 0 gives EOB nothing.
    const std::array<uint32_t, 12> wantSkewed = {254, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(f, wantSkewed);

    RunProbs runs = kDefaultRunProbs[0];
    std::array<uint32_t, 9> g{};
    ComputeRunFrequencies(runs, g);
    // p0 198 p1 197 p2 196 p3 146 p4 198 p5 204 p6 169 p7 142.
    const uint32_t a = 198 * 197 >> 8, b = 57 * 198 >> 8;
    const uint32_t c = ((57 * 198 >> 8) * 204) >> 8, d = ((57 * 198 >> 8) * 51) >> 8;
    const std::array<uint32_t, 9> wantRuns = {196 * a >> 8, 59 * a >> 8,  146 * b >> 8,
                                              109 * b >> 8, 169 * c >> 8, 86 * c >> 8,
                                              142 * d >> 8, 113 * d >> 8, 57 * 57 >> 8};
    EXPECT_EQ(g, wantRuns);
}

TEST(HuffmanTablesTest, BuildHuffmanTablesNumbersTheAcTrees) {
    TokenState t;
    for (auto& plane : t.dcProbs) plane.fill(128);
    for (int pt = 0; pt < 2; ++pt) {
        for (int ct = 0; ct < 3; ++ct) {
            for (int band = 0; band < 6; ++band) {
                t.acProbs[pt][ct][band].fill(128);
                // Make each tree distinguishable: node 0 decides EOB/ZERO against values.
                t.acProbs[pt][ct][band][0] = static_cast<uint8_t>(10 + band + 6 * pt + 12 * ct);
            }
        }
    }
    BuildHuffmanTables(t);
    for (int pt = 0; pt < 2; ++pt) {
        for (int ct = 0; ct < 3; ++ct) {
            for (int band = 0; band < 6; ++band) {
                HuffmanTree expect;
                std::array<uint32_t, 12> f{};
                ComputeTokenFrequencies(t.acProbs[pt][ct][band], f);
                BuildHuffmanTree(f, expect);
                const HuffmanTree& got = t.huffman.acTrees[band + 6 * pt + 12 * ct];
                for (int s = 0; s < 12; ++s) {
                    ASSERT_EQ(got.codes[s].bits, expect.codes[s].bits);
                    ASSERT_EQ(got.codes[s].length, expect.codes[s].length);
                }
            }
        }
    }
    EXPECT_EQ(t.huffman.runTrees[0].symbolCount, 9);
    EXPECT_EQ(t.huffman.dcTrees[1].symbolCount, 12);
}

}  // namespace
}  // namespace kz9
