#pragma once

// Conversion of a decoded picture into a host surface: where the picture lands in the host's
// buffer, how the host's rectangle and height narrow it, where planar outputs put their chroma
// planes, and interlaced pictures converted field by field. The driver's output step and the
// library's conversion both go through it, so hosts and library users get the same bytes.

#include <cstdint>

#include "convert/output_surface.h"
#include "decoder/display_picture.h"

namespace kz9 {

// The converter's record of a display picture (planes at their first stored row).
void DescribeForConverter(const DisplayPicture& picture, ConverterPicture& record);

// Where the destination chroma planes of a planar output lie.
struct PlanarDestination {
    uint8_t* chroma = nullptr;
    intptr_t secondOffset = 0;
    int32_t chromaRowOffset = 0;
};
[[nodiscard]] PlanarDestination ComputePlanarDestination(uint8_t* destination, int32_t height,
                                                         int32_t pitch, int32_t chromaHeight);

// Converts the second field first (the picture row below the top one, one host row down),
// then the first. record describes the whole picture from its top row.
void ConvertFieldByField(ConvertRoutine convert, uint8_t* destination, int32_t pitch,
                         const ConverterPicture& record);

// Where a picture lands in a host surface once the surface has narrowed it.
struct SurfaceTarget {
    uint8_t* destination = nullptr;  // the picture's top-left pixel (of the luma plane)
    int32_t pitch = 0;               // signed, doubled for surface variant 3
    bool planar = false;
};

// Narrows record (as DescribeForConverter gives it) to what the surface asks for and places
// it, the picture's top-left pixel at (renderX, renderY) of the surface's rectangle; planar
// outputs get their chroma destinations in record. False when nothing is left to draw.
[[nodiscard]] bool PlaceInSurface(const OutputSurface& surface, ConverterPicture& record,
                                  int32_t renderX, int32_t renderY, SurfaceTarget& target);

// Converts a placed record; fields one by one for interlaced pictures of packed and RGB kinds.
void ConvertToTarget(ConvertRoutine convert, const SurfaceTarget& target,
                     const ConverterPicture& record, bool interlaced);

}  // namespace kz9
