// The per-open record of the driver and its decoder side.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "convert/input_picture.h"
#include "driver/decoder_registry.h"
#include "platform/vfw_types.h"
#include "settings/codec_settings.h"

namespace kz9 {

// The encoder of a compressing instance with what codes its frames (encoder_glue.h).
struct DriverEncoder;
struct DriverEncoderDeleter {
    void operator()(DriverEncoder* encoder) const;
};
using DriverEncoderPtr = std::unique_ptr<DriverEncoder, DriverEncoderDeleter>;

inline constexpr std::int32_t kDefaultPostProcessingLevel = 6;
inline constexpr std::int32_t kDefaultCpuFree = 70;
inline constexpr std::int32_t kNoPendingOption = -1;

// The decoder side of an instance. Fields keep the values open gives them before the registry
// is read.
struct DecompressState {
    std::int32_t blackClamp = 0;
    std::int32_t whiteClamp = 0;
    std::int32_t whiteDots = 0;
    std::int32_t postProcessingLevel = kDefaultPostProcessingLevel;
    std::int32_t deinterlace = 0;
    std::int32_t cpuFree = kDefaultCpuFree;
    OutputSurface* surface = nullptr;        // owned
    DecoderObject* decoderObject = nullptr;  // owned
    std::int32_t pendingCode = kNoPendingOption;
    std::intptr_t pendingValue = 0;  // an integer or, for options 4 and 7, an address
};

inline constexpr std::size_t kInstanceNameLength = 256;
inline constexpr std::size_t kInstancePathLength = 512;

struct DriverInstance {
    DWORD fourCC = 0;
    CodecSettings settings;
    std::array<char16_t, kInstanceNameLength> description{};
    std::array<char16_t, kInstanceNameLength> name{};
    std::array<char, kInstancePathLength> rootDirectory{};  // "strRootDirectory"; may lack a 0
    std::array<char, kInstancePathLength> registryKey{};    // always terminated
    std::int32_t simulatedLossPercent = 0;
    DecompressState decompress;
    // Host pictures are converted into it (input_picture_glue.h). Held in place for the
    // instance's life: a pending reference-picture option points at its descriptor.
    InputPicture inputPicture;
    DriverEncoderPtr encoder;  // present from compress-begin to compress-end
    std::int32_t width = 0;
    std::int32_t height = 0;  // keeps its sign
};

// Sets the post-processing level and forwards it at once to a live decoder object (option 0).
void SetPostProcessingLevel(DecompressState& state, std::int32_t level);
// Sets deinterlacing and forwards it at once to a live decoder object (option 8).
void SetDeinterlace(DecompressState& state, std::int32_t deinterlace);
// The pending-option operation: remembers (code, value) as the one option replayed to a decoder
// object created later, and forwards it to the live one if there is one.
void SendDecoderOption(DecompressState& state, std::int32_t code, std::intptr_t value);
// Destroys the decoder object and releases the output surface, if any.
void EndDecompression(DecompressState& state);
// Gives a new decoder object the options the instance holds: the registry's decoder settings,
// then the pending option; a pending option 4 (the encoder's state) comes first, so that the
// settings reach the instance the object works on.
void ReplayDecoderOptions(DecompressState& state);

}  // namespace kz9
