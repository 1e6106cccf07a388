#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kz9 {

// Most-significant-first reader of the Huffman-coded token partition, through a 64-bit
// window refilled several bytes at a time. The next unread bit is the window's top bit; of
// the bits below the top `count` there may be some that are already the following bits of the
// partition, never anything else. Bytes at and beyond `size` read as zero while `next` keeps
// counting, so a truncated partition decodes deterministically and its overrun stays visible
// (HuffmanBitPosition beyond 8 * size).
struct HuffmanBitReader {
    uint64_t window = 0;
    uint32_t count = 0;  // unread bits held in window, 0..63
    uint32_t next = 0;   // index of the next byte to enter window
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t wholeLoadEnd = 0;  // next < wholeLoadEnd: eight bytes from next lie inside data
};

// A refill leaves at least this many unread bits in the window.
inline constexpr uint32_t kHuffmanRefillBits = 56;

inline void StartHuffmanBitReader(HuffmanBitReader& r, const uint8_t* data, size_t size) {
    r.window = 0;
    r.count = 0;
    r.next = 0;
    r.data = data;
    r.size = data == nullptr ? 0 : size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    r.wholeLoadEnd = r.size >= 8 ? r.size - 7 : 0;
}

// Bits consumed since the start of the partition.
inline uint64_t HuffmanBitPosition(const HuffmanBitReader& r) {
    return 8 * uint64_t{r.next} - r.count;
}

namespace huffman_reader_detail {

inline uint64_t LoadBigEndian64(const uint8_t* b) {
#if defined(__GNUC__) || defined(__clang__)
    uint64_t v;
    std::memcpy(&v, b, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
#else
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | b[k];
    return v;
#endif
}

// Near or past the end of the data: byte by byte, zeros beyond it.
[[gnu::noinline]] inline void RefillHuffmanWindowSlow(HuffmanBitReader& r) {
    while (r.count < kHuffmanRefillBits) {
        const uint64_t byte = r.next < r.size ? r.data[r.next] : 0u;
        r.window |= byte << (56 - r.count);
        ++r.next;
        r.count += 8;
    }
}

}  // namespace huffman_reader_detail

// Tops the window up to 56..63 unread bits.
inline void RefillHuffmanWindow(HuffmanBitReader& r) {
    if (r.next < r.wholeLoadEnd) [[likely]] {
        // Whole bytes that fit; the bits of a part byte beyond them are the partition's own.
        r.window |= huffman_reader_detail::LoadBigEndian64(r.data + r.next) >> r.count;
        r.next += (63 - r.count) >> 3;
        r.count |= 56;
        return;
    }
    // Through a copy, so that the address of the caller's reader never escapes and its fields
    // can stay in registers.
    HuffmanBitReader copy = r;
    huffman_reader_detail::RefillHuffmanWindowSlow(copy);
    r = copy;
}

// The next n bits without consuming them, 1 <= n <= count.
inline uint32_t PeekHuffmanWindow(const HuffmanBitReader& r, uint32_t n) {
    assert(n >= 1 && n <= r.count);
    return static_cast<uint32_t>(r.window >> (64 - n));
}

// Consumes n bits, n <= count.
inline void ConsumeHuffmanBits(HuffmanBitReader& r, uint32_t n) {
    assert(n <= r.count && n < 64);
    r.window <<= n;
    r.count -= n;
}

// n raw bits, 1 <= n <= 11.
inline uint32_t ReadHuffmanBits(HuffmanBitReader& r, uint32_t n) {
    if (r.count < n) RefillHuffmanWindow(r);
    const uint32_t v = PeekHuffmanWindow(r, n);
    ConsumeHuffmanBits(r, n);
    return v;
}

inline uint32_t ReadHuffmanBit(HuffmanBitReader& r) {
    return ReadHuffmanBits(r, 1);
}

inline uint32_t PeekHuffmanBits6(HuffmanBitReader& r) {
    if (r.count < 6) RefillHuffmanWindow(r);
    return PeekHuffmanWindow(r, 6);
}

// Consumes m <= 6 bits after a peek.
inline void SkipHuffmanBits(HuffmanBitReader& r, uint32_t m) {
    if (r.count < m) RefillHuffmanWindow(r);
    ConsumeHuffmanBits(r, m);
}

}  // namespace kz9
