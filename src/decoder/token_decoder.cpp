/*
 * Turns the entropy-coded data of a macroblock into six coefficient blocks whose DC already
 * includes its prediction. DecodeMacroblockTokens drives the work: for each block it runs the
 * bool-coded or the Huffman decoder, then PredictDC replaces the coded DC difference by the full
 * DC. TokenState carries what passes from block to block: the above and left contexts, the last DC
 * per plane and reference kind, and the Huffman reader with its pending runs. A frame needs both
 * resets, because ResetFrameTokenContexts leaves the left contexts to ResetRowTokenContexts.
 */
#include "decoder/token_decoder.h"

#include <algorithm>
#include <bit>

#include "decoder/huffman_bit_reader.h"
#include "decoder/token_tables.h"

namespace kz9 {
namespace {

// Register copy of a BoolDecoder for the token loop. Its operations give exactly the results
// and states of DecodeBool and DecodeBoolHalf; the renormalisation shifts all bits at once,
// which loads the same byte at the same shift as the one-bit-at-a-time form.
struct FastBoolDecoder {
    uint32_t range;
    // The top byte is weighed against the split; new bytes enter in the low eight bits and move up
    // as bits are consumed.
    uint32_t value;
    // Left shifts remaining until the next byte is loaded, 1..8 between calls.
    int32_t count;
    // Keeps counting while zeros are supplied past the end, so it can exceed size.
    uint32_t position;
    const uint8_t* buffer;
    uint32_t size;

    explicit FastBoolDecoder(const BoolDecoder& d)
        : range(d.range),
          value(d.value),
          count(d.count),
          position(d.position),
          buffer(d.buffer),
          size(d.size) {}

    void StoreTo(BoolDecoder& d) const {
        d.range = range;
        d.value = value;
        d.count = count;
        d.position = position;
    }

    KZ9_FORCE_INLINE uint32_t NextByte() {
        const uint32_t b = position < size ? buffer[position] : 0u;
        ++position;
        return b;
    }

    KZ9_FORCE_INLINE int Bool(uint32_t p) {
        // For a range of at least 128 and p up to 255 the split lies in 1..range-1, so neither
        // outcome leaves an empty range. With range 255 and p 128 it is 1 + (254 * 128 >> 8) =
        // 128: a 0 leaves 128, a 1 leaves 127, which is then doubled to 254.
        const uint32_t split = 1 + (((range - 1) * p) >> 8);
        const uint32_t bigsplit = split << 24;
        int bit;
        if (value >= bigsplit) {
            bit = 1;
            value -= bigsplit;
            range -= split;
        } else {
            bit = 0;
            range = split;
        }
        if (range < 128) {
            // range is 1..127 here: 1..7 shifts, at most one byte load (count is 1..8).
            const int shift = std::countl_zero(range) - 24;
            range <<= shift;
            if (shift < count) {
                value <<= shift;
                count -= shift;
            } else {
                // The shift is divided around the load so that the byte lands in emptied low bits.
                // With count 3 and shift 5, value moves by 3, takes the byte, moves by 2 more, and
                // count becomes 6.
                value = ((value << count) | NextByte()) << (shift - count);
                count = 8 - (shift - count);
            }
        }
        return bit;
    }

    KZ9_FORCE_INLINE int BoolHalf() {
        // Same split as Bool gives for p = 128. Both parts are 64..128, so exactly one doubling is
        // enough. A 0 from range 255 yields 128 << 1 = 256, so range may stand one above a byte;
        // Bool copes, as its split then stays at 255 or less.
        const uint32_t split = (range + 1) >> 1;
        const uint32_t bigsplit = split << 24;
        int bit;
        if (value >= bigsplit) {
            bit = 1;
            range = (range - split) << 1;
            value = (value - bigsplit) << 1;
        } else {
            bit = 0;
            range = split << 1;
            value <<= 1;
        }
        if (--count == 0) {
            value |= NextByte();
            count = 8;
        }
        return bit;
    }
};

// Value tree from node 2 on; n5_10 points at the probabilities of nodes 0..10 of which
// entries 5..10 are used. Sets the previous class ct.
KZ9_FORCE_INLINE int DecodeValue(FastBoolDecoder& d, uint32_t n2, uint32_t n3, uint32_t n4,
                                 const uint8_t* n5_10, int& ct) {
    int v;
    // ct becomes 1 for a magnitude of one and 2 for anything larger, and selects the probabilities
    // of the next coefficient.
    if (!d.Bool(n2)) {
        v = 1;
        ct = 1;
    } else {
        ct = 2;
        if (!d.Bool(n3)) {
            v = !d.Bool(n4) ? 2 : 3 + d.Bool(n5_10[5]);
        } else {
            int cat;
            if (!d.Bool(n5_10[6])) {
                cat = d.Bool(n5_10[7]);
            } else if (!d.Bool(n5_10[8])) {
                cat = 2 + d.Bool(n5_10[9]);
            } else {
                cat = 4 + d.Bool(n5_10[10]);
            }
            const int bits = kCategoryExtraBits[cat];
            const uint8_t* probs = kCategoryExtraProbs[cat].data();
            int extra = 0;
            // Extra bits come most significant first, each with its own probability: 1, 0, 1 adds
            // 5 to the base.
            for (int k = 0; k < bits; ++k) extra = (extra << 1) | d.Bool(probs[k]);
            v = kCategoryBase[cat] + extra;
        }
    }
    return d.BoolHalf() ? -v : v;
}

KZ9_FORCE_INLINE int DecodeRun(FastBoolDecoder& d, const uint8_t* r) {
    if (!d.Bool(r[0])) {
        return !d.Bool(r[1]) ? 1 + d.Bool(r[2]) : 3 + d.Bool(r[3]);
    }
    if (!d.Bool(r[4])) {
        return !d.Bool(r[5]) ? 5 + d.Bool(r[6]) : 7 + d.Bool(r[7]);
    }
    int run = 9;
    // Long runs add six bits, least significant first, for 9..72: with only bits 0 and 2 set the
    // run is 9 + 1 + 4 = 14.
    for (int k = 0; k < 6; ++k) run += d.Bool(r[8 + k]) << k;
    return run;
}

// Huffman symbol: one 6-bit lookup, then bit by bit while the node is internal. The walk is
// bounded by the deepest possible tree, so a tree that was never built ends on `fallback`
// instead of looping.
KZ9_FORCE_INLINE int ReadSymbol(HuffmanBitReader& r, const HuffmanTree& tree, int fallback) {
    const HuffmanLookupEntry e = tree.lookup[PeekHuffmanBits6(r)];
    SkipHuffmanBits(r, e.bits);
    HuffmanNode node = e.node;
    for (int depth = 0; !IsHuffmanLeaf(node) && depth < kHuffmanMaxSymbols; ++depth) {
        // A binary tree with kHuffmanMaxSymbols leaves has one internal node fewer, so the modulo
        // confines the index to that many nodes.
        node =
            tree.children[static_cast<uint8_t>(node) % (kHuffmanMaxSymbols - 1)][ReadHuffmanBit(r)];
    }
    return IsHuffmanLeaf(node) ? HuffmanLeafSymbol(node) : fallback;
}

// Run-length code of DC-zero and end-of-block runs: 1..74.
int ReadRunLength(HuffmanBitReader& r) {
    switch (ReadHuffmanBits(r, 2)) {
        case 0:
            return 1;
        case 1:
            return 2;
        case 2:
            return 3 + static_cast<int>(ReadHuffmanBits(r, 2));
        default:
            // One more selector bit: 0 gives 7..10, 1 gives 11..74. Callers store the result less
            // one, since the current block uses up the first of the run.
            if (ReadHuffmanBit(r) == 0) return 7 + static_cast<int>(ReadHuffmanBits(r, 2));
            return 11 + static_cast<int>(ReadHuffmanBits(r, 6));
    }
}

// Signed value of value token t (ONE..CAT6).
KZ9_FORCE_INLINE int ReadHuffmanValue(HuffmanBitReader& r, int t) {
    // Tokens below kCat1Token are their own magnitude. Zero and end-of-block tokens must be
    // handled before the call.
    int v = t;
    if (t >= kCat1Token) {
        const int cat = t - kCat1Token;
        v = kCategoryBase[cat] +
            static_cast<int>(ReadHuffmanBits(r, static_cast<uint32_t>(kCategoryExtraBits[cat])));
    }
    return ReadHuffmanBit(r) ? -v : v;
}

void ResetContext(TokenContext& c) {
    c = TokenContext{};
}

}  // namespace

void ResetFrameTokenContexts(TokenState& tokens) {
    tokens.aboveY.fill(TokenContext{});
    tokens.aboveU.fill(TokenContext{});
    tokens.aboveV.fill(TokenContext{});
    tokens.lastDc[static_cast<int>(TokenPlane::kY)] = {0, 0, 0};
    // PredictDC falls back on these values when no neighbour shares the reference kind; for kind 0
    // chroma starts from 128, luma from 0.
    tokens.lastDc[static_cast<int>(TokenPlane::kU)] = {128, 0, 0};
    tokens.lastDc[static_cast<int>(TokenPlane::kV)] = {128, 0, 0};
    tokens.dcZeroRun = {0, 0};
    tokens.endOfBlockRun = {0, 0};
}

// Touches the left side only: lastDc and the pending Huffman runs carry over from row to row.
void ResetRowTokenContexts(TokenState& tokens) {
    for (TokenContext& c : tokens.left) ResetContext(c);
}

// Reads the DC, then AC values in scan order. Skipped positions are not written, so the AC entries
// must be zero on entry. The result is the maxPosition entry of the scan index where the block
// ended, or the last entry if no end token came.
int DecodeBlockTokens(TokenState& tokens, BoolDecoder& decoder,
                      std::span<int16_t, kCoefficientCount> block, int planeType,
                      TokenContext& above, TokenContext& left) {
    FastBoolDecoder d(decoder);
    const int pt = planeType & 1;
    // Counts the neighbours with a nonzero DC, 0..2; AC values do not affect nonZero.
    const int ctx = (above.nonZero != 0) + (left.nonZero != 0);
    const auto& dcCtx = tokens.dcContextProbs[pt][ctx];
    const uint8_t* dcProbs = tokens.dcProbs[pt].data();
    const auto& acProbs = tokens.acProbs[pt];
    const uint8_t* scanOrder = tokens.scanOrder.data();

    int ct = 0;
    if (!d.Bool(dcCtx[0])) {
        block[0] = 0;
        above.nonZero = left.nonZero = 0;
    } else {
        above.nonZero = left.nonZero = 1;
        block[0] = static_cast<int16_t>(DecodeValue(d, dcCtx[2], dcCtx[3], dcCtx[4], dcProbs, ct));
    }

    int result = tokens.maxPosition[kCoefficientCount - 1];
    int i = 1;
    while (i < kCoefficientCount) {
        const uint8_t* q = acProbs[ct][kAcBandOfScanIndex[i]].data();
        // After a zero run (ct 0) a nonzero value must follow, so the zero and end tests are not
        // coded, and reading them would lose step with the data. At i == 1 a ct of 0 only means
        // that the DC was zero, so the tests are still needed.
        if (i == 1 || ct != 0) {
            if (!d.Bool(q[0])) {
                if (!d.Bool(q[1])) {
                    result = tokens.maxPosition[i];
                    break;
                }
                ct = 0;
                // With i = 4 and a run of 3, positions 4..6 stay untouched and i becomes 7. A run
                // past the last coefficient simply ends the loop.
                i += DecodeRun(d, tokens.runProbs[i >= 6 ? 1 : 0].data());
                continue;
            }
        }
        block[scanOrder[i]] = static_cast<int16_t>(DecodeValue(d, q[2], q[3], q[4], q, ct));
        ++i;
    }
    d.StoreTo(decoder);
    return result;
}

// Huffman counterpart of DecodeBlockTokens, with the same need for zeroed AC entries, but it
// neither uses nor updates nonZero. It works on a copy of the reader, so every return has to store
// the copy back or the same bits would be read again.
int DecodeBlockTokensHuffman(TokenState& tokens, std::span<int16_t, kCoefficientCount> block,
                             int planeType) {
    HuffmanBitReader r = tokens.huffmanReader;
    const int pt = planeType & 1;
    const auto& trees = tokens.huffman;
    const uint8_t* scanOrder = tokens.scanOrder.data();
    int result;

    int ct = 0;
    block[0] = 0;
    if (tokens.dcZeroRun[pt] > 0) {
        --tokens.dcZeroRun[pt];
    } else {
        const int s = ReadSymbol(r, trees.dcTrees[pt], kEobToken);
        if (s == kEobToken) {
            result = tokens.maxPosition[0];
            tokens.huffmanReader = r;
            return result;
        }
        if (s == kZeroToken) {
            // A run length of 5 stores 4: this block and the next four of the same plane type have
            // a zero DC and read no DC token.
            tokens.dcZeroRun[pt] = static_cast<uint32_t>(ReadRunLength(r) - 1);
        } else {
            block[0] = static_cast<int16_t>(ReadHuffmanValue(r, s));
            ct = s == kOneToken ? 1 : 2;
        }
    }

    // Checked after the DC, because a block inside the run can still carry a nonzero DC.
    if (tokens.endOfBlockRun[pt] > 0) {
        --tokens.endOfBlockRun[pt];
        tokens.huffmanReader = r;
        return tokens.maxPosition[1];
    }

    result = tokens.maxPosition[kCoefficientCount - 1];
    int i = 1;
    while (i < kCoefficientCount) {
        // Six bands per plane type, two plane types per ct: band 3 with pt 1 and ct 2 picks tree 3
        // + 6 + 24 = 33. Unlike the bool-coded loop, a full token is read even after a zero run.
        const int s =
            ReadSymbol(r, trees.acTrees[kHuffmanBandOfScanIndex[i] + 6 * pt + 12 * ct], kEobToken);
        if (s == kEobToken) {
            // Only an end token directly after the DC is followed by a run length; later ones end
            // just this block.
            if (i == 1) tokens.endOfBlockRun[pt] = static_cast<uint32_t>(ReadRunLength(r) - 1);
            result = tokens.maxPosition[i];
            break;
        }
        if (s == kZeroToken) {
            const int run = std::min(ReadSymbol(r, trees.runTrees[i >= 6 ? 1 : 0], kLongRunSymbol),
                                     kLongRunSymbol);
            i += run < kLongRunSymbol ? run + 1 : 9 + static_cast<int>(ReadHuffmanBits(r, 6));
            ct = 0;
            continue;
        }
        block[scanOrder[i]] = static_cast<int16_t>(ReadHuffmanValue(r, s));
        ct = s == kOneToken ? 1 : 2;
        ++i;
    }
    tokens.huffmanReader = r;
    return result;
}

void PredictDC(std::span<int16_t, kCoefficientCount> block,
               std::span<int16_t, kReferenceKindCount> lastDc, TokenContext& above,
               TokenContext& left, int referenceKind) {
    const int kind = std::clamp(referenceKind, 0, kReferenceKindCount - 1);
    int n = 0;
    int s = 0;
    if (left.referenceKind == kind) {
        s = left.dc;
        n = 1;
    }
    if (above.referenceKind == kind) {
        s += above.dc;
        ++n;
    }
    // Two matching neighbours are averaged, rounding toward zero: 5 and -8 sum to -3 and predict
    // -1. One match is used as it is, and none falls back on the last DC of that kind in the
    // plane.
    const int pred = n == 0 ? lastDc[kind] : n == 1 ? s : s / 2;
    // Conversion to int16_t wraps modulo 2^16 (well defined since C++20).
    const auto dc = static_cast<int16_t>(block[0] + pred);
    block[0] = dc;
    lastDc[kind] = dc;
    above.referenceKind = left.referenceKind = static_cast<uint16_t>(kind);
    above.dc = left.dc = dc;
}

void DecodeMacroblockTokens(TokenState& tokens, const TokenSource& source,
                            std::span<int16_t, 6 * kCoefficientCount> coefficients, int mbColumn,
                            int referenceKind, std::array<uint8_t, 6>& maxPositions) {
    // The context arrays cover the widest picture a header can announce; a column beyond it
    // can only come from a caller fault and is kept inside the arrays.
    const int column = std::clamp(mbColumn, 0, kMaxLumaBlockColumns / 2 - 1);
    struct BlockPlace {
        TokenContext* above;
        TokenContext* left;
        int plane;
    };
    // Blocks share entries on purpose: block 1 finds block 0 as its left neighbour, and block 2
    // finds block 0 above it. This works only if the blocks are decoded in this order.
    const std::array<BlockPlace, 6> places = {{
        {&tokens.aboveY[2 * column], &tokens.left[kLeftLumaUpper], 0},
        {&tokens.aboveY[2 * column + 1], &tokens.left[kLeftLumaUpper], 0},
        {&tokens.aboveY[2 * column], &tokens.left[kLeftLumaLower], 0},
        {&tokens.aboveY[2 * column + 1], &tokens.left[kLeftLumaLower], 0},
        {&tokens.aboveU[column], &tokens.left[kLeftU], 1},
        {&tokens.aboveV[column], &tokens.left[kLeftV], 2},
    }};
    for (int b = 0; b < 6; ++b) {
        const BlockPlace& place = places[b];
        const std::span<int16_t, kCoefficientCount> block =
            coefficients.subspan(static_cast<size_t>(b) * kCoefficientCount)
                .first<kCoefficientCount>();
        const int planeType = place.plane == 0 ? 0 : 1;
        int maxPos;
        if (source.huffman) {
            maxPos = DecodeBlockTokensHuffman(tokens, block, planeType);
        } else {
            maxPos = DecodeBlockTokens(tokens, *source.boolDecoder, block, planeType, *place.above,
                                       *place.left);
        }
        // Must follow the token decoding, which leaves the bare difference in block[0]. U and V
        // share a plane type but keep separate lastDc histories.
        PredictDC(block, tokens.lastDc[place.plane], *place.above, *place.left, referenceKind);
        maxPositions[b] = static_cast<uint8_t>(maxPos);
    }
}

}  // namespace kz9
