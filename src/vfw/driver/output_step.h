#pragma once

// The decoder's output step: from the last decoded frame to the host's picture. It picks the
// post-processing level (adapting it to the processor load when asked to), post-processes,
// clamps, draws the diagnostic overlays, scales pictures coded below the host's size, and calls
// the surface's converter, field by field for interlaced streams. Also the options the driver
// sends to the instance, and the raw reconstruction dump.

#include <cstdint>

#include "convert/output_surface.h"

namespace kz9 {

struct DecoderInstance;

// Levels above these draw an overlay and pass the level less the offset to the post-processor.
inline constexpr int32_t kStatisticsOverlayLevel = 100;
inline constexpr int32_t kModeOverlayLevel = 200;
// Option 0 with this value asks for load adaptation at kAdaptiveCpuFree percent instead.
inline constexpr int32_t kAdaptiveLevelRequest = 9;
inline constexpr int32_t kAdaptiveCpuFree = 70;
inline constexpr int32_t kDecoderOptionAddNoise = 9;

// Applies a driver option (codes 0, 1, 5, 6, 7, 8, 9; the others are ignored here).
void SetDecoderOption(DecoderInstance& instance, int32_t code, intptr_t value);

// The level to use for this output, from the timing slots; stores it as the instance's level
// (and may reset the smoothed decode time). With cpuFree 0 the level stays as it is.
int32_t AdaptPostProcessingLevel(DecoderInstance& instance);

// Index of a level's timing slot.
[[nodiscard]] constexpr size_t LevelTimeSlot(int32_t level) {
    return static_cast<size_t>(((level % 10) + 10) % 10);
}

// Where the destination chroma planes of a planar output lie.
struct PlanarDestination {
    uint8_t* chroma = nullptr;
    intptr_t secondOffset = 0;
    int32_t chromaRowOffset = 0;
};
[[nodiscard]] PlanarDestination ComputePlanarDestination(uint8_t* destination, int32_t height,
                                                         int32_t pitch, int32_t chromaHeight);

// Post-processing, clamps, overlays and scaling for one output: describes the picture to show
// in record. False when there is nothing to show.
[[nodiscard]] bool PrepareOutputPicture(DecoderInstance& instance, ConverterPicture& record);

// The output step (the decoder object's decode operation calls it after every decode that did
// not fail): 0, or -6 when the surface has no converter. pictureRecord is the decoder object's
// scratch record (at least sizeof(ConverterPicture) bytes, suitably aligned), or null.
[[nodiscard]] int32_t RunOutputStep(DecoderInstance& instance, OutputSurface* surface,
                                    void* pictureRecord, int32_t renderX, int32_t renderY);

// Overlays, drawn into the luma plane of the post-processed frame.
void DrawStatisticsOverlay(DecoderInstance& instance);
void DrawModeOverlay(DecoderInstance& instance);

// Appends the last frame buffer as it lies in memory (luma, U, V, each with its border) to
// "test.raw" in the current directory; nothing when the file cannot be opened.
void DumpReconstruction(const DecoderInstance& instance);

}  // namespace kz9
