#pragma once

#include <array>
#include <cstdint>

namespace kz9 {

inline constexpr int kHuffmanMaxSymbols = 12;  // the token alphabet; run trees use 9
inline constexpr int kHuffmanLookupBits = 6;
inline constexpr int kHuffmanLookupSize = 1 << kHuffmanLookupBits;
inline constexpr int kHuffmanFastBits = 8;
inline constexpr int kHuffmanFastSize = 1 << kHuffmanFastBits;

// A node reference inside a HuffmanTree: 0..symbolCount-2 is an internal node (0 the root),
// a negative value is the leaf of symbol ~value.
using HuffmanNode = int8_t;

constexpr bool IsHuffmanLeaf(HuffmanNode node) {
    return node < 0;
}
constexpr int HuffmanLeafSymbol(HuffmanNode node) {
    return ~node;
}
constexpr HuffmanNode MakeHuffmanLeaf(int symbol) {
    return static_cast<HuffmanNode>(~symbol);
}

// One lookup entry per 6-bit value: how many of its bits (most significant first) the walk
// from the root used, and the node it reached (a leaf, or an internal node after 6 bits).
struct HuffmanLookupEntry {
    uint8_t bits = 0;
    HuffmanNode node = 0;
};

// One byte per 8-bit value whose leading bits are a code of at most eight bits:
// (code length << 4) | symbol. 0 (no code that short, or a tree never built) sends the reader
// to the walk through `lookup` and `children`.
using HuffmanFastEntry = uint8_t;

constexpr HuffmanFastEntry MakeHuffmanFastEntry(int symbol, int length) {
    return static_cast<HuffmanFastEntry>((length << 4) | symbol);
}
constexpr int HuffmanFastSymbol(HuffmanFastEntry e) {
    return e & 15;
}
constexpr int HuffmanFastLength(HuffmanFastEntry e) {
    return e >> 4;
}

// The encoder's view of a symbol: its code, right-aligned, and the code length in bits.
struct HuffmanCode {
    uint16_t bits = 0;
    uint8_t length = 0;
};

struct HuffmanTree {
    std::array<HuffmanFastEntry, kHuffmanFastSize> fast{};
    uint8_t symbolCount = 0;
    std::array<std::array<HuffmanNode, 2>, kHuffmanMaxSymbols - 1> children{};  // [node][bit]
    std::array<HuffmanLookupEntry, kHuffmanLookupSize> lookup{};
    std::array<HuffmanCode, kHuffmanMaxSymbols> codes{};
};

inline constexpr int kHuffmanDcTrees = 2;   // [plane type]
inline constexpr int kHuffmanAcTrees = 36;  // band + 6 * plane type + 12 * previous class
inline constexpr int kHuffmanRunTrees = 2;  // [run set]

// All trees of one Huffman-coded frame.
struct HuffmanTables {
    std::array<HuffmanTree, kHuffmanDcTrees> dcTrees{};
    std::array<HuffmanTree, kHuffmanAcTrees> acTrees{};
    std::array<HuffmanTree, kHuffmanRunTrees> runTrees{};
};

}  // namespace kz9
