// A frame decoded on two threads (rows parsed on the caller's, reconstructed on a helper's or
// the caller's) is the frame one thread decodes, borders and golden frame included, frame by
// frame and result by result: for every committed stream (the sample files, the fuzz corpora
// with their damaged, refused and resizing frames), the real-content streams of
// KZ9_BENCH_STREAMS and the real clip of KZ9_REAL_CLIP coded here, at every tier this
// machine runs, with helpers on pools of two and three threads, on a thread the caller runs,
// and with a helper that never comes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "../../fuzz/api_harness.h"
#include "../../tools/kz9/stream_reader.h"
#include "decoder/codec_routines.h"
#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "decoder/row_threads.h"
#include "kz9/kz9.h"
#include "support/checkasm.h"
#include "support/decoder_harness.h"
#include "support/decompress_harness.h"
#include "support/picture.h"
#include "support/y4m_clip.h"
#include "sys/worker_pool.h"

namespace kz9test {
namespace {

namespace fs = std::filesystem;
using Frames = std::vector<std::vector<uint8_t>>;

struct Stream {
    std::string name;
    Frames frames;
};

std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The frames of a fuzz input: 2-byte little-endian lengths and frames before its options tail.
Frames HarnessFrames(const std::vector<uint8_t>& input, size_t tailSize) {
    std::span<const uint8_t> data(input);
    data = data.first(data.size() - std::min(data.size(), tailSize));
    Frames frames;
    while (data.size() >= 2) {
        size_t n = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
        data = data.subspan(2);
        n = std::min(n, data.size());
        frames.emplace_back(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
        data = data.subspan(n);
    }
    return frames;
}

// An AVI or framed stream file, at most `limit` frames.
Frames FileFrames(const fs::path& path, size_t limit) {
    const std::vector<uint8_t> bytes = ReadFile(path);
    const kz9tool::StreamFrames found = kz9tool::ReadStreamFrames(bytes);
    Frames frames;
    for (const kz9tool::FrameRef& f : found.frames) {
        if (frames.size() == limit) break;
        frames.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(f.offset),
                            bytes.begin() + static_cast<ptrdiff_t>(f.offset + f.size));
    }
    return frames;
}

// The real clip coded by the library's encoder at a rate users pick for it.
Frames CodeClip(const Y4mClip& clip, int interlaced) {
    kz9_encoder_config config;
    kz9_encoder_config_default(&config);
    config.width = clip.width;
    config.height = clip.height;
    config.profile = 1;
    config.interlaced = interlaced;
    config.data_rate_kbps = 900;
    kz9_encoder* encoder = nullptr;
    EXPECT_EQ(kz9_encoder_create(&config, &encoder), KZ9_OK);
    Frames frames;
    if (encoder == nullptr) return frames;
    for (const std::vector<uint8_t>& picture : clip.frames) {
        EXPECT_EQ(
            kz9_encoder_send_host_picture(encoder, KZ9_FORMAT_I420, picture.data(), picture.size()),
            KZ9_OK);
        kz9_encoded_frame frame{};
        frame.struct_size = sizeof frame;
        if (kz9_encoder_get_frame(encoder, &frame) == KZ9_OK && frame.data != nullptr) {
            frames.emplace_back(frame.data, frame.data + frame.size);
        }
    }
    kz9_encoder_destroy(encoder);
    return frames;
}

std::vector<Stream> Streams() {
    std::vector<Stream> streams;
    const fs::path source(KZ9_SOURCE_DIR);
    const struct {
        fs::path dir;
        size_t tailSize;
    } corpora[] = {{source / "fuzz" / "corpus" / "decoder", kHarnessTailSize},
                   {source / "fuzz" / "corpus" / "decompress", kDecompressTailSize},
                   {source / "fuzz" / "regressions" / "decompress", kDecompressTailSize},
                   {source / "fuzz" / "corpus" / "api", kz9fuzz::kApiTailSize}};
    for (const auto& corpus : corpora) {
        if (!fs::is_directory(corpus.dir)) continue;
        for (const auto& entry : fs::directory_iterator(corpus.dir)) {
            if (!entry.is_regular_file()) continue;
            streams.push_back(
                {entry.path().string(), HarnessFrames(ReadFile(entry.path()), corpus.tailSize)});
        }
    }
    for (const auto& entry : fs::directory_iterator(source / "tests" / "tools" / "samples")) {
        if (entry.path().extension() == ".avi")
            streams.push_back({entry.path().string(), FileFrames(entry.path(), 1000)});
    }
    const char* folder = std::getenv("KZ9_BENCH_STREAMS");
    if (folder != nullptr && *folder != '\0' && fs::is_directory(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() == ".kz9")
                streams.push_back({entry.path().string(), FileFrames(entry.path(), 8)});
        }
    }
    const char* clipPath = std::getenv("KZ9_REAL_CLIP");
    Y4mClip clip;
    if (clipPath != nullptr && *clipPath != '\0' && ReadY4mClip(clipPath, 12, clip)) {
        for (int interlaced : {0, 1}) {
            streams.push_back({std::string(clipPath) + (interlaced ? " interlaced" : ""),
                               CodeClip(clip, interlaced)});
        }
    }
    return streams;
}

// How an instance is driven: `setUp` after creation, `decode` for every frame.
struct Way {
    const char* name;
    int poolThreads;  // 0: no pool
    bool (*setUp)(kz9::DecoderInstance& d, kz9::WorkerPool* pool);
    kz9::DecodeStatus (*decode)(kz9::DecoderInstance& d, kz9::WorkerPool* pool,
                                std::span<const uint8_t> frame);
    bool threaded;
};

kz9::DecodeStatus DecodeAlone(kz9::DecoderInstance& d, kz9::WorkerPool*,
                              std::span<const uint8_t> frame) {
    return kz9::DecodeFrame(d, frame.empty() ? nullptr : frame.data(), frame.size());
}

// A helper the caller runs on a thread of its own (the pool's), as a decoder with a frame of
// delay does.
kz9::DecodeStatus DecodeWithOwnHelper(kz9::DecoderInstance& d, kz9::WorkerPool* pool,
                                      std::span<const uint8_t> frame) {
    kz9::BeginRowHelp(d);
    const auto job = [](void* instance, int) {
        kz9::HelpWithRows(*static_cast<kz9::DecoderInstance*>(instance));
    };
    kz9::StartBackground(pool, job, &d);
    const kz9::DecodeStatus status = DecodeAlone(d, pool, frame);
    kz9::EndRowHelp(d);
    kz9::WaitForBackground(pool);
    return status;
}

// A session whose helper is busy elsewhere for the whole frame: the caller takes every row.
kz9::DecodeStatus DecodeWithAbsentHelper(kz9::DecoderInstance& d, kz9::WorkerPool* pool,
                                         std::span<const uint8_t> frame) {
    kz9::BeginRowHelp(d);
    const kz9::DecodeStatus status = DecodeAlone(d, pool, frame);
    kz9::EndRowHelp(d);
    return status;
}

constexpr Way kWays[] = {
    {"one thread", 0, [](kz9::DecoderInstance&, kz9::WorkerPool*) { return true; }, DecodeAlone,
     false},
    {"pool of 2", 2,
     [](kz9::DecoderInstance& d, kz9::WorkerPool* pool) { return kz9::EnableRowThreads(d, pool); },
     DecodeAlone, true},
    {"pool of 3", 3,
     [](kz9::DecoderInstance& d, kz9::WorkerPool* pool) { return kz9::EnableRowThreads(d, pool); },
     DecodeAlone, true},
    {"own helper", 2,
     [](kz9::DecoderInstance& d, kz9::WorkerPool*) { return kz9::EnableRowThreads(d, nullptr); },
     DecodeWithOwnHelper, true},
    {"absent helper", 0,
     [](kz9::DecoderInstance& d, kz9::WorkerPool*) { return kz9::EnableRowThreads(d, nullptr); },
     DecodeWithAbsentHelper, true},
};

void AppendBytes(std::string& line, const kz9::YuvFrame& frame) {
    line += ' ';
    line += frame.allocated()
                ? Md5Hex(std::span<const uint8_t>(frame.buffer.data(), frame.frameSize))
                : std::string("none");
}

struct StreamRun {
    std::vector<std::string> lines;  // per frame: result, size, the frames' digests
    uint32_t threadedFrames = 0;
    uint32_t decodedFrames = 0;
};

StreamRun DecodeStream(const Frames& frames, const kz9::CodecRoutines& routines, const Way& way) {
    StreamRun run;
    kz9::WorkerPoolPtr pool;
    if (way.poolThreads > 0) {
        pool = kz9::CreateWorkerPool(way.poolThreads);
        EXPECT_NE(pool, nullptr);
    }
    kz9::DecoderInstancePtr instance = kz9::CreateDecoderInstance(320, 240, routines);
    if (instance == nullptr || !way.setUp(*instance, pool.get())) return run;
    kz9::DecoderInstance& d = *instance;
    d.maxPictureArea = 1920 * 1088;
    std::vector<uint8_t> copy;
    for (const std::vector<uint8_t>& frame : frames) {
        copy.assign(frame.begin(), frame.end());  // exactly the frame: reads past it are caught
        copy.shrink_to_fit();
        const kz9::DecodeStatus status = way.decode(d, pool.get(), copy);
        std::string line = std::to_string(static_cast<int>(status));
        if (kz9::IsDecoded(status)) {
            ++run.decodedFrames;
            line += ' ' + std::to_string(d.width) + 'x' + std::to_string(d.height);
            AppendBytes(line, d.lastFrame);
            AppendBytes(line, d.goldenFrame);
        }
        run.lines.push_back(line);
    }
    run.threadedFrames = kz9::RowThreadFrames(d);
    return run;
}

TEST(DecoderRowThreadsTest, EveryWayDecodesEveryStreamToTheFramesOfOneThread) {
    const std::vector<NamedSelection> selections = RunnableSelections();
    const std::vector<Stream> streams = Streams();
    ASSERT_GT(streams.size(), 10u);
    uint32_t decoded = 0;
    uint32_t threaded = 0;
    for (const NamedSelection& selection : selections) {
        kz9::CodecRoutines routines{};
        kz9::InitCodecRoutines(routines, selection.selection);
        for (const Stream& stream : streams) {
            SCOPED_TRACE(stream.name + ", " + selection.name);
            const StreamRun single = DecodeStream(stream.frames, routines, kWays[0]);
            decoded += single.decodedFrames;
            for (const Way& way : std::span(kWays).subspan(1)) {
                const StreamRun run = DecodeStream(stream.frames, routines, way);
                ASSERT_EQ(run.lines.size(), single.lines.size()) << way.name;
                for (size_t n = 0; n < single.lines.size(); ++n) {
                    ASSERT_EQ(run.lines[n], single.lines[n]) << way.name << ", frame " << n;
                }
                // Every decoded frame took the rows; refused ones never get that far.
                EXPECT_EQ(run.threadedFrames, single.decodedFrames) << way.name;
                threaded += run.threadedFrames;
            }
        }
    }
    EXPECT_GT(decoded, 100u);  // the comparison is of pictures
    EXPECT_GT(threaded, decoded);
}

}  // namespace
}  // namespace kz9test
