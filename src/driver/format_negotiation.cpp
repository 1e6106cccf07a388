/*
 * Builds extended decompress records from plain arguments and handles the messages that open,
 * query and close compression and decompression. Both record builders end in the same shape, so
 * code taking ICDECOMPRESSEX can serve plain requests too. Of the handlers, the two end messages
 * act on the instance, and they return ICERR_OK whatever state it was in.
 */
#include "driver/format_negotiation.h"

#include <cstdlib>

#include "driver/encoder_glue.h"

namespace kz9 {

// The record borrows the caller's headers, so they must outlive it. Source and destination offsets
// stay zero, and a null header leaves its extents at zero as well.
ICDECOMPRESSEX MakeDecompressExRecord(const BITMAPINFOHEADER* input,
                                      const BITMAPINFOHEADER* output) {
    ICDECOMPRESSEX ex{};
    ex.dwFlags = 0;
    ex.lpbiSrc = const_cast<BITMAPINFOHEADER*>(input);
    ex.lpSrc = nullptr;
    ex.lpbiDst = const_cast<BITMAPINFOHEADER*>(output);
    ex.lpDst = nullptr;
    if (input != nullptr) {
        ex.dxSrc = input->biWidth;
        ex.dySrc = input->biHeight;
    }
    if (output != nullptr) {
        // The destination height loses its sign, so -240 becomes 240, while dySrc keeps the sign
        // of its header. The negation is done unsigned because negating INT_MIN as a signed value
        // would overflow.
        ex.dxDst = output->biWidth;
        // |INT_MIN| does not exist; such a header is refused by the size checks anyway.
        ex.dyDst = output->biHeight < 0
                       ? static_cast<int>(0u - static_cast<unsigned>(output->biHeight))
                       : output->biHeight;
    }
    return ex;
}

ICDECOMPRESSEX MakeDecompressExRecord(const ICDECOMPRESS& plain) {
    // The header overload sets the flags to zero and the data pointers to null, so they are filled
    // in afterwards.
    ICDECOMPRESSEX ex = MakeDecompressExRecord(plain.lpbiInput, plain.lpbiOutput);
    ex.dwFlags = plain.dwFlags;
    ex.lpSrc = plain.lpInput;
    ex.lpDst = plain.lpOutput;
    return ex;
}

// Format negotiation is not built yet: every handler answers as for an unsupported operation.
LRESULT HandleCompressQuery(DriverInstance*, const BITMAPINFOHEADER*, const BITMAPINFOHEADER*) {
    return ICERR_UNSUPPORTED;
}

LRESULT HandleCompressGetFormat(DriverInstance*, const BITMAPINFOHEADER*, BITMAPINFOHEADER*) {
    return ICERR_UNSUPPORTED;
}

LRESULT HandleCompressFramesInfo(DriverInstance&, const ICCOMPRESSFRAMES*) {
    return ICERR_UNSUPPORTED;
}

LRESULT HandleCompressBegin(DriverInstance&, const BITMAPINFOHEADER*, const BITMAPINFOHEADER*) {
    return ICERR_UNSUPPORTED;
}

LRESULT HandleCompressEnd(DriverInstance& instance) {
    DestroyInstanceEncoder(instance);
    // The decompress side stops using the encoder's decoder state.
    if (instance.decompress.pendingCode == kDecoderOptionEncoderState) {
        // Other pending options survive the end of compression; code and value are cleared
        // together so that no old value stays behind.
        instance.decompress.pendingCode = kNoPendingOption;
        instance.decompress.pendingValue = 0;
    }
    return ICERR_OK;
}

LRESULT HandleDecompressGetFormat(DriverInstance*, const BITMAPINFOHEADER*, BITMAPINFOHEADER*) {
    return ICERR_UNSUPPORTED;
}

LRESULT HandleDecompressQuery(DriverInstance*, const ICDECOMPRESSEX*) {
    return ICERR_UNSUPPORTED;
}

LRESULT HandleDecompressBegin(DriverInstance&, const ICDECOMPRESSEX*) {
    return ICERR_UNSUPPORTED;
}

LRESULT HandleDecompressEnd(DriverInstance& instance) {
    EndDecompression(instance.decompress);
    return ICERR_OK;
}

}  // namespace kz9
