// Threads change nothing: every picture a decoder with several threads hands out, display
// picture and every output kind at every post-processing level and tier, equals what one
// thread gives; so does a decoder that hands its pictures out a frame late, once its lag is
// taken into account. The streams are coded here by the library's encoder from moving textured
// pictures, in both profiles and interlaced, at sizes whose band edges fall in different
// places; with KZ9_BENCH_STREAMS naming a folder of framed real-content streams (4-byte
// little-endian size, then the frame), their first frames are compared too.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kz9/kz9.h"

namespace kz9test {
namespace {

using Frames = std::vector<std::vector<uint8_t>>;

struct StreamCase {
    std::string name;
    Frames frames;
};

// A key frame then inter frames of a texture that moves, with noise that keeps the deblocking
// and deringing busy.
Frames EncodeStream(int width, int height, int profile, int interlaced, int quantizer) {
    kz9_encoder_config config;
    kz9_encoder_config_default(&config);
    config.width = width;
    config.height = height;
    config.profile = profile;
    config.interlaced = interlaced;
    config.quantizer = quantizer;
    kz9_encoder* encoder = nullptr;
    EXPECT_EQ(kz9_encoder_create(&config, &encoder), KZ9_OK);
    Frames frames;
    if (encoder == nullptr) return frames;
    std::mt19937 rng(static_cast<uint32_t>(width * 7 + height + profile));
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    std::vector<uint8_t> i420(static_cast<size_t>(width * height + 2 * chromaWidth * chromaHeight));
    for (int f = 0; f < 4; ++f) {
        size_t at = 0;
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane == 0 ? width : chromaWidth;
            const int h = plane == 0 ? height : chromaHeight;
            for (int r = 0; r < h; ++r) {
                for (int c = 0; c < w; ++c) {
                    const int u = c - 3 * f;
                    const int v = r + 2 * f;
                    i420[at++] = static_cast<uint8_t>(((u >> 2) ^ (v >> 3)) * 29 + 40 * plane +
                                                      static_cast<int>(rng() % 24));
                }
            }
        }
        EXPECT_EQ(kz9_encoder_send_host_picture(encoder, KZ9_FORMAT_I420, i420.data(), i420.size()),
                  KZ9_OK);
        kz9_encoded_frame frame{};
        frame.struct_size = sizeof frame;
        EXPECT_EQ(kz9_encoder_get_frame(encoder, &frame), KZ9_OK);
        if (frame.data != nullptr) frames.emplace_back(frame.data, frame.data + frame.size);
    }
    kz9_encoder_destroy(encoder);
    return frames;
}

Frames ReadFramedFile(const std::filesystem::path& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    Frames frames;
    size_t at = 0;
    while (at + 4 <= bytes.size() && frames.size() < limit) {
        const size_t size = bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
                            (size_t{bytes[at + 3]} << 24);
        at += 4;
        if (size > bytes.size() - at) break;
        frames.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(at),
                            bytes.begin() + static_cast<ptrdiff_t>(at + size));
        at += size;
    }
    return frames;
}

std::vector<StreamCase> Streams() {
    std::vector<StreamCase> streams = {
        {"176x144 simple", EncodeStream(176, 144, 0, 0, 20)},
        {"208x160 advanced", EncodeStream(208, 160, 1, 0, 12)},
        {"160x128 advanced interlaced", EncodeStream(160, 128, 1, 1, 30)},
        {"64x48 advanced", EncodeStream(64, 48, 1, 0, 8)},
    };
    // Key frames that resize the decoder in mid-stream, after repeated pictures: the picture of
    // the frame before such a key frame must survive it.
    StreamCase joined{"joined sizes with repeats", streams[1].frames};
    joined.frames.emplace_back();
    joined.frames.insert(joined.frames.end(), streams[3].frames.begin(), streams[3].frames.end());
    joined.frames.emplace_back(3, uint8_t{0});
    joined.frames.insert(joined.frames.end(), streams[0].frames.begin(), streams[0].frames.end());
    streams.push_back(std::move(joined));
    const char* folder = std::getenv("KZ9_BENCH_STREAMS");
    if (folder != nullptr && *folder != '\0' && std::filesystem::is_directory(folder)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() != ".kz9") continue;
            streams.push_back({entry.path().filename().string(), ReadFramedFile(entry.path(), 3)});
        }
    }
    return streams;
}

constexpr kz9_pixel_format kFormats[] = {KZ9_FORMAT_I420,   KZ9_FORMAT_YV12,  KZ9_FORMAT_YUY2,
                                         KZ9_FORMAT_UYVY,   KZ9_FORMAT_RGB24, KZ9_FORMAT_RGB32,
                                         KZ9_FORMAT_RGB555, KZ9_FORMAT_RGB565};

void AppendPlanes(const kz9_picture& picture, std::vector<uint8_t>& out) {
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? picture.width : (picture.width + 1) / 2;
        const int h = plane == 0 ? picture.height : (picture.height + 1) / 2;
        for (int r = 0; r < h; ++r) {
            const uint8_t* row = picture.planes[plane] + r * picture.strides[plane];
            out.insert(out.end(), row, row + w);
        }
    }
    for (int32_t value :
         {picture.coded_width, picture.coded_height, picture.display_width, picture.display_height,
          static_cast<int32_t>(picture.frame_type), picture.quantizer, picture.interlaced}) {
        out.push_back(static_cast<uint8_t>(value));
    }
}

// Every picture the decoder hands out after a send or a flush: the display picture's planes,
// the picture converted into every output kind at the display size, the decoded picture and
// the coded-size picture.
void AppendPictures(kz9_decoder* decoder, std::vector<uint8_t>& out) {
    kz9_picture picture{};
    picture.struct_size = sizeof picture;
    if (kz9_decoder_get_display_picture(decoder, &picture) != KZ9_OK) return;
    AppendPlanes(picture, out);
    for (kz9_pixel_format format : kFormats) {
        std::vector<uint8_t> converted(
            kz9_format_picture_bytes(format, picture.width, picture.height));
        EXPECT_EQ(kz9_decoder_convert(decoder, format, picture.width, picture.height,
                                      converted.data(), converted.size()),
                  KZ9_OK);
        out.insert(out.end(), converted.begin(), converted.end());
    }
    kz9_picture decoded{};
    decoded.struct_size = sizeof decoded;
    ASSERT_EQ(kz9_decoder_get_picture(decoder, &decoded), KZ9_OK);
    AppendPlanes(decoded, out);
    std::vector<uint8_t> coded(
        kz9_format_picture_bytes(KZ9_FORMAT_I420, decoded.width, decoded.height));
    EXPECT_EQ(
        kz9_decoder_convert_picture(decoder, KZ9_PICTURE_CODED, KZ9_FORMAT_I420, decoded.width,
                                    decoded.height, coded.data(), coded.size()),
        KZ9_OK);
    out.insert(out.end(), coded.begin(), coded.end());
}

struct Decoded {
    std::vector<uint8_t> statuses;  // of every send
    std::vector<uint8_t> pictures;  // per frame, in order
    bool operator==(const Decoded&) const = default;
};

// What one decoder hands out for the stream. A decoder with a frame of delay gives after each
// send the pictures of the frame before, and those of the last frame after the flush.
Decoded Decode(const Frames& frames, int level, uint32_t cpuFlags, int threads, int delay = 0) {
    kz9_decoder_config config;
    kz9_decoder_config_default(&config);
    config.postproc_level = level;
    config.cpu_flags = cpuFlags;
    config.threads = threads;
    config.frame_delay = delay;
    kz9_decoder* decoder = nullptr;
    EXPECT_EQ(kz9_decoder_create(&config, &decoder), KZ9_OK);
    Decoded out;
    if (decoder == nullptr) return out;
    for (size_t n = 0; n < frames.size(); ++n) {
        const std::vector<uint8_t>& frame = frames[n];
        const kz9_status status = kz9_decoder_send_frame(decoder, frame.data(), frame.size());
        out.statuses.push_back(static_cast<uint8_t>(status));
        if (delay == 0 || n > 0) AppendPictures(decoder, out.pictures);
    }
    if (delay != 0) {
        EXPECT_EQ(kz9_decoder_flush(decoder), KZ9_OK);
        AppendPictures(decoder, out.pictures);
    }
    kz9_decoder_destroy(decoder);
    return out;
}

TEST(DecoderThreadsTest, EveryThreadCountGivesTheSinglePictures) {
    // Plain, the 64-bit-register members, SSE2 and everything this processor runs.
    const uint32_t tiers[] = {0, KZ9_CPU_MMX | KZ9_CPU_SSE,
                              KZ9_CPU_MMX | KZ9_CPU_SSE | KZ9_CPU_SSE2, KZ9_CPU_ALL};
    for (const StreamCase& stream : Streams()) {
        ASSERT_FALSE(stream.frames.empty()) << stream.name;
        for (uint32_t tier : tiers) {
            for (int level = 0; level <= 8; ++level) {
                const Decoded single = Decode(stream.frames, level, tier, 1);
                ASSERT_FALSE(single.pictures.empty());
                for (int threads : {2, 3, 8}) {
                    EXPECT_TRUE(Decode(stream.frames, level, tier, threads) == single)
                        << stream.name << ", tier mask " << tier << ", level " << level << ", "
                        << threads << " threads";
                }
                for (int threads : {1, 2, 3}) {
                    EXPECT_TRUE(Decode(stream.frames, level, tier, threads, 1) == single)
                        << stream.name << ", tier mask " << tier << ", level " << level << ", "
                        << threads << " threads, a frame late";
                }
            }
        }
    }
}

// Bottom-up RGB holds the rows of the top-down picture in the opposite order, whatever the
// threads, the level and the stream (interlaced ones convert field by field).
TEST(DecoderThreadsTest, BottomUpRgbIsTheTopDownPictureRowsReversed) {
    const std::vector<StreamCase> streams = Streams();
    for (const StreamCase& stream : streams) {
        for (int level : {0, 6}) {
            for (int threads : {1, 3}) {
                kz9_decoder* decoders[2] = {nullptr, nullptr};
                for (int bottomUp = 0; bottomUp < 2; ++bottomUp) {
                    kz9_decoder_config config;
                    kz9_decoder_config_default(&config);
                    config.postproc_level = level;
                    config.threads = threads;
                    config.rgb_bottom_up = bottomUp;
                    ASSERT_EQ(kz9_decoder_create(&config, &decoders[bottomUp]), KZ9_OK);
                }
                for (const std::vector<uint8_t>& frame : stream.frames) {
                    for (kz9_decoder* decoder : decoders) {
                        (void)kz9_decoder_send_frame(decoder, frame.data(), frame.size());
                    }
                    kz9_picture picture{};
                    picture.struct_size = sizeof picture;
                    if (kz9_decoder_get_display_picture(decoders[0], &picture) != KZ9_OK) continue;
                    for (kz9_pixel_format format : {KZ9_FORMAT_RGB24, KZ9_FORMAT_RGB32,
                                                    KZ9_FORMAT_RGB555, KZ9_FORMAT_RGB565}) {
                        const size_t row = kz9_format_row_bytes(format, picture.width);
                        const size_t bytes =
                            kz9_format_picture_bytes(format, picture.width, picture.height);
                        std::vector<uint8_t> pictures[2];
                        for (int k = 0; k < 2; ++k) {
                            pictures[k].resize(bytes);
                            ASSERT_EQ(
                                kz9_decoder_convert(decoders[k], format, picture.width,
                                                    picture.height, pictures[k].data(), bytes),
                                KZ9_OK);
                        }
                        for (size_t r = 0; r < static_cast<size_t>(picture.height); ++r) {
                            const auto top = pictures[0].begin() + static_cast<ptrdiff_t>(r * row);
                            const auto bottom =
                                pictures[1].begin() +
                                static_cast<ptrdiff_t>((picture.height - 1 - r) * row);
                            ASSERT_TRUE(std::equal(top, top + static_cast<ptrdiff_t>(row), bottom))
                                << stream.name << ", level " << level << ", " << threads
                                << " threads, format " << format << ", row " << r;
                        }
                    }
                }
                for (kz9_decoder* decoder : decoders) kz9_decoder_destroy(decoder);
            }
        }
    }
}

TEST(DecoderThreadsTest, ThreadCountsOutsideTheRangeAreRefused) {
    kz9_decoder_config config;
    kz9_decoder_config_default(&config);
    EXPECT_EQ(config.threads, 1);
    kz9_decoder* decoder = nullptr;
    for (int threads : {-1, 65}) {
        config.threads = threads;
        EXPECT_EQ(kz9_decoder_create(&config, &decoder), KZ9_BAD_ARGUMENT) << threads;
        EXPECT_EQ(decoder, nullptr);
    }
    config.threads = 2;
    config.frame_delay = 2;
    EXPECT_EQ(kz9_decoder_create(&config, &decoder), KZ9_BAD_ARGUMENT);
    config.frame_delay = 0;
    // A record from before the field existed is still accepted.
    config.threads = 5;
    config.struct_size = offsetof(kz9_decoder_config, threads);
    EXPECT_EQ(kz9_decoder_create(&config, &decoder), KZ9_OK);
    kz9_decoder_destroy(decoder);
}

TEST(DecoderThreadsTest, ADelayedDecoderShowsEachFrameAfterTheNextSendAndTheLastAfterAFlush) {
    const Frames frames = EncodeStream(64, 48, 1, 0, 20);
    ASSERT_GE(frames.size(), 2u);
    kz9_decoder_config config;
    kz9_decoder_config_default(&config);
    config.threads = 2;
    config.frame_delay = 1;
    kz9_decoder* decoder = nullptr;
    ASSERT_EQ(kz9_decoder_create(&config, &decoder), KZ9_OK);
    kz9_picture picture{};
    picture.struct_size = sizeof picture;
    std::vector<uint8_t> i420(kz9_format_picture_bytes(KZ9_FORMAT_I420, 64, 48));
    EXPECT_EQ(kz9_decoder_flush(decoder), KZ9_NO_PICTURE);

    EXPECT_EQ(kz9_decoder_send_frame(decoder, frames[0].data(), frames[0].size()), KZ9_OK);
    EXPECT_EQ(kz9_decoder_get_display_picture(decoder, &picture), KZ9_NO_PICTURE);
    EXPECT_EQ(kz9_decoder_get_picture(decoder, &picture), KZ9_NO_PICTURE);
    EXPECT_EQ(kz9_decoder_convert(decoder, KZ9_FORMAT_I420, 64, 48, i420.data(), i420.size()),
              KZ9_NO_PICTURE);
    kz9_stream_info info{};
    info.struct_size = sizeof info;
    EXPECT_EQ(kz9_decoder_get_stream_info(decoder, &info), KZ9_OK);  // never late
    EXPECT_EQ(info.frames_decoded, 1u);

    EXPECT_EQ(kz9_decoder_send_frame(decoder, frames[1].data(), frames[1].size()), KZ9_OK);
    ASSERT_EQ(kz9_decoder_get_display_picture(decoder, &picture), KZ9_OK);
    EXPECT_EQ(picture.frame_type, KZ9_FRAME_KEY);
    // A repeat is a frame like any other: it shows the inter frame before it.
    EXPECT_EQ(kz9_decoder_send_frame(decoder, nullptr, 0), KZ9_OK);
    ASSERT_EQ(kz9_decoder_get_display_picture(decoder, &picture), KZ9_OK);
    EXPECT_EQ(picture.frame_type, KZ9_FRAME_INTER);

    for (int flush = 0; flush < 2; ++flush) {
        EXPECT_EQ(kz9_decoder_flush(decoder), KZ9_OK);
        ASSERT_EQ(kz9_decoder_get_display_picture(decoder, &picture), KZ9_OK);
        EXPECT_EQ(picture.frame_type, KZ9_FRAME_REPEAT) << flush;
    }
    kz9_decoder_destroy(decoder);
}

}  // namespace
}  // namespace kz9test
