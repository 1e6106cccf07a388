#pragma once

// The planar 4:2:0 picture into which host pictures are converted before encoding, padded to
// multiples of 16 by repeating the edge pixels and presented bottom row first. Planar host
// pictures that already have the padded size are referenced where they lie instead of copied.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "convert/input_conversion.h"
#include "frame/yuv_frame.h"
#include "sys/aligned_buffer.h"

namespace kz9 {

// Luma width, height, stride; chroma width, height, stride; the three planes' row 0, which is
// the bottom row of the picture (row r + 1 lies one stride after row r, so a top-down buffer
// is described by its last row and negative strides).

// Largest host picture side; larger sizes are refused before any size is computed from them.
inline constexpr int32_t kInputPictureMaxSide = 16384;

struct InputPicture {
    PictureDescriptor descriptor;
    int32_t width = 0;  // the host picture's size
    int32_t height = 0;
    int32_t alignedWidth = 0;  // both rounded up to multiples of 16
    int32_t alignedHeight = 0;
    AlignedBuffer planes;  // luma, then Cb, then Cr, each plane the aligned size
    AlignedBuffer work;    // 4 bytes per aligned pixel: copies of pictures of another size
};

// The accepted host layouts. "Y12I" is handled exactly as "YV12".
enum class InputLayout : int {
    kRgb24,  // BI_RGB or "DIB ", 24 bits: B, G, R; rows padded to 4 bytes
    kRgb32,  // BI_RGB or "DIB ", 32 bits: B, G, R, ignored
    kYuy2,   // packed 4:2:2, Y0 U Y1 V
    kI420,   // planar: Y, then U, then V, chroma width / 2 x height / 2
    kYv12,   // planar: Y, then V, then U ("YV12" and "Y12I")
    kYvu9,   // planar: Y, then V, then U, chroma width / 4 x height / 4
};

enum class InputPictureStatus : int {
    kOk = 0,
    kUnsupportedLayout,  // a compression and bit count that is not accepted
    kBadSize,            // a side outside 1..kInputPictureMaxSide, or too small for the layout
    kSizeMismatch,       // the host picture is not of the size the picture was allocated for
    kBufferTooSmall,     // the host buffer ends before the picture does
    kNotAllocated,
    kOutOfMemory,
};

// The layout of a bitmap header's biCompression and biBitCount; nothing for every other
// input ("UYVY" and 16-bit RGB among them).
[[nodiscard]] std::optional<InputLayout> InputLayoutOf(uint32_t compression,
                                                       int32_t bitCount) noexcept;

// Bytes a host picture of this layout and size occupies up to the last byte conversion reads
// (an RGB24 picture's last row without its padding); nothing when the size is not positive or
// the count would overflow.
[[nodiscard]] std::optional<size_t> RequiredInputBytes(InputLayout layout, int32_t width,
                                                       int32_t height) noexcept;

// The smallest width and height a layout's chroma can be derived from.
[[nodiscard]] int32_t MinimumInputSide(InputLayout layout) noexcept;

// Frees both buffers, then allocates them for a host picture of width x |height| (the sign of
// a bitmap height only orders the rows) and points the descriptor at the own planes. On failure
// the picture is left released.
[[nodiscard]] InputPictureStatus AllocateInputPicture(InputPicture& picture, int32_t width,
                                                      int32_t height);
void ReleaseInputPicture(InputPicture& picture);

// One host picture as the compress messages hand it over. A negative height marks top-down
// RGB; the YUV layouts are top-down whatever the sign says.
struct HostPicture {
    uint32_t compression = 0;
    int32_t bitCount = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::span<const uint8_t> bits;
};

// Whether an aligned planar picture may be referenced where it lies, valid only while the host
// keeps its buffer, or must be copied into the picture's own buffers (a picture kept after the
// host's call returns).
enum class HostBufferUse : int { kMayReference, kCopy };

// Converts the host picture into the picture allocated for its size. On any result but kOk
// nothing of the host buffer was read and the descriptor points at the own planes, which keep
// the last converted picture.
[[nodiscard]] InputPictureStatus ConvertInputPicture(
    InputPicture& picture, const HostPicture& host, const InputConversionRoutines& routines,
    HostBufferUse use = HostBufferUse::kMayReference);

}  // namespace kz9
