#pragma once

// The post-processing routine family: the per-row and per-block kernels that the filters and
// the upscaler spend their time in. Each post-processor runs the table it was created with;
// the plain forms below are the definition, and every faster tier must match them bit for bit.

#include <cstdint>

#include "dsp/processor.h"
#include "dsp/simd_routines.h"

namespace kz9 {

// One block row of a plane for the deblocking row kernels. `source` and `destination` point
// at line E, the first line of block row i (i >= 1); the kernel filters the horizontal edge
// at E for every block (reading the source, writing lines E-4..E+3 of the destination), then
// the vertical edges inside block row i-1 in place on the destination.
// The last-row kernel gets the last block row's first line and filters its vertical edges in
// place on the destination (its top half already holds the filtered horizontal edge, its
// bottom half the copied source lines).
struct DeblockRowArgs {
    const uint8_t* source = nullptr;
    uint8_t* destination = nullptr;
    int32_t stride = 0;
    int32_t blocks = 0;                           // blocks per row
    int32_t threshold = 0;                        // v(Q), versions 5 and above
    const int32_t* bounding = nullptr;            // f, centre entry; versions 2 and above
    int32_t* activityPrevious = nullptr;          // blockActivity of block row i-1
    int32_t* activityRow = nullptr;               // blockActivity of block row i
    const int32_t* quantizersPrevious = nullptr;  // blockQuantizers, versions 0..4
    const int32_t* quantizersRow = nullptr;
    const int32_t* thresholds = nullptr;  // v by quantizer, versions 0..4
};

using DeblockRowRoutine = void (*)(const DeblockRowArgs& args);

// The pair kernels run the row kernels of block rows i and i+1 (i+1 < the plane's block rows)
// from the arguments of row i, whose activity and quantizer rows are followed by those of row
// i+1, `blocks` entries later.
// The arguments of row i+1 from those of row i.
[[nodiscard]] DeblockRowArgs NextRowArgs(const DeblockRowArgs& args);
// Fills entries -256..255 around `centre` with the bounding function of limit T.
using BoundingBuilderRoutine = void (*)(int32_t* centre, int32_t limit);
// One 8x8 block in place; reads one pixel around it.
using DeringRoutine = void (*)(uint8_t* block, int32_t stride, int32_t threshold,
                               int32_t sharpening);
// Two blocks, each as one call of the block routine; neither block's one-pixel surround may lie
// in the other block.
using DeringPairRoutine = void (*)(uint8_t* first, uint8_t* second, int32_t stride,
                                   int32_t threshold, int32_t sharpening);
// The four pixels either side of one edge along 8 pixels, in place.
using LightEdgeRoutine = void (*)(uint8_t* edge, int32_t stride, const int32_t* bounding);
using DeinterlaceRoutine = void (*)(const uint8_t* source, uint8_t* destination, int32_t width,
                                    int32_t height, int32_t stride);
using ClampRoutine = void (*)(const uint8_t* source, uint8_t* destination, int32_t width,
                              int32_t height, int32_t stride, int32_t black, int32_t white);
// Adds noise[x] to each pixel x after limiting it to low..high.
using NoiseLineRoutine = void (*)(uint8_t* line, const int8_t* noise, int32_t width, int32_t low,
                                  int32_t high);
// Horizontal upscale of one line of `width` inputs; writes every output of every group.
using UpscaleRowRoutine = void (*)(const uint8_t* source, uint8_t* destination, int32_t width);
// Vertical upscale of one group of output lines in place: the group's input lines already sit
// at its output lines 0..m-1 and, for the middle kernels, the next group's first input line at
// output line `outputLines`.
using UpscaleGroupRoutine = void (*)(uint8_t* group, int32_t stride, int32_t width);

struct PostProcessingRoutines {
    BoundingBuilderRoutine buildBoundingFunction = nullptr;
    DeblockRowRoutine deblockRowV0 = nullptr;      // versions 0 and 1
    DeblockRowRoutine deblockRowV2 = nullptr;      // versions 2 to 4
    DeblockRowRoutine deblockRowV5 = nullptr;      // versions 5 and above
    DeblockRowRoutine deblockLastRowV5 = nullptr;  // the last block row, versions 5 and above
    DeblockRowRoutine deblockRowPairV5 = nullptr;  // two block rows, versions 5 and above
    DeringRoutine deringStrong = nullptr;
    DeringRoutine deringWeak = nullptr;
    DeringPairRoutine deringStrongPair = nullptr;
    DeringPairRoutine deringWeakPair = nullptr;
    LightEdgeRoutine lightDeblockVertical = nullptr;    // edge between columns x-1 and x
    LightEdgeRoutine lightDeblockHorizontal = nullptr;  // edge between lines y-1 and y
    DeinterlaceRoutine deinterlace = nullptr;
    ClampRoutine clampLuma = nullptr;
    NoiseLineRoutine addNoiseLine = nullptr;
    UpscaleRowRoutine upscaleRow2 = nullptr;     // 1/2
    UpscaleRowRoutine upscaleRow3to5 = nullptr;  // 3/5
    UpscaleRowRoutine upscaleRow4to5 = nullptr;  // 4/5
    UpscaleGroupRoutine upscaleLines2 = nullptr;
    UpscaleGroupRoutine upscaleLines2Last = nullptr;
    UpscaleGroupRoutine upscaleLines3to5 = nullptr;
    UpscaleGroupRoutine upscaleLines3to5Last = nullptr;
    UpscaleGroupRoutine upscaleLines4to5 = nullptr;
    UpscaleGroupRoutine upscaleLines4to5Last = nullptr;
};

// Installs the plain forms, then upgrades slot by slot for the features present (the MMX and
// the third tier alike), realised with the instruction set `level`, which the caller has
// checked the processor runs.
void InitPostProcessingRoutines(PostProcessingRoutines& routines, const ProcessorFeatures& features,
                                SimdLevel level);

// Plain forms.
void BuildBoundingFunction_plain(int32_t* centre, int32_t limit);
void DeblockRowV0_plain(const DeblockRowArgs& args);
void DeblockRowV2_plain(const DeblockRowArgs& args);
void DeblockRowV5_plain(const DeblockRowArgs& args);
void DeringStrong8x8_plain(uint8_t* block, int32_t stride, int32_t threshold, int32_t sharpening);
void DeringWeak8x8_plain(uint8_t* block, int32_t stride, int32_t threshold, int32_t sharpening);
void DeringStrongPair8x8_plain(uint8_t* first, uint8_t* second, int32_t stride, int32_t threshold,
                               int32_t sharpening);
void DeringWeakPair8x8_plain(uint8_t* first, uint8_t* second, int32_t stride, int32_t threshold,
                             int32_t sharpening);
void LightDeblockVertical8_plain(uint8_t* edge, int32_t stride, const int32_t* bounding);
void LightDeblockHorizontal8_plain(uint8_t* edge, int32_t stride, const int32_t* bounding);
void Deinterlace_plain(const uint8_t* source, uint8_t* destination, int32_t width, int32_t height,
                       int32_t stride);
void ClampLuma_plain(const uint8_t* source, uint8_t* destination, int32_t width, int32_t height,
                     int32_t stride, int32_t black, int32_t white);
void AddNoiseLine_plain(uint8_t* line, const int8_t* noise, int32_t width, int32_t low,
                        int32_t high);
void UpscaleRow2_plain(const uint8_t* source, uint8_t* destination, int32_t width);
void UpscaleRow3to5_plain(const uint8_t* source, uint8_t* destination, int32_t width);
void UpscaleRow4to5_plain(const uint8_t* source, uint8_t* destination, int32_t width);
void UpscaleLines2_plain(uint8_t* group, int32_t stride, int32_t width);
void UpscaleLines2Last_plain(uint8_t* group, int32_t stride, int32_t width);
void UpscaleLines3to5_plain(uint8_t* group, int32_t stride, int32_t width);
void UpscaleLines3to5Last_plain(uint8_t* group, int32_t stride, int32_t width);
void UpscaleLines4to5_plain(uint8_t* group, int32_t stride, int32_t width);
void UpscaleLines4to5Last_plain(uint8_t* group, int32_t stride, int32_t width);

void DeblockLastRowV5_plain(const DeblockRowArgs& args);
void DeblockRowPairV5_plain(const DeblockRowArgs& args);

// The early generations' last-row kernels have only the plain form: one block row per plane
// and their thresholds change from block to block.
void DeblockLastRowV0(const DeblockRowArgs& args);
void DeblockLastRowV2(const DeblockRowArgs& args);

// Outputs the horizontal upscale kernels write for `width` inputs.
[[nodiscard]] int32_t UpscaledRowWidth2(int32_t width);
[[nodiscard]] int32_t UpscaledRowWidth3to5(int32_t width);
[[nodiscard]] int32_t UpscaledRowWidth4to5(int32_t width);

}  // namespace kz9
