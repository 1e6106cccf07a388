#pragma once

// Token-tree decision counts of a stream's blocks, from which its key frame can send the
// probabilities an encoder would send: streams made with them exercise the decoder's branches
// the way real streams do, and their bit rates are realistic. Shared by the benchmarks.

#include <array>
#include <cstdint>

#include "support/stream_writer.h"

namespace kz9test {

struct NodeCounts {
    std::array<std::array<uint32_t, 2>, 11> node{};
};

// Counts in the default (zigzag) scan order.
struct TokenStatistics {
    std::array<NodeCounts, 2> dc{};                                // [plane type]
    std::array<std::array<std::array<NodeCounts, 6>, 3>, 2> ac{};  // [pt][ct][band]

    void Count(const Block& block, int planeType);
    // The fitted probabilities into the key frame's updates.
    void Apply(ProbabilityUpdates& updates) const;
};

}  // namespace kz9test
