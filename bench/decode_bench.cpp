// Frames per second of DecodeFrame on streams from the test stream writer: a key frame and
// inter frames with a realistic mix of modes, vectors and coefficients, at 640 x 480 and
// 1280 x 720, at a low, a middle and a high bit rate, for Simple Profile frames with bool-coded
// and with Huffman-coded tokens and for Advanced Profile frames.
//
// Each case's label carries a hash of every decoded picture: an optimisation of the decoder
// must leave it unchanged.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "driver/load_init.h"
#include "support/stream_writer.h"

namespace {

using namespace kz9test;

struct Profile {
    const char* name;
    int profile;
    bool huffman;
};

struct Size {
    int mbCols;
    int mbRows;
};

// How much a stream codes: coefficients per block of the key frame and of the coded blocks of
// inter frames, and the share of inter macroblocks that code coefficients at all.
struct Rate {
    const char* name;
    int keyDetail;
    int interDetail;
    int interCodedPercent;
    int interDcDivisor;  // inter DCs are small corrections
    int largeValueOneIn;
};

constexpr std::array<Profile, 3> kProfiles = {{
    {"simple_bool", 0, false},
    {"simple_huffman", 0, true},
    {"advanced", 3, false},
}};
constexpr std::array<Size, 2> kSizes = {{{40, 30}, {80, 45}}};
constexpr std::array<Rate, 3> kRates = {{
    {"low", 1, 1, 8, 16, 16},
    {"middle", 8, 3, 33, 8, 8},
    {"high", 16, 8, 80, 2, 4},
}};
constexpr int kFrames = 30;

// AC band of a scan index for bool-coded tokens.
int BandOf(int i) {
    return i == 1 ? 0 : i <= 4 ? 1 : i <= 10 ? 2 : i <= 21 ? 3 : i <= 36 ? 4 : 5;
}

// Decision counts of the token trees, so that the key frame can send probabilities that fit
// the stream, as an encoder would: streams coded with them exercise the decoder's predictable
// branches the way real streams do. The scan order is the default (zigzag) one.
struct NodeCounts {
    std::array<std::array<uint32_t, 2>, 11> node{};
};

struct TokenStatistics {
    std::array<NodeCounts, 2> dc{};                                // [plane type]
    std::array<std::array<std::array<NodeCounts, 6>, 3>, 2> ac{};  // [pt][ct][band]

    // Value tree from node 2; returns the previous class the value leaves.
    static int CountValue(NodeCounts& n, int value) {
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

    void Count(const Block& block, int pt) {
        int ct = 0;
        ++dc[pt].node[0][block[0] != 0];
        if (block[0] != 0) ct = CountValue(dc[pt], block[0]);
        int last = 0;
        for (int i = 1; i < 64; ++i)
            if (block[i] != 0) last = i;
        for (int i = 1; i < 64;) {
            NodeCounts& q = ac[pt][ct][BandOf(i)];
            if (i > last) {  // end of block: only ever after a value or at index 1
                ++q.node[0][0];
                ++q.node[1][0];
                break;
            }
            if (block[i] == 0) {  // a zero run always ends at a value here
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

    // Probability of a 0 as the syntax can carry it: even, or 1.
    static uint8_t Probability(const std::array<uint32_t, 2>& c) {
        const uint32_t total = c[0] + c[1];
        if (total == 0) return 128;
        uint32_t p = (256 * c[0] + total / 2) / total;
        p = std::clamp<uint32_t>(p, 1, 254) & ~1u;
        return static_cast<uint8_t>(p == 0 ? 1 : p);
    }

    void Apply(ProbabilityUpdates& u) const {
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
};

std::vector<std::vector<uint8_t>> MakeStream(const Profile& p, const Size& size, const Rate& rate,
                                             int frames) {
    std::mt19937 rng(42);
    auto coefficients = [&](MacroblockSpec& mb, int mbIndex, int detail) {
        for (int b = 0; b < 6; ++b) {
            Block block{};
            // A smooth picture: DCs that drift slowly across the frame.
            block[0] = ((mbIndex * 7 + b * 13) % 50) - 25 + static_cast<int>(rng() % 5) - 2;
            const int count = static_cast<int>(rng() % (detail + 1));
            for (int n = 0; n < count; ++n) {
                const int pos = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 63 : 15));
                const bool large = rng() % static_cast<unsigned>(rate.largeValueOneIn) == 0;
                const int v = 1 + static_cast<int>(rng() % (large ? 40 : 4));
                block[pos] = rng() % 2 ? v : -v;
            }
            mb.blocks[b] = block;
        }
    };

    StreamWriter writer;
    FrameSpec key = KeyFrame(size.mbCols, size.mbRows, 40);
    key.profile = p.profile;
    key.multiPartition = p.profile == 0;
    key.huffman = p.huffman;
    key.filterMode = 2;
    key.varianceThreshold = 64;
    key.maxVectorCode = 4;
    for (size_t i = 0; i < key.macroblocks.size(); ++i)
        coefficients(key.macroblocks[i], static_cast<int>(i), rate.keyDetail);

    // The inter frames are described up front so that the key frame can carry probabilities
    // that fit the whole stream; the writer needs the key frame's geometry for InterFrame.
    StreamWriter geometry;
    (void)geometry.WriteFrame(KeyFrame(size.mbCols, size.mbRows, 40));
    std::vector<FrameSpec> inter;
    for (int n = 1; n < frames; ++n) {
        FrameSpec f = InterFrame(geometry, kNoVectorLast, 40);
        f.multiPartition = p.profile == 0;
        f.huffman = p.huffman;
        f.loopFilterSelector = p.profile ? 2 : 0;
        f.goldenRefresh = n % 10 == 0;
        for (size_t i = 0; i < f.macroblocks.size(); ++i) {
            MacroblockSpec& mb = f.macroblocks[i];
            const int r = static_cast<int>(rng() % 100);
            // Mostly still or predicted vectors, some new vectors, a few intra and golden.
            mb.mode = r < 35   ? kNoVectorLast
                      : r < 55 ? kNearestLast
                      : r < 65 ? kNearLast
                      : r < 85 ? kNewVectorLast
                      : r < 88 ? kFourVectors
                      : r < 92 ? kNoVectorGolden
                      : r < 96 ? kNearestGolden
                               : kIntra;
            mb.vector = {static_cast<int>(rng() % 33) - 16, static_cast<int>(rng() % 33) - 16};
            for (int b = 0; b < 4; ++b) {
                mb.blockModes[b] = b % 2 ? kNewVectorLast : kNearestLast;
                mb.blockVectors[b] = {static_cast<int>(rng() % 17) - 8,
                                      static_cast<int>(rng() % 17) - 8};
            }
            if (mb.mode == kIntra) {
                coefficients(mb, static_cast<int>(i), rate.keyDetail);
            } else if (static_cast<int>(rng() % 100) < rate.interCodedPercent) {
                coefficients(mb, static_cast<int>(i), rate.interDetail);
                for (auto& block : mb.blocks) block[0] /= rate.interDcDivisor;
            }
        }
        inter.push_back(std::move(f));
    }

    TokenStatistics statistics;
    auto countFrame = [&statistics](const FrameSpec& f) {
        for (const MacroblockSpec& mb : f.macroblocks)
            for (int b = 0; b < 6; ++b) statistics.Count(mb.blocks[b], b < 4 ? 0 : 1);
    };
    countFrame(key);
    for (const FrameSpec& f : inter) countFrame(f);
    statistics.Apply(key.updates);

    std::vector<std::vector<uint8_t>> out;
    out.push_back(writer.WriteFrame(key));
    for (const FrameSpec& f : inter) out.push_back(writer.WriteFrame(f));
    return out;
}

// FNV-1a over the picture area of all three planes.
uint32_t HashPicture(const kz9::YuvFrame& frame, uint32_t h) {
    for (int plane = 0; plane < 3; ++plane) {
        const int width = plane == 0 ? frame.width : frame.width / 2;
        const int height = plane == 0 ? frame.height : frame.height / 2;
        const uint8_t* row = frame.Origin(plane);
        for (int y = 0; y < height; ++y, row += frame.Stride(plane))
            for (int x = 0; x < width; ++x) h = (h ^ row[x]) * 16777619u;
    }
    return h;
}

void DecodeStream(benchmark::State& state, const Profile& p, const Size& size, const Rate& rate) {
    kz9::EnsureLibraryInitialised();
    const auto stream = MakeStream(p, size, rate, kFrames);
    auto instance = kz9::CreateDecoderInstance(16 * size.mbCols, 16 * size.mbRows);
    if (!instance) {
        state.SkipWithError("cannot create the decoder instance");
        return;
    }
    size_t bytes = 0;
    uint32_t hash = 2166136261u;
    for (const auto& frame : stream) {
        bytes += frame.size();
        if (kz9::DecodeFrame(*instance, frame.data(), frame.size()) != kz9::kDecodeFrameOk) {
            state.SkipWithError("frame refused");
            return;
        }
        hash = HashPicture(instance->lastFrame, hash);
    }
    size_t next = 0;
    for (auto _ : state) {
        const auto& frame = stream[next];
        if (kz9::DecodeFrame(*instance, frame.data(), frame.size()) != kz9::kDecodeFrameOk) {
            state.SkipWithError("frame refused");
            return;
        }
        next = (next + 1) % stream.size();
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Bit rate of the stream at 30 frames per second.
    state.counters["kbit/s@30"] =
        static_cast<double>(bytes) * 8 * 30 / 1000 / static_cast<double>(stream.size());
    char label[32];
    std::snprintf(label, sizeof label, "pictures %08x", static_cast<unsigned>(hash));
    state.SetLabel(label);
}

const bool registered = [] {
    for (const Profile& p : kProfiles)
        for (const Size& s : kSizes)
            for (const Rate& r : kRates) {
                const std::string name = std::string("DecodeStream/") + p.name + "/" +
                                         std::to_string(16 * s.mbCols) + "x" +
                                         std::to_string(16 * s.mbRows) + "/" + r.name;
                benchmark::RegisterBenchmark(name.c_str(), [&p, &s, &r](benchmark::State& st) {
                    DecodeStream(st, p, s, r);
                })->Unit(benchmark::kMillisecond);
            }
    return true;
}();

}  // namespace
