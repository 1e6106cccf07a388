/*
 * Measures how far 8-bit samples lie from a reference, a prediction, a reconstruction or their own
 * neighbouring lines, and forms the residuals that a transform takes. Differences are looked up as
 * absolute or squared values and summed over 8 x 8 blocks; the macroblock measures mostly step
 * through four such blocks. Nothing is kept between calls: each function works from its pointers
 * and strides alone, and the caller guarantees that the whole area is readable.
 */
#include <cassert>
#include <cstddef>

#include "dsp/common_routines.h"
#include "encoder/encoder_routines.h"

namespace kz9 {

namespace {

// The offset moves negative differences to valid indexes. Callers pass the difference of two
// bytes, -255..255; the range is not checked here.
inline uint32_t Absolute(int d) noexcept {
    return kAbsoluteDifference[static_cast<size_t>(d + kDifferenceOffset)];
}

inline uint32_t Square(int d) noexcept {
    return kSquaredDifference[static_cast<size_t>(d + kDifferenceOffset)];
}

}  // namespace

// Adds to start row by row and gives up once the total passes limit, so a result above limit may
// be partial and shows only that the block lost. With start 100, limit 500 and rows of 150 each,
// the totals run 250, 400, 550 and the third row returns 550.
uint32_t SadBlock_plain(const uint8_t* source, int sourceStride, const uint8_t* reference,
                        int referenceStride, uint32_t start, uint32_t limit) {
    assert(source && reference);
    uint32_t sum = start;
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) sum += Absolute(source[c] - reference[c]);
        // Strictly greater: a block that ties the limit is summed to its end.
        if (sum > limit) return sum;
        source += sourceStride;
        reference += referenceStride;
    }
    return sum;
}

// Eight candidates, one sample apart to the right. The last starts at column 7, so 23 reference
// samples must be readable in each of the 16 rows.
void SadMacroblockRow_plain(const uint8_t* source, int sourceStride, const uint8_t* reference,
                            int referenceStride, uint32_t* sads) {
    for (int x = 0; x < 8; ++x)
        sads[x] = SadMacroblock_plain(source, sourceStride, reference + x, referenceStride);
}

uint32_t SadMacroblock_plain(const uint8_t* source, int sourceStride, const uint8_t* reference,
                             int referenceStride) {
    const ptrdiff_t sourceDown = static_cast<ptrdiff_t>(8) * sourceStride;
    const ptrdiff_t referenceDown = static_cast<ptrdiff_t>(8) * referenceStride;
    uint32_t sum = 0;
    for (int block = 0; block < 4; ++block) {
        // Bit 1 of the block number picks the lower pair, bit 0 the right column: block 2 starts
        // eight lines down at column 0.
        const ptrdiff_t s = (block >> 1) * sourceDown + 8 * (block & 1);
        const ptrdiff_t p = (block >> 1) * referenceDown + 8 * (block & 1);
        // The largest possible block sum is 64 * 255 = 16320, so this limit never cuts a block
        // short.
        sum +=
            SadBlock_plain(source + s, sourceStride, reference + p, referenceStride, 0, UINT32_MAX);
    }
    return sum;
}

// Gives 4096 times the variance of the differences, which avoids any division. A constant error
// counts as nothing: with every difference 3, sum is 192 and squares 576, and 64 * 576 - 192 * 192
// = 0.
uint32_t PredictionErrorVariance_plain(const uint8_t* source, int sourceStride,
                                       const uint8_t* prediction, int predictionStride) {
    assert(source && prediction);
    int32_t sum = 0;
    uint32_t squares = 0;
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            const int d = source[c] - prediction[c];
            sum += d;
            squares += Square(d);
        }
        source += sourceStride;
        prediction += predictionStride;
    }
    // |sum| <= 64 * 255, so its square fits; the difference is never negative.
    return 64 * squares - static_cast<uint32_t>(sum * sum);
}

void PredictionErrorVariances_plain(const uint8_t* source, int sourceStride,
                                    const uint8_t* prediction, int predictionStride,
                                    uint32_t* variances) {
    assert(source && prediction && variances);
    for (int b = 0; b < 4; ++b) {
        const ptrdiff_t row = 8 * (b >> 1);
        const int column = 8 * (b & 1);
        variances[b] = PredictionErrorVariance_plain(
            source + row * sourceStride + column, sourceStride,
            prediction + row * predictionStride + column, predictionStride);
    }
}

// Interpolates into a packed 8 x 8 block, hence the stride of 8 below, and then compares as for a
// whole-sample position, with the same early exit at limit.
uint32_t SubpixelSad_plain(const uint8_t* source, int sourceStride, const uint8_t* position1,
                           const uint8_t* position2, int referencePitch, int fx, int fy,
                           uint32_t limit) {
    // Positions that form no pair interpolate nothing: the block stays defined all the same.
    alignas(32) uint8_t interpolated[64] = {};
    InterpolateBytes_plain(position1, position2, interpolated, referencePitch, fx, fy);
    return SadBlock_plain(source, sourceStride, interpolated, 8, 0, limit);
}

uint32_t SubpixelSadMacroblock_plain(const uint8_t* source, int sourceStride,
                                     const uint8_t* position1, const uint8_t* position2,
                                     int referencePitch, int fx, int fy) {
    return SubpixelSadOfFourBlocks<SubpixelSad_plain>(source, sourceStride, position1, position2,
                                                      referencePitch, fx, fy);
}

// The same formula applied to the samples themselves; a flat block gives 0. The sum is at most
// 16320, so its square fits in 32 bits.
uint32_t SourceVariance_plain(const uint8_t* source, int stride) {
    assert(source);
    uint32_t sum = 0;
    uint32_t squares = 0;
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            sum += source[c];
            squares += Square(source[c]);
        }
        source += stride;
    }
    return 64 * squares - sum * sum;
}

namespace {

// Fourteen rows at either distance: at distance 2 the last row read is 15, still inside the
// macroblock, and both distances add 224 terms, which keeps their energies comparable.
inline uint32_t LineDifferenceEnergy(const uint8_t* source, int stride, int lineDistance) {
    assert(source);
    const ptrdiff_t down = static_cast<ptrdiff_t>(lineDistance) * stride;
    uint32_t energy = 0;
    for (int r = 0; r < 14; ++r) {
        for (int c = 0; c < 16; ++c) energy += Square(source[c] - source[down + c]);
        source += stride;
    }
    return energy;
}

}  // namespace

uint32_t FrameActivity_plain(const uint8_t* source, int stride) {
    return LineDifferenceEnergy(source, stride, 1);
}

uint32_t FieldActivity_plain(const uint8_t* source, int stride) {
    return LineDifferenceEnergy(source, stride, 2);
}

// The largest single error counts three times in all, so one bad sample weighs more than the same
// energy spread out. One difference of 10 in an otherwise exact block gives (100 + 200) * 64 =
// 19200.
uint32_t ReconstructionError_plain(const uint8_t* reconstruction, int reconstructionStride,
                                   const uint8_t* source, int sourceStride) {
    assert(reconstruction && source);
    uint32_t sum = 0;
    uint32_t largest = 0;
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            const uint32_t e = Square(reconstruction[c] - source[c]);
            sum += e;
            if (e > largest) largest = e;
        }
        reconstruction += reconstructionStride;
        source += sourceStride;
    }
    return (sum + 2 * largest) << 6;
}

// Writes 64 values row after row without gaps, whatever the strides. They lie in -255..255, the
// range the SIMD forward transforms accept for their 16-bit form.
void ResidualFromReference_plain(const uint8_t* source, int sourceStride, const uint8_t* reference,
                                 int referenceStride, int16_t* out) {
    assert(source && reference && out);
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) out[8 * r + c] = static_cast<int16_t>(source[c] - reference[c]);
        source += sourceStride;
        reference += referenceStride;
    }
}

// No prediction here: subtracting 128 centres the samples on zero, giving -128..127.
void ResidualIntra_plain(const uint8_t* source, int sourceStride, int16_t* out) {
    assert(source && out);
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) out[8 * r + c] = static_cast<int16_t>(source[c] - 128);
        source += sourceStride;
    }
}

}  // namespace kz9
