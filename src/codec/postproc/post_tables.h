#pragma once

// Constant tables of the post-processing filters, indexed by quantizer index (0..63, 63 the
// finest step) unless stated otherwise.

#include <array>
#include <cassert>
#include <cstdint>
#include <initializer_list>

namespace kz9 {

inline constexpr int kQuantizerCount = 64;
using QuantizerTable = std::array<int32_t, kQuantizerCount>;

namespace post_tables_detail {

struct Run {
    int32_t value;
    int count;
};

// Tables are written as runs of equal entries, the way they are usually quoted.
consteval QuantizerTable FromRuns(std::initializer_list<Run> runs) {
    QuantizerTable table{};
    int at = 0;
    for (const Run& run : runs) {
        for (int i = 0; i < run.count; ++i) {
            if (at >= kQuantizerCount) throw "table has more than 64 entries";
            table[at++] = run.value;
        }
    }
    if (at != kQuantizerCount) throw "table has fewer than 64 entries";
    return table;
}

}  // namespace post_tables_detail

// dcStep / 2 + 2: the luma, chroma and version-0/1 deringing thresholds v(Q).
inline constexpr QuantizerTable kEdgeThresholds = {
    25, 25, 25, 25, 24, 23, 23, 23, 23, 23, 23, 22, 22, 22, 22, 22, 22, 19, 19, 19, 19, 18,
    18, 18, 18, 18, 18, 18, 15, 15, 15, 15, 14, 14, 14, 14, 13, 13, 11, 11, 11, 11, 11, 11,
    10, 10, 10, 10, 10, 10, 9,  7,  7,  7,  7,  7,  6,  6,  5,  4,  3,  3,  3,  3};

// Limit T(Q) of the bounding function, table sets 5 and above.
inline constexpr QuantizerTable kBoundingLimits = {
    15, 15, 15, 15, 10, 10, 10, 10, 10, 10, 10, 10, 10, 9, 8, 8, 8, 8, 8, 8, 8, 8,
    8,  8,  8,  7,  7,  7,  7,  7,  7,  7,  6,  6,  6,  6, 5, 5, 5, 5, 5, 4, 4, 4,
    4,  4,  4,  3,  3,  3,  3,  3,  3,  2,  2,  2,  2,  2, 1, 1, 1, 0, 0, 0};

// The decoder's loop-filter limits, table sets 5 and above.
inline constexpr QuantizerTable kLoopFilterLimits = post_tables_detail::FromRuns(
    {{14, 2}, {13, 2}, {12, 2}, {10, 4}, {8, 26}, {7, 6}, {6, 6}, {5, 4}, {4, 7}, {3, 4}, {2, 1}});

// Table sets 4 and below use this one table for both limits.
inline constexpr QuantizerTable kEarlyLimits = post_tables_detail::FromRuns({{30, 1},
                                                                             {25, 1},
                                                                             {20, 2},
                                                                             {15, 2},
                                                                             {14, 2},
                                                                             {13, 2},
                                                                             {12, 2},
                                                                             {11, 2},
                                                                             {10, 2},
                                                                             {9, 2},
                                                                             {8, 2},
                                                                             {7, 4},
                                                                             {6, 4},
                                                                             {5, 4},
                                                                             {4, 4},
                                                                             {3, 4},
                                                                             {2, 16},
                                                                             {1, 8}});

// Deringing threshold t(Q): versions 5 and above, and versions 2 to 4 (0 and 1 use the
// edge thresholds).
inline constexpr QuantizerTable kDeringThresholdsV5 = post_tables_detail::FromRuns(
    {{9, 4}, {8, 4}, {7, 8}, {6, 26}, {5, 6}, {4, 4}, {3, 4}, {2, 3}, {0, 5}});
inline constexpr QuantizerTable kDeringThresholdsV2 = post_tables_detail::FromRuns(
    {{9, 2}, {8, 2}, {7, 4}, {6, 16}, {5, 16}, {4, 16}, {3, 4}, {2, 4}});

// Deringing sharpening weight s(Q), given to pairs that differ far beyond the threshold.
inline constexpr QuantizerTable kDeringSharpening = post_tables_detail::FromRuns(
    {{-12, 1}, {-11, 1}, {-10, 2}, {-9, 4}, {-6, 8}, {-4, 8}, {-2, 16}, {0, 24}});

// Light-deblocking limits of versions 0 and 1 (later versions use the bounding limits).
inline constexpr QuantizerTable kLightDeblockLimitsV0 = post_tables_detail::FromRuns({{30, 1},
                                                                                      {25, 1},
                                                                                      {20, 2},
                                                                                      {15, 2},
                                                                                      {14, 2},
                                                                                      {13, 2},
                                                                                      {12, 2},
                                                                                      {11, 2},
                                                                                      {10, 2},
                                                                                      {9, 2},
                                                                                      {8, 2},
                                                                                      {7, 4},
                                                                                      {6, 4},
                                                                                      {5, 4},
                                                                                      {4, 4},
                                                                                      {3, 4},
                                                                                      {2, 8},
                                                                                      {0, 16}});

// min(max(i, 0), 255) for i = -256..511; every filter's intermediate lies in that range.
inline constexpr int kClampTableOffset = 256;
inline constexpr std::array<uint8_t, 768> kClampTable = [] {
    std::array<uint8_t, 768> table{};
    for (int i = 0; i < 768; ++i) {
        const int value = i - kClampTableOffset;
        table[i] = static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
    }
    return table;
}();

[[nodiscard]] inline uint8_t ClampPixel(int value) {
    assert(value >= -kClampTableOffset && value < 768 - kClampTableOffset);
    return kClampTable[static_cast<unsigned>(value + kClampTableOffset)];
}

// The tables that start-up hands to InitPostProcessing, and those it selects by table set;
// the start-up values until it runs.
struct PostProcessingTables {
    QuantizerTable lumaThresholds = kEdgeThresholds;
    QuantizerTable chromaThresholds = kEdgeThresholds;
    QuantizerTable deringThresholdsV0 = kEdgeThresholds;  // versions 0 and 1
    QuantizerTable boundingLimits = kBoundingLimits;
    QuantizerTable loopFilterLimits = kLoopFilterLimits;
};

[[nodiscard]] const PostProcessingTables& GetPostProcessingTables();

// Clamps a quantizer index from the stream into the tables' range.
[[nodiscard]] inline int QuantizerSlot(int32_t quantizer) {
    return quantizer < 0 ? 0 : quantizer >= kQuantizerCount ? kQuantizerCount - 1 : quantizer;
}

}  // namespace kz9
