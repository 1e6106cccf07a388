/*
 * Creates, sizes and frees the state that one stream's decoding works on. CreateDecoderInstance
 * rounds the host's size to whole macroblocks, makes the post-processor and the quantiser state,
 * then runs SetDecoderSize, the step to repeat whenever the coded width or height changes. That
 * step checks the size, derives strides and counts, and replaces the per-macroblock arrays and the
 * frames; sizeValid turns true only at its end. The scaling buffer follows the host's output size
 * instead, so it outlives coded-size changes.
 */
#include "decoder/decoder_instance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "dsp/processor.h"
#include "postproc/post_processor.h"

namespace kz9 {

namespace {

// The scaling buffer for the output size, when the coded size differs from it; cleared as a
// change of scaled size clears it, so that what the scaler leaves undrawn is defined.
bool AllocateScalingBuffer(DecoderInstance& d) {
    // With no output size, or one equal to the coded size, success is reported without allocating,
    // so callers must accept an empty buffer.
    if (d.outputWidth <= 0 || d.outputHeight <= 0 ||
        (d.width == d.outputWidth && d.height == d.outputHeight)) {
        return true;
    }
    // Host sizes are 32-bit; compute in 64 bits and refuse what cannot be addressed.
    const uint64_t bytes = (uint64_t{static_cast<uint32_t>(d.outputHeight)} + 32) *
                               (uint64_t{static_cast<uint32_t>(d.outputWidth)} + 32) * 3 / 2 +
                           32;
    // The limit is tested on the 64-bit value first, so the cast to size_t cannot truncate. For a
    // 640x480 output the request is 512 * 672 * 3 / 2 + 32 = 516128 bytes.
    if (bytes > SIZE_MAX / 2 || !d.scalingBuffer.Allocate(static_cast<size_t>(bytes))) {
        return false;
    }
    ClearScalingBuffer(d);
    return true;
}

// (row, column) displacements of the candidate neighbours, nearest first.
constexpr std::array<std::array<int, 2>, kCandidateCount> kCandidateDisplacements = {{
    {-1, 0},
    {0, -1},
    {-1, -1},
    {-1, 1},
    {-2, 0},
    {0, -2},
    {-1, -2},
    {-2, -1},
    {-2, 1},
    {-1, 2},
    {-2, -2},
    {-2, 2},
}};

// Every blockInfo word of a decoded stream reads "coded this frame, intra, no vector", so the
// post-processor follows each frame's quantiser for every block.
constexpr uint32_t kDecodedBlockInfo = static_cast<uint32_t>(CodingMode::Intra);

// The raw pointers are views into these storages, so they are nulled together with them and none
// is left dangling.
void FreePerSizeStorage(DecoderInstance& instance) {
    instance.macroblockModeStorage.Reset();
    instance.macroblockEncoderStorage.Reset();
    instance.macroblockVectorStorage.Reset();
    instance.blockInfoStorage.Reset();
    instance.macroblockModes = nullptr;
    instance.macroblockEncoderBytes = nullptr;
    instance.macroblockVectors = nullptr;
    instance.blockInfo = nullptr;
}

void FreeFrames(DecoderInstance& instance) {
    FreeYuvFrame(instance.currentFrame);
    FreeYuvFrame(instance.goldenFrame);
    FreeYuvFrame(instance.lastFrame);
    FreeYuvFrame(instance.postProcessedFrame);
}

// Black, so that an inter frame arriving before any key frame predicts from defined pixels.
void ClearFrame(YuvFrame& frame) {
    std::memset(frame.Plane(0), 0, frame.lumaPlaneSize);
    // One write covers both chroma planes, which relies on the second lying directly after the
    // first.
    std::memset(frame.Plane(1), 128, 2 * frame.chromaPlaneSize);
}

// Clamping comes before the addition, so a huge size cannot overflow and zero or a negative one
// becomes 16. A size of 100 gives 115 / 16 = 7 macroblocks, or 112 pixels.
[[nodiscard]] int RoundUpToMacroblock(int size) {
    size = std::clamp(size, 16, kMaxCodedDimension);
    return (size + 15) / 16 * 16;
}

}  // namespace

// Compares the side of a square of equal area with the cycles available per microsecond. For
// 640x480 at 1000 cycles and 70 percent, the divisor is 700 and x is about 79, giving level 6; at
// 500 cycles x is about 158, giving 0. The levels are not in numeric order as x grows.
int32_t PostProcessingLevelForSpeed(int32_t width, int32_t height, uint32_t cyclesPerMicrosecond,
                                    int32_t cpuFree) {
    if (width <= 0 || height <= 0 || cpuFree <= 0) return 0;
    const uint64_t divisor = uint64_t{cyclesPerMicrosecond} * static_cast<uint32_t>(cpuFree) / 100;
    if (divisor == 0) return 0;
    const double x = std::sqrt(static_cast<double>(width) * static_cast<double>(height)) /
                     static_cast<double>(divisor) * 100.0;
    if (x > 150) return 0;
    if (x > 100) return 8;
    if (x > 90) return 4;
    if (x > 80) return 5;
    return 6;
}

void DecoderInstanceDeleter::operator()(DecoderInstance* instance) const {
    DestroyDecoderInstance(instance);
}

// Each early return destroys the partly built instance through the pointer's deleter, which also
// frees the post-processor that the instance holds only as a raw pointer.
DecoderInstancePtr CreateDecoderInstance(int width, int height, const CodecRoutines& routines) {
    DecoderInstancePtr instance;
    try {
        instance.reset(new DecoderInstance{});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    DecoderInstance& d = *instance;
    d.routines = &routines;
    d.geometry.blockWidth = 8;
    d.geometry.blockHeight = 8;
    d.cpuFree = 70;
    // The host may announce any size; the frames are laid out in whole macroblocks. The first
    // key frame sets the coded size anyway.
    d.width = RoundUpToMacroblock(width);
    d.height = RoundUpToMacroblock(height);
    // The host's size is kept unrounded here. When rounding changed it, coded and output sizes
    // differ and SetDecoderSize allocates a scaling buffer.
    d.scaledWidth = width;
    d.scaledHeight = height;
    d.outputWidth = width;
    d.outputHeight = height;
    d.geometry.width = d.width;
    d.geometry.height = d.height;
    d.geometry.lumaStride = d.width + 2 * kLumaBorder;
    d.geometry.chromaStride = d.geometry.lumaStride / 2;
    d.geometry.displayWidth = d.width;
    d.geometry.displayHeight = d.height;
    d.postProcessor = CreatePostProcessor(d.geometry, routines.postProcessing);
    if (d.postProcessor == nullptr) return nullptr;
    d.dequant = CreateDequantState(*routines.coefficientLayout);
    if (d.dequant == nullptr) return nullptr;
    // Must precede SetDecoderSize, which derives the post-processing level from this speed.
    d.cyclesPerMicrosecond = GetProcessorSpeed();
    if (SetDecoderSize(d) != ResizeStatus::kOk) return nullptr;
    MarkDequantUnbuilt(*d.dequant);
    d.geometry.blockWidth = 8;
    d.geometry.blockHeight = 8;
    return instance;
}

// Changes nothing, so DecodeFrame can call it again after a failed resize to learn the reason. The
// area is computed in 64 bits.
ResizeStatus CheckDecoderSize(const DecoderInstance& d) {
    const int width = d.width;
    const int height = d.height;
    if (width <= 0 || height <= 0 || width > kMaxCodedDimension || height > kMaxCodedDimension ||
        width % 16 != 0 || height % 16 != 0) {
        return ResizeStatus::kInvalidSize;
    }
    const int64_t maxArea =
        d.maxPictureArea > 0 ? d.maxPictureArea : int64_t{kMaxCodedDimension} * kMaxCodedDimension;
    return int64_t{width} * height > maxArea ? ResizeStatus::kBeyondCap : ResizeStatus::kOk;
}

// Width and height are inputs and stay as they are even on failure. Clearing sizeValid first means
// that every early return leaves the instance refusing frames.
ResizeStatus SetDecoderSize(DecoderInstance& d) {
    d.sizeValid = false;
    const int width = d.width;
    const int height = d.height;
    if (d.cpuFree > 0) {
        d.postProcessingLevel =
            PostProcessingLevelForSpeed(width, height, d.cyclesPerMicrosecond, d.cpuFree);
    }
    if (const ResizeStatus check = CheckDecoderSize(d); check != ResizeStatus::kOk) {
        FreePerSizeStorage(d);
        FreeFrames(d);
        return check;
    }

    d.geometry.width = width;
    d.geometry.height = height;
    d.geometry.lumaStride = width + 2 * kLumaBorder;
    d.geometry.chromaStride = d.geometry.lumaStride / 2;
    d.geometry.blockWidth = 8;
    d.geometry.blockHeight = 8;
    d.blockColumns = width / 8;
    d.blockRows = height / 8;
    // For 176x144 this gives 22 * 18 = 396 luma blocks, 99 per chroma plane and 594 in total.
    d.lumaBlocks = d.blockColumns * d.blockRows;
    d.chromaBlocks = d.lumaBlocks / 4;
    d.totalBlocks = d.lumaBlocks * 3 / 2;
    d.lumaPlaneSize =
        static_cast<size_t>(height + 2 * kLumaBorder) * static_cast<size_t>(d.geometry.lumaStride);
    d.chromaPlaneSize = d.lumaPlaneSize / 4;
    // The border lets a candidate up to two macroblocks away stay inside the grid without a range
    // check. For 176x144 the grid is 15 rows by 17 columns, so the neighbour above is at offset
    // -17 and the one at {-2, 2} at -32.
    d.macroblockRows = (height + 15) / 16 + 2 * kMacroblockGridBorder;
    d.macroblockColumns = (width + 15) / 16 + 2 * kMacroblockGridBorder;
    d.macroblockCount = d.macroblockRows * d.macroblockColumns;
    for (int i = 0; i < kCandidateCount; ++i) {
        const auto [row, column] = kCandidateDisplacements[static_cast<size_t>(i)];
        d.candidateOffsets[static_cast<size_t>(i)] = row * d.macroblockColumns + column;
    }

    // A post-processor that cannot take the new geometry would filter with stale sizes.
    if (d.postProcessor != nullptr && !SetPostProcessorGeometry(*d.postProcessor, d.geometry)) {
        FreePerSizeStorage(d);
        FreeFrames(d);
        return ResizeStatus::kOutOfMemory;
    }

    FreePerSizeStorage(d);
    const auto count = static_cast<size_t>(d.macroblockCount);
    const auto blocks = static_cast<size_t>(d.totalBlocks);
    // Modes take one byte per macroblock; vectors and blockInfo words take four bytes per entry.
    if (!d.macroblockModeStorage.Allocate(count + 32) ||
        !d.macroblockEncoderStorage.AllocateZeroed(count + 32) ||
        !d.macroblockVectorStorage.AllocateZeroed(4 * count + 32) ||
        !d.blockInfoStorage.Allocate(4 * blocks + 32)) {
        FreePerSizeStorage(d);
        FreeFrames(d);
        return ResizeStatus::kOutOfMemory;
    }
    d.macroblockModes = d.macroblockModeStorage.as<CodingMode>();
    // The fill includes the border, so neighbours outside the picture read as Intra, with the zero
    // vectors set by AllocateZeroed.
    std::fill_n(d.macroblockModes, count, CodingMode::Intra);
    d.macroblockEncoderBytes = d.macroblockEncoderStorage.data();
    d.macroblockVectors = d.macroblockVectorStorage.as<MotionVector>();
    d.blockInfo = d.blockInfoStorage.as<uint32_t>();
    std::fill_n(d.blockInfo, blocks, kDecodedBlockInfo);

    // The old frames go before the new ones are allocated, so the two sets never occupy memory
    // together.
    FreeFrames(d);
    for (YuvFrame* frame : {&d.currentFrame, &d.goldenFrame, &d.lastFrame, &d.postProcessedFrame}) {
        if (!AllocateYuvFrame(*frame, width, height)) {
            FreePerSizeStorage(d);
            FreeFrames(d);
            return ResizeStatus::kOutOfMemory;
        }
        ClearFrame(*frame);
    }

    // An existing buffer is kept, since its size depends only on the output size.
    if (d.scalingBuffer.empty() && !AllocateScalingBuffer(d)) {
        FreePerSizeStorage(d);
        FreeFrames(d);
        return ResizeStatus::kOutOfMemory;
    }
    d.sizeValid = true;
    return ResizeStatus::kOk;
}

void ClearScalingBuffer(DecoderInstance& d) {
    if (d.scalingBuffer.empty()) return;
    const size_t lumaBytes =
        (static_cast<size_t>(d.outputHeight) + 32) * (static_cast<size_t>(d.outputWidth) + 32);
    const size_t size = d.scalingBuffer.size();
    // Bounded by the real size, so neither fill can run past the buffer. Everything after the luma
    // part, the 32 spare bytes included, gets 128.
    const size_t luma = lumaBytes < size ? lumaBytes : size;
    std::memset(d.scalingBuffer.data(), 0, luma);
    std::memset(d.scalingBuffer.data() + luma, 128, size - luma);
}

ResizeStatus SetDecoderOutputSize(DecoderInstance& d, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || width > kMaxCodedDimension || height > kMaxCodedDimension) {
        return ResizeStatus::kInvalidSize;
    }
    if (width == d.outputWidth && height == d.outputHeight) return ResizeStatus::kOk;
    // Dropped first because AllocateScalingBuffer leaves the buffer untouched when the new output
    // size equals the coded size, and one laid out for the old size would remain.
    d.scalingBuffer = AlignedBuffer{};
    d.outputWidth = width;
    d.outputHeight = height;
    return AllocateScalingBuffer(d) ? ResizeStatus::kOk : ResizeStatus::kOutOfMemory;
}

void DestroyDecoderInstance(DecoderInstance* instance) {
    if (instance == nullptr) return;
    // Uses the default deleter; DecoderInstancePtr would call back into this function. The
    // instance itself is deleted on return, after its quantiser state and post-processor.
    std::unique_ptr<DecoderInstance> owner(instance);
    DestroyDequantState(owner->dequant);
    DestroyPostProcessor(owner->postProcessor);
    owner->postProcessor = nullptr;
}

}  // namespace kz9
