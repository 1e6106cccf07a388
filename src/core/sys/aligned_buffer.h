#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kz9 {

// Owner of one heap block whose usable part starts at a 32-byte aligned address: 32 spare
// bytes are allocated and the address rounded up; the block is freed through the address
// that was allocated. Allocation failure is reported, never thrown.
class AlignedBuffer {
  public:
    static constexpr size_t kAlignment = 32;

    AlignedBuffer() = default;
    AlignedBuffer(AlignedBuffer&&) noexcept = default;
    AlignedBuffer& operator=(AlignedBuffer&&) noexcept = default;
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    // Frees any previous block, then allocates `bytes` usable bytes (contents undefined).
    [[nodiscard]] bool Allocate(size_t bytes) {
        Reset();
        if (bytes > SIZE_MAX - kAlignment) return false;
        void* raw = std::malloc(bytes + kAlignment);
        if (raw == nullptr) return false;
        storage_.reset(static_cast<uint8_t*>(raw));
        const uintptr_t address = reinterpret_cast<uintptr_t>(raw);
        aligned_ = storage_.get() + ((kAlignment - (address % kAlignment)) % kAlignment);
        size_ = bytes;
        return true;
    }

    [[nodiscard]] bool AllocateZeroed(size_t bytes) {
        if (!Allocate(bytes)) return false;
        if (bytes != 0) std::memset(aligned_, 0, bytes);
        return true;
    }

    void Reset() {
        storage_.reset();
        aligned_ = nullptr;
        size_ = 0;
    }

    [[nodiscard]] uint8_t* data() { return aligned_; }
    [[nodiscard]] const uint8_t* data() const { return aligned_; }
    [[nodiscard]] size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return aligned_ == nullptr; }

    // Typed view of the usable bytes; T must be trivially copyable and at most 32-aligned.
    template <typename T>
    [[nodiscard]] T* as() {
        static_assert(alignof(T) <= kAlignment);
        return reinterpret_cast<T*>(aligned_);
    }
    template <typename T>
    [[nodiscard]] const T* as() const {
        static_assert(alignof(T) <= kAlignment);
        return reinterpret_cast<const T*>(aligned_);
    }

  private:
    struct FreeDeleter {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, FreeDeleter> storage_;
    uint8_t* aligned_ = nullptr;
    size_t size_ = 0;
};

}  // namespace kz9
