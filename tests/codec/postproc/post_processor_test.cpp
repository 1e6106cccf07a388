/*
 * Checks the post-processor from its buffer layout up to whole-frame filtering. The geometry tests
 * pin plane offsets, block counts and refused sizes, and the init tests pin the threshold and
 * limit tables, which are shared by the whole process. The dispatch tests run one picture twice on
 * two equal instances, once through PostProcess and once by calling the filters in a listed order,
 * then compare the output bytes and the state left behind. The last tests cover level 0, flat
 * pictures, and quantizers and levels outside their range.
 */
#include "postproc/post_processor.h"
#include "decoder/codec_routines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/startup.h"
#include "postproc/deblock.h"
#include "postproc/picture_filters.h"
#include "postproc/post_tables.h"
#include "postproc/post_test_support.h"

namespace kz9 {
namespace {

using test::kLuma;
using test::kU;
using test::MakeGeometry;
using test::MakePostProcessor;
using test::TestFrame;

// The expected offsets are spelled out as sums so that the layout can be read from them: a
// 48-pixel border around luma, 24 around chroma, and the planes stored as Y, then U, then V. The U
// origin is the whole luma plane, plus 24 chroma rows, plus 24 pixels. V adds one more chroma
// plane.
TEST(PostProcessorGeometryTest, DerivesCountsAndPictureOrigins) {
    struct Case {
        int width;
        int height;
        size_t lumaOffset;
        size_t uOffset;
        size_t vOffset;
        int lumaBlocks;
        int totalBlocks;
    };
    // For 176 x 144 the strides are 176 + 96 = 272 and 136, and the planes are 240 and 120 rows
    // high. Blocks are 8 x 8, giving 22 * 18 = 396 for luma and half as many again for both chroma
    // planes, 594 in total.
    const Case cases[] = {
        // 16 x 16: lumaStride 112, luma plane 112 x 112, chroma stride 56.
        {16, 16, 48 * 112 + 48, 112 * 112 + 24 * 56 + 24, 112 * 112 + 56 * 56 + 24 * 56 + 24, 4, 6},
        {176, 144, 48 * 272 + 48, 240 * 272 + 24 * 136 + 24, 240 * 272 + 120 * 136 + 24 * 136 + 24,
         22 * 18, 22 * 18 * 3 / 2},
    };
    for (const Case& c : cases) {
        auto pp = MakePostProcessor(c.width, c.height);
        ASSERT_NE(pp, nullptr);
        EXPECT_EQ(pp->border, 48);
        EXPECT_EQ(pp->lumaOffset, c.lumaOffset);
        EXPECT_EQ(pp->uOffset, c.uOffset);
        EXPECT_EQ(pp->vOffset, c.vOffset);
        EXPECT_EQ(pp->lumaBlocks, c.lumaBlocks);
        EXPECT_EQ(pp->chromaBlocks, c.lumaBlocks / 4);
        EXPECT_EQ(pp->totalBlocks, c.totalBlocks);
        // Borders count towards the size: 16 x 16 gives 112 * 112 * 3 / 2 = 18816 bytes, which is
        // 12544 for luma and 3136 for each chroma plane.
        EXPECT_EQ(pp->frameSize, static_cast<size_t>((c.height + 96) * (c.width + 96) * 3 / 2));
        EXPECT_EQ(pp->addNoise, 1);
        // The pointer sits 256 entries into the table, so it can be indexed with negative values
        // down to -256.
        EXPECT_EQ(pp->boundingFunction, pp->boundingTable + 256);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(pp->deinterlaceFrame.data()) % 32, 0u);
    }
}

// A refused geometry has two outcomes to check: creation returns null, and an existing instance
// that is given one reports failure and gives up the buffers it had.
TEST(PostProcessorGeometryTest, RefusesLayoutsItCannotFilterAndFreesOnFailure) {
    struct Case {
        const char* name;
        int width;
        int height;
        int lumaStride;
        int chromaStride;
    };
    // Apart from the value under test, the strides fit the size, so a row fails for one reason.
    // Width 20 comes with 20 + 96 = 116 and 58, for example, while the chroma stride row has 64
    // where 112 / 2 = 56 would fit.
    const Case cases[] = {
        {"empty", 0, 16, 96, 48},
        {"not whole macroblocks", 20, 16, 116, 58},
        {"no border", 16, 16, 16, 8},
        {"chroma stride", 16, 16, 112, 64},
        {"too large", 8192, 16, 8288, 4144},
        {"negative", -16, 16, 80, 40},
    };
    for (const Case& c : cases) {
        FrameGeometry g = MakeGeometry(16, 16);
        g.width = c.width;
        g.height = c.height;
        g.lumaStride = c.lumaStride;
        g.chromaStride = c.chromaStride;
        EXPECT_EQ(CreatePostProcessor(g, PlainCodecRoutines().postProcessing), nullptr) << c.name;
        // Starts from a valid 16 x 16 instance, so the null and empty buffers checked below come
        // from the failed call and not from an instance that had none to begin with.
        auto pp = MakePostProcessor(16, 16);
        EXPECT_FALSE(SetPostProcessorGeometry(*pp, g)) << c.name;
        EXPECT_EQ(pp->blockActivity, nullptr);
        EXPECT_TRUE(pp->deinterlaceFrame.empty());
        // Calls on an instance without buffers do nothing rather than fault.
        TestFrame source(*pp, 1);
        // Sixteen bytes are far less than a frame, so the call has to return before it writes
        // anything. The value 9 shows up any byte that was changed.
        std::vector<uint8_t> destination(16, 9);
        PostProcess(*pp, 6, 0, 6, 10, source.data(), destination.data(), nullptr, 4, 1);
        EXPECT_EQ(destination, std::vector<uint8_t>(16, 9));
    }
    // Destroying a null instance must be harmless; the test passes if this returns.
    DestroyPostProcessor(nullptr);
}

// The quantizers belong to blocks of the old picture size, so a size change must clear them. The
// value 40 makes leftovers visible, and the larger 64 x 32 layout has 48 blocks where 16 x 16 had
// 6.
TEST(PostProcessorGeometryTest, NewSizeReallocatesAndForgetsBlockQuantizers) {
    auto pp = MakePostProcessor(16, 16);
    for (int b = 0; b < pp->totalBlocks; ++b) pp->blockQuantizers[b] = 40;
    ASSERT_TRUE(SetPostProcessorGeometry(*pp, MakeGeometry(64, 32)));
    EXPECT_EQ(pp->totalBlocks, 8 * 4 * 3 / 2);
    for (int b = 0; b < pp->totalBlocks; ++b) EXPECT_EQ(pp->blockQuantizers[b], 0);
}

// Compares the stored thresholds with the ones computed from the DC step, entry by entry, so a
// failure names the quantizer at fault.
TEST(PostProcessingInitTest, EdgeThresholdsAreHalfTheDcStepPlusTwo) {
    const std::array<int32_t, 64> fromDcStep = EdgeThresholdTable();
    for (int q = 0; q < 64; ++q) EXPECT_EQ(kEdgeThresholds[q], fromDcStep[q]) << q;
}

// Initializes the tables twice. The reference taken after the first call also shows the second
// call's values, because both calls write the same shared storage. The order matters for later
// tests too: the start-up run comes last and replaces the custom thresholds, which would otherwise
// stay in force for the rest of the process.
TEST(PostProcessingInitTest, TableSetSelectsLimitsAndThresholdsAreStored) {
    std::array<int32_t, 64> custom{};
    // A different value for each quantizer shows that entries are stored at their own index: 105
    // must come back at 5 and 163 at 63.
    for (int q = 0; q < 64; ++q) custom[q] = 100 + q;
    InitPostProcessing(custom, 4);
    const PostProcessingTables& tables = GetPostProcessingTables();
    EXPECT_EQ(tables.boundingLimits[0], 30);
    EXPECT_EQ(tables.boundingLimits[63], 1);
    EXPECT_EQ(LoopFilterLimits()[0], 30);
    EXPECT_EQ(tables.deringThresholdsV0[5], 105);
    EXPECT_EQ(tables.lumaThresholds[63], 163);

    // Through the start-up sequence's hook, as the library's load does it.
    StartupHooks hooks;
    hooks.initPostProcessing = InitPostProcessing;
    RunCommonStartup(hooks);
    EXPECT_EQ(tables.boundingLimits[0], 15);
    EXPECT_EQ(tables.boundingLimits[13], 9);
    EXPECT_EQ(tables.boundingLimits[60], 1);
    EXPECT_EQ(tables.boundingLimits[61], 0);
    // Loop-filter limits: 0-1: 14, 2-3: 13, 4-5: 12, 6-9: 10, 10-35: 8, ..., 59-62: 3, 63: 2.
    EXPECT_EQ(LoopFilterLimits()[1], 14);
    // After start-up the loop filter's limits differ from tables.boundingLimits: at quantizer 60
    // the bounding limit is 1, while the loop filter still has 3.
    EXPECT_EQ(LoopFilterLimits()[9], 10);
    EXPECT_EQ(LoopFilterLimits()[35], 8);
    EXPECT_EQ(LoopFilterLimits()[58], 4);
    EXPECT_EQ(LoopFilterLimits()[62], 3);
    EXPECT_EQ(LoopFilterLimits()[63], 2);
    EXPECT_EQ(tables.lumaThresholds, kEdgeThresholds);
}

// --- level dispatch: PostProcess must equal the filters run by hand in the level's order.

enum class Step { Record, Copy, D, DI, E, R, RI, N, L, X, XFromSource };

// One row of the dispatch table: the settings handed to PostProcess and the steps they must amount
// to. The noise flag comes last with a default, so rows can leave it out; a single row turns it
// off.
struct LevelCase {
    const char* name;
    int version;
    int interlaced;
    int deinterlace;
    int level;
    bool viaDeinterlaceFrame;  // the filters write the deinterlacing frame, X reads it
    std::vector<Step> steps;
    int addNoise = 1;
};

// GoogleTest prints a parameter through this operator when a case fails; without it the struct
// would be shown as raw bytes. It must stay in the struct's namespace to be found.
std::ostream& operator<<(std::ostream& os, const LevelCase& c) {
    return os << c.name;
}

class LevelDispatchTest : public ::testing::TestWithParam<LevelCase> {};

// The size gives 16 luma and 8 chroma blocks, 24 in all.
constexpr int kWidth = 32;
constexpr int kHeight = 32;
constexpr int kQuantizer = 20;

// Both instances of a dispatch case come from here, so they start with the same flags. Version,
// level and quantizer are left out because PostProcess takes them as arguments, while RunByHand
// writes them into the fields.
PostProcessorPtr Prepared(const LevelCase& c) {
    auto pp = MakePostProcessor(kWidth, kHeight);
    SetInterlaced(*pp, c.interlaced);
    SetDeinterlace(*pp, c.deinterlace);
    SetAddNoise(*pp, c.addNoise);
    return pp;
}

// Builds the expected result without the dispatcher. It first sets the fields that the filters
// read from the instance, then runs the steps in the order of the list. The filters write to
// target, and an X step brings the result from there into the destination.
void RunByHand(PostProcessor& p, const LevelCase& c, const TestFrame& source,
               TestFrame& destination, const std::vector<uint32_t>& blockInfo) {
    p.version = c.version;
    p.level = c.level > 8 ? 2 : c.level;  // a level above 8 is level 2 in every step
    p.quantizer = kQuantizer;
    p.blockInfo = blockInfo.data();
    // The entries are four bytes apart, the size of one uint32_t, and the mask keeps bit 0 as the
    // coded flag.
    p.blockInfoStride = 4;
    p.blockInfoMask = 1;
    uint8_t* target = c.viaDeinterlaceFrame ? p.deinterlaceFrame.data() : destination.data();
    for (Step step : c.steps) {
        switch (step) {
            case Step::Record:
                RecordBlockQuantizers(p);
                break;
            case Step::Copy:
                std::memcpy(destination.data(), source.data(), p.frameSize);
                break;
            case Step::D:
                Deblock(p, source.data(), target);
                break;
            case Step::DI:
                DeblockFields(p, source.data(), target);
                break;
            case Step::E:
                ExtendFrameBorders(p, target);
                break;
            case Step::R:
                Dering(p, target);
                break;
            case Step::RI:
                DeringFields(p, target);
                break;
            case Step::N:
                // Noise goes on the luma picture alone, starting at its origin and leaving the
                // borders out. Where it is listed, E has already run, so the borders keep pixels
                // without noise; extending them afterwards would give different bytes.
                AddNoise(p, target + p.lumaOffset, kWidth, kHeight, p.lumaStride, kQuantizer);
                break;
            case Step::L:
                LightDeblock(p, source.data(), target);
                break;
            case Step::X:
            case Step::XFromSource: {
                const uint8_t* from = step == Step::X ? target : source.data();
                // Both chroma planes are copied whole, borders included, as they lie next to each
                // other behind luma: here 2 * 4096 bytes from offset 16384. Just the luma picture
                // is deinterlaced, so the luma border of the destination keeps its old content.
                std::memcpy(destination.data() + p.lumaPlaneSize, from + p.lumaPlaneSize,
                            2 * p.chromaPlaneSize);
                Deinterlace(*p.routines, from + p.lumaOffset, destination.data() + p.lumaOffset,
                            kWidth, kHeight, p.lumaStride);
                break;
            }
        }
    }
}

// Uses two instances because the filters leave state behind, namely the block quantizers and the
// noise seed; on a shared one the second run would start from what the first one left.
TEST_P(LevelDispatchTest, RunsTheLevelsFiltersInOrder) {
    const LevelCase& c = GetParam();
    auto viaLevel = Prepared(c);
    auto byHand = Prepared(c);
    TestFrame source(*viaLevel, 0);
    test::FillTextured(*viaLevel, source, 11);
    // Every third block was coded in this frame; other bits of the entries must not count.
    std::vector<uint32_t> blockInfo(static_cast<size_t>(viaLevel->totalBlocks), 0x30);
    // Blocks 0, 3, 6 and so on up to 21 get 0x31 and the others stay at 0x30. An implementation
    // that tested the whole entry for non-zero would take all 24 as coded.
    for (size_t b = 0; b < blockInfo.size(); b += 3) blockInfo[b] |= 1;

    // Both destinations start as 0xEE, so bytes that neither run writes still match, while a stray
    // write by one of them, even in a border, shows up as a difference.
    TestFrame expected(*byHand, 0xEE);
    RunByHand(*byHand, c, source, expected, blockInfo);
    TestFrame actual(*viaLevel, 0xEE);
    PostProcess(*viaLevel, c.version, 1, c.level, kQuantizer, source.data(), actual.data(),
                blockInfo.data(), 4, 1);

    EXPECT_EQ(actual.bytes(), expected.bytes());
    for (int b = 0; b < viaLevel->totalBlocks; ++b) {
        ASSERT_EQ(viaLevel->blockQuantizers[b], byHand->blockQuantizers[b]) << "block " << b;
    }
    EXPECT_EQ(viaLevel->noiseSeed, byHand->noiseSeed) << "noise drawn a different number of times";
}

using S = Step;
// Rows to watch when changing the dispatcher: before version 5, levels 1 and 4 to 8 record
// quantizers, later just 1 and 8 do. Version 1 runs the full deblocker at level 8, without
// deinterlacing even when both flags are set. From version 5 on, interlaced levels 4 to 7 use the
// field filters, and 5 and 6 then add no noise although it is enabled. Level 2 ignores the
// interlaced flags. With deinterlacing off, the filters write straight to the destination.
INSTANTIATE_TEST_SUITE_P(
    Levels, LevelDispatchTest,
    ::testing::Values(
        // Versions 0..4.
        LevelCase{"early_level1", 3, 0, 0, 1, false, {S::Record, S::Copy}},
        LevelCase{"early_level2", 3, 0, 0, 2, false, {S::D, S::E, S::R}},
        LevelCase{"early_level3", 3, 0, 0, 3, false, {S::D, S::E, S::R}},
        LevelCase{"early_level4", 3, 0, 0, 4, false, {S::Record, S::D}},
        LevelCase{"early_level5", 3, 0, 0, 5, false, {S::Record, S::D, S::E, S::R, S::N}},
        LevelCase{"early_level6", 2, 0, 0, 6, false, {S::Record, S::D, S::E, S::R, S::N}},
        LevelCase{"early_level6_quiet", 3, 0, 0, 6, false, {S::Record, S::D, S::E, S::R}, 0},
        LevelCase{"early_level7", 3, 0, 0, 7, false, {S::Record, S::D, S::E, S::R}},
        LevelCase{"v1_level8", 1, 0, 0, 8, false, {S::Record, S::D}},
        LevelCase{"v1_level8_interlaced", 1, 1, 1, 8, false, {S::Record, S::D}},
        LevelCase{"early_level8", 4, 0, 0, 8, false, {S::Record, S::L}},
        LevelCase{"early_level8_deinterlaced", 4, 1, 1, 8, true, {S::Record, S::L, S::X}},
        LevelCase{"early_level9", 3, 0, 0, 9, false, {S::D, S::E, S::R}},
        LevelCase{"level20", 6, 0, 0, 20, false, {S::D, S::E, S::R}},
        LevelCase{"level99", 6, 0, 0, 99, false, {S::D, S::E, S::R}},
        LevelCase{"early_level0_deinterlaced", 3, 1, 1, 0, false, {S::XFromSource}},
        // Versions 5 and 6, progressive.
        LevelCase{"level1", 6, 0, 0, 1, false, {S::Record, S::Copy}},
        LevelCase{"level2", 6, 0, 0, 2, false, {S::D, S::E, S::R}},
        LevelCase{"level4", 6, 0, 0, 4, false, {S::D}},
        LevelCase{"level5", 5, 0, 0, 5, false, {S::D, S::E, S::R, S::N}},
        LevelCase{"level6", 6, 0, 0, 6, false, {S::D, S::E, S::R, S::N}},
        LevelCase{"level7", 6, 0, 0, 7, false, {S::D, S::E, S::R}},
        LevelCase{"level8", 6, 0, 0, 8, false, {S::Record, S::L}},
        LevelCase{"level50", 6, 0, 0, 50, false, {S::D, S::E, S::R}},
        // Versions 5 and 6, interlaced.
        LevelCase{"fields_level2", 6, 1, 1, 2, false, {S::D, S::E, S::R}},
        LevelCase{"fields_level4", 6, 1, 1, 4, true, {S::DI, S::X}},
        LevelCase{"fields_level4_kept", 6, 1, 0, 4, false, {S::DI}},
        LevelCase{"fields_level5", 6, 1, 1, 5, true, {S::DI, S::E, S::RI, S::X}},
        LevelCase{"fields_level6_kept", 6, 1, 0, 6, false, {S::DI, S::E, S::RI}},
        LevelCase{"fields_level7", 6, 1, 1, 7, true, {S::DI, S::X}},
        LevelCase{"fields_level8", 6, 1, 1, 8, true, {S::Record, S::L, S::X}},
        LevelCase{"fields_level8_kept", 6, 1, 0, 8, false, {S::Record, S::L}},
        LevelCase{"fields_level0", 6, 1, 1, 0, false, {S::XFromSource}}),
    [](const ::testing::TestParamInfo<LevelCase>& param) { return std::string(param.param.name); });

// One flag alone is not enough at level 0, whichever it is: the destination must keep its 0xEE
// bytes. The level0 rows of the dispatch table cover the case with both flags set, where the
// source is deinterlaced.
TEST(PostProcessTest, LevelZeroOnAProgressivePictureWritesNothing) {
    for (auto [interlaced, deinterlace] : {std::pair{0, 1}, std::pair{1, 0}}) {
        auto pp = MakePostProcessor(kWidth, kHeight);
        SetInterlaced(*pp, interlaced);
        SetDeinterlace(*pp, deinterlace);
        TestFrame source(*pp, 0);
        test::FillTextured(*pp, source, 3);
        TestFrame destination(*pp, 0xEE);
        PostProcess(*pp, 6, 0, 0, 10, source.data(), destination.data(), nullptr, 4, 1);
        EXPECT_EQ(destination.bytes(), TestFrame(*pp, 0xEE).bytes());
    }
}

// A picture without edges gives the filters nothing to smooth, so what comes out must equal what
// went in, whichever path the version, level and interlaced flag select. Noise is switched off
// because it would change flat luma by design.
TEST(PostProcessTest, FlatPicturesPassEveryLevelUnchanged) {
    // 16 x 16 gives planes and fields of a single block row.
    for (auto [width, height] : {std::pair{16, 16}, std::pair{48, 32}}) {
        for (int version : {1, 3, 6}) {
            for (int interlaced : {0, 1}) {
                for (int level = 1; level <= 9; ++level) {
                    auto pp = MakePostProcessor(width, height);
                    SetInterlaced(*pp, interlaced);
                    SetDeinterlace(*pp, 1);
                    SetAddNoise(*pp, 0);
                    TestFrame source(*pp, 0);
                    // The planes get different values, all unlike the destination's initial 0, so
                    // a skipped plane or one copied to the wrong place is noticed.
                    source.Fill(kLuma, [](int, int) { return 77; });
                    source.Fill(kU, [](int, int) { return 130; });
                    source.Fill(test::kV, [](int, int) { return 20; });
                    // Carries the flat values into the borders, so a filter that reads past the
                    // picture's edge meets no step there.
                    ExtendFrameBorders(*pp, source.data());
                    TestFrame destination(*pp, 0);
                    PostProcess(*pp, version, 0, level, 30, source.data(), destination.data(),
                                nullptr, 4, 1);
                    for (int plane = 0; plane < 3; ++plane) {
                        // Compares pictures and not whole frames, since some levels, such as 4,
                        // leave the borders of the destination unextended.
                        EXPECT_EQ(destination.Picture(plane), source.Picture(plane))
                            << width << "x" << height << " version " << version << " interlaced "
                            << interlaced << " level " << level << " plane " << plane;
                    }
                }
            }
        }
    }
}

// Version 3 at level 6 runs recording, deblocking, dering and noise, so the quantizer reaches all
// of these steps. It must first be clamped to 0..63: -5 becomes 0, while 64, the first value past
// the end, and 1000 become 63. All blocks are marked as coded, so the clamped value must also
// appear in blockQuantizers.
TEST(PostProcessTest, OutOfRangeQuantizersAndLevelsStaySafe) {
    auto pp = MakePostProcessor(kWidth, kHeight);
    TestFrame source(*pp, 0);
    test::FillTextured(*pp, source, 5);
    std::vector<uint32_t> blockInfo(static_cast<size_t>(pp->totalBlocks), 1);
    for (int quantizer : {-5, 64, 1000}) {
        TestFrame destination(*pp, 0);
        PostProcess(*pp, 3, 1, 6, quantizer, source.data(), destination.data(), blockInfo.data(), 4,
                    1);
        EXPECT_EQ(pp->quantizer, quantizer < 0 ? 0 : 63);
        EXPECT_EQ(pp->blockQuantizers[0], quantizer < 0 ? 0 : 63);
    }
    // A negative level (a host option) shows the source rather than a stale destination.
    TestFrame destination(*pp, 0);
    // Unlike level 0, which can leave the destination alone, a negative level must copy the whole
    // frame, borders included.
    PostProcess(*pp, 6, 1, -3, 10, source.data(), destination.data(), nullptr, 4, 1);
    EXPECT_EQ(destination.bytes(), source.bytes());
}

}  // namespace
}  // namespace kz9
