#include "driver/decompress_glue.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "convert/output_surface.h"
#include "driver/decoder_registry.h"
#include "driver/format_negotiation.h"
#include "driver/kz9_decoder.h"

namespace kz9 {
namespace {

constexpr DWORD kDrawNothingFlags =
    ICDECOMPRESS_HURRYUP | ICDECOMPRESS_UPDATE | ICDECOMPRESS_PREROLL;

std::int64_t Magnitude(std::int64_t value) {
    return value < 0 ? -value : value;
}

std::int32_t ClampedMagnitude(LONG value) {
    const std::int64_t m = Magnitude(value);
    return m > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                        : static_cast<std::int32_t>(m);
}

bool IsRgbKind(std::int32_t kind) {
    return kind == kPixelKindRgb555 || kind == kPixelKindRgb24 || kind == kPixelKindRgb565 ||
           kind == kPixelKindRgb32;
}

bool IsYuvKind(std::int32_t kind) {
    return kind == kPixelKindYuy2 || kind == kPixelKindYv12 || kind == kPixelKindUyvy ||
           kind == kPixelKindI420;
}

// Creates the decoder object on the first frame after a begin, and gives it the instance's
// options; false when no decoder takes the stream.
bool EnsureDecoderObject(DecompressState& state, const BITMAPINFOHEADER& source,
                         const std::uint8_t* data) {
    if (state.decoderObject != nullptr) {
        (void)SetDecoderData(state.decoderObject, data);
        return true;
    }
    DecoderObject* object = CreateDecoderObject(data, source.biCompression);
    if (object == nullptr) return false;
    object = ReinitialiseDecoderObject(object, data, source.biCompression,
                                       ClampedMagnitude(source.biWidth),
                                       ClampedMagnitude(source.biHeight));
    if (object == nullptr) return false;
    state.decoderObject = object;
    (void)SetDecoderData(object, data);
    ReplayDecoderOptions(state);
    return true;
}

// Describes the host buffer in the state's surface, creating it on the first frame. Null when
// nothing can be drawn into this buffer.
OutputSurface* PrepareSurface(DecompressState& state, const ICDECOMPRESSEX& record) {
    if (record.lpbiDst == nullptr || record.lpbiSrc == nullptr) return nullptr;
    OutputGeometry g;
    if (!ComputeOutputGeometry(*record.lpbiDst, record.dyDst, g)) return nullptr;
    auto* bits = static_cast<std::uint8_t*>(record.lpDst);
    // A surface whose address is null decodes without drawing; an offset from null is no
    // address at all.
    std::uint8_t* start = bits != nullptr ? bits + g.startRow * g.rowBytes : nullptr;
    const auto pitch = static_cast<std::int32_t>(g.pitch);
    const auto rows = static_cast<std::int32_t>(g.rows);
    OutputSurface* surface = state.surface;
    if (surface == nullptr) {
        surface = CreateSurface(start, g.kind, pitch, rows);
        if (surface == nullptr) return nullptr;
        (void)SetSurfaceRectangle(surface, 0, 0, ClampedMagnitude(record.lpbiSrc->biWidth),
                                  static_cast<std::int32_t>(Magnitude(g.height)));
        state.surface = surface;
    } else {
        // Assigned outright: the update operation keeps the old value for a null address or a
        // kind of 0, which would leave a previous frame's buffer or layout in place.
        surface->address = start;
        surface->kind = g.kind;
        surface->pitch = pitch;
        surface->height = rows;
    }
    (void)SetSurfaceVariant(surface, 0);
    // The rectangle is fixed when the surface is made; a later, narrower buffer cannot hold it.
    const std::int64_t width = Magnitude(record.lpbiDst->biWidth);
    if (int64_t{surface->rectangle.x} + surface->rectangle.width > width) return nullptr;
    return surface;
}

// Steps shared by the decompress messages and the picture request.
LRESULT DecompressFrame(DriverInstance& instance, const ICDECOMPRESSEX& record) {
    DecompressState& state = instance.decompress;
    const BITMAPINFOHEADER* source = record.lpbiSrc;
    if (source == nullptr) return ICERR_BADPARAM;
    if (!EnsureDecoderObject(state, *source, static_cast<const std::uint8_t*>(record.lpSrc))) {
        return ICERR_OK;
    }
    DecoderObject* object = state.decoderObject;
    object->inputSize = static_cast<std::int32_t>(
        std::min<DWORD>(source->biSizeImage, std::numeric_limits<std::int32_t>::max()));
    // While compressing, the object works on the encoder's state, which already holds the
    // frame just compressed. Decoding a frame into it again would move the encoder's references
    // and probabilities away from the stream it writes: it is shown as it stands instead.
    if (const Kz9Decoder* decoder = AsKz9Decoder(object);
        decoder != nullptr && decoder->ownsInstance == 0) {
        (void)SetDecoderData(object, nullptr);
        object->inputSize = 0;
    }
    if ((record.dwFlags & kDrawNothingFlags) != 0) {
        (void)DecodeWithObject(object, nullptr);
        return ICERR_OK;
    }
    OutputSurface* surface = PrepareSurface(state, record);
    if (surface != nullptr) SetSurfaceMark(surface, (state.whiteDots & 1) != 0);
    // Whatever the decode reports, the host gets OK: a failed frame is simply not drawn.
    (void)DecodeWithObject(object, surface);
    return ICERR_OK;
}

}  // namespace

bool ComputeOutputGeometry(const BITMAPINFOHEADER& output, std::int64_t destinationHeight,
                           OutputGeometry& g) {
    g = OutputGeometry{};
    g.kind = PixelKindOfHeader(&output);
    const std::int64_t width = output.biWidth;
    if (width <= 0) return false;
    g.rowBytes = static_cast<std::int64_t>(output.biBitCount / 8) * width;
    if (IsRgbKind(g.kind)) g.rowBytes = (g.rowBytes + 3) / 4 * 4;
    // The YUV layouts have row sizes of their own: a header whose bit count does not match
    // them must not stretch the rows past the buffer that the layout fills.
    if (IsPlanarOutputKind(g.kind)) g.rowBytes = width;
    if (g.kind == kPixelKindYuy2 || g.kind == kPixelKindUyvy) g.rowBytes = 2 * width;
    g.height = output.biHeight;
    if (IsYuvKind(g.kind)) g.height = -Magnitude(g.height);
    const std::int64_t rows = Magnitude(g.height);
    if (rows == 0 || g.rowBytes > std::numeric_limits<std::int32_t>::max() ||
        rows > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    if (g.height > 0) {
        g.startRow = g.height - 1;
        g.pitch = -g.rowBytes;
        g.rows = rows;
        return true;
    }
    // Top-down: the destination is the last |destinationHeight| rows of the buffer (the picture
    // request passes the instance's signed height). A taller destination would start before
    // the buffer, so it is refused, and a shorter one writes only its own rows rather than
    // running past the buffer's end.
    const std::int64_t destinationRows = Magnitude(destinationHeight);
    if (destinationRows == 0 || destinationRows > rows) return false;
    g.startRow = rows - destinationRows;
    g.pitch = g.rowBytes;
    g.rows = destinationRows;
    return true;
}

LRESULT HandleDecompress(DriverInstance& instance, const ICDECOMPRESSEX& record) {
    const std::int32_t loss = instance.simulatedLossPercent;
    if (loss != 0 && std::rand() % 100 < loss) return ICERR_OK;
    return DecompressFrame(instance, record);
}

LRESULT HandleGetPicture(DriverInstance& instance, BITMAPINFOHEADER* output, void* bits) {
    BITMAPINFOHEADER source{};
    source.biSize = 0;
    source.biWidth = instance.width;
    source.biHeight = instance.height;
    source.biPlanes = 1;
    source.biBitCount = 24;
    source.biCompression = instance.fourCC;
    ICDECOMPRESSEX record{};
    record.dwFlags = 0;
    record.lpbiSrc = &source;
    record.lpSrc = nullptr;
    record.lpbiDst = output;
    record.lpDst = bits;
    record.dxDst = record.dxSrc = instance.width;
    record.dyDst = record.dySrc = instance.height;

    DecompressState& state = instance.decompress;
    const std::int32_t cpuFree = state.cpuFree;
    const std::int32_t level = state.postProcessingLevel;
    state.cpuFree = 0;
    SetPostProcessingLevel(state, 0);
    (void)DecompressFrame(instance, record);
    state.cpuFree = cpuFree;
    SetPostProcessingLevel(state, level);
    return ICERR_OK;
}

void ReleaseOutputSurface(OutputSurface* surface) {
    ReleaseSurface(surface);
}

}  // namespace kz9
