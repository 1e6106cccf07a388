#pragma once

// Shared scaffolding of the comparison harnesses that run every faster form of a routine
// against its plain form: the variants this machine can run, the canary that guards the bytes
// around every destination, the slots of a routine table read generically, and the processor
// selections a test can go through in one process.

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "dsp/common_routines.h"
#include "dsp/processor.h"
#include "dsp/simd_level.h"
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
    return kz9::DetectMachineSelection().simdLevel;
}

// The plain table of the common family: the contract the tests of its slots state.
inline const kz9::CommonRoutines& PlainCommonRoutines() {
    static const kz9::CommonRoutines routines = [] {
        kz9::CommonRoutines r{};
        kz9::InitCommonRoutines(r, kz9::ProcessorFeatures{}, kz9::SimdLevel::kPlain);
        return r;
    }();
    return routines;
}

template <typename Fn>
std::vector<Variant<Fn>> Runnable(std::initializer_list<Variant<Fn>> all) {
    std::vector<Variant<Fn>> runnable;
    for (const Variant<Fn>& v : all)
        if (v.level <= MachineLevel()) runnable.push_back(v);
    return runnable;
}

// Every member of a routine table is a routine pointer, so the table reads as an array of
// them: a slot added to a table is covered by whatever compares tables this way, without any
// list in the tests changing.
using RoutineSlot = void (*)();

template <typename Table>
std::vector<RoutineSlot> RoutineSlots(const Table& table) {
    static_assert(std::is_trivially_copyable_v<Table> && std::is_standard_layout_v<Table>);
    static_assert(sizeof(Table) % sizeof(RoutineSlot) == 0, "a table holds routine pointers only");
    std::array<RoutineSlot, sizeof(Table) / sizeof(RoutineSlot)> slots;
    std::memcpy(slots.data(), &table, sizeof(Table));
    return {slots.begin(), slots.end()};
}

template <typename Fn>
RoutineSlot AsSlot(Fn fn) {
    return reinterpret_cast<RoutineSlot>(fn);
}

// A faster form the harness proves equal to the plain form `plain`, and the instruction set it
// needs.
struct ProvenForm {
    RoutineSlot plain;
    RoutineSlot form;
    kz9::SimdLevel level;
    std::string name;
};

template <typename Fn>
void AddProven(std::vector<ProvenForm>& proven, Fn plain,
               const std::vector<Variant<Fn>>& variants) {
    for (const Variant<Fn>& v : variants)
        proven.push_back({AsSlot(plain), AsSlot(v.fn), v.level, v.name});
}

// What a slot whose plain form is `plain` holds at `level` once the features allow a tier above
// plain: the widest proven form the level runs, else the plain form. Every tier above plain is
// realised the same way, so this is the rule for the MMX tier and the third tier alike.
inline RoutineSlot ExpectedForm(const std::vector<ProvenForm>& proven, RoutineSlot plain,
                                kz9::SimdLevel level) {
    RoutineSlot chosen = plain;
    kz9::SimdLevel chosenLevel = kz9::SimdLevel::kPlain;
    for (const ProvenForm& p : proven) {
        if (p.plain != plain || p.level > level || p.level < chosenLevel) continue;
        chosen = p.form;
        chosenLevel = p.level;
    }
    return chosen;
}

inline std::string NameOfForm(const std::vector<ProvenForm>& proven, RoutineSlot form) {
    if (form == nullptr) return "nothing";
    for (const ProvenForm& p : proven)
        if (p.form == form) return p.name;
    return "a plain or unproven form";
}

// The tier rules of one family, on every slot its init fills, for every processor class and
// every instruction set this machine runs: without the features of a tier above plain each
// slot keeps its plain form; with them each holds ExpectedForm. A form the init installs that
// the harness does not prove, a slot a level forgets, a form installed below the level it
// needs and two slots swapped all show as a slot holding something else. Returns one line per
// slot that breaks the rules.
template <typename Table, typename Init>
std::vector<std::string> TierRuleViolations(Init init, const std::vector<ProvenForm>& proven) {
    std::vector<std::string> violations;
    Table plainTable{};
    init(plainTable, kz9::ProcessorFeatures{}, kz9::SimdLevel::kPlain);
    const std::vector<RoutineSlot> plain = RoutineSlots(plainTable);
    for (size_t i = 0; i < plain.size(); ++i)
        if (plain[i] == nullptr)
            violations.push_back("plain: slot " + std::to_string(i) + " empty");
    for (int processorClass = 0; processorClass <= kz9::kProcessorClassSse2; ++processorClass) {
        const kz9::ProcessorFeatures features = kz9::FeaturesOfClass(processorClass);
        for (int l = 0; l <= static_cast<int>(MachineLevel()); ++l) {
            const auto level = static_cast<kz9::SimdLevel>(l);
            Table table{};
            init(table, features, level);
            const std::vector<RoutineSlot> slots = RoutineSlots(table);
            for (size_t i = 0; i < slots.size(); ++i) {
                const RoutineSlot expected =
                    features.mmx ? ExpectedForm(proven, plain[i], level) : plain[i];
                if (slots[i] == expected) continue;
                violations.push_back("class " + std::to_string(processorClass) + ", " +
                                     kz9::SimdLevelName(level) + ": slot " + std::to_string(i) +
                                     " holds " + NameOfForm(proven, slots[i]) + ", not " +
                                     NameOfForm(proven, expected));
            }
        }
    }
    return violations;
}

// Distinct processor selections this machine runs, the plain one first: the plain class, then
// the detected class at every instruction set up to the widest (when its features allow a tier
// above plain). Each fills routine sets the tests compare with the plain one.
struct NamedSelection {
    std::string name;
    kz9::ProcessorSelection selection;
};

inline std::vector<NamedSelection> RunnableSelections() {
    const kz9::ProcessorSelection machine = kz9::DetectMachineSelection();
    std::vector<NamedSelection> selections = {{"class 0", {}}};
    if (!kz9::FeaturesOfClass(machine.processorClass).mmx) return selections;
    for (int level = 0; level <= static_cast<int>(machine.simdLevel); ++level) {
        const auto simd = static_cast<kz9::SimdLevel>(level);
        selections.push_back(
            {"class " + std::to_string(machine.processorClass) + " " + kz9::SimdLevelName(simd),
             {machine.processorClass, simd}});
    }
    return selections;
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
