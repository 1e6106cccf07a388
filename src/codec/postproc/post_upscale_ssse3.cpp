// The 3/5 and 4/5 row kernels with byte shuffles: sixteen groups of inputs become five
// registers of outputs, each output o = a + ((w (b - a) + 128) >> 8) from two of the inputs.

#include <tmmintrin.h>

#include "postproc/post_simd.h"
#include "postproc/post_simd128.h"

namespace kz9 {

namespace {

constexpr int kGroups = 16;  // per step: five registers of outputs
constexpr int kChunks = 5;

// Output o of a group takes inputs a and b of the group (b may be the next group's first).
struct Tap {
    int a;
    int b;
    int weight;
};

struct ShuffleTables {
    alignas(16) uint8_t a[kChunks][16];
    alignas(16) uint8_t b[kChunks][16];
    alignas(16) int16_t weight[kChunks][16];
    int offset[kChunks];  // first input each output register's shuffles index from
};

consteval ShuffleTables MakeTables(int inputs, const Tap (&taps)[5],
                                   const int (&offsets)[kChunks]) {
    ShuffleTables t{};
    for (int c = 0; c < kChunks; ++c) {
        t.offset[c] = offsets[c];
        for (int j = 0; j < 16; ++j) {
            const int output = 16 * c + j;
            const Tap& tap = taps[output % 5];
            const int first = inputs * (output / 5) - offsets[c];
            const int a = first + tap.a;
            const int b = first + tap.b;
            if (a < 0 || a > 15 || b < 0 || b > 15) throw "shuffle index outside the register";
            t.a[c][j] = static_cast<uint8_t>(a);
            t.b[c][j] = static_cast<uint8_t>(b);
            t.weight[c][j] = static_cast<int16_t>(tap.weight);
        }
    }
    return t;
}

// o1 = (51 i0 + 205 i1), o2 = (102 i1 + 154 i2), o3 = (154 i2 + 102 i3), o4 = (205 i3 + 51 next).
constexpr Tap kTaps4to5[5] = {{0, 0, 0}, {1, 0, 51}, {2, 1, 102}, {2, 3, 102}, {3, 4, 51}};
// o1 = (102 i0 + 154 i1), o2 = (205 i1 + 51 i2), o3 = (51 i1 + 205 i2), o4 = (154 i2 + 102 next).
constexpr Tap kTaps3to5[5] = {{0, 0, 0}, {1, 0, 102}, {1, 2, 51}, {2, 1, 51}, {2, 3, 102}};
constexpr ShuffleTables kTables4to5 = MakeTables(4, kTaps4to5, {0, 12, 24, 36, 49});
constexpr ShuffleTables kTables3to5 = MakeTables(3, kTaps3to5, {0, 9, 19, 28, 38});

inline void SixteenGroups(const uint8_t* source, uint8_t* destination, const ShuffleTables& t) {
    for (int c = 0; c < kChunks; ++c) {
        const __m128i in = Load16(source + t.offset[c]);
        const __m128i a =
            _mm_shuffle_epi8(in, _mm_load_si128(reinterpret_cast<const __m128i*>(t.a[c])));
        const __m128i b =
            _mm_shuffle_epi8(in, _mm_load_si128(reinterpret_cast<const __m128i*>(t.b[c])));
        const __m128i low = Interpolate256(
            Widen(a), Widen(b), _mm_load_si128(reinterpret_cast<const __m128i*>(t.weight[c])));
        const __m128i high =
            Interpolate256(WidenHigh(a), WidenHigh(b),
                           _mm_load_si128(reinterpret_cast<const __m128i*>(t.weight[c] + 8)));
        Store16(destination + 16 * c, _mm_packus_epi16(low, high));
    }
}

inline uint8_t Weighted(int wa, int a, int wb, int b) {
    return static_cast<uint8_t>((wa * a + wb * b + 128) >> 8);
}

inline int FloorDiv(int a, int b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

}  // namespace

void UpscaleRow4to5_ssse3(const uint8_t* source, uint8_t* destination, int32_t width) {
    const int full = ((width - 5) >> 2) + 1;
    int g = 0;
    // A step reads inputs up to 4g + 64, within the plain form's reach while g + 16 <= full.
    for (; g + kGroups <= full; g += kGroups) {
        SixteenGroups(source + 4 * g, destination + 5 * g, kTables4to5);
    }
    for (; g <= full; ++g) {
        const uint8_t* i = source + 4 * g;
        uint8_t* o = destination + 5 * g;
        o[0] = i[0];
        o[1] = Weighted(51, i[0], 205, i[1]);
        o[2] = Weighted(102, i[1], 154, i[2]);
        o[3] = Weighted(154, i[2], 102, i[3]);
        o[4] = g < full ? Weighted(205, i[3], 51, i[4]) : i[3];
    }
}

void UpscaleRow3to5_ssse3(const uint8_t* source, uint8_t* destination, int32_t width) {
    const int full = FloorDiv(width - 4, 3) + 1;
    int g = 0;
    // A step reads inputs up to 3g + 53, within the plain form's reach while g + 17 <= full.
    for (; g + kGroups + 1 <= full; g += kGroups) {
        SixteenGroups(source + 3 * g, destination + 5 * g, kTables3to5);
    }
    for (; g <= full; ++g) {
        const uint8_t* i = source + 3 * g;
        uint8_t* o = destination + 5 * g;
        o[0] = i[0];
        o[1] = Weighted(102, i[0], 154, i[1]);
        o[2] = Weighted(205, i[1], 51, i[2]);
        o[3] = Weighted(51, i[1], 205, i[2]);
        o[4] = g < full ? Weighted(154, i[2], 102, i[3]) : i[2];
    }
}

}  // namespace kz9
