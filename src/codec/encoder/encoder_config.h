#pragma once

// The encoder's view of the user's settings: the fields the driver carries over from its settings
// record, and their translation into the encoder's internal parameters.

#include <array>
#include <cstddef>
#include <cstdint>

namespace kz9 {

struct EncoderInstance;

// Marker of a value not given: speed and pass then come from the mode, twoPassVbr from the end
// usage, maxSectionPercent from the peak rate.
inline constexpr int32_t kEncoderDerivedValue = -999;

enum class EncoderMode : int32_t {
    kRealtime = 0,         // "Realtime / Live Encoding"
    kGoodQualityFast = 1,  // "Good Quality Fast Encoding"
    kOnePassBest = 2,      // "One Pass - Best Quality"
    kTwoPassFirst = 3,     // "Two Pass - First Pass"
    kTwoPassSecond = 4,    // "Two Pass - Second Pass"
};
inline constexpr int32_t kEncoderModeCount = 5;

enum class EncodingPass : int32_t { kSingle = 0, kFirst = 1, kSecond = 2 };

// How hard mode decision and motion search work. The settings' speed 0 is stored as best.
enum class SpeedSetting : int32_t { kGoodQuality = 1, kRealtime = 2, kBestQuality = 3 };

enum class EndUsage : int32_t { kStreaming = 0, kLocalFile = 1 };  // CBR, VBR

inline constexpr int32_t kMaxQuantizerValue = 63;  // settings quantizers and indices: 0..63
inline constexpr int32_t kMaxNoiseLevel = 6;
inline constexpr int32_t kMaxFrameRate = 1000;
// The coded picture is at most 255 macroblocks in each direction.
inline constexpr int32_t kMaxEncoderDimension = 255 * 16;
// targetBitRate (kilobits x 1024) must fit its 32 bits.
inline constexpr int32_t kMaxDataRateKbits = INT32_MAX / 1024;
// Buffer levels stay within this many bits either side of zero, so that rate control can add
// a frame's worth of bits to one without overflow.
inline constexpr int32_t kMaxBufferLevelBits = 1 << 30;
inline constexpr size_t kEncoderFileNameSize = 512;

// What the driver hands over from its settings record; each field has the name, the meaning
// and the default of the settings field it comes from. The picture size is the settings' frame
// size word unpacked (width in its high 16 bits, height in its low 16 bits).
struct EncoderConfig {
    int32_t frameWidth = 0;
    int32_t frameHeight = 0;
    int32_t dataRate = 300;  // kilobits (1024 bits) per second
    int32_t frameRate = 0;   // 0: defaultFrameRate
    int32_t keySpacing = 120;
    int32_t keyFrameKbits = 0;
    int32_t maxQuantizer = 56;  // "Maximum"
    int32_t temporalResampling = 0;
    int32_t speed = kEncoderDerivedValue;
    int32_t autoKeyframe = 1;
    int32_t keyChangeThreshold = 90;
    int32_t minKeySpacing = 8;
    int32_t maxKeySpacing = 120;
    int32_t noiseReduction = 0;
    int32_t spatialResampling = 0;
    // display size = coded size x Num / Den
    int32_t displayScaleHorizontalNum = 1;
    int32_t displayScaleHorizontalDen = 1;
    int32_t displayScaleVerticalNum = 1;
    int32_t displayScaleVerticalDen = 1;
    int32_t scalingMode = 0;
    int32_t interlaced = 0;
    int32_t fixedQuantizer = 0;
    int32_t prebufferSeconds = 4;
    int32_t optimalBufferSeconds = 5;  // 0 switches the buffer model off
    int32_t temporalDownWatermark = 20;
    int32_t spatialDownWatermark = 35;
    int32_t spatialUpWatermark = 45;
    int32_t defaultFrameRate = 30;
    int32_t cpuUse = 4;
    int32_t adaptationOff = 0;
    int32_t profile = 0;  // 0 Simple, 3 Advanced
    int32_t goldenBoostOff = 0;
    int32_t minQuantizer = 4;  // "Minimum"
    int32_t undershootPercent = 90;
    int32_t peakBitratePercent = 100;
    int32_t maxBufferSeconds = 6;
    int32_t twoPassVbr = kEncoderDerivedValue;
    int32_t variability = 70;
    int32_t maxSectionPercent = 400;
    int32_t minSectionPercent = 40;
    int32_t pass = kEncoderDerivedValue;
    int32_t mode = static_cast<int32_t>(EncoderMode::kGoodQualityFast);
    int32_t endUsage = static_cast<int32_t>(EndUsage::kStreaming);
    std::array<char, kEncoderFileNameSize> firstPassFile = DefaultFirstPassFile();

    static constexpr std::array<char, kEncoderFileNameSize> DefaultFirstPassFile() {
        std::array<char, kEncoderFileNameSize> name{};
        constexpr char kName[] = "firstpass.fpf";
        for (size_t i = 0; i + 1 < sizeof kName; ++i) name[i] = kName[i];
        return name;
    }
};

inline constexpr int32_t kSettingsSpeedBest = 0;  // stored as SpeedSetting::kBestQuality

// What each mode decides: speed and pass where the settings leave them to it, and the
// overrides of a first pass.
struct EncoderModeRow {
    int32_t speed;  // as a settings speed word: 0 best quality, 1 good quality, 2 realtime
    EncodingPass pass;
    bool realtimeStart;  // starts the realtime speed adaptation at level 4
    bool firstPass;      // no noise reduction, fixed index 32, no periodic or resampled keys
};
inline constexpr std::array<EncoderModeRow, kEncoderModeCount> kEncoderModeTable = {{
    {2, EncodingPass::kSingle, true, false},
    {1, EncodingPass::kSingle, false, false},
    {kSettingsSpeedBest, EncodingPass::kSingle, false, false},
    {1, EncodingPass::kFirst, false, true},
    {1, EncodingPass::kSecond, false, false},
}};
inline constexpr int32_t kFirstPassQuantizerIndex = 32;
inline constexpr int32_t kFirstPassMaxKeySpacing = 99999;
inline constexpr int32_t kRealtimeStartCpuLevel = 4;

enum class ConfigureStatus : int32_t {
    kOk = 0,
    kInvalidSettings = -1,   // a field outside its range; the instance is left as it was
    kAllocationFailed = -2,  // the picture buffers could not be allocated; the instance has none
    kPassFileFailed = -3,    // the pass files could not be created, or opened with statistics
                             // to use (see OpenPassFiles); the encoder cannot run that pass
};

// Checks every field that the encoder indexes or divides with. A configuration is refused
// when:
//   - the picture is empty or wider or higher than kMaxEncoderDimension;
//   - mode is not 0..4, speed not 0..3 or the marker, pass not 0..2 or the marker, endUsage not
//     0 or 1, profile not 0..3, scalingMode not 0..3 (they are 2-bit header fields);
//   - maxQuantizer or minQuantizer is outside 0..63, noiseReduction outside 0..6;
//   - dataRate is not 1..kMaxDataRateKbits, frameRate is negative, or it is 0 and
//     defaultFrameRate is not positive;
//   - keyFrameKbits is negative, or a display scale word is below 1.
// Everything else is taken as it comes; see ConfigureEncoder for the clamps.
[[nodiscard]] ConfigureStatus CheckEncoderConfig(const EncoderConfig& config);

// Applies a configuration to a live encoder (also run by CreateEncoder). A refused
// configuration changes nothing. Where the arithmetic would leave 32 bits it is done in 64 and
// the result held in range: buffer levels within +-kMaxBufferLevelBits, keyFrameBits at most
// INT32_MAX; the key spacing used for budgets is at least 1. The frame rates stay within
// 1..1000, including the one the initial resampling derives.
//
// A pass of 1 or 2 then opens its files (OpenPassFiles); kPassFileFailed when that fails, with the
// rest of the configuration applied. The files are not opened when the buffers could not be.
//
// When the buffer model is on and config.frameRate is 0, the initial resampling works with 30
// frames per second, and the settings record is expected to keep 30 from then on: the caller
// writes it back.
[[nodiscard]] ConfigureStatus ConfigureEncoder(EncoderInstance& encoder,
                                               const EncoderConfig& config);

// The initial resampling choice in bits per pixel: W x H pixels at F frames per second with
// R kilobits per second.
struct InitialResampling {
    int32_t skipPattern = 0;    // frames skipped after each coded one
    int32_t frameRate = 0;      // F / (skipPattern + 1), at least 1
    int32_t resampleLevel = 0;  // 0..5
};
[[nodiscard]] InitialResampling ChooseInitialResampling(uint32_t dataRateKbits, uint32_t frameRate,
                                                        uint32_t width, uint32_t height,
                                                        bool temporalResampling);

}  // namespace kz9
