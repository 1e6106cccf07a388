#pragma once

// Processor classification, the feature flags every routine family selects its tier by, the
// processor speed, and the cycle-counter and clear-state operations.

#include <cstdint>

#include "sys/cpu.h"

namespace kz9 {

// 0..12 from the identification instruction; 4, 8, 9 and 10 are never produced.
using ProcessorClass = int;

inline constexpr ProcessorClass kProcessorClassPlain = 0;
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

// The class and features fixed at start-up (see SetDetectedProcessorClass).
[[nodiscard]] ProcessorClass GetProcessorClass() noexcept;
[[nodiscard]] ProcessorFeatures GetProcessorFeatures() noexcept;

// Start-up only: detects the class once, or applies an override (KZ9_PROCESSOR_CLASS in the
// environment, read once, lets tests and benchmarks run every tier on one machine).
void SetDetectedProcessorClass(ProcessorClass processorClass) noexcept;
[[nodiscard]] ProcessorClass DetectProcessorClass() noexcept;

// Low 32 bits of the serialised time-stamp counter.
[[nodiscard]] inline uint32_t ReadCycleCounter() noexcept {
    return static_cast<uint32_t>(platform::ReadCpuTimestamp());
}

// Called after multimedia-register code and before floating point. The plain tier has nothing
// to leave; the instruction is harmless there, so it runs whenever any tier above plain is in
// use.
void ClearProcessorState() noexcept;

// Snaps a measured MHz value to the nearest multiple of 200/3 or of 50.
[[nodiscard]] uint32_t RoundProcessorSpeed(uint32_t measuredMhz) noexcept;

// Cycles per microsecond, rounded; 0 without a performance counter.
[[nodiscard]] uint32_t MeasureProcessorSpeed() noexcept;

// The last start-up measurement; readers dividing by it must treat 0 as unknown.
[[nodiscard]] uint32_t GetProcessorSpeed() noexcept;
void SetProcessorSpeed(uint32_t mhz) noexcept;

}  // namespace kz9
