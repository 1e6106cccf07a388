#include "driver/load_init.h"

#include "convert/converter_registry.h"
#include "driver/decoder_registry.h"
#include "driver/kz9_decoder.h"
#include "driver/startup.h"
#include "postproc/post_processor.h"

namespace kz9 {
namespace {

// The decoder object constructor under both FourCCs, native kind planar 4:2:0.
void RegisterDecoders() {
    (void)RegisterDecoder(CreateKz9Decoder, kFourCCKZ90, kPixelKindPlanar420);
    (void)RegisterDecoder(CreateKz9Decoder, kFourCCKZ91, kPixelKindPlanar420);
}

void RunLoadTimeInitialisation() noexcept {
    StartupHooks hooks;
    // 1. Input conversion routines for the processor class.
    hooks.initInputConversion = InitLoadTimeInputConversion;
    // 2. The converter registry is emptied.
    hooks.resetConverterRegistry = EmptyConverterRegistry;
    // 3. Routine variants of the encoder (the common ones are the start-up sequence's own).
    hooks.initEncoderModule = InitLoadTimeEncoderRoutines;
    hooks.initPostProcessing = InitPostProcessing;
    // 4. The decoder registrations, then the output converters.
    hooks.registerDecoders = RegisterDecoders;
    hooks.registerOutputConverters = RegisterOutputConverters;
    RunStartupSequence(hooks);
}

}  // namespace

void EnsureLibraryInitialised() noexcept {
    static const bool initialised = (RunLoadTimeInitialisation(), true);
    (void)initialised;
}

}  // namespace kz9
