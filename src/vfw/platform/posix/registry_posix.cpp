/*
 * Implements opening, reading and changing registry keys on top of the store file. Opening or
 * creating a key loads the store and keeps a private snapshot of that key's values; Query reads
 * the snapshot and never the file. Setting and deleting go back to the file through
 * UpdateRegistryStore, under the writers' lock, and on success swap in a fresh snapshot of the
 * store as it then stands. Changes that others made to the same key therefore show up after a
 * write through this object, while a key opened for query keeps what it loaded.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "platform/posix/registry_store.h"
#include "platform/registry.h"

namespace kz9 {
namespace {

// The values of one key, taken out of a store that is no longer needed.
std::shared_ptr<const RegistryStore> ValuesOfKey(RegistryStore&& store, std::string_view key) {
    auto values = std::make_shared<RegistryStore>();
    values->keys.emplace_back(key);
    for (RegistryStoreValue& v : store.values) {
        // Matching values are moved, not copied, so the store passed in is left with hollow
        // entries and must not be read afterwards.
        if (RegistryNamesEqual(v.key, key)) values->values.push_back(std::move(v));
    }
    return values;
}

// The limit of 511 bytes keeps the memcpy into the 512-byte path_ within bounds, in both
// OpenForQuery and Create.
bool IsValidKeyPath(std::string_view path) {
    return !path.empty() && path.size() <= kRegistryStoreMaxKeyLength;
}

}  // namespace

// The bytes in path_ stay, but the zero length hides them. Repeated calls do no harm, so a key
// closed by hand can still be destroyed or assigned to.
void RegistryKey::Close() {
    open_ = false;
    writable_ = false;
    pathLength_ = 0;
    values_.reset();
}

RegistryKey RegistryKey::OpenForQuery(std::string_view path) {
    RegistryKey key;
    if (!IsValidKeyPath(path)) return key;
    RegistryStore store;
    (void)ReadRegistryStoreFile(RegistryStorePath(), store);
    // The read status can be dropped because the store is empty unless it loaded: a missing or
    // damaged file looks like an absent key.
    if (!RegistryStoreHasKey(store, path)) return key;
    std::memcpy(key.path_, path.data(), path.size());
    key.pathLength_ = path.size();
    key.values_ = ValuesOfKey(std::move(store), path);
    key.open_ = true;
    return key;
}

RegistryKey RegistryKey::Create(std::string_view path) {
    RegistryKey key;
    if (!IsValidKeyPath(path)) return key;
    RegistryStore store;
    const bool updated = UpdateRegistryStore(
        RegistryStorePath(),
        [&](RegistryStore& s) {
            // For an existing key, false skips the rewrite, yet UpdateRegistryStore still succeeds
            // and fills store.
            if (RegistryStoreHasKey(s, path)) return false;
            s.keys.emplace_back(path);
            return true;
        },
        store);
    if (!updated) return key;
    std::memcpy(key.path_, path.data(), path.size());
    key.pathLength_ = path.size();
    key.values_ = ValuesOfKey(std::move(store), path);
    key.open_ = true;
    key.writable_ = true;
    return key;
}

RegistryStatus RegistryKey::Query(std::string_view valueName, std::span<std::uint8_t> destination,
                                  std::size_t& copied, RegistryValueType* type) const {
    copied = 0;
    if (!open_ || values_ == nullptr) return RegistryStatus::kNotFound;
    const RegistryStoreValue* v =
        FindRegistryStoreValue(*values_, std::string_view(path_, pathLength_), valueName);
    if (v == nullptr) return RegistryStatus::kNotFound;
    // With 10 stored bytes and room for 4, copied becomes 4 and the status is still kOk.
    copied = std::min(v->data.size(), destination.size());
    std::copy_n(v->data.begin(), copied, destination.begin());
    // The parser accepts any 32-bit type, so the result may be neither kString nor kBinary.
    if (type != nullptr) *type = static_cast<RegistryValueType>(v->type);
    return RegistryStatus::kOk;
}

namespace {

// Stores one value; the key's values afterwards, or null when nothing was written.
std::shared_ptr<const RegistryStore> StoreValue(std::string_view path, std::string_view valueName,
                                                RegistryValueType type,
                                                std::span<const std::uint8_t> bytes) {
    // Refused here because the serializer would otherwise cut the name or data silently.
    if (valueName.size() > kRegistryStoreMaxNameLength ||
        bytes.size() > kRegistryStoreMaxDataLength) {
        return nullptr;
    }
    const auto change = [&](RegistryStore& store) {
        // The key may have vanished since it was opened, for instance because the file was removed
        // or damaged; without its entry OpenForQuery would not find the value's key.
        if (!RegistryStoreHasKey(store, path)) store.keys.emplace_back(path);
        auto it = std::find_if(
            store.values.begin(), store.values.end(), [&](const RegistryStoreValue& v) {
                return RegistryNamesEqual(v.key, path) && RegistryNamesEqual(v.name, valueName);
            });
        if (it == store.values.end()) {
            store.values.push_back(
                RegistryStoreValue{std::string(path), std::string(valueName), 0, {}});
            // push_back may have reallocated the vector, so the old iterator cannot be used.
            it = store.values.end() - 1;
        }
        it->type = static_cast<std::uint32_t>(type);
        it->data.assign(bytes.begin(), bytes.end());
        return true;
    };
    RegistryStore result;
    if (!UpdateRegistryStore(RegistryStorePath(), change, result)) return nullptr;
    return ValuesOfKey(std::move(result), path);
}

}  // namespace

RegistryStatus RegistryKey::SetString(std::string_view valueName, std::string_view text) {
    if (!open_ || !writable_) return RegistryStatus::kFailed;
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // "abc" is stored, and later returned by Query, as 4 bytes; the zero also counts towards the
    // data limit.
    bytes.push_back(0);
    auto values = StoreValue(std::string_view(path_, pathLength_), valueName,
                             RegistryValueType::kString, bytes);
    if (values == nullptr) return RegistryStatus::kFailed;
    values_ = std::move(values);
    return RegistryStatus::kOk;
}

RegistryStatus RegistryKey::SetBinary(std::string_view valueName,
                                      std::span<const std::uint8_t> bytes) {
    if (!open_ || !writable_) return RegistryStatus::kFailed;
    auto values = StoreValue(std::string_view(path_, pathLength_), valueName,
                             RegistryValueType::kBinary, bytes);
    if (values == nullptr) return RegistryStatus::kFailed;
    values_ = std::move(values);
    return RegistryStatus::kOk;
}

RegistryStatus RegistryKey::DeleteValue(std::string_view valueName) {
    if (!open_ || !writable_) return RegistryStatus::kFailed;
    const std::string_view path(path_, pathLength_);
    RegistryStore store;
    const bool updated = UpdateRegistryStore(
        RegistryStorePath(),
        [&](RegistryStore& s) {
            const auto removed =
                std::remove_if(s.values.begin(), s.values.end(), [&](const RegistryStoreValue& v) {
                    return RegistryNamesEqual(v.key, path) && RegistryNamesEqual(v.name, valueName);
                });
            // Nothing matched, so the file is not rewritten, and DeleteValue still reports kOk.
            if (removed == s.values.end()) return false;
            s.values.erase(removed, s.values.end());
            return true;
        },
        store);
    if (!updated) return RegistryStatus::kFailed;
    values_ = ValuesOfKey(std::move(store), path);
    return RegistryStatus::kOk;
}

}  // namespace kz9
