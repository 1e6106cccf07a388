/*
 * Measures block errors and makes residuals with 128-bit integer instructions. The functions load
 * rows of 8 or 16 bytes, mostly widen them to 16-bit lanes, gather sums in a register over the
 * rows and fold its lanes into one number at the end. The two single-block variance functions hand
 * their rows to one shared accumulator, and both activity functions run one loop that differs only
 * in line distance. The sub-pixel SAD interpolates into a local block and passes that to the block
 * SAD. Nothing is kept between calls.
 */
#include <emmintrin.h>

#include <cstddef>

#include "dsp/simd_routines.h"
#include "encoder/encoder_routines.h"
#include "encoder/encoder_simd.h"

namespace kz9 {

namespace {

// Reads exactly eight bytes from any address and clears the upper half, so a row at the edge of a
// plane is not read past its end.
inline __m128i Load8(const uint8_t* p) noexcept {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// The unaligned load is needed because callers step through the reference one byte at a time.
inline __m128i Load16(const uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Two rows of eight bytes in one register.
inline __m128i LoadRowPair(const uint8_t* p, int stride) noexcept {
    return _mm_unpacklo_epi64(Load8(p), Load8(p + stride));
}

// Interleaves the low eight bytes with zero. Values 0..255 then sit in signed 16-bit lanes, where
// a difference of two of them cannot wrap; the upper eight bytes are ignored.
inline __m128i Widen(__m128i bytes) noexcept {
    return _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
}

// Adds the register to itself with its halves swapped, then with neighbouring lanes swapped. Each
// lane then holds the total, and the lowest is read out.
inline uint32_t SumOfLanes32(__m128i v) noexcept {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// The two 64-bit halves of a sum of absolute differences.
inline uint32_t SumOfHalves(__m128i sad) noexcept {
    // Each half holds its sum in the low bits, at most 16 x 8 x 255 = 32640 after a whole
    // macroblock, so reading 32 bits of each loses nothing.
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sad) +
                                 _mm_cvtsi128_si32(_mm_unpackhi_epi64(sad, sad)));
}

// Sum and sum of squares of the 16-bit differences of one 8 x 8 block, rows from `row(r)`.
template <typename Row>
inline uint32_t VarianceOf(Row row) noexcept {
    __m128i sum = _mm_setzero_si128();
    __m128i squares = _mm_setzero_si128();
    for (int r = 0; r < 8; ++r) {
        const __m128i d = row(r);
        sum = _mm_add_epi16(sum, d);  // at most 8 x 255 per lane
        // The multiply-add squares the lanes and joins neighbours into 32 bits, at most 130050 per
        // lane and row.
        squares = _mm_add_epi32(squares, _mm_madd_epi16(d, d));
    }
    // Multiplying by one and adding pairs widens the signed 16-bit column sums to 32 bits. The
    // total lies within 64 x 255 = 16320 either way, so its square fits in int32_t. Example: if
    // all 64 differences are 3, the sum is 192 and the squares total 576, giving 64 x 576 - 192 x
    // 192 = 0.
    const int32_t s = static_cast<int32_t>(SumOfLanes32(_mm_madd_epi16(sum, _mm_set1_epi16(1))));
    return 64 * SumOfLanes32(squares) - static_cast<uint32_t>(s * s);
}

// Sums squared differences between each row and the one lineDistance below it. Fourteen rows are
// used for both distances, so with distance 2 the last row read is 15, still inside the
// macroblock.
inline uint32_t LineDifferenceEnergy(const uint8_t* source, int stride, int lineDistance) noexcept {
    const ptrdiff_t down = static_cast<ptrdiff_t>(lineDistance) * stride;
    const __m128i zero = _mm_setzero_si128();
    __m128i energy = _mm_setzero_si128();
    for (int r = 0; r < 14; ++r) {
        const __m128i a = Load16(source);
        const __m128i b = Load16(source + down);
        const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
        const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
        energy =
            _mm_add_epi32(energy, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
        source += stride;
    }
    return SumOfLanes32(energy);
}

}  // namespace

uint32_t SadBlock_sse2(const uint8_t* source, int sourceStride, const uint8_t* reference,
                       int referenceStride, uint32_t start, uint32_t limit) {
    // Starting from the caller's sum lets a total run across several blocks against one limit.
    uint32_t sum = start;
    for (int r = 0; r < 8; r += 2) {
        sum += SumOfHalves(_mm_sad_epu8(LoadRowPair(source, sourceStride),
                                        LoadRowPair(reference, referenceStride)));
        // The test is strict: with start 90 and limit 100, two rows adding 10 carry on, while two
        // rows adding 11 return 101 at once.
        if (sum > limit) return sum;
        source += 2 * static_cast<ptrdiff_t>(sourceStride);
        reference += 2 * static_cast<ptrdiff_t>(referenceStride);
    }
    return sum;
}

uint32_t SadMacroblock_sse2(const uint8_t* source, int sourceStride, const uint8_t* reference,
                            int referenceStride) {
    __m128i sum = _mm_setzero_si128();
    for (int r = 0; r < 16; ++r) {
        sum = _mm_add_epi64(sum, _mm_sad_epu8(Load16(source), Load16(reference)));
        source += sourceStride;
        reference += referenceStride;
    }
    return SumOfHalves(sum);
}

void SadMacroblockRow_sse2(const uint8_t* source, int sourceStride, const uint8_t* reference,
                           int referenceStride, uint32_t* sads) {
    // Each offset is a full 16 x 16 pass. At x = 7 the load covers reference bytes 7..22.
    for (int x = 0; x < 8; ++x)
        sads[x] = SadMacroblock_sse2(source, sourceStride, reference + x, referenceStride);
}

uint32_t PredictionErrorVariance_sse2(const uint8_t* source, int sourceStride,
                                      const uint8_t* prediction, int predictionStride) {
    return VarianceOf([&](int r) {
        return _mm_sub_epi16(
            Widen(Load8(source + static_cast<ptrdiff_t>(r) * sourceStride)),
            Widen(Load8(prediction + static_cast<ptrdiff_t>(r) * predictionStride)));
    });
}

void PredictionErrorVariances_sse2(const uint8_t* source, int sourceStride,
                                   const uint8_t* prediction, int predictionStride,
                                   uint32_t* variances) {
    const __m128i zero = _mm_setzero_si128();
    // The first pass takes the upper two blocks, the second the lower two. The row pointers are
    // not reset between passes, since eight steps leave them at the lower half.
    for (int half = 0; half < 2; ++half) {
        __m128i sum[2] = {zero, zero};
        __m128i squares[2] = {zero, zero};
        for (int r = 0; r < 8; ++r) {
            const __m128i s = Load16(source);
            const __m128i p = Load16(prediction);
            const __m128i d[2] = {
                _mm_sub_epi16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(p, zero)),
                _mm_sub_epi16(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(p, zero))};
            // Index 0 is the left block, from the low eight bytes of the row, and index 1 the
            // right block. Their sums must stay apart because the squared sum is taken per block.
            for (int b = 0; b < 2; ++b) {
                sum[b] = _mm_add_epi16(sum[b], d[b]);
                squares[b] = _mm_add_epi32(squares[b], _mm_madd_epi16(d[b], d[b]));
            }
            source += sourceStride;
            prediction += predictionStride;
        }
        for (int b = 0; b < 2; ++b) {
            const auto s =
                static_cast<int32_t>(SumOfLanes32(_mm_madd_epi16(sum[b], _mm_set1_epi16(1))));
            // Raster index of the block: half 1 with b = 0 is entry 2, the lower left one.
            variances[2 * half + b] = 64 * SumOfLanes32(squares[b]) - static_cast<uint32_t>(s * s);
        }
    }
}

uint32_t SubpixelSad_sse2(const uint8_t* source, int sourceStride, const uint8_t* position1,
                          const uint8_t* position2, int referencePitch, int fx, int fy,
                          uint32_t limit) {
    alignas(32) uint8_t interpolated[64] = {};
    InterpolateBytes_sse2(position1, position2, interpolated, referencePitch, fx, fy);
    // The interpolated block is packed with pitch 8, hence the stride of 8. The limit applies to
    // this block alone, as the sum starts at 0.
    return SadBlock_sse2(source, sourceStride, interpolated, 8, 0, limit);
}

uint32_t SubpixelSadMacroblock_sse2(const uint8_t* source, int sourceStride,
                                    const uint8_t* position1, const uint8_t* position2,
                                    int referencePitch, int fx, int fy) {
    return SubpixelSadOfFourBlocks<SubpixelSad_sse2>(source, sourceStride, position1, position2,
                                                     referencePitch, fx, fy);
}

// Feeds the samples themselves to the shared accumulator in place of differences; they reach at
// most 255, so the same lane bounds hold.
uint32_t SourceVariance_sse2(const uint8_t* source, int stride) {
    return VarianceOf(
        [&](int r) { return Widen(Load8(source + static_cast<ptrdiff_t>(r) * stride)); });
}

uint32_t FrameActivity_sse2(const uint8_t* source, int stride) {
    return LineDifferenceEnergy(source, stride, 1);
}

uint32_t FieldActivity_sse2(const uint8_t* source, int stride) {
    return LineDifferenceEnergy(source, stride, 2);
}

uint32_t ReconstructionError_sse2(const uint8_t* reconstruction, int reconstructionStride,
                                  const uint8_t* source, int sourceStride) {
    __m128i squares = _mm_setzero_si128();
    __m128i largest = _mm_setzero_si128();
    for (int r = 0; r < 8; r += 2) {
        const __m128i a = LoadRowPair(reconstruction, reconstructionStride);
        const __m128i b = LoadRowPair(source, sourceStride);
        // Saturating subtraction gives 0 in the direction that would be negative, so the OR keeps
        // the other one: for 10 and 14 it is 0 | 4 = 4. The lost sign does not matter, as only
        // squares and the maximum are used.
        const __m128i d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));  // |a - b|
        largest = _mm_max_epu8(largest, d);
        const __m128i lo = _mm_unpacklo_epi8(d, _mm_setzero_si128());
        const __m128i hi = _mm_unpackhi_epi8(d, _mm_setzero_si128());
        squares =
            _mm_add_epi32(squares, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
        reconstruction += 2 * static_cast<ptrdiff_t>(reconstructionStride);
        source += 2 * static_cast<ptrdiff_t>(sourceStride);
    }
    // Folds the sixteen byte maxima by halves until the lowest byte holds the largest. The bytes
    // above it keep partial results, so the mask below must remove them.
    largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 8));
    largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 4));
    largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 2));
    largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 1));
    const uint32_t m = static_cast<uint32_t>(_mm_cvtsi128_si32(largest)) & 0xFFu;
    // A block with a single difference of 5 gives (25 + 2 x 25) << 6 = 4800. The largest possible
    // result, 4291650 x 64, still fits in 32 bits.
    return (SumOfLanes32(squares) + 2 * m * m) << 6;
}

void ResidualFromReference_sse2(const uint8_t* source, int sourceStride, const uint8_t* reference,
                                int referenceStride, int16_t* out) {
    for (int r = 0; r < 8; ++r) {
        // Rows are stored back to back, eight values each, whatever the input strides are. The
        // unaligned store puts no alignment demand on out.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * r),
                         _mm_sub_epi16(Widen(Load8(source)), Widen(Load8(reference))));
        source += sourceStride;
        reference += referenceStride;
    }
}

void ResidualIntra_sse2(const uint8_t* source, int sourceStride, int16_t* out) {
    // Subtracting mid-grey moves samples 0..255 to -128..127.
    const __m128i grey = _mm_set1_epi16(128);
    for (int r = 0; r < 8; ++r) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * r),
                         _mm_sub_epi16(Widen(Load8(source)), grey));
        source += sourceStride;
    }
}

}  // namespace kz9
