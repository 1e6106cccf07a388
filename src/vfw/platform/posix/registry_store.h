// The file that stands in for the system registry where there is none. Every length read from
// it is checked; a file that fails any check reads as an empty store.
#pragma once

#include <cstddef>
#include <cstdint>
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

// A missing, unreadable or damaged file gives an empty store and false.
[[nodiscard]] bool LoadRegistryStore(const std::string& path, RegistryStore& store);
// Writes a temporary file beside the store, flushes it to disk and renames it over the store,
// so that a crash leaves either the old or the new store, never a mixture.
[[nodiscard]] bool SaveRegistryStore(const std::string& path, const RegistryStore& store);

// The temporary file a thread writes before renaming it over the store.
[[nodiscard]] std::string RegistryStoreTemporaryPath(const std::string& path, long process,
                                                     long thread);

[[nodiscard]] bool RegistryStoreHasKey(const RegistryStore& store, std::string_view key);
[[nodiscard]] const RegistryStoreValue* FindRegistryStoreValue(const RegistryStore& store,
                                                               std::string_view key,
                                                               std::string_view name);

}  // namespace kz9
