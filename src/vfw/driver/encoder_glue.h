// The driver's calls into the encoder of an instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "driver/driver_instance.h"
#include "encoder/code_frame.h"
#include "encoder/encoder_config.h"
#include "encoder/encoder_instance.h"
#include "platform/vfw_types.h"
#include "settings/codec_settings.h"

namespace kz9 {

// Everything a compressing instance codes with, created by compress-begin and destroyed with
// the encoder.
struct DriverEncoder {
    EncoderInstancePtr encoder;  // never null in a record an instance holds
    FrameCoder coder;
    // Bytes the host was told to provide for one compressed frame (compress get-size and
    // get-format for the begin picture): frames are never written past them.
    std::size_t outputCapacity = 0;
};

// The profile word of the settings for each FourCC.
inline constexpr std::int32_t kSimpleProfile = 0;
inline constexpr std::int32_t kAdvancedProfile = 3;

// The settings record as the encoder takes it: every field to the configuration field of the
// same name, the frame-size word unpacked (width in its high 16 bits, height in its low 16).
[[nodiscard]] EncoderConfig EncoderConfigOf(const CodecSettings& settings);

// The last steps of compress-begin: creates the encoder from the instance's settings and hands
// its decoder state to the decompress side (option 4). The instance has no encoder before.
// ICERR_OK; ICERR_MEMORY when memory runs out; ICERR_BADFORMAT when the encoder refuses the
// settings (the instance then compresses nothing until a begin succeeds).
[[nodiscard]] LRESULT StartInstanceEncoder(DriverInstance& instance, std::size_t outputCapacity);
// Destroys the instance's encoder, if any. The decompress side stops using its decoder state
// first: a pending option 4 is cleared and a decoder object working on it is destroyed with
// the output surface.
void DestroyInstanceEncoder(DriverInstance& instance);
// Reconfigures a running encoder from the instance's settings; nothing without one.
void ReconfigureInstanceEncoder(DriverInstance& instance);
// ControlEncoder with an integer, as a state blob's option carries it; nothing without an
// encoder.
void ControlInstanceEncoder(DriverInstance& instance, std::int32_t code, std::int32_t value);
// ControlEncoder with a text or a picture (the private messages); nothing without an encoder.
void ControlInstanceEncoder(DriverInstance& instance, std::int32_t code, std::string_view text);
void ControlInstanceEncoder(DriverInstance& instance, std::int32_t code,
                            const PictureDescriptor& picture);
// The encoder's rate-control history, as it travels in the state blob; only with an encoder.
void GetInstanceEncoderState(const DriverInstance& instance,
                             std::span<std::uint8_t, kEncoderStateRecordSize> out);
void SetInstanceEncoderState(DriverInstance& instance,
                             std::span<const std::uint8_t, kEncoderStateRecordSize> in);

}  // namespace kz9
