/*
 * Checks the search for the nearest and near motion vectors around a macroblock, and the mode
 * context that follows from the result. The grid tests place neighbours in a small bordered grid,
 * whose search method runs three implementations on the same data, requires them to agree and
 * returns the reference result. That result is then compared with neighbourhoods worked out by
 * hand, while the random grids rely on the agreement alone. One displacement table fixes the
 * search order for the grids and is also held against the offsets of a real decoder instance.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "decoder/codec_routines.h"
#include "decoder/decoder_instance.h"
#include "decoder/mode_decoder.h"

namespace kz9 {
namespace {

using M = CodingMode;

// Neighbour displacements (row, column) in search order.
constexpr int kDisplacements[12][2] = {{-1, 0},  {0, -1},  {-1, -1}, {-1, 1}, {-2, 0},  {0, -2},
                                       {-1, -2}, {-2, -1}, {-2, 1},  {-1, 2}, {-2, -2}, {-2, 2}};

// A bordered grid sized exactly (no slack), so that any read past it is caught by the
// address sanitizer.
struct Grid {
    // Keep this declaration order: members are initialised in the order they are declared, and
    // modes is sized from rows and cols, then vectors from modes.
    int rows, cols;  // picture macroblocks
    std::vector<CodingMode> modes;
    std::vector<MotionVector> vectors;
    std::array<int32_t, kCandidateCount> offsets{};

    // The border is three entries wide on each side, one more than the largest displacement, so a
    // search from a picture corner stays inside. Every mode starts as Intra, which no search
    // accepts, so a test sets only the neighbours it needs. A 1 x 1 picture gets 7 x 7 = 49
    // entries.
    Grid(int pictureRows, int pictureCols)
        : rows(pictureRows),
          cols(pictureCols),
          modes(static_cast<size_t>((rows + 6) * (cols + 6)), M::Intra),
          vectors(modes.size()) {
        for (size_t i = 0; i < 12; ++i) {
            // A displacement becomes a single index step through the row stride: with 6 picture
            // columns the stride is 12, so (-2, 1) gives -23.
            offsets[i] = kDisplacements[i][0] * (cols + 6) + kDisplacements[i][1];
        }
    }
    // Skips the three border rows and columns: with 6 picture columns, (0, 0) is entry 3 * 12 + 3
    // = 39. Coordinates from -3 up to two past the last row or column address the border.
    [[nodiscard]] int32_t Index(int row, int col) const { return (row + 3) * (cols + 6) + col + 3; }
    void Set(int row, int col, CodingMode mode, MotionVector v) {
        modes[static_cast<size_t>(Index(row, col))] = mode;
        vectors[static_cast<size_t>(Index(row, col))] = v;
    }
    // The definition's result; the decoder's own search (and the context it gives) must agree.
    [[nodiscard]] VectorCandidates Search(int row, int col, int kind) const {
        // Nearest is the first non-zero vector of the requested kind in search order, near is the
        // first later one that differs from it, and index 12 means that nothing was found.
        const VectorCandidates c =
            SearchVectorCandidates(modes.data(), vectors.data(), Index(row, col), offsets, kind);
        // The expectations below are shared by every caller, so the trace says which kind and
        // position failed.
        SCOPED_TRACE(testing::Message() << "kind " << kind << " at " << row << "," << col);
        VectorCandidates inOrder;
        EXPECT_EQ(mode_decoder_detail::SearchInOrder(modes.data(), vectors.data(), Index(row, col),
                                                     offsets, kind, inOrder),
                  ModeContextOf(c));
        const mode_decoder_detail::CandidateSearch search(modes.data(), vectors.data(),
                                                          Index(row, col), offsets);
        VectorCandidates fast;
        // The kind is a template argument here and must be a constant, so the run-time value
        // selects one of two instantiations.
        const int context = kind == kSearchLastFrame ? search.Search<kSearchLastFrame>(fast)
                                                     : search.Search<kSearchGoldenFrame>(fast);
        EXPECT_EQ(fast.nearestIndex, c.nearestIndex);
        EXPECT_EQ(fast.nearest, c.nearest);
        EXPECT_EQ(fast.near, c.near);
        EXPECT_EQ(context, ModeContextOf(c));
        return c;
    }
};

TEST(ModeCandidateTest, InstanceOffsetsFollowTheSearchOrder) {
    // 176 pixels wide: 11 picture macroblocks, 17 grid columns.
    DecoderInstancePtr instance = CreateDecoderInstance(176, 144, PlainCodecRoutines());
    // An ASSERT leaves the test on a null instance, which the next lines would dereference.
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->macroblockColumns, 17);
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(instance->candidateOffsets[i], kDisplacements[i][0] * 17 + kDisplacements[i][1])
            << "position " << i;
    }
    // A literal for the last displacement (-2, 2), -2 * 17 + 2, so that one value does not depend
    // on the formula used in the loop.
    EXPECT_EQ(instance->candidateOffsets[11], -32);
}

TEST(ModeCandidateTest, EachPositionIsFoundAtItsIndex) {
    for (int k = 0; k < 12; ++k) {
        Grid g(5, 6);
        // The x value k + 1 is different for each position, so a result taken from another
        // position would not match. From (3, 3) all twelve positions lie inside the 5 x 6 picture.
        g.Set(3 + kDisplacements[k][0], 3 + kDisplacements[k][1], M::InterNearestLast,
              MotionVector{static_cast<int16_t>(k + 1), -3});
        const VectorCandidates c = g.Search(3, 3, kSearchLastFrame);
        EXPECT_EQ(c.nearestIndex, k);
        EXPECT_EQ(c.nearest, (MotionVector{static_cast<int16_t>(k + 1), -3}));
        // With a single vector in the grid there is no second one to be near, which is what
        // context 2 stands for.
        EXPECT_EQ(c.near, MotionVector{});
        EXPECT_EQ(ModeContextOf(c), 2);
    }
}

TEST(ModeCandidateTest, CraftedNeighbourhoods) {
    struct Neighbour {
        int position;  // index into kDisplacements
        CodingMode mode;
        MotionVector v;
    };
    struct Case {
        const char* what;
        std::vector<Neighbour> neighbours;
        int kind;
        VectorCandidates expected;
        // It is -1 for a golden search, where the check is skipped because the context is defined
        // by the last-frame search alone.
        int context;  // of a last-frame search
    };
    // Expected candidates are listed as nearest, near, index. In the case where near must differ,
    // position 1 gives nearest (2, 2), position 2 repeats it, 3 is golden, 4 is zero, and 5 gives
    // near (-2, 2). The search is then complete, so (5, 5) at position 6 has no effect, and two
    // distinct vectors make the context 0.
    const Case cases[] = {
        {"nothing around", {}, kSearchLastFrame, {{}, {}, 12}, 1},
        {"equal above and left: near skips the repeat",
         {{0, M::InterNewVectorLast, {4, -2}}, {1, M::InterNearestLast, {4, -2}}},
         kSearchLastFrame,
         {{4, -2}, {}, 0},
         2},
        {"zero vectors and intra never count",
         {{0, M::InterNoVectorLast, {}},
          {1, M::Intra, {9, 9}},
          {2, M::InterNearestLast, {}},
          {3, M::InterNearLast, {-1, 0}}},
         kSearchLastFrame,
         {{-1, 0}, {}, 3},
         2},
        {"near is the first later vector that differs",
         {{1, M::InterFourVectors, {2, 2}},
          {2, M::InterNearestLast, {2, 2}},
          {3, M::InterNewVectorGolden, {7, 7}},
          {4, M::InterNearLast, {0, 0}},
          {5, M::InterNewVectorLast, {-2, 2}},
          {6, M::InterNearLast, {5, 5}}},
         kSearchLastFrame,
         {{2, 2}, {-2, 2}, 1},
         0},
        {"last search ignores golden neighbours",
         {{0, M::InterNearestGolden, {5, 5}}, {1, M::InterNewVectorLast, {3, 3}}},
         kSearchLastFrame,
         {{3, 3}, {}, 1},
         2},
        {"golden search ignores last neighbours",
         {{0, M::InterNewVectorLast, {3, 3}},
          {2, M::InterNoVectorGolden, {}},
          {7, M::InterNearGolden, {5, 5}},
          {11, M::InterNewVectorGolden, {-8, 1}}},
         kSearchGoldenFrame,
         {{5, 5}, {-8, 1}, 7},
         -1},
        {"stored values outside the modes never match",
         {{0, static_cast<CodingMode>(-1), {1, 1}},
          {1, static_cast<CodingMode>(10), {1, 1}},
          {2, static_cast<CodingMode>(127), {1, 1}},
          {9, M::InterNearLast, {1, 2}}},
         kSearchLastFrame,
         {{1, 2}, {}, 9},
         2},
        {"extreme vectors",
         {{0, M::InterNewVectorLast, {-32768, 32767}},
          {10, M::InterNewVectorLast, {32767, -32768}}},
         kSearchLastFrame,
         {{-32768, 32767}, {32767, -32768}, 0},
         0},
    };
    for (const Case& c : cases) {
        Grid g(5, 6);
        for (const Neighbour& n : c.neighbours) {
            g.Set(3 + kDisplacements[n.position][0], 3 + kDisplacements[n.position][1], n.mode,
                  n.v);
        }
        const VectorCandidates r = g.Search(3, 3, c.kind);
        EXPECT_EQ(r.nearestIndex, c.expected.nearestIndex) << c.what;
        EXPECT_EQ(r.nearest, c.expected.nearest) << c.what;
        EXPECT_EQ(r.near, c.expected.near) << c.what;
        if (c.context >= 0) {
            EXPECT_EQ(ModeContextOf(r), c.context) << c.what;
        }
    }
}

TEST(ModeCandidateTest, BorderMacroblocksNeverMatchAndReadsStayInTheGrid) {
    // Every grid entry outside the picture keeps Intra (with a vector that would match if it
    // counted); every picture macroblock is searched, corners included, for both kinds.
    for (const auto& [rows, cols] :
         {std::pair{1, 1}, std::pair{1, 4}, std::pair{3, 1}, std::pair{2, 3}}) {
        Grid g(rows, cols);
        // The picture entries are Intra too, so only the mode can rule out these non-zero vectors,
        // and the expected index is 12 everywhere.
        for (auto& v : g.vectors) v = MotionVector{6, 6};
        for (int row = 0; row < rows; ++row) {
            for (int col = 0; col < cols; ++col) {
                for (int kind : {kSearchLastFrame, kSearchGoldenFrame}) {
                    const VectorCandidates c = g.Search(row, col, kind);
                    EXPECT_EQ(c.nearestIndex, 12)
                        << rows << "x" << cols << " at " << row << "," << col;
                }
            }
        }
    }
}

TEST(ModeCandidateTest, CornerMacroblockSeesOnlyItsPictureNeighbours) {
    Grid g(2, 2);
    g.Set(0, 0, M::InterNewVectorLast, {1, 0});
    g.Set(0, 1, M::InterNewVectorLast, {2, 0});
    g.Set(1, 0, M::InterNewVectorLast, {3, 0});
    // Bottom-right: above (0,1), left (1,0), above-left (0,0).
    const VectorCandidates c = g.Search(1, 1, kSearchLastFrame);
    EXPECT_EQ(c.nearestIndex, 0);
    EXPECT_EQ(c.nearest, (MotionVector{2, 0}));
    // The left neighbour at position 1 already supplies near, so the vector above-left at position
    // 2 is not used.
    EXPECT_EQ(c.near, (MotionVector{3, 0}));
    // Top-right of the first row: only the left neighbour is in the picture.
    const VectorCandidates first = g.Search(0, 1, kSearchLastFrame);
    // The vector at (1, 0) lies below this macroblock, and no displacement has a positive row.
    EXPECT_EQ(first.nearestIndex, 1);
    EXPECT_EQ(first.nearest, (MotionVector{1, 0}));
}

TEST(ModeCandidateTest, DecoderSearchAgreesOnRandomGrids) {
    // Few distinct vectors and every stored byte value, so that repeats, zero vectors and modes
    // outside 0..9 all occur; widths down to one macroblock (the narrowest grid rows).
    std::mt19937 rng(20);
    const MotionVector kVectors[] = {{0, 0},  {1, 0},      {0, 1},      {1, 1},
                                     {-1, 0}, {0, -32768}, {-32768, 0}, {32767, -1}};
    for (const auto& [rows, cols] :
         {std::pair{3, 1}, std::pair{3, 2}, std::pair{4, 5}, std::pair{5, 11}}) {
        for (int trial = 0; trial < 40; ++trial) {
            Grid g(rows, cols);
            for (int row = 0; row < rows; ++row) {
                for (int col = 0; col < cols; ++col) {
                    // One random number supplies both mode and vector. One time in eight the mode
                    // is a raw byte from -128 to 127, otherwise it is 0..9; bits 16 to 18 pick the
                    // vector.
                    const uint32_t r = rng();
                    const auto mode =
                        static_cast<CodingMode>(r % 8 == 0 ? static_cast<int>(r >> 8 & 0xFF) - 128
                                                           : static_cast<int>(r >> 3) % 10);
                    g.Set(row, col, mode, kVectors[(r >> 16) % 8]);
                }
            }
            for (int row = 0; row < rows; ++row) {
                for (int col = 0; col < cols; ++col) {
                    (void)g.Search(row, col, kSearchLastFrame);
                    (void)g.Search(row, col, kSearchGoldenFrame);
                }
            }
        }
    }
}

}  // namespace
}  // namespace kz9
