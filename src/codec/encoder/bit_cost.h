#pragma once

// The cost model every encoder decision prices bits with: the cost, in 1/256 bit, of coding a
// bool with a given probability.

#include <array>
#include <cstdint>

namespace kz9 {

// Entry p: the cost in 1/256 bit of coding a 0 with probability p/256 of a 0, within one unit
// below 256 * log2(256 / p). Entries 0 and 1 share the split of 1, as do 254 and 255.
using BitCostTable = std::array<int32_t, 256>;

inline constexpr BitCostTable kBitCost = {
    2047, 2047, 1791, 1641, 1535, 1452, 1385, 1328, 1279, 1235, 1196, 1161, 1129, 1099, 1072, 1046,
    1023, 1000, 979,  959,  940,  922,  905,  889,  873,  858,  843,  829,  816,  803,  790,  778,
    767,  755,  744,  733,  723,  713,  703,  693,  684,  675,  666,  657,  649,  641,  633,  625,
    617,  609,  602,  594,  587,  580,  573,  567,  560,  553,  547,  541,  534,  528,  522,  516,
    511,  505,  499,  494,  488,  483,  477,  472,  467,  462,  457,  452,  447,  442,  437,  433,
    428,  424,  419,  415,  410,  406,  401,  397,  393,  389,  385,  381,  377,  373,  369,  365,
    361,  357,  353,  349,  346,  342,  338,  335,  331,  328,  324,  321,  317,  314,  311,  307,
    304,  301,  297,  294,  291,  288,  285,  281,  278,  275,  272,  269,  266,  263,  260,  257,
    255,  252,  249,  246,  243,  240,  238,  235,  232,  229,  227,  224,  221,  219,  216,  214,
    211,  208,  206,  203,  201,  198,  196,  194,  191,  189,  186,  184,  181,  179,  177,  174,
    172,  170,  168,  165,  163,  161,  159,  156,  154,  152,  150,  148,  145,  143,  141,  139,
    137,  135,  133,  131,  129,  127,  125,  123,  121,  119,  117,  115,  113,  111,  109,  107,
    105,  103,  101,  99,   97,   95,   93,   92,   90,   88,   86,   84,   82,   81,   79,   77,
    75,   73,   72,   70,   68,   66,   65,   63,   61,   60,   58,   56,   55,   53,   51,   50,
    48,   46,   45,   43,   41,   40,   38,   37,   35,   33,   32,   30,   29,   27,   25,   24,
    22,   21,   19,   18,   16,   15,   13,   12,   10,   9,    7,    6,    4,    3,    1,    1,
};

// Cost of a 0 and of a 1 coded with probability p (0..255) of a 0, in 1/256 bit.
[[nodiscard]] constexpr int32_t CostOfZero(uint32_t p) {
    return kBitCost[p & 255];
}
[[nodiscard]] constexpr int32_t CostOfOne(uint32_t p) {
    return kBitCost[255 - (p & 255)];
}
[[nodiscard]] constexpr int32_t CostOfBit(int bit, uint32_t p) {
    return bit != 0 ? CostOfOne(p) : CostOfZero(p);
}

// The same rounded to whole bits.
[[nodiscard]] constexpr int32_t RoundedCostOfZero(uint32_t p) {
    return (CostOfZero(p) + 128) >> 8;
}
[[nodiscard]] constexpr int32_t RoundedCostOfOne(uint32_t p) {
    return (CostOfOne(p) + 128) >> 8;
}

}  // namespace kz9
