#pragma once

// The coded tokens of a frame, as tokenisation produces them and the partition writers read them
// back: one record per token, in coding order (macroblocks in raster order, blocks 0..5, DC then
// AC).

#include <cstdint>

namespace kz9 {

// Tokens as the decoder's trees name them.
enum class Token : int32_t {
    kZero = 0,
    kOne = 1,
    kTwo = 2,
    kThree = 3,
    kFour = 4,
    kCategory1 = 5,
    kCategory2 = 6,
    kCategory3 = 7,
    kCategory4 = 8,
    kCategory5 = 9,
    kCategory6 = 10,
    kEndOfBlock = 11,
};
inline constexpr int kTokenCount = 12;

struct TokenRecord {
    Token token = Token::kZero;
    // ONE..FOUR: sign (1 negative); categories: ((magnitude - base) << 1) | sign; AC ZERO: run
    // length - 1; the first DC ZERO or EOB of a Huffman run: the run length.
    int32_t extra = 0;
    int32_t aboveFlag = 0;  // DC tokens: the above block's DC-nonzero flag
    int32_t leftFlag = 0;   // DC tokens: the left block's DC-nonzero flag
};
static_assert(sizeof(TokenRecord) == 16);

}  // namespace kz9
