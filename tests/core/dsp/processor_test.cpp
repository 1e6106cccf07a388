/*
 * Checks the path from raw CPUID readings to a processor class, from the class to feature flags,
 * and from the environment overrides to the final selection, then the speed measurement and the
 * start-up sequence. Table tests feed hand-built readings made by VendorLeaf and FeatureLeaf, so
 * their results do not depend on the machine. Tests that read the real processor check ranges,
 * agreement between two detections, or a class that must follow from the vendor. The start-up test
 * collects hook calls in file-level globals and compares them with one expected list.
 */
#include "dsp/processor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/startup.h"
#include "support/checkasm.h"

namespace kz9 {
namespace {

// Bits 25 and 26 of EDX in CPUID leaf 1 report SSE and SSE2.
constexpr uint32_t kSse = 1u << 25;
constexpr uint32_t kSse2 = 1u << 26;

// CPUID returns the vendor text in the order EBX, EDX, ECX, so "GenuineIntel" is split into
// "Genu", "ineI" and "ntel". The copies read exactly 12 bytes, so the vendor must have at least 12
// characters.
platform::CpuidRegisters VendorLeaf(const char* vendor, uint32_t highestLeaf) {
    platform::CpuidRegisters r;
    r.eax = highestLeaf;
    std::memcpy(&r.ebx, vendor + 0, 4);
    std::memcpy(&r.edx, vendor + 4, 4);
    std::memcpy(&r.ecx, vendor + 8, 4);
    return r;
}

// The low four bits of EAX are the stepping, so the family and model move up by four: 0x6F becomes
// 0x6F3.
platform::CpuidRegisters FeatureLeaf(uint32_t familyModel, uint32_t edx) {
    platform::CpuidRegisters r;
    r.eax = (familyModel << 4) | 0x3u;  // stepping bits must not matter
    r.edx = edx;
    return r;
}

// One set of readings and the class it must give. An empty vendorAgain leaves the second vendor
// leaf at its default, while edxAgain is used in each row.
struct ClassCase {
    const char* name;
    bool hasIdentification;
    const char* vendor;
    uint32_t highestLeaf;
    uint32_t familyModel;
    uint32_t edx;
    const char* vendorAgain;  // second reading (class 12 confirmation)
    uint32_t edxAgain;
    bool sse2Executes;
    ProcessorClass expected;
};

TEST(ProcessorClassTest, ClassifiesRecordedReadings) {
    // Class 12 needs three confirmations: the same vendor on the second reading, SSE2 in the
    // second flags, and an SSE2 instruction that executes. The three rows after "intel sse2
    // confirmed" break one each and drop to 11. The AMD row with SSE shows that a matching second
    // reading cannot raise another vendor's class.
    const ClassCase cases[] = {
        {"no identification instruction", false, "GenuineIntel", 1, 0x6F, kSse | kSse2,
         "GenuineIntel", kSse | kSse2, true, 0},
        {"highest leaf 0", true, "GenuineIntel", 0, 0x63, 0, "", 0, false, 0},
        {"intel 0x54", true, "GenuineIntel", 1, 0x54, 0, "", 0, false, 1},
        {"intel 0x61", true, "GenuineIntel", 1, 0x61, 0, "", 0, false, 2},
        {"intel 0x62 without sse", true, "GenuineIntel", 1, 0x62, 0, "", 0, false, 0},
        {"intel 0x63", true, "GenuineIntel", 1, 0x63, 0, "", 0, false, 3},
        {"intel 0xF2 without sse", true, "GenuineIntel", 1, 0xF2, 0, "", 0, false, 3},
        {"intel 0x53", true, "GenuineIntel", 1, 0x53, 0, "", 0, false, 0},
        {"intel sse whatever the model", true, "GenuineIntel", 1, 0x20, kSse, "", 0, false, 11},
        {"intel sse2 confirmed", true, "GenuineIntel", 2, 0x6F, kSse | kSse2, "GenuineIntel",
         kSse | kSse2, true, 12},
        {"second vendor reading differs", true, "GenuineIntel", 2, 0x6F, kSse | kSse2,
         "GenuineIntem", kSse | kSse2, true, 11},
        {"second reading lacks sse2", true, "GenuineIntel", 2, 0x6F, kSse | kSse2, "GenuineIntel",
         kSse, true, 11},
        {"sse2 instruction faults", true, "GenuineIntel", 2, 0x6F, kSse | kSse2, "GenuineIntel",
         kSse | kSse2, false, 11},
        {"amd 0x68 with sse", true, "AuthenticAMD", 1, 0x68, kSse | kSse2, "GenuineIntel",
         kSse | kSse2, true, 6},
        {"amd 0x58", true, "AuthenticAMD", 1, 0x58, 0, "", 0, false, 6},
        {"amd 0x57", true, "AuthenticAMD", 1, 0x57, 0, "", 0, false, 7},
        {"amd 0x56", true, "AuthenticAMD", 1, 0x56, 0, "", 0, false, 7},
        {"amd 0x55", true, "AuthenticAMD", 1, 0x55, 0, "", 0, false, 0},
        {"amd highest leaf 0", true, "AuthenticAMD", 0, 0x68, 0, "", 0, false, 0},
        {"cyrix 0x60", true, "CyrixInstead", 1, 0x60, 0, "", 0, false, 5},
        {"cyrix 0x61", true, "CyrixInstead", 1, 0x61, 0, "", 0, false, 0},
        {"unlisted vendor", true, "SomeVendorXY", 1, 0x6F, kSse | kSse2, "SomeVendorXY",
         kSse | kSse2, true, 0},
    };
    for (const ClassCase& c : cases) {
        ProcessorIdentification id;
        id.hasIdentification = c.hasIdentification;
        id.leaf0 = VendorLeaf(c.vendor, c.highestLeaf);
        id.leaf1 = FeatureLeaf(c.familyModel, c.edx);
        // VendorLeaf would read past the end of an empty literal, so it is called only when the
        // row gives a second vendor.
        if (c.vendorAgain[0] != '\0') id.leaf0Again = VendorLeaf(c.vendorAgain, c.highestLeaf);
        id.leaf1Again = FeatureLeaf(c.familyModel, c.edxAgain);
        id.sse2Executes = c.sse2Executes;
        EXPECT_EQ(ClassifyProcessor(id), c.expected) << c.name;
    }
}

TEST(ProcessorClassTest, FeatureFlagsByClass) {
    struct Row {
        ProcessorClass processorClass;
        ProcessorFeatures features;
    };
    // Numbers outside the list of producible classes, such as 4, 13 and -1, must be accepted as
    // well and give no features.
    const Row rows[] = {
        {0, {}},
        {1, {true, false, false}},
        {2, {}},
        {3, {true, false, false}},
        {4, {}},
        {5, {}},
        {6, {true, false, false}},
        {7, {true, false, false}},
        {8, {}},
        {9, {}},
        {10, {}},
        {11, {true, true, false}},
        {12, {true, true, true}},
        {13, {}},
        {-1, {}},
    };
    for (const Row& r : rows) {
        const ProcessorFeatures f = FeaturesOfClass(r.processorClass);
        EXPECT_EQ(f.mmx, r.features.mmx) << r.processorClass;
        EXPECT_EQ(f.sse, r.features.sse) << r.processorClass;
        EXPECT_EQ(f.sse2, r.features.sse2) << r.processorClass;
    }
}

// The exact class depends on the machine, so only membership is checked: 4, 8, 9 and 10 must not
// come out of classification.
TEST(ProcessorClassTest, DetectionOnThisMachineGivesAProducibleClass) {
    const ProcessorClass c = ClassifyProcessor(IdentifyProcessor());
    EXPECT_TRUE(c == 0 || c == 1 || c == 2 || c == 3 || c == 5 || c == 6 || c == 7 || c == 11 ||
                c == 12)
        << c;
#if defined(__x86_64__)
    // Every 64-bit processor of the listed vendors reports SSE2, but only one vendor gets a
    // class that uses it.
    const platform::CpuidRegisters leaf0 = platform::Identify(0);
    // The thirteenth byte stays zero and ends the string. The registers are joined in the same
    // EBX, EDX, ECX order that VendorLeaf uses.
    char vendor[13] = {};
    std::memcpy(vendor + 0, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);
    if (std::string(vendor) == "GenuineIntel") {
        EXPECT_EQ(c, 12);
    }
#endif
}

TEST(ProcessorClassTest, OverrideCanOnlyLowerTheClass) {
    struct Row {
        ProcessorClass detected;
        const char* value;
        ProcessorClass expected;
    };
    // Lowering is judged by features, not by the number. Detected class 0 accepts "5", which has
    // no features either, but refuses "6", which has MMX. An unknown class, trailing characters,
    // an empty value or an unset variable leaves the detected class as it is.
    const Row rows[] = {
        {12, "0", 0},   {12, "11", 11},    {12, "5", 5},
        {12, "12", 12}, {11, "12", 11},  // sse2 is not within the detected class
        {6, "11", 6},   {6, "3", 3},       {6, "2", 2},
        {0, "6", 0},    {0, "5", 5},  // no features
        {12, "13", 12}, {12, "-1", 12},    {12, "3x", 12},
        {12, "", 12},   {12, nullptr, 12},
    };
    for (const Row& r : rows)
        EXPECT_EQ(LowerProcessorClass(r.detected, r.value), r.expected)
            << r.detected << " \"" << (r.value ? r.value : "(unset)") << '"';
}

// The two overrides act independently: one lowers the class and leaves the instruction set, the
// other the reverse.
TEST(ProcessorClassTest, SelectionAppliesEachOverrideToItsOwnPart) {
    // The second readings copy the first and the SSE2 instruction executes, so this identification
    // is a confirmed class 12 and the rows differ only through the overrides.
    ProcessorIdentification id;
    id.hasIdentification = true;
    id.leaf0 = VendorLeaf("GenuineIntel", 1);
    id.leaf1 = FeatureLeaf(0x6F, kSse | kSse2);
    id.leaf0Again = id.leaf0;
    id.leaf1Again = id.leaf1;
    id.sse2Executes = true;
    const platform::InstructionSets sets{true, true, true, true};
    // Resolved without an override, so the rows need not name the level that these instruction
    // sets lead to.
    const SimdLevel widest = ResolveSimdLevel(sets, nullptr);
    const struct {
        const char* classOverride;
        const char* simdOverride;
        ProcessorClass processorClass;
        SimdLevel level;
    } rows[] = {
        {nullptr, nullptr, 12, widest},
        {"0", nullptr, 0, widest},
        {nullptr, "plain", 12, SimdLevel::kPlain},
        {"11", "sse2", 11, SimdLevel::kSse2},
    };
    for (const auto& r : rows) {
        const ProcessorSelection s = SelectProcessor(id, sets, r.classOverride, r.simdOverride);
        EXPECT_EQ(s.processorClass, r.processorClass);
        EXPECT_EQ(s.simdLevel, r.level);
    }
}

#if !defined(_WIN32)
// The machine's selection is taken before the variables are set, to serve as the reference once
// they are gone. Both are removed before the checks, so that later detections in this process see
// no override.
TEST(ProcessorClassTest, TheProcessSelectionReadsBothVariables) {
    const ProcessorSelection machine = DetectMachineSelection();
    setenv("KZ9_PROCESSOR_CLASS", "0", 1);
    setenv("KZ9_SIMD", "plain", 1);
    const ProcessorSelection lowered = DetectProcessorSelection();
    unsetenv("KZ9_PROCESSOR_CLASS");
    unsetenv("KZ9_SIMD");
    EXPECT_EQ(lowered.processorClass, 0);
    EXPECT_EQ(lowered.simdLevel, SimdLevel::kPlain);
    const ProcessorSelection unset = DetectProcessorSelection();
    EXPECT_EQ(unset.processorClass, machine.processorClass);
    EXPECT_EQ(unset.simdLevel, machine.simdLevel);
}
#endif

// The nearest multiple of either step wins. For example, 24 is 24 from 0 and 26 from 50, so it
// gives 0, while 26 is nearer to 50.
TEST(ProcessorSpeedTest, RoundsToMultiplesOf50OrTwoHundredThirds) {
    struct Row {
        uint32_t measured;
        uint32_t expected;
    };
    const Row rows[] = {
        {1399, 1400},                        // equal distances give the 200/3 multiple
        {1010, 1000}, {660, 667},            // 666 is reported as 667
        {666, 667},   {667, 667},   {0, 0},  // no performance counter
        {733, 733},   {740, 733},            // 733 is 7 away, 750 is 10
        {745, 750},                          // 750 is 5 away, 733 is 12
        {1745, 1750}, {2995, 3000}, {24, 0}, {26, 50},
    };
    for (const Row& r : rows) EXPECT_EQ(RoundProcessorSpeed(r.measured), r.expected) << r.measured;
}

TEST(ProcessorSpeedTest, MeasuresAPlausibleSpeed) {
    const uint32_t mhz = MeasureProcessorSpeed();
#if defined(__i386__) || defined(__x86_64__)
    EXPECT_GT(mhz, 50u);
    EXPECT_LT(mhz, 20000u);
#endif
    // Rounding leaves a rounded value alone (667 stays 667), so equality shows that the
    // measurement was already rounded. It also holds for 0.
    EXPECT_EQ(RoundProcessorSpeed(mhz), mhz);
}

TEST(ProcessorSpeedTest, CycleCounterAdvances) {
    const uint32_t start = ReadCycleCounter();
    // Volatile keeps the compiler from removing the loop. The sum passes 32 bits, which is
    // harmless because unsigned arithmetic wraps.
    volatile uint32_t sink = 0;
    for (uint32_t i = 0; i < 100000; ++i) sink = sink + i;
    // Unsigned subtraction still gives the elapsed count when the 32-bit counter wraps once
    // between the two reads.
    EXPECT_NE(ReadCycleCounter() - start, 0u);
}

// The start-up sequence runs once per process; this is the only test that runs it.
std::vector<std::string> g_calls;
// Overwritten by each post-processing call, so the checks see the values of the last one.
std::array<int32_t, 64> g_thresholds{};

std::string Describe(const ProcessorSelection& s) {
    return std::to_string(s.processorClass) + " " + SimdLevelName(s.simdLevel);
}

// The sequence is called twice but the expected list holds a single pass, so the second call must
// reach no hook.
TEST(StartupSequenceTest, RunsTheStepsInOrderOnce) {
    StartupHooks hooks;
    // This hook receives only the class, while the encoder and output hooks receive the whole
    // selection; the recorded text shows which one arrived.
    hooks.initInputConversion = [](ProcessorClass c) {
        g_calls.push_back("input " + std::to_string(c));
    };
    hooks.resetConverterRegistry = [] { g_calls.push_back("converters"); };
    hooks.initEncoderModule = [](const ProcessorSelection& s) {
        g_calls.push_back("encoder " + Describe(s));
    };
    hooks.registerDecoders = [] { g_calls.push_back("decoders"); };
    hooks.registerOutputConverters = [](const ProcessorSelection& s) {
        g_calls.push_back("output " + Describe(s));
    };
    hooks.initPostProcessing = [](const std::array<int32_t, 64>& t, int tableSet) {
        g_thresholds = t;
        g_calls.push_back("post " + std::to_string(tableSet));
    };
    RunStartupSequence(hooks);
    RunStartupSequence(hooks);
    const ProcessorSelection& selection = LoadTimeProcessorSelection();
    // A fresh detection must agree with the stored selection, which requires the override
    // variables to be the same at both moments.
    const ProcessorSelection detected = DetectProcessorSelection();
    EXPECT_EQ(selection.processorClass, detected.processorClass);
    EXPECT_EQ(selection.simdLevel, detected.simdLevel);
    const std::string c = std::to_string(selection.processorClass);
    const std::string s = Describe(selection);
    // Post-processing appears twice within the one pass: before the encoder module and again after
    // the output converters. Moving or dropping either call changes this list.
    const std::vector<std::string> expected = {
        "input " + c, "converters", "post 6", "encoder " + s, "decoders", "output " + s, "post 6"};
    EXPECT_EQ(g_calls, expected);
    // The divisions are integer ones: 47 / 2 + 2 is 25, 35 / 2 + 2 is 19, and 2 / 2 + 2 is 3.
    EXPECT_EQ(g_thresholds[0], 47 / 2 + 2);
    EXPECT_EQ(g_thresholds[17], 35 / 2 + 2);
    EXPECT_EQ(g_thresholds[63], 2 / 2 + 2);
#if defined(__i386__) || defined(__x86_64__)
    EXPECT_GT(GetProcessorSpeed(), 0u);
#endif
    // The driver's set is the one its selection fills.
    CodecRoutines expectedSet{};
    // Filling a second set from the same selection gives the reference for comparing slot by slot,
    // whatever class and level this machine has.
    InitCodecRoutines(expectedSet, selection);
    EXPECT_EQ(kz9test::RoutineSlots(LoadTimeCodecRoutines().common),
              kz9test::RoutineSlots(expectedSet.common));
    EXPECT_EQ(kz9test::RoutineSlots(LoadTimeCodecRoutines().postProcessing),
              kz9test::RoutineSlots(expectedSet.postProcessing));
    EXPECT_EQ(LoadTimeCodecRoutines().coefficientLayout, expectedSet.coefficientLayout);
}

}  // namespace
}  // namespace kz9
