/*
 * Turns binary token and run probabilities into Huffman trees. BuildHuffmanTables drives it: for
 * each probability set the branch probabilities along a symbol's path are multiplied into an
 * integer frequency, then BuildHuffmanTree merges the frequencies into a tree. Codes come from
 * walking the finished tree, and the fast table from the codes, so those steps cannot be swapped.
 * All arithmetic truncates, so even its grouping can affect the resulting codes.
 */
#include "decoder/huffman_tables.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "decoder/token_tables.h"

namespace kz9 {
namespace {

// Complements to 255 while Mul divides by 256, so products come out slightly low: with p0 = p1 =
// 128, Mul(p0, p1) is 64 but Mul(Q(p1), p0) is 63. An argument above 255 would wrap.
constexpr uint32_t Q(uint32_t p) {
    return 255 - p;
}
constexpr uint32_t Mul(uint32_t a, uint32_t b) {
    return (a * b) >> 8;
}

// Assigns each leaf its code by walking the tree; depth is at most symbolCount - 1 <= 11.
void AssignCodes(HuffmanTree& tree, HuffmanNode node, uint16_t bits, uint8_t length) {
    if (IsHuffmanLeaf(node)) {
        tree.codes[HuffmanLeafSymbol(node)] = {bits, length};
        return;
    }
    for (int bit = 0; bit < 2; ++bit) {
        // The new bit enters at the low end, so the first branch ends up most significant:
        // branches 1, 0, 1 give code 101 with length 3.
        AssignCodes(tree, tree.children[node][bit], static_cast<uint16_t>((bits << 1) | bit),
                    static_cast<uint8_t>(length + 1));
    }
}

}  // namespace

void ComputeTokenFrequencies(const TokenProbs& probs, std::span<uint32_t, kHuffmanMaxSymbols> f) {
    const uint32_t p0 = probs[0], p1 = probs[1], p2 = probs[2], p3 = probs[3], p4 = probs[4],
                   p5 = probs[5], p6 = probs[6], p7 = probs[7], p8 = probs[8], p9 = probs[9],
                   p10 = probs[10];
    f[kEobToken] = Mul(p0, p1);
    f[kZeroToken] = Mul(Q(p1), p0);
    // From here each intermediate is the truncated weight of a subtree, reused by all the symbols
    // below it.
    const uint32_t a = Q(p0);
    f[kOneToken] = Mul(p2, a);
    const uint32_t b = Mul(Q(p2), a);
    const uint32_t c = Mul(p3, b);
    f[kTwoToken] = Mul(p4, c);
    const uint32_t d = Mul(Q(p4), c);
    f[kThreeToken] = Mul(p5, d);
    f[kFourToken] = Mul(Q(p5), d);
    const uint32_t e = Mul(Q(p3), b);
    const uint32_t ff = Mul(p6, e);
    f[kCat1Token] = Mul(p7, ff);
    f[kCat2Token] = Mul(Q(p7), ff);
    const uint32_t g = Mul(Q(p6), e);
    const uint32_t h = Mul(p8, g);
    f[kCat3Token] = Mul(p9, h);
    f[kCat4Token] = Mul(Q(p9), h);
    const uint32_t i = Mul(Q(p8), g);
    f[kCat5Token] = Mul(p10, i);
    f[kCat6Token] = Mul(Q(p10), i);
}

void ComputeRunFrequencies(const RunProbs& probs, std::span<uint32_t, 9> f) {
    const uint32_t p0 = probs[0], p1 = probs[1], p2 = probs[2], p3 = probs[3], p4 = probs[4],
                   p5 = probs[5], p6 = probs[6], p7 = probs[7];
    const uint32_t a = Mul(p0, p1);
    f[0] = Mul(p2, a);
    f[1] = Mul(Q(p2), a);
    const uint32_t b = Mul(Q(p1), p0);
    f[2] = Mul(p3, b);
    f[3] = Mul(Q(p3), b);
    // The grouping matters because each Mul truncates: Mul(Mul(3, 100), 255) is 0, while Mul(3,
    // Mul(100, 255)) is 1.
    const uint32_t c = Mul(Mul(Q(p0), p4), p5);
    f[4] = Mul(p6, c);
    f[5] = Mul(Q(p6), c);
    const uint32_t d = Mul(Mul(Q(p0), p4), Q(p5));
    f[6] = Mul(p7, d);
    f[7] = Mul(Q(p7), d);
    f[8] = Mul(Q(p0), Q(p4));
}

void BuildHuffmanTree(std::span<const uint32_t> frequencies, HuffmanTree& tree) {
    const int n = static_cast<int>(frequencies.size());
    assert(n >= 2 && n <= kHuffmanMaxSymbols);

    struct Entry {
        uint32_t frequency;
        HuffmanNode node;
    };
    std::array<Entry, kHuffmanMaxSymbols> list{};
    int length = 0;
    // Sorted insertion before the first entry whose frequency is >= the new one.
    auto insert = [&](Entry e) {
        int at = 0;
        while (at < length && list[at].frequency < e.frequency) ++at;
        for (int k = length; k > at; --k) list[k] = list[k - 1];
        list[at] = e;
        ++length;
    };

    // Clearing first matters for the fast table: entries that no short code covers must read 0,
    // not a value left from the previous build.
    tree = HuffmanTree{};
    tree.symbolCount = static_cast<uint8_t>(n);
    for (int s = 0; s < n; ++s) {
        // A frequency of 0, which Q(255) yields, counts as 1 and so ties with a true 1; among ties
        // the later symbol goes in front.
        insert({frequencies[s] == 0 ? 1u : frequencies[s], MakeHuffmanLeaf(s)});
    }
    // n leaves need n - 1 merges, numbered n - 2 down to 0, so the last merge lands on index 0,
    // the root.
    int nextInternal = n - 2;
    while (length >= 2) {
        const Entry a = list[0];
        const Entry b = list[1];
        for (int k = 2; k < length; ++k) list[k - 2] = list[k];
        length -= 2;
        const auto node = static_cast<HuffmanNode>(nextInternal--);
        // The lower of the two smallest entries becomes the 0 branch.
        tree.children[node] = {a.node, b.node};
        insert({a.frequency + b.frequency, node});
    }

    AssignCodes(tree, 0, 0, 0);

    for (int v = 0; v < kHuffmanLookupSize; ++v) {
        HuffmanNode node = 0;
        uint8_t bits = 0;
        // Stops early at a leaf, so a 2-bit code fills 16 entries that all say 2 bits.
        while (!IsHuffmanLeaf(node) && bits < kHuffmanLookupBits) {
            node = tree.children[node][(v >> (kHuffmanLookupBits - 1 - bits)) & 1];
            ++bits;
        }
        tree.lookup[v] = {bits, node};
    }

    for (int s = 0; s < n; ++s) {
        const HuffmanCode c = tree.codes[s];
        if (c.length > kHuffmanFastBits) continue;
        const int shift = kHuffmanFastBits - c.length;
        // Every byte starting with the code gets its entry: code 101 of length 3 covers 160 to
        // 191.
        const auto first = tree.fast.begin() + (c.bits << shift);
        std::fill(first, first + (1 << shift), MakeHuffmanFastEntry(s, c.length));
    }
}

void BuildHuffmanTables(TokenState& tokens) {
    std::array<uint32_t, kHuffmanMaxSymbols> f{};
    for (int pt = 0; pt < kPlaneTypeCount; ++pt) {
        ComputeTokenFrequencies(tokens.dcProbs[pt], f);
        BuildHuffmanTree(f, tokens.huffman.dcTrees[pt]);
    }
    for (int ct = 0; ct < kPreviousClassCount; ++ct) {
        for (int pt = 0; pt < kPlaneTypeCount; ++pt) {
            for (int band = 0; band < kAcBandCount; ++band) {
                ComputeTokenFrequencies(tokens.acProbs[pt][ct][band], f);
                // Band 3, plane type 1, previous class 2 lands on tree 3 + 6 + 24 = 33.
                BuildHuffmanTree(f, tokens.huffman.acTrees[band + 6 * pt + 12 * ct]);
            }
        }
    }
    std::array<uint32_t, kRunSymbolCount> r{};
    for (int set = 0; set < kRunSetCount; ++set) {
        ComputeRunFrequencies(tokens.runProbs[set], r);
        BuildHuffmanTree(r, tokens.huffman.runTrees[set]);
    }
}

}  // namespace kz9
