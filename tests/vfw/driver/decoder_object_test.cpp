/*
 * Drives a decoder object through its function pointers (decode, init, setOption, nativeKind) and
 * then inspects the DecoderInstance behind it. On the usual path a StreamWriter turns a FrameSpec
 * into bytes, or WriteFrameHeader builds a bare header, Feed passes them to decode, and the test
 * compares reference frames, header fields, the decoded-frame counter or the log file. Expected
 * results of decode are 0 for a decoded or repeated frame and -8 for a refused one. Inter frames
 * are built from the writer that wrote the frames before them, so the order of writing and feeding
 * matters. Output routines, registry, working directory and outputLog are shared by the whole
 * process.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "decoder/frame_header_writer.h"
#include "driver/decoder_registry.h"
#include "driver/kz9_decoder.h"
#include "driver/startup.h"
#include "support/stream_writer.h"

namespace kz9 {
namespace {

// Lets unique_ptr end an object through DestroyDecoderObject, which goes by the object's own
// destroy operation and skips an object whose valid flag is cleared. A test that clears that flag
// would therefore leak the object. unique_ptr does not call the deleter for null.
struct ObjectDeleter {
    void operator()(DecoderObject* object) const { DestroyDecoderObject(object); }
};
using ObjectPtr = std::unique_ptr<DecoderObject, ObjectDeleter>;

// Calls the constructor directly, so the result does not depend on what the registry holds. The
// null check is EXPECT because a gtest ASSERT needs a function returning void; after a failure the
// caller still receives the null pointer.
ObjectPtr NewDecoder() {
    ObjectPtr object(CreateKz9Decoder(nullptr));
    EXPECT_NE(object, nullptr);
    return object;
}

// Reads the instance pointer at the time of the call. The encoder-state option exchanges that
// pointer and a successful init destroys the whole object, so a reference obtained earlier must
// not be used after either.
DecoderInstance& InstanceOf(DecoderObject* object) {
    return *AsKz9Decoder(object)->instance;
}

// Feeds one frame, held in a heap buffer of exactly its size, through the decode operation.
int Feed(DecoderObject* object, const std::vector<uint8_t>& frame) {
    // The exact-size heap block lets an address sanitizer report a read even one byte past the
    // frame; a vector's spare capacity could hide it. An empty frame leaves the pointer null, so
    // decode then sees null data together with size 0.
    std::unique_ptr<uint8_t[]> exact;
    if (!frame.empty()) {
        exact = std::make_unique<uint8_t[]>(frame.size());
        std::memcpy(exact.get(), frame.data(), frame.size());
    }
    object->data = exact.get();
    object->inputSize = static_cast<int32_t>(frame.size());
    const int r = object->decode(object, nullptr);
    // The buffer is freed when this function returns, so the object must not keep its address.
    // Tests that call decode directly afterwards have to set data themselves.
    object->data = nullptr;
    return r;
}

// Luma of picture pixel (x, y) of the shown (last) frame; row 0 is macroblock row 0.
int LumaAt(const DecoderInstance& d, int x, int y) {
    return d.lastFrame.Origin(0)[y * d.lastFrame.lumaStride + x];
}
// Coordinates are chroma samples at half the luma scale: a macroblock covers 8 x 8 of them, so
// macroblock column 2 starts at x = 16. Planes 1 and 2 are U and V, and both use the same stride.
int ChromaAt(const DecoderInstance& d, int plane, int x, int y) {
    return d.lastFrame.Origin(plane)[y * d.lastFrame.chromaStride + x];
}

// Whether the 8 x 8 luma block at block column bx, row by is one flat value, returned.
int FlatLumaBlock(const DecoderInstance& d, int bx, int by) {
    const int v = LumaAt(d, 8 * bx, 8 * by);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            if (LumaAt(d, 8 * bx + x, 8 * by + y) != v) return -1;
        }
    }
    return v;
}

// Decoding may append to "badframes.stt" in the current directory: every test here runs in
// a scratch directory of its own.
class DecoderObjectTest : public testing::Test {
  protected:
    // The directory has one fixed name for all tests of the class, so a log left by an earlier
    // test is deleted here; the log tests compare the complete file content. The old working
    // directory must be saved before the switch, and the delete must follow it because its path is
    // relative.
    void SetUp() override {
        const char* tmp = std::getenv("KZ9_TEST_TMP");
        directory_ =
            std::filesystem::path(tmp != nullptr ? tmp : std::filesystem::temp_directory_path()) /
            "core_decoder_object";
        std::filesystem::create_directories(directory_);
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(directory_);
        std::filesystem::remove("badframes.stt");
    }
    // The working directory belongs to the process, so without this later tests would go on
    // running in the scratch directory.
    void TearDown() override { std::filesystem::current_path(previous_); }
    std::filesystem::path directory_;
    std::filesystem::path previous_;
};

TEST_F(DecoderObjectTest, ConstructorBuildsA320By240Decoder) {
    ObjectPtr object = NewDecoder();
    Kz9Decoder* decoder = AsKz9Decoder(object.get());
    ASSERT_NE(decoder, nullptr);
    EXPECT_NE(object->flags & kDecoderObjectValid, 0u);
    EXPECT_EQ(decoder->fourCC, kFourCCKZ90);
    EXPECT_EQ(decoder->width, 320);
    EXPECT_EQ(decoder->height, 240);
    EXPECT_EQ(decoder->ownsInstance, 1);
    ASSERT_NE(decoder->instance, nullptr);
    EXPECT_EQ(decoder->instance->width, 320);
    EXPECT_EQ(decoder->instance->height, 240);
    // The same 9 is passed as the native kind when this constructor is registered further down.
    EXPECT_EQ(object->nativeKind(object.get(), nullptr), 9);
    EXPECT_EQ(object->constructor, CreateKz9Decoder);
}

TEST_F(DecoderObjectTest, InitRefusesUnknownFourCCsAndRebuildsForKnownOnes) {
    struct Case {
        uint32_t fourCC;
        int width, height;
        bool built;
        int builtWidth, builtHeight;
    };
    // Each dimension falls back on its own: 0 x 0 becomes 320 x 240, while 64 x 0 keeps its width
    // and becomes 64 x 240. Both known FourCCs lead to an object that reports KZ90.
    const Case cases[] = {
        {kFourCCKZ90, 176, 144, true, 176, 144},
        {kFourCCKZ91, 0, 0, true, 320, 240},
        {kFourCCKZ91, 64, 0, true, 64, 240},
        {MakeFourCC("XVID"), 176, 144, false, 0, 0},
        {0, 176, 144, false, 0, 0},
    };
    for (const Case& c : cases) {
        ObjectPtr object = NewDecoder();
        DecoderObject* result = object->init(object.get(), nullptr, c.fourCC, 0, c.width, c.height);
        if (!c.built) {
            // A refusal returns null but leaves the old object alive with its instance, so the
            // unique_ptr still owns it and destroys it at the end of this pass.
            EXPECT_EQ(result, nullptr);
            EXPECT_NE(AsKz9Decoder(object.get())->instance, nullptr) << "refused untouched";
            continue;
        }
        (void)object.release();  // the init destroyed it
        // Ownership moves to the returned object. Had the old pointer not been released first, its
        // deleter would destroy an object that init has already destroyed.
        ObjectPtr rebuilt(result);
        ASSERT_NE(rebuilt, nullptr);
        Kz9Decoder* decoder = AsKz9Decoder(rebuilt.get());
        EXPECT_EQ(decoder->width, c.builtWidth);
        EXPECT_EQ(decoder->height, c.builtHeight);
        EXPECT_EQ(decoder->fourCC, kFourCCKZ90);
        EXPECT_EQ(decoder->instance->outputWidth, c.builtWidth);
    }
}

TEST_F(DecoderObjectTest, ReinitialiseWithoutKeyDoesNotLoseTheObjectItCreated) {
    // Key 0 empties the process-wide table, so the constructor registered next is the only one
    // that a call without a key can try.
    ASSERT_EQ(RegisterDecoder(nullptr, 0, 0), 0);
    ASSERT_GE(RegisterDecoder(CreateKz9Decoder, kFourCCKZ90, 9), 0);
    // Key 0: the constructor accepts, the init refuses the FourCC; the leak checker of the
    // sanitizer build catches an object left behind.
    EXPECT_EQ(ReinitialiseDecoderObject(nullptr, nullptr, 0, 64, 64), nullptr);
    // The same call with a known FourCC gets through both steps, constructor and init, and the
    // requested 64 x 48 replaces the constructor's default size.
    ObjectPtr object(ReinitialiseDecoderObject(nullptr, nullptr, kFourCCKZ90, 64, 48));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(AsKz9Decoder(object.get())->instance->width, 64);
    EXPECT_EQ(AsKz9Decoder(object.get())->instance->height, 48);
    ASSERT_EQ(RegisterDecoder(nullptr, 0, 0), 0);
}

TEST_F(DecoderObjectTest, RepeatFramesDecodeNothing) {
    ObjectPtr object = NewDecoder();
    kz9test::StreamWriter writer;
    // A key frame comes first so that there is a 32 x 32 picture to repeat; the width checked in
    // the loop would expose a repeat that was parsed as a frame header.
    ASSERT_EQ(Feed(object.get(), writer.WriteFrame(kz9test::KeyFrame(2, 2))), 0);
    // The list covers sizes 0 to 3 made of zero bytes only, plus a five-byte frame whose first
    // three bytes are zero and whose later 0xFF bytes must not turn it into a real frame.
    const std::vector<std::vector<uint8_t>> repeats = {
        {}, {0}, {0, 0}, {0, 0, 0}, {0, 0, 0, 0xFF, 0xFF},
    };
    for (const auto& frame : repeats) {
        const uint32_t before = DecodedFrameCounter();
        EXPECT_EQ(Feed(object.get(), frame), 0) << frame.size();
        EXPECT_EQ(DecodedFrameCounter(), before) << frame.size();
        EXPECT_EQ(InstanceOf(object.get()).width, 32);
    }
    // No data at all, and a non-zero frame whose size says 0.
    object->data = nullptr;
    object->inputSize = 100;
    EXPECT_EQ(object->decode(object.get(), nullptr), 0);
    const uint8_t bytes[] = {0x80, 1, 2};
    object->data = bytes;
    object->inputSize = 0;
    const uint32_t before = DecodedFrameCounter();
    EXPECT_EQ(object->decode(object.get(), nullptr), 0);
    EXPECT_EQ(DecodedFrameCounter(), before);
}

TEST_F(DecoderObjectTest, RefusedVersionReturnsBadHandleAndKeepsTheFrames) {
    ObjectPtr object = NewDecoder();
    DecoderInstance& d = InstanceOf(object.get());
    // The buffer address identifies which buffer plays the last frame. If decode exchanged its
    // frame buffers before checking the version, the address would differ although the picture
    // content might look the same.
    const uint8_t* last = d.lastFrame.buffer.data();
    test::HeaderFields f;
    f.version = 7;
    const uint32_t before = DecodedFrameCounter();
    EXPECT_EQ(Feed(object.get(), test::WriteFrameHeader(f)), -8);
    EXPECT_EQ(d.lastFrame.buffer.data(), last) << "no rotation";
    EXPECT_EQ(DecodedFrameCounter(), before);
    // The same header with version 6 is accepted and counted once, which shows that the version
    // alone caused the refusal and that the refused call left the object usable.
    f.version = 6;
    EXPECT_EQ(Feed(object.get(), test::WriteFrameHeader(f)), 0);
    EXPECT_EQ(DecodedFrameCounter(), before + 1);
}

// One stream format to run the frame test with. The three settings go into the FrameSpec; the name
// serves only for the test's name and for failure messages.
struct ProfileCase {
    const char* name;
    int profile;
    bool multiPartition;
    bool huffman;
};

// gtest finds this overload through the argument's namespace and prints the name; otherwise it
// would dump the struct's raw bytes.
void PrintTo(const ProfileCase& c, std::ostream* os) {
    *os << c.name;
}

// gtest appends this to the test name, so names must be unique and limited to letters, digits and
// underscores.
std::string ProfileName(const testing::TestParamInfo<ProfileCase>& param) {
    return param.param.name;
}

class FrameDecodeTest : public DecoderObjectTest,
                        public testing::WithParamInterface<ProfileCase> {};

// Key frames put each block where it belongs; inter frames decode the modes the writer coded
// and copy unchanged macroblocks from the last frame.
TEST_P(FrameDecodeTest, KeyThenInterFrames) {
    const ProfileCase& p = GetParam();
    ObjectPtr object = NewDecoder();
    DecoderInstance& d = InstanceOf(object.get());
    kz9test::StreamWriter writer;
    // Three macroblocks wide and two high gives 48 x 32 pixels. The 40 is the quantizer that the
    // average check at the end of the test counts on.
    kz9test::FrameSpec key = kz9test::KeyFrame(3, 2, 40);
    key.profile = p.profile;
    key.multiPartition = p.multiPartition;
    key.huffman = p.huffman;
    // Block (bx, by) of the luma plane gets DC 8 * (bx - by) + a per-macroblock offset sign.
    for (int mb = 0; mb < 6; ++mb) {
        auto& blocks = key.macroblocks[static_cast<size_t>(mb)].blocks;
        for (int b = 0; b < 4; ++b) blocks[static_cast<size_t>(b)] = kz9test::DcBlock(0);
        blocks[static_cast<size_t>(mb % 4)] = kz9test::DcBlock(mb % 2 == 0 ? 30 : -30);
        blocks[4] = kz9test::DcBlock(mb == 5 ? 25 : 0);
    }
    ASSERT_EQ(Feed(object.get(), writer.WriteFrame(key)), 0);
    ASSERT_EQ(d.width, 48);
    ASSERT_EQ(d.height, 32);
    EXPECT_EQ(d.header.profile, p.profile);
    for (int mb = 0; mb < 6; ++mb) {
        const int mbx = mb % 3;
        const int mby = mb / 3;
        for (int b = 0; b < 4; ++b) {
            // The low bit of b picks the block column inside the macroblock and the high bit the
            // row. For macroblock 5, block 1, this is column 2 * 2 + 1 = 5 and row 2 * 1 + 0 = 2.
            const int v = FlatLumaBlock(d, 2 * mbx + (b & 1), 2 * mby + (b >> 1));
            const int expected = b != mb % 4 ? 0 : mb % 2 == 0 ? 1 : -1;
            SCOPED_TRACE(testing::Message() << "macroblock " << mb << " block " << b);
            ASSERT_GE(v, 0) << "block not flat";
            // Only the side of mid-grey 128 is compared, so the check does not depend on how the
            // quantizer scales a DC of 30. Blocks without a coefficient have to be exactly 128.
            EXPECT_EQ(v > 128 ? 1 : v < 128 ? -1 : 0, expected) << v;
        }
        // Sample (3, 3) lies inside the macroblock's 8 x 8 chroma block, away from its edges. V
        // carries no coefficient anywhere and so has to stay at exactly 128, which also exposes
        // swapped chroma planes.
        const int u = ChromaAt(d, 1, 8 * mbx + 3, 8 * mby + 3);
        EXPECT_EQ(u > 128, mb == 5) << "U of macroblock " << mb << " is " << u;
        EXPECT_EQ(ChromaAt(d, 2, 8 * mbx + 3, 8 * mby + 3), 128);
    }
    // The golden frame is the key frame.
    EXPECT_EQ(
        std::memcmp(d.goldenFrame.buffer.data(), d.lastFrame.buffer.data(), d.lastFrame.frameSize),
        0);
    // A copy is needed because later decodes change what lastFrame holds. It spans frameSize bytes
    // from the start of the buffer, so the comparison covers the borders as well as the picture.
    std::vector<uint8_t> keyPicture(d.lastFrame.buffer.data(),
                                    d.lastFrame.buffer.data() + d.lastFrame.frameSize);

    // An inter frame of unchanged macroblocks reproduces the picture exactly.
    kz9test::FrameSpec same = kz9test::InterFrame(writer, kz9test::kNoVectorLast, 40);
    same.huffman = p.huffman;
    same.multiPartition = p.multiPartition;
    ASSERT_EQ(Feed(object.get(), writer.WriteFrame(same)), 0);
    EXPECT_EQ(std::memcmp(d.lastFrame.buffer.data(), keyPicture.data(), keyPicture.size()), 0);

    // Mixed modes and vectors: the decoder's grid holds what the writer coded.
    kz9test::FrameSpec mixed = kz9test::InterFrame(writer, kz9test::kNoVectorLast, 20);
    mixed.huffman = p.huffman;
    mixed.multiPartition = p.multiPartition;
    // With the refresh flag an inter frame also replaces the golden frame; the comparison at the
    // end expects golden and last to be equal again although the picture has changed.
    mixed.goldenRefresh = true;
    const int modes[6] = {kz9test::kNewVectorLast,   kz9test::kIntra,
                          kz9test::kNearestLast,     kz9test::kNoVectorGolden,
                          kz9test::kNewVectorGolden, kz9test::kNoVectorLast};
    for (size_t i = 0; i < 6; ++i) {
        mixed.macroblocks[i].mode = modes[i];
        // The vectors run from (-4, 5) to (11, 5) in steps of 3 and the DC values of block 2 from
        // -2 to 3, so neighbouring macroblocks differ and a result stored at the wrong index shows
        // up.
        mixed.macroblocks[i].vector = kz9test::Vector{static_cast<int>(i) * 3 - 4, 5};
        mixed.macroblocks[i].blocks[2] = kz9test::DcBlock(static_cast<int>(i) - 2);
    }
    ASSERT_EQ(Feed(object.get(), writer.WriteFrame(mixed)), 0);
    // The expected values come from the writer's own results and not from the modes and vectors
    // requested above. The grid is compared with entry 3 of the writer's vectors for the
    // macroblock.
    const auto& results = writer.LastResults();
    ASSERT_EQ(results.size(), 6u);
    for (int mb = 0; mb < 6; ++mb) {
        // MacroblockIndex takes row before column and supplies the position in the decoder's grid,
        // which need not equal mb.
        const int index = MacroblockIndex(d, mb / 3, mb % 3);
        EXPECT_EQ(static_cast<int>(d.macroblockModes[index]), results[static_cast<size_t>(mb)].mode)
            << "macroblock " << mb;
        EXPECT_EQ(d.macroblockVectors[index].x, results[static_cast<size_t>(mb)].vectors[3].x);
        EXPECT_EQ(d.macroblockVectors[index].y, results[static_cast<size_t>(mb)].vectors[3].y);
    }
    EXPECT_EQ(d.header.goldenRefresh, 1);
    EXPECT_EQ(
        std::memcmp(d.goldenFrame.buffer.data(), d.lastFrame.buffer.data(), d.lastFrame.frameSize),
        0);
    // The running average weighs the old value three to one and rounds: (3 * 40 + 40 + 2) >> 2 =
    // 40 after the second frame, then (3 * 40 + 20 + 2) >> 2 = 35. The key frame sets it to 40
    // outright.
    EXPECT_EQ(d.averageQuantizer, (3 * ((3 * 40 + 40 + 2) >> 2) + 20 + 2) >> 2);
}

// The fields are name, profile, multiPartition and huffman. Profile 3 with Huffman tokens in one
// partition is left out because the decoder refuses it; profile 0 takes Huffman tokens without the
// flag.
INSTANTIATE_TEST_SUITE_P(Profiles, FrameDecodeTest,
                         testing::Values(ProfileCase{"Simple", 0, false, false},
                                         ProfileCase{"SimpleHuffman", 0, false, true},
                                         ProfileCase{"AdvancedOnePartition", 3, false, false},
                                         ProfileCase{"AdvancedTwoPartitions", 3, true, false},
                                         ProfileCase{"AdvancedHuffman", 1, true, true}),
                         ProfileName);

TEST_F(DecoderObjectTest, GoldenFrameKeepsItsPictureWithoutRefresh) {
    ObjectPtr object = NewDecoder();
    DecoderInstance& d = InstanceOf(object.get());
    kz9test::StreamWriter writer;
    kz9test::FrameSpec key = kz9test::KeyFrame(1, 1);
    key.macroblocks[0].blocks[0] = kz9test::DcBlock(20);
    ASSERT_EQ(Feed(object.get(), writer.WriteFrame(key)), 0);
    const std::vector<uint8_t> golden(d.goldenFrame.buffer.data(),
                                      d.goldenFrame.buffer.data() + d.goldenFrame.frameSize);
    // An intra macroblock of the opposite sign changes the last frame completely without asking
    // for a golden refresh, so from here on the two references hold different pictures.
    kz9test::FrameSpec intra = kz9test::InterFrame(writer, kz9test::kIntra);
    intra.macroblocks[0].blocks[0] = kz9test::DcBlock(-20);
    ASSERT_EQ(Feed(object.get(), writer.WriteFrame(intra)), 0);
    // The copy begins at the start of the buffer and not at Origin(0), so the index goes 48 rows
    // down and 48 columns in to reach a sample of the picture.
    EXPECT_NE(FlatLumaBlock(d, 0, 0), golden[48 * d.goldenFrame.lumaStride + 48]);
    EXPECT_EQ(std::memcmp(d.goldenFrame.buffer.data(), golden.data(), golden.size()), 0);
    // The golden mode now predicts from the key frame's picture.
    kz9test::FrameSpec fromGolden = kz9test::InterFrame(writer, kz9test::kNoVectorGolden);
    ASSERT_EQ(Feed(object.get(), writer.WriteFrame(fromGolden)), 0);
    EXPECT_EQ(std::memcmp(d.lastFrame.buffer.data(), golden.data(), golden.size()), 0);
}

TEST_F(DecoderObjectTest, KeyFrameOfANewSizeReplacesEveryReference) {
    ObjectPtr object = NewDecoder();
    DecoderInstance& d = InstanceOf(object.get());
    kz9test::StreamWriter writer;
    kz9test::FrameSpec first = kz9test::KeyFrame(2, 2);
    first.macroblocks[0].blocks[0] = kz9test::DcBlock(-30);
    ASSERT_EQ(Feed(object.get(), writer.WriteFrame(first)), 0);
    // The size goes from 32 x 32 to 80 x 16, wider but lower, so a decoder that reallocated only
    // when both dimensions grow would fail here.
    kz9test::FrameSpec second = kz9test::KeyFrame(5, 1);
    second.macroblocks[4].blocks[3] = kz9test::DcBlock(30);
    ASSERT_EQ(Feed(object.get(), writer.WriteFrame(second)), 0);
    EXPECT_EQ(d.width, 80);
    EXPECT_EQ(d.height, 16);
    for (const YuvFrame* frame :
         {&d.currentFrame, &d.lastFrame, &d.goldenFrame, &d.postProcessedFrame}) {
        EXPECT_EQ(frame->width, 80);
        EXPECT_EQ(frame->height, 16);
    }
    // Macroblock 4 is the last of the row; its block 3 lies in block column 2 * 4 + 1 = 9, row 1,
    // the bottom right corner of the new picture.
    EXPECT_GT(FlatLumaBlock(d, 9, 1), 128);
    const std::vector<uint8_t> key(d.lastFrame.buffer.data(),
                                   d.lastFrame.buffer.data() + d.lastFrame.frameSize);
    EXPECT_EQ(std::memcmp(d.goldenFrame.buffer.data(), key.data(), key.size()), 0);
    // Both references of the following inter frame are the new key frame.
    for (int mode : {kz9test::kNoVectorGolden, kz9test::kNoVectorLast}) {
        ASSERT_EQ(Feed(object.get(), writer.WriteFrame(kz9test::InterFrame(writer, mode))), 0);
        EXPECT_EQ(std::memcmp(d.lastFrame.buffer.data(), key.data(), key.size()), 0) << mode;
    }
}

TEST_F(DecoderObjectTest, FailedResizeRefusesFramesUntilAKeyFrameRecovers) {
    ObjectPtr object = NewDecoder();
    DecoderInstance& d = InstanceOf(object.get());
    // The limit is inclusive: 4 x 4 macroblocks are 64 * 64 = 4096 pixels and decode, while 5 x 4
    // are 80 * 64 = 5120 and are refused.
    d.maxPictureArea = 64 * 64;
    kz9test::StreamWriter writer;
    ASSERT_EQ(Feed(object.get(), writer.WriteFrame(kz9test::KeyFrame(4, 4))), 0);
    ASSERT_EQ(Feed(object.get(), writer.WriteFrame(kz9test::KeyFrame(5, 4))), -8);
    // The old buffers are already gone when the new size is refused, so the instance has nothing
    // to predict from. The cleared sizeValid is what the inter frame below runs into.
    EXPECT_FALSE(d.sizeValid);
    EXPECT_FALSE(d.lastFrame.allocated());
    EXPECT_EQ(
        Feed(object.get(), writer.WriteFrame(kz9test::InterFrame(writer, kz9test::kNoVectorLast))),
        -8);
    // The same small size as before the failure must allocate again, not count as unchanged.
    ASSERT_EQ(Feed(object.get(), writer.WriteFrame(kz9test::KeyFrame(4, 4))), 0);
    EXPECT_TRUE(d.sizeValid);
    EXPECT_EQ(
        Feed(object.get(), writer.WriteFrame(kz9test::InterFrame(writer, kz9test::kNoVectorLast))),
        0);
}

TEST_F(DecoderObjectTest, HuffmanTokensWithOnePartitionAreRefused) {
    ObjectPtr object = NewDecoder();
    test::HeaderFields f;
    // The profile matters here: with profile 0 the same two flag values decode, as the
    // SimpleHuffman case shows.
    f.profile = 3;
    f.multiPartition = 0;
    f.huffmanTokens = 1;
    EXPECT_EQ(Feed(object.get(), test::WriteFrameHeader(f)), -8);
    // Only the partition setup changes; the Huffman flag stays on, so success shows that the
    // combination was the reason for the refusal.
    f.multiPartition = 1;
    f.tokenPartitionOffset = 20;
    EXPECT_EQ(Feed(object.get(), test::WriteFrameHeader(f)), 0);
}

// What the two logging routines saw last, plus a count of output calls. The starting option code
// -1 differs from the codes the tests send, so a routine that was not called is noticed.
struct OutputLog {
    int outputs = 0;
    const DecoderInstance* instance = nullptr;
    int32_t renderX = 0;
    int32_t renderY = 0;
    int optionCode = -1;
    intptr_t optionValue = 0;
};
// Global because the routines that fill it are free functions. The tests that install them reset
// it first, otherwise counts from an earlier test would carry over.
OutputLog outputLog;

int32_t LogOutput(DecoderInstance& instance, OutputSurface*, void*, int32_t x, int32_t y) {
    ++outputLog.outputs;
    outputLog.instance = &instance;
    outputLog.renderX = x;
    outputLog.renderY = y;
    return -6;  // ignored: the decode still succeeds
}
void LogOption(DecoderInstance&, int32_t code, intptr_t value) {
    outputLog.optionCode = code;
    outputLog.optionValue = value;
}

TEST_F(DecoderObjectTest, OutputStepRunsAfterEveryDecodeThatDidNotFail) {
    outputLog = OutputLog{};
    // The routines apply to the whole process, so the previous pair is kept and put back at the
    // end. The checks in between are EXPECT: a failing ASSERT would return early and leave the
    // logging routines installed for later tests.
    const DecoderOutputRoutines previous =
        InstallDecoderOutputRoutines(DecoderOutputRoutines{LogOutput, LogOption});
    ObjectPtr object = NewDecoder();
    Kz9Decoder* decoder = AsKz9Decoder(object.get());
    decoder->renderX = 3;
    decoder->renderY = 5;
    kz9test::StreamWriter writer;
    EXPECT_EQ(Feed(object.get(), writer.WriteFrame(kz9test::KeyFrame(1, 1))), 0);
    EXPECT_EQ(outputLog.outputs, 1);
    EXPECT_EQ(outputLog.instance, decoder->instance);
    EXPECT_EQ(outputLog.renderX, 3);
    EXPECT_EQ(outputLog.renderY, 5);
    EXPECT_EQ(Feed(object.get(), {}), 0) << "a repeat shows the picture again";
    EXPECT_EQ(outputLog.outputs, 2);
    test::HeaderFields refused;
    refused.version = 9;
    EXPECT_EQ(Feed(object.get(), test::WriteFrameHeader(refused)), -8);
    EXPECT_EQ(outputLog.outputs, 2) << "nothing is drawn for a refused frame";

    // Besides being stored in the instance, an option is passed on to the installed option routine
    // with its code and value unchanged.
    object->setOption(object.get(), kDecoderOptionWhiteClamp, 235);
    EXPECT_EQ(outputLog.optionCode, kDecoderOptionWhiteClamp);
    EXPECT_EQ(outputLog.optionValue, 235);
    InstallDecoderOutputRoutines(previous);
}

// A truncated frame is decoded from what there is and shown; every refusal is -8 and shows
// nothing.
TEST_F(DecoderObjectTest, TruncatedFramesAreShownAndRefusalsAreNot) {
    outputLog = OutputLog{};
    const DecoderOutputRoutines previous =
        InstallDecoderOutputRoutines(DecoderOutputRoutines{LogOutput, LogOption});
    ObjectPtr object = NewDecoder();
    InstanceOf(object.get()).maxPictureArea = 64 * 64;
    kz9test::StreamWriter writer;
    kz9test::FrameSpec key = kz9test::KeyFrame(3, 2);
    // Writes 22 positions in each block, k = 0, 3, 6 up to 63, with small values such as -5, -2, 1
    // and 4. That makes the frame long enough for half of it to hold the header and some
    // macroblocks.
    for (auto& mb : key.macroblocks) {
        for (auto& block : mb.blocks) {
            for (int k = 0; k < 64; k += 3) block[static_cast<size_t>(k)] = (k % 11) - 5;
        }
    }
    const std::vector<uint8_t> full = writer.WriteFrame(key);
    const std::vector<uint8_t> cut(full.begin(),
                                   full.begin() + static_cast<ptrdiff_t>(full.size() / 2));
    EXPECT_EQ(Feed(object.get(), cut), 0);
    EXPECT_EQ(outputLog.outputs, 1);

    test::HeaderFields version;
    version.version = 7;
    test::HeaderFields empty;
    empty.codedCols = 0;
    test::HeaderFields huffman;
    huffman.multiPartition = 0;
    huffman.huffmanTokens = 1;
    // The order counts. The wrong version leaves the frame buffers alone, the header with zero
    // columns drops them, and for that reason the inter frame after it has nothing to predict
    // from. A braced list is evaluated left to right, so the inter frame is also written before
    // the 5 x 4 key frame changes the writer's state.
    const std::vector<std::vector<uint8_t>> refused = {
        test::WriteFrameHeader(version),
        test::WriteFrameHeader(empty),
        writer.WriteFrame(kz9test::InterFrame(writer, kz9test::kNoVectorLast)),  // no buffers
        writer.WriteFrame(kz9test::KeyFrame(5, 4)),                              // above the cap
        test::WriteFrameHeader(huffman),
    };
    for (size_t i = 0; i < refused.size(); ++i) {
        EXPECT_EQ(Feed(object.get(), refused[i]), -8) << i;
    }
    // Still the single output of the truncated frame: none of the five refusals reached the output
    // routine.
    EXPECT_EQ(outputLog.outputs, 1);
    InstallDecoderOutputRoutines(previous);
}

TEST_F(DecoderObjectTest, EncoderStateOptionBorrowsTheInstance) {
    // Declared outside the inner scope so that it outlives the object that borrows it. The object
    // keeps a plain pointer and does not extend the instance's life.
    DecoderInstancePtr borrowed = CreateDecoderInstance(32, 32, LoadTimeCodecRoutines());
    ASSERT_NE(borrowed, nullptr);
    {
        ObjectPtr object = NewDecoder();
        // The pointer travels as the option's integer value. It replaces the instance the
        // constructor made, and ownsInstance drops to 0 so that destroying the object leaves the
        // borrowed one alone.
        object->setOption(object.get(), kDecoderOptionEncoderState,
                          reinterpret_cast<intptr_t>(borrowed.get()));
        Kz9Decoder* decoder = AsKz9Decoder(object.get());
        EXPECT_EQ(decoder->instance, borrowed.get());
        EXPECT_EQ(decoder->ownsInstance, 0);
        kz9test::StreamWriter writer;
        EXPECT_EQ(Feed(object.get(), writer.WriteFrame(kz9test::KeyFrame(2, 2))), 0);
        EXPECT_EQ(borrowed->width, 32);
        // Other options pass through without touching the borrowed state.
        object->setOption(object.get(), kDecoderOptionBlackClamp, 16);
    }
    // Destroying the object left the encoder's instance alive (the sanitizer build would
    // report a double free otherwise).
    EXPECT_TRUE(borrowed->lastFrame.allocated());
}

// Garbage and truncated streams decode to something or are refused; nothing reads outside
// the frame and the instance stays usable.
TEST_F(DecoderObjectTest, GarbageAndTruncatedFramesAreSafe) {
    ObjectPtr object = NewDecoder();
    DecoderInstance& d = InstanceOf(object.get());
    // Random headers can announce large pictures; the cap of 16384 pixels refuses those, which
    // keeps allocations and running time small.
    d.maxPictureArea = 128 * 128;
    // A fixed seed makes a failing frame number reproducible. Sizes run from 0 to 199 bytes, and
    // clearing the top bit applies to two of three non-empty frames, leaving the rest fully
    // random.
    std::mt19937 rng(99);
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> frame(rng() % 200);
        for (auto& b : frame) b = static_cast<uint8_t>(rng());
        // Steer most frames to small key frames so the macroblock loop runs.
        if (!frame.empty() && i % 3 != 0) frame[0] &= 0x7F;
        const int r = Feed(object.get(), frame);
        ASSERT_TRUE(r == 0 || r == -8) << "frame " << i << " gave " << r;
    }
    kz9test::StreamWriter writer;
    kz9test::FrameSpec key = kz9test::KeyFrame(3, 2);
    for (auto& mb : key.macroblocks) {
        for (auto& block : mb.blocks) {
            for (int k = 0; k < 64; k += 5) block[static_cast<size_t>(k)] = (k % 7) - 3;
        }
    }
    const std::vector<uint8_t> full = writer.WriteFrame(key);
    // Tries each cut from one byte up to one byte short of the full frame, so the data ends once
    // at each byte position of the header and the coefficients. The full frame must then decode,
    // whatever state the cut ones left.
    for (size_t length = 1; length < full.size(); ++length) {
        std::vector<uint8_t> truncated(full.begin(), full.begin() + static_cast<ptrdiff_t>(length));
        const int r = Feed(object.get(), truncated);
        ASSERT_TRUE(r == 0 || r == -8) << length;
    }
    EXPECT_EQ(Feed(object.get(), full), 0);
}

TEST_F(DecoderObjectTest, FirstPartitionOverrunIsLogged) {
    ObjectPtr object = NewDecoder();
    test::HeaderFields f;
    f.codedRows = 4;
    f.codedCols = 4;
    f.displayRows = 4;
    f.displayCols = 4;
    // No bytes after the header: the probability updates and 16 macroblocks read far past
    // the frame's end.
    const uint32_t counter = DecodedFrameCounter();
    const std::vector<uint8_t> frame = test::WriteFrameHeader(f, 0);
    EXPECT_EQ(Feed(object.get(), frame), 0);
    // Must be taken before the next Feed, which starts the reader afresh. The position goes on
    // counting after the data has run out, so it ends up larger than the frame size.
    const uint32_t position = InstanceOf(object.get()).firstPartition.position;
    ASSERT_GT(position, frame.size());
    // A well-formed frame adds no line.
    kz9test::StreamWriter writer;
    EXPECT_EQ(Feed(object.get(), writer.WriteFrame(kz9test::KeyFrame(1, 1))), 0);

    std::ifstream log("badframes.stt");
    std::string content((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    char expected[64];
    std::snprintf(expected, sizeof expected, "%8d %8d %8d \n", static_cast<int>(counter),
                  static_cast<int>(position), static_cast<int>(frame.size()));
    // Three numbers right-aligned to eight columns, then a space and a newline: 28 characters
    // while the numbers fit. Comparing the whole file also proves that the second frame wrote
    // nothing.
    EXPECT_EQ(content, expected);
}

// The first partition of a one-partition inter frame starts at byte 1 and its reader ends two
// bytes past it: every such frame, well-formed or not, gets its line, as it always has.
TEST_F(DecoderObjectTest, EveryOnePartitionInterFrameIsLogged) {
    ObjectPtr object = NewDecoder();
    kz9test::StreamWriter writer;
    kz9test::FrameSpec key = kz9test::KeyFrame(2, 2);
    key.profile = 3;
    key.macroblocks[3].blocks[1] = kz9test::DcBlock(12);
    std::string expected;
    for (int i = 0; i < 4; ++i) {
        kz9test::FrameSpec f =
            i == 0 ? key
                   : kz9test::InterFrame(writer,
                                         i % 2 == 0 ? kz9test::kIntra : kz9test::kNoVectorLast);
        f.macroblocks[static_cast<size_t>(i)].blocks[0] = kz9test::DcBlock(i * 7 - 10);
        const std::vector<uint8_t> frame = writer.WriteFrame(f);
        const uint32_t counter = DecodedFrameCounter();
        ASSERT_EQ(Feed(object.get(), frame), 0);
        // The key frame is decoded but must not produce a line, so the file should hold three
        // lines, in decoding order.
        if (i == 0) continue;
        char line[64];
        // The logged position is one more than the frame size; a 50-byte frame, for example, gives
        // 51 and 50 in the last two columns.
        std::snprintf(line, sizeof line, "%8d %8d %8d \n", static_cast<int>(counter),
                      static_cast<int>(frame.size() + 1), static_cast<int>(frame.size()));
        expected += line;
    }
    std::ifstream log("badframes.stt");
    const std::string content((std::istreambuf_iterator<char>(log)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(content, expected);
}

}  // namespace
}  // namespace kz9
