/*
 * Feeds generated frame headers to ParseFrameHeader and checks the fields, partition pointers and
 * picture size it leaves in the decoder instance. WriteFrameHeader turns a HeaderFields into
 * bytes: a raw header first, then a bool-coded first partition. Parsing is stateful, because an
 * inter frame does not carry the profile, version or size and takes them from the last key frame,
 * so inter tests parse a key frame on the same instance first. Several tests set huffmanTokens,
 * the last field written, to 1 as a sentinel: if the parser consumed too many or too few bits
 * before it, the value would usually not match.
 */
#include "decoder/frame_header.h"
#include "decoder/codec_routines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decoder/decoder_instance.h"
#include "decoder/frame_header_writer.h"
#include "decoder/header_bit_reader.h"

namespace kz9 {
namespace {

using test::HeaderFields;
using test::WriteFrameHeader;

// 48x32 equals the writer's default of 3 columns by 2 rows, so a default key frame keeps the size.
// EXPECT is used because ASSERT cannot return from a function that has a result.
DecoderInstancePtr SmallInstance() {
    DecoderInstancePtr d = CreateDecoderInstance(48, 32, PlainCodecRoutines());
    EXPECT_NE(d, nullptr);
    return d;
}

TEST(HeaderBitReader, ReadsMostSignificantBitFirstAcrossWords) {
    const uint8_t bytes[] = {0xA5, 0x0F, 0xF0, 0x3C, 0x81, 0x42};
    HeaderBitReader r;
    StartHeaderBitReader(r, bytes, sizeof bytes);
    // 0xA5 is 1010 0101, so reads of 1, 6 and 1 bits give 1, 010010 and 1.
    EXPECT_EQ(ReadHeaderBits(r, 1), 1u);
    EXPECT_EQ(ReadHeaderBits(r, 6), 0x12u);
    EXPECT_EQ(ReadHeaderBits(r, 1), 1u);
    EXPECT_EQ(ReadHeaderBits(r, 16), 0x0FF0u);
    EXPECT_EQ(ReadHeaderBits(r, 4), 0x3u);
    // 4 bits left in the word: the high part comes from it, the low part from the next word.
    EXPECT_EQ(ReadHeaderBits(r, 12), 0xC81u);
    // The position counts loaded bytes, not consumed bits. Forty bits have needed two words of
    // four bytes, so it is 8 although the array holds only 6.
    EXPECT_EQ(r.position, 8u);
    EXPECT_EQ(ReadHeaderBits(r, 8), 0x42u);
    EXPECT_EQ(ReadHeaderBits(r, 16), 0u) << "bytes past the end read as zero";
}

TEST(FrameHeader, PartitionLayoutByFrameTypeProfileAndPartitionCount) {
    struct Case {
        int frameType, profile, multiPartition;
        size_t firstPartitionStart;
        bool offsetCoded;
    };
    // The start is one byte for type, quantiser and partition flag, one more on key frames for
    // version and profile, and two more when the offset is coded. An inter frame with an offset
    // thus starts its partition at 1 + 2 = 3.
    const Case cases[] = {
        {0, 3, 0, 2, false},                      // Advanced, one partition: no offset field
        {0, 3, 1, 4, true},  {0, 0, 0, 4, true},  // Simple Profile always carries the offset
        {0, 0, 1, 4, true},  {1, 3, 0, 1, false}, {1, 3, 1, 3, true}, {1, 0, 0, 3, true},
    };
    for (const Case& c : cases) {
        DecoderInstancePtr d = SmallInstance();
        if (c.frameType == 1) {
            // The profile of an inter frame comes from the last key frame.
            HeaderFields key;
            key.profile = c.profile;
            const auto keyFrame = WriteFrameHeader(key);
            ASSERT_EQ(ParseFrameHeader(*d, keyFrame.data(), keyFrame.size()), HeaderStatus::kOk);
        }
        HeaderFields f;
        f.frameType = c.frameType;
        // An inter frame does not transmit this value, but the writer uses it to choose the
        // layout. It must match the key frame's profile or the parser would look for the partition
        // at another byte.
        f.profile = c.profile;
        f.multiPartition = c.multiPartition;
        f.tokenPartitionOffset = 0x1234;
        f.huffmanTokens = 1;
        f.goldenRefresh = 1;
        const auto frame = WriteFrameHeader(f);
        SCOPED_TRACE(testing::Message() << "type " << c.frameType << " profile " << c.profile
                                        << " multi " << c.multiPartition);
        ASSERT_EQ(ParseFrameHeader(*d, frame.data(), frame.size()), HeaderStatus::kOk);
        EXPECT_EQ(d->firstPartition.buffer, frame.data() + c.firstPartitionStart);
        EXPECT_EQ(d->header.twoPartitions(), c.offsetCoded);
        // Without the offset field the header reports 0, not the 0x1234 the test asked for.
        EXPECT_EQ(d->header.tokenPartitionOffset, c.offsetCoded ? 0x1234 : 0);
        EXPECT_EQ(d->header.frameType, c.frameType);
        EXPECT_EQ(d->header.quantizerIndex, 40);
        EXPECT_EQ(d->header.huffmanTokens, 1);
        if (c.frameType == 1) {
            EXPECT_EQ(d->header.goldenRefresh, 1);
        }
    }
}

TEST(FrameHeader, KeyFrameFieldsAndVersionRefusal) {
    // 6 is the highest accepted version and 31 the largest the five-bit field can hold.
    for (int version : {0, 5, 6, 7, 31}) {
        DecoderInstancePtr d = SmallInstance();
        HeaderFields f;
        f.version = version;
        f.profile = 1;
        f.interlaced = 1;
        f.quantizerIndex = 63;
        f.multiPartition = 1;
        f.codedCols = 5;
        const auto frame = WriteFrameHeader(f);
        const HeaderStatus r = ParseFrameHeader(*d, frame.data(), frame.size());
        EXPECT_EQ(r, version > 6 ? HeaderStatus::kRefused : HeaderStatus::kOk) << version;
        // Read before the refusal: type, quantiser, partitions, version, profile.
        EXPECT_EQ(d->header.version, version);
        EXPECT_EQ(d->header.profile, 1);
        EXPECT_EQ(d->header.quantizerIndex, 63);
        EXPECT_EQ(d->header.multiPartition, 1);
        // A refused header reports interlaced as 0 even though the bit was written as 1, because
        // parsing stops before that field is stored.
        EXPECT_EQ(d->header.interlaced, version > 6 ? 0 : 1);
        EXPECT_EQ(d->width, version > 6 ? 48 : 80) << "a refused header resizes nothing";
    }
}

TEST(FrameHeader, ScalingRatiosFromCodedAndDisplaySizes) {
    struct Case {
        int coded, display, numerator, denominator, scaled;
    };
    // Sizes are in macroblocks. The result is the smallest of 1/1, 5/4, 5/3 and 2/1 that reaches
    // display / coded, with 2/1 as the ceiling. 33 / 20 = 1.65 takes 5/3, while 34 / 20 = 1.7
    // needs 2/1. The scaled size truncates: 320 * 5 / 3 = 533.
    const Case cases[] = {
        {20, 20, 1, 1, 320}, {20, 10, 1, 1, 320}, {20, 25, 5, 4, 400},
        {20, 30, 5, 3, 533}, {20, 33, 5, 3, 533}, {20, 34, 2, 1, 640},
        {20, 40, 2, 1, 640}, {1, 255, 2, 1, 32},  {0, 1, 2, 1, 0},
    };
    for (const Case& c : cases) {
        DecoderInstancePtr d = SmallInstance();
        HeaderFields f;
        f.codedCols = c.coded;
        f.displayCols = c.display;
        f.codedRows = c.coded;
        f.displayRows = c.display;
        const auto frame = WriteFrameHeader(f);
        ASSERT_EQ(ParseFrameHeader(*d, frame.data(), frame.size()), HeaderStatus::kOk);
        SCOPED_TRACE(testing::Message() << c.coded << " shown as " << c.display);
        EXPECT_EQ(d->geometry.horizontalScaleNumerator, c.numerator);
        EXPECT_EQ(d->geometry.horizontalScaleDenominator, c.denominator);
        EXPECT_EQ(d->geometry.verticalScaleNumerator, c.numerator);
        EXPECT_EQ(d->geometry.verticalScaleDenominator, c.denominator);
        EXPECT_EQ(d->scaledWidth, c.scaled);
        EXPECT_EQ(d->scaledHeight, c.scaled);
        EXPECT_EQ(d->displayWidth, 16 * c.display);
    }
}

TEST(FrameHeader, AdvancedProfileFilterAndLoopFilterFields) {
    struct KeyCase {
        int filterBit, filterModeBit, variance, maxVector;
        int filterMode, varianceThreshold;
    };
    // With filterBit set the mode is 2 and the five-bit variance field is multiplied by 32, so 31
    // gives 992 and 3 gives 96. With it clear, filterModeBit picks mode 0 or 1 and no variance or
    // vector limit is coded.
    for (const KeyCase& c : {KeyCase{0, 0, 0, 0, 0, 0}, KeyCase{0, 1, 0, 0, 1, 0},
                             KeyCase{1, 0, 31, 7, 2, 992}, KeyCase{1, 0, 3, 0, 2, 96}}) {
        DecoderInstancePtr d = SmallInstance();
        HeaderFields f;
        f.filterBit = c.filterBit;
        f.filterModeBit = c.filterModeBit;
        f.varianceField = c.variance;
        f.maxVectorCode = c.maxVector;
        f.huffmanTokens = 1;
        f.scalingMode = 2;
        const auto frame = WriteFrameHeader(f);
        ASSERT_EQ(ParseFrameHeader(*d, frame.data(), frame.size()), HeaderStatus::kOk);
        EXPECT_EQ(d->header.filterMode, c.filterMode);
        EXPECT_EQ(d->header.varianceThreshold, c.varianceThreshold);
        EXPECT_EQ(d->header.maxVectorCode, c.filterBit != 0 ? c.maxVector : 0);
        EXPECT_EQ(d->header.scalingMode, 2);
        EXPECT_EQ(d->geometry.scalingMode, 2);
        EXPECT_EQ(d->header.huffmanTokens, 1) << "the bit after the filter fields";
    }
    // 0 is coded as a single 0 bit, 2 as 1 then 0, and 3 as 1 then 1, so the selector 1 cannot be
    // expressed.
    for (int selector : {0, 2, 3}) {
        DecoderInstancePtr d = SmallInstance();
        // The default key frame has profile 3. The inter frame inherits it, and that makes the
        // parser read a selector at all.
        const auto key = WriteFrameHeader(HeaderFields{});
        ASSERT_EQ(ParseFrameHeader(*d, key.data(), key.size()), HeaderStatus::kOk);
        HeaderFields f;
        f.frameType = 1;
        f.loopFilterSelector = selector;
        f.huffmanTokens = 1;
        const auto frame = WriteFrameHeader(f);
        ASSERT_EQ(ParseFrameHeader(*d, frame.data(), frame.size()), HeaderStatus::kOk);
        EXPECT_EQ(d->header.loopFilterSelector, selector);
        EXPECT_EQ(d->header.huffmanTokens, 1);
    }
}

TEST(FrameHeader, InterFramesKeepKeyFrameFields) {
    DecoderInstancePtr d = SmallInstance();
    HeaderFields key;
    key.version = 4;
    key.profile = 0;
    key.interlaced = 1;
    key.codedRows = 3;
    key.codedCols = 5;
    const auto keyFrame = WriteFrameHeader(key);
    ASSERT_EQ(ParseFrameHeader(*d, keyFrame.data(), keyFrame.size()), HeaderStatus::kOk);
    EXPECT_EQ(d->width, 80);
    EXPECT_EQ(d->height, 48);
    // The defaults here (version 6, 3 columns) differ from the key frame's 4 and 5, so the checks
    // below would notice if inter parsing replaced the stored values.
    HeaderFields inter;
    inter.frameType = 1;
    inter.profile = 0;  // Simple Profile: no selector coded, the next bit is huffmanTokens
    inter.huffmanTokens = 1;
    inter.quantizerIndex = 12;
    const auto interFrame = WriteFrameHeader(inter);
    ASSERT_EQ(ParseFrameHeader(*d, interFrame.data(), interFrame.size()), HeaderStatus::kOk);
    EXPECT_EQ(d->header.version, 4);
    EXPECT_EQ(d->header.profile, 0);
    EXPECT_EQ(d->header.interlaced, 1);
    EXPECT_EQ(d->header.codedCols, 5);
    EXPECT_EQ(d->header.quantizerIndex, 12);
    EXPECT_EQ(d->header.huffmanTokens, 1);
    EXPECT_EQ(d->header.loopFilterSelector, 0);
}

TEST(FrameHeader, KeyFrameOfANewSizeReallocates) {
    DecoderInstancePtr d = SmallInstance();
    HeaderFields f;
    f.codedRows = 9;
    f.codedCols = 11;
    f.displayRows = 9;
    f.displayCols = 11;
    const auto frame = WriteFrameHeader(f);
    ASSERT_EQ(ParseFrameHeader(*d, frame.data(), frame.size()), HeaderStatus::kOk);
    EXPECT_EQ(d->width, 176);
    EXPECT_EQ(d->height, 144);
    // One dimension is checked on each of two frames, so both must have been reallocated. 176 / 16
    // + 6 border macroblocks gives the 17 columns.
    EXPECT_EQ(d->lastFrame.width, 176);
    EXPECT_EQ(d->goldenFrame.height, 144);
    EXPECT_EQ(d->macroblockColumns, 17);
    EXPECT_TRUE(d->sizeValid);
}

TEST(FrameHeader, TruncatedHeadersReadOnlyTheFrame) {
    // Profile 0 adds the two offset bytes, so the truncation also cuts through that field. No
    // padding is written, and the last length is the complete header.
    HeaderFields f;
    f.profile = 0;
    const auto full = WriteFrameHeader(f, 0);
    for (size_t length = 0; length <= full.size(); ++length) {
        DecoderInstancePtr d = SmallInstance();
        std::vector<uint8_t> frame(full.begin(), full.begin() + static_cast<ptrdiff_t>(length));
        // Asks for storage that ends at the last byte, so a memory checker can notice a read
        // beyond it. The status is ignored because the test only requires that parsing stays
        // within the frame.
        frame.shrink_to_fit();
        (void)ParseFrameHeader(*d, frame.empty() ? nullptr : frame.data(), frame.size());
    }
}

}  // namespace
}  // namespace kz9
