// The decoder and decompress fuzz corpora: their generator and their replay, through the decoder
// object and through the driver's messages. Every file in fuzz/corpus/{decoder,decompress} and
// fuzz/regressions/{decoder,decompress} (crash files kept as regression cases) runs under the
// normal test programs, so the sanitizer build covers it. The streams of all of them also decode
// at every tier this machine runs, in one process, to the plain tier's pictures.
//
// KZ9_WRITE_DECODER_CORPUS=1 rewrites the seeds of both from the stream writer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "convert/pixel_kind.h"
#include "decoder/codec_routines.h"
#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "postproc/post_processor.h"
#include "postproc/scaler.h"
#include "support/checkasm.h"
#include "support/decoder_harness.h"
#include "support/decompress_harness.h"
#include "support/picture.h"
#include "support/settings_harness.h"
#include "support/stream_writer.h"

namespace kz9test {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(KZ9_SOURCE_DIR) / "fuzz" / "corpus" / "decoder";
const fs::path kRegressions = fs::path(KZ9_SOURCE_DIR) / "fuzz" / "regressions" / "decoder";
const fs::path kDecompressCorpus = fs::path(KZ9_SOURCE_DIR) / "fuzz" / "corpus" / "decompress";
const fs::path kDecompressRegressions =
    fs::path(KZ9_SOURCE_DIR) / "fuzz" / "regressions" / "decompress";

void FillRandom(FrameSpec& f, std::mt19937& rng, bool inter) {
    for (MacroblockSpec& mb : f.macroblocks) {
        if (inter) {
            mb.mode = static_cast<int>(rng() % 10);
            mb.vector = {static_cast<int>(rng() % 41) - 20, static_cast<int>(rng() % 41) - 20};
            for (int b = 0; b < 4; ++b) {
                static constexpr int kModes[] = {kNoVectorLast, kNewVectorLast, kNearestLast,
                                                 kNearLast};
                mb.blockModes[b] = kModes[rng() % 4];
                mb.blockVectors[b] = {static_cast<int>(rng() % 21) - 10,
                                      static_cast<int>(rng() % 21) - 10};
            }
        }
        mb.fieldCoded = rng() % 2;
        for (Block& block : mb.blocks) {
            block[0] = static_cast<int>(rng() % 61) - 30;
            for (int n = 0; n < 3; ++n) block[1 + rng() % 63] = static_cast<int>(rng() % 41) - 20;
        }
    }
}

// A small stream of one feature: a key frame of 3 x 2 macroblocks and two inter frames.
struct StreamFeature {
    int profile = 0;
    bool multiPartition = true, huffman = false, interlaced = false;
    int filterMode = 0, loopFilter = 0;
};

std::vector<std::vector<uint8_t>> WriteStream(const StreamFeature& feat, uint32_t seed) {
    std::mt19937 rng(seed);
    StreamWriter writer;
    std::vector<std::vector<uint8_t>> frames;
    FrameSpec key = KeyFrame(3, 2, 30);
    key.profile = feat.profile;
    key.multiPartition = feat.multiPartition;
    key.huffman = feat.huffman;
    key.interlaced = feat.interlaced;
    key.filterMode = feat.filterMode;
    key.varianceThreshold = 64;
    key.maxVectorCode = 4;
    FillRandom(key, rng, false);
    frames.push_back(writer.WriteFrame(key));
    for (int n = 0; n < 2; ++n) {
        FrameSpec f = InterFrame(writer, kIntra, 30 + 10 * n);
        f.multiPartition = feat.multiPartition;
        f.huffman = feat.huffman;
        f.loopFilterSelector = feat.loopFilter;
        f.goldenRefresh = n == 0;
        FillRandom(f, rng, true);
        if (n == 1) {
            f.updates.modePreset = {3, -1, 7};
            std::array<uint8_t, 64> bands = kProgressiveScanBands;
            bands[5] = 1;
            f.updates.scanBands = bands;
        }
        frames.push_back(writer.WriteFrame(f));
    }
    return frames;
}

HarnessOptions Options(uint8_t flags, int32_t kind, uint8_t width, uint8_t height) {
    HarnessOptions o;
    o.flags = flags;
    const auto kinds = HarnessOutputKinds();
    o.kinds = static_cast<uint8_t>(std::find(kinds.begin(), kinds.end(), kind) - kinds.begin());
    o.width = width;
    o.height = height;
    o.layout = kHarnessObjectAtHostSize;
    return o;
}

uint8_t Level(int32_t level) {
    const auto levels = HarnessLevels();
    return static_cast<uint8_t>(kHarnessSendLevel |
                                (std::find(levels.begin(), levels.end(), level) - levels.begin()));
}

// Host dimension codes: macroblocks - 1 in the low nibble, an offset index in the high one.
constexpr uint8_t kDim16 = 0x00, kDim32 = 0x01, kDim48 = 0x02, kDim64 = 0x03, kDim49 = 0x42,
                  kDim31 = 0x51, kDim96 = 0x05;

struct Seed {
    HarnessInput input;
    int accepted = 0;  // frames the decoder takes
    int drawn = -1;    // decode calls that draw into the host's buffer; -1: one per accepted frame
};

// One small stream per feature (a key frame and two inter frames), each drawn in another way:
// every output kind, both row orders, host sizes equal to, below and above the coded 48 x 32,
// odd widths, padded rows, and the post-processing levels with their overlays and adaptation.
std::map<std::string, Seed> Seeds() {
    struct Feature {
        const char* name;
        StreamFeature stream;
        HarnessOptions options;
    };
    std::vector<Feature> features = {
        {"simple_bool_rgb32",
         {0, true, false, false, 0, 0},
         Options(0, kz9::kPixelKindRgb32, kDim48, kDim32)},
        {"simple_huffman_yuy2_repeats",
         {0, true, true, false, 0, 0},
         Options(kHarnessRepeat, kz9::kPixelKindYuy2, kDim48, kDim32)},
        {"advanced_one_partition_rgb24_odd_bottom_up",
         {3, false, false, false, 0, 0},
         Options(kHarnessBottomUp, kz9::kPixelKindRgb24, kDim49, kDim32)},
        {"advanced_two_partitions_rgb565_adaptive",
         {3, true, false, false, 1, 3},
         Options(kHarnessBottomUp, kz9::kPixelKindRgb565, kDim48, kDim32)},
        {"advanced_filters_rgb555_statistics_clamped",
         {3, false, false, false, 2, 2},
         Options(kHarnessMark, kz9::kPixelKindRgb555, kDim48, kDim32)},
        {"interlaced_uyvy_deinterlaced",
         {0, true, false, true, 0, 0},
         Options(kHarnessDeinterlace, kz9::kPixelKindUyvy, kDim48, kDim32)},
        {"interlaced_advanced_i420_modes",
         {3, false, false, true, 2, 2},
         Options(kHarnessDeinterlace | kHarnessReinitialise, kz9::kPixelKindI420, kDim48, kDim32)},
        {"reinitialised_yv12_smaller_host",
         {0, true, false, false, 0, 0},
         Options(kHarnessReinitialise, kz9::kPixelKindYv12, kDim32, kDim16)},
        {"unsupported_kind_then_rgb32_variant3",
         {0, true, false, false, 0, 0},
         Options(kHarnessSwitchKind | kHarnessVariant3 | kHarnessMark, kz9::kPixelKind8Bit, kDim31,
                 kDim32)},
        {"borrowed_reference_noise_yuy2",
         {3, true, false, false, 1, 2},
         Options(kHarnessAlternateNoDraw, kz9::kPixelKindYuy2, kDim48, kDim32)},
    };
    features[0].options.layout |= 5;  // padded rows
    features[1].options.level = Level(6);
    features[2].options.layout |= 3;
    features[3].options.options = 3;  // cpuFree 70: load adaptation
    features[3].options.level = Level(5);
    features[4].options.level = Level(104);
    features[4].options.blackClamp = 16;
    features[4].options.whiteClamp = 235;
    features[5].options.level = Level(0);
    features[6].options.level = Level(204);
    features[7].options.level = Level(8);
    features[8].options.kinds |= 6 << 4;  // then RGB32
    features[8].options.level = Level(2);
    features[9].options.options =
        kHarnessBorrowed | kHarnessReference | kHarnessAddNoise | kHarnessAddNoiseOn;
    features[9].options.level = Level(6);
    features[9].options.change = (10 << 4) | 1;  // after frame 0: level 104

    std::map<std::string, Seed> seeds;
    uint32_t seed = 1;
    for (const Feature& feat : features) {
        Seed s;
        s.input.options = feat.options;
        s.input.frames = WriteStream(feat.stream, seed++);
        s.accepted = static_cast<int>(s.input.frames.size());
        seeds[feat.name] = s;
    }
    // The 8-bit kind has no converter: the first frame is refused unseen, so that the inter
    // frames after it predict from the black frames of a new size.
    seeds["unsupported_kind_then_rgb32_variant3"].accepted = 2;
    seeds["simple_huffman_yuy2_repeats"].drawn = 6;    // every frame twice
    seeds["borrowed_reference_noise_yuy2"].drawn = 2;  // frames 0 and 2 only
    {
        // Repeat requests, a refused key frame and a frame cut short.
        Seed s = seeds["simple_bool_rgb32"];
        auto& frames = s.input.frames;
        auto refused = frames[0];
        refused[1] = static_cast<uint8_t>((7 << 3) | (refused[1] & 7));
        auto cut = frames[1];
        cut.resize(cut.size() / 2);
        frames = {frames[0], {}, {0, 0, 0, 1}, refused, cut, frames[2]};
        s.input.options = Options(0, kz9::kPixelKindRgb32, kDim48, kDim32);
        s.accepted = 5;
        seeds["repeats_refused_cut"] = s;
    }
    {
        // A key frame whose size changes mid-stream, shown on a larger host picture: scaled.
        StreamWriter writer;
        Seed s;
        s.input.frames.push_back(writer.WriteFrame(KeyFrame(2, 1)));
        s.input.frames.push_back(writer.WriteFrame(KeyFrame(1, 3)));
        s.input.frames.push_back(writer.WriteFrame(InterFrame(writer, kNoVectorGolden)));
        s.input.options = Options(kHarnessBottomUp, kz9::kPixelKindRgb32, kDim64, kDim64);
        s.input.options.level = Level(6);
        s.accepted = 3;
        seeds["size_change_scaled_up"] = s;
    }
    {
        // Coded at half the display size with the scaling mode set, drawn at display size.
        StreamWriter writer;
        Seed s;
        FrameSpec key = KeyFrame(3, 2, 20);
        key.displayCols = 6;
        key.displayRows = 4;
        key.scalingMode = 3;
        s.input.frames.push_back(writer.WriteFrame(key));
        s.input.frames.push_back(writer.WriteFrame(InterFrame(writer, kNoVectorLast)));
        s.input.options = Options(0, kz9::kPixelKindYuy2, kDim96, kDim64);
        s.input.options.level = Level(4);
        s.accepted = 2;
        seeds["display_scaled_yuy2"] = s;
    }
    return seeds;
}

std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DecoderCorpusTest, ReplaysEveryCorpusAndRegressionFile) {
    if (std::getenv("KZ9_WRITE_DECODER_CORPUS") != nullptr) {
        fs::remove_all(kCorpus);
        fs::create_directories(kCorpus);
        for (const auto& [name, seed] : Seeds()) {
            const auto bytes = EncodeHarnessInput(seed.input);
            std::ofstream(kCorpus / ("seed_" + name), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
    }
    int corpusFiles = 0;
    for (const fs::path& dir : {kCorpus, kRegressions}) {
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(RunDecoderHarness(ReadFile(entry.path())).failure, "");
            if (dir == kCorpus) ++corpusFiles;
        }
    }
    EXPECT_GT(corpusFiles, 0);
}

// The seeds are valid streams: every frame meant to decode does, and is drawn without touching
// the host buffer's padding.
TEST(DecoderCorpusTest, SeedsDecodeAndDraw) {
    for (const auto& [name, seed] : Seeds()) {
        SCOPED_TRACE(name);
        const HarnessOutcome outcome = RunDecoderHarness(EncodeHarnessInput(seed.input));
        EXPECT_EQ(outcome.failure, "");
        EXPECT_EQ(outcome.accepted, seed.accepted);
        EXPECT_EQ(outcome.drawn, seed.drawn < 0 ? seed.accepted : seed.drawn);
    }
}

// The decompress corpus: the same kind of streams sent through the driver's messages.

DecompressOptions Decompress(uint8_t flags, uint8_t headers, uint8_t width, uint8_t height) {
    DecompressOptions o;
    o.flags = flags;
    o.headers = headers;
    o.width = width;
    o.height = height;
    return o;
}

// Output header indices of the decompress harness.
constexpr uint8_t kHeaderRgb24 = 0, kHeaderRgb32 = 1, kHeaderRgb555 = 2, kHeaderBitfields555 = 3,
                  kHeaderBitfields565 = 4, kHeaderYuy2 = 5, kHeaderUyvy = 6, kHeaderYv12 = 7,
                  kHeaderI420 = 8, kHeader8Bit = 10;

struct DecompressSeed {
    DecompressInput input;
    bool draws = true;  // some frame reaches the host's buffer
};

// Every accepted output header, both message forms, both row orders, host sizes equal to and
// above the coded 48 x 32 (scaled) and odd, destination buffers wider and taller than the
// picture, the frame flags, the picture request, a second begin with another format, option
// blobs, the registry's decoder values, and headers the query refuses.
std::map<std::string, DecompressSeed> DecompressSeeds() {
    struct Feature {
        const char* name;
        StreamFeature stream;
        DecompressOptions options;
        bool draws;
    };
    std::vector<Feature> features = {
        {"plain_rgb24_bottom_up",
         {},
         Decompress(kDecompressBottomUp, kHeaderRgb24, kDim48, kDim32),
         true},
        {"ex_rgb32_kz91",
         {3, true, false, false, 1, 3},
         Decompress(kDecompressEx | kDecompressKz91, kHeaderRgb32, kDim48, kDim32),
         true},
        {"rgb555_odd_width_scaled",
         {3, false, false, false, 2, 2},
         Decompress(kDecompressBottomUp, kHeaderRgb555, kDim49, kDim32),
         true},
        {"bitfields555_ex_wider_taller",
         {},
         Decompress(kDecompressEx, kHeaderBitfields555, kDim48, kDim32),
         true},
        {"bitfields565_white_dots_statistics",
         {},
         Decompress(kDecompressBottomUp, kHeaderBitfields565, kDim48, kDim32),
         true},
        {"yuy2_ex_frame_flags",
         {0, true, true, false, 0, 0},
         Decompress(kDecompressEx | kDecompressFrameFlags, kHeaderYuy2, kDim48, kDim32),
         true},
        {"uyvy_get_picture",
         {},
         Decompress(kDecompressGetPicture, kHeaderUyvy, kDim48, kDim32),
         true},
        {"yv12_interlaced_deinterlaced",
         {0, true, false, true, 0, 0},
         Decompress(0, kHeaderYv12, kDim48, kDim32),
         true},
        {"i420_then_rgb24_second_begin",
         {3, false, false, true, 2, 2},
         Decompress(kDecompressSecondBegin | kDecompressNoEnd,
                    static_cast<uint8_t>(kHeaderI420 | kHeaderRgb24 << 4), kDim48, kDim32),
         true},
        {"8bit_refused_without_begin",
         {},
         Decompress(kDecompressNoBegin, kHeader8Bit, kDim48, kDim32),
         false},
        {"option_blob_adaptive_clamped",
         {3, true, false, false, 1, 2},
         Decompress(kDecompressEx, kHeaderRgb32, kDim64, kDim64),
         true},
        {"cut_frames_no_end", {}, Decompress(kDecompressNoEnd, kHeaderYuy2, kDim48, kDim32), true},
    };
    features[3].options.destination = 8 | 6 << 4;  // 16 pixels wider, 16 rows taller
    features[4].options.settings = kDecompressWhiteDots | 10 << 2;  // level 104
    features[7].options.settings = kDecompressDeinterlace | 0 << 2;
    features[7].options.destination = 0;
    features[10].options.cpuFree = 0;  // 70: adaptation on
    features[10].options.blackClamp = 20;
    features[10].options.whiteClamp = 230;
    features[10].options.blobCode = kDecompressBlobAfterFirst | 0;  // level 206 by blob
    features[10].options.blobValue = {206, 0, 0};
    features[11].options.sizeImage = 2;  // half of every frame

    std::map<std::string, DecompressSeed> seeds;
    uint32_t seed = 100;
    for (const Feature& feat : features) {
        DecompressSeed s;
        s.input.options = feat.options;
        s.input.frames = WriteStream(feat.stream, seed++);
        s.draws = feat.draws;
        seeds[feat.name] = s;
    }
    return seeds;
}

// The registry that DRV_OPEN reads is a private file, never the user's store.
class DecompressCorpusTest : public ::testing::Test {
  private:
    ScopedHarnessScratch scratch_{"decompress-fuzz"};
};

TEST_F(DecompressCorpusTest, ReplaysEveryCorpusAndRegressionFile) {
    if (std::getenv("KZ9_WRITE_DECODER_CORPUS") != nullptr) {
        fs::remove_all(kDecompressCorpus);
        fs::create_directories(kDecompressCorpus);
        for (const auto& [name, seed] : DecompressSeeds()) {
            const auto bytes = EncodeDecompressInput(seed.input);
            std::ofstream(kDecompressCorpus / ("seed_" + name), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
    }
    int corpusFiles = 0;
    for (const fs::path& dir : {kDecompressCorpus, kDecompressRegressions}) {
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(RunDecompressHarness(ReadFile(entry.path())).failure, "");
            if (dir == kDecompressCorpus) ++corpusFiles;
        }
    }
    EXPECT_GT(corpusFiles, 0);
}

// The seeds reach the host's buffer through the messages, or, for a refused header, never do.
TEST_F(DecompressCorpusTest, SeedsDrawThroughTheDriver) {
    for (const auto& [name, seed] : DecompressSeeds()) {
        SCOPED_TRACE(name);
        const DecompressOutcome outcome = RunDecompressHarness(EncodeDecompressInput(seed.input));
        EXPECT_EQ(outcome.failure, "");
        EXPECT_EQ(outcome.drawn > 0, seed.draws) << outcome.drawn;
    }
}

// --- Every tier, frame by frame.

// The frames of a corpus input: 2-byte little-endian lengths and frames before its options tail.
std::vector<std::vector<uint8_t>> FramesOf(const std::vector<uint8_t>& input, size_t tailSize) {
    std::span<const uint8_t> data(input);
    data = data.first(data.size() - std::min(data.size(), tailSize));
    std::vector<std::vector<uint8_t>> frames;
    while (data.size() >= 2) {
        size_t n = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
        data = data.subspan(2);
        n = std::min(n, data.size());
        frames.emplace_back(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
        data = data.subspan(n);
    }
    return frames;
}

void Append(std::vector<uint8_t>& bytes, const uint8_t* data, size_t size) {
    bytes.insert(bytes.end(), data, data + size);
}

// One line per frame: the decode result and, for a decoded frame, the MD5 of the frame buffer
// (borders included), of its post-processing at every level in turn (deinterlacing on, noise
// on) and of the post-processed picture scaled to the display size. Everything in it runs the
// routines of `routines`.
std::vector<std::string> FrameDigests(const std::vector<std::vector<uint8_t>>& frames,
                                      const kz9::CodecRoutines& routines) {
    kz9::DecoderInstancePtr instance = kz9::CreateDecoderInstance(320, 240, routines);
    if (instance == nullptr) return {"no instance"};
    kz9::DecoderInstance& d = *instance;
    d.maxPictureArea = kHarnessMaxPictureArea;
    d.deinterlace = 1;  // handed to the post-processor by every interlaced key frame
    std::vector<std::string> lines;
    std::vector<uint8_t> copy;
    for (const std::vector<uint8_t>& frame : frames) {
        copy.assign(frame.begin(), frame.end());  // exactly the frame: reads past it are caught
        copy.shrink_to_fit();
        const kz9::DecodeStatus result =
            kz9::DecodeFrame(d, copy.empty() ? nullptr : copy.data(), copy.size());
        std::string line = std::to_string(static_cast<int>(result));
        if (kz9::IsDecoded(result) && d.sizeValid && d.postProcessor != nullptr) {
            kz9::PostProcessor& pp = *d.postProcessor;
            std::vector<uint8_t> bytes;
            Append(bytes, d.lastFrame.Plane(0), d.lastFrame.frameSize);
            for (int level = 0; level <= 8; ++level) {
                kz9::PostProcess(pp, d.header.version, d.header.frameType, level,
                                 d.averageQuantizer, d.lastFrame.Plane(0),
                                 d.postProcessedFrame.Plane(0), d.blockInfo, 4, 1);
                Append(bytes, d.postProcessedFrame.Plane(0), d.postProcessedFrame.frameSize);
            }
            const int32_t width = std::clamp(pp.geometry.displayWidth, 1, 1024);
            const int32_t height = std::clamp(pp.geometry.displayHeight, 1, 1024);
            std::vector<uint8_t> scaled(static_cast<size_t>(width * height) * 3 / 2 + 64, 0);
            kz9::ScalerOutput output;
            output.width = width;
            output.height = height;
            output.stride = width;
            output.chromaWidth = width / 2;
            output.chromaHeight = height / 2;
            output.chromaStride = width / 2;
            output.y = scaled.data();
            output.u = output.y + width * height;
            output.v = output.u + (width / 2) * (height / 2);
            const bool drawn = kz9::ScaleToOutput(pp, d.postProcessedFrame.Plane(0), output);
            Append(bytes, scaled.data(), scaled.size());
            line += (drawn ? " scaled " : " unscaled ") + Md5Hex(bytes);
        }
        lines.push_back(line);
    }
    return lines;
}

TEST(DecoderCorpusTest, EveryTierDecodesEveryStreamToThePlainTiersFrames) {
    const std::vector<NamedSelection> selections = RunnableSelections();
    std::vector<kz9::CodecRoutines> sets(selections.size());
    for (size_t t = 0; t < sets.size(); ++t)
        kz9::InitCodecRoutines(sets[t], selections[t].selection);
    const struct {
        fs::path dir;
        size_t tailSize;
    } sources[] = {{kCorpus, kHarnessTailSize},
                   {kRegressions, kHarnessTailSize},
                   {kDecompressCorpus, kDecompressTailSize},
                   {kDecompressRegressions, kDecompressTailSize}};
    int streams = 0;
    int decodedFrames = 0;
    for (const auto& source : sources) {
        if (!fs::is_directory(source.dir)) continue;
        for (const auto& entry : fs::directory_iterator(source.dir)) {
            if (!entry.is_regular_file()) continue;
            SCOPED_TRACE(entry.path().string());
            const auto frames = FramesOf(ReadFile(entry.path()), source.tailSize);
            const std::vector<std::string> plain = FrameDigests(frames, sets[0]);
            for (const std::string& line : plain) decodedFrames += line.size() > 3 ? 1 : 0;
            for (size_t t = 1; t < sets.size(); ++t) {
                const std::vector<std::string> tier = FrameDigests(frames, sets[t]);
                ASSERT_EQ(tier.size(), plain.size());
                for (size_t n = 0; n < plain.size(); ++n) {
                    ASSERT_EQ(tier[n], plain[n])
                        << selections[t].name << " differs from the plain tier at frame " << n;
                }
            }
            ++streams;
        }
    }
    EXPECT_GT(streams, 0);
    EXPECT_GT(decodedFrames, streams);  // the streams decode: the comparison is of pictures
}

}  // namespace
}  // namespace kz9test
