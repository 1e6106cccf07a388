#pragma once

// The decoder fuzzing harness, shared by the libFuzzer target and the corpus replay test. It
// drives the decoder object the way the driver does, through the whole output path:
// post-processing, clamps, overlays, scaling and conversion into a host buffer.
//
// Input layout: frames, each a 2-byte little-endian length and that many bytes (a length past
// the end takes what is left), followed by kHarnessTailSize bytes (HarnessOptions, field by
// field) that choose how the object is driven; an input shorter than the tail is all tail, its
// missing bytes read as 0.
//
// Every decode renders into a host buffer of exactly the size its layout needs, allocated for
// that call, so that a write past it is caught; the buffer starts filled with a canary, and the
// bytes of each row that lie past the picture's width must keep it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kz9test {

// Pictures larger than this are refused by the harness's decoder.
inline constexpr int64_t kHarnessMaxPictureArea = 720 * 576;

// HarnessOptions::flags
inline constexpr uint8_t kHarnessDeinterlace = 0x01;      // option 8 with 1
inline constexpr uint8_t kHarnessRepeat = 0x02;           // after every frame, an empty frame
inline constexpr uint8_t kHarnessReinitialise = 0x04;     // new object after the first frame
inline constexpr uint8_t kHarnessBottomUp = 0x08;         // negative pitch, top row stored last
inline constexpr uint8_t kHarnessMark = 0x10;             // the surface asks for the mark
inline constexpr uint8_t kHarnessVariant3 = 0x20;         // surface variant 3 (doubled pixels)
inline constexpr uint8_t kHarnessSwitchKind = 0x40;       // second output kind after frame 0
inline constexpr uint8_t kHarnessAlternateNoDraw = 0x80;  // every second decode has no surface

// HarnessOptions::options
inline constexpr uint8_t kHarnessCpuFreeMask = 0x07;  // index into the cpuFree values; 0 none
inline constexpr uint8_t kHarnessCpuFreeLast = 0x08;  // cpuFree after the level, not before
inline constexpr uint8_t kHarnessAddNoise = 0x10;     // option 9 with the next bit's value
inline constexpr uint8_t kHarnessAddNoiseOn = 0x20;
inline constexpr uint8_t kHarnessReference = 0x40;  // option 7 with a host picture, after 0
inline constexpr uint8_t kHarnessBorrowed = 0x80;   // option 4: an instance the harness owns

// HarnessOptions::level
inline constexpr uint8_t kHarnessSendLevel = 0x80;  // bits 0..6 index into HarnessLevels()

// HarnessOptions::layout
inline constexpr uint8_t kHarnessPaddingMask = 0x3F;       // bytes added to every host row
inline constexpr uint8_t kHarnessObjectAtHostSize = 0x40;  // else the constructor's 320 x 240
inline constexpr uint8_t kHarnessNullAddress = 0x80;  // the first decode's surface has no address

struct HarnessOptions {
    uint8_t flags = 0;
    uint8_t kinds = 0;       // low nibble: output kind index; high nibble: kind after switching
    uint8_t level = 0;       // post-processing level option
    uint8_t options = 0;     // cpuFree, add-noise, reference picture, borrowed instance
    uint8_t blackClamp = 0;  // HarnessClampValue: 0 sends nothing
    uint8_t whiteClamp = 0;
    uint8_t width = 0;   // HarnessHostDimension
    uint8_t height = 0;  // HarnessHostDimension
    uint8_t layout = 0;
    uint8_t change = 0;  // low nibble n > 0: after frame n - 1 the level becomes index (high)
};
inline constexpr size_t kHarnessTailSize = 10;

// Output kinds the tail chooses from: every kind a converter is registered for, then kinds
// that name no converter (or no layout at all).
[[nodiscard]] std::span<const int32_t, 16> HarnessOutputKinds();
// Post-processing levels the tail chooses from: the post-processor's levels, the adaptive
// request, the overlay levels, and values out of every range.
[[nodiscard]] std::span<const int32_t> HarnessLevels();
// 1..250 as they stand, 251..255 out of range (negative, above 255, extremes).
[[nodiscard]] int32_t HarnessClampValue(uint8_t code);
// Low nibble: 1..16 macroblocks of 16 pixels; high nibble: a small offset from that
// (0, then odd and even offsets up and down), at least 1.
[[nodiscard]] int32_t HarnessHostDimension(uint8_t code);

struct HarnessInput {
    std::vector<std::vector<uint8_t>> frames;
    HarnessOptions options;
};

[[nodiscard]] std::vector<uint8_t> EncodeHarnessInput(const HarnessInput& input);

// A host output buffer for one decode: the exact bytes of its layout, filled with a canary.
struct HostBufferLayout {
    int32_t kind = 0;
    int32_t width = 0;       // pixels per row of the picture
    int32_t rows = 0;        // output rows
    int64_t pitch = 0;       // bytes between rows (magnitude)
    int64_t drawnBytes = 0;  // bytes of a row that the picture may write (the rest is padding)
    bool bottomUp = false;   // rows stored bottom row first (negative surface pitch)
    bool planar = false;     // two chroma planes follow the luma rows
};
class HostBuffer {
  public:
    explicit HostBuffer(const HostBufferLayout& layout);
    // Where the surface's first (top) row starts, and its signed pitch.
    [[nodiscard]] uint8_t* top();
    [[nodiscard]] int32_t surfacePitch() const;
    [[nodiscard]] uint8_t* data() { return bytes_.data(); }
    [[nodiscard]] size_t size() const { return bytes_.size(); }
    // A description of the first padding byte that was written, or an empty string. Rows that
    // carry the diagnostic mark (top row and two below) are skipped when markRows is set.
    [[nodiscard]] std::string CheckPadding(bool markRows) const;
    // True when any byte lost the canary.
    [[nodiscard]] bool Written() const;

  private:
    HostBufferLayout layout_;
    std::vector<uint8_t> bytes_;
};
inline constexpr uint8_t kHostBufferCanary = 0x88;

struct HarnessOutcome {
    int accepted = 0;     // frames the decoder accepted (decode result 0)
    int drawn = 0;        // decode calls that wrote into their host buffer
    std::string failure;  // a broken guarantee, or empty
};

// Runs the input.
[[nodiscard]] HarnessOutcome RunDecoderHarness(std::span<const uint8_t> data);

}  // namespace kz9test
