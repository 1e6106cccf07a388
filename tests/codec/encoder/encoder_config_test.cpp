/*
 * Checks how settings become the state of an encoder, both when CreateEncoder builds one and when
 * ConfigureEncoder changes a live one. The tests usually alter a few fields of Config() and pass
 * the result to Create(), which writes the files a second pass has to open and then expects
 * success. They read the outcome from the instance's rate, buffer, key frame, speed and picture
 * state, and from the decoder instance that holds its reconstruction. Reconfiguring happens on the
 * same instance, because what must survive counts as much as what must change: buffers stay when
 * the size does, and refused settings leave the compared state as it was.
 */
#include "encoder/encoder_config.h"
#include "decoder/codec_routines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "decoder/dequant.h"
#include "encoder/encoder_instance.h"
#include "support/pass_stats_harness.h"

namespace kz9 {
namespace {

constexpr int32_t kB = 300 * 1024;  // the default data rate in bits per second

// The settings the tests start from: the type's defaults with a picture of 176 x 144, a whole
// number of macroblocks (11 x 9), and key frames of 64 * 1024 = 65536 bits.
EncoderConfig Config(int32_t width = 176, int32_t height = 144) {
    EncoderConfig c;
    c.frameWidth = width;
    c.frameHeight = height;
    c.keyFrameKbits = 64;
    return c;
}

// A second pass opens a first pass's files: the default name gets a still clip's.
void ProvideFirstPass(const EncoderConfig& c) {
    // The mode indexes kEncoderModeTable below, so one outside the table returns here and is left
    // for the encoder to refuse.
    if (c.mode < 0 || c.mode >= kEncoderModeCount) return;
    // An explicit pass wins over the mode's: mode 2 with pass 2 needs the files, mode 4 with pass
    // 1 does not.
    const int32_t pass = c.pass != kEncoderDerivedValue
                             ? c.pass
                             : static_cast<int32_t>(kEncoderModeTable[c.mode].pass);
    if (pass == static_cast<int32_t>(EncodingPass::kSecond)) {
        ASSERT_TRUE(kz9test::WritePassFiles("firstpass.fpf", kz9test::UniformPassRows(30)));
    }
}

// Writes the pass files before the encoder looks for them. The checks are EXPECT because a fatal
// assertion cannot be used in a function that returns a value; a failed creation is therefore
// reported and the null instance still returned.
EncoderInstancePtr Create(const EncoderConfig& c) {
    ProvideFirstPass(c);
    // Starts as a failure, so that a status never written is noticed.
    ConfigureStatus result = ConfigureStatus::kInvalidSettings;
    EncoderInstancePtr e = CreateEncoder(c, PlainCodecRoutines(), &result);
    EXPECT_EQ(result, ConfigureStatus::kOk);
    EXPECT_NE(e, nullptr);
    return e;
}

// The interlaced flag and the scaling mode land both in the header and in the geometry, so each is
// checked in both places. The four scale terms all differ, which exposes a swapped numerator or
// denominator.
TEST(CreateEncoder, StartsTheStreamState) {
    EncoderConfig c = Config();
    c.profile = 3;
    c.interlaced = 1;
    c.displayScaleHorizontalNum = 5;
    c.displayScaleHorizontalDen = 4;
    c.displayScaleVerticalNum = 3;
    c.displayScaleVerticalDen = 2;
    c.scalingMode = 2;
    const EncoderInstancePtr e = Create(c);
    const DecoderInstance& d = *e->reconstruction;
    EXPECT_EQ(d.header.version, 6);
    EXPECT_EQ(d.header.profile, 3);
    EXPECT_EQ(d.header.interlaced, 1);
    EXPECT_EQ(d.geometry.interlaced, 1);
    EXPECT_EQ(d.geometry.horizontalScaleNumerator, 5);
    EXPECT_EQ(d.geometry.horizontalScaleDenominator, 4);
    EXPECT_EQ(d.geometry.verticalScaleNumerator, 3);
    EXPECT_EQ(d.geometry.verticalScaleDenominator, 2);
    EXPECT_EQ(d.header.scalingMode, 2);
    EXPECT_EQ(d.geometry.scalingMode, 2);
    EXPECT_EQ(d.geometry.blockWidth, 8);
    EXPECT_EQ(d.geometry.blockHeight, 8);
    EXPECT_EQ(e->history.frameCounter, 1u);
    EXPECT_EQ(e->history.interCorrection, 1.0);
    EXPECT_EQ(e->history.keyCorrection, 0.4);
    EXPECT_EQ(e->history.goldenCorrection, 2.0);
    EXPECT_EQ(e->history.totalBytes, 0u);
    EXPECT_EQ(e->history.interQuantizerCount, 0);
    EXPECT_EQ(e->history.interQuantizerSum, 0);
    // Quantiser settings run against the index: the default maximum of 56 becomes index 63 - 56 =
    // 7. The average over inter frames starts from the same index.
    EXPECT_EQ(e->rate.worstQuantizer, 63 - 56);
    EXPECT_EQ(e->history.interQuantizerAverage, 63 - 56);
    EXPECT_EQ(e->rate.upperQuantizer, 60);
    EXPECT_EQ(e->keys.firstFrameKeyRequest, 1);
    EXPECT_EQ(e->drops.dropThisFrame, 0);
    EXPECT_EQ(e->drops.maxConsecutiveDrops, 4);
    // The quantiser state holds the starting index with its tables built.
    EXPECT_EQ(d.dequant->quantizerIndex, 7);
    EXPECT_EQ(d.dequant->appliedAcStep, kAcStep[7]);
}

// The mode decides speed and pass where the settings leave them to it (-999), and overrides a
// first pass's settings.
TEST(ConfigureEncoder, ModeTable) {
    struct Case {
        int32_t mode, speed, pass;
        int32_t speedSetting, expectedPass, cpuLevel, adaptLower, fixedIndex, maxKeys, minKeys,
            noise, spatial, temporal;
    };
    constexpr int32_t D = kEncoderDerivedValue;
    // The overrides for a first pass follow the mode, not the pass: {3, 2, 0} asks for pass 0 and
    // still gets index 32, key spacings 99999 and 0 and no noise reduction or resampling, while
    // {4, 3, 1} runs pass 1 without them. cpuLevel is 4 in the rows of mode 0 and 0 in the others.
    // A speedSetting of 3 comes from speed 0 as well as from speed 3, and adaptLower tells the two
    // apart: 1 in {0, 0, D}, 0 in {4, 3, 1}.
    const Case cases[] = {
        {0, D, D, 2, 0, 4, 0, -1, 120, 8, 3, 1, 1},
        {1, D, D, 1, 0, 0, 1, -1, 120, 8, 3, 1, 1},
        {2, D, D, 3, 0, 0, 1, -1, 120, 8, 3, 1, 1},
        {3, D, D, 1, 1, 0, 1, 32, 99999, 0, 0, 0, 0},
        {4, D, D, 1, 2, 0, 0, -1, 120, 8, 3, 1, 1},
        // Given values win over the mode's; speed 0 is best quality either way.
        {1, 2, D, 2, 0, 0, 0, -1, 120, 8, 3, 1, 1},
        {0, 0, D, 3, 0, 4, 1, -1, 120, 8, 3, 1, 1},
        {2, D, 2, 3, 2, 0, 1, -1, 120, 8, 3, 1, 1},
        {4, 3, 1, 3, 1, 0, 0, -1, 120, 8, 3, 1, 1},
        {3, 2, 0, 2, 0, 0, 0, 32, 99999, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << k.mode << " speed " << k.speed << " pass " << k.pass);
        EncoderConfig c = Config();
        c.mode = k.mode;
        c.speed = k.speed;
        c.pass = k.pass;
        // Noise reduction and both kinds of resampling are asked for in every case, so that the
        // zeros in the rows of mode 3 can come only from the override.
        c.noiseReduction = 3;
        c.spatialResampling = 1;
        c.temporalResampling = 1;
        const EncoderInstancePtr e = Create(c);
        EXPECT_EQ(e->speed.speedSetting, k.speedSetting);
        EXPECT_EQ(e->twoPass.pass, k.expectedPass);
        EXPECT_EQ(e->speed.realtimeCpuLevel, k.cpuLevel);
        EXPECT_EQ(e->rate.adaptLowerQuantizer, k.adaptLower);
        EXPECT_EQ(e->rate.fixedQuantizerIndex, k.fixedIndex);
        EXPECT_EQ(e->keys.maxKeySpacing, k.maxKeys);
        EXPECT_EQ(e->keys.minKeySpacing, k.minKeys);
        EXPECT_EQ(e->noiseReducer.noiseLevel, k.noise);
        EXPECT_EQ(e->picture.spatialResampling, k.spatial);
        EXPECT_EQ(e->picture.temporalResampling, k.temporal);
    }
}

TEST(ConfigureEncoder, FixedQuantizerAndBounds) {
    EncoderConfig c = Config();
    // The maximum is turned into an index, 63 - 50 = 13, while the minimum is stored as given, 9.
    // activeLowerQuantizer starts at the worst index.
    c.maxQuantizer = 50;
    c.minQuantizer = 9;
    EncoderInstancePtr e = Create(c);
    EXPECT_EQ(e->rate.fixedQuantizerIndex, -1);
    EXPECT_EQ(e->rate.worstQuantizer, 13);
    EXPECT_EQ(e->rate.activeLowerQuantizer, 13);
    EXPECT_EQ(e->rate.minimumQuantizer, 9);
    // This is a switch, not an index: a 1 fixes the quantiser at the index that maxQuantizer
    // gives, 13.
    c.fixedQuantizer = 1;
    ASSERT_EQ(ConfigureEncoder(*e, c), ConfigureStatus::kOk);
    EXPECT_EQ(e->rate.fixedQuantizerIndex, 13);
    // A first pass codes at index 32 whatever the settings say.
    c.mode = static_cast<int32_t>(EncoderMode::kTwoPassFirst);
    ASSERT_EQ(ConfigureEncoder(*e, c), ConfigureStatus::kOk);
    EXPECT_EQ(e->rate.fixedQuantizerIndex, 32);
    EXPECT_EQ(e->rate.worstQuantizer, 13);
    // Reconfiguring leaves the bound that the buffer model owns.
    EXPECT_EQ(e->rate.upperQuantizer, 60);
}

// VBR fixes the buffer from the data rate whatever the dialog holds; the watermarks keep the
// levels computed from the settings' optimal buffer.
TEST(ConfigureEncoder, BufferLevelsForCbrAndVbr) {
    struct Case {
        int32_t mode, endUsage;
        int32_t optimal, prebuffer, maximum, peak, twoPassVbr;
    };
    // With endUsage 0 the levels are the settings' seconds times the rate. With endUsage 1 they
    // are fixed at 4, 4 and 5 seconds with a peak of 200, or, in the two-pass row of mode 4, at 5
    // seconds throughout with a peak of 400.
    const Case cases[] = {
        {1, 0, 7 * kB, 3 * kB, 9 * kB, 150, 0}, {4, 0, 7 * kB, 3 * kB, 9 * kB, 150, 0},
        {0, 1, 4 * kB, 4 * kB, 5 * kB, 200, 0}, {1, 1, 4 * kB, 4 * kB, 5 * kB, 200, 0},
        {3, 1, 4 * kB, 4 * kB, 5 * kB, 200, 0}, {4, 1, 5 * kB, 5 * kB, 5 * kB, 400, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << k.mode << " endUsage " << k.endUsage);
        EncoderConfig c = Config();
        c.mode = k.mode;
        c.endUsage = k.endUsage;
        // These seconds differ from the fixed 4 and 5 of VBR, so a level taken from the wrong
        // source shows.
        c.prebufferSeconds = 3;
        c.optimalBufferSeconds = 7;
        c.maxBufferSeconds = 9;
        c.peakBitratePercent = 150;
        c.maxSectionPercent = kEncoderDerivedValue;
        const EncoderInstancePtr e = Create(c);
        const EncoderBufferModel& b = e->buffer;
        EXPECT_EQ(b.bufferModel, 1);
        EXPECT_EQ(e->rate.targetBitRate, kB);
        EXPECT_EQ(b.optimalLevel, k.optimal);
        EXPECT_EQ(b.prebufferLevel, k.prebuffer);
        EXPECT_EQ(b.maximumLevel, k.maximum);
        EXPECT_EQ(e->rate.peakPercent, k.peak);
        EXPECT_EQ(e->rate.twoPassVbr, k.twoPassVbr);
        // The watermarks are 20, 35 and 45 percent of 7 * 307200 = 2150400 bits, so 430080, 752640
        // and 967680, in the VBR rows too, although their optimal level is lower.
        EXPECT_EQ(b.temporalDownLevel, 7 * kB * 20 / 100);
        EXPECT_EQ(b.spatialDownLevel, 7 * kB * 35 / 100);
        EXPECT_EQ(b.spatialUpLevel, 7 * kB * 45 / 100);
        // The buffer starts filled to the prebuffer level, and the level remembered for the last
        // key frame starts there too.
        EXPECT_EQ(b.rawBufferLevel, k.prebuffer);
        EXPECT_EQ(b.bufferLevel, k.prebuffer);
        EXPECT_EQ(b.bufferAtLastKey, k.prebuffer);
        // The section limit follows the settings' peak, before VBR replaces it.
        EXPECT_EQ(e->rate.maxSectionPercent, 150);
    }
}

// Apart from the on/off switches, each setting gets a value of its own, so a field copied from the
// wrong one shows.
TEST(ConfigureEncoder, CopiesRateSettings) {
    EncoderConfig c = Config();
    c.goldenBoostOff = 1;
    c.undershootPercent = 77;
    c.maxBufferSeconds = 11;
    c.variability = 33;
    c.maxSectionPercent = 650;
    c.minSectionPercent = 25;
    c.adaptationOff = 1;
    c.keyChangeThreshold = 70;
    c.cpuUse = 2;
    c.autoKeyframe = 0;
    const EncoderInstancePtr e = Create(c);
    EXPECT_EQ(e->golden.goldenBoostOff, 1);
    EXPECT_EQ(e->rate.undershootPercent, 77);
    EXPECT_EQ(e->rate.maxBufferSeconds, 11);
    EXPECT_EQ(e->rate.variability, 33);
    EXPECT_EQ(e->rate.maxSectionPercent, 650);
    EXPECT_EQ(e->rate.minSectionPercent, 25);
    EXPECT_EQ(e->speed.adaptationOff, 1);
    EXPECT_EQ(e->keys.keyChangeThreshold, 70);
    EXPECT_EQ(e->speed.cpuUseSetting, 2);
    EXPECT_EQ(e->keys.autoKeyFrames, 0);
    EXPECT_EQ(e->rate.endUsage, 0);
    EXPECT_EQ(std::string(e->twoPass.firstPassFile.data()), "firstpass.fpf");
}

// Without a buffer there is no buffer model, no resampling of either kind and no initial
// choice, whatever the check boxes and the data rate say.
TEST(ConfigureEncoder, OptimalBufferZeroSwitchesTheBufferModelOff) {
    EncoderConfig c = Config(320, 240);
    c.spatialResampling = 1;
    c.temporalResampling = 1;
    // At 25 frames this is 10240 / (76800 * 25) = 0.005 bits per pixel.
    c.dataRate = 10;  // would decimate and resample to the smallest level
    c.frameRate = 25;
    EncoderInstancePtr e = Create(c);
    EXPECT_EQ(e->buffer.bufferModel, 1);
    EXPECT_EQ(e->picture.skipPattern, 2);
    EXPECT_EQ(e->picture.resampleLevel, 4);

    // The same instance is configured again, so the checks show that the skipping set up above is
    // undone.
    c.optimalBufferSeconds = 0;
    ASSERT_EQ(ConfigureEncoder(*e, c), ConfigureStatus::kOk);
    EXPECT_EQ(e->buffer.bufferModel, 0);
    EXPECT_EQ(e->picture.spatialResampling, 0);
    EXPECT_EQ(e->picture.temporalResampling, 0);
    EXPECT_EQ(e->picture.skipPattern, 0);
    EXPECT_EQ(e->picture.skipCountdown, 0);
    EXPECT_EQ(e->rate.frameRate, 25);
    // The size did not change, so the buffers and the coded size stay; the level is left as it
    // was but no longer resamples anything.
    EXPECT_EQ(e->picture.codedWidth, c.frameWidth);
    EXPECT_EQ(e->keys.keyFrameRequest, 0);
}

TEST(ConfigureEncoder, FrameRateLimits) {
    struct Case {
        int32_t optimal, frameRate, defaultFrameRate, expected;
    };
    // An optimal buffer of 0 keeps the initial resampling out, so a frame rate of 0 falls back to
    // the default. Rates above 1000, given or default, come out as 1000.
    const Case cases[] = {
        {0, 0, 30, 30},
        {0, 0, 25, 25},
        {0, 5000, 30, 1000},
        {0, 1000, 30, 1000},
        {0, 1, 30, 1},
        {0, 0, 5000, 1000},
        {5, 5000, 30, 1000},
        {5, 24, 30, 24},
        // The initial resampling assumes 30 frames when the settings give none.
        {5, 0, 25, 30},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "optimal " << k.optimal << " frameRate " << k.frameRate
                                        << " default " << k.defaultFrameRate);
        EncoderConfig c = Config();
        c.optimalBufferSeconds = k.optimal;
        c.frameRate = k.frameRate;
        c.defaultFrameRate = k.defaultFrameRate;
        // This is 6144000 bits a second: even 1000 frames of 176 x 144 get 0.24 bits per pixel. At
        // 30 frames the budget is 204800 bits a frame.
        c.dataRate = 6000;  // no decimation
        const EncoderInstancePtr e = Create(c);
        EXPECT_EQ(e->rate.frameRate, k.expected);
        EXPECT_EQ(e->rate.bitsPerFrame, 6000 * 1024 / k.expected);
    }
}

TEST(ConfigureEncoder, KeyFrameBudgets) {
    struct Case {
        int32_t keyFrameKbits, keySpacing;
        int32_t keyFrameBits, capped, hostKeySpacing, interFrameBudget;
    };
    // The inter budget is the rate less the key frames' share, spread over the frames. In the
    // first row key frames take 30 * 65536 / 120 = 16384 bits a second, which leaves (307200 -
    // 16384) / 30 = 9693 per frame. At the cap of 153600 the share is 38400 and the budget 8960.
    // With a key spacing of 1 the share, 30 * 153600, exceeds the rate, and the budget is held at
    // 1.
    const Case cases[] = {
        {64, 120, 65536, 65536, 120, (kB - 30 * 65536 / 120) / 30},
        // Never more than half a second of data.
        {1000, 120, 1024000, kB / 2, 120, (kB - 30 * (kB / 2) / 120) / 30},
        // Key frames alone would use the whole rate: one bit per inter frame.
        {1000, 1, 1024000, kB / 2, 1, 1},
        // A host key rate of 0 budgets as a key frame every frame.
        {64, 0, 65536, 65536, 1, 1},
        {0, 120, 0, 0, 120, kB / 30},
        // Too large for 32 bits: held at the largest budget.
        {INT32_MAX, 120, INT32_MAX, kB / 2, 120, (kB - 30 * (kB / 2) / 120) / 30},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << "kbits " << k.keyFrameKbits << " spacing " << k.keySpacing);
        EncoderConfig c = Config();
        // Without a buffer the initial resampling stays out, so the budgets divide by the full 30
        // frames.
        c.optimalBufferSeconds = 0;
        c.keyFrameKbits = k.keyFrameKbits;
        c.keySpacing = k.keySpacing;
        const EncoderInstancePtr e = Create(c);
        EXPECT_EQ(e->rate.keyFrameBits, k.keyFrameBits);
        EXPECT_EQ(e->rate.keyFrameBitsCapped, k.capped);
        EXPECT_EQ(e->rate.hostKeySpacing, k.hostKeySpacing);
        EXPECT_EQ(e->rate.bitsPerFrame, kB / 30);
        EXPECT_EQ(e->rate.interFrameBudget, k.interFrameBudget);
    }
}

// With temporal resampling two measures are at work. Skipping is decided on 16/25 of the pixels,
// 76800 * 16 / 25 = 49152, and the level on the whole picture at the rate left after skipping. For
// 30 kbit at 30 frames, 30720 / (49152 * 30) = 0.021 skips every other frame, and 30720 / (76800 *
// 15) = 0.027 then gives level 4, where 0.013 without skipping gives 5.
TEST(ChooseInitialResampling, BitsPerPixelBands) {
    struct Case {
        uint32_t dataRate, frameRate;
        bool temporal;
        int32_t skipPattern, codedFrameRate, level;
    };
    // 320 x 240: 76800 pixels.
    const Case cases[] = {
        {300, 30, false, 0, 30, 0},  // 0.133 bits per pixel
        {200, 30, false, 0, 30, 1},  // 0.089
        {100, 30, false, 0, 30, 2},  // 0.044
        {80, 30, false, 0, 30, 3},   // 0.036
        {50, 30, false, 0, 30, 4},   // 0.022
        {50, 30, true, 0, 30, 4},    // 0.035 on 16/25 of the pixels: no skipping
        {30, 30, false, 0, 30, 5},   // 0.013
        {30, 30, true, 1, 15, 4},    // 0.021 on 16/25: every other frame; 0.027 at 15 frames
        {20, 30, true, 2, 10, 4},    // 0.014 on 16/25: two of three skipped; 0.027 at 10
        {1000, 30, true, 0, 30, 0},
        // One frame a second with every other one skipped still codes one a second.
        {1, 1, true, 1, 1, 5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << k.dataRate << " fps " << k.frameRate
                                        << " temporal " << k.temporal);
        const InitialResampling r =
            ChooseInitialResampling(k.dataRate, k.frameRate, 320, 240, k.temporal);
        EXPECT_EQ(r.skipPattern, k.skipPattern);
        EXPECT_EQ(r.frameRate, k.codedFrameRate);
        EXPECT_EQ(r.resampleLevel, k.level);
    }
    // 1000 frames of the largest picture: the pixel rate does not wrap.
    const InitialResampling big =
        ChooseInitialResampling(kMaxDataRateKbits, 1000, 4080, 4080, true);
    EXPECT_EQ(big.skipPattern, 0);
    EXPECT_EQ(big.resampleLevel, 0);  // 0.129 bits per pixel
}

TEST(ConfigureEncoder, InitialResamplingSetsTheDecimation) {
    EncoderConfig c = Config(320, 240);
    c.dataRate = 30;
    c.frameRate = 30;
    c.temporalResampling = 1;
    EncoderInstancePtr e = Create(c);
    // givenFrameRate keeps the 30 of the settings, while a skipPattern of 1 halves the working
    // rate to 15.
    EXPECT_EQ(e->picture.givenFrameRate, 30);
    EXPECT_EQ(e->picture.skipPattern, 1);
    EXPECT_EQ(e->picture.skipCountdown, 0);
    EXPECT_EQ(e->rate.frameRate, 15);
    EXPECT_EQ(e->picture.resampleLevel, 4);
    // Budgets divide by the decimated rate.
    EXPECT_EQ(e->rate.bitsPerFrame, 30 * 1024 / 15);
    // The 65536 bits of a key frame are held at half a second of data, 15360. Key frames then take
    // 15 * 15360 / 120 = 1920 bits a second, and (30720 - 1920) / 15 leaves 1920 for each inter
    // frame.
    EXPECT_EQ(e->rate.keyFrameBitsCapped, 30 * 1024 / 2);
    EXPECT_EQ(e->rate.interFrameBudget, (30 * 1024 - 15 * (30 * 1024 / 2) / 120) / 15);
}

TEST(ConfigureEncoder, NewPictureSizeRenewsTheBuffers) {
    // Neither side is a multiple of 16: the frame buffers are rounded up to 192 x 144, while the
    // coded size keeps 180 x 140, with half of each for chroma.
    EncoderConfig c = Config(180, 140);
    c.optimalBufferSeconds = 0;
    EncoderInstancePtr e = Create(c);
    DecoderInstance* const d = e->reconstruction.get();
    EXPECT_TRUE(d->sizeValid);
    EXPECT_EQ(d->width, 192);
    EXPECT_EQ(d->height, 144);
    EXPECT_EQ(d->outputWidth, 192);
    EXPECT_EQ(d->outputHeight, 144);
    EXPECT_TRUE(d->lastFrame.allocated());
    EXPECT_EQ(d->lastFrame.width, 192);
    EXPECT_EQ(e->picture.codedWidth, 180);
    EXPECT_EQ(e->picture.codedStride, 180);
    EXPECT_EQ(e->picture.codedHeight, 140);
    EXPECT_EQ(e->picture.codedChromaWidth, 90);
    EXPECT_EQ(e->picture.codedChromaStride, 90);
    EXPECT_EQ(e->picture.codedChromaHeight, 70);
    EXPECT_EQ(e->work.source.size(), size_t{192 * 144 * 3 / 2});
    EXPECT_EQ(e->work.tokenPartition.size(), MaxCompressedFrameBytes(192, 144));

    // The same configured size keeps buffers, frame contents and the resampling level, also
    // when pictures arrive at the aligned size (as the driver's input pictures do), and asks
    // for no key frame.
    c = Config(176, 144);
    c.optimalBufferSeconds = 0;
    ASSERT_EQ(ConfigureEncoder(*e, c), ConfigureStatus::kOk);
    // Cleared by hand, so that a request made by the second call would show.
    e->keys.keyFrameRequest = 0;
    e->current.sourceDescriptor.width = 176;
    e->current.sourceDescriptor.height = 144;
    // A mark in the frame: together with the buffer's address it shows that the frame was neither
    // reallocated nor cleared. The resampling level of 3 set below is a mark of the same kind.
    d->lastFrame.Origin(0)[0] = 77;
    const uint8_t* frame = d->lastFrame.buffer.data();
    e->picture.resampleLevel = 3;
    ASSERT_EQ(ConfigureEncoder(*e, c), ConfigureStatus::kOk);
    EXPECT_EQ(d->lastFrame.buffer.data(), frame);
    EXPECT_EQ(d->lastFrame.Origin(0)[0], 77);
    EXPECT_EQ(e->picture.resampleLevel, 3);
    EXPECT_EQ(e->keys.keyFrameRequest, 0);

    // Another size renews them in the same instance, which decoders may hold.
    c = Config(320, 240);
    c.optimalBufferSeconds = 0;
    ASSERT_EQ(ConfigureEncoder(*e, c), ConfigureStatus::kOk);
    EXPECT_EQ(e->reconstruction.get(), d);
    EXPECT_EQ(d->width, 320);
    EXPECT_EQ(d->height, 240);
    EXPECT_EQ(d->lastFrame.width, 320);
    EXPECT_EQ(d->macroblockColumns, 320 / 16 + 6);
    EXPECT_EQ(e->picture.resampleLevel, 0);
    EXPECT_EQ(e->picture.codedWidth, 320);
}

TEST(ConfigureEncoder, FailedAllocationLeavesNoBuffers) {
    EncoderInstancePtr e = Create(Config(64, 64));
    DecoderInstance& d = *e->reconstruction;
    // Makes the next size fail by limit instead of by exhausting memory: 128 * 128 = 16384 is
    // above the 4096 allowed, while 64 x 64 just fits and can be configured again afterwards.
    d.maxPictureArea = 64 * 64;
    EXPECT_EQ(ConfigureEncoder(*e, Config(128, 128)), ConfigureStatus::kAllocationFailed);
    EXPECT_FALSE(d.sizeValid);
    EXPECT_FALSE(d.lastFrame.allocated());
    EXPECT_FALSE(d.goldenFrame.allocated());
    EXPECT_TRUE(e->work.source.empty());
    EXPECT_TRUE(e->work.tokenPartition.empty());
    // The rest of the configuration is in place, and a size that fits brings the buffers back.
    EXPECT_EQ(e->picture.codedWidth, 128);
    EXPECT_EQ(ConfigureEncoder(*e, Config(64, 64)), ConfigureStatus::kOk);
    EXPECT_TRUE(d.sizeValid);
    EXPECT_TRUE(d.lastFrame.allocated());
    EXPECT_FALSE(e->work.source.empty());
}

TEST(ConfigureEncoder, RefusesWhatTheEncoderCannotWorkWith) {
    struct Case {
        const char* what;
        // Applied to a fresh Config(), which is valid as it stands, so a refusal can only come
        // from this change.
        std::function<void(EncoderConfig&)> change;
    };
    const Case cases[] = {
        {"width 0", [](EncoderConfig& c) { c.frameWidth = 0; }},
        {"height 0", [](EncoderConfig& c) { c.frameHeight = 0; }},
        {"width 4081", [](EncoderConfig& c) { c.frameWidth = 4081; }},
        {"height 4081", [](EncoderConfig& c) { c.frameHeight = 4081; }},
        {"width 65535", [](EncoderConfig& c) { c.frameWidth = 65535; }},
        {"mode 5", [](EncoderConfig& c) { c.mode = 5; }},
        {"mode -1", [](EncoderConfig& c) { c.mode = -1; }},
        {"speed 4", [](EncoderConfig& c) { c.speed = 4; }},
        {"speed -1", [](EncoderConfig& c) { c.speed = -1; }},
        {"pass 3", [](EncoderConfig& c) { c.pass = 3; }},
        {"endUsage 2", [](EncoderConfig& c) { c.endUsage = 2; }},
        {"profile 4", [](EncoderConfig& c) { c.profile = 4; }},
        {"scalingMode 4", [](EncoderConfig& c) { c.scalingMode = 4; }},
        {"maxQuantizer 64", [](EncoderConfig& c) { c.maxQuantizer = 64; }},
        {"maxQuantizer -1", [](EncoderConfig& c) { c.maxQuantizer = -1; }},
        {"minQuantizer 64", [](EncoderConfig& c) { c.minQuantizer = 64; }},
        {"noise 7", [](EncoderConfig& c) { c.noiseReduction = 7; }},
        {"noise -1", [](EncoderConfig& c) { c.noiseReduction = -1; }},
        {"dataRate 0", [](EncoderConfig& c) { c.dataRate = 0; }},
        {"dataRate -300", [](EncoderConfig& c) { c.dataRate = -300; }},
        {"dataRate too large", [](EncoderConfig& c) { c.dataRate = kMaxDataRateKbits + 1; }},
        {"frameRate -1", [](EncoderConfig& c) { c.frameRate = -1; }},
        {"no frame rate at all",
         [](EncoderConfig& c) {
             c.frameRate = 0;
             c.defaultFrameRate = 0;
         }},
        {"keyFrameKbits -1", [](EncoderConfig& c) { c.keyFrameKbits = -1; }},
        {"horizontal scale 0", [](EncoderConfig& c) { c.displayScaleHorizontalNum = 0; }},
        {"horizontal scale /0", [](EncoderConfig& c) { c.displayScaleHorizontalDen = 0; }},
        {"vertical scale 0", [](EncoderConfig& c) { c.displayScaleVerticalNum = 0; }},
        {"vertical scale /-1", [](EncoderConfig& c) { c.displayScaleVerticalDen = -1; }},
    };
    // The live encoder runs without a buffer while the refused settings ask for one, so a refusal
    // that came after the buffer model had been written would show in the comparison.
    EncoderConfig live = Config();
    live.optimalBufferSeconds = 0;
    EncoderInstancePtr e = Create(live);
    e->current.sourceDescriptor.width = 176;
    e->current.sourceDescriptor.height = 144;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EncoderConfig c = Config();
        k.change(c);
        EXPECT_EQ(CheckEncoderConfig(c), ConfigureStatus::kInvalidSettings);
        // Starts as kOk, the opposite of what is expected, so that a status left unwritten fails
        // the check.
        ConfigureStatus result = ConfigureStatus::kOk;
        EXPECT_EQ(CreateEncoder(c, PlainCodecRoutines(), &result), nullptr);
        EXPECT_EQ(result, ConfigureStatus::kInvalidSettings);

        // A live encoder keeps what it had.
        const EncoderRateControl rate = e->rate;
        const EncoderBufferModel buffer = e->buffer;
        const EncoderPictureState picture = e->picture;
        const EncoderKeyFramePolicy keys = e->keys;
        const EncoderSpeedControl speed = e->speed;
        const FrameGeometry geometry = e->reconstruction->geometry;
        const uint8_t* frame = e->reconstruction->lastFrame.buffer.data();
        EXPECT_EQ(ConfigureEncoder(*e, c), ConfigureStatus::kInvalidSettings);
        EXPECT_EQ(e->rate, rate);
        EXPECT_EQ(e->buffer, buffer);
        EXPECT_EQ(e->picture, picture);
        EXPECT_EQ(e->keys, keys);
        EXPECT_EQ(e->speed, speed);
        EXPECT_EQ(e->reconstruction->geometry.horizontalScaleNumerator,
                  geometry.horizontalScaleNumerator);
        EXPECT_EQ(e->reconstruction->geometry.interlaced, geometry.interlaced);
        EXPECT_EQ(e->reconstruction->lastFrame.buffer.data(), frame);
    }
}

TEST(ConfigureEncoder, AcceptsTheLimits) {
    for (const auto& [width, height] :
         {std::pair{4080, 16}, std::pair{16, 4080}, std::pair{1, 1}}) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        const EncoderInstancePtr e = Create(Config(width, height));
        // Rounds up to whole macroblocks: 1 becomes 16, while 4080 is already 255 * 16 and stays.
        EXPECT_EQ(e->reconstruction->width, (width + 15) / 16 * 16);
        EXPECT_EQ(e->reconstruction->height, (height + 15) / 16 * 16);
    }
    EncoderConfig c = Config();
    c.dataRate = kMaxDataRateKbits;
    // Thirty seconds at the largest rate are more bits than the buffer model holds, which
    // exercises the cap.
    c.maxBufferSeconds = 30;
    c.speed = 0;
    c.pass = 2;
    // Crossed bounds are accepted. A maximum of 0 asks for index 63 - 0 = 63, which the second
    // pass remembers in configuredWorstQuantizer while worstQuantizer starts at
    // kInitialUpperQuantizer.
    c.maxQuantizer = 0;
    c.minQuantizer = 63;
    c.noiseReduction = 6;
    c.scalingMode = 3;
    const EncoderInstancePtr e = Create(c);
    EXPECT_EQ(e->rate.targetBitRate, kMaxDataRateKbits * 1024);
    // Levels beyond the buffer model's range are held at its edge.
    EXPECT_EQ(e->buffer.maximumLevel, kMaxBufferLevelBits);
    // The second pass keeps the settings' bound and starts within the upper one.
    EXPECT_EQ(e->twoPass.configuredWorstQuantizer, 63);
    EXPECT_EQ(e->rate.worstQuantizer, kInitialUpperQuantizer);
}

TEST(DestroyEncoder, AcceptsNothingAndOpenPassFiles) {
    DestroyEncoder(nullptr);
    EncoderInstancePtr none;
    none.reset();
    EncoderInstancePtr e = Create(Config());
    // Open temporary files take the place of the pass files; the instance owns them from here on.
    e->twoPass.statisticsFile.reset(std::tmpfile());
    e->twoPass.summaryFile.reset(std::tmpfile());
    ASSERT_NE(e->twoPass.statisticsFile, nullptr);
    e.reset();  // closes both; the leak checker sees any that stays open
}

}  // namespace
}  // namespace kz9
