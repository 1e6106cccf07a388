/*
 * Writes diagnostic text straight into the luma plane of the post-processed frame. Both overlays
 * turn their text into bitmaps with RenderOverlayText and hand them to DrawText, which does the
 * clipping. The statistics line is placed from the picture origin and clipped to the picture,
 * while the mode digits are placed from the start of the plane and may fall in the border. Only
 * set pixels are written, so the picture stays visible between the strokes.
 */
#include "driver/diagnostic_overlays.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "decoder/decoder_instance.h"
#include "frame/yuv_frame.h"
#include "platform/overlay_text.h"

namespace kz9 {
namespace {

// Sets the text's pixels to 255 with the top text row at luma row bottomRow + 7: frames are
// stored bottom row first, so the text reads upright once converted.
void DrawText(const OverlayTextBitmap& text, uint8_t* plane, int32_t stride, int32_t rows,
              int32_t bottomRow, int32_t column, int32_t columns) {
    // Clips at the right edge: with 320 columns, text at column 316 keeps 4 pixels. A column past
    // the edge gives a negative width and the inner loop does not run. The left edge is not
    // clipped, so column must not be negative.
    const int32_t width = std::min(text.width, columns - column);
    for (int t = 0; t < kOverlayTextHeight; ++t) {
        // Flips the text vertically: for bottomRow 5, text row 0 lands on row 12 and text row 7 on
        // row 5.
        const int32_t row = bottomRow + (kOverlayTextHeight - 1 - t);
        if (row < 0 || row >= rows) continue;
        uint8_t* line = plane + static_cast<ptrdiff_t>(row) * stride + column;
        for (int32_t x = 0; x < width; ++x) {
            if (text.Pixel(x, t)) line[x] = 255;
        }
    }
}

}  // namespace

void DrawStatisticsOverlay(DecoderInstance& d) {
    if (!d.postProcessedFrame.allocated()) return;
    const FrameHeader& h = d.header;
    char text[kOverlayMaxCharacters + 1];
    const int length =
        std::snprintf(text, sizeof(text),
                      "F:%d G:%d Q:%d S:%d B: %d W:%d H:%d V:%d Decode:%8d, Blit:%8d, PP:%8d, P:%d",
                      static_cast<int>(h.frameType), static_cast<int>(h.goldenRefresh),
                      static_cast<int>(h.quantizerIndex), static_cast<int>(h.frameSize),
                      static_cast<int>(d.firstPartition.position), static_cast<int>(d.blockColumns),
                      static_cast<int>(d.blockRows), static_cast<int>(h.version),
                      static_cast<int>(d.smoothedDecodeTime), static_cast<int>(d.outputTime),
                      static_cast<int>(d.levelTime[8]), static_cast<int>(d.postProcessingLevel));
    if (length < 0) return;
    OverlayTextBitmap bitmap;
    // snprintf returns the length the full text would have had, which can exceed the buffer; the
    // cap keeps the view inside the characters actually written.
    if (!RenderOverlayText(std::string_view(text, std::min<size_t>(static_cast<size_t>(length),
                                                                   kOverlayMaxCharacters)),
                           bitmap)) {
        return;
    }
    YuvFrame& frame = d.postProcessedFrame;
    // Rows and columns from the picture origin, inside the picture.
    DrawText(bitmap, frame.Origin(0), frame.lumaStride, frame.height, 0, 0, frame.width);
}

void DrawModeOverlay(DecoderInstance& d) {
    YuvFrame& frame = d.postProcessedFrame;
    if (!frame.allocated() || d.macroblockModes == nullptr) return;
    // Modes are 0..9: each digit is rendered once per overlay.
    std::array<OverlayTextBitmap, kCodingModeCount> digits;
    for (int i = 0; i < kCodingModeCount; ++i) {
        const char digit = static_cast<char>('0' + i);
        // A digit that fails to render abandons the overlay before anything is drawn, so the frame
        // never shows a partial set of modes.
        if (!RenderOverlayText(std::string_view(&digit, 1), digits[static_cast<size_t>(i)])) {
            return;
        }
    }
    // The macroblock grid includes the border, so the limits cover the whole plane: a border above
    // and below the picture, and the full stride across.
    const int32_t planeRows = frame.height + 2 * kLumaBorder;
    const int32_t planeColumns = frame.lumaStride;
    for (int32_t row = 0; row < d.macroblockRows; ++row) {
        for (int32_t column = 0; column < d.macroblockColumns; ++column) {
            const int mode = static_cast<int>(
                d.macroblockModes[static_cast<size_t>(row) * d.macroblockColumns + column]);
            // Guards the index into digits; a macroblock with a mode outside the range is left
            // unmarked.
            if (mode < 0 || mode >= kCodingModeCount) continue;
            // Macroblocks are 16 pixels square, so the one at row 2, column 3 gets its digit from
            // plane row 37, column 53.
            DrawText(digits[static_cast<size_t>(mode)], frame.Plane(0), frame.lumaStride, planeRows,
                     row * 16 + 5, column * 16 + 5, planeColumns);
        }
    }
}

void DrawDiagnosticOverlay(DecoderInstance& d, DisplayOverlay overlay) {
    switch (overlay) {
        case DisplayOverlay::kNone:
            return;
        case DisplayOverlay::kStatistics:
            DrawStatisticsOverlay(d);
            return;
        case DisplayOverlay::kModes:
            DrawModeOverlay(d);
            return;
    }
}

}  // namespace kz9
