#pragma once

#include <cstdint>

namespace kz9 {

// Picture geometry handed to the post-processor. A scaling pair (numerator, denominator)
// means display size = coded size * numerator / denominator; (1, 1) when unscaled.
struct FrameGeometry {
    int32_t width = 0;  // coded width in pixels (16 * codedCols)
    int32_t height = 0;
    int32_t lumaStride = 0;    // width + 96
    int32_t chromaStride = 0;  // lumaStride / 2
    int32_t blockWidth = 8;
    int32_t blockHeight = 8;
    int32_t horizontalScaleNumerator = 1;
    int32_t horizontalScaleDenominator = 1;
    int32_t verticalScaleNumerator = 1;
    int32_t verticalScaleDenominator = 1;
    int32_t scalingMode = 0;
    int32_t interlaced = 0;
    int32_t displayWidth = 0;
    int32_t displayHeight = 0;
};

}  // namespace kz9
