/*
 * Prepares a stored picture for a converter routine and calls it. The steps run in order:
 * DescribeForConverter fills the record, PlaceInSurface narrows it and moves its planes to the top
 * row, and ConvertToTarget runs the converter in one pass or field by field. PlaceInSurface must
 * run once per filled record, as a second run would move the planes again. Nothing is kept between
 * calls.
 */
#include "convert/surface_conversion.h"

#include <algorithm>
#include <cstddef>

#include "convert/pixel_kind.h"

namespace kz9 {

// Both chroma planes share the one chroma stride, taken from plane 1. The destination chroma
// fields stay empty until PlaceInSurface sets them for planar kinds.
void DescribeForConverter(const DisplayPicture& picture, ConverterPicture& record) {
    record = ConverterPicture{};
    record.lumaWidth = picture.width;
    record.lumaHeight = picture.height;
    record.lumaStride = picture.strides[0];
    record.chromaWidth = picture.chromaWidth;
    record.chromaHeight = picture.chromaHeight;
    record.chromaStride = picture.strides[1];
    record.lumaPlane = picture.planes[0];
    record.cbPlane = picture.planes[1];
    record.crPlane = picture.planes[2];
}

PlanarDestination ComputePlanarDestination(uint8_t* destination, int32_t height, int32_t pitch,
                                           int32_t chromaHeight) {
    PlanarDestination out;
    const int64_t h = height;
    const int64_t p = pitch;
    if (p >= 0) {
        // Chroma follows the whole luma plane, with halves rounded up: pitch 5 and height 3 put
        // the first plane at byte 15 and the second 6 bytes later.
        out.chroma = destination + h * p;
        out.secondOffset = static_cast<intptr_t>(((p + 1) / 2) * ((h + 1) / 2));
        out.chromaRowOffset = static_cast<int32_t>(((p + 1) / 2) * chromaHeight);
    } else {
        const int64_t t = -p;
        // The destination is the top row, which lies last in memory, so the result is the last row
        // of the first chroma plane. For pitch -320 and height 240 that is -160 + 320 + 19200 =
        // 19360 bytes on.
        out.chroma = destination + p / 2 + t + t * h / 4;
        const int64_t offset = h * p / 4;
        out.secondOffset = static_cast<intptr_t>(offset < 0 ? -offset : offset);
        out.chromaRowOffset = 0;
    }
    return out;
}

void ConvertFieldByField(ConvertRoutine convert, uint8_t* destination, int32_t pitch,
                         const ConverterPicture& record) {
    ConverterPicture field = record;
    // Doubled strides step over the other field's rows, so each field reads as a picture of half
    // the height.
    field.lumaStride *= 2;
    field.chromaStride *= 2;
    field.lumaHeight /= 2;
    field.chromaHeight /= 2;
    ConverterPicture second = field;
    // Uses the record's own strides, not the doubled ones, to move down one picture row; the
    // doubled stride would land in the same field again.
    second.lumaPlane -= record.lumaStride;
    second.cbPlane -= record.chromaStride;
    second.crPlane -= record.chromaStride;
    convert(destination + pitch, pitch * 2, second);
    convert(destination, pitch * 2, field);
}

bool PlaceInSurface(const OutputSurface& surface, ConverterPicture& record, int32_t renderX,
                    int32_t renderY, SurfaceTarget& target) {
    const int32_t kind = surface.kind;
    const SurfaceRectangle& rect = surface.rectangle;
    int32_t pitch = surface.pitch;
    // Offsets are computed in 64 bits. For RGB24, renderX 10 and a rectangle x of 2 give 36 bytes.
    uint8_t* destination = surface.address +
                           int64_t{BytesPerPixelOf(kind)} * (int64_t{renderX} + rect.x) +
                           int64_t{pitch} * (int64_t{renderY} + rect.y);

    // The host's rectangle and height choose the size, but never more than the picture holds:
    // a host size above it would have the converter read past the frame.
    if (rect.width != record.lumaWidth) {
        record.lumaWidth = std::min(rect.width, record.lumaWidth);
        // Rounded up so that an odd last pixel keeps its chroma sample: width 5 needs 3.
        record.chromaWidth = (record.lumaWidth + 1) / 2;
    }
    if (surface.height != record.lumaHeight) {
        record.lumaHeight = std::min(surface.height, record.lumaHeight);
        record.chromaHeight = (record.lumaHeight + 1) / 2;
    }
    // Tested before the planes move, since a height of 0 would step them to row -1. The target is
    // left untouched.
    if (record.lumaWidth <= 0 || record.lumaHeight <= 0) return false;
    // Converters walk the picture from its top, stored last.
    record.lumaPlane += static_cast<ptrdiff_t>(record.lumaHeight - 1) * record.lumaStride;
    // Uses the narrowed height: with 200 luma rows left, chroma starts at stored row 99.
    record.cbPlane += static_cast<ptrdiff_t>(record.chromaHeight - 1) * record.chromaStride;
    record.crPlane += static_cast<ptrdiff_t>(record.chromaHeight - 1) * record.chromaStride;

    const bool planar = IsPlanarOutputKind(kind);
    // Comes after the destination is computed, so the placement offset uses the undoubled pitch,
    // while the chroma layout below uses the doubled one.
    if (surface.variant == 3 && kind != kPixelKindYuy2 && kind != kPixelKindYv12) pitch *= 2;
    if (planar) {
        // Takes the surface's height, not the narrowed one, so a shorter picture does not shift
        // the chroma planes.
        const PlanarDestination chroma =
            ComputePlanarDestination(destination, surface.height, pitch, record.chromaHeight);
        record.destinationChroma = chroma.chroma;
        record.secondChromaOffset = chroma.secondOffset;
        record.chromaRowOffset = chroma.chromaRowOffset;
    }
    target = SurfaceTarget{destination, pitch, planar};
    return true;
}

void ConvertToTarget(ConvertRoutine convert, const SurfaceTarget& target,
                     const ConverterPicture& record, bool interlaced) {
    // Planar outputs take one pass even when interlaced: ConvertFieldByField gives both fields the
    // same chroma destination.
    if (interlaced && !target.planar) {
        ConvertFieldByField(convert, target.destination, target.pitch, record);
    } else {
        convert(target.destination, target.pitch, record);
    }
}

}  // namespace kz9
