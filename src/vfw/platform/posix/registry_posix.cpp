#include <algorithm>
#include <cstring>

#include "platform/posix/registry_store.h"
#include "platform/registry.h"

namespace kz9 {

void RegistryKey::Close() {
    open_ = false;
    writable_ = false;
    pathLength_ = 0;
}

RegistryKey RegistryKey::OpenForQuery(std::string_view path) {
    RegistryKey key;
    if (path.empty() || path.size() > kRegistryStoreMaxKeyLength) return key;
    RegistryStore store;
    (void)LoadRegistryStore(RegistryStorePath(), store);
    if (!RegistryStoreHasKey(store, path)) return key;
    std::memcpy(key.path_, path.data(), path.size());
    key.pathLength_ = path.size();
    key.open_ = true;
    return key;
}

RegistryKey RegistryKey::Create(std::string_view path) {
    RegistryKey key;
    if (path.empty() || path.size() > kRegistryStoreMaxKeyLength) return key;
    const std::string storePath = RegistryStorePath();
    RegistryStore store;
    (void)LoadRegistryStore(storePath, store);
    if (!RegistryStoreHasKey(store, path)) {
        store.keys.emplace_back(path);
        if (!SaveRegistryStore(storePath, store)) return key;
    }
    std::memcpy(key.path_, path.data(), path.size());
    key.pathLength_ = path.size();
    key.open_ = true;
    key.writable_ = true;
    return key;
}

RegistryStatus RegistryKey::Query(std::string_view valueName, std::span<std::uint8_t> destination,
                                  std::size_t& copied, RegistryValueType* type) const {
    copied = 0;
    if (!open_) return RegistryStatus::notFound;
    RegistryStore store;
    if (!LoadRegistryStore(RegistryStorePath(), store)) return RegistryStatus::notFound;
    const std::string_view path(path_, pathLength_);
    const RegistryStoreValue* v = FindRegistryStoreValue(store, path, valueName);
    if (v == nullptr) return RegistryStatus::notFound;
    copied = std::min(v->data.size(), destination.size());
    std::copy_n(v->data.begin(), copied, destination.begin());
    if (type != nullptr) *type = static_cast<RegistryValueType>(v->type);
    return RegistryStatus::ok;
}

namespace {

RegistryStatus StoreValue(std::string_view path, std::string_view valueName, RegistryValueType type,
                          std::span<const std::uint8_t> bytes) {
    if (valueName.size() > kRegistryStoreMaxNameLength ||
        bytes.size() > kRegistryStoreMaxDataLength) {
        return RegistryStatus::failed;
    }
    const std::string storePath = RegistryStorePath();
    RegistryStore store;
    (void)LoadRegistryStore(storePath, store);
    if (!RegistryStoreHasKey(store, path)) store.keys.emplace_back(path);
    auto it =
        std::find_if(store.values.begin(), store.values.end(), [&](const RegistryStoreValue& v) {
            return RegistryNamesEqual(v.key, path) && RegistryNamesEqual(v.name, valueName);
        });
    if (it == store.values.end()) {
        store.values.push_back(
            RegistryStoreValue{std::string(path), std::string(valueName), 0, {}});
        it = store.values.end() - 1;
    }
    it->type = static_cast<std::uint32_t>(type);
    it->data.assign(bytes.begin(), bytes.end());
    return SaveRegistryStore(storePath, store) ? RegistryStatus::ok : RegistryStatus::failed;
}

}  // namespace

RegistryStatus RegistryKey::SetString(std::string_view valueName, std::string_view text) {
    if (!open_ || !writable_) return RegistryStatus::failed;
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return StoreValue(std::string_view(path_, pathLength_), valueName, RegistryValueType::string,
                      bytes);
}

RegistryStatus RegistryKey::SetBinary(std::string_view valueName,
                                      std::span<const std::uint8_t> bytes) {
    if (!open_ || !writable_) return RegistryStatus::failed;
    return StoreValue(std::string_view(path_, pathLength_), valueName, RegistryValueType::binary,
                      bytes);
}

RegistryStatus RegistryKey::DeleteValue(std::string_view valueName) {
    if (!open_ || !writable_) return RegistryStatus::failed;
    const std::string storePath = RegistryStorePath();
    RegistryStore store;
    if (!LoadRegistryStore(storePath, store)) return RegistryStatus::ok;
    const std::string_view path(path_, pathLength_);
    const auto removed =
        std::remove_if(store.values.begin(), store.values.end(), [&](const RegistryStoreValue& v) {
            return RegistryNamesEqual(v.key, path) && RegistryNamesEqual(v.name, valueName);
        });
    if (removed == store.values.end()) return RegistryStatus::ok;
    store.values.erase(removed, store.values.end());
    return SaveRegistryStore(storePath, store) ? RegistryStatus::ok : RegistryStatus::failed;
}

}  // namespace kz9
