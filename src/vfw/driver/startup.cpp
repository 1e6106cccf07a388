#include "driver/startup.h"

#include "decoder/dequant.h"
#include "dsp/coefficient_layout.h"
#include "dsp/common_routines.h"

namespace kz9 {

namespace {

bool g_startupDone = false;

void MeasureSpeedStep() noexcept {
    SetProcessorSpeed(MeasureProcessorSpeed());
}

void CoefficientLayoutStep() noexcept {
    InstallCoefficientLayout(SelectCoefficientLayout(GetProcessorFeatures()));
}

void PostProcessingStep(const StartupHooks& hooks) noexcept {
    if (hooks.initPostProcessing)
        hooks.initPostProcessing(EdgeThresholdTable(), kStartupPostProcessingTableSet);
}

// The faster tiers' constant tables are built here, before their routines are installed.
void CommonRoutinesStep() noexcept {
    InstallCommonRoutines(GetProcessorFeatures());
}

}  // namespace

std::array<int32_t, 64> EdgeThresholdTable() noexcept {
    std::array<int32_t, 64> table{};
    for (size_t q = 0; q < table.size(); ++q) table[q] = kDcStep[q] / 2 + 2;
    return table;
}

void RunCommonStartup(const StartupHooks& hooks) noexcept {
    MeasureSpeedStep();
    CoefficientLayoutStep();
    PostProcessingStep(hooks);
    CommonRoutinesStep();
}

void RunStartupSequence(const StartupHooks& hooks) noexcept {
    if (g_startupDone) return;
    g_startupDone = true;

    SetDetectedProcessorClass(DetectProcessorClass());
    if (hooks.initInputConversion) hooks.initInputConversion(GetProcessorClass());

    if (hooks.resetConverterRegistry) hooks.resetConverterRegistry();
    RunCommonStartup(hooks);
    if (hooks.initEncoderModule) hooks.initEncoderModule(GetProcessorFeatures());

    if (hooks.registerDecoders) hooks.registerDecoders();
    if (hooks.registerOutputConverters) hooks.registerOutputConverters(GetProcessorClass());
    RunCommonStartup(hooks);
}

}  // namespace kz9
