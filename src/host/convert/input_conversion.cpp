#include "convert/input_conversion.h"

namespace kz9 {

InputConversionTiers SelectInputConversionTiers(ProcessorClass processorClass) noexcept {
    switch (processorClass) {
        case 1:
        case 3:
        case 6:
        case 7:
            return {InputConversionTier::kMmx, InputConversionTier::kMmx};
        case 11:
        case 12:
            return {InputConversionTier::kMmxSse, InputConversionTier::kMmx};
        default:
            return {};
    }
}

void InitInputConversionRoutines(InputConversionRoutines& routines, ProcessorClass processorClass,
                                 SimdLevel level) noexcept {
    routines.rgbToYuv24 = RgbToYuv24_plain;
    routines.rgbToYuv32 = RgbToYuv32_plain;
    routines.packedToYuv = PackedToYuv_plain;
    const InputConversionTiers tiers = SelectInputConversionTiers(processorClass);
    // Both tiers above plain produce the plain members' bytes, so each is realised with the
    // widest instructions the processor runs; the class only decides whether that happens.
#if defined(KZ9_X86)
    if (level < SimdLevel::kSse2) return;
    if (tiers.rgb != InputConversionTier::kPlain) {
        routines.rgbToYuv24 = RgbToYuv24_sse2;
        routines.rgbToYuv32 = RgbToYuv32_sse2;
    }
    if (tiers.packed != InputConversionTier::kPlain) routines.packedToYuv = PackedToYuv_sse2;
#else
    (void)tiers;
    (void)level;
#endif
}

}  // namespace kz9
