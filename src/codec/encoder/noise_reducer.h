#pragma once

// Temporal noise reduction of the coded picture: every byte is replaced by a weighted mean of
// its last 7 values, weighted by how close each is to the new one.

#include <cstddef>
#include <cstdint>
#include <span>

#include "encoder/encoder_instance.h"
#include "encoder/encoder_routines.h"

namespace kz9 {

// (Re)allocates the history for a picture of `pictureBytes` bytes and takes the filter from
// `routines` (the tier chosen for the encoder); resets the frame count. False when memory runs
// out: there is then no history.
[[nodiscard]] bool ReallocateNoiseReducer(NoiseReducer& reducer, size_t pictureBytes,
                                          const EncoderRoutines& routines);

// The next frame starts the history afresh (key frames).
void ResetNoiseReducer(NoiseReducer& reducer);

// Filters `picture` (reducer.pictureBytes bytes) in place at reducer.noiseLevel.
void ReduceNoise(NoiseReducer& reducer, std::span<uint8_t> picture);

}  // namespace kz9
