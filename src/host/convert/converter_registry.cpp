#include "convert/converter_registry.h"

#include <array>

#include "convert/converter_simd.h"
#include "convert/output_converters.h"
#include "dsp/common_routines.h"

namespace kz9 {

namespace {

constexpr int8_t kNoSlot = -1;

struct ConverterRegistry {
    std::array<std::array<int8_t, kConverterDestinationKinds>, kConverterVariants> cells;
    std::array<std::array<ConverterEntry, kConverterSourceKinds>, kConverterSlots> entries;
    int32_t slotsInUse = 0;
};

constexpr ConverterRegistry EmptyRegistry() {
    ConverterRegistry registry{};
    for (auto& row : registry.cells) row.fill(kNoSlot);
    return registry;
}

// Written at load time only.
// Constant-initialised: start-up may run from another static initialiser before this file's own
// dynamic initialisation, which would otherwise empty the registry again.
constinit ConverterRegistry g_registry = EmptyRegistry();

struct Registration {
    int32_t variant;
    int32_t kind;
    ConvertRoutine plain;
    ConvertRoutine mmx;
};

// In slot order. The plain classes get the planar copies too (ahead of the rest, so that both
// sets share one slot order): the decompress query accepts YV12 and I420 on every processor,
// and a copy needs nothing the plain classes lack.
constexpr std::array<Registration, 13> kRegistrations = {{
    {0, kPixelKindYv12, ConvertToYv12, ConvertToYv12},
    {0, kPixelKindI420, ConvertToI420, ConvertToI420},
    {0, kPixelKindUyvy, ConvertToUyvy, ConvertToUyvyInterpolated},
    {0, kPixelKindYuy2, ConvertToYuy2, ConvertToYuy2Interpolated},
    {3, kPixelKindYuy2, ConvertToYuy2, ConvertToYuy2Interpolated},
    {0, kPixelKindRgb555, ConvertToRgb555, ConvertToRgb555Dithered},
    {3, kPixelKindRgb555, ConvertToRgb555Doubled, ConvertToRgb555DitheredDoubled},
    {0, kPixelKindRgb565, ConvertToRgb565, ConvertToRgb565Dithered},
    {3, kPixelKindRgb565, ConvertToRgb565Doubled, ConvertToRgb565DitheredDoubled},
    {0, kPixelKindRgb24, ConvertToRgb24, ConvertToRgb24BottomPaired},
    {3, kPixelKindRgb24, ConvertToRgb24Doubled, ConvertToRgb24BottomPairedDoubled},
    {0, kPixelKindRgb32, ConvertToRgb32, ConvertToRgb32BottomPaired},
    {3, kPixelKindRgb32, ConvertToRgb32Doubled, ConvertToRgb32BottomPairedDoubled},
}};

bool InTable(int32_t variant, int32_t kind) {
    return variant >= 0 && variant < kConverterVariants && kind >= 0 &&
           kind < kConverterDestinationKinds;
}

}  // namespace

void EmptyConverterRegistry() {
    g_registry = EmptyRegistry();
}

int32_t ConverterSlot(int32_t variant, int32_t kind) {
    if (!InTable(variant, kind)) return -1;
    int8_t& cell = g_registry.cells[static_cast<size_t>(variant)][static_cast<size_t>(kind)];
    if (cell != kNoSlot) return cell;
    // Slots are never given back until the registry is emptied, so a pair refused once stays
    // without a slot.
    if (g_registry.slotsInUse >= kConverterSlots) return -1;
    cell = static_cast<int8_t>(g_registry.slotsInUse++);
    return cell;
}

int32_t RegisterConverter(int32_t slot, int32_t sourceKind, ConvertRoutine convert,
                          ConverterHook before, ConverterHook after) {
    if (slot < 0 || slot >= g_registry.slotsInUse) return -1;
    if (sourceKind < 0 || sourceKind >= kConverterSourceKinds) return -1;
    g_registry.entries[static_cast<size_t>(slot)][static_cast<size_t>(sourceKind)] =
        ConverterEntry{before, convert, after};
    return 0;
}

ConverterEntry FindConverter(const OutputSurface& surface, int32_t sourceKind) {
    int32_t slot = surface.slotOverride;
    if (slot == -1) {
        if (!InTable(surface.variant, surface.kind)) return {};
        slot = g_registry
                   .cells[static_cast<size_t>(surface.variant)][static_cast<size_t>(surface.kind)];
    }
    if (slot < 0 || slot >= g_registry.slotsInUse) return {};
    if (sourceKind == -1) return ConverterEntry{nullptr, ConvertNothing, nullptr};
    if (sourceKind < 0 || sourceKind >= kConverterSourceKinds) return {};
    return g_registry.entries[static_cast<size_t>(slot)][static_cast<size_t>(sourceKind)];
}

bool ChooseSurfaceConverter(OutputSurface& surface, int32_t sourceKind) {
    ConverterEntry entry = FindConverter(surface, sourceKind);
    if (entry.convert == nullptr) entry = ConverterEntry{};
    surface.before = entry.before;
    surface.convert = entry.convert;
    surface.after = entry.after;
    return entry.convert != nullptr;
}

bool UsesMmxConverters(int processorClass) {
    switch (processorClass) {
        case 1:
        case 3:
        case 5:
        case 6:
        case 7:
        case 11:
        case 12:
            return true;
        default:
            return false;
    }
}

ConvertRoutine FastestConverterForm(ConvertRoutine member, SimdLevel level) noexcept {
    for (const ConverterForms& forms : kMmxConverterForms) {
        if (forms.reference != member) continue;
        ConvertRoutine chosen = member;
        for (const ConverterVariant& variant : forms.variants)
            if (variant.convert != nullptr && variant.level <= level) chosen = variant.convert;
        return chosen;
    }
    return member;
}

void RegisterOutputConvertersAt(int processorClass, SimdLevel level) {
    // The class alone decides which members are registered; the instruction sets only decide
    // how the MMX members are realised, since every form writes the same bytes.
    const bool mmx = UsesMmxConverters(processorClass);
    for (const Registration& registration : kRegistrations) {
        const int32_t slot = ConverterSlot(registration.variant, registration.kind);
        const ConvertRoutine convert =
            mmx ? FastestConverterForm(registration.mmx, level) : registration.plain;
        (void)RegisterConverter(slot, kPixelKindPlanar420, convert, nullptr, nullptr);
    }
}

void RegisterOutputConverters(int processorClass) {
    RegisterOutputConvertersAt(processorClass, GetSimdLevel());
}

}  // namespace kz9
