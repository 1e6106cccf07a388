#include "convert/converter_registry.h"

#include <array>

#include "convert/converter_simd.h"
#include "convert/output_converters.h"

namespace kz9 {

namespace {

// Written at load time only. Constant-initialised (a value-initialised registry is empty): start-up
// may run from another static initialiser before this file's own dynamic initialisation, which
// would otherwise empty the registry again.
constinit ConverterRegistry g_registry{};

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

void EmptyConverterRegistry(ConverterRegistry& registry) {
    registry = ConverterRegistry{};
}

int32_t ConverterSlot(ConverterRegistry& registry, int32_t variant, int32_t kind) {
    if (!InTable(variant, kind)) return -1;
    int8_t& cell = registry.cells[static_cast<size_t>(variant)][static_cast<size_t>(kind)];
    if (cell != 0) return cell - 1;
    // Slots are never given back until the registry is emptied, so a pair refused once stays
    // without a slot.
    if (registry.slotsInUse >= kConverterSlots) return -1;
    cell = static_cast<int8_t>(++registry.slotsInUse);
    return cell - 1;
}

int32_t RegisterConverter(ConverterRegistry& registry, int32_t slot, int32_t sourceKind,
                          ConvertRoutine convert, ConverterHook before, ConverterHook after) {
    if (slot < 0 || slot >= registry.slotsInUse) return -1;
    if (sourceKind < 0 || sourceKind >= kConverterSourceKinds) return -1;
    registry.entries[static_cast<size_t>(slot)][static_cast<size_t>(sourceKind)] =
        ConverterEntry{before, convert, after};
    return 0;
}

ConverterEntry FindConverter(const ConverterRegistry& registry, const OutputSurface& surface,
                             int32_t sourceKind) {
    int32_t slot = surface.slotOverride;
    if (slot == -1) {
        if (!InTable(surface.variant, surface.kind)) return {};
        slot = registry
                   .cells[static_cast<size_t>(surface.variant)][static_cast<size_t>(surface.kind)] -
               1;
    }
    if (slot < 0 || slot >= registry.slotsInUse) return {};
    if (sourceKind == -1) return ConverterEntry{nullptr, ConvertNothing, nullptr};
    if (sourceKind < 0 || sourceKind >= kConverterSourceKinds) return {};
    return registry.entries[static_cast<size_t>(slot)][static_cast<size_t>(sourceKind)];
}

bool ChooseSurfaceConverter(const ConverterRegistry& registry, OutputSurface& surface,
                            int32_t sourceKind) {
    ConverterEntry entry = FindConverter(registry, surface, sourceKind);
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

void RegisterOutputConverters(ConverterRegistry& registry, const ProcessorSelection& selection) {
    // The class alone decides which members are registered; the instruction sets only decide
    // how the MMX members are realised, since every form writes the same bytes.
    const bool mmx = UsesMmxConverters(selection.processorClass);
    for (const Registration& registration : kRegistrations) {
        const int32_t slot = ConverterSlot(registry, registration.variant, registration.kind);
        const ConvertRoutine convert =
            mmx ? FastestConverterForm(registration.mmx, selection.simdLevel) : registration.plain;
        (void)RegisterConverter(registry, slot, kPixelKindPlanar420, convert, nullptr, nullptr);
    }
}

void EmptyConverterRegistry() {
    EmptyConverterRegistry(g_registry);
}

int32_t ConverterSlot(int32_t variant, int32_t kind) {
    return ConverterSlot(g_registry, variant, kind);
}

int32_t RegisterConverter(int32_t slot, int32_t sourceKind, ConvertRoutine convert,
                          ConverterHook before, ConverterHook after) {
    return RegisterConverter(g_registry, slot, sourceKind, convert, before, after);
}

ConverterEntry FindConverter(const OutputSurface& surface, int32_t sourceKind) {
    return FindConverter(g_registry, surface, sourceKind);
}

bool ChooseSurfaceConverter(OutputSurface& surface, int32_t sourceKind) {
    return ChooseSurfaceConverter(g_registry, surface, sourceKind);
}

void RegisterOutputConverters(const ProcessorSelection& selection) {
    RegisterOutputConverters(g_registry, selection);
}

}  // namespace kz9
