/*
 * Checks the header bit writer by round trip and by exact bytes. Random fields of 1 to 16 bits are
 * packed most significant bit first, and two decoder bit readers must return the same values from
 * the same bytes. Fixed fields show when pending bits reach the buffer, and short buffers show
 * that output is counted even where it cannot be stored. A writer is started on a buffer, fed
 * fields, then flushed; only then are its bytes complete.
 */
#include "encoder/header_bit_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "decoder/header_bit_reader.h"
#include "decoder/huffman_bit_reader.h"

namespace kz9 {
namespace {

struct Field {
    uint32_t value;
    int bits;
};

std::vector<Field> RandomFields(uint32_t seed, size_t count) {
    std::mt19937 rng(seed);
    std::vector<Field> fields(count);
    for (Field& f : fields) {
        f.bits = 1 + static_cast<int>(rng() % 16);
        // The mask keeps the value within its width, since a reader returns just that many bits: a
        // width of 3 gives the mask 7.
        f.value = rng() & ((1u << f.bits) - 1u);
    }
    return fields;
}

std::vector<uint8_t> Write(const std::vector<Field>& fields, size_t capacity = 4096) {
    std::vector<uint8_t> out(capacity, 0xAA);
    HeaderBitWriter w;
    StartHeaderBitWriter(w, out);
    for (const Field& f : fields) WriteHeaderBits(w, f.value, f.bits);
    FlushHeaderBitWriter(w);
    EXPECT_EQ(w.overflow, 0u);
    // Drops the unused 0xAA fill. The default capacity is ample: the longest list here, 210 fields
    // of at most 16 bits, needs 420 bytes.
    out.resize(w.bytesWritten);
    return out;
}

TEST(HeaderBitWriterTest, ReadersGetTheFieldsBack) {
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        const auto fields = RandomFields(seed, seed * 7);
        const auto bytes = Write(fields);
        size_t bits = 0;
        for (const Field& f : fields) bits += static_cast<size_t>(f.bits);
        EXPECT_EQ(bytes.size(), (bits + 7) / 8) << "only whole bytes, the last one padded";

        HeaderBitReader header;
        StartHeaderBitReader(header, bytes.data(), bytes.size());
        HuffmanBitReader huffman;
        StartHuffmanBitReader(huffman, bytes.data(), bytes.size());
        for (const Field& f : fields) {
            ASSERT_EQ(ReadHeaderBits(header, f.bits), f.value);
            // The token reader reads at most 11 raw bits at a time.
            const uint32_t high = f.bits > 11 ? ReadHuffmanBits(huffman, 11) : 0;
            // A 16-bit field is read as 11 high bits, then 5 low ones, and joined as (high << 5) |
            // low.
            const int low = f.bits > 11 ? f.bits - 11 : f.bits;
            ASSERT_EQ((high << low) | ReadHuffmanBits(huffman, static_cast<uint32_t>(low)),
                      f.value);
        }
    }
}

TEST(HeaderBitWriterTest, StoresNothingUntilThirtyTwoBitsArePending) {
    // The frame header's fields go in before the partitions that follow them in the buffer,
    // and the partition offset after them: up to 32 bits must stay in the accumulator.
    std::vector<uint8_t> out(8, 0xAA);
    HeaderBitWriter w;
    StartHeaderBitWriter(w, out);
    WriteHeaderBits(w, 0x1B3, 9);
    WriteHeaderBits(w, 0x7F, 7);
    WriteHeaderBits(w, 0xBEEF, 16);
    EXPECT_EQ(w.bytesWritten, 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(8, 0xAA));
    FlushHeaderBitWriter(w);
    EXPECT_EQ(w.bytesWritten, 4u);
    // The 9 bits 110110011 followed by seven ones regroup into 0xD9 0xFF; the fill after byte 3
    // stays.
    EXPECT_EQ(out, (std::vector<uint8_t>{0xD9, 0xFF, 0xBE, 0xEF, 0xAA, 0xAA, 0xAA, 0xAA}));
    // A 33rd bit sends the first word out at once.
    StartHeaderBitWriter(w, out);
    WriteHeaderBits(w, 0xFFFF, 16);
    WriteHeaderBits(w, 0x0000, 16);
    WriteHeaderBits(w, 1, 1);
    EXPECT_EQ(w.bytesWritten, 4u);
    FlushHeaderBitWriter(w);
    // The flush pads the single pending 1 bit with zeros on the right, giving 0x80.
    EXPECT_EQ(w.bytesWritten, 5u);
    EXPECT_EQ(out[4], 0x80);
}

TEST(HeaderBitWriterTest, FullBufferIsReportedNotOverrun) {
    const auto fields = RandomFields(5, 200);
    const auto expected = Write(fields);
    for (const size_t capacity : {size_t{0}, size_t{3}, expected.size() - 1, expected.size()}) {
        SCOPED_TRACE(capacity);
        // Eight guard bytes lie past the span given to the writer, so a store beyond the capacity
        // would change their 0xAA.
        std::vector<uint8_t> storage(capacity + 8, 0xAA);
        HeaderBitWriter w;
        StartHeaderBitWriter(w, std::span<uint8_t>(storage.data(), capacity));
        for (const Field& f : fields) WriteHeaderBits(w, f.value, f.bits);
        FlushHeaderBitWriter(w);
        EXPECT_EQ(w.bytesWritten, expected.size());
        EXPECT_EQ(w.overflow != 0, capacity < expected.size());
        for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(storage[i], expected[i]) << i;
        for (size_t i = capacity; i < storage.size(); ++i) ASSERT_EQ(storage[i], 0xAA) << i;
    }
}

}  // namespace
}  // namespace kz9
