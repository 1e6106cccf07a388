#pragma once

// Temporal noise reduction of the coded picture: every byte is replaced by a weighted mean of
// its last 7 values, weighted by how close each is to the new one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "encoder/encoder_config.h"
#include "encoder/encoder_routines.h"
#include "sys/aligned_buffer.h"

namespace kz9 {

// 65536 / a for a = 1..254 (entry 0 unused): the filter divides by its weight sum through it.
inline constexpr std::array<uint32_t, 255> kWeightSumReciprocals = [] {
    std::array<uint32_t, 255> t{};
    for (uint32_t a = 1; a < t.size(); ++a) t[a] = 65536 / a;
    return t;
}();

// The history keeps the 7 values of a byte in 7 planes rather than side by side: the layout is
// invisible outside, and the wide forms then load consecutive bytes of one plane.
struct NoiseReducer {
    int32_t noiseLevel = 0;      // 0 off, 1..6
    AlignedBuffer history;       // kNoiseHistoryLength planes of historyPitch bytes
    size_t pictureBytes = 0;     // picture size the history was allocated for
    size_t historyPitch = 0;     // pictureBytes rounded up to 32
    size_t filteredBytes = 0;    // size of the pictures the history holds
    int32_t filteredFrames = 0;  // since the last reset
    NoiseFilterFn filter = nullptr;
};

// (Re)allocates the history for a picture of `pictureBytes` bytes and takes the filter from
// `routines` (the tier chosen for the encoder); resets the frame count. False when memory runs
// out: there is then no history.
[[nodiscard]] bool ReallocateNoiseReducer(NoiseReducer& reducer, size_t pictureBytes,
                                          const EncoderRoutines& routines);

// The next frame starts the history afresh (key frames).
void ResetNoiseReducer(NoiseReducer& reducer);

// Filters `picture` in place at reducer.noiseLevel; nothing happens at level 0 (or outside
// 1..6). A picture of another size than the last one restarts the history; one larger than
// the allocation grows it first, and stays unfiltered if that fails.
void ReduceNoise(NoiseReducer& reducer, std::span<uint8_t> picture);

}  // namespace kz9
