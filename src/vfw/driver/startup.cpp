#include "driver/startup.h"

#include "decoder/dequant.h"

namespace kz9 {

namespace {

// Written during library start-up only. Constant-initialised: start-up may run from another
// file's static initialiser, before this file's dynamic initialisers.
bool g_startupDone = false;
constinit ProcessorSelection g_selection{};
constinit CodecRoutines g_routines{};
constinit const CodecRoutines* g_installed = nullptr;
constinit InputConversionRoutines g_inputConversion{};
constinit const InputConversionRoutines* g_inputConversionInstalled = nullptr;
constinit EncoderRoutineSet g_encoderRoutines{};
constinit const EncoderRoutineSet* g_encoderInstalled = nullptr;

void MeasureSpeedStep() noexcept {
    SetProcessorSpeed(MeasureProcessorSpeed());
}

void PostProcessingStep(const StartupHooks& hooks) noexcept {
    if (hooks.initPostProcessing)
        hooks.initPostProcessing(EdgeThresholdTable(), kStartupPostProcessingTableSet);
}

// The coefficient layout, the post-processing dispatcher and the common dispatcher, in the
// order of the common start-up; the faster tiers' constant tables are built before their
// routines are installed.
void RoutineSetStep() noexcept {
    InitCodecRoutines(g_routines, g_selection);
    g_installed = &g_routines;
}

}  // namespace

std::array<int32_t, 64> EdgeThresholdTable() noexcept {
    std::array<int32_t, 64> table{};
    for (size_t q = 0; q < table.size(); ++q) table[q] = kDcStep[q] / 2 + 2;
    return table;
}

void RunCommonStartup(const StartupHooks& hooks) noexcept {
    MeasureSpeedStep();
    PostProcessingStep(hooks);
    RoutineSetStep();
}

void RunStartupSequence(const StartupHooks& hooks) noexcept {
    if (g_startupDone) return;
    g_startupDone = true;

    g_selection = DetectProcessorSelection();
    if (hooks.initInputConversion) hooks.initInputConversion(g_selection.processorClass);

    if (hooks.resetConverterRegistry) hooks.resetConverterRegistry();
    RunCommonStartup(hooks);
    if (hooks.initEncoderModule) hooks.initEncoderModule(g_selection);

    if (hooks.registerDecoders) hooks.registerDecoders();
    if (hooks.registerOutputConverters) hooks.registerOutputConverters(g_selection);
    RunCommonStartup(hooks);
}

const ProcessorSelection& LoadTimeProcessorSelection() noexcept {
    return g_selection;
}

const CodecRoutines& LoadTimeCodecRoutines() noexcept {
    return g_installed != nullptr ? *g_installed : PlainCodecRoutines();
}

void InitLoadTimeInputConversion(ProcessorClass processorClass) noexcept {
    // Step 1 runs after the selection is made: its instruction set is the one the process runs.
    InitInputConversionRoutines(g_inputConversion, processorClass, g_selection.simdLevel);
    g_inputConversionInstalled = &g_inputConversion;
}

void InitLoadTimeEncoderRoutines(const ProcessorSelection& selection) noexcept {
    InitEncoderRoutineSet(g_encoderRoutines, selection);
    g_encoderInstalled = &g_encoderRoutines;
}

const InputConversionRoutines& LoadTimeInputConversionRoutines() noexcept {
    if (g_inputConversionInstalled != nullptr) return *g_inputConversionInstalled;
    static const InputConversionRoutines kPlain = [] {
        InputConversionRoutines routines;
        InitInputConversionRoutines(routines, kProcessorClassPlain, SimdLevel::kPlain);
        return routines;
    }();
    return kPlain;
}

const EncoderRoutineSet& LoadTimeEncoderRoutines() noexcept {
    return g_encoderInstalled != nullptr ? *g_encoderInstalled : PlainEncoderRoutineSet();
}

}  // namespace kz9
