// The file-backed registry: values persist, damaged stores read as absent values, and a write
// interrupted at any point leaves the store readable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver_proc.h"
#include "driver/driver_test_support.h"
#include "driver/load_init.h"
#include "platform/posix/registry_store.h"
#include "platform/registry.h"
#include "settings/codec_settings.h"
#include "support/child_process.h"

namespace kz9 {
namespace {

constexpr char kKey[] = "SOFTWARE\\Test\\Key";

// A file that cannot be opened gives an empty vector, because the stream iterator then starts at
// its end. KilledWriterLeavesAWholeStore relies on this when no store exists yet.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Overwrites the file in place, without the writers' lock or a rename, so a test can plant bytes
// that the registry code would not write itself.
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The result keeps every byte that was copied, including a stored terminator, and holds at most
// 256 of them. Any status but kOk gives the marker text.
std::string QueryText(const RegistryKey& key, const char* name) {
    std::array<std::uint8_t, 256> buffer{};
    std::size_t copied = 0;
    if (key.Query(name, buffer, copied) != RegistryStatus::kOk) return "<absent>";
    return std::string(reinterpret_cast<const char*>(buffer.data()), copied);
}

class RegistryTest : public ::testing::Test {
  protected:
    // gtest builds a new fixture for each test, so each gets its own scoped store; the first test
    // counts on finding no store there. path() is the file that RegistryStorePath names.
    test::ScopedRegistryStore registry_;
};

TEST_F(RegistryTest, ValuesPersistAndAreFoundWithoutRegardToCase) {
    EXPECT_FALSE(RegistryKey::OpenForQuery(kKey).IsOpen()) << "no store yet";
    {
        // The block ends the writing key's life, so the queries below go through a key opened
        // afresh.
        RegistryKey key = RegistryKey::Create(kKey);
        ASSERT_TRUE(key.IsOpen());
        ASSERT_EQ(key.SetString("strName", "value"), RegistryStatus::kOk);
        // Zero bytes inside and at the end: a binary value must come back with all 4 bytes, where
        // a read that treated it as text would stop after the first.
        const std::array<std::uint8_t, 4> bytes = {1, 0, 2, 0};
        ASSERT_EQ(key.SetBinary("bData", bytes), RegistryStatus::kOk);
        // A second write under the same name replaces the value instead of adding another.
        ASSERT_EQ(key.SetString("strName", "replaced"), RegistryStatus::kOk);
    }
    const RegistryKey key = RegistryKey::OpenForQuery("software\\test\\KEY");
    ASSERT_TRUE(key.IsOpen());
    // The stored string includes its terminator: 8 characters and a zero make 9 bytes. The length
    // is given explicitly because a std::string built from the literal alone would stop at the
    // zero.
    EXPECT_EQ(QueryText(key, "STRNAME"), std::string("replaced\0", 9));
    std::array<std::uint8_t, 8> buffer{};
    std::size_t copied = 0;
    RegistryValueType type{};
    ASSERT_EQ(key.Query("bdata", buffer, copied, &type), RegistryStatus::kOk);
    EXPECT_EQ(copied, 4u);
    EXPECT_EQ(type, RegistryValueType::kBinary);
    EXPECT_EQ(buffer[2], 2);
    EXPECT_EQ(QueryText(key, "missing"), "<absent>");
    EXPECT_FALSE(RegistryKey::OpenForQuery("SOFTWARE\\Test").IsOpen()) << "a parent is not the key";
}

TEST_F(RegistryTest, QueryTruncatesToTheDestination) {
    RegistryKey key = RegistryKey::Create(kKey);
    std::vector<std::uint8_t> big(3000);
    // The products wrap at 256, so neighbouring bytes differ and a copy taken from a shifted
    // position would not compare equal.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(key.SetBinary("bBig", big), RegistryStatus::kOk);
    std::array<std::uint8_t, 100> buffer{};
    std::size_t copied = 0;
    ASSERT_EQ(key.Query("bBig", buffer, copied), RegistryStatus::kOk);
    // Truncation still counts as success: of the 3000 stored bytes 100 are copied, and the status
    // does not tell the caller that the rest was dropped.
    EXPECT_EQ(copied, 100u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), big.begin()));
    // With no room at all the value is still found, and the copied count is 0.
    ASSERT_EQ(key.Query("bBig", std::span<std::uint8_t>(), copied), RegistryStatus::kOk);
    EXPECT_EQ(copied, 0u);
}

TEST_F(RegistryTest, QueryOnlyKeysCannotWrite) {
    { RegistryKey created = RegistryKey::Create(kKey); }
    // Creating the key above without giving it a value is enough for it to be found here.
    RegistryKey key = RegistryKey::OpenForQuery(kKey);
    ASSERT_TRUE(key.IsOpen());
    EXPECT_EQ(key.SetString("strX", "1"), RegistryStatus::kFailed);
    // A default-constructed key is open on nothing, and a query through it answers kNotFound
    // rather than kFailed.
    RegistryKey closed;
    std::size_t copied = 0;
    std::array<std::uint8_t, 4> buffer{};
    EXPECT_EQ(closed.Query("strX", buffer, copied), RegistryStatus::kNotFound);
}

TEST_F(RegistryTest, ReadRegistryValueResults) {
    // A failed numeric read must leave the caller's variable alone, so a caller can preset a
    // default; 17 stands for such a default.
    std::int32_t number = 17;
    EXPECT_EQ(ReadRegistryValue(kKey, "strN", number), RegistryReadStatus::kKeyUnopenable);
    EXPECT_EQ(number, 17);
    // The 'q' filling shows how much a failed string read writes: one zero at the front and
    // nothing after it.
    std::array<std::uint8_t, 16> text;
    text.fill('q');
    EXPECT_EQ(ReadRegistryValue(kKey, "strS", text), RegistryReadStatus::kKeyUnopenable);
    EXPECT_EQ(text[0], 0) << "a failed string read leaves an empty string";
    EXPECT_EQ(text[1], 'q');
    {
        RegistryKey key = RegistryKey::Create(kKey);
        ASSERT_EQ(key.SetString("strN", "123"), RegistryStatus::kOk);
        ASSERT_EQ(key.SetString("strS", "a much longer text than sixteen"), RegistryStatus::kOk);
    }
    EXPECT_EQ(ReadRegistryValue(kKey, "strN", number), RegistryReadStatus::kOk);
    // The value is stored as text and converted on reading, so "123" arrives as the number 123.
    EXPECT_EQ(number, 123);
    // The key exists now, so the status differs from the one for a key that cannot be opened. The
    // number keeps 123 from the read before.
    EXPECT_EQ(ReadRegistryValue(kKey, "strMissing", number), RegistryReadStatus::kValueUnreadable);
    EXPECT_EQ(number, 123);
    std::size_t length = 0;
    // The text has 31 characters and the destination 16 bytes, so the read fills it completely and
    // leaves no terminator. The reported length is what bounds the text, and the comparison below
    // passes 16 for the same reason.
    EXPECT_EQ(ReadRegistryValue(kKey, "strS", text, &length), RegistryReadStatus::kOk);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.data()), 16), "a much longer te");
    EXPECT_EQ(WriteRegistryBinary("", "bX", text), -1);
}

TEST_F(RegistryTest, SettingsRoundTripByteForByte) {
    CodecSettings s;
    s.dataRate = 640;
    s.mode = 2;
    // Four different bytes, so a change of byte order between writing and reading would show.
    s.pageWindow = 0x01020304;
    SetSettingsString(s.firstPassFile, "D:\\stats\\movie.fpf");
    ASSERT_EQ(WriteSettingsToRegistry(kRegistryKeyKZ90, s), 0);
    // The raw record is read back and compared with a new serialisation, so a difference cannot be
    // hidden by parsing both sides into settings first.
    SettingsRecordBytes bytes{};
    std::size_t length = 0;
    ASSERT_EQ(ReadRegistryValue(kRegistryKeyKZ90, kValueSettings, bytes, &length),
              RegistryReadStatus::kOk);
    EXPECT_EQ(length, kSettingsRecordSize);
    EXPECT_EQ(bytes, SerializeSettings(s));
}

// Whatever the file holds, reading gives either its values or none, never a fault.
TEST_F(RegistryTest, DamagedStoresReadAsAbsentValues) {
    {
        RegistryKey key = RegistryKey::Create(kKey);
        ASSERT_EQ(key.SetString("strA", "1"), RegistryStatus::kOk);
        ASSERT_EQ(key.SetBinary("bB", std::vector<std::uint8_t>(40, 9)), RegistryStatus::kOk);
    }
    const std::vector<std::uint8_t> good = ReadFile(registry_.path());
    ASSERT_GT(good.size(), 16u);
    // The undamaged bytes must parse, or the refusals below would prove nothing.
    RegistryStore parsed;
    ASSERT_TRUE(ParseRegistryStore(good, parsed));

    std::vector<std::vector<std::uint8_t>> damaged;
    // Every shorter prefix, from 0 bytes to one byte less than the whole. An empty file therefore
    // counts as damaged, not as a store without values.
    for (std::size_t length = 0; length < good.size(); ++length) {
        damaged.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    }
    // One changed bit at each byte position. This includes the data bytes of the values, where any
    // content would be legal, so the parser has to notice changes that leave the structure intact.
    for (std::size_t i = 0; i < good.size(); ++i) {
        std::vector<std::uint8_t> flipped = good;
        flipped[i] ^= 0x40;
        damaged.push_back(flipped);
    }
    // Bytes after the end of the store are refused too. For a store of n bytes the list ends up
    // with n prefixes, n flips, this one and the block of 0xFF: 2n + 2 cases.
    std::vector<std::uint8_t> extended = good;
    extended.push_back(0);
    damaged.push_back(extended);
    damaged.push_back(std::vector<std::uint8_t>(100, 0xFF));

    for (const auto& bytes : damaged) {
        RegistryStore store;
        ASSERT_FALSE(ParseRegistryStore(bytes, store)) << "size " << bytes.size();
        // A refused store must come out empty, so that a caller never works with the part parsed
        // before the damage.
        EXPECT_TRUE(store.keys.empty() && store.values.empty());
        // The same bytes now take the path through the file. Either failure status will do, but
        // the caller's 5 has to survive.
        WriteFile(registry_.path(), bytes);
        std::int32_t value = 5;
        EXPECT_NE(ReadRegistryValue(kKey, "strA", value), RegistryReadStatus::kOk);
        EXPECT_EQ(value, 5);
    }
    // A damaged store is replaced by the next write.
    {
        // The file still holds the last damaged case, 100 bytes of 0xFF, when this write begins.
        RegistryKey key = RegistryKey::Create(kKey);
        ASSERT_EQ(key.SetString("strA", "2"), RegistryStatus::kOk);
    }
    std::int32_t value = 0;
    EXPECT_EQ(ReadRegistryValue(kKey, "strA", value), RegistryReadStatus::kOk);
    EXPECT_EQ(value, 2);
}

// Lengths inside a well-formed frame are still checked: a store that claims more than it holds,
// or more than any value may be, is refused.
TEST_F(RegistryTest, OversizedLengthsAreRefused) {
    RegistryStore store;
    store.keys.push_back(kKey);
    store.values.push_back({kKey, "bV", 3, std::vector<std::uint8_t>(10, 1)});
    std::vector<std::uint8_t> bytes = SerializeRegistryStore(store);
    RegistryStore parsed;
    ASSERT_TRUE(ParseRegistryStore(bytes, parsed));
    ASSERT_EQ(parsed.values.size(), 1u);
    EXPECT_EQ(parsed.values[0].data.size(), 10u);
    // The data length sits in the last 14 bytes: 4 bytes of length, then the 10 data bytes.
    const std::size_t lengthAt = bytes.size() - 14;
    // The true length is 10, so 11 claims one byte too many; the next two are the largest signed
    // and unsigned 32-bit values, and the last is one above the limit for a value. The loop stores
    // each lowest byte first: 11 becomes 0B 00 00 00.
    for (std::uint32_t claimed : {11u, 0x7FFFFFFFu, 0xFFFFFFFFu,
                                  static_cast<std::uint32_t>(kRegistryStoreMaxDataLength + 1)}) {
        std::vector<std::uint8_t> bad = bytes;
        for (int i = 0; i < 4; ++i)
            bad[lengthAt + i] = static_cast<std::uint8_t>(claimed >> (8 * i));
        EXPECT_FALSE(ParseRegistryStore(bad, parsed)) << claimed;
    }
}

TEST_F(RegistryTest, StoreLocation) {
    // The location is looked up in order: KZ9_REGISTRY, then XDG_CONFIG_HOME, then HOME. The test
    // removes one variable at a time to reach the next rule.
    EXPECT_EQ(RegistryStorePath(), registry_.path());
    ::unsetenv("KZ9_REGISTRY");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, because the text returned by getenv may not survive a change of the
    // environment. Afterwards the pointer itself serves just to tell whether the variable was set.
    const std::string savedXdg = xdg != nullptr ? xdg : "";
    ::setenv("XDG_CONFIG_HOME", "/config/home", 1);
    EXPECT_EQ(RegistryStorePath(), "/config/home/kz9/registry");
    ::unsetenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // HOME is taken as it is, so this rule is checked only when it holds an absolute path.
    if (home != nullptr && home[0] == '/') {
        EXPECT_EQ(RegistryStorePath(), std::string(home) + "/.config/kz9/registry");
    }
    // The environment belongs to the whole process, so later tests would see what is left here. If
    // the variable was unset at the start, it already is again.
    if (xdg != nullptr) ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
    ::setenv("KZ9_REGISTRY", registry_.path().c_str(), 1);
}

// Temporary files a write left beside the store.
std::vector<std::string> LeftoverTemporaryFiles(const std::string& store) {
    std::vector<std::string> found;
    const std::filesystem::path path(store);
    // The dot keeps out the store itself: for a store named "reg", "reg.12.tmp" matches while
    // "reg" and "reg.12" do not.
    const std::string prefix = path.filename().string() + ".";
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
        const std::string name = entry.path().filename().string();
        // rfind from position 0 tests whether the name begins with the prefix. The size is checked
        // before the subtraction, which would wrap for a name shorter than 4.
        if (name.rfind(prefix, 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp")
            found.push_back(entry.path().string());
    }
    return found;
}

TEST_F(RegistryTest, FailedWriteKeepsTheOldStore) {
    {
        RegistryKey key = RegistryKey::Create(kKey);
        ASSERT_EQ(key.SetString("strA", "1"), RegistryStatus::kOk);
    }
    const std::vector<std::uint8_t> stored = ReadFile(registry_.path());
    // The disk fills up in the middle of the new store.
    const int status = kz9test::RunWithFileSizeLimit(
        [] {
            // Gives 0 if the write reports kFailed, 1 if it reports anything else and 2 if the key
            // does not open. The value alone is 100000 bytes against a limit of 4096, so the new
            // store cannot be completed.
            RegistryKey key = RegistryKey::Create(kKey);
            if (!key.IsOpen()) return 2;
            return key.SetBinary("bBig", std::vector<std::uint8_t>(100000, 7)) ==
                           RegistryStatus::kFailed
                       ? 0
                       : 1;
        },
        4096);
    EXPECT_EQ(status, 0) << "the write did not report its failure";
    EXPECT_EQ(ReadFile(registry_.path()), stored);
    // Comparing with an empty list, rather than asking whether it is empty, makes a failure print
    // the names of the files left behind.
    EXPECT_EQ(LeftoverTemporaryFiles(registry_.path()), std::vector<std::string>{});

    // Without the writers' lock nothing is written.
    const std::string lock = RegistryStoreLockPath(registry_.path());
    // A folder at the lock's path cannot be opened for writing, so no writer can obtain the lock.
    // The old lock file has to go first, since mkdir fails on an existing path.
    std::remove(lock.c_str());
    ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
    EXPECT_EQ(RegistryKey::Create(kKey).SetString("strA", "2"), RegistryStatus::kFailed);
    ::rmdir(lock.c_str());
    EXPECT_EQ(ReadFile(registry_.path()), stored);
    std::int32_t value = 0;
    EXPECT_EQ(ReadRegistryValue(kKey, "strA", value), RegistryReadStatus::kOk);
    EXPECT_EQ(value, 1);
}

// Every value written by concurrent writers survives, whether they are processes, threads of
// one process or both: each update reads, changes and replaces the store under the writers'
// lock.
TEST_F(RegistryTest, ConcurrentWritersKeepEveryValue) {
    struct Case {
        int processes;
        int threads;  // per process
        int values;   // per thread
    };
    // The rows cover processes alone, threads alone and both together. They write 400, 200, 200
    // and 120 values: the last is 2 processes of 3 threads with 20 values each.
    for (const Case& c : {Case{8, 1, 50}, Case{1, 4, 50}, Case{2, 1, 100}, Case{2, 3, 20}}) {
        SCOPED_TRACE(std::to_string(c.processes) + " processes, " + std::to_string(c.threads) +
                     " threads");
        // The names repeat from row to row, so values left by an earlier row would hide a loss in
        // this one.
        std::remove(registry_.path().c_str());
        // Runs in a child process and returns its number of failed writes. Process, thread and
        // index are all part of the name, such as "str1_2_5" holding "5", so no two writers share
        // a value and a missing one means that an update was overwritten.
        const auto writeAll = [&](int process) {
            std::atomic<int> failures{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < c.threads; ++t) {
                // t is copied because the loop goes on changing it while the thread runs. The rest
                // is captured by reference and outlives the threads, which are joined before the
                // function returns.
                threads.emplace_back([&, t] {
                    RegistryKey key = RegistryKey::Create(kKey);
                    for (int i = 0; i < c.values; ++i) {
                        const std::string name = "str" + std::to_string(process) + "_" +
                                                 std::to_string(t) + "_" + std::to_string(i);
                        if (key.SetString(name, std::to_string(i)) != RegistryStatus::kOk)
                            ++failures;
                    }
                });
            }
            for (std::thread& t : threads) t.join();
            return failures.load();
        };
        std::vector<pid_t> children;
        for (int p = 0; p < c.processes; ++p) {
            // The parent starts no writer threads itself, even for the row with one process; they
            // are started in the child, after the fork.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            // _exit ends the child here, without running the exit handlers or flushing the output
            // buffers it inherited, and keeps it from continuing with the parent's tests.
            if (child == 0) ::_exit(writeAll(p) == 0 ? 0 : 1);
            children.push_back(child);
        }
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
        }
        const RegistryKey key = RegistryKey::OpenForQuery(kKey);
        ASSERT_TRUE(key.IsOpen());
        int missing = 0;
        for (int p = 0; p < c.processes; ++p) {
            for (int t = 0; t < c.threads; ++t) {
                for (int i = 0; i < c.values; ++i) {
                    const std::string name = "str" + std::to_string(p) + "_" + std::to_string(t) +
                                             "_" + std::to_string(i);
                    // No writer stores -1, so a value that was not read cannot pass for a written
                    // one.
                    std::int32_t value = -1;
                    if (ReadRegistryValue(key, name.c_str(), value) != RegistryReadStatus::kOk ||
                        value != i) {
                        ++missing;
                    }
                }
            }
        }
        EXPECT_EQ(missing, 0) << "of " << c.processes * c.threads * c.values;
    }
}

// A writer waits while another holds the lock; a reader never does.
TEST_F(RegistryTest, WritersTakeTurnsAndReadersDoNotWait) {
    {
        RegistryKey key = RegistryKey::Create(kKey);
        ASSERT_EQ(key.SetString("strA", "1"), RegistryStatus::kOk);
    }
    // The test plays the other writer. Without O_CREAT the open needs an existing lock file, which
    // the write above has left.
    const int lock = ::open(RegistryStoreLockPath(registry_.path()).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    // Zeroed start and length mean the whole file, however long it is.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // This lock belongs to the open file description, not to the process, so it also holds back
    // the writer thread below. A traditional F_SETLK lock would not conflict within one process.
    ASSERT_EQ(::fcntl(lock, F_OFD_SETLK, &whole), 0);

    std::atomic<bool> written{false};
    std::thread writer([&] {
        RegistryKey key = RegistryKey::Create(kKey);
        EXPECT_EQ(key.SetString("strA", "2"), RegistryStatus::kOk);
        written = true;
    });
    // The writer is still held back, so the reader must find the old value, 1. The time limit
    // turns a reader that waits for the lock into a failure instead of a hang.
    const int reader = kz9test::RunInChild(
        [] {
            std::int32_t value = 0;
            return ReadRegistryValue(kKey, "strA", value) == RegistryReadStatus::kOk && value == 1
                       ? 0
                       : 1;
        },
        std::chrono::seconds(5));
    EXPECT_EQ(reader, 0) << "a reader waited for the lock or read a store in the making";
    // Gives the writer thread time to reach the lock; checked at once, the flag could be false
    // merely because the thread had not run yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(written.load()) << "a writer did not wait for the lock";

    ::close(lock);
    // Closing the descriptor released the lock, so the writer can finish. It must be joined before
    // the flag it refers to goes out of scope.
    writer.join();
    EXPECT_TRUE(written.load());
    std::int32_t value = 0;
    EXPECT_EQ(ReadRegistryValue(kKey, "strA", value), RegistryReadStatus::kOk);
    EXPECT_EQ(value, 2);
}

// Calls the dispatcher directly in this process, asking for the library's initialisation before
// each message.
LRESULT SendToDriver(DWORD_PTR id, UINT message, LPARAM param1, LPARAM param2) {
    EnsureLibraryInitialised();
    return DispatchDriverMessage(id, nullptr, message, param1, param2);
}

// One DRV_OPEN and DRV_CLOSE of a KZ90 instance; false if the open fails.
bool OpenAndCloseInstance() {
    ICOPEN open{};
    open.dwSize = sizeof(open);
    open.fccType = ICTYPE_VIDEO;
    open.fccHandler = kFourCCKZ90;
    // DRV_OPEN answers with the instance's id, which DRV_CLOSE needs in turn; 0 means that there
    // is no instance.
    const auto id =
        static_cast<DWORD_PTR>(SendToDriver(0, DRV_OPEN, 0, reinterpret_cast<LPARAM>(&open)));
    if (id == 0) return false;
    return SendToDriver(id, DRV_CLOSE, 0, 0) != 0;
}

// A store path that names a pipe, a device or a folder reads as absent values at once: it is
// never opened to wait for a writer, nor read to its size limit on every lookup. Writes to it
// fail and leave it what it is.
TEST_F(RegistryTest, StorePathsThatAreNotFilesReadAsAbsentAtOnce) {
    // Done before the children start, so the initialisation's own reads do not count towards their
    // limit.
    EnsureLibraryInitialised();
    const std::string fifo = registry_.path() + ".fifo";
    const std::string folder = registry_.path() + ".folder";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    struct Case {
        std::string path;
        // False for the devices, so that the test does not try to write to something that belongs
        // to the system.
        bool writable;  // ours to try writing to
    };
    // Opening the pipe for reading would block until a writer came, and the two devices supply
    // bytes without end, so both mistakes are provoked here.
    for (const Case& c : {Case{fifo, true}, Case{folder, true}, Case{"/dev/zero", false},
                          Case{"/dev/urandom", false}}) {
        SCOPED_TRACE(c.path);
        ::setenv("KZ9_REGISTRY", c.path.c_str(), 1);
        const int status = kz9test::RunInChild(
            [&] {
                // Each step has its own exit code, so the parent can tell from the status what
                // went wrong.
                const long long before = kz9test::BytesReadByProcess();
                // An unusable store must not keep an instance from opening.
                if (!OpenAndCloseInstance()) return 1;
                std::int32_t value = 5;
                // The status has to be that of a missing key, not of a missing value, and the
                // preset 5 must remain.
                if (ReadRegistryValue(kRegistryKeyKZ90, kValueCpuFree, value) !=
                        RegistryReadStatus::kKeyUnopenable ||
                    value != 5) {
                    return 2;
                }
                const long long after = kz9test::BytesReadByProcess();
                // A negative count means that the system provides none, and the check is then left
                // out. Otherwise 1 MiB (1 << 20 bytes) leaves room for the process's ordinary
                // reads.
                if (before >= 0 && after - before > (1 << 20)) return 3;
                if (c.writable &&
                    (RegistryKey::Create(kKey).IsOpen() ||
                     WriteSettingsToRegistry(kRegistryKeyKZ90, CodecSettings{}) == 0)) {
                    return 4;
                }
                return 0;
            },
            std::chrono::seconds(10));
        EXPECT_EQ(status, 0) << "-1: blocked; 1: no instance; 2: a value was read; 3: the path "
                                "was read; 4: a write succeeded";
    }
    ::setenv("KZ9_REGISTRY", registry_.path().c_str(), 1);
    // The attempts to write must not have replaced the pipe or the folder with a regular file, as
    // renaming a new store over the pipe would.
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    // No lock file may appear beside them either, so a writer has to refuse such a path before it
    // creates its lock.
    EXPECT_FALSE(std::filesystem::exists(RegistryStoreLockPath(fifo)));
    EXPECT_FALSE(std::filesystem::exists(RegistryStoreLockPath(folder)));
    ::unlink(fifo.c_str());
    ::rmdir(folder.c_str());
}

// Opening an instance reads its nine values from one reading of the store, however large the
// store is.
TEST_F(RegistryTest, AnOpenReadsTheStoreOnce) {
    if (kz9test::BytesReadByProcess() < 0) GTEST_SKIP() << "no read counts on this system";
    EnsureLibraryInitialised();
    RegistryStore store;
    store.keys = {kRegistryKeyKZ90, "SOFTWARE\\Other"};
    // These three are present and the other settings absent; looking for an absent one must not
    // cause another reading of the store.
    for (const char* name : {kValuePostProcessingLevel, kValueCpuFree, kValueDeinterlace}) {
        store.values.push_back({kRegistryKeyKZ90, name, 1, {'3', 0}});
    }
    // Fourteen values of the greatest permitted size, under a key the driver does not ask for,
    // make the store large enough for a second reading to stand out from the process's other
    // reads.
    for (int i = 0; i < 14; ++i) {
        store.values.push_back({"SOFTWARE\\Other", "b" + std::to_string(i), 3,
                                std::vector<std::uint8_t>(kRegistryStoreMaxDataLength, 1)});
    }
    const std::vector<std::uint8_t> bytes = SerializeRegistryStore(store);
    WriteFile(registry_.path(), bytes);
    const auto size = static_cast<long long>(bytes.size());

    const long long before = kz9test::BytesReadByProcess();
    ASSERT_TRUE(OpenAndCloseInstance());
    const long long read = kz9test::BytesReadByProcess() - before;
    // One complete reading gives at least the store's size, and two give at least twice that. For
    // a store of 1000000 bytes, 1004000 passes and 2000000 fails, so small reads elsewhere do no
    // harm.
    EXPECT_GE(read, size) << "the store was not read";
    EXPECT_LT(read, 2 * size) << "the store was read " << read / size << " times";
}

// Writers on several threads never mix their files: the store always parses, and the last
// write of each thread that landed is whole.
TEST_F(RegistryTest, ConcurrentWritersKeepTheStoreWhole) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            RegistryKey key = RegistryKey::Create(kKey);
            // Each thread fills its data with its own number, so a store mixed from two writers
            // would show as unequal bytes.
            std::vector<std::uint8_t> data(20000, static_cast<std::uint8_t>(t));
            for (int i = 0; i < 20; ++i)
                EXPECT_EQ(key.SetBinary("bShared", data), RegistryStatus::kOk);
        });
    }
    for (std::thread& w : writers) w.join();
    RegistryStore store;
    ASSERT_TRUE(LoadRegistryStore(registry_.path(), store));
    const RegistryStoreValue* v = FindRegistryStoreValue(store, kKey, "bShared");
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->data.size(), 20000u);
    // Which of the 80 writes came last is not fixed, so the bytes are compared with the first one
    // rather than with a particular thread's number.
    EXPECT_TRUE(std::all_of(v->data.begin(), v->data.end(),
                            [&](std::uint8_t b) { return b == v->data[0]; }));
}

// A writer killed at arbitrary moments never leaves a store that fails to parse: every write
// lands whole or not at all.
TEST_F(RegistryTest, KilledWriterLeavesAWholeStore) {
    int roundsWithData = 0;
    // The store is kept between rounds, so later writers replace an existing one. The kill comes
    // later each time, from 3 ms in round 0 to 21.7 ms in round 11, to hit different stages of a
    // write.
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            RegistryKey key = RegistryKey::Create(kKey);
            std::vector<std::uint8_t> data(200000);
            // Runs until the kill. The fill changes with each write, so data made of two writes
            // would contain two different bytes.
            for (std::uint32_t i = 0;; ++i) {
                std::fill(data.begin(), data.end(), static_cast<std::uint8_t>(i));
                if (key.SetBinary("bData", data) != RegistryStatus::kOk) ::_exit(1);
            }
        }
        ::usleep(static_cast<useconds_t>(3000 + round * 1700));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child that left through _exit(1) was not ended by a signal, so a failed write is not
        // mistaken for the kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
        // A writer killed before its rename cannot remove its temporary file, so the test does it
        // for the next round.
        for (const std::string& leftover : LeftoverTemporaryFiles(registry_.path()))
            std::remove(leftover.c_str());
        const std::vector<std::uint8_t> bytes = ReadFile(registry_.path());
        if (bytes.empty()) continue;  // killed before the first rename
        RegistryStore store;
        ASSERT_TRUE(ParseRegistryStore(bytes, store)) << "round " << round;
        const RegistryStoreValue* v = FindRegistryStoreValue(store, kKey, "bData");
        // The value can be missing from a whole store: Create records the key by itself, and the
        // kill may fall before the first SetBinary has landed.
        if (v != nullptr) {
            ++roundsWithData;
            ASSERT_EQ(v->data.size(), 200000u);
            EXPECT_TRUE(std::all_of(v->data.begin(), v->data.end(),
                                    [&](std::uint8_t b) { return b == v->data[0]; }));
        }
    }
    // Without this the test would also pass if every child were killed too early to store
    // anything.
    EXPECT_GT(roundsWithData, 0) << "no write ever completed";
}

}  // namespace
}  // namespace kz9
