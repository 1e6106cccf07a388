// The output converters of the MMX classes built with the SSE2 instruction set.

#include "convert/converter_simd.h"
#include "convert/converter_simd128.h"

KZ9_DEFINE_RGB_CONVERTERS_128(sse2)

namespace kz9 {

void ConvertToYuy2Interpolated_sse2(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertPacked128<false>(d, p, s);
}
void ConvertToUyvyInterpolated_sse2(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertPacked128<true>(d, p, s);
}

}  // namespace kz9
