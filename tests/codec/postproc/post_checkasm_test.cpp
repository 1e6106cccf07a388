// Every processor-specific form of the post-processing family against the plain form, on
// random and extreme inputs, for every instruction set this processor runs. Destinations are
// padded with a canary so that a write outside the area is caught as well as a wrong value;
// sources end where the plain form stops reading, so that the sanitizer catches a read past
// them.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "decoder/codec_routines.h"
#include "driver/load_init.h"
#include "driver/startup.h"
#include "dsp/common_routines.h"
#include "postproc/picture_filters.h"
#include "postproc/post_processor.h"
#include "postproc/post_routines.h"
#include "postproc/post_simd.h"
#include "postproc/post_tables.h"
#include "postproc/post_test_support.h"
#include "support/checkasm.h"
#include "sys/cpu.h"

namespace kz9 {
namespace {

using kz9test::AddProven;
using kz9test::kCanary;
using kz9test::ProvenForm;
using kz9test::RoutineSlots;
using kz9test::Runnable;
using kz9test::RunnableSelections;
using kz9test::TierRuleViolations;
using kz9test::Variant;

// Kernels may stray by up to 32 bytes on either side, one full AVX2 register, and still land
// inside the buffer, where the comparison of the whole vector shows the changed canary. A stray
// write further out leaves the vector altogether.
constexpr size_t kPad = 32;

// Bytes inside canary padding on both sides.
struct Padded {
    // The middle starts as canary too, so a byte that neither kernel writes compares equal and one
    // that only a single kernel writes differs, unless the value written happens to be the canary.
    // A count of 0 still gives 64 bytes and a usable data(), which the zero-width cases need.
    explicit Padded(size_t count) : bytes(count + 2 * kPad, kCanary) {}
    uint8_t* data() { return bytes.data() + kPad; }
    std::vector<uint8_t> bytes;
};

// A buffer that ends exactly at its last byte, for sources.
std::vector<uint8_t> RandomBytes(size_t count, std::mt19937& rng) {
    // The size is exact, with no padding, so an overread leaves the allocation instead of landing
    // on canary bytes, where nothing would report it.
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

// Failure messages print the pattern as its integer, counting from 0 for kRandom to 5 for kSteps,
// so reordering these changes how to read a message.
enum class Pattern { kRandom, kFlat, kBlocky, kSmooth, kExtremes, kSteps };
constexpr Pattern kPatterns[] = {Pattern::kRandom, Pattern::kFlat,     Pattern::kBlocky,
                                 Pattern::kSmooth, Pattern::kExtremes, Pattern::kSteps};

// Pixel (x, y) of a picture with the given character: flat and gently varying areas make the
// smoothing branches run, extremes and steps the bounded ones and the clamps.
uint8_t Pixel(int value) {
    // Limits to 0..255 before the cast, which would otherwise wrap: a base of 0 with noise -2
    // would turn into 254.
    return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// One pixel of the pattern at coordinates counted from the filled area's own corner. The number of
// draws from rng depends on the pattern and the position, so two pictures agree only if they are
// filled with the same size and pattern from generators in the same state.
uint8_t PatternPixel(Pattern pattern, int x, int y, std::mt19937& rng) {
    // Gives -2..2. It is drawn before the switch, so each pixel advances the generator at least
    // once, even for patterns that ignore the noise.
    const int noise = static_cast<int>(rng() % 5) - 2;
    switch (pattern) {
        case Pattern::kRandom:
            return static_cast<uint8_t>(rng());
        case Pattern::kFlat:
            return 77;
        case Pattern::kBlocky:
            // Each 8 x 8 block has one base level, so steps fall on the block edges and the inside
            // stays nearly flat. Block (1, 0) has base 37 + 20 = 57, block (0, 1) has 111, and
            // block (2, 2) has (74 + 182) % 200 + 20 = 76. With noise the range is 18..221.
            return Pixel(((x / 8 * 37 + y / 8 * 91) % 200) + 20 + noise);
        case Pattern::kSmooth:
            // Rises by one level every three columns and every four lines, so neighbours differ by
            // little more than the noise. The remainder by 150 keeps the base at 100..249 and
            // makes one sharp drop where a wide picture wraps round.
            return Pixel(100 + (x / 3 + y / 4) % 150 + noise);
        case Pattern::kExtremes:
            // Pixels with odd x + y are 255 without a second draw; of the others about a third are
            // 255 too and the rest are 0. Neighbours therefore often differ by the full range,
            // which drives sums and differences to their largest values.
            return ((x + y) & 1) != 0 || rng() % 3 == 0 ? 255 : 0;
        case Pattern::kSteps:
            // A checkerboard of 4 x 4 cells, so there is a large step at each 8-pixel block edge
            // and also in the middle of the block. The dark cells mix 0 and 1, which keeps tiny
            // differences next to the large ones.
            return (x / 4 + y / 4) % 2 != 0 ? 255 : (rng() % 2 != 0 ? 0 : 1);
    }
    // Not reached for the enumerators above; it gives the function a value on every path.
    return 0;
}

// Writes width pixels per line and leaves the rest of each stride alone, so canary in the slack
// survives the filling. Callers with a single line pass stride 0, which works because only y = 0
// occurs.
void FillPattern(uint8_t* origin, ptrdiff_t stride, int width, int height, Pattern pattern,
                 std::mt19937& rng) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) origin[y * stride + x] = PatternPixel(pattern, x, y, rng);
}

// Text for a failed comparison, with the plain result as the first argument. In a Padded buffer
// the index counts the leading padding: byte 32 is the first byte of the data, so byte 40 is
// offset 8, and an index below 32 means a write before the area.
std::string Where(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual) {
    for (size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
        if (expected[i] != actual[i]) {
            return "first difference at byte " + std::to_string(i) + ": plain " +
                   std::to_string(expected[i]) + ", variant " + std::to_string(actual[i]);
        }
    }
    // Reached when the common part is equal, which after a failed comparison leaves the length as
    // the difference.
    return "sizes differ";
}

// The faster forms of every slot, each list named after the plain form it must equal. The
// comparisons below prove them; the tier test checks that the init installs nothing else.
std::vector<Variant<BoundingBuilderRoutine>> BoundingBuilderForms() {
    // Each of these lists has two readers: the comparison test, which runs every entry against the
    // plain form, and ProvenPostProcessingForms, which tells the tier test what may be installed.
    // A form listed here must therefore also be reached by a comparison, or the tier test would
    // accept it untested.
    return KZ9_VARIANTS(BoundingBuilderRoutine, KZ9_VARIANT(BuildBoundingFunction, sse2, kSse2));
}
std::vector<Variant<DeblockRowRoutine>> DeblockRowV0Forms() {
    return KZ9_VARIANTS(DeblockRowRoutine, KZ9_VARIANT(DeblockRowV0, sse2, kSse2));
}
std::vector<Variant<DeblockRowRoutine>> DeblockRowV2Forms() {
    return KZ9_VARIANTS(DeblockRowRoutine, KZ9_VARIANT(DeblockRowV2, sse2, kSse2));
}
std::vector<Variant<DeblockRowRoutine>> DeblockLastRowV5Forms() {
    return KZ9_VARIANTS(DeblockRowRoutine, KZ9_VARIANT(DeblockLastRowV5, sse2, kSse2));
}
std::vector<Variant<DeblockRowRoutine>> DeblockRowPairV5Forms() {
    // This kernel takes two block rows in one call, so its comparison has to build its cases with
    // rows = 2. The single-row cases would give it too few source lines and activities.
    return KZ9_VARIANTS(DeblockRowRoutine, KZ9_VARIANT(DeblockRowPairV5, avx2, kAvx2));
}
std::vector<Variant<DeblockRowRoutine>> DeblockRowV5Forms() {
    return KZ9_VARIANTS(DeblockRowRoutine, KZ9_VARIANT(DeblockRowV5, sse2, kSse2),
                        KZ9_VARIANT(DeblockRowV5, avx2, kAvx2));
}
std::vector<Variant<DeringRoutine>> DeringStrongForms() {
    return KZ9_VARIANTS(DeringRoutine, KZ9_VARIANT(DeringStrong8x8, sse2, kSse2),
                        KZ9_VARIANT(DeringStrong8x8, avx2, kAvx2));
}
std::vector<Variant<DeringPairRoutine>> DeringStrongPairForms() {
    return KZ9_VARIANTS(DeringPairRoutine, KZ9_VARIANT(DeringStrongPair8x8, avx2, kAvx2));
}
std::vector<Variant<DeringPairRoutine>> DeringWeakPairForms() {
    return KZ9_VARIANTS(DeringPairRoutine, KZ9_VARIANT(DeringWeakPair8x8, avx2, kAvx2));
}
std::vector<Variant<DeringRoutine>> DeringWeakForms() {
    return KZ9_VARIANTS(DeringRoutine, KZ9_VARIANT(DeringWeak8x8, sse2, kSse2),
                        KZ9_VARIANT(DeringWeak8x8, avx2, kAvx2));
}
std::vector<Variant<LightEdgeRoutine>> LightDeblockVerticalForms() {
    return KZ9_VARIANTS(LightEdgeRoutine, KZ9_VARIANT(LightDeblockVertical8, sse2, kSse2));
}
std::vector<Variant<LightEdgeRoutine>> LightDeblockHorizontalForms() {
    return KZ9_VARIANTS(LightEdgeRoutine, KZ9_VARIANT(LightDeblockHorizontal8, sse2, kSse2));
}
std::vector<Variant<DeinterlaceRoutine>> DeinterlaceForms() {
    return KZ9_VARIANTS(DeinterlaceRoutine, KZ9_VARIANT(Deinterlace, sse2, kSse2),
                        KZ9_VARIANT(Deinterlace, avx2, kAvx2));
}
std::vector<Variant<ClampRoutine>> ClampLumaForms() {
    return KZ9_VARIANTS(ClampRoutine, KZ9_VARIANT(ClampLuma, sse2, kSse2),
                        KZ9_VARIANT(ClampLuma, avx2, kAvx2));
}
std::vector<Variant<NoiseLineRoutine>> AddNoiseLineForms() {
    return KZ9_VARIANTS(NoiseLineRoutine, KZ9_VARIANT(AddNoiseLine, sse2, kSse2),
                        KZ9_VARIANT(AddNoiseLine, avx2, kAvx2));
}
std::vector<Variant<UpscaleRowRoutine>> UpscaleRow2Forms() {
    return KZ9_VARIANTS(UpscaleRowRoutine, KZ9_VARIANT(UpscaleRow2, sse2, kSse2));
}
std::vector<Variant<UpscaleRowRoutine>> UpscaleRow4to5Forms() {
    return KZ9_VARIANTS(UpscaleRowRoutine, KZ9_VARIANT(UpscaleRow4to5, ssse3, kSsse3));
}
std::vector<Variant<UpscaleRowRoutine>> UpscaleRow3to5Forms() {
    return KZ9_VARIANTS(UpscaleRowRoutine, KZ9_VARIANT(UpscaleRow3to5, ssse3, kSsse3));
}
std::vector<Variant<UpscaleGroupRoutine>> UpscaleLines2Forms() {
    return KZ9_VARIANTS(UpscaleGroupRoutine, KZ9_VARIANT(UpscaleLines2, sse2, kSse2),
                        KZ9_VARIANT(UpscaleLines2, avx2, kAvx2));
}
std::vector<Variant<UpscaleGroupRoutine>> UpscaleLines3to5Forms() {
    return KZ9_VARIANTS(UpscaleGroupRoutine, KZ9_VARIANT(UpscaleLines3to5, sse2, kSse2),
                        KZ9_VARIANT(UpscaleLines3to5, avx2, kAvx2));
}
std::vector<Variant<UpscaleGroupRoutine>> UpscaleLines3to5LastForms() {
    // The Last forms handle the bottom group of a picture, which has no following group to read
    // from. They are separate slots with plain forms of their own, and the line-kernel test gives
    // them one line less.
    return KZ9_VARIANTS(UpscaleGroupRoutine, KZ9_VARIANT(UpscaleLines3to5Last, sse2, kSse2),
                        KZ9_VARIANT(UpscaleLines3to5Last, avx2, kAvx2));
}
std::vector<Variant<UpscaleGroupRoutine>> UpscaleLines4to5Forms() {
    return KZ9_VARIANTS(UpscaleGroupRoutine, KZ9_VARIANT(UpscaleLines4to5, sse2, kSse2),
                        KZ9_VARIANT(UpscaleLines4to5, avx2, kAvx2));
}
std::vector<Variant<UpscaleGroupRoutine>> UpscaleLines4to5LastForms() {
    return KZ9_VARIANTS(UpscaleGroupRoutine, KZ9_VARIANT(UpscaleLines4to5Last, sse2, kSse2),
                        KZ9_VARIANT(UpscaleLines4to5Last, avx2, kAvx2));
}

// Bounding tables: the functions of every limit the tables hold and of extreme limits, then
// tables that are no bounding function at all (which the variants must read as they are).
struct Bounding {
    // The name goes into failure messages. The table is a member array, so copying a Bounding
    // copies its entries and a changed copy leaves the original as it was.
    std::string name;
    std::array<int32_t, 512> table;
    // Entry 256 stands for a difference of 0, so the pointer can be indexed with -256..255. It
    // points into this object and goes stale if the vector holding the object reallocates, so
    // callers fetch it from a finished vector.
    const int32_t* centre() const { return table.data() + 256; }
};

std::vector<Bounding> BoundingTables(std::mt19937& rng) {
    std::vector<Bounding> tables;
    // The order matters: the altered copies below pick limit 10 as index 6 and limit 127 as index
    // 12. Insert new limits after 127, or adjust both indices.
    for (int limit : {0, 1, 2, 3, 5, 8, 10, 15, 20, 25, 30, 64, 127, 128, 300}) {
        Bounding b{"limit " + std::to_string(limit), {}};
        // The plain builder makes the tables for the kernel tests, so a faulty faster builder
        // cannot hide or cause a mismatch there.
        BuildBoundingFunction_plain(b.table.data() + 256, limit);
        tables.push_back(b);
    }
    Bounding changed = tables[6];
    changed.name = "limit 10 with one entry changed";
    // Alters the entry for a difference of -17 alone. A variant that works the function out from
    // its limit, instead of looking each value up, no longer agrees with the plain form on this
    // table.
    changed.table[256 - 17] = 3;
    tables.push_back(changed);
    // The largest difference a kernel looks up (an edge of 255, 0 | 255, 0).
    Bounding farEnd = tables[12];
    farEnd.name = "limit 127 with the entry for 128 changed";
    // With the edge formula (3 * (a2 - a1) + a0 - a3 + 4) >> 3, the pixels 255, 0 | 255, 0 give
    // (765 + 255 + 4) >> 3 = 128. That is one more than a signed byte holds, so a variant that
    // saturates the index to 127 reads the wrong entry, and this change makes that visible.
    farEnd.table[256 + 128] = 0;
    tables.push_back(farEnd);
    Bounding random{"random entries", {}};
    // Entries have no symmetry or order and can move a pixel far outside 0..255, so the variants
    // must limit their results just as the plain form does.
    std::uniform_int_distribution<int> entry(-200, 200);
    for (auto& e : random.table) e = entry(rng);
    tables.push_back(random);
    return tables;
}

// ---------------------------------------------------------------------------------------
// Deblocking row kernels.

using RowVariants = std::vector<Variant<DeblockRowRoutine>>;

// One block row E of a plane (or `rows` of them for the pair kernels): the source from line
// E-5 to E+4 exactly (E+12 for two), the destination from line E-8 to E+3 (E+11) inside canary
// padding, its upper lines holding the previous row's output, with the stride's slack past the
// picture also canary.
struct RowCase {
    int blocks;
    // Must stay declared before the buffers: members are initialised in declaration order, and the
    // sizes of source and destination are computed from stride.
    int stride;
    std::vector<uint8_t> source;
    Padded destination;
    std::vector<int32_t> activity;  // block rows i-1, i (and i+1)
    std::vector<int32_t> quantizers;

    // The source holds 8 * rows + 1 full strides plus one bare line, 10 lines for one row and 18
    // for two. The last line has no slack, so the buffer ends at the last pixel: one block with
    // slack 13 has stride 21 and 9 * 21 + 8 = 197 bytes.
    RowCase(int blockCount, int slack, Pattern pattern, std::mt19937& rng, int rows = 1)
        : blocks(blockCount),
          stride(8 * blockCount + slack),
          source(static_cast<size_t>((8 * rows + 1) * stride + 8 * blockCount)),
          destination(static_cast<size_t>((8 * rows + 4) * stride)),
          activity(static_cast<size_t>((rows + 1) * blockCount)),
          quantizers(static_cast<size_t>((rows + 1) * blockCount)) {
        const int width = 8 * blocks;
        FillPattern(source.data(), stride, width, 8 * rows + 2, pattern, rng);
        // The previous row's output resembles the source above the edge.
        for (int line = 0; line < 4; ++line) {
            // Fills the picture part of lines E-8 to E-5 only. Lines E-4 to E+3 keep the canary
            // until the kernel writes them, so a pixel that a variant forgets shows up against the
            // plain result.
            for (int x = 0; x < width; ++x)
                destination.data()[line * stride + x] = PatternPixel(pattern, x, line, rng);
        }
        std::uniform_int_distribution<int> start(0, 100000);
        // Random starting values tell a kernel that adds to an entry from one that overwrites it,
        // and show whether entries it should leave alone have changed.
        for (auto& a : activity) a = start(rng);
        std::uniform_int_distribution<int> quantizer(0, 63);
        // Stays within 0..63 because the early generations use these values to index the 64-step
        // threshold tables; the whole-picture test draws its quantizer from the same range.
        for (auto& q : quantizers) q = quantizer(rng);
    }

    // Both picture pointers address line E, the first line below the edge, so kernels reach the
    // lines above with negative offsets. The pointers borrow this object's buffers, which the
    // kernel modifies, so each kernel under comparison needs a RowCase of its own.
    DeblockRowArgs Args(int32_t threshold, const int32_t* bounding, const int32_t* thresholds) {
        DeblockRowArgs a;
        a.source = source.data() + 5 * stride;
        a.destination = destination.data() + 8 * stride;
        a.stride = stride;
        a.blocks = blocks;
        a.threshold = threshold;
        a.bounding = bounding;
        a.activityPrevious = activity.data();
        // Starts `blocks` entries in, directly after the previous row's values. For the pair
        // kernels the second row's activities follow another `blocks` entries later, and the
        // quantizers are laid out in the same way.
        a.activityRow = activity.data() + blocks;
        a.quantizersPrevious = quantizers.data();
        a.quantizersRow = quantizers.data() + blocks;
        a.thresholds = thresholds;
        return a;
    }
};

// Runs each variant over all combinations of block count, slack, pattern, bounding table and
// threshold. With perBlockThresholds the kernel gets a table to index by each block's quantizer
// and a single threshold of 0; without it, the kernel gets the single threshold and a null table.
void CheckRowKernel(const char* slot, DeblockRowRoutine plain, const RowVariants& variants,
                    bool perBlockThresholds, int rows = 1) {
    std::mt19937 rng(99);
    const std::vector<Bounding> boundings = BoundingTables(rng);
    // Threshold tables for the early generations: the start-up table and extreme ones.
    std::vector<QuantizerTable> thresholdTables = {kEdgeThresholds};
    // Constant tables make every block use the same threshold whatever its quantizer is. 255 and
    // 256 lie on either side of the largest byte value, where a variant working in narrow lanes
    // may go wrong.
    for (int fill : {0, 1, 255, 256, 5000}) {
        QuantizerTable t;
        t.fill(fill);
        thresholdTables.push_back(t);
    }
    QuantizerTable randomThresholds;
    // Neighbouring entries are unrelated values in 0..299, so a variant that takes the wrong
    // block's quantizer is likely to pick a clearly different threshold, which the smooth start-up
    // table might hide.
    for (auto& t : randomThresholds) t = static_cast<int32_t>(rng() % 300);
    thresholdTables.push_back(randomThresholds);
    std::vector<int32_t> thresholds = {0, 1, 2, 3, 255, 256, 1000};
    // Skips a value equal to the one just added, so runs of equal thresholds are tested once.
    // Equal values further apart are still repeated.
    for (int32_t v : kEdgeThresholds)
        if (v != thresholds.back()) thresholds.push_back(v);

    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.name);
        for (int blocks : {1, 2, 3, 5, 17}) {
            for (int slack : {0, 13}) {
                for (Pattern pattern : kPatterns) {
                    for (size_t b = 0; b < boundings.size(); ++b) {
                        const size_t choices =
                            perBlockThresholds ? thresholdTables.size() : thresholds.size();
                        for (size_t c = 0; c < choices; ++c) {
                            const uint32_t seed = rng();
                            // Two generators with one seed build two separate but identical cases,
                            // including activities and quantizers. Sharing one generator would
                            // give the second case different content and make every comparison
                            // meaningless.
                            std::mt19937 first(seed), second(seed);
                            RowCase expected(blocks, slack, pattern, first, rows);
                            RowCase actual(blocks, slack, pattern, second, rows);
                            const int32_t v = perBlockThresholds ? 0 : thresholds[c];
                            const int32_t* table =
                                perBlockThresholds ? thresholdTables[c].data() : nullptr;
                            plain(expected.Args(v, boundings[b].centre(), table));
                            variant.fn(actual.Args(v, boundings[b].centre(), table));
                            // Compares the whole buffer, so the padding, the slack after each line
                            // and the upper lines must match as well as the filtered pixels. A
                            // failure leaves this function at once, but the calling test goes on
                            // to the next kernel.
                            ASSERT_EQ(expected.destination.bytes, actual.destination.bytes)
                                << slot << " blocks " << blocks << " slack " << slack << " pattern "
                                << static_cast<int>(pattern) << " bounding " << boundings[b].name
                                << " thresholds " << c << ": "
                                << Where(expected.destination.bytes, actual.destination.bytes);
                            // The activities are a second output of the row kernels, and a variant
                            // can get the pixels right and these wrong, so they are checked
                            // separately.
                            ASSERT_EQ(expected.activity, actual.activity)
                                << slot << " activity, blocks " << blocks << " pattern "
                                << static_cast<int>(pattern) << " bounding " << boundings[b].name;
                        }
                    }
                }
            }
        }
    }
}

TEST(PostCheckasmTest, DeblockRowKernelsMatchPlain) {
    CheckRowKernel("DeblockRowV5", DeblockRowV5_plain, DeblockRowV5Forms(), false);
    CheckRowKernel("DeblockRowV2", DeblockRowV2_plain, DeblockRowV2Forms(), true);
    CheckRowKernel("DeblockRowV0", DeblockRowV0_plain, DeblockRowV0Forms(), true);
    // The final 2 extends the source to line E+12, the destination to E+11 and the activities to
    // three block rows, as a kernel filtering two rows in one call needs.
    CheckRowKernel("DeblockRowPairV5", DeblockRowPairV5_plain, DeblockRowPairV5Forms(), false, 2);
}

// The last block row of a plane: its eight lines in place inside canary padding, the stride's
// slack canary too; the activities must stay as they were.
TEST(PostCheckasmTest, LastRowKernelMatchesPlain) {
    std::mt19937 rng(7);
    const std::vector<Bounding> boundings = BoundingTables(rng);
    // Includes a negative threshold and values far above any pixel difference, so that the
    // comparison against the threshold is tested where it holds for no pixel pair or for every
    // one.
    std::vector<int32_t> thresholds = {-5, 0, 1, 2, 3, 255, 256, 1000, 5000};
    for (int32_t v : kEdgeThresholds)
        if (v != thresholds.back()) thresholds.push_back(v);
    for (const auto& variant : DeblockLastRowV5Forms()) {
        SCOPED_TRACE(variant.name);
        for (int blocks : {1, 2, 3, 5, 17}) {
            for (int slack : {0, 13}) {
                const int stride = 8 * blocks + slack;
                for (Pattern pattern : kPatterns) {
                    for (const Bounding& bounding : boundings) {
                        for (int32_t v : thresholds) {
                            Padded expected(static_cast<size_t>(8 * stride));
                            FillPattern(expected.data(), stride, 8 * blocks, 8, pattern, rng);
                            // The kernel works in place, so the copy has to be taken before either
                            // form runs; afterwards the input is gone.
                            Padded actual = expected;
                            // One activity buffer serves both calls. Because the expected outcome
                            // is that nobody writes it, checking for 17 afterwards catches a write
                            // by either form.
                            std::vector<int32_t> activity(static_cast<size_t>(2 * blocks), 17);
                            DeblockRowArgs a;
                            a.stride = stride;
                            a.blocks = blocks;
                            a.threshold = v;
                            a.bounding = bounding.centre();
                            a.activityPrevious = activity.data();
                            a.activityRow = activity.data() + blocks;
                            // Copied before the picture pointers are set, so the two argument sets
                            // share everything but the buffer. Source and destination are then the
                            // same address, which is how the last row is filtered in place.
                            DeblockRowArgs b = a;
                            a.destination = expected.data();
                            a.source = expected.data();
                            b.destination = actual.data();
                            b.source = actual.data();
                            DeblockLastRowV5_plain(a);
                            variant.fn(b);
                            ASSERT_EQ(expected.bytes, actual.bytes)
                                << "blocks " << blocks << " slack " << slack << " pattern "
                                << static_cast<int>(pattern) << " bounding " << bounding.name
                                << " v " << v << ": " << Where(expected.bytes, actual.bytes);
                            ASSERT_EQ(activity, std::vector<int32_t>(activity.size(), 17));
                        }
                    }
                }
            }
        }
    }
}

TEST(PostCheckasmTest, BoundingBuilderMatchesPlainForAnyLimit) {
    const auto variants = BoundingBuilderForms();
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.name);
        // The values cluster around 128, 256 and 512, where the shaped part of the function meets
        // the ends of the 512-entry table and writes could run past it. Negative and very large
        // limits must give the plain form's result too.
        for (int32_t limit :
             {-100000, -1, 0, 1, 2, 7, 15, 30, 127, 128, 129, 255, 256, 257, 511, 512, 100000}) {
            // 512 entries of four bytes, with the centre at entry 256. To turn a reported byte
            // into a difference, subtract the 32 bytes of padding, divide by 4 and subtract 256:
            // byte 1060 is entry 257, the difference 1.
            Padded expected(512 * 4), actual(512 * 4);
            BuildBoundingFunction_plain(reinterpret_cast<int32_t*>(expected.data()) + 256, limit);
            variant.fn(reinterpret_cast<int32_t*>(actual.data()) + 256, limit);
            ASSERT_EQ(expected.bytes, actual.bytes)
                << "limit " << limit << ": " << Where(expected.bytes, actual.bytes);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Per-block kernels in place: deringing and the light-deblocking edges.

// A work area of `lines` x `columns` pixels at (top, left) inside a canary-padded buffer; the
// kernel gets the address of its origin.
struct InPlaceCase {
    static constexpr int kStride = 24;
    Padded buffer{static_cast<size_t>(14 * kStride)};
    uint8_t* origin() { return buffer.data() + 2 * kStride + 4; }

    InPlaceCase(int top, int left, int lines, int columns, Pattern pattern, std::mt19937& rng) {
        // top and left are offsets from origin() and may be negative, for kernels that also read
        // pixels above or to the left of the address they receive.
        uint8_t* at = origin() + top * kStride + left;
        FillPattern(at, kStride, columns, lines, pattern, rng);
    }
};

using DeringVariants = std::vector<Variant<DeringRoutine>>;

struct DeringWeights {
    int32_t threshold;
    int32_t sharpening;
};

std::vector<DeringWeights> DeringWeightCases() {
    using Weights = DeringWeights;
    std::vector<Weights> weights;
    // Pairs each quantizer's sharpening with its threshold from three different tables, so the
    // weights used by the several stream generations all reach every pattern.
    for (int q = 0; q < kQuantizerCount; ++q) {
        weights.push_back({kDeringThresholdsV5[q], kDeringSharpening[q]});
        weights.push_back({kDeringThresholdsV2[q], kDeringSharpening[q]});
        weights.push_back({kEdgeThresholds[q], kDeringSharpening[q]});
    }
    // Extremes within what the plain form itself handles (weights of -32..32), including
    // thresholds past the fast forms' range.
    for (Weights w : {Weights{0, 0}, Weights{0, -32}, Weights{-10, -32}, Weights{-10, 32},
                      Weights{1, 32}, Weights{10, -32}, Weights{100, -12}, Weights{1000, 0},
                      Weights{1001, -5}, Weights{5000, 32}}) {
        weights.push_back(w);
    }
    return weights;
}

void CheckDering(const char* slot, DeringRoutine plain, const DeringVariants& variants) {
    const std::vector<DeringWeights> weights = DeringWeightCases();
    std::mt19937 rng(7);
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.name);
        for (Pattern pattern : kPatterns) {
            for (const DeringWeights& w : weights) {
                // The seed is drawn anew for each weight, so the pictures change along with the
                // weights, while the two cases built from it stay identical.
                const uint32_t seed = rng();
                std::mt19937 first(seed), second(seed);
                // The block and its one-pixel surround.
                InPlaceCase expected(-1, -1, 10, 10, pattern, first);
                InPlaceCase actual(-1, -1, 10, 10, pattern, second);
                plain(expected.origin(), InPlaceCase::kStride, w.threshold, w.sharpening);
                variant.fn(actual.origin(), InPlaceCase::kStride, w.threshold, w.sharpening);
                ASSERT_EQ(expected.buffer.bytes, actual.buffer.bytes)
                    << slot << " pattern " << static_cast<int>(pattern) << " t " << w.threshold
                    << " s " << w.sharpening << ": "
                    << Where(expected.buffer.bytes, actual.buffer.bytes);
            }
        }
    }
}

TEST(PostCheckasmTest, DeringKernelsMatchPlain) {
    CheckDering("DeringStrong", DeringStrong8x8_plain, DeringStrongForms());
    CheckDering("DeringWeak", DeringWeak8x8_plain, DeringWeakForms());
}

// Two blocks as the traversal pairs them: one block row down and two blocks back, or two
// blocks along the same row; their surrounds meet but do not overlap the other block.
TEST(PostCheckasmTest, DeringPairKernelsMatchPlain) {
    // The blocks' surrounds cover columns 3..12 and 19..28 in both placements. They share no
    // column, so neither block reads what the other writes, and filtering them together must equal
    // filtering them one after the other.
    constexpr int kStride = 40;
    struct Placement {
        const char* name;
        int firstLine, firstColumn, secondLine, secondColumn;
    };
    const Placement placements[] = {{"row below, two back", 1, 20, 9, 4},
                                    {"same row, two along", 1, 4, 1, 20}};
    struct Slot {
        const char* name;
        DeringPairRoutine plain;
        std::vector<Variant<DeringPairRoutine>> variants;
    };
    const Slot slots[] = {{"DeringStrongPair", DeringStrongPair8x8_plain, DeringStrongPairForms()},
                          {"DeringWeakPair", DeringWeakPair8x8_plain, DeringWeakPairForms()}};
    const std::vector<DeringWeights> weights = DeringWeightCases();
    std::mt19937 rng(13);
    for (const Slot& slot : slots) {
        for (const auto& variant : slot.variants) {
            SCOPED_TRACE(variant.name);
            for (const Placement& at : placements) {
                for (Pattern pattern : kPatterns) {
                    for (const DeringWeights& w : weights) {
                        // Both blocks' surrounds (lines 0..18, columns 3..28) hold the picture.
                        Padded expected(static_cast<size_t>(20 * kStride));
                        FillPattern(expected.data() + 3, kStride, 26, 19, pattern, rng);
                        Padded actual = expected;
                        // The same placement applied to either buffer, so the plain form and the
                        // variant receive blocks at equal offsets.
                        auto first = [&](Padded& p) {
                            return p.data() + at.firstLine * kStride + at.firstColumn;
                        };
                        auto second = [&](Padded& p) {
                            return p.data() + at.secondLine * kStride + at.secondColumn;
                        };
                        slot.plain(first(expected), second(expected), kStride, w.threshold,
                                   w.sharpening);
                        variant.fn(first(actual), second(actual), kStride, w.threshold,
                                   w.sharpening);
                        ASSERT_EQ(expected.bytes, actual.bytes)
                            << slot.name << " " << at.name << " pattern "
                            << static_cast<int>(pattern) << " t " << w.threshold << " s "
                            << w.sharpening << ": " << Where(expected.bytes, actual.bytes);
                    }
                }
            }
        }
    }
}

TEST(PostCheckasmTest, LightDeblockEdgesMatchPlain) {
    struct Slot {
        const char* name;
        LightEdgeRoutine plain;
        std::vector<Variant<LightEdgeRoutine>> variants;
        // Selects the shape of the work area. origin() is the first pixel after the edge, so a
        // vertical edge needs two columns to its left and a horizontal one two lines above.
        bool vertical;
    };
    const Slot slots[] = {
        {"LightDeblockVertical", LightDeblockVertical8_plain, LightDeblockVerticalForms(), true},
        {"LightDeblockHorizontal", LightDeblockHorizontal8_plain, LightDeblockHorizontalForms(),
         false},
    };
    std::mt19937 rng(11);
    const std::vector<Bounding> boundings = BoundingTables(rng);
    for (const Slot& slot : slots) {
        for (const auto& variant : slot.variants) {
            SCOPED_TRACE(variant.name);
            for (Pattern pattern : kPatterns) {
                for (const Bounding& bounding : boundings) {
                    // One area holds only 32 pixels, eight positions along the edge, so several
                    // draws are needed to meet a fair range of pixel combinations.
                    for (int draw = 0; draw < 4; ++draw) {
                        const uint32_t seed = rng();
                        std::mt19937 first(seed), second(seed);
                        // Four pixels across the edge along eight: lines 0..7 of columns -2..1,
                        // or columns 0..7 of lines -2..1.
                        const int top = slot.vertical ? 0 : -2;
                        const int left = slot.vertical ? -2 : 0;
                        const int lines = slot.vertical ? 8 : 4;
                        const int columns = slot.vertical ? 4 : 8;
                        InPlaceCase expected(top, left, lines, columns, pattern, first);
                        InPlaceCase actual(top, left, lines, columns, pattern, second);
                        slot.plain(expected.origin(), InPlaceCase::kStride, bounding.centre());
                        variant.fn(actual.origin(), InPlaceCase::kStride, bounding.centre());
                        ASSERT_EQ(expected.buffer.bytes, actual.buffer.bytes)
                            << slot.name << " pattern " << static_cast<int>(pattern) << " "
                            << bounding.name << ": "
                            << Where(expected.buffer.bytes, actual.buffer.bytes);
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Whole-line filters.

constexpr int kWidths[] = {0, 1, 2, 7, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100, 720, 1921};

TEST(PostCheckasmTest, DeinterlaceMatchesPlain) {
    const auto variants = DeinterlaceForms();
    std::mt19937 rng(5);
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.name);
        // The widths surround 16, 32 and 64 by one pixel on each side, which tests full vectors,
        // the tail after them and lines too short for any vector. Width 0 must write nothing.
        for (int width : kWidths) {
            // The first and last lines are copied, so heights 1 and 2 have no line to blend,
            // height 3 has exactly one and height 6 has four.
            for (int height : {1, 2, 3, 6}) {
                for (Pattern pattern : kPatterns) {
                    // Five bytes of slack follow each line but the last. They stay canary in the
                    // destination, so a tail that writes past the width is noticed between lines
                    // as well as at the end.
                    const int stride = width + 5;
                    const size_t extent = static_cast<size_t>((height - 1) * stride + width);
                    // At width 0 and height 1 the extent is 0, and data() of an empty vector may
                    // be null; one byte keeps the pointer usable without changing what is
                    // compared.
                    std::vector<uint8_t> source(extent == 0 ? 1 : extent);
                    FillPattern(source.data(), stride, width, height, pattern, rng);
                    Padded expected(extent), actual(extent);
                    Deinterlace_plain(source.data(), expected.data(), width, height, stride);
                    variant.fn(source.data(), actual.data(), width, height, stride);
                    ASSERT_EQ(expected.bytes, actual.bytes)
                        << width << " x " << height << ": " << Where(expected.bytes, actual.bytes);
                }
            }
        }
    }
}

TEST(PostCheckasmTest, ClampLumaMatchesPlain) {
    const auto variants = ClampLumaForms();
    struct Levels {
        // The lowest output level. white below is a distance down from 255 instead, so white 20
        // gives an upper limit of 235. The pairs 128, 127 and 128, 128 put that limit at 128,
        // equal to black, and at 127, just under it, where the order of the two limits starts to
        // matter.
        int32_t black;
        int32_t white;
    };
    // Including black above 255 - white, where the white level wins.
    const Levels levels[] = {{0, 0},   {16, 20}, {100, 200}, {255, 255}, {0, 255},
                             {255, 0}, {1, 1},   {128, 127}, {128, 128}, {37, 91}};
    std::mt19937 rng(6);
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.name);
        for (int width : kWidths) {
            for (const Levels& l : levels) {
                const int height = 3;
                const int stride = width + 3;
                const size_t extent = static_cast<size_t>((height - 1) * stride + width);
                // The slack is random here as well, so a variant that copies whole strides carries
                // foreign bytes into the destination's canary.
                std::vector<uint8_t> source = RandomBytes(extent, rng);
                Padded expected(extent), actual(extent);
                ClampLuma_plain(source.data(), expected.data(), width, height, stride, l.black,
                                l.white);
                variant.fn(source.data(), actual.data(), width, height, stride, l.black, l.white);
                ASSERT_EQ(expected.bytes, actual.bytes)
                    << "width " << width << " black " << l.black << " white " << l.white << ": "
                    << Where(expected.bytes, actual.bytes);
            }
        }
    }
}

TEST(PostCheckasmTest, NoiseLineMatchesPlain) {
    const auto variants = AddNoiseLineForms();
    struct Limits {
        // The range pixels are limited to before the noise is added. With noise of -3..3 the range
        // 3..252 keeps every sum within 0..255. The pairs with low above high show in which order
        // a variant applies the two limits.
        int32_t low;
        int32_t high;
    };
    // The limits the noise tables give, the widest, and ones only the plain form handles.
    const Limits limits[] = {{3, 252},  {0, 255}, {32, 223},  {1, 254},   {-5, 260},
                             {-1, 255}, {0, 256}, {200, 100}, {300, 400}, {128, 128}};
    std::mt19937 rng(8);
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.name);
        for (int width : kWidths) {
            for (const Limits& l : limits) {
                for (Pattern pattern : {Pattern::kRandom, Pattern::kExtremes}) {
                    // The extra entry keeps data() usable at width 0. Reads beyond it leave the
                    // allocation.
                    std::vector<int8_t> noise(static_cast<size_t>(width) + 1);
                    // The full signed byte range, far wider than the noise the limits allow for,
                    // so sums can leave 0..255 (252 + 127 = 379) and the variants must then do
                    // what the plain form does.
                    for (auto& n : noise) n = static_cast<int8_t>(rng());
                    Padded expected(static_cast<size_t>(width)), actual(static_cast<size_t>(width));
                    FillPattern(expected.data(), 0, width, 1, pattern, rng);
                    // Copies the line before either form runs, since the noise is added in place.
                    // The padding needs no copy, as both buffers already hold canary there.
                    std::memcpy(actual.data(), expected.data(), static_cast<size_t>(width));
                    AddNoiseLine_plain(expected.data(), noise.data(), width, l.low, l.high);
                    variant.fn(actual.data(), noise.data(), width, l.low, l.high);
                    ASSERT_EQ(expected.bytes, actual.bytes)
                        << "width " << width << " limits " << l.low << ".." << l.high << ": "
                        << Where(expected.bytes, actual.bytes);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Upscale kernels.

int32_t FloorDiv(int32_t a, int32_t b) {
    // Rounds down for negative a as well, given a positive b, where plain division rounds towards
    // zero. For a row of width 2, (2 - 4) / 3 would be 0 and ask for 6 inputs; FloorDiv gives -1
    // and so 3 * (-1 + 2) = 3.
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

TEST(PostCheckasmTest, UpscaleRowKernelsMatchPlainForEveryWidth) {
    struct Slot {
        const char* name;
        UpscaleRowRoutine plain;
        std::vector<Variant<UpscaleRowRoutine>> variants;
        // How many pixels a row of the given width writes. It sizes the destinations, so a write
        // beyond the count reaches canary.
        int32_t (*outputs)(int32_t);
        int32_t (*inputs)(int32_t);  // what the plain form reads, the last group whole
    };
    // The input counts round up to whole groups. At width 5 the 4-to-5 row reads 4 * ((0 >> 2) +
    // 2) = 8 pixels and at width 4 it reads 4; at width 4 the 3-to-5 row reads 3 * (0 + 2) = 6.
    const Slot slots[] = {
        {"UpscaleRow2", UpscaleRow2_plain, UpscaleRow2Forms(), UpscaledRowWidth2,
         [](int32_t w) { return w; }},
        {"UpscaleRow4to5", UpscaleRow4to5_plain, UpscaleRow4to5Forms(), UpscaledRowWidth4to5,
         [](int32_t w) { return 4 * (((w - 5) >> 2) + 2); }},
        {"UpscaleRow3to5", UpscaleRow3to5_plain, UpscaleRow3to5Forms(), UpscaledRowWidth3to5,
         [](int32_t w) { return 3 * (FloorDiv(w - 4, 3) + 2); }},
    };
    std::mt19937 rng(12);
    for (const Slot& slot : slots) {
        for (const auto& variant : slot.variants) {
            SCOPED_TRACE(variant.name);
            std::vector<int> widths;
            // Every width up to 300 brings up each remainder of the pixel groups together with
            // each remainder of the vector loops, which a handful of chosen widths would not.
            for (int w = 1; w <= 300; ++w) widths.push_back(w);
            for (int w : {719, 720, 721, 1023, 1920}) widths.push_back(w);
            for (int width : widths) {
                for (Pattern pattern : {Pattern::kRandom, Pattern::kExtremes, Pattern::kSmooth}) {
                    const size_t inputs = static_cast<size_t>(slot.inputs(width));
                    const size_t outputs = static_cast<size_t>(slot.outputs(width));
                    // Exactly as long as the plain form's reads, so a variant that loads a full
                    // register at the end of the row runs off the allocation.
                    std::vector<uint8_t> source(inputs);
                    FillPattern(source.data(), 0, static_cast<int>(inputs), 1, pattern, rng);
                    Padded expected(outputs), actual(outputs);
                    slot.plain(source.data(), expected.data(), width);
                    variant.fn(source.data(), actual.data(), width);
                    ASSERT_EQ(expected.bytes, actual.bytes)
                        << slot.name << " width " << width << ": "
                        << Where(expected.bytes, actual.bytes);
                }
            }
        }
    }
}

TEST(PostCheckasmTest, UpscaleLineKernelsMatchPlain) {
    struct Slot {
        const char* name;
        UpscaleGroupRoutine plain;
        std::vector<Variant<UpscaleGroupRoutine>> variants;
        int lines;  // the group's output lines plus the next group's first where it is read
    };
    const Slot slots[] = {
        {"UpscaleLines2", UpscaleLines2_plain, UpscaleLines2Forms(), 3},
        {"UpscaleLines3to5", UpscaleLines3to5_plain, UpscaleLines3to5Forms(), 6},
        {"UpscaleLines3to5Last", UpscaleLines3to5Last_plain, UpscaleLines3to5LastForms(), 5},
        {"UpscaleLines4to5", UpscaleLines4to5_plain, UpscaleLines4to5Forms(), 6},
        {"UpscaleLines4to5Last", UpscaleLines4to5Last_plain, UpscaleLines4to5LastForms(), 5},
    };
    std::mt19937 rng(13);
    for (const Slot& slot : slots) {
        for (const auto& variant : slot.variants) {
            SCOPED_TRACE(variant.name);
            for (int width : kWidths) {
                for (Pattern pattern : kPatterns) {
                    const int stride = width + 7;
                    const size_t extent = static_cast<size_t>((slot.lines - 1) * stride + width);
                    Padded expected(extent), actual(extent);
                    // Every line random: the kernels must only read the lines they take.
                    FillPattern(expected.data(), stride, width, slot.lines, pattern, rng);
                    // Copies the slack too, so the buffers are equal throughout. Inputs and
                    // outputs share these lines, and a variant must not overwrite an input line
                    // before its last use.
                    std::memcpy(actual.data(), expected.data(), extent);
                    slot.plain(expected.data(), stride, width);
                    variant.fn(actual.data(), stride, width);
                    ASSERT_EQ(expected.bytes, actual.bytes)
                        << slot.name << " width " << width << ": "
                        << Where(expected.bytes, actual.bytes);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Selection and whole pictures.

std::vector<ProvenForm> ProvenPostProcessingForms() {
    // Ties each list to the plain form it was compared with above. A new slot needs its list, its
    // comparison and its line here; under the wrong plain form, a list would vouch for a form that
    // was never checked against it.
    std::vector<ProvenForm> proven;
    AddProven(proven, BuildBoundingFunction_plain, BoundingBuilderForms());
    AddProven(proven, DeblockRowV0_plain, DeblockRowV0Forms());
    AddProven(proven, DeblockRowV2_plain, DeblockRowV2Forms());
    AddProven(proven, DeblockRowV5_plain, DeblockRowV5Forms());
    AddProven(proven, DeblockLastRowV5_plain, DeblockLastRowV5Forms());
    AddProven(proven, DeblockRowPairV5_plain, DeblockRowPairV5Forms());
    AddProven(proven, DeringStrong8x8_plain, DeringStrongForms());
    AddProven(proven, DeringWeak8x8_plain, DeringWeakForms());
    AddProven(proven, DeringStrongPair8x8_plain, DeringStrongPairForms());
    AddProven(proven, DeringWeakPair8x8_plain, DeringWeakPairForms());
    AddProven(proven, LightDeblockVertical8_plain, LightDeblockVerticalForms());
    AddProven(proven, LightDeblockHorizontal8_plain, LightDeblockHorizontalForms());
    AddProven(proven, Deinterlace_plain, DeinterlaceForms());
    AddProven(proven, ClampLuma_plain, ClampLumaForms());
    AddProven(proven, AddNoiseLine_plain, AddNoiseLineForms());
    AddProven(proven, UpscaleRow2_plain, UpscaleRow2Forms());
    AddProven(proven, UpscaleRow3to5_plain, UpscaleRow3to5Forms());
    AddProven(proven, UpscaleRow4to5_plain, UpscaleRow4to5Forms());
    AddProven(proven, UpscaleLines2_plain, UpscaleLines2Forms());
    AddProven(proven, UpscaleLines3to5_plain, UpscaleLines3to5Forms());
    AddProven(proven, UpscaleLines3to5Last_plain, UpscaleLines3to5LastForms());
    AddProven(proven, UpscaleLines4to5_plain, UpscaleLines4to5Forms());
    AddProven(proven, UpscaleLines4to5Last_plain, UpscaleLines4to5LastForms());
    return proven;
}

// Every slot the init fills, for every class and instruction set: the features decide whether
// anything but the plain forms runs, the level which of the forms proven above.
TEST(PostCheckasmTest, TierRulesGateEverySlot) {
    PostProcessingRoutines plain;
    // With no processor features and the plain level, the init must leave plain forms in place.
    // Two slots are looked at directly, and the call below checks the rules over the whole table.
    InitPostProcessingRoutines(plain, ProcessorFeatures{}, SimdLevel::kPlain);
    EXPECT_EQ(plain.deblockRowV5, &DeblockRowV5_plain);
    EXPECT_EQ(plain.upscaleLines4to5Last, &UpscaleLines4to5Last_plain);
    // Compares against an empty list instead of testing a flag, so a failure prints the violations
    // themselves.
    EXPECT_EQ(TierRuleViolations<PostProcessingRoutines>(InitPostProcessingRoutines,
                                                         ProvenPostProcessingForms()),
              std::vector<std::string>{});
}

// The driver's set can be filled from a static initialiser in another file (a host's, or the
// driver's load-time initialisation), before this library's own: what it holds there must
// still be there when the program starts. This file runs the load-time initialisation from
// its static initialiser, and the environment reads the set back before any test runs.
class EarlyInstallation : public ::testing::Environment {
  public:
    // Runs during static initialisation, because the object is created by the initialiser of
    // g_earlyInstallation. The library's own static initialisers in other files may come before or
    // after it, and that uncertain order is what is being tested.
    EarlyInstallation() { EnsureLibraryInitialised(); }
    // The framework calls this from main, after static initialisation has finished. A set that was
    // filled early and then reset by a later initialiser would be seen here in its reset state.
    void SetUp() override { seen_ = LoadTimeCodecRoutines(); }
    [[nodiscard]] static const CodecRoutines& Seen() { return seen_; }

  private:
    // Holds a copy of the set as it was before the first test. It is written in SetUp and not in
    // the constructor, so its own initialisation cannot wipe the copy.
    static inline CodecRoutines seen_{};
};

// The variable exists for its initialiser, which constructs the environment and registers it
// before main starts; nothing reads the pointer.
[[maybe_unused]] ::testing::Environment* const g_earlyInstallation =
    ::testing::AddGlobalTestEnvironment(new EarlyInstallation);  // the framework owns it

TEST(PostCheckasmTest, StartUpFromAStaticInitialiserKeepsItsSet) {
    CodecRoutines expected{};
    // Builds a fresh set from the same processor selection, so any difference from the copy comes
    // from when the early set was filled and not from what was chosen.
    InitCodecRoutines(expected, LoadTimeProcessorSelection());
    EXPECT_EQ(RoutineSlots(EarlyInstallation::Seen().postProcessing),
              RoutineSlots(expected.postProcessing));
    EXPECT_EQ(RoutineSlots(EarlyInstallation::Seen().common), RoutineSlots(expected.common));
    // Not part of either family compared above, so it needs a check of its own.
    EXPECT_EQ(EarlyInstallation::Seen().coefficientLayout, expected.coefficientLayout);
}

// Every level of the post-processor on whole pictures gives the same frames with every table
// this machine runs as with the plain one, each post-processor running its own table in the
// same process.
TEST(PostCheckasmTest, WholePicturesMatchAtEveryTier) {
    // One set per runnable selection, in the order of RunnableSelections(). The first is the
    // reference for the others, and the failure message looks names up by the same index, so the
    // order must be kept.
    std::vector<CodecRoutines> sets;
    for (const auto& named : RunnableSelections()) {
        sets.emplace_back();
        InitCodecRoutines(sets.back(), named.selection);
    }
    struct Size {
        int width;
        int height;
    };
    std::mt19937 rng(21);
    for (Size size : {Size{16, 16}, Size{48, 32}, Size{176, 144}}) {
        for (int version : {0, 1, 3, 5, 6}) {
            for (int level : {2, 4, 5, 6, 7, 8}) {
                for (int interlaced : {0, 1}) {
                    // Interlaced pictures are tried only from version 5 on; the earlier versions
                    // run progressive only.
                    if (interlaced != 0 && version < 5) continue;
                    std::vector<std::vector<uint8_t>> results;
                    // Seed and quantizer are drawn once per combination, outside the loop over the
                    // sets, so every set filters the same picture with the same strength.
                    const uint32_t seed = rng();
                    const int quantizer = static_cast<int>(rng() % 64);
                    for (const CodecRoutines& set : sets) {
                        auto pp =
                            test::MakePostProcessor(size.width, size.height, set.postProcessing);
                        ASSERT_NE(pp, nullptr);
                        SetInterlaced(*pp, interlaced);
                        // Switched on together with the interlaced flag, so these cases can also
                        // bring the deinterlacing routine into the whole-picture comparison.
                        SetDeinterlace(*pp, interlaced);
                        test::TestFrame source(*pp, 0);
                        test::FillTextured(*pp, source, seed);
                        test::TestFrame destination(*pp, kCanary);
                        std::vector<uint32_t> blockInfo(static_cast<size_t>(pp->totalBlocks));
                        // Gives 0, 1, 1, 0, 1, 1 and so on, so blocks with either value sit next
                        // to each other within one picture.
                        for (size_t i = 0; i < blockInfo.size(); ++i)
                            blockInfo[i] = static_cast<uint32_t>(i % 3 != 0);
                        PostProcess(*pp, version, 0, level, quantizer, source.data(),
                                    destination.data(), blockInfo.data(), 4, 1);
                        // Clamps the finished picture in place, so the clamp routine of each set
                        // is part of the compared result.
                        ClampLuma(*pp, 16, 20, destination.data(), destination.data());
                        // Stores a copy, since the frame and its post-processor end with this
                        // iteration. The copy is compared as a whole, so the canary that filled
                        // the destination also exposes a stray write inside the frame's buffer.
                        results.push_back(destination.bytes());
                    }
                    // Starts at 1 because entry 0 is the reference; on a machine with a single
                    // runnable selection nothing is compared.
                    for (size_t t = 1; t < results.size(); ++t) {
                        ASSERT_EQ(results[0], results[t])
                            << RunnableSelections()[t].name << ", " << size.width << " x "
                            << size.height << " version " << version << " level " << level
                            << " interlaced " << interlaced << ": "
                            << Where(results[0], results[t]);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace kz9
