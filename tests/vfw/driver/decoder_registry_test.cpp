#include "driver/decoder_registry.h"

#include <gtest/gtest.h>

#include "convert/converter_registry.h"
#include "convert/output_surface.h"
#include "convert/pixel_kind.h"
#include "driver/kz9_decoder.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kz9 {
namespace {

constexpr uint32_t kKeyA = 0x30395A4B;  // "KZ90"
constexpr uint32_t kKeyB = 0x31395A4B;  // "KZ91"

// A decoder object that records what the registry did with it.
struct FakeDecoder {
    DecoderObject common;
    int tag = 0;
    int decodeCalls = 0;
    int dataArrivedCalls = 0;
    int initCalls = 0;
    int optionCode = -1;
    intptr_t optionValue = 0;
    const OutputSurface* lastSurface = nullptr;
};

// Owns the fakes, since the registry and the tests hold only plain pointers. A fake lives until
// FakeDestroy removes it or TearDown clears the list.
std::vector<std::unique_ptr<FakeDecoder>>& Live() {
    static std::vector<std::unique_ptr<FakeDecoder>> live;
    return live;
}
// Tags in the order the constructors were called, refusals included, so a test can see which slots
// were tried and which were skipped.
std::vector<int>& ConstructorCalls() {
    static std::vector<int> calls;
    return calls;
}

FakeDecoder* Fake(DecoderObject* object) {
    return reinterpret_cast<FakeDecoder*>(object);
}

int32_t FakeDestroy(DecoderObject* object) {
    auto& live = Live();
    // Finds the fake by address and frees it by erasing its owner; the pointer is invalid
    // afterwards. An address that is not in the list changes nothing.
    std::erase_if(live, [&](const auto& p) { return &p->common == object; });
    return 0;
}
int32_t FakeDecode(DecoderObject* object, OutputSurface* surface) {
    Fake(object)->decodeCalls++;
    Fake(object)->lastSurface = surface;
    return 42;
}
int32_t FakeDataArrived(DecoderObject* object) {
    Fake(object)->dataArrivedCalls++;
    return 7;
}
int32_t NativeKindUnknown(DecoderObject*, const OutputSurface*) {
    return -1;
}
void FakeOption(DecoderObject* object, int32_t code, intptr_t value) {
    Fake(object)->optionCode = code;
    Fake(object)->optionValue = value;
}
// Returns the object it was given, unlike the real decoder's init, which replaces it. A test can
// therefore follow one object through several calls.
DecoderObject* FakeInit(DecoderObject* object, const uint8_t*, uint32_t, int32_t, int32_t,
                        int32_t) {
    Fake(object)->initCalls++;
    return object;
}

// Each set of template arguments is a separate function with its own address, so one body supplies
// many distinguishable constructors.
template <int Tag, bool Accept, bool WithInit = false>
DecoderObject* Constructor(const uint8_t*) {
    // Recorded before the refusal so that constructors returning null are counted as tried.
    ConstructorCalls().push_back(Tag);
    if (!Accept) return nullptr;
    auto fake = std::make_unique<FakeDecoder>();
    fake->tag = Tag;
    fake->common.constructor = Constructor<Tag, Accept, WithInit>;
    fake->common.destroy = FakeDestroy;
    fake->common.decode = FakeDecode;
    fake->common.dataArrived = FakeDataArrived;
    fake->common.setOption = FakeOption;
    if (WithInit) fake->common.init = FakeInit;
    Live().push_back(std::move(fake));
    // The pointer stays good when the vector grows, because only the unique_ptrs move and not the
    // objects they own.
    return &Live().back()->common;
}

// A surface layout of its own (variant 9, which the driver never uses) with a converter for
// source kind 7 only, so that the converter choice can succeed or fail on demand without
// disturbing the converters registered at load time.
constexpr int32_t kTestVariant = 9;
constexpr int32_t kConvertibleKind = 7;
// Only its address matters: a test recognises it in surface_.convert. As it writes nothing,
// non-zero pixels cannot come from conversion.
void ConvertNothing(uint8_t*, int32_t, const ConverterPicture&) {}

class DecoderRegistryTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(RegisterDecoder(nullptr, 0, 0), 0);
        ConstructorCalls().clear();
        const int32_t slot = ConverterSlot(kTestVariant, kPixelKindRgb555);
        ASSERT_GE(slot, 0);
        ASSERT_EQ(RegisterConverter(slot, kConvertibleKind, ConvertNothing, nullptr, nullptr), 0);
        // The pitch is 16 bytes, 8 pixels of 2 bytes, and 4 rows of it fill the 64-byte array
        // exactly.
        InitSurface(surface_, pixels_.data(), kPixelKindRgb555, 16, 4);
        // SetSurfaceVariant returns the variant that was set before, here the initial 0. Later
        // checks use this to confirm the value they replace.
        ASSERT_EQ(SetSurfaceVariant(&surface_, kTestVariant), 0);
    }
    void TearDown() override {
        Live().clear();
        ASSERT_EQ(RegisterDecoder(nullptr, 0, 0), 0);
        // The process's own registrations again, for the tests that run after these in the
        // same process.
        ASSERT_EQ(RegisterDecoder(CreateKz9Decoder, kFourCCKZ90, kPixelKindPlanar420), 0);
        ASSERT_EQ(RegisterDecoder(CreateKz9Decoder, kFourCCKZ91, kPixelKindPlanar420), 1);
    }
    // The array starts as zeros and neither FakeDecode nor the converter writes to it, so a
    // non-zero byte can only be the surface mark.
    bool Stamped() const {
        for (uint8_t b : pixels_) {
            if (b != 0) return true;
        }
        return false;
    }
    const uint8_t data_[4] = {1, 2, 3, 4};
    std::array<uint8_t, 64> pixels_{};  // 4 rows of 8 RGB 5-5-5 pixels
    OutputSurface surface_;
};

TEST_F(DecoderRegistryTest, SixteenSlotsThenFullAndKeyZeroEmpties) {
    for (int i = 0; i < kDecoderRegistrySlots; ++i) {
        // The returned value is the slot index. The 16 keys differ from kKeyA only in the lowest
        // byte, while kKeyB differs in the highest, so none of them equals the key tried next.
        EXPECT_EQ(RegisterDecoder(Constructor<1, true>, kKeyA + static_cast<uint32_t>(i), 9), i);
    }
    EXPECT_EQ(RegisterDecoder(Constructor<2, true>, kKeyB, 9), -1);
    EXPECT_EQ(CreateDecoderObject(data_, kKeyB), nullptr) << "the refused entry was not added";
    ASSERT_NE(CreateDecoderObject(data_, kKeyA), nullptr);

    EXPECT_EQ(RegisterDecoder(nullptr, 0, 0), 0);
    EXPECT_EQ(CreateDecoderObject(data_, kKeyA), nullptr);
    EXPECT_EQ(RegisterDecoder(Constructor<1, true>, kKeyA, 9), 0) << "slots are free again";
}

TEST_F(DecoderRegistryTest, CreateTriesMatchingSlotsInOrderUntilOneAccepts) {
    ASSERT_EQ(RegisterDecoder(Constructor<1, false>, kKeyA, 9), 0);
    ASSERT_EQ(RegisterDecoder(Constructor<2, true>, kKeyB, 9), 1);
    ASSERT_EQ(RegisterDecoder(Constructor<3, true>, kKeyA, 9), 2);
    ASSERT_EQ(RegisterDecoder(Constructor<4, true>, kKeyA, 9), 3);
    DecoderObject* object = CreateDecoderObject(data_, kKeyA);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(Fake(object)->tag, 3);
    // Slot 0 matches but refuses, slot 1 has another key and is skipped, slot 2 accepts. Slot 3
    // matches too but is not called once an object exists.
    EXPECT_EQ(ConstructorCalls(), (std::vector<int>{1, 3}));
    EXPECT_NE(object->flags & kDecoderObjectValid, 0u);
    EXPECT_EQ(object->data, data_);
    EXPECT_EQ(CreateDecoderObject(data_, 0x12345678), nullptr);
    EXPECT_EQ(CreateDecoderObject(data_, 0), nullptr);
}

TEST_F(DecoderRegistryTest, ReinitialiseWithoutKeyTriesEveryConstructorInSlotOrder) {
    ASSERT_EQ(RegisterDecoder(Constructor<1, false>, kKeyA, 9), 0);
    ASSERT_EQ(RegisterDecoder(Constructor<2, false>, kKeyB, 9), 1);
    ASSERT_EQ(RegisterDecoder(Constructor<3, true, true>, kKeyB + 1, 9), 2);
    // Null object and key 0: matching is off, so all three slots are tried although they carry
    // different keys, and the object that results is also sent through init.
    DecoderObject* object = ReinitialiseDecoderObject(nullptr, data_, 0, 64, 48);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(Fake(object)->tag, 3);
    EXPECT_EQ(ConstructorCalls(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Fake(object)->initCalls, 1);
    EXPECT_NE(object->flags & kDecoderObjectValid, 0u);
    EXPECT_EQ(object->flags & kDecoderObjectDisposable, 0u) << "the caller holds it now";

    // A given object is only re-initialised.
    ConstructorCalls().clear();
    EXPECT_EQ(ReinitialiseDecoderObject(object, data_, kKeyA, 64, 48), object);
    EXPECT_TRUE(ConstructorCalls().empty());
    EXPECT_EQ(Fake(object)->initCalls, 2);

    EXPECT_EQ(RegisterDecoder(nullptr, 0, 0), 0);
    EXPECT_EQ(ReinitialiseDecoderObject(nullptr, data_, kKeyA, 64, 48), nullptr);
}

TEST_F(DecoderRegistryTest, SetDataChecksTheObjectAndCallsDataArrivedForData) {
    EXPECT_EQ(SetDecoderData(nullptr, data_), -2);
    ASSERT_EQ(RegisterDecoder(Constructor<1, true>, kKeyA, 9), 0);
    DecoderObject* object = CreateDecoderObject(nullptr, kKeyA);
    ASSERT_NE(object, nullptr);
    // Set beforehand so that the later check can tell clearing the flag from never having set it.
    object->flags |= kDecoderObjectDataSeen;
    // 7 is the answer of FakeDataArrived, handed through unchanged. With null data or without the
    // operation, the result is 0 and nothing is called.
    EXPECT_EQ(SetDecoderData(object, data_), 7);
    EXPECT_EQ(object->data, data_);
    EXPECT_EQ(object->flags & kDecoderObjectDataSeen, 0u);
    EXPECT_EQ(Fake(object)->dataArrivedCalls, 1);
    EXPECT_EQ(SetDecoderData(object, nullptr), 0);
    EXPECT_EQ(Fake(object)->dataArrivedCalls, 1);
    object->dataArrived = nullptr;
    EXPECT_EQ(SetDecoderData(object, data_), 0);

    object->flags &= ~kDecoderObjectValid;
    object->data = nullptr;
    // The valid flag is tested before anything is stored, so the refused call leaves the data
    // pointer null.
    EXPECT_EQ(SetDecoderData(object, data_), -1);
    EXPECT_EQ(object->data, nullptr);
}

TEST_F(DecoderRegistryTest, DecodeChoosesTheConverterFirst) {
    EXPECT_EQ(DecodeWithObject(nullptr, &surface_), -2);
    ASSERT_EQ(RegisterDecoder(Constructor<1, true>, kKeyA, kConvertibleKind), 0);
    ASSERT_EQ(RegisterDecoder(Constructor<2, true>, kKeyB, kPixelKindYuy2), 1);
    DecoderObject* object = CreateDecoderObject(data_, kKeyA);
    ASSERT_NE(object, nullptr);
    FakeDecoder* fake = Fake(object);

    // Without a native-kind operation no converter is needed.
    EXPECT_EQ(DecodeWithObject(object, &surface_), 42);
    EXPECT_EQ(fake->lastSurface, &surface_);
    EXPECT_EQ(surface_.convert, nullptr);
    EXPECT_EQ(DecodeWithObject(object, nullptr), 42);

    // A native-kind operation answering -1 defers to the registry's nativeKind.
    object->nativeKind = NativeKindUnknown;
    // The object's constructor was registered with kConvertibleKind, so the lookup finds
    // ConvertNothing and stores it in the surface before decoding.
    EXPECT_EQ(DecodeWithObject(object, &surface_), 42);
    EXPECT_EQ(surface_.convert, ConvertNothing);
    EXPECT_EQ(fake->decodeCalls, 3);

    // No converter for the object's kind: -6, nothing decoded and nothing stamped.
    DecoderObject* other = CreateDecoderObject(data_, kKeyB);
    ASSERT_NE(other, nullptr);
    other->nativeKind = NativeKindUnknown;
    SetSurfaceMark(&surface_, true);
    // This constructor was registered with a different kind, for which the private variant has no
    // converter. The mark is already switched on, so clean pixels show that the failure came
    // before stamping.
    EXPECT_EQ(DecodeWithObject(other, &surface_), -6);
    EXPECT_EQ(Fake(other)->decodeCalls, 0);
    EXPECT_FALSE(Stamped());
    // Nor for a surface layout nobody registered.
    ASSERT_EQ(SetSurfaceVariant(&surface_, kTestVariant - 1), kTestVariant);
    EXPECT_EQ(DecodeWithObject(object, &surface_), -6);
    // Still three: the decode without a native kind, the one with a null surface and the one that
    // found its converter.
    EXPECT_EQ(fake->decodeCalls, 3);
    EXPECT_FALSE(Stamped());

    // The mark is stamped after a decode, into the surface that asked for it.
    ASSERT_EQ(SetSurfaceVariant(&surface_, kTestVariant), kTestVariant - 1);
    EXPECT_EQ(DecodeWithObject(object, &surface_), 42);
    EXPECT_TRUE(Stamped());

    // A missing decode operation and a cleared valid flag both give -1; a null object gives -2
    // instead.
    object->decode = nullptr;
    EXPECT_EQ(DecodeWithObject(object, nullptr), -1);
    object->decode = FakeDecode;
    object->flags &= ~kDecoderObjectValid;
    EXPECT_EQ(DecodeWithObject(object, nullptr), -1);
}

TEST_F(DecoderRegistryTest, OptionsAndDestroy) {
    SetDecoderObjectOption(nullptr, 1, 2);  // harmless
    ASSERT_EQ(RegisterDecoder(Constructor<1, true>, kKeyA, 9), 0);
    DecoderObject* object = CreateDecoderObject(data_, kKeyA);
    ASSERT_NE(object, nullptr);
    SetDecoderObjectOption(object, kDecoderOptionDeinterlace, 1);
    EXPECT_EQ(Fake(object)->optionCode, kDecoderOptionDeinterlace);
    EXPECT_EQ(Fake(object)->optionValue, 1);

    object->flags &= ~kDecoderObjectValid;
    DestroyDecoderObject(object);
    // With the valid flag off, destroy is not forwarded and the fake stays in Live. Setting the
    // flag again lets the same call free it.
    EXPECT_EQ(Live().size(), 1u) << "an invalid object is left alone";
    object->flags |= kDecoderObjectValid;
    DestroyDecoderObject(object);
    EXPECT_TRUE(Live().empty());
    DestroyDecoderObject(nullptr);
}

}  // namespace
}  // namespace kz9
