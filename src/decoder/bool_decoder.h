#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__) || defined(__clang__)
#define KZ9_FORCE_INLINE inline __attribute__((always_inline))
#else
#define KZ9_FORCE_INLINE inline
#endif

namespace kz9 {

// Binary arithmetic decoder over one partition. Every probability is the chance, in 1/256,
// that the decoded bool is 0.
//
// The coded syntax has no end-of-data marker, so the decoder keeps consuming bytes as the
// syntax demands. To stay inside the caller's buffer, bytes at or beyond `size` read as zero,
// while `position` keeps counting every byte consumed (including the first four): comparing
// it with the frame size afterwards reveals a partition that was read past its end.
struct BoolDecoder {
    uint32_t spare = 0;     // zeroed at start, never read
    uint32_t range = 0;     // 128..256 between calls (255 right after the start)
    uint32_t value = 0;     // top 8 bits are compared against range, low 24 are look-ahead
    int32_t count = 0;      // shifts left before the next byte enters the low 8 bits
    uint32_t position = 0;  // index of the next byte to load
    const uint8_t* buffer = nullptr;
    uint32_t size = 0;  // bytes readable from buffer; later reads see 0
};

namespace bool_decoder_detail {
[[nodiscard]] KZ9_FORCE_INLINE uint32_t ByteAt(const BoolDecoder& d, uint32_t index) {
    return index < d.size ? d.buffer[index] : 0u;
}

// Doublings that bring a range of 1..256 into 128..256.
[[nodiscard]] KZ9_FORCE_INLINE int NormShift(uint32_t range) {
#if defined(__GNUC__) || defined(__clang__)
    return range >= 128 ? 0 : __builtin_clz(range) - 24;
#else
    int n = 0;
    for (; range < 128; range <<= 1) ++n;
    return n;
#endif
}
}  // namespace bool_decoder_detail

// Starts decoding at buffer, of which `size` bytes may be read (0 is allowed: all zeros).
KZ9_FORCE_INLINE void StartBoolDecoder(BoolDecoder& d, const uint8_t* buffer, size_t size) {
    d.spare = 0;
    d.range = 255;
    d.count = 8;
    d.buffer = buffer;
    d.size = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    if (buffer == nullptr) d.size = 0;
    using bool_decoder_detail::ByteAt;
    d.value = (ByteAt(d, 0) << 24) | (ByteAt(d, 1) << 16) | (ByteAt(d, 2) << 8) | ByteAt(d, 3);
    d.position = 4;
}

// p: 0..255, probability in 1/256 that the result is 0.
[[nodiscard]] KZ9_FORCE_INLINE int DecodeBool(BoolDecoder& d, uint32_t p) {
    const uint32_t split = 1 + (((d.range - 1) * p) >> 8);
    const uint32_t bigsplit = split << 24;
    int bit;
    if (d.value >= bigsplit) {
        bit = 1;
        d.value -= bigsplit;
        d.range -= split;
    } else {
        bit = 0;
        d.range = split;
    }
    // All doublings at once, loading the next byte at the point where the one-bit-at-a-time
    // loop would: at most one byte per call, since a range of 1 needs only seven doublings.
    const int shift = bool_decoder_detail::NormShift(d.range);
    if (shift != 0) {
        d.range <<= shift;
        if (shift < d.count) {
            d.value <<= shift;
            d.count -= shift;
        } else {
            const int rest = shift - d.count;
            d.value <<= d.count;
            d.value |= bool_decoder_detail::ByteAt(d, d.position);
            ++d.position;
            d.value <<= rest;
            d.count = 8 - rest;
        }
    }
    return bit;
}

// Half-probability bool: always renormalises by exactly one bit, so from range 255 or 256 its
// state differs from DecodeBool(d, 128) (a 0 from 255 leaves range 256).
[[nodiscard]] KZ9_FORCE_INLINE int DecodeBoolHalf(BoolDecoder& d) {
    const uint32_t split = (d.range + 1) >> 1;
    const uint32_t bigsplit = split << 24;
    int bit;
    if (d.value >= bigsplit) {
        bit = 1;
        d.range = (d.range - split) << 1;
        d.value = (d.value - bigsplit) << 1;
    } else {
        bit = 0;
        d.range = split << 1;
        d.value <<= 1;
    }
    if (--d.count == 0) {
        d.value |= bool_decoder_detail::ByteAt(d, d.position);
        ++d.position;
        d.count = 8;
    }
    return bit;
}

// n-bit unsigned literal (n <= 8 in this syntax, at most 32), most significant bit first.
[[nodiscard]] KZ9_FORCE_INLINE uint32_t DecodeLiteral(BoolDecoder& d, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v |= static_cast<uint32_t>(DecodeBoolHalf(d)) << i;
    return v;
}

}  // namespace kz9
