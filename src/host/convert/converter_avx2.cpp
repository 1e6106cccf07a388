// The output converters of the MMX classes built with the AVX2 instruction set.

#include "convert/converter_simd.h"
#include "convert/converter_simd256.h"

namespace kz9 {

// The layout is a template argument, so it is fixed at compile time, and the shared signature lets
// kMmxConverterForms point at these functions.
void ConvertToRgb32BottomPaired_avx2(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb256<RgbLayout::kRgb32>(d, p, s);
}
void ConvertToRgb24BottomPaired_avx2(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb256<RgbLayout::kRgb24>(d, p, s);
}
void ConvertToRgb555Dithered_avx2(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb256<RgbLayout::kRgb555>(d, p, s);
}
void ConvertToRgb565Dithered_avx2(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb256<RgbLayout::kRgb565>(d, p, s);
}
// False selects YUY2 order, with luma in the first byte of each pair.
void ConvertToYuy2Interpolated_avx2(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertPacked256<false>(d, p, s);
}
// True selects UYVY order, with chroma in the first byte of each pair.
void ConvertToUyvyInterpolated_avx2(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertPacked256<true>(d, p, s);
}

}  // namespace kz9
