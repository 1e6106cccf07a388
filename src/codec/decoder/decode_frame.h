#pragma once

#include <cstddef>
#include <cstdint>

namespace kz9 {

struct DecoderInstance;

// What became of one frame. Only the two decoded results rotate the frames; every other
// result leaves the instance's pictures as they were (a fault may leave them half updated).
enum class [[nodiscard]] DecodeStatus : int32_t{
    kDecoded,
    // Decoded, but a partition needed bytes past its end, which read as zero: a truncated
    // frame. The picture is what those zeros give.
    kDecodedDataRanOut,
    kRefusedVersion,  // a key frame of a stream version above kMaxStreamVersion
    // A key frame whose size cannot be set up: zero macroblock rows or columns, an area above
    // the instance's cap, or memory that could not be had. The instance has no frame buffers
    // afterwards.
    kRefusedPictureSize, kRefusedPictureTooLarge, kRefusedOutOfMemory,
    // An inter frame while the instance has no frame buffers since a failed resize: only a
    // key frame that resizes successfully recovers.
    kRefusedAwaitingKeyFrame,
    // Huffman tokens without a second partition to read them from (no encoder writes this).
    kRefusedHuffmanWithoutPartition,
    kInternalFault,  // caught inside; the instance stays usable
    kBadArgument,    // no data
};

[[nodiscard]] constexpr bool IsDecoded(DecodeStatus status) {
    return status == DecodeStatus::kDecoded || status == DecodeStatus::kDecodedDataRanOut;
}

// The first partition's reader ended at a position greater than the frame's size. The
// position counts from the partition's own start and includes the bytes the reader loads
// ahead of the bits it has used (four at the start, and a well-formed partition leaves it at
// its length + 2), while the partition starts 1 to 4 bytes into the frame: so every
// one-partition inter frame reports this on well-formed data, and it does not by itself mean
// that data ran out (DecodeStatus says that).
struct PartitionOverrun {
    uint32_t frameCounter = 0;  // DecodedFrameCounter() before this frame
    uint32_t position = 0;
    uint32_t frameSize = 0;
};

// Where DecodeFrame reports what its caller may want to log: the codec writes no files.
struct DecodeDiagnostics {
    void (*partitionOverrun)(void* context, const PartitionOverrun& overrun) = nullptr;
    void* context = nullptr;
};

// Decodes one compressed frame of frameSize bytes into the instance: header, probability
// updates, macroblocks, frame rotation, golden refresh and statistics. Reads only inside
// data[0, frameSize). Never throws; diagnostics go to `diagnostics` when given.
[[nodiscard]] DecodeStatus DecodeFrame(DecoderInstance& instance, const uint8_t* data,
                                       size_t frameSize,
                                       const DecodeDiagnostics* diagnostics = nullptr) noexcept;

// Number of frames decoded by all instances of the process (numbers the overrun reports).
[[nodiscard]] uint32_t DecodedFrameCounter() noexcept;

}  // namespace kz9
