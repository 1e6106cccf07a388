#pragma once

// The driver's decoder options as they reach an instance: each code with its typed setter, and
// the one place where a numbered option's value is taken apart (an integer, or for option 7 the
// address of a host picture).

#include <cstdint>

namespace kz9 {

struct DecoderInstance;
struct PictureDescriptor;

// Option 0 with this value asks for load adaptation at kAdaptiveCpuFree percent instead.
inline constexpr int32_t kAdaptiveLevelRequest = 9;
inline constexpr int32_t kAdaptiveCpuFree = 70;

// Option 0: a fixed level, load adaptation off (kAdaptiveLevelRequest turns it on instead).
void SetDecoderPostProcessingLevel(DecoderInstance& instance, int32_t level);
// Option 1: load adaptation at cpuFree percent, starting from the level the processor's speed
// suggests for the picture size.
void SetDecoderCpuFree(DecoderInstance& instance, int32_t cpuFree);
// Option 7: the host picture becomes the last and the golden frame.
void LoadDecoderReferencePicture(DecoderInstance& instance, const PictureDescriptor& picture);
// Option 9: noise at post-processing levels 5 and 6, switched in the post-processor at once.
void SetDecoderAddNoise(DecoderInstance& instance, int32_t addNoise);

// Applies a numbered option (codes 0, 1, 5, 6, 7, 8, 9; the others, 4 included, which the
// decoder object handles itself, are ignored). Option 7 with a null or incomplete picture is
// ignored too.
void SetDecoderOption(DecoderInstance& instance, int32_t code, intptr_t value);

}  // namespace kz9
