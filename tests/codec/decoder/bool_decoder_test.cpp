/*
 * Tests the bool decoder's results and its visible state: value, range, count and position. Some
 * tests check fixed bytes worked out by hand, others compare it with a plain one-shift-at-a-time
 * model, and others decode what the bool encoder wrote. The rule behind many of them is that four
 * bytes are loaded at the start and one more after each eight shifts, even past the end of the
 * data, where zeros are read. The random tests use fixed seeds, so a failure repeats exactly.
 */
#include "decoder/bool_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "encoder/bool_encoder.h"

namespace kz9 {
namespace {

// A buffer of exactly the given bytes on the heap, so that any read past it is caught.
struct ExactBuffer {
    explicit ExactBuffer(std::vector<uint8_t> bytes)
        : size(bytes.size()), data(std::make_unique<uint8_t[]>(bytes.size())) {
        std::copy(bytes.begin(), bytes.end(), data.get());
    }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

// The fifth byte must stay unread: position 4 names it as the next to load, and count says that
// eight shifts are to come first. spare is set to 7 beforehand to show that the start clears it.
TEST(BoolDecoder, StartLoadsFourBytesBigEndian) {
    const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9a};
    BoolDecoder d;
    d.spare = 7;
    StartBoolDecoder(d, bytes, sizeof bytes);
    EXPECT_EQ(d.value, 0x12345678u);
    EXPECT_EQ(d.range, 255u);
    EXPECT_EQ(d.count, 8);
    EXPECT_EQ(d.position, 4u);
    EXPECT_EQ(d.spare, 0u);
}

// Independent model of one DecodeBool's renormalisation: how many shifts it makes.
int ShiftsOf(uint32_t range, uint32_t p, int bit) {
    // From range 255 with p = 128, split is 1 + (254 * 128 >> 8) = 128. A 0 keeps 128 and needs no
    // shift; a 1 keeps 127 and needs one. For p up to 255 split stays between 1 and range - 1, so
    // r is never 0 and the loop ends.
    const uint32_t split = 1 + (((range - 1) * p) >> 8);
    uint32_t r = bit != 0 ? range - split : split;
    int shifts = 0;
    for (; r < 128; r <<= 1) ++shifts;
    return shifts;
}

TEST(BoolDecoder, ZeroBytesDecodeZeroAndLoadOnlyAfterEightShifts) {
    const uint8_t zeros[16] = {};
    for (uint32_t p : {0u, 1u, 64u, 128u, 200u, 255u}) {
        BoolDecoder d;
        StartBoolDecoder(d, zeros, sizeof zeros);
        int shifts = 0;
        for (int i = 0; i < 40; ++i) {
            // Counted before DecodeBool, which changes the range. With p = 0 each 0 leaves a range
            // of 1 and costs seven shifts: after one bool the total is 7 and position is still 4,
            // after two it is 14 and position is 5.
            shifts += ShiftsOf(d.range, p, 0);
            EXPECT_EQ(DecodeBool(d, p), 0) << "p=" << p;
            EXPECT_EQ(d.position, 4u + static_cast<uint32_t>(shifts / 8)) << "p=" << p;
        }
    }
}

TEST(BoolDecoder, PositionIsFourPlusCompletedGroupsOfEightShifts) {
    std::mt19937 rng(11);
    std::vector<uint8_t> bytes(1024);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    BoolDecoder d;
    StartBoolDecoder(d, bytes.data(), bytes.size());
    int shifts = 0;
    for (int n = 0; n < 2000; ++n) {
        const uint32_t p = rng() % 256;
        // The range before the call is kept because the shift count depends on it together with
        // the decoded bit.
        const uint32_t range = d.range;
        const int bit = DecodeBool(d, p);
        shifts += ShiftsOf(range, p, bit);
        ASSERT_EQ(d.position, 4u + static_cast<uint32_t>(shifts / 8)) << "bool " << n;
        ASSERT_GE(d.range, 128u);
        ASSERT_LE(d.range, 255u);
    }
}

TEST(BoolDecoder, LiteralFromStartLeavesRange256ThenBoolRenormalises) {
    // First byte below 0x80: DecodeBoolHalf from 255 gives a 0 and range 256; at 256 the
    // halves read the coded bits one by one.
    const uint8_t bytes[] = {0x3C, 0x80, 0x00, 0x00, 0x00, 0x00};
    BoolDecoder d;
    StartBoolDecoder(d, bytes, sizeof bytes);
    // Eight halves return the first byte, 0x3C, unchanged.
    EXPECT_EQ(DecodeLiteral(d, 8), 0x3Cu);
    EXPECT_EQ(d.range, 256u);
    // At range 256 split is 1 + (255 * 128 >> 8) = 128. The second byte, 0x80, is now on top and
    // just reaches it, so the bit is 1 and 256 - 128 = 128 remains, with no shift.
    EXPECT_EQ(DecodeBool(d, 128), 1);
    EXPECT_EQ(d.range, 128u);
}

// The decode written out one shift at a time, as the algorithm states it.
int ReferenceDecodeBool(BoolDecoder& d, const std::vector<uint8_t>& bytes, uint32_t p) {
    // split is compared with the top byte of value, hence the shift by 24. Values below it decode
    // as 0 and keep split as the range; the others decode as 1 and lose split from both value and
    // range.
    const uint32_t split = 1 + (((d.range - 1) * p) >> 8);
    const uint32_t bigsplit = split << 24;
    int bit = 0;
    if (d.value >= bigsplit) {
        bit = 1;
        d.value -= bigsplit;
        d.range -= split;
    } else {
        d.range = split;
    }
    while (d.range < 128) {
        d.range <<= 1;
        d.value <<= 1;
        // count is the number of shifts left before the next load. After eight of them the low
        // byte of value is empty and the new byte fits there. Past the end a 0 goes in, but
        // position still advances.
        if (--d.count == 0) {
            d.value |= d.position < bytes.size() ? bytes[d.position] : 0u;
            ++d.position;
            d.count = 8;
        }
    }
    return bit;
}

TEST(BoolDecoder, MatchesTheShiftByShiftDefinition) {
    std::mt19937 rng(3);
    std::vector<uint8_t> bytes(3000);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    BoolDecoder d;
    BoolDecoder reference;
    StartBoolDecoder(d, bytes.data(), bytes.size());
    StartBoolDecoder(reference, bytes.data(), bytes.size());
    for (int i = 0; i < 20000; ++i) {
        // Extreme probabilities make the long renormalisations that cross a byte boundary.
        const uint32_t roll = rng() % 8;
        // p = 0 or 1 makes split 1, so a 0 costs seven shifts; p = 255 makes split range - 1, so a
        // 1 does the same.
        const uint32_t p = roll == 0 ? 0 : roll == 1 ? 255 : roll == 2 ? 1 : rng() % 256;
        ASSERT_EQ(DecodeBool(d, p), ReferenceDecodeBool(reference, bytes, p)) << i;
        // The whole state is compared after each bool, so a difference shows at the step that
        // caused it and not at some later wrong bit.
        ASSERT_EQ(d.range, reference.range);
        ASSERT_EQ(d.value, reference.value);
        ASSERT_EQ(d.count, reference.count);
        ASSERT_EQ(d.position, reference.position);
    }
}

TEST(BoolDecoder, ProbabilityZeroGivesZeroOnlyForZeroTopByte) {
    struct Case {
        uint8_t top;
        int bit;
    };
    // With p = 0 split is 1, so value is compared with 0x01000000. A top byte of 0 stays below
    // that even when followed by three 0xFF bytes; a top byte of 1 reaches it.
    for (const Case c : {Case{0x00, 0}, Case{0x01, 1}, Case{0x80, 1}, Case{0xFF, 1}}) {
        const uint8_t bytes[] = {c.top, 0xFF, 0xFF, 0xFF};
        BoolDecoder d;
        StartBoolDecoder(d, bytes, sizeof bytes);
        EXPECT_EQ(DecodeBool(d, 0), c.bit) << int{c.top};
    }
}

TEST(BoolDecoder, HalfEqualsBoolAt128OutsideRanges255And256) {
    std::mt19937 rng(7);
    std::vector<uint8_t> bytes(4096);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    BoolDecoder d;
    StartBoolDecoder(d, bytes.data(), bytes.size());
    (void)DecodeBool(d, 128);  // out of the starting range 255
    for (int i = 0; i < 2000; ++i) {
        if (d.range < 255) {
            // Both calls work on copies, so d itself moves on just through the bool with a random
            // p below, which varies the range for the next comparison.
            BoolDecoder half = d;
            BoolDecoder full = d;
            ASSERT_EQ(DecodeBoolHalf(half), DecodeBool(full, 128));
            ASSERT_EQ(half.range, full.range);
            ASSERT_EQ(half.value, full.value);
            ASSERT_EQ(half.count, full.count);
            ASSERT_EQ(half.position, full.position);
        }
        (void)DecodeBool(d, static_cast<uint32_t>(rng() % 256));
    }
}

TEST(BoolDecoder, HalfFromStartDiffersFromBool) {
    const uint8_t bytes[] = {0x10, 0x20, 0x30, 0x40, 0x50};
    BoolDecoder half;
    BoolDecoder full;
    StartBoolDecoder(half, bytes, sizeof bytes);
    StartBoolDecoder(full, bytes, sizeof bytes);
    // The half makes one shift here, to range 256 and count 7. The bool at 128 splits 255 into 128
    // and 127, keeps 128 for the 0 and makes no shift.
    EXPECT_EQ(DecodeBoolHalf(half), 0);
    EXPECT_EQ(half.range, 256u);
    EXPECT_EQ(half.count, 7);
    EXPECT_EQ(DecodeBool(full, 128), 0);
    EXPECT_EQ(full.range, 128u);
    // Further halves keep 256.
    EXPECT_EQ(DecodeBoolHalf(half), 0);
    EXPECT_EQ(half.range, 256u);
}

TEST(BoolDecoder, DecodesWhatTheEncoderWrote) {
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 20; ++trial) {
        const int n = 1 + static_cast<int>(rng() % 3000);
        std::vector<int> bits(static_cast<size_t>(n));
        std::vector<uint32_t> probs(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            // Skewed probabilities with matching bits exercise long runs without a shift.
            probs[static_cast<size_t>(i)] = trial % 4 == 0 ? 0 : rng() % 256;
            const uint32_t roll = rng() % 256;
            // A bit is 0 when roll is below p, so p / 256 is the chance of a 0. With p = 0 the
            // bits are all 1, and each takes just 1 off the range: from 255 it takes 128 bools to
            // reach 127 and cause a shift.
            bits[static_cast<size_t>(i)] = roll >= probs[static_cast<size_t>(i)] ? 1 : 0;
        }
        // Allows four bits per bool on average plus 64 bytes; the overflow check below confirms
        // that this was enough.
        std::vector<uint8_t> out(static_cast<size_t>(n) / 2 + 64);
        BoolEncoder e;
        StartBoolEncoder(e, out);
        for (int i = 0; i < n; ++i) {
            EncodeBool(e, bits[static_cast<size_t>(i)], probs[static_cast<size_t>(i)]);
        }
        StopBoolEncoder(e);
        ASSERT_EQ(e.overflow, 0u);
        // Copied after the encoder has stopped, when position gives the coded length. The exact
        // size leaves no slack after the last byte.
        ExactBuffer coded({out.begin(), out.begin() + e.position});
        BoolDecoder d;
        StartBoolDecoder(d, coded.data.get(), coded.size);
        // The decoder must be given the same probabilities in the same order, since the stream
        // does not contain them.
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(DecodeBool(d, probs[static_cast<size_t>(i)]), bits[static_cast<size_t>(i)])
                << "trial " << trial << " bool " << i;
        }
    }
}

TEST(BoolDecoder, LiteralsRoundTripMostSignificantBitFirst) {
    std::vector<uint8_t> out(64);
    BoolEncoder e;
    StartBoolEncoder(e, out);
    EncodeBool(e, 1, 128);  // out of range 255 so that halves and p = 128 agree
    EncodeLiteral(e, 0xB7, 8);
    EncodeLiteral(e, 0x5, 3);
    EncodeLiteral(e, 0x0, 5);
    EncodeLiteral(e, 0x1F, 5);
    StopBoolEncoder(e);
    BoolDecoder d;
    StartBoolDecoder(d, out.data(), e.position);
    // Reads mirror the writes, with the same widths in the same order. This first bool takes the
    // range from 255 to 127, which one shift makes 254, before the literals begin.
    EXPECT_EQ(DecodeBool(d, 128), 1);
    EXPECT_EQ(DecodeLiteral(d, 8), 0xB7u);
    EXPECT_EQ(DecodeLiteral(d, 3), 0x5u);
    EXPECT_EQ(DecodeLiteral(d, 5), 0x0u);
    EXPECT_EQ(DecodeLiteral(d, 5), 0x1Fu);
}

TEST(BoolDecoder, ReadsPastTheEndSeeZerosAndKeepCounting) {
    // Truncated partitions of every length from 0 to 9 bytes, each in an exact heap buffer,
    // decode exactly like the same bytes followed by explicit zeros.
    std::mt19937 rng(5);
    for (size_t length = 0; length <= 9; ++length) {
        std::vector<uint8_t> bytes(length);
        // Setting two bits makes each real byte non-zero, so a decoder that took one for padding
        // would give a different value.
        for (auto& b : bytes) b = static_cast<uint8_t>(rng() | 0x11);
        ExactBuffer exact(bytes);
        std::vector<uint8_t> padded = bytes;
        padded.resize(length + 512, 0);
        BoolDecoder d;
        BoolDecoder reference;
        // The empty case passes a null pointer, so the start itself must work without touching the
        // data.
        StartBoolDecoder(d, length == 0 ? nullptr : exact.data.get(), length);
        StartBoolDecoder(reference, padded.data(), padded.size());
        ASSERT_EQ(d.value, reference.value);
        for (int i = 0; i < 1500; ++i) {
            const uint32_t p = rng() % 256;
            ASSERT_EQ(DecodeBool(d, p), DecodeBool(reference, p)) << length << " " << i;
            // Halves are mixed in at the same steps on both sides, so that their reads past the
            // end are covered too.
            if (i % 3 == 0) {
                ASSERT_EQ(DecodeBoolHalf(d), DecodeBoolHalf(reference));
            }
            ASSERT_EQ(d.position, reference.position);
        }
        EXPECT_GT(d.position, length + 100) << "position keeps counting past the end";
    }
}

}  // namespace
}  // namespace kz9
