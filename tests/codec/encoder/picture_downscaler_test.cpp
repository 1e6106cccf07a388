// The encoder's downscaler against a model written per output sample (linear interpolation at
// position o x den / num, the strips of the vertical pass, the edge rule), on exact-size
// buffers so that the sanitizer sees any access outside a plane; and the half-size kernels on
// small planes worked out by hand.

#include "encoder/picture_downscaler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kz9 {
namespace {

constexpr uint8_t kCanary = 0x88;

int RoundUp16(int v) {
    return (v + 15) / 16 * 16;
}

int Scaled(int size, int den, int num) {
    return static_cast<int>((static_cast<int64_t>(size) * num + den - 1) / den);
}

// A host picture as input conversion presents it: three planes in exact-size buffers, viewed
// bottom row first through negative strides when `bottomUp` (as planar host layouts are).
struct HostPicture {
    int width, height, chromaWidth, chromaHeight;
    std::vector<uint8_t> y, u, v;  // top row first
    bool bottomUp;

    HostPicture(int w, int h, bool bottomUp_, std::mt19937& rng, bool smooth = true)
        : width(w),
          height(h),
          chromaWidth((w + 1) / 2),
          chromaHeight((h + 1) / 2),
          y(static_cast<size_t>(w) * h),
          u(static_cast<size_t>(chromaWidth) * chromaHeight),
          v(u.size()),
          bottomUp(bottomUp_) {
        // Smooth ramps with noise, so that every interpolation weight shows.
        const auto fill = [&](std::vector<uint8_t>& plane, int pw, int seed) {
            for (size_t i = 0; i < plane.size(); ++i) {
                const int x = static_cast<int>(i % static_cast<size_t>(pw));
                const int r = static_cast<int>(i / static_cast<size_t>(pw));
                const int base = smooth ? (x * 7 + r * 3 + seed) % 200 : 0;
                plane[i] = static_cast<uint8_t>(base + static_cast<int>(rng() % 56));
            }
        };
        fill(y, w, 0);
        fill(u, chromaWidth, 60);
        fill(v, chromaWidth, 120);
    }
    // Sample of row r (row 0 the descriptor's first row) and column x.
    uint8_t At(int plane, int x, int r) const {
        const std::vector<uint8_t>& p = plane == 0 ? y : plane == 1 ? u : v;
        const int pw = plane == 0 ? width : chromaWidth;
        const int ph = plane == 0 ? height : chromaHeight;
        const int stored = bottomUp ? ph - 1 - r : r;
        return p[static_cast<size_t>(stored) * pw + x];
    }
    PictureDescriptor Descriptor() const {
        const auto view = [&](const std::vector<uint8_t>& p, int pw, int ph) {
            return bottomUp ? p.data() + static_cast<size_t>(ph - 1) * pw : p.data();
        };
        PictureDescriptor d;
        d.width = width;
        d.height = height;
        d.stride = bottomUp ? -width : width;
        d.chromaWidth = chromaWidth;
        d.chromaHeight = chromaHeight;
        d.chromaStride = bottomUp ? -chromaWidth : chromaWidth;
        d.y = view(y, width, height);
        d.u = view(u, chromaWidth, chromaHeight);
        d.v = view(v, chromaWidth, chromaHeight);
        return d;
    }
};

// The encoder's source buffer: the three coded planes, contiguous, nothing after them.
struct CodedPicture {
    int width, height;
    std::vector<uint8_t> bytes;
    CodedPicture(int w, int h)
        : width(w), height(h), bytes(static_cast<size_t>(w) * h * 3 / 2, kCanary) {}
    PlaneTarget Plane(int plane) {
        const size_t luma = static_cast<size_t>(width) * height;
        if (plane == 0) return {bytes.data(), width, width, height};
        return {bytes.data() + luma + (plane == 2 ? luma / 4 : 0), width / 2, width / 2,
                height / 2};
    }
    uint8_t At(int plane, int x, int r) {
        const PlaneTarget p = Plane(plane);
        return p.data[static_cast<size_t>(r) * p.stride + x];
    }
};

struct Ratio {
    int hNum, hDen, vNum, vDen;
};

// Output sample o of a row of n inputs: linear at position o x den / num, or every second
// input at 1/2; inputs past the end read the last.
int ModelRow(const std::vector<int>& in, int o, int den, int num) {
    const int last = static_cast<int>(in.size()) - 1;
    if (den == 2 && num == 1) return in[std::min(2 * o, last)];
    const int64_t position = static_cast<int64_t>(o) * den;
    const int c = static_cast<int>(std::min<int64_t>(position / num, last));
    const int next = std::min(c + 1, last);
    const int64_t f = position % num;
    return static_cast<int>((num / 2 + f * in[next] + (num - f) * in[c]) / num);
}

// The scaled plane (before edge filling): the horizontal model on every source line, then
// vertically the same linear model, or at 1/2 every second line (interlaced) or the 3-10-3
// filter on lines two apart, restarted (first line unfiltered) at every strip of
// stripMode - 1 source lines.
struct ModelPlane {
    int width, height;
    std::vector<int> samples;
    int At(int x, int line) const { return samples[static_cast<size_t>(line) * width + x]; }
};

ModelPlane ModelScaled(const HostPicture& p, int plane, int width, int height, Ratio r,
                       int stripMode, bool interlaced) {
    const int sw = plane == 0 ? p.width : p.chromaWidth;
    const int sh = plane == 0 ? p.height : p.chromaHeight;
    std::vector<std::vector<int>> columns(static_cast<size_t>(width),
                                          std::vector<int>(static_cast<size_t>(sh)));
    std::vector<int> row(static_cast<size_t>(sw));
    for (int line = 0; line < sh; ++line) {
        for (int i = 0; i < sw; ++i) row[static_cast<size_t>(i)] = p.At(plane, i, line);
        for (int x = 0; x < width; ++x)
            columns[static_cast<size_t>(x)][static_cast<size_t>(line)] =
                ModelRow(row, x, r.hDen, r.hNum);
    }
    ModelPlane m{width, height, std::vector<int>(static_cast<size_t>(width) * height)};
    const bool half = r.vDen == 2 && r.vNum == 1;
    const int k = (stripMode - 1) / 2;
    for (int x = 0; x < width; ++x) {
        const std::vector<int>& column = columns[static_cast<size_t>(x)];
        const auto at = [&](int l) { return column[static_cast<size_t>(std::min(l, sh - 1))]; };
        for (int line = 0; line < height; ++line) {
            int value;
            if (!half || interlaced) {
                value = ModelRow(column, line, r.vDen, r.vNum);
            } else if (line % k == 0) {
                value = at(2 * line);
            } else {
                value = (3 * at(2 * line - 2) + 10 * at(2 * line) + 3 * at(2 * line + 2) + 8) >> 4;
            }
            m.samples[static_cast<size_t>(line) * width + x] = value;
        }
    }
    return m;
}

struct Downscaled {
    int scaledWidth, scaledHeight, stripMode;
    CodedPicture coded;
};

// What the frame driver does: coded size from the ratio, strip mode from it, a work buffer of
// exactly DownscaleWorkBytes.
Downscaled Downscale(const HostPicture& host, Ratio r, bool interlaced) {
    const int sw = Scaled(host.width, r.hDen, r.hNum);
    const int sh = Scaled(host.height, r.vDen, r.vNum);
    Downscaled d{sw, sh, 0, CodedPicture(RoundUp16(sw), RoundUp16(sh))};
    d.stripMode = 2 * d.coded.height == host.height ? kHalfHeightStripMode : kDefaultStripMode;
    std::vector<uint8_t> work(DownscaleWorkBytes(d.coded.width));
    DownscalePicture(host.Descriptor(), d.coded.Plane(0), d.coded.Plane(1), d.coded.Plane(2), work,
                     d.stripMode, r.hDen, r.hNum, r.vDen, r.vNum, interlaced);
    return d;
}

// The coded plane is the scaled one with columns from the last scaled one on taking its left
// neighbour and lines from the last scaled one on copying the line above it.
void ExpectMatchesModel(const HostPicture& host, Ratio r, bool interlaced, Downscaled& d) {
    for (int plane = 0; plane < 3; ++plane) {
        const int div = plane == 0 ? 1 : 2;
        const int sw = d.scaledWidth / div, sh = d.scaledHeight / div;
        const int cw = d.coded.width / div, ch = d.coded.height / div;
        const ModelPlane scaled = ModelScaled(host, plane, sw, sh, r, d.stripMode, interlaced);
        int mismatches = 0;
        for (int line = 0; line < ch; ++line)
            for (int x = 0; x < cw; ++x) {
                const int mx = sw < cw && x >= sw - 1 ? sw - 2 : x;
                const int my = sh < ch && line >= sh - 1 ? sh - 2 : line;
                const int expected = scaled.At(mx, my);
                if (d.coded.At(plane, x, line) != expected && ++mismatches <= 3)
                    ADD_FAILURE() << "plane " << plane << " (" << x << ", " << line
                                  << "): " << int{d.coded.At(plane, x, line)} << ", model "
                                  << expected;
            }
        EXPECT_EQ(mismatches, 0) << "plane " << plane;
    }
}

TEST(PictureDownscalerTest, OneToOneReproducesThePictureExactly) {
    std::mt19937 rng(1);
    for (const bool bottomUp : {false, true}) {
        const HostPicture host(64, 48, bottomUp, rng, false);
        Downscaled d = Downscale(host, {1, 1, 1, 1}, false);
        ASSERT_EQ(d.coded.width, 64);
        ASSERT_EQ(d.coded.height, 48);
        for (int plane = 0; plane < 3; ++plane) {
            const int div = plane == 0 ? 1 : 2;
            for (int line = 0; line < 48 / div; ++line)
                for (int x = 0; x < 64 / div; ++x)
                    ASSERT_EQ(d.coded.At(plane, x, line), host.At(plane, x, line))
                        << "plane " << plane << " (" << x << ", " << line << ")";
        }
    }
}

TEST(PictureDownscalerTest, EveryTableRatioMatchesTheModel) {
    // Every ratio of the resampling table (progressive and interlaced rows) at the common
    // 640 x 480 and at sizes that leave edges to fill, odd sizes included (past the last
    // source sample the kernels read the last one).
    struct Case {
        int width, height;
        Ratio ratio;
        bool interlaced;
        int scaledWidth, scaledHeight;  // 0: not checked
    };
    const Case kCases[] = {
        {640, 480, {4, 5, 4, 5}, false, 512, 384},
        {640, 480, {3, 5, 3, 5}, false, 384, 288},
        {640, 480, {4, 5, 1, 1}, false, 512, 480},
        {640, 480, {3, 5, 4, 5}, false, 384, 384},
        {640, 480, {1, 2, 1, 2}, false, 320, 240},
        {640, 480, {1, 2, 1, 2}, true, 320, 240},
        {640, 480, {3, 5, 1, 2}, true, 384, 240},
        {176, 144, {4, 5, 4, 5}, false, 141, 116},
        {176, 144, {3, 5, 3, 5}, false, 106, 87},
        {176, 144, {1, 2, 1, 2}, false, 88, 72},  // 72 is not a multiple of 16: strips of 10
        {176, 144, {3, 5, 1, 2}, true, 106, 72},
        {64, 64, {1, 2, 1, 2}, false, 32, 32},  // half of 64 is coded as is: strips of 8
        {64, 64, {1, 2, 1, 2}, true, 32, 32},
        {33, 17, {4, 5, 4, 5}, false, 27, 14},
        {33, 17, {3, 5, 3, 5}, false, 20, 11},
        {33, 17, {1, 2, 1, 2}, false, 17, 9},
        {35, 31, {1, 2, 1, 2}, true, 18, 16},
        {35, 31, {3, 5, 4, 5}, false, 21, 25},
        // The last scaled sample lies between the last source sample and one past it, and is
        // kept (no edge to fill): it must read the last sample twice.
        {19, 19, {4, 5, 4, 5}, false, 16, 16},
    };
    std::mt19937 rng(2);
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " at " +
                     std::to_string(c.ratio.hNum) + "/" + std::to_string(c.ratio.hDen) + " x " +
                     std::to_string(c.ratio.vNum) + "/" + std::to_string(c.ratio.vDen) +
                     (c.interlaced ? ", interlaced" : ""));
        const HostPicture host(c.width, c.height, true, rng);
        Downscaled d = Downscale(host, c.ratio, c.interlaced);
        EXPECT_EQ(d.scaledWidth, c.scaledWidth);
        EXPECT_EQ(d.scaledHeight, c.scaledHeight);
        ExpectMatchesModel(host, c.ratio, c.interlaced, d);
    }
}

TEST(PictureDownscalerTest, EdgeFillingReplacesTheLastScaledColumnByItsLeftNeighbour) {
    // 48 x 48 at 4/5 scales to 39 x 39 in a 48 x 48 coded picture (chroma 19 x 19 in 24 x 24).
    std::mt19937 rng(3);
    const HostPicture host(48, 48, false, rng);
    Downscaled d = Downscale(host, {4, 5, 4, 5}, false);
    ASSERT_EQ(d.scaledWidth, 39);
    // What the scaler gives in the last scaled column and line before the edges are filled.
    CodedPicture bare(48, 48);
    std::vector<uint8_t> work(DownscaleWorkBytes(48));
    ASSERT_TRUE(ScalePlane({host.y.data(), 48, 48, 48}, bare.Plane(0), 39, 39, work,
                           kDefaultStripMode, 5, 4, 5, 4, false));
    int lastColumnDiffers = 0;
    for (int plane = 0; plane < 3; ++plane) {
        const int last = plane == 0 ? 38 : 18;
        const int coded = plane == 0 ? 48 : 24;
        for (int line = 0; line < coded; ++line) {
            const int source = std::min(line, last - 1);
            for (int x = last; x < coded; ++x)
                ASSERT_EQ(d.coded.At(plane, x, line), d.coded.At(plane, last - 1, source))
                    << "plane " << plane << " (" << x << ", " << line << ")";
        }
        for (int x = 0; x < coded; ++x)
            for (int line = last; line < coded; ++line)
                ASSERT_EQ(d.coded.At(plane, x, line), d.coded.At(plane, x, last - 1));
    }
    for (int line = 0; line < 38; ++line)
        lastColumnDiffers += bare.At(0, 38, line) != d.coded.At(0, 38, line);
    EXPECT_GT(lastColumnDiffers, 0) << "the scaled column 38 is replaced, not kept";
}

TEST(PictureDownscalerTest, HalfHeightKernelsOnAHandCheckedColumn) {
    // Four columns, odd ones marked (+50) to show that every second column is dropped; the
    // even lines alternate 0 and 160, the odd lines are 99 but for the last one, 77. Lines
    // past the end repeat that last one.
    const int kLines[16] = {0, 99, 160, 99, 0, 99, 160, 99, 0, 99, 160, 99, 0, 99, 160, 77};
    std::vector<uint8_t> source(4 * 16);
    for (int line = 0; line < 16; ++line)
        for (int x = 0; x < 4; ++x)
            source[static_cast<size_t>(line) * 4 + x] =
                static_cast<uint8_t>(kLines[line] + (x % 2 ? 50 : 0));
    struct Case {
        const char* name;
        int stripMode;
        bool interlaced;
        int expected[8];
    };
    const Case kCases[] = {
        // Strips of 8 lines give 4: the first line of each is copied, the others are
        // (3 x line 2i-2 + 10 x line 2i + 3 x line 2i+2 + 8) >> 4, e.g. (0 + 1600 + 0 + 8) >> 4
        // = 100 and (480 + 0 + 480 + 8) >> 4 = 60; the last reads line 16, past the end, as
        // line 15: (0 + 1600 + 231 + 8) >> 4 = 114.
        {"progressive, strips of 8",
         kHalfHeightStripMode,
         false,
         {0, 100, 60, 100, 0, 100, 60, 114}},
        // Strips of 10 lines give 5: the second strip starts (unfiltered) at line 10.
        {"progressive, strips of 10",
         kDefaultStripMode,
         false,
         {0, 100, 60, 100, 60, 160, 60, 114}},
        // Interlaced: one field, the even lines.
        {"interlaced, strips of 8", kHalfHeightStripMode, true, {0, 160, 0, 160, 0, 160, 0, 160}},
        {"interlaced, strips of 10", kDefaultStripMode, true, {0, 160, 0, 160, 0, 160, 0, 160}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Two lines of canary after the plane: the second strip of 5 lines is cut at 8.
        std::vector<uint8_t> out(2 * 10, kCanary);
        std::vector<uint8_t> work(DownscaleWorkBytes(2));
        ASSERT_TRUE(ScalePlane({source.data(), 4, 4, 16}, {out.data(), 2, 2, 8}, 2, 8, work,
                               c.stripMode, 2, 1, 2, 1, c.interlaced));
        for (int line = 0; line < 8; ++line)
            for (int x = 0; x < 2; ++x)
                EXPECT_EQ(out[static_cast<size_t>(line) * 2 + x], c.expected[line])
                    << "line " << line << ", column " << x;
        for (size_t i = 16; i < out.size(); ++i) EXPECT_EQ(out[i], kCanary) << "byte " << i;
    }
}

TEST(PictureDownscalerTest, DegenerateArgumentsStaySafe) {
    std::mt19937 rng(4);
    const HostPicture host(48, 40, true, rng);
    struct Case {
        const char* name;
        Ratio ratio;
        bool written;  // the whole coded picture is written (else it is left alone)
    };
    const Case kCases[] = {
        // A single scaled column or line: it is repeated (there is no left neighbour).
        {"scaled to one column", {1, 64, 1, 1}, true},
        {"scaled to one line", {1, 1, 1, 64}, true},
        {"scaled to one sample", {1, 999, 1, 999}, true},
        // Ratios below one line per strip give one line per strip instead of none.
        {"one line in twenty", {1, 1, 1, 20}, true},
        {"huge ratio terms", {INT32_MAX - 1, INT32_MAX, INT32_MAX - 2, INT32_MAX}, true},
        {"zero numerator", {0, 5, 4, 5}, false},
        {"negative denominator", {4, -5, 4, 5}, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CodedPicture coded(16, 16);
        std::vector<uint8_t> work(DownscaleWorkBytes(16));
        DownscalePicture(host.Descriptor(), coded.Plane(0), coded.Plane(1), coded.Plane(2), work,
                         kDefaultStripMode, c.ratio.hDen, c.ratio.hNum, c.ratio.vDen, c.ratio.vNum,
                         false);
        const auto canaries = std::count(coded.bytes.begin(), coded.bytes.end(), kCanary);
        if (c.written) {
            // No canary left (the picture has none: its samples are ramps plus 0..55, so 0x88
            // may occur; compare against a second run over a different canary instead).
            CodedPicture again(16, 16);
            std::fill(again.bytes.begin(), again.bytes.end(), uint8_t{0x11});
            DownscalePicture(host.Descriptor(), again.Plane(0), again.Plane(1), again.Plane(2),
                             work, kDefaultStripMode, c.ratio.hDen, c.ratio.hNum, c.ratio.vDen,
                             c.ratio.vNum, false);
            EXPECT_EQ(coded.bytes, again.bytes) << "every byte is written";
        } else {
            EXPECT_EQ(canaries, static_cast<long>(coded.bytes.size()));
        }
    }
    // One column: every coded column is the only scaled one, source column 0 (up to line 38:
    // the lines from the last scaled one, 39, on repeat line 38).
    {
        CodedPicture coded(16, 48);
        std::vector<uint8_t> work(DownscaleWorkBytes(16));
        DownscalePicture(host.Descriptor(), coded.Plane(0), coded.Plane(1), coded.Plane(2), work,
                         kDefaultStripMode, 64, 1, 1, 1, false);
        for (int line = 0; line < 48; ++line)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(coded.At(0, x, line), host.At(0, 0, std::min(line, 38)));
    }
    // Refused outright: a strip mode the work buffer is not sized for, too small a work
    // buffer, a plane without data.
    const uint8_t* y = host.Descriptor().y;
    CodedPicture coded(48, 48);
    std::vector<uint8_t> work(DownscaleWorkBytes(48));
    EXPECT_FALSE(ScalePlane({y, -48, 48, 40}, coded.Plane(0), 39, 32, work, kMaxStripMode + 1, 5, 4,
                            5, 4, false));
    EXPECT_FALSE(ScalePlane({y, -48, 48, 40}, coded.Plane(0), 39, 32, work, 1, 5, 4, 5, 4, false));
    EXPECT_FALSE(ScalePlane({y, -48, 48, 40}, coded.Plane(0), 39, 32,
                            std::span(work).first(10 * 39 - 1), kDefaultStripMode, 5, 4, 5, 4,
                            false));
    EXPECT_FALSE(ScalePlane({nullptr, -48, 48, 40}, coded.Plane(0), 39, 32, work, kDefaultStripMode,
                            5, 4, 5, 4, false));
    EXPECT_EQ(std::count(coded.bytes.begin(), coded.bytes.end(), kCanary),
              static_cast<long>(coded.bytes.size()));
    // The work buffer a strip needs is enough.
    EXPECT_TRUE(ScalePlane({y, -48, 48, 40}, coded.Plane(0), 39, 32, std::span(work).first(11 * 39),
                           kDefaultStripMode, 5, 4, 5, 4, false));
}

}  // namespace
}  // namespace kz9
