#pragma once

#include <cstdint>

#include "decoder/bool_decoder.h"
#include "decoder/coding_mode.h"
#include "decoder/mode_state.h"

namespace kz9 {

struct DecoderInstance;

// Largest magnitude a coded vector difference component can take.
inline constexpr int kMaxVectorDifference = 255;

// One component (0 x, 1 y) of a vector difference: -255..255. Decoder: BoolDecoder or
// BoolWindow.
template <class Decoder>
[[nodiscard]] KZ9_FORCE_INLINE int DecodeVectorComponent(Decoder& d, const ModeState& m,
                                                         int component) {
    int magnitude;
    if (DecodeBool(d, m.vectorFormProbs[component]) == 0) {
        const auto& t = m.vectorShortProbs[component];
        if (DecodeBool(d, t[0]) == 0) {
            magnitude = DecodeBool(d, t[1]) == 0 ? DecodeBool(d, t[2]) : 2 + DecodeBool(d, t[3]);
        } else {
            magnitude =
                DecodeBool(d, t[4]) == 0 ? 4 + DecodeBool(d, t[5]) : 6 + DecodeBool(d, t[6]);
        }
    } else {
        const auto& b = m.vectorLongBitProbs[component];
        magnitude = DecodeBool(d, b[0]);
        magnitude |= DecodeBool(d, b[1]) << 1;
        magnitude |= DecodeBool(d, b[2]) << 2;
        magnitude |= DecodeBool(d, b[7]) << 7;
        magnitude |= DecodeBool(d, b[6]) << 6;
        magnitude |= DecodeBool(d, b[5]) << 5;
        magnitude |= DecodeBool(d, b[4]) << 4;
        // Below 16 the long form always means 8..15, so bit 3 is implied there.
        if ((magnitude & 0xF0) != 0) {
            magnitude |= DecodeBool(d, b[3]) << 3;
        } else {
            magnitude += 8;
        }
    }
    if (magnitude != 0 && DecodeBool(d, m.vectorSignProbs[component]) != 0) return -magnitude;
    return magnitude;
}

// Adds a coded difference to a predictor. Vectors wrap in 16 bits, as the syntax leaves them
// unbounded; reconstruction bounds where they may read.
template <class Decoder>
[[nodiscard]] KZ9_FORCE_INLINE MotionVector DecodeVector(Decoder& d, const ModeState& m,
                                                         MotionVector predictor) {
    const int dx = DecodeVectorComponent(d, m, 0);
    const int dy = DecodeVectorComponent(d, m, 1);
    return MotionVector{static_cast<int16_t>(predictor.x + dx),
                        static_cast<int16_t>(predictor.y + dy)};
}

// Loads the key-frame defaults of the vector model.
void ResetVectorModel(ModeState& m);

// Inter frames, right after the mode probability updates.
void ReadVectorProbabilityUpdates(BoolDecoder& d, ModeState& m);
void ReadVectorProbabilityUpdates(DecoderInstance& instance);

}  // namespace kz9
