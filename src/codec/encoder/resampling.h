#pragma once

// Spatial resampling at key frames: the coded/source ratio of each ResampleLevel or the host's
// forced ratios, and the coded size, frame buffers and key-frame budget that follow from it.

#include <cstdint>

#include "encoder/encoder_instance.h"

namespace kz9 {

// Coded size = source size x num / den, each direction.
struct ScaleRatio {
    int32_t hNum = 1;
    int32_t hDen = 1;
    int32_t vNum = 1;
    int32_t vDen = 1;

    bool operator==(const ScaleRatio&) const = default;
};

// The ratio of `level` (0..5, clamped) for progressive or interlaced pictures.
[[nodiscard]] ScaleRatio ResampleLevelRatio(int32_t level, bool interlaced);

// The forced ratios when they are in force and the downscaler can make them from the source
// picture, else the level's; then SetScaledSize.
[[nodiscard]] bool SelectResampleRatio(EncoderInstance& encoder);

// Codes the source picture (encoder.current.sourceDescriptor) at `ratio`: the ratio into the
// geometry the key-frame header is written from, the coded size, the frame buffers resized,
// the source picture prepared for a key frame and the key-frame budget scaled with the size.
// False when memory runs out; the encoder then has no frames until it is configured again.
[[nodiscard]] bool SetScaledSize(EncoderInstance& encoder, const ScaleRatio& ratio);

}  // namespace kz9
