/*
 * Checks the dequantiser's tables against known factors, the rule for when they are rebuilt, and
 * the loop filter limits by index. Each table test creates a state, sets a quantiser index on it
 * and reads back the luma and chroma tables. Entry 0 holds the DC factor and entries 1 to 63 share
 * the AC factor.
 */
#include "decoder/dequant.h"

#include <gtest/gtest.h>

namespace kz9 {
namespace {

TEST(DequantTest, FactorsAreFourTimesTheStepsOfTheIndex) {
    struct Row {
        int quantizerIndex;
        int16_t dc;
        int16_t ac;
    };
    // Factors are four times the step: index 4 gives 180 = 4 * 45 for DC and 344 = 4 * 86 for AC.
    const Row rows[] = {
        {0, 188, 376}, {4, 180, 344}, {17, 140, 196}, {31, 104, 132}, {47, 64, 68},
        {51, 44, 52},  {63, 8, 4},    {-5, 188, 376},  // clamped to the coarsest index
        {64, 8, 4},                                    // and to the finest
    };
    auto state = CreateDequantState(kZigzagLayout);
    ASSERT_NE(state, nullptr);
    for (const Row& r : rows) {
        SetQuantizer(*state, r.quantizerIndex);
        for (const auto* table : {&state->luma, &state->chroma}) {
            EXPECT_EQ((*table)[0], r.dc) << r.quantizerIndex;
            for (int k = 1; k < 64; ++k) ASSERT_EQ((*table)[k], r.ac) << r.quantizerIndex;
        }
        // Both tables hold equal values here, so only their addresses show which one a block gets.
        EXPECT_EQ(DequantTableForBlock(*state, 0), state->luma.data());
        EXPECT_EQ(DequantTableForBlock(*state, 5), state->chroma.data());
    }
}

TEST(DequantTest, RebuildsOnlyWhenTheAcStepChangesOrWhenMarkedUnbuilt) {
    auto state = CreateDequantState(kZigzagLayout);
    ASSERT_NE(state, nullptr);
    // A new state is unbuilt: the first frame's quantiser fills the tables.
    EXPECT_EQ(state->luma[1], 0);
    SetQuantizer(*state, 10);
    EXPECT_EQ(state->luma[1], 4 * 62);
    // No multiple of four equals 1, so the marker cannot be mistaken for a rebuilt factor.
    state->luma[1] = 1;  // a rebuild would overwrite this
    SetQuantizer(*state, 10);
    EXPECT_EQ(state->luma[1], 1);
    EXPECT_EQ(state->quantizerIndex, 10);
    MarkDequantUnbuilt(*state);
    SetQuantizer(*state, 10);
    EXPECT_EQ(state->luma[1], 4 * 62);
    SetQuantizer(*state, 11);
    EXPECT_EQ(state->luma[0], 4 * 41);
    EXPECT_EQ(state->luma[1], 4 * 58);
    DestroyDequantState(state);
    EXPECT_EQ(state, nullptr);
    DestroyDequantState(state);  // an absent state is accepted
}

TEST(DequantTest, LoopFilterLimitsByIndex) {
    // The inclusive ranges join without gaps, so indices 0 to 63 are each checked once.
    const struct {
        int first, last, limit;
    } ranges[] = {{0, 1, 14},  {2, 3, 13},  {4, 5, 12},  {6, 9, 10},  {10, 35, 8}, {36, 41, 7},
                  {42, 47, 6}, {48, 51, 5}, {52, 58, 4}, {59, 62, 3}, {63, 63, 2}};
    for (const auto& r : ranges)
        for (int q = r.first; q <= r.last; ++q) EXPECT_EQ(kLoopFilterLimit[q], r.limit) << q;
}

}  // namespace
}  // namespace kz9
