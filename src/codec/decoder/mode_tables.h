/*
 * Holds the fixed numbers of the mode and motion-vector model: default weights and vector
 * probabilities, selectable weight presets, and the probabilities with which updates are coded.
 * The defaults have the same array types as their ModeState members, so a reset is a plain
 * assignment, as in ResetVectorModel. Weight tables are indexed by context and then mode, vector
 * tables by component. The numbers belong to the coded format: changing one makes the bool decoder
 * take other branches and lose step with the stream.
 */
#pragma once

#include <array>
#include <cstdint>

#include "decoder/mode_state.h"

namespace kz9 {

// A 4-bit index reaches 0..15, exactly the presets of one context, so every index that can be
// coded has an entry. Fewer presets would let an index run past the array.
inline constexpr int kModeWeightPresetCount = 16;

// One context's weights: repeat weight and mode weight per mode 0..9.
struct ModeWeightPreset {
    // The presets are filled by position with the repeat weights first. Both fields have the same
    // type, so swapping them would still compile and silently exchange the two sets.
    std::array<uint8_t, kCodingModeCount> repeatWeights;
    std::array<uint8_t, kCodingModeCount> modeWeights;
};

// Indexed [context][previous mode]. These weights share a scale with the mode weights below: in
// context 0 the repeat row adds up to 123 and the mode row to 126, together 249, while contexts 1
// and 2 each reach 253.
inline constexpr ModeWeightTable kDefaultRepeatWeights = {{
    {{69, 1, 1, 44, 6, 1, 0, 1, 0, 0}},
    {{229, 1, 0, 0, 0, 1, 0, 0, 1, 0}},
    {{122, 1, 1, 46, 0, 1, 0, 0, 1, 0}},
}};

// Indexed [context][mode]. Modes 3 and 4 have weight 0 in context 1, and mode 4 has weight 0 in
// context 2, here as well as in the repeat defaults and in the presets of those contexts.
inline constexpr ModeWeightTable kDefaultModeWeights = {{
    {{42, 2, 7, 42, 22, 3, 2, 5, 1, 0}},
    {{8, 1, 8, 0, 0, 2, 1, 0, 1, 0}},
    {{35, 1, 6, 34, 0, 2, 1, 1, 1, 0}},
}};

// Weight sets a frame can select per context with a 4-bit index.
inline constexpr std::array<std::array<ModeWeightPreset, kModeWeightPresetCount>, kModeContextCount>
    kModeWeightPresets = {{
        {{
            // context 0
            ModeWeightPreset{{{9, 32, 7, 9, 1, 14, 3, 14, 3, 0}},
                             {{15, 25, 19, 21, 12, 12, 18, 23, 10, 4}}},
            ModeWeightPreset{{{48, 1, 11, 29, 7, 1, 0, 1, 1, 0}},
                             {{39, 2, 27, 44, 27, 4, 3, 6, 2, 0}}},
            ModeWeightPreset{{{21, 1, 4, 32, 6, 2, 1, 1, 12, 0}},
                             {{32, 2, 10, 43, 23, 3, 19, 6, 21, 7}}},
            ModeWeightPreset{{{69, 0, 0, 10, 3, 0, 0, 0, 2, 0}},
                             {{83, 0, 2, 29, 12, 1, 3, 3, 2, 0}}},
            ModeWeightPreset{{{11, 1, 18, 43, 13, 0, 0, 3, 1, 0}},
                             {{20, 4, 36, 48, 35, 2, 5, 12, 2, 0}}},
            ModeWeightPreset{{{70, 0, 2, 37, 8, 0, 0, 0, 0, 0}},
                             {{44, 1, 10, 46, 26, 2, 2, 2, 1, 0}}},
            ModeWeightPreset{{{8, 0, 8, 74, 22, 0, 0, 0, 1, 0}},
                             {{15, 1, 21, 53, 42, 1, 2, 3, 2, 0}}},
            ModeWeightPreset{{{141, 0, 1, 11, 1, 0, 0, 0, 0, 0}},
                             {{42, 0, 4, 24, 11, 1, 1, 2, 0, 0}}},
            ModeWeightPreset{{{8, 4, 24, 21, 9, 0, 1, 11, 0, 0}},
                             {{19, 10, 45, 37, 29, 3, 7, 25, 2, 1}}},
            ModeWeightPreset{{{46, 0, 2, 54, 10, 0, 0, 0, 0, 0}},
                             {{42, 1, 10, 51, 30, 2, 2, 1, 1, 0}}},
            ModeWeightPreset{{{28, 0, 3, 75, 14, 0, 0, 0, 1, 0}},
                             {{32, 0, 10, 51, 33, 1, 2, 1, 2, 0}}},
            ModeWeightPreset{{{100, 0, 3, 21, 5, 0, 0, 1, 0, 0}},
                             {{46, 1, 9, 37, 20, 1, 2, 2, 1, 0}}},
            ModeWeightPreset{{{27, 0, 9, 53, 12, 0, 0, 1, 0, 0}},
                             {{29, 1, 25, 51, 34, 1, 3, 5, 2, 0}}},
            ModeWeightPreset{{{80, 0, 1, 69, 5, 0, 0, 0, 0, 0}},
                             {{38, 0, 4, 33, 16, 1, 1, 0, 1, 0}}},
            ModeWeightPreset{{{16, 0, 2, 104, 15, 0, 0, 0, 1, 0}},
                             {{20, 0, 8, 49, 33, 1, 1, 1, 1, 0}}},
            ModeWeightPreset{{{194, 0, 1, 1, 1, 0, 0, 0, 0, 0}}, {{16, 0, 1, 9, 3, 0, 1, 1, 0, 0}}},
        }},
        {{
            // context 1
            ModeWeightPreset{{{41, 1, 1, 0, 0, 0, 1, 0, 98, 4}},
                             {{22, 0, 31, 0, 0, 1, 7, 1, 25, 10}}},
            ModeWeightPreset{{{123, 6, 1, 0, 0, 5, 1, 0, 12, 0}},
                             {{37, 4, 27, 0, 0, 8, 7, 1, 10, 2}}},
            ModeWeightPreset{{{26, 14, 0, 0, 0, 55, 1, 0, 5, 1}},
                             {{14, 12, 24, 0, 0, 17, 9, 36, 7, 3}}},
            ModeWeightPreset{{{209, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {{5, 0, 27, 0, 0, 1, 1, 1, 0, 0}}},
            ModeWeightPreset{{{2, 4, 0, 0, 0, 0, 2, 1, 2, 0}}, {{5, 5, 121, 0, 0, 3, 4, 4, 2, 1}}},
            ModeWeightPreset{{{175, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {{5, 1, 48, 0, 0, 2, 1, 2, 1, 0}}},
            ModeWeightPreset{{{83, 2, 0, 0, 0, 1, 0, 0, 0, 0}}, {{5, 3, 102, 0, 0, 3, 2, 1, 0, 0}}},
            ModeWeightPreset{{{233, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {{6, 0, 8, 0, 0, 1, 1, 0, 1, 0}}},
            ModeWeightPreset{{{34, 112, 1, 0, 0, 6, 1, 0, 2, 0}},
                             {{16, 21, 28, 0, 0, 8, 7, 3, 5, 2}}},
            ModeWeightPreset{{{159, 2, 0, 0, 0, 3, 0, 0, 4, 0}},
                             {{35, 2, 25, 0, 0, 6, 5, 1, 4, 1}}},
            ModeWeightPreset{{{75, 5, 2, 0, 0, 3, 2, 1, 7, 0}},
                             {{39, 7, 48, 0, 0, 11, 16, 4, 10, 2}}},
            ModeWeightPreset{{{212, 0, 0, 0, 0, 1, 0, 0, 2, 0}}, {{21, 1, 9, 0, 0, 2, 2, 0, 2, 0}}},
            ModeWeightPreset{{{4, 0, 0, 0, 0, 0, 0, 0, 2, 0}}, {{2, 0, 172, 0, 0, 1, 2, 0, 0, 0}}},
            ModeWeightPreset{{{187, 1, 0, 0, 0, 3, 0, 0, 4, 0}},
                             {{22, 1, 17, 0, 0, 6, 4, 1, 4, 1}}},
            ModeWeightPreset{{{133, 1, 1, 0, 0, 0, 0, 0, 1, 0}}, {{6, 2, 70, 0, 0, 2, 4, 3, 1, 0}}},
            ModeWeightPreset{{{251, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {{1, 0, 2, 0, 0, 0, 0, 0, 0, 0}}},
        }},
        {{
            // context 2
            ModeWeightPreset{{{2, 2, 0, 0, 0, 11, 1, 0, 3, 0}}, {{3, 3, 2, 2, 0, 4, 4, 2, 2, 4}}},
            ModeWeightPreset{{{49, 3, 7, 42, 0, 2, 1, 1, 2, 0}},
                             {{46, 4, 31, 41, 0, 6, 7, 4, 4, 1}}},
            ModeWeightPreset{{{26, 1, 2, 67, 0, 1, 0, 0, 31, 1}},
                             {{25, 1, 10, 39, 0, 1, 14, 2, 26, 6}}},
            ModeWeightPreset{{{103, 1, 2, 33, 0, 1, 0, 0, 1, 0}},
                             {{46, 2, 10, 42, 0, 4, 3, 1, 3, 0}}},
            ModeWeightPreset{{{14, 9, 14, 22, 0, 2, 4, 6, 1, 0}},
                             {{31, 13, 54, 29, 0, 6, 18, 13, 5, 1}}},
            ModeWeightPreset{{{85, 0, 1, 69, 0, 0, 0, 0, 2, 0}},
                             {{39, 0, 9, 40, 0, 1, 3, 1, 3, 0}}},
            ModeWeightPreset{{{31, 0, 3, 130, 0, 0, 0, 0, 3, 0}},
                             {{28, 0, 14, 34, 0, 1, 3, 1, 3, 1}}},
            ModeWeightPreset{{{171, 0, 1, 25, 0, 0, 0, 0, 0, 0}},
                             {{25, 0, 5, 21, 0, 1, 1, 0, 0, 0}}},
            ModeWeightPreset{{{17, 68, 6, 13, 0, 6, 3, 4, 1, 0}},
                             {{21, 29, 15, 22, 0, 12, 14, 10, 7, 3}}},
            ModeWeightPreset{{{51, 0, 2, 91, 0, 0, 0, 0, 2, 0}},
                             {{39, 1, 12, 44, 0, 2, 3, 1, 3, 1}}},
            ModeWeightPreset{{{81, 0, 2, 106, 0, 0, 0, 0, 1, 0}},
                             {{25, 0, 9, 26, 0, 1, 1, 1, 1, 0}}},
            ModeWeightPreset{{{140, 0, 1, 24, 0, 1, 0, 0, 1, 0}},
                             {{37, 1, 8, 33, 0, 2, 2, 1, 2, 0}}},
            ModeWeightPreset{{{14, 1, 11, 90, 0, 0, 1, 2, 1, 0}},
                             {{23, 3, 53, 31, 0, 3, 5, 6, 2, 0}}},
            ModeWeightPreset{{{123, 0, 1, 57, 0, 0, 0, 0, 0, 0}},
                             {{29, 0, 7, 30, 0, 1, 1, 1, 1, 0}}},
            ModeWeightPreset{{{13, 0, 4, 175, 0, 0, 0, 0, 1, 0}},
                             {{14, 0, 20, 20, 0, 1, 1, 1, 1, 0}}},
            ModeWeightPreset{{{202, 0, 1, 2, 0, 0, 0, 0, 0, 0}}, {{23, 0, 3, 9, 0, 1, 1, 1, 0, 0}}},
        }},
    }};

// Chance in 1/256 of a 0, which selects the short form (magnitudes 0..7). 162 makes that about 63%
// for x, and 164 about 64% for y.
inline constexpr std::array<uint8_t, kVectorComponentCount> kDefaultVectorFormProbs = {162, 164};
// Even odds. The sign is read only after a nonzero magnitude, and a 1 makes it negative.
inline constexpr std::array<uint8_t, kVectorComponentCount> kDefaultVectorSignProbs = {128, 128};
// Node 0 splits 0..3 from 4..7. Node 1 splits 0..1 from 2..3, with nodes 2 and 3 choosing within
// those pairs; node 4 splits 4..5 from 6..7, with nodes 5 and 6 choosing within them. Magnitude 5
// therefore reads node 0 as 1, node 4 as 0 and node 5 as 1.
inline constexpr std::array<std::array<uint8_t, kVectorShortNodeCount>, kVectorComponentCount>
    kDefaultVectorShortProbs = {{
        {{225, 146, 172, 147, 214, 39, 156}},
        {{204, 170, 119, 235, 140, 230, 228}},
    }};
// The index is the bit's number, not its place in the stream, where the order is 0, 1, 2, 7, 6, 5,
// 4, 3. Entry 3 is used only when one of bits 4..7 is set: with just bits 0 and 2 set, the
// magnitude is 5 + 8 = 13 and bit 3 is never read.
inline constexpr std::array<std::array<uint8_t, kVectorLongBitCount>, kVectorComponentCount>
    kDefaultVectorLongBitProbs = {{
        {{247, 210, 135, 68, 138, 220, 239, 246}},
        {{244, 184, 201, 44, 173, 221, 239, 253}},
    }};

// Probabilities of the update flags of the vector model, per component: form, sign, the seven
// short-tree nodes, then the eight long-form bits.
inline constexpr int kVectorUpdateProbCount = 2 + kVectorShortNodeCount + kVectorLongBitCount;
// Entries 0 and 1 are form and sign, 2..8 the short tree, 9..16 the long bits. High values make an
// unset flag cheap: at 254 a flag is set about 2 times in 256, at 237 (form of x) about 19 times.
inline constexpr std::array<std::array<uint8_t, kVectorUpdateProbCount>, kVectorComponentCount>
    kVectorUpdateProbs = {{
        {{237, 246, 253, 253, 254, 254, 254, 254, 254, 254, 254, 254, 254, 254, 250, 250, 252}},
        {{231, 243, 245, 253, 254, 254, 254, 254, 254, 254, 254, 254, 254, 254, 251, 251, 254}},
    }};

// Probabilities of the mode-weight update syntax.
inline constexpr uint8_t kModePresetFlagProb = 174;
// At 254 a 0 costs about 0.01 bit, a 1 about 7 bits.
inline constexpr uint8_t kModeDeltaFlagProb = 254;
// A 0 has a chance of about 80% and costs about a third of a bit.
inline constexpr uint8_t kWeightDeltaNonZeroProb = 205;
// Two thirds of the cases (171 of 256) take the 4 or 8 branch.
inline constexpr uint8_t kWeightDeltaLargeProb = 171;    // 0: delta 4 or 8
// Delta 4 is the likelier of the two, at 173 of 256.
inline constexpr uint8_t kWeightDeltaFourProb = 83;      // 0: delta 8, 1: delta 4
// Four times a 7-bit literal spans 0..508, so the product needs a type wider than the uint8_t
// weights.
inline constexpr uint8_t kWeightDeltaLiteralProb = 199;  // 1: 4 x 7-bit literal
// This and the next two are close to even, with a 0 at about 55, 49 and 41 percent, so each such
// decision costs roughly one bit either way.
inline constexpr uint8_t kWeightDelta12Prob = 140;
inline constexpr uint8_t kWeightDelta16Prob = 125;
inline constexpr uint8_t kWeightDelta20Prob = 104;

}  // namespace kz9
