// The decompress messages and the picture request: from the host's compressed frame to its
// output buffer.
#pragma once

#include "driver/driver_instance.h"
#include "platform/vfw_types.h"

namespace kz9 {

[[nodiscard]] LRESULT HandleDecompress(DriverInstance& instance, const ICDECOMPRESSEX& record);
// ICM_USER_GET_PICTURE: param1 output header, param2 output bits.
[[nodiscard]] LRESULT HandleGetPicture(DriverInstance& instance, BITMAPINFOHEADER* output,
                                       void* bits);

// Frees an output surface of the decompress side.
void ReleaseOutputSurface(OutputSurface* surface);

}  // namespace kz9
