#pragma once

// "test.raw": the raw dump of reconstructed frames that the encoder's debug-output switch asks
// for after every frame it codes.

namespace kz9 {

struct DecoderInstance;

// Appends the last frame buffer as it lies in memory (luma, U, V, each with its border) to
// "test.raw" in the current directory; nothing when the file cannot be opened.
void DumpReconstruction(const DecoderInstance& instance);

}  // namespace kz9
