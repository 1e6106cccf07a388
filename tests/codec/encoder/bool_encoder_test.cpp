#include "encoder/bool_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "decoder/bool_decoder.h"

namespace kz9 {
namespace {

// The encoder's definition, one normalisation shift at a time; the fast form must match it
// byte for byte.
struct ReferenceEncoder {
    uint32_t low = 0, range = 255;
    int count = -24;
    std::vector<uint8_t> out;

    void Carry() {
        for (size_t i = out.size(); i-- > 0;) {
            if (out[i] != 0xFF) {
                ++out[i];
                return;
            }
            out[i] = 0;
        }
    }
    void Encode(int bit, uint32_t p) {
        const uint32_t split = 1 + (((range - 1) * p) >> 8);
        if (bit) {
            low += split;
            range -= split;
        } else {
            range = split;
        }
        while (range < 128) {
            range <<= 1;
            if (low & 0x80000000u) Carry();
            low <<= 1;
            if (++count == 0) {
                out.push_back(static_cast<uint8_t>(low >> 24));
                count = -8;
                low &= 0xFFFFFF;
            }
        }
    }
    void Stop() {
        const uint64_t wide = static_cast<uint64_t>(low) << -count;
        if (wide >> 32) Carry();
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(wide >> s));
    }
};

struct Symbol {
    int bit;
    uint32_t p;
};

std::vector<uint8_t> Encode(const std::vector<Symbol>& symbols, size_t capacity = 0) {
    std::vector<uint8_t> out(capacity ? capacity : symbols.size() / 4 + 16, 0xAA);
    BoolEncoder e;
    StartBoolEncoder(e, out);
    for (const Symbol& s : symbols) EncodeBool(e, s.bit, s.p);
    StopBoolEncoder(e);
    EXPECT_EQ(e.overflow, 0u);
    out.resize(e.position);
    return out;
}

std::vector<uint8_t> EncodeReference(const std::vector<Symbol>& symbols) {
    ReferenceEncoder r;
    for (const Symbol& s : symbols) r.Encode(s.bit, s.p);
    r.Stop();
    return r.out;
}

void ExpectDecodes(const std::vector<uint8_t>& bytes, const std::vector<Symbol>& symbols) {
    BoolDecoder d;
    StartBoolDecoder(d, bytes.data(), bytes.size());
    for (size_t i = 0; i < symbols.size(); ++i) {
        ASSERT_EQ(DecodeBool(d, symbols[i].p), symbols[i].bit) << "symbol " << i;
    }
    // The decoder never needs bytes past the partition's stop bytes.
    EXPECT_LE(d.position, bytes.size() + 4);
}

std::vector<Symbol> RandomSymbols(uint32_t seed, size_t n, int probMode) {
    std::mt19937 rng(seed);
    std::vector<Symbol> s(n);
    for (Symbol& x : s) {
        auto p = static_cast<uint32_t>(rng() & 255);
        if (probMode == 1) p = 128;
        if (probMode == 2)
            p = static_cast<uint32_t>((rng() & 1) ? 1 + (rng() & 7) : 247 + (rng() & 8));
        // Draw the bit with roughly the coded probability so the interval behaves as in use.
        const int bit = (rng() & 255) >= p ? 1 : 0;
        x = {probMode == 3 ? static_cast<int>(rng() & 1) : bit, p};
    }
    return s;
}

TEST(BoolEncoderTest, MatchesDefinitionAndRoundTrips) {
    struct Case {
        const char* name;
        size_t symbols;
        int probMode;
    };
    const Case cases[] = {
        {"empty", 0, 0},
        {"one bool", 1, 0},
        {"few", 7, 0},
        {"typical", 20000, 0},
        {"half only", 5000, 1},
        {"extremes", 20000, 2},
        {"unlikely bits", 20000, 3},
    };
    for (const Case& c : cases) {
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            SCOPED_TRACE(testing::Message() << c.name << " seed " << seed);
            const auto symbols = RandomSymbols(seed, c.symbols, c.probMode);
            const auto bytes = Encode(symbols);
            ASSERT_EQ(bytes, EncodeReference(symbols));
            ExpectDecodes(bytes, symbols);
        }
    }
}

TEST(BoolEncoderTest, EdgeSequences) {
    std::vector<std::vector<Symbol>> sequences;
    // Zeros at one half: never a carry, all output bytes zero.
    sequences.push_back(std::vector<Symbol>(100, {0, 128}));
    // Ones at the lowest probabilities push low up to a run of 0xFF bytes, then carries ripple.
    {
        std::vector<Symbol> s;
        for (int i = 0; i < 400; ++i) s.push_back({1, static_cast<uint32_t>(i % 3 == 0 ? 0 : 1)});
        for (int i = 0; i < 40; ++i) s.push_back({1, 128});
        sequences.push_back(s);
    }
    // p 0 and 1 share the split of 1.
    sequences.push_back({{0, 0}, {1, 0}, {0, 1}, {1, 1}, {1, 255}, {0, 255}});
    // Every possible tail length before the stop: the stop's shift covers 1..24.
    for (int n = 1; n <= 40; ++n) {
        std::vector<Symbol> s;
        for (int i = 0; i < n; ++i) s.push_back({1, 200});
        sequences.push_back(s);
    }
    for (size_t i = 0; i < sequences.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "sequence " << i);
        const auto bytes = Encode(sequences[i]);
        ASSERT_EQ(bytes, EncodeReference(sequences[i]));
        ExpectDecodes(bytes, sequences[i]);
    }
    // 99 shifts (the first bool leaves range 128): 10 bytes out, then the 4 stop bytes.
    EXPECT_EQ(Encode(sequences[0]), std::vector<uint8_t>(14, 0));
}

// Steers the interval so that it straddles the point one half for many bytes (the written
// bytes read 7F FF FF ..) and then moves wholly above it, so that the carry ripples through
// every byte written. Depending on how many shifts follow, the carry is found by the
// normalisation or only by the stop.
std::vector<Symbol> CarryRipple(int rounds, int tail) {
    std::vector<Symbol> s;
    ReferenceEncoder r;
    int64_t d = 128;  // distance from low up to the point one half, in low's current units
    auto code = [&](int bit, uint32_t split) {
        uint32_t p = 0;
        while (p < 255 && 1 + (((r.range - 1) * p) >> 8) < split) ++p;
        const uint32_t got = 1 + (((r.range - 1) * p) >> 8);
        s.push_back({bit, p});
        const uint32_t before = r.range;
        if (bit) d -= got;
        r.Encode(bit, p);
        uint32_t doubled = bit ? before - got : got;
        while (doubled < 128) doubled <<= 1, d <<= 1;
    };
    for (int i = 0; i < rounds; ++i) {
        if (d > 1) code(1, static_cast<uint32_t>(d - 1));  // low to just below the point
        code(0, static_cast<uint32_t>(d + 1));             // top to just above it
    }
    code(1, static_cast<uint32_t>(d));  // low onto the point: the carry
    for (int i = 0; i < tail; ++i) code(0, 128);
    return s;
}

TEST(BoolEncoderTest, CarryRipplesThroughWrittenBytes) {
    int stopCarries = 0;
    for (int rounds = 4; rounds <= 14; ++rounds) {
        for (int tail = 0; tail <= 9; ++tail) {
            SCOPED_TRACE(testing::Message() << rounds << " rounds, tail " << tail);
            const auto symbols = CarryRipple(rounds, tail);
            ReferenceEncoder r;
            for (const Symbol& x : symbols) r.Encode(x.bit, x.p);
            if ((static_cast<uint64_t>(r.low) << -r.count) >> 32) ++stopCarries;
            const auto bytes = Encode(symbols);
            ASSERT_EQ(bytes, EncodeReference(symbols));
            ASSERT_GE(bytes.size(), 5u);
            EXPECT_EQ(bytes[0], 0x80);  // 7F FF .. became 80 00 ..
            ExpectDecodes(bytes, symbols);
        }
    }
    EXPECT_GT(stopCarries, 0);
}

TEST(BoolEncoderTest, LiteralsMatchDecoderLiterals) {
    // After the first symbol of a partition the two half-probability forms agree, so literals
    // written as p = 128 bools read back with DecodeLiteral once a bool has been decoded.
    std::vector<uint8_t> out(64);
    BoolEncoder e;
    StartBoolEncoder(e, out);
    EncodeBool(e, 1, 128);
    EncodeLiteral(e, 0xA5, 8);
    EncodeLiteral(e, 3, 2);
    EncodeLiteral(e, 0x7F, 7);
    EncodeBool(e, 0, 17);
    StopBoolEncoder(e);
    BoolDecoder d;
    StartBoolDecoder(d, out.data(), e.position);
    EXPECT_EQ(DecodeBool(d, 128), 1);
    EXPECT_EQ(DecodeLiteral(d, 8), 0xA5u);
    EXPECT_EQ(DecodeLiteral(d, 2), 3u);
    EXPECT_EQ(DecodeLiteral(d, 7), 0x7Fu);
    EXPECT_EQ(DecodeBool(d, 17), 0);
}

TEST(BoolEncoderTest, FullBufferIsReportedNotOverrun) {
    const auto symbols = RandomSymbols(3, 4000, 3);
    const auto expected = Encode(symbols);
    for (size_t capacity :
         {size_t{0}, size_t{1}, size_t{3}, expected.size() - 1, expected.size()}) {
        SCOPED_TRACE(capacity);
        std::vector<uint8_t> storage(capacity + 8, 0xAA);
        BoolEncoder e;
        StartBoolEncoder(e, std::span<uint8_t>(storage.data(), capacity));
        for (const Symbol& s : symbols) EncodeBool(e, s.bit, s.p);
        StopBoolEncoder(e);
        EXPECT_EQ(e.position, expected.size());
        EXPECT_EQ(e.overflow != 0, capacity < expected.size());
        for (size_t i = capacity; i < storage.size(); ++i) ASSERT_EQ(storage[i], 0xAA) << i;
    }
}

}  // namespace
}  // namespace kz9
