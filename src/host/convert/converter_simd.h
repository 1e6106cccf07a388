#pragma once

// The processor-specific forms of the output converters of the MMX classes. Each set lives in
// a file built with its own instruction-set flags and may only be called once the processor has
// been found to run that set. Every form writes exactly the bytes of its portable member in
// output_converters.h, which stays the definition.
//
// Declarations only (and a table of pointers): this header is included by the tier files too,
// and an inline definition compiled there could be picked by the linker for code that runs on a
// processor without the wider instructions.

#include <array>
#include <cstdint>

#include "convert/output_converters.h"
#include "convert/output_surface.h"
#include "dsp/simd_routines.h"

namespace kz9 {

#define KZ9_DECLARE_RGB_CONVERTERS(tier)                                                       \
    KZ9_SIMD_ENTRY void ConvertToRgb32BottomPaired_##tier(uint8_t* destination, int32_t pitch, \
                                                          const ConverterPicture& source);     \
    KZ9_SIMD_ENTRY void ConvertToRgb24BottomPaired_##tier(uint8_t* destination, int32_t pitch, \
                                                          const ConverterPicture& source);     \
    KZ9_SIMD_ENTRY void ConvertToRgb555Dithered_##tier(uint8_t* destination, int32_t pitch,    \
                                                       const ConverterPicture& source);        \
    KZ9_SIMD_ENTRY void ConvertToRgb565Dithered_##tier(uint8_t* destination, int32_t pitch,    \
                                                       const ConverterPicture& source)

#define KZ9_DECLARE_DOUBLED_RGB_CONVERTERS(tier)                                                   \
    KZ9_SIMD_ENTRY void ConvertToRgb32BottomPairedDoubled_##tier(                                  \
        uint8_t* destination, int32_t pitch, const ConverterPicture& source);                      \
    KZ9_SIMD_ENTRY void ConvertToRgb24BottomPairedDoubled_##tier(                                  \
        uint8_t* destination, int32_t pitch, const ConverterPicture& source);                      \
    KZ9_SIMD_ENTRY void ConvertToRgb555DitheredDoubled_##tier(uint8_t* destination, int32_t pitch, \
                                                              const ConverterPicture& source);     \
    KZ9_SIMD_ENTRY void ConvertToRgb565DitheredDoubled_##tier(uint8_t* destination, int32_t pitch, \
                                                              const ConverterPicture& source)

#define KZ9_DECLARE_PACKED_CONVERTERS(tier)                                                   \
    KZ9_SIMD_ENTRY void ConvertToYuy2Interpolated_##tier(uint8_t* destination, int32_t pitch, \
                                                         const ConverterPicture& source);     \
    KZ9_SIMD_ENTRY void ConvertToUyvyInterpolated_##tier(uint8_t* destination, int32_t pitch, \
                                                         const ConverterPicture& source)

#if defined(KZ9_X86)
// 128-bit registers, 16 pixels a step; the RGB24 packing with shifts and masks.
KZ9_DECLARE_RGB_CONVERTERS(sse2);
KZ9_DECLARE_DOUBLED_RGB_CONVERTERS(sse2);
KZ9_DECLARE_PACKED_CONVERTERS(sse2);
// Absolute value and sign in one instruction each, the RGB24 packing with byte shuffles. The
// packed members use neither, so they keep the SSE2 forms.
KZ9_DECLARE_RGB_CONVERTERS(ssse3);
KZ9_DECLARE_DOUBLED_RGB_CONVERTERS(ssse3);
// 256-bit registers, 32 pixels a step. The doubled members, which the driver never asks for,
// keep the 128-bit forms.
KZ9_DECLARE_RGB_CONVERTERS(avx2);
KZ9_DECLARE_PACKED_CONVERTERS(avx2);
#endif

// One faster form of a member and the instruction set it needs.
struct ConverterVariant {
    SimdLevel level = SimdLevel::kPlain;
    ConvertRoutine convert = nullptr;
};

// A member of the MMX classes with its faster forms in ascending order of instruction set
// (unused places hold no routine).
struct ConverterForms {
    const char* name;
    ConvertRoutine reference;
    std::array<ConverterVariant, 3> variants;
};

// clang-format off
#if defined(KZ9_X86)
#define KZ9_FORM(member, tier, level) ConverterVariant{SimdLevel::level, member##_##tier}
#define KZ9_RGB_FORMS(member)                                                   \
    ConverterForms{#member, member, {KZ9_FORM(member, sse2, kSse2),             \
                                     KZ9_FORM(member, ssse3, kSsse3),           \
                                     KZ9_FORM(member, avx2, kAvx2)}}
#define KZ9_DOUBLED_RGB_FORMS(member)                                           \
    ConverterForms{#member, member, {KZ9_FORM(member, sse2, kSse2),             \
                                     KZ9_FORM(member, ssse3, kSsse3),           \
                                     ConverterVariant{}}}
#define KZ9_PACKED_FORMS(member)                                                \
    ConverterForms{#member, member, {KZ9_FORM(member, sse2, kSse2),             \
                                     KZ9_FORM(member, avx2, kAvx2),             \
                                     ConverterVariant{}}}
#else
#define KZ9_RGB_FORMS(member) ConverterForms{#member, member, {}}
#define KZ9_DOUBLED_RGB_FORMS(member) KZ9_RGB_FORMS(member)
#define KZ9_PACKED_FORMS(member) KZ9_RGB_FORMS(member)
#endif
// clang-format on

inline constexpr std::array<ConverterForms, 10> kMmxConverterForms = {{
    KZ9_RGB_FORMS(ConvertToRgb32BottomPaired),
    KZ9_RGB_FORMS(ConvertToRgb24BottomPaired),
    KZ9_RGB_FORMS(ConvertToRgb555Dithered),
    KZ9_RGB_FORMS(ConvertToRgb565Dithered),
    KZ9_DOUBLED_RGB_FORMS(ConvertToRgb32BottomPairedDoubled),
    KZ9_DOUBLED_RGB_FORMS(ConvertToRgb24BottomPairedDoubled),
    KZ9_DOUBLED_RGB_FORMS(ConvertToRgb555DitheredDoubled),
    KZ9_DOUBLED_RGB_FORMS(ConvertToRgb565DitheredDoubled),
    KZ9_PACKED_FORMS(ConvertToYuy2Interpolated),
    KZ9_PACKED_FORMS(ConvertToUyvyInterpolated),
}};

#undef KZ9_FORM
#undef KZ9_RGB_FORMS
#undef KZ9_DOUBLED_RGB_FORMS
#undef KZ9_PACKED_FORMS

// The form of `member` to run with the instruction set `level` (which the caller has checked
// the processor runs): the widest variant at or below it, else the member itself. Members
// without faster forms come back unchanged.
[[nodiscard]] ConvertRoutine FastestConverterForm(ConvertRoutine member, SimdLevel level) noexcept;

}  // namespace kz9
