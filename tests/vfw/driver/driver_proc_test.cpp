// The message table as a host sees it, through the exported DriverProc of the built library.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver_test_support.h"
#include "platform/registry.h"
#include "settings/codec_settings.h"

namespace kz9 {
namespace {

using test::DriverProcFn;

// Drives the library through its exported DriverProc, checking what each message returns and what
// it writes into the caller's buffers. The fixture loads the entry point, opens instances through
// DRV_OPEN, remembers their identifiers and closes them after the test. Registry settings reach
// the library through a store file named in the environment, which it shares with the test because
// both run in one process; they must be written before the open that should see them. Identifier 0
// means no instance, and one test sends the table that way on purpose.
constexpr LPARAM kFakeWindow = 0x1234;

class DriverProcTest : public ::testing::Test {
  protected:
    // The library is loaded once per program, so later tests get the same pointer. A fatal failure
    // here skips the test body but still runs TearDown, which then finds no identifiers and never
    // calls the null pointer.
    void SetUp() override {
        proc_ = test::LoadDriverProc();
        ASSERT_NE(proc_, nullptr) << "cannot load DriverProc from " << KZ9_DRIVER_LIBRARY;
    }
    // Closes whatever the test opened and expects 1 each time. A test must not close a listed
    // instance itself, or it would be closed twice.
    void TearDown() override {
        for (DWORD_PTR id : open_) EXPECT_EQ(Send(id, DRV_CLOSE), 1);
    }

    // Both parameters go out as plain integers, as in the host's call; tests that need an exact
    // bit pattern, such as -1, use this form directly.
    LRESULT Send(DWORD_PTR id, UINT message, LPARAM p1 = 0, LPARAM p2 = 0) {
        return proc_(id, nullptr, message, p1, p2);
    }
    template <typename T>
    LRESULT Send(DWORD_PTR id, UINT message, T* p1, LPARAM p2 = 0) {
        // Chosen for pointer arguments only. A literal 0 cannot deduce T, so it takes the integer
        // overload and arrives as a null parameter.
        return Send(id, message, reinterpret_cast<LPARAM>(p1), p2);
    }

    // Passing a record lets the caller prepare its other fields and inspect them afterwards; only
    // size, type and handler are overwritten here. The record travels in the second message
    // parameter.
    DWORD_PTR Open(DWORD fccHandler, ICOPEN* record = nullptr) {
        ICOPEN local{};
        ICOPEN* open = record != nullptr ? record : &local;
        open->dwSize = sizeof(ICOPEN);
        open->fccType = ICTYPE_VIDEO;
        open->fccHandler = fccHandler;
        const auto id =
            static_cast<DWORD_PTR>(Send(0, DRV_OPEN, 0, reinterpret_cast<LPARAM>(open)));
        // Zero is a failed open. It is returned for the test to assert on but not listed, so
        // TearDown closes only real instances.
        if (id != 0) open_.push_back(id);
        return id;
    }

    ICINFO Info(DWORD_PTR id) {
        ICINFO info{};
        // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
        // value. After a failure the caller gets whatever is in the record, which started as
        // zeros.
        EXPECT_EQ(Send(id, ICM_GETINFO, &info, sizeof(info)), static_cast<LRESULT>(sizeof(ICINFO)));
        return info;
    }

    // Being a member, it is set up before SetUp and removed after TearDown, so the store is there
    // for each open and close.
    test::ScopedRegistryStore registry_;
    DriverProcFn proc_ = nullptr;
    // Identifiers still to be closed. Code that opens without the Open helper has to add its own.
    std::vector<DWORD_PTR> open_;
};

// Stops at the terminator or at the field's capacity, whichever comes first, so an unterminated
// field is not overrun. Converting each character gives a string that compares with u"" literals
// whatever type WCHAR is.
std::u16string InfoText(const WCHAR* text, std::size_t capacity) {
    std::u16string s;
    for (std::size_t i = 0; i < capacity && text[i] != 0; ++i)
        s.push_back(static_cast<char16_t>(text[i]));
    return s;
}

TEST_F(DriverProcTest, OpenChoosesIdentityFromHandler) {
    struct Case {
        DWORD handler;
        DWORD fourCC;
        std::u16string description;
    };
    // The trailing blank is part of the expected text and must not be trimmed.
    const std::u16string kz90 = u"KZ90\u00AE Simple Profile ";
    const std::u16string kz91 = u"KZ91\u00AE Advanced Profile";
    // The match is not case-insensitive: only all capitals or all small letters select KZ90.
    // "Kz90", an unrelated code and 0 all fall through to KZ91, so an unknown handler is never a
    // reason to refuse the open.
    const Case cases[] = {
        {MakeFourCC("KZ90"), kFourCCKZ90, kz90},
        {MakeFourCC("kz90"), kFourCCKZ90, kz90},
        {MakeFourCC("KZ91"), kFourCCKZ91, kz91},
        {MakeFourCC("kz91"), kFourCCKZ91, kz91},
        {MakeFourCC("Kz90"), kFourCCKZ91, kz91},
        {MakeFourCC("XVID"), kFourCCKZ91, kz91},
        {0, kFourCCKZ91, kz91},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handler);
        ICOPEN record{};
        // An arbitrary nonzero marker. With 0 here, a driver that cleared the field would go
        // unnoticed.
        record.dwError = 12345;
        const DWORD_PTR id = Open(c.handler, &record);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(record.dwError, 12345) << "dwError is left as the caller set it";
        const ICINFO info = Info(id);
        EXPECT_EQ(info.fccHandler, c.fourCC);
        EXPECT_EQ(InfoText(info.szDescription, 128), c.description);
        EXPECT_EQ(InfoText(info.szName, 16), c.fourCC == kFourCCKZ90 ? u"KZ90" : u"KZ91");
    }
}

TEST_F(DriverProcTest, OpenWithoutRecordGivesAWorkingInstance) {
    // Sent directly because the Open helper supplies a record in every case. With none, the
    // identity is the fallback, KZ91, and the identifier must be listed by hand for closing.
    const auto id = static_cast<DWORD_PTR>(Send(0, DRV_OPEN, 0, 0));
    ASSERT_NE(id, 0u);
    open_.push_back(id);
    EXPECT_EQ(Info(id).fccHandler, kFourCCKZ91);
    EXPECT_EQ(Send(id, DRV_QUERYCONFIGURE), 0);
}

TEST_F(DriverProcTest, GetInfoSizes) {
    const DWORD_PTR id = Open(MakeFourCC("KZ90"));
    ASSERT_NE(id, 0u);
    // A null buffer asks for the required size, and the answer is 568 whether the length given is
    // 0 or 568.
    EXPECT_EQ(Send(id, ICM_GETINFO, 0, 0), 568);
    EXPECT_EQ(Send(id, ICM_GETINFO, 0, 568), 568);

    ICINFO untouched;
    // Filling with 0xA5 makes any write visible, since zeros could be mistaken for fields the
    // driver had cleared.
    std::memset(&untouched, 0xA5, sizeof(untouched));
    ICINFO info = untouched;
    EXPECT_EQ(Send(id, ICM_GETINFO, &info, 567), 0);
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof(info)), 0) << "a short buffer is not written";
    // A negative length has to count as too short. Treated as unsigned it would look huge and the
    // record would be written.
    EXPECT_EQ(Send(id, ICM_GETINFO, &info, -1), 0);

    EXPECT_EQ(Send(id, ICM_GETINFO, &info, 568), 568);
    EXPECT_EQ(info.dwSize, 568u);
    EXPECT_EQ(info.fccType, MakeFourCC("vidc"));
    EXPECT_EQ(info.fccHandler, kFourCCKZ90);
    EXPECT_EQ(info.dwFlags, 0x2Eu);
    EXPECT_EQ(info.dwVersion, 0x10000u);
    EXPECT_EQ(info.dwVersionICM, 0x0104u);
    EXPECT_EQ(std::memcmp(info.szDriver, untouched.szDriver, sizeof(info.szDriver)), 0)
        << "szDriver stays as the caller supplied it";
    // The fixed fields are terminated inside their size.
    EXPECT_EQ(info.szName[4], 0);
    // The last element held filler before the call, so a zero here shows that the driver wrote the
    // field to its end and not just up to the text's own terminator.
    EXPECT_EQ(info.szName[15], 0);
    EXPECT_EQ(info.szDescription[127], 0);
}

// Messages an open instance answers the same way for either FourCC.
TEST_F(DriverProcTest, MessageTableOnOpenInstance) {
    // Only the dimensions enter the expected size: 2 * 320 * 240 + 4096 = 157696. The depth of 24
    // bits does not change the factor 2.
    BITMAPINFOHEADER input{};
    input.biSize = sizeof(input);
    input.biWidth = 320;
    input.biHeight = 240;
    input.biBitCount = 24;
    // The negative height is used as it stands, giving -153600 + 4096 = -149504. A change that
    // takes the absolute value would alter the answer.
    BITMAPINFOHEADER topDown = input;
    topDown.biHeight = -240;
    struct Case {
        const char* what;
        UINT message;
        LPARAM p1;
        LPARAM p2;
        LRESULT expected;
    };
    // A first parameter of -1 asks whether a dialog exists and needs no window. kFakeWindow is no
    // real window, so these answers must come without using it. ICM_USER + 0x80 and + 0x85 pin
    // down both edges of the private range. Unknown messages divide in two: driver messages such
    // as 0x3FFF answer 0, codec messages ICERR_UNSUPPORTED.
    const Case cases[] = {
        {"compress size", ICM_COMPRESS_GET_SIZE, reinterpret_cast<LPARAM>(&input), 0, 157696},
        {"compress size, top-down keeps its sign", ICM_COMPRESS_GET_SIZE,
         reinterpret_cast<LPARAM>(&topDown), 0, -2 * 320 * 240 + 4096},
        {"compress size without header", ICM_COMPRESS_GET_SIZE, 0, 0, ICERR_BADPARAM},
        {"configure query", ICM_CONFIGURE, -1, 0, ICERR_OK},
        {"configure with window", ICM_CONFIGURE, kFakeWindow, 0, ICERR_OK},
        {"about query", ICM_ABOUT, -1, 0, ICERR_OK},
        {"about with window", ICM_ABOUT, kFakeWindow, 0, ICERR_UNSUPPORTED},
        {"about with null window", ICM_ABOUT, 0, 0, ICERR_UNSUPPORTED},
        {"default quality", ICM_GETDEFAULTQUALITY, 0, 0, ICERR_UNSUPPORTED},
        {"get quality", ICM_GETQUALITY, 0, 0, ICERR_UNSUPPORTED},
        {"set quality", ICM_SETQUALITY, 0, 0, ICERR_UNSUPPORTED},
        {"buffers wanted", ICM_GETBUFFERSWANTED, 0, 0, ICERR_UNSUPPORTED},
        {"default key rate", ICM_GETDEFAULTKEYFRAMERATE, 0, 0, ICERR_UNSUPPORTED},
        {"draw begin", ICM_DRAW_BEGIN, 0, 0, ICERR_UNSUPPORTED},
        {"draw", ICM_DRAW, 0, 0, ICERR_UNSUPPORTED},
        {"draw query", ICM_DRAW_QUERY, 0, 0, ICERR_UNSUPPORTED},
        {"compress frames", ICM_COMPRESS_FRAMES, 0, 0, ICERR_UNSUPPORTED},
        {"set status proc", ICM_SET_STATUS_PROC, 0, 0, ICERR_UNSUPPORTED},
        {"palette", ICM_DECOMPRESS_SET_PALETTE, 0, 0, ICERR_UNSUPPORTED},
        {"ICM_USER itself", ICM_USER, 0, 0, ICERR_UNSUPPORTED},
        {"below the private messages", ICM_USER + 0x80, 0, 0, ICERR_UNSUPPORTED},
        {"above the private messages", ICM_USER + 0x85, 0, 0, ICERR_UNSUPPORTED},
        {"top of the message range", 0xFFFFFFFFu, 0, 0, ICERR_UNSUPPORTED},
        {"load", DRV_LOAD, 0, 0, 1},
        {"free", DRV_FREE, 0, 0, 1},
        {"enable", DRV_ENABLE, 0, 0, 1},
        {"disable", DRV_DISABLE, 0, 0, 1},
        {"query configure", DRV_QUERYCONFIGURE, 0, 0, 0},
        {"configure", DRV_CONFIGURE, 0, 0, 0},
        {"install", DRV_INSTALL, 0, 0, DRVCNF_OK},
        {"remove", DRV_REMOVE, 0, 0, DRVCNF_OK},
        {"power", DRV_POWER, 0, 0, 0},
        {"unknown standard message", 0x3FFF, 0, 0, 0},
        {"decompress end", ICM_DECOMPRESS_END, 0, 0, ICERR_OK},
        {"decompress EX end", ICM_DECOMPRESSEX_END, 0, 0, ICERR_OK},
        {"compress end without begin", ICM_COMPRESS_END, 0, 0, ICERR_OK},
        {"state size", ICM_GETSTATE, 0, 0, 2160},
    };
    for (const char* fourCC : {"KZ90", "KZ91"}) {
        const DWORD_PTR id = Open(MakeFourCC(fourCC[0], fourCC[1], fourCC[2], fourCC[3]));
        ASSERT_NE(id, 0u);
        // The whole table runs on one instance, so no message may leave it in a state that changes
        // a later answer.
        for (const Case& c : cases) {
            EXPECT_EQ(Send(id, c.message, c.p1, c.p2), c.expected) << fourCC << ": " << c.what;
        }
    }
}

// Hosts probe codecs with messages before DRV_OPEN: nothing may crash, and what needs an
// instance answers ICERR_BADHANDLE.
TEST_F(DriverProcTest, NullIdentifierProbes) {
    BITMAPINFOHEADER input{};
    input.biSize = sizeof(input);
    input.biWidth = 320;
    input.biHeight = 240;
    input.biBitCount = 24;
    ICINFO info{};
    // Large enough for the full state, so that in the "state" case the missing instance is the
    // only thing left to object to.
    std::vector<std::uint8_t> blob(kFullStateBlobSize);
    ICDECOMPRESS decompress{};
    ICDECOMPRESSEX decompressEx{};
    ICCOMPRESS compress{};
    ICCOMPRESSFRAMES frames{};
    // The table stores integers, so the overload of Send that takes pointers cannot help here.
    const auto p = [](auto* pointer) { return reinterpret_cast<LPARAM>(pointer); };
    struct Case {
        const char* what;
        UINT message;
        LPARAM p1;
        LPARAM p2;
        LRESULT expected;
    };
    // The order of checks shows in the results. A state buffer of 100 bytes gives ICERR_BADSIZE
    // although the instance is missing as well, so size is tested first. Size queries and the -1
    // probes are answered without an instance, while unsupported messages stay ICERR_UNSUPPORTED
    // instead of becoming ICERR_BADHANDLE.
    const Case cases[] = {
        {"close", DRV_CLOSE, 0, 0, 1},
        {"load", DRV_LOAD, 0, 0, 1},
        {"query configure", DRV_QUERYCONFIGURE, 0, 0, 0},
        {"compress size", ICM_COMPRESS_GET_SIZE, p(&input), 0, 157696},
        {"info size", ICM_GETINFO, 0, 0, 568},
        {"info", ICM_GETINFO, p(&info), sizeof(info), ICERR_BADHANDLE},
        {"configure query", ICM_CONFIGURE, -1, 0, ICERR_OK},
        {"configure", ICM_CONFIGURE, kFakeWindow, 0, ICERR_BADHANDLE},
        {"about query", ICM_ABOUT, -1, 0, ICERR_OK},
        {"about", ICM_ABOUT, kFakeWindow, 0, ICERR_UNSUPPORTED},
        {"state size", ICM_GETSTATE, 0, 0, 2160},
        {"state, short", ICM_GETSTATE, p(blob.data()), 100, ICERR_BADSIZE},
        {"state", ICM_GETSTATE, p(blob.data()), static_cast<LPARAM>(blob.size()), ICERR_BADHANDLE},
        {"set state", ICM_SETSTATE, p(blob.data()), static_cast<LPARAM>(blob.size()),
         ICERR_BADHANDLE},
        {"compress begin", ICM_COMPRESS_BEGIN, p(&input), 0, ICERR_BADHANDLE},
        {"compress", ICM_COMPRESS, p(&compress), sizeof(compress), ICERR_BADHANDLE},
        {"compress end", ICM_COMPRESS_END, 0, 0, ICERR_BADHANDLE},
        {"frames info", ICM_COMPRESS_FRAMES_INFO, p(&frames), sizeof(frames), ICERR_BADHANDLE},
        {"decompress begin", ICM_DECOMPRESS_BEGIN, p(&input), p(&input), ICERR_BADHANDLE},
        {"decompress", ICM_DECOMPRESS, p(&decompress), sizeof(decompress), ICERR_BADHANDLE},
        {"decompress end", ICM_DECOMPRESS_END, 0, 0, ICERR_BADHANDLE},
        {"decompress EX begin", ICM_DECOMPRESSEX_BEGIN, p(&decompressEx), sizeof(decompressEx),
         ICERR_BADHANDLE},
        {"decompress EX", ICM_DECOMPRESSEX, p(&decompressEx), sizeof(decompressEx),
         ICERR_BADHANDLE},
        {"decompress EX end", ICM_DECOMPRESSEX_END, 0, 0, ICERR_BADHANDLE},
        {"reference picture", ICM_USER_SET_REFERENCE_PICTURE, p(&input), 0, ICERR_BADHANDLE},
        {"scaling", ICM_USER_SET_SCALING, 0, 0, ICERR_BADHANDLE},
        {"encoder flag", ICM_USER_SET_ENCODER_FLAG, 0, 0, ICERR_BADHANDLE},
        {"get picture", ICM_USER_GET_PICTURE, p(&input), 0, ICERR_BADHANDLE},
        {"default quality", ICM_GETDEFAULTQUALITY, 0, 0, ICERR_UNSUPPORTED},
        {"draw begin", ICM_DRAW_BEGIN, 0, 0, ICERR_UNSUPPORTED},
    };
    for (const Case& c : cases) EXPECT_EQ(Send(0, c.message, c.p1, c.p2), c.expected) << c.what;
    // The query and get-format messages take no instance either; whatever they answer, they must
    // not fault on one that is missing.
    for (UINT message : {ICM_COMPRESS_QUERY, ICM_COMPRESS_GET_FORMAT, ICM_DECOMPRESS_GET_FORMAT,
                         ICM_DECOMPRESS_QUERY}) {
        (void)Send(0, message, 0, 0);
        (void)Send(0, message, p(&input), 0);
    }
    // The EX query's record is an ICDECOMPRESSEX, not a bitmap header.
    (void)Send(0, ICM_DECOMPRESSEX_QUERY, 0, 0);
    (void)Send(0, ICM_DECOMPRESSEX_QUERY, p(&decompressEx), sizeof(decompressEx));
}

// Null records on an open instance never fault.
TEST_F(DriverProcTest, NullRecordsOnOpenInstance) {
    const DWORD_PTR id = Open(MakeFourCC("KZ90"));
    ASSERT_NE(id, 0u);
    // Sweeps the whole range, handled or not, with both parameters zero. Answers are ignored;
    // reaching the end is the test, and TearDown then checks that the instance can still be
    // closed.
    for (UINT message = ICM_USER; message <= ICM_USER + 0x90; ++message)
        (void)Send(id, message, 0, 0);
    for (UINT message = ICM_RESERVED; message <= ICM_RESERVED + 0x40; ++message) {
        if (message == ICM_CONFIGURE) continue;  // param1 0 is a (null) parent window
        (void)Send(id, message, 0, 0);
    }
    // A null pointer with a plausible length: the length must not be taken as proof that there is
    // data to read.
    EXPECT_EQ(Send(id, ICM_SETSTATE, 0, 2056), 0);
}

TEST_F(DriverProcTest, InstancesAreIndependent) {
    const DWORD_PTR a = Open(MakeFourCC("KZ90"));
    const DWORD_PTR b = Open(MakeFourCC("KZ91"));
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    // Asked only after both are open, so an identity kept in shared state would show the second
    // FourCC here.
    EXPECT_EQ(Info(a).fccHandler, kFourCCKZ90);
    EXPECT_EQ(Info(b).fccHandler, kFourCCKZ91);
}

// The settings an instance opens with come from the registry key of its FourCC.
TEST_F(DriverProcTest, OpenReadsTheKeyOfItsFourCC) {
    // The rates 1234 and 777 differ from each other and from the default of 300, so neither a
    // default nor the wrong key can pass.
    CodecSettings kz90;
    kz90.dataRate = 1234;
    SetSettingsString(kz90.rootDirectory, "ignored: the string value wins");
    ASSERT_EQ(WriteSettingsToRegistry(kRegistryKeyKZ90, kz90), 0);
    CodecSettings kz91;
    kz91.dataRate = 777;
    ASSERT_EQ(WriteSettingsToRegistry(kRegistryKeyKZ91, kz91), 0);
    {
        RegistryKey key = RegistryKey::Create(kRegistryKeyKZ90);
        ASSERT_TRUE(key.IsOpen());
        ASSERT_EQ(key.SetString(kValueRootDirectory, "C:\\presets"), RegistryStatus::kOk);
    }

    struct Case {
        const char* fourCC;
        std::int32_t dataRate;
        std::string root;
    };
    // "kz90" reads the KZ90 key and "ABCD" the KZ91 key, following the identity chosen at open.
    // The KZ91 root is empty because no root string was stored under that key.
    for (const Case& c : {Case{"KZ90", 1234, "C:\\presets"}, Case{"kz90", 1234, "C:\\presets"},
                          Case{"KZ91", 777, ""}, Case{"ABCD", 777, ""}}) {
        SCOPED_TRACE(c.fourCC);
        const DWORD_PTR id = Open(MakeFourCC(c.fourCC[0], c.fourCC[1], c.fourCC[2], c.fourCC[3]));
        ASSERT_NE(id, 0u);
        std::vector<std::uint8_t> blob(kSettingsBlobSize);
        // With a buffer to fill, success is 0; the size comes back only when the buffer is null.
        ASSERT_EQ(Send(id, ICM_GETSTATE, blob.data(), static_cast<LPARAM>(blob.size())), 0);
        std::int32_t dataRate = 0;
        // In this blob the data rate sits at offset 20 and the root directory at 1216. Moving
        // either would break this check and the layout hosts receive.
        std::memcpy(&dataRate, blob.data() + 20, 4);
        EXPECT_EQ(dataRate, c.dataRate);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data() + 1216)), c.root);
    }
}

}  // namespace
}  // namespace kz9
