#include "encoder/picture_downscaler.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kz9 {

namespace {

// Positions, products and line counts are kept in 64 bits: ratios may be any positive 32-bit
// pairs, and the results equal those of 32-bit arithmetic wherever that does not wrap.
using Wide = uint64_t;

enum class Kernel { kLinear, kDecimate2, kFilter2 };

bool IsHalf(int32_t den, int32_t num) {
    return den == 2 && num == 1;
}

Wide ScaledSize(int32_t size, int32_t den, int32_t num) {
    return (static_cast<Wide>(size) * static_cast<Wide>(num) + static_cast<Wide>(den) - 1) /
           static_cast<Wide>(den);
}

int32_t Clip(Wide size, int32_t limit) {
    return static_cast<int32_t>(std::min<Wide>(size, static_cast<Wide>(limit)));
}

// The linear kernel's walk: e is the distance past input `current` in 1/num steps; after each
// output it moves den steps on, `current` advancing while e > num (so e = num lands on the next
// input).
struct LinearWalk {
    Wide den;
    Wide num;
    Wide e = 0;
    Wide current = 0;

    void Advance() {
        e += den;
        if (e > num) {
            const Wide steps = (e - 1) / num;  // "while e > num: e -= num" at once
            e -= steps * num;
            current += steps;
        }
    }
    // Inputs past `last` read `last`: a walk that ends between the last input and one past it
    // (odd sizes, upscaling) weighs a sample that does not exist.
    Wide Current(Wide last) const { return std::min(current, last); }
    Wide Next(Wide last) const { return std::min(current + 1, last); }
    uint8_t Mix(Wide currentSample, Wide nextSample) const {
        return static_cast<uint8_t>((num / 2 + e * nextSample + (num - e) * currentSample) / num);
    }
};

void ScaleRow(const uint8_t* in, int32_t inWidth, uint8_t* out, int32_t outWidth, Kernel kernel,
              int32_t den, int32_t num) {
    const Wide last = static_cast<Wide>(inWidth - 1);
    if (kernel == Kernel::kDecimate2) {
        for (int32_t o = 0; o < outWidth; ++o)
            out[o] = in[std::min(2 * static_cast<Wide>(o), last)];
        return;
    }
    LinearWalk walk{static_cast<Wide>(den), static_cast<Wide>(num)};
    for (int32_t o = 0; o < outWidth; ++o, walk.Advance())
        out[o] = walk.Mix(in[walk.Current(last)], in[walk.Next(last)]);
}

// The vertical kernel over work lines 0..n of one strip, giving k lines; line i goes to
// out(i), or nowhere when that is null (outside the plane).
template <typename Out>
void ScaleColumns(const uint8_t* work, size_t pitch, int32_t columns, int32_t n, int32_t k,
                  Kernel kernel, int32_t den, int32_t num, Out out) {
    const Wide last = static_cast<Wide>(n);
    const auto line = [&](Wide j) { return work + std::min(j, last) * pitch; };
    const size_t bytes = static_cast<size_t>(columns);
    LinearWalk walk{static_cast<Wide>(den), static_cast<Wide>(num)};
    for (int32_t i = 0; i < k; ++i, walk.Advance()) {
        uint8_t* d = out(i);
        if (d == nullptr) continue;
        const Wide at = 2 * static_cast<Wide>(i);
        if (kernel == Kernel::kDecimate2 || (kernel == Kernel::kFilter2 && i == 0)) {
            std::memcpy(d, line(at), bytes);
        } else if (kernel == Kernel::kFilter2) {
            const uint8_t* above = line(at - 2);
            const uint8_t* centre = line(at);
            const uint8_t* below = line(at + 2);
            for (size_t x = 0; x < bytes; ++x)
                d[x] =
                    static_cast<uint8_t>((3 * above[x] + 10 * centre[x] + 3 * below[x] + 8) >> 4);
        } else {
            const uint8_t* current = line(walk.Current(last));
            const uint8_t* next = line(walk.Next(last));
            for (size_t x = 0; x < bytes; ++x) d[x] = walk.Mix(current[x], next[x]);
        }
    }
}

// Columns from the last scaled one on take its left neighbour, lines from the last scaled one
// on copy the line above it. A scaled size of 1 has no neighbour: its only column (line) is
// kept and repeated instead of reading column (line) -1.
void FillEdges(const PlaneTarget& p, int32_t scaledWidth, int32_t scaledHeight) {
    if (scaledWidth < p.width) {
        const int32_t from = scaledWidth >= 2 ? scaledWidth - 1 : scaledWidth;
        for (int32_t y = 0; y < scaledHeight; ++y) {
            uint8_t* row = p.data + static_cast<ptrdiff_t>(y) * p.stride;
            std::memset(row + from, row[from - 1], static_cast<size_t>(p.width - from));
        }
    }
    if (scaledHeight < p.height) {
        const int32_t from = scaledHeight >= 2 ? scaledHeight - 1 : scaledHeight;
        const uint8_t* edge = p.data + static_cast<ptrdiff_t>(from - 1) * p.stride;
        for (int32_t y = from; y < p.height; ++y)
            std::memcpy(p.data + static_cast<ptrdiff_t>(y) * p.stride, edge,
                        static_cast<size_t>(p.width));
    }
}

}  // namespace

size_t DownscaleWorkBytes(int32_t destinationStride) {
    return static_cast<size_t>(kMaxStripMode) *
           static_cast<size_t>(std::max<int32_t>(destinationStride, 0));
}

bool ScalePlane(const SourcePlane& source, const PlaneTarget& destination, int32_t scaledWidth,
                int32_t scaledHeight, std::span<uint8_t> workBuffer, int32_t stripMode,
                int32_t hDen, int32_t hNum, int32_t vDen, int32_t vNum, bool interlaced) {
    if (source.data == nullptr || source.width < 1 || source.height < 1 ||
        destination.data == nullptr || destination.width < 1 || destination.height < 1 ||
        destination.stride < destination.width || scaledWidth < 1 || scaledHeight < 1 || hDen < 1 ||
        hNum < 1 || vDen < 1 || vNum < 1 || stripMode < 2 || stripMode > kMaxStripMode) {
        return false;
    }
    const Kernel horizontal = IsHalf(hDen, hNum) ? Kernel::kDecimate2 : Kernel::kLinear;
    const Kernel vertical = !IsHalf(vDen, vNum) ? Kernel::kLinear
                            : interlaced        ? Kernel::kDecimate2  // one field remains
                                                : Kernel::kFilter2;
    const int32_t columns = std::min(scaledWidth, destination.width);
    const auto sourceRow = [&](int64_t r) {
        return source.data + static_cast<ptrdiff_t>(r) * source.stride;
    };
    const auto destinationRow = [&](int64_t r) {
        return destination.data + static_cast<ptrdiff_t>(r) * destination.stride;
    };

    if (scaledHeight == source.height) {
        const int32_t rows = std::min(scaledHeight, destination.height);
        for (int32_t r = 0; r < rows; ++r)
            ScaleRow(sourceRow(r), source.width, destinationRow(r), columns, horizontal, hDen,
                     hNum);
        return true;
    }

    // n new source lines and k destination lines per strip.
    int32_t n = stripMode - 1;
    int32_t k = static_cast<int32_t>(static_cast<Wide>(n) * static_cast<Wide>(vNum) /
                                     static_cast<Wide>(vDen));
    if (source.height < scaledHeight) {
        k = stripMode - 1;
        n = static_cast<int32_t>(static_cast<Wide>(k) * static_cast<Wide>(source.height) /
                                 static_cast<Wide>(scaledHeight));
    }
    // A ratio below 1 / n would give strips without output and never end: one line each.
    k = std::max(k, 1);
    const size_t pitch = static_cast<size_t>(columns);
    if (workBuffer.size() < static_cast<size_t>(n + 1) * pitch) return false;
    uint8_t* work = workBuffer.data();
    const auto workLine = [&](int32_t j) { return work + static_cast<size_t>(j) * pitch; };

    // Whole strips cover ceil(scaledHeight / k) x k lines; only those inside the plane exist.
    const Wide strips =
        (static_cast<Wide>(scaledHeight) + static_cast<Wide>(k) - 1) / static_cast<Wide>(k);
    const int64_t written = static_cast<int64_t>(
        std::min<Wide>(strips * static_cast<Wide>(k), static_cast<Wide>(destination.height)));

    ScaleRow(sourceRow(0), source.width, workLine(0), columns, horizontal, hDen, hNum);
    int64_t firstLine = 0;  // the source line in work line 0
    for (int64_t top = 0; top < written; top += k, firstLine += n) {
        for (int32_t j = 1; j <= n; ++j) {
            if (firstLine + j < source.height) {
                ScaleRow(sourceRow(firstLine + j), source.width, workLine(j), columns, horizontal,
                         hDen, hNum);
            } else {  // past the source's end: a copy of the line above
                std::memcpy(workLine(j), workLine(j - 1), pitch);
            }
        }
        ScaleColumns(work, pitch, columns, n, k, vertical, vDen, vNum, [&](int32_t i) {
            return top + i < written ? destinationRow(top + i) : nullptr;
        });
        if (n > 0) std::memcpy(workLine(0), workLine(n), pitch);
    }
    return true;
}

void DownscalePicture(const PictureDescriptor& source, const PlaneTarget& luma,
                      const PlaneTarget& u, const PlaneTarget& v, std::span<uint8_t> workBuffer,
                      int32_t stripMode, int32_t hDen, int32_t hNum, int32_t vDen, int32_t vNum,
                      bool interlaced) {
    if (hDen < 1 || hNum < 1 || vDen < 1 || vNum < 1 || source.width < 1 || source.height < 1)
        return;
    // Only upscaling far past any plane could exceed the 32-bit range; nothing is written
    // there anyway.
    const int32_t width = Clip(ScaledSize(source.width, hDen, hNum), INT32_MAX);
    const int32_t height = Clip(ScaledSize(source.height, vDen, vNum), INT32_MAX);
    const auto scale = [&](const SourcePlane& from, const PlaneTarget& to, int32_t w, int32_t h) {
        if (ScalePlane(from, to, w, h, workBuffer, stripMode, hDen, hNum, vDen, vNum, interlaced)) {
            FillEdges(to, std::min(w, to.width), std::min(h, to.height));
        }
    };
    scale({source.y, source.stride, source.width, source.height}, luma, width, height);
    // A scaled luma size of 1 would leave no chroma at all: at least one sample each way.
    const int32_t chromaWidth = std::max(width / 2, 1);
    const int32_t chromaHeight = std::max(height / 2, 1);
    scale({source.u, source.chromaStride, source.chromaWidth, source.chromaHeight}, u, chromaWidth,
          chromaHeight);
    scale({source.v, source.chromaStride, source.chromaWidth, source.chromaHeight}, v, chromaWidth,
          chromaHeight);
}

}  // namespace kz9
