#pragma once

// The library fuzzing harness, shared by the libFuzzer target and the corpus replay test: frame
// sequences through the public interface alone (kz9/kz9.h), with the input's tail choosing the
// configuration and the calls after every frame.
//
// Input layout: frames, each a 2-byte little-endian length and that many bytes (a length past
// the end takes what is left), followed by kApiTailSize bytes (ApiOptions, field by field); an
// input shorter than the tail is all tail, its missing bytes read as 0.
//
// Every frame is copied into a buffer of exactly its size and every conversion gets a fresh
// buffer of exactly kz9_format_picture_bytes, so that reads and writes past either are caught;
// every pixel of every picture handed out is read.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kz9/kz9.h"

namespace kz9fuzz {

// ApiOptions::calls
inline constexpr uint8_t kApiDeinterlace = 0x01;
inline constexpr uint8_t kApiNoise = 0x02;
inline constexpr uint8_t kApiGetPicture = 0x04;
inline constexpr uint8_t kApiGetDisplayPicture = 0x08;
inline constexpr uint8_t kApiConvertAll = 0x10;  // every format after every frame
inline constexpr uint8_t kApiConvertOne = 0x20;  // the format of ApiOptions::format
inline constexpr uint8_t kApiStreamInfo = 0x40;
inline constexpr uint8_t kApiShortDestination = 0x80;  // also a buffer one byte too small

struct ApiOptions {
    uint8_t cpuFlags = 0;  // 0xFF: KZ9_CPU_ALL, else the low six bits as KZ9_CPU_* sets
    uint8_t level = 0;     // post-processing level, modulo kApiLevels
    uint8_t calls = 0;
    uint8_t blackClamp = 0;
    uint8_t whiteClamp = 0;
    uint8_t cap = 0;     // index into kApiCaps
    uint8_t format = 0;  // low nibble: format index; high nibble: size offset index
};
inline constexpr size_t kApiTailSize = 7;

// Levels the tail chooses from: none, the codec's levels, and levels above them.
inline constexpr std::array<int32_t, 12> kApiLevels = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 104, 1000};
inline constexpr int32_t kApiMaxConvertSide = 720;
// Pixels one input may have decoded, read and converted. An empty frame costs two bytes and
// repeats the last picture, so without a bound a short input makes a long run of full-size
// pictures that finds nothing new and only runs into the time limit; frames past the budget
// are not sent.
inline constexpr int64_t kApiWorkBudget = 40'000'000;

// Picture-area caps: a macroblock up to a CIF picture, never the format's 4080 x 4080, which
// only costs time (every frame is converted into every format).
inline constexpr std::array<int64_t, 8> kApiCaps = {352 * 288, 16 * 16, 48 * 48, 176 * 144,
                                                    320 * 240, 1,       64 * 16, 352 * 288};
inline constexpr std::array<kz9_pixel_format, 8> kApiFormats = {
    KZ9_FORMAT_I420,  KZ9_FORMAT_YV12,  KZ9_FORMAT_YUY2,   KZ9_FORMAT_UYVY,
    KZ9_FORMAT_RGB24, KZ9_FORMAT_RGB32, KZ9_FORMAT_RGB555, KZ9_FORMAT_RGB565};
// Destination sizes around the display size: equal, smaller, larger, odd.
inline constexpr std::array<int32_t, 16> kApiSizeOffsets = {0, 0,  0,  0,  1,  -1,  2,  -2,
                                                            3, -3, 16, -8, 17, -15, 31, -16};

struct ApiInput {
    std::vector<std::vector<uint8_t>> frames;
    ApiOptions options;
};

[[nodiscard]] inline std::vector<uint8_t> EncodeApiInput(const ApiInput& input) {
    std::vector<uint8_t> out;
    for (const auto& frame : input.frames) {
        const size_t n = std::min<size_t>(frame.size(), 0xFFFF);
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.insert(out.end(), frame.begin(), frame.begin() + static_cast<ptrdiff_t>(n));
    }
    const ApiOptions& o = input.options;
    for (const uint8_t b :
         {o.cpuFlags, o.level, o.calls, o.blackClamp, o.whiteClamp, o.cap, o.format}) {
        out.push_back(b);
    }
    return out;
}

struct ApiOutcome {
    int decoded = 0;      // frames sent that decoded (data that ran out included)
    int converted = 0;    // conversions that drew
    std::string failure;  // a broken guarantee, or empty
};

namespace detail {

inline ApiOptions ReadTail(std::span<const uint8_t> tail) {
    std::array<uint8_t, kApiTailSize> b{};
    std::copy(tail.begin(), tail.end(), b.begin());
    return {b[0], b[1], b[2], b[3], b[4], b[5], b[6]};
}

inline bool KnownStatus(kz9_status s) {
    return s >= KZ9_UNSUPPORTED && s <= KZ9_NO_PICTURE;
}

// Reads every pixel the record describes; the sum keeps the reads from being dropped.
inline uint32_t TouchPicture(const kz9_picture& p, int64_t& work) {
    work += int64_t{p.width} * p.height * 3 / 2;
    uint32_t sum = 0;
    for (int plane = 0; plane < 3; ++plane) {
        const int32_t width = plane == 0 ? p.width : (p.width + 1) / 2;
        const int32_t height = plane == 0 ? p.height : (p.height + 1) / 2;
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* row = p.planes[plane] + y * p.strides[plane];
            for (int32_t x = 0; x < width; ++x) sum += row[x];
        }
    }
    return sum;
}

inline std::string CheckPicture(kz9_decoder* decoder, bool display, volatile uint32_t& sink,
                                int64_t& work) {
    kz9_picture picture{};
    picture.struct_size = sizeof picture;
    const kz9_status s = display ? kz9_decoder_get_display_picture(decoder, &picture)
                                 : kz9_decoder_get_picture(decoder, &picture);
    const char* name = display ? "get_display_picture" : "get_picture";
    if (s == KZ9_NO_PICTURE) return {};
    if (s != KZ9_OK) return std::string(name) + ": " + kz9_status_string(s);
    if (picture.width <= 0 || picture.height <= 0 || picture.planes[0] == nullptr ||
        picture.planes[1] == nullptr || picture.planes[2] == nullptr) {
        return std::string(name) + ": an empty picture";
    }
    if (!display &&
        (picture.width != picture.coded_width || picture.height != picture.coded_height)) {
        return "get_picture: not the coded size";
    }
    sink = sink + TouchPicture(picture, work);
    return {};
}

// One conversion into a fresh buffer of exactly its size; with `shorter`, also one byte short,
// which must be refused untouched.
inline std::string Convert(kz9_decoder* decoder, kz9_pixel_format format, int32_t width,
                           int32_t height, bool shorter, ApiOutcome& outcome, int64_t& work) {
    const size_t bytes = kz9_format_picture_bytes(format, width, height);
    if (bytes == 0) return {};
    work += static_cast<int64_t>(shorter ? 2 * bytes : bytes);
    if (shorter) {
        std::vector<uint8_t> small(bytes - 1, 0x5A);
        small.shrink_to_fit();
        const kz9_status s =
            kz9_decoder_convert(decoder, format, width, height, small.data(), small.size());
        if (s != KZ9_BAD_ARGUMENT) return "convert: a short buffer was not refused";
        if (std::any_of(small.begin(), small.end(), [](uint8_t b) { return b != 0x5A; })) {
            return "convert: a refused buffer was written";
        }
    }
    std::vector<uint8_t> buffer(bytes, 0);
    buffer.shrink_to_fit();
    const kz9_status s =
        kz9_decoder_convert(decoder, format, width, height, buffer.data(), buffer.size());
    if (s == KZ9_OK) {
        ++outcome.converted;
    } else if (s != KZ9_NO_PICTURE && s != KZ9_UNSUPPORTED) {
        return std::string("convert: ") + kz9_status_string(s);
    }
    return {};
}

}  // namespace detail

[[nodiscard]] inline ApiOutcome RunApiHarness(std::span<const uint8_t> data) {
    const size_t tailSize = std::min(data.size(), kApiTailSize);
    const ApiOptions o = detail::ReadTail(data.last(tailSize));
    data = data.first(data.size() - tailSize);

    kz9_decoder_config config;
    kz9_decoder_config_default(&config);
    config.cpu_flags = o.cpuFlags == 0xFF ? KZ9_CPU_ALL : (o.cpuFlags & 0x3Fu);
    config.postproc_level = kApiLevels[o.level % kApiLevels.size()];
    config.deinterlace = (o.calls & kApiDeinterlace) != 0 ? 1 : 0;
    config.add_noise = (o.calls & kApiNoise) != 0 ? 1 : 0;
    config.black_clamp = o.blackClamp;
    config.white_clamp = o.whiteClamp;
    config.max_picture_area = kApiCaps[o.cap % kApiCaps.size()];

    ApiOutcome outcome;
    kz9_decoder* decoder = nullptr;
    if (const kz9_status s = kz9_decoder_create(&config, &decoder); s != KZ9_OK) {
        outcome.failure = std::string("create: ") + kz9_status_string(s);
        return outcome;
    }
    volatile uint32_t sink = 0;
    std::vector<uint8_t> frame;
    int64_t work = 0;
    while (data.size() >= 2 && outcome.failure.empty() && work < kApiWorkBudget) {
        size_t n = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
        data = data.subspan(2);
        n = std::min(n, data.size());
        frame.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
        frame.shrink_to_fit();
        data = data.subspan(n);

        const kz9_status sent =
            kz9_decoder_send_frame(decoder, frame.empty() ? nullptr : frame.data(), frame.size());
        if (!detail::KnownStatus(sent) || sent == KZ9_BAD_ARGUMENT) {
            outcome.failure = std::string("send_frame: ") + kz9_status_string(sent);
            break;
        }
        if (sent == KZ9_OK || sent == KZ9_DATA_RAN_OUT) ++outcome.decoded;

        std::string failure;
        if ((o.calls & kApiGetPicture) != 0)
            failure = detail::CheckPicture(decoder, false, sink, work);
        if (failure.empty() && (o.calls & kApiGetDisplayPicture) != 0) {
            failure = detail::CheckPicture(decoder, true, sink, work);
        }
        kz9_stream_info info{};
        info.struct_size = sizeof info;
        const bool known = kz9_decoder_get_stream_info(decoder, &info) == KZ9_OK;
        if (known) work += int64_t{info.coded_width} * info.coded_height;
        if (failure.empty() && (o.calls & kApiStreamInfo) != 0 && known &&
            (info.coded_width <= 0 || info.coded_height <= 0 ||
             int64_t{info.coded_width} * info.coded_height > config.max_picture_area)) {
            failure = "get_stream_info: a size beyond the cap";
        }
        const int32_t offset = kApiSizeOffsets[o.format >> 4];
        // A header may announce a display size far beyond the coded cap; converting frame after
        // frame into such pictures only spends the run's time, so the sizes are held to a side
        // where every converter path and edge still occurs.
        const int32_t width =
            std::clamp((known ? info.display_width : 16) + offset, 1, kApiMaxConvertSide);
        const int32_t height =
            std::clamp((known ? info.display_height : 16) + offset, 1, kApiMaxConvertSide);
        const bool shorter = (o.calls & kApiShortDestination) != 0;
        for (size_t f = 0; f < kApiFormats.size() && failure.empty(); ++f) {
            const bool chosen = (o.calls & kApiConvertOne) != 0 && f == (o.format & 7u);
            if ((o.calls & kApiConvertAll) == 0 && !chosen) continue;
            failure =
                detail::Convert(decoder, kApiFormats[f], width, height, shorter, outcome, work);
        }
        outcome.failure = failure;
    }
    kz9_decoder_destroy(decoder);
    return outcome;
}

}  // namespace kz9fuzz
