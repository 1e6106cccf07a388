/*
 * Loads the default vector model and patches it with updates from the first partition. Each
 * probability has an update flag, and a set flag is followed at once by the new value. Unflagged
 * probabilities keep their value, so changes last until the next reset.
 */
#include "decoder/motion_vector_decoder.h"

#include "decoder/decoder_instance.h"
#include "decoder/mode_tables.h"

namespace kz9 {

namespace {

// A new probability is sent as its upper seven bits; 0 stands for 1 so that no probability
// becomes 0.
[[nodiscard]] uint8_t ReadVectorProbability(BoolDecoder& d) {
    // A literal of 64 gives 128 and the largest, 127, gives 254.
    const uint32_t p = DecodeLiteral(d, 7) << 1;
    return static_cast<uint8_t>(p == 0 ? 1 : p);
}

}  // namespace

void ResetVectorModel(ModeState& m) {
    m.vectorFormProbs = kDefaultVectorFormProbs;
    m.vectorSignProbs = kDefaultVectorSignProbs;
    m.vectorShortProbs = kDefaultVectorShortProbs;
    m.vectorLongBitProbs = kDefaultVectorLongBitProbs;
}

void ReadVectorProbabilityUpdates(BoolDecoder& d, ModeState& m) {
    // The loops must stay separate: form and sign of both components come before any short-tree
    // node, and those before any long-form bit.
    for (int i = 0; i < kVectorComponentCount; ++i) {
        const auto& u = kVectorUpdateProbs[i];
        if (DecodeBool(d, u[0]) != 0) m.vectorFormProbs[i] = ReadVectorProbability(d);
        if (DecodeBool(d, u[1]) != 0) m.vectorSignProbs[i] = ReadVectorProbability(d);
    }
    for (int i = 0; i < kVectorComponentCount; ++i) {
        const auto& u = kVectorUpdateProbs[i];
        for (int node = 0; node < kVectorShortNodeCount; ++node) {
            if (DecodeBool(d, u[2 + node]) != 0) {
                m.vectorShortProbs[i][node] = ReadVectorProbability(d);
            }
        }
    }
    for (int i = 0; i < kVectorComponentCount; ++i) {
        const auto& u = kVectorUpdateProbs[i];
        for (int bit = 0; bit < kVectorLongBitCount; ++bit) {
            // The offset 2 + 7 puts the long-form flags at entries 9..16.
            if (DecodeBool(d, u[2 + kVectorShortNodeCount + bit]) != 0) {
                m.vectorLongBitProbs[i][bit] = ReadVectorProbability(d);
            }
        }
    }
}

void ReadVectorProbabilityUpdates(DecoderInstance& instance) {
    ReadVectorProbabilityUpdates(instance.firstPartition, instance.modes);
}

}  // namespace kz9
