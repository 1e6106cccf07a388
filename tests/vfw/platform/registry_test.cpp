// The file-backed registry: values persist, damaged stores read as absent values, and a write
// interrupted at any point leaves the store readable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver_test_support.h"
#include "platform/posix/registry_store.h"
#include "platform/registry.h"
#include "settings/codec_settings.h"

namespace kz9 {
namespace {

constexpr char kKey[] = "SOFTWARE\\Test\\Key";

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::string QueryText(const RegistryKey& key, const char* name) {
    std::array<std::uint8_t, 256> buffer{};
    std::size_t copied = 0;
    if (key.Query(name, buffer, copied) != RegistryStatus::ok) return "<absent>";
    return std::string(reinterpret_cast<const char*>(buffer.data()), copied);
}

class RegistryTest : public ::testing::Test {
  protected:
    test::ScopedRegistryStore registry_;
};

TEST_F(RegistryTest, ValuesPersistAndAreFoundWithoutRegardToCase) {
    EXPECT_FALSE(RegistryKey::OpenForQuery(kKey).IsOpen()) << "no store yet";
    {
        RegistryKey key = RegistryKey::Create(kKey);
        ASSERT_TRUE(key.IsOpen());
        ASSERT_EQ(key.SetString("strName", "value"), RegistryStatus::ok);
        const std::array<std::uint8_t, 4> bytes = {1, 0, 2, 0};
        ASSERT_EQ(key.SetBinary("bData", bytes), RegistryStatus::ok);
        ASSERT_EQ(key.SetString("strName", "replaced"), RegistryStatus::ok);
    }
    const RegistryKey key = RegistryKey::OpenForQuery("software\\test\\KEY");
    ASSERT_TRUE(key.IsOpen());
    EXPECT_EQ(QueryText(key, "STRNAME"), std::string("replaced\0", 9));
    std::array<std::uint8_t, 8> buffer{};
    std::size_t copied = 0;
    RegistryValueType type{};
    ASSERT_EQ(key.Query("bdata", buffer, copied, &type), RegistryStatus::ok);
    EXPECT_EQ(copied, 4u);
    EXPECT_EQ(type, RegistryValueType::binary);
    EXPECT_EQ(buffer[2], 2);
    EXPECT_EQ(QueryText(key, "missing"), "<absent>");
    EXPECT_FALSE(RegistryKey::OpenForQuery("SOFTWARE\\Test").IsOpen()) << "a parent is not the key";
}

TEST_F(RegistryTest, QueryTruncatesToTheDestination) {
    RegistryKey key = RegistryKey::Create(kKey);
    std::vector<std::uint8_t> big(3000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(key.SetBinary("bBig", big), RegistryStatus::ok);
    std::array<std::uint8_t, 100> buffer{};
    std::size_t copied = 0;
    ASSERT_EQ(key.Query("bBig", buffer, copied), RegistryStatus::ok);
    EXPECT_EQ(copied, 100u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), big.begin()));
    ASSERT_EQ(key.Query("bBig", std::span<std::uint8_t>(), copied), RegistryStatus::ok);
    EXPECT_EQ(copied, 0u);
}

TEST_F(RegistryTest, QueryOnlyKeysCannotWrite) {
    { RegistryKey created = RegistryKey::Create(kKey); }
    RegistryKey key = RegistryKey::OpenForQuery(kKey);
    ASSERT_TRUE(key.IsOpen());
    EXPECT_EQ(key.SetString("strX", "1"), RegistryStatus::failed);
    RegistryKey closed;
    std::size_t copied = 0;
    std::array<std::uint8_t, 4> buffer{};
    EXPECT_EQ(closed.Query("strX", buffer, copied), RegistryStatus::notFound);
}

TEST_F(RegistryTest, ReadRegistryValueResults) {
    std::int32_t number = 17;
    EXPECT_EQ(ReadRegistryValue(kKey, "strN", number), RegistryReadResult::keyUnopenable);
    EXPECT_EQ(number, 17);
    std::array<std::uint8_t, 16> text;
    text.fill('q');
    EXPECT_EQ(ReadRegistryValue(kKey, "strS", text), RegistryReadResult::keyUnopenable);
    EXPECT_EQ(text[0], 0) << "a failed string read leaves an empty string";
    EXPECT_EQ(text[1], 'q');
    {
        RegistryKey key = RegistryKey::Create(kKey);
        ASSERT_EQ(key.SetString("strN", "123"), RegistryStatus::ok);
        ASSERT_EQ(key.SetString("strS", "a much longer text than sixteen"), RegistryStatus::ok);
    }
    EXPECT_EQ(ReadRegistryValue(kKey, "strN", number), RegistryReadResult::ok);
    EXPECT_EQ(number, 123);
    EXPECT_EQ(ReadRegistryValue(kKey, "strMissing", number), RegistryReadResult::valueUnreadable);
    EXPECT_EQ(number, 123);
    std::size_t length = 0;
    EXPECT_EQ(ReadRegistryValue(kKey, "strS", text, &length), RegistryReadResult::ok);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.data()), 16), "a much longer te");
    EXPECT_EQ(WriteRegistryBinary("", "bX", text), -1);
}

TEST_F(RegistryTest, SettingsRoundTripByteForByte) {
    CodecSettings s;
    s.dataRate = 640;
    s.mode = 2;
    s.pageWindow = 0x01020304;
    SetSettingsString(s.firstPassFile, "D:\\stats\\movie.fpf");
    ASSERT_EQ(WriteSettingsToRegistry(kRegistryKeyKZ90, s), 0);
    SettingsRecordBytes bytes{};
    std::size_t length = 0;
    ASSERT_EQ(ReadRegistryValue(kRegistryKeyKZ90, kValueSettings, bytes, &length),
              RegistryReadResult::ok);
    EXPECT_EQ(length, kSettingsRecordSize);
    EXPECT_EQ(bytes, SerializeSettings(s));
}

// Whatever the file holds, reading gives either its values or none, never a fault.
TEST_F(RegistryTest, DamagedStoresReadAsAbsentValues) {
    {
        RegistryKey key = RegistryKey::Create(kKey);
        ASSERT_EQ(key.SetString("strA", "1"), RegistryStatus::ok);
        ASSERT_EQ(key.SetBinary("bB", std::vector<std::uint8_t>(40, 9)), RegistryStatus::ok);
    }
    const std::vector<std::uint8_t> good = ReadFile(registry_.path());
    ASSERT_GT(good.size(), 16u);
    RegistryStore parsed;
    ASSERT_TRUE(ParseRegistryStore(good, parsed));

    std::vector<std::vector<std::uint8_t>> damaged;
    for (std::size_t length = 0; length < good.size(); ++length) {
        damaged.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    }
    for (std::size_t i = 0; i < good.size(); ++i) {
        std::vector<std::uint8_t> flipped = good;
        flipped[i] ^= 0x40;
        damaged.push_back(flipped);
    }
    std::vector<std::uint8_t> extended = good;
    extended.push_back(0);
    damaged.push_back(extended);
    damaged.push_back(std::vector<std::uint8_t>(100, 0xFF));

    for (const auto& bytes : damaged) {
        RegistryStore store;
        ASSERT_FALSE(ParseRegistryStore(bytes, store)) << "size " << bytes.size();
        EXPECT_TRUE(store.keys.empty() && store.values.empty());
        WriteFile(registry_.path(), bytes);
        std::int32_t value = 5;
        EXPECT_NE(ReadRegistryValue(kKey, "strA", value), RegistryReadResult::ok);
        EXPECT_EQ(value, 5);
    }
    // A damaged store is replaced by the next write.
    {
        RegistryKey key = RegistryKey::Create(kKey);
        ASSERT_EQ(key.SetString("strA", "2"), RegistryStatus::ok);
    }
    std::int32_t value = 0;
    EXPECT_EQ(ReadRegistryValue(kKey, "strA", value), RegistryReadResult::ok);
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
    for (std::uint32_t claimed : {11u, 0x7FFFFFFFu, 0xFFFFFFFFu,
                                  static_cast<std::uint32_t>(kRegistryStoreMaxDataLength + 1)}) {
        std::vector<std::uint8_t> bad = bytes;
        for (int i = 0; i < 4; ++i)
            bad[lengthAt + i] = static_cast<std::uint8_t>(claimed >> (8 * i));
        EXPECT_FALSE(ParseRegistryStore(bad, parsed)) << claimed;
    }
}

TEST_F(RegistryTest, StoreLocation) {
    EXPECT_EQ(RegistryStorePath(), registry_.path());
    ::unsetenv("KZ9_REGISTRY");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const std::string savedXdg = xdg != nullptr ? xdg : "";
    ::setenv("XDG_CONFIG_HOME", "/config/home", 1);
    EXPECT_EQ(RegistryStorePath(), "/config/home/kz9/registry");
    ::unsetenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        EXPECT_EQ(RegistryStorePath(), std::string(home) + "/.config/kz9/registry");
    }
    if (xdg != nullptr) ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
    ::setenv("KZ9_REGISTRY", registry_.path().c_str(), 1);
}

TEST_F(RegistryTest, FailedWriteKeepsTheOldStore) {
    RegistryKey key = RegistryKey::Create(kKey);
    ASSERT_EQ(key.SetString("strA", "1"), RegistryStatus::ok);
    const std::vector<std::uint8_t> stored = ReadFile(registry_.path());
    // A directory where the temporary file belongs makes the write fail before the rename.
    const std::string blocker =
        RegistryStoreTemporaryPath(registry_.path(), ::getpid(), ::gettid());
    ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
    EXPECT_EQ(key.SetString("strA", "2"), RegistryStatus::failed);
    ::rmdir(blocker.c_str());
    EXPECT_EQ(ReadFile(registry_.path()), stored);
    std::int32_t value = 0;
    EXPECT_EQ(ReadRegistryValue(kKey, "strA", value), RegistryReadResult::ok);
    EXPECT_EQ(value, 1);
}

// Writers on several threads never mix their files: the store always parses, and the last
// write of each thread that landed is whole.
TEST_F(RegistryTest, ConcurrentWritersKeepTheStoreWhole) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            RegistryKey key = RegistryKey::Create(kKey);
            std::vector<std::uint8_t> data(20000, static_cast<std::uint8_t>(t));
            for (int i = 0; i < 20; ++i)
                EXPECT_EQ(key.SetBinary("bShared", data), RegistryStatus::ok);
        });
    }
    for (std::thread& w : writers) w.join();
    RegistryStore store;
    ASSERT_TRUE(LoadRegistryStore(registry_.path(), store));
    const RegistryStoreValue* v = FindRegistryStoreValue(store, kKey, "bShared");
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->data.size(), 20000u);
    EXPECT_TRUE(std::all_of(v->data.begin(), v->data.end(),
                            [&](std::uint8_t b) { return b == v->data[0]; }));
}

// A writer killed at arbitrary moments never leaves a store that fails to parse: every write
// lands whole or not at all.
TEST_F(RegistryTest, KilledWriterLeavesAWholeStore) {
    int roundsWithData = 0;
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            RegistryKey key = RegistryKey::Create(kKey);
            std::vector<std::uint8_t> data(200000);
            for (std::uint32_t i = 0;; ++i) {
                std::fill(data.begin(), data.end(), static_cast<std::uint8_t>(i));
                if (key.SetBinary("bData", data) != RegistryStatus::ok) ::_exit(1);
            }
        }
        ::usleep(static_cast<useconds_t>(3000 + round * 1700));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
        // The child is single-threaded: its one writer thread has its process id.
        std::remove(RegistryStoreTemporaryPath(registry_.path(), child, child).c_str());
        const std::vector<std::uint8_t> bytes = ReadFile(registry_.path());
        if (bytes.empty()) continue;  // killed before the first rename
        RegistryStore store;
        ASSERT_TRUE(ParseRegistryStore(bytes, store)) << "round " << round;
        const RegistryStoreValue* v = FindRegistryStoreValue(store, kKey, "bData");
        if (v != nullptr) {
            ++roundsWithData;
            ASSERT_EQ(v->data.size(), 200000u);
            EXPECT_TRUE(std::all_of(v->data.begin(), v->data.end(),
                                    [&](std::uint8_t b) { return b == v->data[0]; }));
        }
    }
    EXPECT_GT(roundsWithData, 0) << "no write ever completed";
}

}  // namespace
}  // namespace kz9
