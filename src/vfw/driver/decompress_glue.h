// The decompress messages and the picture request: from the host's compressed frame to its
// output buffer.
#pragma once

#include <cstdint>

#include "driver/driver_instance.h"
#include "platform/vfw_types.h"

namespace kz9 {

[[nodiscard]] LRESULT HandleDecompress(DriverInstance& instance, const ICDECOMPRESSEX& record);
// ICM_USER_GET_PICTURE: param1 output header, param2 output bits.
[[nodiscard]] LRESULT HandleGetPicture(DriverInstance& instance, BITMAPINFOHEADER* output,
                                       void* bits);

// Frees an output surface of the decompress side.
void ReleaseOutputSurface(OutputSurface* surface);

// Where a decompressed picture goes in the host's buffer.
struct OutputGeometry {
    std::int32_t kind = 0;      // PixelKind of the output header
    std::int64_t rowBytes = 0;  // RGB rows padded to 4 bytes
    std::int64_t height = 0;    // negative: written top-down (always for the YUV layouts)
    std::int64_t startRow = 0;  // row of the host buffer where the first written row goes
    std::int64_t pitch = 0;     // bytes from one written row to the next
    std::int64_t rows = 0;      // rows written
};

// The geometry of an output header for a destination rectangle of destinationHeight rows.
// False when the header describes nothing that can be written safely.
[[nodiscard]] bool ComputeOutputGeometry(const BITMAPINFOHEADER& output,
                                         std::int64_t destinationHeight, OutputGeometry& geometry);

}  // namespace kz9
