// The plain members of the input conversion: table lookups in place of multiplications.

#include <array>
#include <cassert>
#include <cstddef>

#include "convert/input_conversion.h"

namespace kz9 {

namespace {

// One table per (output, input component) pair, indexed by the 8-bit component.
struct RgbToYuvTables {
    // The luma offset is folded into the red table, so a sum of three lookups already holds the
    // bias of 16 and the rounding half. Adding it again in a caller would brighten every pixel by
    // 16.
    std::array<int32_t, 256> yFromR;
    std::array<int32_t, 256> yFromG;
    std::array<int32_t, 256> yFromB;
    std::array<int32_t, 256> cbFromR;
    std::array<int32_t, 256> cbFromG;
    std::array<int32_t, 256> cbFromB;
    // Cr keeps its offset in the green table, while luma and Cb keep theirs in the red one.
    // Exactly one of the three tables of an output may carry it.
    std::array<int32_t, 256> crFromR;
    std::array<int32_t, 256> crFromG;
    std::array<int32_t, 256> crFromB;
};

constexpr RgbToYuvTables BuildRgbToYuvTables() noexcept {
    RgbToYuvTables t{};
    for (int32_t v = 0; v < 256; ++v) {
        // The products use the signed v because several chroma coefficients are negative; the
        // unsigned copy serves as the index.
        const auto i = static_cast<size_t>(v);
        t.yFromR[i] = kLumaOffset + kYR * v;
        t.yFromG[i] = kYG * v;
        t.yFromB[i] = kYB * v;
        t.cbFromR[i] = kChromaOffset + kCbR * v;
        t.cbFromG[i] = kCbG * v;
        t.cbFromB[i] = kCbB * v;
        t.crFromR[i] = kCrR * v;
        t.crFromG[i] = kChromaOffset + kCrG * v;
        t.crFromB[i] = kCrB * v;
    }
    return t;
}

// Evaluated at compile time, so the assertions below can read the entries and no start-up code has
// to run before the first conversion.
constexpr RgbToYuvTables kTables = BuildRgbToYuvTables();

// Every sum of one entry of each table of an output lies in 0..255 << 15 (white gives luma 235,
// the extreme chroma 16 and 240), so the low byte after the shift is the whole result.
static_assert(((kTables.yFromR[255] + kTables.yFromG[255] + kTables.yFromB[255]) >> 15) == 235);
static_assert(((kTables.yFromR[0] + kTables.yFromG[0] + kTables.yFromB[0]) >> 15) == 16);
// Cb falls with red and green and rises with blue, so its minimum lies at R = G = 255, B = 0:
// 4210688 - 255 x 14384 = 542768, and 542768 >> 15 = 16.
static_assert(((kTables.cbFromR[255] + kTables.cbFromG[255] + kTables.cbFromB[0]) >> 15) == 16);
static_assert(((kTables.cbFromR[0] + kTables.cbFromG[0] + kTables.cbFromB[255]) >> 15) == 240);
static_assert(((kTables.crFromR[0] + kTables.crFromG[255] + kTables.crFromB[255]) >> 15) == 16);
static_assert(((kTables.crFromR[255] + kTables.crFromG[0] + kTables.crFromB[0]) >> 15) == 240);

// The components index the tables unchecked and must lie in 0..255. Mid grey, 128 in all three,
// sums to 540672 + 128 x 28147 = 4143488, which shifts down to 126.
inline uint8_t Luma(int r, int g, int b) noexcept {
    const auto sum = kTables.yFromR[static_cast<size_t>(r)] +
                     kTables.yFromG[static_cast<size_t>(g)] +
                     kTables.yFromB[static_cast<size_t>(b)];
    return static_cast<uint8_t>(sum >> kRgbToYuvShift);
}

// Walks the source in 2 x 2 blocks: four luma bytes come from the pixels themselves, then one Cb
// and one Cr from the block's mean colour. The SIMD form has to reproduce this order of averaging
// before conversion, since converting first and averaging afterwards can round differently.
template <int kBytesPerPixel>
void RgbToYuv(const uint8_t* source, int width, int height, uint8_t* luma, uint8_t* cb, uint8_t* cr,
              int sourceStride, int lumaStride) {
    assert(width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 && lumaStride % 2 == 0);
    const ptrdiff_t chromaStride = lumaStride / 2;
    for (int k = 0; k < height / 2; ++k) {
        // The row offset is computed in ptrdiff_t so that a negative sourceStride walks backwards
        // from the given row.
        const uint8_t* lower = source + static_cast<ptrdiff_t>(2 * k) * sourceStride;
        const uint8_t* upper = lower + sourceStride;
        uint8_t* luma0 = luma + static_cast<ptrdiff_t>(2 * k) * lumaStride;
        uint8_t* luma1 = luma0 + lumaStride;
        uint8_t* cbRow = cb + k * chromaStride;
        uint8_t* crRow = cr + k * chromaStride;
        for (int j = 0; j < width / 2; ++j) {
            const uint8_t* p00 = lower + 2 * j * kBytesPerPixel;
            const uint8_t* p01 = p00 + kBytesPerPixel;
            const uint8_t* p10 = upper + 2 * j * kBytesPerPixel;
            const uint8_t* p11 = p10 + kBytesPerPixel;
            luma0[2 * j] = Luma(p00[2], p00[1], p00[0]);
            luma0[2 * j + 1] = Luma(p01[2], p01[1], p01[0]);
            luma1[2 * j] = Luma(p10[2], p10[1], p10[0]);
            luma1[2 * j + 1] = Luma(p11[2], p11[1], p11[0]);
            // Adding 2 before the shift rounds halves up: components 10, 10, 11, 11 sum to 42, and
            // 44 >> 2 = 11. The result stays within 0..255 and is a valid table index.
            const auto r = static_cast<size_t>((p00[2] + p01[2] + p10[2] + p11[2] + 2) >> 2);
            const auto g = static_cast<size_t>((p00[1] + p01[1] + p10[1] + p11[1] + 2) >> 2);
            const auto b = static_cast<size_t>((p00[0] + p01[0] + p10[0] + p11[0] + 2) >> 2);
            // The three Cb coefficients sum to 1, as do those of Cr, so a grey block of value v
            // gives 4210688 + v and hence exactly 128 for any v up to 255.
            cbRow[j] = static_cast<uint8_t>(
                (kTables.cbFromR[r] + kTables.cbFromG[g] + kTables.cbFromB[b]) >> kRgbToYuvShift);
            crRow[j] = static_cast<uint8_t>(
                (kTables.crFromR[r] + kTables.crFromG[g] + kTables.crFromB[b]) >> kRgbToYuvShift);
        }
    }
}

}  // namespace

void RgbToYuv24_plain(const uint8_t* source, int width, int height, uint8_t* luma, uint8_t* cb,
                      uint8_t* cr, int sourceStride, int lumaStride) {
    RgbToYuv<3>(source, width, height, luma, cb, cr, sourceStride, lumaStride);
}

void RgbToYuv32_plain(const uint8_t* source, int width, int height, uint8_t* luma, uint8_t* cb,
                      uint8_t* cr, int sourceStride, int lumaStride) {
    RgbToYuv<4>(source, width, height, luma, cb, cr, sourceStride, lumaStride);
}

// Four source bytes carry two pixels that share one U and one V, so horizontal chroma is already
// at half resolution and just the two rows are merged.
void PackedToYuv_plain(const uint8_t* source, int width, int height, uint8_t* luma, uint8_t* cb,
                       uint8_t* cr, int sourceStride, int lumaStride) {
    assert(width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 && lumaStride % 2 == 0);
    const ptrdiff_t chromaStride = lumaStride / 2;
    for (int k = 0; k < height / 2; ++k) {
        const uint8_t* lower = source + static_cast<ptrdiff_t>(2 * k) * sourceStride;
        const uint8_t* upper = lower + sourceStride;
        uint8_t* luma0 = luma + static_cast<ptrdiff_t>(2 * k) * lumaStride;
        uint8_t* luma1 = luma0 + lumaStride;
        uint8_t* cbRow = cb + k * chromaStride;
        uint8_t* crRow = cr + k * chromaStride;
        for (int j = 0; j < width / 2; ++j) {
            const uint8_t* l = lower + 4 * j;
            const uint8_t* u = upper + 4 * j;
            luma0[2 * j] = l[0];
            luma0[2 * j + 1] = l[2];
            luma1[2 * j] = u[0];
            luma1[2 * j + 1] = u[2];
            // This mean rounds down: 1 and 2 give 1. A faster form must do the same to produce
            // equal bytes.
            cbRow[j] = static_cast<uint8_t>((l[1] + u[1]) >> 1);
            crRow[j] = static_cast<uint8_t>((l[3] + u[3]) >> 1);
        }
    }
}

}  // namespace kz9
