#pragma once

#include <cstddef>
#include <cstdint>

namespace kz9 {

struct DecoderInstance;

enum DecodeFrameResult : int {
    kDecodeFrameOk = 0,
    // The header was refused (version above 6), the frame cannot be decoded with this
    // instance's state (no frame buffers after a failed resize, Huffman tokens without a second
    // partition), or no key frame has been decoded since the last resize failure.
    kDecodeFrameRefused = -1,
    kDecodeFrameFault = -2,  // an internal fault; the instance stays usable
};

// Decodes one compressed frame of frameSize bytes into the instance: header, probability
// updates, macroblocks, frame rotation, golden refresh and statistics. Reads only inside
// data[0, frameSize). Never throws.
[[nodiscard]] int DecodeFrame(DecoderInstance& instance, const uint8_t* data,
                              size_t frameSize) noexcept;

// Number of frames decoded by all instances of the process (numbers "badframes.stt" lines).
[[nodiscard]] uint32_t DecodedFrameCounter() noexcept;

}  // namespace kz9
