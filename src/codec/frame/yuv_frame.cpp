/*
 * Manages planar 4:2:0 pictures whose three planes and surrounding borders share one buffer.
 * Allocation fixes the strides and plane offsets that the other functions rely on, so it has to
 * succeed first; on an unallocated frame they return without doing anything. Pixels arrive from a
 * host picture or from another frame, and border filling then repeats the edge pixels outwards,
 * either for the whole picture or one macroblock row at a time. The row-wise and piecewise forms
 * write separate parts of the frame, so the work can be split between threads.
 */
#include "frame/yuv_frame.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace kz9 {

namespace {

// Sets kBorder bytes from `line` to `value`. A constant length in 8-byte pieces becomes a few
// plain stores; the library fill would start up a string operation for every short run.
template <int kBorder>
inline void FillBorder(uint8_t* line, uint8_t value) {
    static_assert(kBorder % 8 == 0);
    // The multiplication repeats the byte in all eight positions: 0x2A becomes 0x2A2A2A2A2A2A2A2A,
    // which reads the same in either byte order.
    const uint64_t pattern = value * UINT64_C(0x0101010101010101);
    for (int i = 0; i < kBorder; i += 8) std::memcpy(line + i, &pattern, 8);
}

// Lines [firstRow, endRow) of the picture get their left and right borders; the top border
// follows the first line once it has them, the bottom border the last.
template <int kBorder>
void ExtendPlaneRows(uint8_t* plane, int width, int height, int stride, int firstRow, int endRow) {
    uint8_t* origin = plane + static_cast<ptrdiff_t>(kBorder) * stride + kBorder;
    for (int row = firstRow; row < endRow; ++row) {
        uint8_t* line = origin + static_cast<ptrdiff_t>(row) * stride;
        FillBorder<kBorder>(line - kBorder, line[0]);
        FillBorder<kBorder>(line + width, line[width - 1]);
    }
    // These pointers start at the left border, not at the picture, and the copies below span a
    // whole stride. The side borders must therefore be filled first: they carry the corner pixels
    // into the four corner areas.
    const uint8_t* first = plane + static_cast<ptrdiff_t>(kBorder) * stride;
    const uint8_t* last = first + static_cast<ptrdiff_t>(height - 1) * stride;
    for (int row = 0; row < kBorder; ++row) {
        // Only the call holding row 0 writes the top border and only the one ending at `height`
        // writes the bottom, each from a line it has just finished itself. Calls for separate row
        // ranges thus need nothing from one another.
        if (firstRow == 0) {
            std::memcpy(plane + static_cast<ptrdiff_t>(row) * stride, first,
                        static_cast<size_t>(stride));
        }
        if (endRow == height) {
            std::memcpy(plane + static_cast<ptrdiff_t>(kBorder + height + row) * stride, last,
                        static_cast<size_t>(stride));
        }
    }
}

template <int kBorder>
void ExtendPlane(uint8_t* plane, int width, int height, int stride) {
    ExtendPlaneRows<kBorder>(plane, width, height, stride, 0, height);
}

void CopyRows(uint8_t* destination, int destinationStride, const uint8_t* source, int sourceStride,
              int width, int rows) {
    // A missing plane leaves the destination as it was. Negative sizes must stop here, since a
    // negative width would turn into a huge size_t in the copy.
    if (source == nullptr || width <= 0 || rows <= 0) return;
    for (int row = 0; row < rows; ++row) {
        std::memcpy(destination + static_cast<ptrdiff_t>(row) * destinationStride,
                    source + static_cast<ptrdiff_t>(row) * sourceStride,
                    static_cast<size_t>(width));
    }
}

}  // namespace

bool AllocateYuvFrame(YuvFrame& frame, int width, int height) {
    // The old picture goes before the size is checked, so a refused size also leaves the frame
    // empty.
    FreeYuvFrame(frame);
    if (width <= 0 || height <= 0 || width > kMaxCodedDimension || height > kMaxCodedDimension ||
        width % 16 != 0 || height % 16 != 0) {
        return false;
    }
    // The dimensions are bounded above, so these sizes fit comfortably in size_t.
    const size_t lumaStride = static_cast<size_t>(width) + 2 * kLumaBorder;
    const size_t lumaRows = static_cast<size_t>(height) + 2 * kLumaBorder;
    const size_t lumaPlaneSize = lumaRows * lumaStride;
    // The division is exact because both luma factors are even. For 176x144, luma is 240 rows of
    // 272 bytes, 65280 in all; chroma is 120 rows of 136, or 16320; U starts at 65280, V at 81600,
    // and frameSize is 97920.
    const size_t chromaPlaneSize = lumaPlaneSize / 4;
    const size_t frameSize = lumaPlaneSize + 2 * chromaPlaneSize;
    // The additional stride lies beyond frameSize, so frame copies don't touch it.
    if (!frame.buffer.Allocate(frameSize + lumaStride)) return false;
    frame.width = width;
    frame.height = height;
    frame.lumaStride = static_cast<int32_t>(lumaStride);
    frame.chromaStride = static_cast<int32_t>(lumaStride / 2);
    frame.lumaPlaneSize = lumaPlaneSize;
    frame.chromaPlaneSize = chromaPlaneSize;
    frame.uOffset = lumaPlaneSize;
    frame.vOffset = lumaPlaneSize + chromaPlaneSize;
    frame.frameSize = frameSize;
    return true;
}

void FreeYuvFrame(YuvFrame& frame) {
    frame = YuvFrame{};
}

void ExtendBorders(YuvFrame& frame) {
    if (!frame.allocated()) return;
    ExtendPlane<kLumaBorder>(frame.Plane(0), frame.width, frame.height, frame.lumaStride);
    for (int plane = 1; plane <= 2; ++plane) {
        ExtendPlane<kChromaBorder>(frame.Plane(plane), frame.width / 2, frame.height / 2,
                                   frame.chromaStride);
    }
}

void ExtendMacroblockRowBorders(YuvFrame& frame, int mbRow) {
    if (!frame.allocated() || mbRow < 0 || 16 * mbRow >= frame.height) return;
    // Since the height is a multiple of 16, the last row ends exactly at `height`, which triggers
    // the bottom border: with 144 lines, row 8 covers 128 to 143.
    ExtendPlaneRows<kLumaBorder>(frame.Plane(0), frame.width, frame.height, frame.lumaStride,
                                 16 * mbRow, 16 * mbRow + 16);
    for (int plane = 1; plane <= 2; ++plane) {
        ExtendPlaneRows<kChromaBorder>(frame.Plane(plane), frame.width / 2, frame.height / 2,
                                       frame.chromaStride, 8 * mbRow, 8 * mbRow + 8);
    }
}

void CopyYuvFrame(YuvFrame& destination, const YuvFrame& source) {
    if (!destination.allocated() || !source.allocated()) return;
    assert(destination.frameSize == source.frameSize);
    std::memcpy(destination.buffer.data(), source.buffer.data(),
                std::min(destination.frameSize, source.frameSize));
}

void CopyYuvFramePiece(YuvFrame& destination, const YuvFrame& source, int piece, int pieces) {
    if (!destination.allocated() || !source.allocated() || pieces <= 0 || piece < 0 ||
        piece >= pieces) {
        return;
    }
    assert(destination.frameSize == source.frameSize);
    const size_t bytes = std::min(destination.frameSize, source.frameSize);
    // Pieces are multiples of 64 bytes, so that threads copying neighbouring pieces share at
    // most one cache line.
    constexpr size_t kLine = 64;
    const size_t lines = (bytes + kLine - 1) / kLine;
    const size_t begin =
        std::min(bytes, kLine * (lines * static_cast<size_t>(piece) / static_cast<size_t>(pieces)));
    const size_t end = std::min(
        bytes, kLine * (lines * static_cast<size_t>(piece + 1) / static_cast<size_t>(pieces)));
    // With more pieces than lines, some pieces are empty.
    if (end > begin) {
        std::memcpy(destination.buffer.data() + begin, source.buffer.data() + begin, end - begin);
    }
}

void LoadReferencePicture(YuvFrame& frame, const PictureDescriptor& picture) {
    if (!frame.allocated()) return;
    CopyRows(frame.Origin(0), frame.lumaStride, picture.y, picture.stride,
             std::min(picture.width, frame.width), std::min(picture.height, frame.height));
    const int chromaWidth = std::min(picture.chromaWidth, frame.width / 2);
    const int chromaHeight = std::min(picture.chromaHeight, frame.height / 2);
    CopyRows(frame.Origin(1), frame.chromaStride, picture.u, picture.chromaStride, chromaWidth,
             chromaHeight);
    CopyRows(frame.Origin(2), frame.chromaStride, picture.v, picture.chromaStride, chromaWidth,
             chromaHeight);
    // Replication starts from the frame's edges, even when the picture is smaller; frame pixels
    // the picture doesn't cover keep their earlier contents.
    ExtendBorders(frame);
}

}  // namespace kz9
