// The file that stands in for the system registry where there is none. Every length read from
// it is checked; a file that fails any check, and a path that names anything but a regular file,
// reads as an empty store.
//
// Readers take no lock: every write replaces the whole file in one step, so a reader sees the
// store before or after a write, never during one. Writers take turns through a lock on a file
// beside the store, held across reading, changing and replacing it, so that concurrent writers in
// any number of processes and threads never lose each other's values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kz9 {

struct RegistryStoreValue {
    std::string key;
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

struct RegistryStore {
    std::vector<std::string> keys;
    std::vector<RegistryStoreValue> values;
};

inline constexpr std::size_t kRegistryStoreMaxKeyLength = 511;
inline constexpr std::size_t kRegistryStoreMaxNameLength = 255;
inline constexpr std::size_t kRegistryStoreMaxDataLength = 1u << 20;
inline constexpr std::size_t kRegistryStoreMaxFileSize = 16u << 20;

// Keys and value names compare as the system registry compares them: ASCII case-insensitive.
[[nodiscard]] bool RegistryNamesEqual(std::string_view a, std::string_view b);

[[nodiscard]] bool ParseRegistryStore(std::span<const std::uint8_t> bytes, RegistryStore& store);
[[nodiscard]] std::vector<std::uint8_t> SerializeRegistryStore(const RegistryStore& store);

// KZ9_REGISTRY if set and not empty, else $XDG_CONFIG_HOME/kz9/registry, else
// $HOME/.config/kz9/registry; empty if none of these is available.
[[nodiscard]] std::string RegistryStorePath();

enum class RegistryStoreRead {
    kLoaded,
    kAbsent,      // no file: a store without keys
    kDamaged,     // a file that fails a check (or is too large): replaced by the next write
    kNotRegular,  // a directory, pipe or device: never read, never replaced
    kUnreadable,  // a file that cannot be opened or read: never replaced
};

// Reads the whole store; on anything but loaded, store is empty. Never blocks: a pipe or device
// at the path is refused before it is opened.
[[nodiscard]] RegistryStoreRead ReadRegistryStoreFile(const std::string& path,
                                                      RegistryStore& store);
// ReadRegistryStoreFile, true when loaded.
[[nodiscard]] bool LoadRegistryStore(const std::string& path, RegistryStore& store);

// The file whose lock writers hold: the store's path with ".lock" appended. It is left in place
// (removing it would let two writers lock different files).
[[nodiscard]] std::string RegistryStoreLockPath(const std::string& path);

// Returns true when it changed the store it is given; false leaves the file as it is.
using RegistryStoreChange = std::function<bool(RegistryStore&)>;
// One locked read-modify-write: takes the writers' lock (waiting for the writer that holds it),
// reads the store, applies change and, if it changed anything, replaces the file atomically (a
// new file beside it, flushed and renamed over it). result receives the store as it stands
// afterwards. False, with the file unchanged, when the lock cannot be taken, the path names
// something the store may not replace, or the write fails.
[[nodiscard]] bool UpdateRegistryStore(const std::string& path, const RegistryStoreChange& change,
                                       RegistryStore& result);

[[nodiscard]] bool RegistryStoreHasKey(const RegistryStore& store, std::string_view key);
[[nodiscard]] const RegistryStoreValue* FindRegistryStoreValue(const RegistryStore& store,
                                                               std::string_view key,
                                                               std::string_view name);

}  // namespace kz9
