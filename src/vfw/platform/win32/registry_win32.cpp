/*
 * Implements a registry key object under HKEY_LOCAL_MACHINE with the ANSI API. One factory opens
 * an existing key for reading values, the other opens or creates a key that can also be written. A
 * failed open gives back a closed object and no error code. Reads check open_, and writes need
 * writable_ as well. Names and paths arrive as string views and are copied to std::string to gain
 * the terminator the API needs.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/vfw_types.h"

namespace kz9 {
namespace {

HKEY AsKey(void* handle) {
    return static_cast<HKEY>(handle);
}

std::string ToString(std::string_view s) {
    return std::string(s);
}

}  // namespace

// Resets the state along with the handle, so a second call closes nothing and later queries report
// kNotFound.
void RegistryKey::Close() {
    if (open_ && handle_ != nullptr) RegCloseKey(AsKey(handle_));
    handle_ = nullptr;
    open_ = false;
    writable_ = false;
    pathLength_ = 0;
    values_.reset();
}

RegistryKey RegistryKey::OpenForQuery(std::string_view path) {
    RegistryKey key;
    // A path must leave at least one spare byte in path_; an empty or longer one gives a closed
    // key without asking the system.
    if (path.empty() || path.size() >= sizeof(key.path_)) return key;
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ToString(path).c_str(), 0, KEY_QUERY_VALUE, &h) !=
        ERROR_SUCCESS) {
        return key;
    }
    key.handle_ = h;
    key.open_ = true;
    std::memcpy(key.path_, path.data(), path.size());
    key.pathLength_ = path.size();
    return key;
}

RegistryKey RegistryKey::Create(std::string_view path) {
    RegistryKey key;
    if (path.empty() || path.size() >= sizeof(key.path_)) return key;
    HKEY h = nullptr;
    DWORD disposition = 0;
    // Full access under HKEY_LOCAL_MACHINE normally needs administrator rights; when it is
    // refused, the key comes back closed.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, ToString(path).c_str(), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &h,
                        &disposition) != ERROR_SUCCESS) {
        return key;
    }
    key.handle_ = h;
    key.open_ = true;
    key.writable_ = true;
    std::memcpy(key.path_, path.data(), path.size());
    key.pathLength_ = path.size();
    return key;
}

// Still returns kOk when the value is longer than destination: a 100-byte value read into 63 bytes
// gives copied = 63. A failed read is reported as kNotFound, whatever the system's error was.
RegistryStatus RegistryKey::Query(std::string_view valueName, std::span<std::uint8_t> destination,
                                  std::size_t& copied, RegistryValueType* type) const {
    copied = 0;
    if (!open_) return RegistryStatus::kNotFound;
    const std::string name = ToString(valueName);
    DWORD storedType = 0;
    DWORD size = 0;
    if (RegQueryValueExA(AsKey(handle_), name.c_str(), nullptr, &storedType, nullptr, &size) !=
        ERROR_SUCCESS) {
        return RegistryStatus::kNotFound;
    }
    // The system refuses to copy a value into a smaller buffer; read it whole and keep the prefix.
    std::vector<std::uint8_t> data(size);
    // The value may change between the two calls. If it grew, the second call fails and the result
    // is kNotFound; if it shrank, got holds the smaller size.
    DWORD got = size;
    if (size > 0 && RegQueryValueExA(AsKey(handle_), name.c_str(), nullptr, &storedType,
                                     data.data(), &got) != ERROR_SUCCESS) {
        return RegistryStatus::kNotFound;
    }
    copied = std::min<std::size_t>(std::min<std::size_t>(got, data.size()), destination.size());
    std::copy_n(data.begin(), copied, destination.begin());
    if (type != nullptr) {
        *type = storedType == REG_BINARY ? RegistryValueType::kBinary : RegistryValueType::kString;
    }
    return RegistryStatus::kOk;
}

RegistryStatus RegistryKey::SetString(std::string_view valueName, std::string_view text) {
    if (!open_ || !writable_) return RegistryStatus::kFailed;
    const std::string value = ToString(text);
    // The count includes the terminating zero, as REG_SZ data should: "abc" is stored as 4 bytes.
    const auto status = RegSetValueExA(AsKey(handle_), ToString(valueName).c_str(), 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(value.c_str()),
                                       static_cast<DWORD>(value.size() + 1));
    return status == ERROR_SUCCESS ? RegistryStatus::kOk : RegistryStatus::kFailed;
}

RegistryStatus RegistryKey::SetBinary(std::string_view valueName,
                                      std::span<const std::uint8_t> bytes) {
    if (!open_ || !writable_) return RegistryStatus::kFailed;
    const auto status = RegSetValueExA(AsKey(handle_), ToString(valueName).c_str(), 0, REG_BINARY,
                                       bytes.data(), static_cast<DWORD>(bytes.size()));
    return status == ERROR_SUCCESS ? RegistryStatus::kOk : RegistryStatus::kFailed;
}

RegistryStatus RegistryKey::DeleteValue(std::string_view valueName) {
    if (!open_ || !writable_) return RegistryStatus::kFailed;
    const auto status = RegDeleteValueA(AsKey(handle_), ToString(valueName).c_str());
    // A value that is already gone counts as deleted.
    return (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) ? RegistryStatus::kOk
                                                                       : RegistryStatus::kFailed;
}

}  // namespace kz9
