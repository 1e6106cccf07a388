#pragma once

// Shared scaffolding of the comparison harnesses that run every faster form of a routine
// against its plain form: the variants this machine can run, and the canary that guards the
// bytes around every destination.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "dsp/common_routines.h"
#include "sys/cpu.h"

namespace kz9test {

inline constexpr uint8_t kCanary = 0x88;

template <typename Fn>
struct Variant {
    const char* name;
    kz9::SimdLevel level;
    Fn fn;
};

// The widest instruction set the processor and the system offer, whatever the tier rules or
// an override would choose: the harness checks every form that can run here.
inline kz9::SimdLevel MachineLevel() {
    return kz9::ResolveSimdLevel(kz9::platform::DetectInstructionSets(), nullptr);
}

template <typename Fn>
std::vector<Variant<Fn>> Runnable(std::initializer_list<Variant<Fn>> all) {
    std::vector<Variant<Fn>> runnable;
    for (const Variant<Fn>& v : all)
        if (v.level <= MachineLevel()) runnable.push_back(v);
    return runnable;
}

}  // namespace kz9test

// The faster forms are declared on x86 only.
#if defined(KZ9_X86)
#define KZ9_VARIANT(name, tier, level) \
    { #name "_" #tier, ::kz9::SimdLevel::level, name##_##tier }
#define KZ9_VARIANTS(Fn, ...) ::kz9test::Runnable<Fn>({__VA_ARGS__})
#else
#define KZ9_VARIANTS(Fn, ...) std::vector<::kz9test::Variant<Fn>>()
#endif
