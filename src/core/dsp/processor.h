#pragma once

// Processor classification, the feature flags and instruction sets every routine family selects
// its tier by, the processor speed and the cycle counter. Nothing here keeps a selection: each
// context fills its routine tables from one (the driver once, at start-up).

#include <cstdint>

#include "dsp/simd_level.h"
#include "sys/cpu.h"

namespace kz9 {

// 0..12 from the identification instruction; 4, 8, 9 and 10 are never produced.
using ProcessorClass = int;

inline constexpr ProcessorClass kProcessorClassPlain = 0;
// The classes with the 64-bit-register members and no integer extensions, 6 among them.
inline constexpr ProcessorClass kProcessorClassMmx = 6;
inline constexpr ProcessorClass kProcessorClassSse = 11;
inline constexpr ProcessorClass kProcessorClassSse2 = 12;

struct ProcessorFeatures {
    bool mmx = false;
    bool sse = false;
    bool sse2 = false;
};

// What the identification instruction reported, as the classifier consumes it; the second
// readings are those taken to confirm class 12.
struct ProcessorIdentification {
    bool hasIdentification = false;
    platform::CpuidRegisters leaf0;
    platform::CpuidRegisters leaf1;
    platform::CpuidRegisters leaf0Again;
    platform::CpuidRegisters leaf1Again;
    bool sse2Executes = false;
};

// Reads the processor (the second readings only when the first ones give class 11).
[[nodiscard]] ProcessorIdentification IdentifyProcessor() noexcept;

// The classification rules, on recorded readings.
[[nodiscard]] ProcessorClass ClassifyProcessor(const ProcessorIdentification& id) noexcept;

[[nodiscard]] ProcessorFeatures FeaturesOfClass(ProcessorClass processorClass) noexcept;

// What the routine families choose their tiers by: the class (its features decide the tier of
// the feature-based families, the class itself the members of the conversion families) and the
// widest instruction set the tiers above plain may be realised with. Every tier computes what
// the plain forms compute except where the class picks other members, so the level only ever
// changes speed while the class can change the output.
struct ProcessorSelection {
    ProcessorClass processorClass = kProcessorClassPlain;
    SimdLevel simdLevel = SimdLevel::kPlain;
};

// The widest instruction set the processor and the operating system run, lowered to the one
// named by `wanted` ("plain", "sse2", "ssse3", "sse41", "avx2") when that is lower.
[[nodiscard]] SimdLevel ResolveSimdLevel(const platform::InstructionSets& sets,
                                         const char* wanted) noexcept;

// `detected`, or the class written in `wanted` (decimal 0..12) when its features are within
// the detected class's: an override can only lower the tiers.
[[nodiscard]] ProcessorClass LowerProcessorClass(ProcessorClass detected,
                                                 const char* wanted) noexcept;

// The selection for recorded readings and the two overrides (either may be null).
[[nodiscard]] ProcessorSelection SelectProcessor(const ProcessorIdentification& id,
                                                 const platform::InstructionSets& sets,
                                                 const char* classOverride,
                                                 const char* simdOverride) noexcept;

// What this processor runs at most, whatever the environment says: tests and benchmarks go
// through every selection below it in one process.
[[nodiscard]] ProcessorSelection DetectMachineSelection() noexcept;

// The selection of this process: the processor, lowered by KZ9_PROCESSOR_CLASS (a class) and
// KZ9_SIMD (an instruction-set name) from the environment. Both are kept because they are
// independent: forcing a class changes which members run, forcing a level only how they run.
// The driver calls this once, at start-up.
[[nodiscard]] ProcessorSelection DetectProcessorSelection() noexcept;

// "plain", "sse2", "ssse3", "sse41" or "avx2".
[[nodiscard]] const char* SimdLevelName(SimdLevel level) noexcept;

// Low 32 bits of the time-stamp counter, read after every earlier instruction has finished.
[[nodiscard]] inline uint32_t ReadCycleCounter() noexcept {
    return static_cast<uint32_t>(platform::ReadCpuTimestamp());
}

// Snaps a measured MHz value to the nearest multiple of 200/3 or of 50.
[[nodiscard]] uint32_t RoundProcessorSpeed(uint32_t measuredMhz) noexcept;

// Cycles per microsecond, rounded; 0 without a performance counter.
[[nodiscard]] uint32_t MeasureProcessorSpeed() noexcept;

// The last start-up measurement; readers dividing by it must treat 0 as unknown.
[[nodiscard]] uint32_t GetProcessorSpeed() noexcept;
void SetProcessorSpeed(uint32_t mhz) noexcept;

}  // namespace kz9
