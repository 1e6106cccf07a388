#pragma once

// Text for the decoder's diagnostic overlays: an 8-pixel-high monochrome bitmap of a line of
// text, 8 pixels per character. On Windows the system's font renderer draws it; elsewhere the
// library's own 8 x 8 bitmap font of the printable ASCII characters does.

#include <array>
#include <cstdint>
#include <string_view>

namespace kz9 {

inline constexpr int kOverlayTextHeight = 8;
inline constexpr int kOverlayCharacterWidth = 8;
inline constexpr int kOverlayMaxCharacters = 255;

// Row 0 is the top of the text. Pixel x of a row is bit (7 - x % 8) of byte x / 8.
struct OverlayTextBitmap {
    int32_t width = 0;  // pixels
    std::array<std::array<uint8_t, kOverlayMaxCharacters>, kOverlayTextHeight> rows{};

    [[nodiscard]] bool Pixel(int x, int row) const {
        return ((rows[static_cast<size_t>(row)][static_cast<size_t>(x / 8)] >> (7 - x % 8)) & 1) !=
               0;
    }
};

// The glyph of a character, top row first, leftmost pixel in bit 7; characters outside the
// printable ASCII range are blank.
[[nodiscard]] const std::array<uint8_t, kOverlayTextHeight>& OverlayGlyph(char c);

// Draws text (cut at kOverlayMaxCharacters) with the bitmap font; always succeeds.
void RenderBitmapFontText(std::string_view text, OverlayTextBitmap& bitmap);

// Draws text with the platform's renderer; false when it fails, and then no overlay is drawn.
[[nodiscard]] bool RenderOverlayText(std::string_view text, OverlayTextBitmap& bitmap);

#ifdef _WIN32
namespace platform {
// The system's default proportional sans-serif font at height 8, drawn into a monochrome
// bitmap of a memory device context and read back pixel by pixel.
[[nodiscard]] bool RenderOverlayTextGdi(std::string_view text, OverlayTextBitmap& bitmap);
}  // namespace platform
#endif

}  // namespace kz9
