#pragma once

#include <array>
#include <cstdint>

#include "decoder/huffman_bit_reader.h"
#include "decoder/huffman_tree.h"

namespace kz9 {

inline constexpr int kCoefficientCount = 64;  // per 8 x 8 block, zigzag order
inline constexpr int kPlaneTypeCount = 2;     // 0 luma, 1 chroma
inline constexpr int kTokenNodeCount = 11;
inline constexpr int kDcContextCount = 3;
inline constexpr int kDcContextNodeCount = 5;
inline constexpr int kPreviousClassCount = 3;  // after ZERO, after ONE, after anything larger
inline constexpr int kAcBandCount = 6;
inline constexpr int kRunSetCount = 2;  // runs starting at scan index 1..5, and from 6 on
inline constexpr int kRunNodeCount = 14;
inline constexpr int kScanBandCount = 16;

// The largest picture a key frame can announce is 255 macroblocks wide: 510 luma block
// columns. The context arrays are sized for it so that no frame size can index past them.
inline constexpr int kMaxLumaBlockColumns = 2 * 255;
inline constexpr int kAboveContextSlack = 10;

// Reference kind of a context record: ReferenceKindOf (decoder/coding_mode.h) of the block's
// macroblock, or kNoReference when no block was decoded there yet in the frame or row.
inline constexpr uint16_t kNoReference = 4;
inline constexpr int kReferenceKindCount = 3;
inline constexpr int kTokenPlaneCount = 3;

// One above or left context record.
struct TokenContext {
    uint8_t nonZero = 0;  // the block's DC token was not ZERO
    uint16_t referenceKind = kNoReference;
    int16_t dc = 0;  // the block's DC after prediction
};

enum class TokenPlane : uint8_t { kY = 0, kU = 1, kV = 2 };

enum LeftContextSlot : uint8_t {
    kLeftLumaUpper = 0,
    kLeftLumaLower = 1,
    kLeftU = 2,
    kLeftV = 3,
};

// A fixed sequence of decisions that all come out 0, folded into one comparison: from a given
// range (128..256) they all give 0 exactly when the coded bits at the top of the window, read
// as a 32-bit number, are below `threshold`; they then leave range `range` and consume `shift`
// bits. Entries are built from the probabilities packed into the row's key (0: never built),
// and rebuilt whenever those change.
struct ZeroPathEntry {
    uint32_t threshold = 0;
    uint8_t range = 0;
    uint8_t shift = 0;
};
inline constexpr int kZeroPathRanges = 129;  // 128..256
struct ZeroPathRow {
    uint32_t key = 0;
    std::array<ZeroPathEntry, kZeroPathRanges> entries{};
};

using TokenProbs = std::array<uint8_t, kTokenNodeCount>;
using RunProbs = std::array<uint8_t, kRunNodeCount>;
using ScanTable = std::array<uint8_t, kCoefficientCount>;

// Everything of the coefficient token syntax that lives in the DecoderInstance (embedded as
// DecoderInstance::tokens). The encoder keeps the same record for its own reconstruction.
struct TokenState {
    // Probability model: persists from frame to frame, re-established by every key frame.
    std::array<TokenProbs, kPlaneTypeCount> dcProbs{};  // [plane type]
    std::array<std::array<std::array<uint8_t, kDcContextNodeCount>, kDcContextCount>,
               kPlaneTypeCount>
        dcContextProbs{};  // [plane type][context], derived from dcProbs
    std::array<std::array<std::array<TokenProbs, kAcBandCount>, kPreviousClassCount>,
               kPlaneTypeCount>
        acProbs{};                                  // [plane type][previous class][band]
    std::array<RunProbs, kRunSetCount> runProbs{};  // [run set]

    // Scan: band of each zigzag position (entries 1..63 used) and the order derived from it.
    ScanTable scanBands{};
    ScanTable scanOrder{};    // zigzag position of each scan index
    ScanTable maxPosition{};  // largest of scanOrder[0..i]

    // Huffman mode: trees rebuilt for every Huffman frame, the partition reader, and the
    // per-plane-type run counters (blocks still to take a zero DC / an immediate end of block).
    HuffmanTables huffman{};
    HuffmanBitReader huffmanReader{};
    std::array<uint32_t, kPlaneTypeCount> dcZeroRun{};
    std::array<uint32_t, kPlaneTypeCount> endOfBlockRun{};

    // Bool mode, derived from the probabilities on demand: a block that is empty (zero DC, then
    // EOB) per [plane type][DC context], and an EOB right after a non-zero DC per
    // [plane type][previous class - 1].
    std::array<std::array<ZeroPathRow, kDcContextCount>, kPlaneTypeCount> emptyBlock{};
    std::array<std::array<ZeroPathRow, kPreviousClassCount - 1>, kPlaneTypeCount> eobAfterDc{};

    // Contexts of one frame: above records per luma block column and per chroma block column,
    // left records of the current macroblock row, and the last DC per plane and reference kind.
    std::array<TokenContext, kMaxLumaBlockColumns + kAboveContextSlack> aboveY{};
    std::array<TokenContext, kMaxLumaBlockColumns / 2 + kAboveContextSlack> aboveU{};
    std::array<TokenContext, kMaxLumaBlockColumns / 2 + kAboveContextSlack> aboveV{};
    std::array<TokenContext, 4> left{};              // [LeftContextSlot]
    std::array<std::array<int16_t, 3>, 3> lastDc{};  // [TokenPlane][ReferenceKind 0..2]
};

}  // namespace kz9
