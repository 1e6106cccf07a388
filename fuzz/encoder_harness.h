#pragma once

// The encoder fuzzing harness, shared by the libFuzzer target and the corpus replay test: small
// pictures of any size and content, every profile, picture kind, mode, quantizer, key-frame
// interval and control through the public encoder (kz9/kz9.h alone); every frame it codes must
// decode through the public decoder without error to exactly the encoder's own reconstruction.
//
// Input: six setup bytes (width, height, profile / interlacing / mode / processor sets,
// quantizer, key-frame interval, frame count), then per frame a control byte and a format
// byte; the rest is the pixel data, repeated as far as the pictures need.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "kz9/kz9.h"

namespace kz9fuzz {

namespace detail {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t Next() { return at < size ? data[at++] : 0; }
};

// Thrown by Check; caught by RunEncoderHarness.
struct Failure {
    std::string what;
};

inline void Check(bool ok, const char* what, int status = 0) {
    if (!ok) throw Failure{std::string(what) + " (" + std::to_string(status) + ")"};
}

struct Owners {
    kz9_encoder* encoder = nullptr;
    kz9_decoder* decoder = nullptr;
    ~Owners() {
        kz9_encoder_destroy(encoder);
        kz9_decoder_destroy(decoder);
    }
};

inline void ComparePictures(const kz9_picture& a, const kz9_picture& b) {
    Check(a.width == b.width && a.height == b.height, "picture sizes differ");
    Check(a.frame_type == b.frame_type && a.quantizer == b.quantizer, "frame fields differ");
    for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? a.width : (a.width + 1) / 2;
        const int h = p == 0 ? a.height : (a.height + 1) / 2;
        for (int r = 0; r < h; ++r)
            Check(std::memcmp(a.planes[p] + r * a.strides[p], b.planes[p] + r * b.strides[p],
                              static_cast<size_t>(w)) == 0,
                  "reconstruction drifted from the decoder", p);
    }
}

inline void RunEncoderInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    kz9_encoder_config config;
    kz9_encoder_config_default(&config);
    config.width = 16 + in.Next() % 57;
    config.height = 16 + in.Next() % 57;
    const uint8_t kind = in.Next();
    config.profile = kind & 1;
    config.interlaced = (kind >> 1) & 1;
    config.mode = (kind >> 2) % 5;
    config.cpu_flags = (kind & 0x80) != 0 ? 0 : KZ9_CPU_ALL;
    config.quantizer = in.Next() & 63;
    config.key_frame_interval = in.Next() % 5;
    const int frames = 1 + in.Next() % 4;

    Owners owners;
    Check(kz9_encoder_create(&config, &owners.encoder) == KZ9_OK, "create refused");
    Check(kz9_decoder_create(nullptr, &owners.decoder) == KZ9_OK, "decoder refused");
    std::vector<uint8_t> controls(static_cast<size_t>(2 * frames));
    for (uint8_t& c : controls) c = in.Next();
    const uint8_t* pixels = data + in.at;
    const size_t pixelBytes = size - in.at;

    const int w = config.width, h = config.height;
    for (int f = 0; f < frames; ++f) {
        const uint8_t control = controls[static_cast<size_t>(2 * f)];
        const uint8_t format = controls[static_cast<size_t>(2 * f + 1)];
        switch (control & 7) {
            case 1:
                Check(kz9_encoder_control(owners.encoder, KZ9_ENCODER_FORCE_KEY_FRAME, 0) == KZ9_OK,
                      "control refused");
                break;
            case 2:
                Check(kz9_encoder_control(owners.encoder, KZ9_ENCODER_SET_QUANTIZER,
                                          control >> 2) == KZ9_OK,
                      "control refused");
                break;
            case 3:
                Check(kz9_encoder_control(owners.encoder, KZ9_ENCODER_REFRESH_GOLDEN, 0) == KZ9_OK,
                      "control refused");
                break;
            case 4:
                Check(kz9_encoder_control(owners.encoder, KZ9_ENCODER_GOLDEN_ONLY, 0) == KZ9_OK,
                      "control refused");
                break;
            default:
                break;
        }
        // Pixels from the input, repeated, shifted per frame so that frames differ.
        const auto pixel = [&](size_t i) -> uint8_t {
            return pixelBytes == 0 ? static_cast<uint8_t>(i * 37)
                                   : static_cast<uint8_t>(
                                         pixels[(i + 7 * static_cast<size_t>(f)) % pixelBytes]);
        };
        kz9_status sent;
        if ((format & 3) == 0) {
            // A planar view with strides wider than its rows.
            std::vector<uint8_t> planes[3];
            kz9_picture view{};
            view.struct_size = sizeof view;
            view.width = w;
            view.height = h;
            size_t n = 0;
            for (int p = 0; p < 3; ++p) {
                const int pw = p == 0 ? w : (w + 1) / 2;
                const int ph = p == 0 ? h : (h + 1) / 2;
                const int stride = pw + 3;
                planes[p].resize(static_cast<size_t>(stride * ph));
                for (uint8_t& b : planes[p]) b = pixel(n++);
                view.planes[p] = planes[p].data();
                view.strides[p] = stride;
            }
            sent = kz9_encoder_send_picture(owners.encoder, &view);
        } else {
            const kz9_pixel_format formats[] = {KZ9_FORMAT_I420, KZ9_FORMAT_YV12, KZ9_FORMAT_YUY2,
                                                KZ9_FORMAT_RGB24, KZ9_FORMAT_RGB32};
            const kz9_pixel_format chosen = formats[(format >> 2) % 5];
            size_t bytes = 0;
            switch (chosen) {
                case KZ9_FORMAT_YUY2:
                    bytes = static_cast<size_t>(2 * w * h);
                    break;
                case KZ9_FORMAT_RGB24:
                    bytes = static_cast<size_t>(((3 * w + 3) & ~3) * h);
                    break;
                case KZ9_FORMAT_RGB32:
                    bytes = static_cast<size_t>(4 * w * h);
                    break;
                default:
                    bytes = static_cast<size_t>(w * h + 2 * (w / 2) * (h / 2));
                    break;
            }
            std::vector<uint8_t> host(bytes);
            for (size_t i = 0; i < bytes; ++i) host[i] = pixel(i);
            sent = kz9_encoder_send_host_picture(owners.encoder, chosen, host.data(), host.size());
            // Packed YUV needs an even width; the conversion refuses the others.
            if (sent == KZ9_BAD_ARGUMENT && chosen == KZ9_FORMAT_YUY2) continue;
        }
        Check(sent == KZ9_OK, "picture refused", sent);

        kz9_encoded_frame frame{};
        frame.struct_size = sizeof frame;
        Check(kz9_encoder_get_frame(owners.encoder, &frame) == KZ9_OK, "no frame");
        const std::vector<uint8_t> bytes(frame.data, frame.data + frame.size);
        const kz9_status decoded =
            kz9_decoder_send_frame(owners.decoder, bytes.data(), bytes.size());
        Check(decoded == KZ9_OK, "frame did not decode", decoded);
        kz9_picture a{}, b{};
        a.struct_size = b.struct_size = sizeof a;
        Check(kz9_encoder_get_reconstruction(owners.encoder, &a) == KZ9_OK, "no reconstruction");
        Check(kz9_decoder_get_picture(owners.decoder, &b) == KZ9_OK, "no decoded picture");
        ComparePictures(a, b);
    }
}

}  // namespace detail

// Empty when every frame coded, decoded and matched; else what went wrong.
[[nodiscard]] inline std::string RunEncoderHarness(std::span<const uint8_t> input) {
    try {
        detail::RunEncoderInput(input.data(), input.size());
    } catch (const detail::Failure& failure) {
        return failure.what;
    }
    return {};
}

}  // namespace kz9fuzz
