/*
 * Checks the encoder's frame writing by reading the result back with the decoder. HeaderOnly
 * writes just a header, raw bits followed by the bool-coded first partition, and ParseFrameHeader
 * must return the same fields. Smaller tests cover the quantizer step fallback with its warning,
 * the displayed size and the choice of Huffman tokens. The last test sends whole frames through
 * WriteFrame and DecodeFrame, including a first partition too long for the 16-bit offset.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decoder/codec_routines.h"
#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "decoder/dequant.h"
#include "decoder/frame_header.h"
#include "encoder/frame_writer.h"
#include "encoder/header_bit_writer.h"

namespace kz9 {
namespace {

// Header bytes and first partition of a frame with the given fields, the offset field (when
// the frame has two partitions) holding `offset`.
std::vector<uint8_t> HeaderOnly(const FrameHeaderFields& f, uint16_t offset,
                                const EncoderWarningSink* warnings = nullptr) {
    std::vector<uint8_t> frame(64, 0);
    // The raw part takes 2 bytes in a key frame and 1 in an inter frame, plus 2 for the offset: a
    // key frame with two partitions has its first partition at byte 4. Both writers share the
    // buffer, so this split must be right before either starts; the check on bytesWritten below
    // confirms it.
    const size_t start = (f.frameType == 0 ? 2u : 1u) + (f.twoPartitions() ? 2u : 0u);
    HeaderBitWriter raw;
    StartHeaderBitWriter(raw, std::span(frame).first(start));
    BoolEncoder first;
    StartBoolEncoder(first, std::span(frame).subspan(start));
    (void)WriteFrameHeader(raw, first, f, warnings);
    StopBoolEncoder(first);
    // The offset comes last in the raw bits, so it can be added after the first partition is
    // finished. Here it is an arbitrary number to read back and not a real position.
    if (f.twoPartitions()) WriteHeaderBits(raw, offset, 16);
    FlushHeaderBitWriter(raw);
    EXPECT_EQ(raw.bytesWritten, start);
    // Cuts the buffer to the bytes actually produced, so the parser sees the true length.
    frame.resize(start + first.position);
    return frame;
}

TEST(FrameHeaderWriterTest, FieldsReadBackThroughTheDecodersHeaderParser) {
    std::mt19937 rng(3);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        FrameHeaderFields key;
        key.frameType = 0;
        // The writer is given the step itself and the header carries its index, so the value has
        // to come from the table to read back unchanged.
        key.quantizerAcStep = kAcStep[rng() % 64];
        key.profile = rng() % 2 ? 3 : 0;
        key.multiPartition = rng() % 2;
        // Huffman tokens are drawn only for frames with two partitions, so multiPartition has to
        // be set before this line.
        key.huffmanTokens = key.twoPartitions() && rng() % 2;
        key.version = static_cast<uint8_t>(rng() % 7);
        key.interlaced = rng() % 2;
        // At most 4 macroblocks each way, which fits the 64 x 64 decoder created below.
        key.codedRows = static_cast<uint8_t>(1 + rng() % 4);
        key.codedCols = static_cast<uint8_t>(1 + rng() % 4);
        key.displayRows = static_cast<uint8_t>(rng() % 256);
        key.displayCols = static_cast<uint8_t>(rng() % 256);
        key.scalingMode = static_cast<uint8_t>(rng() % 4);
        key.filterMode = static_cast<uint8_t>(rng() % 3);
        // A multiple of 32 from 0 to 31 * 32 = 992.
        key.varianceThreshold = 32 * static_cast<int32_t>(rng() % 32);
        key.maxVectorCode = static_cast<int32_t>(rng() % 8);
        // The inter frame starts as a copy, so it shares the key frame's profile and differs only
        // in the fields set below.
        FrameHeaderFields inter = key;
        inter.frameType = 1;
        inter.quantizerAcStep = kAcStep[rng() % 64];
        inter.multiPartition = rng() % 2;
        inter.huffmanTokens = inter.twoPartitions() && rng() % 2;
        inter.goldenRefresh = rng() % 2;
        inter.loopFilterSelector = static_cast<uint8_t>(std::array{0, 2, 3}[rng() % 3]);

        DecoderInstancePtr d = CreateDecoderInstance(64, 64, PlainCodecRoutines());
        ASSERT_NE(d, nullptr);
        const FrameHeader& h = d->header;
        // The key frame is parsed first on the same instance, since the inter frame's expectations
        // rest on the key frame's profile. The reference h follows the instance's header, so it
        // shows the latest parse each time.
        for (const FrameHeaderFields* f : {&key, &inter}) {
            const auto offset = static_cast<uint16_t>(rng());
            const std::vector<uint8_t> bytes = HeaderOnly(*f, offset);
            ASSERT_EQ(ParseFrameHeader(*d, bytes.data(), bytes.size()), HeaderStatus::kOk);
            EXPECT_EQ(h.frameType, f->frameType);
            EXPECT_EQ(kAcStep[h.quantizerIndex], f->quantizerAcStep);
            EXPECT_EQ(h.twoPartitions(), f->twoPartitions());
            if (f->twoPartitions()) {
                EXPECT_EQ(h.tokenPartitionOffset, offset);
            }
            EXPECT_EQ(h.huffmanTokens != 0, f->huffmanTokens);
            // The filter fields are compared for the nonzero profile only, and the threshold and
            // vector code only with filter mode 2. In other cases the drawn values are not
            // expected back.
            const bool advanced = key.profile != 0;
            if (f->frameType == 0) {
                EXPECT_EQ(h.version, key.version);
                EXPECT_EQ(h.profile, key.profile);
                EXPECT_EQ(h.interlaced != 0, key.interlaced);
                EXPECT_EQ(h.codedRows, key.codedRows);
                EXPECT_EQ(h.codedCols, key.codedCols);
                EXPECT_EQ(h.displayRows, key.displayRows);
                EXPECT_EQ(h.displayCols, key.displayCols);
                EXPECT_EQ(h.scalingMode, key.scalingMode);
                if (advanced) {
                    EXPECT_EQ(h.filterMode, key.filterMode);
                    if (key.filterMode == 2) {
                        EXPECT_EQ(h.varianceThreshold, key.varianceThreshold);
                        EXPECT_EQ(h.maxVectorCode, key.maxVectorCode);
                    }
                }
            } else {
                EXPECT_EQ(h.goldenRefresh != 0, inter.goldenRefresh);
                if (advanced) {
                    EXPECT_EQ(h.loopFilterSelector, inter.loopFilterSelector);
                }
            }
        }
    }
}

TEST(FrameHeaderWriterTest, UnknownQuantizerStepIsReportedAndCodedAs31) {
    struct Sink {
        std::vector<std::string> messages;
    } sink;
    EncoderWarningSink warnings;
    warnings.context = &sink;
    // The lambda captures nothing, so the sink reaches it through the context pointer.
    warnings.show = [](void* context, const char* message) {
        static_cast<Sink*>(context)->messages.emplace_back(message);
    };
    FrameHeaderFields f;
    f.profile = 3;
    f.codedRows = f.codedCols = 1;
    for (const int step : {0, 41, 95, -4}) {
        SCOPED_TRACE(step);
        sink.messages.clear();
        f.quantizerAcStep = step;
        const std::vector<uint8_t> bytes = HeaderOnly(f, 0, &warnings);
        // The index takes six bits, bits 1 to 6 of the first byte.
        EXPECT_EQ((bytes[0] >> 1) & 63, kFallbackQuantizerIndex);
        EXPECT_EQ(sink.messages, std::vector<std::string>{"Invalid Q Multiplier"});
    }
    // Every step of the table is its own index, without a word.
    for (int q = 0; q < 64; ++q) {
        // Cleared in each round, so a message is tied to the step that caused it.
        sink.messages.clear();
        f.quantizerAcStep = kAcStep[static_cast<size_t>(q)];
        EXPECT_EQ((HeaderOnly(f, 0, &warnings)[0] >> 1) & 63, q);
        EXPECT_TRUE(sink.messages.empty());
    }
    // Without a sink the frame is still written.
    f.quantizerAcStep = 41;
    EXPECT_EQ((HeaderOnly(f, 0)[0] >> 1) & 63, kFallbackQuantizerIndex);
}

TEST(FrameHeaderWriterTest, DisplaySizeFollowsTheSettingsRatiosOnly) {
    struct Case {
        DisplaySizeInputs in;
        uint8_t rows, cols;
    };
    // Inputs give width before height, results rows before columns. The ratio is applied before
    // dividing by 16: 320 * 5 / 4 = 400 gives 25 columns, and 240 * 5 / 3 = 400 gives 25 rows.
    // Without a ratio, 360 / 16 = 22.5 is cut to 22.
    const Case cases[] = {
        {{352, 288}, 18, 22},
        {{360, 200}, 12, 22},  // whole macroblocks, rounded down
        // A settings ratio of 5/4 horizontally: shown 5/4 as wide as coded.
        {{320, 240, 5, 4, 1, 1}, 15, 25},
        {{320, 240, 1, 1, 5, 3}, 25, 20},
        // Ratios that resampling or a forced ratio put in force do not count.
        {{320, 240, 5, 4, 1, 1, true}, 15, 20},
        {{320, 240, 5, 4, 1, 1, false, true}, 15, 20},
        // A numerator of 1 leaves the size, whatever the denominator.
        {{320, 240, 1, 2, 1, 2}, 15, 20},
        // A denominator of 0 counts as 1 rather than faulting.
        {{320, 240, 2, 0, 1, 1}, 15, 40},
    };
    for (const Case& c : cases) {
        const DisplaySize s = KeyFrameDisplaySize(c.in);
        EXPECT_EQ(s.rows, c.rows) << c.in.sourceWidth << "x" << c.in.sourceHeight;
        EXPECT_EQ(s.cols, c.cols) << c.in.sourceWidth << "x" << c.in.sourceHeight;
    }
}

// The limit itself does not count as large: 72000 is refused and 72001 accepted. For profile 3 the
// answer stays no even far above it.
TEST(FrameHeaderWriterTest, HuffmanTokensForLargeSimpleProfileFramesOnly) {
    EXPECT_FALSE(ChooseHuffmanTokens(0, 72000));
    EXPECT_TRUE(ChooseHuffmanTokens(0, 72001));
    EXPECT_FALSE(ChooseHuffmanTokens(3, 1000000));
}

TEST(FrameHeaderWriterTest, FirstPartitionBeyondTheOffsetsReach) {
    // 120 x 120 macroblocks with four new vectors each fill well over 64 KiB of modes: with
    // two partitions the tokens' offset cannot be coded; in one partition the frame is fine.
    constexpr int kSize = 120;
    for (const bool twoPartitions : {true, false}) {
        SCOPED_TRACE(twoPartitions);
        // The first instance never decodes; it lends its mode and token tables and its grid to the
        // encoder model. Keeping it apart from the real decoder lets each side update its own
        // tables, so a disagreement between them can show. The model holds pointers into it, so it
        // has to outlive every WriteFrame call.
        DecoderInstancePtr encoder =
            CreateDecoderInstance(16 * kSize, 16 * kSize, PlainCodecRoutines());
        DecoderInstancePtr decoder =
            CreateDecoderInstance(16 * kSize, 16 * kSize, PlainCodecRoutines());
        ASSERT_NE(encoder, nullptr);
        ASSERT_NE(decoder, nullptr);
        EncoderModel model;
        model.modes = &encoder->modes;
        model.tokens = &encoder->tokens;
        model.grid = GridOf(*encoder);
        FrameWriterState state;
        BoolEncoder first;
        std::vector<uint8_t> output(4 << 20), scratch(4 << 20);
        // Every block empty: zero DC, end of block.
        std::vector<TokenRecord> tokens;
        // Six blocks per macroblock make 86400 blocks, each with two tokens.
        for (int k = 0; k < kSize * kSize * 6; ++k) {
            tokens.push_back({kZeroToken, 0, 0, 0});
            tokens.push_back({kEobToken, 0, 0, 0});
        }
        std::vector<MacroblockDecision> macroblocks(kSize * kSize);
        FrameDecisions frame;
        frame.header.profile = 3;
        frame.header.multiPartition = twoPartitions;
        frame.header.quantizerAcStep = kAcStep[20];
        frame.header.codedRows = frame.header.codedCols = kSize;
        frame.header.displayRows = frame.header.displayCols = kSize;
        // The frame refers to these vectors and does not hold copies. The second frame depends on
        // that: the macroblocks are changed in place and not assigned again, so the vector must
        // not be resized in between.
        frame.macroblocks = macroblocks;
        frame.tokens = tokens;
        frame.firstFrame = true;
        // A key frame goes first, so that the decoder has a picture and the writer a state for the
        // inter frame to build on.
        WriteFrameResult r = WriteFrame(first, state, model, frame, output, scratch, nullptr);
        ASSERT_EQ(r.status, WriteFrameStatus::kOk);
        ASSERT_EQ(DecodeFrame(*decoder, output.data(), r.bytes), DecodeStatus::kDecoded);

        // Vectors within +-127 differ from any predictor by at most 254.
        std::mt19937 rng(9);
        // Each component is one of 255 about equally likely values, close to 8 bits. With 14400
        // macroblocks, four vectors each and two components per vector, that is roughly 115000
        // bytes, well past the 65535 a 16-bit offset can reach.
        for (MacroblockDecision& d : macroblocks) {
            d.mode = CodingMode::InterFourVectors;
            d.blockModes.fill(CodingMode::InterNewVectorLast);
            for (MotionVector& v : d.blockVectors) {
                v = {static_cast<int16_t>(static_cast<int>(rng() % 255) - 127),
                     static_cast<int16_t>(static_cast<int>(rng() % 255) - 127)};
            }
        }
        frame.header.frameType = 1;
        frame.firstFrame = false;
        r = WriteFrame(first, state, model, frame, output, scratch, nullptr);
        // With two partitions the write has to fail with its own status, and there is no frame to
        // decode.
        if (twoPartitions) {
            EXPECT_EQ(r.status, WriteFrameStatus::kPartitionOffsetTooLarge);
            continue;
        }
        ASSERT_EQ(r.status, WriteFrameStatus::kOk);
        // Shows that the frame really passed 64 KiB; otherwise the single-partition case would
        // prove nothing about size.
        EXPECT_GT(r.bytes, 0x10000u);
        ASSERT_EQ(DecodeFrame(*decoder, output.data(), r.bytes), DecodeStatus::kDecoded);
        for (int row = 0; row < kSize; ++row) {
            for (int column = 0; column < kSize; ++column) {
                // The decoder's arrays have their own indexing, so the position goes through
                // MacroblockIndex, while the test's vector is plain row by row.
                const int32_t i = MacroblockIndex(*decoder, row, column);
                ASSERT_EQ(decoder->macroblockModes[i], CodingMode::InterFourVectors);
                // A macroblock with four vectors is represented by the vector of its last block,
                // index 3.
                ASSERT_EQ(decoder->macroblockVectors[i],
                          macroblocks[static_cast<size_t>(row * kSize + column)].blockVectors[3]);
            }
        }
    }
}

}  // namespace
}  // namespace kz9
