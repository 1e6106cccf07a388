#include <cstddef>
#include <cstdint>

#include "dsp/simd_routines.h"
#include "encoder/encoder_simd.h"

namespace kz9 {

// The interpolation with byte-pair multiply-adds, then the 128-bit SAD.
uint32_t SubpixelSad_ssse3(const uint8_t* source, int sourceStride, const uint8_t* position1,
                           const uint8_t* position2, int referencePitch, int fx, int fy,
                           uint32_t limit) {
    alignas(32) uint8_t interpolated[64] = {};
    InterpolateBytes_ssse3(position1, position2, interpolated, referencePitch, fx, fy);
    return SadBlock_sse2(source, sourceStride, interpolated, 8, 0, limit);
}

uint32_t SubpixelSadMacroblock_ssse3(const uint8_t* source, int sourceStride,
                                     const uint8_t* position1, const uint8_t* position2,
                                     int referencePitch, int fx, int fy) {
    uint32_t sum = 0;
    for (int b = 0; b < 4; ++b) {
        const ptrdiff_t row = 8 * (b >> 1);
        const int column = 8 * (b & 1);
        const ptrdiff_t at = row * referencePitch + column;
        sum += SubpixelSad_ssse3(source + row * sourceStride + column, sourceStride, position1 + at,
                                 position2 + at, referencePitch, fx, fy, UINT32_MAX);
    }
    return sum;
}

}  // namespace kz9
