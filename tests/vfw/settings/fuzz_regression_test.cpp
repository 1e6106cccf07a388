// The settings fuzz corpora (state blobs, settings files, registry store files): their generator
// and their replay. Every file in fuzz/corpus/{state_blob,settings_file,registry_store} and in
// fuzz/regressions/<same names> runs through the fuzz targets' harness under the normal test
// programs, so the sanitizer build covers it.
//
// KZ9_WRITE_SETTINGS_CORPUS=1 rewrites the seeds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/posix/registry_store.h"
#include "platform/vfw_types.h"
#include "settings/codec_settings.h"
#include "support/settings_harness.h"

namespace kz9test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Builds seed inputs for three fuzz harnesses in memory, then checks the harnesses against them
// and against files on disk. Small helpers assemble byte images from one set of custom settings,
// and three builder functions turn these into named seeds. WriteSeeds stores the same inputs under
// the corpus directory, and the replay test expects an empty failure string for each file it runs.
// The per-corpus tests rebuild their seeds instead of reading them, so an edited builder takes
// effect there at once, while the files on disk keep their old bytes until they are rewritten.
const fs::path kFuzzDir = fs::path(KZ9_SOURCE_DIR) / "fuzz";

// Stores the low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12. It
// overwrites four bytes that must already exist and never grows the vector.
void PutWord(Bytes& b, size_t offset, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

Bytes Text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// All three seed builders start from these values, so a change here alters seeds in each corpus.
kz9::CodecSettings CustomSettings() {
    kz9::CodecSettings s;
    // 320 goes into the high 16 bits and 240 into the low 16, giving 0x014000F0.
    s.frameSize = (320 << 16) + 240;
    s.dataRate = 1500;
    s.frameRate = 25;
    s.maxQuantizer = 48;
    s.temporalResampling = 1;
    s.autoKeyframe = 0;
    s.noiseReduction = 3;
    s.interlaced = 1;
    s.fixedQuantizer = 1;
    s.mode = static_cast<int32_t>(kz9::EncoderMode::kTwoPassSecond);
    s.endUsage = 1;
    kz9::SetSettingsString(s.firstPassFile, "D:\\capture\\pass.fpf");
    kz9::SetSettingsString(s.settingsFile, "studio.kzs");
    kz9::SetSettingsString(s.rootDirectory, "D:\\capture");
    return s;
}

// The buffer gets its full size before the call because the span has a fixed extent; making one
// from a vector of another length is undefined behaviour.
Bytes SettingsBlob(const kz9::CodecSettings& s, DWORD fourCC) {
    Bytes blob(kz9::kSettingsBlobSize);
    kz9::WriteSettingsBlob(s, fourCC, std::span<uint8_t, kz9::kSettingsBlobSize>(blob));
    return blob;
}

// Four words make the 16 bytes of an option blob. The zero at offset 4 is the kind that sets it
// apart from a settings blob, which has 1 there.
Bytes OptionBlob(DWORD fourCC, uint32_t code, uint32_t value) {
    Bytes blob(kz9::kOptionBlobSize);
    PutWord(blob, 0, fourCC);
    PutWord(blob, 4, 0);
    PutWord(blob, 8, code);
    PutWord(blob, 12, value);
    return blob;
}

struct StateBlobSeed {
    Bytes input;
    // What ICM_SETSTATE should return: 2056 for an accepted settings blob, 16 for an accepted
    // option blob, 0 for a refusal.
    int64_t setStateResult;
};

std::map<std::string, StateBlobSeed> StateBlobSeeds() {
    const DWORD kz90 = kz9::kFourCCKZ90;
    const DWORD kz91 = kz9::kFourCCKZ91;
    const Bytes custom90 = SettingsBlob(CustomSettings(), kz90);
    std::map<std::string, StateBlobSeed> seeds;
    // Keeps the expected result beside the input it belongs to. Names must be unique, since a
    // second seed with the same name would replace the first without notice.
    const auto add = [&](const char* name, uint8_t options, uint8_t adjust0, uint8_t adjust1,
                         const Bytes& blob, int64_t result) {
        seeds[name] = {EncodeStateBlobInput(options, adjust0, adjust1, blob), result};
    };
    add("settings_kz90", 0, 0, 0, custom90, 2056);
    {
        // A full blob with an encoder record, on an instance that is not compressing.
        Bytes full = SettingsBlob(CustomSettings(), kz91);
        // The multiplication wraps at a byte, so the pattern runs 0, 7, 14 up to 252 at index 36
        // and goes on with 3.
        for (size_t i = 0; i < kz9::kEncoderStateRecordSize; ++i)
            full.push_back(static_cast<uint8_t>(i * 7));
        // The expected result stays 2056 although the blob is longer, as the trailing encoder
        // record is not counted.
        add("settings_kz91_full", kStateBlobOpenKZ91 | kStateBlobGet2160, 0, 0, full, 2056);
    }
    add("option_kz90", 0, 0, 0, OptionBlob(kz90, 1, 40), 16);
    // The blob is complete and differs from an acceptable one only in its FourCC: it is marked
    // KZ91 but goes to an instance opened without the KZ91 option.
    add("other_fourcc", 0, 0, 0, SettingsBlob(CustomSettings(), kz91), 0);
    add("short_settings", kStateBlobSizeShorter, 0, 0, custom90, 0);
    {
        Bytes blob = custom90;
        // Kinds 0 and 1 are the option and settings blobs, so 2 is the first value that is
        // neither.
        PutWord(blob, 4, 2);
        add("unknown_kind", 0, 0, 0, blob, 0);
    }
    {
        // Sizes that wrap the frame-size word, a divisor of -1 under the largest rate, flags
        // that are not 0 or 1 and strings that fill their 512 bytes.
        Bytes blob = custom90;
        // Rounding 0x7FFFFFF9 up to a multiple of 16 gives 0x80000000, one more than a signed
        // 32-bit word can hold. The height below reads as -1 when signed.
        PutWord(blob, 12, 0x7FFFFFF9);
        PutWord(blob, 16, 0xFFFFFFFF);
        PutWord(blob, 28, 0x7FFFFFFF);
        PutWord(blob, 32, 0xFFFFFFFF);
        for (size_t offset : {44, 64, 68, 104, 132}) PutWord(blob, offset, 7);
        // Three strings of 512 bytes from offset 192 end at 1728. With no zero byte among them, a
        // reader has to stop at the field size instead of looking for a terminator.
        std::fill_n(blob.begin() + 192, 3 * 512, uint8_t{'A'});
        add("extreme_fields", kStateBlobGetQueryFirst, 0, 0, blob, 2056);
    }
    {
        Bytes blob = custom90;
        PutWord(blob, 12, 350);
        PutWord(blob, 16, 241);
        // 30000 / 1001 is about 29.97, a rate that is not whole, and neither 350 nor 241 is a
        // multiple of 16. The seed therefore goes through both the rate rounding and the size
        // alignment.
        PutWord(blob, 28, 30000);
        PutWord(blob, 32, 1001);
        add("ntsc_rate_small_get", kStateBlobGetTooSmall, 0, 5, blob, 2056);
    }
    // The option blob itself is well formed, so the refusal comes from the size passed with it.
    add("negative_size", kStateBlobSizeNegative, 3, 0, OptionBlob(kz90, 8, 1), 0);
    add("null_blob", kStateBlobSizeNullBlob, 0, 0, custom90, 0);
    return seeds;
}

std::map<std::string, Bytes> SettingsFileSeeds() {
    const auto record = [](const kz9::CodecSettings& s) {
        const kz9::SettingsRecordBytes b = kz9::SerializeSettings(s);
        return Bytes(b.begin(), b.end());
    };
    std::map<std::string, Bytes> seeds;
    seeds["defaults"] = record(kz9::CodecSettings{});
    seeds["custom"] = record(CustomSettings());
    // Depends on "custom" having been stored above. Taking references to two entries in one
    // statement is fine, because inserting into a std::map does not move existing elements.
    seeds["short_prefix"] = Bytes(seeds["custom"].begin(), seeds["custom"].begin() + 200);
    seeds["long"] = seeds["custom"];
    // The extra 101 bytes must not stop the load: the test expects success for any length from the
    // record size upwards.
    seeds["long"].insert(seeds["long"].end(), 101, uint8_t{0x5A});
    {
        Bytes b = seeds["custom"];
        // Covers the three string fields in one run, which relies on them lying next to each other
        // from the first-pass file name on.
        std::fill_n(b.begin() + kz9::kSettingsFirstPassFileOffset, 3 * kz9::kSettingsStringSize,
                    uint8_t{'x'});
        seeds["unterminated_strings"] = b;
    }
    seeds["empty"] = {};
    // Has exactly the record size, so it counts as complete and must load whatever its fields
    // hold.
    seeds["all_ff"] = Bytes(kz9::kSettingsRecordSize, 0xFF);
    seeds["decimal_text"] = Text("  -42 frames");
    return seeds;
}

struct StoreSeed {
    Bytes file;
    // Result for the bytes as they stand; the next field is the result once the harness has put a
    // matching checksum in the header.
    bool parsed;
    bool parsedWithChecksum;
};

Bytes StoreFile(const kz9::RegistryStore& store) {
    return kz9::SerializeRegistryStore(store);
}

// A store file whose body is given as it stands, with its count and a matching checksum.
Bytes RawStoreFile(uint32_t count, const Bytes& body) {
    // An empty store supplies a valid header. Only the count at offset 8 and the checksum at
    // offset 12 are replaced, so a refusal is due to the count or the body and not to a checksum
    // mismatch.
    Bytes file = StoreFile({});
    PutWord(file, 8, count);
    PutWord(file, 12, RegistryStoreChecksum(body));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

std::map<std::string, StoreSeed> RegistryStoreSeeds() {
    const std::string key90 = kz9::kRegistryKeyKZ90;
    const std::string key91 = kz9::kRegistryKeyKZ91;
    const kz9::SettingsRecordBytes custom = kz9::SerializeSettings(CustomSettings());
    std::map<std::string, StoreSeed> seeds;

    kz9::RegistryStore values90;
    values90.keys = {key90};
    values90.values = {
        {key90, kz9::kValueSettings, 3, Bytes(custom.begin(), custom.end())},
        {key90, kz9::kValueRootDirectory, 1, Text(std::string_view("C:\\Video\\Settings\0", 18))},
        {key90, kz9::kValueCpuFree, 1, Text(std::string_view("0\0", 2))},
        {key90, kz9::kValuePostProcessingLevel, 1, Text(std::string_view("3\0", 2))},
        {key90, kz9::kValueDeinterlace, 1, Text(std::string_view("1\0", 2))},
        {key90, kz9::kValueWhiteDots, 1, Text(std::string_view("2\0", 2))},
        {key90, kz9::kValueBlackClamp, 1, Text(std::string_view("16\0", 3))},
        {key90, kz9::kValueWhiteClamp, 1, Text(std::string_view("235\0", 4))},
        {key90, kz9::kValueSimulatedLossPercentage, 1, Text(std::string_view("5\0", 2))},
    };
    const Bytes file90 = StoreFile(values90);
    seeds["empty"] = {StoreFile({}), true, true};
    seeds["kz90_values"] = {file90, true, true};
    {
        // Names in another case, a short record, an unterminated root directory longer than its
        // destination, texts that are not numbers or beyond 32 bits, a duplicate and a value
        // whose key is not listed.
        std::string lower = key91;
        // The cast to unsigned char is required, as std::tolower is undefined for negative values
        // other than EOF.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        kz9::RegistryStore odd;
        odd.keys = {lower, "SOFTWARE\\Elsewhere"};
        odd.values = {
            {key91, "BSETTINGS", 3, Bytes(custom.begin(), custom.begin() + 100)},
            {key91, kz9::kValueRootDirectory, 1, Bytes(600, uint8_t{'r'})},
            {key91, kz9::kValueCpuFree, 1, Text("abc")},
            {lower, kz9::kValueDeinterlace, 1, Text(" -12x")},
            {key91, kz9::kValueWhiteDots, 1, Text("99999999999999")},
            {key91, "STRCPUFREE", 1, Text("5")},
            {"SOFTWARE\\Unlisted", "bSettings", 3, Bytes(8, 0)},
        };
        seeds["kz91_odd_values"] = {StoreFile(odd), true, true};
    }
    {
        Bytes b = file90;
        // Flips one bit of the stored checksum and leaves the body intact, which is why the seed
        // fails as it stands but parses after the repair.
        b[12] ^= 0x01;
        seeds["bad_checksum"] = {b, false, true};
    }
    // Repairing the checksum does not help here, because the records themselves are cut off.
    seeds["truncated"] = {Bytes(file90.begin(), file90.begin() + file90.size() / 2), false, false};
    seeds["unknown_tag"] = {RawStoreFile(1, {9, 0, 0}), false, false};
    {
        // A value whose data length runs past the end of the file.
        Bytes body = {2, 1, 0, 'K', 1, 0, 'v', 3, 0, 0, 0, 0xE8, 0x03, 0, 0, 'a', 'b', 'c'};
        seeds["overlong_data"] = {RawStoreFile(1, body), false, false};
    }
    {
        const Bytes body(file90.begin() + kRegistryStoreHeaderSize, file90.end());
        // The body holds one key and nine values, ten records in all. A count of 11 makes the
        // parser look for another record where the data ends.
        seeds["count_too_large"] = {RawStoreFile(11, body), false, false};
    }
    return seeds;
}

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
    // The temporary stream is flushed and closed at the end of this statement, so the replay that
    // follows in the same test reads complete files. Opening it also truncates an older seed of
    // the same name.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

class SettingsFuzzCorpusTest : public ::testing::Test {
  private:
    // Lives in the fixture, so each test gets a new one before its body runs and releases it
    // afterwards.
    ScopedHarnessScratch scratch_{"settings-fuzz"};
};

using Replay = std::function<std::string(std::span<const uint8_t>)>;

// The keys double as directory names under corpus and regressions and must match the names
// WriteSeeds passes to its writer. The map is built on the first call and the reference stays
// valid from then on.
const std::map<std::string, Replay>& Harnesses() {
    static const std::map<std::string, Replay> harnesses = {
        {"state_blob", [](auto b) { return RunStateBlobHarness(b).failure; }},
        {"settings_file", [](auto b) { return RunSettingsFileHarness(b).failure; }},
        {"registry_store", [](auto b) { return RunRegistryStoreHarness(b).failure; }},
    };
    return harnesses;
}

void WriteSeeds() {
    const auto write = [](const std::string& corpus, const std::string& name, const Bytes& b) {
        const fs::path dir = kFuzzDir / "corpus" / corpus;
        fs::create_directories(dir);
        WriteFile(dir / ("seed_" + name), b);
    };
    for (const auto& [name, seed] : StateBlobSeeds()) write("state_blob", name, seed.input);
    for (const auto& [name, bytes] : SettingsFileSeeds()) write("settings_file", name, bytes);
    for (const auto& [name, seed] : RegistryStoreSeeds()) write("registry_store", name, seed.file);
}

TEST_F(SettingsFuzzCorpusTest, ReplaysEveryCorpusAndRegressionFile) {
    // Only the presence of the variable counts, so even the value 0 rewrites the seeds. This has
    // to come before the loop for the new files to be replayed in the same run.
    if (std::getenv("KZ9_WRITE_SETTINGS_CORPUS") != nullptr) WriteSeeds();
    for (const auto& [name, run] : Harnesses()) {
        int corpusFiles = 0;
        for (const char* kind : {"corpus", "regressions"}) {
            const fs::path dir = kFuzzDir / kind / name;
            // A harness may have no regressions directory yet, and iterating over a missing
            // directory would throw.
            if (!fs::is_directory(dir)) continue;
            for (const auto& entry : fs::directory_iterator(dir)) {
                if (!entry.is_regular_file()) continue;
                SCOPED_TRACE(entry.path().string());
                EXPECT_EQ(run(ReadFile(entry.path())), "");
                if (std::string_view(kind) == "corpus") ++corpusFiles;
            }
        }
        // Without this check a missing or empty corpus would pass, as the loop would have nothing
        // to run. Regression files do not count towards it.
        EXPECT_GT(corpusFiles, 0) << name;
    }
}

// The seeds reach the paths they are named for, so that the fuzzers start from them.
TEST_F(SettingsFuzzCorpusTest, StateBlobSeedsReachTheirPaths) {
    for (const auto& [name, seed] : StateBlobSeeds()) {
        SCOPED_TRACE(name);
        const StateBlobOutcome outcome = RunStateBlobHarness(seed.input);
        EXPECT_EQ(outcome.failure, "");
        // An empty failure string alone would also fit a blob refused too early; the return value
        // shows which way the driver went.
        EXPECT_EQ(outcome.setStateResult, seed.setStateResult);
    }
}

// Complete records load; the seeds of other sizes reach the refusal.
TEST_F(SettingsFuzzCorpusTest, SettingsFileSeedsLoadWhenComplete) {
    for (const auto& [name, bytes] : SettingsFileSeeds()) {
        SCOPED_TRACE(name);
        const SettingsFileOutcome outcome = RunSettingsFileHarness(bytes);
        EXPECT_EQ(outcome.failure, "");
        EXPECT_EQ(outcome.loaded, bytes.size() >= kz9::kSettingsRecordSize);
    }
}

TEST_F(SettingsFuzzCorpusTest, RegistryStoreSeedsParseAsBuilt) {
    for (const auto& [name, seed] : RegistryStoreSeeds()) {
        SCOPED_TRACE(name);
        const RegistryStoreOutcome outcome = RunRegistryStoreHarness(seed.file);
        EXPECT_EQ(outcome.failure, "");
        EXPECT_EQ(outcome.parsed, seed.parsed);
        EXPECT_EQ(outcome.parsedWithChecksum, seed.parsedWithChecksum);
    }
}

// The harness repairs checksums the way the store writes them; otherwise mutated store files
// would all stop at the header.
TEST(SettingsFuzzHarnessTest, ChecksumMatchesTheStoreWriter) {
    kz9::RegistryStore store;
    store.keys = {"K"};
    store.values = {{"K", "v", 3, {1, 2, 3}}};
    const Bytes file = kz9::SerializeRegistryStore(store);
    ASSERT_GT(file.size(), kRegistryStoreHeaderSize);
    // Reassembles the checksum from its low byte upwards, matching the order in which PutWord
    // stores it in RawStoreFile.
    const uint32_t stored =
        static_cast<uint32_t>(file[12]) | (static_cast<uint32_t>(file[13]) << 8) |
        (static_cast<uint32_t>(file[14]) << 16) | (static_cast<uint32_t>(file[15]) << 24);
    EXPECT_EQ(stored, RegistryStoreChecksum(
                          std::span<const uint8_t>(file).subspan(kRegistryStoreHeaderSize)));
}

}  // namespace
}  // namespace kz9test
