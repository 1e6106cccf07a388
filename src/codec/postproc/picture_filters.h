#pragma once

// The smaller picture filters: vertical deinterlacing blur, light deblocking for slow
// processors, the black/white luma clamp and noise addition.

#include <array>
#include <cstdint>

#include "postproc/post_processor.h"
#include "postproc/post_routines.h"

namespace kz9 {

// Lines 0 and height-1 copied, every other line (s[y-1] + 2 s[y] + s[y+1] + 2) >> 2, with the
// kernel of `routines`.
void Deinterlace(const PostProcessingRoutines& routines, const uint8_t* sourceLuma,
                 uint8_t* destinationLuma, int32_t width, int32_t height, int32_t stride);

// All three planes, source to destination frame.
void LightDeblock(PostProcessor& instance, const uint8_t* source, uint8_t* destination);

// Destination luma = map(source luma): below black becomes black, above 255 - white becomes
// 255 - white (that rule winning). Values outside 0..255 are taken as the nearest end.
void ClampLuma(const PostProcessor& instance, int32_t black, int32_t white, uint8_t* destination,
               const uint8_t* source);

// The 256 noise values for a quantizer, most negative first (missing entries are 0).
[[nodiscard]] std::array<int8_t, 256> BuildNoiseValues(int32_t quantizer);

// Adds noise in place to width x height luma pixels, drawing from the instance's generator.
void AddNoise(PostProcessor& instance, uint8_t* lumaOrigin, int32_t width, int32_t height,
              int32_t stride, int32_t quantizer);

// The instance's generator: C-library style, 15-bit results.
[[nodiscard]] int32_t NextNoiseRandom(PostProcessor& instance);

}  // namespace kz9
