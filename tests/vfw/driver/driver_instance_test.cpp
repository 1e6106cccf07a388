// What open, close and the decoder-side operations do to the instance record itself.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver_instance.h"
#include "driver/driver_proc.h"
#include "driver/driver_test_support.h"
#include "platform/registry.h"
#include "settings/codec_settings.h"

namespace kz9 {
namespace {

// Opens DriverInstance records through OpenInstance and checks their fields after opening, after
// messages and after decoder calls. Most tests first plant values in the registry store, since
// opening is what reads them, and then look straight into the record. Messages go through
// DispatchDriverMessage with the record's own address as identifier. The last two tests need no
// instance: they attach a fake decoder object to a bare DecompressState and compare the options it
// receives, in order. InstancePtr hands each record to CloseInstance at the end of its scope,
// while the fixture's store still exists.
struct InstanceCloser {
    void operator()(DriverInstance* instance) const { CloseInstance(instance); }
};
using InstancePtr = std::unique_ptr<DriverInstance, InstanceCloser>;

// The array reference of length 5 admits only four characters plus the terminator. The ICOPEN
// lives just for the call, so nothing in the instance may depend on it afterwards. A failed open
// shows up as a null pointer.
InstancePtr OpenFor(const char (&fourCC)[5]) {
    ICOPEN open{};
    open.dwSize = sizeof(open);
    open.fccType = ICTYPE_VIDEO;
    open.fccHandler = MakeFourCC(fourCC);
    return InstancePtr(OpenInstance(&open));
}

// ASSERT_ macros return only from this helper, so after a failure the calling test still runs on,
// without the value it wanted.
void SetString(const char* key, const char* name, const char* text) {
    RegistryKey k = RegistryKey::Create(key);
    ASSERT_TRUE(k.IsOpen());
    ASSERT_EQ(k.SetString(name, text), RegistryStatus::kOk);
}

// Takes the short way past the exported entry point: the identifier is simply the instance pointer
// cast to an integer, and the driver handle is null.
LRESULT Send(DriverInstance* instance, UINT message, const void* p1, LPARAM p2) {
    return DispatchDriverMessage(reinterpret_cast<DWORD_PTR>(instance), nullptr, message,
                                 reinterpret_cast<LPARAM>(p1), p2);
}

class DriverInstanceTest : public ::testing::Test {
  protected:
    // Constructed before each test body and destroyed after it, so every test starts from an empty
    // store and nothing leaks into the next.
    test::ScopedRegistryStore registry_;
};

TEST_F(DriverInstanceTest, OpenValuesWithoutRegistry) {
    const InstancePtr instance = OpenFor("KZ90");
    ASSERT_NE(instance, nullptr);
    const DecompressState& d = instance->decompress;
    EXPECT_EQ(d.blackClamp, 0);
    EXPECT_EQ(d.whiteClamp, 0);
    EXPECT_EQ(d.whiteDots, 0);
    EXPECT_EQ(d.postProcessingLevel, 6);
    EXPECT_EQ(d.deinterlace, 0);
    EXPECT_EQ(d.cpuFree, 70);
    EXPECT_EQ(d.surface, nullptr);
    EXPECT_EQ(d.decoderObject, nullptr);
    // -1 stands for "nothing pending". Zero could not, because 0 is itself an option code, the one
    // that carries the post-processing level.
    EXPECT_EQ(d.pendingCode, -1);
    EXPECT_EQ(d.pendingValue, 0);
    EXPECT_EQ(instance->simulatedLossPercent, 0);
    EXPECT_EQ(instance->encoder, nullptr);
    EXPECT_TRUE(instance->inputPicture.planes.empty());
    EXPECT_EQ(std::string(instance->registryKey.data()),
              "SOFTWARE\\Tessaly Technologies\\VFW Encoder/Decoder Settings\\KZ90");
    // Comparing the serialized bytes covers the whole stored record at once, so a changed default
    // need not be listed here field by field.
    EXPECT_EQ(SerializeSettings(instance->settings), SerializeSettings(CodecSettings{}));
    EXPECT_EQ(SettingsStringView(instance->settings.firstPassFile), "firstpass.fpf");
}

// Each decimal value lands in its own field; a text that is not a number keeps the default.
TEST_F(DriverInstanceTest, DecimalRegistryValues) {
    using Field = std::int32_t (*)(const DriverInstance&);
    struct Case {
        const char* value;
        const char* text;  // null: absent
        Field field;
        std::int32_t expected;
    };
    // Lambdas without captures convert to the plain function pointer that Field is. These two are
    // named because several cases share them.
    const Field cpuFree = [](const DriverInstance& i) { return i.decompress.cpuFree; };
    const Field level = [](const DriverInstance& i) { return i.decompress.postProcessingLevel; };
    // Leading blanks and a sign are accepted and parsing stops at the first character that is not
    // a digit, so "  42 percent" gives 42. Without any digits the default stays, 70 for the CPU
    // value and 6 for the level. A number too large for 32 bits saturates at 2147483647. Nothing
    // clamps to a sensible range: -3 is kept.
    const Case cases[] = {
        {"strCPUFree", nullptr, cpuFree, 70},
        {"strCPUFree", "0", cpuFree, 0},
        {"strCPUFree", "55", cpuFree, 55},
        {"strCPUFree", "  42 percent", cpuFree, 42},
        {"strCPUFree", "-3", cpuFree, -3},
        {"strCPUFree", "+12", cpuFree, 12},
        {"strCPUFree", "", cpuFree, 70},
        {"strCPUFree", "abc", cpuFree, 70},
        {"strCPUFree", "99999999999999999999", cpuFree, 2147483647},
        {"strPostProcessingLevel", "3", level, 3},
        {"strPostProcessingLevel", "x", level, 6},
        {"strWhiteDots", "1", [](const DriverInstance& i) { return i.decompress.whiteDots; }, 1},
        {"strBlackClamp", "16", [](const DriverInstance& i) { return i.decompress.blackClamp; },
         16},
        {"strWhiteClamp", "235", [](const DriverInstance& i) { return i.decompress.whiteClamp; },
         235},
        {"strSimulatedLossPercentage", "25",
         [](const DriverInstance& i) { return i.simulatedLossPercent; }, 25},
        {"strDeinterlace", "2", [](const DriverInstance& i) { return i.decompress.deinterlace; },
         2},
    };
    // All cases share one store and only the value under test is deleted, so values from earlier
    // cases remain. That is harmless because each case reads just its own field.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " = " + (c.text != nullptr ? c.text : "(absent)"));
        {
            // The inner block ends the key object's life before the instance is opened. The delete
            // may find nothing, as in the first case, so its result is ignored.
            RegistryKey key = RegistryKey::Create(kRegistryKeyKZ91);
            ASSERT_TRUE(key.IsOpen());
            (void)key.DeleteValue(c.value);
            if (c.text != nullptr) {
                ASSERT_EQ(key.SetString(c.value, c.text), RegistryStatus::kOk);
            }
        }
        const InstancePtr instance = OpenFor("KZ91");
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(c.field(*instance), c.expected);
        EXPECT_EQ(instance->decompress.pendingCode, -1) << "settings are not pending options";
    }
}

TEST_F(DriverInstanceTest, RootDirectoryValueWinsOverSettingsCopy) {
    // The mode is stored beside the root directory as a witness: reading back 4 proves the
    // settings were loaded, so an empty root cannot be blamed on a record that was never read.
    CodecSettings stored;
    stored.mode = 4;
    SetSettingsString(stored.rootDirectory, "D:\\from-settings");
    ASSERT_EQ(WriteSettingsToRegistry(kRegistryKeyKZ90, stored), 0);

    // Without "strRootDirectory" the instance's copy is empty, and so becomes the settings'.
    {
        const InstancePtr instance = OpenFor("KZ90");
        EXPECT_EQ(instance->settings.mode, 4);
        EXPECT_EQ(SettingsStringView(instance->settings.rootDirectory), "");
    }
    // Now both sources exist and disagree. The separate string value must reach the instance's own
    // copy and replace "D:\from-settings" in the settings too.
    SetString(kRegistryKeyKZ90, kValueRootDirectory, "C:\\presets");
    {
        const InstancePtr instance = OpenFor("KZ90");
        EXPECT_EQ(std::string(instance->rootDirectory.data()), "C:\\presets");
        EXPECT_EQ(SettingsStringView(instance->settings.rootDirectory), "C:\\presets");
    }
    // A value longer than the destination gives its first 512 bytes, unterminated.
    const std::string longRoot(700, 'r');
    SetString(kRegistryKeyKZ90, kValueRootDirectory, longRoot.c_str());
    {
        const InstancePtr instance = OpenFor("KZ90");
        // The length is passed explicitly because the array holds 512 characters and no
        // terminator; building the string from the pointer alone would read past its end.
        EXPECT_EQ(std::string(instance->rootDirectory.data(), instance->rootDirectory.size()),
                  longRoot.substr(0, 512));
        EXPECT_EQ(std::string(instance->settings.rootDirectory.data(), 512),
                  longRoot.substr(0, 512));
        // The view has to stop at the end of the array when it finds no terminator, hence exactly
        // 512.
        EXPECT_EQ(SettingsStringView(instance->settings.rootDirectory).size(), 512u);
    }
}

// "bSettings" is copied over the record as stored: a short value replaces a prefix, a long one
// gives its first 1712 bytes.
TEST_F(DriverInstanceTest, SettingsValueOfAnyLength) {
    // The values differ from the defaults on purpose: 999 against 300, 40 against 56, 1 against 0.
    // Each expectation therefore tells whether the copied prefix reached that field.
    CodecSettings stored;
    stored.frameSize = 0x12345678;
    stored.dataRate = 999;
    stored.maxQuantizer = 40;
    stored.endUsage = 1;
    SetSettingsString(stored.firstPassFile, "stats.fpf");
    const SettingsRecordBytes bytes = SerializeSettings(stored);
    struct Case {
        std::size_t length;
        std::int32_t dataRate;
        std::int32_t maxQuantizer;
        std::int32_t endUsage;
    };
    // With 0 or 3 bytes all three checked fields keep their defaults. 8 bytes bring in dataRate,
    // 21 also maxQuantizer, and of these lengths only the full 1712 reaches endUsage. A short
    // value is thus neither rejected nor padded with zeros.
    for (const Case& c : {Case{0, 300, 56, 0}, Case{3, 300, 56, 0}, Case{8, 999, 56, 0},
                          Case{21, 999, 40, 0}, Case{24, 999, 40, 0}, Case{1712, 999, 40, 1}}) {
        SCOPED_TRACE(c.length);
        {
            RegistryKey key = RegistryKey::Create(kRegistryKeyKZ91);
            ASSERT_EQ(key.SetBinary(kValueSettings, std::span(bytes.data(), c.length)),
                      RegistryStatus::kOk);
        }
        const InstancePtr instance = OpenFor("KZ91");
        EXPECT_EQ(instance->settings.dataRate, c.dataRate);
        EXPECT_EQ(instance->settings.maxQuantizer, c.maxQuantizer);
        EXPECT_EQ(instance->settings.endUsage, c.endUsage);
    }
    // The valid record is followed by 0xEE filler up to 5000 bytes. The comparison below fails if
    // the extra length makes the open reject the value or if filler ends up in the record.
    std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
    longer.resize(5000, 0xEE);
    {
        RegistryKey key = RegistryKey::Create(kRegistryKeyKZ91);
        ASSERT_EQ(key.SetBinary(kValueSettings, longer), RegistryStatus::kOk);
    }
    const InstancePtr instance = OpenFor("KZ91");
    CodecSettings expected = stored;
    SetSettingsString(expected.rootDirectory, "");  // "strRootDirectory" absent
    EXPECT_EQ(SerializeSettings(instance->settings), SerializeSettings(expected));
}

// There is one slot, not a queue: option 7 with 1234 overwrites option 1 with 40, which is lost.
TEST_F(DriverInstanceTest, PendingOptionKeepsOnlyTheLast) {
    const InstancePtr instance = OpenFor("KZ91");
    SendDecoderOption(instance->decompress, 1, 40);
    SendDecoderOption(instance->decompress, 7, 1234);
    EXPECT_EQ(instance->decompress.pendingCode, 7);
    EXPECT_EQ(instance->decompress.pendingValue, 1234);
    // Without a decoder object the direct setters only record.
    SetPostProcessingLevel(instance->decompress, 2);
    // The setters write their own fields and leave the pending slot alone, so code 7 is still
    // there at the end.
    SetDeinterlace(instance->decompress, 1);
    EXPECT_EQ(instance->decompress.postProcessingLevel, 2);
    EXPECT_EQ(instance->decompress.deinterlace, 1);
    EXPECT_EQ(instance->decompress.pendingCode, 7);
}

// A kind-0 state blob on an instance without an encoder becomes the pending decoder option.
TEST_F(DriverInstanceTest, OptionBlobBecomesPendingOption) {
    // The blob is four 32-bit values: FourCC at offset 0, kind at 4, code at 8 and value at 12, 16
    // bytes in all. Copying with memcpy keeps the byte buffer free of alignment concerns.
    const InstancePtr instance = OpenFor("KZ91");
    std::uint8_t blob[16] = {};
    const DWORD fourCC = kFourCCKZ91;
    const std::int32_t kind = 0, code = 1, value = 40;
    std::memcpy(blob, &fourCC, 4);
    std::memcpy(blob + 4, &kind, 4);
    std::memcpy(blob + 8, &code, 4);
    std::memcpy(blob + 12, &value, 4);
    // One byte short is refused with 0 and leaves the slot at -1. The complete blob answers with
    // the 16 bytes it used.
    EXPECT_EQ(Send(instance.get(), ICM_SETSTATE, blob, 15), 0);
    EXPECT_EQ(instance->decompress.pendingCode, -1);
    EXPECT_EQ(Send(instance.get(), ICM_SETSTATE, blob, 16), 16);
    EXPECT_EQ(instance->decompress.pendingCode, 1);
    EXPECT_EQ(instance->decompress.pendingValue, 40);
    // A blob of the other FourCC changes nothing.
    const DWORD other = kFourCCKZ90;
    std::memcpy(blob, &other, 4);
    // A new code, 5, makes the check meaningful: had the blob been accepted, the pending code
    // would no longer be 1.
    const std::int32_t otherCode = 5;
    std::memcpy(blob + 8, &otherCode, 4);
    EXPECT_EQ(Send(instance.get(), ICM_SETSTATE, blob, 16), 0);
    EXPECT_EQ(instance->decompress.pendingCode, 1);
}

// Options whose values are addresses inside the process are never taken from a blob: a host's
// project file must not choose what the decoder dereferences.
TEST_F(DriverInstanceTest, OptionBlobCarryingAnAddressIsNotUsed) {
    const InstancePtr instance = OpenFor("KZ90");
    // Bytes 4 to 7 are left zero, which makes this a kind-0 blob, the same form the previous test
    // shows being accepted.
    const auto blobFor = [](std::int32_t code) {
        std::array<std::uint8_t, 16> blob{};
        const DWORD fourCC = kFourCCKZ90;
        const std::int32_t value = 0x41414140;
        std::memcpy(blob.data(), &fourCC, 4);
        std::memcpy(blob.data() + 8, &code, 4);
        std::memcpy(blob.data() + 12, &value, 4);
        return blob;
    };
    for (const std::int32_t code : {kDecoderOptionEncoderState, kDecoderOptionReferencePicture}) {
        auto blob = blobFor(code);
        EXPECT_EQ(Send(instance.get(), ICM_SETSTATE, blob.data(), 16), 0) << code;
        EXPECT_EQ(instance->decompress.pendingCode, -1) << code;
    }
    // The counterpart: the same FourCC, kind and value with a black clamp code is accepted, so the
    // refusals above depend on the code alone.
    auto clamp = blobFor(kDecoderOptionBlackClamp);
    EXPECT_EQ(Send(instance.get(), ICM_SETSTATE, clamp.data(), 16), 16);
    EXPECT_EQ(instance->decompress.pendingCode, kDecoderOptionBlackClamp);
}

// The pending value is an address belonging to the encoder's state, so it must not wait for a
// later decoder once compression has ended. No compression was begun here; the end message still
// answers ICERR_OK and empties the slot.
TEST_F(DriverInstanceTest, CompressEndClearsPendingEncoderState) {
    const InstancePtr instance = OpenFor("KZ90");
    SendDecoderOption(instance->decompress, kDecoderOptionEncoderState, 0x1000);
    EXPECT_EQ(Send(instance.get(), ICM_COMPRESS_END, nullptr, 0), ICERR_OK);
    EXPECT_EQ(instance->decompress.pendingCode, -1);
    // Other pending options survive the end of a compression.
    SendDecoderOption(instance->decompress, kDecoderOptionBlackClamp, 3);
    EXPECT_EQ(Send(instance.get(), ICM_COMPRESS_END, nullptr, 0), ICERR_OK);
    EXPECT_EQ(instance->decompress.pendingCode, kDecoderOptionBlackClamp);
}

// A decoder object that records the options it receives.
struct RecordingDecoder {
    DecoderObject common;  // first: the driver sees a DecoderObject*
    // Code and value pairs in order of arrival, so a comparison checks order and repetition as
    // well as content.
    std::vector<std::pair<std::int32_t, std::intptr_t>> options;
    // A counter rather than a flag, so that a second destruction would be noticed.
    int destroyed = 0;
};

// Works only for a DecoderObject that is the first member of a RecordingDecoder, because then both
// share one address.
RecordingDecoder& Recording(DecoderObject* object) {
    return *reinterpret_cast<RecordingDecoder*>(object);
}

// The callbacks are plain function pointers and cannot capture, so they find their record through
// the object argument. Destroying only counts: the decoder is a local of the test, which reads it
// afterwards.
void MakeRecording(RecordingDecoder& decoder) {
    decoder.common.flags = kDecoderObjectValid;
    decoder.common.setOption = [](DecoderObject* object, std::int32_t code, std::intptr_t value) {
        Recording(object).options.emplace_back(code, value);
    };
    decoder.common.destroy = [](DecoderObject* object) {
        ++Recording(object).destroyed;
        return 0;
    };
}

using Options = std::vector<std::pair<std::int32_t, std::intptr_t>>;

TEST_F(DriverInstanceTest, LiveDecoderReceivesOptionsAtOnce) {
    RecordingDecoder decoder;
    MakeRecording(decoder);
    DecompressState state;
    state.decoderObject = &decoder.common;
    SetPostProcessingLevel(state, 3);
    SetDeinterlace(state, 1);
    SendDecoderOption(state, kDecoderOptionBlackClamp, 9);
    // Level travels as code 0, deinterlace as 8 and black clamp as 5, in the order of the calls
    // above.
    EXPECT_EQ(decoder.options, (Options{{0, 3}, {8, 1}, {5, 9}}));
    EXPECT_EQ(state.pendingCode, kDecoderOptionBlackClamp)
        << "a forwarded option is still replayed later";

    // Ending destroys the object and clears the pointer. The cleared pointer is what makes the
    // second call leave the count at 1.
    EndDecompression(state);
    EXPECT_EQ(decoder.destroyed, 1);
    EXPECT_EQ(state.decoderObject, nullptr);
    EndDecompression(state);
    EXPECT_EQ(decoder.destroyed, 1);
}

// A new decoder object gets the registry's decoder settings, then the one pending option (the
// encoder's state before them).
TEST_F(DriverInstanceTest, ReplayOrder) {
    struct Case {
        const char* what;
        std::int32_t cpuFree, level, deinterlace, black, white, pendingCode;
        Options expected;
    };
    // A nonzero cpuFree is sent as code 1 and the level is left out; with 0 the level goes out as
    // code 0 instead. Deinterlace follows as code 8. The clamps, codes 5 and 6, are sent as a pair
    // if either is nonzero, so black 0 with white 235 gives {5, 0}, {6, 235}, and are both skipped
    // when zero.
    const Case cases[] = {
        {"defaults", 70, 6, 0, 0, 0, -1, {{1, 70}, {8, 0}}},
        {"cpu free 0 sends the level", 0, 4, 2, 0, 0, -1, {{0, 4}, {8, 2}}},
        {"clamps go together", 70, 6, 0, 0, 235, -1, {{1, 70}, {8, 0}, {5, 0}, {6, 235}}},
        {"pending option last", 0, 6, 0, 16, 0, 7, {{0, 6}, {8, 0}, {5, 16}, {6, 0}, {7, 1234}}},
        {"the encoder's state first, so the settings reach it",
         70,
         6,
         0,
         0,
         0,
         4,
         {{4, 1234}, {1, 70}, {8, 0}}},
    };
    for (const Case& c : cases) {
        RecordingDecoder decoder;
        MakeRecording(decoder);
        DecompressState state;
        state.cpuFree = c.cpuFree;
        state.postProcessingLevel = c.level;
        state.deinterlace = c.deinterlace;
        state.blackClamp = c.black;
        state.whiteClamp = c.white;
        // This must come before the decoder is attached. With a live decoder the option would be
        // forwarded at once and recorded an extra time ahead of the replay.
        if (c.pendingCode != -1) SendDecoderOption(state, c.pendingCode, 1234);
        state.decoderObject = &decoder.common;
        ReplayDecoderOptions(state);
        EXPECT_EQ(decoder.options, c.expected) << c.what;
    }
}

}  // namespace
}  // namespace kz9
