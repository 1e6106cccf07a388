// Every slot of the input conversion table, as the real init fills it for every processor class
// and every instruction set this machine runs, against the slot's plain member. Destinations
// are padded with a canary and compared whole, so that a write outside the picture shows as
// well as a wrong value; sources end with the last byte the plain member reads, so that the
// sanitizer catches a read past them.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "convert/input_conversion.h"
#include "support/checkasm.h"

namespace kz9 {
namespace {

using kz9test::kCanary;
using kz9test::MachineLevel;

constexpr int kPad = 16;  // canary bytes around each plane and at the end of each row

struct Slot {
    const char* name;
    InputConversionFn InputConversionRoutines::*member;
    InputConversionFn plain;
    int bytesPerPixel;
};

constexpr Slot kSlots[] = {
    {"RgbToYuv24", &InputConversionRoutines::rgbToYuv24, RgbToYuv24_plain, 3},
    {"RgbToYuv32", &InputConversionRoutines::rgbToYuv32, RgbToYuv32_plain, 4},
    {"PackedToYuv", &InputConversionRoutines::packedToYuv, PackedToYuv_plain, 2},
};

enum class Pattern { kRandom, kZeros, kOnes, kAlternating, kSweep };

constexpr Pattern kPatterns[] = {Pattern::kRandom, Pattern::kZeros, Pattern::kOnes,
                                 Pattern::kAlternating, Pattern::kSweep};

struct Source {
    std::vector<uint8_t> bytes;
    const uint8_t* first;  // row 0 as the routine reads it
    int stride;
};

// Rows of width x bytesPerPixel bytes, `gap` more bytes between them, the buffer ending with
// the last byte of the last row in memory. A negative stride starts at the buffer's last row.
Source MakeSource(int width, int height, int bytesPerPixel, int gap, bool upwards, Pattern pattern,
                  uint32_t seed) {
    const int rowBytes = width * bytesPerPixel;
    const int stride = rowBytes + gap;
    Source s;
    s.bytes.resize(static_cast<size_t>(stride) * static_cast<size_t>(height - 1) +
                   static_cast<size_t>(rowBytes));
    std::mt19937 random(seed);
    for (size_t i = 0; i < s.bytes.size(); ++i) {
        switch (pattern) {
            case Pattern::kRandom:
                s.bytes[i] = static_cast<uint8_t>(random());
                break;
            case Pattern::kZeros:
                s.bytes[i] = 0;
                break;
            case Pattern::kOnes:
                s.bytes[i] = 0xFF;
                break;
            case Pattern::kAlternating:
                s.bytes[i] = ((i / static_cast<size_t>(bytesPerPixel)) + i / 7) % 2 ? 0xFF : 0;
                break;
            case Pattern::kSweep:
                s.bytes[i] = static_cast<uint8_t>(i * 37 + (i >> 8));
                break;
        }
    }
    s.first =
        upwards ? s.bytes.data() + static_cast<size_t>(stride) * (height - 1) : s.bytes.data();
    s.stride = upwards ? -stride : stride;
    return s;
}

struct Destination {
    int lumaStride;
    std::vector<uint8_t> luma, cb, cr;

    Destination(int width, int height)
        : lumaStride(width + 2 * kPad),
          luma(static_cast<size_t>(lumaStride) * height + 2 * kPad, kCanary),
          cb(static_cast<size_t>(lumaStride / 2) * (height / 2) + 2 * kPad, kCanary),
          cr(cb.size(), kCanary) {}

    void Run(InputConversionFn fn, const Source& s, int width, int height) {
        fn(s.first, width, height, luma.data() + kPad, cb.data() + kPad, cr.data() + kPad, s.stride,
           lumaStride);
    }
};

// Whether every byte outside the picture's rows still holds the canary.
bool CanariesIntact(const std::vector<uint8_t>& plane, int stride, int width, int rows) {
    for (size_t i = 0; i < plane.size(); ++i) {
        const ptrdiff_t offset = static_cast<ptrdiff_t>(i) - kPad;
        const bool inside = offset >= 0 && offset < static_cast<ptrdiff_t>(stride) * rows &&
                            offset % stride < width;
        if (!inside && plane[i] != kCanary) return false;
    }
    return true;
}

// The distinct forms the init installs in each slot, over every class and runnable level.
std::set<std::pair<int, InputConversionFn>> InstalledForms() {
    std::set<std::pair<int, InputConversionFn>> forms;
    for (int level = 0; level <= static_cast<int>(MachineLevel()); ++level) {
        for (ProcessorClass processorClass = 0; processorClass <= 12; ++processorClass) {
            InputConversionRoutines routines;
            InitInputConversionRoutines(routines, processorClass, static_cast<SimdLevel>(level));
            for (int s = 0; s < static_cast<int>(std::size(kSlots)); ++s)
                forms.insert({s, routines.*kSlots[s].member});
        }
    }
    return forms;
}

TEST(InputConversionCheckasm, EveryInstalledFormMatchesItsPlainMember) {
    const int widths[] = {2, 4, 6, 8, 10, 14, 16, 18, 24, 30, 32, 34, 48, 176};
    const int heights[] = {2, 4, 6};
    uint32_t seed = 7;
    int compared = 0;
    for (const auto& [slotIndex, form] : InstalledForms()) {
        const Slot& slot = kSlots[slotIndex];
        for (const int width : widths) {
            for (const int height : heights) {
                for (const Pattern pattern : kPatterns) {
                    for (const bool upwards : {false, true}) {
                        for (const int gap : {0, 5}) {
                            SCOPED_TRACE(std::string(slot.name) + " " + std::to_string(width) +
                                         "x" + std::to_string(height) + " pattern " +
                                         std::to_string(static_cast<int>(pattern)) +
                                         (upwards ? " upwards" : "") + " gap " +
                                         std::to_string(gap));
                            const Source source = MakeSource(width, height, slot.bytesPerPixel, gap,
                                                             upwards, pattern, seed++);
                            Destination want(width, height);
                            Destination got(width, height);
                            want.Run(slot.plain, source, width, height);
                            got.Run(form, source, width, height);
                            ASSERT_TRUE(CanariesIntact(want.luma, want.lumaStride, width, height));
                            ASSERT_TRUE(CanariesIntact(want.cb, want.lumaStride / 2, width / 2,
                                                       height / 2));
                            ASSERT_EQ(got.luma, want.luma);
                            ASSERT_EQ(got.cb, want.cb);
                            ASSERT_EQ(got.cr, want.cr);
                            ++compared;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 0);
}

TEST(InputConversionCheckasm, FasterFormsAreInstalledWhereTheClassAllowsThem) {
    // Each faster form this machine runs must be reached through the init, or the harness
    // above would never compare it.
    const auto variants =
        KZ9_VARIANTS(InputConversionFn, KZ9_VARIANT(RgbToYuv24, sse2, kSse2),
                     KZ9_VARIANT(RgbToYuv32, sse2, kSse2), KZ9_VARIANT(PackedToYuv, sse2, kSse2));
    const auto forms = InstalledForms();
    for (const auto& variant : variants) {
        bool installed = false;
        for (const auto& form : forms) installed = installed || form.second == variant.fn;
        EXPECT_TRUE(installed) << variant.name;
    }
    // Class 12 at the machine's level: the RGB slots of the shuffle tier and the packed slot of
    // the MMX tier; class 2 keeps the plain members.
    InputConversionRoutines fast;
    InitInputConversionRoutines(fast, 12, MachineLevel());
    InputConversionRoutines plain;
    InitInputConversionRoutines(plain, 2, MachineLevel());
    EXPECT_EQ(plain.rgbToYuv24, RgbToYuv24_plain);
    EXPECT_EQ(plain.packedToYuv, PackedToYuv_plain);
    if (!variants.empty()) {
        EXPECT_NE(fast.rgbToYuv24, RgbToYuv24_plain);
        EXPECT_NE(fast.rgbToYuv32, RgbToYuv32_plain);
        EXPECT_NE(fast.packedToYuv, PackedToYuv_plain);
    }
}

}  // namespace
}  // namespace kz9
