// Frames per second of whole-frame encoding (the frame driver at a fixed quantizer: mode decision
// with motion search, coding, writing, reference rotation) on synthetic moving content at 640 x 480
// and 1280 x 720, for both profiles, at a coarse, a middle and a fine quantizer, with the plain
// routines and with the machine's own.
//
// Each case's label carries the compressed bytes per frame and a hash of every frame written:
// an optimisation of the encoder must leave the hash unchanged.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "dsp/processor.h"
#include "encoder/compress_frame.h"
#include "encoder/encoder_config.h"
#include "encoder/encoder_instance.h"
#include "encoder/encoder_routine_set.h"
#include "support/y4m_clip.h"

namespace {

using namespace kz9;

constexpr int kPictureCount = 16;  // the clip the benchmark loops over
constexpr int kKeyInterval = 30;

// Textured objects moving at different speeds over a slowly panning gradient, with a little
// noise: predictions find vectors, some blocks still code residuals.
std::vector<std::vector<uint8_t>> MakeClip(int width, int height) {
    std::vector<std::vector<uint8_t>> clip;
    uint32_t noise = 12345;
    for (int f = 0; f < kPictureCount; ++f) {
        const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
        std::vector<uint8_t> p(luma * 3 / 2);
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c) {
                noise = noise * 1664525u + 1013904223u;
                int v = (c + 2 * f) / 3 + r / 4;
                const int band = r * 4 / height;
                const int u = c - (band + 1) * 3 * f;
                if (((u >> 5) + (r >> 5)) % 3 == 0) v = ((u >> 2) ^ (r >> 2)) * 17;
                p[static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(c)] =
                    static_cast<uint8_t>(v + static_cast<int>(noise >> 29));
            }
        for (size_t i = luma; i < p.size(); ++i)
            p[i] = static_cast<uint8_t>(128 + static_cast<int>((i + static_cast<size_t>(f)) % 23));
        clip.push_back(std::move(p));
    }
    return clip;
}

// The first kPictureCount frames of a 4:2:0 Y4M clip; empty when it has fewer.
std::vector<std::vector<uint8_t>> ReadClip(const std::string& path, int& width, int& height) {
    kz9test::Y4mClip clip;
    if (!kz9test::ReadY4mClip(path, kPictureCount, clip) || clip.frames.size() < kPictureCount) {
        return {};
    }
    width = clip.width;
    height = clip.height;
    return std::move(clip.frames);
}

void EncodeClip(benchmark::State& state, int width, int height, int profile, int quantizer,
                bool machine, int mode = 1, const std::string& clipPath = {}) {
    static EncoderRoutineSet machineRoutines = [] {
        EncoderRoutineSet r{};
        InitEncoderRoutineSet(r, DetectMachineSelection());
        return r;
    }();
    const EncoderRoutineSet& routines = machine ? machineRoutines : PlainEncoderRoutineSet();
    EncoderConfig config;
    config.frameWidth = width;
    config.frameHeight = height;
    config.profile = profile;
    config.fixedQuantizer = 1;
    config.maxQuantizer = 63 - quantizer;
    config.optimalBufferSeconds = 0;
    config.maxKeySpacing = kKeyInterval;
    config.mode = mode;
    const std::vector<std::vector<uint8_t>> clip =
        clipPath.empty() ? MakeClip(width, height) : ReadClip(clipPath, width, height);
    if (clip.empty()) {
        state.SkipWithError("clip not readable");
        return;
    }
    config.frameWidth = width;
    config.frameHeight = height;
    std::vector<uint8_t> output(MaxCompressedFrameBytes(width, height));
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    const auto pictureOf = [&](int64_t frame) {
        const std::vector<uint8_t>& p = clip[static_cast<size_t>(frame % kPictureCount)];
        return PictureDescriptor{width,     height,          width,
                                 width / 2, height / 2,      width / 2,
                                 p.data(),  p.data() + luma, p.data() + luma + luma / 4};
    };

    // The clip once, untimed, for the label: what the frames are, whatever the timing.
    uint64_t hash = 1469598103934665603ull;
    uint64_t bytes = 0;
    {
        EncoderInstancePtr encoder = CreateEncoder(config, routines.codec);
        FrameCoder coder;
        for (int64_t f = 0; encoder && f < kPictureCount; ++f) {
            const CompressFrameResult r =
                CompressFrame(*encoder, coder, routines, pictureOf(f), output, false);
            if (r.status != CompressFrameStatus::kOk) break;
            for (uint32_t i = 0; i < r.bytes; ++i) hash = (hash ^ output[i]) * 1099511628211ull;
            bytes += r.bytes;
        }
    }

    EncoderInstancePtr encoder = CreateEncoder(config, routines.codec);
    if (!encoder) {
        state.SkipWithError("encoder not created");
        return;
    }
    FrameCoder coder;
    int64_t frames = 0;
    for (auto _ : state) {
        const CompressFrameResult r =
            CompressFrame(*encoder, coder, routines, pictureOf(frames), output, false);
        if (r.status != CompressFrameStatus::kOk) {
            state.SkipWithError("frame not coded");
            return;
        }
        ++frames;
    }
    state.SetItemsProcessed(frames);
    char label[96];
    std::snprintf(label, sizeof label, "%llu bytes/frame, hash %016llx",
                  static_cast<unsigned long long>(bytes / kPictureCount),
                  static_cast<unsigned long long>(hash));
    state.SetLabel(label);
}

void RegisterAll() {
    constexpr std::array<std::array<int, 2>, 2> kSizes = {{{640, 480}, {1280, 720}}};
    for (const auto& size : kSizes)
        for (int profile : {0, 3})
            for (int quantizer : {10, 32, 56})
                for (bool machine : {false, true}) {
                    const std::string name =
                        "Encode/" + std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                        (profile == 0 ? "/simple" : "/advanced") + "/q" +
                        std::to_string(quantizer) + (machine ? "/machine" : "/plain");
                    benchmark::RegisterBenchmark(name.c_str(),
                                                 [=](benchmark::State& s) {
                                                     EncodeClip(s, size[0], size[1], profile,
                                                                quantizer, machine);
                                                 })
                        ->Unit(benchmark::kMillisecond)
                        ->MinTime(0.5);
                }
}

// Real photographic clips (the workplace's renderer writes vga.y4m and hd.y4m into the folder
// KZ9_BENCH_CLIPS names): the good-quality, best-quality and realtime modes at a middle
// quantizer, machine routines.
void RegisterClips() {
    const char* folder = std::getenv("KZ9_BENCH_CLIPS");
    if (folder == nullptr || *folder == '\0') return;
    constexpr std::array<std::pair<int, const char*>, 3> kModes = {
        {{1, "good"}, {2, "best"}, {0, "realtime"}}};
    for (const char* clip : {"vga", "hd"}) {
        const std::string path = std::string(folder) + "/" + clip + ".y4m";
        for (const auto& entry : kModes) {
            const int mode = entry.first;
            const std::string name = std::string("EncodeRealClip/") + clip + "/" + entry.second;
            benchmark::RegisterBenchmark(
                name.c_str(),
                [=](benchmark::State& s) { EncodeClip(s, 0, 0, 3, 40, true, mode, path); })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5);
        }
    }
}

const bool registered = (RegisterAll(), RegisterClips(), true);

}  // namespace
