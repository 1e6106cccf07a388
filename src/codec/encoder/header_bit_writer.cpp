/*
 * Packs bit fields into bytes through a 32-bit accumulator, between a start that binds the buffer
 * and a flush that stores what is left.
 */
#include "encoder/header_bit_writer.h"

#include <cassert>

namespace kz9 {
namespace {

void PutByte(HeaderBitWriter& w, uint32_t byte) {
    if (w.bytesWritten < w.capacity) {
        w.buffer[w.bytesWritten] = static_cast<uint8_t>(byte);
    } else {
        w.overflow = 1;
    }
    ++w.bytesWritten;
}

}  // namespace

void StartHeaderBitWriter(HeaderBitWriter& w, std::span<uint8_t> buffer) {
    w.bytesWritten = 0;
    w.freeBits = 32;
    w.accumulator = 0;
    w.buffer = buffer.data();
    w.capacity = buffer.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(buffer.size());
    if (w.buffer == nullptr) w.capacity = 0;
    w.overflow = 0;
}

void WriteHeaderBits(HeaderBitWriter& w, uint32_t value, int n) {
    assert(n >= 0 && n <= 16 && (value >> n) == 0);
    value &= (1u << n) - 1u;
    w.freeBits -= n;
    if (w.freeBits < 0) {
        // Fills the word with the value's top bits. With 4 bits free, a 6-bit 101101 puts 1011
        // here and leaves 01 for the next word.
        w.accumulator |= value >> -w.freeBits;
        PutByte(w, w.accumulator >> 24);
        PutByte(w, (w.accumulator >> 16) & 0xFFu);
        PutByte(w, (w.accumulator >> 8) & 0xFFu);
        PutByte(w, w.accumulator & 0xFFu);
        w.accumulator = 0;
        w.freeBits += 32;
    }
    // freeBits is 0..31 here; value's bits above it went out with the word just stored.
    if (w.freeBits < 32) w.accumulator |= value << w.freeBits;
}

void FlushHeaderBitWriter(HeaderBitWriter& w) {
    while (w.freeBits < 32) {
        PutByte(w, w.accumulator >> 24);
        w.accumulator <<= 8;
        w.freeBits += 8;
    }
    w.freeBits = 32;
    w.accumulator = 0;
}

}  // namespace kz9
