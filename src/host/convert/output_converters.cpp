/*
 * Renders a decoded planar 4:2:0 picture into RGB, packed 4:2:2 or planar output through three
 * templates, ConvertRgb, ConvertPacked and ConvertPlanar; the public functions at the end only
 * choose template arguments. For RGB, a pixel's luma and chroma products come from kTables, are
 * summed, and the sums index the clamp tables, whose entries are already shifted into place, so a
 * Format's Pack merely ORs them and Emit writes the bytes. Source rows are reached by subtracting
 * strides from the plane pointers, destination rows by adding the pitch. The tables are constant,
 * so calls share no changing state and need no set-up.
 */
#include "convert/output_converters.h"

#include <cstring>

namespace kz9 {

namespace {

// Exact integer form of trunc(value x thousandths / 1000): the products' constants have three
// decimals, so no floating-point rounding can move a result across an integer.
constexpr int16_t TruncatedProduct(int32_t value, int32_t thousandths) {
    // Integer division in C++ truncates toward zero, so negative products round up: for luma 0,
    // -16 x 1164 = -18624 gives -18, not -19. The largest product used, -128 x 2017 = -258176,
    // fits int32_t and its quotient fits int16_t.
    return static_cast<int16_t>(value * thousandths / 1000);
}

constexpr uint32_t Saturate(int32_t value) {
    return value < 0 ? 0u : (value > 255 ? 255u : static_cast<uint32_t>(value));
}

// Fills the product tables by sample value and the clamp tables by sum. Being constexpr, it also
// lets the static_asserts below check entries during compilation.
constexpr OutputConversionTables BuildTables() {
    OutputConversionTables t{};
    for (int32_t i = 0; i < 256; ++i) {
        t.luma[i] = TruncatedProduct(i - 16, 1164);
        t.cbBlue[i] = TruncatedProduct(i - 128, 2017);
        t.cbGreen[i] = TruncatedProduct(i - 128, 392);
        t.crRed[i] = TruncatedProduct(i - 128, 1596);
        t.crGreen[i] = TruncatedProduct(i - 128, 813);
    }
    for (size_t n = 0; n < kClampEntries; ++n) {
        // Entry n stands for the sum n - 280, so entries 0 to 280 hold 0 and those from 535 up
        // hold the field's maximum. For n = 480 the sum is 200: RGB565 red becomes 25 << 11 and
        // green 50 << 5.
        const uint32_t x = Saturate(static_cast<int32_t>(n) + kClampLow);
        t.rgb32Red[n] = x << 16;
        t.rgb32Green[n] = x << 8;
        t.rgb32Blue[n] = x;
        t.rgb555Red[n] = static_cast<uint16_t>((x >> 3) << 10);
        t.rgb555Green[n] = static_cast<uint16_t>((x >> 3) << 5);
        t.rgb555Blue[n] = static_cast<uint16_t>(x >> 3);
        t.rgb565Red[n] = static_cast<uint16_t>((x >> 3) << 11);
        t.rgb565Green[n] = static_cast<uint16_t>((x >> 2) << 5);
        t.rgb565Blue[n] = static_cast<uint16_t>(x >> 3);
    }
    return t;
}

// Fixed by the arithmetic alone, so they are built by the compiler rather than at load time.
constexpr OutputConversionTables kTables = BuildTables();

// Nominal white stays just below full scale: 219 x 1164 / 1000 truncates to 254. Nominal black is
// exactly 0.
static_assert(kTables.luma[235] == 254 && kTables.luma[16] == 0);
static_assert(kTables.luma[0] - kTables.cbBlue[0] >= kClampLow);
// Blue has the largest chroma product and so reaches the highest sum: 278 + 256 = 534.
static_assert(kTables.luma[255] + kTables.cbBlue[255] <= kClampHigh);
static_assert(kTables.luma[255] + kTables.cbGreen[0] + kTables.crGreen[0] <= kClampHigh);

// There is no range check, so the value must lie in kClampLow..kClampHigh; a lower one would wrap
// to a huge index. The lowest sum the product tables can give is blue's, -18 - 258 = -276. Dither
// must be added after this lookup, not to the index.
[[nodiscard]] inline size_t ClampIndex(int32_t value) {
    return static_cast<size_t>(value - kClampLow);
}

// Output pixel formats: Pack turns one pixel's B, G and R sums (and the dither value, which
// only the dithered formats use) into the pixel's bits; Store writes them little-endian.
struct Rgb32Format {
    // Red's field ends at bit 23, so the fourth byte written is always 0.
    static constexpr int kBytes = 4;
    static uint32_t Pack(int32_t b, int32_t g, int32_t r, uint32_t) {
        return kTables.rgb32Red[ClampIndex(r)] | kTables.rgb32Green[ClampIndex(g)] |
               kTables.rgb32Blue[ClampIndex(b)];
    }
};

// Shares the 32-bit packing; with kBytes at 3, Emit stops after B, G and R and drops the zero top
// byte.
struct Rgb24Format {
    static constexpr int kBytes = 3;
    static uint32_t Pack(int32_t b, int32_t g, int32_t r, uint32_t d) {
        return Rgb32Format::Pack(b, g, r, d);
    }
};

struct Rgb555Format {
    static constexpr int kBytes = 2;
    static uint32_t Pack(int32_t b, int32_t g, int32_t r, uint32_t) {
        return static_cast<uint32_t>(kTables.rgb555Red[ClampIndex(r)] |
                                     kTables.rgb555Green[ClampIndex(g)] |
                                     kTables.rgb555Blue[ClampIndex(b)]);
    }
};

struct Rgb565Format {
    static constexpr int kBytes = 2;
    static uint32_t Pack(int32_t b, int32_t g, int32_t r, uint32_t) {
        return static_cast<uint32_t>(kTables.rgb565Red[ClampIndex(r)] |
                                     kTables.rgb565Green[ClampIndex(g)] |
                                     kTables.rgb565Blue[ClampIndex(b)]);
    }
};

// Saturated component plus dither, itself saturated: the unsigned saturating byte add.
[[nodiscard]] inline uint32_t Dithered(int32_t value, uint32_t d) {
    // The clamp comes first, so a negative sum counts as 0 before dither is added. The second
    // clamp keeps a carry out of the next field: 252 + 7 = 259 would give 259 >> 3 = 32, one bit
    // more than a 5-bit field holds.
    const uint32_t sum = kTables.rgb32Blue[ClampIndex(value)] + d;
    return sum > 255 ? 255u : sum;
}

struct Rgb555DitheredFormat {
    static constexpr int kBytes = 2;
    static uint32_t Pack(int32_t b, int32_t g, int32_t r, uint32_t d) {
        // Dither lets the discarded low bits decide by position whether a field steps up: a
        // component of 4 gives 0 with dither 0, but (4 + 6) >> 3 = 1 with dither 6.
        return (Dithered(r, d) >> 3) << 10 | (Dithered(g, d) >> 3) << 5 | Dithered(b, d) >> 3;
    }
};

struct Rgb565DitheredFormat {
    static constexpr int kBytes = 2;
    static uint32_t Pack(int32_t b, int32_t g, int32_t r, uint32_t d) {
        return (Dithered(r, d) >> 3) << 11 | (Dithered(g, d) >> 2) << 5 | Dithered(b, d) >> 3;
    }
};

// Writes the pixel low byte first, independent of the machine's byte order, and returns the
// position after it. Doubling is horizontal only: the pixel is written twice in the same row, so a
// row takes 2 x width x kBytes bytes.
template <typename Format, bool kDoubled>
inline uint8_t* Emit(uint8_t* out, uint32_t pixel) {
    constexpr int kCopies = kDoubled ? 2 : 1;
    for (int copy = 0; copy < kCopies; ++copy) {
        for (int i = 0; i < Format::kBytes; ++i) out[i] = static_cast<uint8_t>(pixel >> (8 * i));
        out += Format::kBytes;
    }
    return out;
}

using ChromaRowRule = int32_t (*)(int32_t row, int32_t height);

// Shared body of the RGB converters. Format, doubling and the chroma row rule are template
// arguments, so they are settled at compile time and cost no test per pixel.
template <typename Format, bool kDoubled, ChromaRowRule kChromaRow>
void ConvertRgb(uint8_t* destination, int32_t pitch, const ConverterPicture& source) {
    const int32_t width = source.lumaWidth;
    const int32_t height = source.lumaHeight;
    if (width <= 0 || height <= 0) return;
    for (int32_t r = 0; r < height; ++r) {
        const intptr_t k = kChromaRow(r, height);
        // The plane pointers address the row that is output first, and later rows lie one stride
        // lower in memory. Widening r before the multiplication keeps the offset from overflowing
        // 32 bits.
        const uint8_t* y = source.lumaPlane - static_cast<intptr_t>(r) * source.lumaStride;
        const uint8_t* u = source.cbPlane - k * source.chromaStride;
        const uint8_t* v = source.crPlane - k * source.chromaStride;
        // The phase counts rows left rather than rows done, so the pattern is anchored to the last
        // row: that row always uses phase 1, while row 0 of a 6-row region uses phase 2.
        const std::array<uint8_t, 4>& dither = kRgbDither[static_cast<size_t>((height - r) & 3)];
        uint8_t* out = destination + static_cast<intptr_t>(r) * pitch;
        int32_t x = 0;
        // Each chroma sample serves two neighbouring pixels; a last odd pixel uses it alone.
        for (; x < width; x += 2) {
            const size_t j = static_cast<size_t>(x >> 1);
            const int32_t blue = kTables.cbBlue[u[j]];
            // Both green products are subtracted from luma below. With y = 128, u = 128, v = 200
            // the luma term is 130, red adds 114 and green is 58, giving R 244, G 72, B 130.
            const int32_t green = kTables.cbGreen[u[j]] + kTables.crGreen[v[j]];
            const int32_t red = kTables.crRed[v[j]];
            const int32_t y0 = kTables.luma[y[x]];
            out = Emit<Format, kDoubled>(
                out, Format::Pack(y0 + blue, y0 - green, y0 + red, dither[x & 3]));
            // With an odd width, going on would read a luma sample and write a pixel beyond the
            // row.
            if (x + 1 == width) break;
            const int32_t y1 = kTables.luma[y[x + 1]];
            out = Emit<Format, kDoubled>(
                out, Format::Pack(y1 + blue, y1 - green, y1 + red, dither[(x + 1) & 3]));
        }
    }
}

// Shared body of the packed converters. Without interpolation, two output rows repeat one chroma
// row; with it, each inner row blends its own chroma row with the nearer adjacent one.
template <bool kUyvy, bool kInterpolated>
void ConvertPacked(uint8_t* destination, int32_t pitch, const ConverterPicture& source) {
    const int32_t width = source.lumaWidth;
    const int32_t height = source.lumaHeight;
    if (width <= 0 || height <= 0) return;
    for (int32_t r = 0; r < height; ++r) {
        const intptr_t k =
            kInterpolated ? BottomPairedChromaRow(r, height) : TopPairedChromaRow(r, height);
        // The row's own chroma row, and the neighbour it is blended with; the first and last
        // rows are not blended, which the same formula gives with the row as its own neighbour.
        intptr_t neighbour = k;
        // The upper row of a chroma pair leans on the chroma row above, the lower on the one
        // below. At height 4, row 1 has k = 0 and takes 1, row 2 has k = 1 and takes 0. Adding the
        // height's parity keeps this in step with BottomPairedChromaRow. Leaving out the first and
        // last rows also keeps the neighbour inside the plane.
        if (kInterpolated && r > 0 && r < height - 1) {
            neighbour = ((r + (height & 1)) & 1) == 0 ? k - 1 : k + 1;
        }
        const uint8_t* y = source.lumaPlane - static_cast<intptr_t>(r) * source.lumaStride;
        const uint8_t* u = source.cbPlane - k * source.chromaStride;
        const uint8_t* v = source.crPlane - k * source.chromaStride;
        const uint8_t* un = source.cbPlane - neighbour * source.chromaStride;
        const uint8_t* vn = source.crPlane - neighbour * source.chromaStride;
        uint8_t* out = destination + static_cast<intptr_t>(r) * pitch;
        for (int32_t x = 0; x < width; x += 2) {
            const size_t j = static_cast<size_t>(x >> 1);
            uint8_t cb = u[j];
            uint8_t cr = v[j];
            if constexpr (kInterpolated) {
                // Weights of 3 to 1 with rounding: 100 beside a neighbour of 120 gives (300 + 120
                // + 2) >> 2 = 105.
                cb = static_cast<uint8_t>((3 * cb + un[j] + 2) >> 2);
                cr = static_cast<uint8_t>((3 * cr + vn[j] + 2) >> 2);
            }
            const uint8_t y0 = y[x];
            // A last odd pixel has two bytes of its own: its luma and Cb, in layout order.
            if (x + 1 == width) {
                out[0] = kUyvy ? cb : y0;
                out[1] = kUyvy ? y0 : cb;
                break;
            }
            const uint8_t y1 = y[x + 1];
            if constexpr (kUyvy) {
                out[0] = cb;
                out[1] = y0;
                out[2] = cr;
                out[3] = y1;
            } else {
                out[0] = y0;
                out[1] = cb;
                out[2] = y1;
                out[3] = cr;
            }
            out += 4;
        }
    }
}

// Copies only width bytes per row, so destination padding keeps its contents. A null plane is
// skipped, and a negative width must be stopped here because the cast to size_t would make it
// enormous.
void CopyPlane(uint8_t* destination, intptr_t destinationPitch, const uint8_t* source,
               intptr_t sourceStride, int32_t width, int32_t rows) {
    if (destination == nullptr || source == nullptr || width <= 0) return;
    for (int32_t r = 0; r < rows; ++r) {
        std::memcpy(destination + r * destinationPitch, source - r * sourceStride,
                    static_cast<size_t>(width));
    }
}

template <bool kCrFirst>
void ConvertPlanar(uint8_t* destination, int32_t pitch, const ConverterPicture& source) {
    CopyPlane(destination, pitch, source.lumaPlane, source.lumaStride, source.lumaWidth,
              source.lumaHeight);
    // Luma alone is copied in this case. The test must precede the second copy, since adding
    // secondChromaOffset to a null pointer would get past CopyPlane's own null check.
    if (source.destinationChroma == nullptr) return;
    // Half the pitch, rounded away from zero: the output step lays the second plane
    // ((pitch + 1) / 2) x rows after the first, and an odd pitch halved down would make
    // neighbouring chroma rows overlap by one sample.
    const int64_t magnitude = pitch < 0 ? -static_cast<int64_t>(pitch) : pitch;
    // A pitch of 177 gives 89 and -177 gives -89, so a negative pitch keeps its direction. The
    // 64-bit magnitude allows even the lowest int32_t to be negated.
    const intptr_t chromaPitch =
        static_cast<intptr_t>(pitch < 0 ? -((magnitude + 1) / 2) : (magnitude + 1) / 2);
    const uint8_t* first = kCrFirst ? source.crPlane : source.cbPlane;
    const uint8_t* second = kCrFirst ? source.cbPlane : source.crPlane;
    CopyPlane(source.destinationChroma, chromaPitch, first, source.chromaStride, source.chromaWidth,
              source.chromaHeight);
    CopyPlane(source.destinationChroma + source.secondChromaOffset, chromaPitch, second,
              source.chromaStride, source.chromaWidth, source.chromaHeight);
}

}  // namespace

// Returns the same constant tables the converters here read, valid for the whole run of the
// program.
const OutputConversionTables& GetOutputConversionTables() {
    return kTables;
}

void ConvertToRgb32(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb<Rgb32Format, false, TopPairedChromaRow>(d, p, s);
}
void ConvertToRgb24(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb<Rgb24Format, false, TopPairedChromaRow>(d, p, s);
}
void ConvertToRgb555(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb<Rgb555Format, false, TopPairedChromaRow>(d, p, s);
}
void ConvertToRgb565(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb<Rgb565Format, false, TopPairedChromaRow>(d, p, s);
}
void ConvertToRgb32Doubled(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb<Rgb32Format, true, TopPairedChromaRow>(d, p, s);
}
void ConvertToRgb24Doubled(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb<Rgb24Format, true, TopPairedChromaRow>(d, p, s);
}
void ConvertToRgb555Doubled(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb<Rgb555Format, true, TopPairedChromaRow>(d, p, s);
}
void ConvertToRgb565Doubled(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb<Rgb565Format, true, TopPairedChromaRow>(d, p, s);
}
void ConvertToYuy2(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertPacked<false, false>(d, p, s);
}
void ConvertToUyvy(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertPacked<true, false>(d, p, s);
}

// Differs from ConvertToRgb32 only at odd heights: for 5 rows the chroma rows are 0, 1, 1, 2, 2
// instead of 0, 0, 1, 1, 2.
void ConvertToRgb32BottomPaired(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb<Rgb32Format, false, BottomPairedChromaRow>(d, p, s);
}
void ConvertToRgb24BottomPaired(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb<Rgb24Format, false, BottomPairedChromaRow>(d, p, s);
}
void ConvertToRgb555Dithered(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb<Rgb555DitheredFormat, false, BottomPairedChromaRow>(d, p, s);
}
void ConvertToRgb565Dithered(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb<Rgb565DitheredFormat, false, BottomPairedChromaRow>(d, p, s);
}
// The doubled dithered members dither by the source pixel's column and write the result twice.
void ConvertToRgb32BottomPairedDoubled(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb<Rgb32Format, true, BottomPairedChromaRow>(d, p, s);
}
void ConvertToRgb24BottomPairedDoubled(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb<Rgb24Format, true, BottomPairedChromaRow>(d, p, s);
}
void ConvertToRgb555DitheredDoubled(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb<Rgb555DitheredFormat, true, BottomPairedChromaRow>(d, p, s);
}
void ConvertToRgb565DitheredDoubled(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertRgb<Rgb565DitheredFormat, true, BottomPairedChromaRow>(d, p, s);
}
void ConvertToYuy2Interpolated(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertPacked<false, true>(d, p, s);
}
void ConvertToUyvyInterpolated(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertPacked<true, true>(d, p, s);
}

void ConvertToYv12(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertPlanar<true>(d, p, s);
}
void ConvertToI420(uint8_t* d, int32_t p, const ConverterPicture& s) {
    ConvertPlanar<false>(d, p, s);
}

// Leaves the destination as it was, without clearing it, while keeping the common signature so
// that it can stand wherever a converter is expected.
void ConvertNothing(uint8_t*, int32_t, const ConverterPicture&) {}

}  // namespace kz9
