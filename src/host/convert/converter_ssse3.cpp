// The RGB output converters of the MMX classes built with the SSSE3 instruction set.

#include "convert/converter_simd.h"
#include "convert/converter_simd128.h"

KZ9_DEFINE_RGB_CONVERTERS_128(ssse3)
