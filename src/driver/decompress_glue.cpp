#include "driver/decompress_glue.h"

namespace kz9 {

// Frame decompression is not wired in yet: the messages answer as for an unsupported operation,
// and no surface is ever created.
LRESULT HandleDecompress(DriverInstance&, const ICDECOMPRESSEX&) {
    return ICERR_UNSUPPORTED;
}

LRESULT HandleGetPicture(DriverInstance&, BITMAPINFOHEADER*, void*) {
    return ICERR_UNSUPPORTED;
}

void ReleaseOutputSurface(OutputSurface*) {}

}  // namespace kz9
