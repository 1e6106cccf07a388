/*
 * Reads bit fields from the top of a 32-bit window and loads the next four bytes when a field
 * needs more bits than remain. StartHeaderBitReader must run first, since it loads the first word.
 */
#include "decoder/header_bit_reader.h"

#include <cassert>
#include <cstdint>

namespace kz9 {

namespace {

uint32_t LoadWord(const HeaderBitReader& reader, uint32_t at) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t index = at + i;
        word = (word << 8) | (index < reader.size ? reader.buffer[index] : 0u);
    }
    return word;
}

}  // namespace

void StartHeaderBitReader(HeaderBitReader& reader, const uint8_t* buffer, size_t size) {
    reader.buffer = buffer;
    reader.size =
        buffer == nullptr ? 0 : (size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size));
    reader.word = LoadWord(reader, 0);
    reader.bitsLeft = 32;
    reader.position = 4;
}

uint32_t ReadHeaderBits(HeaderBitReader& reader, int n) {
    assert(n >= 1 && n <= 16);
    if (reader.bitsLeft >= n) {
        const uint32_t result = reader.word >> (32 - n);
        reader.word = n == 32 ? 0 : reader.word << n;
        reader.bitsLeft -= n;
        return result;
    }
    // The field straddles two words: with 4 bits left and n = 6, the last 4 bits move up by 2 and
    // join the top 2 of the next word.
    const int high = reader.bitsLeft;
    const int low = n - high;
    // An empty window is handled apart because shifting a 32-bit value by 32 is undefined.
    const uint32_t highPart = high == 0 ? 0 : reader.word >> (32 - high);
    reader.word = LoadWord(reader, reader.position);
    reader.position += 4;
    reader.bitsLeft = 32;
    const uint32_t lowPart = reader.word >> (32 - low);
    reader.word <<= low;
    reader.bitsLeft -= low;
    return (highPart << low) | lowPart;
}

}  // namespace kz9
