/*
 * Builds the picture a host would pass to the compress side, converting the top-left part of an
 * I420 picture into a requested layout. MakeHostPicture wraps the input planes in a Source, sizes
 * the result with HostPictureBytes and fills it with the writer for that layout, so size formula
 * and writer must agree on strides and plane order. The table lookups map names and enum values to
 * header fields, and Fnv1a64 condenses finished bytes into a digest. No state is kept between
 * calls.
 */
#include "support/host_layouts.h"

#include <algorithm>

namespace kz9test {
namespace {

// Borrowed views of the three I420 planes, each with its own stride. The accessors check no
// bounds, and chroma coordinates are in chroma samples, half the luma ones.
struct Source {
    const uint8_t* y;
    const uint8_t* u;
    const uint8_t* v;
    std::size_t lumaStride;
    std::size_t chromaStride;

    [[nodiscard]] uint8_t Y(int x, int row) const {
        return y[static_cast<std::size_t>(row) * lumaStride + static_cast<std::size_t>(x)];
    }
    [[nodiscard]] uint8_t U(int x, int row) const {
        return u[static_cast<std::size_t>(row) * chromaStride + static_cast<std::size_t>(x)];
    }
    [[nodiscard]] uint8_t V(int x, int row) const {
        return v[static_cast<std::size_t>(row) * chromaStride + static_cast<std::size_t>(x)];
    }
};

uint8_t Clamp255(int value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// Rows of 24-bit RGB are padded to 4 bytes; 32-bit rows are whole.
std::size_t RgbRowBytes(int width, int bytesPerPixel) {
    return (static_cast<std::size_t>(width) * static_cast<std::size_t>(bytesPerPixel) + 3) / 4 * 4;
}

// Integer conversion with coefficients scaled by 256; adding 128 before the shift rounds. Y 235
// with neutral chroma gives 298 * 219 + 128 = 65390, and >> 8 yields 255. Y 255 would yield 278,
// hence the clamp. Bytes are stored blue, green, red, and a 2 x 2 block of pixels shares one
// chroma pair.
void WriteRgb(const Source& s, int width, int height, int bytesPerPixel, uint8_t* out) {
    const std::size_t rowBytes = RgbRowBytes(width, bytesPerPixel);
    for (int row = 0; row < height; ++row) {
        // Bottom-up: the picture's top row is stored last.
        uint8_t* line = out + static_cast<std::size_t>(height - 1 - row) * rowBytes;
        for (int x = 0; x < width; ++x) {
            const int c = 298 * (s.Y(x, row) - 16);
            const int d = s.U(x / 2, row / 2) - 128;
            const int e = s.V(x / 2, row / 2) - 128;
            uint8_t* pixel = line + static_cast<std::size_t>(x) * bytesPerPixel;
            pixel[0] = Clamp255((c + 516 * d + 128) >> 8);
            pixel[1] = Clamp255((c - 100 * d - 208 * e + 128) >> 8);
            pixel[2] = Clamp255((c + 409 * e + 128) >> 8);
            // Varies with position and wraps at 256: 0x35 at the origin, 0x3C one pixel to the
            // right.
            if (bytesPerPixel == 4) pixel[3] = static_cast<uint8_t>(x * 7 + row * 13 + 0x35);
        }
    }
}

// Packs the rows: the source advances by its own stride, the target by width, which is what crops
// a wider picture.
void CopyPlane(const uint8_t* from, std::size_t fromStride, int width, int height, uint8_t* to) {
    for (int row = 0; row < height; ++row) {
        std::copy_n(from + static_cast<std::size_t>(row) * fromStride, width,
                    to + static_cast<std::size_t>(row) * static_cast<std::size_t>(width));
    }
}

// One sample per 4 x 4 luma block: the rounded mean of the four 4:2:0 samples it covers.
void QuarterPlane(const uint8_t* from, std::size_t fromStride, int width, int height, uint8_t* to) {
    for (int row = 0; row < height / 4; ++row) {
        for (int x = 0; x < width / 4; ++x) {
            const uint8_t* p = from + static_cast<std::size_t>(2 * row) * fromStride +
                               static_cast<std::size_t>(2 * x);
            to[static_cast<std::size_t>(row) * static_cast<std::size_t>(width / 4) +
               static_cast<std::size_t>(x)] =
                static_cast<uint8_t>((p[0] + p[1] + p[fromStride] + p[fromStride + 1] + 2) / 4);
        }
    }
}

}  // namespace

// The match is exact and case-sensitive. The result points into the constant table, so callers
// must not free it, and is null for an unknown name.
const HostLayoutInfo* FindHostLayout(std::string_view name) {
    for (const HostLayoutInfo& info : kHostLayouts)
        if (name == info.name) return &info;
    return nullptr;
}

const HostLayoutInfo& HostLayoutOf(HostLayout layout) {
    for (const HostLayoutInfo& info : kHostLayouts)
        if (info.layout == layout) return info;
    // Reached only by a value that is not in the table; it yields the RGB24 entry.
    return kHostLayouts[0];
}

// YUV rows carry no padding. I420 at 176 x 144 takes 25344 + 2 * 88 * 72 = 38016 bytes, YVU9 at 16
// x 8 takes 128 + 2 * 4 * 2 = 144.
std::size_t HostPictureBytes(HostLayout layout, int width, int height) {
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    switch (layout) {
        case HostLayout::kRgb24:
        case HostLayout::kDib24:
            return RgbRowBytes(width, 3) * h;
        case HostLayout::kRgb32:
            return RgbRowBytes(width, 4) * h;
        case HostLayout::kI420:
        case HostLayout::kYv12:
        case HostLayout::kY12i:
            return w * h + 2 * (w / 2) * (h / 2);
        case HostLayout::kYuy2:
            return 2 * w * h;
        case HostLayout::kYvu9:
            return w * h + 2 * (w / 4) * (h / 4);
    }
    return 0;
}

std::vector<uint8_t> MakeHostPicture(HostLayout layout, const uint8_t* i420, int sourceWidth,
                                     int sourceHeight, int width, int height) {
    // An empty vector signals a size that is not positive or does not fit inside the source.
    if (width <= 0 || height <= 0 || width > sourceWidth || height > sourceHeight) return {};
    const auto sw = static_cast<std::size_t>(sourceWidth);
    const auto sh = static_cast<std::size_t>(sourceHeight);
    // Plane offsets come from the source size, not the cropped one: in an 8 x 4 source U starts at
    // byte 32 and V at byte 40.
    const Source s{i420, i420 + sw * sh, i420 + sw * sh + (sw / 2) * (sh / 2), sw, sw / 2};
    std::vector<uint8_t> out(HostPictureBytes(layout, width, height), 0);
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    const std::size_t chroma = (w / 2) * (h / 2);
    switch (layout) {
        case HostLayout::kRgb24:
        case HostLayout::kDib24:
            WriteRgb(s, width, height, 3, out.data());
            break;
        case HostLayout::kRgb32:
            WriteRgb(s, width, height, 4, out.data());
            break;
        case HostLayout::kI420:
        case HostLayout::kYv12:
        case HostLayout::kY12i: {
            // I420 stores U before V; YV12 and Y12I share the opposite order.
            const bool uFirst = layout == HostLayout::kI420;
            CopyPlane(s.y, s.lumaStride, width, height, out.data());
            CopyPlane(uFirst ? s.u : s.v, s.chromaStride, width / 2, height / 2,
                      out.data() + w * h);
            CopyPlane(uFirst ? s.v : s.u, s.chromaStride, width / 2, height / 2,
                      out.data() + w * h + chroma);
            break;
        }
        case HostLayout::kYuy2:
            for (int row = 0; row < height; ++row) {
                uint8_t* line = out.data() + static_cast<std::size_t>(row) * 2 * w;
                // Two pixels form a four-byte group Y, U, Y, V, and x + 1 is read, so width must
                // be even. Rows 0 and 1 repeat the same chroma row.
                for (int x = 0; x < width; x += 2) {
                    uint8_t* group = line + static_cast<std::size_t>(x) * 2;
                    group[0] = s.Y(x, row);
                    group[1] = s.U(x / 2, row / 2);
                    group[2] = s.Y(x + 1, row);
                    group[3] = s.V(x / 2, row / 2);
                }
            }
            break;
        case HostLayout::kYvu9: {
            const std::size_t quarter = (w / 4) * (h / 4);
            CopyPlane(s.y, s.lumaStride, width, height, out.data());
            // V comes first here too, and both planes are reduced to a quarter of the luma size
            // each way.
            QuarterPlane(s.v, s.chromaStride, width, height, out.data() + w * h);
            QuarterPlane(s.u, s.chromaStride, width, height, out.data() + w * h + quarter);
            break;
        }
    }
    return out;
}

uint64_t Fnv1a64(const uint8_t* bytes, std::size_t size) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (std::size_t i = 0; i < size; ++i) {
        // XOR before multiply is what makes this the 1a variant; the product wraps modulo 2^64.
        // With size 0 the starting value is returned.
        hash ^= bytes[i];
        hash *= 0x100000001B3ull;
    }
    return hash;
}

}  // namespace kz9test
