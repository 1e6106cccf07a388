// Frames per second of DecodeFrame on a 640 x 480 stream from the test stream writer: a key
// frame and inter frames with a realistic mix of modes, vectors and coefficients.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "driver/load_init.h"
#include "support/stream_writer.h"

namespace {

using namespace kz9test;

struct Profile {
    int profile;
    bool huffman;
};

std::vector<std::vector<uint8_t>> MakeStream(const Profile& p, int frames) {
    std::mt19937 rng(42);
    StreamWriter writer;
    std::vector<std::vector<uint8_t>> out;
    auto coefficients = [&](MacroblockSpec& mb, int mbIndex, int detail) {
        for (int b = 0; b < 6; ++b) {
            Block block{};
            // A smooth picture: DCs that drift slowly across the frame.
            block[0] = ((mbIndex * 7 + b * 13) % 50) - 25 + static_cast<int>(rng() % 5) - 2;
            const int count = static_cast<int>(rng() % (detail + 1));
            for (int n = 0; n < count; ++n) {
                const int pos = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 63 : 15));
                const int v = 1 + static_cast<int>(rng() % (rng() % 8 == 0 ? 40 : 4));
                block[pos] = rng() % 2 ? v : -v;
            }
            mb.blocks[b] = block;
        }
    };
    FrameSpec key = KeyFrame(40, 30, 40);
    key.profile = p.profile;
    key.multiPartition = p.profile == 0;
    key.huffman = p.huffman;
    key.filterMode = 2;
    key.varianceThreshold = 64;
    key.maxVectorCode = 4;
    for (size_t i = 0; i < key.macroblocks.size(); ++i)
        coefficients(key.macroblocks[i], static_cast<int>(i), 8);
    out.push_back(writer.WriteFrame(key));
    for (int n = 1; n < frames; ++n) {
        FrameSpec f = InterFrame(writer, kNoVectorLast, 40);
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
                coefficients(mb, static_cast<int>(i), 8);
            } else if (rng() % 3 == 0) {
                coefficients(mb, static_cast<int>(i), 3);
                for (auto& block : mb.blocks) block[0] /= 8;
            }
        }
        out.push_back(writer.WriteFrame(f));
    }
    return out;
}

void DecodeStream(benchmark::State& state, Profile p) {
    kz9::EnsureLibraryInitialised();
    const auto stream = MakeStream(p, 30);
    auto instance = kz9::CreateDecoderInstance(640, 480);
    if (!instance) {
        state.SkipWithError("cannot create the decoder instance");
        return;
    }
    size_t bytes = 0;
    for (const auto& frame : stream) bytes += frame.size();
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
}

BENCHMARK_CAPTURE(DecodeStream, simple_bool, Profile{0, false})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeStream, simple_huffman, Profile{0, true})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeStream, advanced, Profile{3, false})->Unit(benchmark::kMillisecond);

}  // namespace
