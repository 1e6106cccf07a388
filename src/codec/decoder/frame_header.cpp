/*
 * Turns the first bytes of a frame into header fields and prepares the decoder for the rest of it.
 * Fixed-width fields come from the raw bit reader; the bool decoder then starts at the byte after
 * them and supplies the remaining fields, so the reads must keep the stream's order. A key frame
 * also sets the display geometry and may resize the decoder, while an inter frame relies on the
 * profile kept from the last key frame.
 */
#include "decoder/frame_header.h"

#include <cstring>

#include "decoder/decoder_instance.h"
#include "decoder/dequant.h"
#include "postproc/post_processor.h"

namespace kz9 {

namespace {

struct ScaleRatio {
    int32_t numerator;
    int32_t denominator;
};

// Display size from a coded size c and a display size d, both in macroblocks.
ScaleRatio RatioOf(int c, int d) {
    if (c >= d) return {1, 1};
    // Cross-multiplied to stay in integers: 24 coded of 30 displayed gives 240 >= 240 and 5/4, 18
    // of 30 gives 180 >= 180 and 5/3. Anything smaller is doubled, so 10 of 30 reaches only 20.
    if (10 * c >= 8 * d) return {5, 4};
    if (10 * c >= 6 * d) return {5, 3};
    return {2, 1};
}

// Readable bytes from `offset` into a frame of frameSize bytes.
size_t BytesFrom(size_t frameSize, size_t offset) {
    // The test keeps the unsigned subtraction from wrapping when a frame is shorter than its
    // header.
    return offset < frameSize ? frameSize - offset : 0;
}

void ParseKeyFrameFields(DecoderInstance& d, FrameHeader& h) {
    BoolDecoder& bd = d.firstPartition;
    h.codedRows = static_cast<uint8_t>(DecodeLiteral(bd, 8));
    h.codedCols = static_cast<uint8_t>(DecodeLiteral(bd, 8));
    h.displayRows = static_cast<uint8_t>(DecodeLiteral(bd, 8));
    h.displayCols = static_cast<uint8_t>(DecodeLiteral(bd, 8));

    // Kept from before the update, to tell below whether the scaled size changed.
    const int32_t oldScaledWidth = d.scaledWidth;
    const int32_t oldScaledHeight = d.scaledHeight;
    d.displayWidth = 16 * h.displayCols;
    d.displayHeight = 16 * h.displayRows;
    const ScaleRatio vertical = RatioOf(h.codedRows, h.displayRows);
    const ScaleRatio horizontal = RatioOf(h.codedCols, h.displayCols);
    // Multiplying before dividing loses less to truncation: 19 coded columns at 5/3 give 1520 / 3
    // = 506.
    d.scaledWidth = horizontal.numerator * 16 * h.codedCols / horizontal.denominator;
    d.scaledHeight = vertical.numerator * 16 * h.codedRows / vertical.denominator;
    h.scalingMode = static_cast<uint8_t>(DecodeLiteral(bd, 2));

    FrameGeometry& g = d.geometry;
    g.horizontalScaleNumerator = horizontal.numerator;
    g.horizontalScaleDenominator = horizontal.denominator;
    g.verticalScaleNumerator = vertical.numerator;
    g.verticalScaleDenominator = vertical.denominator;
    g.scalingMode = h.scalingMode;
    g.interlaced = h.interlaced;
    g.displayWidth = d.displayWidth;
    g.displayHeight = d.displayHeight;

    const int newWidth = 16 * h.codedCols;
    const int newHeight = 16 * h.codedRows;
    // After a failed resize the buffers are gone whatever the sizes say: retry on every key
    // frame until one succeeds.
    if (newWidth != d.width || newHeight != d.height || !d.sizeValid) {
        d.width = newWidth;
        d.height = newHeight;
        (void)SetDecoderSize(d);  // a failure shows as sizeValid == false
    }
    if (d.scaledWidth != oldScaledWidth || d.scaledHeight != oldScaledHeight) {
        ClearScalingBuffer(d);
    }

    if (h.advancedProfile()) {
        if (DecodeBool(bd, 128) == 1) {
            h.filterMode = 2;
            h.varianceThreshold = static_cast<int32_t>(DecodeLiteral(bd, 5) << 5);
            h.maxVectorCode = static_cast<int32_t>(DecodeLiteral(bd, 3));
        } else {
            // Modes 0 and 1 leave varianceThreshold and maxVectorCode at their earlier values.
            h.filterMode = static_cast<uint8_t>(DecodeBool(bd, 128));
        }
    }
}

}  // namespace

bool IsKeyFrameData(const uint8_t* data, size_t frameSize) {
    HeaderBitReader reader;
    StartHeaderBitReader(reader, data, frameSize);
    return ReadHeaderBits(reader, 1) == 0;
}

HeaderStatus ParseFrameHeader(DecoderInstance& d, const uint8_t* data, size_t frameSize) {
    FrameHeader& h = d.header;
    HeaderBitReader& reader = d.headerReader;
    StartHeaderBitReader(reader, data, frameSize);
    h.frameType = static_cast<uint8_t>(ReadHeaderBits(reader, 1));
    h.quantizerIndex = static_cast<uint8_t>(ReadHeaderBits(reader, 6));
    h.multiPartition = static_cast<int32_t>(ReadHeaderBits(reader, 1));

    BoolDecoder& bd = d.firstPartition;
    if (h.frameType == 0) {
        h.version = static_cast<uint8_t>(ReadHeaderBits(reader, 5));
        h.profile = static_cast<uint8_t>(ReadHeaderBits(reader, 2));
        // Returns before the bool decoder starts or any size changes, though the fields read so
        // far are already stored in the header.
        if (h.version > kMaxStreamVersion) return HeaderStatus::kRefused;
        h.interlaced = static_cast<int32_t>(ReadHeaderBits(reader, 1));
        if (d.postProcessor != nullptr) {
            SetInterlaced(*d.postProcessor, h.interlaced);
            if (h.interlaced != 0) SetDeinterlace(*d.postProcessor, d.deinterlace);
        }
        // Byte 0 holds 1 + 6 + 1 bits and byte 1 holds 5 + 2 + 1, so bool-coded data begins at
        // byte 2, or at 4 after the 16-bit partition offset.
        size_t start = 2;
        if (h.twoPartitions()) {
            h.tokenPartitionOffset = static_cast<uint16_t>(ReadHeaderBits(reader, 16));
            start = 4;
        }
        // The start is capped at the frame's end, so a truncated frame yields an empty range
        // rather than a pointer past the data.
        StartBoolDecoder(bd, data + (start < frameSize ? start : frameSize),
                         BytesFrom(frameSize, start));
        ParseKeyFrameFields(d, h);
    } else {
        size_t start = 1;
        if (h.twoPartitions()) {
            h.tokenPartitionOffset = static_cast<uint16_t>(ReadHeaderBits(reader, 16));
            start = 3;
        }
        StartBoolDecoder(bd, data + (start < frameSize ? start : frameSize),
                         BytesFrom(frameSize, start));
        h.goldenRefresh = DecodeBool(bd, 128);
        if (h.advancedProfile()) {
            // A first bit of 0 stays 0; a 1 is replaced by 2 or 3 from a second bit, so 1 is never
            // left stored.
            h.loopFilterSelector = static_cast<uint8_t>(DecodeBool(bd, 128));
            if (h.loopFilterSelector == 1) {
                h.loopFilterSelector = static_cast<uint8_t>(2 + DecodeBool(bd, 128));
            }
        }
    }
    h.huffmanTokens = DecodeBool(bd, 128);
    if (d.dequant != nullptr) SetQuantizer(*d.dequant, h.quantizerIndex);
    return HeaderStatus::kOk;
}

}  // namespace kz9
