// The stand-ins for the system services where there is no Windows.
#include <gtest/gtest.h>

#include <string>

#include "platform/default_driver_proc.h"
#include "platform/message_box.h"
#include "platform/module.h"

namespace kz9 {
namespace {

// Each row pairs a driver message with its fixed answer; 0 and 0x3FFF, given without DRV_ names,
// must be answered with 0.
TEST(DefaultDriverProc, StandardAnswers) {
    struct Case {
        UINT message;
        LRESULT expected;
    };
    for (const Case& c :
         {Case{DRV_LOAD, 1}, Case{DRV_FREE, 1}, Case{DRV_ENABLE, 1}, Case{DRV_DISABLE, 1},
          Case{DRV_QUERYCONFIGURE, 0}, Case{DRV_CONFIGURE, 0}, Case{DRV_INSTALL, DRVCNF_OK},
          Case{DRV_REMOVE, DRVCNF_OK}, Case{DRV_EXITSESSION, 0}, Case{DRV_POWER, 0}, Case{0, 0},
          Case{0x3FFF, 0}}) {
        EXPECT_EQ(platform::CallDefaultDriverProc(0, nullptr, c.message, 0, 0), c.expected)
            << c.message;
    }
}

TEST(MessageBox, WritesTitleAndTextToStderr) {
    ::testing::internal::CaptureStderr();
    // The flags leave no trace in the output: it is title, colon, space, text and a newline, and
    // the line break inside the text passes through unchanged.
    const int answer = platform::ShowMessageBox(nullptr, "line one\nline two", "Warning",
                                                MB_OK | MB_ICONEXCLAMATION);
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, IDOK);
    EXPECT_EQ(written, "Warning: line one\nline two\n");
    ::testing::internal::CaptureStderr();
    (void)platform::ShowMessageBox(nullptr, nullptr, nullptr, MB_OK);
    // A null title and a null text each count as empty, so just the separator and the newline
    // remain.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), ": \n");
}

TEST(LibraryModule, RecordsTheHandle) {
    // The recorded handle outlives this test, so the old one is kept and put back at the end.
    const HMODULE before = platform::LibraryModule();
    const auto fake = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x10000));
    platform::RecordLibraryModule(fake);
    EXPECT_EQ(platform::LibraryModule(), fake);
    platform::RecordLibraryModule(before);
}

}  // namespace
}  // namespace kz9
