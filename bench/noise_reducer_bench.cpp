// The encoder's temporal noise filter on a 640 x 480 picture (460800 bytes with chroma): the
// plain form against each faster form this processor runs, at a middle and the widest level.
// Each iteration restores the picture first (a copy far cheaper than the filter), so that every
// form filters the same noisy frame against the same history.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dsp/processor.h"
#include "encoder/encoder_routines.h"
#include "encoder/encoder_simd.h"
#include "sys/cpu.h"

namespace kz9 {
namespace {

constexpr size_t kBytes = 640 * 480 * 3 / 2;

struct Inputs {
    std::vector<uint8_t> frame = std::vector<uint8_t>(kBytes);
    std::vector<uint8_t> picture = std::vector<uint8_t>(kBytes);
    std::vector<uint8_t> history = std::vector<uint8_t>(kNoiseHistoryLength * kBytes);

    // A smooth picture with sensor-like noise, and six earlier frames of it with other noise.
    Inputs() {
        std::mt19937 rng(5);
        const auto noisy = [&](size_t i) {
            const int base = static_cast<int>((i % 640) / 3 + (i / 640) / 5) % 200 + 20;
            return static_cast<uint8_t>(base + static_cast<int>(rng() % 11) - 5);
        };
        for (size_t i = 0; i < kBytes; ++i) frame[i] = noisy(i);
        for (int k = 0; k < kNoiseHistoryLength; ++k)
            for (size_t i = 0; i < kBytes; ++i) history[k * kBytes + i] = noisy(i);
    }
};

Inputs& SharedInputs() {
    static Inputs inputs;
    return inputs;
}

void Register(const char* form, NoiseFilterFn filter) {
    for (const int level : {3, 6}) {
        const std::string name =
            std::string("FilterNoise/") + form + "/level" + std::to_string(level);
        benchmark::RegisterBenchmark(name.c_str(), [filter, level](benchmark::State& state) {
            Inputs& in = SharedInputs();
            for (auto _ : state) {
                // Always the same plane, so that the other six keep their values.
                std::memcpy(in.picture.data(), in.frame.data(), kBytes);
                filter(in.picture.data(), in.history.data(), kBytes, kBytes, 0, level);
                benchmark::ClobberMemory();
            }
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
        });
    }
}

const bool kRegistered = [] {
    Register("plain", FilterNoise_plain);
#if defined(KZ9_X86)
    const SimdLevel machine = ResolveSimdLevel(platform::DetectInstructionSets(), nullptr);
    if (machine >= SimdLevel::kSse2) Register("sse2", FilterNoise_sse2);
    if (machine >= SimdLevel::kAvx2) Register("avx2", FilterNoise_avx2);
#endif
    return true;
}();

}  // namespace
}  // namespace kz9
