// Data rate against target: each real photographic clip (KZ9_BENCH_CLIPS names the folder
// holding vga.y4m and hd.y4m, and cif.y4m when present) is encoded whole through the public
// interface at a few data rates, streaming (CBR) and local-file (VBR), in the good-quality
// mode. The counters give the target and the achieved rate in kbit/s (1024 bits), the
// achieved share of the target in percent, the frames left out and the mean quantizer index.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kz9/kz9.h"
#include "support/clip_picture.h"
#include "support/y4m_clip.h"

namespace {

// Registers one benchmark per clip, rate mode and target rate during static initialisation,
// provided the folder variable is set. Each benchmark loads its clip, passes it frame by frame
// through a fresh encoder in EncodeAtRate, and turns the returned totals into counters. Results
// are therefore independent of the order in which benchmarks run. This limit caps a clip at 10
// seconds of 30 frames each.
constexpr size_t kMaxFrames = 300;

// The ok flag turns true only after the whole clip is encoded, so the other fields count only when
// it is set.
struct RateResult {
    double achievedKbps = 0;
    int64_t dropped = 0;
    double meanQuantizer = 0;
    bool ok = false;
};

// Works in lockstep: each picture sent is followed by one fetch, and any status other than KZ9_OK
// ends the run with ok still false.
RateResult EncodeAtRate(const kz9test::Y4mClip& clip, int32_t kbps, kz9_rate_mode mode) {
    RateResult result;
    kz9_encoder_config config;
    kz9_encoder_config_default(&config);
    config.width = clip.width;
    config.height = clip.height;
    config.mode = KZ9_ENCODER_GOOD_FAST;
    config.data_rate_kbps = kbps;
    // Must agree with the 30.0 used below to turn the frame count into seconds.
    config.frame_rate_num = 30;
    config.rate_mode = mode;
    config.drop_frames = 1;
    kz9_encoder* encoder = nullptr;
    if (kz9_encoder_create(&config, &encoder) != KZ9_OK) return result;
    uint64_t bytes = 0;
    int64_t quantizerSum = 0;
    int64_t coded = 0;
    for (const std::vector<uint8_t>& frame : clip.frames) {
        const kz9_picture source = kz9test::I420Picture(clip.width, clip.height, frame.data());
        kz9_encoded_frame out{};
        out.struct_size = sizeof out;
        if (kz9_encoder_send_picture(encoder, &source) != KZ9_OK ||
            kz9_encoder_get_frame(encoder, &out) != KZ9_OK) {
            // The early exit has to release the encoder itself, since nothing else owns it.
            kz9_encoder_destroy(encoder);
            return result;
        }
        bytes += out.size;
        // A size of zero marks a frame left out; it stays out of the quantizer mean but still
        // counts towards the duration.
        if (out.size == 0) {
            ++result.dropped;
        } else {
            quantizerSum += out.quantizer;
            ++coded;
        }
    }
    kz9_encoder_destroy(encoder);
    const double seconds = static_cast<double>(clip.frames.size()) / 30.0;
    // Example: 300 frames last 10 seconds, so 1280000 bytes give 1280000 * 8 / 1024 / 10 = 1000
    // kbit/s.
    result.achievedKbps = static_cast<double>(bytes) * 8.0 / 1024.0 / seconds;
    // The test avoids a division by zero when no frame was coded.
    result.meanQuantizer = coded > 0 ? static_cast<double>(quantizerSum) / coded : 0;
    result.ok = true;
    return result;
}

void RegisterClips() {
    const char* folder = std::getenv("KZ9_BENCH_CLIPS");
    // An unset or empty variable registers nothing, so the program still runs without clips.
    if (folder == nullptr || *folder == '\0') return;
    struct ClipRates {
        const char* name;
        std::array<int32_t, 3> kbps;
    };
    const ClipRates clips[] = {
        {"cif", {200, 500, 1200}}, {"vga", {500, 1200, 3000}}, {"hd", {1200, 3000, 8000}}};
    for (const ClipRates& c : clips) {
        const std::string path = std::string(folder) + "/" + c.name + ".y4m";
        for (kz9_rate_mode mode : {KZ9_RATE_CBR, KZ9_RATE_VBR})
            for (int32_t kbps : c.kbps) {
                // Gives names such as DataRate/vga/cbr/500.
                const std::string name = std::string("DataRate/") + c.name +
                                         (mode == KZ9_RATE_CBR ? "/cbr/" : "/vbr/") +
                                         std::to_string(kbps);
                // The lambda copies the path, rate and mode, because the loop variables are gone
                // when it runs. A single iteration is enough, as it encodes the whole clip.
                benchmark::RegisterBenchmark(
                    name.c_str(),
                    [=](benchmark::State& state) {
                        kz9test::Y4mClip clip;
                        // Loading happens before the timed loop. An absent file, such as the
                        // optional cif clip, is reported as an error for its own benchmarks and
                        // the others go on.
                        if (!kz9test::ReadY4mClip(path, kMaxFrames, clip)) {
                            state.SkipWithError("clip not readable");
                            return;
                        }
                        RateResult r;
                        for (auto _ : state) r = EncodeAtRate(clip, kbps, mode);
                        if (!r.ok) {
                            state.SkipWithError("encoding failed");
                            return;
                        }
                        state.counters["target_kbps"] = kbps;
                        state.counters["achieved_kbps"] = r.achievedKbps;
                        // Achieving 450 kbit/s for a target of 500 shows as 90.
                        state.counters["percent"] = 100.0 * r.achievedKbps / kbps;
                        state.counters["dropped"] = static_cast<double>(r.dropped);
                        state.counters["mean_q"] = r.meanQuantizer;
                    })
                    ->Unit(benchmark::kSecond)
                    ->Iterations(1);
            }
    }
}

const bool registered = (RegisterClips(), true);

}  // namespace
