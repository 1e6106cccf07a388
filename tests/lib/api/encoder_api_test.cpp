// The public encoder interface: arguments and statuses, and zero drift: every frame it codes
// decodes through the public decoder to exactly the encoder's own reconstruction.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kz9/kz9.h"
#include "support/clip_picture.h"
#include "support/y4m_clip.h"

namespace kz9test {
namespace {

// Owns one encoder handle, with the same limits as the decoder's owner below: a failed creation is
// recorded but does not stop the test, so tests that go on to code many frames assert that the
// handle is not null first.
struct EncoderOwner {
    kz9_encoder* encoder = nullptr;
    explicit EncoderOwner(const kz9_encoder_config& config) {
        EXPECT_EQ(kz9_encoder_create(&config, &encoder), KZ9_OK);
    }
    ~EncoderOwner() { kz9_encoder_destroy(encoder); }
    EncoderOwner(const EncoderOwner&) = delete;
    EncoderOwner& operator=(const EncoderOwner&) = delete;
};

struct DecoderOwner {
    kz9_decoder* decoder = nullptr;
    // A null configuration asks for the defaults.
    DecoderOwner() { EXPECT_EQ(kz9_decoder_create(nullptr, &decoder), KZ9_OK); }
    ~DecoderOwner() { kz9_decoder_destroy(decoder); }
    DecoderOwner(const DecoderOwner&) = delete;
    DecoderOwner& operator=(const DecoderOwner&) = delete;
};

kz9_encoder_config Config(int width, int height) {
    // The defaults go in first because they also set struct_size, which the tests here do not fill
    // in themselves; only then are the dimensions put over them.
    kz9_encoder_config c;
    kz9_encoder_config_default(&c);
    c.width = width;
    c.height = height;
    return c;
}

// An I420 picture, top row first, with room beside each row (strides wider than the rows).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> planes[3];
    ptrdiff_t strides[3] = {};

    // The view borrows the plane memory, so this Picture must outlive it and its planes must not
    // be resized while the view is in use. Fields not set here, such as the frame type, stay zero.
    kz9_picture View() const {
        kz9_picture p{};
        p.struct_size = sizeof p;
        p.width = width;
        p.height = height;
        for (int i = 0; i < 3; ++i) {
            p.planes[i] = planes[i].data();
            p.strides[i] = strides[i];
        }
        return p;
    }

    // The same picture as one tight I420 buffer.
    std::vector<uint8_t> I420() const {
        std::vector<uint8_t> out;
        for (int i = 0; i < 3; ++i) {
            // Halving is exact for even sizes, which is what the callers use: 48x32 gives 1536 + 2
            // * 384 = 2304 bytes. Copying row by row drops the padding that MakePicture puts
            // beside the rows.
            const int w = i == 0 ? width : width / 2;
            const int h = i == 0 ? height : height / 2;
            for (int r = 0; r < h; ++r)
                out.insert(out.end(), planes[i].begin() + r * strides[i],
                           planes[i].begin() + r * strides[i] + w);
        }
        return out;
    }
};

// The generator is taken by reference, so its state runs on from picture to picture and the noise
// differs in each frame while a fixed seed still repeats the whole sequence.
Picture MakePicture(int width, int height, int frame, std::mt19937& rng) {
    Picture p;
    p.width = width;
    p.height = height;
    for (int i = 0; i < 3; ++i) {
        const int w = i == 0 ? width : (width + 1) / 2;
        const int h = i == 0 ? height : (height + 1) / 2;
        // Five spare bytes beside each row: 48 luma samples get a stride of 53 and their 24 chroma
        // samples one of 29. Code that took the width for the stride would read skewed rows.
        p.strides[i] = w + 5;
        p.planes[i].assign(static_cast<size_t>(p.strides[i] * h), 0);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                // The texture moves 5 samples right and 3 up with each frame, in every plane,
                // which gives the encoder motion to follow.
                const int u = c - 5 * frame, v = r + 3 * frame;
                // For example, column 24 of luma row 4 in frame 0 gives (3 ^ 1) * 13 = 26 plus
                // noise of 0 to 8. Sums above 255 wrap in the cast, which only adds contrast.
                p.planes[i][static_cast<size_t>(r * p.strides[i] + c)] = static_cast<uint8_t>(
                    ((u >> 3) ^ (v >> 2)) * 13 + 50 * i + static_cast<int>(rng() % 9));
            }
    }
    return p;
}

void ExpectSamePicture(const kz9_picture& a, const kz9_picture& b) {
    // The sizes are asserted because the loops below use them as bounds for both pictures. A fatal
    // failure here returns from this helper alone, so callers have to look at HasFatalFailure
    // before going on.
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    EXPECT_EQ(a.coded_width, b.coded_width);
    EXPECT_EQ(a.coded_height, b.coded_height);
    EXPECT_EQ(a.display_width, b.display_width);
    EXPECT_EQ(a.display_height, b.display_height);
    EXPECT_EQ(a.frame_type, b.frame_type);
    EXPECT_EQ(a.quantizer, b.quantizer);
    EXPECT_EQ(a.interlaced, b.interlaced);
    for (int p = 0; p < 3; ++p) {
        // Chroma sizes round up, so the last column and row of an odd-sized picture are compared
        // too. Each side is walked with its own stride, and padding is left out.
        const int w = p == 0 ? a.width : (a.width + 1) / 2;
        const int h = p == 0 ? a.height : (a.height + 1) / 2;
        for (int r = 0; r < h; ++r)
            ASSERT_EQ(std::memcmp(a.planes[p] + r * a.strides[p], b.planes[p] + r * b.strides[p],
                                  static_cast<size_t>(w)),
                      0)
                << "plane " << p << " row " << r;
    }
}

// Decodes the frame the encoder holds and compares the pictures.
void DecodeAndCompare(kz9_encoder* encoder, kz9_decoder* decoder, bool* key = nullptr) {
    // Call this once for every frame, in order and with the same decoder: an inter frame can only
    // match if the decoder holds the same references as the encoder.
    kz9_encoded_frame frame{};
    frame.struct_size = sizeof frame;
    ASSERT_EQ(kz9_encoder_get_frame(encoder, &frame), KZ9_OK);
    // A frame of size 0 would reach the decoder as a repeat of the last picture, not as coded
    // data.
    ASSERT_GT(frame.size, 0u);
    // An exact-size copy, so that a read past the frame is caught by the sanitizers.
    const std::vector<uint8_t> bytes(frame.data, frame.data + frame.size);
    ASSERT_EQ(kz9_decoder_send_frame(decoder, bytes.data(), bytes.size()), KZ9_OK);
    kz9_picture decoded{};
    decoded.struct_size = sizeof decoded;
    ASSERT_EQ(kz9_decoder_get_picture(decoder, &decoded), KZ9_OK);
    // Fetched before the encoder is given another picture, so it belongs to the same frame as the
    // bytes just decoded.
    kz9_picture reconstruction{};
    reconstruction.struct_size = sizeof reconstruction;
    ASSERT_EQ(kz9_encoder_get_reconstruction(encoder, &reconstruction), KZ9_OK);
    EXPECT_EQ(decoded.frame_type, frame.key_frame ? KZ9_FRAME_KEY : KZ9_FRAME_INTER);
    EXPECT_EQ(decoded.quantizer, frame.quantizer);
    ExpectSamePicture(reconstruction, decoded);
    // An assertion that fails earlier in this function leaves the caller's flag as it was, so the
    // caller gives it a value first.
    if (key != nullptr) *key = frame.key_frame != 0;
}

TEST(EncoderApiTest, ConfigurationsOutsideTheirRangesAreRefused) {
    // The variable's own address serves as a non-null value that is never followed. The check two
    // lines down proves that the failed creation replaced it with null.
    kz9_encoder* encoder = reinterpret_cast<kz9_encoder*>(&encoder);
    EXPECT_EQ(kz9_encoder_create(nullptr, &encoder), KZ9_BAD_ARGUMENT);
    EXPECT_EQ(encoder, nullptr);
    const kz9_encoder_config good = Config(48, 32);
    EXPECT_EQ(kz9_encoder_create(&good, nullptr), KZ9_BAD_ARGUMENT);
    // Lambdas without captures convert to plain function pointers, so each row of the table can
    // carry its own change.
    struct Case {
        const char* name;
        void (*change)(kz9_encoder_config&);
    };
    // Each change spoils one field of a configuration that is otherwise accepted, so a refusal can
    // be put down to that field. Several values sit just past a limit, such as width 15, height
    // 4081 and quantizer 64.
    const Case cases[] = {
        {"short record", [](kz9_encoder_config& c) { c.struct_size = 8; }},
        {"no width", [](kz9_encoder_config& c) { c.width = 0; }},
        {"width 15", [](kz9_encoder_config& c) { c.width = 15; }},
        {"height above 4080", [](kz9_encoder_config& c) { c.height = 4081; }},
        {"mode 5", [](kz9_encoder_config& c) { c.mode = 5; }},
        {"mode -1", [](kz9_encoder_config& c) { c.mode = -1; }},
        {"quantizer 64", [](kz9_encoder_config& c) { c.quantizer = 64; }},
        {"negative interval", [](kz9_encoder_config& c) { c.key_frame_interval = -1; }},
        {"interlaced 2", [](kz9_encoder_config& c) { c.interlaced = 2; }},
    };
    for (const Case& c : cases) {
        // A new copy for every case keeps one change from carrying over into the next.
        kz9_encoder_config config = good;
        c.change(config);
        kz9_encoder* e = nullptr;
        EXPECT_EQ(kz9_encoder_create(&config, &e), KZ9_BAD_ARGUMENT) << c.name;
        EXPECT_EQ(e, nullptr) << c.name;
    }
    kz9_encoder_destroy(nullptr);
}

TEST(EncoderApiTest, NothingToHandOutBeforeAPictureAndBadArgumentsChangeNothing) {
    EncoderOwner owner(Config(48, 32));
    kz9_encoded_frame frame{};
    frame.struct_size = sizeof frame;
    // A missing picture is reported as NO_PICTURE, apart from BAD_ARGUMENT, so a caller can tell
    // an early call from a wrong one.
    EXPECT_EQ(kz9_encoder_get_frame(owner.encoder, &frame), KZ9_NO_PICTURE);
    kz9_picture picture{};
    picture.struct_size = sizeof picture;
    EXPECT_EQ(kz9_encoder_get_reconstruction(owner.encoder, &picture), KZ9_NO_PICTURE);
    EXPECT_EQ(kz9_encoder_get_frame(nullptr, &frame), KZ9_BAD_ARGUMENT);
    EXPECT_EQ(kz9_encoder_get_frame(owner.encoder, nullptr), KZ9_BAD_ARGUMENT);

    std::mt19937 rng(1);
    // The picture is valid in itself but 64 wide, while the encoder was set up for 48.
    const Picture other = MakePicture(64, 32, 0, rng);
    const kz9_picture otherView = other.View();
    EXPECT_EQ(kz9_encoder_send_picture(owner.encoder, &otherView), KZ9_BAD_ARGUMENT);
    const Picture right = MakePicture(48, 32, 0, rng);
    kz9_picture view = right.View();
    view.struct_size = 4;
    EXPECT_EQ(kz9_encoder_send_picture(owner.encoder, &view), KZ9_BAD_ARGUMENT);
    // Takes a new view to undo the struct_size change, leaving the missing third plane as the only
    // fault.
    view = right.View();
    view.planes[2] = nullptr;
    EXPECT_EQ(kz9_encoder_send_picture(owner.encoder, &view), KZ9_BAD_ARGUMENT);
    EXPECT_EQ(kz9_encoder_send_picture(nullptr, &view), KZ9_BAD_ARGUMENT);
    const std::vector<uint8_t> i420 = right.I420();
    // One byte short of the 2304 that a 48x32 I420 picture needs.
    EXPECT_EQ(
        kz9_encoder_send_host_picture(owner.encoder, KZ9_FORMAT_I420, i420.data(), i420.size() - 1),
        KZ9_BAD_ARGUMENT);
    // At two bytes a pixel UYVY would need 3072 bytes and gets 2304, yet the status is
    // UNSUPPORTED, so the format is judged before the size.
    EXPECT_EQ(
        kz9_encoder_send_host_picture(owner.encoder, KZ9_FORMAT_UYVY, i420.data(), i420.size()),
        KZ9_UNSUPPORTED);
    // None of the refused pictures may have been coded or counted; the key frame check below
    // depends on that as well.
    EXPECT_EQ(kz9_encoder_get_frame(owner.encoder, &frame), KZ9_NO_PICTURE);

    // The first picture that is accepted is still the key frame.
    view = right.View();
    ASSERT_EQ(kz9_encoder_send_picture(owner.encoder, &view), KZ9_OK);
    ASSERT_EQ(kz9_encoder_get_frame(owner.encoder, &frame), KZ9_OK);
    EXPECT_EQ(frame.key_frame, 1);
    // This status is not in the decoder test's list, so its text is checked here, by its
    // characters and not by its address.
    EXPECT_STREQ(kz9_status_string(KZ9_OUTPUT_FULL), "the frame does not fit its buffer");
}

TEST(EncoderApiTest, EveryFrameDecodesToTheEncodersReconstruction) {
    struct Case {
        int width, height, profile, interlaced, mode, quantizer, frames, interval;
    };
    // The columns follow the members of Case. The sizes include 180x140, which is not a multiple
    // of 16, and the quantizers include both ends, 0 and 63. An interval of 120 is never reached
    // in two or three frames, so frame 0 stays the only key there.
    const Case cases[] = {
        {16, 16, 0, 0, 1, 0, 5, 2},      {48, 32, 1, 0, 2, 63, 5, 3},
        {48, 32, 0, 1, 0, 31, 5, 0},     {176, 144, 0, 0, 1, 40, 4, 3},
        {176, 144, 1, 1, 4, 12, 3, 2},   {180, 140, 0, 0, 3, 50, 4, 2},
        {180, 140, 1, 0, 1, 63, 3, 120}, {720, 480, 1, 1, 0, 30, 2, 120},
        {720, 480, 0, 1, 1, 45, 2, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " profile " +
                     std::to_string(c.profile) + " interlaced " + std::to_string(c.interlaced) +
                     " mode " + std::to_string(c.mode) + " q " + std::to_string(c.quantizer));
        kz9_encoder_config config = Config(c.width, c.height);
        config.profile = c.profile;
        config.interlaced = c.interlaced;
        config.mode = c.mode;
        config.quantizer = c.quantizer;
        config.key_frame_interval = c.interval;
        EncoderOwner encoder(config);
        DecoderOwner decoder;
        // The owner records a failed creation without stopping, so the test has to stop here
        // instead of coding with a null handle.
        ASSERT_NE(encoder.encoder, nullptr);
        std::mt19937 rng(static_cast<uint32_t>(c.width + c.quantizer));
        for (int f = 0; f < c.frames; ++f) {
            SCOPED_TRACE(f);
            const Picture p = MakePicture(c.width, c.height, f, rng);
            // The view points into p, which lives until the end of this pass of the loop.
            const kz9_picture view = p.View();
            ASSERT_EQ(kz9_encoder_send_picture(encoder.encoder, &view), KZ9_OK);
            bool key = false;
            DecodeAndCompare(encoder.encoder, decoder.decoder, &key);
            // ASSERT inside DecodeAndCompare leaves only that function. Without this check the
            // loop would go on with a decoder that is out of step and bury the first failure under
            // later ones.
            if (HasFatalFailure()) return;
            // A first pass has no periodic key frames.
            const bool periodic = c.interval > 0 && c.mode != KZ9_ENCODER_FIRST_PASS;
            // An interval of 2 over five frames gives keys at 0, 2 and 4, or at 0 alone in a first
            // pass. With interval 0 periodic is false, which also keeps the remainder from
            // dividing by zero.
            EXPECT_EQ(key, f == 0 || (periodic && f % c.interval == 0));
        }
        kz9_stream_info info{};
        info.struct_size = sizeof info;
        ASSERT_EQ(kz9_decoder_get_stream_info(decoder.decoder, &info), KZ9_OK);
        // Compared as zero or not zero, because the decoder need not report the same number that
        // the configuration used.
        EXPECT_EQ(info.profile != 0, c.profile != 0);
        EXPECT_EQ(info.interlaced, c.interlaced);
        // The coded size is rounded up to whole macroblocks: 180 becomes 195 & ~15 = 192 and 140
        // becomes 144, while 720 and 480 stay as they are.
        EXPECT_EQ(info.coded_width, (c.width + 15) & ~15);
        EXPECT_EQ(info.coded_height, (c.height + 15) & ~15);
    }
}

TEST(EncoderApiTest, HostFormatsAreConvertedAndStayInStep) {
    const int width = 48, height = 32;
    std::mt19937 rng(4);
    const Picture p = MakePicture(width, height, 0, rng);
    const std::vector<uint8_t> i420 = p.I420();

    // An I420 buffer and the same planes as a view code the same frame.
    std::vector<uint8_t> fromView, fromBuffer;
    // Each pass has its own encoder, so both pictures are coded as a first frame from the same
    // state and the bytes can be compared directly.
    for (int pass = 0; pass < 2; ++pass) {
        EncoderOwner encoder(Config(width, height));
        if (pass == 0) {
            const kz9_picture view = p.View();
            ASSERT_EQ(kz9_encoder_send_picture(encoder.encoder, &view), KZ9_OK);
        } else {
            ASSERT_EQ(kz9_encoder_send_host_picture(encoder.encoder, KZ9_FORMAT_I420, i420.data(),
                                                    i420.size()),
                      KZ9_OK);
        }
        kz9_encoded_frame frame{};
        frame.struct_size = sizeof frame;
        ASSERT_EQ(kz9_encoder_get_frame(encoder.encoder, &frame), KZ9_OK);
        (pass == 0 ? fromView : fromBuffer).assign(frame.data, frame.data + frame.size);
    }
    // The view has padded rows and the buffer has none, so equal bytes also show that the padding
    // does not reach the coded frame.
    EXPECT_EQ(fromView, fromBuffer);

    struct Format {
        kz9_pixel_format format;
        size_t bytes;
    };
    // For 48x32 these are 2304 bytes for the two planar formats, then 3072, 4608 and 6144. An
    // RGB24 row of 144 bytes is already a multiple of four and needs no padding.
    const Format formats[] = {
        {KZ9_FORMAT_I420, i420.size()},
        {KZ9_FORMAT_YV12, i420.size()},
        {KZ9_FORMAT_YUY2, static_cast<size_t>(2 * width * height)},
        {KZ9_FORMAT_RGB24, static_cast<size_t>(3 * width * height)},
        {KZ9_FORMAT_RGB32, static_cast<size_t>(4 * width * height)},
    };
    for (const Format& f : formats) {
        SCOPED_TRACE(static_cast<int>(f.format));
        EncoderOwner encoder(Config(width, height));
        DecoderOwner decoder;
        for (int frame = 0; frame < 3; ++frame) {
            std::vector<uint8_t> data(f.bytes);
            // The bytes need not form a sensible picture, since the decoder is compared with the
            // encoder's reconstruction and not with this input. In frame 0, byte 64 is 448 ^ 1 =
            // 449, stored as 193; the frame number shifts the pattern each time.
            for (size_t i = 0; i < data.size(); ++i)
                data[i] =
                    static_cast<uint8_t>((i * 7 + static_cast<size_t>(frame) * 29) ^ (i >> 6));
            ASSERT_EQ(
                kz9_encoder_send_host_picture(encoder.encoder, f.format, data.data(), data.size()),
                KZ9_OK);
            DecodeAndCompare(encoder.encoder, decoder.decoder);
            if (HasFatalFailure()) return;
        }
    }
}

TEST(EncoderApiTest, ControlsTakeEffectOnTheNextFrame) {
    kz9_encoder_config config = Config(48, 32);
    // Without periodic keys, the only key frames are the first one and the one forced below.
    config.key_frame_interval = 0;
    config.quantizer = 20;
    EncoderOwner encoder(config);
    DecoderOwner decoder;
    // Both values lie just outside 0..63. The quantizer of 20 seen on frame 1 shows that the
    // refused calls changed nothing.
    EXPECT_EQ(kz9_encoder_control(encoder.encoder, KZ9_ENCODER_SET_QUANTIZER, 64),
              KZ9_BAD_ARGUMENT);
    EXPECT_EQ(kz9_encoder_control(encoder.encoder, KZ9_ENCODER_SET_QUANTIZER, -1),
              KZ9_BAD_ARGUMENT);
    EXPECT_EQ(kz9_encoder_control(nullptr, KZ9_ENCODER_FORCE_KEY_FRAME, 0), KZ9_BAD_ARGUMENT);

    std::mt19937 rng(8);
    for (int f = 0; f < 6; ++f) {
        SCOPED_TRACE(f);
        // Controls are given before the picture is sent, so they apply to the frame coded from it.
        if (f == 2) {
            ASSERT_EQ(kz9_encoder_control(encoder.encoder, KZ9_ENCODER_FORCE_KEY_FRAME, 0), KZ9_OK);
        }
        if (f == 3) {
            // Two controls are given before one picture, and both calls must be accepted. The new
            // quantizer then holds for frames 4 and 5 too, without being set again.
            ASSERT_EQ(kz9_encoder_control(encoder.encoder, KZ9_ENCODER_SET_QUANTIZER, 55), KZ9_OK);
            ASSERT_EQ(kz9_encoder_control(encoder.encoder, KZ9_ENCODER_REFRESH_GOLDEN, 0), KZ9_OK);
        }
        if (f == 4) {
            ASSERT_EQ(kz9_encoder_control(encoder.encoder, KZ9_ENCODER_GOLDEN_ONLY, 0), KZ9_OK);
        }
        const Picture p = MakePicture(48, 32, f, rng);
        const kz9_picture view = p.View();
        ASSERT_EQ(kz9_encoder_send_picture(encoder.encoder, &view), KZ9_OK);
        kz9_encoded_frame frame{};
        frame.struct_size = sizeof frame;
        ASSERT_EQ(kz9_encoder_get_frame(encoder.encoder, &frame), KZ9_OK);
        // Frames 0 and 2 are keys and frame 3 is not, so a forced key applies to one frame and
        // then lapses. The quantizers expected over the six frames are 42, 20, 42, 55, 55 and 55.
        EXPECT_EQ(frame.key_frame, f == 0 || f == 2 ? 1 : 0);
        // Key frames are coded finer than the quantizer asked for: 22 steps at index 20.
        EXPECT_EQ(frame.quantizer, frame.key_frame != 0 ? 42 : f < 3 ? 20 : 55);
        // This fetches the same coded frame a second time, so getting a frame must not use it up.
        DecodeAndCompare(encoder.encoder, decoder.decoder);
        if (HasFatalFailure()) return;
    }
}

// Zero drift on real photographic content: a Y4M clip with pans, a zoom, shake, a hard cut and
// a fade (scripts/test.sh renders one and gives its absolute path in KZ9_REAL_CLIP: tests run in
// a scratch folder) is encoded in every mode, at quantizers across the range and in both
// profiles, and every frame decodes to the encoder's reconstruction.
TEST(RealClipDriftTest, EveryModeDecodesToTheEncodersReconstruction) {
    const char* path = std::getenv("KZ9_REAL_CLIP");
    // An empty value counts as unset, so a run without a clip is reported as skipped and not as
    // failed.
    if (path == nullptr || *path == '\0') {
        GTEST_SKIP() << "KZ9_REAL_CLIP names no clip (scripts/test.sh renders one)";
    }
    Y4mClip clip;
    ASSERT_TRUE(ReadY4mClip(path, 90, clip)) << path;
    struct Case {
        int mode;
        int quantizer;
        int profile;
    };
    // Quantizers run from 0 to 63, and both profiles appear. The second-pass case has its own
    // encoder and is given nothing from the first-pass one.
    const Case cases[] = {{KZ9_ENCODER_REALTIME, 40, 1},   {KZ9_ENCODER_GOOD_FAST, 63, 0},
                          {KZ9_ENCODER_GOOD_FAST, 0, 1},   {KZ9_ENCODER_BEST, 20, 1},
                          {KZ9_ENCODER_FIRST_PASS, 40, 0}, {KZ9_ENCODER_SECOND_PASS, 50, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " quantizer " +
                     std::to_string(c.quantizer) + " profile " + std::to_string(c.profile));
        kz9_encoder_config config;
        kz9_encoder_config_default(&config);
        config.width = clip.width;
        config.height = clip.height;
        config.mode = c.mode;
        config.quantizer = c.quantizer;
        config.profile = c.profile;
        // A clip of more than 40 frames therefore also checks that the decoder stays in step
        // across a periodic key frame, in the modes that have them.
        config.key_frame_interval = 40;
        EncoderOwner encoder(config);
        DecoderOwner decoder;
        ASSERT_NE(encoder.encoder, nullptr);
        for (size_t n = 0; n < clip.frames.size(); ++n) {
            SCOPED_TRACE("frame " + std::to_string(n));
            // The frame is one buffer that starts with luma, and the picture made from it is used
            // while the clip still holds that memory.
            const uint8_t* y = clip.frames[n].data();
            const kz9_picture source = kz9test::I420Picture(clip.width, clip.height, y);
            ASSERT_EQ(kz9_encoder_send_picture(encoder.encoder, &source), KZ9_OK);
            DecodeAndCompare(encoder.encoder, decoder.decoder);
            // Stops at the first frame that drifts; the traces then name the mode, the quantizer,
            // the profile and the frame.
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace kz9test
