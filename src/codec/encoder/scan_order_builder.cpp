/*
 * Ranks coefficient positions 1..63 by their share of non-zero values and gives each the band of
 * its place in that ranking.
 */
#include "encoder/scan_order_builder.h"

#include <algorithm>

namespace kz9 {

namespace {

// The last place (1..63) of each band.
constexpr std::array<uint8_t, kScanBandCount> kBandLastPlace = {1,  4,  10, 12, 15, 19, 21, 26,
                                                                28, 34, 36, 42, 48, 53, 57, 63};

}  // namespace

void BuildAdaptiveScanOrder(const PositionCounts& counts, ScanTable& bands) {
    std::array<uint32_t, kCoefficientCount> ratio{};
    std::array<uint8_t, kCoefficientCount - 1> order{};
    for (int p = 1; p < kCoefficientCount; ++p) {
        // Held in 64 bits so that nonZero * 255 cannot overflow; 30 non-zero out of 100 gives 76.
        // A position without counts gets 0 and sorts among the last.
        const uint64_t zero = counts[static_cast<size_t>(p)][0];
        const uint64_t nonZero = counts[static_cast<size_t>(p)][1];
        ratio[static_cast<size_t>(p)] =
            zero + nonZero == 0 ? 0 : static_cast<uint32_t>(nonZero * 255 / (zero + nonZero));
        order[static_cast<size_t>(p - 1)] = static_cast<uint8_t>(p);
    }
    // Highest ratio first; equal ratios keep the lower position first.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint8_t a, uint8_t b) { return ratio[a] > ratio[b]; });
    // The last table entry is 63, so band stays in range. The top position gets band 0, places
    // 2..4 band 1 and places 5..10 band 2.
    size_t band = 0;
    for (size_t place = 1; place < kCoefficientCount; ++place) {
        while (place > kBandLastPlace[band]) ++band;
        bands[order[place - 1]] = static_cast<uint8_t>(band);
    }
}

}  // namespace kz9
