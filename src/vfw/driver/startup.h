#pragma once

// The library's load-time sequence. Each subsystem hooks its own initialisation into the slot
// of its step; an empty slot is skipped, so the sequence runs while subsystems are still
// missing. Everything written here is process-wide and read-only afterwards.

#include <array>
#include <cstdint>

#include "dsp/processor.h"

namespace kz9 {

struct StartupHooks {
    // Step 1: the input-conversion dispatcher, by class directly.
    void (*initInputConversion)(ProcessorClass processorClass) = nullptr;
    // Step 2: the converter registry is emptied, then the encoder module initialises: the common
    // start-up runs, then this hook (encoder-primitive dispatcher and load-time tables).
    void (*resetConverterRegistry)() = nullptr;
    void (*initEncoderModule)(const ProcessorFeatures& features) = nullptr;
    // Step 3: the decoder constructor under "KZ90" and "KZ91", the output-conversion dispatcher
    // (by class directly), then the common start-up again.
    void (*registerDecoders)() = nullptr;
    void (*registerOutputConverters)(ProcessorClass processorClass) = nullptr;
    // Common start-up, after the coefficient layout: the post-processor's tables and dispatcher,
    // given the edge-threshold table for luma, chroma and deringing and the table set.
    void (*initPostProcessing)(const std::array<int32_t, 64>& edgeThresholds,
                               int tableSet) = nullptr;
};

inline constexpr int kStartupPostProcessingTableSet = 6;

// dcStep[q] / 2 + 2 for every QuantizerIndex.
[[nodiscard]] std::array<int32_t, 64> EdgeThresholdTable() noexcept;

// Processor speed, coefficient layout, post-processing, then the common routine family.
// Idempotent apart from measuring the speed again.
void RunCommonStartup(const StartupHooks& hooks) noexcept;

// The whole sequence, in its fixed order; runs once per process (later calls do nothing).
void RunStartupSequence(const StartupHooks& hooks) noexcept;

}  // namespace kz9
