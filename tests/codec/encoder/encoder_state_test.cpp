/*
 * Exercises saving an encoder's rate history to a 104-byte little-endian record and loading it
 * into another instance. Create builds instances from one fixed configuration, FillHistory gives
 * the saved fields recognisable values, and GetEncoderState writes them out for Read32 and Read64
 * to check by offset. Loading goes through SetEncoderState, which limits every field to a range,
 * while the serialise and deserialise pair beneath it keeps bytes as they are. The later tests
 * feed patterned and random records to hold that division in place.
 */
#include "encoder/encoder_state.h"
#include "decoder/codec_routines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "encoder/encoder_config.h"
#include "encoder/encoder_instance.h"

namespace kz9 {
namespace {

using Bytes = std::array<uint8_t, EncoderStateRecord::kSize>;

// Every instance comes from the same configuration, so two of them differ only in what a test puts
// in. The round-trip test relies on this when it compares whole rate and buffer structures.
EncoderInstancePtr Create() {
    EncoderConfig c;
    c.frameWidth = 32;
    c.frameHeight = 32;
    EncoderInstancePtr e = CreateEncoder(c, PlainCodecRoutines());
    EXPECT_NE(e, nullptr);
    return e;
}

// Put together by shifts, so the result does not depend on the byte order of the host. Each byte
// is widened to uint32_t first; as a plain int, a high byte shifted by 24 would run into the sign
// bit.
uint32_t Read32(const Bytes& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}

uint64_t Read64(const Bytes& b, size_t at) {
    return uint64_t{Read32(b, at)} | uint64_t{Read32(b, at + 4)} << 32;
}

// The fields of a record whose bytes are all `fill`.
int32_t Signed32(uint8_t fill) {
    // The multiplication repeats the byte four times without carries: 0x80 gives 0x80808080, which
    // is negative as int32_t, and 0xFF gives -1.
    return static_cast<int32_t>(0x01010101u * fill);
}

uint64_t Unsigned64(uint8_t fill) {
    return 0x0101010101010101ull * fill;
}

// A stream in progress, every field distinct and in range.
void FillHistory(EncoderInstance& e) {
    // Distinct values make two swapped fields show up, and the 64-bit ones lie above 32 bits so
    // that a truncated write would show too.
    e.history.keySizeHistory = {100001, 100002, 100003, 100004, 100005};
    e.history.keyGapHistory = {11, 12, 13, 14, 15};
    e.history.frameCounter = 0x123456789Aull;
    e.history.lastFrameBits = 4321;
    e.drops.consecutiveDrops = 3;
    e.history.keyCount = 0x1000000007ull;
    e.history.keyBytesTotal = 0x2000000008ull;
    e.history.lastKeyBits = 99999;
    e.keys.framesSinceKey = 17;
    e.history.totalBytes = 0x3000000009ull;
    e.rate.activeLowerQuantizer = 21;
    e.history.interCorrection = 1.375;
}

TEST(EncoderState, ByteLayout) {
    EncoderInstancePtr e = Create();
    FillHistory(*e);
    Bytes b;
    // A known pattern marks the bytes the writer skips; the check at offset 92 depends on it.
    b.fill(0xAA);
    EXPECT_EQ(GetEncoderState(*e, b), 104u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(Read32(b, 0 + 4 * i), 100001 + i);
        EXPECT_EQ(Read32(b, 20 + 4 * i), 11 + i);
    }
    EXPECT_EQ(Read64(b, 40), 0x123456789Aull);
    EXPECT_EQ(Read32(b, 48), 4321u);
    EXPECT_EQ(Read32(b, 52), 3u);
    EXPECT_EQ(Read64(b, 56), 0x1000000007ull);
    EXPECT_EQ(Read64(b, 64), 0x2000000008ull);
    EXPECT_EQ(Read32(b, 72), 99999u);
    EXPECT_EQ(Read32(b, 76), 17u);
    EXPECT_EQ(Read64(b, 80), 0x3000000009ull);
    EXPECT_EQ(Read32(b, 88), 21u);
    EXPECT_EQ(Read32(b, 92), 0xAAAAAAAAu);  // not written
    // The double starts at 96, not 92, which leaves four unused bytes after the quantizer and ends
    // the record at 96 + 8 = 104.
    EXPECT_EQ(Read64(b, 96), std::bit_cast<uint64_t>(1.375));
    // Little-endian, low byte first.
    EXPECT_EQ(b[40], 0x9A);
    EXPECT_EQ(b[44], 0x12);
}

TEST(EncoderState, SizeQueryAndShortRecords) {
    EncoderInstancePtr e = Create();
    // An empty span only asks for the size. A record one byte short gets the same answer and is
    // left untouched, so a caller has to compare the returned size with its own buffer to know
    // whether anything was written.
    EXPECT_EQ(GetEncoderState(*e, {}), 104u);
    std::array<uint8_t, 103> shortRecord{};
    shortRecord.fill(0x55);
    EXPECT_EQ(GetEncoderState(*e, shortRecord), 104u);
    for (uint8_t byte : shortRecord) ASSERT_EQ(byte, 0x55);
}

TEST(EncoderState, RoundTripRestoresTheHistory) {
    EncoderInstancePtr source = Create();
    FillHistory(*source);
    Bytes saved{};
    static_cast<void>(GetEncoderState(*source, saved));

    EncoderInstancePtr restored = Create();
    SetEncoderState(*restored, saved);
    EXPECT_EQ(restored->history, source->history);
    EXPECT_EQ(restored->drops.consecutiveDrops, 3);
    EXPECT_EQ(restored->keys.framesSinceKey, 17);
    EXPECT_EQ(restored->rate.activeLowerQuantizer, 21);
    Bytes again{};
    static_cast<void>(GetEncoderState(*restored, again));
    // Both buffers start zeroed, so the four bytes that are not written compare equal as well.
    EXPECT_EQ(again, saved);

    // Only the fields of the record move.
    const EncoderRateControl rate = source->rate;
    // Once the one rate field held in the record is set equal, comparing the whole structure shows
    // that loading left every other rate setting as Create made it.
    EncoderRateControl restoredRate = restored->rate;
    restoredRate.activeLowerQuantizer = rate.activeLowerQuantizer;
    EXPECT_EQ(restoredRate, rate);
    EXPECT_EQ(restored->buffer, source->buffer);
}

TEST(EncoderState, SerialisedFieldsRoundTrip) {
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        Bytes b;
        for (uint8_t& byte : b) byte = static_cast<uint8_t>(random());
        const EncoderStateRecord r = DeserializeEncoderState(b);
        // Starting from a copy of the input keeps the bytes the serialiser does not write equal to
        // the random ones. Arbitrary values must survive here bit for bit, so limits belong in
        // SetEncoderState and not in this pair.
        Bytes out = b;
        SerializeEncoderState(r, out);
        ASSERT_EQ(out, b);
    }
}

// A blob from outside can hold anything: what it restores stays where a live encoder's history
// can be.
TEST(EncoderState, HostileRecordsAreClamped) {
    // The fill byte sets every integer field at once, and the correction then replaces the last
    // eight bytes, so the double can be chosen independently of the integers.
    struct Case {
        const char* what;
        uint8_t fill;
        double correction;
        double expectedCorrection;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN compares false with both limits, so clamping alone cannot place it; it is expected to
    // become the neutral 1.0. The infinities are ordered and end at the limits 10.0 and 0.1.
    const Case cases[] = {
        {"all ones", 0xFF, nan, 1.0},  {"all zero", 0x00, 0.0, 0.1},
        {"top half", 0x7F, inf, 10.0}, {"sign bits", 0x80, -inf, 0.1},
        {"negative", 0xF0, -3.0, 0.1}, {"huge", 0x7F, 1e300, 10.0},
        {"tiny", 0x01, 1e-300, 0.1},   {"in range", 0x00, 2.5, 2.5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Bytes b;
        b.fill(k.fill);
        const uint64_t bits = std::bit_cast<uint64_t>(k.correction);
        for (size_t i = 0; i < 8; ++i) b[96 + i] = static_cast<uint8_t>(bits >> (8 * i));
        EncoderInstancePtr e = Create();
        SetEncoderState(*e, b);
        const EncoderRateHistory& h = e->history;
        const int32_t frameBits = Signed32(k.fill);
        // With fill 0xFF the field reads as -1 and is expected to come back as 0; a fill of 0
        // stays 0.
        const int32_t expectedBits = std::clamp(frameBits, 0, kMaxStateFrameBits);
        for (int32_t s : h.keySizeHistory) EXPECT_EQ(s, expectedBits);
        for (int32_t g : h.keyGapHistory) EXPECT_EQ(g, std::clamp(frameBits, 0, kMaxStateFrameGap));
        EXPECT_EQ(h.lastFrameBits, expectedBits);
        EXPECT_EQ(h.lastKeyBits, expectedBits);
        EXPECT_EQ(e->drops.consecutiveDrops, std::clamp(frameBits, 0, kMaxStateFrameGap));
        // The lower limit is 1 here, unlike the gaps and the drop count, which may be 0.
        EXPECT_EQ(e->keys.framesSinceKey, std::clamp(frameBits, 1, kMaxStateFrameGap));
        const uint64_t counter = Unsigned64(k.fill);
        // The two counts must be at least 1, while the byte totals below may be 0. Those are
        // unsigned, so an upper limit is enough for them: a fill of 0 gives 1 for the counts and 0
        // for the totals.
        EXPECT_EQ(h.frameCounter, std::clamp<uint64_t>(counter, 1, kMaxStateCounter));
        EXPECT_EQ(h.keyCount, std::clamp<uint64_t>(counter, 1, kMaxStateCounter));
        EXPECT_EQ(h.keyBytesTotal, std::min(counter, kMaxStateCounter));
        EXPECT_EQ(h.totalBytes, std::min(counter, kMaxStateCounter));
        EXPECT_EQ(e->rate.activeLowerQuantizer, std::clamp(frameBits, 0, 63));
        EXPECT_EQ(h.interCorrection, k.expectedCorrection);
    }
}

TEST(EncoderState, RandomRecordsStayInRange) {
    std::mt19937 random(11);
    // One instance takes all the records, so each load also has to replace whatever the one before
    // it left.
    EncoderInstancePtr e = Create();
    for (int i = 0; i < 2000; ++i) {
        Bytes b;
        for (uint8_t& byte : b) byte = static_cast<uint8_t>(random());
        SetEncoderState(*e, b);
        const EncoderRateHistory& h = e->history;
        for (int32_t s : h.keySizeHistory) ASSERT_TRUE(s >= 0 && s <= kMaxStateFrameBits);
        for (int32_t g : h.keyGapHistory) ASSERT_TRUE(g >= 0 && g <= kMaxStateFrameGap);
        ASSERT_TRUE(h.frameCounter >= 1 && h.frameCounter <= kMaxStateCounter);
        ASSERT_TRUE(h.keyCount >= 1 && h.keyCount <= kMaxStateCounter);
        ASSERT_LE(h.keyBytesTotal, kMaxStateCounter);
        ASSERT_LE(h.totalBytes, kMaxStateCounter);
        ASSERT_TRUE(e->keys.framesSinceKey >= 1 && e->keys.framesSinceKey <= kMaxStateFrameGap);
        ASSERT_TRUE(e->rate.activeLowerQuantizer >= 0 && e->rate.activeLowerQuantizer <= 63);
        // A NaN fails both comparisons, so this rejects it along with values out of range.
        ASSERT_TRUE(h.interCorrection >= 0.1 && h.interCorrection <= 10.0);
    }
}

}  // namespace
}  // namespace kz9
