// Whole-clip encoding speed and quality on the real photographic clips (KZ9_BENCH_CLIPS names
// the folder holding vga.y4m, hd.y4m and, for the realtime cases, fhd.y4m).
//
// EncodeAtRate: each clip once through the public interface at the data rate users pick for
// its size (640 x 480 at 1000 kbit/s, 1280 x 720 at 3000 kbit/s, 1920 x 1080 at 6000 kbit/s,
// thousands of bits per second),
// 30 fps, streaming, in the good-quality (also with the plain routines), realtime and best
// modes. Counters: frames per second
// of the encoding calls alone, the achieved rate, and the global PSNR (luma, and all planes
// weighted by samples) of the encoder's reconstruction against the source. With KZ9_BENCH_OUT
// set, the reconstruction is also written there as <clip>-<mode>.y4m for an outside meter.
//
// RealtimeSettle: the realtime mode at 1280 x 720 and 1920 x 1080, 30 fps, the clip played
// three times, each frame timed: the effort level it settles at (mean over the last half), the
// mean and the 90th percentile of the frame times there against the budget of (16 - cpuUse) / 16
// of a frame period, and the share of frames over it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "encoder/compress_frame.h"
#include "encoder/encoder_config.h"
#include "encoder/encoder_instance.h"
#include "encoder/encoder_routine_set.h"
#include "encoder/frame_modes.h"
#include "kz9/kz9.h"
#include "support/clip_picture.h"
#include "support/y4m_clip.h"

namespace {

using Clock = std::chrono::steady_clock;

// The stream header that EncodeClip writes spells this rate out as F30:1, so a change here needs
// the same change there.
constexpr int kFrameRate = 30;

// Kilobits of 1000 bits, as users and other encoders count them, in the configuration's 1024.
int32_t ConfigKbps(int kbps1000) {
    // Adding 0.5 before the cast rounds to the nearest whole number: 1000 gives 976.56 and so 977,
    // 3000 gives 2930, 6000 gives 5859.
    return static_cast<int32_t>(kbps1000 * 1000.0 / 1024.0 + 0.5);
}

// Sums over a whole clip rather than a mean of per-frame figures, so the PSNR made from them is
// global and planes can be pooled by adding their fields.
struct PlaneError {
    double sse = 0;
    double samples = 0;
};

// A mean squared error of 1 gives 48.13 dB. An error of zero, which would divide by zero, returns
// the cap of 100, and so does a default PlaneError; tiny errors are held to the same cap.
double Psnr(const PlaneError& e) {
    if (e.sse <= 0) return 100.0;
    return std::min(100.0, 10.0 * std::log10(255.0 * 255.0 * e.samples / e.sse));
}

// The figures count only when ok is true: a run that fails part way returns with the plane sums of
// the frames before the failure and with seconds and kbps still zero.
struct ClipRun {
    double seconds = 0;
    double kbps = 0;
    PlaneError planes[3];
    bool ok = false;
};

// Sends each frame, takes its coded form and then the encoder's reconstruction, and adds the
// squared differences to the run's plane sums. The caller owns `out`, which may be null for no
// picture output; the encoder is destroyed on each path that follows its creation.
ClipRun EncodeClip(const kz9test::Y4mClip& clip, int mode, int kbps1000, uint32_t cpuFlags,
                   std::FILE* out) {
    ClipRun run;
    kz9_encoder_config config;
    kz9_encoder_config_default(&config);
    config.width = clip.width;
    config.height = clip.height;
    config.cpu_flags = cpuFlags;
    config.mode = mode;
    config.profile = 1;
    config.data_rate_kbps = ConfigKbps(kbps1000);
    config.frame_rate_num = kFrameRate;
    config.rate_mode = KZ9_RATE_CBR;
    kz9_encoder* encoder = nullptr;
    // Nothing has been created or written at this point, so the run goes back as it is, with ok
    // false.
    if (kz9_encoder_create(&config, &encoder) != KZ9_OK) return run;
    if (out != nullptr)
        std::fprintf(out, "YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420jpeg\n", clip.width, clip.height);
    uint64_t bytes = 0;
    // Adds up the time of the send and get calls alone; fetching the reconstruction, measuring the
    // error and writing the file stay outside it.
    Clock::duration encoding{};
    for (const std::vector<uint8_t>& frame : clip.frames) {
        const kz9_picture source = kz9test::I420Picture(clip.width, clip.height, frame.data());
        kz9_encoded_frame coded{};
        // The size field is filled in before the call, here and for the reconstruction below,
        // because the structure is handed to the library to be completed.
        coded.struct_size = sizeof coded;
        const Clock::time_point start = Clock::now();
        // The && keeps the order: a coded frame is asked for only when the picture was accepted.
        // Each picture must yield its frame at once, since a get that does not return KZ9_OK ends
        // the run as failed.
        const bool sent = kz9_encoder_send_picture(encoder, &source) == KZ9_OK &&
                          kz9_encoder_get_frame(encoder, &coded) == KZ9_OK;
        encoding += Clock::now() - start;
        kz9_picture reconstruction{};
        reconstruction.struct_size = sizeof reconstruction;
        // The reconstruction is fetched before the next picture is sent, so it is compared with
        // the source frame it was made from.
        if (!sent || kz9_encoder_get_reconstruction(encoder, &reconstruction) != KZ9_OK) {
            kz9_encoder_destroy(encoder);
            return run;
        }
        bytes += coded.size;
        if (out != nullptr) std::fputs("FRAME\n", out);
        // A height short of a macroblock multiple is coded with the top rows repeated above
        // the picture (the pictures' row 0 is the bottom row): the source starts below them.
        const int extraRows = reconstruction.height - clip.height;
        for (int p = 0; p < 3; ++p) {
            const int w = p == 0 ? clip.width : clip.width / 2;
            const int h = p == 0 ? clip.height : clip.height / 2;
            // For a 1080-row clip coded as 1088 rows, extraRows is 8: luma skips 8 rows and each
            // chroma plane, at half the height, skips 4.
            const int skip = p == 0 ? extraRows : extraRows / 2;
            const uint8_t* s = source.planes[p];
            for (int r = 0; r < h; ++r) {
                // Source rows are stepped by the visible width, so the clip's planes must be
                // packed without row padding. The reconstruction is stepped by its own stride, in
                // signed arithmetic.
                const uint8_t* a = s + static_cast<size_t>(r) * static_cast<size_t>(w);
                const uint8_t* b = reconstruction.planes[p] +
                                   static_cast<ptrdiff_t>(r + skip) * reconstruction.strides[p];
                for (int c = 0; c < w; ++c) {
                    const double d = static_cast<double>(a[c]) - b[c];
                    run.planes[p].sse += d * d;
                }
                // Writes only the visible width of the visible rows, plane after plane, so the
                // file holds pictures of the clip's size as its header promises, without the coded
                // padding.
                if (out != nullptr) std::fwrite(b, 1, static_cast<size_t>(w), out);
            }
            run.planes[p].samples += static_cast<double>(w) * h;
        }
    }
    kz9_encoder_destroy(encoder);
    run.seconds = std::chrono::duration<double>(encoding).count();
    // Bits in thousands over the playing time, not the encoding time: 1,250,000 bytes for 300
    // frames are 10,000 kilobits over 10 seconds, or 1000 kbit/s. These are units of 1000 bits, as
    // in the requested rate before ConfigKbps.
    run.kbps = static_cast<double>(bytes) * 8.0 / 1000.0 /
               (static_cast<double>(clip.frames.size()) / kFrameRate);
    run.ok = true;
    return run;
}

// Everything but budgetMs describes the second half of the timed frames. The level is a mean of
// whole levels, so it can be fractional when the encoder moves between two of them.
struct Settle {
    double level = 0;
    double meanMs = 0;
    double p90Ms = 0;
    double overBudget = 0;  // share of frames
    double budgetMs = 0;
    bool ok = false;
};

// The frame driver codes whole macroblocks: the edges repeated to multiples of 16, as the
// public interface does.
kz9test::Y4mClip PadToMacroblocks(const kz9test::Y4mClip& clip) {
    kz9test::Y4mClip padded;
    // Rounds up to the next multiple of 16: 1080 becomes 1088, while 1920 and 720 stay as they
    // are. Half of a padded size is then a whole number of 8-sample chroma blocks.
    padded.width = (clip.width + 15) / 16 * 16;
    padded.height = (clip.height + 15) / 16 * 16;
    for (const std::vector<uint8_t>& f : clip.frames) {
        std::vector<uint8_t> p;
        const uint8_t* plane = f.data();
        for (int i = 0; i < 3; ++i) {
            const int w = i == 0 ? clip.width : clip.width / 2;
            const int h = i == 0 ? clip.height : clip.height / 2;
            const int pw = i == 0 ? padded.width : padded.width / 2;
            const int ph = i == 0 ? padded.height : padded.height / 2;
            for (int r = 0; r < ph; ++r) {
                const uint8_t* row =
                    plane + static_cast<size_t>(std::min(r, h - 1)) * static_cast<size_t>(w);
                p.insert(p.end(), row, row + w);
                p.insert(p.end(), static_cast<size_t>(pw - w), row[w - 1]);
            }
            // Steps by the unpadded plane size, because `plane` walks the source frame and not the
            // padded copy.
            plane += static_cast<size_t>(w) * static_cast<size_t>(h);
        }
        padded.frames.push_back(std::move(p));
    }
    return padded;
}

// Calls the frame driver directly, which gives access to the mode chooser's effort level. One
// encoder and one FrameCoder serve all plays, so what they adapted to in one play carries into the
// next. Any failure returns a Settle with ok false.
Settle RunRealtime(const kz9test::Y4mClip& source, int kbps1000, int plays) {
    const kz9test::Y4mClip clip = PadToMacroblocks(source);
    Settle settle;
    // Built on the first call and kept for the life of the program, so the set outlives each
    // encoder made from it and later cases do not pay for detection again.
    static const kz9::EncoderRoutineSet routines = [] {
        kz9::EncoderRoutineSet r{};
        kz9::InitEncoderRoutineSet(r, kz9::DetectProcessorSelection());
        return r;
    }();
    kz9::EncoderConfig config;
    config.frameWidth = clip.width;
    config.frameHeight = clip.height;
    config.mode = 0;
    config.profile = 3;
    config.dataRate = ConfigKbps(kbps1000);
    config.frameRate = kFrameRate;
    kz9::EncoderInstancePtr encoder = kz9::CreateEncoder(config, routines.codec);
    if (!encoder) return settle;
    // Measured once and shared by all the cases, then put into the encoder before its first frame
    // is coded.
    static const uint32_t speed = kz9::MeasureProcessorSpeed();
    encoder->reconstruction->cyclesPerMicrosecond = speed;
    kz9::FrameCoder coder;
    // Sized once from the padded dimensions and reused for each frame; the coded bytes are not
    // kept, as only time and level matter here.
    std::vector<uint8_t> output(kz9::MaxCompressedFrameBytes(clip.width, clip.height));
    // Locates the planes in the packed I420 frame: U starts after the luma and V a quarter of the
    // luma size later. The division is exact because both padded dimensions are multiples of 16.
    const size_t luma = static_cast<size_t>(clip.width) * static_cast<size_t>(clip.height);
    std::vector<double> ms;
    std::vector<int> levels;
    for (int play = 0; play < plays; ++play)
        for (const std::vector<uint8_t>& p : clip.frames) {
            // Upside down (the driver's row 0 is the bottom row): the same work.
            const int w = clip.width;
            const int h = clip.height;
            const kz9::PictureDescriptor picture{w,
                                                 h,
                                                 w,
                                                 w / 2,
                                                 h / 2,
                                                 w / 2,
                                                 p.data(),
                                                 p.data() + luma,
                                                 p.data() + luma + luma / 4};
            const Clock::time_point start = Clock::now();
            const kz9::CompressFrameResult r =
                kz9::CompressFrame(*encoder, coder, routines, picture, output, false);
            // The clock is read before the status check and before the level is queried, so
            // neither adds to the frame's time.
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (r.status != kz9::CompressFrameStatus::kOk) return settle;
            // A coder without a mode chooser counts as level 0. Since a failed frame returns
            // above, ms and levels have the same length and the same order when the loop below
            // reads them.
            levels.push_back(coder.modeChooser ? kz9::RealtimeLevelOf(*coder.modeChooser) : 0);
        }
    // Leaves out the first half, where the level may still be moving. A 300-frame clip played
    // three times gives 900 timings, of which the last 450 count.
    const size_t half = ms.size() / 2;
    std::vector<double> tail(ms.begin() + static_cast<ptrdiff_t>(half), ms.end());
    // cpuUse is read back from the configuration, which left it at its default. A value of 4, for
    // example, would allow 12 sixteenths of the 33.3 ms period, or 25 ms.
    settle.budgetMs = 1000.0 / kFrameRate * (16 - config.cpuUse) / 16.0;
    double sum = 0;
    double levelSum = 0;
    int over = 0;
    for (size_t i = half; i < ms.size(); ++i) {
        sum += ms[i];
        levelSum += levels[i];
        over += ms[i] > settle.budgetMs ? 1 : 0;
    }
    settle.meanMs = sum / static_cast<double>(tail.size());
    settle.level = levelSum / static_cast<double>(tail.size());
    settle.overBudget = static_cast<double>(over) / static_cast<double>(tail.size());
    // Only the copy is sorted; ms itself stays in playing order, matched with levels. With 450
    // timings the index is 405, so 405 of them are no longer than the one reported.
    std::sort(tail.begin(), tail.end());
    settle.p90Ms = tail[tail.size() * 9 / 10];
    settle.ok = true;
    return settle;
}

void RegisterClips() {
    const char* folder = std::getenv("KZ9_BENCH_CLIPS");
    // Without a clip folder no case is registered, so a machine that lacks the clips runs none of
    // these instead of reporting failures.
    if (folder == nullptr || *folder == '\0') return;
    const char* outFolder = std::getenv("KZ9_BENCH_OUT");
    struct Rate {
        const char* clip;
        int kbps;
    };
    const Rate rates[] = {{"vga", 1000}, {"hd", 3000}, {"fhd", 6000}};
    const struct {
        int mode;
        const char* name;
        uint32_t cpuFlags;
    } modes[] = {{KZ9_ENCODER_GOOD_FAST, "good", KZ9_CPU_ALL},
                 {KZ9_ENCODER_GOOD_FAST, "good-plain", 0},
                 {KZ9_ENCODER_REALTIME, "realtime", KZ9_CPU_ALL},
                 {KZ9_ENCODER_BEST, "best", KZ9_CPU_ALL}};
    for (const Rate& rate : rates)
        for (const auto& m : modes) {
            // At 1080p only what the realtime comparison needs.
            if (std::string(rate.clip) == "fhd" && m.mode == KZ9_ENCODER_BEST) continue;
            // Together with the check above this leaves the good and realtime cases for fhd.
            if (std::string(rate.clip) == "fhd" && m.cpuFlags != KZ9_CPU_ALL) continue;
            const std::string path = std::string(folder) + "/" + rate.clip + ".y4m";
            const std::string name = std::string("EncodeAtRate/") + rate.clip + "/" + m.name;
            // An empty path stands for no output; the benchmark body tests for it before opening a
            // file.
            const std::string outPath =
                outFolder != nullptr && *outFolder != '\0'
                    ? std::string(outFolder) + "/" + rate.clip + "-" + m.name + ".y4m"
                    : std::string();
            const int mode = m.mode;
            const uint32_t cpuFlags = m.cpuFlags;
            const int kbps = rate.kbps;
            benchmark::RegisterBenchmark(
                name.c_str(),
                [=](benchmark::State& state) {
                    kz9test::Y4mClip clip;
                    if (!kz9test::ReadY4mClip(path, 1000, clip)) {
                        state.SkipWithError("clip not readable");
                        return;
                    }
                    ClipRun r;
                    for (auto _ : state) {
                        // A file that cannot be opened gives null, which EncodeClip takes as no
                        // output, so the timing still runs.
                        std::FILE* out =
                            outPath.empty() ? nullptr : std::fopen(outPath.c_str(), "wb");
                        r = EncodeClip(clip, mode, kbps, cpuFlags, out);
                        if (out != nullptr) std::fclose(out);
                        // Reports the encoding time alone, which UseManualTime below makes the
                        // case's time; the error sums and file writes in EncodeClip would
                        // otherwise count.
                        state.SetIterationTime(r.seconds);
                    }
                    if (!r.ok) {
                        state.SkipWithError("encoding failed");
                        return;
                    }
                    // Pooling weights each plane by its samples. In 4:2:0 luma has four of every
                    // six, so a luma mean squared error of 4 with 1 in both chroma planes gives 3.
                    const PlaneError all{
                        r.planes[0].sse + r.planes[1].sse + r.planes[2].sse,
                        r.planes[0].samples + r.planes[1].samples + r.planes[2].samples};
                    state.counters["fps"] = static_cast<double>(clip.frames.size()) / r.seconds;
                    state.counters["kbps"] = r.kbps;
                    state.counters["psnr_y"] = Psnr(r.planes[0]);
                    state.counters["psnr_yuv"] = Psnr(all);
                })
                ->UseManualTime()
                ->Unit(benchmark::kSecond)
                ->Iterations(1);
        }
    const Rate realtime[] = {{"vga", 1000}, {"hd", 3000}, {"fhd", 6000}};
    for (const Rate& rate : realtime) {
        const std::string path = std::string(folder) + "/" + rate.clip + ".y4m";
        const int kbps = rate.kbps;
        benchmark::RegisterBenchmark((std::string("RealtimeSettle/") + rate.clip).c_str(),
                                     [=](benchmark::State& state) {
                                         kz9test::Y4mClip clip;
                                         if (!kz9test::ReadY4mClip(path, 1000, clip)) {
                                             state.SkipWithError("clip not readable");
                                             return;
                                         }
                                         Settle s;
                                         // The case's own time here covers the padding and all
                                         // three plays; the per-frame results are in the counters.
                                         for (auto _ : state) s = RunRealtime(clip, kbps, 3);
                                         if (!s.ok) {
                                             state.SkipWithError("encoding failed");
                                             return;
                                         }
                                         state.counters["level"] = s.level;
                                         state.counters["mean_ms"] = s.meanMs;
                                         state.counters["p90_ms"] = s.p90Ms;
                                         state.counters["budget_ms"] = s.budgetMs;
                                         state.counters["over_budget"] = s.overBudget;
                                     })
            ->Unit(benchmark::kSecond)
            ->Iterations(1);
    }
}

// Initialising this constant registers the cases before main runs, so the environment variables
// must be set before the program starts.
const bool registered = (RegisterClips(), true);

}  // namespace
