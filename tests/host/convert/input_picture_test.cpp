// Input conversion of every accepted host layout against values derived independently from
// the conversion's definition: per output sample, the host sample it comes from once the
// picture is extended to the aligned size (indices clamped to the last row and column), turned
// into Y'CbCr by the fixed-point formulas written out here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "convert/input_conversion.h"
#include "convert/input_picture.h"
#include "dsp/common_routines.h"
#include "sys/cpu.h"

namespace kz9 {
namespace {

// Packs four characters with the first in the lowest byte, so "YUY2" becomes 0x32595559. The array
// bound of 5 is four characters and the terminator, and rejects other lengths at compile time. The
// step through unsigned char keeps a character above 0x7F from being sign-extended over the higher
// bytes.
constexpr uint32_t MakeFourCC(const char (&text)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(text[0])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 8) |
           (static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(text[3])) << 24);
}

// The BI_RGB and BI_BITFIELDS values of a Windows bitmap header. The second serves the refusal
// test only: bit fields are turned down even at 32 bits per pixel.
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;

// Fixed point with 15 fraction bits. The constant 540672 is 16.5 x 32768: the black level 16 plus
// one half, so that the shift rounds to nearest.
int FormulaY(int r, int g, int b) {
    return (540672 + 8421 * r + 16515 * g + 3211 * b) >> 15;
}
// 4210688 is 128.5 x 32768, the neutral level plus one half. The coefficients add up to 1, so
// every grey gives 128: at 255 the sum is only 4210943, still below 129 x 32768.
int FormulaCb(int r, int g, int b) {
    return (4210688 - 4849 * r - 9535 * g + 14385 * b) >> 15;
}
// As in FormulaCb the coefficients add up to 1. The sum stays positive over the whole input range,
// from 16 for cyan to 240 for red, so no negative number is shifted.
int FormulaCr(int r, int g, int b) {
    return (4210688 + 14385 * r - 12058 * g - 2326 * b) >> 15;
}

// Both the class and the instruction set are plain, which makes results the same on every machine
// running the tests.
InputConversionRoutines PlainRoutines() {
    InputConversionRoutines routines;
    InitInputConversionRoutines(routines, kProcessorClassPlain, SimdLevel::kPlain);
    return routines;
}

// A host picture in a buffer that ends with the last byte conversion may read, so that the
// sanitizer catches a read past it.
struct Host {
    uint32_t compression;
    int32_t bitCount;
    int32_t width;
    int32_t height;  // signed, as in the bitmap header
    std::vector<uint8_t> bytes;

    // Dereferences the optional without a check, so a Host may only be built for a compression and
    // bit count that InputLayoutOf accepts. The refusal test fills a HostPicture directly for the
    // others.
    InputLayout layout() const { return *InputLayoutOf(compression, bitCount); }
    int32_t rows() const { return height < 0 ? -height : height; }
    // The view refers to this object's bytes. A conversion may leave the descriptor pointing into
    // them, so the Host has to outlive every read of the descriptor.
    HostPicture View() const { return {compression, bitCount, width, height, bytes}; }

    // RGB rows are padded to a multiple of 4 bytes: 18 pixels of 24 bits take 54 bytes and start
    // 56 apart. With 32 bits per pixel the rounding changes nothing.
    size_t RgbStride() const {
        const size_t bpp = static_cast<size_t>(bitCount / 8);
        return (bpp * static_cast<size_t>(width) + 3) & ~static_cast<size_t>(3);
    }
    // RGB pixel of bottom-up row b: B, G, R.
    const uint8_t* RgbPixel(int32_t b, int32_t c) const {
        const int32_t memoryRow = height < 0 ? rows() - 1 - b : b;
        return bytes.data() + static_cast<size_t>(memoryRow) * RgbStride() +
               static_cast<size_t>(c) * static_cast<size_t>(bitCount / 8);
    }
    // YUY2 bytes of top-down row t: Y of pixel c, U and V of pixel pair j.
    uint8_t PackedY(int32_t t, int32_t c) const {
        return bytes[static_cast<size_t>(t) * 2 * width + static_cast<size_t>(c / 2) * 4 +
                     static_cast<size_t>(c % 2) * 2];
    }
    // The offset within the four bytes is 1 for U and 3 for V.
    uint8_t PackedChroma(int32_t t, int32_t j, int offset) const {
        return bytes[static_cast<size_t>(t) * 2 * width + static_cast<size_t>(j) * 4 + offset];
    }
    // Planar samples, top-down; plane 0 luma, 1 and 2 the chroma planes in buffer order.
    uint8_t PlanarSample(int plane, int32_t t, int32_t c) const {
        const int32_t divisor = layout() == InputLayout::kYvu9 ? 4 : 2;
        const size_t lumaBytes = static_cast<size_t>(width) * static_cast<size_t>(rows());
        if (plane == 0) return bytes[static_cast<size_t>(t) * width + c];
        const int32_t cw = width / divisor;
        const size_t chromaBytes = static_cast<size_t>(cw) * static_cast<size_t>(rows() / divisor);
        return bytes[lumaBytes + (plane == 2 ? chromaBytes : 0) + static_cast<size_t>(t) * cw + c];
    }
};

// Fills exactly the bytes the layout requires from a seeded generator, so a failing case can be
// repeated from its seed. The height keeps its sign in the Host, while the size is computed from
// its magnitude.
Host MakeHost(uint32_t compression, int32_t bitCount, int32_t width, int32_t height,
              uint32_t seed) {
    Host host{compression, bitCount, width, height, {}};
    const std::optional<size_t> bytes =
        RequiredInputBytes(host.layout(), width, height < 0 ? -height : height);
    host.bytes.resize(*bytes);
    std::mt19937 random(seed);
    for (uint8_t& b : host.bytes) b = static_cast<uint8_t>(random());
    return host;
}

// The expected aligned picture, bottom row first, each plane tightly packed.
struct Expected {
    // The picture's sides rounded up to multiples of 16; both chroma planes have half of each.
    int32_t wa;
    int32_t ha;
    std::vector<uint8_t> y, cb, cr;
};

// Computes every output sample on its own by finding the host sample behind it, instead of
// converting and then padding as separate passes. Rows count from the bottom in all three planes,
// so host layouts stored top-down are read with a mirrored row index.
Expected ExpectedPicture(const Host& host) {
    const int32_t w = host.width;
    const int32_t h = host.rows();
    // 19 becomes (19 + 15) / 16 * 16 = 32, while 16 stays 16.
    Expected e{(w + 15) / 16 * 16, (h + 15) / 16 * 16, {}, {}, {}};
    const int32_t cwa = e.wa / 2;
    const int32_t cha = e.ha / 2;
    e.y.resize(static_cast<size_t>(e.wa) * e.ha);
    e.cb.resize(static_cast<size_t>(cwa) * cha);
    e.cr.resize(e.cb.size());
    const InputLayout layout = host.layout();
    for (int32_t r = 0; r < e.ha; ++r) {
        for (int32_t c = 0; c < e.wa; ++c) {
            // Row 0 is the bottom row, so the clamp repeats the picture's top row above it and its
            // last column to the right.
            const int32_t rr = std::min(r, h - 1);
            const int32_t cc = std::min(c, w - 1);
            int value = 0;
            switch (layout) {
                case InputLayout::kRgb24:
                case InputLayout::kRgb32: {
                    const uint8_t* p = host.RgbPixel(rr, cc);
                    // Host pixels are stored as B, G, R, while the formulas take red first.
                    value = FormulaY(p[2], p[1], p[0]);
                    break;
                }
                case InputLayout::kYuy2:
                    // The row is mirrored whatever the sign of the height, as a YUY2 picture is
                    // stored top row first in both cases.
                    value = host.PackedY(h - 1 - rr, cc);
                    break;
                default:
                    value = host.PlanarSample(0, h - 1 - rr, cc);
                    break;
            }
            e.y[static_cast<size_t>(r) * e.wa + c] = static_cast<uint8_t>(value);
        }
    }
    for (int32_t k = 0; k < cha; ++k) {
        for (int32_t j = 0; j < cwa; ++j) {
            // Halves round down, so an odd last column or top row contributes no chroma. For 19 x
            // 13 the last usable indices are 8 across and 5 up, which keeps the 2 x 2 block below
            // at columns 16 and 17, inside the picture.
            const int32_t kk = std::min(k, h / 2 - 1);
            const int32_t jj = std::min(j, w / 2 - 1);
            int cb = 0;
            int cr = 0;
            switch (layout) {
                case InputLayout::kRgb24:
                case InputLayout::kRgb32: {
                    // The four pixels are averaged as B, G and R first, and the mean is converted
                    // once. Averaging four converted values could round differently.
                    int sum[3] = {0, 0, 0};
                    for (int32_t dr = 0; dr < 2; ++dr)
                        for (int32_t dc = 0; dc < 2; ++dc)
                            for (int i = 0; i < 3; ++i)
                                sum[i] += host.RgbPixel(2 * kk + dr, 2 * jj + dc)[i];
                    // Adding 2 before the shift rounds the mean of four to nearest, halves
                    // upwards: a sum of 7 gives 2.
                    const int b = (sum[0] + 2) >> 2, g = (sum[1] + 2) >> 2, r = (sum[2] + 2) >> 2;
                    cb = FormulaCb(r, g, b);
                    cr = FormulaCr(r, g, b);
                    break;
                }
                case InputLayout::kYuy2: {
                    // The lower row of the pair, counted from the top of the host picture. For h =
                    // 13 and kk = 5 it is row 2, and its partner is row 1, so the odd top row 0 is
                    // left out.
                    const int32_t lower = h - 1 - 2 * kk;
                    // No rounding term here, unlike the RGB case: 100 and 101 give 100.
                    cb = (host.PackedChroma(lower, jj, 1) + host.PackedChroma(lower - 1, jj, 1)) >>
                         1;
                    cr = (host.PackedChroma(lower, jj, 3) + host.PackedChroma(lower - 1, jj, 3)) >>
                         1;
                    break;
                }
                case InputLayout::kI420:
                case InputLayout::kYv12: {
                    const int32_t t = h / 2 - 1 - kk;
                    // I420 stores Cb before Cr and YV12 the other way round. The planes are
                    // numbered 1 and 2, so 3 - cbPlane is always the other one.
                    const int cbPlane = layout == InputLayout::kI420 ? 1 : 2;
                    cb = host.PlanarSample(cbPlane, t, jj);
                    cr = host.PlanarSample(3 - cbPlane, t, jj);
                    break;
                }
                case InputLayout::kYvu9: {
                    // One YVU9 sample covers 2 x 2 samples of the output's chroma. The clamp
                    // matters when a quarter rounds down further than half of a half: 14 rows have
                    // 7 chroma rows, but only 3 stored ones, and 6 / 2 = 3 must become 2.
                    const int32_t t = std::min((h / 2 - 1 - kk) / 2, h / 4 - 1);
                    const int32_t s = std::min(jj / 2, w / 4 - 1);
                    // Cb comes from plane 2, because YVU9 stores V before U.
                    cb = host.PlanarSample(2, t, s);
                    cr = host.PlanarSample(1, t, s);
                    break;
                }
            }
            e.cb[static_cast<size_t>(k) * cwa + j] = static_cast<uint8_t>(cb);
            e.cr[static_cast<size_t>(k) * cwa + j] = static_cast<uint8_t>(cr);
        }
    }
    return e;
}

// The stride may be negative, as it is for referenced host pictures, so the offset is computed as
// a signed ptrdiff_t.
uint8_t At(const uint8_t* row0, int32_t stride, int32_t r, int32_t c) {
    return row0[static_cast<ptrdiff_t>(r) * stride + c];
}

// The first sample where the descriptor differs from the expectation, or "".
std::string FirstDifference(const PictureDescriptor& d, const Expected& e) {
    // Sizes are compared first because the loops below index the expected planes with the
    // descriptor's sizes; a mismatch there would read outside them.
    if (d.width != e.wa || d.height != e.ha || d.chromaWidth != e.wa / 2 ||
        d.chromaHeight != e.ha / 2) {
        return "geometry " + std::to_string(d.width) + "x" + std::to_string(d.height);
    }
    struct Plane {
        const char* name;
        const uint8_t* row0;
        int32_t stride;
        int32_t width;
        int32_t height;
        const std::vector<uint8_t>* expected;
    };
    const Plane planes[] = {{"Y", d.y, d.stride, d.width, d.height, &e.y},
                            {"Cb", d.u, d.chromaStride, d.chromaWidth, d.chromaHeight, &e.cb},
                            {"Cr", d.v, d.chromaStride, d.chromaWidth, d.chromaHeight, &e.cr}};
    for (const Plane& p : planes) {
        for (int32_t r = 0; r < p.height; ++r) {
            for (int32_t c = 0; c < p.width; ++c) {
                const int got = At(p.row0, p.stride, r, c);
                const int want = (*p.expected)[static_cast<size_t>(r) * p.width + c];
                if (got != want) {
                    return std::string(p.name) + " row " + std::to_string(r) + " column " +
                           std::to_string(c) + ": " + std::to_string(got) + " instead of " +
                           std::to_string(want);
                }
            }
        }
    }
    return "";
}

// Compares addresses as integers, since ordering pointers into different buffers with the built-in
// operators has no specified result. The end of the range is included in the check, so a row that
// only starts inside the buffer is refused.
bool Inside(const uint8_t* p, size_t bytes, const uint8_t* begin, size_t size) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    const auto b = reinterpret_cast<uintptr_t>(begin);
    return a >= b && a + bytes <= b + size;
}

// Tells which memory a descriptor refers to: the picture's converted planes, its work buffer, the
// caller's own bytes, or none of these as a whole.
enum class Place { kPlanes, kWork, kHost, kElsewhere };

// Where every row of every plane of the descriptor lies; kElsewhere when they are not all in
// one buffer.
Place PlaceOf(const InputPicture& picture, const Host& host) {
    const PictureDescriptor& d = picture.descriptor;
    const struct {
        const uint8_t* begin;
        size_t size;
        Place place;
    } buffers[] = {{picture.planes.data(), picture.planes.size(), Place::kPlanes},
                   {picture.work.data(), picture.work.size(), Place::kWork},
                   {host.bytes.data(), host.bytes.size(), Place::kHost}};
    for (const auto& buffer : buffers) {
        // Each row is checked and not only the first, because a descriptor may walk backwards
        // through memory from its row 0.
        bool all = true;
        for (int32_t r = 0; r < d.height; ++r)
            all = all && Inside(d.y + static_cast<ptrdiff_t>(r) * d.stride,
                                static_cast<size_t>(d.width), buffer.begin, buffer.size);
        for (int32_t r = 0; r < d.chromaHeight; ++r) {
            const ptrdiff_t offset = static_cast<ptrdiff_t>(r) * d.chromaStride;
            all =
                all &&
                Inside(d.u + offset, static_cast<size_t>(d.chromaWidth), buffer.begin,
                       buffer.size) &&
                Inside(d.v + offset, static_cast<size_t>(d.chromaWidth), buffer.begin, buffer.size);
        }
        if (all) return buffer.place;
    }
    return Place::kElsewhere;
}

struct LayoutCase {
    const char* name;
    uint32_t compression;
    int32_t bitCount;
    bool topDown;  // a negative height in the header
};

// For RGB a negative height turns the picture over. For YUY2 and I420 it must change nothing: the
// entries with a negative height expect the same rows as those with a positive one.
const LayoutCase kLayouts[] = {
    {"RGB24", kBiRgb, 24, false},
    {"RGB24 top-down", kBiRgb, 24, true},
    {"DIB 24", MakeFourCC("DIB "), 24, false},
    {"RGB32", kBiRgb, 32, false},
    {"DIB 32 top-down", MakeFourCC("DIB "), 32, true},
    {"YUY2", MakeFourCC("YUY2"), 16, false},
    {"YUY2 negative height", MakeFourCC("YUY2"), 16, true},
    {"I420", MakeFourCC("I420"), 12, false},
    {"YV12", MakeFourCC("YV12"), 12, false},
    {"Y12I", MakeFourCC("Y12I"), 12, false},
    {"YVU9", MakeFourCC("YVU9"), 9, false},
    {"I420 negative height", MakeFourCC("I420"), 12, true},
};

struct Size {
    int32_t width;
    int32_t height;
};

// Aligned sizes (converted in place or referenced), every remainder class of odd and even
// sizes, the smallest sizes each layout takes, and sizes whose halves are odd.
const Size kSizes[] = {{16, 16}, {48, 32}, {18, 14}, {19, 13}, {2, 2},     {4, 4},    {6, 10},
                       {17, 33}, {15, 17}, {31, 2},  {22, 30}, {180, 140}, {176, 144}};

// The routines of a plain class and those of the widest tier this machine runs.
std::vector<std::pair<const char*, InputConversionRoutines>> RoutineSets() {
    InputConversionRoutines fastest;
    // Where the machine offers nothing beyond the plain level, this set equals the plain one and
    // the test simply runs the same routines twice.
    InitInputConversionRoutines(fastest, kProcessorClassSse2,
                                ResolveSimdLevel(platform::DetectInstructionSets(), nullptr));
    return {{"plain", PlainRoutines()}, {"fastest", fastest}};
}

// Runs each combination of routines, layout, size and buffer use on one freshly allocated picture,
// after two other conversions, and compares both the samples and the memory they ended up in.
TEST(InputPicture, EveryLayoutAndSizeMatchesTheDefinition) {
    for (const auto& [routinesName, routines] : RoutineSets()) {
        SCOPED_TRACE(routinesName);
        // Restarted for each set of routines, so both sets convert the same random pictures.
        uint32_t seed = 1;
        for (const LayoutCase& layout : kLayouts) {
            for (const Size& size : kSizes) {
                const InputLayout kind = *InputLayoutOf(layout.compression, layout.bitCount);
                // Below a layout's minimum side a chroma plane would have no samples and the
                // clamps in ExpectedPicture would go negative. YVU9 divides by 4, so sizes such as
                // 2 x 2 and 31 x 2 are skipped for it.
                if (size.width < MinimumInputSide(kind) || size.height < MinimumInputSide(kind))
                    continue;
                for (const HostBufferUse use :
                     {HostBufferUse::kMayReference, HostBufferUse::kCopy}) {
                    SCOPED_TRACE(std::string(layout.name) + " " + std::to_string(size.width) + "x" +
                                 std::to_string(size.height) +
                                 (use == HostBufferUse::kCopy ? " copied" : ""));
                    const int32_t height = layout.topDown ? -size.height : size.height;
                    const Host host =
                        MakeHost(layout.compression, layout.bitCount, size.width, height, seed++);
                    InputPicture picture;
                    ASSERT_EQ(AllocateInputPicture(picture, size.width, height),
                              InputPictureStatus::kOk);
                    // Another picture first, so that anything a conversion leaves unwritten shows.
                    const Host before = MakeHost(kBiRgb, 32, size.width, size.height, seed++);
                    ASSERT_EQ(ConvertInputPicture(picture, before.View(), routines),
                              InputPictureStatus::kOk);
                    const Host yv12Before =
                        MakeHost(MakeFourCC("YV12"), 12, size.width, size.height, seed++);
                    ASSERT_EQ(ConvertInputPicture(picture, yv12Before.View(), routines,
                                                  HostBufferUse::kCopy),
                              InputPictureStatus::kOk);

                    ASSERT_EQ(ConvertInputPicture(picture, host.View(), routines, use),
                              InputPictureStatus::kOk);
                    // The descriptor may still point into host here, which is why host lives until
                    // the end of the loop body.
                    EXPECT_EQ(FirstDifference(picture.descriptor, ExpectedPicture(host)), "");

                    const bool aligned = size.width % 16 == 0 && size.height % 16 == 0;
                    const bool planar = kind == InputLayout::kI420 || kind == InputLayout::kYv12;
                    // RGB and YUY2 are always computed into the planes. A 4:2:0 picture is
                    // referenced only if its size is aligned and the caller permits it. YVU9 goes
                    // through the work buffer even when aligned, because its chroma has to be
                    // enlarged first.
                    const Place want = kind == InputLayout::kRgb24 || kind == InputLayout::kRgb32 ||
                                               kind == InputLayout::kYuy2
                                           ? Place::kPlanes
                                       : (planar && aligned && use == HostBufferUse::kMayReference)
                                           ? Place::kHost
                                           : Place::kWork;
                    EXPECT_EQ(PlaceOf(picture, host), want);
                }
            }
        }
    }
}

struct Rgb {
    uint8_t r, g, b;
};

// A uniform 16 x 16 RGB24 picture.
Host UniformRgb24(Rgb colour) {
    Host host = MakeHost(kBiRgb, 24, 16, 16, 0);
    // A row is 16 x 3 = 48 bytes, already a multiple of 4, so stepping by 3 through the whole
    // buffer meets no padding.
    for (size_t i = 0; i < host.bytes.size(); i += 3) {
        host.bytes[i] = colour.b;
        host.bytes[i + 1] = colour.g;
        host.bytes[i + 2] = colour.r;
    }
    return host;
}

// White and black pin the ends of the luma range: the luma coefficients add up to 28147, so white
// is (540672 + 28147 x 255) >> 15 = 235, and black is 540672 >> 15 = 16.
TEST(InputPicture, PrimaryColoursGiveStudioRangeValues) {
    struct Case {
        const char* name;
        Rgb colour;
        int y, cb, cr;
    };
    // (offset + coefficients x 255) >> 15, e.g. red: Y = (540672 + 8421 x 255) >> 15 = 82,
    // Cb = (4210688 - 4849 x 255) >> 15 = 90, Cr = (4210688 + 14385 x 255) >> 15 = 240.
    const Case cases[] = {
        {"white", {255, 255, 255}, 235, 128, 128}, {"black", {0, 0, 0}, 16, 128, 128},
        {"red", {255, 0, 0}, 82, 90, 240},         {"green", {0, 255, 0}, 145, 54, 34},
        {"blue", {0, 0, 255}, 41, 240, 110},       {"grey 128", {128, 128, 128}, 126, 128, 128},
    };
    const InputConversionRoutines routines = PlainRoutines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Host host = UniformRgb24(c.colour);
        InputPicture picture;
        ASSERT_EQ(AllocateInputPicture(picture, 16, 16), InputPictureStatus::kOk);
        ASSERT_EQ(ConvertInputPicture(picture, host.View(), routines), InputPictureStatus::kOk);
        const PictureDescriptor& d = picture.descriptor;
        // The picture is uniform, so the position of the sample does not matter.
        EXPECT_EQ(At(d.y, d.stride, 7, 9), c.y);
        EXPECT_EQ(At(d.u, d.chromaStride, 3, 5), c.cb);
        EXPECT_EQ(At(d.v, d.chromaStride, 3, 5), c.cr);
    }
}

TEST(InputPicture, RgbChromaUsesTheRoundedMeanOfFourPixels) {
    // Blue 1, 2, 2, 2 in the bottom-left 2 x 2 block: the rounded mean (7 + 2) >> 2 = 2 gives
    // Cb = (4210688 + 14385 x 2) >> 15 = 129; a truncated mean (1) would give 128.
    Host host = UniformRgb24({0, 0, 0});
    const size_t stride = host.RgbStride();
    // Blue is the first byte of a pixel: bytes 0 and 3 are the first two pixels of the bottom row,
    // and the same offsets one stride later are the pixels above them.
    host.bytes[0] = 1;
    host.bytes[3] = 2;
    host.bytes[stride] = 2;
    host.bytes[stride + 3] = 2;
    InputPicture picture;
    ASSERT_EQ(AllocateInputPicture(picture, 16, 16), InputPictureStatus::kOk);
    ASSERT_EQ(ConvertInputPicture(picture, host.View(), PlainRoutines()), InputPictureStatus::kOk);
    EXPECT_EQ(picture.descriptor.u[0], 129);
    // Blue weighs little in Cr: (4210688 - 2326 x 2) >> 15 is still 128. The next assertion checks
    // that the block to the right is unaffected.
    EXPECT_EQ(picture.descriptor.v[0], 128);
    EXPECT_EQ(picture.descriptor.u[1], 128);
}

TEST(InputPicture, RgbRowsKeepTheirPaddingOutOfThePicture) {
    // 18 pixels of 3 bytes: 54 bytes of picture and 2 of padding per row. A shear would pull
    // the padding (255) into the next row's first pixel.
    Host host = MakeHost(kBiRgb, 24, 18, 4, 0);
    // These two assertions guard the offsets written out below. The last row has no padding, so
    // the buffer is 3 x 56 + 54 bytes long.
    ASSERT_EQ(host.RgbStride(), 56u);
    ASSERT_EQ(host.bytes.size(), 56u * 3 + 54);
    std::fill(host.bytes.begin(), host.bytes.end(), 0);
    // Three rows only: the fourth ends the buffer, and writing its padding would go past the end.
    for (size_t row = 0; row < 3; ++row)
        host.bytes[row * 56 + 54] = host.bytes[row * 56 + 55] = 255;
    InputPicture picture;
    ASSERT_EQ(AllocateInputPicture(picture, 18, 4), InputPictureStatus::kOk);
    ASSERT_EQ(ConvertInputPicture(picture, host.View(), PlainRoutines()), InputPictureStatus::kOk);
    const PictureDescriptor& d = picture.descriptor;
    // 18 x 4 is extended to 32 x 16, so the loops also cover the repeated columns and rows. Black
    // is luma 16.
    for (int32_t r = 0; r < 16; ++r)
        for (int32_t c = 0; c < 32; ++c) ASSERT_EQ(At(d.y, d.stride, r, c), 16) << r << " " << c;
}

TEST(InputPicture, UnalignedRgbIsExtendedFromItsLastColumnAndTopRow) {
    // 180 x 140 is converted as 192 x 144: columns 180..191 repeat column 179, rows 140..143
    // repeat row 139. Each row and column gets a grey level of its own.
    Host host = MakeHost(kBiRgb, 24, 180, 140, 0);
    const size_t stride = host.RgbStride();
    // The level r + c / 2 peaks at 139 + 89 = 228, so the cast to a byte loses nothing. Rows
    // differ by one level, and so do neighbouring pairs of columns.
    for (size_t r = 0; r < 140; ++r)
        for (size_t c = 0; c < 180; ++c)
            for (size_t i = 0; i < 3; ++i)
                host.bytes[r * stride + c * 3 + i] = static_cast<uint8_t>(r + c / 2);
    InputPicture picture;
    ASSERT_EQ(AllocateInputPicture(picture, 180, 140), InputPictureStatus::kOk);
    ASSERT_EQ(ConvertInputPicture(picture, host.View(), PlainRoutines()), InputPictureStatus::kOk);
    const PictureDescriptor& d = picture.descriptor;
    ASSERT_EQ(d.width, 192);
    ASSERT_EQ(d.height, 144);
    // Row 10 lies inside the host picture, so this isolates the extension to the right; the loop
    // after it covers the rows above the picture in full width, including the corner.
    for (int32_t c = 180; c < 192; ++c)
        EXPECT_EQ(At(d.y, d.stride, 10, c), At(d.y, d.stride, 10, 179));
    for (int32_t r = 140; r < 144; ++r)
        for (int32_t c = 0; c < 192; ++c)
            ASSERT_EQ(At(d.y, d.stride, r, c), At(d.y, d.stride, 139, c));
    // Grey v has luma (540672 + 28147 v) >> 15.
    EXPECT_EQ(At(d.y, d.stride, 139, 179), FormulaY(139 + 89, 139 + 89, 139 + 89));
    EXPECT_EQ(At(d.y, d.stride, 0, 0), 16);
}

TEST(InputPicture, AlignedRgbIsConvertedWithoutItsCopy) {
    // A 176 x 144 picture is read where it lies: the work buffer keeps what it held.
    const Host host = MakeHost(kBiRgb, 24, 176, 144, 5);
    InputPicture picture;
    ASSERT_EQ(AllocateInputPicture(picture, 176, 144), InputPictureStatus::kOk);
    ASSERT_EQ(ConvertInputPicture(picture, host.View(), PlainRoutines()), InputPictureStatus::kOk);
    // Relies on the work buffer being zero after allocation. The host bytes are random, so a copy
    // made on the way would leave values other than zero.
    EXPECT_TRUE(std::all_of(picture.work.data(), picture.work.data() + picture.work.size(),
                            [](uint8_t b) { return b == 0; }));
    // The converted picture starts at the first byte of the planes with a positive stride, bottom
    // row first.
    EXPECT_EQ(picture.descriptor.y, picture.planes.data());
    EXPECT_EQ(picture.descriptor.stride, 176);
}

TEST(InputPicture, TopDownRgbIsPresentedBottomRowFirst) {
    // The first row in memory of a top-down picture is its top row: luma row h - 1.
    for (const Size size : {Size{16, 16}, Size{20, 10}}) {
        Host host = MakeHost(kBiRgb, 32, size.width, -size.height, 0);
        std::fill(host.bytes.begin(), host.bytes.end(), 0);
        // Whitens the first row in memory, at 4 bytes per pixel, after the random bytes have been
        // cleared.
        std::fill(host.bytes.begin(), host.bytes.begin() + 4 * size.width, 255);
        InputPicture picture;
        ASSERT_EQ(AllocateInputPicture(picture, size.width, -size.height), InputPictureStatus::kOk);
        // Allocation takes the header's signed height and keeps its magnitude.
        ASSERT_EQ(picture.height, size.height);
        ASSERT_EQ(ConvertInputPicture(picture, host.View(), PlainRoutines()),
                  InputPictureStatus::kOk);
        const PictureDescriptor& d = picture.descriptor;
        // White must appear in exactly the top row of the picture: the row below it and the bottom
        // row are black.
        EXPECT_EQ(At(d.y, d.stride, size.height - 1, 0), 235);
        EXPECT_EQ(At(d.y, d.stride, size.height - 2, 0), 16);
        EXPECT_EQ(At(d.y, d.stride, 0, 0), 16);
    }
}

TEST(InputPicture, Yuy2ChromaIsTheTruncatedMeanOfTwoRows) {
    // Two rows with U = 100 and U = 101 give Cb = 100; V = 7 and 8 give Cr = 7.
    Host host = MakeHost(MakeFourCC("YUY2"), 16, 16, 2, 0);
    for (size_t i = 0; i < host.bytes.size(); i += 4) {
        // 16 pixels of 2 bytes make a row of 32 bytes, so the first 32 belong to the host's top
        // row.
        const bool firstRow = i < 32;
        host.bytes[i] = host.bytes[i + 2] = firstRow ? 50 : 60;
        host.bytes[i + 1] = firstRow ? 100 : 101;
        host.bytes[i + 3] = firstRow ? 7 : 8;
    }
    InputPicture picture;
    ASSERT_EQ(AllocateInputPicture(picture, 16, 2), InputPictureStatus::kOk);
    ASSERT_EQ(ConvertInputPicture(picture, host.View(), PlainRoutines()), InputPictureStatus::kOk);
    const PictureDescriptor& d = picture.descriptor;
    // (100 + 101) >> 1 = 100 and (7 + 8) >> 1 = 7. Rounding upwards would give 101 and 8.
    EXPECT_EQ(d.u[0], 100);
    EXPECT_EQ(d.v[0], 7);
    // The host's top row is the upper one: luma row 1, repeated up to row 15.
    EXPECT_EQ(At(d.y, d.stride, 0, 0), 60);
    EXPECT_EQ(At(d.y, d.stride, 1, 0), 50);
    EXPECT_EQ(At(d.y, d.stride, 15, 15), 50);
}

TEST(InputPicture, Yuy2OfHeight140ShowsItsTopRowAboveAndItsBottomRowFirst) {
    Host host = MakeHost(MakeFourCC("YUY2"), 16, 16, 140, 0);
    // Numbers the rows from 1 at the top to 140 at the bottom through their luma bytes, the even
    // ones. Chroma keeps its random values and is not looked at.
    for (size_t t = 0; t < 140; ++t)
        for (size_t c = 0; c < 16; ++c) host.bytes[t * 32 + c * 2] = static_cast<uint8_t>(t + 1);
    InputPicture picture;
    ASSERT_EQ(AllocateInputPicture(picture, 16, 140), InputPictureStatus::kOk);
    ASSERT_EQ(ConvertInputPicture(picture, host.View(), PlainRoutines()), InputPictureStatus::kOk);
    const PictureDescriptor& d = picture.descriptor;
    EXPECT_EQ(At(d.y, d.stride, 0, 3), 140);  // the bottom row
    EXPECT_EQ(At(d.y, d.stride, 139, 3), 1);  // the top row
    // 140 rows are extended to 144, and the added ones repeat the host's top row.
    for (int32_t r = 140; r < 144; ++r) EXPECT_EQ(At(d.y, d.stride, r, 3), 1);
}

TEST(InputPicture, AlignedPlanarPicturesAreReferencedWithNegativeStrides) {
    const Host i420 = MakeHost(MakeFourCC("I420"), 12, 320, 240, 1);
    InputPicture picture;
    ASSERT_EQ(AllocateInputPicture(picture, 320, 240), InputPictureStatus::kOk);
    ASSERT_EQ(ConvertInputPicture(picture, i420.View(), PlainRoutines()), InputPictureStatus::kOk);
    const uint8_t* base = i420.bytes.data();
    // A reference into the picture, so it shows the result of each later conversion in the loop
    // below as well.
    const PictureDescriptor& d = picture.descriptor;
    // Row 0 of the descriptor is the bottom row, which is the last one in the host's luma plane.
    // The stride of -320 leads from there back to the top row at the start of the buffer.
    EXPECT_EQ(d.y, base + 320 * 239);
    EXPECT_EQ(d.stride, -320);
    // The chroma planes are addressed in the same way: U starts after 320 x 240 luma bytes, and
    // its bottom row is 119 rows of 160 bytes further.
    EXPECT_EQ(d.u, base + 320 * 240 + 160 * 119);
    EXPECT_EQ(d.v, base + 320 * 240 + 160 * 120 + 160 * 119);
    EXPECT_EQ(d.chromaStride, -160);

    for (const uint32_t fourCC : {MakeFourCC("YV12"), MakeFourCC("Y12I")}) {
        SCOPED_TRACE(fourCC);
        // The copy has a buffer of its own, so pointers left over from the previous conversion
        // cannot satisfy the assertions.
        Host yv12 = i420;
        yv12.compression = fourCC;
        ASSERT_EQ(ConvertInputPicture(picture, yv12.View(), PlainRoutines()),
                  InputPictureStatus::kOk);
        const uint8_t* yvBase = yv12.bytes.data();
        EXPECT_EQ(d.y, yvBase + 320 * 239);
        // V comes first in this layout, so v and u have changed places compared with I420.
        EXPECT_EQ(d.v, yvBase + 320 * 240 + 160 * 119);
        EXPECT_EQ(d.u, yvBase + 320 * 240 + 160 * 120 + 160 * 119);
    }
}

TEST(InputPicture, Yvu9SamplesFillTwoByTwoBlocks) {
    // V sample (0, 0) (top-left) of 200 fills 4:2:0 samples (0, 0), (1, 0), (0, 1), (1, 1).
    Host host = MakeHost(MakeFourCC("YVU9"), 9, 16, 16, 0);
    std::fill(host.bytes.begin(), host.bytes.end(), 0);
    // Luma takes 16 x 16 = 256 bytes, and the 4 x 4 samples of V follow directly.
    host.bytes[256] = 200;  // the first V sample
    InputPicture picture;
    ASSERT_EQ(AllocateInputPicture(picture, 16, 16), InputPictureStatus::kOk);
    ASSERT_EQ(ConvertInputPicture(picture, host.View(), PlainRoutines()), InputPictureStatus::kOk);
    const PictureDescriptor& d = picture.descriptor;
    // Rows from the top are rows 7, 6, ... from the bottom.
    std::vector<int> top;
    for (int32_t r : {7, 6, 5})
        for (int32_t c = 0; c < 3; ++c) top.push_back(At(d.v, d.chromaStride, r, c));
    // Read as three rows of three: 200, 200, 0 twice and then zeros, so the block ends after two
    // samples in both directions.
    EXPECT_EQ(top, (std::vector<int>{200, 200, 0, 200, 200, 0, 0, 0, 0}));
    // The U plane was zero, so a value here would mean that the two chroma planes had been
    // exchanged.
    EXPECT_EQ(At(d.u, d.chromaStride, 7, 0), 0);
}

TEST(InputPicture, RefusalsNameTheirCauseAndReadNothing) {
    const InputConversionRoutines routines = PlainRoutines();
    InputPicture picture;
    const Host i420 = MakeHost(MakeFourCC("I420"), 12, 32, 32, 3);
    // No allocation has been made yet, and an otherwise acceptable picture is refused for that
    // reason alone.
    EXPECT_EQ(ConvertInputPicture(picture, i420.View(), routines),
              InputPictureStatus::kNotAllocated);
    ASSERT_EQ(AllocateInputPicture(picture, 32, 32), InputPictureStatus::kOk);
    // Referenced first, so that every refusal must point the descriptor back at the planes.
    const auto referenceAgain = [&] {
        ASSERT_EQ(ConvertInputPicture(picture, i420.View(), routines), InputPictureStatus::kOk);
        ASSERT_EQ(PlaceOf(picture, i420), Place::kHost);
    };

    struct Case {
        const char* name;
        uint32_t compression;
        int32_t bitCount;
        int32_t width;
        int32_t height;
        ptrdiff_t bytesDelta;  // from the layout's requirement (for an accepted layout)
        InputPictureStatus result;
    };
    // The smallest height has no positive counterpart in 32 bits, so it must be refused without
    // being negated. In the last case, 32 x 32 + 2 x 8 x 8 = 1152 bytes are the whole requirement
    // of YVU9, which leaves an empty buffer.
    const Case cases[] = {
        {"RGB 16 bits", kBiRgb, 16, 32, 32, 0, InputPictureStatus::kUnsupportedLayout},
        {"RGB 8 bits", kBiRgb, 8, 32, 32, 0, InputPictureStatus::kUnsupportedLayout},
        {"DIB 16 bits", MakeFourCC("DIB "), 16, 32, 32, 0, InputPictureStatus::kUnsupportedLayout},
        {"bit fields", kBiBitfields, 32, 32, 32, 0, InputPictureStatus::kUnsupportedLayout},
        {"UYVY", MakeFourCC("UYVY"), 16, 32, 32, 0, InputPictureStatus::kUnsupportedLayout},
        {"i420 lower case", MakeFourCC("i420"), 12, 32, 32, 0,
         InputPictureStatus::kUnsupportedLayout},
        {"one column more", kBiRgb, 24, 33, 32, 0, InputPictureStatus::kSizeMismatch},
        {"one row less", MakeFourCC("YUY2"), 16, 32, 31, 0, InputPictureStatus::kSizeMismatch},
        {"height of the wrong magnitude", kBiRgb, 32, 32, -31, 0,
         InputPictureStatus::kSizeMismatch},
        {"smallest height", kBiRgb, 32, 32, std::numeric_limits<int32_t>::min(), 0,
         InputPictureStatus::kSizeMismatch},
        {"RGB24 one byte short", kBiRgb, 24, 32, 32, -1, InputPictureStatus::kBufferTooSmall},
        {"RGB32 one byte short", kBiRgb, 32, 32, -32, -1, InputPictureStatus::kBufferTooSmall},
        {"YUY2 one byte short", MakeFourCC("YUY2"), 16, 32, 32, -1,
         InputPictureStatus::kBufferTooSmall},
        {"I420 one byte short", MakeFourCC("I420"), 12, 32, 32, -1,
         InputPictureStatus::kBufferTooSmall},
        {"YV12 one byte short", MakeFourCC("YV12"), 12, 32, 32, -1,
         InputPictureStatus::kBufferTooSmall},
        {"YVU9 one byte short", MakeFourCC("YVU9"), 9, 32, 32, -1,
         InputPictureStatus::kBufferTooSmall},
        {"no bits", MakeFourCC("YVU9"), 9, 32, 32, -32 * 32 - 2 * 8 * 8,
         InputPictureStatus::kBufferTooSmall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        referenceAgain();
        // Larger than any accepted 32 x 32 layout needs, so an unsupported layout is refused for
        // its layout and not for its buffer.
        std::vector<uint8_t> bits(32 * 32 * 4 + 64, 0);
        const std::optional<InputLayout> layout = InputLayoutOf(c.compression, c.bitCount);
        if (layout) {
            // The requirement is computed for the allocated 32 x 32 and not for the size in the
            // case, so only bytesDelta makes a buffer too small.
            const size_t required = *RequiredInputBytes(*layout, 32, 32);
            bits.resize(static_cast<size_t>(static_cast<ptrdiff_t>(required) + c.bytesDelta));
        }
        const HostPicture host{c.compression, c.bitCount, c.width, c.height,
                               std::span<const uint8_t>(bits.data(), bits.size())};
        EXPECT_EQ(ConvertInputPicture(picture, host, routines), c.result);
        // After a refusal the descriptor must let go of the earlier host picture. Its stride was
        // -32 while it referenced those bytes, and a caller reading it later could otherwise reach
        // memory that is gone.
        EXPECT_EQ(picture.descriptor.y, picture.planes.data());
        EXPECT_EQ(picture.descriptor.stride, 32);
    }

    // Sizes a layout's chroma cannot be derived from.
    for (const Size size : {Size{1, 16}, Size{16, 1}}) {
        InputPicture small;
        ASSERT_EQ(AllocateInputPicture(small, size.width, size.height), InputPictureStatus::kOk);
        const Host rgb = MakeHost(kBiRgb, 32, size.width, size.height, 0);
        EXPECT_EQ(ConvertInputPicture(small, rgb.View(), routines), InputPictureStatus::kBadSize);
    }
    InputPicture small;
    // The same for YVU9: a width of 3 divided by 4 leaves no chroma column, although the height of
    // 8 would do.
    ASSERT_EQ(AllocateInputPicture(small, 3, 8), InputPictureStatus::kOk);
    const Host yvu9 = MakeHost(MakeFourCC("YVU9"), 9, 3, 8, 0);
    EXPECT_EQ(ConvertInputPicture(small, yvu9.View(), routines), InputPictureStatus::kBadSize);
}

TEST(InputPicture, AllocationRoundsUpToMultiplesOf16AndAligns) {
    struct Case {
        int32_t width, height;
        InputPictureStatus result;
        int32_t wa, ha;
    };
    // Sides are rounded up by magnitude, so -33 gives 48. The limits are tested at
    // kInputPictureMaxSide and one beyond it in both signs of the height, while a negative width
    // is refused outright.
    const Case cases[] = {
        {176, 144, InputPictureStatus::kOk, 176, 144},
        {180, 140, InputPictureStatus::kOk, 192, 144},
        {1, 1, InputPictureStatus::kOk, 16, 16},
        {17, -33, InputPictureStatus::kOk, 32, 48},
        {kInputPictureMaxSide, 2, InputPictureStatus::kOk, kInputPictureMaxSide, 16},
        {0, 16, InputPictureStatus::kBadSize, 0, 0},
        {16, 0, InputPictureStatus::kBadSize, 0, 0},
        {-16, 16, InputPictureStatus::kBadSize, 0, 0},
        {kInputPictureMaxSide + 1, 16, InputPictureStatus::kBadSize, 0, 0},
        {16, -kInputPictureMaxSide - 1, InputPictureStatus::kBadSize, 0, 0},
        {16, std::numeric_limits<int32_t>::min(), InputPictureStatus::kBadSize, 0, 0},
        {std::numeric_limits<int32_t>::max(), 16, InputPictureStatus::kBadSize, 0, 0},
    };
    // Shared by all cases on purpose: a failing allocation has to be seen clearing what a
    // successful one left behind.
    InputPicture picture;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Each allocation starts from the previous one's buffers.
        ASSERT_EQ(AllocateInputPicture(picture, c.width, c.height), c.result);
        const PictureDescriptor& d = picture.descriptor;
        if (c.result != InputPictureStatus::kOk) {
            // A refused size leaves neither the old buffers nor pointers to them, so the picture
            // then counts as not allocated.
            EXPECT_TRUE(picture.planes.empty());
            EXPECT_TRUE(picture.work.empty());
            EXPECT_EQ(d.y, nullptr);
            continue;
        }
        const size_t pixels = static_cast<size_t>(c.wa) * static_cast<size_t>(c.ha);
        EXPECT_EQ(picture.width, c.width);
        EXPECT_EQ(picture.height, c.height < 0 ? -c.height : c.height);
        EXPECT_EQ(d.width, c.wa);
        EXPECT_EQ(d.height, c.ha);
        EXPECT_EQ(d.stride, c.wa);
        EXPECT_EQ(d.chromaWidth, c.wa / 2);
        EXPECT_EQ(d.chromaHeight, c.ha / 2);
        EXPECT_EQ(d.chromaStride, c.wa / 2);
        EXPECT_EQ(d.y, picture.planes.data());
        // One block holds all three planes: luma, then Cb and Cr with a quarter of the samples
        // each, together 3 / 2 of the pixel count.
        EXPECT_EQ(d.u, d.y + pixels);
        EXPECT_EQ(d.v, d.u + pixels / 4);
        EXPECT_EQ(picture.planes.size(), pixels * 3 / 2);
        // 4 bytes per aligned pixel, enough to hold an extended copy of the widest layout, 32-bit
        // RGB.
        EXPECT_EQ(picture.work.size(), pixels * 4);
        // Both buffers start at multiples of 32 bytes, the width of an AVX2 register.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(picture.planes.data()) % 32, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(picture.work.data()) % 32, 0u);
    }
    ASSERT_EQ(AllocateInputPicture(picture, 32, 32), InputPictureStatus::kOk);
    // Releasing leads back to the initial state, and the conversion at the end is refused just as
    // before the first allocation.
    ReleaseInputPicture(picture);
    EXPECT_TRUE(picture.planes.empty());
    EXPECT_TRUE(picture.work.empty());
    EXPECT_EQ(picture.descriptor.y, nullptr);
    const Host rgb = MakeHost(kBiRgb, 32, 32, 32, 0);
    EXPECT_EQ(ConvertInputPicture(picture, rgb.View(), PlainRoutines()),
              InputPictureStatus::kNotAllocated);
}

TEST(InputPicture, LayoutsAndTheirSizesFromBitmapHeaders) {
    struct Case {
        uint32_t compression;
        int32_t bitCount;
        std::optional<InputLayout> layout;
        size_t bytes18x6;  // RequiredInputBytes for 18 x 6
    };
    // A FourCC that names a layout decides alone, so the bit counts 0 and 99 do no harm; BI_RGB
    // and "DIB " need 24 or 32. In RGB24 the last of the 6 rows counts 54 bytes instead of 56, as
    // its padding is not required. YVU9 rounds 18 / 4 and 6 / 4 down to 4 and 1.
    const Case cases[] = {
        {kBiRgb, 24, InputLayout::kRgb24, 56 * 5 + 54},
        {MakeFourCC("DIB "), 32, InputLayout::kRgb32, 18 * 6 * 4},
        {MakeFourCC("YUY2"), 0, InputLayout::kYuy2, 18 * 6 * 2},
        {MakeFourCC("I420"), 12, InputLayout::kI420, 18 * 6 + 2 * 9 * 3},
        {MakeFourCC("YV12"), 99, InputLayout::kYv12, 18 * 6 + 2 * 9 * 3},
        {MakeFourCC("Y12I"), 12, InputLayout::kYv12, 18 * 6 + 2 * 9 * 3},
        {MakeFourCC("YVU9"), 9, InputLayout::kYvu9, 18 * 6 + 2 * 4 * 1},
        {kBiRgb, 16, std::nullopt, 0},
        {kBiRgb, 0, std::nullopt, 0},
        {MakeFourCC("UYVY"), 16, std::nullopt, 0},
        {MakeFourCC("KZ90"), 24, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InputLayoutOf(c.compression, c.bitCount), c.layout) << c.compression;
        if (c.layout) {
            EXPECT_EQ(RequiredInputBytes(*c.layout, 18, 6), c.bytes18x6);
        }
    }
    // Counts that do not fit a size_t are refused; with 64 bits even the largest sides fit.
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr uint64_t kMax64 = static_cast<uint64_t>(kMax);
    if constexpr (sizeof(size_t) == 4) {
        // Each product just reaches 2^32, one more than a 32-bit size_t can hold: 4 x 2^30 for
        // RGB32, 2 x 2^16 x 2^15 for YUY2, and 2^16 x 2^16 for the luma of I420 alone.
        EXPECT_EQ(RequiredInputBytes(InputLayout::kRgb32, 1 << 30, 1), std::nullopt);
        EXPECT_EQ(RequiredInputBytes(InputLayout::kYuy2, 65536, 32768), std::nullopt);
        EXPECT_EQ(RequiredInputBytes(InputLayout::kI420, 65536, 65536), std::nullopt);
    } else {
        // 4 x (2^31 - 1)^2 is a little below 2^64, so the largest sides still fit without
        // wrapping.
        EXPECT_EQ(RequiredInputBytes(InputLayout::kRgb32, kMax, kMax), 4 * kMax64 * kMax64);
        EXPECT_EQ(RequiredInputBytes(InputLayout::kI420, kMax, kMax),
                  kMax64 * kMax64 + 2 * (kMax64 / 2) * (kMax64 / 2));
    }
    for (const InputLayout layout : {InputLayout::kRgb24, InputLayout::kYuy2, InputLayout::kYvu9}) {
        EXPECT_EQ(RequiredInputBytes(layout, 0, 16), std::nullopt);
        // The height is expected as a magnitude. A caller with a signed header height has to
        // negate it first, as MakeHost does.
        EXPECT_EQ(RequiredInputBytes(layout, 16, -1), std::nullopt);
    }
}

TEST(InputConversionRoutines, TiersFollowTheProcessorClass) {
    using T = InputConversionTier;
    struct Case {
        ProcessorClass processorClass;
        T rgb;
        T packed;
    };
    // RGB and packed input have separate tiers: classes 11 and 12 use a higher one for RGB than
    // for YUY2. Class 5 stays plain here, although the output converters treat it as an MMX class.
    // Numbers outside the known classes, -1 and 13, fall back to plain.
    const Case cases[] = {
        {-1, T::kPlain, T::kPlain}, {0, T::kPlain, T::kPlain}, {1, T::kMmx, T::kMmx},
        {2, T::kPlain, T::kPlain},  {3, T::kMmx, T::kMmx},     {4, T::kPlain, T::kPlain},
        {5, T::kPlain, T::kPlain},  {6, T::kMmx, T::kMmx},     {7, T::kMmx, T::kMmx},
        {8, T::kPlain, T::kPlain},  {9, T::kPlain, T::kPlain}, {10, T::kPlain, T::kPlain},
        {11, T::kMmxSse, T::kMmx},  {12, T::kMmxSse, T::kMmx}, {13, T::kPlain, T::kPlain},
    };
    for (const Case& c : cases) {
        const InputConversionTiers tiers = SelectInputConversionTiers(c.processorClass);
        EXPECT_EQ(tiers.rgb, c.rgb) << c.processorClass;
        EXPECT_EQ(tiers.packed, c.packed) << c.processorClass;

        // Without a faster instruction set every slot keeps its plain member, and the plain
        // classes keep them whatever the processor runs.
        for (const SimdLevel level : {SimdLevel::kPlain, SimdLevel::kAvx2}) {
            InputConversionRoutines routines;
            InitInputConversionRoutines(routines, c.processorClass, level);
            // With a faster class and a faster level the installed members depend on both, so they
            // are not compared with the plain ones here. Testing rgb alone is enough, because in
            // this table packed is plain exactly where rgb is.
            if (level != SimdLevel::kPlain && c.rgb != T::kPlain) continue;
            EXPECT_EQ(routines.rgbToYuv24, RgbToYuv24_plain) << c.processorClass;
            EXPECT_EQ(routines.rgbToYuv32, RgbToYuv32_plain) << c.processorClass;
            EXPECT_EQ(routines.packedToYuv, PackedToYuv_plain) << c.processorClass;
        }
    }
}

}  // namespace
}  // namespace kz9
