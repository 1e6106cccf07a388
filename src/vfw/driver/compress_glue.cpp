#include "driver/compress_glue.h"

namespace kz9 {

// Frame compression is not wired in yet: these answer as for an unsupported operation.
LRESULT HandleCompress(DriverInstance&, ICCOMPRESS*) {
    return ICERR_UNSUPPORTED;
}

LRESULT HandleSetReferencePicture(DriverInstance&, LPARAM, LPARAM) {
    return ICERR_UNSUPPORTED;
}

LRESULT HandleSetScaling(DriverInstance&, LPARAM, LPARAM) {
    return ICERR_UNSUPPORTED;
}

LRESULT HandleSetEncoderFlag(DriverInstance&, LPARAM, LPARAM) {
    return ICERR_UNSUPPORTED;
}

}  // namespace kz9
