// Frames per second of whole-frame decoding as a host gets it: every frame goes through the
// driver's message entry (open, decompress-begin, one ICM_DECOMPRESS per frame into the host's
// buffer, end, close), so the figures include the output step: post-processing, and the
// conversion into I420 or bottom-up RGB32.
//
// The streams come from the test stream writer: Simple Profile, two bool-coded partitions, one
// key frame and 29 inter frames (a one-second group at 30 frames per second, decoded round and
// round), with probabilities fitted to the stream as an encoder sends them. Inter frames mix
// still, predicted and new vectors (quarter-pixel fractions around a slow pan), split
// macroblocks, golden-frame references and intra macroblocks. The three bit rates are about
// 0.5, 2 and 8 Mbit/s at 640 x 480 and three times that at 1280 x 720; the counter kbit/s@30
// gives what each stream really codes.
//
// The settings reach the driver as a host sends them, in state option blobs once a hurried
// empty frame has made the decoder object: the level (which also ends load adaptation, so the
// level asked for is the level used), no clamps, no deinterlacing and no noise. The Library
// cases decode the same streams through libkz9 (kz9_decoder_send_frame, then
// kz9_decoder_convert into a buffer of the same format), and fail when their pictures differ
// from the driver's. Each case's label carries a hash of every output picture of one pass,
// which an optimisation must leave unchanged. Before timing, each case decodes its stream again
// at every tier this processor runs (a decoder instance of that tier's routine set handed to
// the decoder object the messages reach): a tier whose pictures differ from the driver's fails
// the case, and the program then exits with status 1.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "convert/output_surface.h"
#include "decoder/codec_routines.h"
#include "decoder/decoder_instance.h"
#include "driver/decoder_registry.h"
#include "driver/decompress_glue.h"
#include "driver/driver_proc.h"
#include "driver/format_negotiation.h"
#include "driver/load_init.h"
#include "driver/startup.h"
#include "dsp/processor.h"
#include "kz9/kz9.h"
#include "platform/vfw_types.h"
#include "support/checkasm.h"
#include "support/stream_writer.h"
#include "support/token_statistics.h"

namespace {

using namespace kz9test;

struct Size {
    int mbCols;
    int mbRows;
};

// What a stream codes. Quantizer indices grow with the rate (63 is the finest step); the
// detail figures are the most coefficients a block may get, and the share of inter macroblocks
// that code any.
struct Rate {
    const char* name;
    int quantizer;
    int keyDetail;
    int interDetail;
    int interCodedPercent;
    int interDcDivisor;  // inter DCs are small corrections
    int largeValueOneIn;
    int newVectorPercent;  // macroblocks with a vector of their own; the rest reuse one
    int splitPercent;      // the part of those with four vectors
};

struct Output {
    const char* name;
    DWORD compression;
    WORD bits;
};

struct Case {
    int level;  // post-processing level
    Output output;
};

constexpr std::array<Size, 2> kSizes = {{{40, 30}, {80, 45}}};
constexpr std::array<Rate, 3> kRates = {{
    {"low", 20, 1, 1, 6, 16, 24, 10, 2},
    {"middle", 36, 6, 3, 30, 8, 10, 24, 4},
    {"high", 50, 16, 9, 80, 3, 5, 28, 6},
}};
const Output kI420{"I420", kz9::MakeFourCC("I420"), 12};
const Output kRgb32{"RGB32", BI_RGB, 32};
const std::array<Case, 4> kCases = {{{0, kI420}, {6, kRgb32}, {0, kRgb32}, {6, kI420}}};
constexpr int kFrames = 30;

using Stream = std::vector<std::vector<uint8_t>>;

Stream MakeStream(const Size& size, const Rate& rate) {
    std::mt19937 rng(7);
    const auto uniform = [&rng](int lo, int hi) {
        return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
    };
    // Low frequencies carry most of the values, as in transformed pictures.
    const auto fill = [&](MacroblockSpec& mb, int mbIndex, int detail) {
        for (int b = 0; b < 6; ++b) {
            Block block{};
            block[0] = ((mbIndex * 7 + b * 13) % 50) - 25 + uniform(-2, 2);
            const int count = uniform(0, detail);
            for (int n = 0; n < count; ++n) {
                const int pos = 1 + uniform(0, rng() % 4 == 0 ? 62 : 14);
                const bool large = rng() % static_cast<unsigned>(rate.largeValueOneIn) == 0;
                const int v = uniform(1, large ? 40 : 4);
                block[pos] = rng() % 2 ? v : -v;
            }
            mb.blocks[b] = block;
        }
    };

    FrameSpec key = KeyFrame(size.mbCols, size.mbRows, rate.quantizer);
    key.multiPartition = true;
    for (size_t i = 0; i < key.macroblocks.size(); ++i)
        fill(key.macroblocks[i], static_cast<int>(i), rate.keyDetail);

    // InterFrame needs the key frame's geometry; the inter frames are described before the key
    // frame is written so that it can carry probabilities fitted to the whole group.
    StreamWriter geometry;
    (void)geometry.WriteFrame(KeyFrame(size.mbCols, size.mbRows, rate.quantizer));
    std::vector<FrameSpec> inter;
    for (int n = 1; n < kFrames; ++n) {
        FrameSpec f = InterFrame(geometry, kNoVectorLast, rate.quantizer);
        f.multiPartition = true;
        f.goldenRefresh = n % 10 == 0;
        // A slow pan with quarter-pixel fractions, and local motion around it.
        const Vector pan{5 + n % 3, -3};
        for (size_t i = 0; i < f.macroblocks.size(); ++i) {
            MacroblockSpec& mb = f.macroblocks[i];
            // Of every 100: 4 intra, 8 from the golden frame, the new vectors, and the rest
            // still or predicted from the neighbours.
            const int r = uniform(0, 99);
            const int reused = 100 - 12 - rate.newVectorPercent;
            mb.mode = r < 4                         ? kIntra
                      : r < 8                       ? kNoVectorGolden
                      : r < 12                      ? kNearestGolden
                      : r < 12 + reused * 4 / 10    ? kNoVectorLast
                      : r < 12 + reused * 8 / 10    ? kNearestLast
                      : r < 12 + reused             ? kNearLast
                      : r < 100 - rate.splitPercent ? kNewVectorLast
                                                    : kFourVectors;
            mb.vector = {pan.x + uniform(-12, 12), pan.y + uniform(-12, 12)};
            for (int b = 0; b < 4; ++b) {
                mb.blockModes[b] = b % 2 ? kNewVectorLast : kNearestLast;
                mb.blockVectors[b] = {pan.x + uniform(-8, 8), pan.y + uniform(-8, 8)};
            }
            if (mb.mode == kIntra) {
                fill(mb, static_cast<int>(i), rate.keyDetail);
            } else if (uniform(0, 99) < rate.interCodedPercent) {
                fill(mb, static_cast<int>(i), rate.interDetail);
                for (auto& block : mb.blocks) block[0] /= rate.interDcDivisor;
            }
        }
        inter.push_back(std::move(f));
    }

    TokenStatistics statistics;
    const auto count = [&statistics](const FrameSpec& f) {
        for (const MacroblockSpec& mb : f.macroblocks)
            for (int b = 0; b < 6; ++b) statistics.Count(mb.blocks[b], b < 4 ? 0 : 1);
    };
    count(key);
    for (const FrameSpec& f : inter) count(f);
    statistics.Apply(key.updates);

    StreamWriter writer;
    Stream out;
    out.push_back(writer.WriteFrame(key));
    for (const FrameSpec& f : inter) out.push_back(writer.WriteFrame(f));
    return out;
}

// The four output cases of a size and rate share one stream.
const Stream& StreamFor(size_t sizeIndex, size_t rateIndex) {
    static std::map<std::pair<size_t, size_t>, Stream> streams;
    auto [it, made] = streams.try_emplace({sizeIndex, rateIndex});
    if (made) it->second = MakeStream(kSizes[sizeIndex], kRates[rateIndex]);
    return it->second;
}

// The post-processor adds noise at levels 5 and 6 unless told not to; the library adds none.
constexpr int32_t kDecoderOptionAddNoise = 9;

LRESULT Send(DWORD_PTR id, UINT message, const void* p1 = nullptr, const void* p2 = nullptr) {
    return kz9::DispatchDriverMessage(id, nullptr, message, reinterpret_cast<LPARAM>(p1),
                                      reinterpret_cast<LPARAM>(p2));
}

// The driver instance of one case, closed however the case ends.
class Session {
  public:
    Session() {
        ICOPEN open{};
        open.dwSize = sizeof(open);
        open.fccType = ICTYPE_VIDEO;
        open.fccHandler = kz9::kFourCCKZ90;
        id_ = static_cast<DWORD_PTR>(Send(0, DRV_OPEN, nullptr, &open));
    }
    ~Session() {
        if (id_ == 0) return;
        if (begun_) (void)Send(id_, ICM_DECOMPRESS_END);
        (void)Send(id_, DRV_CLOSE);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] bool IsOpen() const { return id_ != 0; }
    [[nodiscard]] bool Begin(BITMAPINFOHEADER& input, BITMAPINFOHEADER& output) {
        begun_ = Send(id_, ICM_DECOMPRESS_BEGIN, &input, &output) == ICERR_OK;
        return begun_;
    }
    [[nodiscard]] bool Decompress(ICDECOMPRESS& record) const {
        return Send(id_, ICM_DECOMPRESS, &record, reinterpret_cast<const void*>(sizeof(record))) ==
               ICERR_OK;
    }
    // A hurried empty frame makes the decoder object, which then takes the settings at once.
    [[nodiscard]] bool Configure(BITMAPINFOHEADER& input, BITMAPINFOHEADER& output,
                                 int level) const {
        ICDECOMPRESS prime{};
        prime.dwFlags = ICDECOMPRESS_HURRYUP;
        prime.lpbiInput = &input;
        prime.lpbiOutput = &output;
        input.biSizeImage = 0;
        if (!Decompress(prime)) return false;
        const std::array<std::array<int32_t, 2>, 5> options = {{
            {kz9::kDecoderOptionPostProcessingLevel, level},
            {kz9::kDecoderOptionDeinterlace, 0},
            {kz9::kDecoderOptionBlackClamp, 0},
            {kz9::kDecoderOptionWhiteClamp, 0},
            {kDecoderOptionAddNoise, 0},
        }};
        for (const auto& [code, value] : options) {
            std::array<uint8_t, 16> blob{};
            const std::array<uint32_t, 4> words = {kz9::kFourCCKZ90, 0, static_cast<uint32_t>(code),
                                                   static_cast<uint32_t>(value)};
            for (size_t w = 0; w < words.size(); ++w)
                for (size_t b = 0; b < 4; ++b)
                    blob[4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
            if (Send(id_, ICM_SETSTATE, blob.data(), reinterpret_cast<const void*>(blob.size())) !=
                static_cast<LRESULT>(blob.size())) {
                return false;
            }
        }
        return true;
    }

  private:
    DWORD_PTR id_ = 0;
    bool begun_ = false;
};

uint32_t Fnv(const std::vector<uint8_t>& bytes, uint32_t h) {
    for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
    return h;
}

constexpr uint32_t kFnvStart = 2166136261u;

bool g_tiersDiffer = false;

// The routine set of every tier this processor runs, made once.
struct TierSet {
    std::string name;
    kz9::CodecRoutines routines;
};

const std::vector<TierSet>& TierSets() {
    static const std::vector<TierSet> sets = [] {
        std::vector<TierSet> made;
        for (const NamedSelection& named : RunnableSelections()) {
            made.push_back({named.name, {}});
            kz9::InitCodecRoutines(made.back().routines, named.selection);
        }
        return made;
    }();
    return sets;
}

// The stream decoded as the decompress messages decode it, through the decoder object with the
// surface the glue describes and the options it replays for these settings, but with a decoder
// instance of `routines` handed to the object (the option that gives the decoder side an
// instance it does not own). False when the driver's path refuses something.
bool TierPictures(const Stream& stream, const kz9::CodecRoutines& routines,
                  const BITMAPINFOHEADER& input, const BITMAPINFOHEADER& output, int level,
                  uint32_t& hash) {
    kz9::DecoderInstancePtr instance =
        kz9::CreateDecoderInstance(input.biWidth, input.biHeight, routines);
    kz9::DecoderObject* object = kz9::CreateDecoderObject(nullptr, input.biCompression);
    if (instance == nullptr || object == nullptr) return false;
    object = kz9::ReinitialiseDecoderObject(object, nullptr, input.biCompression, input.biWidth,
                                            input.biHeight);
    if (object == nullptr) return false;
    kz9::SetDecoderObjectOption(object, kz9::kDecoderOptionEncoderState,
                                reinterpret_cast<intptr_t>(instance.get()));
    kz9::SetDecoderObjectOption(object, kz9::kDecoderOptionPostProcessingLevel, level);
    kz9::SetDecoderObjectOption(object, kz9::kDecoderOptionDeinterlace, 0);
    kz9::SetDecoderObjectOption(object, kDecoderOptionAddNoise, 0);

    const ICDECOMPRESSEX ex = kz9::MakeDecompressExRecord(&input, &output);
    kz9::OutputGeometry g;
    std::vector<uint8_t> picture(output.biSizeImage);
    bool decoded = kz9::ComputeOutputGeometry(output, ex.dyDst, g);
    kz9::OutputSurface surface;
    kz9::InitSurface(surface, picture.data() + g.startRow * g.rowBytes, g.kind,
                     static_cast<int32_t>(g.pitch), static_cast<int32_t>(g.rows));
    (void)kz9::SetSurfaceRectangle(&surface, 0, 0, input.biWidth,
                                   static_cast<int32_t>(g.height < 0 ? -g.height : g.height));
    hash = kFnvStart;
    for (const std::vector<uint8_t>& frame : stream) {
        if (!decoded) break;
        (void)kz9::SetDecoderData(object, frame.data());
        object->inputSize = static_cast<int32_t>(frame.size());
        decoded = kz9::DecodeWithObject(object, &surface) == 0;
        hash = Fnv(picture, hash);
    }
    // The object only borrows the instance.
    kz9::DestroyDecoderObject(object);
    return decoded;
}

// Every tier and the driver against the plain tier's pictures, once per case however often the
// case runs; false (and the case failed) when any differs.
bool TiersAgree(benchmark::State& state, const Case& c, const Stream& stream,
                const BITMAPINFOHEADER& input, const BITMAPINFOHEADER& output,
                uint32_t driverHash) {
    static std::map<std::pair<const Stream*, const Case*>, std::string> verdicts;
    auto [it, fresh] = verdicts.try_emplace({&stream, &c});
    std::string& failure = it->second;
    if (fresh) {
        const auto differ = [&failure](const std::string& who, uint32_t hash, uint32_t plain) {
            char text[96];
            std::snprintf(text, sizeof text, "%s%s: pictures %08x, the plain tier's %08x",
                          failure.empty() ? "" : "; ", who.c_str(), static_cast<unsigned>(hash),
                          static_cast<unsigned>(plain));
            failure += text;
        };
        uint32_t plain = 0;
        for (const TierSet& tier : TierSets()) {
            uint32_t hash = 0;
            if (!TierPictures(stream, tier.routines, input, output, c.level, hash)) {
                failure += (failure.empty() ? "" : "; ") + tier.name + " refused a frame";
                continue;
            }
            if (&tier == &TierSets().front()) {
                plain = hash;
            } else if (hash != plain) {
                differ(tier.name, hash, plain);
            }
        }
        if (driverHash != plain) differ("the driver", driverHash, plain);
    }
    if (failure.empty()) return true;
    state.SkipWithError(failure.c_str());
    g_tiersDiffer = true;
    return false;
}

// The compressed and output headers of a case: RGB bottom-up with a positive height, as hosts
// draw it; I420 is top-down whatever.
void MakeHeaders(size_t sizeIndex, const Case& c, BITMAPINFOHEADER& input,
                 BITMAPINFOHEADER& output) {
    const int width = 16 * kSizes[sizeIndex].mbCols;
    const int height = 16 * kSizes[sizeIndex].mbRows;
    input = BITMAPINFOHEADER{};
    input.biSize = sizeof(input);
    input.biWidth = width;
    input.biHeight = height;
    input.biPlanes = 1;
    input.biBitCount = 24;
    input.biCompression = kz9::kFourCCKZ90;
    output = BITMAPINFOHEADER{};
    output.biSize = sizeof(output);
    output.biWidth = width;
    output.biHeight = height;
    output.biPlanes = 1;
    output.biBitCount = c.output.bits;
    output.biCompression = c.output.compression;
    output.biSizeImage = static_cast<DWORD>(width) * static_cast<DWORD>(height) * c.output.bits / 8;
}

void DecodeFrames(benchmark::State& state, size_t sizeIndex, size_t rateIndex, const Case& c) {
    kz9::EnsureLibraryInitialised();
    const Stream& stream = StreamFor(sizeIndex, rateIndex);
    BITMAPINFOHEADER input;
    BITMAPINFOHEADER output;
    MakeHeaders(sizeIndex, c, input, output);
    std::vector<uint8_t> picture(output.biSizeImage);

    Session session;
    if (!session.IsOpen() || !session.Begin(input, output) ||
        !session.Configure(input, output, c.level)) {
        state.SkipWithError("the driver refused the formats or the settings");
        return;
    }
    // Hosts hand over each frame in a buffer of its own size.
    Stream frames = stream;
    ICDECOMPRESS record{};
    record.lpbiInput = &input;
    record.lpbiOutput = &output;
    record.lpOutput = picture.data();
    const auto decompress = [&](size_t n) {
        input.biSizeImage = static_cast<DWORD>(frames[n].size());
        record.lpInput = frames[n].data();
        return session.Decompress(record);
    };

    size_t bytes = 0;
    uint32_t hash = kFnvStart;
    for (size_t n = 0; n < frames.size(); ++n) {
        bytes += frames[n].size();
        if (!decompress(n)) {
            state.SkipWithError("frame refused");
            return;
        }
        hash = Fnv(picture, hash);
    }
    if (!TiersAgree(state, c, stream, input, output, hash)) return;
    size_t next = 0;
    for (auto _ : state) {
        if (!decompress(next)) {
            state.SkipWithError("frame refused");
            return;
        }
        next = next + 1 == frames.size() ? 0 : next + 1;
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["kbit/s@30"] =
        static_cast<double>(bytes) * 8 * 30 / 1000 / static_cast<double>(frames.size());
    char label[32];
    std::snprintf(label, sizeof label, "pictures %08x", static_cast<unsigned>(hash));
    state.SetLabel(label);
}

// The same stream and settings through the library: each frame sent, then its display picture
// converted into a buffer of the case's format (top row first; the check turns RGB rows
// bottom-up to compare with the driver's pictures).
void LibraryFrames(benchmark::State& state, size_t sizeIndex, size_t rateIndex, const Case& c) {
    kz9::EnsureLibraryInitialised();
    const Stream& stream = StreamFor(sizeIndex, rateIndex);
    BITMAPINFOHEADER input;
    BITMAPINFOHEADER output;
    MakeHeaders(sizeIndex, c, input, output);
    const int32_t width = input.biWidth;
    const int32_t height = input.biHeight;
    const bool rgb = c.output.compression == BI_RGB;
    const kz9_pixel_format format = rgb ? KZ9_FORMAT_RGB32 : KZ9_FORMAT_I420;

    kz9_decoder_config config;
    kz9_decoder_config_default(&config);
    config.postproc_level = c.level;
    kz9_decoder* decoder = nullptr;
    if (kz9_decoder_create(&config, &decoder) != KZ9_OK) {
        state.SkipWithError("cannot create the decoder");
        return;
    }
    const std::unique_ptr<kz9_decoder, void (*)(kz9_decoder*)> owner(decoder, kz9_decoder_destroy);
    std::vector<uint8_t> picture(kz9_format_picture_bytes(format, width, height));
    std::vector<uint8_t> host(picture.size());
    const size_t rowBytes = kz9_format_row_bytes(format, width);
    Stream frames = stream;
    const auto decode = [&](size_t n) {
        return kz9_decoder_send_frame(decoder, frames[n].data(), frames[n].size()) == KZ9_OK &&
               kz9_decoder_convert(decoder, format, width, height, picture.data(),
                                   picture.size()) == KZ9_OK;
    };

    size_t bytes = 0;
    uint32_t hash = kFnvStart;
    for (size_t n = 0; n < frames.size(); ++n) {
        bytes += frames[n].size();
        if (!decode(n)) {
            state.SkipWithError("frame refused");
            return;
        }
        if (rgb) {
            for (size_t r = 0; r < static_cast<size_t>(height); ++r) {
                std::copy_n(picture.begin() + static_cast<ptrdiff_t>(r * rowBytes), rowBytes,
                            host.begin() + static_cast<ptrdiff_t>((height - 1 - r) * rowBytes));
            }
        } else {
            host = picture;
        }
        hash = Fnv(host, hash);
    }
    uint32_t driver = 0;
    if (!TierPictures(stream, TierSets().front().routines, input, output, c.level, driver) ||
        driver != hash) {
        char text[96];
        std::snprintf(text, sizeof text, "pictures %08x, the driver's %08x",
                      static_cast<unsigned>(hash), static_cast<unsigned>(driver));
        state.SkipWithError(text);
        g_tiersDiffer = true;
        return;
    }
    size_t next = 0;
    for (auto _ : state) {
        if (!decode(next)) {
            state.SkipWithError("frame refused");
            return;
        }
        next = next + 1 == frames.size() ? 0 : next + 1;
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["kbit/s@30"] =
        static_cast<double>(bytes) * 8 * 30 / 1000 / static_cast<double>(frames.size());
    char label[32];
    std::snprintf(label, sizeof label, "pictures %08x", static_cast<unsigned>(hash));
    state.SetLabel(label);
}

const bool registered = [] {
    kz9::EnsureLibraryInitialised();
    const kz9::ProcessorSelection& selection = kz9::LoadTimeProcessorSelection();
    benchmark::AddCustomContext("kz9_processor_class", std::to_string(selection.processorClass));
    benchmark::AddCustomContext("kz9_simd", kz9::SimdLevelName(selection.simdLevel));
    for (size_t s = 0; s < kSizes.size(); ++s)
        for (size_t r = 0; r < kRates.size(); ++r)
            for (const Case& c : kCases) {
                const std::string name = "Frame/" + std::to_string(16 * kSizes[s].mbCols) + "x" +
                                         std::to_string(16 * kSizes[s].mbRows) + "/" +
                                         kRates[r].name + "/pp" + std::to_string(c.level) + "/" +
                                         c.output.name;
                benchmark::RegisterBenchmark(name.c_str(), [s, r, &c](benchmark::State& st) {
                    DecodeFrames(st, s, r, c);
                })->Unit(benchmark::kMillisecond);
                const std::string library = "Library" + name.substr(name.find('/'));
                benchmark::RegisterBenchmark(library.c_str(), [s, r, &c](benchmark::State& st) {
                    LibraryFrames(st, s, r, c);
                })->Unit(benchmark::kMillisecond);
            }
    return true;
}();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_tiersDiffer ? 1 : 0;
}
