// The public decoder interface: arguments, statuses, and pictures that match what the driver's
// decoder object shows for the same stream.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "kz9/kz9.h"
#include "support/picture.h"
#include "support/stream_writer.h"

namespace kz9test {
namespace {

namespace fs = std::filesystem;

// Owns one decoder handle for the length of a test scope. Creation is checked with EXPECT, which
// cannot stop the test from inside a constructor, so a failed creation shows up again as
// BAD_ARGUMENT from the calls that follow. Copying is deleted because two owners would destroy the
// same handle.
struct DecoderOwner {
    kz9_decoder* decoder = nullptr;
    explicit DecoderOwner(const kz9_decoder_config* config = nullptr) {
        EXPECT_EQ(kz9_decoder_create(config, &decoder), KZ9_OK);
    }
    ~DecoderOwner() { kz9_decoder_destroy(decoder); }
    DecoderOwner(const DecoderOwner&) = delete;
    DecoderOwner& operator=(const DecoderOwner&) = delete;
};

// An empty frame still gets a one-byte allocation, so the decoder sees a non-null pointer with
// size 0. BadArguments covers the other form of an empty frame, a null pointer with size 0.
kz9_status Send(kz9_decoder* decoder, const std::vector<uint8_t>& frame) {
    // An exact-size copy, so that a read past the frame is caught by the sanitizers.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[frame.size() + (frame.empty() ? 1 : 0)]);
    // An empty vector may return null from data(), and memcpy must not be given null even for zero
    // bytes.
    if (!frame.empty()) std::memcpy(copy.get(), frame.data(), frame.size());
    return kz9_decoder_send_frame(decoder, copy.get(), frame.size());
}

// The picture as I420 bytes, top row first.
Picture Copy(const kz9_picture& p) {
    Picture out(p.width, p.height);
    for (int plane = 0; plane < 3; ++plane) {
        for (int row = 0; row < out.PlaneHeight(plane); ++row) {
            // The stride may be wider than the row, so each row is found through it and only the
            // plane's own width is copied. That leaves padding out of later comparisons.
            const uint8_t* source = p.planes[plane] + row * p.strides[plane];
            std::memcpy(&out.At(plane, 0, row), source, static_cast<size_t>(out.PlaneWidth(plane)));
        }
    }
    return out;
}

// The size field has to be filled in before the call: BadArguments shows a picture with a
// struct_size of 4 being refused. Zeroing the rest keeps a failed call from leaving indeterminate
// values to read.
kz9_picture EmptyPicture() {
    kz9_picture p;
    std::memset(&p, 0, sizeof(p));
    p.struct_size = sizeof(p);
    return p;
}

// A key frame with content in every block and inter frames with vectors of every kind, at a
// size with more than one macroblock each way.
std::vector<std::vector<uint8_t>> SampleStream(int seed, int cols = 3, int rows = 2) {
    // The generator's output is fixed by the standard, so one seed gives the same stream on every
    // run, and a failure can be repeated from the seed printed with it.
    std::mt19937 random(static_cast<uint32_t>(seed));
    StreamWriter writer;
    std::vector<std::vector<uint8_t>> frames;
    FrameSpec key = KeyFrame(cols, rows, 40);
    for (MacroblockSpec& mb : key.macroblocks) {
        for (Block& b : mb.blocks) {
            // The remainder is cast to int before the subtraction, since an unsigned difference
            // would wrap. The first coefficient falls in -100..99, the next two in -10..10.
            b[0] = static_cast<int>(random() % 200) - 100;
            b[1] = static_cast<int>(random() % 21) - 10;
            b[2] = static_cast<int>(random() % 21) - 10;
        }
    }
    frames.push_back(writer.WriteFrame(key));
    // One inter frame per mode. With the key frame in front and the empty frame behind, the stream
    // has six frames: index 0 is the key, 1 to 4 are inter, 5 is the repeat. Callers derive their
    // expected frame types and counts from this order.
    const int modes[] = {kNewVectorLast, kNoVectorLast, kNearestLast, kIntra};
    for (int mode : modes) {
        FrameSpec inter = InterFrame(writer, mode, 36);
        for (MacroblockSpec& mb : inter.macroblocks) {
            // Both components fall in -16..16. Braced initialisers are evaluated left to right, so
            // the two draws keep their order and the stream stays the same for a seed.
            mb.vector = {static_cast<int>(random() % 33) - 16,
                         static_cast<int>(random() % 33) - 16};
            mb.blocks[0][0] = static_cast<int>(random() % 9) - 4;
        }
        frames.push_back(writer.WriteFrame(inter));
    }
    frames.push_back({});  // repeat
    return frames;
}

TEST(DecoderApiTest, VersionAndStatusTexts) {
    EXPECT_EQ(kz9_version(),
              KZ9_VERSION_NUMBER(KZ9_VERSION_MAJOR, KZ9_VERSION_MINOR, KZ9_VERSION_PATCH));
    EXPECT_EQ(std::string(kz9_version_string()), std::to_string(KZ9_VERSION_MAJOR) + "." +
                                                     std::to_string(KZ9_VERSION_MINOR) + "." +
                                                     std::to_string(KZ9_VERSION_PATCH));
    const kz9_status all[] = {
        KZ9_OK,           KZ9_DATA_RAN_OUT,       KZ9_NO_PICTURE,     KZ9_REFUSED_VERSION,
        KZ9_REFUSED_SIZE, KZ9_REFUSED_ALLOCATION, KZ9_REFUSED_STREAM, KZ9_INTERNAL_ERROR,
        KZ9_BAD_ARGUMENT, KZ9_UNSUPPORTED};
    std::set<std::string> texts;
    // A set drops duplicates, so its size reaches that of the array only if no two of these
    // statuses share a text.
    for (kz9_status s : all) texts.insert(kz9_status_string(s));
    EXPECT_EQ(texts.size(), std::size(all));
    // A value outside the enumeration must still give a text, so that callers can print any status
    // without checking for null.
    EXPECT_NE(kz9_status_string(static_cast<kz9_status>(1234)), nullptr);
}

TEST(DecoderApiTest, BadArguments) {
    EXPECT_EQ(kz9_decoder_create(nullptr, nullptr), KZ9_BAD_ARGUMENT);
    kz9_decoder_config config;
    kz9_decoder_config_default(&config);
    EXPECT_EQ(config.struct_size, sizeof(config));
    EXPECT_EQ(config.cpu_flags, KZ9_CPU_ALL);

    // Any non-null value would do here. The pointer is never followed; it shows that a failed
    // creation writes null instead of leaving the caller a handle that looks usable.
    kz9_decoder* decoder = reinterpret_cast<kz9_decoder*>(&config);  // must be overwritten
    config.struct_size = 8;  // from a caller that does not know the fields
    EXPECT_EQ(kz9_decoder_create(&config, &decoder), KZ9_BAD_ARGUMENT);
    EXPECT_EQ(decoder, nullptr);
    // Restores struct_size, so that the negative area is the one thing wrong with the next
    // attempt.
    kz9_decoder_config_default(&config);
    config.max_picture_area = -1;
    EXPECT_EQ(kz9_decoder_create(&config, &decoder), KZ9_BAD_ARGUMENT);

    DecoderOwner owner;
    kz9_picture picture = EmptyPicture();
    EXPECT_EQ(kz9_decoder_send_frame(nullptr, nullptr, 0), KZ9_BAD_ARGUMENT);
    // Null data is refused when the size is not zero. With size 0 it is a valid call, which the
    // last send in this test relies on.
    EXPECT_EQ(kz9_decoder_send_frame(owner.decoder, nullptr, 5), KZ9_BAD_ARGUMENT);
    EXPECT_EQ(kz9_decoder_get_picture(nullptr, &picture), KZ9_BAD_ARGUMENT);
    EXPECT_EQ(kz9_decoder_get_picture(owner.decoder, nullptr), KZ9_BAD_ARGUMENT);
    picture.struct_size = 4;
    EXPECT_EQ(kz9_decoder_get_picture(owner.decoder, &picture), KZ9_BAD_ARGUMENT);
    kz9_stream_info info{};
    info.struct_size = sizeof(info);
    EXPECT_EQ(kz9_decoder_get_stream_info(owner.decoder, &info), KZ9_NO_PICTURE);
    // The struct_size of 4 set above has to go first, or this call would report BAD_ARGUMENT
    // before the missing picture could matter.
    picture = EmptyPicture();
    EXPECT_EQ(kz9_decoder_get_picture(owner.decoder, &picture), KZ9_NO_PICTURE);
    // An empty frame before any picture has nothing to repeat.
    EXPECT_EQ(kz9_decoder_send_frame(owner.decoder, nullptr, 0), KZ9_NO_PICTURE);
    // Must return without effect; the owners depend on it when their creation has failed.
    kz9_decoder_destroy(nullptr);
}

// Every picture the interface hands out is the one the driver's decoder object shows.
TEST(DecoderApiTest, PicturesMatchTheDriversDecoderObject) {
    // Each seed gets a fresh decoder and a fresh reference. Both are fed frame by frame in step,
    // because an inter frame builds on what the earlier frames left behind.
    for (int seed = 1; seed <= 3; ++seed) {
        const auto frames = SampleStream(seed);
        DecoderOwner owner;
        TestDecoder reference;
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(Send(owner.decoder, frames[i]), KZ9_OK) << "frame " << i;
            ASSERT_EQ(reference.Decode(frames[i]), 0);
            kz9_picture picture = EmptyPicture();
            ASSERT_EQ(kz9_decoder_get_picture(owner.decoder, &picture), KZ9_OK);
            // SampleStream's default of 3 by 2 macroblocks of 16 pixels gives 48x32.
            EXPECT_EQ(picture.width, 48);
            EXPECT_EQ(picture.height, 32);
            EXPECT_EQ(picture.coded_width, 48);
            EXPECT_EQ(picture.display_height, 32);
            // The last index is tested through the frame count, so this follows SampleStream if
            // modes are added there, as long as the key stays first and the repeat last.
            const kz9_frame_type expected = i == 0                   ? KZ9_FRAME_KEY
                                            : i + 1 == frames.size() ? KZ9_FRAME_REPEAT
                                                                     : KZ9_FRAME_INTER;
            EXPECT_EQ(picture.frame_type, expected) << "frame " << i;
            EXPECT_EQ(Copy(picture), reference.Shown()) << "seed " << seed << " frame " << i;
        }
        kz9_stream_info info{};
        info.struct_size = sizeof(info);
        ASSERT_EQ(kz9_decoder_get_stream_info(owner.decoder, &info), KZ9_OK);
        EXPECT_EQ(info.coded_width, 48);
        EXPECT_EQ(info.coded_height, 32);
        EXPECT_EQ(info.version, 6);
        // The empty repeat frame is not counted: six frames sent give five decoded.
        EXPECT_EQ(info.frames_decoded, frames.size() - 1);
    }
}

TEST(DecoderApiTest, RefusalsSayWhy) {
    const auto frames = SampleStream(7);
    {
        DecoderOwner owner;
        auto unknownVersion = frames[0];
        // Puts 7 in the upper five bits of the second byte and keeps its lower three, so nothing
        // else in the header changes. A byte of 0x31, for instance, would become 0x39.
        unknownVersion[1] = static_cast<uint8_t>((7 << 3) | (unknownVersion[1] & 7));
        EXPECT_EQ(Send(owner.decoder, unknownVersion), KZ9_REFUSED_VERSION);
        kz9_picture picture = EmptyPicture();
        EXPECT_EQ(kz9_decoder_get_picture(owner.decoder, &picture), KZ9_NO_PICTURE);
        // The stream is still decodable from its next key frame.
        EXPECT_EQ(Send(owner.decoder, frames[0]), KZ9_OK);
    }
    {
        kz9_decoder_config config;
        kz9_decoder_config_default(&config);
        // The limit is 256 pixels and the sample stream has 48 * 32 = 1536. Creation accepts the
        // limit; the refusal comes when the key frame arrives.
        config.max_picture_area = 16 * 16;
        DecoderOwner owner(&config);
        EXPECT_EQ(Send(owner.decoder, frames[0]), KZ9_REFUSED_SIZE);
        // Without a key frame of a size it can take, the stream cannot go on.
        EXPECT_EQ(Send(owner.decoder, frames[1]), KZ9_REFUSED_STREAM);
    }
}

// A stream coded at half its display size: the display picture is scaled up to the display
// size, the coded picture stays at the coded size, and converting either gives its own bytes.
TEST(DecoderApiTest, DisplayAndCodedPictures) {
    StreamWriter writer;
    FrameSpec key = KeyFrame(2, 1, 40);
    // The coded size is 2 by 1 macroblocks, 32x16, and the display size 4 by 2, 64x32.
    key.displayCols = 4;
    key.displayRows = 2;
    // Different blocks are set in the two macroblocks so that the picture is not flat, and a
    // conversion that mixed up rows or columns would show.
    key.macroblocks[0].blocks[0] = DcBlock(-60);
    key.macroblocks[1].blocks[3] = DcBlock(50);
    const std::vector<uint8_t> frame = writer.WriteFrame(key);
    DecoderOwner owner;
    ASSERT_EQ(Send(owner.decoder, frame), KZ9_OK);

    // Both pictures are fetched before the conversions and read after them, so the planes they
    // point to must stay valid across the convert calls.
    kz9_picture coded = EmptyPicture();
    ASSERT_EQ(kz9_decoder_get_picture(owner.decoder, &coded), KZ9_OK);
    kz9_picture shown = EmptyPicture();
    ASSERT_EQ(kz9_decoder_get_display_picture(owner.decoder, &shown), KZ9_OK);
    EXPECT_EQ(coded.width, 32);
    EXPECT_EQ(coded.height, 16);
    EXPECT_EQ(shown.width, 64);
    EXPECT_EQ(shown.height, 32);
    EXPECT_EQ(shown.display_width, 64);

    // 32 * 16 luma bytes and two chroma planes of 16 * 8 make 768.
    const size_t codedBytes = kz9_format_picture_bytes(KZ9_FORMAT_I420, 32, 16);
    std::vector<uint8_t> converted(codedBytes);
    ASSERT_EQ(kz9_decoder_convert_picture(owner.decoder, KZ9_PICTURE_CODED, KZ9_FORMAT_I420, 32, 16,
                                          converted.data(), converted.size()),
              KZ9_OK);
    EXPECT_EQ(converted, Copy(coded).bytes);
    std::vector<uint8_t> display(kz9_format_picture_bytes(KZ9_FORMAT_I420, 64, 32));
    // This call takes no picture choice and works on the display picture, hence the 64x32 buffer
    // of 3072 bytes.
    ASSERT_EQ(
        kz9_decoder_convert(owner.decoder, KZ9_FORMAT_I420, 64, 32, display.data(), display.size()),
        KZ9_OK);
    EXPECT_EQ(display, Copy(shown).bytes);

    // A buffer one byte short, an unknown format or picture choice are refused untouched.
    std::vector<uint8_t> small(codedBytes - 1, 0x5A);
    EXPECT_EQ(kz9_decoder_convert_picture(owner.decoder, KZ9_PICTURE_CODED, KZ9_FORMAT_I420, 32, 16,
                                          small.data(), small.size()),
              KZ9_BAD_ARGUMENT);
    EXPECT_EQ(small, std::vector<uint8_t>(codedBytes - 1, 0x5A));
    EXPECT_EQ(kz9_decoder_convert(owner.decoder, static_cast<kz9_pixel_format>(99), 32, 16,
                                  converted.data(), converted.size()),
              KZ9_BAD_ARGUMENT);
    EXPECT_EQ(
        kz9_decoder_convert_picture(owner.decoder, static_cast<kz9_picture_choice>(7),
                                    KZ9_FORMAT_I420, 32, 16, converted.data(), converted.size()),
        KZ9_BAD_ARGUMENT);
    // Five RGB24 pixels take 15 bytes, and the row is padded to a multiple of four.
    EXPECT_EQ(kz9_format_row_bytes(KZ9_FORMAT_RGB24, 5), 16u);
    // The planar size has no row padding: 5 * 3 luma bytes plus two chroma planes of 3 * 2, as odd
    // sizes round up, make 27.
    EXPECT_EQ(kz9_format_picture_bytes(KZ9_FORMAT_YV12, 5, 3), 15u + 2 * 6u);
}

// The installed library, header and pkg-config file are all a C program needs, and what it
// decodes through them is what the interface gives in this process.
TEST(DecoderApiTest, InstalledClientDecodesTheSamePictures) {
#ifndef KZ9_INSTALLED_CLIENT
    GTEST_SKIP() << "the installed-tree client is not built in this configuration";
#else
    const char* tmp = std::getenv("KZ9_TEST_TMP");
    // The process id keeps test processes running at the same time out of each other's folder.
    const fs::path dir =
        fs::path(tmp != nullptr ? tmp : "/tmp") / ("api-client-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const auto frames = SampleStream(11);
    const std::vector<uint8_t> framed = FramedFile(frames);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the client opens the file.
    std::ofstream(dir / "stream.kz9", std::ios::binary)
        .write(reinterpret_cast<const char*>(framed.data()),
               static_cast<std::streamsize>(framed.size()));

    const std::string command = std::string(KZ9_INSTALLED_CLIENT) + " " +
                                (dir / "stream.kz9").string() + " " + (dir / "out.yuv").string() +
                                " > " + (dir / "log").string();
    // A failure here leaves the test at once and keeps the folder, with the client's log in it,
    // for a look at what went wrong.
    ASSERT_EQ(std::system(command.c_str()), 0);

    std::vector<uint8_t> expected;
    DecoderOwner owner;
    for (const auto& frame : frames) {
        ASSERT_GE(Send(owner.decoder, frame), KZ9_OK);
        kz9_picture picture = EmptyPicture();
        ASSERT_EQ(kz9_decoder_get_picture(owner.decoder, &picture), KZ9_OK);
        const Picture p = Copy(picture);
        // The pictures are joined in stream order with nothing between them, the repeat's
        // included: six of 48 * 32 * 3 / 2 = 2304 bytes make 13824.
        expected.insert(expected.end(), p.bytes.begin(), p.bytes.end());
    }
    std::ifstream in(dir / "out.yuv", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
    EXPECT_EQ(written, expected);
    fs::remove_all(dir);
#endif
}

}  // namespace
}  // namespace kz9test
