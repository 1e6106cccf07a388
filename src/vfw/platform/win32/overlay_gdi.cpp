/*
 * Draws one line of overlay text with GDI and converts it to rows of packed bits. A monochrome
 * bitmap and a small font are selected into a memory device context, the text is drawn white on
 * black, and each lit pixel becomes a set bit. Small owner types release the GDI objects on every
 * return path.
 */
#include <algorithm>

#include "platform/overlay_text.h"
#include "platform/vfw_types.h"

namespace kz9::platform {
namespace {

// Owners of the GDI objects of one overlay line.
struct DeviceContext {
    HDC dc = CreateCompatibleDC(nullptr);
    ~DeviceContext() {
        if (dc != nullptr) DeleteDC(dc);
    }
};

struct GdiObject {
    HGDIOBJ object = nullptr;
    ~GdiObject() {
        if (object != nullptr) DeleteObject(object);
    }
};

struct Selection {
    HDC dc;
    HGDIOBJ previous;
    Selection(HDC context, HGDIOBJ object) : dc(context), previous(SelectObject(context, object)) {}
    ~Selection() {
        if (previous != nullptr && previous != HGDI_ERROR) SelectObject(dc, previous);
    }
};

}  // namespace

bool RenderOverlayTextGdi(std::string_view text, OverlayTextBitmap& bitmap) {
    const int count = static_cast<int>(std::min<size_t>(text.size(), kOverlayMaxCharacters));
    const int width = count * kOverlayCharacterWidth;
    bitmap.width = width;
    // Cleared before the first return, so a failed call leaves blank rows and not the bits of an
    // earlier line.
    for (auto& row : bitmap.rows) row.fill(0);
    if (count == 0) return true;

    DeviceContext context;
    if (context.dc == nullptr) return false;
    GdiObject picture{CreateBitmap(width, kOverlayTextHeight, 1, 1, nullptr)};
    if (picture.object == nullptr) return false;
    // No face name: the system's default proportional sans-serif font at 8 pixels.
    GdiObject font{CreateFontW(kOverlayTextHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                               DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                               DEFAULT_QUALITY, VARIABLE_PITCH | FF_SWISS, nullptr)};
    if (font.object == nullptr) return false;
    // The selections are declared after the font and picture and so are destroyed before them.
    // That puts the previous objects back first, since an object should not be deleted while a
    // context has it selected.
    const Selection pictureSelection(context.dc, picture.object);
    const Selection fontSelection(context.dc, font.object);
    if (pictureSelection.previous == nullptr || fontSelection.previous == nullptr) return false;

    SetBkColor(context.dc, RGB(0, 0, 0));
    SetTextColor(context.dc, RGB(255, 255, 255));
    RECT area{0, 0, width, kOverlayTextHeight};
    if (!ExtTextOutA(context.dc, 0, 0, ETO_OPAQUE, &area, text.data(), static_cast<UINT>(count),
                     nullptr)) {
        return false;
    }
    for (int y = 0; y < kOverlayTextHeight; ++y) {
        for (int x = 0; x < width; ++x) {
            const COLORREF pixel = GetPixel(context.dc, x, y);
            if (pixel == CLR_INVALID || pixel == 0) continue;
            // The leftmost pixel is the top bit: x = 10 falls in byte 1 with mask 0x80 >> 2 =
            // 0x20.
            auto& byte = bitmap.rows[static_cast<size_t>(y)][static_cast<size_t>(x / 8)];
            byte = static_cast<uint8_t>(byte | (0x80 >> (x % 8)));
        }
    }
    return true;
}

}  // namespace kz9::platform
