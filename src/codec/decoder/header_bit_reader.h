#pragma once

#include <cstddef>
#include <cstdint>

namespace kz9 {

// Most-significant-bit-first reader of the raw header bytes. Bytes beyond `size` read as 0.
struct HeaderBitReader {
    uint32_t word = 0;
    int32_t bitsLeft = 0;
    uint32_t position = 0;
    const uint8_t* buffer = nullptr;
    uint32_t size = 0;
};

void StartHeaderBitReader(HeaderBitReader& reader, const uint8_t* buffer, size_t size);

// n: 1..16.
[[nodiscard]] uint32_t ReadHeaderBits(HeaderBitReader& reader, int n);

}  // namespace kz9
