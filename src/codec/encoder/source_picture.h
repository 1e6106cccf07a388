#pragma once

// The coded picture made from the host's: copied when the sizes agree, else scaled by the ratio
// in force, then noise-reduced. It lives in the encoder's source buffer, luma then U then V,
// rows in the host picture's order (row 0 the bottom row).

#include "encoder/block_coder.h"
#include "encoder/encoder_instance.h"

namespace kz9 {

// The coded picture's planes in the source buffer, at the reconstruction's size.
[[nodiscard]] SourcePicture CodedSourcePicture(EncoderInstance& encoder);

// Room in the source buffer (and the downscaler's lines) for the reconstruction's size; false
// when memory runs out.
[[nodiscard]] bool ReserveSourceBuffers(EncoderInstance& encoder);

// Fills the source buffer from encoder.current.sourceDescriptor. The noise reducer restarts at
// key frames and follows the coded size; false when its history cannot be allocated.
[[nodiscard]] bool PrepareSourcePicture(EncoderInstance& encoder, bool isKey);

}  // namespace kz9
