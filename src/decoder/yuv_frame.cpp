/*
 * Manages frames held as one buffer with the Y, U and V planes in sequence, each surrounded by a
 * border of repeated edge pixels. AllocateYuvFrame sets the layout that the other functions rely
 * on, and they do nothing on an unallocated frame. LoadReferencePicture fills the picture area
 * from outside planes and then renews the borders through ExtendBorders, which must also run after
 * any other change to edge pixels.
 */
#include "decoder/yuv_frame.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace kz9 {

namespace {

void ExtendPlane(uint8_t* plane, int width, int height, int stride, int border) {
    uint8_t* origin = plane + static_cast<ptrdiff_t>(border) * stride + border;
    for (int row = 0; row < height; ++row) {
        uint8_t* line = origin + static_cast<ptrdiff_t>(row) * stride;
        std::memset(line - border, line[0], static_cast<size_t>(border));
        std::memset(line + width, line[width - 1], static_cast<size_t>(border));
    }
    // Whole rows are copied after the sides were filled, so the corners receive the corner pixels.
    // This relies on stride being width plus twice the border.
    const uint8_t* first = plane + static_cast<ptrdiff_t>(border) * stride;
    const uint8_t* last = first + static_cast<ptrdiff_t>(height - 1) * stride;
    for (int row = 0; row < border; ++row) {
        std::memcpy(plane + static_cast<ptrdiff_t>(row) * stride, first,
                    static_cast<size_t>(stride));
        std::memcpy(plane + static_cast<ptrdiff_t>(border + height + row) * stride, last,
                    static_cast<size_t>(stride));
    }
}

void CopyRows(uint8_t* destination, int destinationStride, const uint8_t* source, int sourceStride,
              int width, int rows) {
    if (source == nullptr || width <= 0 || rows <= 0) return;
    for (int row = 0; row < rows; ++row) {
        std::memcpy(destination + static_cast<ptrdiff_t>(row) * destinationStride,
                    source + static_cast<ptrdiff_t>(row) * sourceStride,
                    static_cast<size_t>(width));
    }
}

}  // namespace

// The old frame is released first, so a refused size or a failed allocation leaves an empty frame,
// not the previous one.
bool AllocateYuvFrame(YuvFrame& frame, int width, int height) {
    FreeYuvFrame(frame);
    if (width <= 0 || height <= 0 || width > kMaxCodedDimension || height > kMaxCodedDimension ||
        width % 16 != 0 || height % 16 != 0) {
        return false;
    }
    // The dimensions are bounded above, so these sizes fit comfortably in size_t.
    const size_t lumaStride = static_cast<size_t>(width) + 2 * kLumaBorder;
    const size_t lumaRows = static_cast<size_t>(height) + 2 * kLumaBorder;
    const size_t lumaPlaneSize = lumaRows * lumaStride;
    // Exact, since stride and row count are both even. A 320x240 frame gets chroma rows of 160 +
    // kLumaBorder bytes, which suits ExtendPlane if kChromaBorder is half of kLumaBorder.
    const size_t chromaPlaneSize = lumaPlaneSize / 4;
    const size_t frameSize = lumaPlaneSize + 2 * chromaPlaneSize;
    // The extra luma row lies behind the planes and is not part of frameSize, so CopyYuvFrame
    // leaves it out.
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
    ExtendPlane(frame.Plane(0), frame.width, frame.height, frame.lumaStride, kLumaBorder);
    for (int plane = 1; plane <= 2; ++plane) {
        ExtendPlane(frame.Plane(plane), frame.width / 2, frame.height / 2, frame.chromaStride,
                    kChromaBorder);
    }
}

void CopyYuvFrame(YuvFrame& destination, const YuvFrame& source) {
    if (!destination.allocated() || !source.allocated()) return;
    assert(destination.frameSize == source.frameSize);
    // Borders are copied along with the planes, so the destination needs no ExtendBorders. The
    // smaller size bounds the copy where assert is compiled out.
    std::memcpy(destination.buffer.data(), source.buffer.data(),
                std::min(destination.frameSize, source.frameSize));
}

void LoadReferencePicture(YuvFrame& frame, const PlanarPicture& picture) {
    if (!frame.allocated()) return;
    // A picture smaller than the frame leaves the remaining pixels as they were, and a null plane
    // leaves its whole plane unchanged.
    CopyRows(frame.Origin(0), frame.lumaStride, picture.y, picture.stride,
             std::min(picture.width, frame.width), std::min(picture.height, frame.height));
    const int chromaWidth = std::min(picture.chromaWidth, frame.width / 2);
    const int chromaHeight = std::min(picture.chromaHeight, frame.height / 2);
    CopyRows(frame.Origin(1), frame.chromaStride, picture.u, picture.chromaStride, chromaWidth,
             chromaHeight);
    CopyRows(frame.Origin(2), frame.chromaStride, picture.v, picture.chromaStride, chromaWidth,
             chromaHeight);
    ExtendBorders(frame);
}

}  // namespace kz9
