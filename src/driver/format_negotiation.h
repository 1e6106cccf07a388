// Format negotiation and the begin/end messages of compression and decompression.
#pragma once

#include "driver/driver_instance.h"
#include "platform/vfw_types.h"

namespace kz9 {

// The EX form of the plain decompress query and begin messages: input header, output header or
// null.
[[nodiscard]] ICDECOMPRESSEX MakeDecompressExRecord(const BITMAPINFOHEADER* input,
                                                    const BITMAPINFOHEADER* output);
// The EX form of an ICM_DECOMPRESS record.
[[nodiscard]] ICDECOMPRESSEX MakeDecompressExRecord(const ICDECOMPRESS& plain);

// Handlers take the instance, or null for the messages that hosts may send before an open
// (queries and get-format); the others are only called with an instance.
[[nodiscard]] LRESULT HandleCompressQuery(DriverInstance* instance, const BITMAPINFOHEADER* input,
                                          const BITMAPINFOHEADER* output);
[[nodiscard]] LRESULT HandleCompressGetFormat(DriverInstance* instance,
                                              const BITMAPINFOHEADER* input,
                                              BITMAPINFOHEADER* output);
[[nodiscard]] LRESULT HandleCompressFramesInfo(DriverInstance& instance,
                                               const ICCOMPRESSFRAMES* info);
[[nodiscard]] LRESULT HandleCompressBegin(DriverInstance& instance, const BITMAPINFOHEADER* input,
                                          const BITMAPINFOHEADER* output);
[[nodiscard]] LRESULT HandleCompressEnd(DriverInstance& instance);
[[nodiscard]] LRESULT HandleDecompressGetFormat(DriverInstance* instance,
                                                const BITMAPINFOHEADER* input,
                                                BITMAPINFOHEADER* output);
[[nodiscard]] LRESULT HandleDecompressQuery(DriverInstance* instance, const ICDECOMPRESSEX* record);
[[nodiscard]] LRESULT HandleDecompressBegin(DriverInstance& instance, const ICDECOMPRESSEX* record);
[[nodiscard]] LRESULT HandleDecompressEnd(DriverInstance& instance);

}  // namespace kz9
