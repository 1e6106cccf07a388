#pragma once

// The driver reaches decoders only through this layer: a process-wide table of decoder
// constructors by FourCC, and the common part of every decoder object, a table of operations
// the constructor fills in.

#include <cstdint>

namespace kz9 {

struct OutputSurface;
struct DecoderObject;

inline constexpr int kDecoderRegistrySlots = 16;

// DecoderObject::flags
inline constexpr uint32_t kDecoderObjectValid = 1u << 0;
inline constexpr uint32_t kDecoderObjectDataSeen = 1u << 1;  // cleared whenever data is set
// Set on an object that Reinitialise created itself: nobody else holds it, so an init
// operation that refuses it at once must destroy it rather than leave it unreachable.
inline constexpr uint32_t kDecoderObjectDisposable = 1u << 2;

// Creates a decoder object for the given compressed data, or refuses with null.
using DecoderConstructor = DecoderObject* (*)(const uint8_t* data);

// Codes of the options the driver sends (value is an integer or, for 4 and 7, an address).
enum DecoderOption : int32_t {
    kDecoderOptionPostProcessingLevel = 0,
    kDecoderOptionCpuFree = 1,
    kDecoderOptionEncoderState = 4,  // value: the encoder's DecoderInstance*
    kDecoderOptionBlackClamp = 5,
    kDecoderOptionWhiteClamp = 6,
    kDecoderOptionReferencePicture = 7,  // value: a host picture descriptor
    kDecoderOptionDeinterlace = 8,
    kDecoderOptionAddNoise = 9,
};

struct DecoderObject {
    uint32_t flags = 0;
    const uint8_t* data = nullptr;
    DecoderConstructor constructor = nullptr;
    // Replaces the object by one set up for this size (the fourth argument is not read); may
    // return null. A null result means the object was destroyed, except when the init refuses
    // at once (unknown FourCC) an object without kDecoderObjectDisposable.
    DecoderObject* (*init)(DecoderObject* object, const uint8_t* data, uint32_t fourCC,
                           int32_t unused, int32_t width, int32_t height) = nullptr;
    int32_t (*destroy)(DecoderObject* object) = nullptr;
    int32_t (*dataArrived)(DecoderObject* object) = nullptr;  // optional
    // Decodes the current data, if any, and renders the current picture into surface, if any.
    int32_t (*decode)(DecoderObject* object, OutputSurface* surface) = nullptr;
    // Optional: PixelKind of the pictures, or -1 to use the registry's nativeKind.
    int32_t (*nativeKind)(DecoderObject* object, const OutputSurface* surface) = nullptr;
    int32_t inputSize = 0;  // bytes of the current compressed frame
    void (*setOption)(DecoderObject* object, int32_t code, intptr_t value) = nullptr;
};

// Slot index, or -1 when all slots are taken. Key 0 empties the registry and returns 0.
[[nodiscard]] int RegisterDecoder(DecoderConstructor constructor, uint32_t key, int32_t nativeKind);

// First non-null result of the constructors registered under key, in slot order; null if none.
[[nodiscard]] DecoderObject* CreateDecoderObject(const uint8_t* data, uint32_t key);

// Creates an object when none is given (by key, then by any constructor that accepts the
// data), then lets its init operation rebuild it for width x height.
[[nodiscard]] DecoderObject* ReinitialiseDecoderObject(DecoderObject* object, const uint8_t* data,
                                                       uint32_t key, int32_t width, int32_t height);

// 0, -1 for an invalid object, -2 for none; otherwise the data-arrived operation's result.
[[nodiscard]] int32_t SetDecoderData(DecoderObject* object, const uint8_t* data);

// -2 for no object, -1 for an invalid one or one without a decode operation, -6 when the
// surface has no converter (nothing is decoded); otherwise the decode operation's result.
[[nodiscard]] int32_t DecodeWithObject(DecoderObject* object, OutputSurface* surface);

void SetDecoderObjectOption(DecoderObject* object, int32_t code, intptr_t value);

// Leaves an invalid object alone.
void DestroyDecoderObject(DecoderObject* object);

// nativeKind registered for the object's constructor, or -1 when it has none.
[[nodiscard]] int32_t RegisteredNativeKind(const DecoderObject* object);

}  // namespace kz9
