#pragma once

// The decompress fuzzing harness: compressed frames sent through the driver's message entry
// (DRV_OPEN, the query, get-format and begin messages with chosen headers, ICM_DECOMPRESS or
// ICM_DECOMPRESSEX per frame, the picture request, option blobs through ICM_SETSTATE, END,
// DRV_CLOSE), so that the decompress glue, the output geometry and the decoder's whole output
// path are covered together. Shared by the libFuzzer target and the corpus replay test.
//
// Input layout: frames as for the decoder harness (2-byte little-endian length, then the
// bytes), followed by kDecompressTailSize bytes (DecompressOptions, field by field); an input
// shorter than the tail is all tail, its missing bytes read as 0.
//
// Every frame is copied into a buffer of exactly its size, and every host output buffer is
// allocated for its call at exactly the size its header describes, so that reads and writes past
// either are caught.
//
// DRV_OPEN reads the registry: call UseHarnessScratchDirectory (support/settings_harness.h)
// first, so that the user's real store is never read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kz9test {

// DecompressOptions::flags
inline constexpr uint8_t kDecompressKz91 = 0x01;         // source FourCC "KZ91" (else "KZ90")
inline constexpr uint8_t kDecompressEx = 0x02;           // the EX messages (else the plain ones)
inline constexpr uint8_t kDecompressBottomUp = 0x04;     // positive output biHeight
inline constexpr uint8_t kDecompressNoBegin = 0x08;      // frames without a begin
inline constexpr uint8_t kDecompressNoEnd = 0x10;        // close without an end
inline constexpr uint8_t kDecompressSecondBegin = 0x20;  // a new begin, second header, after 0
inline constexpr uint8_t kDecompressGetPicture = 0x40;   // the picture request after each frame
inline constexpr uint8_t kDecompressFrameFlags = 0x80;   // hurry-up, update, null-frame flags

// DecompressOptions::settings: the decoder values open reads from the registry
inline constexpr uint8_t kDecompressWhiteDots = 0x01;
inline constexpr uint8_t kDecompressDeinterlace = 0x02;  // bits 2..7: level index

// DecompressOptions::blobCode
inline constexpr uint8_t kDecompressBlobCodeMask = 0x0F;
inline constexpr uint8_t kDecompressBlobBeforeBegin = 0x10;
inline constexpr uint8_t kDecompressBlobAfterFirst = 0x20;
inline constexpr uint8_t kDecompressBlobOtherFourCC = 0x40;  // a blob the instance refuses

struct DecompressOptions {
    uint8_t flags = 0;
    uint8_t headers = 0;  // low nibble: output header index; high nibble: the second one
    uint8_t width = 0;    // source size, HarnessHostDimension
    uint8_t height = 0;
    uint8_t destination = 0;  // low nibble: width offset index; high nibble: rows offset index
    uint8_t sizeImage = 0;    // source biSizeImage: 0 the frame's size, 1 zero, 2 half, 3 less 1
    uint8_t settings = 0;
    uint8_t cpuFree = 0;     // index into the cpuFree values
    uint8_t blackClamp = 0;  // HarnessClampValue, 0 none
    uint8_t whiteClamp = 0;
    uint8_t blobCode = 0;
    std::array<uint8_t, 3> blobValue{};  // little-endian, sign-extended from 24 bits
};
inline constexpr size_t kDecompressTailSize = 14;

struct DecompressInput {
    std::vector<std::vector<uint8_t>> frames;
    DecompressOptions options;
};

[[nodiscard]] std::vector<uint8_t> EncodeDecompressInput(const DecompressInput& input);

struct DecompressOutcome {
    std::string failure;  // a broken guarantee, or empty
    int64_t beginResult = 0;
    int drawn = 0;  // decompress calls that wrote into their host buffer
};

// Runs the input.
[[nodiscard]] DecompressOutcome RunDecompressHarness(std::span<const uint8_t> data);

}  // namespace kz9test
