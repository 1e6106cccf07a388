// The settings record's stored forms: the 1712-byte record, settings files and the state blob.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver_test_support.h"
#include "settings/codec_settings.h"
#include "support/child_process.h"

namespace kz9 {
namespace {

// The copy through memcpy lets the offset fall on any byte without an alignment or aliasing
// problem. Nothing is checked: the four bytes from offset must lie inside the span.
std::int32_t WordAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::int32_t v = 0;
    std::memcpy(&v, bytes.data() + offset, 4);  // the test host is little-endian like the format
    return v;
}

// Counterpart of WordAt with the same unchecked bounds. The blob tests use it to plant values that
// WriteSettingsBlob would not have written itself.
void PutWord(std::span<std::uint8_t> bytes, std::size_t offset, std::int32_t v) {
    std::memcpy(bytes.data() + offset, &v, 4);
}

TEST(CodecSettingsRecord, DefaultsAtTheirOffsets) {
    const SettingsRecordBytes bytes = SerializeSettings(CodecSettings{});
    struct Case {
        std::size_t offset;
        std::int32_t value;
    };
    // The 43 words run without a gap from offset 0 to 168 and so fill the first 172 bytes, which
    // is where the first string begins.
    const Case cases[] = {
        {0, 0},     {4, 300},    {8, 0},    {12, 120},   {16, 0},   {20, 56},    {24, 0},
        {28, -999}, {32, 1},     {36, 90},  {40, 8},     {44, 120}, {48, 0},     {52, 0},
        {56, 1},    {60, 1},     {64, 1},   {68, 1},     {72, 0},   {76, 0},     {80, 0},
        {84, 4},    {88, 5},     {92, 20},  {96, 35},    {100, 45}, {104, 30},   {108, 4},
        {112, 0},   {116, 0},    {120, 0},  {124, -999}, {128, 4},  {132, 90},   {136, 100},
        {140, 6},   {144, -999}, {148, 70}, {152, 400},  {156, 40}, {160, -999}, {164, 1},
        {168, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WordAt(bytes, c.offset), c.value) << "offset " << c.offset;
    // Building the string from a bare pointer stops at the first zero byte, so this checks the
    // text and its terminator but nothing behind them.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 172)), "firstpass.fpf");
    // The name has 13 characters, so byte 185 is its terminator. From there to the end everything
    // must be zero: the rest of this string, the two strings at 684 and 1196 and the word at 1708.
    for (std::size_t i = 172 + 13; i < 1712; ++i) ASSERT_EQ(bytes[i], 0) << "offset " << i;

    CodecSettings changed;
    changed.dataRate = 1;
    changed.mode = 3;
    // Defaults has to bring back every field, not just the two changed here. Comparing the whole
    // record catches a field that was added to the struct but forgotten in the reset.
    Defaults(changed);
    EXPECT_EQ(SerializeSettings(changed), bytes);
}

// Every byte of the record survives storage and reading back, whatever it holds.
TEST(CodecSettingsRecord, EveryByteRoundTrips) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated. Random data
    // also puts bytes behind a zero inside the strings, so storage must copy all 512 characters
    // and not stop at the terminator.
    std::mt19937 random(1712);
    for (int round = 0; round < 20; ++round) {
        SettingsRecordBytes bytes;
        for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
        CodecSettings settings;
        DeserializeSettings(bytes, settings);
        ASSERT_EQ(SerializeSettings(settings), bytes);
    }
}

TEST(CodecSettingsRecord, FieldsSitAtTheirStorageOffsets) {
    CodecSettings s;
    // The value is 0x00B00090. Stored with the low byte first it becomes 90 00 B0 00, so byte 0
    // holds 144 and byte 2 holds 176.
    s.frameSize = (176 << 16) + 144;
    s.maxKeySpacing = 250;
    s.endUsage = 1;
    s.pageWindow = 0xCAFEBABE;
    SetSettingsString(s.settingsFile, "clip.kzs");
    SetSettingsString(s.rootDirectory, "C:\\presets");
    const SettingsRecordBytes bytes = SerializeSettings(s);
    EXPECT_EQ(bytes[0], 144);
    EXPECT_EQ(bytes[2], 176);
    EXPECT_EQ(WordAt(bytes, 44), 250);
    EXPECT_EQ(WordAt(bytes, 168), 1);
    // The strings take 512 bytes each: 172 + 512 = 684, then 1196, then 1708 for the last word,
    // which ends the record at 1712.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 684)), "clip.kzs");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 1196)), "C:\\presets");
    // WordAt returns a signed word and this value has its top bit set, so it is cast back to
    // unsigned before the comparison.
    EXPECT_EQ(static_cast<std::uint32_t>(WordAt(bytes, 1708)), 0xCAFEBABEu);
}

TEST(CodecSettingsRecord, ShortInputReplacesOnlyAPrefix) {
    CodecSettings source;
    source.dataRate = 5000;
    source.keySpacing = 33;
    const SettingsRecordBytes bytes = SerializeSettings(source);
    CodecSettings target;
    // The source holds 33 here, so a read that went past the ten given bytes would replace the 77.
    target.keySpacing = 77;
    target.mode = 2;
    DeserializeSettings(std::span(bytes.data(), 10), target);  // dataRate whole, frameRate half
    EXPECT_EQ(target.dataRate, 5000);
    EXPECT_EQ(target.keySpacing, 77);
    EXPECT_EQ(target.mode, 2);
    // An empty span is valid input and changes nothing, so the 5000 taken over by the call before
    // must still be there.
    DeserializeSettings({}, target);
    EXPECT_EQ(target.dataRate, 5000);
}

TEST(CodecSettingsRecord, StringsAreBounded) {
    SettingsString s;
    // No terminator is left anywhere in the array, so the view has to stop at the array's size
    // instead of searching on.
    s.fill('x');
    EXPECT_EQ(SettingsStringView(s).size(), 512u);
    // Setting keeps one place for the terminator: of 600 characters 511 are stored. A full 512 can
    // only get in by other ways, such as the fill above or a stored record.
    SetSettingsString(s, std::string(600, 'y'));
    EXPECT_EQ(SettingsStringView(s), std::string(511, 'y'));
    SetSettingsString(s, "short");
    EXPECT_EQ(SettingsStringView(s), "short");
    // Index 5 holds the terminator and index 6 held a 'y' until now. It must be cleared as well,
    // because the record stores every byte of the string and leftovers would end up in saved
    // files.
    EXPECT_EQ(s[6], 0);
    EXPECT_EQ(s[511], 0);
}

// Supplies paths in the tests' temporary directory. It has no clean-up of its own, so each test
// removes what it creates, and the tests use different names to stay out of each other's way.
class SettingsFileTest : public ::testing::Test {
  protected:
    std::string Path(const char* name) const { return test::TestTempDirectory() + "/" + name; }
};

TEST_F(SettingsFileTest, SaveWritesExactlyTheRecord) {
    CodecSettings s;
    s.mode = 4;
    s.variability = 55;
    SetSettingsString(s.firstPassFile, "pass.fpf");
    const std::string path = Path("exact.kzs");
    ASSERT_TRUE(SaveSettingsFile(path.c_str(), s));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The buffer is larger than a record on purpose: a file with extra bytes at its end then shows
    // up as a wrong size instead of being cut to fit.
    std::vector<std::uint8_t> contents(4096);
    contents.resize(std::fread(contents.data(), 1, contents.size(), f));
    std::fclose(f);
    const SettingsRecordBytes expected = SerializeSettings(s);
    EXPECT_EQ(contents, std::vector<std::uint8_t>(expected.begin(), expected.end()));

    CodecSettings loaded;
    ASSERT_TRUE(LoadSettingsFile(path.c_str(), loaded));
    EXPECT_EQ(SerializeSettings(loaded), expected);
    std::remove(path.c_str());
}

// ASSERT_NE returns from the function it stands in, which therefore must return void. It ends only
// this helper, and the calling test goes on. An empty vector leaves an empty file, as the
// zero-length case below needs.
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A file that cannot be opened gives an empty vector, just like an empty file. Callers compare
// with a full record, so both count as a mismatch. Anything beyond 8192 bytes is not seen.
std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::vector<std::uint8_t> contents(8192);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    contents.resize(std::fread(contents.data(), 1, contents.size(), f));
    std::fclose(f);
    return contents;
}

std::vector<std::uint8_t> RecordOf(const CodecSettings& s) {
    const SettingsRecordBytes bytes = SerializeSettings(s);
    return {bytes.begin(), bytes.end()};
}

// Only a file holding a whole record is a settings file: a shorter one (an empty file among
// them) reports false and leaves the settings as they were; a longer one is read for its first
// record.
TEST_F(SettingsFileTest, LoadTakesOnlyACompleteRecord) {
    CodecSettings source;
    source.dataRate = 64;
    source.mode = 0;
    const std::vector<std::uint8_t> record = RecordOf(source);
    // The lengths cover an empty file, a cut inside a word (5), a cut between words (8), and one
    // byte less than, exactly and one byte more than a record.
    for (std::size_t length : {0u, 5u, 8u, 1711u, 1712u, 1713u, 3000u}) {
        SCOPED_TRACE(length);
        const std::string path = Path("partial.kzs");
        std::vector<std::uint8_t> contents = record;
        // Shorter lengths cut the record, longer ones add 0x7F bytes behind it. Those extra bytes
        // must not reach the loaded settings.
        contents.resize(length, 0x7F);
        WriteBytes(path, contents);
        CodecSettings loaded;
        loaded.keySpacing = 77;
        EXPECT_EQ(LoadSettingsFile(path.c_str(), loaded), length >= 1712);
        if (length >= 1712) {
            EXPECT_EQ(SerializeSettings(loaded), SerializeSettings(source));
        } else {
            CodecSettings untouched;
            untouched.keySpacing = 77;
            // DeserializeSettings accepts a prefix, but loading a file must not. With 8 bytes the
            // file holds a whole dataRate of 64, and taking it over would make these records
            // differ.
            EXPECT_EQ(SerializeSettings(loaded), SerializeSettings(untouched));
        }
        std::remove(path.c_str());
    }
}

// What is not a regular file is refused without being read: a folder, a pipe nobody writes to
// (which would block an open for ever), a device that never ends. Saving refuses them too and
// leaves them what they are.
TEST_F(SettingsFileTest, PathsThatAreNotFilesAreRefusedAtOnce) {
    const std::string fifo = Path("pipe.kzs");
    const std::string folder = Path("folder.kzs");
    // Remains of an interrupted run would make mkfifo and mkdir fail, since both refuse a name
    // that exists.
    std::remove(fifo.c_str());
    ::rmdir(folder.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (const std::string& path : {fifo, folder, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        // Saving is not tried on /dev/zero, because a save that failed to refuse it would be
        // acting on a device the whole system shares.
        const bool mayWrite = path != "/dev/zero";
        // An open that blocks on the pipe would hang the whole test program, so the calls run in a
        // child with a limit of ten seconds. The lambda reports through its return value, which
        // the message below explains.
        const int status = kz9test::RunInChild(
            [&] {
                CodecSettings s;
                s.dataRate = 1;
                if (LoadSettingsFile(path.c_str(), s) || s.dataRate != 1) return 1;
                if (mayWrite && SaveSettingsFile(path.c_str(), s)) return 2;
                return 0;
            },
            std::chrono::seconds(10));
        EXPECT_EQ(status, 0) << "-1: blocked; 1: loaded; 2: saved";
    }
    // The refusal alone is not enough: renaming a finished file over the pipe is something the
    // system allows, and it would turn the pipe into a regular file.
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::remove(fifo.c_str());
    ::rmdir(folder.c_str());
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives entries in no defined order, so the names are sorted to make the
    // list comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// A save that fails half-way (here: the disk is full after a few bytes) leaves the old file as
// it was and no temporary file behind.
TEST_F(SettingsFileTest, FailedSaveKeepsTheOldFile) {
    // The test has a folder to itself, so that listing it shows the settings file and any leftover
    // of a save and nothing else.
    const std::string folder = Path("failed-save");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/clip.kzs";
    CodecSettings old;
    old.dataRate = 111;
    ASSERT_TRUE(SaveSettingsFile(path.c_str(), old));
    const std::vector<std::uint8_t> before = ReadBytes(path);
    // Without this check an unreadable file would give an empty vector here and again later, and
    // the comparison in the loop would pass without proving anything.
    ASSERT_EQ(before.size(), kSettingsRecordSize);

    // The limits stop the save at the first byte, part of the way through, and with only the last
    // byte missing. In the last case 1711 of 1712 bytes fit, so even a write that is one byte
    // short has to count as a failure.
    for (rlim_t limit : {rlim_t{0}, rlim_t{100}, rlim_t{kSettingsRecordSize - 1}}) {
        SCOPED_TRACE(limit);
        const int status = kz9test::RunWithFileSizeLimit(
            [&] {
                CodecSettings changed;
                changed.dataRate = 222;
                // The result is turned round: here the save is expected to fail, so success gives
                // the non-zero status.
                return SaveSettingsFile(path.c_str(), changed) ? 1 : 0;
            },
            limit);
        EXPECT_EQ(status, 0) << "the failed save reported success";
        EXPECT_EQ(ReadBytes(path), before);
        EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"clip.kzs"});
    }
    std::filesystem::remove_all(folder);
}

// While a file is saved over and over, a reader always finds one whole record or the other,
// never an empty or partly written file.
TEST_F(SettingsFileTest, ReadersNeverSeeAPartialSave) {
    const std::string path = Path("busy.kzs");
    CodecSettings a;
    a.dataRate = 1000;
    CodecSettings b;
    b.dataRate = 2000;
    // The two records differ near the front, in dataRate, and again from offset 1196 on, in the
    // directory. A mix of the start of one and the end of the other therefore matches neither.
    SetSettingsString(b.rootDirectory, std::string(500, 'r'));
    // The first save comes before the thread starts, so that even the earliest read finds a file.
    ASSERT_TRUE(SaveSettingsFile(path.c_str(), a));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) EXPECT_TRUE(SaveSettingsFile(path.c_str(), i % 2 ? a : b));
        done = true;
    });
    int reads = 0;
    int bad = 0;
    // The second condition guarantees at least one read, even if the writer has finished before
    // this loop begins.
    while (!done || reads == 0) {
        CodecSettings loaded;
        // Neither record has a dataRate of 0, so settings that a load left alone cannot be taken
        // for a good read.
        loaded.dataRate = 0;
        const bool ok = LoadSettingsFile(path.c_str(), loaded);
        const SettingsRecordBytes got = SerializeSettings(loaded);
        if (!ok || (got != SerializeSettings(a) && got != SerializeSettings(b))) ++bad;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    std::remove(path.c_str());
}

// Saving through a symbolic link replaces the file it names and keeps the link; the file's
// permissions stay as they were.
TEST_F(SettingsFileTest, SaveThroughALinkReplacesTheFileItNames) {
    const std::string target = Path("real.kzs");
    const std::string link = Path("link.kzs");
    // symlink fails if the name exists, so an old link has to go first. The target needs no such
    // step, since saving replaces it.
    std::remove(link.c_str());
    CodecSettings s;
    ASSERT_TRUE(SaveSettingsFile(target.c_str(), s));
    // chmod is not subject to the umask, so the mode is exactly 0640. Under the common umask 022 a
    // newly created file would get 0644, and a save that did not carry the mode over would show.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    s.dataRate = 4321;
    ASSERT_TRUE(SaveSettingsFile(link.c_str(), s));
    struct stat st {};
    // lstat looks at the link itself while stat follows it. If the save had put a regular file in
    // the link's place, only lstat would tell.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadBytes(target), RecordOf(s));
    std::remove(link.c_str());
    std::remove(target.c_str());
}

TEST_F(SettingsFileTest, MissingFileChangesNothing) {
    CodecSettings s;
    s.dataRate = 1;
    EXPECT_FALSE(LoadSettingsFile(Path("does-not-exist.kzs").c_str(), s));
    // A null path is an ordinary failure for loading: it reports false and the settings stay as
    // they were.
    EXPECT_FALSE(LoadSettingsFile(nullptr, s));
    EXPECT_EQ(s.dataRate, 1);
    // Saving does not create missing folders.
    EXPECT_FALSE(SaveSettingsFile((Path("no-such-dir") + "/x.kzs").c_str(), s));
}

TEST(SettingsBlob, LayoutOfTheDefaults) {
    std::array<std::uint8_t, kSettingsBlobSize> blob;
    // The filler makes any byte that WriteSettingsBlob skips stand out as 0xCC. The checks below
    // cover the whole blob, so the writer must set every byte, zeros included, and may not count
    // on a cleared buffer.
    blob.fill(0xCC);
    WriteSettingsBlob(CodecSettings{}, kFourCCKZ90, blob);
    struct Case {
        std::size_t offset;
        std::int32_t value;
    };
    // The blob is not the record with a header in front, as the fields have another order: the 300
    // stands at 20 here and at 4 in the record. The 48 words end at 192, where the first string
    // begins.
    const Case cases[] = {
        {0, static_cast<std::int32_t>(kFourCCKZ90)},
        {4, 1},
        {8, 1720},
        {12, 0},
        {16, 0},
        {20, 300},
        {24, 56},
        {28, 0},
        {32, 1},
        {36, 120},
        {40, 0},
        {44, 1},
        {48, 90},
        {52, 8},
        {56, 120},
        {60, 0},
        {64, 0},
        {68, 0},
        {72, 1},
        {76, 1},
        {80, 1},
        {84, 1},
        {88, 0},
        {92, -999},
        {96, 4},
        {100, 0},
        {104, 0},
        {108, 4},
        {112, 5},
        {116, 20},
        {120, 35},
        {124, 45},
        {128, 30},
        {132, 0},
        {136, 0},
        {140, 0},
        {144, -999},
        {148, 4},
        {152, 90},
        {156, 100},
        {160, 6},
        {164, -999},
        {168, 70},
        {172, 400},
        {176, 40},
        {180, -999},
        {184, 1},
        {188, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(WordAt(blob, c.offset), c.value) << "offset " << c.offset;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data() + 192)), "firstpass.fpf");
    for (std::size_t i = 192 + 13; i < 704; ++i) ASSERT_EQ(blob[i], 0) << "offset " << i;
    for (std::size_t i = 704; i < kSettingsBlobSize; ++i) ASSERT_EQ(blob[i], 0) << "offset " << i;
}

TEST(SettingsBlob, FlagsAreWrittenAsZeroOrOneAndReadAsTheyStand) {
    CodecSettings s;
    s.autoKeyframe = 7;
    // The negative value shows that a flag counts as set when it is not zero, rather than when it
    // is greater than zero.
    s.temporalResampling = -1;
    s.spatialResampling = 2;
    s.fixedQuantizer = 100;
    s.adaptationOff = 3;
    s.interlaced = 9;  // not a flag of the blob: kept as it is
    std::array<std::uint8_t, kSettingsBlobSize> blob{};
    WriteSettingsBlob(s, kFourCCKZ91, blob);
    for (std::size_t offset : {44u, 64u, 68u, 104u, 132u})
        EXPECT_EQ(WordAt(blob, offset), 1) << offset;
    EXPECT_EQ(WordAt(blob, 100), 9);

    // The writer only produces 0 or 1 for these words, so the 5 has to be put in directly. Reading
    // does not reduce it, which means a value changes only on its way out: 7 is written as 1, but
    // 5 is read as 5.
    for (std::size_t offset : {44u, 64u, 68u, 104u, 132u}) PutWord(blob, offset, 5);
    CodecSettings read;
    (void)ReadSettingsBlob(blob, read);
    EXPECT_EQ(read.autoKeyframe, 5);
    EXPECT_EQ(read.temporalResampling, 5);
    EXPECT_EQ(read.spatialResampling, 5);
    EXPECT_EQ(read.fixedQuantizer, 5);
    EXPECT_EQ(read.adaptationOff, 5);
}

TEST(SettingsBlob, ReadLeavesProfileAndPageWindow) {
    CodecSettings s;
    s.profile = 3;
    s.pageWindow = 77;
    std::array<std::uint8_t, kSettingsBlobSize> blob{};
    WriteSettingsBlob(CodecSettings{}, kFourCCKZ91, blob);
    // The word is made non-zero so that a reader that took it over would be noticed. Since reading
    // keeps the two fields below, their values after a read are those the caller's settings had
    // before.
    PutWord(blob, 136, 12345);  // not read
    (void)ReadSettingsBlob(blob, s);
    EXPECT_EQ(s.profile, 3);
    EXPECT_EQ(s.pageWindow, 77u);
}

// Strings in a blob from outside need not be terminated: the copy stops at 512 characters.
TEST(SettingsBlob, UnterminatedStringsStayInside) {
    std::array<std::uint8_t, kSettingsBlobSize> blob{};
    WriteSettingsBlob(CodecSettings{}, kFourCCKZ91, blob);
    // From the first string to the end of the blob there is no zero byte left, so a copy that
    // looked for a terminator would run past the array.
    std::fill(blob.begin() + 192, blob.end(), std::uint8_t{'z'});
    CodecSettings s;
    (void)ReadSettingsBlob(blob, s);
    // The length is given explicitly because the array has no terminator for a string constructor
    // to find.
    EXPECT_EQ(std::string(s.firstPassFile.data(), 512), std::string(512, 'z'));
    EXPECT_EQ(std::string(s.rootDirectory.data(), 512), std::string(512, 'z'));
    // Written back, the string keeps its 512 characters and nothing spills into the next field.
    s.settingsFile.fill(0);
    WriteSettingsBlob(s, kFourCCKZ91, blob);
    // Byte 703 is the last of the first string, 192 + 511. Unlike SetSettingsString, writing the
    // blob does not give up the last character for a terminator. Byte 704 still held a 'z' before
    // this write, so the zero proves that it was overwritten.
    EXPECT_EQ(blob[703], 'z');
    EXPECT_EQ(blob[704], 0);
}

TEST(SettingsBlob, RoundedFrameRate) {
    struct Case {
        std::int32_t rate, divisor, expected;
    };
    // Plain integer division would give 29 for 30000 / 1001 and 1 for 3 / 2, where 30 and 2 are
    // expected, so the half in 1.5 goes up. A divisor of 0 gives the rate itself. The lowest
    // 32-bit value divided by -1 is 2147483648, one more than the type holds, and must come out as
    // 2147483647.
    for (const Case& c : {Case{30000, 1001, 30}, Case{25, 1, 25}, Case{24000, 1001, 24},
                          Case{60000, 1001, 60}, Case{3, 2, 2}, Case{0, 1, 0}, Case{30, 0, 30},
                          Case{-2147483647 - 1, -1, 2147483647}, Case{2147483647, 1, 2147483647}}) {
        EXPECT_EQ(RoundedFrameRate(c.rate, c.divisor), c.expected) << c.rate << " / " << c.divisor;
    }
}

}  // namespace
}  // namespace kz9
