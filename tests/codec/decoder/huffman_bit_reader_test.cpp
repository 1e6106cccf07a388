/*
 * Checks the Huffman bit reader against a slow model that picks single bits out of a byte vector.
 * Both read the most significant bit first and yield zeros past the end, and the reader's position
 * must equal the number of bits consumed.
 */
#include "decoder/huffman_bit_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace kz9 {
namespace {

// Bit 0 is the top bit of byte 0: in 0xA5 (1010 0101), bit 2 is 1 and bit 3 is 0.
uint32_t BitAt(const std::vector<uint8_t>& bytes, uint64_t bit) {
    const uint64_t byte = bit >> 3;
    return byte < bytes.size() ? (bytes[byte] >> (7 - (bit & 7))) & 1u : 0u;
}

// The first bit ends up highest, so six bits from the start of 0xA5 give 101001, or 0x29.
uint32_t BitsAt(const std::vector<uint8_t>& bytes, uint64_t bit, int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 1) | BitAt(bytes, bit + k);
    return v;
}

// Mixed reads, peeks and skips at every alignment against a plain bit-string model; reads run
// past the end (zeros) and the position keeps counting.
TEST(HuffmanBitReaderTest, ReadsPeeksAndSkipsMatchTheBitString) {
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(3);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> bytes(rng() % 24);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        // The heap copy has exactly the partition's size, so a memory checker can catch an
        // overread. Up to 23 bytes against 80 operations means many rounds run past the end.
        auto data = std::make_unique<uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), data.get());
        HuffmanBitReader r;
        StartHuffmanBitReader(r, data.get(), bytes.size());
        uint64_t at = 0;
        for (int op = 0; op < 80; ++op) {
            switch (rng() % 3) {
                case 0: {
                    const int n = 1 + static_cast<int>(rng() % 11);
                    ASSERT_EQ(ReadHuffmanBits(r, n), BitsAt(bytes, at, n)) << at << " " << n;
                    at += n;
                    break;
                }
                case 1:
                    ASSERT_EQ(ReadHuffmanBit(r), BitAt(bytes, at));
                    ++at;
                    break;
                default: {
                    ASSERT_EQ(PeekHuffmanBits6(r), BitsAt(bytes, at, 6)) << at;
                    // Skips 0 to 6 bits, no more than the peek before it has shown.
                    const uint32_t m = rng() % 7;
                    SkipHuffmanBits(r, m);
                    at += m;
                    break;
                }
            }
            // Compared after each operation, so a peek that moved the position is caught at once.
            ASSERT_EQ(HuffmanBitPosition(r), at);
        }
    }
}

TEST(HuffmanBitReaderTest, PeekAtTheWordBoundaryDoesNotConsume) {
    const std::vector<uint8_t> bytes = {0x00, 0x00, 0x00, 0x03, 0xA5, 0x00, 0x00, 0x00};
    HuffmanBitReader r;
    StartHuffmanBitReader(r, bytes.data(), bytes.size());
    EXPECT_EQ(ReadHuffmanBits(r, 11), 0u);
    EXPECT_EQ(ReadHuffmanBits(r, 11), 0u);
    EXPECT_EQ(ReadHuffmanBits(r, 8), 0u);
    // Two bits (11) left in the word, then 1010 from the next byte.
    EXPECT_EQ(PeekHuffmanBits6(r), 0x3Au);
    EXPECT_EQ(HuffmanBitPosition(r), 30u);
    // The first peek needed bits of the next word. The repeat must return the same six bits from
    // the same position.
    EXPECT_EQ(PeekHuffmanBits6(r), 0x3Au);
    SkipHuffmanBits(r, 5);
    EXPECT_EQ(HuffmanBitPosition(r), 35u);
    EXPECT_EQ(ReadHuffmanBits(r, 5), 0x05u);  // 0101 of 0xA5's rest is 0 0101
}

TEST(HuffmanBitReaderTest, EmptyPartitionReadsZeros) {
    HuffmanBitReader r;
    StartHuffmanBitReader(r, nullptr, 0);
    // A null pointer with size 0 is a valid start. The 100 reads of 11 bits still advance the
    // position to 1100.
    for (int k = 0; k < 100; ++k) ASSERT_EQ(ReadHuffmanBits(r, 11), 0u);
    EXPECT_EQ(PeekHuffmanBits6(r), 0u);
    EXPECT_EQ(HuffmanBitPosition(r), 1100u);
}

}  // namespace
}  // namespace kz9
