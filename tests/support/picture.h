#pragma once

// Picture helpers for tests: I420 pictures stored top row first, the decoder driven through
// its decoder object, and MD5 of picture bytes.

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kz9 {
struct DecoderObject;
}

namespace kz9test {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;  // Y, then U, then V; each plane top row first

    Picture() = default;
    Picture(int w, int h) : width(w), height(h), bytes(static_cast<size_t>(w) * h * 3 / 2, 0) {}
    // plane 0 Y, 1 U, 2 V; row 0 is the top row.
    [[nodiscard]] uint8_t& At(int plane, int x, int row) {
        return bytes[Offset(plane) + static_cast<size_t>(row) * PlaneWidth(plane) + x];
    }
    [[nodiscard]] uint8_t At(int plane, int x, int row) const {
        return bytes[Offset(plane) + static_cast<size_t>(row) * PlaneWidth(plane) + x];
    }
    [[nodiscard]] int PlaneWidth(int plane) const { return plane == 0 ? width : width / 2; }
    [[nodiscard]] int PlaneHeight(int plane) const { return plane == 0 ? height : height / 2; }
    [[nodiscard]] size_t Offset(int plane) const {
        const size_t luma = static_cast<size_t>(width) * height;
        return plane == 0 ? 0 : plane == 1 ? luma : luma + luma / 4;
    }
    friend bool operator==(const Picture&, const Picture&) = default;
};

[[nodiscard]] std::string Md5Hex(std::span<const uint8_t> bytes);

// The decoder object made by the KZ9 constructor, fed one frame at a time as the driver does.
class TestDecoder {
  public:
    TestDecoder();
    ~TestDecoder();
    TestDecoder(const TestDecoder&) = delete;
    TestDecoder& operator=(const TestDecoder&) = delete;

    // The decode operation's result (0, -5 or -8). The frame is copied into an exact-size buffer.
    [[nodiscard]] int Decode(std::span<const uint8_t> frame);
    // The picture shown now (the last decoded frame), top row first.
    [[nodiscard]] Picture Shown() const;
    [[nodiscard]] kz9::DecoderObject* object() const { return object_; }

  private:
    kz9::DecoderObject* object_ = nullptr;
    std::vector<uint8_t> copy_;
};

}  // namespace kz9test
