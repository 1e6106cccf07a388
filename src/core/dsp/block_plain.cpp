/*
 * Portable forms of the 8 x 8 block routines, working one value at a time. The builders add a
 * residual to a predictor (the constant 128, one reference, the average of two, or a ready block
 * of words) and clamp the sum to a byte; those given a work block also leave the unclamped sums
 * there. The rest average, widen, subtract or copy pixels. Pixel rows lie a pitch apart, word rows
 * 8 entries apart. Null pointers are caught by assert alone, so not in builds with NDEBUG.
 */
#include <cassert>
#include <cstring>

#include "dsp/arith.h"
#include "dsp/common_routines.h"

namespace kz9 {

namespace {

// Builders add in 16 bits (wrapping, as the wider tiers' word lanes do) and clamp on store.
inline void StoreClamped(const int16_t* work, uint8_t* destination, int pitch) noexcept {
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) destination[c] = ClampToByte(work[8 * r + c]);
        destination += pitch;
    }
}

}  // namespace

void BuildIntraBlock_plain(int16_t* work, uint8_t* destination, const int16_t* residual,
                           int pitch) {
    assert(work && destination && residual);
    // The sum wraps before it is clamped: 200 + 128 = 328 is stored as 255, but 32700 + 128 =
    // 32828 wraps to -32708 and is stored as 0.
    for (int i = 0; i < 64; ++i) work[i] = Wrap16(residual[i] + 128);
    StoreClamped(work, destination, pitch);
}

// All 64 sums are in work before the first pixel is stored, so no reference pixel is overwritten
// before it is read.
void BuildCopyBlock_plain(int16_t* work, uint8_t* destination, const uint8_t* reference,
                          const int16_t* residual, int pitch) {
    assert(work && destination && reference && residual);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            work[8 * r + c] = Wrap16(reference[r * pitch + c] + residual[8 * r + c]);
    StoreClamped(work, destination, pitch);
}

void BuildAverageBlock_plain(int16_t* work, uint8_t* destination, const uint8_t* reference1,
                             const uint8_t* reference2, const int16_t* residual, int pitch) {
    assert(work && destination && reference1 && reference2 && residual);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            const int i = r * pitch + c;
            // The average loses its half before the residual is added: 10 and 13 give 23 >> 1 =
            // 11.
            work[8 * r + c] = Wrap16(((reference1[i] + reference2[i]) >> 1) + residual[8 * r + c]);
        }
    StoreClamped(work, destination, pitch);
}

void BuildPredictedBlock_plain(const int16_t* prediction, const int16_t* residual,
                               uint8_t* destination, int pitch) {
    assert(prediction && residual && destination);
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c)
            destination[c] = ClampToByte(Wrap16(prediction[8 * r + c] + residual[8 * r + c]));
        destination += pitch;
    }
}

void AverageBlocks_plain(const uint8_t* reference1, const uint8_t* reference2, int16_t* out,
                         int pitch) {
    assert(reference1 && reference2 && out);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            out[8 * r + c] =
                static_cast<int16_t>((reference1[r * pitch + c] + reference2[r * pitch + c]) >> 1);
}

void CopyToWords_plain(const uint8_t* source, int16_t* out, int pitch) {
    assert(source && out);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) out[8 * r + c] = source[r * pitch + c];
}

// Works in place: block holds the values to take away on entry and the differences on return, so
// source 100 over block 130 leaves -30.
void Subtract_plain(const uint8_t* source, int16_t* block, int pitch) {
    assert(source && block);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            block[8 * r + c] = Wrap16(source[r * pitch + c] - block[8 * r + c]);
}

void CopyBlock_plain(const uint8_t* source, uint8_t* destination, int pitch) {
    assert(source && destination);
    for (int r = 0; r < 8; ++r) std::memcpy(destination + r * pitch, source + r * pitch, 8);
}

void Copy12x12_plain(const uint8_t* source, uint8_t* destination, int sourcePitch,
                     int destinationPitch) {
    assert(source && destination);
    for (int r = 0; r < 12; ++r)
        std::memcpy(destination + r * destinationPitch, source + r * sourcePitch, 12);
}

// All 12 * 16 = 192 bytes of work are written, so its earlier contents don't matter.
void CopyReferenceWork_plain(const uint8_t* source, uint8_t* work, int sourcePitch) {
    assert(source && work);
    for (int r = 0; r < kReferenceWorkRows; ++r) {
        uint8_t* row = work + r * kReferenceWorkPitch;
        std::memcpy(row, source + r * sourcePitch, 12);
        std::memset(row + 12, 0, kReferenceWorkPitch - 12);
    }
}

// Empty, so callers can run the table's slot without testing for the plain tier.
void ClearProcessorState_plain() {}

}  // namespace kz9
