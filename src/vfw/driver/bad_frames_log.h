#pragma once

// "badframes.stt": the driver's record of frames whose first partition's reader ended past the
// frame's size, one line per report of the decoder, appended in the host's current directory.

#include "decoder/decode_frame.h"

namespace kz9 {

// Appends "%8d %8d %8d \n" with the frame counter, the position and the frame size; nothing
// when the file cannot be opened.
void AppendBadFrameLine(const PartitionOverrun& overrun);

// The diagnostics the decoder object hands to every decode: each report becomes a line.
[[nodiscard]] const DecodeDiagnostics& BadFramesLog();

}  // namespace kz9
