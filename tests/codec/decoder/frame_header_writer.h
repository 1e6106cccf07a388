#pragma once

// Writes frame headers field by field for the header, frame and decoder object tests. The
// first partition ends right after the header fields unless the caller adds more bools, so
// everything the decoder reads after them is zero.

#include <cstdint>
#include <vector>

#include "encoder/bool_encoder.h"

namespace kz9::test {

struct HeaderFields {
    int frameType = 0;
    int quantizerIndex = 40;
    int multiPartition = 0;
    int version = 6;
    int profile = 3;
    int interlaced = 0;
    int tokenPartitionOffset = 0;  // written when the frame has two partitions
    int codedRows = 2;
    int codedCols = 3;
    int displayRows = 2;
    int displayCols = 3;
    int scalingMode = 0;
    int filterBit = 0;  // Advanced key frames: 1 announces filterMode 2
    int filterModeBit = 0;
    int varianceField = 0;
    int maxVectorCode = 0;
    int goldenRefresh = 0;
    int loopFilterSelector = 0;  // 0, 2 or 3
    int huffmanTokens = 0;
};

[[nodiscard]] inline bool HasTwoPartitions(const HeaderFields& f) {
    return f.multiPartition != 0 || f.profile == 0;
}

// Raw header bytes, then the first partition; `padding` zero bytes follow.
[[nodiscard]] inline std::vector<uint8_t> WriteFrameHeader(const HeaderFields& f,
                                                           size_t padding = 64) {
    std::vector<uint8_t> frame;
    frame.push_back(
        static_cast<uint8_t>(f.frameType << 7 | f.quantizerIndex << 1 | f.multiPartition));
    if (f.frameType == 0) {
        frame.push_back(static_cast<uint8_t>(f.version << 3 | f.profile << 1 | f.interlaced));
    }
    if (HasTwoPartitions(f)) {
        frame.push_back(static_cast<uint8_t>(f.tokenPartitionOffset >> 8));
        frame.push_back(static_cast<uint8_t>(f.tokenPartitionOffset));
    }
    std::vector<uint8_t> partition(256);
    BoolEncoder e;
    StartBoolEncoder(e, partition);
    if (f.frameType == 0) {
        EncodeLiteral(e, static_cast<uint32_t>(f.codedRows), 8);
        EncodeLiteral(e, static_cast<uint32_t>(f.codedCols), 8);
        EncodeLiteral(e, static_cast<uint32_t>(f.displayRows), 8);
        EncodeLiteral(e, static_cast<uint32_t>(f.displayCols), 8);
        EncodeLiteral(e, static_cast<uint32_t>(f.scalingMode), 2);
        if (f.profile != 0) {
            EncodeBool(e, f.filterBit, 128);
            if (f.filterBit != 0) {
                EncodeLiteral(e, static_cast<uint32_t>(f.varianceField), 5);
                EncodeLiteral(e, static_cast<uint32_t>(f.maxVectorCode), 3);
            } else {
                EncodeBool(e, f.filterModeBit, 128);
            }
        }
    } else {
        EncodeBool(e, f.goldenRefresh, 128);
        if (f.profile != 0) {
            EncodeBool(e, f.loopFilterSelector != 0 ? 1 : 0, 128);
            if (f.loopFilterSelector != 0) EncodeBool(e, f.loopFilterSelector - 2, 128);
        }
    }
    EncodeBool(e, f.huffmanTokens, 128);
    StopBoolEncoder(e);
    frame.insert(frame.end(), partition.begin(), partition.begin() + e.position);
    frame.resize(frame.size() + padding, 0);
    return frame;
}

}  // namespace kz9::test
