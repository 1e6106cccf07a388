#pragma once

#include <cstddef>
#include <cstdint>

namespace kz9 {

// Most-significant-first reader of the Huffman-coded token partition. The unread bits of word
// are its low `count` bits. Bytes at and beyond `size` read as zero while `next` keeps
// counting, so a truncated partition decodes deterministically and its overrun stays visible.
struct HuffmanBitReader {
    uint32_t count = 0;
    uint32_t word = 0;
    uint32_t next = 0;  // index of the next byte to load
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

inline void StartHuffmanBitReader(HuffmanBitReader& r, const uint8_t* data, size_t size) {
    r.count = 0;
    r.word = 0;
    r.next = 0;
    r.data = data;
    r.size = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

inline uint32_t HuffmanByteAt(const HuffmanBitReader& r, uint32_t index) {
    return index < r.size ? r.data[index] : 0u;
}

inline void LoadHuffmanWord(HuffmanBitReader& r) {
    const uint32_t n = r.next;
    if (n <= r.size && r.size - n >= 4) {
        r.word = (uint32_t{r.data[n]} << 24) | (uint32_t{r.data[n + 1]} << 16) |
                 (uint32_t{r.data[n + 2]} << 8) | uint32_t{r.data[n + 3]};
    } else {
        r.word = (HuffmanByteAt(r, n) << 24) | (HuffmanByteAt(r, n + 1) << 16) |
                 (HuffmanByteAt(r, n + 2) << 8) | HuffmanByteAt(r, n + 3);
    }
    r.next = n + 4;
}

// n raw bits, 1 <= n <= 11.
inline uint32_t ReadHuffmanBits(HuffmanBitReader& r, uint32_t n) {
    if (r.count >= n) {
        r.count -= n;
        return (r.word >> r.count) & ((1u << n) - 1u);
    }
    const uint32_t lowBits = n - r.count;
    const uint32_t high = r.word & ((1u << r.count) - 1u);
    LoadHuffmanWord(r);
    r.count = 32 - lowBits;
    return (high << lowBits) | (r.word >> r.count);
}

inline uint32_t ReadHuffmanBit(HuffmanBitReader& r) {
    if (r.count == 0) {
        LoadHuffmanWord(r);
        r.count = 32;
    }
    --r.count;
    return (r.word >> r.count) & 1u;
}

inline uint32_t PeekHuffmanBits6(const HuffmanBitReader& r) {
    if (r.count >= 6) return (r.word >> (r.count - 6)) & 63u;
    const uint32_t unread = r.word & ((1u << r.count) - 1u);
    return ((unread << (6 - r.count)) | (HuffmanByteAt(r, r.next) >> (2 + r.count))) & 63u;
}

// Consumes m <= 6 bits after a peek.
inline void SkipHuffmanBits(HuffmanBitReader& r, uint32_t m) {
    if (r.count >= m) {
        r.count -= m;
        return;
    }
    const uint32_t borrowed = m - r.count;
    LoadHuffmanWord(r);
    r.count = 32 - borrowed;
}

}  // namespace kz9
