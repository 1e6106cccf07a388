/*
 * Smooths pictures over time, in place, using a ring of seven planes that hold earlier unfiltered
 * input. ReallocateNoiseReducer picks the filter routine and sizes the ring; ReduceNoise then
 * takes one picture per call. The frame count ties them together: zero means the ring must be
 * primed, any other value selects the plane to overwrite.
 */
#include "encoder/noise_reducer.h"

#include <cassert>
#include <cstring>

namespace kz9 {

namespace {

constexpr size_t kPlaneAlignment = AlignedBuffer::kAlignment;

// The count only matters modulo 7 once it is past 0; it is folded back long before it could
// overflow, keeping its residue.
constexpr int32_t kCountFold = kNoiseHistoryLength * 100'000'000;

bool AllocateHistory(NoiseReducer& r, size_t pictureBytes) {
    // Cleared first, so that every early return leaves pictureBytes at 0 and ReduceNoise tries the
    // allocation again.
    r.history.Reset();
    r.pictureBytes = 0;
    r.historyPitch = 0;
    r.filteredBytes = 0;
    r.filteredFrames = 0;
    if (pictureBytes == 0) return true;
    constexpr size_t kLargest = (SIZE_MAX / kNoiseHistoryLength) - kPlaneAlignment;
    // Keeps both the rounding up and the product with the plane count from wrapping.
    if (pictureBytes > kLargest) return false;
    const size_t pitch = (pictureBytes + kPlaneAlignment - 1) / kPlaneAlignment * kPlaneAlignment;
    if (!r.history.Allocate(pitch * kNoiseHistoryLength)) return false;
    r.pictureBytes = pictureBytes;
    r.historyPitch = pitch;
    return true;
}

}  // namespace

void FilterNoise_plain(uint8_t* picture, uint8_t* history, size_t historyPitch, size_t bytes,
                       int slot, int level) {
    assert(slot >= 0 && slot < kNoiseHistoryLength);
    assert(level >= 1 && level <= kMaxNoiseLevel);
    assert(historyPitch >= bytes);
    for (size_t i = 0; i < bytes; ++i) {
        const int x = picture[i];
        // Stored before picture[i] is overwritten, so the history holds input, not filtered
        // output.
        history[static_cast<size_t>(slot) * historyPitch + i] = static_cast<uint8_t>(x);
        uint32_t weights = 0;
        uint32_t sum = 0;
        for (int k = 0; k < kNoiseHistoryLength; ++k) {
            const int h = history[static_cast<size_t>(k) * historyPitch + i];
            // At level 1, x = 100 and h = 97 give 9 >> 1 = 4 and weight 4; h = 96 gives 8 and
            // weight 0.
            const int e = ((x - h) * (x - h)) >> level;
            const uint32_t w = e < 6 ? static_cast<uint32_t>(16 - 3 * e) : 0;
            weights += w;
            sum += w * static_cast<uint32_t>(h);
        }
        // The new value is one of the seven (e = 0, weight 16), so 16 <= weights <= 7 x 16 =
        // 112: always inside the table, and the result at most 255.
        picture[i] =
            static_cast<uint8_t>(((sum + weights / 2) * kWeightSumReciprocals[weights]) >> 16);
    }
}

bool ReallocateNoiseReducer(NoiseReducer& r, size_t pictureBytes, const EncoderRoutines& routines) {
    r.filter = routines.filterNoise != nullptr ? routines.filterNoise : FilterNoise_plain;
    return AllocateHistory(r, pictureBytes);
}

void ResetNoiseReducer(NoiseReducer& r) {
    // The planes stay allocated; a count of 0 makes the next filtered picture overwrite them all.
    r.filteredFrames = 0;
}

void ReduceNoise(NoiseReducer& r, std::span<uint8_t> picture) {
    if (r.noiseLevel < 1 || r.noiseLevel > kMaxNoiseLevel || picture.empty()) return;
    if (picture.size() > r.pictureBytes && !AllocateHistory(r, picture.size())) return;
    if (picture.size() != r.filteredBytes) {
        // The history holds another geometry.
        r.filteredBytes = picture.size();
        r.filteredFrames = 0;
    }
    uint8_t* history = r.history.data();
    // The first picture fills every plane and passes through unchanged, so no stale plane is ever
    // weighed.
    if (r.filteredFrames == 0) {
        for (int k = 0; k < kNoiseHistoryLength; ++k)
            std::memcpy(history + static_cast<size_t>(k) * r.historyPitch, picture.data(),
                        picture.size());
    } else {
        const NoiseFilterFn filter = r.filter != nullptr ? r.filter : FilterNoise_plain;
        // The second picture goes to plane 1, the seventh to plane 6, the eighth to plane 0,
        // replacing the oldest.
        filter(picture.data(), history, r.historyPitch, picture.size(),
               r.filteredFrames % kNoiseHistoryLength, r.noiseLevel);
    }
    // Folds to 7 rather than 0, which would prime the history again.
    if (++r.filteredFrames >= kCountFold) r.filteredFrames -= kCountFold - kNoiseHistoryLength;
}

}  // namespace kz9
