#pragma once

// Small integers naming pixel layouts, as carried in output surfaces, the decoder registry
// and the converter registry.

#include <cstdint>

namespace kz9 {

enum PixelKind : int32_t {
    kPixelKindNone = 0,
    kPixelKindRgb555 = 2,
    kPixelKindRgb24 = 3,
    kPixelKindRgb565 = 7,
    kPixelKindYuy2 = 8,
    kPixelKindPlanar420 = 9,  // the decoder's native pictures; YVU9 in an output header
    kPixelKindYv12 = 10,
    kPixelKindUyvy = 11,
    kPixelKindRgb32 = 12,
    kPixelKind8Bit = 14,
    kPixelKindI420 = 15,
};

// The planar output kinds: a luma plane and two chroma planes in the host's buffer.
[[nodiscard]] constexpr bool IsPlanarOutputKind(int32_t kind) {
    return kind == kPixelKindYv12 || kind == kPixelKindI420;
}

}  // namespace kz9
