// The decoder object's picture-area cap: it refuses larger key frames, and stays with the object
// through reinitialisation and an instance it borrows.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/decoder_instance.h"
#include "driver/decoder_registry.h"
#include "driver/kz9_decoder.h"
#include "driver/startup.h"
#include "support/stream_writer.h"

namespace kz9 {
namespace {

struct ObjectDeleter {
    void operator()(DecoderObject* object) const { DestroyDecoderObject(object); }
};
using ObjectPtr = std::unique_ptr<DecoderObject, ObjectDeleter>;

int32_t Feed(DecoderObject* object, std::vector<uint8_t> frame) {
    (void)SetDecoderData(object, frame.data());
    object->inputSize = static_cast<int32_t>(frame.size());
    return DecodeWithObject(object, nullptr);
}

std::vector<uint8_t> Key(int cols, int rows) {
    kz9test::StreamWriter writer;
    return writer.WriteFrame(kz9test::KeyFrame(cols, rows));
}

TEST(PictureAreaCapTest, RefusesLargerPicturesWhereverTheObjectWorks) {
    const std::vector<uint8_t> small = Key(2, 2);  // 32 x 32
    const std::vector<uint8_t> large = Key(3, 2);  // 48 x 32
    ObjectPtr object(CreateKz9Decoder(nullptr));
    ASSERT_NE(object, nullptr);
    ASSERT_TRUE(SetDecoderPictureAreaCap(object.get(), 32 * 32));
    EXPECT_EQ(Feed(object.get(), large), -8);
    EXPECT_EQ(Feed(object.get(), small), 0);

    ObjectPtr rebuilt(ReinitialiseDecoderObject(object.release(), nullptr, kFourCCKZ90, 64, 48));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(Feed(rebuilt.get(), large), -8);
    EXPECT_EQ(Feed(rebuilt.get(), small), 0);

    // An instance handed over (as the encoder's is) gets the cap too; it stays the lender's.
    DecoderInstancePtr lent = CreateDecoderInstance(64, 48, LoadTimeCodecRoutines());
    ASSERT_NE(lent, nullptr);
    SetDecoderObjectOption(rebuilt.get(), kDecoderOptionEncoderState,
                           reinterpret_cast<intptr_t>(lent.get()));
    EXPECT_EQ(Feed(rebuilt.get(), large), -8);
    EXPECT_EQ(Feed(rebuilt.get(), small), 0);

    // 0 is the format's own limit.
    ASSERT_TRUE(SetDecoderPictureAreaCap(rebuilt.get(), 0));
    EXPECT_EQ(Feed(rebuilt.get(), large), 0);
    rebuilt.reset();  // before the instance it borrows

    EXPECT_FALSE(SetDecoderPictureAreaCap(nullptr, 16));
    ObjectPtr other(CreateKz9Decoder(nullptr));
    EXPECT_FALSE(SetDecoderPictureAreaCap(other.get(), -1));
}

}  // namespace
}  // namespace kz9
