// Every processor-specific form of the common block routines against the plain form, on
// random and extreme inputs, for every instruction set this processor runs. Destinations are
// padded with a canary so that a write outside the block is caught as well as a wrong value;
// sources end exactly where the plain form stops reading, so that the sanitizer catches a
// read past them.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decoder/dequant.h"
#include "dsp/coefficient_layout.h"
#include "dsp/common_routines.h"
#include "dsp/simd_routines.h"
#include "support/checkasm.h"
#include "sys/cpu.h"

namespace kz9 {
namespace {

using kz9test::AddProven;
using kz9test::AsSlot;
using kz9test::kCanary;
using kz9test::ProvenForm;
using kz9test::Runnable;
using kz9test::TierRuleViolations;
using kz9test::Variant;

// At 32 bytes this is as wide as one AVX2 register, so a full vector store that starts right at
// the end of a block still lands in the padding and not outside the allocation.
constexpr int kPad = 32;  // canary bytes on each side of a destination

#if defined(KZ9_X86)
// Each of these functions lists the processor-specific forms of one routine with the level they
// belong to. The comparison tests and ProvenCommonForms use the same lists, so a form added here
// is compared with the plain one and handed to the tier rules as proven at once. If a list is
// empty, the loops over it compare nothing.
std::vector<Variant<InverseTransformFn>> DcTransforms() {
    return Runnable<InverseTransformFn>({KZ9_VARIANT(InverseTransformDC, sse2, kSse2),
                                         KZ9_VARIANT(InverseTransformDC, avx2, kAvx2)});
}
std::vector<Variant<InverseTransformFn>> TenTransforms() {
    return Runnable<InverseTransformFn>({KZ9_VARIANT(InverseTransform10, sse2, kSse2),
                                         KZ9_VARIANT(InverseTransform10, sse41, kSse41),
                                         KZ9_VARIANT(InverseTransform10, avx2, kAvx2)});
}
std::vector<Variant<InverseTransformFn>> FullTransforms() {
    return Runnable<InverseTransformFn>({KZ9_VARIANT(InverseTransformFull, sse2, kSse2),
                                         KZ9_VARIANT(InverseTransformFull, sse41, kSse41),
                                         KZ9_VARIANT(InverseTransformFull, avx2, kAvx2)});
}
std::vector<Variant<InterpolateFn>> Interpolates() {
    return Runnable<InterpolateFn>({KZ9_VARIANT(Interpolate, sse2, kSse2),
                                    KZ9_VARIANT(Interpolate, ssse3, kSsse3),
                                    KZ9_VARIANT(Interpolate, avx2, kAvx2)});
}
std::vector<Variant<InterpolateBytesFn>> InterpolateBytesVariants() {
    return Runnable<InterpolateBytesFn>(
        {KZ9_VARIANT(InterpolateBytes, sse2, kSse2), KZ9_VARIANT(InterpolateBytes, ssse3, kSsse3)});
}
std::vector<Variant<BuildIntraBlockFn>> IntraBuilders() {
    return Runnable<BuildIntraBlockFn>({KZ9_VARIANT(BuildIntraBlock, sse2, kSse2)});
}
std::vector<Variant<BuildCopyBlockFn>> CopyBuilders() {
    return Runnable<BuildCopyBlockFn>({KZ9_VARIANT(BuildCopyBlock, sse2, kSse2)});
}
std::vector<Variant<BuildAverageBlockFn>> AverageBuilders() {
    return Runnable<BuildAverageBlockFn>({KZ9_VARIANT(BuildAverageBlock, sse2, kSse2)});
}
std::vector<Variant<BuildPredictedBlockFn>> PredictedBuilders() {
    return Runnable<BuildPredictedBlockFn>({KZ9_VARIANT(BuildPredictedBlock, sse2, kSse2)});
}
std::vector<Variant<AverageBlocksFn>> Averagers() {
    return Runnable<AverageBlocksFn>({KZ9_VARIANT(AverageBlocks, sse2, kSse2)});
}
std::vector<Variant<CopyToWordsFn>> WordCopies() {
    return Runnable<CopyToWordsFn>({KZ9_VARIANT(CopyToWords, sse2, kSse2)});
}
std::vector<Variant<CopyBlockFn>> BlockCopies() {
    return Runnable<CopyBlockFn>({KZ9_VARIANT(CopyBlock, sse2, kSse2)});
}
std::vector<Variant<SubtractFn>> Subtracters() {
    return Runnable<SubtractFn>({KZ9_VARIANT(Subtract, sse2, kSse2)});
}
std::vector<Variant<FilterReferenceEdgeFn>> VerticalEdgeFilters() {
    return Runnable<FilterReferenceEdgeFn>({KZ9_VARIANT(FilterReferenceVerticalEdge, sse2, kSse2)});
}
std::vector<Variant<CopyReferenceWorkFn>> ReferenceWorkCopies() {
    return Runnable<CopyReferenceWorkFn>({KZ9_VARIANT(CopyReferenceWork, sse2, kSse2)});
}
std::vector<Variant<FilterReferenceEdgeFn>> HorizontalEdgeFilters() {
    return Runnable<FilterReferenceEdgeFn>(
        {KZ9_VARIANT(FilterReferenceHorizontalEdge, sse2, kSse2)});
}
#undef KZ9_VARIANT
#else
// On other processors there is nothing to compare. The empty lists keep the tests below compiling
// unchanged, and their loops over variants run zero times.
template <typename Fn>
std::vector<Variant<Fn>> None() {
    return {};
}
// These names are replaced without their parentheses, so a call such as DcTransforms() becomes
// None<InverseTransformFn>(), an empty vector of the right type. A new list function above needs
// its counterpart here, or the tests do not compile for other processors.
#define DcTransforms None<InverseTransformFn>
#define TenTransforms None<InverseTransformFn>
#define FullTransforms None<InverseTransformFn>
#define Interpolates None<InterpolateFn>
#define InterpolateBytesVariants None<InterpolateBytesFn>
#define IntraBuilders None<BuildIntraBlockFn>
#define CopyBuilders None<BuildCopyBlockFn>
#define AverageBuilders None<BuildAverageBlockFn>
#define PredictedBuilders None<BuildPredictedBlockFn>
#define Averagers None<AverageBlocksFn>
#define WordCopies None<CopyToWordsFn>
#define BlockCopies None<CopyBlockFn>
#define Subtracters None<SubtractFn>
#define VerticalEdgeFilters None<FilterReferenceEdgeFn>
#define HorizontalEdgeFilters None<FilterReferenceEdgeFn>
#define ReferenceWorkCopies None<CopyReferenceWorkFn>
#endif

// A destination of `size` elements of T inside canary padding; 32-byte aligned like the
// decoder's work blocks.
template <typename T>
struct Padded {
    // Rounds the start up to a multiple of 32 while leaving at least 32 canary bytes in front. If
    // the allocation begins 16 bytes past such a multiple, (base + 63) & ~31 gives base + 48. The
    // start is at most 63 bytes in, and the extra 32 bytes in the size leave a full 32 behind the
    // block even then. As start points into this object's vector, a copied Padded would still
    // write to the original.
    explicit Padded(size_t count) : size(count), bytes(count * sizeof(T) + 2 * kPad + 32) {
        const auto base = reinterpret_cast<uintptr_t>(bytes.data());
        start = reinterpret_cast<uint8_t*>((base + kPad + 31) & ~uintptr_t{31});
        // The block itself starts as canary too. If a form leaves an element unwritten that the
        // plain form sets to something else, the comparison shows it.
        std::memset(bytes.data(), kCanary, bytes.size());
    }
    T* data() { return reinterpret_cast<T*>(start); }
    // Everything: the padding proves nothing outside the block was written.
    bool SameAs(const Padded& other) const {
        // Compares from start and not from the beginning of bytes, because two allocations can
        // need different shifts to be aligned. For 64 words the compared range is 32 + 128 + 32 =
        // 192 bytes.
        return bytes.size() == other.bytes.size() &&
               std::memcmp(start - kPad, other.start - kPad, size * sizeof(T) + 2 * kPad) == 0;
    }
    std::string Describe() const {
        std::string text;
        for (size_t i = 0; i < size; ++i)
            text += std::to_string(reinterpret_cast<const T*>(start)[i]) + " ";
        return text;
    }
    size_t size;
    std::vector<uint8_t> bytes;
    uint8_t* start;
};

using Block16 = std::array<int16_t, 64>;

enum class Fill { kRandom, kZero, kMax, kMin, kAlternating, kSmall };
constexpr Fill kFills[] = {Fill::kRandom, Fill::kZero,        Fill::kMax,
                           Fill::kMin,    Fill::kAlternating, Fill::kSmall};

Block16 Filled(Fill fill, std::mt19937& rng) {
    Block16 b{};
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::uniform_int_distribution<int> small(-300, 300);
    for (size_t i = 0; i < b.size(); ++i) {
        switch (fill) {
            case Fill::kRandom:
                b[i] = static_cast<int16_t>(any(rng));
                break;
            case Fill::kZero:
                b[i] = 0;
                break;
            case Fill::kMax:
                b[i] = 32767;
                break;
            case Fill::kMin:
                b[i] = -32768;
                break;
            case Fill::kAlternating:
                // Adding the row number i / 8 flips the phase from row to row: index 0 is -32768
                // and index 8, the one below it, is 32767. Signs thus alternate down the columns
                // as well as along the rows.
                b[i] = (i + i / 8) % 2 ? 32767 : -32768;
                break;
            case Fill::kSmall:
                b[i] = static_cast<int16_t>(small(rng));
                break;
        }
    }
    return b;
}

// The decoder's tables for every quantizer, then extreme and random ones.
std::vector<Block16> FactorTables(std::mt19937& rng) {
    std::vector<Block16> tables;
    // Position 0 has its own step and the other 63 share one, each times 4. The index of a table
    // appears in failure messages: numbers below kQuantizerIndexCount are quantizers, the six
    // after them are the fills in the order of kFills.
    for (int q = 0; q < kQuantizerIndexCount; ++q) {
        Block16 t;
        t.fill(static_cast<int16_t>(4 * kAcStep[static_cast<size_t>(q)]));
        t[0] = static_cast<int16_t>(4 * kDcStep[static_cast<size_t>(q)]);
        tables.push_back(t);
    }
    for (Fill fill : kFills) tables.push_back(Filled(fill, rng));
    return tables;
}

// Runs the plain form and each variant on the same coefficients and factors and compares the
// padded outputs. The generator is not reset between variants, so the second variant meets other
// random blocks than the first, while the fixed seed makes a failure repeatable. A failed ASSERT
// ends this function only, and the calling test goes on with the next routine.
void CheckTransforms(const char* slot, InverseTransformFn plain,
                     const std::vector<Variant<InverseTransformFn>>& variants) {
    std::mt19937 rng(1234);
    const std::vector<Block16> tables = FactorTables(rng);
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        for (size_t t = 0; t < tables.size(); ++t) {
            for (Fill fill : kFills) {
                // Random fills get several draws; the others are fixed.
                const int draws = fill == Fill::kRandom || fill == Fill::kSmall ? 4 : 1;
                for (int draw = 0; draw < draws; ++draw) {
                    const Block16 coefficients = Filled(fill, rng);
                    // The variant gets its own copy, which is compared afterwards: the
                    // coefficients are an input, and a form must not use them as scratch space.
                    Block16 input = coefficients;
                    Padded<int16_t> expected(64), actual(64);
                    plain(coefficients.data(), tables[t].data(), expected.data());
                    v.fn(input.data(), tables[t].data(), actual.data());
                    ASSERT_TRUE(expected.SameAs(actual))
                        << slot << " table " << t << " fill " << static_cast<int>(fill)
                        << "\nplain:   " << expected.Describe()
                        << "\nvariant: " << actual.Describe();
                    ASSERT_EQ(input, coefficients) << "coefficients changed";
                }
            }
        }
    }
}

// The blocks are filled in all 64 positions even for the DC and ten-coefficient forms. A variant
// whose result depends on a position that its plain form ignores therefore differs here.
TEST(CheckAsmTest, InverseTransformsEqualPlain) {
    CheckTransforms("InverseTransformDC", InverseTransformDC_plain, DcTransforms());
    CheckTransforms("InverseTransform10", InverseTransform10_plain, TenTransforms());
    CheckTransforms("InverseTransformFull", InverseTransformFull_plain, FullTransforms());
}

// A single coefficient at each position with every sign and size: each one reaches the
// residual through a different set of products.
TEST(CheckAsmTest, InverseTransformsEqualPlainForSingleCoefficients) {
    const std::pair<InverseTransformFn, std::vector<Variant<InverseTransformFn>>> slots[] = {
        {InverseTransformDC_plain, DcTransforms()},
        {InverseTransform10_plain, TenTransforms()},
        {InverseTransformFull_plain, FullTransforms()}};
    for (const auto& [plain, variants] : slots) {
        for (const auto& v : variants) {
            SCOPED_TRACE(v.name);
            for (int q : {0, 31, 63}) {
                Block16 factors;
                factors.fill(static_cast<int16_t>(4 * kAcStep[static_cast<size_t>(q)]));
                factors[0] = static_cast<int16_t>(4 * kDcStep[static_cast<size_t>(q)]);
                // All 64 positions are tried for the shorter forms too, where the plain form
                // decides what a coefficient beyond their reach does. The other 63 coefficients
                // are zero, so a failure points straight at the product that differs.
                for (int k = 0; k < 64; ++k) {
                    for (int value : {1, -1, 7, -300, 2047, -2048, 32767, -32768}) {
                        Block16 c{};
                        c[static_cast<size_t>(k)] = static_cast<int16_t>(value);
                        Padded<int16_t> expected(64), actual(64);
                        plain(c.data(), factors.data(), expected.data());
                        v.fn(c.data(), factors.data(), actual.data());
                        ASSERT_TRUE(expected.SameAs(actual))
                            << "q " << q << " position " << k << " value " << value;
                    }
                }
            }
        }
    }
}

// The faster forms compute on 16-bit lanes while the products stay within -8192..8191 and the
// row results within +-6144, and on 32-bit lanes otherwise; these blocks sit on both sides of
// each limit.
TEST(CheckAsmTest, InverseTransformsEqualPlainAtTheLimitsOfTheirNarrowForm) {
    // A failed ASSERT_TRUE returns from this lambda only: the remaining variants of that block are
    // skipped, but the test goes on to the next block.
    const auto check = [](const char* what, InverseTransformFn plain,
                          const std::vector<Variant<InverseTransformFn>>& variants,
                          const Block16& coefficients, const Block16& factors) {
        for (const auto& v : variants) {
            Padded<int16_t> expected(64), actual(64);
            plain(coefficients.data(), factors.data(), expected.data());
            v.fn(coefficients.data(), factors.data(), actual.data());
            ASSERT_TRUE(expected.SameAs(actual))
                << v.name << " " << what << "\nplain:   " << expected.Describe()
                << "\nvariant: " << actual.Describe();
        }
    };
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> small(-3, 3);

    // One product at a limit, or past it by wrapping back into a small low half, among small
    // ones.
    const struct {
        // Pairs on a limit come with neighbours just past it: 8191 x 1 still fits and 8192 x 1
        // does not; -4096 x 2 = -8192 fits and -4097 x 2 = -8194 does not. The wrapping ones look
        // small in 16 bits: 3 x 21846 = 65538 leaves 2 and 256 x 256 = 65536 leaves 0, so a range
        // check on the low half alone would miss them.
        int16_t coefficient, factor;
    } products[] = {{8191, 1},   {-8192, 1},   {8192, 1},   {-8193, 1},  {4095, 2},
                    {4096, 2},   {-4096, 2},   {-4097, 2},  {181, 181},  {3, 21846},
                    {-3, 21846}, {256, 256},   {-256, 256}, {-1, -8192}, {1, -8193},
                    {32767, -1}, {-32768, -1}, {-32768, 1}, {2, 4096},   {-2, 4097}};
    for (const auto& p : products) {
        for (int k = 0; k < 64; ++k) {
            Block16 c, f;
            for (auto& v : c) v = static_cast<int16_t>(small(rng));
            f.fill(1);
            // The other factors are 1 and the other coefficients lie within -3..3, so this is the
            // one product that can leave the narrow range, at each position in turn.
            c[static_cast<size_t>(k)] = p.coefficient;
            f[static_cast<size_t>(k)] = p.factor;
            const std::string what = "product " + std::to_string(p.coefficient) + " x " +
                                     std::to_string(p.factor) + " at " + std::to_string(k);
            check(what.c_str(), InverseTransform10_plain, TenTransforms(), c, f);
            check(what.c_str(), InverseTransformFull_plain, FullTransforms(), c, f);
        }
    }

    // Rows whose first result is +-limit, in every sign pattern over the rows, so that the
    // column sums reach their extremes: x0 = +-4096 and x1 chosen to give it exactly.
    const auto rowResult = [](int x0, int x1) {
        // Each product is shifted on its own, and the shift rounds towards minus infinity: 4096 *
        // 46341 >> 16 is 2896, but for -4096 it is -2897. Positive and negative rows can therefore
        // need an x1 of different size for the same limit.
        return static_cast<int>((int64_t{x0} * 46341 >> 16) + (int64_t{x1} * 64277 >> 16));
    };
    // The coefficients are stored in zigzag order, so the index for a row and column is found by
    // searching the table for the raster position 8 * row + column. A result of -1 would mean that
    // the table is not a permutation of 0..63.
    const auto position = [](int row, int column) {
        for (int k = 0; k < 64; ++k)
            if (kZigzagToRaster[static_cast<size_t>(k)] == 8 * row + column) return k;
        return -1;
    };
    // 6144 is still within the narrow range and 6145 is the first value beyond it; the other two
    // lie further out.
    for (int limit : {6144, 6145, 6200, 6250}) {
        for (int signs = 0; signs < 256; ++signs) {
            Block16 c{}, f;
            f.fill(1);
            for (int row = 0; row < 8; ++row) {
                const int sign = (signs >> row) & 1 ? -1 : 1;
                const int x0 = 4096 * sign;
                // Starts a little below the solution and steps up to it. For +6144 the rest is
                // 6144 - 2896 = 3248, the division gives 3311 and the start is 3308; the loop ends
                // at 3312, where 3312 * 64277 >> 16 = 3248. Taking off 3 makes up for the rounding
                // of the division. As 64277 is less than 65536, one step raises the result by at
                // most 1, so the target cannot be jumped over.
                int x1 = (sign * limit - rowResult(x0, 0)) * 65536 / 64277 - 3;
                while (rowResult(x0, x1) < sign * limit) ++x1;
                ASSERT_EQ(rowResult(x0, x1), sign * limit);
                // With factors of 1 the products are just x0 and x1, 4096 and at most about 3420
                // in size, well inside the product limit. Only the row result can thus force the
                // wider computation.
                c[static_cast<size_t>(position(row, 0))] = static_cast<int16_t>(x0);
                c[static_cast<size_t>(position(row, 1))] = static_cast<int16_t>(x1);
            }
            const std::string what =
                "row results +-" + std::to_string(limit) + " signs " + std::to_string(signs);
            check(what.c_str(), InverseTransformFull_plain, FullTransforms(), c, f);
            // The first rows only: the 10-coefficient form reads positions 0..9.
            Block16 ten{};
            for (int k = 0; k < 10; ++k) ten[static_cast<size_t>(k)] = c[static_cast<size_t>(k)];
            check(what.c_str(), InverseTransform10_plain, TenTransforms(), ten, f);
        }
    }
}

// Pixels of a source picture in the patterns that stress rounding and clamping.
enum class Pattern { kRandom, kZero, kFull, kChecker, kStripes };
constexpr Pattern kPatterns[] = {Pattern::kRandom, Pattern::kZero, Pattern::kFull,
                                 Pattern::kChecker, Pattern::kStripes};

// kChecker flips between neighbours in both directions, the largest difference two pixels can
// have; kStripes works in pairs, with columns 0 and 1 at 255 and columns 2 and 3 at 0. Only
// kRandom draws from the generator.
uint8_t PatternPixel(Pattern pattern, int row, int column, std::mt19937& rng) {
    switch (pattern) {
        case Pattern::kRandom:
            return static_cast<uint8_t>(rng());
        case Pattern::kZero:
            return 0;
        case Pattern::kFull:
            return 255;
        case Pattern::kChecker:
            return (row + column) % 2 ? 255 : 0;
        case Pattern::kStripes:
            return column % 4 < 2 ? 255 : 0;
    }
    return 0;
}

// A picture whose last byte is the last one a filter of the block at `anchor` may read: rows
// anchor-1 .. anchor+9 and columns anchor-2 .. anchor+9.
struct Source {
    static constexpr int kAnchorRow = 2;
    static constexpr int kAnchorColumn = 2;
    // The size (2 + 9) * pitch + 12 ends the buffer at row 11, column 11, nine down and nine right
    // of the anchor; for pitch 16 that is 188 bytes. The last row is cut short there, so loading a
    // few bytes more on it leaves the allocation.
    Source(int linePitch, Pattern pattern, std::mt19937& rng)
        : pitch(linePitch),
          pixels(static_cast<size_t>((kAnchorRow + 9) * linePitch + kAnchorColumn + 10)) {
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = PatternPixel(pattern, static_cast<int>(i) / linePitch,
                                     static_cast<int>(i) % linePitch, rng);
    }
    const uint8_t* anchor() const { return pixels.data() + kAnchorRow * pitch + kAnchorColumn; }
    int pitch;
    std::vector<uint8_t> pixels;
};

// Position pairs of every kind, with the anchor always the lower one, in either order; the
// last ones are distances no filter accepts.
std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> PositionPairs(int pitch) {
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> pairs;
    for (std::ptrdiff_t distance : {std::ptrdiff_t{1}, std::ptrdiff_t{pitch},
                                    std::ptrdiff_t{pitch + 1}, std::ptrdiff_t{pitch - 1}}) {
        // For the distance pitch - 1 the pair starts one column to the right. With pitch 16 the
        // positions 1 and 16 are column 1 of the first row and column 0 of the second; starting
        // from 0, the second position 15 would be column -1 of the next row.
        const std::ptrdiff_t lower = distance == pitch - 1 ? 1 : 0;
        pairs.push_back({lower, lower + distance});
        pairs.push_back({lower + distance, lower});
    }
    pairs.push_back({0, 2});
    pairs.push_back({0, 0});
    return pairs;
}

// Ten position pairs, two filters and 10 x 10 fractions make 2000 comparisons for each picture.
// The source is only read and can be shared, while both outputs are made anew each time so that
// nothing is left over from the call before.
TEST(CheckAsmTest, InterpolateEqualsPlainForEveryFractionAndFilter) {
    std::mt19937 rng(99);
    for (const auto& v : Interpolates()) {
        SCOPED_TRACE(v.name);
        for (int pitch : {16, 40}) {
            for (Pattern pattern : kPatterns) {
                const Source source(pitch, pattern, rng);
                for (const auto& [first, second] : PositionPairs(pitch)) {
                    const uint8_t* p1 = source.anchor() + first;
                    const uint8_t* p2 = source.anchor() + second;
                    for (bool fourTap : {false, true}) {
                        // Fractions beyond 0..7 included: both forms use only their low bits.
                        for (int fx = -1; fx <= 8; ++fx) {
                            for (int fy = -1; fy <= 8; ++fy) {
                                Padded<int16_t> expected(64), actual(64);
                                Interpolate_plain(p1, p2, expected.data(), pitch, fx, fy, fourTap);
                                v.fn(p1, p2, actual.data(), pitch, fx, fy, fourTap);
                                ASSERT_TRUE(expected.SameAs(actual))
                                    << "pitch " << pitch << " pattern " << static_cast<int>(pattern)
                                    << " positions " << first << "," << second << " fx " << fx
                                    << " fy " << fy << " 4-tap " << fourTap
                                    << "\nplain:   " << expected.Describe()
                                    << "\nvariant: " << actual.Describe();
                            }
                        }
                    }
                }
            }
        }
    }
}

// Each shape in a buffer that holds exactly the pixels the plain form reads for it, so that
// the sanitizer catches a faster form that loads a byte more on any side.
TEST(CheckAsmTest, InterpolateReadsOnlyWhatThePlainFormReads) {
    // Rows and columns are inclusive and relative to the upper left position. In a filtered
    // direction the 4-tap shapes reach one pixel further at both ends than the bilinear ones:
    // columns -1..9 instead of 0..8.
    struct Extent {
        const char* name;
        bool fourTap;
        int firstRow, lastRow, firstColumn, lastColumn;
        int distance;  // from the top-left to the second position
    };
    constexpr int kLinePitch = 24;
    const Extent extents[] = {{"bilinear across", false, 0, 7, 0, 8, 1},
                              {"bilinear down", false, 0, 8, 0, 7, kLinePitch},
                              {"bilinear square", false, 0, 8, 0, 8, kLinePitch + 1},
                              {"4-tap across", true, 0, 7, -1, 9, 1},
                              {"4-tap down", true, -1, 9, 0, 7, kLinePitch},
                              {"4-tap square", true, -1, 9, -1, 9, kLinePitch + 1}};
    std::mt19937 rng(5);
    for (const auto& v : Interpolates()) {
        SCOPED_TRACE(v.name);
        for (const Extent& e : extents) {
            // The rows before the last count with the full pitch, the last one only up to its last
            // column: 7 * 24 + 8 + 1 = 177 bytes for bilinear across, 10 * 24 + 10 + 1 = 251 for
            // the 4-tap square.
            std::vector<uint8_t> pixels(static_cast<size_t>((e.lastRow - e.firstRow) * kLinePitch +
                                                            e.lastColumn - e.firstColumn + 1));
            for (auto& p : pixels) p = static_cast<uint8_t>(rng());
            // firstRow and firstColumn are 0 or -1, so subtracting them moves forward: for the
            // 4-tap square topLeft is byte 25, one row and one column in.
            const uint8_t* topLeft = pixels.data() - e.firstRow * kLinePitch - e.firstColumn;
            // f and 8 - f run through 1..7 in opposite directions. Neither is ever 0, so no
            // direction drops out of the filter and the square shapes need their full extent.
            for (int f = 1; f < 8; ++f) {
                Padded<int16_t> expected(64), actual(64);
                Interpolate_plain(topLeft, topLeft + e.distance, expected.data(), kLinePitch, f,
                                  8 - f, e.fourTap);
                v.fn(topLeft, topLeft + e.distance, actual.data(), kLinePitch, f, 8 - f, e.fourTap);
                ASSERT_TRUE(expected.SameAs(actual)) << e.name << " fraction " << f;
            }
        }
    }
}

TEST(CheckAsmTest, InterpolateBytesEqualsPlainForEveryFraction) {
    std::mt19937 rng(7);
    for (const auto& v : InterpolateBytesVariants()) {
        SCOPED_TRACE(v.name);
        for (int pitch : {16, 40}) {
            for (Pattern pattern : kPatterns) {
                const Source source(pitch, pattern, rng);
                for (const auto& [first, second] : PositionPairs(pitch)) {
                    const uint8_t* p1 = source.anchor() + first;
                    const uint8_t* p2 = source.anchor() + second;
                    for (int fx = -1; fx <= 8; ++fx) {
                        for (int fy = -1; fy <= 8; ++fy) {
                            Padded<uint8_t> expected(64), actual(64);
                            InterpolateBytes_plain(p1, p2, expected.data(), pitch, fx, fy);
                            v.fn(p1, p2, actual.data(), pitch, fx, fy);
                            ASSERT_TRUE(expected.SameAs(actual))
                                << "pitch " << pitch << " pattern " << static_cast<int>(pattern)
                                << " positions " << first << "," << second << " fx " << fx << " fy "
                                << fy;
                        }
                    }
                }
            }
        }
    }
}

// An 8 x 8 pixel block at a pitch inside canary padding, and a reference picture of the same
// shape ending at the block's last pixel.
struct PixelBlock {
    // Seven full lines and eight pixels of the last: 176 bytes at pitch 24. The gaps between the
    // rows belong to the compared area and start as canary, so SameAs also finds a write beside a
    // row, not only one before or after the block.
    explicit PixelBlock(int pitch) : padded(static_cast<size_t>(7 * pitch + 8)) {}
    uint8_t* data() { return padded.data(); }
    Padded<uint8_t> padded;
};

std::vector<uint8_t> Reference(int pitch, Pattern pattern, std::mt19937& rng) {
    std::vector<uint8_t> pixels(static_cast<size_t>(7 * pitch + 8));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] =
            PatternPixel(pattern, static_cast<int>(i) / pitch, static_cast<int>(i) % pitch, rng);
    return pixels;
}

// Every builder and 16-bit block operation: residuals of every fill over references of every
// pattern, at several pitches; the work block is an output too.
TEST(CheckAsmTest, BlockRoutinesEqualPlain) {
    std::mt19937 rng(5);
    // At pitch 8 the rows touch and the block is a solid 64 bytes. Writing more than eight pixels
    // in a row can then be hidden by the next row, except on the last one; the wider pitches catch
    // it in the gaps.
    for (int pitch : {8, 24, 72}) {
        for (Pattern pattern : kPatterns) {
            for (Fill fill : kFills) {
                SCOPED_TRACE("pitch " + std::to_string(pitch) + " pattern " +
                             std::to_string(static_cast<int>(pattern)) + " fill " +
                             std::to_string(static_cast<int>(fill)));
                const std::vector<uint8_t> ref1 = Reference(pitch, pattern, rng);
                const std::vector<uint8_t> ref2 = Reference(pitch, Pattern::kRandom, rng);
                const Block16 residual = Filled(fill, rng);
                // This block serves as the prediction and takes any 16-bit value, not just 0..255,
                // so its sums with the residual can leave the 16-bit range. Plain and variant must
                // agree on those results too.
                const Block16 other = Filled(Fill::kRandom, rng);

                for (const auto& v : IntraBuilders()) {
                    Padded<int16_t> workA(64), workB(64);
                    PixelBlock a(pitch), b(pitch);
                    BuildIntraBlock_plain(workA.data(), a.data(), residual.data(), pitch);
                    v.fn(workB.data(), b.data(), residual.data(), pitch);
                    // Both outputs count: the pixels with the gaps between their rows, and the
                    // work block. EXPECT lets the remaining routines be checked on this input
                    // after a mismatch.
                    EXPECT_TRUE(a.padded.SameAs(b.padded) && workA.SameAs(workB)) << v.name;
                }
                for (const auto& v : CopyBuilders()) {
                    Padded<int16_t> workA(64), workB(64);
                    PixelBlock a(pitch), b(pitch);
                    BuildCopyBlock_plain(workA.data(), a.data(), ref1.data(), residual.data(),
                                         pitch);
                    v.fn(workB.data(), b.data(), ref1.data(), residual.data(), pitch);
                    EXPECT_TRUE(a.padded.SameAs(b.padded) && workA.SameAs(workB)) << v.name;
                }
                for (const auto& v : AverageBuilders()) {
                    Padded<int16_t> workA(64), workB(64);
                    PixelBlock a(pitch), b(pitch);
                    BuildAverageBlock_plain(workA.data(), a.data(), ref1.data(), ref2.data(),
                                            residual.data(), pitch);
                    v.fn(workB.data(), b.data(), ref1.data(), ref2.data(), residual.data(), pitch);
                    EXPECT_TRUE(a.padded.SameAs(b.padded) && workA.SameAs(workB)) << v.name;
                }
                for (const auto& v : PredictedBuilders()) {
                    PixelBlock a(pitch), b(pitch);
                    BuildPredictedBlock_plain(other.data(), residual.data(), a.data(), pitch);
                    v.fn(other.data(), residual.data(), b.data(), pitch);
                    EXPECT_TRUE(a.padded.SameAs(b.padded)) << v.name;
                }
                for (const auto& v : Averagers()) {
                    Padded<int16_t> a(64), b(64);
                    AverageBlocks_plain(ref1.data(), ref2.data(), a.data(), pitch);
                    v.fn(ref1.data(), ref2.data(), b.data(), pitch);
                    EXPECT_TRUE(a.SameAs(b)) << v.name;
                }
                for (const auto& v : WordCopies()) {
                    Padded<int16_t> a(64), b(64);
                    CopyToWords_plain(ref1.data(), a.data(), pitch);
                    v.fn(ref1.data(), b.data(), pitch);
                    EXPECT_TRUE(a.SameAs(b)) << v.name;
                }
                for (const auto& v : BlockCopies()) {
                    PixelBlock a(pitch), b(pitch);
                    CopyBlock_plain(ref1.data(), a.data(), pitch);
                    v.fn(ref1.data(), b.data(), pitch);
                    EXPECT_TRUE(a.padded.SameAs(b.padded)) << v.name;
                }
                for (const auto& v : Subtracters()) {
                    Padded<int16_t> a(64), b(64);
                    // Subtract updates the block in place, so both sides need the same contents
                    // beforehand; otherwise the canary fill of Padded would be the input.
                    std::memcpy(a.data(), residual.data(), sizeof residual);
                    std::memcpy(b.data(), residual.data(), sizeof residual);
                    Subtract_plain(ref1.data(), a.data(), pitch);
                    v.fn(ref1.data(), b.data(), pitch);
                    EXPECT_TRUE(a.SameAs(b)) << v.name;
                }
            }
        }
    }
}

// The work area of the reference edge filters: 12 rows of 12 pixels at pitch 16, the rest of
// each row and the padding around it canary, so that a write beyond the 12 x 12 area shows.
struct EdgeWork {
    static constexpr size_t kBytes = kReferenceWorkRows * kReferenceWorkPitch;
    EdgeWork() : padded(kBytes) {}
    // Copies the bytes instead of assigning the object, because an assigned Padded would take over
    // the pointer into the other object's buffer, and both would then work on the same area.
    void CopyFrom(EdgeWork& source) { std::memcpy(data(), source.data(), kBytes); }
    uint8_t* data() { return padded.data(); }
    Padded<uint8_t> padded;
};

// Pixels around 128 give small corrections, the ones the limits bound; 0/255 at random give
// the extreme corrections (+128 and -127) and clamping.
enum class EdgePixels { kPattern, kNearGrey, kExtremes };

TEST(CheckAsmTest, ReferenceEdgeFiltersEqualPlain) {
    // Up to 127 each limit is tried, then selected values outside that range. The largest are half
    // the int range: INT32_MAX / 2 doubles to 2147483646 and INT32_MIN / 2 to INT32_MIN itself,
    // and both still fit.
    std::vector<int> limits;
    for (int limit = 0; limit <= 127; ++limit) limits.push_back(limit);
    // Both forms are defined for any limit whose double fits in an int.
    for (int limit : {128, 129, 255, 256, 1000, -1, -128, -1000, INT32_MAX / 2, INT32_MIN / 2})
        limits.push_back(limit);

    struct Input {
        EdgePixels kind;
        Pattern pattern;
    };
    std::vector<Input> inputs;
    for (Pattern pattern : kPatterns) inputs.push_back({EdgePixels::kPattern, pattern});
    for (int draw = 0; draw < 3; ++draw) {
        inputs.push_back({EdgePixels::kPattern, Pattern::kRandom});
        inputs.push_back({EdgePixels::kNearGrey, Pattern::kRandom});
        inputs.push_back({EdgePixels::kExtremes, Pattern::kRandom});
    }

    const struct {
        const char* slot;
        FilterReferenceEdgeFn plain;
        std::vector<Variant<FilterReferenceEdgeFn>> variants;
    } slots[] = {
        {"vertical", FilterReferenceVerticalEdge_plain, VerticalEdgeFilters()},
        {"horizontal", FilterReferenceHorizontalEdge_plain, HorizontalEdgeFilters()},
    };
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> nearGrey(112, 144);
    for (const auto& slot : slots) {
        for (const auto& v : slot.variants) {
            SCOPED_TRACE(v.name);
            for (size_t i = 0; i < inputs.size(); ++i) {
                EdgeWork source;
                for (int r = 0; r < kReferenceWorkRows; ++r) {
                    // The row count also bounds the columns, because the filtered area is 12 x 12.
                    // Columns 12 to 15 are left as canary.
                    for (int c = 0; c < kReferenceWorkRows; ++c) {
                        uint8_t& pixel = source.data()[r * kReferenceWorkPitch + c];
                        switch (inputs[i].kind) {
                            case EdgePixels::kPattern:
                                pixel = PatternPixel(inputs[i].pattern, r, c, rng);
                                break;
                            case EdgePixels::kNearGrey:
                                pixel = static_cast<uint8_t>(nearGrey(rng));
                                break;
                            case EdgePixels::kExtremes:
                                pixel = rng() % 2 ? 255 : 0;
                                break;
                        }
                    }
                }
                // Positions 2 to 10 leave at least two of the 12 rows or columns on either side of
                // the edge: 0 and 1 before edge 2, 10 and 11 from edge 10 on.
                for (int edge = 2; edge <= 10; ++edge) {
                    for (int limit : limits) {
                        // The filters change the area in place, so each limit needs a fresh copy
                        // of the picture for both sides.
                        EdgeWork expected, actual;
                        expected.CopyFrom(source);
                        actual.CopyFrom(source);
                        slot.plain(expected.data(), edge, limit);
                        v.fn(actual.data(), edge, limit);
                        ASSERT_TRUE(expected.padded.SameAs(actual.padded))
                            << slot.slot << " input " << i << " edge " << edge << " limit " << limit
                            << "\nplain:   " << expected.padded.Describe()
                            << "\nvariant: " << actual.padded.Describe();
                    }
                }
            }
        }
    }
}

// The whole work area, padding bytes and canaries included; the source is its own allocation
// ending on the area's last byte, so that the address sanitizer sees any read beyond it.
TEST(CheckAsmTest, ReferenceWorkCopyEqualsPlain) {
    std::mt19937 rng(13);
    for (const auto& v : ReferenceWorkCopies()) {
        SCOPED_TRACE(v.name);
        for (int pitch : {12, 13, 16, 20, 2016}) {
            // Eleven pitches and 12 pixels: 144 bytes at pitch 12, with nothing behind the last
            // row. A form that loads 16 bytes there reads four too many, although the same load
            // stays inside the source on the rows before it.
            std::vector<uint8_t> source(static_cast<size_t>((kReferenceWorkRows - 1) * pitch + 12));
            for (uint8_t& b : source) b = static_cast<uint8_t>(rng());
            EdgeWork expected, actual;
            // Stale bytes in the rows' padding must not survive either form.
            std::memset(expected.data(), 0xa5, EdgeWork::kBytes);
            // The two sides start with different bytes, so a byte that both forms leave unwritten
            // also makes the areas differ.
            std::memset(actual.data(), 0x5a, EdgeWork::kBytes);
            CopyReferenceWork_plain(source.data(), expected.data(), pitch);
            v.fn(source.data(), actual.data(), pitch);
            ASSERT_TRUE(expected.padded.SameAs(actual.padded))
                << "pitch " << pitch << "\nplain:   " << expected.padded.Describe()
                << "\nvariant: " << actual.padded.Describe();
        }
    }
}

// Ties the tier rules to the comparisons above: apart from the one entry added by hand at the end,
// the forms reported as proven come from the same lists those tests ran through.
std::vector<ProvenForm> ProvenCommonForms() {
    std::vector<ProvenForm> proven;
    AddProven(proven, InverseTransformDC_plain, DcTransforms());
    AddProven(proven, InverseTransform10_plain, TenTransforms());
    AddProven(proven, InverseTransformFull_plain, FullTransforms());
    AddProven(proven, Interpolate_plain, Interpolates());
    AddProven(proven, InterpolateBytes_plain, InterpolateBytesVariants());
    AddProven(proven, BuildIntraBlock_plain, IntraBuilders());
    AddProven(proven, BuildCopyBlock_plain, CopyBuilders());
    AddProven(proven, BuildAverageBlock_plain, AverageBuilders());
    AddProven(proven, BuildPredictedBlock_plain, PredictedBuilders());
    AddProven(proven, AverageBlocks_plain, Averagers());
    AddProven(proven, CopyToWords_plain, WordCopies());
    AddProven(proven, CopyBlock_plain, BlockCopies());
    AddProven(proven, Subtract_plain, Subtracters());
    AddProven(proven, FilterReferenceVerticalEdge_plain, VerticalEdgeFilters());
    AddProven(proven, FilterReferenceHorizontalEdge_plain, HorizontalEdgeFilters());
    AddProven(proven, CopyReferenceWork_plain, ReferenceWorkCopies());
    // Clearing the multimedia state has no output to compare; every tier above plain does it,
    // whatever the instruction set.
    proven.push_back({AsSlot(ClearProcessorState_plain), AsSlot(platform::EmptyMultimediaState),
                      SimdLevel::kPlain, "EmptyMultimediaState"});
    return proven;
}

// Every slot the init fills, both transform tables included, for every class and instruction
// set: the features decide whether anything but the plain forms runs, the level which of the
// forms proven above.
TEST(CheckAsmTest, TierRulesGateEverySlot) {
    // The violations come back as text, so comparing with an empty list prints the broken rules
    // themselves when the test fails.
    EXPECT_EQ(TierRuleViolations<CommonRoutines>(InitCommonRoutines, ProvenCommonForms()),
              std::vector<std::string>{});
}

TEST(CheckAsmTest, RequestedInstructionSetOnlyLowersTheLevel) {
    const platform::InstructionSets all{true, true, true, true};
    const platform::InstructionSets sse2Only{true, false, false, false};
    const platform::InstructionSets noSse2{false, true, true, true};
#if defined(_WIN32)
    // On Windows the level stops at SSE4.1 even when AVX2 is reported, so the expected result for
    // a full set of features differs.
    const SimdLevel widest = SimdLevel::kSse41;
#else
    const SimdLevel widest = SimdLevel::kAvx2;
#endif
    // A request can lower the level but not raise it: "avx2" with SSE2 alone stays at SSE2. The
    // levels build on each other, so the first missing set ends the climb; in the last case SSE4.1
    // is absent although AVX2 is present, and the result is SSSE3.
    const struct {
        platform::InstructionSets sets;
        const char* wanted;
        SimdLevel expected;
    } cases[] = {
        {all, nullptr, widest},
        {all, "plain", SimdLevel::kPlain},
        {all, "sse2", SimdLevel::kSse2},
        {all, "ssse3", SimdLevel::kSsse3},
        {all, "sse41", SimdLevel::kSse41},
        {all, "AVX2", widest},  // names are exact; anything else leaves the detected level
        {all, "", widest},
        {sse2Only, "avx2", SimdLevel::kSse2},
        {sse2Only, nullptr, SimdLevel::kSse2},
        {noSse2, nullptr, SimdLevel::kPlain},  // the wider sets build on SSE2
        {noSse2, "avx2", SimdLevel::kPlain},
        {platform::InstructionSets{true, true, false, true}, nullptr, SimdLevel::kSsse3},
    };
    // A null request means that none was made. It is replaced by (unset) in the message, because a
    // null pointer must not be streamed as a string.
    for (const auto& c : cases)
        EXPECT_EQ(ResolveSimdLevel(c.sets, c.wanted), c.expected)
            << (c.wanted ? c.wanted : "(unset)");
}

}  // namespace
}  // namespace kz9
