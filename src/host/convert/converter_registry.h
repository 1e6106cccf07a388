#pragma once

// Tables of output converters by (surface variant, destination kind, source kind). The driver
// uses the process-wide table, emptied and filled once at load time and only read afterwards;
// a context of its own (a library instance, a test) may fill a value of its own for any
// processor selection and look converters up in it.

#include <array>
#include <cstdint>

#include "convert/output_surface.h"
#include "dsp/processor.h"

namespace kz9 {

inline constexpr int32_t kConverterVariants = 10;
inline constexpr int32_t kConverterDestinationKinds = 17;
inline constexpr int32_t kConverterSlots = 32;
inline constexpr int32_t kConverterSourceKinds = 11;

// A value-initialised registry is empty.
struct ConverterRegistry {
    // Per (variant, destination kind): the slot plus one, 0 for none.
    std::array<std::array<int8_t, kConverterDestinationKinds>, kConverterVariants> cells{};
    // Per slot and source kind.
    std::array<std::array<ConverterEntry, kConverterSourceKinds>, kConverterSlots> entries{};
    int32_t slotsInUse = 0;
};

// All cells and entries none, no slots in use.
void EmptyConverterRegistry(ConverterRegistry& registry);

// The slot of (variant, kind), allocating the next free one on first use; -1 when all slots
// are in use or the pair lies outside the table.
[[nodiscard]] int32_t ConverterSlot(ConverterRegistry& registry, int32_t variant, int32_t kind);

// -1 (nothing stored) when the slot is not in use or sourceKind lies outside 0..10.
[[nodiscard]] int32_t RegisterConverter(ConverterRegistry& registry, int32_t slot,
                                        int32_t sourceKind, ConvertRoutine convert,
                                        ConverterHook before, ConverterHook after);

// The surface's entry for pictures of sourceKind: its slotOverride, else the cell of its
// variant and kind. A sourceKind of -1 (the decoder cannot name it) gets a converter that does
// nothing. No converter: an entry whose convert is null.
[[nodiscard]] ConverterEntry FindConverter(const ConverterRegistry& registry,
                                           const OutputSurface& surface, int32_t sourceKind);

// Installs FindConverter's choice in the surface; false (and nothing installed) when there is
// no converter. The decode call makes this choice before every frame.
[[nodiscard]] bool ChooseSurfaceConverter(const ConverterRegistry& registry, OutputSurface& surface,
                                          int32_t sourceKind);

// True for the processor classes that get the MMX members (1, 3, 5, 6, 7, 11, 12).
[[nodiscard]] bool UsesMmxConverters(int processorClass);

// After the registry was emptied: registers for the decoder's planar pictures (source kind 9)
// the members of the selection's class, the MMX members realised with the widest forms its
// instruction set allows (which the caller has checked the processor runs).
void RegisterOutputConverters(ConverterRegistry& registry, const ProcessorSelection& selection);

// The same operations on the driver's process-wide registry.
void EmptyConverterRegistry();
[[nodiscard]] int32_t ConverterSlot(int32_t variant, int32_t kind);
[[nodiscard]] int32_t RegisterConverter(int32_t slot, int32_t sourceKind, ConvertRoutine convert,
                                        ConverterHook before, ConverterHook after);
[[nodiscard]] ConverterEntry FindConverter(const OutputSurface& surface, int32_t sourceKind);
[[nodiscard]] bool ChooseSurfaceConverter(OutputSurface& surface, int32_t sourceKind);
// Load time, after the registry was emptied, with the selection made at load.
void RegisterOutputConverters(const ProcessorSelection& selection);

}  // namespace kz9
