/*
 * Measures the SAD between source pixels and a reference interpolated at a fractional position,
 * for one 8x8 block or for a macroblock taken as four blocks.
 */
#include <cstddef>
#include <cstdint>

#include "dsp/simd_routines.h"
#include "encoder/encoder_routines.h"
#include "encoder/encoder_simd.h"

namespace kz9 {

// The interpolation with byte-pair multiply-adds, then the 128-bit SAD.
uint32_t SubpixelSad_ssse3(const uint8_t* source, int sourceStride, const uint8_t* position1,
                           const uint8_t* position2, int referencePitch, int fx, int fy,
                           uint32_t limit) {
    // Eight rows of eight bytes, which is why the SAD call gets 8 as the stride.
    alignas(32) uint8_t interpolated[64] = {};
    InterpolateBytes_ssse3(position1, position2, interpolated, referencePitch, fx, fy);
    return SadBlock_sse2(source, sourceStride, interpolated, 8, 0, limit);
}

// The block routine is bound at compile time as a template argument; the macroblock form takes no
// limit from its caller.
uint32_t SubpixelSadMacroblock_ssse3(const uint8_t* source, int sourceStride,
                                     const uint8_t* position1, const uint8_t* position2,
                                     int referencePitch, int fx, int fy) {
    return SubpixelSadOfFourBlocks<SubpixelSad_ssse3>(source, sourceStride, position1, position2,
                                                      referencePitch, fx, fy);
}

}  // namespace kz9
