#pragma once

// kz9 encode's options and the one place that maps them onto what a host gives the driver:
// the settings record (sent as a settings blob), the frames-info record and the encoder
// control options sent once compression has begun.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "picture_source.h"
#include "settings/codec_settings.h"

namespace kz9tool {

enum class PassChoice { kOne, kBoth, kFirst, kSecond };

struct EncodeOptions {
    std::string input;
    std::string output;
    bool framed = false;
    RawGeometry raw;          // --size, --fps
    bool fpsGiven = false;    // --fps also overrides a Y4M or AVI rate
    uint32_t fourCC = 0;      // 0: KZ91
    std::optional<int> mode;  // 0 realtime, 1 good, 2 best
    PassChoice passes = PassChoice::kOne;
    std::string stats;            // --stats
    std::optional<int> bitrate;   // kilobits (1024 bits) per second
    std::optional<int> endUsage;  // --cbr 0, --vbr 1
    std::optional<int> quantizer;
    std::optional<int> minQ;
    std::optional<int> maxQ;
    std::optional<int> keyint;
    bool noAutoKey = false;
    std::optional<int> bufferInitial;  // seconds
    std::optional<int> bufferOptimal;
    std::optional<int> bufferMax;
    bool spatialResampling = false;
    bool temporalResampling = false;
    std::optional<int> noise;
    std::optional<int> cpuUse;
    std::string settingsFile;
    std::optional<uint64_t> limit;
    bool psnr = false;
    bool ssim = false;
    bool quiet = false;
    std::string diagnostics;
    std::string recon;  // the encoder's reconstruction as Y4M
};

// False after printing one line that says what is wrong (or true with help set for --help).
[[nodiscard]] bool ParseEncodeArguments(std::span<const std::string_view> args, EncodeOptions& o,
                                        bool& help);
void EncodeUsage();

// What a host hands the driver for one pass, all derived here from the options.
struct HostSettings {
    kz9::CodecSettings settings;
    int32_t rateWord = 30;  // the settings blob's frame rate and its divisor
    int32_t rateDivisor = 1;
    // ICCOMPRESSFRAMES: bytes per second (0 for a fixed quantizer), key rate, rate / scale.
    int32_t dataRateBytes = 0;
    int32_t keyRate = 0;
    uint32_t rate = 30;
    uint32_t scale = 1;
};

// Starts from the settings file (when given, already loaded into base) or the defaults. pass is
// the pass this run codes; statsPath the first-pass file of the two-pass modes.
[[nodiscard]] HostSettings MapOptions(const EncodeOptions& o, const kz9::CodecSettings& base,
                                      const PictureSource& source, PassChoice pass,
                                      const std::string& statsPath);

}  // namespace kz9tool
