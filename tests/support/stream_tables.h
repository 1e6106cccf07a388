/*
 * Holds the starting values, update probabilities and scan tables used to write test video
 * streams. The default tables load the coding state at a key frame. The update tables give the
 * odds for coding the flags that say whether a value in that state changes.
 */
#pragma once

#include <array>
#include <cstdint>

namespace kz9test {

struct ModeWeightPair {
    uint8_t repeat;
    uint8_t mode;
};

struct VectorModel {
    std::array<uint8_t, 2> form;
    std::array<uint8_t, 2> sign;
    std::array<std::array<uint8_t, 7>, 2> shortTree;
    std::array<std::array<uint8_t, 8>, 2> longBits;
};

// A context probability is ((p * a + 128) >> 8) + b, clamped to 1..255, where p is the plane
// type's DC probability for the node.
struct DcContextFactor {
    int a;
    int b;
};

extern const std::array<std::array<ModeWeightPair, 10>, 3> kDefaultModeWeights;
extern const std::array<std::array<std::array<ModeWeightPair, 10>, 16>, 3> kPresetModeWeights;
extern const VectorModel kDefaultVectorModel;
// [component][0 form, 1 sign, 2..8 short tree, 9..16 long bits]
extern const std::array<std::array<uint8_t, 17>, 2> kVectorUpdateProbs;
extern const std::array<std::array<uint8_t, 11>, 2> kDcUpdateProbs;  // [plane type][node]
extern const std::array<uint8_t, 64> kScanUpdateProbs;               // entries 1..63
extern const std::array<std::array<uint8_t, 14>, 2> kRunUpdateProbs;
extern const std::array<std::array<uint8_t, 14>, 2> kDefaultRunProbs;
extern const std::array<uint8_t, 64> kProgressiveScanBands;
extern const std::array<uint8_t, 64> kInterlacedScanBands;
// [previous class][plane type][band][node]
extern const std::array<std::array<std::array<std::array<uint8_t, 11>, 6>, 2>, 3> kAcUpdateProbs;
extern const std::array<std::array<DcContextFactor, 3>, 5> kDcContextFactors;  // [node][ctx]
extern const std::array<uint8_t, 64> kAcStep;                                  // by quantizer index
extern const std::array<uint8_t, 64> kDcStep;

// Maps a zigzag position to a raster index in an 8x8 block: position 2 holds 8, the first column
// of the second row.
inline constexpr std::array<uint8_t, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

}  // namespace kz9test
