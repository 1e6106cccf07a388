// Frames per second of decoding through the library (kz9_decoder_send_frame, no display
// picture asked for) on streams from the test stream writer: a key frame and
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
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kz9/kz9.h"
#include "support/stream_writer.h"
#include "support/token_statistics.h"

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

// FNV-1a over the decoded picture, all three planes.
uint32_t HashPicture(const kz9_picture& p, uint32_t h) {
    for (int plane = 0; plane < 3; ++plane) {
        const int width = plane == 0 ? p.width : (p.width + 1) / 2;
        const int height = plane == 0 ? p.height : (p.height + 1) / 2;
        for (int y = 0; y < height; ++y) {
            const uint8_t* row = p.planes[plane] + y * p.strides[plane];
            for (int x = 0; x < width; ++x) h = (h ^ row[x]) * 16777619u;
        }
    }
    return h;
}

void DecodeStream(benchmark::State& state, const Profile& p, const Size& size, const Rate& rate) {
    const auto stream = MakeStream(p, size, rate, kFrames);
    kz9_decoder* decoder = nullptr;
    if (kz9_decoder_create(nullptr, &decoder) != KZ9_OK) {
        state.SkipWithError("cannot create the decoder");
        return;
    }
    const std::unique_ptr<kz9_decoder, void (*)(kz9_decoder*)> owner(decoder, kz9_decoder_destroy);
    size_t bytes = 0;
    uint32_t hash = 2166136261u;
    for (const auto& frame : stream) {
        bytes += frame.size();
        kz9_picture picture{};
        picture.struct_size = sizeof picture;
        if (kz9_decoder_send_frame(decoder, frame.data(), frame.size()) != KZ9_OK ||
            kz9_decoder_get_picture(decoder, &picture) != KZ9_OK) {
            state.SkipWithError("frame refused");
            return;
        }
        hash = HashPicture(picture, hash);
    }
    size_t next = 0;
    for (auto _ : state) {
        const auto& frame = stream[next];
        if (kz9_decoder_send_frame(decoder, frame.data(), frame.size()) != KZ9_OK) {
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
