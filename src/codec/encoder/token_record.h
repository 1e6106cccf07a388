#pragma once

// The coded tokens of a frame, as tokenisation produces them and the partition writers read them
// back: one record per token, in coding order (macroblocks in raster order, blocks 0..5, DC then
// AC).

#include <cstdint>

#include "decoder/token_tables.h"

namespace kz9 {

struct TokenRecord {
    int32_t token = kZeroToken;  // the decoder's token alphabet
    // ONE..FOUR: sign (1 negative); categories: ((magnitude - base) << 1) | sign; AC ZERO: run
    // length - 1; the first DC ZERO or EOB of a Huffman run: the run length.
    int32_t extra = 0;
    int32_t aboveFlag = 0;  // DC tokens: the above block's DC-nonzero flag
    int32_t leftFlag = 0;   // DC tokens: the left block's DC-nonzero flag
};
static_assert(sizeof(TokenRecord) == 16);

}  // namespace kz9
