#pragma once

// What the faster converter forms share with each other: the products of the conversion
// tables as exact multiply-high steps, the row walk of the MMX-class members, and the
// one-pixel-at-a-time code that finishes the pixels after the last whole vector of a row.
// Internal linkage only (see converter_simd.h); included by the tier files alone.

#include <array>
#include <cstddef>
#include <cstdint>

#include "convert/output_converters.h"
#include "convert/output_surface.h"

namespace kz9 {
namespace {

// trunc(x x thousandths / 1000) as sign(x) x (|x| x whole + ((|x| x multiplier) >> 16 >> shift)):
// the unsigned 16-bit multiply-high of the vector forms, with the multiplier scaled up by the
// largest power of two that still fits 16 bits.
struct ProductStep {
    int32_t whole;
    int32_t multiplier;
    int32_t shift;
};

constexpr ProductStep StepOf(int32_t thousandths) {
    const int64_t fraction = thousandths % 1000;
    const auto scaled = [fraction](int32_t shift) {
        return (fraction * (int64_t{65536} << shift) + 999) / 1000;
    };
    int32_t shift = 0;
    while (shift < 15 && scaled(shift + 1) <= 65535) ++shift;
    return {thousandths / 1000, static_cast<int32_t>(scaled(shift)), shift};
}

constexpr int32_t StepProduct(const ProductStep& step, int32_t x) {
    const int32_t a = x < 0 ? -x : x;
    const int32_t p = a * step.whole + (((a * step.multiplier) >> 16) >> step.shift);
    return x < 0 ? -p : p;
}

constexpr bool StepIsExact(const ProductStep& step, int32_t thousandths, int32_t low,
                           int32_t high) {
    for (int32_t x = low; x <= high; ++x)
        if (StepProduct(step, x) != x * thousandths / 1000) return false;
    return true;
}

inline constexpr ProductStep kCbBlueStep = StepOf(2017);
inline constexpr ProductStep kCbGreenStep = StepOf(392);
inline constexpr ProductStep kCrRedStep = StepOf(1596);
inline constexpr ProductStep kCrGreenStep = StepOf(813);

// The vector forms rest on these: every chroma byte gives the table's product.
static_assert(StepIsExact(kCbBlueStep, 2017, -128, 127));
static_assert(StepIsExact(kCbGreenStep, 392, -128, 127));
static_assert(StepIsExact(kCrRedStep, 1596, -128, 127));
static_assert(StepIsExact(kCrGreenStep, 813, -128, 127));
static_assert(kCbBlueStep.whole == 2 && kCbGreenStep.whole == 0 && kCrRedStep.whole == 1 &&
              kCrGreenStep.whole == 0);

// The luma product needs no sign handling: trunc(x x 1.164) = x + floor(x x 0.164), plus 1 for
// negative x, whose products are never whole in the luma range; the floor is the signed
// multiply-high.
inline constexpr int32_t kLumaFractionMultiplier = 10748;  // 0.164 x 65536, rounded up

constexpr int32_t LumaProduct(int32_t x) {
    return x + ((x * kLumaFractionMultiplier) >> 16) + (x < 0 ? 1 : 0);
}

constexpr bool LumaProductIsExact() {
    for (int32_t x = -16; x <= 239; ++x)
        if (LumaProduct(x) != x * 1164 / 1000) return false;
    return true;
}
static_assert(LumaProductIsExact());

enum class RgbLayout { kRgb32, kRgb24, kRgb555, kRgb565 };

template <RgbLayout kLayout>
inline constexpr int kRgbBytes = kLayout == RgbLayout::kRgb32   ? 4
                                 : kLayout == RgbLayout::kRgb24 ? 3
                                                                : 2;

// One row of the MMX classes' RGB members from pixel x on, as the portable member writes it;
// the 16-bit layouts are dithered. out is where pixel x's output starts.
template <RgbLayout kLayout, bool kDoubled>
inline void RgbRowTail(uint8_t* out, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                       int32_t x, int32_t width, const std::array<uint8_t, 4>& dither) {
    const OutputConversionTables& t = GetOutputConversionTables();
    const auto saturated = [&t](int32_t value) -> uint32_t {
        return t.rgb32Blue[static_cast<size_t>(value - kClampLow)];
    };
    const auto dithered = [&saturated](int32_t value, uint32_t d) -> uint32_t {
        const uint32_t sum = saturated(value) + d;
        return sum > 255 ? 255u : sum;
    };
    for (; x < width; ++x) {
        const size_t j = static_cast<size_t>(x >> 1);
        const int32_t luma = t.luma[y[x]];
        const int32_t b = luma + t.cbBlue[u[j]];
        const int32_t g = luma - (t.cbGreen[u[j]] + t.crGreen[v[j]]);
        const int32_t r = luma + t.crRed[v[j]];
        const uint32_t d = dither[static_cast<size_t>(x & 3)];
        uint32_t pixel = 0;
        if constexpr (kLayout == RgbLayout::kRgb32 || kLayout == RgbLayout::kRgb24) {
            pixel = saturated(r) << 16 | saturated(g) << 8 | saturated(b);
        } else if constexpr (kLayout == RgbLayout::kRgb555) {
            pixel = (dithered(r, d) >> 3) << 10 | (dithered(g, d) >> 3) << 5 | dithered(b, d) >> 3;
        } else {
            pixel = (dithered(r, d) >> 3) << 11 | (dithered(g, d) >> 2) << 5 | dithered(b, d) >> 3;
        }
        constexpr int kCopies = kDoubled ? 2 : 1;
        for (int copy = 0; copy < kCopies; ++copy) {
            for (int i = 0; i < kRgbBytes<kLayout>; ++i)
                out[i] = static_cast<uint8_t>(pixel >> (8 * i));
            out += kRgbBytes<kLayout>;
        }
    }
}

// The RGB members of the MMX classes: chroma rows paired from the bottom of the region, and the
// dither phase counted in rows still to be written. Row does one row: (out, y, u, v, width,
// dither).
template <typename Row>
inline void WalkRgbRows(uint8_t* destination, int32_t pitch, const ConverterPicture& source,
                        Row row) {
    const int32_t width = source.lumaWidth;
    const int32_t height = source.lumaHeight;
    if (width <= 0 || height <= 0) return;
    for (int32_t r = 0; r < height; ++r) {
        const intptr_t k = BottomPairedChromaRow(r, height);
        row(destination + static_cast<intptr_t>(r) * pitch,
            source.lumaPlane - static_cast<intptr_t>(r) * source.lumaStride,
            source.cbPlane - k * source.chromaStride, source.crPlane - k * source.chromaStride,
            width, kRgbDither[static_cast<size_t>((height - r) & 3)]);
    }
}

// One row of the interpolated packed members from pixel x on. cb, cr are the row's own chroma
// rows, cbNext, crNext the ones it is blended with.
template <bool kUyvy>
inline void PackedRowTail(uint8_t* out, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                          const uint8_t* cbNext, const uint8_t* crNext, int32_t x, int32_t width) {
    for (; x < width; x += 2) {
        const size_t j = static_cast<size_t>(x >> 1);
        const auto u = static_cast<uint8_t>((3 * cb[j] + cbNext[j] + 2) >> 2);
        const auto v = static_cast<uint8_t>((3 * cr[j] + crNext[j] + 2) >> 2);
        const uint8_t y0 = y[x];
        if (x + 1 == width) {
            out[0] = kUyvy ? u : y0;
            out[1] = kUyvy ? y0 : u;
            return;
        }
        const uint8_t y1 = y[x + 1];
        out[0] = kUyvy ? u : y0;
        out[1] = kUyvy ? y0 : u;
        out[2] = kUyvy ? v : y1;
        out[3] = kUyvy ? y1 : v;
        out += 4;
    }
}

// The interpolated packed members: the first and last rows are not blended, which the blend
// gives with the row as its own neighbour. Row: (out, y, cb, cr, cbNext, crNext, width).
template <typename Row>
inline void WalkPackedRows(uint8_t* destination, int32_t pitch, const ConverterPicture& source,
                           Row row) {
    const int32_t width = source.lumaWidth;
    const int32_t height = source.lumaHeight;
    if (width <= 0 || height <= 0) return;
    for (int32_t r = 0; r < height; ++r) {
        const intptr_t k = BottomPairedChromaRow(r, height);
        intptr_t neighbour = k;
        if (r > 0 && r < height - 1) neighbour = ((r + (height & 1)) & 1) == 0 ? k - 1 : k + 1;
        row(destination + static_cast<intptr_t>(r) * pitch,
            source.lumaPlane - static_cast<intptr_t>(r) * source.lumaStride,
            source.cbPlane - k * source.chromaStride, source.crPlane - k * source.chromaStride,
            source.cbPlane - neighbour * source.chromaStride,
            source.crPlane - neighbour * source.chromaStride, width);
    }
}

}  // namespace
}  // namespace kz9
