/*
 * Holds the constants of the coefficient token syntax: the token alphabet with its extra bits, the
 * maps from scan index to probability band, and the default and update tables of the probability
 * model. The band maps are computed at compile time, while the model tables are consumed by
 * ResetTokenModel and ReadTokenProbabilityUpdates. Nothing here changes at run time. The values
 * are part of the stream format, so altering one makes existing streams decode differently.
 */
#pragma once

#include <array>
#include <cstdint>

#include "decoder/token_state.h"
#include "dsp/coefficient_layout.h"

namespace kz9 {

// Token alphabet; the Huffman symbols use the same numbers.
enum Token : uint8_t {
    // Tokens 0 to 4 have their own number as magnitude and need no entry in the category tables.
    kZeroToken = 0,
    kOneToken = 1,
    kTwoToken = 2,
    kThreeToken = 3,
    kFourToken = 4,
    // The category tables below are indexed from this token: kCat1Token is entry 0 and kCat6Token
    // entry 5.
    kCat1Token = 5,
    kCat2Token = 6,
    kCat3Token = 7,
    kCat4Token = 8,
    kCat5Token = 9,
    kCat6Token = 10,
    // Ends the block. With it the alphabet has 12 leaves, and a binary tree with 12 leaves has 11
    // inner nodes, which is kTokenNodeCount.
    kEobToken = 11,
};
inline constexpr int kTokenCount = 12;
inline constexpr int kRunSymbolCount = 9;  // runs 1..8 and the long run
// The last of the nine run symbols; the eight below it, 0..7, are left for the runs 1..8.
inline constexpr int kLongRunSymbol = 8;

inline constexpr int kCategoryCount = 6;
inline constexpr int kMaxCategoryExtraBits = 11;
// Smallest magnitude of each category. Base and extra bits have to agree so that the ranges join
// without gaps: category 3 starts at 11 and has 3 extra bits, so it covers 11..18, and category 4
// starts at 19. The last one reaches 67 + 2047 = 2114.
inline constexpr std::array<int, kCategoryCount> kCategoryBase = {5, 7, 11, 19, 35, 67};
// Also the number of meaningful entries in each row of kCategoryExtraProbs; the rest of a row is
// zero fill and not a probability.
inline constexpr std::array<int, kCategoryCount> kCategoryExtraBits = {1, 2, 3, 4, 5, 11};
// Probabilities of the extra bits, most significant bit first.
inline constexpr std::array<std::array<uint8_t, kMaxCategoryExtraBits>, kCategoryCount>
    kCategoryExtraProbs = {{
        {159},
        {165, 145},
        {173, 148, 140},
        {176, 155, 140, 135},
        {180, 157, 141, 134, 130},
        {254, 254, 243, 230, 196, 177, 153, 140, 133, 130, 129},
    }};

// kZigzagToRaster, the raster position of each zigzag index, is the coefficient layout's.

// AC band of each scan index for bool-coded tokens (index 0 is the DC and unused).
inline constexpr std::array<uint8_t, kCoefficientCount> kAcBandOfScanIndex = [] {
    std::array<uint8_t, kCoefficientCount> bands{};
    for (int i = 0; i < kCoefficientCount; ++i) {
        // The bands widen with the index: 1, 2..4, 5..10, 11..21, 22..36 and 37..63. Index 0 falls
        // into band 0 only to keep the table complete.
        bands[i] = i <= 1 ? 0 : i <= 4 ? 1 : i <= 10 ? 2 : i <= 21 ? 3 : i <= 36 ? 4 : 5;
    }
    return bands;
}();

// Offset of each scan index's band row within one previous class's rows of acProbs, so that
// the token loop finds its probabilities with one load and an add.
inline constexpr int kAcClassStride = kAcBandCount * kTokenNodeCount;
// Scan index 12 is in band 3, so its row starts at 3 * 11 = 33; for previous class 2 the
// probabilities lie 2 * 66 + 33 = 165 bytes into the plane type's part of acProbs. The largest
// offset is 5 * 11 = 55, which fits a byte. The sum relies on acProbs being nested byte arrays in
// the order class, band, node.
inline constexpr std::array<uint8_t, kCoefficientCount> kAcRowOfScanIndex = [] {
    std::array<uint8_t, kCoefficientCount> rows{};
    for (int i = 0; i < kCoefficientCount; ++i) {
        rows[i] = static_cast<uint8_t>(kAcBandOfScanIndex[i] * kTokenNodeCount);
    }
    return rows;
}();

// The Huffman mode's coarser bands: scan indices 11..63 share band 3.
inline constexpr std::array<uint8_t, kCoefficientCount> kHuffmanBandOfScanIndex = [] {
    std::array<uint8_t, kCoefficientCount> bands{};
    for (int i = 0; i < kCoefficientCount; ++i) {
        // Identical to the bool-coded bands up to index 10; beyond that the bool-coded bands 3, 4
        // and 5 are merged.
        bands[i] = i <= 1 ? 0 : i <= 4 ? 1 : i <= 10 ? 2 : 3;
    }
    return bands;
}();

// Probability, out of 256, that a node is not updated, indexed by [plane type][node]. High values
// make the usual "no change" cheap and an update dear: by kBitCost, entry 146 costs about 0.8 bit
// to decline and 1.2 bits to accept, while 255 costs 1/256 bit to decline and about 8 bits to
// accept.
inline constexpr std::array<TokenProbs, kPlaneTypeCount> kDcUpdateProbs = {{
    {146, 255, 181, 207, 232, 243, 238, 251, 244, 250, 249},
    {179, 255, 214, 240, 250, 255, 244, 255, 255, 255, 255},
}};

// Indexed by zigzag position; entry 0 is unused.
inline constexpr ScanTable kScanUpdateProbs = {
    0,   132, 132, 159, 153, 151, 161, 170, 164, 162, 136, 110, 103, 114, 129, 118,
    124, 125, 132, 136, 114, 110, 142, 135, 134, 123, 143, 126, 153, 183, 166, 161,
    171, 180, 179, 164, 203, 218, 225, 217, 215, 206, 203, 217, 229, 241, 248, 243,
    253, 255, 253, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};

// Same meaning as kDcUpdateProbs, indexed by [run set][node]. The nodes have to stay in the order
// of runProbs, because one index addresses both.
inline constexpr std::array<RunProbs, kRunSetCount> kRunUpdateProbs = {{
    {219, 246, 238, 249, 232, 239, 249, 255, 248, 253, 239, 244, 241, 248},
    {198, 232, 251, 253, 219, 241, 253, 255, 248, 249, 244, 238, 251, 255},
}};

// Copied whole into runProbs on each key frame, so zero-run probabilities do not carry over from
// before it.
inline constexpr std::array<RunProbs, kRunSetCount> kDefaultRunProbs = {{
    {198, 197, 196, 146, 198, 204, 169, 142, 130, 136, 149, 149, 191, 249},
    {135, 201, 181, 154, 98, 117, 132, 126, 146, 169, 184, 240, 246, 254},
}};

// The bands do not decrease from entry 1 on, so the stable sort in RebuildScanOrder leaves the
// zigzag order as it is and maxPosition[i] equals i until an update moves a position to another
// band.
inline constexpr ScanTable kProgressiveScanBands = {
    0,  0,  1,  1,  1,  2,  2,  2,  2,  2,  2,  3,  3,  4,  4,  4,  5,  5,  5,  5,  6,  6,
    7,  7,  7,  7,  7,  8,  8,  9,  9,  9,  9,  9,  9,  10, 10, 11, 11, 11, 11, 11, 11, 12,
    12, 12, 12, 12, 12, 13, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15, 15, 15};

// Here the bands go up and down, so the scan departs from zigzag order. Position 2 is the sole AC
// position in band 0 and positions 1, 3 and 4 form band 1, so the scan begins 0, 2, 1, 3, 4.
inline constexpr ScanTable kInterlacedScanBands = {
    0,  1,  0,  1, 1,  2,  5,  3,  2,  2,  2,  2,  4,  7,  8,  10, 9,  7,  5,  4,  2,  3,
    5,  6,  8,  9, 11, 12, 13, 12, 11, 10, 9,  7,  5,  4,  6,  7,  9,  11, 12, 12, 13, 13,
    14, 12, 11, 9, 7,  9,  11, 12, 14, 14, 14, 15, 13, 11, 13, 15, 15, 15, 15, 15};

// [previous class][plane type][band] (the order in which the updates are coded).
inline constexpr std::array<std::array<std::array<TokenProbs, kAcBandCount>, kPlaneTypeCount>,
                            kPreviousClassCount>
    kAcUpdateProbs = {{
        {{
            {{
                {227, 246, 230, 247, 244, 255, 255, 255, 255, 255, 255},
                {255, 255, 209, 231, 231, 249, 249, 253, 255, 255, 255},
                {255, 255, 225, 242, 241, 251, 253, 255, 255, 255, 255},
                {255, 255, 241, 253, 252, 255, 255, 255, 255, 255, 255},
                {255, 255, 248, 255, 255, 255, 255, 255, 255, 255, 255},
                {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
            }},
            {{
                {240, 255, 248, 255, 255, 255, 255, 255, 255, 255, 255},
                {255, 255, 240, 253, 255, 255, 255, 255, 255, 255, 255},
                {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
                {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
                {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
                {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
            }},
        }},
        {{
            {{
                {206, 203, 227, 239, 247, 255, 253, 255, 255, 255, 255},
                {207, 199, 220, 236, 243, 252, 252, 255, 255, 255, 255},
                {212, 219, 230, 243, 244, 253, 252, 255, 255, 255, 255},
                {236, 237, 247, 252, 253, 255, 255, 255, 255, 255, 255},
                {240, 240, 248, 255, 255, 255, 255, 255, 255, 255, 255},
                {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
            }},
            {{
                {230, 233, 249, 255, 255, 255, 255, 255, 255, 255, 255},
                {238, 238, 250, 255, 255, 255, 255, 255, 255, 255, 255},
                {248, 251, 255, 255, 255, 255, 255, 255, 255, 255, 255},
                {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
                {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
                {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
            }},
        }},
        {{
            {{
                {225, 239, 227, 231, 244, 253, 243, 255, 255, 253, 255},
                {232, 234, 224, 228, 242, 249, 242, 252, 251, 251, 255},
                {235, 249, 238, 240, 251, 255, 249, 255, 253, 253, 255},
                {249, 253, 251, 250, 255, 255, 255, 255, 255, 255, 255},
                {251, 250, 249, 255, 255, 255, 255, 255, 255, 255, 255},
                {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
            }},
            {{
                {243, 244, 250, 250, 255, 255, 255, 255, 255, 255, 255},
                {249, 248, 250, 253, 255, 255, 255, 255, 255, 255, 255},
                {253, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
                {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
                {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
                {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
            }},
        }},
    }};

// (a, b) of each DC context node: prob = clamp(((dcProb * a + 128) >> 8) + b, 1, 255).
struct DcContextCoefficient {
    // Slope in 1/256 units; 256 would carry the DC probability over unchanged.
    int a;
    // Offset in probability units, added after the scaled product has been rounded.
    int b;
};
// Indexed by [node][context], the reverse of the last two indices of dcContextProbs. A DC
// probability of 128 at node 0 gives 194, 118 and 55 for contexts 0, 1 and 2. Node 1 has slope 0
// and offset 1, so its result is 1 whatever the DC probability. The token nodes from 5 up have no
// context-dependent form.
inline constexpr std::array<std::array<DcContextCoefficient, kDcContextCount>, kDcContextNodeCount>
    kDcContextCoefficients = {{
        {{{122, 133}, {133, 51}, {142, -16}}},
        {{{0, 1}, {0, 1}, {0, 1}}},
        {{{78, 171}, {169, 71}, {221, -30}}},
        {{{139, 117}, {214, 44}, {246, -3}}},
        {{{168, 79}, {210, 38}, {203, 17}}},
    }};

}  // namespace kz9
