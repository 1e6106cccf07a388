/*
 * Saves the encoder's rate-control state as a fixed-size byte record and restores it. Saving
 * gathers values from the history, drop, key-frame and rate parts of the instance into a plain
 * struct, then writes each field at its own offset. Restoring reads the struct back, clamps every
 * field to its permitted range and only then stores it in the instance. The byte form has the
 * lowest byte first on any host, so both directions must use the same offsets and widths.
 */
#include "encoder/encoder_state.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kz9 {

namespace {

// Shifting instead of copying memory fixes the byte order: 0x01020304 is written as 04 03 02 01.
void Put32(std::span<uint8_t, EncoderStateRecord::kSize> out, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put64(std::span<uint8_t, EncoderStateRecord::kSize> out, size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

[[nodiscard]] uint32_t Get32(std::span<const uint8_t, EncoderStateRecord::kSize> in, size_t at) {
    uint32_t v = 0;
    // Each byte is made unsigned and 32 bits wide before the shift, so a top byte of 128 or more
    // does not pass through a signed int.
    for (size_t i = 0; i < 4; ++i) v |= uint32_t{in[at + i]} << (8 * i);
    return v;
}

[[nodiscard]] uint64_t Get64(std::span<const uint8_t, EncoderStateRecord::kSize> in, size_t at) {
    uint64_t v = 0;
    // The widening to 64 bits must come before the shift, which goes up to 56 and would exceed the
    // width of an int.
    for (size_t i = 0; i < 8; ++i) v |= uint64_t{in[at + i]} << (8 * i);
    return v;
}

// Undoes the cast to unsigned made when writing: -1 is stored as 0xFFFFFFFF and comes back as -1.
[[nodiscard]] int32_t Signed(uint32_t v) {
    return static_cast<int32_t>(v);
}

}  // namespace

void SerializeEncoderState(const EncoderStateRecord& r,
                           std::span<uint8_t, EncoderStateRecord::kSize> out) {
    using R = EncoderStateRecord;
    // The two histories are separate arrays in the record, each with four bytes per entry, oldest
    // or newest order being whatever the instance holds.
    for (size_t i = 0; i < kKeyHistoryLength; ++i) {
        Put32(out, R::kKeySizeHistoryOffset + 4 * i, static_cast<uint32_t>(r.keySizeHistory[i]));
        Put32(out, R::kKeyGapHistoryOffset + 4 * i, static_cast<uint32_t>(r.keyGapHistory[i]));
    }
    Put64(out, R::kFrameCounterOffset, r.frameCounter);
    Put32(out, R::kLastFrameBitsOffset, static_cast<uint32_t>(r.lastFrameBits));
    Put32(out, R::kConsecutiveDropsOffset, static_cast<uint32_t>(r.consecutiveDrops));
    Put64(out, R::kKeyCountOffset, r.keyCount);
    Put64(out, R::kKeyBytesTotalOffset, r.keyBytesTotal);
    Put32(out, R::kLastKeyBitsOffset, static_cast<uint32_t>(r.lastKeyBits));
    Put32(out, R::kFramesSinceKeyOffset, static_cast<uint32_t>(r.framesSinceKey));
    Put64(out, R::kTotalBytesOffset, r.totalBytes);
    Put32(out, R::kActiveLowerQuantizerOffset, static_cast<uint32_t>(r.activeLowerQuantizer));
    // Stores the bit pattern of the double, so the value comes back exactly, with no rounding
    // through text or fixed point.
    Put64(out, R::kInterCorrectionOffset, std::bit_cast<uint64_t>(r.interCorrection));
}

// Accepts any bytes and checks no ranges: negative counts or a NaN correction come through as
// stored. Pass the result through ClampEncoderState before using it.
EncoderStateRecord DeserializeEncoderState(std::span<const uint8_t, EncoderStateRecord::kSize> in) {
    using R = EncoderStateRecord;
    R r;
    for (size_t i = 0; i < kKeyHistoryLength; ++i) {
        r.keySizeHistory[i] = Signed(Get32(in, R::kKeySizeHistoryOffset + 4 * i));
        r.keyGapHistory[i] = Signed(Get32(in, R::kKeyGapHistoryOffset + 4 * i));
    }
    r.frameCounter = Get64(in, R::kFrameCounterOffset);
    r.lastFrameBits = Signed(Get32(in, R::kLastFrameBitsOffset));
    r.consecutiveDrops = Signed(Get32(in, R::kConsecutiveDropsOffset));
    r.keyCount = Get64(in, R::kKeyCountOffset);
    r.keyBytesTotal = Get64(in, R::kKeyBytesTotalOffset);
    r.lastKeyBits = Signed(Get32(in, R::kLastKeyBitsOffset));
    r.framesSinceKey = Signed(Get32(in, R::kFramesSinceKeyOffset));
    r.totalBytes = Get64(in, R::kTotalBytesOffset);
    r.activeLowerQuantizer = Signed(Get32(in, R::kActiveLowerQuantizerOffset));
    r.interCorrection = std::bit_cast<double>(Get64(in, R::kInterCorrectionOffset));
    return r;
}

// Works on a copy and never rejects a record; a value outside its range moves to the nearest
// bound. The frame counter, the key count and the frames since the last key have a lower bound of
// 1, so an all-zero record yields 1 for these three.
EncoderStateRecord ClampEncoderState(const EncoderStateRecord& in) {
    EncoderStateRecord r = in;
    for (int32_t& bits : r.keySizeHistory) bits = std::clamp(bits, 0, kMaxStateFrameBits);
    for (int32_t& gap : r.keyGapHistory) gap = std::clamp(gap, 0, kMaxStateFrameGap);
    // The explicit type makes the literal 1 and the limit agree, as clamp needs one type for all
    // its arguments.
    r.frameCounter = std::clamp<uint64_t>(r.frameCounter, 1, kMaxStateCounter);
    r.lastFrameBits = std::clamp(r.lastFrameBits, 0, kMaxStateFrameBits);
    r.consecutiveDrops = std::clamp(r.consecutiveDrops, 0, kMaxStateFrameGap);
    r.keyCount = std::clamp<uint64_t>(r.keyCount, 1, kMaxStateCounter);
    // Unsigned, so only the upper bound needs enforcing; zero is allowed here.
    r.keyBytesTotal = std::min(r.keyBytesTotal, kMaxStateCounter);
    r.lastKeyBits = std::clamp(r.lastKeyBits, 0, kMaxStateFrameBits);
    r.framesSinceKey = std::clamp(r.framesSinceKey, 1, kMaxStateFrameGap);
    r.totalBytes = std::min(r.totalBytes, kMaxStateCounter);
    r.activeLowerQuantizer = std::clamp(r.activeLowerQuantizer, 0, kMaxQuantizerValue);
    // NaN needs its own test because its comparisons are all false and clamp would return it
    // unchanged. It becomes the neutral factor 1.0, while an infinity ends at the nearer bound.
    r.interCorrection = std::isnan(r.interCorrection)
                            ? 1.0
                            : std::clamp(r.interCorrection, kMinCorrection, kMaxCorrection);
    return r;
}

// Returns the record size whether or not anything was written, so a caller can pass an empty span
// to learn how much room is needed. A span that is too small is left untouched; in a larger one
// only the first kSize bytes are passed on for writing.
size_t GetEncoderState(const EncoderInstance& e, std::span<uint8_t> record) {
    if (record.size() >= EncoderStateRecord::kSize) {
        const EncoderRateHistory& h = e.history;
        // Values are saved as they stand, without clamping; the range check happens on restore.
        const EncoderStateRecord r{.keySizeHistory = h.keySizeHistory,
                                   .keyGapHistory = h.keyGapHistory,
                                   .frameCounter = h.frameCounter,
                                   .lastFrameBits = h.lastFrameBits,
                                   .consecutiveDrops = e.drops.consecutiveDrops,
                                   .keyCount = h.keyCount,
                                   .keyBytesTotal = h.keyBytesTotal,
                                   .lastKeyBits = h.lastKeyBits,
                                   .framesSinceKey = e.keys.framesSinceKey,
                                   .totalBytes = h.totalBytes,
                                   .activeLowerQuantizer = e.rate.activeLowerQuantizer,
                                   .interCorrection = h.interCorrection};
        SerializeEncoderState(r, record.first<EncoderStateRecord::kSize>());
    }
    return EncoderStateRecord::kSize;
}

// Overwrites just the fields the record carries and leaves the rest of the instance as it was.
// There is no failure result, since out-of-range values are clamped.
void SetEncoderState(EncoderInstance& e,
                     std::span<const uint8_t, EncoderStateRecord::kSize> record) {
    // Decoding and clamping finish before the first store, so the instance never holds an
    // unchecked value from the record.
    const EncoderStateRecord r = ClampEncoderState(DeserializeEncoderState(record));
    EncoderRateHistory& h = e.history;
    h.keySizeHistory = r.keySizeHistory;
    h.keyGapHistory = r.keyGapHistory;
    h.frameCounter = r.frameCounter;
    h.lastFrameBits = r.lastFrameBits;
    e.drops.consecutiveDrops = r.consecutiveDrops;
    h.keyCount = r.keyCount;
    h.keyBytesTotal = r.keyBytesTotal;
    h.lastKeyBits = r.lastKeyBits;
    e.keys.framesSinceKey = r.framesSinceKey;
    h.totalBytes = r.totalBytes;
    e.rate.activeLowerQuantizer = r.activeLowerQuantizer;
    h.interCorrection = r.interCorrection;
}

}  // namespace kz9
