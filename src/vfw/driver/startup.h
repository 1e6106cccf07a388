#pragma once

// The library's load-time sequence. Each subsystem hooks its own initialisation into the slot
// of its step; an empty slot is skipped, so the sequence runs while subsystems are still
// missing. Everything written here is process-wide and read-only afterwards: the processor
// selection and the driver's routine sets filled from it, which every decoder and encoder the
// driver makes runs, and the input-conversion routines.

#include <array>
#include <cstdint>

#include "convert/input_conversion.h"
#include "decoder/codec_routines.h"
#include "dsp/processor.h"
#include "encoder/encoder_routine_set.h"

namespace kz9 {

struct StartupHooks {
    // Step 1: the input-conversion dispatcher, by class directly.
    void (*initInputConversion)(ProcessorClass processorClass) = nullptr;
    // Step 2: the converter registry is emptied, then the encoder module initialises: the common
    // start-up runs, then this hook (encoder-primitive dispatcher and load-time tables).
    void (*resetConverterRegistry)() = nullptr;
    void (*initEncoderModule)(const ProcessorSelection& selection) = nullptr;
    // Step 3: the decoder constructor under "KZ90" and "KZ91", the output-conversion dispatcher
    // (by class directly, realised at the selection's instruction set), then the common
    // start-up again.
    void (*registerDecoders)() = nullptr;
    void (*registerOutputConverters)(const ProcessorSelection& selection) = nullptr;
    // Common start-up, after the processor speed: the post-processor's tables, given the
    // edge-threshold table for luma, chroma and deringing and the table set.
    void (*initPostProcessing)(const std::array<int32_t, 64>& edgeThresholds,
                               int tableSet) = nullptr;
};

inline constexpr int kStartupPostProcessingTableSet = 6;

// dcStep[q] / 2 + 2 for every QuantizerIndex.
[[nodiscard]] std::array<int32_t, 64> EdgeThresholdTable() noexcept;

// Processor speed, the post-processing tables, then the driver's routine set for the selection
// made at load (coefficient layout, post-processing and common routines). Idempotent apart
// from measuring the speed again.
void RunCommonStartup(const StartupHooks& hooks) noexcept;

// The whole sequence, in its fixed order; runs once per process (later calls do nothing).
void RunStartupSequence(const StartupHooks& hooks) noexcept;

// The selection made at load (the processor and the KZ9_PROCESSOR_CLASS and KZ9_SIMD
// overrides); the plain selection before the sequence ran.
[[nodiscard]] const ProcessorSelection& LoadTimeProcessorSelection() noexcept;

// The driver's routine set; the plain set until the common start-up filled it.
[[nodiscard]] const CodecRoutines& LoadTimeCodecRoutines() noexcept;

// Hooks of steps 1 and 2 for the driver's own tables: the input-conversion routines for the
// class (at the selection's instruction set), and the encoder's routine set for the selection.
void InitLoadTimeInputConversion(ProcessorClass processorClass) noexcept;
void InitLoadTimeEncoderRoutines(const ProcessorSelection& selection) noexcept;

// The input-conversion routines every instance converts host pictures with, and the routine set
// every encoder the driver makes runs; the plain forms until the hooks above filled them.
[[nodiscard]] const InputConversionRoutines& LoadTimeInputConversionRoutines() noexcept;
[[nodiscard]] const EncoderRoutineSet& LoadTimeEncoderRoutines() noexcept;

}  // namespace kz9
