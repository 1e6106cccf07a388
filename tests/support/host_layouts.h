#pragma once

// Host pictures in every layout that the compress side accepts, made from an I420 picture (top
// row first) the way a capture or editing program would hand them over: RGB bottom-up with rows
// padded to 4 bytes, YUV top-down. Shared by the native tests and the Windows hosts, which must
// build the same bytes from the same clip, so it depends on the standard library alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kz9test {

enum class HostLayout { kRgb24, kDib24, kRgb32, kI420, kYv12, kY12i, kYuy2, kYvu9 };

struct HostLayoutInfo {
    HostLayout layout;
    const char* name;
    uint32_t compression;  // biCompression
    uint16_t bitCount;     // biBitCount
};

[[nodiscard]] constexpr uint32_t HostFourCC(const char (&text)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

inline constexpr std::array<HostLayoutInfo, 8> kHostLayouts = {{
    {HostLayout::kRgb24, "RGB24", 0, 24},
    {HostLayout::kDib24, "DIB24", HostFourCC("DIB "), 24},
    {HostLayout::kRgb32, "RGB32", 0, 32},
    {HostLayout::kI420, "I420", HostFourCC("I420"), 12},
    {HostLayout::kYv12, "YV12", HostFourCC("YV12"), 12},
    {HostLayout::kY12i, "Y12I", HostFourCC("Y12I"), 12},
    {HostLayout::kYuy2, "YUY2", HostFourCC("YUY2"), 16},
    {HostLayout::kYvu9, "YVU9", HostFourCC("YVU9"), 9},
}};

[[nodiscard]] const HostLayoutInfo* FindHostLayout(std::string_view name);
[[nodiscard]] const HostLayoutInfo& HostLayoutOf(HostLayout layout);

// Bytes of a width x height picture in the layout (biSizeImage). Width and height must be
// even, and multiples of 4 for YVU9.
[[nodiscard]] std::size_t HostPictureBytes(HostLayout layout, int width, int height);

// The top-left width x height part of an I420 picture of sourceWidth x sourceHeight, in the
// layout. RGB comes from the studio-range BT.601 matrix; the spare byte of 32-bit RGB holds a
// pattern, which the driver must ignore.
[[nodiscard]] std::vector<uint8_t> MakeHostPicture(HostLayout layout, const uint8_t* i420,
                                                   int sourceWidth, int sourceHeight, int width,
                                                   int height);

// 64-bit FNV-1a, for per-frame digests that two builds print and compare.
[[nodiscard]] uint64_t Fnv1a64(const uint8_t* bytes, std::size_t size);

}  // namespace kz9test
