// The forward transform (one block and two at once), the quantiser and the eight-candidate SAD of
// every tier against their plain forms, on the inputs where a fast form is most likely to part from
// them: prediction errors that drive every intermediate of the transform to its largest value,
// values outside the prediction-error range, coefficients exactly at each zero bin as the run
// before them moves it, and SADs at their largest.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dsp/coefficient_layout.h"
#include "encoder/encoder_routines.h"
#include "encoder/tokenize.h"
#include "support/checkasm.h"

namespace kz9 {
namespace {

constexpr int kPad = 16;
constexpr int16_t kCanary16 = static_cast<int16_t>(0x8888);

struct Table {
    std::string name;
    EncoderRoutines routines;
};

std::vector<Table> Tables() {
    std::vector<Table> tables;
    const ProcessorFeatures kTiers[] = {
        {true, false, false}, {true, true, false}, {true, true, true}};
    for (int t = 0; t < 3; ++t)
        for (int level = 0; level <= static_cast<int>(kz9test::MachineLevel()); ++level) {
            Table table{"tier " + std::to_string(t + 1) + ", level " + std::to_string(level), {}};
            InitEncoderRoutines(table.routines, kTiers[t], static_cast<SimdLevel>(level));
            tables.push_back(table);
        }
    return tables;
}

using Block = std::array<int16_t, 64>;

// The slot's output with canaries around it; fails on any difference or stray write.
template <typename Call>
void ExpectSame(const std::vector<Table>& tables, const Block& expected, Call call) {
    for (const Table& t : tables) {
        SCOPED_TRACE(t.name);
        alignas(32) std::array<int16_t, 64 + 2 * kPad> out;
        out.fill(kCanary16);
        call(t.routines, out.data() + kPad);
        for (int i = 0; i < kPad; ++i) {
            ASSERT_EQ(out[static_cast<size_t>(i)], kCanary16);
            ASSERT_EQ(out[static_cast<size_t>(64 + kPad + i)], kCanary16);
        }
        for (size_t i = 0; i < 64; ++i) ASSERT_EQ(out[kPad + i], expected[i]) << "entry " << i;
    }
}

// The pair slot with the block first and then second, beside a partner inside the
// prediction-error range and beside one with a single value outside it, so that the pairs where
// only one block may take the fast path are met too. The input is exactly two blocks long.
void ExpectSamePair(const std::vector<Table>& tables, const Block& in) {
    Block inside;
    for (size_t i = 0; i < inside.size(); ++i)
        inside[i] = static_cast<int16_t>(static_cast<int>(i * 37 % 511) - 255);
    Block outside = inside;
    outside[17] = 4095;
    for (const Block* partner : {&inside, &outside})
        for (bool first : {true, false}) {
            SCOPED_TRACE(std::string(first ? "first" : "second") + " of the pair, partner " +
                         (partner == &inside ? "inside" : "outside") + " the range");
            std::vector<int16_t> input(128);
            std::copy(in.begin(), in.end(), input.begin() + (first ? 0 : 64));
            std::copy(partner->begin(), partner->end(), input.begin() + (first ? 64 : 0));
            std::array<int16_t, 128> expected;
            ForwardTransform_plain(input.data(), expected.data());
            ForwardTransform_plain(input.data() + 64, expected.data() + 64);
            for (const Table& t : tables) {
                SCOPED_TRACE(t.name);
                alignas(32) std::array<int16_t, 128 + 2 * kPad> out;
                out.fill(kCanary16);
                t.routines.forwardTransformPair(input.data(), out.data() + kPad);
                for (size_t i = 0; i < kPad; ++i) {
                    ASSERT_EQ(out[i], kCanary16);
                    ASSERT_EQ(out[128 + kPad + i], kCanary16);
                }
                for (size_t i = 0; i < 128; ++i)
                    ASSERT_EQ(out[kPad + i], expected[i]) << "entry " << i;
            }
        }
}

void ExpectSameTransform(const std::vector<Table>& tables, const Block& in) {
    alignas(32) Block input = in;
    Block expected;
    ForwardTransform_plain(input.data(), expected.data());
    ExpectSame(tables, expected, [&](const EncoderRoutines& r, int16_t* out) {
        r.forwardTransform(input.data(), out);
    });
    ExpectSamePair(tables, in);
}

TEST(TransformQuantizeCheckasmTest, TransformMatchesAtTheLargestPredictionErrors) {
    const std::vector<Table> tables = Tables();
    // For each output frequency, the pattern that follows the signs of its basis function:
    // every sum on the way to that output reaches its extreme. At 255 the largest prediction
    // errors, above it values whose sums no longer fit 16 bits.
    for (int amplitude : {255, 256, 600, 4095})
        for (int u = 0; u < 8; ++u)
            for (int v = 0; v < 8; ++v)
                for (int sign : {1, -1}) {
                    SCOPED_TRACE("amplitude " + std::to_string(amplitude) + ", frequency " +
                                 std::to_string(u) + "," + std::to_string(v));
                    Block in;
                    for (int r = 0; r < 8; ++r)
                        for (int c = 0; c < 8; ++c) {
                            const double b = std::cos((2 * r + 1) * u * std::numbers::pi / 16) *
                                             std::cos((2 * c + 1) * v * std::numbers::pi / 16);
                            in[static_cast<size_t>(8 * r + c)] =
                                static_cast<int16_t>(sign * (b >= 0 ? amplitude : -amplitude));
                        }
                    ExpectSameTransform(tables, in);
                }
}

TEST(TransformQuantizeCheckasmTest, TransformMatchesOnRandomAndOutOfRangeValues) {
    const std::vector<Table> tables = Tables();
    std::mt19937 rng(91);
    for (int round = 0; round < 600; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Block in;
        for (int16_t& e : in) {
            switch (round % 4) {
                case 0:  // prediction errors
                    e = static_cast<int16_t>(static_cast<int>(rng() % 511) - 255);
                    break;
                case 1:  // small residuals
                    e = static_cast<int16_t>(static_cast<int>(rng() % 9) - 4);
                    break;
                case 2:  // anything a 16-bit value holds
                    e = static_cast<int16_t>(rng());
                    break;
                default:  // prediction errors with one value just outside them
                    e = static_cast<int16_t>(static_cast<int>(rng() % 511) - 255);
                    break;
            }
        }
        if (round % 4 == 3) in[rng() % 64] = (rng() & 1) ? 256 : -256;
        ExpectSameTransform(tables, in);
    }
    for (int16_t extreme : {int16_t{-32768}, int16_t{32767}, int16_t{255}, int16_t{-255}}) {
        Block in;
        in.fill(extreme);
        ExpectSameTransform(tables, in);
    }
}

void ExpectSameQuantizer(const std::vector<Table>& tables, const QuantizerTables& q,
                         const Block& in, int block) {
    alignas(32) Block coefficients = in;
    Block expected;
    // The reported positions are those of the values, in every form.
    const uint64_t nonZero = QuantizeBlock_plain(q, coefficients.data(), expected.data(), block);
    ASSERT_EQ(nonZero, NonZeroPositions(expected));
    ExpectSame(tables, expected, [&](const EncoderRoutines& r, int16_t* out) {
        EXPECT_EQ(r.quantizeBlock(q, coefficients.data(), out, block), nonZero);
    });
}

TEST(TransformQuantizeCheckasmTest, QuantizerMatchesAtEveryZeroBinTheRunCanMoveTo) {
    const std::vector<Table> tables = Tables();
    std::mt19937 rng(92);
    QuantizerTables q;
    for (int index = 0; index < 64; ++index) {
        BuildQuantizerTables(q, index);
        for (int block : {0, 3, 4, 5}) {
            const PlaneQuantizer& p = q.planes[block < 4 ? 0 : 1];
            for (int round = 0; round < 40; ++round) {
                SCOPED_TRACE("index " + std::to_string(index) + ", block " + std::to_string(block) +
                             ", round " + std::to_string(round));
                // Each coefficient at, or one off, the threshold some run length gives it;
                // a share of zeros, from few to most, makes runs of every length.
                constexpr std::array<unsigned, 4> kZeroPercent = {5, 35, 70, 95};
                const unsigned zeros = kZeroPercent[static_cast<size_t>(round) % 4];
                Block in{};
                for (size_t k = 0; k < 64; ++k) {
                    const size_t i = kZigzagToRaster[k];
                    if (rng() % 100 < zeros) continue;
                    const int32_t extra = k == 0 ? 0 : p.runExtra[rng() % 64];
                    const int32_t at = p.zeroBin[i] + extra + static_cast<int32_t>(rng() % 3) - 1;
                    in[i] = static_cast<int16_t>((rng() & 1) ? at : -at);
                }
                ExpectSameQuantizer(tables, q, in, block);
            }
        }
    }
}

TEST(TransformQuantizeCheckasmTest, QuantizerMatchesOnTransformOutputsAndExtremes) {
    const std::vector<Table> tables = Tables();
    std::mt19937 rng(93);
    QuantizerTables q;
    for (int round = 0; round < 400; ++round) {
        BuildQuantizerTables(q, static_cast<int>(rng() % 64));
        SCOPED_TRACE("round " + std::to_string(round));
        Block in;
        if (round % 3 == 0) {
            for (int16_t& c : in) c = static_cast<int16_t>(rng());
        } else {
            Block error;
            const int reach = round % 3 == 1 ? 511 : 21;
            for (int16_t& e : error)
                e = static_cast<int16_t>(static_cast<int>(rng() % static_cast<unsigned>(reach)) -
                                         reach / 2);
            ForwardTransform_plain(error.data(), in.data());
        }
        ExpectSameQuantizer(tables, q, in, static_cast<int>(rng() % 6));
    }
    for (int16_t extreme : {int16_t{-32768}, int16_t{32767}, int16_t{0}}) {
        Block in;
        in.fill(extreme);
        BuildQuantizerTables(q, 63);
        ExpectSameQuantizer(tables, q, in, 0);
        BuildQuantizerTables(q, 0);
        ExpectSameQuantizer(tables, q, in, 5);
    }
}

// Sources and references that end exactly where the slot stops reading (24 bytes of the last
// reference row), at strides from the tightest up.
TEST(TransformQuantizeCheckasmTest, SadRowMatchesSadMacroblockAtEveryOffset) {
    const std::vector<Table> tables = Tables();
    std::mt19937 rng(94);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int sourceStride = 16 + static_cast<int>(rng() % 3) * 8;
        const int referenceStride = 24 + static_cast<int>(rng() % 4) * 16;
        std::vector<uint8_t> source(static_cast<size_t>(15 * sourceStride + 16));
        std::vector<uint8_t> reference(static_cast<size_t>(15 * referenceStride + 24));
        const int style = round % 4;
        for (uint8_t& b : source)
            b = style == 1 ? 0 : style == 2 ? 255 : static_cast<uint8_t>(rng());
        for (uint8_t& b : reference)
            b = style == 1   ? 255
                : style == 2 ? 0
                : style == 3 ? static_cast<uint8_t>(rng() & 1 ? 255 : 0)
                             : static_cast<uint8_t>(rng());
        uint32_t expected[8];
        for (int x = 0; x < 8; ++x)
            expected[x] = SadMacroblock_plain(source.data(), sourceStride, reference.data() + x,
                                              referenceStride);
        for (const Table& t : tables) {
            SCOPED_TRACE(t.name);
            uint32_t sads[10];
            std::fill(std::begin(sads), std::end(sads), 0x88888888u);
            t.routines.sadMacroblockRow(source.data(), sourceStride, reference.data(),
                                        referenceStride, sads + 1);
            ASSERT_EQ(sads[0], 0x88888888u);
            ASSERT_EQ(sads[9], 0x88888888u);
            for (int x = 0; x < 8; ++x) ASSERT_EQ(sads[x + 1], expected[x]) << "offset " << x;
        }
    }
}

}  // namespace
}  // namespace kz9
