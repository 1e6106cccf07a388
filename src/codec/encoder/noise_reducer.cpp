#include "encoder/noise_reducer.h"

namespace kz9 {

// Placeholders until the noise reducer lands.
bool ReallocateNoiseReducer(NoiseReducer& r, size_t pictureBytes, const EncoderRoutines&) {
    r.pictureBytes = pictureBytes;
    r.filteredFrames = 0;
    return true;
}
void ResetNoiseReducer(NoiseReducer& r) {
    r.filteredFrames = 0;
}
void ReduceNoise(NoiseReducer&, std::span<uint8_t>) {}

}  // namespace kz9
