// Keys and values under HKEY_LOCAL_MACHINE. On Windows this is the system registry; elsewhere a
// persistent file-backed store with the same behaviour (see registry_store.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace kz9 {

struct RegistryStore;

enum class RegistryValueType : std::uint32_t { kString = 1, kBinary = 3 };

enum class RegistryStatus : int {
    kOk = 0,
    kNotFound = -1,  // key or value absent, or the store unreadable
    kFailed = -2,    // the store or the key could not be written
};

// An open key. Owns the system handle (or the store path) and closes it on destruction.
class RegistryKey {
  public:
    RegistryKey() = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    RegistryKey(RegistryKey&& other) noexcept;
    RegistryKey& operator=(RegistryKey&& other) noexcept;
    ~RegistryKey();

    // Opens an existing key for reading; IsOpen() is false if it does not exist. Where the
    // registry is a file, the key holds its values as they stood when it was opened (or last
    // written through it), so that a reader of several values reads the file once.
    [[nodiscard]] static RegistryKey OpenForQuery(std::string_view path);
    // Opens the key for reading and writing, creating it (non-volatile) if needed.
    [[nodiscard]] static RegistryKey Create(std::string_view path);

    [[nodiscard]] bool IsOpen() const { return open_; }

    // Copies at most destination.size() bytes of the stored value into destination; a longer
    // value is truncated. copied receives the number of bytes written, type the stored type.
    [[nodiscard]] RegistryStatus Query(std::string_view valueName,
                                       std::span<std::uint8_t> destination, std::size_t& copied,
                                       RegistryValueType* type = nullptr) const;
    // Stores a string value (without the terminating zero in text; one is stored after it).
    [[nodiscard]] RegistryStatus SetString(std::string_view valueName, std::string_view text);
    [[nodiscard]] RegistryStatus SetBinary(std::string_view valueName,
                                           std::span<const std::uint8_t> bytes);
    // Removes a value; absent values are not an error.
    [[nodiscard]] RegistryStatus DeleteValue(std::string_view valueName);

    void Close();

  private:
    bool open_ = false;
    bool writable_ = false;
    // Windows: the HKEY. Elsewhere: the key path, kept to address the store, and the key's
    // values.
    void* handle_ = nullptr;
    char path_[512] = {};
    std::size_t pathLength_ = 0;
    std::shared_ptr<const RegistryStore> values_;
};

}  // namespace kz9
