#include "sys/cpu.h"

#include <chrono>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <mmsystem.h>
#endif

#if defined(__i386__) || defined(__x86_64__) || defined(_M_IX86) || defined(_M_X64)
#define KZ9_HAVE_X86_INSTRUCTIONS 1
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace kz9::platform {

namespace {

uint64_t MonotonicNanoseconds() noexcept {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace

bool HasIdentificationInstruction() noexcept {
#if defined(__x86_64__) || defined(_M_X64)
    return true;
#elif defined(KZ9_HAVE_X86_INSTRUCTIONS)
    // Processors before the identification instruction keep bit 21 of EFLAGS fixed.
    uint32_t before = 0;
    uint32_t after = 0;
    __asm__ volatile(
        "pushfl\n\t"
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl $0x200000, %1\n\t"
        "pushl %1\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %1\n\t"
        "popfl\n\t"
        : "=&r"(before), "=&r"(after)
        :
        : "cc");
    return ((before ^ after) & 0x200000u) != 0;
#else
    return false;
#endif
}

CpuidRegisters Identify(uint32_t leaf) noexcept {
    CpuidRegisters r;
#if defined(KZ9_HAVE_X86_INSTRUCTIONS)
    if (HasIdentificationInstruction()) __cpuid(leaf, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
#endif
    return r;
}

bool OperatingSystemRunsSse2() noexcept {
#if defined(_WIN32)
    // The system reports the feature only when it also saves the 128-bit state on task
    // switches, which is exactly when the instruction does not fault.
    return IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE) != 0;
#elif defined(KZ9_HAVE_X86_INSTRUCTIONS)
    // Unix kernels enable the 128-bit state on every processor that reports it.
    return (Identify(1).edx & (1u << 26)) != 0;
#else
    return false;
#endif
}

InstructionSets DetectInstructionSets() noexcept {
    InstructionSets sets;
#if defined(KZ9_HAVE_X86_INSTRUCTIONS)
    if (!HasIdentificationInstruction()) return sets;
    const uint32_t highestLeaf = Identify(0).eax;
    if (highestLeaf < 1) return sets;
    const CpuidRegisters leaf1 = Identify(1);
    sets.sse2 = OperatingSystemRunsSse2();
    sets.ssse3 = sets.sse2 && (leaf1.ecx & (1u << 9)) != 0;
    sets.sse41 = sets.ssse3 && (leaf1.ecx & (1u << 19)) != 0;
    // 256-bit registers need AVX and an operating system that saves them (OSXSAVE, then the
    // SSE and AVX state bits of the extended control register).
    const bool osxsave = (leaf1.ecx & (1u << 27)) != 0;
    const bool avx = (leaf1.ecx & (1u << 28)) != 0;
    if (sets.sse41 && osxsave && avx && highestLeaf >= 7) {
        uint32_t xcr0 = 0;
        uint32_t xcr0High = 0;
        __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
        (void)xcr0High;
        uint32_t a = 0, b = 0, c = 0, d = 0;
        __cpuid_count(7, 0, a, b, c, d);
        (void)a, (void)c, (void)d;
        sets.avx2 = (xcr0 & 6u) == 6u && (b & (1u << 5)) != 0;
    }
#endif
    return sets;
}

uint64_t ReadCpuTimestamp() noexcept {
#if defined(KZ9_HAVE_X86_INSTRUCTIONS) && (defined(__x86_64__) || defined(__SSE2__))
    // Earlier instructions must finish before the read, so that they count in the interval
    // it closes; the load fence orders that without the full serialisation of the
    // identification instruction, which a virtual machine may trap.
    _mm_lfence();
    return __rdtsc();
#elif defined(KZ9_HAVE_X86_INSTRUCTIONS)
    if (HasIdentificationInstruction()) {
        // Without the load fence (before the second-generation vector extensions) only the
        // identification instruction serialises.
        uint32_t a, b, c, d;
        __cpuid(0, a, b, c, d);
        (void)a, (void)b, (void)c, (void)d;
        return __rdtsc();
    }
#endif
    return MonotonicNanoseconds();
}

void EmptyMultimediaState() noexcept {
#if defined(KZ9_HAVE_X86_INSTRUCTIONS)
    __asm__ volatile("emms" ::: "memory");
#endif
}

bool ReadPerformanceFrequency(uint64_t& ticksPerSecond) noexcept {
#if defined(_WIN32)
    LARGE_INTEGER f;
    if (!QueryPerformanceFrequency(&f) || f.QuadPart <= 0) return false;
    ticksPerSecond = static_cast<uint64_t>(f.QuadPart);
    return true;
#else
    ticksPerSecond = 1000000000u;
    return true;
#endif
}

uint64_t ReadPerformanceCounter() noexcept {
#if defined(_WIN32)
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<uint64_t>(c.QuadPart);
#else
    return MonotonicNanoseconds();
#endif
}

uint32_t ReadMillisecondTime() noexcept {
#if defined(_WIN32)
    return timeGetTime();
#else
    return static_cast<uint32_t>(MonotonicNanoseconds() / 1000000u);
#endif
}

}  // namespace kz9::platform
