#pragma once

// The encoder's downscaler: a host picture scaled by coded/source ratios into the coded
// picture, the part beyond the scaled size filled from its edge.
//
// Ratios are given per direction as denominator and numerator: the scaled size is
// ceil(source x numerator / denominator).

#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/yuv_frame.h"

namespace kz9 {

// Strip modes: 9 when the coded height is half the source height, else 11. A strip takes
// stripMode - 1 new source lines.
inline constexpr int32_t kHalfHeightStripMode = 9;
inline constexpr int32_t kDefaultStripMode = 11;
inline constexpr int32_t kMaxStripMode = 11;

// Bytes of work buffer ScalePlane and DownscalePicture need for planes of a destination
// stride: kMaxStripMode lines of it.
[[nodiscard]] size_t DownscaleWorkBytes(int32_t destinationStride);

// A writable plane of the coded picture: `height` lines of `width` bytes, `stride` apart.
struct PlaneTarget {
    uint8_t* data = nullptr;
    int32_t stride = 0;
    int32_t width = 0;  // coded (multiple-of-16 for luma)
    int32_t height = 0;
};

// A plane of the host picture; the stride may be negative (row 0 is the bottom row).
struct SourcePlane {
    const uint8_t* data = nullptr;
    int32_t stride = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Scales `source` to scaledWidth x scaledHeight into `destination`, horizontally first, then
// vertically in strips. Only what lies inside the destination plane is written: columns past
// its width are not computed, and a last strip reaching past its height is cut there (what
// lands inside is what writing whole strips would give). False, with nothing written, when an
// argument is out of range (empty planes, a ratio or size below 1, a strip mode outside
// 2..kMaxStripMode, a destination stride below its width, too small a work buffer).
[[nodiscard]] bool ScalePlane(const SourcePlane& source, const PlaneTarget& destination,
                              int32_t scaledWidth, int32_t scaledHeight,
                              std::span<uint8_t> workBuffer, int32_t stripMode, int32_t hDen,
                              int32_t hNum, int32_t vDen, int32_t vNum, bool interlaced);

// Scales the three planes of `source` into luma, U and V targets of the coded size and fills
// the edges. A plane whose arguments ScalePlane refuses is left as it was.
void DownscalePicture(const PictureDescriptor& source, const PlaneTarget& luma,
                      const PlaneTarget& u, const PlaneTarget& v, std::span<uint8_t> workBuffer,
                      int32_t stripMode, int32_t hDen, int32_t hNum, int32_t vDen, int32_t vNum,
                      bool interlaced);

}  // namespace kz9
