/*
 * Turns TokenRecords into coded bits, one macroblock per call. WriteMacroblockTokens walks the six
 * blocks twice with the same templates: a dry pass that checks the records, then a writing pass
 * that moves the caller's position and run counters. Each block goes to BoolBlock or HuffmanBlock,
 * which step through the scan indices and pick probabilities or trees from the plane type, the
 * index and the class of the previous token. Huffman runs span blocks and macroblocks, so one
 * TokenPartition must serve the whole frame, in coding order.
 */
#include "encoder/token_writer.h"

#include <algorithm>

#include "decoder/token_tables.h"

namespace kz9 {
namespace {

constexpr int kMaxZeroRun = 72;     // 9 plus six bits
constexpr int kMaxHuffmanRun = 74;  // of the DC-zero and end-of-block runs

// Relies on ONE to the last category being numbered consecutively.
[[nodiscard]] bool IsValueToken(int32_t token) {
    return token >= kOneToken && token <= kCat6Token;
}

// Bits of a value token's extra field: the magnitude's offset from the category base, then
// the sign.
[[nodiscard]] int ExtraBitsOf(int32_t token) {
    return token >= kCat1Token ? kCategoryExtraBits[static_cast<size_t>(token - kCat1Token)] + 1
                               : 1;
}

// The shift drops the bits the token can carry, so anything left means the value is too large: ONE
// has only a sign bit, and an extra of 2 is refused. The token test comes first because
// ExtraBitsOf indexes a table with it.
[[nodiscard]] bool ValidValue(const TokenRecord& r) {
    return IsValueToken(r.token) && r.extra >= 0 && (r.extra >> ExtraBitsOf(r.token)) == 0;
}

// Class that selects the next token's AC set: 1 after ONE, 2 after larger values. Callers set 0
// themselves after a ZERO.
[[nodiscard]] int ClassAfter(int32_t token) {
    return token == kOneToken ? 1 : 2;
}

// The value tree from node 2 on: n2..n4 and n[5..10] are the node probabilities.
void WriteValue(BoolEncoder& e, const TokenRecord& r, uint32_t n2, uint32_t n3, uint32_t n4,
                const uint8_t* n) {
    // Nodes 2 to 4 arrive separately because a DC token takes them from its context set and the
    // later nodes from dcProbs; an AC token takes them all from one set.
    const int32_t t = r.token;
    if (t == kOneToken) {
        EncodeBool(e, 0, n2);
    } else {
        EncodeBool(e, 1, n2);
        if (t <= kFourToken) {
            EncodeBool(e, 0, n3);
            EncodeBool(e, t == kTwoToken ? 0 : 1, n4);
            if (t != kTwoToken) EncodeBool(e, t - kThreeToken, n[5]);
        } else {
            EncodeBool(e, 1, n3);
            // Zero-based, so kCat4Token is 3: it codes 1 at node 6, 0 at node 8 and 1 at node 9.
            const int cat = t - kCat1Token;
            if (cat < 2) {
                EncodeBool(e, 0, n[6]);
                EncodeBool(e, cat, n[7]);
            } else {
                EncodeBool(e, 1, n[6]);
                EncodeBool(e, cat >= 4 ? 1 : 0, n[8]);
                EncodeBool(e, cat & 1, cat >= 4 ? n[10] : n[9]);
            }
            const int bits = kCategoryExtraBits[static_cast<size_t>(cat)];
            const auto& probs = kCategoryExtraProbs[static_cast<size_t>(cat)];
            // Drops the sign. The offset goes out highest bit first, each bit with its own
            // probability: 5 in three bits is 1, 0, 1.
            const int offset = r.extra >> 1;
            for (int k = 0; k < bits; ++k) {
                EncodeBool(e, (offset >> (bits - 1 - k)) & 1, probs[static_cast<size_t>(k)]);
            }
        }
    }
    // The sign comes last, at even odds, for each value token.
    EncodeBool(e, r.extra & 1, 128);
}

// Expects a run of 1 to 72, which BoolBlock checks. The branches must agree with
// CountRunDecisions, which gathers the statistics for these nodes.
void WriteRun(BoolEncoder& e, int run, const uint8_t* r) {
    if (run <= 4) {
        EncodeBool(e, 0, r[0]);
        EncodeBool(e, run >= 3 ? 1 : 0, r[1]);
        EncodeBool(e, (run - 1) & 1, run <= 2 ? r[2] : r[3]);
        return;
    }
    EncodeBool(e, 1, r[0]);
    if (run <= 8) {
        EncodeBool(e, 0, r[4]);
        EncodeBool(e, run >= 7 ? 1 : 0, r[5]);
        EncodeBool(e, (run - 1) & 1, run <= 6 ? r[6] : r[7]);
        return;
    }
    EncodeBool(e, 1, r[4]);
    // Lowest bit first, unlike the category offsets: a run of 20 leaves 11 and codes 1, 1, 0, 1,
    // 0, 0.
    for (int k = 0; k < 6; ++k) EncodeBool(e, ((run - 9) >> k) & 1, r[8 + k]);
}

// One block's records, walked twice: first to check them (kWrite false), then to write them.
// Returns the records the block takes, or 0 when they are not a block of this syntax.
template <bool kWrite>
size_t BoolBlock(BoolEncoder* e, const TokenState& model, std::span<const TokenRecord> records,
                 int pt) {
    size_t n = 0;
    if (records.empty()) return 0;
    const TokenRecord& dc = records[n++];
    int ct = 0;
    if (dc.token == kZeroToken) {
        if constexpr (kWrite) {
            // Number of neighbours with a non-zero DC. Clamping each flag keeps the index within 0
            // to 2 for any record.
            const int ctx = std::clamp(dc.aboveFlag, 0, 1) + std::clamp(dc.leftFlag, 0, 1);
            EncodeBool(*e, 0, model.dcContextProbs[pt][ctx][0]);
        }
    } else if (ValidValue(dc)) {
        if constexpr (kWrite) {
            const int ctx = std::clamp(dc.aboveFlag, 0, 1) + std::clamp(dc.leftFlag, 0, 1);
            const auto& p = model.dcContextProbs[pt][ctx];
            // Node 1 is skipped, since a DC token cannot be an EOB and there is nothing to tell
            // apart.
            EncodeBool(*e, 1, p[0]);
            WriteValue(*e, dc, p[2], p[3], p[4], model.dcProbs[pt].data());
        }
        ct = ClassAfter(dc.token);
    } else {
        return 0;
    }

    bool afterZero = false;
    // No step in the loop header: a value advances by one, a ZERO by its run length. Reaching
    // index 64 ends the block without an EOB.
    for (int i = 1; i < kCoefficientCount;) {
        // The list ran out before an EOB or the last index, so the block is incomplete.
        if (n == records.size()) return 0;
        const TokenRecord& r = records[n++];
        const uint8_t* q = model.acProbs[pt][ct][kAcBandOfScanIndex[i]].data();
        if (r.token == kEobToken || r.token == kZeroToken) {
            // After a ZERO only a value can be coded: its node 0 is implied.
            if (afterZero) return 0;
            if constexpr (kWrite) EncodeBool(*e, 0, q[0]);
            if (r.token == kEobToken) {
                if constexpr (kWrite) EncodeBool(*e, 0, q[1]);
                return n;
            }
            const int run = r.extra + 1;
            if (run < 1 || run > kMaxZeroRun) return 0;
            if constexpr (kWrite) {
                EncodeBool(*e, 1, q[1]);
                // The run set depends on the index where the run starts, before i moves on.
                WriteRun(*e, run, model.runProbs[i >= 6 ? 1 : 0].data());
            }
            i += run;
            ct = 0;
            afterZero = true;
            continue;
        }
        if (!ValidValue(r)) return 0;
        if constexpr (kWrite) {
            if (!afterZero) EncodeBool(*e, 1, q[0]);
            WriteValue(*e, r, q[2], q[3], q[4], q);
        }
        ct = ClassAfter(r.token);
        afterZero = false;
        ++i;
    }
    return n;
}

void WriteSymbol(HeaderBitWriter& w, const HuffmanTree& tree, int symbol) {
    const HuffmanCode c = tree.codes[static_cast<size_t>(symbol)];
    WriteHeaderBits(w, c.bits, c.length);
}

// Tokenising leaves extra at 0 until a run is closed, so the token runs must be closed before
// Huffman writing; an open run is refused here.
[[nodiscard]] bool ValidRunStart(const TokenRecord& r) {
    return r.extra >= 1 && r.extra <= kMaxHuffmanRun;
}

// Works like BoolBlock but also keeps the run counters of the partition it is given, in the
// checking pass too, because later blocks of the macroblock depend on them.
template <bool kWrite>
size_t HuffmanBlock(TokenPartition& p, const TokenState& model,
                    std::span<const TokenRecord> records, int pt) {
    HeaderBitWriter* w = p.huffmanCoded;
    const HuffmanTables& trees = model.huffman;
    const auto ptIndex = static_cast<size_t>(pt);
    size_t n = 0;
    if (records.empty()) return 0;
    const TokenRecord& dc = records[n++];
    int ct = 0;
    if (p.dcZeroRun[ptIndex] > 0) {
        // Inside a run of zero DCs: the run's first block sent them all.
        if (dc.token != kZeroToken) return 0;
        --p.dcZeroRun[ptIndex];
    } else if (dc.token == kZeroToken) {
        if (!ValidRunStart(dc)) return 0;
        if constexpr (kWrite) {
            WriteSymbol(*w, trees.dcTrees[ptIndex], kZeroToken);
            WriteHuffmanRunLength(*w, static_cast<uint32_t>(dc.extra));
        }
        // The current block is part of the run: a length of 5 leaves 4 blocks that write no DC
        // symbol.
        p.dcZeroRun[ptIndex] = static_cast<uint32_t>(dc.extra - 1);
    } else if (ValidValue(dc)) {
        if constexpr (kWrite) {
            WriteSymbol(*w, trees.dcTrees[ptIndex], dc.token);
            WriteHeaderBits(*w, static_cast<uint32_t>(dc.extra), ExtraBitsOf(dc.token));
        }
        ct = ClassAfter(dc.token);
    } else {
        return 0;
    }

    // Tested after the DC, which is still coded as usual. The block's EOB record must be present
    // and is consumed, but writes nothing.
    if (p.endOfBlockRun[ptIndex] > 0) {
        if (n == records.size() || records[n].token != kEobToken) return 0;
        --p.endOfBlockRun[ptIndex];
        return n + 1;
    }

    for (int i = 1; i < kCoefficientCount;) {
        if (n == records.size()) return 0;
        const TokenRecord& r = records[n++];
        // The trees lie in one flat array: band 3, plane type 1 and class 2 give 3 + 6 + 24 = 33.
        const HuffmanTree& tree =
            trees.acTrees[static_cast<size_t>(kHuffmanBandOfScanIndex[i] + 6 * pt + 12 * ct)];
        if (r.token == kEobToken) {
            // Only an EOB directly after the DC carries a run length; a later one is just its
            // symbol and leaves the counter alone.
            if (i == 1) {
                if (!ValidRunStart(r)) return 0;
                p.endOfBlockRun[ptIndex] = static_cast<uint32_t>(r.extra - 1);
            }
            if constexpr (kWrite) {
                WriteSymbol(*w, tree, kEobToken);
                if (i == 1) WriteHuffmanRunLength(*w, static_cast<uint32_t>(r.extra));
            }
            return n;
        }
        // A ZERO or EOB may follow a ZERO here, since each symbol comes from a full tree with no
        // implied node.
        if (r.token == kZeroToken) {
            const int run = r.extra + 1;
            if (run < 1 || run > kMaxZeroRun) return 0;
            if constexpr (kWrite) {
                WriteSymbol(*w, tree, kZeroToken);
                const HuffmanTree& runTree = trees.runTrees[i >= 6 ? 1 : 0];
                // Runs of 1 to 8 are symbols 0 to 7; longer ones share a symbol and add run - 9 in
                // six bits, so 72 gives 63.
                if (run <= 8) {
                    WriteSymbol(*w, runTree, run - 1);
                } else {
                    WriteSymbol(*w, runTree, kLongRunSymbol);
                    WriteHeaderBits(*w, static_cast<uint32_t>(run - 9), 6);
                }
            }
            i += run;
            ct = 0;
            continue;
        }
        if (!ValidValue(r)) return 0;
        if constexpr (kWrite) {
            WriteSymbol(*w, tree, r.token);
            WriteHeaderBits(*w, static_cast<uint32_t>(r.extra), ExtraBitsOf(r.token));
        }
        ct = ClassAfter(r.token);
        ++i;
    }
    return n;
}

template <bool kWrite>
bool MacroblockBlocks(TokenPartition& p, const TokenState& model,
                      std::span<const TokenRecord> records, size_t& next) {
    for (int b = 0; b < 6; ++b) {
        // subspan requires next to be within the list. When it equals the size, the block gets an
        // empty span and fails.
        if (next > records.size()) return false;
        const std::span<const TokenRecord> rest = records.subspan(next);
        const int pt = b >> 2;
        const size_t n = p.boolCoded != nullptr ? BoolBlock<kWrite>(p.boolCoded, model, rest, pt)
                                                : HuffmanBlock<kWrite>(p, model, rest, pt);
        if (n == 0) return false;
        next += n;
    }
    return true;
}

}  // namespace

TokenWriteStatus WriteMacroblockTokens(TokenPartition& partition, const TokenState& model,
                                       std::span<const TokenRecord> records, size_t& next) {
    if (partition.boolCoded == nullptr && partition.huffmanCoded == nullptr) {
        return TokenWriteStatus::kBadTokens;
    }
    // The check runs on a copy of the run state, so that a bad macroblock changes nothing.
    TokenPartition check = partition;
    size_t checked = next;
    // The copy still points at the real writers, but this instantiation never writes to them. The
    // second pass sees the same records and starting state, so its result needs no test.
    if (!MacroblockBlocks<false>(check, model, records, checked))
        return TokenWriteStatus::kBadTokens;
    (void)MacroblockBlocks<true>(partition, model, records, next);
    return TokenWriteStatus::kOk;
}

void WriteHuffmanRunLength(HeaderBitWriter& w, uint32_t run) {
    // 00 -> 1, 01 -> 2, 10xx -> 3..6, 110xx -> 7..10, 111xxxxxx -> 11..74.
    run = std::clamp(run, 1u, static_cast<uint32_t>(kMaxHuffmanRun));
    // No code is the start of another, so a reader can tell the length from the leading bits. A
    // run of 5 gives 1010 and a run of 20 gives 111001001.
    if (run <= 2) {
        WriteHeaderBits(w, run - 1, 2);
    } else if (run <= 6) {
        WriteHeaderBits(w, 0b1000u | (run - 3), 4);
    } else if (run <= 10) {
        WriteHeaderBits(w, 0b11000u | (run - 7), 5);
    } else {
        WriteHeaderBits(w, 0b111000000u | (run - 11), 9);
    }
}

}  // namespace kz9
