#pragma once

// Per-stream encoder state. The common codec state (frame geometry, reconstruction and
// reference frames, quantiser state, per-block information, the header fields of the frame
// being coded) is a DecoderInstance of its own: the decoder's machinery reproduces the
// encoder's reconstruction, and the driver can show it by handing that instance to a decoder.
// The encoder-specific state follows, grouped by the job it serves.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "decoder/codec_routines.h"
#include "decoder/coding_mode.h"
#include "decoder/decoder_instance.h"
#include "encoder/encoder_config.h"
#include "encoder/noise_reducer.h"
#include "encoder/pass_stats_file.h"
#include "frame/yuv_frame.h"
#include "sys/aligned_buffer.h"

namespace kz9 {

struct EncoderWarningSink;

inline constexpr int32_t kInitialUpperQuantizer = 60;
inline constexpr int32_t kMaxConsecutiveDrops = 4;
inline constexpr int32_t kEncoderVersion = 6;
inline constexpr int32_t kKeyHistoryLength = 5;
inline constexpr int32_t kMaxResampleLevel = 5;

// Targets, budgets and quantiser bounds.
struct EncoderRateControl {
    int32_t targetBitRate = 0;  // bits per second
    int32_t frameRate = 0;      // 1..1000, for budgets
    int32_t worstQuantizer = 0;
    int32_t activeLowerQuantizer = 0;
    int32_t upperQuantizer = 0;
    int32_t fixedQuantizerIndex = -1;  // -1 when the quantizer adapts
    int32_t minimumQuantizer = 0;      // a settings quantizer value, not an index
    int32_t endUsage = 0;              // EndUsage
    int32_t adaptLowerQuantizer = 0;
    int32_t undershootPercent = 0;
    int32_t peakPercent = 0;
    int32_t maxBufferSeconds = 0;
    int32_t twoPassVbr = 0;
    int32_t variability = 0;
    int32_t maxSectionPercent = 0;
    int32_t minSectionPercent = 0;
    int32_t bitsPerFrame = 0;
    int32_t interFrameBudget = 0;
    int32_t frameTarget = 0;
    int32_t keyFrameBits = 0;
    int32_t keyFrameBitsCapped = 0;  // at most half a second of data
    int32_t hostKeySpacing = 0;      // at least 1

    bool operator==(const EncoderRateControl&) const = default;
};

// The leaky-bucket buffer model, levels in bits.
struct EncoderBufferModel {
    int32_t bufferModel = 0;
    int32_t prebufferLevel = 0;
    int32_t rawBufferLevel = 0;  // without the peak-rate limit
    int32_t optimalLevel = 0;
    int32_t bufferLevel = 0;
    int32_t maximumLevel = 0;
    int32_t temporalDownLevel = 0;
    int32_t spatialDownLevel = 0;
    int32_t spatialUpLevel = 0;
    int32_t bufferAtLastKey = 0;

    bool operator==(const EncoderBufferModel&) const = default;
};

// Coded/source ratios forced by the host, replacing the resampling table while in force.
struct ForcedRatios {
    int32_t horizontalNumerator = 0;
    int32_t horizontalDenominator = 0;
    int32_t verticalNumerator = 0;
    int32_t verticalDenominator = 0;
    int32_t inForce = 0;

    bool operator==(const ForcedRatios&) const = default;
};

// The coded picture and how it is made from the host's.
struct EncoderPictureState {
    int32_t codedWidth = 0;  // after spatial resampling
    int32_t codedHeight = 0;
    int32_t codedStride = 0;
    int32_t codedChromaWidth = 0;
    int32_t codedChromaHeight = 0;
    int32_t codedChromaStride = 0;
    int32_t resampleLevel = 0;  // ResampleLevel 0..5
    int32_t resampleLevelAtLastKey = 0;
    int32_t spatialResampling = 0;
    int32_t temporalResampling = 0;
    ForcedRatios forcedRatios{};
    int32_t sourceWidth = 0;  // the host pictures' own size (set with the buffers)
    int32_t sourceHeight = 0;
    int32_t givenFrameRate = 0;  // initial temporal decimation
    int32_t skipPattern = 0;
    int32_t skipCountdown = 0;

    bool operator==(const EncoderPictureState&) const = default;
};

// When key frames are coded.
struct EncoderKeyFramePolicy {
    int32_t autoKeyFrames = 0;
    int32_t maxKeySpacing = 0;
    int32_t minKeySpacing = 0;
    int32_t keyChangeThreshold = 0;  // scene-change percentage
    int32_t framesSinceKey = 0;      // the key frame itself counts as 1
    int32_t firstFrameKeyRequest = 0;
    int32_t keyFrameRequest = 0;  // served by the next frame

    bool operator==(const EncoderKeyFramePolicy&) const = default;
};

struct EncoderFrameDrops {
    int32_t dropThisFrame = 0;
    int32_t consecutiveDrops = 0;
    int32_t allowedDrops = 0;
    int32_t maxConsecutiveDrops = 0;

    bool operator==(const EncoderFrameDrops&) const = default;
};

// What has been coded so far, and the correction factors learnt from it.
struct EncoderRateHistory {
    uint64_t keyCount = 0;
    uint64_t keyBytesTotal = 0;
    int32_t lastKeyBits = 0;
    std::array<int32_t, kKeyHistoryLength> keySizeHistory{};  // bits, oldest first
    std::array<int32_t, kKeyHistoryLength> keyGapHistory{};   // framesSinceKey, oldest first
    uint64_t totalBytes = 0;
    uint64_t frameCounter = 0;  // frames started, the current one included
    int32_t lastFrameBits = 0;
    int32_t frameBits = 0;  // 0 for a dropped frame
    int32_t interQuantizerCount = 0;
    int32_t interQuantizerSum = 0;
    int32_t interQuantizerAverage = 0;
    double interCorrection = 0;
    double keyCorrection = 0;
    double goldenCorrection = 0;

    bool operator==(const EncoderRateHistory&) const = default;
};

// Vectors of the previous frame: count, sums of absolute, plain and squared components.
struct MotionStatistics {
    int32_t count = 0;
    int32_t sumAbsX = 0;
    int32_t sumAbsY = 0;
    int32_t sumX = 0;
    int32_t sumY = 0;
    int32_t sumSquaresX = 0;
    int32_t sumSquaresY = 0;

    bool operator==(const MotionStatistics&) const = default;
};

// How hard the current and the previous frame were to code.
struct EncoderFrameAnalysis {
    int32_t interComplexity = 0;
    int32_t intraComplexity = 0;
    int32_t previousInterComplexity = 0;
    int32_t previousIntraComplexity = 0;
    std::array<int32_t, kCodingModeCount> modeCounts{};  // macroblocks per mode, previous frame
    MotionStatistics motionStatistics{};

    bool operator==(const EncoderFrameAnalysis&) const = default;
};

struct EncoderGoldenFrame {
    int32_t goldenCountdown = 0;
    int32_t goldenInterval = 0;
    int32_t meanMotion = 0;
    int32_t motionIndex = 0;
    int32_t goldenBoost = 0;
    int32_t goldenUsage = 0;
    int32_t goldenBoostOff = 0;
    int32_t goldenRefreshRequest = 0;  // the next frame refreshes the golden frame
    int32_t goldenRefresh = 0;         // the frame being coded refreshes the golden frame

    bool operator==(const EncoderGoldenFrame&) const = default;
};

// What mode decision and motion search read beside the frame.
struct EncoderSpeedControl {
    int32_t speedSetting = 0;      // SpeedSetting
    int32_t realtimeCpuLevel = 0;  // realtime speed adaptation
    int32_t cpuUseSetting = 0;
    int32_t modeDecisionFlag = 0;  // set by the host, cleared after every frame
    int32_t adaptationOff = 0;     // keeps the default scan order and probabilities

    bool operator==(const EncoderSpeedControl&) const = default;
};

// One row of first-pass statistics.
struct FirstPassStats {
    int32_t frameNumber = 0;
    int32_t count = 0;
    int32_t key = 0;
    int32_t golden = 0;
    double bitsPerMb = 0;
    double squareBitsPerMb = 0;
    double inter = 0;
    double intra = 0;
    double motion = 0;
    double varX = 0;
    double varY = 0;
    double motionPercent = 0;
    double newMotionPercent = 0;
    double goldenPercent = 0;

    bool operator==(const FirstPassStats&) const = default;
};

struct PassFileCloser {
    void operator()(std::FILE* file) const;
};
using PassFile = std::unique_ptr<std::FILE, PassFileCloser>;

struct EncoderTwoPass {
    int32_t pass = 0;  // EncodingPass
    std::array<char, kEncoderFileNameSize> firstPassFile{};
    FirstPassStats currentStats{};
    FirstPassStats runningTotals{};
    FirstPassStats sectionTotals{};
    PassFile statisticsFile;
    PassFile summaryFile;
    int32_t keyBoost = 0;  // sixteenths of the inter-frame budget
    int32_t sectionFramesLeft = 0;
    int32_t keyDueToMaxSpacing = 0;
    int32_t sectionEndedByMaxSpacing = 0;
    int32_t initialSecondPassQuantizer = 0;
    int32_t configuredWorstQuantizer = 0;
    double remainingBudget = 0;
    double remainingBitsPerMbSum = 0;
    // What the open files serve: the pass they were opened for (0 when none are open) and
    // whether they carry the fixed control names.
    int32_t filesPass = 0;
    bool filesControlForm = false;
    // The settings' data rate (section rates replace targetBitRate); where the statistics
    // reader stands; the row that reads past the end of the statistics give.
    int32_t settingsBitRate = 0;
    PassStatsCursor statisticsCursor{};
    FirstPassStats lastStatisticsRow{};
};

// Frame-sized buffers of the macroblock-level encoder, allocated for the aligned source size.
struct EncoderWorkBuffers {
    AlignedBuffer source;          // the coded picture: luma, then U, then V, contiguous
    AlignedBuffer tokenPartition;  // the second partition, built before it is placed
    AlignedBuffer scaleLines;      // the downscaler's strip lines (resampled sizes only)
};

// The frame being coded: where it comes from and where it goes.
struct EncoderCurrentFrame {
    PictureDescriptor sourceDescriptor{};  // the host picture
    uint8_t* outputBuffer = nullptr;
};

struct EncoderInstance {
    DecoderInstancePtr reconstruction;  // never replaced: decoders may hold its address

    EncoderRateControl rate;
    EncoderBufferModel buffer;
    EncoderPictureState picture;
    EncoderKeyFramePolicy keys;
    EncoderFrameDrops drops;
    EncoderRateHistory history;
    EncoderFrameAnalysis analysis;
    EncoderGoldenFrame golden;
    EncoderSpeedControl speed;
    NoiseReducer noiseReducer;
    EncoderTwoPass twoPass;
    EncoderWorkBuffers work;
    EncoderCurrentFrame current;
    int32_t debugOutput = 0;  // append every reconstruction to "test.raw"
    // Where the frame writer's warnings go (CodeFrameInputs::warnings); null: not shown.
    const EncoderWarningSink* warnings = nullptr;
};

void DestroyEncoder(EncoderInstance* encoder);

struct EncoderInstanceDeleter {
    void operator()(EncoderInstance* encoder) const { DestroyEncoder(encoder); }
};
using EncoderInstancePtr = std::unique_ptr<EncoderInstance, EncoderInstanceDeleter>;

// Creates an encoder for the configuration whose reconstruction runs on `routines` (which must
// outlive it); null when it is refused or memory runs out (the reason in *result when given).
[[nodiscard]] EncoderInstancePtr CreateEncoder(const EncoderConfig& config,
                                               const CodecRoutines& routines,
                                               ConfigureStatus* result = nullptr);

// Largest frame the encoder produces for an aligned picture of width x height: the size the
// host is told to provide, and that of the token partition buffer.
[[nodiscard]] constexpr size_t MaxCompressedFrameBytes(int32_t width, int32_t height) {
    return 2 * static_cast<size_t>(width) * static_cast<size_t>(height) + 4096;
}

// (Re)allocates the work buffers for an aligned picture; on failure there are none.
[[nodiscard]] bool AllocateEncoderWorkBuffers(EncoderWorkBuffers& work, int32_t width,
                                              int32_t height);

}  // namespace kz9
