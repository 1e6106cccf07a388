/*
 * Keeps a fixed table of decoder constructors and forwards calls to the operation pointers of the
 * objects they make. An object is built by a constructor, marked valid by Adopt and possibly
 * replaced by its init operation; after that it takes data, options and decode calls until it is
 * destroyed. The valid flag gates setting data, decoding and destroying.
 */
#include "driver/decoder_registry.h"

#include <array>
#include <cstddef>

#include "convert/converter_registry.h"
#include "convert/output_surface.h"

namespace kz9 {

namespace {

struct RegistrySlot {
    uint32_t key = 0;  // 0 marks a free slot
    DecoderConstructor constructor = nullptr;
    int32_t nativeKind = 0;
};

// Filled at load time and only read afterwards.
std::array<RegistrySlot, kDecoderRegistrySlots> registry{};

// Marks a newly built object valid and records its data; a constructor's null refusal passes
// through unchanged.
DecoderObject* Adopt(DecoderObject* object, const uint8_t* data) {
    if (object != nullptr) {
        object->flags |= kDecoderObjectValid;
        object->data = data;
    }
    return object;
}

}  // namespace

int RegisterDecoder(DecoderConstructor constructor, uint32_t key, int32_t nativeKind) {
    if (key == 0) {
        registry.fill(RegistrySlot{});
        return 0;
    }
    // Duplicate keys are accepted: the later one takes the next free slot and is tried when the
    // earlier constructor refuses. With 16 slots filled, the next registration gets -1.
    for (size_t i = 0; i < registry.size(); ++i) {
        if (registry[i].key == 0) {
            registry[i] = RegistrySlot{key, constructor, nativeKind};
            return static_cast<int>(i);
        }
    }
    return -1;
}

DecoderObject* CreateDecoderObject(const uint8_t* data, uint32_t key) {
    for (const RegistrySlot& slot : registry) {
        if (slot.key != key || key == 0 || slot.constructor == nullptr) continue;
        if (DecoderObject* object = slot.constructor(data)) return Adopt(object, data);
    }
    return nullptr;
}

DecoderObject* ReinitialiseDecoderObject(DecoderObject* object, const uint8_t* data, uint32_t key,
                                         int32_t width, int32_t height) {
    if (object == nullptr) {
        if (key != 0) object = CreateDecoderObject(data, key);
        // Reached with no object when the key is 0 or its constructors refused; every registered
        // constructor is then offered the data, whatever its key.
        for (const RegistrySlot& slot : registry) {
            if (object != nullptr) break;
            if (slot.key == 0 || slot.constructor == nullptr) continue;
            object = Adopt(slot.constructor(data), data);
        }
        if (object == nullptr) return nullptr;
        if (object->init == nullptr) return object;
        // Must be set before init runs, because init reads it to decide whether a refused object
        // is its own to destroy.
        object->flags |= kDecoderObjectDisposable;
    }
    if (object->init == nullptr) return object;
    // The result may be a different object, so the pointer passed in must not be used after this
    // call.
    DecoderObject* result = object->init(object, data, key, 0, width, height);
    // The caller holds the result from now on.
    if (result != nullptr) result->flags &= ~kDecoderObjectDisposable;
    return result;
}

int32_t SetDecoderData(DecoderObject* object, const uint8_t* data) {
    if (object == nullptr) return -2;
    if ((object->flags & kDecoderObjectValid) == 0) return -1;
    object->data = data;
    // Cleared before dataArrived runs, so that operation already sees the new pointer as unseen
    // data.
    object->flags &= ~kDecoderObjectDataSeen;
    if (data != nullptr && object->dataArrived != nullptr) return object->dataArrived(object);
    return 0;
}

int32_t RegisteredNativeKind(const DecoderObject* object) {
    if (object == nullptr) return -1;
    for (const RegistrySlot& slot : registry) {
        // Matches by constructor, not key: one registered under several keys reports the kind of
        // its first slot.
        if (slot.key != 0 && slot.constructor == object->constructor) return slot.nativeKind;
    }
    return -1;
}

int32_t DecodeWithObject(DecoderObject* object, OutputSurface* surface) {
    if (object == nullptr) return -2;
    if ((object->flags & kDecoderObjectValid) == 0 || object->decode == nullptr) return -1;
    // The converter is chosen before decoding, so a surface that cannot be served returns -6 with
    // the data still undecoded.
    if (surface != nullptr && object->nativeKind != nullptr) {
        int32_t kind = object->nativeKind(object, surface);
        if (kind == -1) kind = RegisteredNativeKind(object);
        if (!ChooseSurfaceConverter(*surface, kind)) return -6;
    }
    const int32_t result = object->decode(object, surface);
    if (surface != nullptr) StampSurfaceMark(*surface);  // only when the surface asks for it
    return result;
}

void SetDecoderObjectOption(DecoderObject* object, int32_t code, intptr_t value) {
    if (object == nullptr || object->setOption == nullptr) return;
    object->setOption(object, code, value);
}

void DestroyDecoderObject(DecoderObject* object) {
    if (object == nullptr || (object->flags & kDecoderObjectValid) == 0) return;
    if (object->destroy != nullptr) object->destroy(object);
}

}  // namespace kz9
