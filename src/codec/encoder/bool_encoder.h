#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "encoder/bit_cost.h"

#if defined(__GNUC__) || defined(__clang__)
#define KZ9_ENCODER_INLINE inline __attribute__((always_inline))
#else
#define KZ9_ENCODER_INLINE inline
#endif

namespace kz9 {

// Binary arithmetic encoder for one partition; the exact inverse of BoolDecoder. Every
// probability is the chance, in 1/256, that the coded bool is 0.
//
// The output is delayed by three bytes: bits 0..7 of low line up with range, bits 8..23 are
// two further pending bytes, and a carry out of bit 23 is pushed into the bytes already
// written when it reaches bit 31 (at most one carry is ever outstanding).
struct BoolEncoder {
    uint32_t low = 0;
    uint32_t range = 255;   // 128..255 between calls
    uint32_t spare = 0;     // zeroed at start, never read
    int32_t count = -24;    // -24 at start; -8..-1 once the first byte is out
    uint32_t position = 0;  // bytes produced so far, including any that did not fit
    uint8_t* buffer = nullptr;
    // Bytes that may be stored at buffer. Output beyond it is dropped and `overflow` set, so
    // that a frame that does not fit is detected instead of overrunning the caller's buffer.
    uint32_t capacity = 0;
    uint32_t overflow = 0;
    uint32_t costOnly = 0;  // cost-model switch of the mode and vector writers
    uint32_t costSum = 0;   // in 1/256 bit, accumulated while costOnly is set
};

// Starts a partition at the beginning of `buffer`. costOnly and costSum are left alone.
inline void StartBoolEncoder(BoolEncoder& e, std::span<uint8_t> buffer) {
    e.low = 0;
    e.range = 255;
    e.spare = 0;
    e.count = -24;
    e.position = 0;
    e.buffer = buffer.data();
    e.capacity = buffer.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(buffer.size());
    if (e.buffer == nullptr) e.capacity = 0;
    e.overflow = 0;
}

// Adds one to the bytes already written (the rare path of EncodeBool and StopBoolEncoder).
void PropagateBoolEncoderCarry(BoolEncoder& e);

namespace bool_encoder_detail {

// Number of doublings that bring a range of 1..255 back to 128..255.
[[nodiscard]] KZ9_ENCODER_INLINE int NormShift(uint32_t range) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_clz(range) - 24;
#else
    int n = 0;
    while (range < 128) range <<= 1, ++n;
    return n;
#endif
}

KZ9_ENCODER_INLINE void PutByte(BoolEncoder& e, uint32_t byte) {
    if (e.position < e.capacity) {
        e.buffer[e.position] = static_cast<uint8_t>(byte);
    } else {
        e.overflow = 1;
    }
    ++e.position;
}

}  // namespace bool_encoder_detail

// Codes `bit` (0 or 1) with probability p (0..255) that it is 0. Bit for bit the per-shift
// normalisation of the definition, done in one step: all shifts up to the next byte boundary
// at once, the carry tested at the bit that would leave bit 31 just before the byte leaves.
KZ9_ENCODER_INLINE void EncodeBool(BoolEncoder& e, int bit, uint32_t p) {
    const uint32_t split = 1 + (((e.range - 1) * p) >> 8);
    uint32_t range = split;
    if (bit) {
        e.low += split;
        range = e.range - split;
    }
    if (range >= 128) {
        e.range = range;
        return;
    }
    int shift = bool_encoder_detail::NormShift(range);
    range <<= shift;
    e.count += shift;
    if (e.count >= 0) {
        const int offset = shift - e.count;  // shifts that complete the pending byte
        if ((e.low << (offset - 1)) & 0x80000000u) PropagateBoolEncoderCarry(e);
        bool_encoder_detail::PutByte(e, (e.low >> (24 - offset)) & 0xFFu);
        e.low = (e.low << offset) & 0xFFFFFFu;
        shift = e.count;
        e.count -= 8;
    }
    e.low <<= shift;
    e.range = range;
}

// n bits of value (n <= 32), most significant first, each with probability one half.
KZ9_ENCODER_INLINE void EncodeLiteral(BoolEncoder& e, uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) EncodeBool(e, static_cast<int>((value >> i) & 1u), 128);
}

// The cost-only twin of EncodeBool: adds the bool's cost to costSum and writes nothing.
KZ9_ENCODER_INLINE void CountBoolCost(BoolEncoder& e, int bit, uint32_t p) {
    e.costSum += static_cast<uint32_t>(CostOfBit(bit, p));
}

// The form the mode and vector writers use, so that mode decision can price them: codes the
// bool, or only counts its cost while costOnly is set.
KZ9_ENCODER_INLINE void EncodeOrCountBool(BoolEncoder& e, int bit, uint32_t p) {
    if (e.costOnly != 0) [[unlikely]] {
        CountBoolCost(e, bit, p);
        return;
    }
    EncodeBool(e, bit, p);
}

// Writes the final four bytes. Afterwards position is the partition's length in bytes;
// check `overflow` to learn whether all of them fit.
void StopBoolEncoder(BoolEncoder& e);

}  // namespace kz9
