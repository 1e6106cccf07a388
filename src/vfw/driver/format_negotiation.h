// Format negotiation and the begin/end messages of compression and decompression.
#pragma once

#include <cstdint>

#include "convert/pixel_kind.h"
#include "driver/driver_instance.h"
#include "platform/vfw_types.h"

namespace kz9 {

// The EX form of the plain decompress query and begin messages: input header, output header or
// null.
[[nodiscard]] ICDECOMPRESSEX MakeDecompressExRecord(const BITMAPINFOHEADER* input,
                                                    const BITMAPINFOHEADER* output);
// The EX form of an ICM_DECOMPRESS record.
[[nodiscard]] ICDECOMPRESSEX MakeDecompressExRecord(const ICDECOMPRESS& plain);

// Picture sizes from outside can be anything. The area is formed in 64 bits and held to
// +-2^40 (far past every 32-bit field it ends in), so that the factors that follow it cannot
// overflow while each clamped result stays what the exact product gives.
[[nodiscard]] std::int64_t PictureArea(std::int64_t width, std::int64_t height);
// 2 x width x height + 4096, signed: the bound on one compressed frame.
[[nodiscard]] std::int64_t CompressedFrameBound(LONG width, LONG height);

// The pixel layout an output header names. For BI_BITFIELDS the three colour masks that follow
// the 40-byte header are read. A null header names no layout.
[[nodiscard]] std::int32_t PixelKindOfHeader(const BITMAPINFOHEADER* header);
// The output kinds decompression accepts.
[[nodiscard]] bool IsAcceptedOutputKind(std::int32_t kind);
// Host pictures the encoder accepts as input.
[[nodiscard]] bool IsAcceptedInputPicture(const BITMAPINFOHEADER* header);
// True when a decoder is registered under the FourCC, exactly as written.
[[nodiscard]] bool IsDecodableFourCC(DWORD fourCC);

// The dimension warning of Simple Profile streams.
inline constexpr char kDimensionWarningTitle[] = "Warning";
inline constexpr char kDimensionWarningText[] =
    "Set Top Box implementations of KZ90 require image dimensions that are \nmultiples of 32 "
    "wide and multiples of 16 high.  This file may not play \non some set top boxes.";
// Whether a Simple Profile picture of this size gets the warning (a negative multiple counts
// as a multiple).
[[nodiscard]] bool NeedsDimensionWarning(std::int32_t width, std::int32_t height);
// Compress begin's warning: shown, modal and without owner, for a "KZ90" instance whose picture
// needs it; compression goes on whatever the user answers.
void WarnAboutDimensions(DWORD fourCC, std::int32_t width, std::int32_t height);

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
