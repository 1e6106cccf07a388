#include "support/token_statistics.h"

#include <algorithm>
#include <cstdlib>

namespace kz9test {
namespace {

// AC band of a scan index for bool-coded tokens.
int BandOf(int i) {
    return i == 1 ? 0 : i <= 4 ? 1 : i <= 10 ? 2 : i <= 21 ? 3 : i <= 36 ? 4 : 5;
}

// The value tree from node 2; returns the context the value leaves for the next token.
int CountValue(NodeCounts& n, int value) {
    const int a = std::abs(value);
    ++n.node[2][a > 1];
    if (a == 1) return 1;
    ++n.node[3][a > 4];
    if (a <= 4) {
        ++n.node[4][a > 2];
        if (a > 2) ++n.node[5][a > 3];
    } else {
        const int cat = a <= 6 ? 1 : a <= 10 ? 2 : a <= 18 ? 3 : a <= 34 ? 4 : a <= 66 ? 5 : 6;
        ++n.node[6][cat > 2];
        if (cat <= 2) {
            ++n.node[7][cat == 2];
        } else {
            ++n.node[8][cat > 4];
            ++n.node[cat <= 4 ? 9 : 10][cat == 4 || cat == 6];
        }
    }
    return 2;
}

// The chance of a 0 as the syntax carries it: even, or 1.
uint8_t Probability(const std::array<uint32_t, 2>& c) {
    const uint32_t total = c[0] + c[1];
    if (total == 0) return 128;
    const uint32_t p = std::clamp<uint32_t>((256 * c[0] + total / 2) / total, 1, 254) & ~1u;
    return static_cast<uint8_t>(p == 0 ? 1 : p);
}

}  // namespace

void TokenStatistics::Count(const Block& block, int pt) {
    int ct = 0;
    ++dc[pt].node[0][block[0] != 0];
    if (block[0] != 0) ct = CountValue(dc[pt], block[0]);
    int last = 0;
    for (int i = 1; i < 64; ++i)
        if (block[i] != 0) last = i;
    for (int i = 1; i < 64;) {
        NodeCounts& q = ac[pt][ct][BandOf(i)];
        if (i > last) {  // end of block
            ++q.node[0][0];
            ++q.node[1][0];
            break;
        }
        if (block[i] == 0) {  // a zero run, always ended by a value here
            ++q.node[0][0];
            ++q.node[1][1];
            while (block[i] == 0) ++i;
            ct = 0;
            continue;
        }
        if (i == 1 || ct != 0) ++q.node[0][1];
        ct = CountValue(q, block[i]);
        ++i;
    }
}

void TokenStatistics::Apply(ProbabilityUpdates& u) const {
    std::array<std::array<uint8_t, 11>, 2> dcProbs{};
    std::array<std::array<std::array<std::array<uint8_t, 11>, 6>, 3>, 2> acProbs{};
    for (int pt = 0; pt < 2; ++pt) {
        for (int n = 0; n < 11; ++n) dcProbs[pt][n] = Probability(dc[pt].node[n]);
        for (int ct = 0; ct < 3; ++ct)
            for (int band = 0; band < 6; ++band)
                for (int n = 0; n < 11; ++n)
                    acProbs[pt][ct][band][n] = Probability(ac[pt][ct][band].node[n]);
    }
    u.dcProbs = dcProbs;
    u.acProbs = acProbs;
}

}  // namespace kz9test
