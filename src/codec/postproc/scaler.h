#pragma once

// The decoder's side of scaling: pictures coded below their display size are upscaled into
// the output picture, copied unscaled (scaling mode 2) or not drawn (mode 3).

#include <cstdint>

#include "postproc/post_processor.h"

namespace kz9 {

// A planar picture the scaler writes: luma, then the two chroma planes.
struct ScalerOutput {
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    int32_t chromaWidth = 0;
    int32_t chromaHeight = 0;
    int32_t chromaStride = 0;
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
};

// What one UpscalePlane call reads right of and below the source origin, and writes right of
// and below the destination origin (whole groups).
struct UpscaleExtent {
    int32_t readColumns = 0;
    int32_t readLines = 0;
    int32_t writeColumns = 0;
    int32_t writeLines = 0;
};

// False for a ratio the upscaler has no kernels for (codes other than 1/2, 3/5, 4/5, 1/1 per
// direction) or empty sizes.
[[nodiscard]] bool ComputeUpscaleExtent(const FrameGeometry& geometry, int32_t sourceWidth,
                                        int32_t displayWidth, int32_t displayHeight,
                                        UpscaleExtent& extent);

// Upscales one plane by the instance's ratios. The caller keeps ComputeUpscaleExtent's area
// readable and writable.
[[nodiscard]] bool UpscalePlane(const PostProcessor& instance, const uint8_t* sourcePlane,
                                int32_t sourceStride, int32_t sourceWidth, int32_t sourceHeight,
                                uint8_t* destination, int32_t destinationStride,
                                int32_t displayWidth, int32_t displayHeight);

// Upscales the frame's three planes to the display size at the given luma offsets in the
// output (chroma at half of each). False, drawing nothing, when the ratio is unsupported or
// the scaled picture would not fit the output or would read outside the frame.
[[nodiscard]] bool ScaleToDisplay(const PostProcessor& instance, const uint8_t* frame,
                                  const ScalerOutput& output, int32_t top, int32_t left);

// By scaling mode: 0 and 1 upscale to the display size centred in the output, 2 copies the
// coded picture centred (cropped centrally where it is larger), 3 draws nothing. Extends the
// frame's borders first when the last level was not 0. False when nothing could be drawn.
[[nodiscard]] bool ScaleToOutput(PostProcessor& instance, uint8_t* frame,
                                 const ScalerOutput& output);

}  // namespace kz9
