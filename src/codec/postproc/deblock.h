#pragma once

// Deblocking (block edges, source to destination, measuring each block's edge activity) and
// deringing (inside busy blocks, in place), in the progressive and the field-by-field forms.
// Frames are frame-buffer base addresses of the instance's geometry.

#include <cstddef>
#include <cstdint>

#include "postproc/post_processor.h"

namespace kz9 {

// Rebuilds the bounding function of the instance for limit T.
void BuildBoundingTable(PostProcessor& instance, int32_t limit);

void Deblock(PostProcessor& instance, const uint8_t* source, uint8_t* destination);
void DeblockFields(PostProcessor& instance, const uint8_t* source, uint8_t* destination);

// One plane: planes point at the picture origin, lines `stride` apart.
void DeblockPlane(PostProcessor& instance, int32_t stride, int32_t blockBase, int32_t blocksPerRow,
                  int32_t blockRowCount, const uint8_t* sourcePlane, uint8_t* destinationPlane,
                  const int32_t* thresholds);

// Bytes of the band scratch of `bands` bands (at least 2) for the instance's geometry.
[[nodiscard]] size_t BandScratchBytes(const PostProcessor& instance, int bands);

// In place on the frame (the borders must hold replicated pixels).
void Dering(PostProcessor& instance, uint8_t* frame);
void DeringFields(PostProcessor& instance, uint8_t* frame);

}  // namespace kz9
