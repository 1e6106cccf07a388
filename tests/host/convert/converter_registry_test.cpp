/*
 * Exercises a registry that maps an output variant and destination kind to a slot, and a slot and
 * source kind to a convert routine with optional before and after hooks. ConverterSlot hands out
 * numbers on first request, so the order of calls fixes them and the fixture empties the
 * process-wide registry around each test. RegisterOutputConverters fills the slots for a processor
 * class and instruction set; FindConverter and ChooseSurfaceConverter read them back through a
 * surface's variant and kind. The last test follows the same route through DecodeWithObject, where
 * a fake decoder calls the routine chosen for its surface.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "convert/converter_registry.h"
#include "convert/converter_simd.h"
#include "convert/output_converters.h"
#include "driver/decoder_registry.h"
#include "dsp/common_routines.h"
#include "support/checkasm.h"

namespace kz9 {
namespace {

// Lookups are checked by comparing function addresses, so Dummy and OtherDummy must stay two
// distinct functions for a test to tell which registration came back.
void Dummy(uint8_t*, int32_t, const ConverterPicture&) {}
void OtherDummy(uint8_t*, int32_t, const ConverterPicture&) {}
void Hook(OutputSurface&) {}

// Builds a surface without pixels, pitch or rows, which is enough for lookups by variant and kind.
// It must not be handed to a routine that writes pixels.
OutputSurface SurfaceOf(int32_t kind, int32_t variant = 0) {
    OutputSurface surface;
    InitSurface(surface, nullptr, kind, 0, 0);
    surface.variant = variant;
    return surface;
}

// The registry used by the short forms of the calls is shared by the process. Emptying it first
// makes slot numbers start at 0; emptying it afterwards leaves nothing for a later test.
class ConverterRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { EmptyConverterRegistry(); }
    void TearDown() override { EmptyConverterRegistry(); }
};

TEST_F(ConverterRegistryTest, SlotsAreAllocatedInOrderOfFirstUse) {
    EXPECT_EQ(ConverterSlot(0, 10), 0);
    EXPECT_EQ(ConverterSlot(3, 8), 1);
    EXPECT_EQ(ConverterSlot(0, 10), 0);
    // Variant 9 and kind 16 are the last valid indices, so the refusals that follow start exactly
    // one past each limit.
    EXPECT_EQ(ConverterSlot(9, 16), 2);
    // Outside the table of 10 variants by 17 kinds.
    for (auto [variant, kind] :
         {std::pair{10, 0}, std::pair{-1, 0}, std::pair{0, 17}, std::pair{0, -1}}) {
        EXPECT_EQ(ConverterSlot(variant, kind), -1) << variant << ", " << kind;
    }
    // Still 3, the next number after 0, 1 and 2: the four refused pairs used up no slot.
    EXPECT_EQ(ConverterSlot(0, 0), 3);
}

TEST_F(ConverterRegistryTest, PairsBeyondThirtyTwoGetNoSlot) {
    for (int32_t i = 0; i < kConverterSlots; ++i) {
        // Walks the pairs row by row, so that request i receives slot i. With 17 kinds, i = 31
        // asks for variant 1, kind 14, and takes the last slot.
        EXPECT_EQ(ConverterSlot(i / kConverterDestinationKinds, i % kConverterDestinationKinds), i);
    }
    // A valid pair, but new to a full table. It is asked for twice because a refused pair must not
    // be remembered as if it had a slot.
    EXPECT_EQ(ConverterSlot(5, 0), -1);
    EXPECT_EQ(ConverterSlot(5, 0), -1);
    EXPECT_EQ(ConverterSlot(0, 3), 3);  // pairs that have a slot keep it
    // The -1 of a failed ConverterSlot can be passed straight on: registration refuses it instead
    // of indexing with it.
    EXPECT_EQ(RegisterConverter(-1, 9, Dummy, nullptr, nullptr), -1);
    OutputSurface surface = SurfaceOf(0, 5);
    EXPECT_EQ(FindConverter(surface, 9).convert, nullptr);
}

TEST_F(ConverterRegistryTest, RegisterStoresOnlyForSlotsInUseAndSourceKindsUpToTen) {
    EXPECT_EQ(RegisterConverter(0, 9, Dummy, nullptr, nullptr), -1);  // no slot in use yet
    const int32_t slot = ConverterSlot(0, 12);
    // Only slot 0 has been handed out here, so slot 1 lies inside the table but is not in use.
    EXPECT_EQ(RegisterConverter(slot + 1, 9, Dummy, nullptr, nullptr), -1);
    EXPECT_EQ(RegisterConverter(slot, 11, Dummy, nullptr, nullptr), -1);
    EXPECT_EQ(RegisterConverter(slot, -1, Dummy, nullptr, nullptr), -1);
    // Source kinds run from 0 to 10. Both ends are stored with different routines and hooks, so
    // that a mix-up between entries or between before and after would show.
    EXPECT_EQ(RegisterConverter(slot, 10, Dummy, Hook, nullptr), 0);
    EXPECT_EQ(RegisterConverter(slot, 0, OtherDummy, nullptr, Hook), 0);

    OutputSurface surface = SurfaceOf(12);
    const ConverterEntry ten = FindConverter(surface, 10);
    EXPECT_EQ(ten.convert, Dummy);
    EXPECT_EQ(ten.before, Hook);
    EXPECT_EQ(ten.after, nullptr);
    const ConverterEntry zero = FindConverter(surface, 0);
    EXPECT_EQ(zero.convert, OtherDummy);
    EXPECT_EQ(zero.after, Hook);
    EXPECT_EQ(FindConverter(surface, 9).convert, nullptr);  // never registered
    EXPECT_EQ(FindConverter(surface, 11).convert, nullptr);
}

TEST_F(ConverterRegistryTest, FindUsesOverrideAndTreatsUnknownSourceAsNothingToDo) {
    const int32_t rgb = ConverterSlot(0, 12);
    const int32_t yuy2 = ConverterSlot(0, 8);
    ASSERT_EQ(RegisterConverter(rgb, 9, Dummy, nullptr, nullptr), 0);
    ASSERT_EQ(RegisterConverter(yuy2, 9, OtherDummy, nullptr, nullptr), 0);

    OutputSurface surface = SurfaceOf(12);
    EXPECT_EQ(FindConverter(surface, 9).convert, Dummy);
    // The override replaces the lookup by variant and kind: the surface still has kind 12, yet the
    // entry of the kind 8 slot is returned.
    surface.slotOverride = yuy2;
    EXPECT_EQ(FindConverter(surface, 9).convert, OtherDummy);
    // Slots 0 and 1 are in use, so an override of 7 has to give an empty entry.
    surface.slotOverride = 7;  // not in use
    EXPECT_EQ(FindConverter(surface, 9).convert, nullptr);
    // -1 means no override; the lookup goes by variant and kind again.
    surface.slotOverride = -1;

    // A source kind of -1: a converter that does nothing, but only where a slot exists.
    EXPECT_EQ(FindConverter(surface, -1).convert, ConvertNothing);
    OutputSurface noSlot = SurfaceOf(3);
    EXPECT_EQ(FindConverter(noSlot, -1).convert, nullptr);
    noSlot.variant = 12;  // outside the table
    EXPECT_EQ(FindConverter(noSlot, 9).convert, nullptr);
}

// Choosing copies the entry found into the surface and returns whether there was a converter.
TEST_F(ConverterRegistryTest, ChooseInstallsOrClearsTheSurfaceRoutines) {
    ASSERT_EQ(RegisterConverter(ConverterSlot(0, 12), 9, Dummy, Hook, Hook), 0);
    OutputSurface surface = SurfaceOf(12);
    EXPECT_TRUE(ChooseSurfaceConverter(surface, 9));
    EXPECT_EQ(surface.convert, Dummy);
    EXPECT_EQ(surface.before, Hook);
    EXPECT_EQ(surface.after, Hook);
    // A change of output format between frames takes effect at the next choice.
    surface.kind = 2;
    // Kind 2 has no slot. The three pointers must be cleared as well, or the surface would keep a
    // routine that writes the format of kind 12.
    EXPECT_FALSE(ChooseSurfaceConverter(surface, 9));
    EXPECT_EQ(surface.convert, nullptr);
    EXPECT_EQ(surface.before, nullptr);
    EXPECT_EQ(surface.after, nullptr);
}

struct Expected {
    int32_t variant;
    int32_t kind;
    ConvertRoutine plain;
    // The routine named for MMX classes before the instruction set is considered; the test passes
    // it through FastestConverterForm to get the member really installed.
    ConvertRoutine mmx;
};

// Registration order, which is also the slot order.
const std::array<Expected, 13> kExpected = {{
    {0, 10, ConvertToYv12, ConvertToYv12},
    {0, 15, ConvertToI420, ConvertToI420},
    {0, 11, ConvertToUyvy, ConvertToUyvyInterpolated},
    {0, 8, ConvertToYuy2, ConvertToYuy2Interpolated},
    {3, 8, ConvertToYuy2, ConvertToYuy2Interpolated},
    {0, 2, ConvertToRgb555, ConvertToRgb555Dithered},
    {3, 2, ConvertToRgb555Doubled, ConvertToRgb555DitheredDoubled},
    {0, 7, ConvertToRgb565, ConvertToRgb565Dithered},
    {3, 7, ConvertToRgb565Doubled, ConvertToRgb565DitheredDoubled},
    {0, 3, ConvertToRgb24, ConvertToRgb24BottomPaired},
    {3, 3, ConvertToRgb24Doubled, ConvertToRgb24BottomPairedDoubled},
    {0, 12, ConvertToRgb32, ConvertToRgb32BottomPaired},
    {3, 12, ConvertToRgb32Doubled, ConvertToRgb32BottomPairedDoubled},
}};

TEST_F(ConverterRegistryTest, RegistrationFollowsTheProcessorClass) {
    struct ClassCase {
        int processorClass;
        bool mmx;
    };
    const ClassCase classes[] = {{0, false},  {1, true},  {2, false}, {3, true},   {4, false},
                                 {5, true},   {6, true},  {7, true},  {8, false},  {9, false},
                                 {10, false}, {11, true}, {12, true}, {13, false}, {-1, false}};
    const SimdLevel level = kz9test::MachineLevel();
    for (const ClassCase& c : classes) {
        SCOPED_TRACE("class " + std::to_string(c.processorClass));
        EXPECT_EQ(UsesMmxConverters(c.processorClass), c.mmx);
        // Without this, entries of the previous class would remain and could hide a registration
        // that did not happen.
        EmptyConverterRegistry();
        RegisterOutputConverters(ProcessorSelection{c.processorClass, level});
        for (size_t i = 0; i < kExpected.size(); ++i) {
            const Expected& e = kExpected[i];
            SCOPED_TRACE(std::to_string(e.variant) + ", " + std::to_string(e.kind));
            // ConverterSlot would also allocate a missing pair, and in this order it would give
            // the same number. This line therefore checks the order only; the lookup below shows
            // that a routine was registered.
            EXPECT_EQ(ConverterSlot(e.variant, e.kind), static_cast<int32_t>(i));
            OutputSurface surface = SurfaceOf(e.kind, e.variant);
            const ConverterEntry entry = FindConverter(surface, kPixelKindPlanar420);
            // For classes without MMX converters the plain member is expected whatever the
            // machine's level, although that level is passed to the registration.
            EXPECT_EQ(entry.convert, c.mmx ? FastestConverterForm(e.mmx, level) : e.plain);
            EXPECT_EQ(entry.before, nullptr);
            EXPECT_EQ(entry.after, nullptr);
            // Only the decoder's planar pictures have converters.
            for (int32_t source = 0; source < kConverterSourceKinds; ++source) {
                if (source == kPixelKindPlanar420) continue;
                EXPECT_EQ(FindConverter(surface, source).convert, nullptr) << source;
            }
        }
    }
}

TEST_F(ConverterRegistryTest, RegisteringTwiceKeepsSlotsAndMembers) {
    RegisterOutputConverters(ProcessorSelection{12, kz9test::MachineLevel()});
    RegisterOutputConverters(ProcessorSelection{12, kz9test::MachineLevel()});
    EXPECT_EQ(ConverterSlot(3, 12), 12);
    // Had the second registration allocated its 13 pairs again, this request would get 26 instead.
    EXPECT_EQ(ConverterSlot(0, 16), 13);  // the next pair after the registered 13
}

// A registry of one's own is filled and read without touching the process-wide one, and two
// values for different selections hold the members of each.
TEST_F(ConverterRegistryTest, RegistriesOfOneselfAreIndependent) {
    RegisterOutputConverters(ProcessorSelection{12, SimdLevel::kPlain});
    // Value initialisation alone gives a usable empty registry; the fixture does not touch these
    // two.
    ConverterRegistry plainClass{};
    ConverterRegistry mmxClass{};
    RegisterOutputConverters(plainClass, ProcessorSelection{0, kz9test::MachineLevel()});
    RegisterOutputConverters(mmxClass, ProcessorSelection{5, SimdLevel::kPlain});
    const OutputSurface surface = SurfaceOf(kPixelKindYuy2);
    EXPECT_EQ(FindConverter(plainClass, surface, kPixelKindPlanar420).convert, ConvertToYuy2);
    EXPECT_EQ(FindConverter(mmxClass, surface, kPixelKindPlanar420).convert,
              ConvertToYuy2Interpolated);
    EXPECT_EQ(FindConverter(surface, kPixelKindPlanar420).convert, ConvertToYuy2Interpolated);

    ASSERT_EQ(
        RegisterConverter(plainClass, ConverterSlot(plainClass, 0, 16), 9, Dummy, nullptr, nullptr),
        0);
    // The 13 registered pairs plus the one just added for kind 16.
    EXPECT_EQ(plainClass.slotsInUse, 14);
    EXPECT_EQ(FindConverter(SurfaceOf(16), 9).convert, nullptr);
    EmptyConverterRegistry(plainClass);
    EXPECT_EQ(FindConverter(plainClass, surface, kPixelKindPlanar420).convert, nullptr);
    EXPECT_EQ(FindConverter(surface, kPixelKindPlanar420).convert, ConvertToYuy2Interpolated);
}

TEST_F(ConverterRegistryTest, OutputsWithoutConverterOnAnyClass) {
    for (int processorClass : {0, 12}) {
        EmptyConverterRegistry();
        RegisterOutputConverters(ProcessorSelection{processorClass, kz9test::MachineLevel()});
        struct Pair {
            int32_t variant, kind;
        };
        // Variant 0 lacks kinds 0, 9, 14 and 16; variant 3 lacks 10, 11 and 15, which variant 0
        // does have; variants 1 and 5 have no entries.
        for (const Pair& p : {Pair{0, 0}, Pair{0, 9}, Pair{0, 14}, Pair{0, 16}, Pair{3, 10},
                              Pair{3, 11}, Pair{3, 15}, Pair{1, 12}, Pair{5, 2}}) {
            OutputSurface surface = SurfaceOf(p.kind, p.variant);
            EXPECT_FALSE(ChooseSurfaceConverter(surface, kPixelKindPlanar420))
                << "class " << processorClass << ": " << p.variant << ", " << p.kind;
        }
    }
}

// Through the decode call of the decoder layer: the surface's converter is chosen before the
// decoder runs, a surface without one is refused with -6 and nothing is decoded, and the mark
// is stamped after a conversion.
struct FakeDecoder {
    // Must stay the first member: the callbacks receive a DecoderObject pointer and cast it back
    // to FakeDecoder, which needs both to share one address.
    DecoderObject common;
    int decodes = 0;
    int32_t kind = kPixelKindPlanar420;
};

int32_t FakeDecode(DecoderObject* object, OutputSurface* surface) {
    auto* fake = reinterpret_cast<FakeDecoder*>(object);
    ++fake->decodes;
    if (surface != nullptr && surface->convert != nullptr) {
        std::array<uint8_t, 4> y{235, 235, 235, 235};
        std::array<uint8_t, 2> c{128, 128};
        ConverterPicture picture;
        picture.lumaWidth = 2;
        picture.lumaHeight = 2;
        picture.lumaStride = 2;
        picture.chromaWidth = 1;
        picture.chromaHeight = 1;
        // Points at the second of the two rows in the array; with a stride of 2 the other row lies
        // 2 bytes before it.
        picture.lumaPlane = y.data() + 2;
        picture.cbPlane = c.data();
        picture.crPlane = c.data() + 1;
        surface->convert(surface->address, surface->pitch, picture);
    }
    return 0;
}

// Supplies the source kind under which the surface's converter is looked up, here planar 4:2:0.
int32_t FakeNativeKind(DecoderObject* object, const OutputSurface*) {
    return reinterpret_cast<FakeDecoder*>(object)->kind;
}

TEST_F(ConverterRegistryTest, DecodeChoosesTheConverterFirst) {
    RegisterOutputConverters(ProcessorSelection{0, SimdLevel::kPlain});
    FakeDecoder fake;
    fake.common.flags = kDecoderObjectValid;
    fake.common.decode = FakeDecode;
    fake.common.nativeKind = FakeNativeKind;
    DecoderObject* object = &fake.common;

    // Three rows of 160 bytes with a filler value, so that offset 320 is the start of the third
    // row and a written byte stands out.
    std::vector<uint8_t> pixels(3 * 160, 0x11);
    OutputSurface surface;
    InitSurface(surface, pixels.data(), kPixelKind8Bit, 160, 3);
    EXPECT_EQ(DecodeWithObject(object, &surface), -6);
    EXPECT_EQ(fake.decodes, 0);

    surface.kind = kPixelKindRgb32;
    SetSurfaceMark(&surface, true);
    EXPECT_EQ(DecodeWithObject(object, &surface), 0);
    EXPECT_EQ(fake.decodes, 1);
    EXPECT_EQ(surface.convert, ConvertToRgb32);
    EXPECT_EQ(pixels[4], 254);     // second pixel of the converted white picture
    EXPECT_EQ(pixels[128], 0xFF);  // the mark at offset 128 of the top row
    EXPECT_EQ(pixels[320], 0xFF);  // and at offset 0 two rows further

    // I420 on a plain-class processor is served by the planar copy.
    surface.kind = kPixelKindI420;
    SetSurfaceMark(&surface, false);
    EXPECT_EQ(DecodeWithObject(object, &surface), 0);
    // Only the choice is checked here, not the pixels. The surface still held the RGB32 routine,
    // so it must have been replaced.
    EXPECT_EQ(surface.convert, ConvertToI420);
}

}  // namespace
}  // namespace kz9
