#include "postproc/deblock.h"

#include <cstddef>
#include <cstring>

#include "postproc/post_routines.h"
#include "postproc/post_tables.h"

namespace kz9 {

namespace {

void CopyLines(const uint8_t* source, uint8_t* destination, ptrdiff_t stride, int first, int count,
               int width) {
    for (int line = first; line < first + count; ++line) {
        std::memcpy(destination + line * stride, source + line * stride,
                    static_cast<size_t>(width));
    }
}

void ClearActivity(PostProcessor& instance) {
    std::memset(instance.blockActivity, 0,
                sizeof(int32_t) * static_cast<size_t>(instance.totalBlocks));
}

void BuildFrameBounding(PostProcessor& instance) {
    BuildBoundingTable(instance,
                       GetPostProcessingTables().boundingLimits[QuantizerSlot(instance.quantizer)]);
}

void DeblockChroma(PostProcessor& instance, const uint8_t* source, uint8_t* destination,
                   const int32_t* thresholds) {
    const int columns = instance.blockColumns / 2;
    const int rows = instance.blockRows / 2;
    DeblockPlane(instance, instance.chromaStride, instance.lumaBlocks, columns, rows,
                 source + instance.uOffset, destination + instance.uOffset, thresholds);
    DeblockPlane(instance, instance.chromaStride, instance.lumaBlocks + instance.chromaBlocks,
                 columns, rows, source + instance.vOffset, destination + instance.vOffset,
                 thresholds);
}

struct DeringLimits {
    int32_t weak;
    int32_t strong;
    int32_t level6;
    int32_t neighbour;
};

constexpr DeringLimits kDeringLimitsV5 = {384, 2304, 2880, 5760};
constexpr DeringLimits kDeringLimitsV0 = {2048, 30720, 92160, 122880};

const QuantizerTable& DeringThresholds(int version) {
    if (version >= 5) return kDeringThresholdsV5;
    if (version >= 2) return kDeringThresholdsV2;
    return GetPostProcessingTables().deringThresholdsV0;
}

struct DeringPass {
    const PostProcessingRoutines& routines;
    const QuantizerTable& thresholds;
    DeringLimits limits;
    int32_t level;

    void Strong(uint8_t* block, int32_t stride, int q, int times) const {
        for (int i = 0; i < times; ++i) {
            routines.deringStrong(block, stride, thresholds[q], kDeringSharpening[q]);
        }
    }

    // Strong above the strong limit, weak above the weak one; comparisons are strict.
    void Ordinary(uint8_t* block, int32_t stride, int q, int32_t activity) const {
        if (activity > limits.strong) {
            Strong(block, stride, q, 1);
        } else if (activity > limits.weak) {
            routines.deringWeak(block, stride, thresholds[q], kDeringSharpening[q]);
        }
    }

    // Luma blocks of one plane or field in raster order; neighbours within it.
    void Luma(uint8_t* origin, int32_t stride, const int32_t* activity, int columns, int rows,
              int q) const {
        for (int by = 0; by < rows; ++by) {
            for (int bx = 0; bx < columns; ++bx) {
                uint8_t* block = origin + static_cast<ptrdiff_t>(8 * by) * stride + 8 * bx;
                const int32_t a = activity[by * columns + bx];
                if (level > 5 && a > limits.level6) {
                    Strong(block, stride, q, 1);
                    const bool busyNeighbour =
                        (bx > 0 && activity[by * columns + bx - 1] > limits.neighbour) ||
                        (bx + 1 < columns && activity[by * columns + bx + 1] > limits.neighbour) ||
                        (by + 1 < rows && activity[(by + 1) * columns + bx] > limits.neighbour) ||
                        (by > 0 && activity[(by - 1) * columns + bx] > limits.neighbour);
                    if (busyNeighbour) Strong(block, stride, q, 2);
                } else {
                    Ordinary(block, stride, q, a);
                }
            }
        }
    }

    void Chroma(const PostProcessor& instance, uint8_t* frame, bool perBlockQuantizer) const {
        const int columns = instance.blockColumns / 2;
        const int rows = instance.blockRows / 2;
        const size_t offsets[2] = {instance.uOffset, instance.vOffset};
        for (int plane = 0; plane < 2; ++plane) {
            const int base = instance.lumaBlocks + plane * instance.chromaBlocks;
            uint8_t* origin = frame + offsets[plane];
            for (int by = 0; by < rows; ++by) {
                for (int bx = 0; bx < columns; ++bx) {
                    const int index = base + by * columns + bx;
                    uint8_t* block =
                        origin + static_cast<ptrdiff_t>(8 * by) * instance.chromaStride + 8 * bx;
                    const int q = perBlockQuantizer ? QuantizerSlot(instance.blockQuantizers[index])
                                                    : QuantizerSlot(instance.quantizer);
                    const int32_t a = instance.blockActivity[index];
                    if (level > 5 && a > limits.neighbour) {
                        Strong(block, instance.chromaStride, q, 3);
                    } else {
                        Ordinary(block, instance.chromaStride, q, a);
                    }
                }
            }
        }
    }
};

DeringPass MakeDeringPass(const PostProcessor& instance) {
    return DeringPass{*instance.routines, DeringThresholds(instance.version),
                      instance.version >= 5 ? kDeringLimitsV5 : kDeringLimitsV0, instance.level};
}

}  // namespace

void BuildBoundingTable(PostProcessor& instance, int32_t limit) {
    instance.routines->buildBoundingFunction(instance.boundingTable + 256, limit);
}

void DeblockPlane(PostProcessor& instance, int32_t stride, int32_t blockBase, int32_t blocksPerRow,
                  int32_t blockRowCount, const uint8_t* sourcePlane, uint8_t* destinationPlane,
                  const int32_t* thresholds) {
    if (blocksPerRow <= 0 || blockRowCount <= 0) return;
    const PostProcessingRoutines& routines = *instance.routines;
    const ptrdiff_t s = stride;
    const int width = 8 * blocksPerRow;
    const int q = QuantizerSlot(instance.quantizer);
    const int version = instance.version;
    DeblockRowRoutine row = version >= 5   ? routines.deblockRowV5
                            : version >= 2 ? routines.deblockRowV2
                                           : routines.deblockRowV0;
    DeblockRowRoutine lastRow = version >= 5   ? DeblockLastRowV5
                                : version >= 2 ? DeblockLastRowV2
                                               : DeblockLastRowV0;

    DeblockRowArgs args;
    args.stride = stride;
    args.blocks = blocksPerRow;
    args.threshold = thresholds[q];
    args.bounding = instance.boundingFunction;
    args.thresholds = thresholds;

    CopyLines(sourcePlane, destinationPlane, s, 0, 4, width);
    for (int i = 1; i < blockRowCount; ++i) {
        const ptrdiff_t line = 8 * i * s;
        args.source = sourcePlane + line;
        args.destination = destinationPlane + line;
        args.activityPrevious = instance.blockActivity + blockBase + (i - 1) * blocksPerRow;
        args.activityRow = args.activityPrevious + blocksPerRow;
        args.quantizersPrevious = instance.blockQuantizers + blockBase + (i - 1) * blocksPerRow;
        args.quantizersRow = args.quantizersPrevious + blocksPerRow;
        row(args);
    }
    const int last = 8 * (blockRowCount - 1);
    CopyLines(sourcePlane, destinationPlane, s, last + 4, 4, width);
    args.source = sourcePlane + last * s;
    args.destination = destinationPlane + last * s;
    args.activityRow = instance.blockActivity + blockBase + (blockRowCount - 1) * blocksPerRow;
    args.activityPrevious = args.activityRow;
    args.quantizersRow = instance.blockQuantizers + blockBase + (blockRowCount - 1) * blocksPerRow;
    args.quantizersPrevious = args.quantizersRow;
    lastRow(args);
}

void Deblock(PostProcessor& instance, const uint8_t* source, uint8_t* destination) {
    ClearActivity(instance);
    if (instance.version >= 2) BuildFrameBounding(instance);
    const PostProcessingTables& tables = GetPostProcessingTables();
    // Both generations share the traversal; DeblockPlane picks the kernels by version.
    DeblockPlane(instance, instance.lumaStride, 0, instance.blockColumns, instance.blockRows,
                 source + instance.lumaOffset, destination + instance.lumaOffset,
                 tables.lumaThresholds.data());
    DeblockChroma(instance, source, destination, tables.chromaThresholds.data());
}

void DeblockFields(PostProcessor& instance, const uint8_t* source, uint8_t* destination) {
    BuildFrameBounding(instance);
    ClearActivity(instance);
    const PostProcessingTables& tables = GetPostProcessingTables();
    const int32_t fieldStride = 2 * instance.lumaStride;
    const int fieldRows = instance.blockRows / 2;
    const int oddBase = instance.blockColumns * fieldRows;
    for (int field = 0; field < 2; ++field) {
        const size_t offset =
            instance.lumaOffset + static_cast<size_t>(field * instance.lumaStride);
        DeblockPlane(instance, fieldStride, field * oddBase, instance.blockColumns, fieldRows,
                     source + offset, destination + offset, tables.lumaThresholds.data());
    }
    DeblockChroma(instance, source, destination, tables.chromaThresholds.data());
}

void Dering(PostProcessor& instance, uint8_t* frame) {
    const DeringPass pass = MakeDeringPass(instance);
    pass.Luma(frame + instance.lumaOffset, instance.lumaStride, instance.blockActivity,
              instance.blockColumns, instance.blockRows, QuantizerSlot(instance.quantizer));
    pass.Chroma(instance, frame, instance.version <= 4);
}

void DeringFields(PostProcessor& instance, uint8_t* frame) {
    const DeringPass pass = MakeDeringPass(instance);
    const int fieldRows = instance.blockRows / 2;
    const int oddBase = instance.blockColumns * fieldRows;
    for (int field = 0; field < 2; ++field) {
        pass.Luma(frame + instance.lumaOffset + static_cast<size_t>(field * instance.lumaStride),
                  2 * instance.lumaStride, instance.blockActivity + field * oddBase,
                  instance.blockColumns, fieldRows, QuantizerSlot(instance.quantizer));
    }
    pass.Chroma(instance, frame, false);
}

}  // namespace kz9
