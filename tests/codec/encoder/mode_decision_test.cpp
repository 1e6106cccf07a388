/*
 * Builds small pictures whose content dictates the right answer, runs the frame mode decision over
 * them and checks the chosen modes, vectors, statistics and stored block words. Most tests go
 * through Decide, which fills the references, derives the source from them, prepares token costs
 * and coding, and only then runs an inter frame on a fresh bench. The bench carries the codec,
 * decisions, statistics and state from one call to the next, so tests that run several frames on
 * one bench depend on their order. Threshold and vector range tests replace the exhaustive search
 * with ScriptedSearch, whose errors and vectors are set by hand.
 */
#include "encoder/mode_decision.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "decoder/codec_routines.h"
#include "encoder/mode_decision_tables.h"
#include "mode_decision_fixture.h"

// Decisions on pictures whose right modes are known, by both ways of comparing candidates,
// with an exhaustive search standing in for motion estimation.

namespace kz9 {
namespace {

using kz9test::Copied;
using kz9test::DecisionBench;
using kz9test::Displaced;
using kz9test::ExhaustiveSearch;
using kz9test::FillNoise;
using kz9test::Source;

constexpr int kColumns = 5;
constexpr int kRows = 4;
constexpr int kQuantizer = 32;
constexpr int kSearchRange = 6;

// On a fresh bench the speed alone selects how candidates are compared. On a used bench it may
// not, because the rate-distortion choice sticks in the state.
struct Path {
    const char* name;
    SpeedSetting speed;
};
constexpr std::array<Path, 2> kPaths = {{
    {"score path", SpeedSetting::kGoodQuality},
    {"rate-distortion path", SpeedSetting::kBestQuality},
}};

// How the references are filled and the source made from them.
struct Scene {
    // Runs first, on the codec's own last and golden frames.
    std::function<void(YuvFrame& last, YuvFrame& golden)> references;
    // Runs second and sees the filled references, so the source can be cut out of them with a
    // known displacement.
    std::function<Source(const YuvFrame& last, const YuvFrame& golden)> source;
};

// Different seeds make the two references unrelated, so a block copied from one has no good match
// in the other and the expected reference is unambiguous.
void TwoPictures(YuvFrame& last, YuvFrame& golden) {
    FillNoise(last, 1);
    FillNoise(golden, 2);
}

// One generator runs on through the three planes, keeping the low 8 bits of each output, so a seed
// gives the same picture in each run. Callers pick seeds other than the references' 1 and 2 when
// the content must match neither.
Source NoiseSource(int width, int height, uint32_t seed) {
    Source s(width, height);
    std::mt19937 rng(seed);
    for (auto& plane : s.planes)
        for (uint8_t& v : plane) v = static_cast<uint8_t>(rng());
    return s;
}

// Vectors count quarter samples in luma, as the division by 4 in MixedScene shows: {12, -8} points
// 3 columns right and 2 lines up in the reference.
constexpr MotionVector kShift{12, -8};
// Two columns right and two lines down, different from kShift so that a vector taken from the
// wrong scene shows up.
constexpr MotionVector kGoldenShift{8, 8};
// Each luma quarter of every macroblock moves on its own.
constexpr std::array<MotionVector, 4> kQuadrantShifts = {{{8, 0}, {0, 8}, {0, -8}, {-8, 0}}};

// Takes luma coordinates and numbers the quarters in raster order. For row 24, column 9 the index
// is (8 / 8) * 2 + 9 / 8 = 3, which gives {-8, 0}. Chroma callers must double their coordinates
// first.
MotionVector QuadrantShift(int row, int column) {
    return kQuadrantShifts[static_cast<size_t>(((row % 16) / 8) * 2 + (column % 16) / 8)];
}

// A frame's decision on a fresh bench; everything it refers to stays alive with it.
struct Decided {
    // Held by pointer so that the addresses of bench, source and search stay the same when a
    // Decided is moved.
    std::unique_ptr<DecisionBench> bench;
    std::unique_ptr<Source> source;
    // Built on the bench's codec and the source's view. Declared after both, it is destroyed
    // before them.
    std::unique_ptr<ExhaustiveSearch> search;
    // Starts as a failure, so a Decided that never ran a decision cannot pass the status checks.
    ModeDecisionStatus status = ModeDecisionStatus::kBadInputs;
};

// The adjust hook edits the frame description after it is complete and before the decision runs.
// Encoder routines come before codec routines here, the reverse of the DecisionBench constructor.
Decided Decide(const Scene& scene, SpeedSetting speed,
               const std::function<void(ModeDecisionFrame&)>& adjust = {},
               const EncoderRoutines& encoderRoutines = kz9test::PlainEncoderRoutines(),
               const CodecRoutines& codecRoutines = PlainCodecRoutines()) {
    Decided d;
    d.bench = std::make_unique<DecisionBench>(kColumns, kRows, codecRoutines, encoderRoutines);
    DecoderInstance& codec = *d.bench->codec;
    // The references must be filled before the source is made, since most scenes copy or displace
    // them.
    scene.references(codec.lastFrame, codec.goldenFrame);
    d.source = std::make_unique<Source>(scene.source(codec.lastFrame, codec.goldenFrame));
    // Token costs and coding are set up for both paths, though only the rate-distortion path
    // refuses to run without them. That lets one helper serve either speed.
    d.bench->PrimeTokenCosts(*d.source, kQuantizer);
    d.bench->PrepareCoding(*d.source, kQuantizer, false);
    d.search = std::make_unique<ExhaustiveSearch>(codec, d.bench->routines, d.source->View(),
                                                  d.bench->vectorCosts, kSearchRange);
    // The frame is described last, once the source, costs and search it refers to exist.
    ModeDecisionFrame f = d.bench->Frame(*d.source, kQuantizer, speed, d.search->Ops());
    if (adjust) adjust(f);
    d.status = d.bench->Inter(f);
    return d;
}

// What every decision must agree on: the decisions, the blockInfo words that coding reads and
// the grid that the next macroblocks' candidates come from; inter frames count every mode.
void ExpectConsistentStorage(const DecisionBench& bench, bool interFrame = true) {
    const DecoderInstance& codec = *bench.codec;
    for (int row = 0; row < bench.rows(); ++row)
        for (int column = 0; column < bench.columns(); ++column) {
            SCOPED_TRACE(testing::Message() << "macroblock " << row << "," << column);
            const MacroblockDecision& d = bench.At(row, column);
            const MacroblockCoding c = ReadMacroblockCoding(codec, row, column, false);
            // Fatal, because the vector comparisons below pick their branch by the mode and would
            // mean nothing if the two modes differed.
            ASSERT_EQ(c.mode, d.mode);
            const int32_t index = MacroblockIndex(codec, row, column);
            EXPECT_EQ(codec.macroblockModes[index], d.mode);
            if (d.mode == CodingMode::InterFourVectors) {
                // Only the four luma blocks are compared: the chroma vectors are derived from
                // these four and are not part of the decision.
                for (size_t b = 0; b < 4; ++b) {
                    EXPECT_EQ(c.blockModes[b], d.blockModes[b]);
                    EXPECT_EQ(c.vectors[b], d.blockVectors[b]);
                }
                // The grid has room for one vector per macroblock, and a four-vector macroblock
                // leaves that of its last block, index 3, there for its neighbours.
                EXPECT_EQ(codec.macroblockVectors[index], d.blockVectors[3]);
            } else {
                // With a single vector all six blocks, chroma included, must read back the same
                // one.
                for (size_t b = 0; b < 6; ++b) EXPECT_EQ(c.vectors[b], d.vector);
                EXPECT_EQ(codec.macroblockVectors[index], d.vector);
            }
        }
    uint32_t counted = 0;
    for (uint32_t n : bench.statistics.modeCounts) counted += n;
    // An inter frame counts each macroblock once, 20 here. A key frame must leave the counts at
    // zero even when an inter frame ran on the same bench before it.
    EXPECT_EQ(counted, interFrame ? bench.count() : 0);
}

struct SceneCase {
    const char* name;
    Scene scene;
    // Runs after the status and storage checks, so it can read decisions and statistics directly.
    std::function<void(const Decided&)> expect;
};

// Checks that each macroblock's mode is in the allowed list. The optional callback then runs
// inside the same trace scope, so its failures name the macroblock too, and it runs even when the
// mode check failed.
void ExpectEveryMode(const DecisionBench& bench, std::initializer_list<CodingMode> allowed,
                     const std::function<void(int, int)>& more = {}) {
    for (int row = 0; row < bench.rows(); ++row)
        for (int column = 0; column < bench.columns(); ++column) {
            SCOPED_TRACE(testing::Message() << "macroblock " << row << "," << column);
            const CodingMode mode = bench.At(row, column).mode;
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), mode), allowed.end())
                << "mode " << static_cast<int>(mode);
            if (more) more(row, column);
        }
}

TEST(ModeDecisionTest, ContentWithAKnownBestModeGetsIt) {
    const std::vector<SceneCase> cases = {
        {"static picture",
         {[](YuvFrame& last, YuvFrame& golden) {
              // Both references are the same picture, so the zero vector matches either one
              // exactly and the test pins the choice to the last frame.
              FillNoise(last, 1);
              CopyYuvFrame(golden, last);
          },
          [](const YuvFrame& last, const YuvFrame&) { return Copied(last); }},
         [](const Decided& d) {
             // Exactly one last-frame error per macroblock is expected, that of the zero vector.
             // Nearest and near vectors that equal zero would repeat the same measurement and must
             // be skipped.
             ExpectEveryMode(*d.bench, {CodingMode::InterNoVectorLast});
             // Zero candidates everywhere: never the nearest or near modes, and no search
             // below the thresholds.
             EXPECT_EQ(d.search->counts.macroblockErrors[1], static_cast<int>(d.bench->count()));
             EXPECT_EQ(d.search->counts.searches, (std::array<int, 3>{}));
             EXPECT_EQ(d.bench->statistics.motion.count, 0u);
         }},
        {"translation",
         {TwoPictures,
          [](const YuvFrame& last, const YuvFrame&) {
              // The whole picture moves by one vector, so once a neighbour has coded it the
              // cheaper nearest or near modes can reuse it.
              return Displaced(last, [](int, int) { return kShift; });
          }},
         [](const Decided& d) {
             const DecisionBench& b = *d.bench;
             int newVectors = 0;
             ExpectEveryMode(b,
                             {CodingMode::InterNewVectorLast, CodingMode::InterNearestLast,
                              CodingMode::InterNearLast},
                             [&](int row, int column) {
                                 // Whichever of the three modes wins, the vector it resolves to
                                 // must be the true displacement.
                                 for (MotionVector v : b.BlockVectors(row, column))
                                     EXPECT_EQ(v, kShift);
                                 if (b.At(row, column).mode == CodingMode::InterNewVectorLast)
                                     ++newVectors;
                             });
             // The first macroblock has no candidates; the rest predict from it.
             EXPECT_EQ(b.At(0, 0).mode, CodingMode::InterNewVectorLast);
             // The last macroblock has neighbours that all carry kShift, so its nearest candidate
             // is already exact and a new vector would only cost more bits.
             EXPECT_EQ(b.At(kRows - 1, kColumns - 1).mode, CodingMode::InterNearestLast);
             // Motion statistics take in reused vectors as well as new ones. With 20 macroblocks
             // sumX is 12 * 20 = 240, sumAbsY is 8 * 20 = 160 and sumSquaresX is 144 * 20 = 2880.
             const MotionStatistics& m = b.statistics.motion;
             EXPECT_EQ(m.count, b.count());
             EXPECT_EQ(m.sumX, kShift.x * static_cast<int>(b.count()));
             EXPECT_EQ(m.sumAbsY, static_cast<uint32_t>(-kShift.y) * b.count());
             EXPECT_EQ(m.sumSquaresX, static_cast<uint32_t>(kShift.x * kShift.x) * b.count());
             // The histogram, by contrast, records only vectors that are really coded, so its
             // total must equal the number of new-vector macroblocks and not 20.
             uint32_t differences = 0;
             for (uint32_t n : b.statistics.modes.vectorHistogram[0]) differences += n;
             EXPECT_EQ(differences, static_cast<uint32_t>(newVectors));
             EXPECT_EQ(b.state.newVectorMacroblocks, static_cast<uint32_t>(newVectors));
         }},
        {"still golden picture",
         {TwoPictures, [](const YuvFrame&, const YuvFrame& golden) { return Copied(golden); }},
         [](const Decided& d) { ExpectEveryMode(*d.bench, {CodingMode::InterNoVectorGolden}); }},
        {"moving golden picture",
         {TwoPictures,
          [](const YuvFrame&, const YuvFrame& golden) {
              return Displaced(golden, [](int, int) { return kGoldenShift; });
          }},
         [](const Decided& d) {
             const DecisionBench& b = *d.bench;
             ExpectEveryMode(b,
                             {CodingMode::InterNewVectorGolden, CodingMode::InterNearestGolden,
                              CodingMode::InterNearGolden},
                             [&](int row, int column) {
                                 for (MotionVector v : b.BlockVectors(row, column))
                                     EXPECT_EQ(v, kGoldenShift);
                             });
             // Golden vectors have neighbours' candidates of their own, so the last macroblock
             // again finds its vector without coding it.
             EXPECT_EQ(b.At(kRows - 1, kColumns - 1).mode, CodingMode::InterNearestGolden);
             // Golden vectors are not last-frame motion.
             EXPECT_EQ(b.statistics.motion.count, 0u);
         }},
        {"quadrants moving differently",
         {TwoPictures,
          [](const YuvFrame& last, const YuvFrame&) { return Displaced(last, QuadrantShift); }},
         [](const Decided& d) {
             const DecisionBench& b = *d.bench;
             ExpectEveryMode(b, {CodingMode::InterFourVectors}, [&](int row, int column) {
                 const auto vectors = b.BlockVectors(row, column);
                 for (size_t k = 0; k < 4; ++k) EXPECT_EQ(vectors[k], kQuadrantShifts[k]);
                 // The opposite vectors average out for chroma.
                 const MacroblockCoding c = ReadMacroblockCoding(*b.codec, row, column, false);
                 // The four vectors sum to (8 + 0 + 0 - 8, 0 + 8 - 8 + 0), which is zero in both
                 // components.
                 EXPECT_EQ(c.vectors[4], MotionVector{});
             });
             // A four-vector macroblock weighs four in this count, so 20 of them give 80. The next
             // frame's vector weight is worked out from it.
             EXPECT_EQ(b.state.countedMacroblocks, 4 * b.count());
         }},
        {"scene cut",
         {[](YuvFrame& last, YuvFrame& golden) {
              // Golden repeats last and the source is fresh noise from seed 3, so neither
              // reference offers a useful prediction and intra is left.
              FillNoise(last, 1);
              CopyYuvFrame(golden, last);
          },
          [](const YuvFrame& last, const YuvFrame&) {
              return NoiseSource(last.width, last.height, 3);
          }},
         [](const Decided& d) {
             const DecisionBench& b = *d.bench;
             ExpectEveryMode(b, {CodingMode::Intra});
             // The band of four rows is grid rows 2..4, which hold picture rows 0 and 1.
             EXPECT_EQ(b.statistics.intraLikeInBand, static_cast<uint32_t>(2 * kColumns));
             // Index 1 of the counts is Intra, so all 20 macroblocks must land there.
             EXPECT_EQ(b.statistics.modeCounts[1], b.count());
         }},
    };
    for (const Path& path : kPaths)
        for (const SceneCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << path.name);
            // Each pairing of path and scene gets its own bench, which keeps the sticky
            // rate-distortion state and the vector counts of one case out of the next.
            const Decided d = Decide(c.scene, path.speed);
            ASSERT_EQ(d.status, ModeDecisionStatus::kOk);
            ExpectConsistentStorage(*d.bench);
            c.expect(d);
        }
}

TEST(ModeDecisionTest, ControlOperation262KeepsToIntraAndTheGoldenFrame) {
    const Scene translation{TwoPictures, [](const YuvFrame& last, const YuvFrame&) {
                                return Displaced(last, [](int, int) { return kShift; });
                            }};
    // Without the flag this scene yields four vectors in each macroblock. That mode predicts from
    // the last frame, so it must vanish here along with the other last-frame modes.
    const Scene quadrants{TwoPictures, [](const YuvFrame& last, const YuvFrame&) {
                              return Displaced(last, QuadrantShift);
                          }};
    for (const Path& path : kPaths)
        for (const Scene* scene : {&translation, &quadrants}) {
            SCOPED_TRACE(path.name);
            // The flag is set through the adjust hook, so the rest of the frame is the same as in
            // the unrestricted cases.
            const Decided d =
                Decide(*scene, path.speed, [](ModeDecisionFrame& f) { f.modeDecisionFlag = true; });
            ASSERT_EQ(d.status, ModeDecisionStatus::kOk);
            ExpectConsistentStorage(*d.bench);
            ExpectEveryMode(*d.bench,
                            {CodingMode::Intra, CodingMode::InterNoVectorGolden,
                             CodingMode::InterNewVectorGolden, CodingMode::InterNearestGolden,
                             CodingMode::InterNearGolden});
            // Nothing is even measured against the last frame.
            const ExhaustiveSearch::Counts& n = d.search->counts;
            // Counts cannot be negative, so a zero sum means each one is zero. Full and block
            // searches have no reference index and are therefore required to be absent altogether.
            EXPECT_EQ(n.macroblockErrors[1] + n.blockErrors[1] + n.searches[1] + n.fullSearches +
                          n.blockSearches,
                      0);
        }
}

// --- Thresholds, with a search whose answers the test sets. ----------------------------------

// Errors by reference, and one vector for every search.
struct ScriptedSearch {
    // Error reported for a whole macroblock against the last frame, whatever the vector. A block
    // query gets a quarter of it.
    uint32_t lastError = 0;
    uint32_t goldenError = 0;
    // Every search returns this vector with foundError, without looking at the picture.
    MotionVector found{};
    uint32_t foundError = 0;
    // Indexed by reference kind: 1 is the last frame and 2 the golden frame. Block searches are
    // not counted.
    std::array<int, 3> searches{};

    MotionSearchOps Ops() {
        MotionSearchOps ops;
        // The callbacks capture nothing and find their object through this pointer, so the
        // ScriptedSearch must stay in place for as long as the returned ops are used.
        ops.context = this;
        ops.macroblockPredictionError = [](void* c, const MotionSearchTarget&, SearchReference r,
                                           MotionVector, std::span<uint32_t, 4> blocks) {
            const auto& s = *static_cast<ScriptedSearch*>(c);
            const uint32_t e = r == SearchReference::kLast ? s.lastError : s.goldenError;
            // Integer division drops a remainder of up to 3, so the four block errors may add up
            // to slightly less than the returned total.
            std::fill(blocks.begin(), blocks.end(), e / 4);
            return e;
        };
        ops.blockPredictionError = [](void* c, const MotionSearchTarget&, int, SearchReference r,
                                      MotionVector) {
            const auto& s = *static_cast<ScriptedSearch*>(c);
            return (r == SearchReference::kLast ? s.lastError : s.goldenError) / 4;
        };
        ops.searchMacroblockVector = [](void* c, const MotionSearchTarget&, CodingMode mode,
                                        MotionVector& v) {
            auto& s = *static_cast<ScriptedSearch*>(c);
            ++s.searches[static_cast<size_t>(ReferenceKindOf(mode))];
            v = s.found;
            return s.foundError;
        };
        // The full search shares the callback, so it returns the same vector and adds to the same
        // counter as the ordinary search.
        ops.searchMacroblockVectorFull = ops.searchMacroblockVector;
        ops.searchBlockVector = [](void* c, const MotionSearchTarget&, int, MotionVector& v) {
            const auto& s = *static_cast<ScriptedSearch*>(c);
            v = s.found;
            return s.foundError / 4;
        };
        ops.configure = [](void*, const MotionSearchConfig&) {};
        return ops;
    }
};

TEST(ModeDecisionTest, GoodSpeedSearchesOnlyAboveTheThresholds) {
    // Intra is hopeless on noise and the golden frame worse still, so that the best score after
    // the fixed vectors is that of the zero vector: its mode cost plus the error it is given.
    struct Case {
        // The score the zero vector must reach in the decision, mode cost included.
        uint32_t bestScore;
        int lastSearches;  // per macroblock
        int goldenSearches;
    };
    // Each threshold is tried at its exact value, where no search may start, and one above it,
    // where one must. The third row also shows that the golden threshold lies above the last-frame
    // one: last is searched there and golden is not.
    const Case cases[] = {
        {kLastSearchThreshold, 0, 0},
        {kLastSearchThreshold + 1, 1, 0},
        {kGoldenSearchThreshold, 1, 0},
        {kGoldenSearchThreshold + 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bestScore);
        DecisionBench bench(kColumns, kRows, PlainCodecRoutines(), kz9test::PlainEncoderRoutines());
        FillNoise(bench.codec->lastFrame, 1);
        FillNoise(bench.codec->goldenFrame, 2);
        const Source source = NoiseSource(16 * kColumns, 16 * kRows, 3);
        ScriptedSearch search;
        // Every macroblock repeats mode 0, so it is priced as a repeat.
        const uint32_t cost =
            static_cast<uint32_t>(bench.modeCosts.sameAsPrevious[0] * kModeLambda[kQuantizer]);
        // Working backwards: error plus mode cost must come to exactly bestScore. The subtraction
        // is unsigned, so a bestScore below the cost would wrap round to a huge error.
        search.lastError = c.bestScore - cost;
        // Far beyond any score that could win, yet only 1/32 of the 32-bit range, which leaves
        // room for a mode cost to be added without wrapping.
        search.goldenError = 1u << 27;
        // The searches find nothing better.
        search.found = {4, 0};
        search.foundError = 1u << 27;
        // Token costs and coding are not prepared here, because the score path runs without them.
        ASSERT_EQ(
            bench.Inter(bench.Frame(source, kQuantizer, SpeedSetting::kGoodQuality, search.Ops())),
            ModeDecisionStatus::kOk);
        // If another mode won somewhere, the repeat price assumed above would no longer hold and
        // the scores would miss the thresholds, so this stops the test at once.
        for (const MacroblockDecision& d : bench.decisions)
            ASSERT_EQ(d.mode, CodingMode::InterNoVectorLast);
        // The table gives searches per macroblock, while the counters run over the whole frame.
        const int n = static_cast<int>(bench.count());
        EXPECT_EQ(search.searches[1], c.lastSearches * n);
        EXPECT_EQ(search.searches[2], c.goldenSearches * n);
    }
}

// Offers a perfect match at 400, beyond the largest storable component, at -129, one below the
// smallest, and at {127, -128}, the two extremes that still fit.
TEST(ModeDecisionTest, VectorsBlockInfoCannotHoldAreNeverChosen) {
    for (const Path& path : kPaths)
        for (const MotionVector found :
             {MotionVector{400, 0}, MotionVector{0, -129}, MotionVector{127, -128}}) {
            SCOPED_TRACE(testing::Message()
                         << path.name << ", vector " << found.x << "," << found.y);
            DecisionBench bench(kColumns, kRows, PlainCodecRoutines(),
                                kz9test::PlainEncoderRoutines());
            FillNoise(bench.codec->lastFrame, 1);
            FillNoise(bench.codec->goldenFrame, 2);
            const Source source = NoiseSource(16 * kColumns, 16 * kRows, 3);
            // This test also runs the rate-distortion path, which needs token costs and the
            // frame's coding in place before the frame is described.
            bench.PrimeTokenCosts(source, kQuantizer);
            bench.PrepareCoding(source, kQuantizer, false);
            ScriptedSearch search;
            // The zero vector looks terrible and the searched one perfect, so only the range rule
            // can keep the found vector out on the score path.
            search.lastError = search.goldenError = 1u << 26;
            search.found = found;
            search.foundError = 0;  // a perfect match, if it could be coded
            ASSERT_EQ(bench.Inter(bench.Frame(source, kQuantizer, path.speed, search.Ops())),
                      ModeDecisionStatus::kOk);
            // Reading the vectors back from blockInfo also catches one that was chosen but lost
            // bits when it was stored.
            ExpectConsistentStorage(bench);
            const bool storable =
                found.x >= -128 && found.x <= 127 && found.y >= -128 && found.y <= 127;
            // Counts whole-macroblock new vectors only. Vectors coded inside four-vector
            // macroblocks are checked below without being added.
            int newVectors = 0;
            for (const MacroblockDecision& d : bench.decisions) {
                if (d.mode == CodingMode::InterNewVectorLast ||
                    d.mode == CodingMode::InterNewVectorGolden) {
                    EXPECT_EQ(d.vector, found);
                    ++newVectors;
                }
                if (d.mode == CodingMode::InterFourVectors) {
                    for (size_t b = 0; b < 4; ++b) {
                        if (d.blockModes[b] == CodingMode::InterNewVectorLast) {
                            EXPECT_EQ(d.blockVectors[b], found);
                        }
                    }
                }
            }
            if (!storable) {
                EXPECT_EQ(newVectors, 0);
            } else if (path.speed == SpeedSetting::kGoodQuality) {
                // A perfect match beats everything by score (trial encodes see through it).
                EXPECT_GT(newVectors, 0);
            }
        }
}

// --- Interlaced macroblocks. ---------------------------------------------------------------

TEST(ModeDecisionTest, MacroblocksWhoseFieldsDifferAreFieldCoded) {
    // The top two rows hold two unrelated smooth pictures in their even and odd lines; the
    // bottom two a smooth progressive picture.
    const auto fill = [](Source& s) {
        for (int r = 0; r < s.height; ++r)
            for (int c = 0; c < s.width; ++c)
                s.At(0, r, c) = static_cast<uint8_t>(r < 32 ? (r % 2 ? 190 : 60) + c % 16
                                                            : 4 * (r % 16) + c % 16);
    };
    DecisionBench bench(kColumns, kRows, PlainCodecRoutines(), kz9test::PlainEncoderRoutines());
    FillNoise(bench.codec->lastFrame, 1);
    CopyYuvFrame(bench.codec->goldenFrame, bench.codec->lastFrame);
    Source source(16 * kColumns, 16 * kRows);
    fill(source);
    ExhaustiveSearch search(*bench.codec, bench.routines, source.View(), bench.vectorCosts,
                            kSearchRange);
    // Used after both the key and the inter frame, since both must reach the same layout for this
    // source.
    const auto expectFlags = [&](const char* frame) {
        SCOPED_TRACE(frame);
        for (int row = 0; row < kRows; ++row)
            for (int column = 0; column < kColumns; ++column) {
                const auto n = static_cast<size_t>(row * kColumns + column);
                EXPECT_EQ(bench.fieldFlags[n], row < 2 ? 1 : 0) << row << "," << column;
                // The flag array and the decision are two copies of the same choice and must
                // agree.
                EXPECT_EQ(bench.decisions[n].fieldCoded, bench.fieldFlags[n]);
            }
        // Two rows of five give 10 field-coded macroblocks, the 10 that the probabilities below
        // are worked out from.
        EXPECT_EQ(bench.statistics.fieldCodedMacroblocks, 2u * kColumns);
    };

    ModeDecisionFrame f = bench.Frame(source, kQuantizer, SpeedSetting::kGoodQuality, search.Ops());
    f.interlaced = true;
    ASSERT_EQ(bench.Key(f), ModeDecisionStatus::kOk);
    expectFlags("key frame");
    // Key frames count against the bordered grid, inter frames against the picture.
    EXPECT_EQ(bench.statistics.fieldProbability, 255 - 10 * 254 / ((kRows + 6) * (kColumns + 6)));
    // In field layout the top macroblocks are nearly flat: far below the clamp of 20000 each
    // that their frame layout would give.
    EXPECT_LT(bench.statistics.intraComplexity, 10u * 20000);

    ASSERT_EQ(bench.Inter(f), ModeDecisionStatus::kOk);
    expectFlags("inter frame");
    // Against the 20 macroblocks of the picture, 10 * 254 / 20 is 127, which gives 128.
    EXPECT_EQ(bench.statistics.fieldProbability, 255 - 10 * 254 / (kRows * kColumns));

    // Turning interlacing off on the same bench must clear the flags that the two earlier frames
    // set, not merely leave them alone.
    f.interlaced = false;
    ASSERT_EQ(bench.Inter(f), ModeDecisionStatus::kOk);
    for (uint8_t flag : bench.fieldFlags) EXPECT_EQ(flag, 0);
    EXPECT_EQ(bench.statistics.fieldProbability, 255);
}

// --- Frame weights and the two paths. -------------------------------------------------------

TEST(ModeDecisionTest, VectorWeightFollowsThePreviousFramesShareOfNewVectors) {
    const Scene moving{TwoPictures, [](const YuvFrame& last, const YuvFrame&) {
                           return Displaced(last, QuadrantShift);
                       }};
    Decided d = Decide(moving, SpeedSetting::kGoodQuality);
    ASSERT_EQ(d.status, ModeDecisionStatus::kOk);
    DecisionBench& b = *d.bench;
    // Nothing counted before the first inter frame.
    EXPECT_EQ(b.state.speedIndex, 0);
    EXPECT_EQ(b.state.lambda, kModeLambda[kQuantizer]);
    // Index 0 divides by 650, so a vector bit weighs about 0.39 of a mode bit. Multiplying by 256
    // before dividing matters, as 256 / 650 alone would be 0 in integers.
    EXPECT_EQ(b.state.lambdaMv, kModeLambda[kQuantizer] * 256 / 650);

    // Recomputes the share from the decisions alone. A four-vector macroblock adds 4 to both sums,
    // so this frame gives 10 * 80 / 80 = 10.
    uint32_t newVectors = 0;
    uint32_t all = 0;
    for (const MacroblockDecision& m : b.decisions) {
        const bool four = m.mode == CodingMode::InterFourVectors;
        newVectors +=
            four ? 4
            : m.mode == CodingMode::InterNewVectorLast || m.mode == CodingMode::InterNewVectorGolden
                ? 1
                : 0;
        all += four ? 4 : 1;
    }
    const int expected = static_cast<int>(10 * newVectors / all);
    ASSERT_EQ(expected, 10);  // every macroblock took four vectors
    ModeDecisionFrame f =
        b.Frame(*d.source, kQuantizer, SpeedSetting::kGoodQuality, d.search->Ops());
    ASSERT_EQ(b.Inter(f), ModeDecisionStatus::kOk);
    // The second frame has the same content, but its index now reflects the first one's 80 new
    // vectors out of 80.
    EXPECT_EQ(b.state.speedIndex, 10);
    // Beyond the tables' last entry the last entry serves.
    EXPECT_EQ(b.state.lambdaMv, kModeLambda[kQuantizer] * 256 / 50);

    // A frame without new vectors weighs them least in the next one.
    const Source still = Copied(b.codec->lastFrame);
    // A new search is needed because the one in d is tied to the earlier source.
    ExhaustiveSearch stillSearch(*b.codec, b.routines, still.View(), b.vectorCosts, kSearchRange);
    // Two frames are needed: the first is still weighted by the moving frame before it, and only
    // the second sees a predecessor without new vectors.
    for (int frame = 0; frame < 2; ++frame)
        ASSERT_EQ(
            b.Inter(b.Frame(still, kQuantizer, SpeedSetting::kGoodQuality, stillSearch.Ops())),
            ModeDecisionStatus::kOk);
    EXPECT_EQ(b.state.speedIndex, 0);

    // The finest index weighs a bit at 1, and the first key frame starts afresh.
    ASSERT_EQ(b.Inter(b.Frame(still, 63, SpeedSetting::kGoodQuality, stillSearch.Ops())),
              ModeDecisionStatus::kOk);
    EXPECT_EQ(b.state.lambda, 1);
    // Nonzero counts are planted so that the reset has something to clear.
    b.state.newVectorMacroblocks = b.state.countedMacroblocks = 7;
    ResetModeDecisionState(b.state);
    EXPECT_EQ(b.state.lambda, 80);
    EXPECT_EQ(b.state.countedMacroblocks, 0u);
}

TEST(ModeDecisionTest, BestSpeedSwitchesToTrialEncodesForGood) {
    const Scene moving{TwoPictures, [](const YuvFrame& last, const YuvFrame&) {
                           return Displaced(last, [](int, int) { return kShift; });
                       }};
    Decided d = Decide(moving, SpeedSetting::kGoodQuality);
    ASSERT_EQ(d.status, ModeDecisionStatus::kOk);
    DecisionBench& b = *d.bench;
    YuvFrame& current = b.codec->currentFrame;
    // Trial encodes reconstruct into the current frame; the score path leaves it alone.
    const auto touched = [&](SpeedSetting speed) {
        std::memset(current.buffer.data(), 0x88, current.frameSize);
        EXPECT_EQ(b.Inter(b.Frame(*d.source, kQuantizer, speed, d.search->Ops())),
                  ModeDecisionStatus::kOk);
        for (size_t i = 0; i < current.frameSize; ++i)
            if (current.buffer.data()[i] != 0x88) return true;
        return false;
    };
    // The speeds that must leave the frame alone come first, since one run at best quality changes
    // the path for good.
    EXPECT_FALSE(touched(SpeedSetting::kGoodQuality));
    EXPECT_FALSE(touched(SpeedSetting::kRealtime));
    EXPECT_FALSE(b.state.rateDistortion);
    EXPECT_TRUE(touched(SpeedSetting::kBestQuality));
    EXPECT_TRUE(b.state.rateDistortion);
    // Once set, the rate-distortion path stays whatever the speed.
    EXPECT_TRUE(touched(SpeedSetting::kGoodQuality));

    // It cannot run without the frame's coding.
    ModeDecisionFrame f =
        b.Frame(*d.source, kQuantizer, SpeedSetting::kGoodQuality, d.search->Ops());
    // The speed is still good quality, so the refusal comes from the rate-distortion state left by
    // the earlier calls. On a fresh bench this speed needs no token costs.
    f.tokenCosts = nullptr;
    EXPECT_EQ(b.Inter(f), ModeDecisionStatus::kBadInputs);
}

// The mixed picture: per macroblock a translation, four quarters moving, the golden frame
// moved, or something new; interlaced, so that some macroblocks are field-coded.
Scene MixedScene() {
    return {TwoPictures, [](const YuvFrame& last, const YuvFrame& golden) {
                // Noise from a seed neither reference uses is laid down first, and the macroblocks
                // of kind 3 simply keep it.
                Source s = NoiseSource(last.width, last.height, 9);
                for (int plane = 0; plane < 3; ++plane) {
                    // Chroma has half the resolution, so the same vector counts eighths of a
                    // sample there and a macroblock covers 8x8.
                    const int scale = plane == 0 ? 4 : 8;
                    const int unit = plane == 0 ? 16 : 8;
                    const int w = plane == 0 ? last.width : last.width / 2;
                    const int h = plane == 0 ? last.height : last.height / 2;
                    for (int r = 0; r < h; ++r)
                        for (int c = 0; c < w; ++c) {
                            // The macroblock's raster number modulo 4. With five columns each row
                            // starts one kind further on: macroblock 5, at row 1 and column 0, has
                            // kind 1. The 20 macroblocks give five of each kind.
                            const int kind = (r / unit * kColumns + c / unit) % 4;
                            if (kind == 3) continue;
                            const YuvFrame& from = kind == 2 ? golden : last;
                            // QuadrantShift expects luma positions, so chroma coordinates are
                            // doubled to fall in the matching quarter.
                            const int lr = plane == 0 ? r : 2 * r;
                            const int lc = plane == 0 ? c : 2 * c;
                            const MotionVector v = kind == 0   ? kShift
                                                   : kind == 1 ? QuadrantShift(lr, lc)
                                                               : kGoldenShift;
                            s.At(plane, r, c) = from.Origin(
                                plane)[(r + v.y / scale) * from.Stride(plane) + c + v.x / scale];
                        }
                }
                return s;
            }};
}

// The rate-distortion path prices tokens from contexts it updates as it goes. If these differed
// from what real coding leaves, later macroblocks would be priced from the wrong neighbours.
TEST(ModeDecisionTest, RateDistortionPathLeavesTheContextsCodingLeaves) {
    Decided d = Decide(MixedScene(), SpeedSetting::kBestQuality,
                       [](ModeDecisionFrame& f) { f.interlaced = true; });
    ASSERT_EQ(d.status, ModeDecisionStatus::kOk);
    DecisionBench& b = *d.bench;
    ExpectConsistentStorage(b);
    // A copy, because coding the frame rewrites the codec's own token state.
    const TokenState decided = b.codec->tokens;
    (void)CodeMacroblocks(b.coding, *b.codec, b.pass, false, b.fieldFlags);
    const TokenState& coded = b.codec->tokens;
    // Compares only these three fields, which the token contexts above and to the left carry from
    // block to block.
    const auto same = [](const TokenContext& x, const TokenContext& y) {
        return x.nonZero == y.nonZero && x.referenceKind == y.referenceKind && x.dc == y.dc;
    };
    // Two luma contexts per macroblock column, but one for each chroma plane.
    for (int k = 0; k < 2 * kColumns; ++k) EXPECT_TRUE(same(decided.aboveY[k], coded.aboveY[k]));
    for (int k = 0; k < kColumns; ++k) {
        EXPECT_TRUE(same(decided.aboveU[k], coded.aboveU[k]));
        EXPECT_TRUE(same(decided.aboveV[k], coded.aboveV[k]));
    }
    for (size_t k = 0; k < 4; ++k) EXPECT_TRUE(same(decided.left[k], coded.left[k]));
    EXPECT_EQ(decided.lastDc, coded.lastDc);
}

void ExpectSameStatistics(const ModeDecisionStatistics& a, const ModeDecisionStatistics& b) {
    EXPECT_EQ(a.modes.repeatCount, b.modes.repeatCount);
    EXPECT_EQ(a.modes.modeCount, b.modes.modeCount);
    EXPECT_EQ(a.modes.vectorHistogram, b.modes.vectorHistogram);
    EXPECT_EQ(a.modeCounts, b.modeCounts);
    // Comparing raw bytes covers the whole motion structure without naming its fields.
    EXPECT_EQ(std::memcmp(&a.motion, &b.motion, sizeof a.motion), 0);
    EXPECT_EQ(a.intraLikeInBand, b.intraLikeInBand);
    EXPECT_EQ(a.modeBits, b.modeBits);
    EXPECT_EQ(a.fieldCodedMacroblocks, b.fieldCodedMacroblocks);
    EXPECT_EQ(a.fieldProbability, b.fieldProbability);
    EXPECT_EQ(a.interComplexity, b.interComplexity);
    EXPECT_EQ(a.intraComplexity, b.intraComplexity);
}

// The processor-specific routines may only be faster, never different: one differing error or cost
// could tip a close decision, and neighbours would then inherit other candidates.
TEST(ModeDecisionTest, PlainAndFastestRoutinesDecideAlike) {
    const ProcessorSelection fastest = DetectMachineSelection();
    // These tables are declared outside the loop and so outlive the benches built on them.
    CodecRoutines fastCodec;
    InitCodecRoutines(fastCodec, fastest);
    EncoderRoutines fastEncoder;
    InitEncoderRoutines(fastEncoder, FeaturesOfClass(fastest.processorClass), fastest.simdLevel);
    const Scene scene = MixedScene();
    for (const Path& path : kPaths) {
        SCOPED_TRACE(path.name);
        const auto interlaced = [](ModeDecisionFrame& f) { f.interlaced = true; };
        const Decided plain = Decide(scene, path.speed, interlaced);
        const Decided fast = Decide(scene, path.speed, interlaced, fastEncoder, fastCodec);
        ASSERT_EQ(plain.status, ModeDecisionStatus::kOk);
        ASSERT_EQ(fast.status, ModeDecisionStatus::kOk);
        const DecisionBench& p = *plain.bench;
        const DecisionBench& q = *fast.bench;
        // Tallied from the plain run alone, which is enough since the modes of both runs must
        // match.
        std::array<int, kCodingModeCount> modes{};
        for (size_t n = 0; n < p.count(); ++n) {
            const MacroblockDecision& x = p.decisions[n];
            const MacroblockDecision& y = q.decisions[n];
            ++modes[static_cast<size_t>(x.mode)];
            EXPECT_EQ(x.mode, y.mode) << "macroblock " << n;
            EXPECT_EQ(x.vector, y.vector);
            EXPECT_EQ(x.blockModes, y.blockModes);
            EXPECT_EQ(x.blockVectors, y.blockVectors);
            EXPECT_EQ(x.fieldCoded, y.fieldCoded);
        }
        // Compares the packed block words in full, which also covers blocks that the decisions do
        // not describe one by one.
        EXPECT_EQ(std::memcmp(p.codec->blockInfo, q.codec->blockInfo,
                              sizeof(uint32_t) * static_cast<size_t>(p.codec->totalBlocks)),
                  0);
        ExpectSameStatistics(p.statistics, q.statistics);
        EXPECT_EQ(p.state.scoreHistogram, q.state.scoreHistogram);
        // The picture exercises intra, new and fixed vectors, both references and four vectors.
        EXPECT_GT(modes[1] + modes[2] + modes[3] + modes[4], 0);
        EXPECT_GT(modes[5] + modes[6] + modes[8] + modes[9], 0);
        EXPECT_GT(modes[7], 0);
    }
}

TEST(ModeDecisionTest, IncompleteInputsDecideNothing) {
    DecisionBench bench(kColumns, kRows, PlainCodecRoutines(), kz9test::PlainEncoderRoutines());
    const Source source = NoiseSource(16 * kColumns, 16 * kRows, 3);
    ExhaustiveSearch search(*bench.codec, bench.routines, source.View(), bench.vectorCosts,
                            kSearchRange);
    // Complete as it stands, which the last call of this test confirms. Each breakage is applied
    // to a fresh copy, so a refusal can be traced to that one change.
    const ModeDecisionFrame good =
        bench.Frame(source, kQuantizer, SpeedSetting::kGoodQuality, search.Ops());
    const std::function<void(ModeDecisionFrame&)> breakages[] = {
        [](ModeDecisionFrame& f) { f.codec = nullptr; },
        [](ModeDecisionFrame& f) { f.routines = nullptr; },
        [](ModeDecisionFrame& f) { f.modeCosts = nullptr; },
        [](ModeDecisionFrame& f) { f.search.searchBlockVector = nullptr; },
        [](ModeDecisionFrame& f) { f.source.planes[0] = nullptr; },
        [](ModeDecisionFrame& f) { f.source.strides[0] = 16; },
        [](ModeDecisionFrame& f) {
            // Missing coding matters only to the rate-distortion path, so the speed is raised as
            // well.
            f.coding = nullptr;
            f.speed = SpeedSetting::kBestQuality;
        },
    };
    for (size_t k = 0; k < std::size(breakages); ++k) {
        SCOPED_TRACE(k);
        ModeDecisionFrame f = good;
        breakages[k](f);
        EXPECT_EQ(bench.Inter(f), ModeDecisionStatus::kBadInputs);
    }
    // Output shorter than the picture.
    std::vector<MacroblockDecision> shortDecisions(bench.count() - 1);
    // Calls the function directly, because bench.Inter takes no output arguments. The empty flags
    // are allowed, so the refusal is due to the decisions.
    EXPECT_EQ(ChooseFrameModes(bench.state, good, shortDecisions, {}, bench.statistics),
              ModeDecisionStatus::kBadInputs);
    EXPECT_EQ(ChooseKeyFrameModes(bench.state, good, shortDecisions, {}, bench.statistics),
              ModeDecisionStatus::kBadInputs);
    // Flags may be left out altogether, but when given they must cover the picture.
    std::vector<uint8_t> shortFlags(bench.count() - 1);
    EXPECT_EQ(ChooseFrameModes(bench.state, good, bench.decisions, shortFlags, bench.statistics),
              ModeDecisionStatus::kBadInputs);
    // Without field flags it decides all the same.
    EXPECT_EQ(ChooseFrameModes(bench.state, good, bench.decisions, {}, bench.statistics),
              ModeDecisionStatus::kOk);
}

TEST(ModeDecisionTest, KeyFramesMakeEveryMacroblockIntra) {
    const Scene moving{TwoPictures, [](const YuvFrame& last, const YuvFrame&) {
                           return Displaced(last, [](int, int) { return kShift; });
                       }};
    // An inter frame full of motion runs first, so the key frame has to overwrite inter modes and
    // vectors rather than find a blank codec.
    Decided d = Decide(moving, SpeedSetting::kGoodQuality);
    ASSERT_EQ(d.status, ModeDecisionStatus::kOk);
    DecisionBench& b = *d.bench;
    ASSERT_EQ(b.Key(b.Frame(*d.source, kQuantizer, SpeedSetting::kGoodQuality, d.search->Ops())),
              ModeDecisionStatus::kOk);
    ExpectConsistentStorage(b, false);
    ExpectEveryMode(b, {CodingMode::Intra});
    // With only one mode possible, a key frame spends no bits on modes.
    EXPECT_EQ(b.statistics.modeBits, 0u);
    // Noise: every macroblock's intra error is beyond the clamp.
    EXPECT_EQ(b.statistics.intraComplexity, 20000u * b.count());
    // The realtime control starts from an even histogram.
    for (uint32_t bin : b.state.scoreHistogram)
        EXPECT_EQ(bin, static_cast<uint32_t>(b.codec->totalBlocks / 4));
}

}  // namespace
}  // namespace kz9
