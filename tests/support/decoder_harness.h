#pragma once

// The decoder fuzzing harness, shared by the libFuzzer target and the corpus replay test.
//
// Input layout: frames, each a 2-byte little-endian length and that many bytes (a length past
// the end takes what is left), followed by one options byte that chooses how the decoder
// object is driven:
//   bits 0..2  post-processing level option (0 sends none)
//   bit 3      deinterlace option on
//   bit 4      after every frame, an empty frame (a repeat request)
//   bit 5      reinitialise the decoder object after the first frame, at the size of bits 6..7

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kz9test {

// Pictures larger than this are refused by the harness's decoder.
inline constexpr int64_t kHarnessMaxPictureArea = 2048 * 2048;

struct HarnessInput {
    std::vector<std::vector<uint8_t>> frames;
    uint8_t options = 0;
};

[[nodiscard]] std::vector<uint8_t> EncodeHarnessInput(const HarnessInput& input);

// Runs the input; returns the number of frames the decoder accepted.
int RunDecoderHarness(std::span<const uint8_t> data);

}  // namespace kz9test
