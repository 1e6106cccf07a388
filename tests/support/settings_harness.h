#pragma once

// Fuzzing harnesses for the settings inputs that come from outside the library: state blobs
// (ICM_SETSTATE), settings files and the "bSettings" registry value, and the file that stands in
// for the registry. Shared by the libFuzzer targets in fuzz/ and by the corpus replay test.
//
// Every harness copies its input into a fresh buffer of exactly the size it declares, so that a
// read past the end is caught, and checks the guarantees the code gives for any input. A broken
// guarantee is returned as a description; an empty string means the input passed.
//
// The harnesses read and write the registry store named by KZ9_REGISTRY and a settings file in
// the scratch directory: call UseHarnessScratchDirectory first, so that nothing touches the
// user's real store.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kz9test {

// Points KZ9_REGISTRY at <directory>/registry and puts the harnesses' scratch files there.
void UseHarnessScratchDirectory(const std::string& directory);
// A new private directory under TMPDIR (or /tmp) for a fuzzing process; empty on failure.
[[nodiscard]] std::string MakeHarnessScratchDirectory();
// Removes the scratch files and, if it is then empty, the scratch directory.
void RemoveHarnessScratchFiles();

// For tests that replay harness inputs: for its lifetime, the harnesses' scratch files live in
// <KZ9_TEST_TMP or /tmp>/<name>-<pid>; the scratch files are then removed and KZ9_REGISTRY is
// restored to what it was.
class ScopedHarnessScratch {
  public:
    explicit ScopedHarnessScratch(const std::string& name);
    ~ScopedHarnessScratch();
    ScopedHarnessScratch(const ScopedHarnessScratch&) = delete;
    ScopedHarnessScratch& operator=(const ScopedHarnessScratch&) = delete;

  private:
    std::optional<std::string> savedRegistry_;
};

// For fuzz targets: a private scratch directory for the whole run, removed at exit; aborts
// when none can be made, since the harness must never touch the user's registry.
void PrepareHarnessScratchOrAbort();

// For fuzz targets: a broken guarantee is reported and ends the run as a crash.
void AbortOnFailure(const std::string& failure);

// State blob input: one options byte, two adjustment bytes, then the blob.
//   bit 0     open a "KZ91" instance (else "KZ90")
//   bit 1     stamp the instance's FourCC over blob bytes 0..3
//   bits 2..3 declared size: 0 the blob's size, 1 the blob's size less (adjust0 + 1) (at least
//             0), 2 negative: -(adjust0 + 1), 3 the blob's size with a null pointer
//   bits 4..5 ICM_GETSTATE buffer: 0 2056 bytes, 1 2160 bytes, 2 2055 - adjust1 bytes (too
//             small), 3 a null buffer first (the size query), then 2056 bytes
//   bit 7     stamp kind 1 over blob bytes 4..7
inline constexpr uint8_t kStateBlobOpenKZ91 = 0x01;
inline constexpr uint8_t kStateBlobStampFourCC = 0x02;
inline constexpr uint8_t kStateBlobSizeShorter = 0x04;
inline constexpr uint8_t kStateBlobSizeNegative = 0x08;
inline constexpr uint8_t kStateBlobSizeNullBlob = 0x0C;
inline constexpr uint8_t kStateBlobGet2160 = 0x10;
inline constexpr uint8_t kStateBlobGetTooSmall = 0x20;
inline constexpr uint8_t kStateBlobGetQueryFirst = 0x30;
inline constexpr uint8_t kStateBlobStampKind = 0x80;

struct StateBlobOutcome {
    std::string failure;
    int64_t setStateResult = 0;
};
[[nodiscard]] std::vector<uint8_t> EncodeStateBlobInput(uint8_t options, uint8_t adjust0,
                                                        uint8_t adjust1,
                                                        std::span<const uint8_t> blob);
// DRV_OPEN, ICM_SETSTATE, ICM_GETSTATE, ICM_GETINFO, DRV_CLOSE through the driver's entry.
[[nodiscard]] StateBlobOutcome RunStateBlobHarness(std::span<const uint8_t> data);

// Settings file input: the file's bytes. The same bytes are also stored as the "bSettings",
// "strRootDirectory" and decimal values of a registry key ("KZ90" for an even size, "KZ91" for
// an odd one) that an instance then opens.
struct SettingsFileOutcome {
    std::string failure;
    bool loaded = false;  // LoadSettingsFile reported success (a complete record)
};
[[nodiscard]] SettingsFileOutcome RunSettingsFileHarness(std::span<const uint8_t> data);

// Registry store input: the store file's bytes. They are parsed as they stand and, when the
// magic is present, once more with the header checksum made to match, so that the entries are
// reached; the parsed store is then written as the registry and opened by an instance.
struct RegistryStoreOutcome {
    std::string failure;
    bool parsed = false;              // the bytes as they stand
    bool parsedWithChecksum = false;  // the bytes with the checksum made to match
};
[[nodiscard]] RegistryStoreOutcome RunRegistryStoreHarness(std::span<const uint8_t> data);

// The header checksum of a store file, as the store writes it; also used to build seeds.
[[nodiscard]] uint32_t RegistryStoreChecksum(std::span<const uint8_t> body);
inline constexpr size_t kRegistryStoreHeaderSize = 16;  // magic, entry count, checksum

}  // namespace kz9test
