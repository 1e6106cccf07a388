#include "encoder/picture_downscaler.h"

namespace kz9 {

// Placeholders until the downscaler lands.
size_t DownscaleWorkBytes(int32_t destinationStride) {
    return 11 * static_cast<size_t>(destinationStride);
}
void ScalePlane(const uint8_t*, int32_t, int32_t, int32_t, const PlaneTarget&, int32_t, int32_t,
                std::span<uint8_t>, int32_t, int32_t, int32_t, int32_t, int32_t, bool) {}
void DownscalePicture(const PictureDescriptor&, const PlaneTarget&, const PlaneTarget&,
                      const PlaneTarget&, std::span<uint8_t>, int32_t, int32_t, int32_t, int32_t,
                      int32_t, bool) {}

}  // namespace kz9
