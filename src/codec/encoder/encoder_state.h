#pragma once

// The encoder's rate-control history as it travels in the host's state blob: 104 bytes,
// little-endian, written field by field.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "encoder/encoder_instance.h"

namespace kz9 {

struct EncoderStateRecord {
    static constexpr size_t kSize = 104;
    // Byte offsets of the fields; 92..95 are never written.
    static constexpr size_t kKeySizeHistoryOffset = 0;
    static constexpr size_t kKeyGapHistoryOffset = 20;
    static constexpr size_t kFrameCounterOffset = 40;
    static constexpr size_t kLastFrameBitsOffset = 48;
    static constexpr size_t kConsecutiveDropsOffset = 52;
    static constexpr size_t kKeyCountOffset = 56;
    static constexpr size_t kKeyBytesTotalOffset = 64;
    static constexpr size_t kLastKeyBitsOffset = 72;
    static constexpr size_t kFramesSinceKeyOffset = 76;
    static constexpr size_t kTotalBytesOffset = 80;
    static constexpr size_t kActiveLowerQuantizerOffset = 88;
    static constexpr size_t kUnusedOffset = 92;
    static constexpr size_t kInterCorrectionOffset = 96;

    std::array<int32_t, kKeyHistoryLength> keySizeHistory{};
    std::array<int32_t, kKeyHistoryLength> keyGapHistory{};
    uint64_t frameCounter = 0;
    int32_t lastFrameBits = 0;
    int32_t consecutiveDrops = 0;
    uint64_t keyCount = 0;
    uint64_t keyBytesTotal = 0;
    int32_t lastKeyBits = 0;
    int32_t framesSinceKey = 0;
    uint64_t totalBytes = 0;
    int32_t activeLowerQuantizer = 0;
    double interCorrection = 0;

    bool operator==(const EncoderStateRecord&) const = default;
};

// Leaves bytes 92..95 as they are.
void SerializeEncoderState(const EncoderStateRecord& record,
                           std::span<uint8_t, EncoderStateRecord::kSize> out);
[[nodiscard]] EncoderStateRecord DeserializeEncoderState(
    std::span<const uint8_t, EncoderStateRecord::kSize> in);

// Limits within which a restored history cannot make rate control divide by zero or overflow:
// the ranges a live encoder's fields keep.
inline constexpr int32_t kMaxStateFrameBits =
    static_cast<int32_t>(8 * MaxCompressedFrameBytes(kMaxEncoderDimension, kMaxEncoderDimension));
inline constexpr int32_t kMaxStateFrameGap = 1 << 26;
inline constexpr uint64_t kMaxStateCounter = uint64_t{1} << 48;
inline constexpr double kMinCorrection = 0.1;
inline constexpr double kMaxCorrection = 10.0;

// A record from outside made safe: frame and key sizes 0..kMaxStateFrameBits, gaps and drop
// counts 0..kMaxStateFrameGap, framesSinceKey 1..kMaxStateFrameGap, frameCounter and keyCount
// 1..kMaxStateCounter, byte totals 0..kMaxStateCounter, activeLowerQuantizer 0..63,
// interCorrection 0.1..10.0 (1.0 when it is not a number).
[[nodiscard]] EncoderStateRecord ClampEncoderState(const EncoderStateRecord& record);

// Fills the record when one is given (a span of at least kSize bytes); always returns kSize.
size_t GetEncoderState(const EncoderInstance& encoder, std::span<uint8_t> record);
// Restores every field of the record, clamped as ClampEncoderState says.
void SetEncoderState(EncoderInstance& encoder,
                     std::span<const uint8_t, EncoderStateRecord::kSize> record);

}  // namespace kz9
