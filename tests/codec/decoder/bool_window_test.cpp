// The register form of the bool decoder must be indistinguishable from the one-byte form: the
// same bits, and after StoreBoolWindow the same range, value, count and position, wherever the
// hot loops load and store it, including past the end of the data and from range 256. Both
// window widths run here, whichever the build target uses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "decoder/bool_decoder.h"

namespace kz9 {
namespace {

void ExpectSameState(const BoolDecoder& a, const BoolDecoder& b, const char* where, int step) {
    ASSERT_EQ(a.range, b.range) << where << " step " << step;
    ASSERT_EQ(a.value, b.value) << where << " step " << step;
    ASSERT_EQ(a.count, b.count) << where << " step " << step;
    ASSERT_EQ(a.position, b.position) << where << " step " << step;
}

template <class Window>
class BoolWindowTest : public ::testing::Test {};
using WindowTypes = ::testing::Types<BasicBoolWindow<uint32_t>, BasicBoolWindow<uint64_t>>;
TYPED_TEST_SUITE(BoolWindowTest, WindowTypes);

// Random decisions with random probabilities (extremes included), half-probability bools and
// literals, the window stored back and reloaded at random points, on data of every length
// from empty to longer than the window, held in an exactly sized heap buffer so that the
// sanitizer build catches any read past it.
TYPED_TEST(BoolWindowTest, MatchesTheOneByteFormBitForBitAndStateForState) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 600; ++round) {
        const size_t size = round < 40 ? static_cast<size_t>(round) : rng() % 300;
        auto data = std::make_unique<uint8_t[]>(std::max<size_t>(size, 1));
        const int style = round % 4;  // random, all zero, all 0xFF, sparse
        for (size_t i = 0; i < size; ++i) {
            data[i] = style == 0   ? static_cast<uint8_t>(rng())
                      : style == 1 ? 0
                      : style == 2 ? 0xFF
                                   : static_cast<uint8_t>(rng() % 8 == 0 ? rng() : 0);
        }
        BoolDecoder plain;
        StartBoolDecoder(plain, data.get(), size);
        BoolDecoder fast = plain;
        auto w = LoadBoolWindow<TypeParam>(fast);
        const int steps = 50 + static_cast<int>(rng() % 400);
        for (int step = 0; step < steps; ++step) {
            const int op = static_cast<int>(rng() % 16);
            if (op < 10) {
                const uint32_t p = op == 0 ? 0u : op == 1 ? 255u : op == 2 ? 1u : rng() % 256;
                ASSERT_EQ(DecodeBool(w, p), DecodeBool(plain, p)) << "round " << round;
            } else if (op < 13) {
                ASSERT_EQ(DecodeBoolHalf(w), DecodeBoolHalf(plain)) << "round " << round;
            } else if (op == 13) {
                const int n = 1 + static_cast<int>(rng() % 8);
                ASSERT_EQ(DecodeLiteral(w, n), DecodeLiteral(plain, n)) << "round " << round;
            } else {
                StoreBoolWindow(w, fast);
                ExpectSameState(fast, plain, "stored", step);
                w = LoadBoolWindow<TypeParam>(fast);
            }
        }
        StoreBoolWindow(w, fast);
        ExpectSameState(fast, plain, "end", steps);
        // The one-byte form goes on from the stored state exactly as if it had never left.
        for (int k = 0; k < 64; ++k) {
            const uint32_t p = rng() % 256;
            ASSERT_EQ(DecodeBool(fast, p), DecodeBool(plain, p)) << "round " << round;
        }
        ExpectSameState(fast, plain, "after", steps);
    }
}

// Range 255 right after the start and 256 after a 0 half-probability bool from it: literals
// opening a partition, then an ordinary bool, through the window and stored at each point.
TYPED_TEST(BoolWindowTest, StartRangesAndLiteralsMatch) {
    const std::vector<std::vector<uint8_t>> cases = {
        {0x00, 0x00, 0x00, 0x00},
        {0x7F, 0xFF, 0xFF, 0xFF, 0x12},
        {0x80, 0x00, 0x00, 0x00, 0x34},
        {0x3C, 0xA5, 0x5A, 0xC3, 0x0F, 0xF0},
        {0xFF},
        {},
    };
    for (const auto& bytes : cases) {
        for (int literal = 1; literal <= 8; ++literal) {
            BoolDecoder plain;
            StartBoolDecoder(plain, bytes.data(), bytes.size());
            BoolDecoder fast = plain;
            auto w = LoadBoolWindow<TypeParam>(fast);
            ASSERT_EQ(DecodeLiteral(w, literal), DecodeLiteral(plain, literal));
            StoreBoolWindow(w, fast);
            ExpectSameState(fast, plain, "literal", literal);
            w = LoadBoolWindow<TypeParam>(fast);
            for (uint32_t p : {128u, 1u, 255u, 77u}) {
                ASSERT_EQ(DecodeBool(w, p), DecodeBool(plain, p));
                StoreBoolWindow(w, fast);
                ExpectSameState(fast, plain, "bool", static_cast<int>(p));
            }
        }
    }
}

// Past the end the window reads zeros while the position keeps counting every byte consumed.
TYPED_TEST(BoolWindowTest, PositionCountsBytesConsumedPastTheEnd) {
    const uint8_t bytes[] = {0xFF, 0xFF};
    BoolDecoder plain;
    StartBoolDecoder(plain, bytes, sizeof bytes);
    BoolDecoder fast = plain;
    auto w = LoadBoolWindow<TypeParam>(fast);
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(DecodeBool(w, 255), DecodeBool(plain, 255));
        ASSERT_EQ(DecodeBoolHalf(w), DecodeBoolHalf(plain));
    }
    StoreBoolWindow(w, fast);
    ExpectSameState(fast, plain, "overrun", 0);
    // The half-probability bools alone shift 500 times: at least 62 bytes past the start.
    EXPECT_GE(fast.position, 4u + 500u / 8u);
}

}  // namespace
}  // namespace kz9
