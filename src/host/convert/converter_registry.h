#pragma once

// The process-wide table of output converters by (surface variant, destination kind, source
// kind). Emptied and filled once at load time; only read afterwards.

#include <cstdint>

#include "convert/output_surface.h"

namespace kz9 {

inline constexpr int32_t kConverterVariants = 10;
inline constexpr int32_t kConverterDestinationKinds = 17;
inline constexpr int32_t kConverterSlots = 32;
inline constexpr int32_t kConverterSourceKinds = 11;

// All cells and entries none, no slots in use.
void EmptyConverterRegistry();

// The slot of (variant, kind), allocating the next free one on first use; -1 when all slots
// are in use or the pair lies outside the table.
[[nodiscard]] int32_t ConverterSlot(int32_t variant, int32_t kind);

// -1 (nothing stored) when the slot is not in use or sourceKind lies outside 0..10.
[[nodiscard]] int32_t RegisterConverter(int32_t slot, int32_t sourceKind, ConvertRoutine convert,
                                        ConverterHook before, ConverterHook after);

// The surface's entry for pictures of sourceKind: its slotOverride, else the cell of its
// variant and kind. A sourceKind of -1 (the decoder cannot name it) gets a converter that does
// nothing. No converter: an entry whose convert is null.
[[nodiscard]] ConverterEntry FindConverter(const OutputSurface& surface, int32_t sourceKind);

// Installs FindConverter's choice in the surface; false (and nothing installed) when there is
// no converter. The decode call makes this choice before every frame.
[[nodiscard]] bool ChooseSurfaceConverter(OutputSurface& surface, int32_t sourceKind);

// True for the processor classes that get the MMX members (1, 3, 5, 6, 7, 11, 12).
[[nodiscard]] bool UsesMmxConverters(int processorClass);

// Load time, after the registry was emptied: registers for the decoder's planar pictures
// (source kind 9) the members that go with the processor class.
void RegisterOutputConverters(int processorClass);

}  // namespace kz9
