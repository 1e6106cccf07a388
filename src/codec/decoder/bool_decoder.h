#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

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

// Register form of a BoolDecoder for the hot loops. The coded bits sit at the top of a window
// of machine-word width that is refilled several bytes at a time, so a decision costs a
// multiply, a compare and one shift, and the byte-boundary test runs once per several bools
// instead of after every shift.
//
// It gives exactly the bits of DecodeBool and DecodeBoolHalf, and StoreBoolWindow gives back
// exactly their BoolDecoder state: a decision reads only the top 8 bits of the value (the low
// 24 bits of bigsplit are 0), so the look-ahead bits below never change a result; the one-byte
// form's value is the window's top 32 bits with its not-yet-loaded low bits cleared, and its
// position and count follow from the number of bits consumed. Bytes at or beyond `size` read
// as zero, as in BoolDecoder.
template <class Word>
struct BasicBoolWindow {
    static_assert(sizeof(Word) == 4 || sizeof(Word) == 8);
    static constexpr int kBits = 8 * static_cast<int>(sizeof(Word));

    Word value = 0;    // `bits` coded bits at the top, zeros below
    int32_t bits = 0;  // 8..kBits between calls
    uint32_t range = 0;
    uint32_t next = 0;  // index of the next byte to enter the window
    const uint8_t* buffer = nullptr;
    uint32_t size = 0;
};

// 64 bits where the registers have them; 32 on 32-bit targets, where a wider window would
// take register pairs.
using BoolWindow = BasicBoolWindow<std::conditional_t<sizeof(void*) >= 8, uint64_t, uint32_t>>;

namespace bool_decoder_detail {
// Doublings that bring a range of 1..255 into 128..255: 7 minus the index of its highest set
// bit (written so that the compiler needs no zero case and no extra subtraction).
[[nodiscard]] KZ9_FORCE_INLINE int WindowShift(uint32_t range) {
#if defined(__GNUC__) || defined(__clang__)
    return 7 - (31 ^ __builtin_clz(range));
#else
    return std::countl_zero(range) - 24;
#endif
}

template <class Word>
[[nodiscard]] KZ9_FORCE_INLINE Word LoadBigEndian(const uint8_t* b) {
    if constexpr (sizeof(Word) == 8) {
        return (uint64_t{b[0]} << 56) | (uint64_t{b[1]} << 48) | (uint64_t{b[2]} << 40) |
               (uint64_t{b[3]} << 32) | (uint64_t{b[4]} << 24) | (uint64_t{b[5]} << 16) |
               (uint64_t{b[6]} << 8) | uint64_t{b[7]};
    } else {
        return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) |
               uint32_t{b[3]};
    }
}

// Tops the window up with whole bytes (call with bits <= kBits - 8, so that one fits).
template <class Word>
KZ9_FORCE_INLINE void FillWindow(BasicBoolWindow<Word>& w) {
    constexpr int kBits = BasicBoolWindow<Word>::kBits;
    const int room = (kBits - w.bits) >> 3;
    if (w.next <= w.size && w.size - w.next >= sizeof(Word)) {
        const Word word = LoadBigEndian<Word>(w.buffer + w.next);
        w.value |= (word >> (kBits - 8 * room)) << (kBits - w.bits - 8 * room);
        w.next += static_cast<uint32_t>(room);
        w.bits += 8 * room;
        return;
    }
    // Near or past the end of the data: byte by byte, zeros beyond it.
    for (int k = 0; k < room; ++k) {
        const uint32_t byte = w.next < w.size ? w.buffer[w.next] : 0u;
        w.value |= static_cast<Word>(byte) << (kBits - 8 - w.bits);
        ++w.next;
        w.bits += 8;
    }
}
}  // namespace bool_decoder_detail

template <class Window = BoolWindow>
[[nodiscard]] KZ9_FORCE_INLINE Window LoadBoolWindow(const BoolDecoder& d) {
    Window w;
    // The one-byte form holds 24 + count coded bits; position is the next byte to load.
    w.value = static_cast<decltype(w.value)>(d.value) << (Window::kBits - 32);
    w.bits = 24 + d.count;
    w.range = d.range;
    w.next = d.position;
    w.buffer = d.buffer;
    w.size = d.buffer == nullptr ? 0 : d.size;
    if (w.bits <= Window::kBits - 8) bool_decoder_detail::FillWindow(w);
    return w;
}

template <class Word>
KZ9_FORCE_INLINE void StoreBoolWindow(BasicBoolWindow<Word>& w, BoolDecoder& d) {
    constexpr int kBits = BasicBoolWindow<Word>::kBits;
    // Full, the window holds at least the one-byte form's 25..32 coded bits.
    if (w.bits <= kBits - 8) bool_decoder_detail::FillWindow(w);
    // Bits consumed since the start of the partition, and from them the one-byte form.
    const uint64_t consumed = 8 * uint64_t{w.next} - static_cast<uint64_t>(w.bits);
    const int count = 8 - static_cast<int>((consumed + 24) & 7);
    d.range = w.range;
    d.count = count;
    d.position = static_cast<uint32_t>((consumed + 24) / 8 + 1);
    d.value = static_cast<uint32_t>(w.value >> (kBits - 32)) & ~((1u << (8 - count)) - 1u);
}

template <class Word>
[[nodiscard]] KZ9_FORCE_INLINE int DecodeBool(BasicBoolWindow<Word>& w, uint32_t p) {
    constexpr int kBits = BasicBoolWindow<Word>::kBits;
    const uint32_t split = 1 + (((w.range - 1) * p) >> 8);
    int bit;
    // The same comparison as value >= split << (kBits - 8), without the shift on the range's
    // path.
    if (static_cast<uint32_t>(w.value >> (kBits - 8)) >= split) {
        bit = 1;
        w.value -= static_cast<Word>(split) << (kBits - 8);
        w.range -= split;
    } else {
        bit = 0;
        w.range = split;
    }
    // range is 1..255 here: 0..7 doublings bring it back into 128..255.
    const int shift = bool_decoder_detail::WindowShift(w.range);
    w.range <<= shift;
    w.value <<= shift;
    w.bits -= shift;
    if (w.bits < 8) [[unlikely]]
        bool_decoder_detail::FillWindow(w);
    return bit;
}

template <class Word>
[[nodiscard]] KZ9_FORCE_INLINE int DecodeBoolHalf(BasicBoolWindow<Word>& w) {
    constexpr int kBits = BasicBoolWindow<Word>::kBits;
    const uint32_t split = (w.range + 1) >> 1;
    const Word bigsplit = static_cast<Word>(split) << (kBits - 8);
    int bit;
    if (w.value >= bigsplit) {
        bit = 1;
        w.range = (w.range - split) << 1;
        w.value = (w.value - bigsplit) << 1;
    } else {
        bit = 0;
        w.range = split << 1;
        w.value <<= 1;
    }
    if (--w.bits < 8) [[unlikely]]
        bool_decoder_detail::FillWindow(w);
    return bit;
}

// n-bit unsigned literal (n <= 8 in this syntax, at most 32), most significant bit first.
template <class Decoder>
[[nodiscard]] KZ9_FORCE_INLINE uint32_t DecodeLiteral(Decoder& d, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v |= static_cast<uint32_t>(DecodeBoolHalf(d)) << i;
    return v;
}

}  // namespace kz9
