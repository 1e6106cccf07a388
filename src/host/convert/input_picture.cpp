/*
 * Converts a host picture in one of several RGB, packed or planar layouts to planar 4:2:0 whose
 * sides are rounded up to multiples of 16, and publishes the result through the picture's
 * descriptor. AllocateInputPicture must succeed first; it sets the geometry and the two buffers
 * that later conversions reuse. ConvertInputPicture checks the host picture, then sends RGB and
 * packed layouts through the routine table into `planes`, while planar ones are rearranged in
 * `work` or referenced in the host's buffer. Row 0 of the result is the bottom row of the image,
 * and the border up to the aligned size repeats the nearest edge samples.
 */
#include "convert/input_picture.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kz9 {

namespace {

// The first character lands in the lowest byte. The array type demands exactly four characters
// plus the terminator, so short codes need their blank, as in "DIB ". Going through unsigned char
// prevents sign extension from spilling into the higher bytes.
constexpr uint32_t FourCC(const char (&text)[5]) noexcept {
    return static_cast<uint32_t>(static_cast<unsigned char>(text[0])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 8) |
           (static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(text[3])) << 24);
}

constexpr uint32_t kBiRgb = 0;

// 1 and 16 give 16, 17 gives 32 and 1080 gives 1088. The caller bounds the side first, so the
// addition does not overflow.
constexpr int32_t AlignTo16(int32_t side) noexcept {
    return (side + 15) & ~15;
}

// a x b + c, or nothing when it does not fit a size_t.
std::optional<size_t> MulAdd(size_t a, size_t b, size_t c) noexcept {
    constexpr size_t kMax = std::numeric_limits<size_t>::max();
    // Dividing the limit tests the product without computing it; b = 0 is excluded to avoid a
    // division by zero and simply yields c.
    if (b != 0 && a > kMax / b) return std::nullopt;
    const size_t product = a * b;
    if (product > kMax - c) return std::nullopt;
    return product + c;
}

// Rows of 24-bit host pictures are padded to a multiple of four bytes: a width of 5 needs 15 bytes
// and takes 16.
size_t Rgb24HostStride(int32_t width) noexcept {
    return (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3);
}

// The geometry of a picture allocated for Wa x Ha, as the conversions address it.
struct Geometry {
    int32_t width;
    int32_t height;
    int32_t wa;
    int32_t ha;
    size_t lumaBytes() const { return static_cast<size_t>(wa) * static_cast<size_t>(ha); }
    // Exact, because both aligned sides are multiples of 16.
    size_t chromaBytes() const { return lumaBytes() / 4; }
};

Geometry GeometryOf(const InputPicture& picture) noexcept {
    return {picture.width, picture.height, picture.alignedWidth, picture.alignedHeight};
}

// Describes the aligned size, not the picture's own, with positive strides and the planes in the
// order Y, Cb, Cr. It also undoes the negative strides and foreign pointers that an earlier planar
// conversion may have left in the descriptor.
void PointAtOwnPlanes(InputPicture& picture) noexcept {
    PictureDescriptor& d = picture.descriptor;
    const Geometry g = GeometryOf(picture);
    d.width = g.wa;
    d.height = g.ha;
    d.stride = g.wa;
    d.chromaWidth = g.wa / 2;
    d.chromaHeight = g.ha / 2;
    d.chromaStride = g.wa / 2;
    const uint8_t* planes = picture.planes.data();
    d.y = planes;
    // A null base stays null instead of becoming a small invalid address.
    d.u = planes == nullptr ? nullptr : planes + g.lumaBytes();
    d.v = planes == nullptr ? nullptr : planes + g.lumaBytes() + g.chromaBytes();
}

// One plane as the edge extension writes it: row r lies r x stride bytes after row0.
struct PlaneView {
    // The stride is signed: the own planes are addressed forwards from their first row, the copies
    // in work backwards from their last.
    uint8_t* row0;
    ptrdiff_t stride;
    uint8_t* Row(int32_t r) const { return row0 + static_cast<ptrdiff_t>(r) * stride; }
};

// Repeats column width - 1 to the right and row height - 1 upwards, up to the aligned size.
void ExtendPlane(const PlaneView& plane, int32_t width, int32_t height, int32_t alignedWidth,
                 int32_t alignedHeight) noexcept {
    // Columns come before rows. The row step copies the full aligned width, so the corner receives
    // samples that this loop has just written; in the opposite order it would keep stale bytes.
    // Both sides must be at least 1, or the edge sample would be read from in front of the plane.
    if (width < alignedWidth) {
        for (int32_t r = 0; r < height; ++r) {
            uint8_t* row = plane.Row(r);
            std::memset(row + width, row[width - 1], static_cast<size_t>(alignedWidth - width));
        }
    }
    if (height < alignedHeight) {
        const uint8_t* top = plane.Row(height - 1);
        for (int32_t r = height; r < alignedHeight; ++r)
            std::memcpy(plane.Row(r), top, static_cast<size_t>(alignedWidth));
    }
}

// Chroma sizes are halved rounding down, so a sample that is only partly covered by the picture
// counts as border. With a width of 17, chroma column 8 mixes pixel 16 with a column outside the
// picture; as 17 / 2 = 8, it is overwritten with column 7.
void ExtendEdges(const Geometry& g, const PlaneView& luma, const PlaneView& cb,
                 const PlaneView& cr) noexcept {
    ExtendPlane(luma, g.width, g.height, g.wa, g.ha);
    ExtendPlane(cb, g.width / 2, g.height / 2, g.wa / 2, g.ha / 2);
    ExtendPlane(cr, g.width / 2, g.height / 2, g.wa / 2, g.ha / 2);
}

// The own planes, bottom row first, as the RGB and packed conversions fill them.
void ConvertIntoOwnPlanes(InputPicture& picture, InputConversionFn convert, const uint8_t* source,
                          int sourceStride) noexcept {
    const Geometry g = GeometryOf(picture);
    uint8_t* luma = picture.planes.data();
    uint8_t* cb = luma + g.lumaBytes();
    uint8_t* cr = cb + g.chromaBytes();
    // Converts the whole aligned area, which gives the routines the even sides they require even
    // when the picture's are odd. The border is then replaced by the extension, so the two calls
    // cannot be swapped.
    convert(source, g.wa, g.ha, luma, cb, cr, sourceStride, g.wa);
    ExtendEdges(g, {luma, g.wa}, {cb, g.wa / 2}, {cr, g.wa / 2});
}

// Delivers the rows to the routine bottom row first. A positive host height means the rows are
// already stored that way; a negative one means top-down storage, which is reversed by a negative
// stride or while copying.
void ConvertRgb(InputPicture& picture, const HostPicture& host, InputConversionFn convert,
                int bytesPerPixel) noexcept {
    const Geometry g = GeometryOf(picture);
    const size_t hostStride =
        bytesPerPixel == 3 ? Rgb24HostStride(g.width) : static_cast<size_t>(g.width) * 4;
    const bool topDown = host.height < 0;
    const int workStride = bytesPerPixel * g.wa;
    // With both sides aligned nothing lies outside the picture, and the host's rows are converted
    // in place without a copy.
    if (g.width == g.wa && g.height == g.ha) {
        // Aligned widths need no row padding, so the host stride is the work stride.
        const uint8_t* source = host.bits.data();
        if (!topDown) {
            ConvertIntoOwnPlanes(picture, convert, source, workStride);
        } else {
            // Starts at the last stored row, which is the bottom of a top-down picture, and steps
            // back towards the first.
            source += static_cast<size_t>(g.ha - 1) * hostStride;
            ConvertIntoOwnPlanes(picture, convert, source, -workStride);
        }
        return;
    }
    uint8_t* work = picture.work.data();
    // Leaves out the padding of the host row. RequiredInputBytes does not demand padding after the
    // last row, so copying a full stride could read beyond the buffer.
    const size_t rowBytes = static_cast<size_t>(bytesPerPixel) * static_cast<size_t>(g.width);
    for (int32_t i = 0; i < g.height; ++i) {
        // Work row 0 must be the bottom of the image: for a top-down picture of 3 rows it is taken
        // from host row 2.
        const int32_t hostRow = topDown ? g.height - 1 - i : i;
        std::memcpy(work + static_cast<size_t>(i) * static_cast<size_t>(workStride),
                    host.bits.data() + static_cast<size_t>(hostRow) * hostStride, rowBytes);
    }
    // The columns and rows past the picture are converted from whatever work holds there; the
    // edge extension overwrites everything they reach, whole chroma samples included.
    ConvertIntoOwnPlanes(picture, convert, work, workStride);
}

// The sign of the host height is not consulted here: packed rows are read as top-down, each 2 x
// width bytes without padding.
void ConvertPacked(InputPicture& picture, const HostPicture& host,
                   InputConversionFn convert) noexcept {
    const Geometry g = GeometryOf(picture);
    const int workStride = 2 * g.wa;
    const uint8_t* base = host.bits.data();
    if (g.width != g.wa || g.height != g.ha) {
        uint8_t* work = picture.work.data();
        const size_t rowBytes = 2 * static_cast<size_t>(g.width);
        for (int32_t i = 0; i < g.height; ++i) {
            // The rows are placed at the end of the work area so that its last row is the bottom
            // of the picture. With 30 rows in an aligned height of 32, host row 0 goes to work row
            // 2 and row 29 to row 31. The two unused rows at the start are converted last and
            // become the top border, which the extension overwrites.
            std::memcpy(work + static_cast<size_t>(g.ha - g.height + i) * workStride,
                        base + static_cast<size_t>(i) * rowBytes, rowBytes);
        }
        base = work;
    }
    // Top-down rows: start at the last one and walk upwards.
    ConvertIntoOwnPlanes(picture, convert, base + static_cast<size_t>(g.ha - 1) * workStride,
                         -workStride);
}

// The areas of a planar picture laid out as an aligned one: luma Wa x Ha, then two chroma
// planes of (Wa / 2) x (Ha / 2); the picture's rows lie at the end of each area.
struct PlanarAreas {
    // The chroma areas are named by position because Cb comes first in one layout and Cr in the
    // others.
    uint8_t* luma;
    uint8_t* firstChroma;
    uint8_t* secondChroma;
};

PlanarAreas AreasOf(uint8_t* base, const Geometry& g) noexcept {
    return {base, base + g.lumaBytes(), base + g.lumaBytes() + g.chromaBytes()};
}

// Host rows are packed tightly while work rows are g.wa apart, so they are copied one by one,
// ending flush with the bottom of the area.
void CopyLumaToWork(const Geometry& g, const uint8_t* hostLuma, uint8_t* luma) noexcept {
    const size_t rowBytes = static_cast<size_t>(g.width);
    for (int32_t i = 0; i < g.height; ++i) {
        std::memcpy(luma + static_cast<size_t>(g.ha - g.height + i) * static_cast<size_t>(g.wa),
                    hostLuma + static_cast<size_t>(i) * rowBytes, rowBytes);
    }
}

// The chroma rows end with the area, like the luma rows, so that the bottom chroma row is
// chroma row 0 also when the height is odd.
uint8_t* ChromaAreaRow(uint8_t* area, const Geometry& g, int32_t topDownRow) noexcept {
    // With ha = 16 and height = 9 there are 4 chroma rows in an area of 8, and they occupy rows 4
    // to 7. Computing the start as (ha - height) / 2 would give 3 and leave the last row unused.
    const int32_t row = g.ha / 2 - g.height / 2 + topDownRow;
    return area + static_cast<size_t>(row) * static_cast<size_t>(g.wa / 2);
}

// The host stores width / 2 bytes per chroma row, so for an odd width the last luma column has no
// chroma of its own and takes that of the border extension.
void CopyChroma420ToWork(const Geometry& g, const uint8_t* hostPlane, uint8_t* area) noexcept {
    const size_t rowBytes = static_cast<size_t>(g.width / 2);
    for (int32_t i = 0; i < g.height / 2; ++i)
        std::memcpy(ChromaAreaRow(area, g, i), hostPlane + static_cast<size_t>(i) * rowBytes,
                    rowBytes);
}

// Each 4 x 4-pixel sample fills 2 x 2 samples of 4:2:0. Where width / 2 or height / 2 is odd,
// the last column or row has no sample of its own and repeats its neighbour.
void CopyChroma410ToWork(const Geometry& g, const uint8_t* hostPlane, uint8_t* area) noexcept {
    // Both counts must be at least 1, otherwise the clamps below would produce index -1; the
    // minimum side of 4 for this layout ensures it. For a width of 22 there are 5 samples for 11
    // columns, and column 10 asks for sample 5 and is clamped to 4.
    const int32_t samplesPerRow = g.width / 4;
    const int32_t sampleRows = g.height / 4;
    for (int32_t i = 0; i < g.height / 2; ++i) {
        const uint8_t* samples =
            hostPlane + static_cast<size_t>(std::min(i / 2, sampleRows - 1)) * samplesPerRow;
        uint8_t* row = ChromaAreaRow(area, g, i);
        for (int32_t c = 0; c < g.width / 2; ++c)
            row[c] = samples[std::min(c / 2, samplesPerRow - 1)];
    }
}

// Points the descriptor at the last row of each area with negative strides, and extends it.
void PointAtPlanar(InputPicture& picture, const uint8_t* base, bool cbFirst) noexcept {
    const Geometry g = GeometryOf(picture);
    PictureDescriptor& d = picture.descriptor;
    const size_t chromaRowBytes = static_cast<size_t>(g.wa / 2);
    // For an aligned 32 x 16 picture the luma area takes 512 bytes and its last row starts at 480.
    // The last row of the first chroma area starts at 512 + 7 x 16 = 624, that of the second 128
    // bytes later at 752.
    const uint8_t* lastLuma = base + static_cast<size_t>(g.wa) * static_cast<size_t>(g.ha - 1);
    const uint8_t* lastFirst =
        base + g.lumaBytes() + chromaRowBytes * static_cast<size_t>(g.ha / 2 - 1);
    const uint8_t* lastSecond = lastFirst + g.chromaBytes();
    // Just the strides and pointers change; the aligned widths and heights were set by
    // PointAtOwnPlanes at the start of the conversion.
    d.stride = -g.wa;
    d.chromaStride = -(g.wa / 2);
    d.y = lastLuma;
    d.u = cbFirst ? lastFirst : lastSecond;
    d.v = cbFirst ? lastSecond : lastFirst;
}

void ExtendPlanarWork(InputPicture& picture) noexcept {
    const Geometry g = GeometryOf(picture);
    if (g.width == g.wa && g.height == g.ha) return;
    // Only copies in work are ever extended, so the descriptor's rows may be written.
    uint8_t* work = picture.work.data();
    const PlanarAreas areas = AreasOf(work, g);
    // The views run upwards from the last row, like the descriptor. Rows beyond the picture height
    // then fall on the free rows at the start of each area; with positive strides the extension
    // would write over picture rows.
    const ptrdiff_t lumaStride = -static_cast<ptrdiff_t>(g.wa);
    const ptrdiff_t chromaStride = -static_cast<ptrdiff_t>(g.wa / 2);
    const size_t lastChroma = static_cast<size_t>(g.wa / 2) * static_cast<size_t>(g.ha / 2 - 1);
    ExtendEdges(
        g, {areas.luma + static_cast<size_t>(g.wa) * static_cast<size_t>(g.ha - 1), lumaStride},
        {areas.firstChroma + lastChroma, chromaStride},
        {areas.secondChroma + lastChroma, chromaStride});
}

void ConvertPlanar(InputPicture& picture, const HostPicture& host, InputLayout layout,
                   HostBufferUse use) noexcept {
    const Geometry g = GeometryOf(picture);
    const bool cbFirst = layout == InputLayout::kI420;
    const uint8_t* hostLuma = host.bits.data();
    const size_t hostLumaBytes = static_cast<size_t>(g.width) * static_cast<size_t>(g.height);
    const uint8_t* hostFirst = hostLuma + hostLumaBytes;
    // This layout goes through work even when aligned and referencing is allowed, because its
    // chroma has to be doubled in both directions first.
    if (layout == InputLayout::kYvu9) {
        const size_t hostChromaBytes =
            static_cast<size_t>(g.width / 4) * static_cast<size_t>(g.height / 4);
        const PlanarAreas areas = AreasOf(picture.work.data(), g);
        CopyLumaToWork(g, hostLuma, areas.luma);
        CopyChroma410ToWork(g, hostFirst, areas.firstChroma);
        CopyChroma410ToWork(g, hostFirst + hostChromaBytes, areas.secondChroma);
        // The first chroma plane of this layout is Cr, hence false.
        PointAtPlanar(picture, picture.work.data(), false);
        ExtendPlanarWork(picture);
        return;
    }
    // With aligned sides the host's planes have the very layout of the work areas, so the
    // descriptor can point straight into them. The result then lives no longer than the host's
    // buffer, which is why the caller has to permit it.
    if (g.width == g.wa && g.height == g.ha && use == HostBufferUse::kMayReference) {
        PointAtPlanar(picture, hostLuma, cbFirst);
        return;
    }
    const size_t hostChromaBytes =
        static_cast<size_t>(g.width / 2) * static_cast<size_t>(g.height / 2);
    const PlanarAreas areas = AreasOf(picture.work.data(), g);
    CopyLumaToWork(g, hostLuma, areas.luma);
    CopyChroma420ToWork(g, hostFirst, areas.firstChroma);
    CopyChroma420ToWork(g, hostFirst + hostChromaBytes, areas.secondChroma);
    // The copy keeps the host's order of the chroma planes; swapping is left to the descriptor's
    // pointers.
    PointAtPlanar(picture, picture.work.data(), cbFirst);
    ExtendPlanarWork(picture);
}

}  // namespace

// The bit count matters for the RGB codes alone; the other codes fix their own layout. The
// comparison is exact, so a code in lower case is not recognised.
std::optional<InputLayout> InputLayoutOf(uint32_t compression, int32_t bitCount) noexcept {
    if (compression == kBiRgb || compression == FourCC("DIB ")) {
        if (bitCount == 24) return InputLayout::kRgb24;
        if (bitCount == 32) return InputLayout::kRgb32;
        return std::nullopt;
    }
    if (compression == FourCC("YUY2")) return InputLayout::kYuy2;
    if (compression == FourCC("I420")) return InputLayout::kI420;
    if (compression == FourCC("YV12") || compression == FourCC("Y12I")) return InputLayout::kYv12;
    if (compression == FourCC("YVU9")) return InputLayout::kYvu9;
    return std::nullopt;
}

// Gives the smallest buffer the conversions can read for this layout, or nothing for a side below
// 1 or a size that overflows. The row and plane sizes must stay in step with the strides used by
// the converters above.
std::optional<size_t> RequiredInputBytes(InputLayout layout, int32_t width,
                                         int32_t height) noexcept {
    if (width <= 0 || height <= 0) return std::nullopt;
    const auto w = static_cast<size_t>(width);
    const auto h = static_cast<size_t>(height);
    switch (layout) {
        case InputLayout::kRgb24: {
            // Holds 3w + 3, the row size before rounding down to a multiple of four. The last row
            // counts without padding: a 5 x 2 picture gives 18, a stride of 16, and 16 x 1 + 15 =
            // 31 bytes.
            const std::optional<size_t> row = MulAdd(w, 3, 3);
            if (!row) return std::nullopt;
            const size_t stride = *row & ~static_cast<size_t>(3);
            return MulAdd(stride, h - 1, *row - 3);
        }
        case InputLayout::kRgb32: {
            const std::optional<size_t> row = MulAdd(w, 4, 0);
            return row ? MulAdd(*row, h, 0) : std::nullopt;
        }
        case InputLayout::kYuy2: {
            const std::optional<size_t> row = MulAdd(w, 2, 0);
            return row ? MulAdd(*row, h, 0) : std::nullopt;
        }
        case InputLayout::kI420:
        case InputLayout::kYv12:
        case InputLayout::kYvu9: {
            // Chroma sides round down, as in the copying code: a 5 x 3 picture in 4:2:0 needs 15
            // luma bytes and two planes of 2 x 1, 19 in all.
            const size_t divisor = layout == InputLayout::kYvu9 ? 4 : 2;
            const std::optional<size_t> chroma = MulAdd(w / divisor, h / divisor, 0);
            const std::optional<size_t> chromaPair = chroma ? MulAdd(*chroma, 2, 0) : std::nullopt;
            return chromaPair ? MulAdd(w, h, *chromaPair) : std::nullopt;
        }
    }
    return std::nullopt;
}

// A side below this would leave a plane without samples, and ExtendPlane would then look for its
// edge at index -1.
int32_t MinimumInputSide(InputLayout layout) noexcept {
    // Chroma needs at least one sample per row and column; the edge extension repeats it.
    return layout == InputLayout::kYvu9 ? 4 : 2;
}

// Drops any earlier buffers first, so a failure leaves the picture empty rather than with its old
// contents. The sign of the height is discarded here; each host picture states its own row order
// when it is converted.
InputPictureStatus AllocateInputPicture(InputPicture& picture, int32_t width, int32_t height) {
    ReleaseInputPicture(picture);
    if (width < 1 || width > kInputPictureMaxSide || height == 0 ||
        height < -kInputPictureMaxSide || height > kInputPictureMaxSide) {
        return InputPictureStatus::kBadSize;
    }
    // Negation cannot overflow, since the range check has already excluded the lowest int32_t.
    const int32_t h = height < 0 ? -height : height;
    const int32_t wa = AlignTo16(width);
    const int32_t ha = AlignTo16(h);
    // The planes take one and a half bytes per pixel. Work gets four, enough for 32-bit RGB, the
    // widest layout copied there. A 17 x 9 picture is aligned to 32 x 16 = 512 pixels and gets 768
    // and 2048 bytes.
    const size_t pixels = static_cast<size_t>(wa) * static_cast<size_t>(ha);
    // Zeroed once, so that what lies outside a picture is never indeterminate.
    if (!picture.planes.AllocateZeroed(pixels / 2 * 3) ||
        !picture.work.AllocateZeroed(pixels * 4)) {
        // The first allocation may have succeeded, so both are given back.
        ReleaseInputPicture(picture);
        return InputPictureStatus::kOutOfMemory;
    }
    picture.width = width;
    picture.height = h;
    picture.alignedWidth = wa;
    picture.alignedHeight = ha;
    // Has to come after the four sizes are stored, because it derives the plane offsets from them.
    PointAtOwnPlanes(picture);
    return InputPictureStatus::kOk;
}

void ReleaseInputPicture(InputPicture& picture) {
    picture.planes.Reset();
    picture.work.Reset();
    picture.width = picture.height = picture.alignedWidth = picture.alignedHeight = 0;
    // Clears the plane pointers together with the buffers they pointed into.
    picture.descriptor = PictureDescriptor{};
}

// The checks run from cheap to specific, and the converters rely on all of them: they do no bounds
// checks of their own. `use` affects planar layouts alone.
InputPictureStatus ConvertInputPicture(InputPicture& picture, const HostPicture& host,
                                       const InputConversionRoutines& routines, HostBufferUse use) {
    if (picture.planes.empty() || picture.work.empty()) return InputPictureStatus::kNotAllocated;
    // Done before the checks, so that a rejected picture leaves the descriptor on the own planes
    // and not on a host buffer referenced by an earlier call.
    PointAtOwnPlanes(picture);
    const std::optional<InputLayout> layout = InputLayoutOf(host.compression, host.bitCount);
    if (!layout) return InputPictureStatus::kUnsupportedLayout;
    // The stored height is negated rather than the host's, which could be the lowest int32_t and
    // have no positive counterpart.
    if (host.width != picture.width ||
        (host.height != picture.height && host.height != -picture.height)) {
        return InputPictureStatus::kSizeMismatch;
    }
    // Allocation accepts sides down to 1 because it does not know the layout; the lower limit can
    // be tested once the layout is known.
    const int32_t minimum = MinimumInputSide(*layout);
    if (picture.width < minimum || picture.height < minimum) return InputPictureStatus::kBadSize;
    const std::optional<size_t> required =
        RequiredInputBytes(*layout, picture.width, picture.height);
    // A buffer larger than needed is accepted and its tail ignored.
    if (!required || host.bits.data() == nullptr || host.bits.size() < *required)
        return InputPictureStatus::kBufferTooSmall;
    switch (*layout) {
        case InputLayout::kRgb24:
            ConvertRgb(picture, host, routines.rgbToYuv24, 3);
            break;
        case InputLayout::kRgb32:
            ConvertRgb(picture, host, routines.rgbToYuv32, 4);
            break;
        case InputLayout::kYuy2:
            ConvertPacked(picture, host, routines.packedToYuv);
            break;
        case InputLayout::kI420:
        case InputLayout::kYv12:
        case InputLayout::kYvu9:
            ConvertPlanar(picture, host, *layout, use);
            break;
    }
    return InputPictureStatus::kOk;
}

}  // namespace kz9
