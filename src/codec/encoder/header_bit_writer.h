#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kz9 {

// Most-significant-bit-first writer of raw bits: the uncompressed header bytes of a frame and
// the Huffman-coded token partition. Bits gather in a 32-bit accumulator from bit 31 down and
// leave it four bytes at a time, so that nothing is stored before 32 bits are pending: the
// header's fields may be written before the partitions that follow them in the buffer, and the
// partition offset after them.
struct HeaderBitWriter {
    uint32_t bytesWritten = 0;  // bytes produced so far, including any that did not fit
    int32_t freeBits = 32;
    uint32_t accumulator = 0;
    uint8_t* buffer = nullptr;
    // Bytes that may be stored at buffer; output beyond it is dropped and `overflow` set.
    uint32_t capacity = 0;
    uint32_t overflow = 0;
};

void StartHeaderBitWriter(HeaderBitWriter& w, std::span<uint8_t> buffer);

// The low n bits of value (n <= 16; value < 2^n), most significant first.
void WriteHeaderBits(HeaderBitWriter& w, uint32_t value, int n);

// Stores the pending bits, the last byte padded with zeros; afterwards bytesWritten is the
// length.
void FlushHeaderBitWriter(HeaderBitWriter& w);

}  // namespace kz9
