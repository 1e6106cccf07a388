#pragma once

// Processor facilities: the identification instruction, the cycle counter, the multimedia
// state, and the counters the speed measurement compares it with. Every function has a
// portable form so the code builds and runs where the x86 instructions do not exist.

#include <cstdint>

namespace kz9::platform {

struct CpuidRegisters {
    uint32_t eax = 0;
    uint32_t ebx = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
};

// Whether the ID flag of the flags register can be toggled (always on x86_64, never off x86).
[[nodiscard]] bool HasIdentificationInstruction() noexcept;

// Leaf `leaf` of the identification instruction; all zero where it does not exist.
[[nodiscard]] CpuidRegisters Identify(uint32_t leaf) noexcept;

// The instruction sets beyond the base ones that the processor reports and the operating
// system saves the registers of; what the faster tiers of the routine families are built from.
struct InstructionSets {
    bool sse2 = false;
    bool ssse3 = false;
    bool sse41 = false;
    bool avx2 = false;
};

[[nodiscard]] InstructionSets DetectInstructionSets() noexcept;

// Whether the operating system runs 128-bit integer instructions on this processor, the
// condition under which an SSE2 instruction executes without a fault.
[[nodiscard]] bool OperatingSystemRunsSse2() noexcept;

// The time-stamp counter, read once every earlier instruction has finished (a load fence,
// or the identification instruction on processors without one); elsewhere a monotonic
// nanosecond count.
[[nodiscard]] uint64_t ReadCpuTimestamp() noexcept;

// Leaves the multimedia register state so floating point works again (no-op off x86).
void EmptyMultimediaState() noexcept;

// The high-resolution counter and its ticks per second; false when there is none.
[[nodiscard]] bool ReadPerformanceFrequency(uint64_t& ticksPerSecond) noexcept;
[[nodiscard]] uint64_t ReadPerformanceCounter() noexcept;

// Milliseconds of system time, wrapping at 32 bits.
[[nodiscard]] uint32_t ReadMillisecondTime() noexcept;

}  // namespace kz9::platform
