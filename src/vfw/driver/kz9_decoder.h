#pragma once

// The KZ9 decoder behind the registry's decoder object: its constructor (registered under
// "KZ90" and "KZ91"), and the routines through which it reaches the output step.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "convert/pixel_kind.h"
#include "decoder/decode_frame.h"
#include "driver/decoder_registry.h"
#include "platform/fourcc.h"

namespace kz9 {

struct DecoderInstance;

inline constexpr int kDefaultDecoderWidth = 320;
inline constexpr int kDefaultDecoderHeight = 240;

// Scratch description of the picture handed to the output step; its layout is the output
// step's business.
struct PictureRecordStorage {
    alignas(8) uint8_t bytes[96];
};

struct Kz9Decoder {
    DecoderObject common;  // first: the registry sees a DecoderObject*
    int16_t width = 0;
    int16_t height = 0;
    int16_t renderX = 0;  // offsets of the picture in the host's buffer
    int16_t renderY = 0;
    uint32_t fourCC = 0;  // always "KZ90"
    PictureRecordStorage pictureRecord{};
    DecoderInstance* instance = nullptr;
    int32_t ownsInstance = 0;  // 0 after option 4: the instance is the encoder's
    // Largest coded width x height accepted (0: the format's limit); kept for every instance
    // the object works on, reinitialised or borrowed.
    int64_t maxPictureArea = 0;
};
static_assert(std::is_standard_layout_v<Kz9Decoder>);

// The output step and the instance options, installed at start-up by the output module;
// without them a decode draws nothing and options other than 4 are ignored.
struct DecoderOutputRoutines {
    int32_t (*outputStep)(DecoderInstance& instance, OutputSurface* surface, void* pictureRecord,
                          int32_t renderX, int32_t renderY) = nullptr;
    void (*setDecoderOption)(DecoderInstance& instance, int32_t code, intptr_t value) = nullptr;
};
// Start-up only; returns the routines installed before.
DecoderOutputRoutines InstallDecoderOutputRoutines(const DecoderOutputRoutines& routines);

// The decode operation's result for a frame's status: 0 for a decoded frame (data that ran out
// included), -5 for an internal fault, -8 for every refusal.
[[nodiscard]] constexpr int32_t DecodeOperationResult(DecodeStatus status) {
    switch (status) {
        case DecodeStatus::kDecoded:
        case DecodeStatus::kDecodedDataRanOut:
            return 0;
        case DecodeStatus::kInternalFault:
            return -5;
        case DecodeStatus::kRefusedVersion:
        case DecodeStatus::kRefusedPictureSize:
        case DecodeStatus::kRefusedPictureTooLarge:
        case DecodeStatus::kRefusedOutOfMemory:
        case DecodeStatus::kRefusedAwaitingKeyFrame:
        case DecodeStatus::kRefusedHuffmanWithoutPartition:
        case DecodeStatus::kBadArgument:
            break;
    }
    return -8;
}

// Option 4: the decoder object works on the encoder's decoder state from now on (its own
// instance, if it owns one, is destroyed); the encoder keeps owning `instance`.
void UseEncoderDecoderState(Kz9Decoder& decoder, DecoderInstance* instance);

// The registered constructor: a decoder object for a 320 x 240 picture, or null.
[[nodiscard]] DecoderObject* CreateKz9Decoder(const uint8_t* data);

// Caps the coded picture area the object's decoder accepts (0: the format's limit), for the
// instance it works on now and every one it works on later; false for an object that is not a
// KZ9 decoder or a negative area. Bounds memory for fuzzing and for hosts that know their
// largest picture.
bool SetDecoderPictureAreaCap(DecoderObject* object, int64_t maxPictureArea);

// The decoder-specific part of an object made by CreateKz9Decoder, else null.
[[nodiscard]] Kz9Decoder* AsKz9Decoder(DecoderObject* object);

}  // namespace kz9
