#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/aligned_buffer.h"

namespace kz9 {

// Border replicated around every plane so that motion compensation can read up to this many
// pixels outside the picture without clipping.
inline constexpr int kLumaBorder = 48;
inline constexpr int kChromaBorder = 24;

// One planar 4:2:0 picture with its borders in a single 32-byte aligned buffer:
//   Y at offset 0, (height + 96) rows of lumaStride = width + 96 bytes;
//   U at uOffset, V at vOffset, (height + 96) / 2 rows of chromaStride = lumaStride / 2 bytes.
// The picture origin is row 48, column 48 of Y and row 24, column 24 of U and V. Rows are
// stored in the order the decoder reconstructs them (macroblock row 0 at the lowest address).
struct YuvFrame {
    AlignedBuffer buffer;  // frameSize + lumaStride usable bytes
    int32_t width = 0;     // picture size in pixels, multiples of 16
    int32_t height = 0;
    int32_t lumaStride = 0;
    int32_t chromaStride = 0;
    size_t lumaPlaneSize = 0;    // (height + 96) * lumaStride
    size_t chromaPlaneSize = 0;  // lumaPlaneSize / 4
    size_t uOffset = 0;          // lumaPlaneSize
    size_t vOffset = 0;          // lumaPlaneSize + chromaPlaneSize
    size_t frameSize = 0;        // lumaPlaneSize + 2 * chromaPlaneSize

    // Plane starts (border included) and picture origins; null while unallocated.
    [[nodiscard]] uint8_t* Plane(int plane) {
        uint8_t* base = buffer.data();
        if (base == nullptr) return nullptr;
        return base + (plane == 0 ? 0 : plane == 1 ? uOffset : vOffset);
    }
    [[nodiscard]] const uint8_t* Plane(int plane) const {
        return const_cast<YuvFrame*>(this)->Plane(plane);
    }
    [[nodiscard]] int32_t Stride(int plane) const { return plane == 0 ? lumaStride : chromaStride; }
    [[nodiscard]] uint8_t* Origin(int plane) {
        uint8_t* p = Plane(plane);
        if (p == nullptr) return nullptr;
        const int border = plane == 0 ? kLumaBorder : kChromaBorder;
        return p + static_cast<ptrdiff_t>(border) * Stride(plane) + border;
    }
    [[nodiscard]] const uint8_t* Origin(int plane) const {
        return const_cast<YuvFrame*>(this)->Origin(plane);
    }
    [[nodiscard]] bool allocated() const { return !buffer.empty(); }
};

// Largest coded dimension a key frame can announce: 255 macroblocks.
inline constexpr int kMaxCodedDimension = 255 * 16;

// Allocates the frame for width x height (positive multiples of 16 up to kMaxCodedDimension);
// on failure the frame is left empty. Contents are undefined.
[[nodiscard]] bool AllocateYuvFrame(YuvFrame& frame, int width, int height);
void FreeYuvFrame(YuvFrame& frame);

// Replicates the outermost picture pixels into the borders of all three planes.
void ExtendBorders(YuvFrame& frame);

// The same for the 16 luma and 8 chroma lines of one macroblock row (0 is the top): after
// every row has had it, the frame is what ExtendBorders makes. Rows may be done in any order,
// on different threads at once.
void ExtendMacroblockRowBorders(YuvFrame& frame, int mbRow);

// Copies all three planes with their borders; both frames must have the same geometry.
void CopyYuvFrame(YuvFrame& destination, const YuvFrame& source);

// Piece `piece` of `pieces` of that copy; once every piece is done (in any order, on any
// threads), the frames are as CopyYuvFrame leaves them.
void CopyYuvFramePiece(YuvFrame& destination, const YuvFrame& source, int piece, int pieces);

// A host picture: luma width, height, stride; chroma width, height, stride; plane addresses.
struct PictureDescriptor {
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    int32_t chromaWidth = 0;
    int32_t chromaHeight = 0;
    int32_t chromaStride = 0;
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
};

// Copies the picture row by row to the three picture origins (at most the frame's size of
// each plane), then extends the borders.
void LoadReferencePicture(YuvFrame& frame, const PictureDescriptor& picture);

}  // namespace kz9
