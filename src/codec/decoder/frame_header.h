#pragma once

#include <cstddef>
#include <cstdint>

namespace kz9 {

struct DecoderInstance;

inline constexpr int kMaxStreamVersion = 6;

// Frame-level fields. Fields coded only in key frames (version, profile, interlaced, sizes,
// filter fields) keep their values through the following inter frames.
struct FrameHeader {
    uint8_t frameType = 0;       // 0 key frame, 1 inter frame
    uint8_t quantizerIndex = 0;  // 0..63, 0 the coarsest step
    int32_t multiPartition = 0;  // 1: tokens in a second partition at tokenPartitionOffset
    uint8_t version = 0;         // 0..6 accepted
    uint8_t profile = 0;         // 0 Simple Profile, otherwise Advanced Profile
    int32_t interlaced = 0;
    uint16_t tokenPartitionOffset = 0;  // from the frame's first byte
    uint8_t codedRows = 0;              // coded size in macroblocks
    uint8_t codedCols = 0;
    uint8_t displayRows = 0;
    uint8_t displayCols = 0;
    uint8_t scalingMode = 0;
    uint8_t filterMode = 0;          // Advanced Profile: 0, 1 or 2
    int32_t varianceThreshold = 0;   // filterMode 2: 0..992
    int32_t maxVectorCode = 0;       // filterMode 2: 0..7
    int32_t goldenRefresh = 0;       // inter frames
    uint8_t loopFilterSelector = 0;  // inter frames, Advanced Profile: 0, 2 or 3
    int32_t huffmanTokens = 0;
    uint32_t frameSize = 0;  // bytes of the compressed frame

    [[nodiscard]] bool advancedProfile() const { return profile != 0; }
    // A Simple Profile frame always carries the second-partition offset.
    [[nodiscard]] bool twoPartitions() const { return multiPartition != 0 || profile == 0; }
};

enum class HeaderStatus : int {
    kOk = 0,
    kRefused = -1,  // version above kMaxStreamVersion
};

// Reads the raw header bytes, starts the first BoolDecoder and decodes the bool-coded header
// fields of instance.header; reallocates the instance's buffers when a key frame announces a
// new size (a failure shows as instance.sizeValid == false, not as a refusal).
[[nodiscard]] HeaderStatus ParseFrameHeader(DecoderInstance& instance, const uint8_t* data,
                                            size_t frameSize);

// Whether a frame of frameSize bytes (at least one) says it is a key frame, read without
// touching any decoder: a key frame may resize the instance and reset what the last picture's
// display is made from.
[[nodiscard]] bool IsKeyFrameData(const uint8_t* data, size_t frameSize);

}  // namespace kz9
