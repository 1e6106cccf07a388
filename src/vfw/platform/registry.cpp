// The ownership part of RegistryKey, the same on every platform; Close is the platform's.
#include "platform/registry.h"

#include <cstring>
#include <utility>

namespace kz9 {

RegistryKey::RegistryKey(RegistryKey&& other) noexcept {
    *this = std::move(other);
}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
    if (this != &other) {
        Close();
        open_ = std::exchange(other.open_, false);
        writable_ = std::exchange(other.writable_, false);
        handle_ = std::exchange(other.handle_, nullptr);
        std::memcpy(path_, other.path_, sizeof(path_));
        pathLength_ = std::exchange(other.pathLength_, 0);
        values_ = std::move(other.values_);
    }
    return *this;
}

RegistryKey::~RegistryKey() {
    Close();
}

}  // namespace kz9
