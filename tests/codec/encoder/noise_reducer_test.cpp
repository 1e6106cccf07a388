// The temporal noise reducer's life cycle and arithmetic, on the plain filter (the comparison
// harness proves the faster forms equal to it).

#include "encoder/noise_reducer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kz9 {
namespace {

const EncoderRoutines& PlainRoutines() {
    static const EncoderRoutines routines = [] {
        EncoderRoutines r{};
        InitEncoderRoutines(r, ProcessorFeatures{}, SimdLevel::kPlain);
        return r;
    }();
    return routines;
}

NoiseReducer MakeReducer(int level, size_t bytes) {
    NoiseReducer r;
    r.noiseLevel = level;
    EXPECT_TRUE(ReallocateNoiseReducer(r, bytes, PlainRoutines()));
    return r;
}

TEST(NoiseReducerTest, ReachOfEveryLevel) {
    // A still picture of 100, then one where byte j is 100 + d_j: a byte moves back toward 100
    // exactly when d^2 >> level < 6, the largest such |d| given per level.
    const int kReach[] = {0, 3, 4, 6, 9, 13, 19};
    for (int level = 1; level <= kMaxNoiseLevel; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        std::vector<int> differences;
        for (int d = -30; d <= 30; ++d) differences.push_back(d);
        NoiseReducer r = MakeReducer(level, differences.size());
        std::vector<uint8_t> still(differences.size(), 100);
        ReduceNoise(r, still);
        std::vector<uint8_t> moved(differences.size());
        for (size_t j = 0; j < differences.size(); ++j)
            moved[j] = static_cast<uint8_t>(100 + differences[j]);
        std::vector<uint8_t> filtered = moved;
        ReduceNoise(r, filtered);
        for (size_t j = 0; j < differences.size(); ++j) {
            const int d = differences[j];
            const bool inReach = d != 0 && (d < 0 ? -d : d) <= kReach[level];
            EXPECT_EQ(filtered[j] != moved[j], inReach) << "difference " << d;
            // Toward 100, never past it.
            EXPECT_LE(std::min<int>(moved[j], 100), filtered[j]) << "difference " << d;
            EXPECT_LE(filtered[j], std::max<int>(moved[j], 100)) << "difference " << d;
        }
    }
}

TEST(NoiseReducerTest, SevenFramesReplaceTheWholeHistory) {
    // Level 6, a byte at 100, then 110 for seven frames: the difference 10 gives e = 1, weight
    // 13. Frame 1 has one 110 (its own, weight 16) among six 100s: A = 16 + 6 x 13 = 94,
    // S = 16 x 110 + 78 x 100 = 9560, (9560 + 47) x (65536 / 94 = 697) >> 16 = 102. Each frame
    // replaces one more 100, and frame 7 wraps to the first value, filled by frame 0: all seven
    // are then 110.
    NoiseReducer r = MakeReducer(6, 1);
    const uint8_t kInputs[] = {100, 110, 110, 110, 110, 110, 110, 110};
    const uint8_t kOutputs[] = {100, 102, 103, 105, 106, 108, 109, 110};
    for (size_t f = 0; f < std::size(kInputs); ++f) {
        std::vector<uint8_t> picture = {kInputs[f]};
        ReduceNoise(r, picture);
        EXPECT_EQ(picture[0], kOutputs[f]) << "frame " << f;
    }
    EXPECT_EQ(r.filteredFrames, 8);
}

TEST(NoiseReducerTest, FirstFramesAfterAStartPassUnchanged) {
    // 300-byte pictures into a history for 300 bytes; then something may restart it.
    std::vector<uint8_t> base(400);
    for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<uint8_t>(40 + i % 7);
    std::vector<uint8_t> near = base;
    for (auto& b : near) b = static_cast<uint8_t>(b + 2);
    struct Case {
        const char* name;
        void (*between)(NoiseReducer&);
        size_t secondBytes;
        bool secondFiltered;
    };
    const Case kCases[] = {
        {"next frame", [](NoiseReducer&) {}, 300, true},
        {"after a key frame", ResetNoiseReducer, 300, false},
        {"smaller picture", [](NoiseReducer&) {}, 200, false},
        {"larger picture than allocated (the history grows)", [](NoiseReducer&) {}, 400, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        NoiseReducer r = MakeReducer(3, 300);
        std::vector<uint8_t> first(base.begin(), base.begin() + 300);
        ReduceNoise(r, first);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), base.begin()))
            << "a first frame only fills the history";
        c.between(r);
        const std::vector<uint8_t> given(near.begin(),
                                         near.begin() + static_cast<ptrdiff_t>(c.secondBytes));
        std::vector<uint8_t> second = given;
        ReduceNoise(r, second);
        EXPECT_EQ(second != given, c.secondFiltered);
        // Whatever restarted, the frame after it is filtered against it.
        std::vector<uint8_t> third = given;
        for (auto& b : third) b = static_cast<uint8_t>(b + 2);
        const std::vector<uint8_t> thirdGiven = third;
        ReduceNoise(r, third);
        EXPECT_NE(third, thirdGiven);
    }
}

TEST(NoiseReducerTest, LevelZeroLeavesPicturesAlone) {
    NoiseReducer r = MakeReducer(0, 16);
    std::vector<uint8_t> picture(16, 7);
    for (int f = 0; f < 3; ++f) {
        picture[0] = static_cast<uint8_t>(7 + f);
        const std::vector<uint8_t> given = picture;
        ReduceNoise(r, picture);
        EXPECT_EQ(picture, given);
    }
    EXPECT_EQ(r.filteredFrames, 0);
}

TEST(NoiseReducerTest, ReallocationTakesTheTierAndRestarts) {
    NoiseReducer r = MakeReducer(2, 64);
    std::vector<uint8_t> picture(64, 50);
    ReduceNoise(r, picture);
    ReduceNoise(r, picture);
    EXPECT_EQ(r.filteredFrames, 2);
    EXPECT_EQ(r.filter, FilterNoise_plain);
    EncoderRoutines routines = PlainRoutines();
    routines.filterNoise = nullptr;  // a table without the slot still filters, plainly
    ASSERT_TRUE(ReallocateNoiseReducer(r, 128, routines));
    EXPECT_EQ(r.filteredFrames, 0);
    EXPECT_EQ(r.pictureBytes, 128u);
    EXPECT_EQ(r.filter, FilterNoise_plain);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r.history.data()) % 32, 0u);
    EXPECT_GE(r.history.size(), 7u * 128u);
    ASSERT_TRUE(ReallocateNoiseReducer(r, 0, routines));
    EXPECT_TRUE(r.history.empty());
}

}  // namespace
}  // namespace kz9
