// Zero drift on real photographic content: a Y4M clip with pans, a zoom, shake, a hard cut and
// a fade (scripts/test.sh renders one and gives its absolute path in KZ9_REAL_CLIP: tests run in
// a scratch folder) is encoded through the public interface in every mode, at quantizers across
// the range and in both profiles, and every frame the public decoder makes of the bytes equals
// the encoder's reconstruction.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kz9/kz9.h"

namespace {

// Loads a clip once, then runs a fresh encoder and decoder in step over it for each combination of
// mode, quantizer and profile. Each picture is encoded, its bytes go straight to the decoder, and
// the encoder's reconstruction is compared with the decoded picture before the next one is sent.
// Later frames may be predicted from earlier ones, so a mismatch can spread; the test stops at the
// first, which is where the drift began. Frames are stored without row padding, and the plane
// offsets and strides given to the encoder rely on that.
struct Clip {
    int width = 0;
    int height = 0;
    std::vector<std::vector<uint8_t>> frames;  // I420, top row first
};

// 4:2:0 Y4M with no interlacing flags the reader must honour; at most `limit` frames.
bool ReadY4m(const char* path, size_t limit, Clip& clip) {
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) return false;
    char line[512];
    bool ok =
        std::fgets(line, sizeof line, in) != nullptr && std::strncmp(line, "YUV4MPEG2 ", 10) == 0;
    // A tag is recognised by the space before its letter: "YUV4MPEG2 W640 H360 F30:1" sets 640 and
    // 360. Testing ok first keeps the loop from reading line when fgets has failed and left it
    // unfilled.
    for (const char* p = line; ok && *p != '\0'; ++p) {
        if (p[0] == ' ' && p[1] == 'W') clip.width = std::atoi(p + 2);
        if (p[0] == ' ' && p[1] == 'H') clip.height = std::atoi(p + 2);
    }
    // Luma plus two quarter-size chroma planes: 640 x 360 gives 230400 * 3 / 2 = 345600 bytes a
    // frame.
    const size_t bytes = static_cast<size_t>(clip.width) * clip.height * 3 / 2;
    while (ok && clip.frames.size() < limit && std::fgets(line, sizeof line, in) != nullptr &&
           std::strncmp(line, "FRAME", 5) == 0) {
        std::vector<uint8_t> frame(bytes);
        // A frame cut short by the end of the file is discarded, so each stored frame has the full
        // size; the complete ones before it are kept.
        if (std::fread(frame.data(), 1, bytes, in) != bytes) break;
        clip.frames.push_back(std::move(frame));
    }
    std::fclose(in);
    return ok && clip.width > 0 && clip.height > 0 && !clip.frames.empty();
}

// Compares only the visible bytes of each row, stepping each picture by its own stride, so
// differing strides or padding don't count as a mismatch. The size check comes first because the
// loops use a's dimensions for both pictures.
bool SamePicture(const kz9_picture& a, const kz9_picture& b) {
    if (a.width != b.width || a.height != b.height) return false;
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? a.width : a.width / 2;
        const int h = plane == 0 ? a.height : a.height / 2;
        for (int y = 0; y < h; ++y) {
            if (std::memcmp(a.planes[plane] + y * a.strides[plane],
                            b.planes[plane] + y * b.strides[plane], static_cast<size_t>(w)) != 0) {
                return false;
            }
        }
    }
    return true;
}

TEST(RealClipDriftTest, EveryModeDecodesToTheEncodersReconstruction) {
    const char* path = std::getenv("KZ9_REAL_CLIP");
    if (path == nullptr || *path == '\0') {
        GTEST_SKIP() << "KZ9_REAL_CLIP names no clip (scripts/test.sh renders one)";
    }
    Clip clip;
    ASSERT_TRUE(ReadY4m(path, 90, clip)) << path;
    struct Case {
        int mode;
        int quantizer;
        int profile;
    };
    const Case cases[] = {{KZ9_ENCODER_REALTIME, 40, 1},   {KZ9_ENCODER_GOOD_FAST, 63, 0},
                          {KZ9_ENCODER_GOOD_FAST, 0, 1},   {KZ9_ENCODER_BEST, 20, 1},
                          {KZ9_ENCODER_FIRST_PASS, 40, 0}, {KZ9_ENCODER_SECOND_PASS, 50, 0}};
    for (const Case& c : cases) {
        // Adds the combination to the failure message, since the assertions below are shared by
        // all the cases.
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " quantizer " +
                     std::to_string(c.quantizer) + " profile " + std::to_string(c.profile));
        kz9_encoder_config config;
        kz9_encoder_config_default(&config);
        config.width = clip.width;
        config.height = clip.height;
        config.mode = c.mode;
        config.quantizer = c.quantizer;
        config.profile = c.profile;
        // Shorter than the 90 frames read at most, so a clip of full length runs past the interval
        // twice.
        config.key_frame_interval = 40;
        kz9_encoder* encoder = nullptr;
        kz9_decoder* decoder = nullptr;
        ASSERT_EQ(kz9_encoder_create(&config, &encoder), KZ9_OK);
        ASSERT_EQ(kz9_decoder_create(nullptr, &decoder), KZ9_OK);
        for (size_t n = 0; n < clip.frames.size(); ++n) {
            const uint8_t* y = clip.frames[n].data();
            kz9_picture source{};
            source.struct_size = sizeof source;
            source.width = clip.width;
            source.height = clip.height;
            source.planes[0] = y;
            // Chroma follows luma directly: at 640 x 360 the second plane starts at byte 230400
            // and the third at 230400 + 57600 = 288000. The pointers refer to the clip's own
            // storage, which outlives the encoder.
            source.planes[1] = y + static_cast<size_t>(clip.width) * clip.height;
            source.planes[2] = source.planes[1] + static_cast<size_t>(clip.width) * clip.height / 4;
            source.strides[0] = clip.width;
            source.strides[1] = source.strides[2] = clip.width / 2;
            ASSERT_EQ(kz9_encoder_send_picture(encoder, &source), KZ9_OK) << "frame " << n;
            kz9_encoded_frame frame{};
            frame.struct_size = sizeof frame;
            ASSERT_EQ(kz9_encoder_get_frame(encoder, &frame), KZ9_OK);
            ASSERT_EQ(kz9_decoder_send_frame(decoder, frame.data, frame.size), KZ9_OK)
                << "frame " << n;
            kz9_picture reconstruction{};
            reconstruction.struct_size = sizeof reconstruction;
            kz9_picture decoded{};
            decoded.struct_size = sizeof decoded;
            ASSERT_EQ(kz9_encoder_get_reconstruction(encoder, &reconstruction), KZ9_OK);
            ASSERT_EQ(kz9_decoder_get_picture(decoder, &decoded), KZ9_OK);
            // Fatal, so the frame number reported is the first that differs in this combination,
            // and the remaining combinations are not run.
            ASSERT_TRUE(SamePicture(reconstruction, decoded)) << "frame " << n << " drifted";
        }
        kz9_decoder_destroy(decoder);
        kz9_encoder_destroy(encoder);
    }
}

}  // namespace
