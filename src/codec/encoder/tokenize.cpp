#include "encoder/tokenize.h"

#include <bit>
#include <cassert>
#include <cstddef>

#include "encoder/value_tokens.h"

namespace kz9 {

namespace {

// Index of the new record, or the list's count (no record) when it is full.
inline uint32_t Emit(TokenList& list, int token, int extra) noexcept {
    const uint32_t index = list.count;
    if (index >= list.storage.size()) {
        list.overflow = 1;
        return index;
    }
    list.storage[index] = TokenRecord{token, extra, 0, 0};
    list.count = index + 1;
    return index;
}

inline void CloseRun(TokenList& list, OpenTokenRun& run) noexcept {
    if (run.count == 0) return;
    if (run.first < list.count) list.storage[run.first].extra = static_cast<int32_t>(run.count);
    run.count = 0;
}

// Adds the record at `index` to the plane type's run; returns whether it opened the run (and
// so is the one record of the run that a Huffman partition codes).
inline bool JoinRun(TokenList& list, OpenTokenRun& run, uint32_t index) noexcept {
    const bool opened = run.count == 0;
    if (opened) run.first = index;
    if (++run.count >= kLongestTokenRun) CloseRun(list, run);
    return opened;
}

// The scan's inverse, rebuilt only when the scan changes (between passes at most).
inline const ScanInverse& InverseOf(ScanInverse& inverse, const ScanTable& order) noexcept {
    if (inverse.valid && inverse.order == order) return inverse;
    inverse.order = order;
    inverse.valid = true;
    uint64_t seen = 0;
    for (size_t i = 0; i < kCoefficientCount; ++i) {
        const size_t position = order[i] & (kCoefficientCount - 1);
        seen |= uint64_t{1} << position;
        inverse.indexOf[position] = static_cast<uint8_t>(i);
    }
    inverse.permutation = seen == ~uint64_t{0};
    return inverse;
}

}  // namespace

void BeginTokenPass(TokenPass& pass) noexcept {
    pass.list.count = 0;
    pass.list.overflow = 0;
    pass.dcZeroRuns = {};
    pass.endOfBlockRuns = {};
    pass.statistics = TokenStatistics{};
    pass.codedBlocks = 0;
    pass.tokenizedBlocks = 0;
}

int TokenizeBlock(TokenPass& pass, const TokenState& model,
                  std::span<const int16_t, kCoefficientCount> block, int planeType,
                  TokenContext& above, TokenContext& left) noexcept {
    return TokenizeBlock(pass, model, block, NonZeroPositions(block), planeType, above, left);
}

int TokenizeBlock(TokenPass& pass, const TokenState& model,
                  std::span<const int16_t, kCoefficientCount> block, uint64_t nonZeroPositions,
                  int planeType, TokenContext& above, TokenContext& left) noexcept {
    assert(nonZeroPositions == NonZeroPositions(block));
    const auto pt = static_cast<size_t>(planeType & 1);
    TokenStatistics& stats = pass.statistics;
    TokenList& list = pass.list;
    const ScanTable& order = model.scanOrder;

    // Per block only the non-zero counts, one per position whatever the scan; the zero counts
    // follow from the block count when the pass closes.
    ++pass.tokenizedBlocks;
    const uint64_t positions = nonZeroPositions;
    for (uint64_t m = positions; m != 0; m &= m - 1)
        ++stats.positionStatistics[static_cast<size_t>(std::countr_zero(m))][1];

    // Bit i: the coefficient at scan index i is non-zero.
    const ScanInverse& inverse = InverseOf(pass.scanInverse, order);
    uint64_t nonZeroMask = 0;
    if (inverse.permutation) {
        for (uint64_t m = positions; m != 0; m &= m - 1)
            nonZeroMask |= uint64_t{1} << inverse.indexOf[static_cast<size_t>(std::countr_zero(m))];
    } else {
        for (size_t i = 0; i < kCoefficientCount; ++i)
            nonZeroMask |= ((positions >> (order[i] & (kCoefficientCount - 1))) & 1) << i;
    }
    const int last = nonZeroMask == 0 ? 0 : 63 - std::countl_zero(nonZeroMask);

    // DC (scan index 0 is always the DC).
    const ValueToken dc = TokenOfValue(block[0]);
    uint32_t record;
    if (dc.token != kZeroToken) {
        CloseRun(list, pass.dcZeroRuns[pt]);
        record = Emit(list, dc.token, dc.extra);
        ++stats.dcCountsHuffman[pt][dc.token];
    } else {
        record = Emit(list, kZeroToken, 0);
        if (JoinRun(list, pass.dcZeroRuns[pt], record)) ++stats.dcCountsHuffman[pt][kZeroToken];
    }
    ++stats.dcCounts[pt][dc.token];
    if (record < list.count) {
        list.storage[record].aboveFlag = above.nonZero;
        list.storage[record].leftFlag = left.nonZero;
    }
    above.nonZero = left.nonZero = dc.token != kZeroToken ? 1 : 0;
    size_t ctx = static_cast<size_t>(TokenClassOf(dc.token));

    // AC: a ZERO with its run before every non-zero value that follows zeros.
    int f = 1;
    if (last >= 1) CloseRun(list, pass.endOfBlockRuns[pt]);
    while (f <= last) {
        // f <= last, so a set bit lies at or after f.
        const int j = std::countr_zero(nonZeroMask >> f);
        if (j > 0) {
            const size_t band = kAcBandOfScanIndex[static_cast<size_t>(f)];
            Emit(list, kZeroToken, j - 1);
            ++stats.acCounts[ctx][pt][band][kZeroToken];
            ++stats.acCountsHuffman[ctx][pt][band][kZeroToken];
            const size_t set = f < 6 ? 0 : 1;
            ++stats.zeroRunHistogram[set][static_cast<size_t>(j)];
            ++stats.zeroRunTotal[set];
            ctx = 0;
            f += j;
        }
        const ValueToken v =
            TokenOfValue(block[order[static_cast<size_t>(f)] & (kCoefficientCount - 1)]);
        const size_t band = kAcBandOfScanIndex[static_cast<size_t>(f)];
        Emit(list, v.token, v.extra);
        ++stats.acCounts[ctx][pt][band][v.token];
        ++stats.acCountsHuffman[ctx][pt][band][v.token];
        ctx = static_cast<size_t>(TokenClassOf(v.token));
        ++f;
    }

    // A block that reaches the last scan index ends without an EOB.
    if (last == kCoefficientCount - 1) return model.maxPosition[kCoefficientCount - 1];
    const size_t band = kAcBandOfScanIndex[static_cast<size_t>(f)];
    const uint32_t eob = Emit(list, kEobToken, 0);
    ++stats.acCounts[ctx][pt][band][kEobToken];
    if (f == 1) {
        if (JoinRun(list, pass.endOfBlockRuns[pt], eob))
            ++stats.acCountsHuffman[ctx][pt][band][kEobToken];
    } else {
        ++stats.acCountsHuffman[ctx][pt][band][kEobToken];
    }
    return model.maxPosition[static_cast<size_t>(f)];
}

void CloseTokenRuns(TokenPass& pass) noexcept {
    for (size_t pt = 0; pt < kPlaneTypeCount; ++pt) {
        CloseRun(pass.list, pass.dcZeroRuns[pt]);
        CloseRun(pass.list, pass.endOfBlockRuns[pt]);
    }
    for (auto& counts : pass.statistics.positionStatistics)
        counts[0] = pass.tokenizedBlocks - counts[1];
}

}  // namespace kz9
