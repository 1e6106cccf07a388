#pragma once

// The decoder's diagnostic overlays, drawn in luma 255 into the post-processed frame after
// post-processing (levels above 100 and 200 ask for them), bottom row first so that the text
// reads upright once converted.

#include "decoder/display_picture.h"

namespace kz9 {

struct DecoderInstance;

// At the picture origin: frame type, golden refresh, quantizer, frame size, first-partition
// bytes, block columns and rows, version, and the decode, conversion and level-8 times and the
// level.
void DrawStatisticsOverlay(DecoderInstance& instance);
// Each macroblock's stored mode, at 5 pixels right and 5 rows down of its corner in the
// bordered grid.
void DrawModeOverlay(DecoderInstance& instance);

// The overlay a level asked for, if any.
void DrawDiagnosticOverlay(DecoderInstance& instance, DisplayOverlay overlay);

}  // namespace kz9
