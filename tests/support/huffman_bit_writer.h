#pragma once

// The Huffman token partition's bits, most significant first, as the tests' token writers put
// them: raw values, tree codes and the run lengths of DC ZERO and EOB runs.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decoder/huffman_tree.h"

namespace kz9test {

struct HuffmanBitWriter {
    std::vector<uint8_t> bytes;
    uint32_t acc = 0;
    int used = 0;

    void Put(uint32_t value, int n) {
        for (int k = n - 1; k >= 0; --k) {
            acc = (acc << 1) | ((value >> k) & 1u);
            if (++used == 8) {
                bytes.push_back(static_cast<uint8_t>(acc));
                acc = 0;
                used = 0;
            }
        }
    }
    void Code(const kz9::HuffmanTree& tree, int symbol) {
        Put(tree.codes[symbol].bits, tree.codes[symbol].length);
    }
    // A run of 1..74 blocks.
    void RunLength(int r) {
        ASSERT_GE(r, 1);
        ASSERT_LE(r, 74);
        if (r <= 2) {
            Put(static_cast<uint32_t>(r - 1), 2);
        } else if (r <= 6) {
            Put(2, 2);
            Put(static_cast<uint32_t>(r - 3), 2);
        } else if (r <= 10) {
            Put(3, 2);
            Put(0, 1);
            Put(static_cast<uint32_t>(r - 7), 2);
        } else {
            Put(3, 2);
            Put(1, 1);
            Put(static_cast<uint32_t>(r - 11), 6);
        }
    }
    std::vector<uint8_t> Finish() {
        if (used) Put(0, 8 - used);
        return bytes;
    }
};

}  // namespace kz9test
