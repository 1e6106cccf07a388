/*
 * Turns processor identification readings into a class and a SIMD level, and measures the clock
 * speed. IdentifyProcessor gathers the readings and ClassifyProcessor interprets them without
 * touching the hardware, so the rules also work on recorded values. SelectProcessor pairs the
 * class with the level, each possibly lowered by an override. The speed is separate:
 * MeasureProcessorSpeed returns its result without storing it, and a caller passes it to
 * SetProcessorSpeed for GetProcessorSpeed to report.
 */
#include "dsp/processor.h"

#include <cstdlib>
#include <cstring>

namespace kz9 {

namespace {

// Written during library start-up only.
uint32_t g_processorSpeed = 0;

constexpr uint32_t kSseBit = 1u << 25;
constexpr uint32_t kSse2Bit = 1u << 26;

bool VendorIs(const platform::CpuidRegisters& leaf0, const char (&vendor)[13]) noexcept {
    // The vendor text is spread over ebx, edx, ecx in that order; the literal's terminating null
    // is not compared.
    char text[12];
    std::memcpy(text + 0, &leaf0.ebx, 4);
    std::memcpy(text + 4, &leaf0.edx, 4);
    std::memcpy(text + 8, &leaf0.ecx, 4);
    return std::memcmp(text, vendor, 12) == 0;
}

uint32_t FamilyModelByte(const platform::CpuidRegisters& leaf1) noexcept {
    // Drops the four stepping bits and keeps family and model as two hex digits: eax 0x543 gives
    // 0x54. Extended family and model bits are ignored.
    return (leaf1.eax >> 4) & 0xFFu;
}

ProcessorClass ClassifyFirstReading(const ProcessorIdentification& id) noexcept {
    // leaf0.eax is the highest basic leaf, so below 1 there is no leaf 1 to judge by.
    if (!id.hasIdentification || id.leaf0.eax < 1) return kProcessorClassPlain;
    const uint32_t familyModel = FamilyModelByte(id.leaf1);
    if (VendorIs(id.leaf0, "GenuineIntel")) {
        // Tested before the model numbers, which therefore decide only for Intel processors
        // without SSE.
        if (id.leaf1.edx & kSseBit) return kProcessorClassSse;
        if (familyModel >= 0x63) return 3;
        if (familyModel == 0x61) return 2;
        if (familyModel == 0x54) return 1;
        return kProcessorClassPlain;
    }
    if (VendorIs(id.leaf0, "AuthenticAMD")) {
        // The higher bound must come first, leaving just 0x56 and 0x57 for class 7. The SSE bit is
        // not consulted here, so this vendor never gets class 11 or 12.
        if (familyModel >= 0x58) return 6;
        if (familyModel >= 0x56) return 7;
        return kProcessorClassPlain;
    }
    if (VendorIs(id.leaf0, "CyrixInstead")) return familyModel == 0x60 ? 5 : kProcessorClassPlain;
    return kProcessorClassPlain;
}

bool FeaturesWithin(const ProcessorFeatures& a, const ProcessorFeatures& b) noexcept {
    return (!a.mmx || b.mmx) && (!a.sse || b.sse) && (!a.sse2 || b.sse2);
}

}  // namespace

ProcessorClass ClassifyProcessor(const ProcessorIdentification& id) noexcept {
    const ProcessorClass first = ClassifyFirstReading(id);
    if (first != kProcessorClassSse) return first;
    if (!VendorIs(id.leaf0Again, "GenuineIntel")) return first;
    // Class 12 needs the repeated vendor, the SSE2 bit and a successful execution check; failing
    // one leaves class 11.
    if (!(id.leaf1Again.edx & kSse2Bit)) return first;
    return id.sse2Executes ? kProcessorClassSse2 : first;
}

ProcessorIdentification IdentifyProcessor() noexcept {
    ProcessorIdentification id;
    id.hasIdentification = platform::HasIdentificationInstruction();
    if (!id.hasIdentification) return id;
    id.leaf0 = platform::Identify(0);
    if (id.leaf0.eax >= 1) id.leaf1 = platform::Identify(1);
    // These nested conditions mirror ClassifyProcessor, so change both together; otherwise it
    // could judge by readings that were never taken.
    if (ClassifyFirstReading(id) == kProcessorClassSse) {
        id.leaf0Again = platform::Identify(0);
        if (VendorIs(id.leaf0Again, "GenuineIntel")) {
            id.leaf1Again = platform::Identify(1);
            if (id.leaf1Again.edx & kSse2Bit) id.sse2Executes = platform::OperatingSystemRunsSse2();
        }
    }
    return id;
}

ProcessorFeatures FeaturesOfClass(ProcessorClass processorClass) noexcept {
    switch (processorClass) {
        case 1:
        case 3:
        case 6:
        case 7:
            return {true, false, false};
        case kProcessorClassSse:
            return {true, true, false};
        case kProcessorClassSse2:
            return {true, true, true};
        // Classes 2 and 5, like plain, have no extension that the routines select by.
        default:
            return {};
    }
}

ProcessorClass LowerProcessorClass(ProcessorClass detected, const char* wanted) noexcept {
    if (wanted == nullptr) return detected;
    char* end = nullptr;
    // Overflowing text saturates to the limits of long and so fails the range check below, as do
    // empty text and trailing characters such as "7x".
    const long value = std::strtol(wanted, &end, 10);
    // A class whose features the processor lacks would run instructions it cannot execute.
    if (end == wanted || *end != '\0' || value < 0 || value > kProcessorClassSse2) return detected;
    const auto lowered = static_cast<ProcessorClass>(value);
    // Compares features, not numbers, because class numbers do not rise with capability: with
    // class 2 detected, "1" is refused since it needs MMX.
    return FeaturesWithin(FeaturesOfClass(lowered), FeaturesOfClass(detected)) ? lowered : detected;
}

SimdLevel ResolveSimdLevel(const platform::InstructionSets& sets, const char* wanted) noexcept {
    SimdLevel level = SimdLevel::kPlain;
    if (sets.sse2) level = SimdLevel::kSse2;
    // Each step also requires the sets below it, because a level promises all lower ones: AVX2
    // without SSE4.1 stops at SSSE3 or lower.
    if (sets.sse2 && sets.ssse3) level = SimdLevel::kSsse3;
    if (sets.sse2 && sets.ssse3 && sets.sse41) level = SimdLevel::kSse41;
    if (sets.sse2 && sets.ssse3 && sets.sse41 && sets.avx2) level = SimdLevel::kAvx2;
#if defined(_WIN32)
    // The Windows compilers do not realign the stack for spilled 256-bit registers.
    if (level > SimdLevel::kSse41) level = SimdLevel::kSse41;
#endif
    if (wanted == nullptr) return level;
    // A request can only lower the level: a wider one would run instructions the processor
    // does not have.
    for (int named = 0; named <= static_cast<int>(kWidestSimdLevel); ++named) {
        const auto candidate = static_cast<SimdLevel>(named);
        // The match is exact and case-sensitive; an unknown name falls through to the detected
        // level.
        if (std::strcmp(wanted, SimdLevelName(candidate)) == 0)
            return candidate < level ? candidate : level;
    }
    return level;
}

ProcessorSelection SelectProcessor(const ProcessorIdentification& id,
                                   const platform::InstructionSets& sets, const char* classOverride,
                                   const char* simdOverride) noexcept {
    return {LowerProcessorClass(ClassifyProcessor(id), classOverride),
            ResolveSimdLevel(sets, simdOverride)};
}

ProcessorSelection DetectMachineSelection() noexcept {
    return SelectProcessor(IdentifyProcessor(), platform::DetectInstructionSets(), nullptr,
                           nullptr);
}

ProcessorSelection DetectProcessorSelection() noexcept {
    // An unset variable yields null, which both resolvers take as no override.
    return SelectProcessor(IdentifyProcessor(), platform::DetectInstructionSets(),
                           std::getenv("KZ9_PROCESSOR_CLASS"), std::getenv("KZ9_SIMD"));
}

const char* SimdLevelName(SimdLevel level) noexcept {
    // ResolveSimdLevel matches requests against these strings, so renaming one changes the
    // accepted override.
    switch (level) {
        case SimdLevel::kPlain:
            return "plain";
        case SimdLevel::kSse2:
            return "sse2";
        case SimdLevel::kSsse3:
            return "ssse3";
        case SimdLevel::kSse41:
            return "sse41";
        case SimdLevel::kAvx2:
            return "avx2";
    }
    return "?";
}

uint32_t RoundProcessorSpeed(uint32_t m) noexcept {
    // Working in thirds keeps the 200/3 grid in integers: 450 gives 1450 / 200 = 7, then 1400 / 3
    // = 466. The 50 grid gives 450 exactly and wins; a tie goes to the 200/3 grid.
    const uint32_t a = 200u * ((3u * m + 100u) / 200u) / 3u;
    const uint32_t b = (m + 25u) / 50u * 50u;
    const uint32_t distanceA = a > m ? a - m : m - a;
    const uint32_t distanceB = b > m ? b - m : m - b;
    if (distanceB < distanceA) return b;
    // 2000 / 3 truncates to 666, while 667 is the nearer whole number.
    return a == 666u ? 667u : a;
}

uint32_t MeasureProcessorSpeed() noexcept {
    uint64_t frequency = 0;
    uint32_t m = 0;
    if (platform::ReadPerformanceFrequency(frequency)) {
        const uint32_t ticksStart = static_cast<uint32_t>(platform::ReadPerformanceCounter());
        const uint32_t cyclesStart = ReadCycleCounter();
        const uint32_t msStart = platform::ReadMillisecondTime();
        // Spins for about 5 ms; the exact length does not matter because the performance counter
        // measures it.
        while (platform::ReadMillisecondTime() - msStart < 5u) {
        }
        // Read in the same order as at the start, so both intervals cover nearly the same time.
        const uint32_t ticksEnd = static_cast<uint32_t>(platform::ReadPerformanceCounter());
        const uint32_t cyclesEnd = ReadCycleCounter();
        // Unsigned subtraction stays right across one wrap of the low 32 bits.
        const uint32_t ticks = ticksEnd - ticksStart;
        const uint32_t cycles = cyclesEnd - cyclesStart;
        // A counter that did not move cannot give a speed; report it as unknown.
        if (ticks != 0) {
            // Doubles hold a product that would overflow 32 bits: 15,000,000 cycles over 50,000
            // ticks at 10,000,000 ticks per second give 3000.
            const double mhz = static_cast<double>(cycles) *
                               static_cast<double>(static_cast<uint32_t>(frequency)) /
                               static_cast<double>(ticks) * 1e-6;
            // Converting a double beyond the 32-bit range would be undefined, hence the clamp.
            m = mhz >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(mhz);
        }
    }
    return RoundProcessorSpeed(m);
}

uint32_t GetProcessorSpeed() noexcept {
    return g_processorSpeed;
}

void SetProcessorSpeed(uint32_t mhz) noexcept {
    g_processorSpeed = mhz;
}

}  // namespace kz9
