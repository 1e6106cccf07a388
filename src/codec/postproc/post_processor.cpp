/*
 * Turns one decoded frame into the picture to be shown, by choosing and ordering the filters that
 * a level, a bitstream version and the interlacing switches call for. A geometry call derives the
 * plane layout and allocates the scratch buffers; PostProcess then stores its arguments in the
 * instance, where the filters pick them up, and runs them from source to destination. Deblocking
 * comes before border extension, and that before deringing, because each step reads what the one
 * before it wrote. The threshold and limit tables are shared by all instances and must be filled
 * before the first filter runs.
 */
#include "postproc/post_processor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "postproc/deblock.h"
#include "postproc/picture_filters.h"
#include "postproc/post_routines.h"
#include "postproc/post_tables.h"
#include "sys/worker_pool.h"

namespace kz9 {

namespace {

constexpr int32_t kMaxDimension = 255 * 16;
constexpr int32_t kMinBorder = 16;
// One entry for each difference from -256 to 255, so the entry for 0 sits at index 256.
constexpr size_t kBoundingEntries = 512;

// Written once by InitPostProcessing at start-up; constant-initialised because start-up may run
// from another file's static initialiser, before this file's dynamic initialisers.
constinit PostProcessingTables g_tables;

// Clearing the raw pointers matters as much as freeing the storage: PostProcess and
// RecordBlockQuantizers test them for null to see that there is nothing to work on. The pool and
// the geometry are kept, so a later geometry call can build band scratch for the same pool.
void FreeBuffers(PostProcessor& instance) {
    instance.blockQuantizerStorage.Reset();
    instance.blockActivityStorage.Reset();
    instance.boundingStorage.Reset();
    instance.deinterlaceFrame.Reset();
    instance.noiseStorage.Reset();
    instance.blockQuantizers = nullptr;
    instance.blockActivity = nullptr;
    instance.boundingTable = nullptr;
    instance.boundingFunction = nullptr;
    instance.noiseLength = 0;
    instance.bands = 1;
    instance.bandStorage.Reset();
    instance.deringProgress.reset();
}

// The band scratch for the pool's threads; without it the filters run on one thread.
bool AllocateBandScratch(PostProcessor& p) {
    p.bands = 1;
    p.bandStorage.Reset();
    p.deringProgress.reset();
    const int bands = std::min(PoolThreads(p.pool), kMaxPostProcessingBands);
    // A null blockActivity means that no geometry buffers exist yet. That counts as success, since
    // the next successful SetPostProcessorGeometry comes back here with the pool already stored.
    if (bands <= 1 || p.blockActivity == nullptr) return true;
    if (!p.bandStorage.AllocateZeroed(BandScratchBytes(p, bands))) return false;
    // Each chroma plane has half the luma block rows, so U and V together add blockRows once more:
    // a height of 480 gives 60 + 30 + 30 = 120 counters.
    const auto rows = static_cast<size_t>(p.blockRows + p.blockRows);  // luma, then U and V
    try {
        p.deringProgress = std::make_unique<std::atomic<int32_t>[]>(rows);
    } catch (const std::bad_alloc&) {
        p.bandStorage.Reset();
        return false;
    }
    // Raised only after both allocations succeeded, so a failure leaves the instance on one band
    // with no scratch.
    p.bands = bands;
    return true;
}

bool UsableGeometry(const FrameGeometry& g) {
    if (g.width <= 0 || g.height <= 0 || g.width > kMaxDimension || g.height > kMaxDimension) {
        return false;
    }
    // Multiples of 16 give the half-size chroma planes whole 8x8 blocks as well.
    if (g.width % 16 != 0 || g.height % 16 != 0) return false;
    // The spare bytes are the left and right borders together. Being a multiple of 4 makes the
    // luma border even, so the chroma border is exactly half of it: width 640 with stride 704
    // leaves 64, giving borders of 32 and 16.
    const int32_t spare = g.lumaStride - g.width;
    return spare >= 2 * kMinBorder && spare <= 2 * kMaxDimension && spare % 4 == 0 &&
           g.chromaStride * 2 == g.lumaStride;
}

void CopyChroma(const PostProcessor& instance, const uint8_t* from, uint8_t* to) {
    // U and V lie next to each other after the luma plane, so one copy takes both, borders
    // included. The two frames must not overlap.
    std::memcpy(to + instance.lumaPlaneSize, from + instance.lumaPlaneSize,
                2 * instance.chromaPlaneSize);
}

// X at the end of a level: chroma copied, luma blurred from `from` into the destination.
void DeinterlaceInto(const PostProcessor& instance, const uint8_t* from, uint8_t* destination) {
    CopyChroma(instance, from, destination);
    Deinterlace(*instance.routines, from + instance.lumaOffset, destination + instance.lumaOffset,
                instance.geometry.width, instance.geometry.height, instance.lumaStride);
}

void ExtendPlane(uint8_t* origin, ptrdiff_t stride, int width, int height, int border) {
    for (int y = 0; y < height; ++y) {
        uint8_t* row = origin + y * stride;
        std::memset(row - border, row[0], static_cast<size_t>(border));
        std::memset(row + width, row[width - 1], static_cast<size_t>(border));
    }
    // The side borders have to be filled first: whole lines are copied up and down from here, and
    // that is what puts the corner pixels into the four corners. A line is exactly one stride
    // long, because the stride equals the width plus both borders.
    const size_t rowBytes = static_cast<size_t>(stride);
    uint8_t* first = origin - border;
    uint8_t* last = first + (height - 1) * stride;
    for (int y = 1; y <= border; ++y) {
        std::memcpy(first - y * stride, first, rowBytes);
        std::memcpy(last + y * stride, last, rowBytes);
    }
}

}  // namespace

const PostProcessingTables& GetPostProcessingTables() {
    return g_tables;
}

std::span<const int32_t, 64> LoopFilterLimits() {
    return g_tables.loopFilterLimits;
}

void InitPostProcessing(std::span<const int32_t, 64> lumaThresholds,
                        std::span<const int32_t, 64> chromaThresholds,
                        std::span<const int32_t, 64> deringThresholds, int tableSet) {
    std::copy(lumaThresholds.begin(), lumaThresholds.end(), g_tables.lumaThresholds.begin());
    std::copy(chromaThresholds.begin(), chromaThresholds.end(), g_tables.chromaThresholds.begin());
    std::copy(deringThresholds.begin(), deringThresholds.end(),
              g_tables.deringThresholdsV0.begin());
    // Below 5 the bounding limits and the loop-filter limits come from the same table; from 5 up
    // each has its own.
    if (tableSet >= 5) {
        g_tables.boundingLimits = kBoundingLimits;
        g_tables.loopFilterLimits = kLoopFilterLimits;
    } else {
        g_tables.boundingLimits = kEarlyLimits;
        g_tables.loopFilterLimits = kEarlyLimits;
    }
}

void InitPostProcessing(const std::array<int32_t, 64>& edgeThresholds, int tableSet) {
    InitPostProcessing(edgeThresholds, edgeThresholds, edgeThresholds, tableSet);
}

PostProcessor* CreatePostProcessor(const FrameGeometry& geometry,
                                   const PostProcessingRoutines& routines) {
    // Owns the instance until release, so the early return on a bad geometry frees it.
    std::unique_ptr<PostProcessor> instance;
    try {
        instance = std::make_unique<PostProcessor>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    instance->routines = &routines;
    if (!SetPostProcessorGeometry(*instance, geometry)) return nullptr;
    instance->addNoise = 1;
    instance->noiseSeed = kPostProcessorNoiseSeed;
    return instance.release();
}

bool SetPostProcessorGeometry(PostProcessor& instance, const FrameGeometry& geometry) {
    // The old buffers go first, so any failure below leaves an instance without buffers instead of
    // one whose buffers do not match its new geometry. The geometry is stored even when it is
    // rejected, and it replaces the interlaced flag set by SetInterlaced; the deinterlace and
    // noise switches survive.
    FreeBuffers(instance);
    instance.geometry = geometry;
    if (!UsableGeometry(geometry)) return false;

    PostProcessor& p = instance;
    p.lumaStride = geometry.lumaStride;
    p.chromaStride = geometry.chromaStride;
    p.border = (geometry.lumaStride - geometry.width) / 2;
    p.blockColumns = geometry.width / 8;
    p.blockRows = geometry.height / 8;
    p.lumaBlocks = p.blockColumns * p.blockRows;
    // Exact, because both block counts are even: 640x480 has 80 x 60 = 4800 luma blocks, 1200 in
    // each chroma plane and 7200 in total.
    p.chromaBlocks = p.lumaBlocks / 4;
    p.totalBlocks = p.lumaBlocks + 2 * p.chromaBlocks;
    // The border is equally wide on all four sides. For 640x480 with stride 704 that makes 544
    // rows, a luma plane of 382976 bytes, chroma planes of 95744 and a frame of 574464.
    const size_t lumaRows = static_cast<size_t>(geometry.height + 2 * p.border);
    p.lumaPlaneSize = lumaRows * static_cast<size_t>(p.lumaStride);
    p.chromaPlaneSize = (lumaRows / 2) * static_cast<size_t>(p.chromaStride);
    p.frameSize = p.lumaPlaneSize + 2 * p.chromaPlaneSize;
    const size_t chromaBorder = static_cast<size_t>(p.border / 2);
    // Skips the border lines above the picture and then the border pixels to its left: 32 * 704 +
    // 32 = 22560 in the same example.
    p.lumaOffset = static_cast<size_t>(p.border) * static_cast<size_t>(p.lumaStride) +
                   static_cast<size_t>(p.border);
    p.uOffset = p.lumaPlaneSize + chromaBorder * static_cast<size_t>(p.chromaStride) + chromaBorder;
    p.vOffset = p.uOffset + p.chromaPlaneSize;

    const size_t blockBytes = sizeof(int32_t) * static_cast<size_t>(p.totalBlocks);
    // The extra 255 entries let a full line of noise start at any offset from 0 to 255 and still
    // end inside the buffer. A width of 1920 needs 2175 entries, while 640 stays at the minimum of
    // 2048.
    const size_t noiseLength = std::max<size_t>(2048, static_cast<size_t>(geometry.width) + 255);
    if (!p.blockQuantizerStorage.AllocateZeroed(blockBytes) ||
        !p.blockActivityStorage.AllocateZeroed(blockBytes) ||
        !p.boundingStorage.AllocateZeroed(sizeof(int32_t) * kBoundingEntries) ||
        !p.deinterlaceFrame.AllocateZeroed(p.frameSize) ||
        !p.noiseStorage.AllocateZeroed(noiseLength)) {
        FreeBuffers(p);
        return false;
    }
    p.blockQuantizers = p.blockQuantizerStorage.as<int32_t>();
    p.blockActivity = p.blockActivityStorage.as<int32_t>();
    p.boundingTable = p.boundingStorage.as<int32_t>();
    // Points at the middle of the table so that filters can index it directly with negative
    // differences.
    p.boundingFunction = p.boundingTable + kBoundingEntries / 2;
    p.noiseLength = noiseLength;
    // Has to follow the buffers and counts above, since it tests blockActivity and sizes the
    // scratch from blockRows.
    if (!AllocateBandScratch(p)) {
        FreeBuffers(p);
        return false;
    }
    return true;
}

bool SetPostProcessorPool(PostProcessor& instance, WorkerPool* pool) {
    instance.pool = pool;
    // On failure the scratch is already gone and bands is back to 1, so dropping the pool is all
    // that is left to do. The scratch is replaced here, so this must not run while PostProcess is
    // using the instance.
    if (AllocateBandScratch(instance)) return true;
    instance.pool = nullptr;
    return false;
}

void DestroyPostProcessor(PostProcessor* instance) {
    std::unique_ptr<PostProcessor> owned(instance);
}

void SetInterlaced(PostProcessor& instance, int32_t interlaced) {
    instance.geometry.interlaced = interlaced;
}

void SetDeinterlace(PostProcessor& instance, int32_t deinterlace) {
    instance.deinterlace = deinterlace;
}

void SetAddNoise(PostProcessor& instance, int32_t addNoise) {
    instance.addNoise = addNoise;
}

void RecordBlockQuantizers(PostProcessor& instance) {
    if (instance.blockInfo == nullptr || instance.blockQuantizers == nullptr) return;
    // Entries are read as four bytes, so a smaller stride would make them overlap; a negative one
    // would turn into a huge offset in the unsigned multiplication below.
    if (instance.blockInfoStride < static_cast<int32_t>(sizeof(uint32_t))) return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(instance.blockInfo);
    const int32_t quantizer = QuantizerSlot(instance.quantizer);
    for (int32_t block = 0; block < instance.totalBlocks; ++block) {
        uint32_t info;
        // Copied bytewise because a stride such as 6 can put an entry at an address that is not
        // aligned for a 32-bit read.
        std::memcpy(&info, bytes + static_cast<size_t>(block) * instance.blockInfoStride,
                    sizeof info);
        // Blocks without the mask bit keep the quantizer of the frame that last coded them. The
        // entries must follow the block order luma, U, V.
        if ((info & instance.blockInfoMask) != 0) instance.blockQuantizers[block] = quantizer;
    }
}

void ExtendFrameBorders(const PostProcessor& instance, uint8_t* frame) {
    const FrameGeometry& g = instance.geometry;
    ExtendPlane(frame + instance.lumaOffset, instance.lumaStride, g.width, g.height,
                instance.border);
    for (const size_t offset : {instance.uOffset, instance.vOffset}) {
        ExtendPlane(frame + offset, instance.chromaStride, g.width / 2, g.height / 2,
                    instance.border / 2);
    }
}

void PostProcess(PostProcessor& instance, int32_t version, int32_t frameType, int32_t level,
                 int32_t quantizer, const uint8_t* source, uint8_t* destination,
                 const uint32_t* blockInfo, int32_t blockInfoStride, uint32_t blockInfoMask) {
    PostProcessor& p = instance;
    // Above its top level the post-processor runs level 2; every step below, the deringing
    // strength among them, must see the level it stands for.
    if (level > 8) level = 2;
    p.version = version;
    p.frameType = frameType;
    p.level = level;
    p.quantizer = QuantizerSlot(quantizer);
    p.source = source;
    p.destination = destination;
    p.blockInfo = blockInfo;
    p.blockInfoStride = blockInfoStride;
    p.blockInfoMask = blockInfoMask;
    // The arguments are already stored at this point, but without buffers or frames no pixel is
    // touched.
    if (p.blockActivity == nullptr || source == nullptr || destination == nullptr) return;

    const bool interlaced = p.geometry.interlaced != 0;
    const bool deinterlaceAfter = interlaced && p.deinterlace != 0;
    const bool early = version <= 4;
    // A filter followed by X works in the deinterlacing frame, which X then reads.
    uint8_t* target = deinterlaceAfter ? p.deinterlaceFrame.data() : destination;
    auto finish = [&] {
        if (deinterlaceAfter) DeinterlaceInto(p, target, destination);
    };

    // No filter runs at level 0; the destination is written only when a deinterlaced picture is
    // due, and then straight from the source.
    if (level == 0) {
        if (deinterlaceAfter) DeinterlaceInto(p, source, destination);
        return;
    }
    if (level < 0 || level == 1) {
        // The destination is what the decoder shows next: without a filter it gets the
        // source picture rather than whatever it held before. Negative levels (a host
        // option) are taken the same way.
        if (level == 1) RecordBlockQuantizers(p);
        std::memcpy(destination, source, p.frameSize);
        return;
    }
    if (level == 2 || level == 3 || level > 8) {
        Deblock(p, source, destination);
        // Deringing reads one pixel beyond each block, so at the picture's edge it needs borders
        // that repeat the deblocked pixels.
        ExtendFrameBorders(p, destination);
        Dering(p, destination);
        return;
    }
    if (level == 8) {
        RecordBlockQuantizers(p);
        // Versions 0 and 1 get the full deblocking here, written directly to the destination even
        // when deinterlacing is on.
        if (early && version <= 1) {
            Deblock(p, source, destination);
            return;
        }
        LightDeblock(p, source, target);
        finish();
        return;
    }
    // Versions up to 4 take the progressive path even for interlaced pictures, without the
    // deinterlacing step.
    if (early || !interlaced) {
        if (early) RecordBlockQuantizers(p);
        Deblock(p, source, destination);
        if (level == 4) return;
        ExtendFrameBorders(p, destination);
        Dering(p, destination);
        // Noise comes last so that deringing cannot smooth it away. It goes to the luma picture
        // alone, and level 7 stops after deringing.
        if ((level == 5 || level == 6) && p.addNoise != 0) {
            AddNoise(p, destination + p.lumaOffset, p.geometry.width, p.geometry.height,
                     p.lumaStride, p.quantizer);
        }
        return;
    }
    // Reached by interlaced pictures of versions 5 and up. Levels 4 and 7 only deblock the fields;
    // 5 and 6 dering them too, again after the borders of the same target have been refreshed.
    DeblockFields(p, source, target);
    if (level == 5 || level == 6) {
        ExtendFrameBorders(p, target);
        DeringFields(p, target);
    }
    finish();
}

}  // namespace kz9
