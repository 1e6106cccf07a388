#pragma once

// The post-processor of one stream: geometry, per-block quantizers and edge activities, the
// bounding function of the current frame, the deinterlacing frame and the switches the
// decoder sets. Frames are passed as the base address of a frame buffer laid out as YuvFrame
// (luma plane, then U and V, each with its border); the geometry says where the pictures lie.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "frame/frame_geometry.h"
#include "sys/aligned_buffer.h"

namespace kz9 {

inline constexpr uint32_t kPostProcessorNoiseSeed = 1;

struct PostProcessingRoutines;
struct WorkerPool;

// Bands of rows the deblocking and deringing of one picture are shared out in, at most.
inline constexpr int kMaxPostProcessingBands = 8;

struct PostProcessor {
    // The kernels of this instance's tier, given at creation; the table outlives the instance.
    const PostProcessingRoutines* routines = nullptr;

    // Set by every PostProcess call.
    int32_t version = 0;    // bitstream version 0..6
    int32_t frameType = 0;  // 0 key frame, 1 inter frame
    int32_t level = 0;
    int32_t quantizer = 0;  // the stream's averageQuantizer, 0..63
    const uint8_t* source = nullptr;
    uint8_t* destination = nullptr;
    const uint32_t* blockInfo = nullptr;
    int32_t blockInfoStride = 4;  // bytes between entries
    uint32_t blockInfoMask = 1;   // marks a block coded in this frame

    // One entry per 8x8 block: luma blocks, then U, then V.
    AlignedBuffer blockQuantizerStorage;
    AlignedBuffer blockActivityStorage;
    int32_t* blockQuantizers = nullptr;  // quantizer when the block was last coded
    int32_t* blockActivity = nullptr;    // edge activity from deblocking, read by deringing

    // 512 entries for differences -256..255; boundingFunction points at the entry for 0.
    AlignedBuffer boundingStorage;
    int32_t* boundingTable = nullptr;
    const int32_t* boundingFunction = nullptr;

    FrameGeometry geometry{};

    // Derived from the geometry.
    size_t lumaOffset = 0;  // picture origins inside a frame buffer
    size_t uOffset = 0;
    size_t vOffset = 0;
    size_t lumaPlaneSize = 0;  // with border
    size_t chromaPlaneSize = 0;
    size_t frameSize = 0;  // all three planes
    int32_t lumaBlocks = 0;
    int32_t chromaBlocks = 0;  // per plane
    int32_t totalBlocks = 0;
    int32_t blockColumns = 0;
    int32_t blockRows = 0;
    int32_t lumaStride = 0;
    int32_t chromaStride = 0;
    int32_t border = 0;  // luma; chroma has half

    AlignedBuffer deinterlaceFrame;  // intermediate picture when a filter is followed by X

    int32_t deinterlace = 0;  // interlaced pictures are deinterlaced
    int32_t addNoise = 1;     // noise at levels 5 and 6

    // Noise: our own generator, seeded identically for every instance so that output is
    // reproducible; the buffer holds at least 2048 entries and one line's width past 256.
    uint32_t noiseSeed = kPostProcessorNoiseSeed;
    AlignedBuffer noiseStorage;
    size_t noiseLength = 0;

    // Threads of the progressive filters (null: the caller's alone) and their scratch, made
    // with the geometry: for every band after the first and every plane, the lines around the
    // band's first edge and its activity rows; per block row a count of the blocks deringed.
    WorkerPool* pool = nullptr;
    int32_t bands = 1;
    AlignedBuffer bandStorage;
    std::unique_ptr<std::atomic<int32_t>[]> deringProgress;
};

// Start-up (once, before any instance): builds the clamp table, stores the three threshold
// tables (start-up passes the edge-threshold table for all three) and selects the bounding and
// loop-filter limit tables by tableSet (start-up passes 6). The routine tier is each
// instance's own (CreatePostProcessor).
void InitPostProcessing(std::span<const int32_t, 64> lumaThresholds,
                        std::span<const int32_t, 64> chromaThresholds,
                        std::span<const int32_t, 64> deringThresholds, int tableSet);

// The start-up hook's form: the edge-threshold table for all three.
void InitPostProcessing(const std::array<int32_t, 64>& edgeThresholds, int tableSet);

// The decoder's loop-filter limit by quantizer index, as selected by InitPostProcessing.
[[nodiscard]] std::span<const int32_t, 64> LoopFilterLimits();

// Null when the instance or one of its buffers cannot be allocated, or the geometry is not a
// usable frame layout (see SetPostProcessorGeometry). The instance runs `routines`, which must
// outlive it.
[[nodiscard]] PostProcessor* CreatePostProcessor(const FrameGeometry& geometry,
                                                 const PostProcessingRoutines& routines);

// Copies the geometry, derives the counts and offsets and reallocates the buffers. Fails,
// leaving no buffers, when an allocation fails or the geometry is unusable: width and height
// positive multiples of 16 up to 4080, lumaStride - width a multiple of 4 and at least 32,
// chromaStride lumaStride / 2.
[[nodiscard]] bool SetPostProcessorGeometry(PostProcessor& instance, const FrameGeometry& geometry);

// Accepts null.
void DestroyPostProcessor(PostProcessor* instance);

struct PostProcessorDeleter {
    void operator()(PostProcessor* instance) const { DestroyPostProcessor(instance); }
};
using PostProcessorPtr = std::unique_ptr<PostProcessor, PostProcessorDeleter>;

// The threads that share the progressive filters out (null for none); the pool outlives the
// instance. False, leaving the instance on one thread, when the scratch cannot be allocated.
[[nodiscard]] bool SetPostProcessorPool(PostProcessor& instance, WorkerPool* pool);

void SetInterlaced(PostProcessor& instance, int32_t interlaced);
void SetDeinterlace(PostProcessor& instance, int32_t deinterlace);
void SetAddNoise(PostProcessor& instance, int32_t addNoise);

// blockQuantizers[block] = quantizer for every block whose blockInfo entry has the mask bit.
void RecordBlockQuantizers(PostProcessor& instance);

// Runs one post-processing level from source into destination (both frame buffers of the
// instance's geometry). blockInfo may be null (no block counts as coded).
void PostProcess(PostProcessor& instance, int32_t version, int32_t frameType, int32_t level,
                 int32_t quantizer, const uint8_t* source, uint8_t* destination,
                 const uint32_t* blockInfo, int32_t blockInfoStride, uint32_t blockInfoMask);

// Replicates the outermost picture pixels of all three planes into the frame's borders.
void ExtendFrameBorders(const PostProcessor& instance, uint8_t* frame);

}  // namespace kz9
