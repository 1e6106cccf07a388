/*
 * Holds the decompression settings in DecompressState and passes them on to the decoder object
 * whenever one exists. Each setter stores its value first, so settings made before the first frame
 * are kept until ReplayDecoderOptions sends them to the new object. EndDecompression drops the
 * object and the surface but leaves the settings for a later object.
 */
#include "driver/driver_instance.h"

#include "driver/decompress_glue.h"

namespace kz9 {

void SetPostProcessingLevel(DecompressState& state, std::int32_t level) {
    state.postProcessingLevel = level;
    if (state.decoderObject != nullptr) {
        SetDecoderObjectOption(state.decoderObject, kDecoderOptionPostProcessingLevel, level);
    }
}

void SetDeinterlace(DecompressState& state, std::int32_t deinterlace) {
    state.deinterlace = deinterlace;
    if (state.decoderObject != nullptr) {
        SetDecoderObjectOption(state.decoderObject, kDecoderOptionDeinterlace, deinterlace);
    }
}

void SendDecoderOption(DecompressState& state, std::int32_t code, std::intptr_t value) {
    // There is one pending slot, so a later option replaces an earlier one. It is not cleared
    // after sending, which lets a later object receive it too.
    state.pendingCode = code;
    state.pendingValue = value;
    if (state.decoderObject != nullptr) SetDecoderObjectOption(state.decoderObject, code, value);
}

void ReplayDecoderOptions(DecompressState& state) {
    DecoderObject* object = state.decoderObject;
    if (object == nullptr) return;
    // Option 4 replaces the instance the object works on: sent after the settings it would
    // leave them on the object's own instance, which it discards, and the encoder's would be
    // shown with whatever post-processing it had.
    const bool pendingFirst = state.pendingCode == kDecoderOptionEncoderState;
    if (pendingFirst) SetDecoderObjectOption(object, state.pendingCode, state.pendingValue);
    // Only one of the two is sent, because each overwrites the other in the decoder: with cpuFree
    // 70 and level 4, sending the level last would reset cpuFree to 0.
    if (state.cpuFree != 0) {
        SetDecoderObjectOption(object, kDecoderOptionCpuFree, state.cpuFree);
    } else {
        SetDecoderObjectOption(object, kDecoderOptionPostProcessingLevel,
                               state.postProcessingLevel);
    }
    SetDecoderObjectOption(object, kDecoderOptionDeinterlace, state.deinterlace);
    // One nonzero clamp sends both; if both are 0, the object keeps its own values.
    if (state.blackClamp != 0 || state.whiteClamp != 0) {
        SetDecoderObjectOption(object, kDecoderOptionBlackClamp, state.blackClamp);
        SetDecoderObjectOption(object, kDecoderOptionWhiteClamp, state.whiteClamp);
    }
    if (state.pendingCode != kNoPendingOption && !pendingFirst) {
        SetDecoderObjectOption(object, state.pendingCode, state.pendingValue);
    }
}

void EndDecompression(DecompressState& state) {
    if (state.decoderObject != nullptr) {
        DestroyDecoderObject(state.decoderObject);
        // Nulling the pointer makes a second call harmless and lets the next frame create a new
        // object.
        state.decoderObject = nullptr;
    }
    if (state.surface != nullptr) {
        ReleaseOutputSurface(state.surface);
        state.surface = nullptr;
    }
}

}  // namespace kz9
