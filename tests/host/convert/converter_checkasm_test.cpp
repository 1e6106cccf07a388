// Every processor-specific form of the output converters against its portable member, for
// every instruction set this processor runs. Destinations are padded with a canary and
// compared whole, so that a write outside the picture is caught as well as a wrong value;
// source planes end exactly where the member stops reading, so that the sanitizer catches a
// read past them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "convert/converter_registry.h"
#include "convert/converter_simd.h"
#include "convert/output_converters.h"
#include "dsp/common_routines.h"
#include "support/checkasm.h"
#include "sys/cpu.h"

namespace kz9 {
namespace {

using kz9test::kCanary;
using kz9test::MachineLevel;

constexpr int kPad = 64;  // canary bytes before the first and after the last output row

enum class Pattern { kRandom, kBlack, kWhite, kZeros, kOnes, kExtremes, kSweep };

const char* NameOf(Pattern p) {
    switch (p) {
        case Pattern::kRandom:
            return "random";
        case Pattern::kBlack:
            return "black";
        case Pattern::kWhite:
            return "white";
        case Pattern::kZeros:
            return "zeros";
        case Pattern::kOnes:
            return "0xFF";
        case Pattern::kExtremes:
            return "extremes";
        case Pattern::kSweep:
            return "sweep";
    }
    return "?";
}

// A planar 4:2:0 picture stored bottom row first, each plane in a buffer of its own that ends
// with the last sample the converters may read.
struct SourcePicture {
    int width;
    int height;
    int stride;
    int chromaStride;
    std::vector<uint8_t> y, u, v;

    SourcePicture(int w, int h, int extraStride, Pattern pattern, uint32_t seed)
        : width(w),
          height(h),
          stride(w + extraStride),
          chromaStride((w + 1) / 2 + extraStride),
          y(static_cast<size_t>(stride) * static_cast<size_t>(h - 1) + static_cast<size_t>(w)),
          u(static_cast<size_t>(chromaStride) * static_cast<size_t>((h + 1) / 2 - 1) +
            static_cast<size_t>((w + 1) / 2)),
          v(u.size()) {
        std::mt19937 random(seed);
        const auto fill = [&](std::vector<uint8_t>& plane, int salt) {
            for (size_t i = 0; i < plane.size(); ++i) {
                switch (pattern) {
                    case Pattern::kRandom:
                        plane[i] = static_cast<uint8_t>(random());
                        break;
                    case Pattern::kBlack:
                        plane[i] = salt == 0 ? 16 : 128;
                        break;
                    case Pattern::kWhite:
                        plane[i] = salt == 0 ? 235 : 128;
                        break;
                    case Pattern::kZeros:
                        plane[i] = 0;
                        break;
                    case Pattern::kOnes:
                        plane[i] = 0xFF;
                        break;
                    case Pattern::kExtremes:
                        // Only the ends of the range, in every combination of the planes.
                        plane[i] = (random() & 1) != 0 ? 0xFF : 0;
                        break;
                    case Pattern::kSweep:
                        // Every value in every plane, with the planes out of step.
                        plane[i] = static_cast<uint8_t>(i * (2 * salt + 1) + 37 * salt);
                        break;
                }
            }
        };
        fill(y, 0);
        fill(u, 1);
        fill(v, 2);
    }

    ConverterPicture Describe() const {
        ConverterPicture picture;
        picture.lumaWidth = width;
        picture.lumaHeight = height;
        picture.lumaStride = stride;
        picture.chromaWidth = (width + 1) / 2;
        picture.chromaHeight = (height + 1) / 2;
        picture.chromaStride = chromaStride;
        // The top row is the last one in memory.
        picture.lumaPlane =
            y.data() + static_cast<size_t>(stride) * static_cast<size_t>(height - 1);
        const size_t chromaTop =
            static_cast<size_t>(chromaStride) * static_cast<size_t>((height + 1) / 2 - 1);
        picture.cbPlane = u.data() + chromaTop;
        picture.crPlane = v.data() + chromaTop;
        return picture;
    }
};

// Bytes one output pixel of the member takes, doubling included.
int OutputBytesPerPixel(const std::string& name) {
    int bytes = 2;
    if (name.find("Rgb32") != std::string::npos) bytes = 4;
    if (name.find("Rgb24") != std::string::npos) bytes = 3;
    return name.find("Doubled") != std::string::npos ? 2 * bytes : bytes;
}

// The destination of one call, canary-filled, with rows `gap` bytes longer than the picture's
// and laid top-down (positive pitch) or bottom-up (negative pitch). With `misalign` 0 or more
// the rows start that many bytes past a multiple of 16 (the allocator's alignment otherwise).
struct Destination {
    std::vector<uint8_t> bytes;
    uint8_t* top;
    int32_t pitch;

    Destination(int rowBytes, int rows, int gap, bool bottomUp, int misalign = -1)
        : bytes(static_cast<size_t>(2 * kPad + 16 + (rowBytes + gap) * rows), kCanary) {
        const int step = rowBytes + gap;
        pitch = bottomUp ? -step : step;
        uint8_t* first = bytes.data() + kPad;
        if (misalign >= 0) {
            first += (16 - reinterpret_cast<uintptr_t>(first) % 16) % 16 + misalign;
        }
        top = first + (bottomUp ? step * (rows - 1) : 0);
    }
};

// The first differing byte, described by row and column, or "" when equal.
std::string FirstDifference(const std::vector<uint8_t>& expected,
                            const std::vector<uint8_t>& actual, int32_t pitch, const uint8_t* base,
                            const uint8_t* top) {
    const auto mismatch = std::mismatch(expected.begin(), expected.end(), actual.begin());
    if (mismatch.first == expected.end()) return "";
    const std::ptrdiff_t offset = mismatch.first - expected.begin();
    const std::ptrdiff_t fromTop = (base + offset) - top;
    const std::ptrdiff_t step = pitch < 0 ? -pitch : pitch;
    return "byte " + std::to_string(offset) + " (" + std::to_string(fromTop) + " from the top, " +
           "step " + std::to_string(step) + "): expected " + std::to_string(*mismatch.first) +
           ", got " + std::to_string(*mismatch.second);
}

struct Shape {
    int width, height, extraStride, gap;
    bool bottomUp;
    Pattern pattern;
    uint32_t seed;
    int misalign = -1;  // see Destination
};

// Runs the member and the variant on the same picture; "" when the whole destinations agree.
std::string Compare(const ConverterForms& forms, ConvertRoutine variant, const Shape& run) {
    const SourcePicture source(run.width, run.height, run.extraStride, run.pattern, run.seed);
    const ConverterPicture picture = source.Describe();
    const int rowBytes = run.width * OutputBytesPerPixel(forms.name);
    Destination expected(rowBytes, run.height, run.gap, run.bottomUp, run.misalign);
    Destination actual(rowBytes, run.height, run.gap, run.bottomUp, run.misalign);
    forms.reference(expected.top, expected.pitch, picture);
    variant(actual.top, actual.pitch, picture);
    return FirstDifference(expected.bytes, actual.bytes, expected.pitch, expected.bytes.data(),
                           expected.top);
}

struct FormCase {
    const ConverterForms* forms;
    ConverterVariant variant;
};

// Every variant of every member that this machine can run.
std::vector<FormCase> RunnableForms() {
    std::vector<FormCase> cases;
    for (const ConverterForms& forms : kMmxConverterForms) {
        for (const ConverterVariant& variant : forms.variants) {
            if (variant.convert != nullptr && variant.level <= MachineLevel())
                cases.push_back({&forms, variant});
        }
    }
    return cases;
}

std::string Describe(const FormCase& c, const Shape& run) {
    return std::string(c.forms->name) + " level " +
           std::to_string(static_cast<int>(c.variant.level)) + ", " + std::to_string(run.width) +
           " x " + std::to_string(run.height) + ", " + NameOf(run.pattern) +
           (run.bottomUp ? ", bottom-up" : ", top-down") + ", stride +" +
           std::to_string(run.extraStride) + ", gap " + std::to_string(run.gap);
}

TEST(ConverterCheckasm, EveryVariantRunsOnX86Machines) {
#if defined(KZ9_X86)
    // Without this the comparisons below could pass by comparing nothing.
    if (MachineLevel() >= SimdLevel::kSse2) {
        EXPECT_FALSE(RunnableForms().empty());
    }
#endif
    for (const FormCase& c : RunnableForms()) EXPECT_NE(c.variant.convert, c.forms->reference);
}

// Every width 1..67 (the vector steps of 16 and 32 pixels, with every remainder), heights
// from 1 row up with odd and even counts (they move the chroma pairing, the blend neighbours and
// the dither phase), both destination directions.
TEST(ConverterCheckasm, SmallPicturesOfEveryWidthMatchTheMembers) {
    const int heights[] = {1, 2, 3, 4, 5, 6, 9};
    for (const FormCase& c : RunnableForms()) {
        int failures = 0;
        for (int width = 1; width <= 67 && failures < 3; ++width) {
            for (int height : heights) {
                for (bool bottomUp : {false, true}) {
                    const Shape run{width,
                                    height,
                                    width % 3,
                                    (width + height) % 5,
                                    bottomUp,
                                    Pattern::kRandom,
                                    static_cast<uint32_t>(width * 131 + height)};
                    const std::string difference = Compare(*c.forms, c.variant.convert, run);
                    if (!difference.empty()) {
                        ADD_FAILURE() << Describe(c, run) << ": " << difference;
                        ++failures;
                    }
                }
            }
        }
    }
}

// Flat and extreme pictures: saturation at both ends of every channel, the dither added to
// saturated values, and every byte value through every table product.
TEST(ConverterCheckasm, ExtremePixelsMatchTheMembers) {
    const Pattern patterns[] = {Pattern::kBlack, Pattern::kWhite,    Pattern::kZeros,
                                Pattern::kOnes,  Pattern::kExtremes, Pattern::kSweep};
    const int sizes[][2] = {{67, 7}, {64, 8}, {33, 5}, {256, 4}, {17, 1}};
    for (const FormCase& c : RunnableForms()) {
        for (Pattern pattern : patterns) {
            for (const auto& size : sizes) {
                for (bool bottomUp : {false, true}) {
                    const Shape run{size[0], size[1], 1, 3, bottomUp, pattern, 7};
                    const std::string difference = Compare(*c.forms, c.variant.convert, run);
                    EXPECT_EQ(difference, "") << Describe(c, run);
                }
            }
        }
    }
}

// Whole pictures of the sizes hosts ask for, and one odd size.
TEST(ConverterCheckasm, HostSizedPicturesMatchTheMembers) {
    const int sizes[][2] = {{640, 480}, {1280, 720}, {181, 143}};
    for (const FormCase& c : RunnableForms()) {
        for (const auto& size : sizes) {
            const Shape run{size[0], size[1], 32, 0, true, Pattern::kRandom, 99};
            EXPECT_EQ(Compare(*c.forms, c.variant.convert, run), "") << Describe(c, run);
        }
    }
}

// Outputs of a megabyte and more, whose rows start on 16 bytes or do not: written past the
// caches or through them, with a remainder past the last whole vector step or none.
TEST(ConverterCheckasm, LargeOutputsMatchTheMembersWhateverTheirAlignment) {
    const int sizes[][2] = {{1920, 144}, {1000, 300}, {1288, 210}};
    for (const FormCase& c : RunnableForms()) {
        for (const auto& size : sizes) {
            for (int misalign : {0, 4, 8}) {
                for (bool bottomUp : {false, true}) {
                    const Shape run{size[0],  size[1],          32, 0,
                                    bottomUp, Pattern::kRandom, 5,  misalign};
                    EXPECT_EQ(Compare(*c.forms, c.variant.convert, run), "")
                        << Describe(c, run) << ", misaligned by " << misalign;
                }
            }
        }
    }
}

// An empty region writes nothing, as the members do.
TEST(ConverterCheckasm, EmptyRegionsWriteNothing) {
    for (const FormCase& c : RunnableForms()) {
        std::vector<uint8_t> bytes(256, kCanary);
        ConverterPicture picture;
        for (const auto& size : {std::pair{0, 4}, std::pair{4, 0}, std::pair{-4, 2}}) {
            picture.lumaWidth = size.first;
            picture.lumaHeight = size.second;
            c.variant.convert(bytes.data() + 64, 64, picture);
            EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) {
                return b == kCanary;
            })) << c.forms->name;
        }
    }
}

// The registration installs, for the MMX classes, the widest form at or below the level, and
// for the plain classes the plain members whatever the processor runs.
TEST(ConverterCheckasm, RegistrationPicksTheFormOfTheLevel) {
    const SimdLevel levels[] = {SimdLevel::kPlain, SimdLevel::kSse2, SimdLevel::kSsse3,
                                SimdLevel::kSse41, SimdLevel::kAvx2};
    for (SimdLevel level : levels) {
        if (level > MachineLevel()) continue;
        for (int processorClass : {0, 6, 12}) {
            SCOPED_TRACE("class " + std::to_string(processorClass) + ", level " +
                         std::to_string(static_cast<int>(level)));
            ConverterRegistry registry{};
            RegisterOutputConverters(registry, ProcessorSelection{processorClass, level});
            OutputSurface surface;
            InitSurface(surface, nullptr, kPixelKindRgb32, 0, 0);
            const ConvertRoutine rgb32 =
                FindConverter(registry, surface, kPixelKindPlanar420).convert;
            surface.kind = kPixelKindI420;
            const ConvertRoutine i420 =
                FindConverter(registry, surface, kPixelKindPlanar420).convert;
            EXPECT_EQ(i420, ConvertToI420);
            if (processorClass == 0) {
                EXPECT_EQ(rgb32, ConvertToRgb32);
                continue;
            }
            ConvertRoutine expected = ConvertToRgb32BottomPaired;
#if defined(KZ9_X86)
            if (level >= SimdLevel::kSse2) expected = ConvertToRgb32BottomPaired_sse2;
            if (level >= SimdLevel::kSsse3) expected = ConvertToRgb32BottomPaired_ssse3;
            if (level >= SimdLevel::kAvx2) expected = ConvertToRgb32BottomPaired_avx2;
#endif
            EXPECT_EQ(rgb32, expected);
            // The doubled members stop at the 128-bit forms.
            surface.kind = kPixelKindRgb32;
            surface.variant = 3;
            EXPECT_EQ(FindConverter(registry, surface, kPixelKindPlanar420).convert,
                      FastestConverterForm(ConvertToRgb32BottomPairedDoubled, level));
        }
    }
    EXPECT_EQ(FastestConverterForm(ConvertToYv12, SimdLevel::kAvx2), ConvertToYv12);
    EXPECT_EQ(FastestConverterForm(ConvertToRgb32BottomPaired, SimdLevel::kPlain),
              ConvertToRgb32BottomPaired);
}

}  // namespace
}  // namespace kz9
