/*
 * Keeps the coefficient token model in TokenState current: changes to probabilities and scan bands
 * are read from the bitstream, and the tables derived from them are recomputed. On a key frame
 * ResetTokenModel has to run first, because the updates may replace only some of the band entries
 * it installs. The reads follow one fixed order (DC, scan bands, zero runs, AC), since each
 * decision starts where the previous one ended in the bool decoder.
 */
#include "decoder/token_probabilities.h"

#include <algorithm>

#include "decoder/token_tables.h"

namespace kz9 {
namespace {

// A received probability: seven bits doubled, 0 standing for 1 (a probability of 0 would
// make the split degenerate).
uint8_t ReadProbability(BoolDecoder& d) {
    // The result is 1 or an even number from 2 to 254: a received 64 becomes 128.
    const uint32_t p = DecodeLiteral(d, 7) << 1;
    return static_cast<uint8_t>(p == 0 ? 1 : p);
}

}  // namespace

void ResetTokenModel(TokenState& tokens, bool interlaced) {
    tokens.scanBands = interlaced ? kInterlacedScanBands : kProgressiveScanBands;
    RebuildScanOrder(tokens);
}

void RebuildScanOrder(TokenState& tokens) {
    // Counting sort by band, stable in position order.
    std::array<uint8_t, kScanBandCount + 1> start{};
    // Counts go one slot above their band, so the running sum below turns start[band] into the
    // first scan index of that band. The mask keeps the index inside the table.
    for (int pos = 1; pos < kCoefficientCount; ++pos) {
        ++start[(tokens.scanBands[pos] & (kScanBandCount - 1)) + 1];
    }
    // Scan index 0 is reserved for the DC, so the AC positions are dealt out from index 1.
    start[0] = 1;
    for (int band = 1; band <= kScanBandCount; ++band) start[band] += start[band - 1];
    tokens.scanOrder[0] = 0;
    for (int pos = 1; pos < kCoefficientCount; ++pos) {
        tokens.scanOrder[start[tokens.scanBands[pos] & (kScanBandCount - 1)]++] =
            static_cast<uint8_t>(pos);
    }
    // With a band order that is not monotonic, a later scan index can hold a lower position. If
    // scanOrder begins 0, 2, 1, then maxPosition[2] is 2, not 1.
    uint8_t highest = 0;
    for (int i = 0; i < kCoefficientCount; ++i) {
        highest = std::max(highest, tokens.scanOrder[i]);
        tokens.maxPosition[i] = highest;
    }
}

void DeriveDcContextProbs(TokenState& tokens) {
    for (int pt = 0; pt < kPlaneTypeCount; ++pt) {
        for (int ctx = 0; ctx < kDcContextCount; ++ctx) {
            for (int node = 0; node < kDcContextNodeCount; ++node) {
                const DcContextCoefficient c = kDcContextCoefficients[node][ctx];
                // Adding 128 rounds the product. The clamp matters at the ends: dcProb 1 with
                // (221, -30) gives 1 - 30 = -29, stored as 1.
                const int p = ((tokens.dcProbs[pt][node] * c.a + 128) >> 8) + c.b;
                tokens.dcContextProbs[pt][ctx][node] = static_cast<uint8_t>(std::clamp(p, 1, 255));
            }
        }
    }
}

void ReadTokenProbabilityUpdates(TokenState& tokens, BoolDecoder& d, bool keyFrame) {
    // Shared by the DC and AC loops: a key frame's untransmitted probabilities repeat the
    // last value received for the same node.
    TokenProbs def;
    // A key frame node that has received nothing so far gets an even chance.
    def.fill(128);

    for (int pt = 0; pt < kPlaneTypeCount; ++pt) {
        for (int node = 0; node < kTokenNodeCount; ++node) {
            if (DecodeBool(d, kDcUpdateProbs[pt][node])) {
                const uint8_t p = ReadProbability(d);
                def[node] = p;
                tokens.dcProbs[pt][node] = p;
            } else if (keyFrame) {
                tokens.dcProbs[pt][node] = def[node];
            }
        }
    }

    // Has to precede the run updates below, which overwrite single entries of these defaults.
    if (keyFrame) tokens.runProbs = kDefaultRunProbs;

    if (DecodeBool(d, 128)) {
        for (int pos = 1; pos < kCoefficientCount; ++pos) {
            if (DecodeBool(d, kScanUpdateProbs[pos])) {
                tokens.scanBands[pos] = static_cast<uint8_t>(DecodeLiteral(d, 4));
            }
        }
        RebuildScanOrder(tokens);
    }

    for (int set = 0; set < kRunSetCount; ++set) {
        for (int node = 0; node < kRunNodeCount; ++node) {
            if (DecodeBool(d, kRunUpdateProbs[set][node])) {
                tokens.runProbs[set][node] = ReadProbability(d);
            }
        }
    }

    // The previous class is the outer loop here although acProbs has the plane type first: this is
    // the coded order, and swapping the loops would pair decisions with the wrong entries.
    for (int ct = 0; ct < kPreviousClassCount; ++ct) {
        for (int pt = 0; pt < kPlaneTypeCount; ++pt) {
            for (int band = 0; band < kAcBandCount; ++band) {
                TokenProbs& probs = tokens.acProbs[pt][ct][band];
                const TokenProbs& update = kAcUpdateProbs[ct][pt][band];
                for (int node = 0; node < kTokenNodeCount; ++node) {
                    if (DecodeBool(d, update[node])) {
                        const uint8_t p = ReadProbability(d);
                        def[node] = p;
                        probs[node] = p;
                    } else if (keyFrame) {
                        probs[node] = def[node];
                    }
                }
            }
        }
    }

    // Needs the final dcProbs of this frame.
    DeriveDcContextProbs(tokens);
}

}  // namespace kz9
