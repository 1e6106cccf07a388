/*
 * Keeps the record that describes a host output buffer and stamps a diagnostic pattern into that
 * buffer. A surface begins in InitSurface, directly in the caller's storage or through
 * CreateSurface, which adds a heap flag. The setters with a return code refuse a surface whose
 * valid bit is missing, and ReleaseSurface clears that bit. The pixel memory is only pointed at
 * and is not freed here.
 */
#include "convert/output_surface.h"

#include <array>
#include <cstdlib>
#include <new>
#include <span>

namespace kz9 {

namespace {

bool IsValid(const OutputSurface& surface) {
    return (surface.flags & kSurfaceValid) != 0;
}

constexpr uint32_t kAllSet = 0xFFFFFFFFu;

// One row of a pattern. Word i goes to byte 32 * i, so a full row of five words needs 132 bytes.
struct MarkWords {
    int32_t key;
    std::array<uint32_t, 5> words;  // at byte offsets 0, 32, 64, 96 and 128
};

// First row of the mark, by destination kind; kinds without a row receive no mark.
constexpr std::array<MarkWords, 7> kKindMarks = {{
    {kPixelKindRgb555, {kAllSet, 0, kAllSet, 0, kAllSet}},
    {kPixelKindRgb24, {0, 0, kAllSet, 0, kAllSet}},
    {kPixelKindRgb565, {kAllSet, 0, 0, 0, kAllSet}},
    {kPixelKindYuy2, {0x80FF80FFu, 0x80008000u, 0x80008000u, 0x80008000u, 0x80008000u}},
    {kPixelKindPlanar420, {0x80008000u, 0x80008000u, 0xFF80FF80u, 0xFF80FF80u, 0xFF80FF80u}},
    {kPixelKindRgb32, {0, 0, 0, 0, kAllSet}},
    {kPixelKind8Bit, {0, kAllSet, 0, kAllSet, 0}},
}};

// Second row of the mark, by surface variant. Other variants have no pattern of their own, so
// they get no second row.
constexpr std::array<MarkWords, 3> kVariantMarks = {{
    {0, {kAllSet, 0, 0, 0, 0}},
    {3, {0, kAllSet, 0, 0, 0}},
    {5, {kAllSet, kAllSet, 0, 0, 0}},
}};

// Returns the first entry with this key. Null is a normal result: it means the key has no pattern,
// and the caller skips that row.
const MarkWords* FindMark(std::span<const MarkWords> table, int32_t key) {
    for (const MarkWords& entry : table) {
        if (entry.key == key) return &entry;
    }
    return nullptr;
}

void WriteMarkRow(uint8_t* row, int64_t rowBytes, const MarkWords& mark) {
    for (size_t i = 0; i < mark.words.size(); ++i) {
        const int64_t offset = static_cast<int64_t>(i) * 32;
        // A word is written whole or not at all, and offsets only grow, so the first misfit ends
        // the row. With 100 row bytes the word at 96 still fits and the one at 128 does not.
        if (offset + 4 > rowBytes) return;
        const uint32_t word = mark.words[i];
        uint8_t* out = row + offset;
        // Storing single bytes, lowest first, needs no alignment of the row and gives the same
        // bytes on any host: 0x80FF80FF becomes FF 80 FF 80.
        out[0] = static_cast<uint8_t>(word);
        out[1] = static_cast<uint8_t>(word >> 8);
        out[2] = static_cast<uint8_t>(word >> 16);
        out[3] = static_cast<uint8_t>(word >> 24);
    }
}

}  // namespace

void InitSurface(OutputSurface& surface, uint8_t* address, int32_t kind, int32_t pitch,
                 int32_t height) {
    // The reset also clears the rectangle and the mark flag, so both must be set after this call.
    // With the rectangle's width left at 0, PlaceInSurface finds nothing to draw.
    surface = OutputSurface{};
    surface.address = address;
    surface.kind = kind;
    surface.pitch = pitch;
    surface.height = height;
    surface.flags = kSurfaceValid;
}

OutputSurface* CreateSurface(uint8_t* address, int32_t kind, int32_t pitch, int32_t height) {
    std::unique_ptr<OutputSurface> surface(new (std::nothrow) OutputSurface{});
    if (!surface) return nullptr;
    InitSurface(*surface, address, kind, pitch, height);
    // Must follow InitSurface, which overwrites the flags. Set earlier, the bit would be lost and
    // ReleaseSurface would not free the surface.
    surface->flags |= kSurfaceAllocated;
    return surface.release();
}

int32_t UpdateSurface(OutputSurface* surface, uint8_t* address, int32_t kind, int32_t pitch,
                      int32_t height) {
    if (surface == nullptr) return -2;
    if (!IsValid(*surface)) return -1;
    if (address != nullptr) surface->address = address;
    if (kind != 0) surface->kind = kind;
    // Only -1 means "keep": other negative pitches are stored, since bottom-up surfaces need them.
    if (pitch != -1) surface->pitch = pitch;
    if (height != -1) surface->height = height;
    return 0;
}

int32_t SetSurfaceRectangle(OutputSurface* surface, int32_t x, int32_t y, int32_t width,
                            int32_t height) {
    if (surface == nullptr) return -2;
    if (!IsValid(*surface)) return -1;
    // Each field is tested on its own, and 0 is a real value that is stored.
    if (x >= 0) surface->rectangle.x = x;
    if (y >= 0) surface->rectangle.y = y;
    if (width >= 0) surface->rectangle.width = width;
    if (height >= 0) surface->rectangle.height = height;
    return 0;
}

int32_t SetSurfaceVariant(OutputSurface* surface, int32_t variant) {
    if (surface == nullptr) return -2;
    if (!IsValid(*surface)) return -1;
    const int32_t previous = surface->variant;
    surface->variant = variant;
    return previous;
}

// Does not look at the valid bit; StampSurfaceMark tests it together with this flag before it
// writes.
void SetSurfaceMark(OutputSurface* surface, bool on) {
    if (surface == nullptr) return;
    if (on) {
        surface->markFlags |= kSurfaceMarkOn;
    } else {
        surface->markFlags &= ~kSurfaceMarkOn;
    }
}

void ReleaseSurface(OutputSurface* surface) {
    if (surface == nullptr) return;
    surface->flags &= ~kSurfaceValid;
    if ((surface->flags & kSurfaceAllocated) != 0) {
        // The owner deletes the surface at the end of this block, so a heap surface's pointer is
        // dead after the call. Caller-owned storage stays readable, without its valid bit.
        const std::unique_ptr<OutputSurface> owner(surface);
    }
}

int32_t BytesPerPixelOf(int32_t kind) {
    switch (kind) {
        case kPixelKindRgb555:
        case kPixelKindRgb565:
        case kPixelKindYuy2:
        case kPixelKindUyvy:
            return 2;
        case kPixelKindRgb24:
            return 3;
        case kPixelKindRgb32:
            return 4;
        case kPixelKindPlanar420:
        case kPixelKindYv12:
        case kPixelKindI420:
        case kPixelKind8Bit:
            return 1;
        default:
            return 0;
    }
}

void StampSurfaceMark(OutputSurface& surface) {
    if ((surface.markFlags & kSurfaceMarkOn) == 0 || !IsValid(surface)) return;
    if (surface.address == nullptr) return;
    const MarkWords* kindMark = FindMark(kKindMarks, surface.kind);
    // A kind without a pattern ends the stamping here, so the variant's row is not written either.
    if (kindMark == nullptr) return;
    // Widened before abs, because the magnitude of the lowest 32-bit pitch does not fit in 32
    // bits.
    const int64_t rowBytes = std::abs(static_cast<int64_t>(surface.pitch));
    WriteMarkRow(surface.address, rowBytes, *kindMark);
    if (surface.height < 3) return;
    if (const MarkWords* variantMark = FindMark(kVariantMarks, surface.variant)) {
        // The signed pitch keeps this two rows down the picture: with a pitch of -960 the row
        // starts 1920 bytes before the address.
        WriteMarkRow(surface.address + 2 * static_cast<intptr_t>(surface.pitch), rowBytes,
                     *variantMark);
    }
}

}  // namespace kz9
