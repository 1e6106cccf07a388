// Every slot of every encoder routine table an initialisation can fill, against the plain
// form, on random and extreme inputs, for each tier and each instruction set this processor
// runs. Sources end exactly where the plain form stops reading, so that the sanitizer catches a
// read past them; 16-bit destinations are padded with a canary.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "encoder/encoder_routines.h"
#include "encoder/encoder_simd.h"
#include "encoder/noise_reducer.h"
#include "encoder/tokenize.h"
#include "support/checkasm.h"

namespace kz9 {
namespace {

// Counts canary elements on each side of a 16-bit block, and canary bytes after each history plane
// in NoiseCase. In front of a block, 32 int16_t are 64 bytes, so out.data() + kPad keeps the
// 32-byte alignment of its array.
constexpr int kPad = 32;

struct Table {
    std::string name;
    EncoderRoutines routines;
};

// The tables of every tier at every instruction set up to the machine's.
std::vector<Table> Tables() {
    std::vector<Table> tables;
    const ProcessorFeatures kTiers[] = {
        {true, false, false}, {true, true, false}, {true, true, true}};
    const char* kTierNames[] = {"first", "second", "third"};
    // Levels stop at the machine's because a routine using instructions the processor lacks would
    // fault instead of failing a check. A machine level of 2 would give 3 * 3 = 9 tables; two
    // tables may hold the same routine, which is then simply run again.
    for (int t = 0; t < 3; ++t)
        for (int level = 0; level <= static_cast<int>(kz9test::MachineLevel()); ++level) {
            Table table{std::string(kTierNames[t]) + " tier, level " + std::to_string(level), {}};
            InitEncoderRoutines(table.routines, kTiers[t], static_cast<SimdLevel>(level));
            tables.push_back(table);
        }
    return tables;
}

// Bytes of a block of `rows` lines of `width` bytes at `stride`, allocated so that the last
// line ends the buffer.
struct Area {
    int stride;
    std::vector<uint8_t> bytes;
    // The last row adds only `width` bytes, not a whole stride: 8 x 8 at stride 20 takes 7 * 20 +
    // 8 = 148 bytes. At stride 0 the buffer is a single row, which every line of the block then
    // reads.
    Area(int width, int rows, int stride_)
        : stride(stride_), bytes(static_cast<size_t>((rows - 1) * stride_ + width)) {}
    const uint8_t* data() const { return bytes.data(); }
};

// Fills the gaps between the rows as well as the rows. The style is taken modulo 5, so callers can
// pass a running round number: random, all 0, all 255, alternating 0 and 255, or values from 120
// to 135. The alternation follows the index in the buffer, so an even stride gives vertical
// stripes and an odd one a checkerboard.
void Fill(Area& a, std::mt19937& rng, int style) {
    for (size_t i = 0; i < a.bytes.size(); ++i) {
        switch (style % 5) {
            case 0:
                a.bytes[i] = static_cast<uint8_t>(rng());
                break;
            case 1:
                a.bytes[i] = 0;
                break;
            case 2:
                a.bytes[i] = 255;
                break;
            case 3:
                a.bytes[i] = (i & 1) ? 255 : 0;
                break;
            default:
                a.bytes[i] = static_cast<uint8_t>(120 + rng() % 16);
                break;
        }
    }
}

TEST(EncoderCheckasmTest, MeasuresMatchThePlainForms) {
    std::mt19937 rng(77);
    const std::vector<Table> tables = Tables();
    for (int round = 0; round < 400; ++round) {
        // At least 16, because the 8 x 8 and the 16 x 16 areas share the strides.
        const int sourceStride = 16 + static_cast<int>(rng() % 40);
        // Now and then one reference row read again for every line (mode decision measures the
        // source against a zero row so).
        const int referenceStride = round % 10 == 9 ? 0 : 16 + static_cast<int>(rng() % 40);
        Area s8(8, 8, sourceStride), p8(8, 8, referenceStride);
        Area s16(16, 16, sourceStride), p16(16, 16, referenceStride);
        Fill(s8, rng, round);
        // Together with the source's round % 5 this runs through all 25 pairs of styles in 50
        // rounds. Round 27, for example, sets a source of 255 (27 % 5 = 2) against a reference of
        // 0 (27 / 5 + 1 = 6, and 6 % 5 = 1).
        Fill(p8, rng, round / 5 + (round & 1));
        Fill(s16, rng, round);
        Fill(p16, rng, round / 5 + (round & 1));
        const uint32_t start = round % 3 == 0 ? static_cast<uint32_t>(rng() % 5000) : 0;
        // Nothing lies above UINT32_MAX, so every fourth round demands the exact value from each
        // table. The other limits, up to 8999, can fall on either side of the result, as 64
        // samples may differ by up to 64 * 255 = 16320 in total.
        const uint32_t limit = round % 4 == 0 ? UINT32_MAX : static_cast<uint32_t>(rng() % 9000);
        const uint32_t sad =
            SadBlock_plain(s8.data(), sourceStride, p8.data(), referenceStride, start, limit);
        const uint32_t sadMb =
            SadMacroblock_plain(s16.data(), sourceStride, p16.data(), referenceStride);
        const uint32_t variance =
            PredictionErrorVariance_plain(s8.data(), sourceStride, p8.data(), referenceStride);
        const uint32_t source = SourceVariance_plain(s8.data(), sourceStride);
        const uint32_t frame = FrameActivity_plain(s16.data(), sourceStride);
        const uint32_t field = FieldActivity_plain(s16.data(), sourceStride);
        const uint32_t recon =
            ReconstructionError_plain(p8.data(), referenceStride, s8.data(), sourceStride);
        // The four blocks of the 16 x 16 area in raster order, each as the one-block measure
        // gives it.
        std::array<uint32_t, 4> variances;
        // Block 2, for instance, starts at row 8, column 0. With a reference stride of 0 the row
        // offset vanishes, and the lower blocks read the same reference bytes as the upper ones.
        for (size_t b = 0; b < 4; ++b) {
            const size_t row = 8 * (b >> 1);
            const size_t column = 8 * (b & 1);
            variances[b] = PredictionErrorVariance_plain(
                s16.data() + row * static_cast<size_t>(sourceStride) + column, sourceStride,
                p16.data() + row * static_cast<size_t>(referenceStride) + column, referenceStride);
        }
        for (const Table& t : tables) {
            SCOPED_TRACE(t.name + ", round " + std::to_string(round));
            const EncoderRoutines& r = t.routines;
            const uint32_t v =
                r.sadBlock(s8.data(), sourceStride, p8.data(), referenceStride, start, limit);
            // Forms may give up at different points once the limit is passed, so their values need
            // not agree there. With a plain result of 4000 and a limit of 3500, any value from
            // 3501 up is accepted.
            if (sad <= limit) {
                ASSERT_EQ(v, sad);
            } else {
                ASSERT_GT(v, limit);  // above the limit only the passing counts
            }
            ASSERT_EQ(r.sadMacroblock(s16.data(), sourceStride, p16.data(), referenceStride),
                      sadMb);
            ASSERT_EQ(
                r.predictionErrorVariance(s8.data(), sourceStride, p8.data(), referenceStride),
                variance);
            // The four results go to words 1 to 4. Words 0 and 5 hold a pattern that must survive,
            // which exposes a store that begins a word early or runs a word long.
            std::array<uint32_t, 6> out;
            out.fill(0x88888888u);
            r.predictionErrorVariances(s16.data(), sourceStride, p16.data(), referenceStride,
                                       out.data() + 1);
            ASSERT_TRUE(std::equal(variances.begin(), variances.end(), out.begin() + 1));
            ASSERT_EQ(out[0], 0x88888888u);
            ASSERT_EQ(out[5], 0x88888888u);
            ASSERT_EQ(r.sourceVariance(s8.data(), sourceStride), source);
            ASSERT_EQ(r.frameActivity(s16.data(), sourceStride), frame);
            ASSERT_EQ(r.fieldActivity(s16.data(), sourceStride), field);
            ASSERT_EQ(r.reconstructionError(p8.data(), referenceStride, s8.data(), sourceStride),
                      recon);
        }
    }
}

TEST(EncoderCheckasmTest, SubpixelSadMatchesThePlainFormForEveryPairShape) {
    std::mt19937 rng(78);
    const std::vector<Table> tables = Tables();
    const int pitch = 40;
    std::vector<uint8_t> reference(static_cast<size_t>(pitch * 24));
    Area s(8, 8, 24);
    for (int round = 0; round < 600; ++round) {
        // Every seventh round holds only 0 and 255. Seven and the eight offsets share no factor,
        // so within 56 rounds each pair shape meets the extreme contrast once.
        for (auto& b : reference)
            b = static_cast<uint8_t>(round % 7 == 0 ? 255 * (rng() & 1) : rng());
        Fill(s, rng, round);
        // Row 8, column 12 leaves room on every side: 8 x 8 blocks here and at any of the offsets
        // cover rows 7 to 16 and columns 11 to 20 of a buffer of 24 rows by 40.
        const uint8_t* p1 = reference.data() + 8 * pitch + 12;
        // Horizontal, vertical and both square pairs, either position given first.
        const int kOffsets[] = {1, -1, pitch, -pitch, pitch + 1, -pitch - 1, pitch - 1, -pitch + 1};
        const int offset = kOffsets[round % 8];
        // The fractions are drawn without regard to the pair shape, so the forms must agree on any
        // pairing of offset and fraction.
        const int fx = static_cast<int>(rng() % 8);
        const int fy = static_cast<int>(rng() % 8);
        const uint32_t limit = round % 3 == 0 ? UINT32_MAX : static_cast<uint32_t>(rng() % 6000);
        const uint32_t expected =
            SubpixelSad_plain(s.data(), s.stride, p1, p1 + offset, pitch, fx, fy, limit);
        for (const Table& t : tables) {
            SCOPED_TRACE(t.name + ", round " + std::to_string(round));
            const uint32_t v =
                t.routines.subpixelSad(s.data(), s.stride, p1, p1 + offset, pitch, fx, fy, limit);
            if (expected <= limit) {
                ASSERT_EQ(v, expected);
            } else {
                ASSERT_GT(v, limit);
            }
        }
    }
}

// The 16 x 16 form for every pair shape and fraction, either position first, with the
// reference ending at the last byte the widest pair reads.
TEST(EncoderCheckasmTest, MacroblockSubpixelSadIsTheSumOfItsBlocks) {
    std::mt19937 rng(79);
    const std::vector<Table> tables = Tables();
    const int pitch = 40;
    // The area starts at row 2, column 2; the pairs below or right of it read row 18 and
    // columns up to 18.
    std::vector<uint8_t> reference(static_cast<size_t>(18 * pitch + 19));
    // The 512 rounds take each combination of shape, fx and fy once: the low three bits of the
    // round choose the offset, the next three fx and the top three fy. Round 203 gives offset 3
    // (-pitch), fx 1 and fy 3.
    for (int round = 0; round < 8 * 64; ++round) {
        for (auto& b : reference)
            b = static_cast<uint8_t>(round % 7 == 0 ? 255 * (rng() & 1) : rng());
        Area s(16, 16, 16 + static_cast<int>(rng() % 24));
        Fill(s, rng, round);
        const uint8_t* p1 = reference.data() + 2 * pitch + 2;
        const int kOffsets[] = {1, -1, pitch, -pitch, pitch + 1, -pitch - 1, pitch - 1, -pitch + 1};
        const int offset = kOffsets[round % 8];
        const int fx = (round / 8) % 8;
        const int fy = round / 64;
        // The macroblock form takes no limit, so the plain blocks are summed with UINT32_MAX,
        // which none of them can pass; under a lower one a block might stop early and spoil the
        // total.
        uint32_t expected = 0;
        for (int b = 0; b < 4; ++b) {
            const int row = 8 * (b >> 1);
            const int column = 8 * (b & 1);
            const uint8_t* at = p1 + row * pitch + column;
            expected += SubpixelSad_plain(s.data() + row * s.stride + column, s.stride, at,
                                          at + offset, pitch, fx, fy, UINT32_MAX);
        }
        for (const Table& t : tables) {
            SCOPED_TRACE(t.name + ", round " + std::to_string(round));
            ASSERT_EQ(t.routines.subpixelSadMacroblock(s.data(), s.stride, p1, p1 + offset, pitch,
                                                       fx, fy),
                      expected);
        }
    }
}

TEST(EncoderCheckasmTest, ResidualsWriteTheirBlockOnly) {
    std::mt19937 rng(79);
    const std::vector<Table> tables = Tables();
    for (int round = 0; round < 200; ++round) {
        const int sourceStride = 8 + static_cast<int>(rng() % 40);
        const int referenceStride = 8 + static_cast<int>(rng() % 40);
        Area s(8, 8, sourceStride), p(8, 8, referenceStride);
        Fill(s, rng, round);
        // The reference style runs two ahead of the source's. In round 1 a black source meets the
        // alternation of 0 and 255, which puts differences of full size next to differences of 0.
        Fill(p, rng, round + 2);
        alignas(32) int16_t expectedFromReference[64];
        alignas(32) int16_t expectedIntra[64];
        ResidualFromReference_plain(s.data(), sourceStride, p.data(), referenceStride,
                                    expectedFromReference);
        ResidualIntra_plain(s.data(), sourceStride, expectedIntra);
        for (const Table& t : tables) {
            SCOPED_TRACE(t.name + ", round " + std::to_string(round));
            alignas(32) std::array<int16_t, 64 + 2 * kPad> out;
            // Repeats the canary byte in both halves of the word; a byte of 0x12 would give
            // 0x1212.
            const int16_t canary = static_cast<int16_t>(kz9test::kCanary * 0x101);
            out.fill(canary);
            t.routines.residualFromReference(s.data(), sourceStride, p.data(), referenceStride,
                                             out.data() + kPad);
            ASSERT_TRUE(
                std::equal(expectedFromReference, expectedFromReference + 64, out.begin() + kPad));
            // Refilled, since results left by the first routine could otherwise pass for the
            // second's.
            out.fill(canary);
            t.routines.residualIntra(s.data(), sourceStride, out.data() + kPad);
            ASSERT_TRUE(std::equal(expectedIntra, expectedIntra + 64, out.begin() + kPad));
            for (int i = 0; i < kPad; ++i) {
                ASSERT_EQ(out[static_cast<size_t>(i)], canary);
                ASSERT_EQ(out[static_cast<size_t>(64 + kPad + i)], canary);
            }
        }
    }
}

TEST(EncoderCheckasmTest, QuantiserAndTransformSlotsMatchThePlainForms) {
    std::mt19937 rng(80);
    const std::vector<Table> tables = Tables();
    QuantizerTables q;
    for (int round = 0; round < 300; ++round) {
        BuildQuantizerTables(q, static_cast<int>(rng() % 64));
        alignas(32) int16_t error[64];
        // Errors span -255 to 255, the differences two bytes can have, with every fifth round at
        // the two ends only. The remainder becomes an int before 255 is taken off, because an
        // unsigned subtraction would wrap.
        for (int16_t& e : error)
            e = static_cast<int16_t>(round % 5 == 0 ? ((rng() & 1) ? 255 : -255)
                                                    : static_cast<int>(rng() % 511) - 255);
        alignas(32) int16_t expected[64];
        ForwardTransform_plain(error, expected);
        alignas(32) int16_t expectedQuantized[64];
        // At and around the zero bins as well as far from them.
        alignas(32) int16_t coefficients[64];
        // Odd rounds quantise the transform's own output. Even rounds place every coefficient
        // within 2 of a zero bin, with either sign: a bin of 20 gives magnitudes from 18 to 22,
        // where a comparison that is off by one can change the result.
        for (int i = 0; i < 64; ++i) {
            const int bin =
                q.planes[0].zeroBin[static_cast<size_t>(i)] + static_cast<int>(rng() % 5) - 2;
            coefficients[i] =
                round & 1 ? expected[i] : static_cast<int16_t>((rng() & 1) ? -bin : bin);
        }
        const int block = static_cast<int>(rng() % 6);
        const uint64_t nonZero = QuantizeBlock_plain(q, coefficients, expectedQuantized, block);
        // Checks the plain mask against the positions found in the plain output before the tables
        // are held to that mask.
        ASSERT_EQ(nonZero, NonZeroPositions(std::span<const int16_t, 64>(expectedQuantized)));
        for (const Table& t : tables) {
            SCOPED_TRACE(t.name + ", round " + std::to_string(round));
            alignas(32) std::array<int16_t, 64 + 2 * kPad> out;
            out.fill(static_cast<int16_t>(0x8888));
            t.routines.forwardTransform(error, out.data() + kPad);
            ASSERT_TRUE(std::equal(expected, expected + 64, out.begin() + kPad));
            out.fill(static_cast<int16_t>(0x8888));
            ASSERT_EQ(t.routines.quantizeBlock(q, coefficients, out.data() + kPad, block), nonZero);
            ASSERT_TRUE(std::equal(expectedQuantized, expectedQuantized + 64, out.begin() + kPad));
            // The block fills words 32 to 95, so these are its direct neighbours, 31 and 96.
            ASSERT_EQ(out[kPad - 1], static_cast<int16_t>(0x8888));
            ASSERT_EQ(out[64 + kPad], static_cast<int16_t>(0x8888));
        }
    }
}

// Noise filter inputs: the history planes padded with a canary (the filter must not touch the
// pad), the picture exactly `bytes` long (so that the sanitizer sees a read past it).
struct NoiseCase {
    size_t bytes;
    // Distance between history planes: the bytes of one plane and 32 bytes of pad. For 17 bytes
    // the pitch is 49, and plane 2 starts at index 98.
    size_t pitch;
    std::vector<uint8_t> picture;
    std::vector<uint8_t> history;
    explicit NoiseCase(size_t n)
        : bytes(n),
          pitch(n + kPad),
          picture(n),
          history(static_cast<size_t>(kNoiseHistoryLength) * (n + kPad), kz9test::kCanary) {}
    uint8_t& h(int plane, size_t i) { return history[static_cast<size_t>(plane) * pitch + i]; }
};

enum class NoiseStyle { kRandom, kBlack, kWhite, kNearby, kExtremes };

// `around` matters to kNearby only: 128 gives 108 to 148, while 250 gives 230 to 255 because of
// the clamp. The two flat styles draw nothing from the generator.
uint8_t NoiseSample(NoiseStyle style, std::mt19937& rng, int around) {
    switch (style) {
        case NoiseStyle::kRandom:
            return static_cast<uint8_t>(rng());
        case NoiseStyle::kBlack:
            return 0;
        case NoiseStyle::kWhite:
            return 255;
        case NoiseStyle::kNearby:  // within the widest reach of any level, both ways
            return static_cast<uint8_t>(
                std::clamp(around + static_cast<int>(rng() % 41) - 20, 0, 255));
        case NoiseStyle::kExtremes:
            return (rng() & 1) ? 255 : 0;
    }
    return 0;
}

// The filter is handed both buffers to write to, so the plain form and each table get their own
// copy of the input. A failing ASSERT leaves this helper only, and the caller goes on with its
// next case.
void ExpectSameNoiseFilter(const std::vector<Table>& tables, const NoiseCase& input, int slot,
                           int level) {
    NoiseCase expected = input;
    FilterNoise_plain(expected.picture.data(), expected.history.data(), expected.pitch,
                      expected.bytes, slot, level);
    for (const Table& t : tables) {
        SCOPED_TRACE(t.name);
        NoiseCase actual = input;
        t.routines.filterNoise(actual.picture.data(), actual.history.data(), actual.pitch,
                               actual.bytes, slot, level);
        ASSERT_EQ(actual.picture, expected.picture);
        ASSERT_EQ(actual.history, expected.history);  // pads included
    }
}

TEST(EncoderCheckasmTest, NoiseFilterMatchesThePlainFormAtEveryLevelAndSlot) {
    std::mt19937 rng(81);
    const std::vector<Table> tables = Tables();
    const NoiseStyle kStyles[] = {NoiseStyle::kRandom, NoiseStyle::kBlack, NoiseStyle::kWhite,
                                  NoiseStyle::kNearby, NoiseStyle::kExtremes};
    // Around every register width, and lengths with tails of every size.
    const size_t kSizes[] = {1, 7, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100, 257};
    for (const size_t bytes : kSizes)
        for (const NoiseStyle pictureStyle : kStyles)
            for (const NoiseStyle historyStyle : kStyles)
                for (int level = 1; level <= kMaxNoiseLevel; ++level) {
                    // Drawn anew for each of the 350 cases a level gets (14 sizes times 25 pairs
                    // of styles); the trace records it.
                    const int slot = static_cast<int>(rng() % kNoiseHistoryLength);
                    SCOPED_TRACE("bytes " + std::to_string(bytes) + ", level " +
                                 std::to_string(level) + ", slot " + std::to_string(slot));
                    NoiseCase c(bytes);
                    for (size_t i = 0; i < bytes; ++i) {
                        c.picture[i] = NoiseSample(pictureStyle, rng, 128);
                        // The history is drawn after its picture byte, because kNearby centres on
                        // that byte. All planes are filled, the one at `slot` included.
                        for (int k = 0; k < kNoiseHistoryLength; ++k)
                            c.h(k, i) = NoiseSample(historyStyle, rng, c.picture[i]);
                    }
                    ExpectSameNoiseFilter(tables, c, slot, level);
                }
}

TEST(EncoderCheckasmTest, NoiseFilterMatchesThePlainFormForEveryMixOfWeights) {
    // At level 6 the differences 0, 8, 12, 14, 16, 18 and 20 give e = 0..6, so every weight
    // 16, 13, 10, 7, 4, 1 and 0: one byte per mix of the six older planes' weights reaches
    // every weight sum the division sees, with either sign of difference and any brightness.
    const std::vector<Table> tables = Tables();
    const int kDistance[] = {0, 8, 12, 14, 16, 18, 20};
    size_t mixes = 1;
    // One factor of 7 for each older plane; with seven planes of history that is 7^6 = 117649
    // bytes, so a single call covers all mixes.
    for (int k = 1; k < kNoiseHistoryLength; ++k) mixes *= 7;
    for (const int slot : {0, 3, 6}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        NoiseCase c(mixes);
        for (size_t i = 0; i < mixes; ++i) {
            // Runs from 20 to 235, so that adding or subtracting the largest distance, 20, stays
            // within 0 to 255 and the casts cannot wrap.
            const int x = 20 + static_cast<int>(i % 216);
            c.picture[i] = static_cast<uint8_t>(x);
            size_t rest = i;
            // Reads i as a base 7 number, one digit per older plane, while the bits of i give the
            // signs. For i = 9 and slot 0, x is 29: digit 2 with bit 0 set puts 29 + 12 = 41 in
            // plane 1, digit 1 with bit 1 clear puts 29 - 8 = 21 in plane 2, and the later planes
            // hold 29. The slot's own plane uses up neither a digit nor a bit and keeps its canary
            // fill.
            for (int k = 0, older = 0; k < kNoiseHistoryLength; ++k) {
                if (k == slot) continue;
                const int d = kDistance[rest % 7];
                rest /= 7;
                c.h(k, i) = static_cast<uint8_t>(((i >> older++) & 1) ? x + d : x - d);
            }
        }
        ExpectSameNoiseFilter(tables, c, slot, kMaxNoiseLevel);
    }
}

TEST(EncoderCheckasmTest, NoiseReducerGivesThePlainResultsAcrossTheHistoryWrap) {
    std::mt19937 rng(82);
    const std::vector<Table> tables = Tables();
    EncoderRoutines plain{};
    InitEncoderRoutines(plain, ProcessorFeatures{}, SimdLevel::kPlain);
    // The first two lengths are 3 bytes over a multiple of 64, which leaves a tail at every
    // register width; the last, 460800, is a multiple of 64.
    for (const size_t bytes : {size_t{1155}, size_t{4099}, size_t{640 * 480 * 3 / 2}}) {
        const int level = 1 + static_cast<int>(rng() % kMaxNoiseLevel);
        SCOPED_TRACE("bytes " + std::to_string(bytes) + ", level " + std::to_string(level));
        // Frames that drift a little, so that some history values stay in reach and some not;
        // a key frame restarts the history half way.
        std::vector<std::vector<uint8_t>> frames(19, std::vector<uint8_t>(bytes));
        for (size_t i = 0; i < bytes; ++i) frames[0][i] = static_cast<uint8_t>(rng());
        // Each byte moves by at most 4 per frame, so after six frames it can be up to 24 away,
        // past the distance of 20 at which the weight at level 6 is 0.
        for (size_t f = 1; f < frames.size(); ++f)
            for (size_t i = 0; i < bytes; ++i)
                frames[f][i] = static_cast<uint8_t>(
                    std::clamp(frames[f - 1][i] + static_cast<int>(rng() % 9) - 4, 0, 255));
        // Frames 0 to 10 come before the reset and 11 to 18 after it. Both runs, of 11 and 8
        // frames, are longer than the seven planes of history.
        constexpr size_t kKeyFrame = 11;
        NoiseReducer expected;
        expected.noiseLevel = level;
        ASSERT_TRUE(ReallocateNoiseReducer(expected, bytes, plain));
        // ReduceNoise changes the picture it is given, so the plain outputs start as a copy and
        // `frames` stays whole for the tables.
        std::vector<std::vector<uint8_t>> outputs = frames;
        for (size_t f = 0; f < frames.size(); ++f) {
            if (f == kKeyFrame) ResetNoiseReducer(expected);
            ReduceNoise(expected, outputs[f]);
        }
        for (const Table& t : tables) {
            SCOPED_TRACE(t.name);
            // A new reducer for each table, so that no history carries over. The reset comes
            // before the key frame is filtered, exactly as in the plain run, or the two histories
            // would part at that frame.
            NoiseReducer reducer;
            reducer.noiseLevel = level;
            ASSERT_TRUE(ReallocateNoiseReducer(reducer, bytes, t.routines));
            for (size_t f = 0; f < frames.size(); ++f) {
                if (f == kKeyFrame) ResetNoiseReducer(reducer);
                std::vector<uint8_t> picture = frames[f];
                ReduceNoise(reducer, picture);
                ASSERT_EQ(picture, outputs[f]) << "frame " << f;
            }
        }
    }
}

TEST(EncoderCheckasmTest, NoiseFilterTierFollowsTheMmxAndThirdTiers) {
    // Every class with the 64-bit multimedia registers has a form of its own (the second tier
    // runs the first tier's); classes without them stay plain.
    for (int processorClass = 0; processorClass <= kProcessorClassSse2; ++processorClass)
        for (int l = 0; l <= static_cast<int>(kz9test::MachineLevel()); ++l) {
            const auto level = static_cast<SimdLevel>(l);
            const ProcessorFeatures features = FeaturesOfClass(processorClass);
            EncoderRoutines r{};
            InitEncoderRoutines(r, features, level);
            // The later assignment wins: with mmx at kAvx2 both conditions hold and the AVX2 form
            // stays. Builds without KZ9_X86 expect the plain form throughout.
            NoiseFilterFn expected = FilterNoise_plain;
#if defined(KZ9_X86)
            if (features.mmx && level >= SimdLevel::kSse2) expected = FilterNoise_sse2;
            if (features.mmx && level >= SimdLevel::kAvx2) expected = FilterNoise_avx2;
#endif
            EXPECT_EQ(r.filterNoise, expected)
                << "class " << processorClass << ", " << SimdLevelName(level);
        }
}

}  // namespace
}  // namespace kz9
