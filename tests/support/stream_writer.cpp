/*
 * Turns frame descriptions into compressed video frames, and wraps finished frames into simple
 * framed or AVI files. WriteFrame keeps probabilities, scan order and the vector grid in a Model
 * that lives across calls, so frames must be written in stream order, starting with a key frame.
 * It codes the header and probability updates first. One pass over the macroblocks then settles
 * vectors and DC prediction, and a second pass emits modes, vectors and coefficient tokens. Tokens
 * go through a bool encoder or, for Huffman frames, a plain bit writer. Values that the format
 * cannot carry raise an exception through Fail.
 */
#include "support/stream_writer.h"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>

#include "encoder/bool_encoder.h"

namespace kz9test {
namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::invalid_argument("stream writer: " + what);
}

// Sorts modes by the picture they predict from: 0 intra, 1 last frame, 2 golden frame. Vector
// candidates and DC predictors are shared only between macroblocks of the same kind.
int ReferenceKind(int mode) {
    if (mode == kIntra) return 0;
    if (mode == kNoVectorGolden || mode == kNewVectorGolden || mode == kNearestGolden ||
        mode == kNearGolden) {
        return 2;
    }
    return 1;
}

// The field drops the low bit and the value zero turns into 1, so 129 comes back as 128 and 1
// comes back as 1.
uint8_t ReceivedProbability(int value) {  // what a 7-bit probability field decodes to
    const int p = 2 * (value >> 1);
    return static_cast<uint8_t>(p == 0 ? 1 : p);
}

// Accepts 1 and the even values 2..254. Another value, such as 3, would reach the reader as a
// different probability, and the two sides would code with different models from there on.
void CheckProbability(int value, const char* set) {
    if (value < 1 || value > 255 || ReceivedProbability(value) != value) {
        Fail(std::string(set) + " probability " + std::to_string(value) + " cannot be sent");
    }
}

// MSB-first raw bit writer for the Huffman partition (the reader loads big-endian words).
struct BitWriter {
    std::vector<uint8_t> bytes;
    // Holds the bits of the unfinished byte, right-aligned; used counts them and stays below 8
    // between calls.
    uint32_t accumulator = 0;
    int used = 0;
    // Appends the low n bits of value, highest first: Put(2, 2) adds a 1 and then a 0. Higher bits
    // of value are ignored.
    void Put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            accumulator = (accumulator << 1) | ((value >> i) & 1u);
            if (++used == 8) {
                bytes.push_back(static_cast<uint8_t>(accumulator));
                accumulator = 0;
                used = 0;
            }
        }
    }
    // Pads the last byte with zero bits on the right, so pending bits 101 become 0xA0. Adds
    // nothing when the output already ends on a byte boundary.
    void Flush() {
        if (used) bytes.push_back(static_cast<uint8_t>(accumulator << (8 - used)));
        accumulator = 0;
        used = 0;
    }
};

// The code sits right-aligned in bits, with the branch taken at the root as its highest bit. That
// matches the order in which BitWriter::Put sends it.
struct HuffCode {
    uint32_t bits = 0;
    int length = 0;
};

// Tree construction: ascending list, new nodes before the first node of equal or greater
// frequency, first node the 0 branch.
std::vector<HuffCode> BuildCodes(std::vector<uint32_t> freq) {
    // Leaves take node indices 0..n-1 and merged nodes follow, so an index below n identifies a
    // symbol. For frequencies {5, 1, 1} the codes come out as 1, 01 and 00: symbol 2 goes in front
    // of symbol 1 on the tie and takes the 0 branch.
    const int n = static_cast<int>(freq.size());
    struct Node {
        uint32_t f;
        int left, right;
    };
    std::vector<Node> nodes;
    std::vector<int> list;
    // Using >= puts a new node in front of its equals. Changing it to > would keep the code
    // lengths valid but could give symbols other codes.
    auto insert = [&](int index) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](int other) { return nodes[other].f >= nodes[index].f; });
        list.insert(it, index);
    };
    for (int s = 0; s < n; ++s) {
        // A zero frequency counts as 1, so that a symbol the model thinks impossible still has
        // weight in the tree.
        nodes.push_back({freq[s] == 0 ? 1u : freq[s], -1, -1});
        insert(s);
    }
    // Joins the two lightest nodes until one root is left. The front node becomes the left child,
    // which is the 0 branch.
    while (list.size() >= 2) {
        const int a = list[0], b = list[1];
        list.erase(list.begin(), list.begin() + 2);
        nodes.push_back({nodes[a].f + nodes[b].f, a, b});
        insert(static_cast<int>(nodes.size()) - 1);
    }
    std::vector<HuffCode> codes(n);
    struct Item {
        int node;
        HuffCode code;
    };
    // Walks down from the root with an explicit stack, adding one bit per level. The visiting
    // order does not matter, as each leaf writes its own slot. At least one symbol is needed for
    // list[0] to exist.
    std::vector<Item> stack{{list[0], {}}};
    while (!stack.empty()) {
        const Item it = stack.back();
        stack.pop_back();
        if (it.node < n) {
            codes[it.node] = it.code;
            continue;
        }
        const Node& nd = nodes[it.node];
        stack.push_back({nd.left, {it.code.bits << 1, it.code.length + 1}});
        stack.push_back({nd.right, {(it.code.bits << 1) | 1u, it.code.length + 1}});
    }
    return codes;
}

// Multiplies the branch probabilities along the bool coder's token tree to get a weight for each
// of 12 tokens: 0 a zero, 1..10 the tokens of TokenOf, 11 the end of the block. The trees are not
// sent in the stream, so the reader has to reach the same weights, and both the 255 - x complement
// and the truncating shift affect them. With p[0] and p[1] at 128, f[11] is 64 and f[0] is 63.
std::vector<uint32_t> TokenFrequencies(const std::array<uint8_t, 11>& p) {
    auto q = [](uint32_t x) { return 255 - x; };
    auto m = [](uint32_t a, uint32_t b) { return (a * b) >> 8; };
    std::vector<uint32_t> f(12);
    f[11] = m(p[0], p[1]);
    f[0] = m(q(p[1]), p[0]);
    const uint32_t A = q(p[0]);
    f[1] = m(p[2], A);
    const uint32_t B = m(q(p[2]), A);
    const uint32_t C = m(p[3], B);
    f[2] = m(p[4], C);
    const uint32_t D = m(q(p[4]), C);
    f[3] = m(p[5], D);
    f[4] = m(q(p[5]), D);
    const uint32_t E = m(q(p[3]), B);
    const uint32_t F = m(p[6], E);
    f[5] = m(p[7], F);
    f[6] = m(q(p[7]), F);
    const uint32_t G = m(q(p[6]), E);
    const uint32_t H = m(p[8], G);
    f[7] = m(p[9], H);
    f[8] = m(q(p[9]), H);
    const uint32_t I = m(q(p[8]), G);
    f[9] = m(p[10], I);
    f[10] = m(q(p[10]), I);
    return f;
}

std::vector<uint32_t> RunFrequencies(const std::array<uint8_t, 14>& p) {
    auto q = [](uint32_t x) { return 255 - x; };
    auto m = [](uint32_t a, uint32_t b) { return (a * b) >> 8; };
    std::vector<uint32_t> g(9);
    const uint32_t a = m(p[0], p[1]);
    g[0] = m(p[2], a);
    g[1] = m(q(p[2]), a);
    const uint32_t b = m(q(p[1]), p[0]);
    g[2] = m(p[3], b);
    g[3] = m(q(p[3]), b);
    const uint32_t c = m(m(q(p[0]), p[4]), p[5]);
    g[4] = m(p[6], c);
    g[5] = m(q(p[6]), c);
    const uint32_t d = m(m(q(p[0]), p[4]), q(p[5]));
    g[6] = m(p[7], d);
    g[7] = m(q(p[7]), d);
    g[8] = m(q(p[0]), q(p[4]));
    return g;
}

// A magnitude is sent as its token plus the offset from base in extraBits bits.
struct ValueToken {
    int token;  // 1..10
    int base;
    int extraBits;
};

// Magnitude 13 gives token 7 with base 11 and three extra bits, which carry 2. The top class
// starts at 67 and has 11 extra bits, hence the limit of 67 + 2047 = 2114. Callers deal with zero
// before they get here.
ValueToken TokenOf(int magnitude) {
    if (magnitude <= 4) return {magnitude, magnitude, 0};
    if (magnitude <= 6) return {5, 5, 1};
    if (magnitude <= 10) return {6, 7, 2};
    if (magnitude <= 18) return {7, 11, 3};
    if (magnitude <= 34) return {8, 19, 4};
    if (magnitude <= 66) return {9, 35, 5};
    if (magnitude <= 2114) return {10, 67, 11};
    Fail("coefficient magnitude " + std::to_string(magnitude) + " exceeds 2114");
}

// Rows are indexed by token - 5 and hold the extra-bit probabilities from the highest bit down.
// Row lengths match extraBits in TokenOf, so the zero filler at the end of the shorter rows is not
// read.
constexpr std::array<std::array<uint8_t, 11>, 6> kExtraBitProbs = {{
    {159},
    {165, 145},
    {173, 148, 140},
    {176, 155, 140, 135},
    {180, 157, 141, 134, 130},
    {254, 254, 243, 230, 196, 177, 153, 140, 133, 130, 129},
}};

// Picks the AC probability set from the scan position, with finer steps for low positions: 1,
// 2..4, 5..10, 11..21, 22..36 and 37..63.
int AcBand(int i) {
    if (i == 1) return 0;
    if (i <= 4) return 1;
    if (i <= 10) return 2;
    if (i <= 21) return 3;
    if (i <= 36) return 4;
    return 5;
}

// Coarser split for Huffman frames: the first three bands match AcBand, and positions 11..63 share
// band 3.
int HuffmanBand(int i) {
    if (i == 1) return 0;
    if (i <= 4) return 1;
    if (i <= 10) return 2;
    return 3;
}

// Row and column steps to neighbours in search order. The entries point at macroblocks already
// coded in raster order, and the first two must stay the ones directly above and directly left,
// because the vector predictor tests nearestIndex <= 1.
constexpr std::array<std::array<int, 2>, 12> kCandidateOffsets = {{{-1, 0},
                                                                   {0, -1},
                                                                   {-1, -1},
                                                                   {-1, 1},
                                                                   {-2, 0},
                                                                   {0, -2},
                                                                   {-1, -2},
                                                                   {-2, -1},
                                                                   {-2, 1},
                                                                   {-1, 2},
                                                                   {-2, -2},
                                                                   {-2, 2}}};

// What a block leaves for the blocks below it and to its right. The first pass uses kind and dc
// for DC prediction; the second uses nonZero to choose DC probabilities.
struct Context {
    int nonZero = 0;
    // 4 matches no result of ReferenceKind, so a neighbour outside the picture is not used for
    // prediction.
    int kind = 4;
    int dc = 0;
};

struct Candidates {
    Vector nearest, near;
    // 12 is one past the last offset and means that nothing was found. Being above 1, it also
    // rules out the candidate as a vector predictor.
    int nearestIndex = 12;
    bool foundNearest = false, foundNear = false;
};

// Quarter of a sum, rounded to nearest with halves away from zero: 6 gives 2 and -6 gives -2. The
// smaller bias for negative sums makes up for the shift rounding down.
int RoundQuarter(int s) {
    return s >= 0 ? (s + 2) >> 2 : (s + 1) >> 2;
}

}  // namespace

// Coding state that carries over from frame to frame. The picture layout changes at key frames,
// while the probabilities, bands and grid may also change on inter frames.
struct StreamWriter::Model {
    bool started = false;
    int profile = 0;
    bool interlaced = false;
    int version = 6;
    int rows = 0, cols = 0;

    // Indexed by vector context, then mode. The two probability arrays below are indexed by
    // context and previous mode, and DeriveModeProbs computes them from these weights.
    std::array<std::array<ModeWeightPair, 10>, 3> weights{};
    VectorModel vectors{};
    std::array<std::array<uint8_t, 10>, 3> repeatProbs{};
    std::array<std::array<std::array<uint8_t, 9>, 10>, 3> treeProbs{};

    // dc is [plane type][node] and ac is [plane type][class of the previous
    // coefficient][band][node]. The table of AC update probabilities has the first two indices the
    // other way round.
    std::array<std::array<uint8_t, 11>, 2> dc{};
    std::array<std::array<std::array<std::array<uint8_t, 11>, 6>, 3>, 2> ac{};
    std::array<std::array<uint8_t, 14>, 2> run{};
    std::array<std::array<std::array<uint8_t, 5>, 3>, 2> dcContext{};
    // The scan band of each zigzag position. order is the scan made from it by RebuildOrder, so a
    // change to bands needs a rebuild.
    std::array<uint8_t, 64> bands{};
    std::array<uint8_t, 64> order{};

    // Bordered macroblock grid of stored modes and vectors.
    std::vector<int> gridMode;
    // Border cells keep the kIntra mode set at the key frame, so Search passes over them without
    // bounds checks.
    std::vector<Vector> gridVector;

    // The first encoder takes the header, modes and vectors, and also the tokens when the frame
    // has a single partition. Bool-coded tokens of a two-partition frame go to the second.
    kz9::BoolEncoder first, second;
    std::vector<uint8_t> firstBuffer, secondBuffer;
    BitWriter huffBits;

    // The grid has three spare cells on each side, more than the two that the candidate offsets
    // reach. With four columns, macroblock (0, 0) is cell 3 * 10 + 3 = 33.
    int GridIndex(int r, int c) const { return (r + 3) * (cols + 6) + (c + 3); }

    // Lists the positions band by band, keeping ascending order inside a band. The DC stays first
    // whatever its band. A position with a band above 15 is not picked up, which leaves n short of
    // 64.
    void RebuildOrder() {
        int n = 1;
        order[0] = 0;
        for (int band = 0; band < 16; ++band) {
            for (int pos = 1; pos < 64; ++pos) {
                if (bands[pos] == band) order[n++] = static_cast<uint8_t>(pos);
            }
        }
        if (n != 64) Fail("scan bands must be 0..15");
    }

    // Adjusts the first five DC node probabilities for the number of neighbouring blocks, 0 to 2,
    // with a non-zero DC. It has to run after the frame's DC updates. The clamp keeps the result
    // in a byte and above zero.
    void DeriveDcContext() {
        for (int pt = 0; pt < 2; ++pt) {
            for (int ctx = 0; ctx < 3; ++ctx) {
                for (int node = 0; node < 5; ++node) {
                    const DcContextFactor f = kDcContextFactors[node][ctx];
                    const int v = ((dc[pt][node] * f.a + 128) >> 8) + f.b;
                    dcContext[pt][ctx][node] = static_cast<uint8_t>(std::clamp(v, 1, 255));
                }
            }
        }
    }

    // Turns the weights into bool probabilities for each context and each previous mode. It must
    // run after the frame's presets and deltas and before a mode is written.
    void DeriveModeProbs() {
        for (int c = 0; c < 3; ++c) {
            for (int j = 0; j < 10; ++j) {
                const uint32_t rw = weights[c][j].repeat, mw = weights[c][j].mode;
                // This is the chance that the mode does not repeat. A repeat weight of 0 gives
                // 255; a repeat weight of 9 with a mode weight of 0 gives 255 - 2295 / 10 = 26.
                repeatProbs[c][j] = static_cast<uint8_t>(255 - (255 * rw) / (rw + mw + 1));
                std::array<uint32_t, 10> v{};
                uint32_t S = 0;
                for (int m = 0; m < 10; ++m) {
                    // The previous mode gets no weight in the tree, because repeating it is sent
                    // by the repeat flag.
                    v[m] = m == j ? 0 : 100u * weights[c][m].mode;
                    S += v[m];
                }
                const uint32_t p02 = v[0] + v[2], p34 = v[3] + v[4], p0234 = p02 + p34;
                const uint32_t p17 = v[1] + v[7], p56 = v[5] + v[6], p89 = v[8] + v[9];
                const uint32_t p5689 = p56 + p89, p156789 = p17 + p5689;
                // The share of a in b, scaled to 1..255. The + 1 terms avoid a division by zero
                // and a zero probability: an empty branch pair gives 1, and a = b = 100 gives 253.
                auto P = [](uint32_t a, uint32_t b) {
                    return static_cast<uint8_t>(1 + 255 * a / (b + 1));
                };
                // The node numbers are the ones the mode tree in the second pass uses, so the two
                // must change together. Entry 0 parts modes 0, 2, 3 and 4 from the rest, and entry
                // 6 parts 5 and 6 from 8 and 9.
                treeProbs[c][j] = {P(p0234, S),   P(p02, p0234), P(p17, p156789),
                                   P(v[0], p02),  P(v[3], p34),  P(v[1], p17),
                                   P(p56, p5689), P(v[5], p56),  P(v[8], p89)};
            }
        }
    }

    // Finds up to two different non-zero vectors among neighbours with the same reference kind.
    // Cells after the current macroblock may still hold the previous frame's data, but the offsets
    // do not reach them.
    Candidates Search(int r, int c, int kind) const {
        Candidates out;
        const int base = GridIndex(r, c);
        for (int k = 0; k < 12; ++k) {
            const int idx = base + kCandidateOffsets[k][0] * (cols + 6) + kCandidateOffsets[k][1];
            if (ReferenceKind(gridMode[idx]) != kind || gridMode[idx] == kIntra) continue;
            const Vector v = gridVector[idx];
            if (v == Vector{}) continue;
            if (!out.foundNearest) {
                out.foundNearest = true;
                out.nearest = v;
                out.nearestIndex = k;
            } else if (!(v == out.nearest)) {
                out.foundNear = true;
                out.near = v;
                break;
            }
        }
        return out;
    }
};

namespace {

using kz9::BoolEncoder;
using kz9::EncodeBool;
using kz9::EncodeLiteral;

// Sends the upper seven bits. The value must have passed CheckProbability, or the reader ends up
// with another one.
void WriteProbability(BoolEncoder& e, int p) {
    EncodeLiteral(e, static_cast<uint32_t>(p >> 1), 7);
}

// Value of magnitude |v| with the value tree; n holds nodes 2..10.
void WriteBoolValue(BoolEncoder& e, int v, const std::array<uint8_t, 11>& n) {
    // v must not be zero, since zero is coded by the caller. For -13 the tree bits are 1, 1, 1, 0,
    // 0 at nodes 2, 3, 6, 8 and 9, then the extra bits 010 for 13 - 11, then a sign bit of 1.
    const int a = std::abs(v);
    const ValueToken t = TokenOf(a);
    if (a == 1) {
        EncodeBool(e, 0, n[2]);
    } else {
        EncodeBool(e, 1, n[2]);
        if (a <= 4) {
            EncodeBool(e, 0, n[3]);
            if (a == 2) {
                EncodeBool(e, 0, n[4]);
            } else {
                EncodeBool(e, 1, n[4]);
                EncodeBool(e, a - 3, n[5]);
            }
        } else {
            EncodeBool(e, 1, n[3]);
            // These paths must agree with the tree behind TokenFrequencies, where the same nodes
            // part tokens 5..10.
            switch (t.token) {
                case 5:
                    EncodeBool(e, 0, n[6]), EncodeBool(e, 0, n[7]);
                    break;
                case 6:
                    EncodeBool(e, 0, n[6]), EncodeBool(e, 1, n[7]);
                    break;
                case 7:
                    EncodeBool(e, 1, n[6]), EncodeBool(e, 0, n[8]), EncodeBool(e, 0, n[9]);
                    break;
                case 8:
                    EncodeBool(e, 1, n[6]), EncodeBool(e, 0, n[8]), EncodeBool(e, 1, n[9]);
                    break;
                case 9:
                    EncodeBool(e, 1, n[6]), EncodeBool(e, 1, n[8]), EncodeBool(e, 0, n[10]);
                    break;
                default:
                    EncodeBool(e, 1, n[6]), EncodeBool(e, 1, n[8]), EncodeBool(e, 1, n[10]);
            }
            const auto& probs = kExtraBitProbs[t.token - 5];
            const int extra = a - t.base;
            // Extra bits go out highest first, and the probability index runs the opposite way to
            // k.
            for (int k = t.extraBits - 1; k >= 0; --k) {
                EncodeBool(e, (extra >> k) & 1, probs[t.extraBits - 1 - k]);
            }
        }
    }
    EncodeBool(e, v < 0 ? 1 : 0, 128);
}

// Codes a run of zero coefficients; runs of 1..8 have their own leaves. The longest possible run
// is 62, from position 1 up to a last coefficient at 63, which fits the 9..72 range of the long
// form.
void WriteBoolRun(BoolEncoder& e, int run, const std::array<uint8_t, 14>& R) {
    if (run <= 4) {
        EncodeBool(e, 0, R[0]);
        if (run <= 2) {
            EncodeBool(e, 0, R[1]);
            EncodeBool(e, run - 1, R[2]);
        } else {
            EncodeBool(e, 1, R[1]);
            EncodeBool(e, run - 3, R[3]);
        }
    } else if (run <= 8) {
        EncodeBool(e, 1, R[0]);
        EncodeBool(e, 0, R[4]);
        if (run <= 6) {
            EncodeBool(e, 0, R[5]);
            EncodeBool(e, run - 5, R[6]);
        } else {
            EncodeBool(e, 1, R[5]);
            EncodeBool(e, run - 7, R[7]);
        }
    } else {
        EncodeBool(e, 1, R[0]);
        EncodeBool(e, 1, R[4]);
        // The six bits of run - 9 go lowest first, each with its own probability: a run of 12
        // sends 1, 1, 0, 0, 0, 0. Huffman frames send the same number highest first.
        for (int k = 0; k < 6; ++k) EncodeBool(e, ((run - 9) >> k) & 1, R[8 + k]);
    }
}

// Length of a run of blocks, not of coefficients. The callers stop at 74 because the longest form
// holds 11 + 63. A run of 5 is sent as 10 10, and a run of 20 as 11 1 001001.
void WriteHuffmanRunLength(BitWriter& w, int r) {
    if (r == 1) {
        w.Put(0, 2);
    } else if (r == 2) {
        w.Put(1, 2);
    } else if (r <= 6) {
        w.Put(2, 2), w.Put(static_cast<uint32_t>(r - 3), 2);
    } else if (r <= 10) {
        w.Put(3, 2), w.Put(0, 1), w.Put(static_cast<uint32_t>(r - 7), 2);
    } else {
        w.Put(3, 2), w.Put(1, 1), w.Put(static_cast<uint32_t>(r - 11), 6);
    }
}

// Weight changes are multiples of 4, with short codes up to 24 and a 7-bit count of fours above
// that. A delta of -20 sends 1, sign 1, 1, 0, 0, 0, 1, and a delta of +40 sends 1, sign 0, 1, 1
// and the literal 10.
void WriteDelta(BoolEncoder& e, int delta) {
    if (delta == 0) {
        EncodeBool(e, 0, 205);
        return;
    }
    const int a = std::abs(delta);
    // 508 is 127 * 4, the most the 7-bit literal can hold.
    if (a % 4 != 0 || a > 508) Fail("mode weight delta " + std::to_string(delta));
    EncodeBool(e, 1, 205);
    EncodeBool(e, delta < 0 ? 1 : 0, 128);
    if (a == 8 || a == 4) {
        EncodeBool(e, 0, 171);
        EncodeBool(e, a == 4 ? 1 : 0, 83);
        return;
    }
    EncodeBool(e, 1, 171);
    if (a > 24) {
        EncodeBool(e, 1, 199);
        EncodeLiteral(e, static_cast<uint32_t>(a / 4), 7);
        return;
    }
    EncodeBool(e, 0, 199);
    EncodeBool(e, a == 12 ? 1 : 0, 140);
    if (a == 12) return;
    EncodeBool(e, a == 16 ? 1 : 0, 125);
    if (a == 16) return;
    // Only 20 and 24 are left at this point, so a 0 here means 24.
    EncodeBool(e, a == 20 ? 1 : 0, 104);
}

// Component i is 0 for x and 1 for y. Magnitudes below 8 use a small tree; larger ones are sent
// bit by bit. The sign comes last and is left out for zero.
void WriteVectorComponent(BoolEncoder& e, int d, const VectorModel& m, int i) {
    const int a = std::abs(d);
    if (a > 255) Fail("vector difference " + std::to_string(d) + " exceeds 255");
    if (a < 8) {
        EncodeBool(e, 0, m.form[i]);
        const auto& t = m.shortTree[i];
        if (a < 4) {
            EncodeBool(e, 0, t[0]);
            if (a < 2) {
                EncodeBool(e, 0, t[1]);
                EncodeBool(e, a, t[2]);
            } else {
                EncodeBool(e, 1, t[1]);
                EncodeBool(e, a - 2, t[3]);
            }
        } else {
            EncodeBool(e, 1, t[0]);
            if (a < 6) {
                EncodeBool(e, 0, t[4]);
                EncodeBool(e, a - 4, t[5]);
            } else {
                EncodeBool(e, 1, t[4]);
                EncodeBool(e, a - 6, t[6]);
            }
        }
    } else {
        EncodeBool(e, 1, m.form[i]);
        const auto& b = m.longBits[i];
        // Bit 3 is held back because a long magnitude with no bits above it must be at least 8, so
        // bit 3 has to be set. 9 is therefore sent as 1, 0, 0, 0, 0, 0, 0 with nothing more, while
        // 27 sends 1, 1, 0, 0, 0, 0, 1 and then bit 3.
        for (int k : {0, 1, 2, 7, 6, 5, 4}) EncodeBool(e, (a >> k) & 1, b[k]);
        if (a & 0xF0) EncodeBool(e, (a >> 3) & 1, b[3]);
    }
    if (a != 0) EncodeBool(e, d < 0 ? 1 : 0, m.sign[i]);
}

// What the first pass settles for a macroblock and the second pass writes. Pass two does no vector
// search, since the grid by then holds the whole frame.
struct Decision {
    int context = 0;
    int previous = 0;
    int mode = kIntra;
    std::vector<Vector> differences;  // in coding order
    std::array<int, 4> blockModes{};
};

struct CodedBlock {
    Block values;  // zigzag order, DC as coded
    // 0 for luma, 1 for both chroma planes; selects the probability set and the Huffman run list.
    int planeType = 0;
};

}  // namespace

StreamWriter::StreamWriter() : model_(std::make_unique<Model>()) {}
// The destructor and the moves are defaulted here because unique_ptr needs the complete Model type
// to destroy it. A moved-from writer has no model and cannot write frames.
StreamWriter::~StreamWriter() = default;
StreamWriter::StreamWriter(StreamWriter&&) noexcept = default;
StreamWriter& StreamWriter::operator=(StreamWriter&&) noexcept = default;

// Returns the bytes of one frame and moves the model on for the next. The code sections follow the
// order of fields in the stream, so moving one changes the format.
std::vector<uint8_t> StreamWriter::WriteFrame(const FrameSpec& f) {
    Model& m = *model_;
    if (!f.key && !m.started) Fail("the first frame must be a key frame");
    // The quantizer has six bits in the first header byte.
    if (f.quantizer < 0 || f.quantizer > 63) Fail("quantizer out of range");
    if (f.key) {
        if (f.version < 0 || f.version > 31 || f.profile < 0 || f.profile > 3) Fail("version");
        if (f.mbRows < 1 || f.mbRows > 255 || f.mbCols < 1 || f.mbCols > 255) Fail("size");
        m.profile = f.profile;
        m.interlaced = f.interlaced;
        m.version = f.version;
        m.rows = f.mbRows;
        m.cols = f.mbCols;
        m.started = true;
    }
    const bool advanced = m.profile != 0;
    // Profile 0 frames carry a separate token partition and its offset whether or not
    // multiPartition is set.
    const bool two = f.multiPartition || !advanced;
    // Huffman tokens are plain bits and cannot be mixed into the bool-coded first partition.
    if (f.huffman && !two) Fail("Huffman tokens need two partitions");
    const size_t mbCount = static_cast<size_t>(m.rows) * static_cast<size_t>(m.cols);
    if (f.macroblocks.size() != mbCount) Fail("macroblock count does not match the picture");
    // Published so that InterFrame can size its macroblock list.
    mbRows_ = m.rows;
    mbCols_ = m.cols;

    // Model resets of a key frame.
    if (f.key) {
        // The DC and AC probabilities are not reset here, because the coefficient updates below
        // assign each of them on a key frame.
        m.weights = kDefaultModeWeights;
        m.vectors = kDefaultVectorModel;
        m.bands = m.interlaced ? kInterlacedScanBands : kProgressiveScanBands;
        m.RebuildOrder();
        m.run = kDefaultRunProbs;
        // Filling the whole grid with kIntra sets up the border and drops the vectors of earlier
        // frames.
        m.gridMode.assign(static_cast<size_t>(m.rows + 6) * static_cast<size_t>(m.cols + 6),
                          kIntra);
        m.gridVector.assign(m.gridMode.size(), Vector{});
    }

    // Allows eight bytes per coefficient plus room for the header. The encoders report a full
    // buffer through their overflow flags, which are checked once they are stopped.
    const size_t capacity = 4096 + mbCount * 6 * 64 * 8;
    m.firstBuffer.assign(capacity, 0);
    m.secondBuffer.assign(capacity, 0);
    BoolEncoder& e = m.first;
    kz9::StartBoolEncoder(e, m.firstBuffer);
    kz9::StartBoolEncoder(m.second, m.secondBuffer);
    m.huffBits = BitWriter{};

    // Header remainder.
    if (f.key) {
        // A negative display size stands for the coded size.
        const int dRows = f.displayRows < 0 ? f.mbRows : f.displayRows;
        const int dCols = f.displayCols < 0 ? f.mbCols : f.displayCols;
        EncodeLiteral(e, static_cast<uint32_t>(f.mbRows), 8);
        EncodeLiteral(e, static_cast<uint32_t>(f.mbCols), 8);
        EncodeLiteral(e, static_cast<uint32_t>(dRows & 255), 8);
        EncodeLiteral(e, static_cast<uint32_t>(dCols & 255), 8);
        EncodeLiteral(e, static_cast<uint32_t>(f.scalingMode & 3), 2);
        if (advanced) {
            // Filter mode 2 sends its variance threshold in units of 32, which is why it must be a
            // multiple of 32 up to 31 * 32 = 992. The other modes send a 0 and then one bit that
            // tells mode 1 apart.
            if (f.filterMode == 2) {
                if (f.varianceThreshold % 32 || f.varianceThreshold < 0 ||
                    f.varianceThreshold > 992)
                    Fail("variance threshold");
                EncodeBool(e, 1, 128);
                EncodeLiteral(e, static_cast<uint32_t>(f.varianceThreshold >> 5), 5);
                EncodeLiteral(e, static_cast<uint32_t>(f.maxVectorCode & 7), 3);
            } else {
                EncodeBool(e, 0, 128);
                EncodeBool(e, f.filterMode == 1 ? 1 : 0, 128);
            }
        }
    } else {
        EncodeBool(e, f.goldenRefresh ? 1 : 0, 128);
        if (advanced) {
            EncodeBool(e, f.loopFilterSelector != 0 ? 1 : 0, 128);
            // The second bit tells selector 3 from the other non-zero selectors.
            if (f.loopFilterSelector != 0) EncodeBool(e, f.loopFilterSelector == 3 ? 1 : 0, 128);
        }
    }
    EncodeBool(e, f.huffman ? 1 : 0, 128);

    const ProbabilityUpdates& u = f.updates;
    // Mode weights and vector probabilities are sent on inter frames only; a key frame has just
    // loaded their defaults.
    if (!f.key) {
        for (int c = 0; c < 3; ++c) {
            const int preset = u.modePreset[c];
            EncodeBool(e, preset >= 0 ? 1 : 0, 174);
            if (preset >= 0) {
                if (preset > 15) Fail("mode preset");
                EncodeLiteral(e, static_cast<uint32_t>(preset), 4);
                // A preset replaces the context's whole weight set, so it has to come before the
                // deltas, which build on it.
                m.weights[c] = kPresetModeWeights[c][preset];
            }
            EncodeBool(e, u.modeDeltas[c] ? 1 : 0, 254);
            if (u.modeDeltas[c]) {
                for (int mode = 0; mode < 10; ++mode) {
                    // Writes the delta and applies it to the stored weight. The clamp matters: +20
                    // on a weight of 250 leaves 255, not a wrapped 14.
                    auto apply = [&](uint8_t& w, int delta) {
                        WriteDelta(e, delta);
                        w = static_cast<uint8_t>(std::clamp(w + delta, 0, 255));
                    };
                    apply(m.weights[c][mode].repeat, u.modeDeltas[c]->repeat[mode]);
                    apply(m.weights[c][mode].mode, u.modeDeltas[c]->mode[mode]);
                }
            }
        }
        m.DeriveModeProbs();
        const VectorModel target = u.vectorModel ? *u.vectorModel : m.vectors;
        // Sends a value only when it differs from the current one. A value that stays the same is
        // not checked, so a default that the 7-bit field cannot express may remain in use.
        auto send = [&](uint8_t& current, uint8_t wanted, int updateProb) {
            const bool change = wanted != current;
            if (change) CheckProbability(wanted, "vector");
            EncodeBool(e, change ? 1 : 0, static_cast<uint32_t>(updateProb));
            if (change) WriteProbability(e, wanted), current = wanted;
        };
        // Form and sign of both components come first, then both short trees, then both sets of
        // long bits.
        for (int i = 0; i < 2; ++i) {
            send(m.vectors.form[i], target.form[i], kVectorUpdateProbs[i][0]);
            send(m.vectors.sign[i], target.sign[i], kVectorUpdateProbs[i][1]);
        }
        for (int i = 0; i < 2; ++i) {
            for (int n = 0; n < 7; ++n) {
                send(m.vectors.shortTree[i][n], target.shortTree[i][n],
                     kVectorUpdateProbs[i][2 + n]);
            }
        }
        for (int i = 0; i < 2; ++i) {
            for (int b = 0; b < 8; ++b) {
                send(m.vectors.longBits[i][b], target.longBits[i][b], kVectorUpdateProbs[i][9 + b]);
            }
        }
    }

    // Coefficient updates; a key frame takes unsent values from the running array.
    std::array<uint8_t, 11> running;
    // Holds the last value sent for each node number, shared by the DC and AC sets. Until a node
    // has been sent, its value is 128.
    running.fill(128);
    // Codes one coefficient probability. An inter frame compares with the stored value, a key
    // frame with the running one. If a key frame wants 200 for node 3 in both DC sets, the first
    // sends it and the second needs just a 0 flag. Since current is assigned either way, a key
    // frame leaves nothing over from earlier frames.
    auto decide = [&](uint8_t& current, std::optional<uint8_t> wanted, uint8_t& def, int p) {
        const uint8_t baseline = f.key ? def : current;
        const uint8_t value = wanted ? *wanted : baseline;
        const bool change = value != baseline;
        if (change) CheckProbability(value, "coefficient");
        EncodeBool(e, change ? 1 : 0, static_cast<uint32_t>(p));
        if (change) WriteProbability(e, value), def = value;
        current = value;
    };
    for (int pt = 0; pt < 2; ++pt) {
        for (int n = 0; n < 11; ++n) {
            std::optional<uint8_t> wanted;
            if (u.dcProbs) wanted = (*u.dcProbs)[pt][n];
            decide(m.dc[pt][n], wanted, running[n], kDcUpdateProbs[pt][n]);
        }
    }
    const bool scanChange = u.scanBands.has_value() && *u.scanBands != m.bands;
    // sendScanFlag forces the per-position flags out even when no band changes.
    EncodeBool(e, scanChange || u.sendScanFlag ? 1 : 0, 128);
    if (scanChange || u.sendScanFlag) {
        for (int pos = 1; pos < 64; ++pos) {
            const uint8_t wanted = u.scanBands ? (*u.scanBands)[pos] : m.bands[pos];
            const bool change = wanted != m.bands[pos];
            // Bands are sent in four bits.
            if (wanted > 15) Fail("scan band above 15");
            EncodeBool(e, change ? 1 : 0, kScanUpdateProbs[pos]);
            if (change) EncodeLiteral(e, wanted, 4), m.bands[pos] = wanted;
        }
        // The token pass reads coefficients through order, which must follow the new bands.
        m.RebuildOrder();
    }
    // Set 0 serves runs that start before scan position 6, set 1 the later ones. Unsent values
    // keep the stored probability, also on a key frame, where that is the default.
    for (int set = 0; set < 2; ++set) {
        for (int n = 0; n < 14; ++n) {
            const uint8_t wanted = u.runProbs ? (*u.runProbs)[set][n] : m.run[set][n];
            const bool change = wanted != m.run[set][n];
            if (change) CheckProbability(wanted, "run");
            EncodeBool(e, change ? 1 : 0, kRunUpdateProbs[set][n]);
            if (change) WriteProbability(e, wanted), m.run[set][n] = wanted;
        }
    }
    // The loop order is the stream order. It also decides which earlier set a key frame's running
    // value comes from.
    for (int ct = 0; ct < 3; ++ct) {
        for (int pt = 0; pt < 2; ++pt) {
            for (int band = 0; band < 6; ++band) {
                for (int n = 0; n < 11; ++n) {
                    std::optional<uint8_t> wanted;
                    if (u.acProbs) wanted = (*u.acProbs)[pt][ct][band][n];
                    decide(m.ac[pt][ct][band][n], wanted, running[n],
                           kAcUpdateProbs[ct][pt][band][n]);
                }
            }
        }
    }
    m.DeriveDcContext();
    // Lets callers see the scan this frame used.
    scanOrder_ = m.order;
    if (m.interlaced) {
        if (f.fieldProbability < 0 || f.fieldProbability > 255) Fail("field probability");
        EncodeLiteral(e, static_cast<uint32_t>(f.fieldProbability), 8);
    }

    // Pass 1: modes, vectors and the coded coefficient values (DC prediction), in order.
    std::vector<Decision> decisions(mbCount);
    std::vector<CodedBlock> coded(mbCount * 6);
    results_.assign(mbCount, {});
    // Contexts of the row above: two luma blocks per macroblock column and one block for each
    // chroma plane.
    std::vector<Context> aboveY(static_cast<size_t>(m.cols) * 2), aboveU(m.cols), aboveV(m.cols);
    // The last DC seen for each plane and reference kind, used when neither neighbour fits. It is
    // not reset at the start of a row.
    std::array<std::array<int, 3>, 3> lastDc{};
    lastDc[1][0] = lastDc[2][0] = 128;
    // The previous mode runs on from one row into the next and starts at 0 in each frame.
    int previous = 0;
    for (int r = 0; r < m.rows; ++r) {
        // Left neighbours do not carry over from the end of the previous row.
        std::array<Context, 4> left{};  // luma upper, luma lower, U, V
        for (int c = 0; c < m.cols; ++c) {
            const size_t index = static_cast<size_t>(r) * m.cols + c;
            const MacroblockSpec& mb = f.macroblocks[index];
            Decision& d = decisions[index];
            MacroblockResult& res = results_[index];
            const int gi = m.GridIndex(r, c);
            if (f.key) {
                d.mode = kIntra;
            } else {
                if (mb.mode < 0 || mb.mode > 9) Fail("mode out of range");
                const Candidates last = m.Search(r, c, 1);
                // 1 means no candidate, 2 one candidate and 0 two. It comes from last-frame
                // candidates even when the macroblock uses the golden frame.
                d.context = !last.foundNearest ? 1 : (last.foundNear ? 0 : 2);
                d.previous = previous;
                d.mode = mb.mode;
                previous = mb.mode;
                // The nearest vector serves as predictor only if it came from directly above or
                // directly left; otherwise the full vector is sent.
                const Vector lastPredictor = last.nearestIndex <= 1 ? last.nearest : Vector{};
                Vector v{};
                switch (mb.mode) {
                    case kNewVectorLast:
                        v = mb.vector;
                        d.differences.push_back({v.x - lastPredictor.x, v.y - lastPredictor.y});
                        break;
                    // Nearest and near modes take the vector from the search and ignore mb.vector.
                    // Nothing but the mode is sent for them.
                    case kNearestLast:
                        v = last.nearest;
                        break;
                    case kNearLast:
                        v = last.near;
                        break;
                    case kNewVectorGolden:
                    case kNearestGolden:
                    case kNearGolden: {
                        // Golden modes need their own search, as vectors into the last frame do
                        // not count for them.
                        const Candidates golden = m.Search(r, c, 2);
                        if (mb.mode == kNearestGolden) v = golden.nearest;
                        if (mb.mode == kNearGolden) v = golden.near;
                        if (mb.mode == kNewVectorGolden) {
                            const Vector pred =
                                golden.nearestIndex <= 1 ? golden.nearest : Vector{};
                            v = mb.vector;
                            d.differences.push_back({v.x - pred.x, v.y - pred.y});
                        }
                        break;
                    }
                    default:
                        break;
                }
                res.vectors.fill(v);
                // Each luma block has its own vector, but the candidates and the predictor remain
                // those of the macroblock, not of the blocks before it.
                if (mb.mode == kFourVectors) {
                    Vector sum{};
                    for (int b = 0; b < 4; ++b) {
                        const int bm = mb.blockModes[b];
                        Vector bv{};
                        if (bm == kNewVectorLast) {
                            bv = mb.blockVectors[b];
                            d.differences.push_back(
                                {bv.x - lastPredictor.x, bv.y - lastPredictor.y});
                        } else if (bm == kNearestLast) {
                            bv = last.nearest;
                        } else if (bm == kNearLast) {
                            bv = last.near;
                        } else if (bm != kNoVectorLast) {
                            Fail("four-vector block mode must be 0, 2, 3 or 4");
                        }
                        d.blockModes[b] = bm;
                        res.vectors[b] = bv;
                        sum.x += bv.x;
                        sum.y += bv.y;
                    }
                    // Chroma uses the average of the four luma vectors: x values adding up to 6
                    // give 2.
                    res.vectors[4] = res.vectors[5] = {RoundQuarter(sum.x), RoundQuarter(sum.y)};
                    // Later macroblocks see just the last block's vector as this one's candidate.
                    v = res.vectors[3];
                }
                // Checked here so that the message can name the macroblock.
                for (const Vector& diff : d.differences) {
                    if (std::abs(diff.x) > 255 || std::abs(diff.y) > 255) {
                        Fail("vector difference beyond 255 at macroblock " + std::to_string(index));
                    }
                }
                m.gridMode[gi] = mb.mode;
                // Stored before the next macroblock is handled, since its search may read this
                // cell.
                m.gridVector[gi] = v;
            }
            res.mode = d.mode;
            const int kind = ReferenceKind(d.mode);
            // Blocks 0..3 are luma in raster order, so b & 1 is the column and b >> 1 the row.
            // Blocks 4 and 5 are U and V, with left contexts 2 and 3.
            for (int b = 0; b < 6; ++b) {
                Context& above = b < 4 ? aboveY[2 * c + (b & 1)] : (b == 4 ? aboveU[c] : aboveV[c]);
                Context& lft = b < 4 ? left[b >> 1] : left[b - 2];
                const int plane = b < 4 ? 0 : b - 3;
                CodedBlock& cb = coded[index * 6 + b];
                cb.values = mb.blocks[b];
                cb.planeType = b < 4 ? 0 : 1;
                int pred = 0;
                int n = 0, s = 0;
                if (lft.kind == kind) s = lft.dc, n = 1;
                if (above.kind == kind) s += above.dc, ++n;
                // Two fitting neighbours are averaged, with the fraction dropped toward zero: 10
                // and 5 give 7, and -3 in total gives -1. One neighbour is used as it is, and with
                // none the last DC of the same plane and kind steps in.
                pred = n == 0 ? lastDc[plane][kind] : (n == 1 ? s : s / 2);
                // With predictDc the given DC is the final value and the difference from the
                // prediction is coded. Otherwise the given DC is coded directly and the final
                // value, wrapped to 16 bits, is kept for later predictions.
                const int finalDc =
                    f.predictDc ? mb.blocks[b][0] : static_cast<int16_t>(mb.blocks[b][0] + pred);
                if (f.predictDc) cb.values[0] = finalDc - pred;
                if (static_cast<int16_t>(finalDc) != finalDc) Fail("DC beyond 16 bits");
                // Later blocks predict from the final DC, not from the coded difference.
                lastDc[plane][kind] = finalDc;
                above.kind = lft.kind = kind;
                above.dc = lft.dc = finalDc;
            }
        }
    }

    // Huffman trees and run bookkeeping.
    std::array<std::vector<HuffCode>, 2> dcCodes, runCodes;
    // Indexed by band + 6 * plane type + 12 * class: band 3, plane type 1, class 2 is tree 33.
    std::array<std::vector<HuffCode>, 36> acCodes;
    std::array<std::vector<size_t>, 2> planeBlocks;  // coded-block indices per plane type
    // The place of each block in its plane type's list, from which the run counts below look
    // ahead.
    std::vector<size_t> planeSlot(coded.size());
    if (f.huffman) {
        for (int pt = 0; pt < 2; ++pt) {
            // Built after the updates above, so the trees reflect this frame's probabilities.
            dcCodes[pt] = BuildCodes(TokenFrequencies(m.dc[pt]));
            runCodes[pt] = BuildCodes(RunFrequencies(m.run[pt]));
            for (int ct = 0; ct < 3; ++ct) {
                for (int band = 0; band < 6; ++band) {
                    acCodes[band + 6 * pt + 12 * ct] =
                        BuildCodes(TokenFrequencies(m.ac[pt][ct][band]));
                }
            }
        }
        for (size_t i = 0; i < coded.size(); ++i) {
            planeSlot[i] = planeBlocks[coded[i].planeType].size();
            planeBlocks[coded[i].planeType].push_back(i);
        }
    }
    // The coefficients are still in zigzag order here, which is fine since only their being zero
    // matters.
    auto acEmpty = [&](size_t i) {
        for (int k = 1; k < 64; ++k) {
            if (coded[i].values[k] != 0) return false;
        }
        return true;
    };
    // How many of the coming blocks of each plane type are already covered by a written run of
    // zero DCs or of blocks without AC values. They carry over between macroblocks.
    std::array<int, 2> dcCounter{}, eobCounter{};
    BoolEncoder& te = two ? m.second : m.first;
    BitWriter& hw = m.huffBits;
    auto put = [&](const HuffCode& code) { hw.Put(code.bits, code.length); };
    // The extra bits and the sign go out as raw bits after the token's code. v must not be zero.
    auto putValue = [&](const std::vector<HuffCode>& tree, int v) {
        const ValueToken t = TokenOf(std::abs(v));
        put(tree[t.token]);
        if (t.extraBits) hw.Put(static_cast<uint32_t>(std::abs(v) - t.base), t.extraBits);
        hw.Put(v < 0 ? 1 : 0, 1);
    };

    // Pass 2: write.
    std::vector<Context> ctxY(static_cast<size_t>(m.cols) * 2), ctxU(m.cols), ctxV(m.cols);
    // Each macroblock writes its field flag, mode, block modes and vectors, then its tokens. With
    // a single partition they all share one encoder, so this order is part of the format.
    for (int r = 0; r < m.rows; ++r) {
        std::array<Context, 4> left{};
        bool previousField = false;
        for (int c = 0; c < m.cols; ++c) {
            const size_t index = static_cast<size_t>(r) * m.cols + c;
            const Decision& d = decisions[index];
            if (m.interlaced) {
                int p = f.fieldProbability;
                // Leans toward repeating the left macroblock's choice. From a base of 100, a
                // field-coded neighbour gives 50 and any other gives 178, and a lower value
                // favours the 1 that means field-coded. The first macroblock of a row uses the
                // base itself.
                if (c > 0) p = previousField ? p - (p >> 1) : p + ((256 - p) >> 1);
                const bool field = f.macroblocks[index].fieldCoded;
                EncodeBool(e, field ? 1 : 0, static_cast<uint32_t>(p));
                previousField = field;
            }
            if (!f.key) {
                const int j = d.previous;
                if (d.mode == j) {
                    EncodeBool(e, 1, m.repeatProbs[d.context][j]);
                } else {
                    EncodeBool(e, 0, m.repeatProbs[d.context][j]);
                    // Reached only for a mode that differs from the previous one, which is why the
                    // tree gave that one no weight. Mode 7 is sent as 1, 0, 1 at nodes 0, 2 and 5.
                    const auto& P = m.treeProbs[d.context][j];
                    const int mode = d.mode;
                    if (mode == 0 || mode == 2 || mode == 3 || mode == 4) {
                        EncodeBool(e, 0, P[0]);
                        if (mode == 0 || mode == 2) {
                            EncodeBool(e, 0, P[1]);
                            EncodeBool(e, mode == 2 ? 1 : 0, P[3]);
                        } else {
                            EncodeBool(e, 1, P[1]);
                            EncodeBool(e, mode == 4 ? 1 : 0, P[4]);
                        }
                    } else {
                        EncodeBool(e, 1, P[0]);
                        if (mode == 1 || mode == 7) {
                            EncodeBool(e, 0, P[2]);
                            EncodeBool(e, mode == 7 ? 1 : 0, P[5]);
                        } else {
                            EncodeBool(e, 1, P[2]);
                            if (mode == 5 || mode == 6) {
                                EncodeBool(e, 0, P[6]);
                                EncodeBool(e, mode == 6 ? 1 : 0, P[7]);
                            } else {
                                EncodeBool(e, 1, P[6]);
                                EncodeBool(e, mode == 9 ? 1 : 0, P[8]);
                            }
                        }
                    }
                }
                if (d.mode == kFourVectors) {
                    for (int b = 0; b < 4; ++b) {
                        // Block modes 0, 2, 3 and 4 become the two-bit codes 0..3, high bit first.
                        // The -1 is not reached, as the first pass rejects block mode 1.
                        static constexpr std::array<int, 5> kCode = {0, -1, 1, 2, 3};
                        const int code = kCode[d.blockModes[b]];
                        EncodeBool(e, code >> 1, 128);
                        EncodeBool(e, code & 1, 128);
                    }
                }
                // In a four-vector macroblock, the differences follow after all four block modes.
                for (const Vector& diff : d.differences) {
                    WriteVectorComponent(e, diff.x, m.vectors, 0);
                    WriteVectorComponent(e, diff.y, m.vectors, 1);
                }
            }
            for (int b = 0; b < 6; ++b) {
                const size_t bi = index * 6 + b;
                const CodedBlock& cb = coded[bi];
                const int pt = cb.planeType;
                // Rearranges the block from zigzag into scan order. lastNonZero leaves out the DC,
                // so 0 means that there are no AC values.
                std::array<int, 64> s{};
                int lastNonZero = 0;
                for (int i = 0; i < 64; ++i) {
                    s[i] = cb.values[m.order[i]];
                    if (i > 0 && s[i] != 0) lastNonZero = i;
                }
                if (f.huffman) {
                    int ct;
                    // This block's zero DC was already counted in an earlier run, so nothing is
                    // written for it.
                    if (dcCounter[pt] > 0) {
                        --dcCounter[pt];
                        ct = 0;
                    } else if (s[0] == 0) {
                        put(dcCodes[pt][0]);
                        int run = 0;
                        const auto& list = planeBlocks[pt];
                        // Counts this block and the following ones of the same plane type with a
                        // zero coded DC. With three in a row, the first writes a run of 3 and sets
                        // the counter to 2, and the next two stay silent.
                        for (size_t k = planeSlot[bi]; k < list.size() && run < 74; ++k) {
                            if (coded[list[k]].values[0] != 0) break;
                            ++run;
                        }
                        WriteHuffmanRunLength(hw, run);
                        dcCounter[pt] = run - 1;
                        ct = 0;
                    } else {
                        putValue(dcCodes[pt], s[0]);
                        ct = std::abs(s[0]) == 1 ? 1 : 2;
                    }
                    // Like the DC counter, this covers a block whose empty AC part was announced
                    // earlier.
                    if (eobCounter[pt] > 0) {
                        --eobCounter[pt];
                        continue;
                    }
                    if (lastNonZero == 0) {
                        // An end token at the first AC position is followed by a run of blocks
                        // without AC values. An end token later in a block has no run length.
                        put(acCodes[HuffmanBand(1) + 6 * pt + 12 * ct][11]);
                        int run = 0;
                        const auto& list = planeBlocks[pt];
                        for (size_t k = planeSlot[bi]; k < list.size() && run < 74; ++k) {
                            if (!acEmpty(list[k])) break;
                            ++run;
                        }
                        WriteHuffmanRunLength(hw, run);
                        eobCounter[pt] = run - 1;
                        continue;
                    }
                    int i = 1;
                    // If the last non-zero value sits at position 63, the loop ends without an end
                    // token, since the block is full.
                    while (i <= 63) {
                        const auto& tree = acCodes[HuffmanBand(i) + 6 * pt + 12 * ct];
                        if (i > lastNonZero) {
                            put(tree[11]);
                            break;
                        }
                        if (s[i] == 0) {
                            // The scan for a non-zero value stops in time, because i is not past
                            // lastNonZero here.
                            int j = i;
                            while (s[j] == 0) ++j;
                            const int run = j - i;
                            put(tree[0]);
                            // The run set depends on the position where the run starts.
                            const auto& rt = runCodes[i >= 6 ? 1 : 0];
                            if (run <= 8) {
                                put(rt[static_cast<size_t>(run - 1)]);
                            } else {
                                put(rt[8]);
                                hw.Put(static_cast<uint32_t>(run - 9), 6);
                            }
                            ct = 0;
                            i = j;
                        } else {
                            putValue(tree, s[i]);
                            ct = std::abs(s[i]) == 1 ? 1 : 2;
                            ++i;
                        }
                    }
                    continue;
                }
                Context& above = b < 4 ? ctxY[2 * c + (b & 1)] : (b == 4 ? ctxU[c] : ctxV[c]);
                Context& lft = b < 4 ? left[b >> 1] : left[b - 2];
                // The number of neighbours with a non-zero DC, 0 to 2, selects the adjusted
                // probabilities.
                const auto& P = m.dcContext[pt][above.nonZero + lft.nonZero];
                int ct = 0;
                if (s[0] == 0) {
                    EncodeBool(te, 0, P[0]);
                    above.nonZero = lft.nonZero = 0;
                } else {
                    EncodeBool(te, 1, P[0]);
                    above.nonZero = lft.nonZero = 1;
                    // Nodes 2..4 depend on the neighbours; the higher nodes use the plane type's
                    // own DC probabilities.
                    std::array<uint8_t, 11> n = m.dc[pt];
                    n[2] = P[2], n[3] = P[3], n[4] = P[4];
                    WriteBoolValue(te, s[0], n);
                    ct = std::abs(s[0]) == 1 ? 1 : 2;
                }
                int i = 1;
                // Take a DC of 5 followed by 0, 0, -1 and zeros. After the DC come 0, 1 and a run
                // of 2, then the value -1 without a leading flag, then 0, 0 for the end. The class
                // is 2 after the DC, 0 after the run and 1 after the -1.
                while (i <= 63) {
                    const auto& Q = m.ac[pt][ct][AcBand(i)];
                    if (i > lastNonZero) {
                        EncodeBool(te, 0, Q[0]);
                        EncodeBool(te, 0, Q[1]);
                        break;
                    }
                    if (s[i] == 0) {
                        int j = i;
                        while (s[j] == 0) ++j;
                        EncodeBool(te, 0, Q[0]);
                        EncodeBool(te, 1, Q[1]);
                        WriteBoolRun(te, j - i, m.run[i >= 6 ? 1 : 0]);
                        ct = 0;
                        i = j;
                        continue;
                    }
                    // A value right after a zero run cannot be zero, so its flag is left out.
                    // Class 0 at position 1 only means that the DC was zero, and there the flag is
                    // needed.
                    if (!(i > 1 && ct == 0)) EncodeBool(te, 1, Q[0]);
                    WriteBoolValue(te, s[i], Q);
                    ct = std::abs(s[i]) == 1 ? 1 : 2;
                    ++i;
                }
            }
        }
    }

    // Stopping completes the encoder's output, so its position and bytes are read only afterwards.
    kz9::StopBoolEncoder(m.first);
    if (m.first.overflow) Fail("first partition overflow");
    std::vector<uint8_t> out;
    // The top bit marks an inter frame, then come six quantizer bits and the partition flag. An
    // inter frame with quantizer 20 and no flag starts with 0xA8. These header bytes are not
    // bool-coded.
    out.push_back(static_cast<uint8_t>(((f.key ? 0 : 1) << 7) | (f.quantizer << 1) |
                                       (f.multiPartition ? 1 : 0)));
    if (f.key) {
        out.push_back(
            static_cast<uint8_t>((f.version << 3) | (f.profile << 1) | (f.interlaced ? 1 : 0)));
    }
    const size_t offsetAt = out.size();
    // Keeps two bytes free for the token partition's offset, which is known only once the first
    // partition is in place.
    if (two) out.resize(out.size() + 2);
    out.insert(out.end(), m.firstBuffer.begin(), m.firstBuffer.begin() + m.first.position);
    if (two) {
        // Counted from the start of the frame, header included, and stored high byte first.
        const size_t offset = out.size();
        if (offset > 0xFFFF) Fail("token partition offset beyond 16 bits");
        out[offsetAt] = static_cast<uint8_t>(offset >> 8);
        out[offsetAt + 1] = static_cast<uint8_t>(offset);
        if (f.huffman) {
            // Without the flush, the bits of an unfinished last byte would be lost.
            hw.Flush();
            out.insert(out.end(), hw.bytes.begin(), hw.bytes.end());
        } else {
            kz9::StopBoolEncoder(m.second);
            if (m.second.overflow) Fail("token partition overflow");
            out.insert(out.end(), m.secondBuffer.begin(),
                       m.secondBuffer.begin() + m.second.position);
        }
    }
    return out;
}

// Takes columns before rows. The macroblocks keep their default contents.
FrameSpec KeyFrame(int mbCols, int mbRows, int quantizer) {
    FrameSpec f;
    f.key = true;
    f.mbCols = mbCols;
    f.mbRows = mbRows;
    f.quantizer = quantizer;
    f.macroblocks.resize(static_cast<size_t>(mbCols) * static_cast<size_t>(mbRows));
    return f;
}

// Takes the picture size from the writer, so the key frame must have been written before this is
// called.
FrameSpec InterFrame(const StreamWriter& writer, int mode, int quantizer) {
    FrameSpec f;
    f.key = false;
    f.quantizer = quantizer;
    f.macroblocks.resize(static_cast<size_t>(writer.mbCols()) *
                         static_cast<size_t>(writer.mbRows()));
    for (MacroblockSpec& mb : f.macroblocks) mb.mode = mode;
    return f;
}

// Whether dc is the final value or the coded difference depends on the frame's predictDc.
Block DcBlock(int dc) {
    Block b{};
    b[0] = dc;
    return b;
}

// Puts a 32-bit length, low byte first, in front of each frame. An empty frame becomes four zero
// bytes.
std::vector<uint8_t> FramedFile(const std::vector<std::vector<uint8_t>>& frames) {
    std::vector<uint8_t> out;
    for (const auto& frame : frames) {
        const auto n = static_cast<uint32_t>(frame.size());
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(n >> (8 * k)));
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

namespace {
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
// tag must hold at least four characters; its length is not checked.
void PutTag(std::vector<uint8_t>& out, const char* tag) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}
// Fills in a size field once its chunk is complete. The four bytes of the field itself do not
// count: a field at 4 in a 112-byte buffer gets 104.
void PatchSize(std::vector<uint8_t>& out, size_t at) {
    const auto n = static_cast<uint32_t>(out.size() - at - 4);
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<uint8_t>(n >> (8 * k));
}
}  // namespace

// Builds an AVI file with one video stream at 30 frames per second. List sizes are written as 0
// and patched when the list ends, while the fixed-size headers state theirs up front.
std::vector<uint8_t> AviFile(const std::vector<std::vector<uint8_t>>& frames, int width, int height,
                             bool withIndex) {
    std::vector<uint8_t> out;
    const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    const auto count = static_cast<uint32_t>(frames.size());
    PutTag(out, "RIFF");
    const size_t riffSize = out.size();
    Put32(out, 0);
    PutTag(out, "AVI ");
    PutTag(out, "LIST");
    const size_t hdrlSize = out.size();
    Put32(out, 0);
    PutTag(out, "hdrl");
    PutTag(out, "avih");
    Put32(out, 56);
    // Fourteen 32-bit values make up the 56 bytes declared above. The first is the frame time in
    // microseconds.
    for (uint32_t v : {33333u, 0u, 0u, 0x10u, count, 0u, 1u, 0u, w, h, 0u, 0u, 0u, 0u})
        Put32(out, v);
    PutTag(out, "LIST");
    const size_t strlSize = out.size();
    Put32(out, 0);
    PutTag(out, "strl");
    PutTag(out, "strh");
    Put32(out, 56);
    PutTag(out, "vids");
    PutTag(out, "KZ90");
    // With the two tags before it and the four 16-bit values after it, this fills the 56 bytes of
    // the stream header. The 1 and 30 are the scale and rate.
    for (uint32_t v : {0u, 0u, 0u, 1u, 30u, 0u, count, 0u, 0xFFFFFFFFu, 0u}) Put32(out, v);
    Put16(out, 0), Put16(out, 0), Put16(out, w), Put16(out, h);
    PutTag(out, "strf");
    Put32(out, 40);
    for (uint32_t v : {40u, w, h}) Put32(out, v);
    Put16(out, 1), Put16(out, 24);
    PutTag(out, "KZ90");
    for (uint32_t v : {w * h * 3, 0u, 0u, 0u, 0u}) Put32(out, v);
    // Both header lists end at this point, so they are patched together.
    PatchSize(out, strlSize);
    PatchSize(out, hdrlSize);
    PutTag(out, "LIST");
    const size_t moviSize = out.size();
    Put32(out, 0);
    PutTag(out, "movi");
    std::vector<uint32_t> offsets;
    for (const auto& frame : frames) {
        // Index offsets count from the movi tag, which makes the first frame's offset 4.
        offsets.push_back(static_cast<uint32_t>(out.size() - moviSize - 4));
        PutTag(out, "00dc");
        Put32(out, static_cast<uint32_t>(frame.size()));
        out.insert(out.end(), frame.begin(), frame.end());
        // Chunks start on even offsets. The padding byte is not part of the frame's stated size,
        // but it does count toward the list.
        if (frame.size() & 1) out.push_back(0);
    }
    PatchSize(out, moviSize);
    if (withIndex) {
        PutTag(out, "idx1");
        Put32(out, 16 * count);
        for (size_t i = 0; i < frames.size(); ++i) {
            PutTag(out, "00dc");
            Put32(out, 0x10);
            Put32(out, offsets[i]);
            Put32(out, static_cast<uint32_t>(frames[i].size()));
        }
    }
    // Patched last, so that the size takes in the index as well.
    PatchSize(out, riffSize);
    return out;
}

}  // namespace kz9test
