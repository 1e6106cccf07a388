#pragma once

// The description of a host output buffer that decoded pictures are converted into, the
// picture record a converter reads, and the converter's calling form.

#include <cstdint>
#include <memory>

#include "convert/pixel_kind.h"

namespace kz9 {

struct OutputSurface;

// The region a converter reads. Plane addresses point at the region's top row; decoded frames
// are stored bottom row first, so a converter steps down the picture by subtracting the
// strides, and steps the chroma planes down after every second output row. Planar outputs
// also carry where the destination chroma planes are.
struct ConverterPicture {
    int32_t lumaWidth = 0;  // pixels of the region, any width (the last pixels are written too)
    int32_t lumaHeight = 0;
    int32_t lumaStride = 0;
    int32_t chromaWidth = 0;  // planar outputs copy this many chroma bytes per row
    int32_t chromaHeight = 0;
    int32_t chromaStride = 0;
    const uint8_t* lumaPlane = nullptr;
    const uint8_t* cbPlane = nullptr;
    const uint8_t* crPlane = nullptr;
    uint8_t* destinationChroma = nullptr;  // planar outputs: the first destination chroma plane
    intptr_t secondChromaOffset = 0;       // bytes from it to the second
    int32_t chromaRowOffset = 0;           // carried for the output step; converters ignore it
};

// destination: the top-left output pixel (for planar outputs, of the luma plane); pitch: the
// signed byte distance between output rows.
using ConvertRoutine = void (*)(uint8_t* destination, int32_t pitch,
                                const ConverterPicture& source);
// Optional calls around a conversion; none is registered by the library itself.
using ConverterHook = void (*)(OutputSurface& surface);

struct ConverterEntry {
    ConverterHook before = nullptr;
    ConvertRoutine convert = nullptr;
    ConverterHook after = nullptr;
};

// OutputSurface::flags
inline constexpr uint32_t kSurfaceValid = 1u << 0;
inline constexpr uint32_t kSurfaceAllocated = 1u << 8;  // made by CreateSurface, freed by release
// OutputSurface::markFlags
inline constexpr uint32_t kSurfaceMarkOn = 1u << 1;

struct SurfaceRectangle {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Pitch, height and rectangle are held in 32 bits: host pictures wider than 8191 RGB32 pixels
// or taller than 32767 rows would not fit 16-bit fields and would send writes astray.
struct OutputSurface {
    uint8_t* address = nullptr;  // where the first (top) output row starts
    int32_t kind = kPixelKindNone;
    int32_t variant = 0;  // registry row; the driver always uses 0
    int32_t pitch = 0;    // negative for bottom-up RGB
    int32_t height = 0;   // output rows
    SurfaceRectangle rectangle;
    uint32_t flags = 0;
    int32_t slotOverride = -1;  // -1: look the converter up by variant and kind
    // Chosen again before every frame, so that a change of output format takes effect at once.
    ConverterHook before = nullptr;
    ConvertRoutine convert = nullptr;
    ConverterHook after = nullptr;
    uint32_t markFlags = 0;
};

// A fresh surface (valid, variant 0, no override) in caller-owned storage.
void InitSurface(OutputSurface& surface, uint8_t* address, int32_t kind, int32_t pitch,
                 int32_t height);

// A fresh surface on the heap, or null when memory is short; free it with ReleaseSurface.
[[nodiscard]] OutputSurface* CreateSurface(uint8_t* address, int32_t kind, int32_t pitch,
                                           int32_t height);

// A null address, a kind of 0 and a pitch or height of -1 leave the field unchanged.
// 0, -1 for an invalid surface, -2 for none.
[[nodiscard]] int32_t UpdateSurface(OutputSurface* surface, uint8_t* address, int32_t kind,
                                    int32_t pitch, int32_t height);

// A negative value leaves its field unchanged. 0, -1 for an invalid surface, -2 for none.
[[nodiscard]] int32_t SetSurfaceRectangle(OutputSurface* surface, int32_t x, int32_t y,
                                          int32_t width, int32_t height);

// The previous variant, or -1 for an invalid surface and -2 for none.
[[nodiscard]] int32_t SetSurfaceVariant(OutputSurface* surface, int32_t variant);

void SetSurfaceMark(OutputSurface* surface, bool on);

// Clears the valid bit and frees the surface if CreateSurface made it. Accepts null.
void ReleaseSurface(OutputSurface* surface);

struct SurfaceReleaser {
    void operator()(OutputSurface* surface) const { ReleaseSurface(surface); }
};
using OutputSurfaceOwner = std::unique_ptr<OutputSurface, SurfaceReleaser>;

// Bytes one output pixel takes in the destination's first plane; 0 for kinds naming no layout.
[[nodiscard]] int32_t BytesPerPixelOf(int32_t kind);

// After a conversion: when the surface asks for it (kSurfaceMarkOn), writes the diagnostic mark
// words of its kind into the top row and of its variant two rows further down. Words that would
// lie past the end of a row (|pitch| bytes) are left out, and so is the second set in a
// picture of fewer than three rows, so that a small host buffer is never overrun.
void StampSurfaceMark(OutputSurface& surface);

}  // namespace kz9
