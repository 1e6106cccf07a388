/*
 * Copies decoded pictures through light filters: a luma blur between fields, block edge smoothing,
 * a luma level clamp and added noise. The pixel work is done by kernels from a routine table,
 * while the code here chooses limits, walks blocks and lines, and prepares tables. Light
 * deblocking and noise also change the instance: the first rebuilds its bounding function, the
 * second advances its random seed and refills its noise buffer.
 */
#include "postproc/picture_filters.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "postproc/deblock.h"
#include "postproc/post_routines.h"
#include "postproc/post_tables.h"

namespace kz9 {

namespace {

constexpr size_t kNoiseBufferLength = 2048;
constexpr int kNoiseOffsets = 256;  // each line starts at a random entry 0..255

int32_t ClampLevel(int32_t value) {
    return value < 0 ? 0 : value > 255 ? 255 : value;
}

// Works in place on the destination, so each block row is copied before its edges are filtered.
// Row 0 and column 0 have no neighbour across the picture border, hence the i > 0 test and k
// starting at 1. For each later block the left edge goes before the top edge; swapping them would
// feed the second filter different pixels.
void LightDeblockPlane(const PostProcessingRoutines& routines, const int32_t* bounding,
                       int32_t stride, int32_t blocksPerRow, int32_t blockRows,
                       const uint8_t* source, uint8_t* destination) {
    const ptrdiff_t s = stride;
    const size_t width = static_cast<size_t>(8 * blocksPerRow);
    for (int i = 0; i < blockRows; ++i) {
        uint8_t* row = destination + 8 * i * s;
        for (int line = 0; line < 8; ++line) {
            std::memcpy(row + line * s, source + (8 * i + line) * s, width);
        }
        if (i > 0) routines.lightDeblockHorizontal(row, stride, bounding);
        for (int k = 1; k < blocksPerRow; ++k) {
            routines.lightDeblockVertical(row + 8 * k, stride, bounding);
            if (i > 0) routines.lightDeblockHorizontal(row + 8 * k, stride, bounding);
        }
    }
}

}  // namespace

void Deinterlace(const PostProcessingRoutines& routines, const uint8_t* sourceLuma,
                 uint8_t* destinationLuma, int32_t width, int32_t height, int32_t stride) {
    routines.deinterlace(sourceLuma, destinationLuma, width, height, stride);
}

void LightDeblock(PostProcessor& instance, const uint8_t* source, uint8_t* destination) {
    const int q = QuantizerSlot(instance.quantizer);
    const int32_t limit = instance.version <= 1 ? kLightDeblockLimitsV0[q]
                                                : GetPostProcessingTables().boundingLimits[q];
    // Must come before the plane calls, which all read this one table.
    BuildBoundingTable(instance, limit);
    const PostProcessingRoutines& routines = *instance.routines;
    LightDeblockPlane(routines, instance.boundingFunction, instance.lumaStride,
                      instance.blockColumns, instance.blockRows, source + instance.lumaOffset,
                      destination + instance.lumaOffset);
    for (const size_t offset : {instance.uOffset, instance.vOffset}) {
        LightDeblockPlane(routines, instance.boundingFunction, instance.chromaStride,
                          instance.blockColumns / 2, instance.blockRows / 2, source + offset,
                          destination + offset);
    }
}

void ClampLuma(const PostProcessor& instance, int32_t black, int32_t white, uint8_t* destination,
               const uint8_t* source) {
    // The levels come from host options; a level past 0..255 would wrap in the byte map.
    instance.routines->clampLuma(source + instance.lumaOffset, destination + instance.lumaOffset,
                                 instance.geometry.width, instance.geometry.height,
                                 instance.lumaStride, ClampLevel(black), ClampLevel(white));
}

std::array<int8_t, 256> BuildNoiseValues(int32_t quantizer) {
    const int q = QuantizerSlot(quantizer);
    // Sigma falls as the slot rises: 1.8 at slot 0, 1.0 at slot 63.
    const double sigma = 1.0 + (63 - q) * 0.012698412698412698;
    const double scale = std::sqrt(6.2831853) * sigma;
    std::array<int8_t, 256> values{};
    size_t count = 0;
    // Each x gets a share of the 256 entries in proportion to its Gaussian density. At sigma 1.0
    // that is 102 zeros, 62 each of -1 and 1, 14 each of -2 and 2, and one each of -3 and 3.
    // Ascending order puts the most negative value in entry 0, which AddNoise relies on.
    for (int x = -32; x < 32 && count < values.size(); ++x) {
        const double n =
            std::floor(256.0 * std::exp(-(x * x) / (2.0 * sigma * sigma)) / scale + 0.5);
        for (int i = 0; i < static_cast<int>(n) && count < values.size(); ++i) {
            values[count++] = static_cast<int8_t>(x);
        }
    }
    return values;
}

int32_t NextNoiseRandom(PostProcessor& instance) {
    // The product wraps modulo 2^32. The result skips the low 16 bits, which repeat with short
    // periods in such a generator.
    instance.noiseSeed = instance.noiseSeed * 1103515245u + 12345u;
    return static_cast<int32_t>((instance.noiseSeed >> 16) & 0x7FFF);
}

void AddNoise(PostProcessor& instance, uint8_t* lumaOrigin, int32_t width, int32_t height,
              int32_t stride, int32_t quantizer) {
    if (width <= 0 || height <= 0) return;
    // Lines start at a random entry 0..255 and read width entries on: wider pictures than
    // 2048 - 256 get a longer buffer drawn the same way rather than reading past its end.
    const size_t needed = static_cast<size_t>(width) + kNoiseOffsets - 1;
    const size_t length = needed > kNoiseBufferLength ? needed : kNoiseBufferLength;
    if (instance.noiseLength < length) {
        if (!instance.noiseStorage.Allocate(length)) {
            // A zero length makes the next call try the allocation again; this picture stays
            // without noise.
            instance.noiseLength = 0;
            return;
        }
        instance.noiseLength = length;
    }
    const std::array<int8_t, 256> values = BuildNoiseValues(quantizer);
    const int32_t first = values[0];
    int8_t* noise = instance.noiseStorage.as<int8_t>();
    // Redrawn on every call, so a call advances the seed by length + height steps.
    for (size_t i = 0; i < length; ++i) noise[i] = values[NextNoiseRandom(instance) & 0xFF];
    const NoiseLineRoutine addLine = instance.routines->addNoiseLine;
    for (int y = 0; y < height; ++y) {
        const int r = NextNoiseRandom(instance) & 0xFF;
        // With first = -3 the bounds are 3 and 252: a pixel within them can take noise of -3 to 3
        // without leaving 0..255.
        addLine(lumaOrigin + static_cast<ptrdiff_t>(y) * stride, noise + r, width, -first,
                255 + first);
    }
}

}  // namespace kz9
