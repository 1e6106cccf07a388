#include "decoder/token_decoder.h"

#include <algorithm>
#include <utility>

#include "decoder/huffman_bit_reader.h"
#include "decoder/token_tables.h"

namespace kz9 {
namespace {

// The token loops' form of the window: `range` holds the range minus 1, so that a 0 leaves
// the next state in (range * p) >> 8 without an addition, and the renormalisation is a
// table lookup rather than a bit scan followed by shifts. This takes a cycle or four off each
// decision's dependency chain; the decisions are exactly those of DecodeBool.
struct TokenWindow {
    BoolWindow w;
};

struct NormTables {
    std::array<uint8_t, 256> rangeM1;  // [range - 1 of 1..255]: normalised range - 1
    std::array<uint8_t, 256> shift;    // [range - 1 of 1..255]: doublings
};
constexpr NormTables kNorm = [] {
    NormTables t{};
    for (int x = 0; x < 256; ++x) {
        int range = x + 1;
        int shift = 0;
        for (; range < 128; range <<= 1) ++shift;
        t.rangeM1[x] = static_cast<uint8_t>(std::min(range, 256) - 1);
        t.shift[x] = static_cast<uint8_t>(shift);
    }
    return t;
}();

// A valid window has a range of 1..256 (128..256 between decisions); any other value, which
// only a caller fault could bring, is pinned so that the tables stay indexed inside.
KZ9_FORCE_INLINE TokenWindow EnterTokenWindow(const BoolWindow& window) {
    TokenWindow d{window};
    d.w.range -= 1;
    if (d.w.range - 1u > 254u) [[unlikely]]
        d.w.range = 254;
    return d;
}

KZ9_FORCE_INLINE void LeaveTokenWindow(const TokenWindow& d, BoolWindow& window) {
    window = d.w;
    window.range += 1;
}

// Renormalises from the new range minus 1 (0..254).
KZ9_FORCE_INLINE void Normalise(TokenWindow& d, uint32_t rangeM1) {
    const int shift = kNorm.shift[rangeM1];
    d.w.range = kNorm.rangeM1[rangeM1];
    d.w.value <<= shift;
    d.w.bits -= shift;
    if (d.w.bits < 8) [[unlikely]]
        bool_decoder_detail::FillWindow(d.w);
}

constexpr int kTopShift = BoolWindow::kBits - 8;
using WindowWord = decltype(BoolWindow::value);

KZ9_FORCE_INLINE int DecodeBool(TokenWindow& d, uint32_t p) {
    // split - 1; the bool is 1 when the top 8 bits reach split.
    const uint32_t below = (d.w.range * p) >> 8;
    int bit;
    uint32_t next;
    if (static_cast<uint32_t>(d.w.value >> kTopShift) > below) {
        bit = 1;
        d.w.value -= static_cast<WindowWord>(below + 1) << kTopShift;
        next = d.w.range - 1 - below;
    } else {
        bit = 0;
        next = below;
    }
    Normalise(d, next);
    return bit;
}

// A decision whose result feeds arithmetic rather than control flow (leaf bits, category
// extra bits): written with selects so that the compiler emits no branch that the data could
// mispredict.
KZ9_FORCE_INLINE int DecodeBoolSelect(TokenWindow& d, uint32_t p) {
    const uint32_t below = (d.w.range * p) >> 8;
    const int bit = static_cast<uint32_t>(d.w.value >> kTopShift) > below;
    const WindowWord mask = WindowWord{0} - static_cast<WindowWord>(bit);
    d.w.value -= (static_cast<WindowWord>(below + 1) << kTopShift) & mask;
    Normalise(d, bit ? d.w.range - 1 - below : below);
    return bit;
}

// DecodeBoolHalf as a select: v negated when the sign bit is 1. With r the range minus 1,
// the split is (r + 2) / 2 and the doubled range minus 1 comes to r | 1 after a 0 and
// (r - 1) | 1 after a 1, two operations on the range's path instead of six.
KZ9_FORCE_INLINE int ApplySign(TokenWindow& d, int v) {
    const uint32_t split = (d.w.range + 2) >> 1;
    const int bit = static_cast<uint32_t>(d.w.value >> kTopShift) >= split;
    const WindowWord mask = WindowWord{0} - static_cast<WindowWord>(bit);
    d.w.value = (d.w.value - ((static_cast<WindowWord>(split) << kTopShift) & mask)) << 1;
    d.w.range = (d.w.range - static_cast<uint32_t>(bit)) | 1u;
    if (--d.w.bits < 8) [[unlikely]]
        bool_decoder_detail::FillWindow(d.w);
    return (v ^ -bit) + bit;
}

// Value tree from node 2 on; n5_10 points at the probabilities of nodes 0..10 of which
// entries 5..10 are used. Sets the previous class ct.
KZ9_FORCE_INLINE int DecodeValue(TokenWindow& d, uint32_t n2, uint32_t n3, uint32_t n4,
                                 const uint8_t* n5_10, int& ct) {
    int v;
    if (!DecodeBool(d, n2)) {
        v = 1;
        ct = 1;
    } else {
        ct = 2;
        if (!DecodeBool(d, n3)) {
            v = !DecodeBool(d, n4) ? 2 : 3 + DecodeBoolSelect(d, n5_10[5]);
        } else {
            int cat;
            if (!DecodeBool(d, n5_10[6])) {
                cat = DecodeBoolSelect(d, n5_10[7]);
            } else if (!DecodeBool(d, n5_10[8])) {
                cat = 2 + DecodeBoolSelect(d, n5_10[9]);
            } else {
                cat = 4 + DecodeBoolSelect(d, n5_10[10]);
            }
            const int bits = kCategoryExtraBits[cat];
            const uint8_t* probs = kCategoryExtraProbs[cat].data();
            int extra = 0;
            for (int k = 0; k < bits; ++k) extra = (extra << 1) | DecodeBoolSelect(d, probs[k]);
            v = kCategoryBase[cat] + extra;
        }
    }
    return ApplySign(d, v);
}

KZ9_FORCE_INLINE int DecodeRun(TokenWindow& d, const uint8_t* r) {
    if (!DecodeBool(d, r[0])) {
        return !DecodeBool(d, r[1]) ? 1 + DecodeBoolSelect(d, r[2]) : 3 + DecodeBoolSelect(d, r[3]);
    }
    if (!DecodeBool(d, r[4])) {
        return !DecodeBool(d, r[5]) ? 5 + DecodeBoolSelect(d, r[6]) : 7 + DecodeBoolSelect(d, r[7]);
    }
    int run = 9;
    for (int k = 0; k < 6; ++k) run += DecodeBoolSelect(d, r[8 + k]) << k;
    return run;
}

// Builds `row` for the decisions of probabilities probs[0..n-1]; key identifies them.
[[gnu::noinline]] void BuildZeroPathRow(ZeroPathRow& row, uint32_t key,
                                        const std::array<uint8_t, 3>& probs, int n) {
    for (int r = 0; r < kZeroPathRanges; ++r) {
        uint32_t range = 128 + static_cast<uint32_t>(r);
        int shift = 0;
        uint32_t threshold = UINT32_MAX;
        for (int k = 0; k < n; ++k) {
            // A 0 needs the top 8 bits, after the shifts so far, below split; as the value
            // only shifts on this path, that is one bound on its top 8 + shift bits.
            const uint32_t split = 1 + (((range - 1) * probs[k]) >> 8);
            threshold = std::min(threshold, split << (24 - shift));
            const int s = bool_decoder_detail::WindowShift(split);
            range = split << s;
            shift += s;
        }
        row.entries[r] = {threshold, static_cast<uint8_t>(range), static_cast<uint8_t>(shift)};
    }
    row.key = key;
}

// Takes the decisions of `row` at once when they all give 0 (true), else leaves the window as
// it was (false). The row's key must match the probabilities.
KZ9_FORCE_INLINE bool TakeZeroPath(TokenWindow& d, const ZeroPathRow& row) {
    const uint32_t index = d.w.range - 127;
    if (index >= kZeroPathRanges) return false;
    const ZeroPathEntry e = row.entries[index];
    // The comparison reads the top 8 + shift bits, and 8 must remain afterwards.
    const int need = 8 + e.shift;
    if (d.w.bits < need) [[unlikely]] {
        // A 32-bit window may already be too full for another byte yet still too short.
        if (d.w.bits <= BoolWindow::kBits - 8) bool_decoder_detail::FillWindow(d.w);
        if (d.w.bits < need) return false;
    }
    if (static_cast<uint32_t>(d.w.value >> (BoolWindow::kBits - 32)) >= e.threshold) return false;
    d.w.value <<= e.shift;
    d.w.bits -= e.shift;
    d.w.range = e.range - 1u;
    return true;
}

KZ9_FORCE_INLINE uint32_t ZeroPathKey(uint32_t p0, uint32_t p1, uint32_t p2 = 0) {
    return p0 | (p1 << 8) | (p2 << 16) | (1u << 24);
}

// Empty block (zero DC, then EOB): true, with the contexts updated; otherwise the window is
// left as it was. Most blocks of a typical frame are empty, and this takes their three
// decisions with one comparison.
KZ9_FORCE_INLINE bool TakeEmptyBlock(TokenState& tokens, TokenWindow& d, int16_t* block, int pt,
                                     int ctx, TokenContext& above, TokenContext& left) {
    const uint8_t* p = tokens.dcContextProbs[pt][ctx].data();
    const uint8_t* q = tokens.acProbs[pt][0][0].data();
    ZeroPathRow& row = tokens.emptyBlock[pt][ctx];
    const uint32_t key = ZeroPathKey(p[0], q[0], q[1]);
    if (row.key != key) [[unlikely]]
        BuildZeroPathRow(row, key, {p[0], q[0], q[1]}, 3);
    if (!TakeZeroPath(d, row)) return false;
    block[0] = 0;
    above.nonZero = left.nonZero = 0;
    return true;
}

// The rest of a block that TakeEmptyBlock did not take: the DC and AC tokens.
[[gnu::noinline]] int DecodeBlockTail(TokenState& tokens, TokenWindow& window, int16_t* block,
                                      int pt, int ctx, TokenContext& above, TokenContext& left) {
    // A local copy, which the stores into the block cannot alias, stays in registers.
    TokenWindow d = window;
    const uint8_t* dcCtx = tokens.dcContextProbs[pt][ctx].data();
    const auto& acProbs = tokens.acProbs[pt];
    static_assert(sizeof(acProbs) == kPreviousClassCount * kAcClassStride);
    const uint8_t* const acRows = acProbs[0][0].data();
    const uint8_t* scanOrder = tokens.scanOrder.data();

    int ct = 0;
    if (!DecodeBool(d, dcCtx[0])) {
        block[0] = 0;
        above.nonZero = left.nonZero = 0;
    } else {
        above.nonZero = left.nonZero = 1;
        block[0] = static_cast<int16_t>(
            DecodeValue(d, dcCtx[2], dcCtx[3], dcCtx[4], tokens.dcProbs[pt].data(), ct));
        // Many blocks end right after their DC: two decisions in one comparison.
        const uint8_t* q = acProbs[ct][0].data();
        ZeroPathRow& row = tokens.eobAfterDc[pt][ct - 1];
        const uint32_t key = ZeroPathKey(q[0], q[1]);
        if (row.key != key) [[unlikely]]
            BuildZeroPathRow(row, key, {q[0], q[1], 0}, 2);
        if (TakeZeroPath(d, row)) {
            window = d;
            return tokens.maxPosition[1];
        }
    }

    // Each pass decodes one token at scan index i with node 0, or a zero run and the value
    // that must follow it, whose node 0 is implied (a ZERO never follows a ZERO).
    int i = 1;
    int result = tokens.maxPosition[kCoefficientCount - 1];
    for (;;) {
        const uint8_t* q = acRows + ct * kAcClassStride + kAcRowOfScanIndex[i];
        if (!DecodeBool(d, q[0])) {
            if (!DecodeBool(d, q[1])) {
                result = tokens.maxPosition[i];
                break;
            }
            i += DecodeRun(d, tokens.runProbs[i >= 6 ? 1 : 0].data());
            if (i >= kCoefficientCount) break;
            q = acRows + kAcRowOfScanIndex[i];
        }
        block[scanOrder[i]] = static_cast<int16_t>(DecodeValue(d, q[2], q[3], q[4], q, ct));
        if (++i == kCoefficientCount) break;
    }
    window = d;
    return result;
}

KZ9_FORCE_INLINE int DecodeBlock(TokenState& tokens, TokenWindow& d, int16_t* block, int pt,
                                 TokenContext& above, TokenContext& left) {
    const int ctx = (above.nonZero != 0) + (left.nonZero != 0);
    if (TakeEmptyBlock(tokens, d, block, pt, ctx, above, left)) return tokens.maxPosition[1];
    return DecodeBlockTail(tokens, d, block, pt, ctx, above, left);
}

// Every read below needs the window topped up first: one refill covers a symbol and what
// follows it (at most 18 + 12 bits for a value, 18 + 18 + 6 for a zero run, 18 + 9 for a
// run length, 18 being the bounded walk).

// The walk for codes longer than the fast table, and for a tree never built: the 6-bit
// lookup, then bit by bit while the node is internal. The walk is bounded by the deepest
// possible tree, so a tree that was never built ends on `fallback` instead of looping.
[[gnu::noinline]] int WalkHuffmanTree(HuffmanBitReader& r, const HuffmanTree& tree, int fallback) {
    const HuffmanLookupEntry e = tree.lookup[PeekHuffmanWindow(r, kHuffmanLookupBits)];
    ConsumeHuffmanBits(r, e.bits);
    HuffmanNode node = e.node;
    for (int depth = 0; !IsHuffmanLeaf(node) && depth < kHuffmanMaxSymbols; ++depth) {
        const uint32_t bit = PeekHuffmanWindow(r, 1);
        ConsumeHuffmanBits(r, 1);
        node = tree.children[static_cast<uint8_t>(node) % (kHuffmanMaxSymbols - 1)][bit];
    }
    return IsHuffmanLeaf(node) ? HuffmanLeafSymbol(node) : fallback;
}

// Huffman symbol: codes of up to eight bits, nearly all of them, in one lookup.
KZ9_FORCE_INLINE int ReadSymbol(HuffmanBitReader& r, const HuffmanTree& tree, int fallback) {
    const HuffmanFastEntry e = tree.fast[PeekHuffmanWindow(r, kHuffmanFastBits)];
    if (e == 0) [[unlikely]] {
        HuffmanBitReader copy = r;  // see RefillHuffmanWindow
        const int s = WalkHuffmanTree(copy, tree, fallback);
        r = copy;
        return s;
    }
    ConsumeHuffmanBits(r, static_cast<uint32_t>(HuffmanFastLength(e)));
    return HuffmanFastSymbol(e);
}

// Run-length code of DC-zero and end-of-block runs (1..74), by its first nine bits:
// 00 -> 1, 01 -> 2, 10xx -> 3 + xx, 110xx -> 7 + xx, 111xxxxxx -> 11 + xxxxxx.
struct RunLengthCode {
    uint8_t length;
    uint8_t run;
};
constexpr int kRunLengthBits = 9;
constexpr std::array<RunLengthCode, 1 << kRunLengthBits> kRunLengthCodes = [] {
    std::array<RunLengthCode, 1 << kRunLengthBits> t{};
    for (int v = 0; v < (1 << kRunLengthBits); ++v) {
        const int top2 = v >> 7;
        RunLengthCode c{};
        if (top2 == 0) {
            c = {2, 1};
        } else if (top2 == 1) {
            c = {2, 2};
        } else if (top2 == 2) {
            c = {4, static_cast<uint8_t>(3 + ((v >> 5) & 3))};
        } else if (((v >> 6) & 1) == 0) {
            c = {5, static_cast<uint8_t>(7 + ((v >> 4) & 3))};
        } else {
            c = {9, static_cast<uint8_t>(11 + (v & 63))};
        }
        t[v] = c;
    }
    return t;
}();

KZ9_FORCE_INLINE int ReadRunLength(HuffmanBitReader& r) {
    const RunLengthCode c = kRunLengthCodes[PeekHuffmanWindow(r, kRunLengthBits)];
    ConsumeHuffmanBits(r, c.length);
    return c.run;
}

// Per value token (ONE..CAT6, other entries unused): the magnitude without its extra bits,
// and the number of raw bits that follow, extra bits and sign.
struct ValueCode {
    std::array<uint8_t, kTokenCount> base;
    std::array<uint8_t, kTokenCount> bits;
};
constexpr ValueCode kValueCodes = [] {
    ValueCode t{};
    for (int token = kOneToken; token <= kCat6Token; ++token) {
        const bool category = token >= kCat1Token;
        t.base[token] = static_cast<uint8_t>(category ? kCategoryBase[token - kCat1Token] : token);
        t.bits[token] =
            static_cast<uint8_t>(1 + (category ? kCategoryExtraBits[token - kCat1Token] : 0));
    }
    t.bits[kZeroToken] = t.bits[kEobToken] = 1;  // keeps a stray token's read well formed
    return t;
}();

// Signed value of value token t (ONE..CAT6): extra bits and sign in one read, no branch.
KZ9_FORCE_INLINE int ReadHuffmanValue(HuffmanBitReader& r, int t) {
    const uint32_t n = kValueCodes.bits[t];
    const uint32_t raw = PeekHuffmanWindow(r, n);
    ConsumeHuffmanBits(r, n);
    const int sign = static_cast<int>(raw & 1u);
    const int v = kValueCodes.base[t] + static_cast<int>(raw >> 1);
    return (v ^ -sign) + sign;
}

// Huffman-coded tokens of one block into the zeroed `block`; returns its maxPosition value.
KZ9_FORCE_INLINE int DecodeHuffmanBlock(TokenState& tokens, HuffmanBitReader& r, int16_t* block,
                                        int planeType) {
    const int pt = planeType & 1;
    const auto& trees = tokens.huffman;
    const uint8_t* scanOrder = tokens.scanOrder.data();

    int ct = 0;
    block[0] = 0;
    if (tokens.dcZeroRun[pt] > 0) {
        --tokens.dcZeroRun[pt];
    } else {
        RefillHuffmanWindow(r);
        const int s = ReadSymbol(r, trees.dcTrees[pt], kEobToken);
        if (s == kEobToken) return tokens.maxPosition[0];
        if (s == kZeroToken) {
            tokens.dcZeroRun[pt] = static_cast<uint32_t>(ReadRunLength(r) - 1);
        } else {
            block[0] = static_cast<int16_t>(ReadHuffmanValue(r, s));
            ct = s == kOneToken ? 1 : 2;
        }
    }

    if (tokens.endOfBlockRun[pt] > 0) {
        --tokens.endOfBlockRun[pt];
        return tokens.maxPosition[1];
    }

    const HuffmanTree* acTrees = &trees.acTrees[static_cast<size_t>(6 * pt)];
    int i = 1;
    while (i < kCoefficientCount) {
        RefillHuffmanWindow(r);
        const int s = ReadSymbol(r, acTrees[kHuffmanBandOfScanIndex[i] + 12 * ct], kEobToken);
        if (s == kEobToken) {
            if (i == 1) tokens.endOfBlockRun[pt] = static_cast<uint32_t>(ReadRunLength(r) - 1);
            return tokens.maxPosition[i];
        }
        if (s == kZeroToken) {
            const int run = std::min(ReadSymbol(r, trees.runTrees[i >= 6 ? 1 : 0], kLongRunSymbol),
                                     kLongRunSymbol);
            // Runs 1..8 are symbols 0..7; the long run, symbol 8, adds 6 raw bits to 9.
            const uint32_t extraBits = run == kLongRunSymbol ? 6u : 0u;
            const auto extra = static_cast<int>((r.window >> 1) >> (63 - extraBits));
            ConsumeHuffmanBits(r, extraBits);
            i += run + 1 + extra;
            ct = 0;
            continue;
        }
        block[scanOrder[i]] = static_cast<int16_t>(ReadHuffmanValue(r, s));
        ct = s == kOneToken ? 1 : 2;
        ++i;
    }
    return tokens.maxPosition[kCoefficientCount - 1];
}

// DC prediction of one block; kind: 0..2.
KZ9_FORCE_INLINE void AddPredictedDc(int16_t& blockDc, int16_t* lastDc, TokenContext& above,
                                     TokenContext& left, int kind) {
    // Masks rather than branches: which neighbours share the kind follows the picture.
    const int useLeft = -static_cast<int>(left.referenceKind == kind);
    const int useAbove = -static_cast<int>(above.referenceKind == kind);
    const int s = (left.dc & useLeft) + (above.dc & useAbove);
    const int pred = ((s / 2) & useLeft & useAbove) | (s & (useLeft ^ useAbove)) |
                     (lastDc[kind] & ~(useLeft | useAbove));
    // Conversion to int16_t wraps modulo 2^16 (well defined since C++20).
    const auto dc = static_cast<int16_t>(blockDc + pred);
    blockDc = dc;
    lastDc[kind] = dc;
    above.referenceKind = left.referenceKind = static_cast<uint16_t>(kind);
    above.dc = left.dc = dc;
}

// Blocks Y0 Y1 Y2 Y3 U V: left record slot and plane.
constexpr std::array<uint8_t, 6> kLeftSlot = {kLeftLumaUpper, kLeftLumaUpper, kLeftLumaLower,
                                              kLeftLumaLower, kLeftU,         kLeftV};
constexpr std::array<uint8_t, 6> kPlane = {0, 0, 0, 0, 1, 2};

struct MacroblockContexts {
    std::array<TokenContext*, 6> above;  // per block
    int kind;                            // reference kind 0..2
};

KZ9_FORCE_INLINE MacroblockContexts ContextsOf(TokenState& tokens, int mbColumn,
                                               int referenceKind) {
    // The context arrays cover the widest picture a header can announce; a column beyond it
    // can only come from a caller fault and is kept inside the arrays.
    const auto column = static_cast<size_t>(std::clamp(mbColumn, 0, kMaxLumaBlockColumns / 2 - 1));
    TokenContext* const aboveY = &tokens.aboveY[2 * column];
    return {
        {aboveY, aboveY + 1, aboveY, aboveY + 1, &tokens.aboveU[column], &tokens.aboveV[column]},
        std::clamp(referenceKind, 0, kReferenceKindCount - 1)};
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
    tokens.lastDc[static_cast<int>(TokenPlane::kU)] = {128, 0, 0};
    tokens.lastDc[static_cast<int>(TokenPlane::kV)] = {128, 0, 0};
    tokens.dcZeroRun = {0, 0};
    tokens.endOfBlockRun = {0, 0};
}

void ResetRowTokenContexts(TokenState& tokens) {
    for (TokenContext& c : tokens.left) ResetContext(c);
}

int DecodeBlockTokens(TokenState& tokens, BoolDecoder& decoder,
                      std::span<int16_t, kCoefficientCount> block, int planeType,
                      TokenContext& above, TokenContext& left) {
    BoolWindow window = LoadBoolWindow(decoder);
    TokenWindow d = EnterTokenWindow(window);
    const int result = DecodeBlock(tokens, d, block.data(), planeType & 1, above, left);
    LeaveTokenWindow(d, window);
    StoreBoolWindow(window, decoder);
    return result;
}

int DecodeBlockTokensHuffman(TokenState& tokens, std::span<int16_t, kCoefficientCount> block,
                             int planeType) {
    HuffmanBitReader r = tokens.huffmanReader;
    const int result = DecodeHuffmanBlock(tokens, r, block.data(), planeType);
    tokens.huffmanReader = r;
    return result;
}

void PredictDC(std::span<int16_t, kCoefficientCount> block,
               std::span<int16_t, kReferenceKindCount> lastDc, TokenContext& above,
               TokenContext& left, int referenceKind) {
    AddPredictedDc(block[0], lastDc.data(), above, left,
                   std::clamp(referenceKind, 0, kReferenceKindCount - 1));
}

void DecodeMacroblockTokens(TokenState& tokens, const TokenSource& source,
                            std::span<int16_t, 6 * kCoefficientCount> coefficients, int mbColumn,
                            int referenceKind, std::array<uint8_t, 6>& maxPositions) {
    if (!source.huffman) {
        BoolWindow d = LoadBoolWindow(*source.boolDecoder);
        DecodeMacroblockTokens(tokens, d, coefficients, mbColumn, referenceKind, maxPositions);
        StoreBoolWindow(d, *source.boolDecoder);
        return;
    }
    const MacroblockContexts c = ContextsOf(tokens, mbColumn, referenceKind);
    int16_t* block = coefficients.data();
    HuffmanBitReader r = tokens.huffmanReader;
    for (int b = 0; b < 6; ++b, block += kCoefficientCount) {
        TokenContext& left = tokens.left[kLeftSlot[b]];
        maxPositions[b] = static_cast<uint8_t>(DecodeHuffmanBlock(tokens, r, block, b >> 2));
        AddPredictedDc(block[0], tokens.lastDc[kPlane[b]].data(), *c.above[b], left, c.kind);
    }
    tokens.huffmanReader = r;
}

void DecodeMacroblockTokens(TokenState& tokens, BoolWindow& window,
                            std::span<int16_t, 6 * kCoefficientCount> coefficients, int mbColumn,
                            int referenceKind, std::array<uint8_t, 6>& maxPositions) {
    const MacroblockContexts c = ContextsOf(tokens, mbColumn, referenceKind);
    // A local copy, which the stores into the blocks cannot alias, stays in registers.
    TokenWindow d = EnterTokenWindow(window);
    // Unrolled, so that each block's plane type and context records are constants.
    [&]<int... b>(std::integer_sequence<int, b...>) {
        (
            [&] {
                int16_t* block = coefficients.data() + b * kCoefficientCount;
                TokenContext& above = *c.above[b];
                TokenContext& left = tokens.left[kLeftSlot[b]];
                maxPositions[b] =
                    static_cast<uint8_t>(DecodeBlock(tokens, d, block, b >> 2, above, left));
                AddPredictedDc(block[0], tokens.lastDc[kPlane[b]].data(), above, left, c.kind);
            }(),
            ...);
    }
    (std::make_integer_sequence<int, 6>{});
    LeaveTokenWindow(d, window);
}

}  // namespace kz9
