#include "postproc/deblock.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>

#include "postproc/post_routines.h"
#include "postproc/post_tables.h"
#include "sys/worker_pool.h"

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

// What deringing does to one block: a kernel some number of times (none for 0).
struct DeringJob {
    uint8_t* block = nullptr;
    int32_t q = 0;
    bool strong = false;
    int32_t times = 0;
};

struct DeringPass {
    const PostProcessingRoutines& routines;
    const QuantizerTable& thresholds;
    DeringLimits limits;
    int32_t level;

    // Strong above the strong limit, weak above the weak one; comparisons are strict.
    DeringJob OrdinaryJob(uint8_t* block, int q, int32_t activity) const {
        if (activity > limits.strong) return {block, q, true, 1};
        if (activity > limits.weak) return {block, q, false, 1};
        return {block, q, false, 0};
    }

    DeringJob LumaJob(uint8_t* origin, int32_t stride, const int32_t* activity, int columns,
                      int rows, int q, int bx, int by) const {
        uint8_t* block = origin + static_cast<ptrdiff_t>(8 * by) * stride + 8 * bx;
        const int32_t a = activity[by * columns + bx];
        if (level > 5 && a > limits.level6) {
            const bool busyNeighbour =
                (bx > 0 && activity[by * columns + bx - 1] > limits.neighbour) ||
                (bx + 1 < columns && activity[by * columns + bx + 1] > limits.neighbour) ||
                (by + 1 < rows && activity[(by + 1) * columns + bx] > limits.neighbour) ||
                (by > 0 && activity[(by - 1) * columns + bx] > limits.neighbour);
            return {block, q, true, busyNeighbour ? 3 : 1};
        }
        return OrdinaryJob(block, q, a);
    }

    DeringJob ChromaJob(const PostProcessor& instance, uint8_t* frame, bool perBlockQuantizer,
                        int plane, int bx, int by) const {
        const int columns = instance.blockColumns / 2;
        const size_t offset = plane == 0 ? instance.uOffset : instance.vOffset;
        const int index = instance.lumaBlocks + plane * instance.chromaBlocks + by * columns + bx;
        uint8_t* block =
            frame + offset + static_cast<ptrdiff_t>(8 * by) * instance.chromaStride + 8 * bx;
        const int q = perBlockQuantizer ? QuantizerSlot(instance.blockQuantizers[index])
                                        : QuantizerSlot(instance.quantizer);
        const int32_t a = instance.blockActivity[index];
        if (level > 5 && a > limits.neighbour) return {block, q, true, 3};
        return OrdinaryJob(block, q, a);
    }

    void Run(const DeringJob& job, int32_t stride) const {
        const DeringRoutine kernel = job.strong ? routines.deringStrong : routines.deringWeak;
        for (int i = 0; i < job.times; ++i)
            kernel(job.block, stride, thresholds[job.q], kDeringSharpening[job.q]);
    }

    // Two blocks that do not touch each other's surrounds, together where they take the same
    // kernel the same number of times.
    void RunTogether(const DeringJob& a, const DeringJob& b, int32_t stride) const {
        if (a.times > 0 && a.times == b.times && a.strong == b.strong && a.q == b.q) {
            const DeringPairRoutine kernel =
                a.strong ? routines.deringStrongPair : routines.deringWeakPair;
            for (int i = 0; i < a.times; ++i)
                kernel(a.block, b.block, stride, thresholds[a.q], kDeringSharpening[a.q]);
            return;
        }
        Run(a, stride);
        Run(b, stride);
    }

    // The blocks of one plane or field in an order that gives the raster order's result: a
    // block reads the surround of its own lines and columns only (no corners), so it needs its
    // left and upper neighbours done and its right and lower ones not yet. Two block rows at a
    // time, the lower one two blocks behind, meet that, and the two blocks of each step can be
    // filtered together.
    template <typename JobAt>
    void Blocks(int columns, int rows, int32_t stride, JobAt jobAt) const {
        int by = 0;
        for (; by + 1 < rows; by += 2) {
            for (int step = 0; step < columns + 2; ++step) {
                const bool upper = step < columns;
                const bool lower = step >= 2;
                if (upper && lower) {
                    RunTogether(jobAt(step, by), jobAt(step - 2, by + 1), stride);
                } else if (upper) {
                    Run(jobAt(step, by), stride);
                } else if (lower) {
                    Run(jobAt(step - 2, by + 1), stride);
                }
            }
        }
        if (by < rows) {
            for (int bx = 0; bx < columns; ++bx) Run(jobAt(bx, by), stride);
        }
    }

    // One luma block of a plane or field; neighbours within it.
    void LumaBlock(uint8_t* origin, int32_t stride, const int32_t* activity, int columns, int rows,
                   int q, int bx, int by) const {
        Run(LumaJob(origin, stride, activity, columns, rows, q, bx, by), stride);
    }

    // Luma blocks of one plane or field.
    void Luma(uint8_t* origin, int32_t stride, const int32_t* activity, int columns, int rows,
              int q) const {
        Blocks(columns, rows, stride, [&](int bx, int by) {
            return LumaJob(origin, stride, activity, columns, rows, q, bx, by);
        });
    }

    // One block of chroma plane 0 (U) or 1 (V).
    void ChromaBlock(const PostProcessor& instance, uint8_t* frame, bool perBlockQuantizer,
                     int plane, int bx, int by) const {
        Run(ChromaJob(instance, frame, perBlockQuantizer, plane, bx, by), instance.chromaStride);
    }

    void Chroma(const PostProcessor& instance, uint8_t* frame, bool perBlockQuantizer) const {
        const int columns = instance.blockColumns / 2;
        const int rows = instance.blockRows / 2;
        for (int plane = 0; plane < 2; ++plane) {
            Blocks(columns, rows, instance.chromaStride, [&](int bx, int by) {
                return ChromaJob(instance, frame, perBlockQuantizer, plane, bx, by);
            });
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

namespace {

// What one plane's deblocking passes to its row kernels.
struct PlaneDeblocking {
    int32_t stride = 0;
    int32_t blockBase = 0;
    int32_t blocksPerRow = 0;
    int32_t blockRowCount = 0;
    const uint8_t* source = nullptr;
    uint8_t* destination = nullptr;
    DeblockRowRoutine row = nullptr;
    DeblockRowRoutine rowPair = nullptr;  // null: one row at a time
    DeblockRowRoutine lastRow = nullptr;
    DeblockRowArgs args;  // the fields every row shares
};

PlaneDeblocking PreparePlane(PostProcessor& instance, int32_t stride, int32_t blockBase,
                             int32_t blocksPerRow, int32_t blockRowCount,
                             const uint8_t* sourcePlane, uint8_t* destinationPlane,
                             const int32_t* thresholds) {
    const PostProcessingRoutines& routines = *instance.routines;
    const int version = instance.version;
    PlaneDeblocking plane;
    plane.stride = stride;
    plane.blockBase = blockBase;
    plane.blocksPerRow = blocksPerRow;
    plane.blockRowCount = blockRowCount;
    plane.source = sourcePlane;
    plane.destination = destinationPlane;
    plane.row = version >= 5   ? routines.deblockRowV5
                : version >= 2 ? routines.deblockRowV2
                               : routines.deblockRowV0;
    plane.rowPair = version >= 5 ? routines.deblockRowPairV5 : nullptr;
    plane.lastRow = version >= 5   ? routines.deblockLastRowV5
                    : version >= 2 ? DeblockLastRowV2
                                   : DeblockLastRowV0;
    plane.args.stride = stride;
    plane.args.blocks = blocksPerRow;
    plane.args.threshold = thresholds[QuantizerSlot(instance.quantizer)];
    plane.args.bounding = instance.boundingFunction;
    plane.args.thresholds = thresholds;
    return plane;
}

// The row kernel's arguments for the edge above block row i (1 <= i < blockRowCount).
DeblockRowArgs RowArgs(const PostProcessor& instance, const PlaneDeblocking& plane, int i) {
    DeblockRowArgs args = plane.args;
    const ptrdiff_t line = 8 * i * static_cast<ptrdiff_t>(plane.stride);
    args.source = plane.source + line;
    args.destination = plane.destination + line;
    args.activityPrevious = instance.blockActivity + plane.blockBase + (i - 1) * plane.blocksPerRow;
    args.activityRow = args.activityPrevious + plane.blocksPerRow;
    args.quantizersPrevious =
        instance.blockQuantizers + plane.blockBase + (i - 1) * plane.blocksPerRow;
    args.quantizersRow = args.quantizersPrevious + plane.blocksPerRow;
    return args;
}

// The row kernels of rows [first, end), two at a time where the plane has a pair kernel.
void DeblockRows(const PostProcessor& instance, const PlaneDeblocking& plane, int first, int end) {
    int i = first;
    if (plane.rowPair != nullptr) {
        for (; i + 1 < end; i += 2) plane.rowPair(RowArgs(instance, plane, i));
    }
    for (; i < end; ++i) plane.row(RowArgs(instance, plane, i));
}

void DeblockFirstLines(const PlaneDeblocking& plane) {
    CopyLines(plane.source, plane.destination, plane.stride, 0, 4, 8 * plane.blocksPerRow);
}

void DeblockLastLines(PostProcessor& instance, const PlaneDeblocking& plane) {
    const int last = 8 * (plane.blockRowCount - 1);
    const ptrdiff_t s = plane.stride;
    CopyLines(plane.source, plane.destination, s, last + 4, 4, 8 * plane.blocksPerRow);
    DeblockRowArgs args = plane.args;
    args.source = plane.source + last * s;
    args.destination = plane.destination + last * s;
    args.activityRow =
        instance.blockActivity + plane.blockBase + (plane.blockRowCount - 1) * plane.blocksPerRow;
    args.activityPrevious = args.activityRow;
    args.quantizersRow =
        instance.blockQuantizers + plane.blockBase + (plane.blockRowCount - 1) * plane.blocksPerRow;
    args.quantizersPrevious = args.quantizersRow;
    plane.lastRow(args);
}

// --- Bands of rows on several threads.
//
// The row kernel for the edge above block row i filters that edge from the source into lines
// 8i-4..8i+3 of the destination, then the vertical edges of lines 8i-8..8i-1 in place, whose
// top half the kernel of row i-1 wrote; each kernel adds to the activity of rows i-1 and i.
// A band that starts at row s runs the kernel of row s-1 itself, into scratch lines, so that
// its own kernel of row s sees the lines it would see in order; the four lines both bands
// write (8s-8..8s-5) and the activity of row s-1 that both add to are merged after every band
// has finished. Sums of activity are the same in any order.

constexpr int kBandLines = 22;  // 8s-17..8s+4: the 20 lines the two kernels touch, one spare
                                // line on either side
constexpr int kBandActivityRows = 3;

struct BandScratch {
    uint8_t* origin;    // plane line 8s-16, at the plane's own column offset
    int32_t* activity;  // kBandActivityRows rows of blocksPerRow
};

void CopyScratchLines(const uint8_t* from, uint8_t* to, ptrdiff_t stride, int count, int width) {
    for (int line = 0; line < count; ++line) {
        std::memcpy(to + line * stride, from + line * stride, static_cast<size_t>(width));
    }
}

size_t RoundUp(size_t bytes) {
    return (bytes + 31) & ~size_t{31};
}

size_t BandBytes(int32_t stride, int32_t blocksPerRow) {
    return RoundUp(static_cast<size_t>(kBandLines) * static_cast<size_t>(stride)) +
           RoundUp(sizeof(int32_t) * kBandActivityRows * static_cast<size_t>(blocksPerRow));
}

struct PlaneShape {
    int32_t stride;
    int32_t blocksPerRow;
};

std::array<PlaneShape, 3> PlaneShapes(const PostProcessor& p) {
    return {{{p.lumaStride, p.blockColumns},
             {p.chromaStride, p.blockColumns / 2},
             {p.chromaStride, p.blockColumns / 2}}};
}

// The scratch of band `band` (1 <= band < bands) of plane `plane`.
BandScratch BandScratchOf(PostProcessor& p, int plane, int band) {
    const std::array<PlaneShape, 3> shapes = PlaneShapes(p);
    size_t offset = 0;
    for (int k = 0; k < plane; ++k) {
        offset +=
            static_cast<size_t>(p.bands - 1) * BandBytes(shapes[k].stride, shapes[k].blocksPerRow);
    }
    const PlaneShape& shape = shapes[static_cast<size_t>(plane)];
    offset += static_cast<size_t>(band - 1) * BandBytes(shape.stride, shape.blocksPerRow);
    uint8_t* lines = p.bandStorage.data() + offset;
    const int width = 8 * shape.blocksPerRow;
    const int column = (shape.stride - width) / 2;
    BandScratch scratch;
    scratch.origin = lines + shape.stride + column;
    scratch.activity = reinterpret_cast<int32_t*>(
        lines + RoundUp(static_cast<size_t>(kBandLines) * static_cast<size_t>(shape.stride)));
    return scratch;
}

// Rows [first, end) of the kernel's rows 1..blockRowCount-1 for band `band` of `bands`.
struct RowRange {
    int first;
    int end;
};

RowRange BandRows(const PlaneDeblocking& plane, int band, int bands) {
    const int kernels = plane.blockRowCount - 1;
    return {1 + kernels * band / bands, 1 + kernels * (band + 1) / bands};
}

int PlaneBands(const PlaneDeblocking& plane, int bands) {
    return std::max(1, std::min(bands, plane.blockRowCount - 1));
}

void DeblockBand(PostProcessor& instance, const PlaneDeblocking& plane, int planeIndex, int band,
                 int bands) {
    const RowRange rows = BandRows(plane, band, bands);
    if (band == 0) DeblockFirstLines(plane);
    int i = rows.first;
    if (band > 0) {
        const BandScratch scratch = BandScratchOf(instance, planeIndex, band);
        const ptrdiff_t s = plane.stride;
        const int blocks = plane.blocksPerRow;
        std::memset(scratch.activity, 0, sizeof(int32_t) * kBandActivityRows * blocks);
        DeblockRowArgs before = RowArgs(instance, plane, i - 1);
        before.destination = scratch.origin + 8 * s;
        before.activityPrevious = scratch.activity + blocks;
        before.activityRow = scratch.activity + 2 * blocks;
        plane.row(before);
        DeblockRowArgs first = RowArgs(instance, plane, i);
        first.destination = scratch.origin + 16 * s;
        first.activityPrevious = scratch.activity;
        plane.row(first);
        // Lines 8s-4..8s+3 are this band's alone: the next kernel reads them in place.
        CopyScratchLines(scratch.origin + 12 * s, plane.destination + (8 * i - 4) * s, s, 8,
                         8 * blocks);
        ++i;
    }
    DeblockRows(instance, plane, i, rows.end);
    if (band == bands - 1) DeblockLastLines(instance, plane);
}

// What the bands left to merge: the lines and the activity both sides of each band edge wrote.
void MergeBands(PostProcessor& instance, const PlaneDeblocking& plane, int planeIndex, int bands) {
    const ptrdiff_t s = plane.stride;
    const int blocks = plane.blocksPerRow;
    for (int band = 1; band < bands; ++band) {
        const int first = BandRows(plane, band, bands).first;
        const BandScratch scratch = BandScratchOf(instance, planeIndex, band);
        CopyScratchLines(scratch.origin + 8 * s, plane.destination + (8 * first - 8) * s, s, 4,
                         8 * blocks);
        int32_t* activity = instance.blockActivity + plane.blockBase + (first - 1) * blocks;
        for (int k = 0; k < blocks; ++k) activity[k] += scratch.activity[k];
    }
}

}  // namespace

size_t BandScratchBytes(const PostProcessor& instance, int bands) {
    size_t bytes = 0;
    for (const PlaneShape& shape : PlaneShapes(instance)) {
        bytes += static_cast<size_t>(bands - 1) * BandBytes(shape.stride, shape.blocksPerRow);
    }
    return bytes;
}

void DeblockPlane(PostProcessor& instance, int32_t stride, int32_t blockBase, int32_t blocksPerRow,
                  int32_t blockRowCount, const uint8_t* sourcePlane, uint8_t* destinationPlane,
                  const int32_t* thresholds) {
    if (blocksPerRow <= 0 || blockRowCount <= 0) return;
    const PlaneDeblocking plane =
        PreparePlane(instance, stride, blockBase, blocksPerRow, blockRowCount, sourcePlane,
                     destinationPlane, thresholds);
    DeblockFirstLines(plane);
    DeblockRows(instance, plane, 1, blockRowCount);
    DeblockLastLines(instance, plane);
}

namespace {

// The three planes of a progressive picture in bands on the instance's threads.
void DeblockInBands(PostProcessor& instance, const uint8_t* source, uint8_t* destination) {
    const PostProcessingTables& tables = GetPostProcessingTables();
    const int columns = instance.blockColumns / 2;
    const int rows = instance.blockRows / 2;
    const std::array<PlaneDeblocking, 3> planes = {
        PreparePlane(instance, instance.lumaStride, 0, instance.blockColumns, instance.blockRows,
                     source + instance.lumaOffset, destination + instance.lumaOffset,
                     tables.lumaThresholds.data()),
        PreparePlane(instance, instance.chromaStride, instance.lumaBlocks, columns, rows,
                     source + instance.uOffset, destination + instance.uOffset,
                     tables.chromaThresholds.data()),
        PreparePlane(instance, instance.chromaStride, instance.lumaBlocks + instance.chromaBlocks,
                     columns, rows, source + instance.vOffset, destination + instance.vOffset,
                     tables.chromaThresholds.data())};
    std::array<int, 3> bands{};
    int jobs = 0;
    for (size_t k = 0; k < planes.size(); ++k) {
        bands[k] = PlaneBands(planes[k], instance.bands);
        jobs += bands[k];
    }
    auto job = [&](int index) {
        int plane = 0;
        while (index >= bands[static_cast<size_t>(plane)])
            index -= bands[static_cast<size_t>(plane++)];
        DeblockBand(instance, planes[static_cast<size_t>(plane)], plane, index,
                    bands[static_cast<size_t>(plane)]);
    };
    ForEachBand(instance.pool, jobs, job);
    for (int plane = 0; plane < 3; ++plane) {
        MergeBands(instance, planes[static_cast<size_t>(plane)], plane,
                   bands[static_cast<size_t>(plane)]);
    }
}

// The thread deringing the row above is ahead by at least `blocks`; it is running, having
// taken its row first.
void WaitForProgress(const std::atomic<int32_t>& progress, int32_t blocks) {
    for (int spins = 0; progress.load(std::memory_order_acquire) < blocks; ++spins) {
        if (spins >= 64) std::this_thread::yield();
    }
}

bool InBands(const PostProcessor& instance) {
    return instance.bands > 1 && instance.pool != nullptr && instance.blockColumns >= 2 &&
           instance.blockRows >= 4;
}

}  // namespace

void Deblock(PostProcessor& instance, const uint8_t* source, uint8_t* destination) {
    ClearActivity(instance);
    if (instance.version >= 2) BuildFrameBounding(instance);
    if (InBands(instance)) {
        DeblockInBands(instance, source, destination);
        return;
    }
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

namespace {

// Deringing works in place in raster order: a block reads the deringed line above it and the
// line below it as deblocking left it. Rows are taken in order by the threads, and a block
// waits until the block above it is done, which keeps both true.
void DeringInBands(PostProcessor& instance, uint8_t* frame) {
    const DeringPass pass = MakeDeringPass(instance);
    const int lumaRows = instance.blockRows;
    const int chromaRows = instance.blockRows / 2;
    const int totalRows = lumaRows + 2 * chromaRows;
    std::atomic<int32_t>* progress = instance.deringProgress.get();
    for (int row = 0; row < totalRows; ++row) progress[row].store(0, std::memory_order_relaxed);
    std::atomic<int> nextRow{0};
    const int q = QuantizerSlot(instance.quantizer);
    const bool perBlockQuantizer = instance.version <= 4;
    auto job = [&](int) {
        for (int row = nextRow.fetch_add(1, std::memory_order_relaxed); row < totalRows;
             row = nextRow.fetch_add(1, std::memory_order_relaxed)) {
            const bool luma = row < lumaRows;
            const int plane = luma ? 0 : (row - lumaRows) / chromaRows;  // of the chroma pair
            const int by = luma ? row : (row - lumaRows) % chromaRows;
            const int columns = luma ? instance.blockColumns : instance.blockColumns / 2;
            for (int bx = 0; bx < columns; ++bx) {
                if (by > 0) WaitForProgress(progress[row - 1], bx + 1);
                if (luma) {
                    pass.LumaBlock(frame + instance.lumaOffset, instance.lumaStride,
                                   instance.blockActivity, columns, lumaRows, q, bx, by);
                } else {
                    pass.ChromaBlock(instance, frame, perBlockQuantizer, plane, bx, by);
                }
                progress[row].store(bx + 1, std::memory_order_release);
            }
        }
    };
    ForEachBand(instance.pool, instance.bands, job);
}

}  // namespace

void Dering(PostProcessor& instance, uint8_t* frame) {
    if (InBands(instance)) {
        DeringInBands(instance, frame);
        return;
    }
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
