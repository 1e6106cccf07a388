#pragma once

// The encoder's downscaler: a host picture scaled by coded/source ratios into the coded
// picture, the part beyond the scaled size filled from its edge.

#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/yuv_frame.h"

namespace kz9 {

// Strip modes: 9 when the coded height is half the source height, else 11.
inline constexpr int32_t kHalfHeightStripMode = 9;
inline constexpr int32_t kDefaultStripMode = 11;

// Bytes of work buffer ScalePlane and DownscalePicture need for a destination stride.
[[nodiscard]] size_t DownscaleWorkBytes(int32_t destinationStride);

// A writable plane or picture: the same nine words as PictureDescriptor.
struct PlaneTarget {
    uint8_t* data = nullptr;
    int32_t stride = 0;
    int32_t width = 0;  // coded (multiple-of-16 for luma)
    int32_t height = 0;
};

void ScalePlane(const uint8_t* source, int32_t sourceStride, int32_t sourceWidth,
                int32_t sourceHeight, const PlaneTarget& destination, int32_t scaledWidth,
                int32_t scaledHeight, std::span<uint8_t> workBuffer, int32_t stripMode,
                int32_t hDen, int32_t hNum, int32_t vDen, int32_t vNum, bool interlaced);

// Scales the three planes of `source` into luma, U and V targets of the coded size and fills
// the edges.
void DownscalePicture(const PictureDescriptor& source, const PlaneTarget& luma,
                      const PlaneTarget& u, const PlaneTarget& v, std::span<uint8_t> workBuffer,
                      int32_t stripMode, int32_t hDen, int32_t hNum, int32_t vDen, int32_t vNum,
                      bool interlaced);

}  // namespace kz9
