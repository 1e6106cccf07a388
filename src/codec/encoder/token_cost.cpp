/*
 * Estimates how many bits a frame's tokens take and, from the same counts, builds the cost tables
 * with which single blocks are priced. EstimateFrameBits must have filled the tables before
 * EstimateBlockBits reads them. Two scales are in use: bitCost holds 1/256 bits, while the tables
 * and the block accumulator hold 1/64 bits.
 */
#include "encoder/token_cost.h"

#include <cstddef>

#include "encoder/value_tokens.h"

namespace kz9 {

namespace {

inline uint32_t CostOfZero(BitCostView bitCost, uint32_t p) noexcept {
    return static_cast<uint32_t>(bitCost[p]);
}

// One context's 12 counts: their bits, and each token's cost under the context's own
// probabilities.
uint32_t EstimateContext(const TokenCounts& counts, BitCostView bitCost,
                         std::array<uint32_t, kTokenCount>& cost) noexcept {
    uint32_t total = 0;
    for (uint32_t c : counts) total += c;
    if (total == 0) {
        // 256 is four bits in 1/64 units, a flat price for the tokens of a context that was not
        // used.
        cost.fill(256);
        return 0;
    }
    uint32_t bits = 0;
    for (size_t t = 0; t < kTokenCount; ++t) {
        // With 30 of 120 counts p is 63; if bitCost[63] were 512, these tokens would add 60 bits
        // plus their extra bits, and the token would cost 128, or two bits.
        uint32_t p = counts[t] * 255 / total;
        p = p < 1 ? 1 : (p > 254 ? 254 : p);
        const uint32_t c0 = CostOfZero(bitCost, p);
        bits += ((counts[t] * c0) >> 8) + counts[t] * kTokenExtraBits[t];
        const uint32_t c = c0 >> 2;
        cost[t] = c < 1 ? 1 : c;
    }
    return bits;
}

}  // namespace

uint32_t EstimateFrameBits(const TokenStatistics& statistics, BitCostView bitCost,
                           TokenCostTables& costs) noexcept {
    uint32_t bits = 0;
    for (size_t pt = 0; pt < kPlaneTypeCount; ++pt)
        bits += EstimateContext(statistics.dcCounts[pt], bitCost, costs.dcTokenCost[pt]);
    for (size_t ct = 0; ct < kPreviousClassCount; ++ct)
        for (size_t pt = 0; pt < kPlaneTypeCount; ++pt)
            for (size_t band = 0; band < kAcBandCount; ++band)
                bits += EstimateContext(statistics.acCounts[ct][pt][band], bitCost,
                                        costs.acTokenCost[ct][pt][band]);
    for (size_t set = 0; set < kRunSetCount; ++set) {
        const uint32_t total = statistics.zeroRunTotal[set];
        // An unused run set adds no bits, and its zeroRunCost entries keep their earlier values.
        if (total == 0) continue;
        for (size_t length = 0; length < kCoefficientCount; ++length) {
            const uint32_t count = statistics.zeroRunHistogram[set][length];
            uint32_t p = count * 255 / total;
            p = p < 1 ? 1 : (p > 255 ? 255 : p);
            const uint32_t c0 = CostOfZero(bitCost, p);
            bits += (count * c0) >> 8;
            costs.zeroRunCost[set][length] = c0 >> 2;
        }
    }
    return bits;
}

// Returns the scan index at which the EOB falls, or 63 if the last coefficient is not zero. The
// cost is added to accumulator, so blocks can be summed. Take zeros at scan indices 1 and 2, a
// value at 3 and zeros after it: this costs a zero token with zeroRunCost[0][2], the value's token
// under context 0 and an EOB, and 4 is returned.
int EstimateBlockBits(const TokenCostTables& costs, const ScanTable& scanOrder,
                      std::span<const int16_t, kCoefficientCount> block, int planeType,
                      uint32_t& accumulator) noexcept {
    const auto pt = static_cast<size_t>(planeType & 1);
    const int dcToken = TokenOfValue(block[0]).token;
    uint32_t sum = costs.dcTokenCost[pt][static_cast<size_t>(dcToken)] +
                   64u * kTokenExtraBits[static_cast<size_t>(dcToken)];
    size_t ctx = static_cast<size_t>(TokenClassOf(dcToken));
    const auto at = [&](int i) {
        return block[scanOrder[static_cast<size_t>(i)] & (kCoefficientCount - 1)];
    };
    int f = 1;
    while (f < kCoefficientCount) {
        int j = 0;
        while (f + j < kCoefficientCount && at(f + j) == 0) ++j;
        const size_t band = kAcBandOfScanIndex[static_cast<size_t>(f)];
        if (f + j == kCoefficientCount) {
            // Only zeros are left: the block ends here with an EOB.
            accumulator += sum + costs.acTokenCost[ctx][pt][band][kEobToken];
            return f;
        }
        if (j > 0) {
            // The zero token is priced in the band where the run starts; the value after it uses
            // the band of its own place.
            sum += costs.acTokenCost[ctx][pt][band][kZeroToken] +
                   costs.zeroRunCost[f < 6 ? 0 : 1][static_cast<size_t>(j)];
            ctx = 0;
            f += j;
        }
        const int token = TokenOfValue(at(f)).token;
        sum += costs.acTokenCost[ctx][pt][kAcBandOfScanIndex[static_cast<size_t>(f)]]
                                [static_cast<size_t>(token)] +
               64u * kTokenExtraBits[static_cast<size_t>(token)];
        ctx = static_cast<size_t>(TokenClassOf(token));
        ++f;
    }
    accumulator += sum;
    return kCoefficientCount - 1;
}

}  // namespace kz9
