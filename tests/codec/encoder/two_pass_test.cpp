#include "encoder/two_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/codec_routines.h"
#include "encoder/encoder_config.h"
#include "encoder/encoder_control.h"
#include "encoder/encoder_instance.h"
#include "support/pass_stats_harness.h"

// Every test runs in a scratch folder of its own: the pass files and the section log are
// written to and read from the current folder.

namespace kz9 {
namespace {

using kz9test::FirstPassFrame;

constexpr int32_t kDataRate = 400;         // kilobits
constexpr int32_t kB0 = kDataRate * 1024;  // the settings' rate in bits
constexpr int32_t kFrameRate = 25;
constexpr int32_t kSettingsWorst = 63 - 56;  // the default "Maximum"
constexpr char kName[] = "clip.fpf";

const std::string kHeader = std::string(8, ' ') + " " + "       #" + " " + "     key" + " " +
                            "  golden" + " " + "     bits/mb" + " " + "  sq bits/mb" + " " +
                            "       Inter" + " " + "       Intra" + " " + "      Motion" + " " +
                            "        VarX" + " " + "        VarY" + " " + "     %Motion" + " " +
                            "  %NewMotion" + " " + "     %Golden" + " \n";

// One row of text as the files lay it out: the fields, a space between, " \n" after.
std::string Line(std::initializer_list<const char*> fields) {
    std::string line;
    for (const char* f : fields) line += std::string(line.empty() ? "" : " ") + f;
    return line + " \n";
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Exists(const std::string& path) {
    return std::ifstream(path).good();
}

void SetName(std::array<char, kEncoderFileNameSize>& field, std::string_view name) {
    field.fill('\0');
    std::copy(name.begin(), name.end(), field.begin());
}

// A 64 x 48 picture: 12 macroblocks.
EncoderConfig Config(EncoderMode mode) {
    EncoderConfig c;
    c.frameWidth = 64;
    c.frameHeight = 48;
    c.keyFrameKbits = 64;
    c.dataRate = kDataRate;
    c.frameRate = kFrameRate;
    c.mode = static_cast<int32_t>(mode);
    SetName(c.firstPassFile, kName);
    return c;
}

EncoderConfig SecondPass(EndUsage usage) {
    EncoderConfig c = Config(EncoderMode::kTwoPassSecond);
    c.endUsage = static_cast<int32_t>(usage);
    c.variability = 0;
    c.maxKeySpacing = 30;
    c.minKeySpacing = 8;
    return c;
}

EncoderInstancePtr Create(const EncoderConfig& c, ConfigureStatus expected = ConfigureStatus::kOk) {
    ConfigureStatus status = ConfigureStatus::kInvalidSettings;
    EncoderInstancePtr e = CreateEncoder(c, PlainCodecRoutines(), &status);
    EXPECT_EQ(status, expected);
    return e;
}

// A second pass over the rows, as a first pass would have left them.
EncoderInstancePtr OpenOn(const EncoderConfig& c, std::span<const FirstPassStats> rows) {
    EXPECT_TRUE(kz9test::WritePassFiles(kName, rows));
    return Create(c);
}

std::vector<FirstPassStats> Rows(int frames, const std::function<void(int, FirstPassStats&)>& f) {
    std::vector<FirstPassStats> rows = kz9test::UniformPassRows(frames);
    for (int i = 0; i < frames; ++i) f(i + 1, rows[static_cast<size_t>(i)]);
    return rows;
}

// Frames 1..10 cost `first` bits per macroblock, 11..20 `second`.
std::vector<FirstPassStats> TwoScenes(double first, double second) {
    return Rows(20, [&](int frame, FirstPassStats& r) {
        r.bitsPerMb = frame <= 10 ? first : second;
        r.squareBitsPerMb = r.bitsPerMb * r.bitsPerMb;
    });
}

struct FrameRecord {
    bool key = false;
    int32_t targetBitRate = 0;
    int32_t worstQuantizer = 0;
    int32_t keyBoost = 0;
    int32_t keyDueToMaxSpacing = 0;
};

// One second-pass frame: the look-ahead, with what the frame driver does around it.
FrameRecord Step(EncoderInstance& e) {
    e.twoPass.keyBoost = 4;
    e.golden.goldenRefresh = 0;
    SecondPassLookAhead(e);
    FrameRecord r;
    r.key = e.keys.keyFrameRequest != 0;
    r.targetBitRate = e.rate.targetBitRate;
    r.worstQuantizer = e.rate.worstQuantizer;
    r.keyBoost = e.twoPass.keyBoost;
    r.keyDueToMaxSpacing = e.twoPass.keyDueToMaxSpacing;
    e.keys.keyFrameRequest = 0;
    if (r.key) e.golden.goldenInterval = e.golden.goldenCountdown = 8;
    if (e.golden.goldenRefresh != 0) e.golden.goldenCountdown = e.golden.goldenInterval;
    if (e.golden.goldenCountdown > 0) --e.golden.goldenCountdown;
    e.history.frameCounter += 1;
    return r;
}

std::vector<FrameRecord> RunFrames(EncoderInstance& e, int frames) {
    std::vector<FrameRecord> records;
    for (int i = 0; i < frames; ++i) records.push_back(Step(e));
    return records;
}

// The 1-based frames that started a section.
std::vector<int> KeyFrames(std::span<const FrameRecord> records) {
    std::vector<int> keys;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].key) keys.push_back(static_cast<int>(i + 1));
    }
    return keys;
}

TEST(FirstPassFiles, RowsAndSummaryAsWritten) {
    EncoderInstancePtr e = Create(Config(EncoderMode::kTwoPassFirst));
    ASSERT_NE(e, nullptr);
    // 12 macroblocks: 1200 bits are 100 per macroblock.
    FirstPassFrame key{.key = true,
                       .frameBits = 1200,
                       .interComplexity = 6000,
                       .intraComplexity = 18000,
                       .motion = 2.5,
                       .varX = 1,
                       .varY = 2,
                       .motionPercent = 60,
                       .newMotionPercent = 30};
    FirstPassFrame golden{.golden = true,
                          .frameBits = 606,
                          .interComplexity = 3000,
                          .intraComplexity = 12006,
                          .motion = 3.5,
                          .varX = 3,
                          .varY = 4,
                          .motionPercent = 70,
                          .newMotionPercent = 40,
                          .goldenPercent = 12.5};
    kz9test::WriteFirstPassFrame(*e, key);
    kz9test::WriteFirstPassFrame(*e, golden);
    e.reset();
    EXPECT_EQ(
        ReadText(kName),
        kHeader +
            Line({"       1", "       0", "       1", "       0", "    100.0000", "  10000.0000",
                  "    500.0000", "   1500.0000", "      2.5000", "      1.0000", "      2.0000",
                  "     60.0000", "     30.0000", "      0.0000"}) +
            Line({"       2", "       0", "       0", "       1", "     50.5000", "   2550.2500",
                  "    250.0000", "   1000.5000", "      3.5000", "      3.0000", "      4.0000",
                  "     70.0000", "     40.0000", "     12.5000"}));
    // The averages, with the counts of frames, key frames and golden refreshes.
    EXPECT_EQ(ReadText(std::string(kName) + ".sst"),
              kHeader + Line({"       0", "       2", "       1", "       1", "     75.2500",
                              "   6275.1250", "    375.0000", "   1250.2500", "      3.0000",
                              "      2.0000", "      3.0000", "     65.0000", "     35.0000",
                              "      6.2500"}));
}

TEST(FirstPassFiles, NoSummaryRowWithoutFrames) {
    EncoderInstancePtr e = Create(Config(EncoderMode::kTwoPassFirst));
    ASSERT_NE(e, nullptr);
    e.reset();
    EXPECT_EQ(ReadText(kName), kHeader);
    EXPECT_EQ(ReadText(std::string(kName) + ".sst"), kHeader);
}

TEST(FirstPassFiles, ControlFormWritesTheFixedNames) {
    std::remove(kName);
    EncoderInstancePtr e = Create(Config(EncoderMode::kGoodQualityFast));
    ASSERT_NE(e, nullptr);
    ControlEncoder(*e, static_cast<int32_t>(ControlCode::kPass), 1);
    EXPECT_EQ(e->twoPass.pass, 1);
    kz9test::WriteFirstPassFrame(*e, {.key = true, .frameBits = 120});
    e.reset();
    const std::string row =
        Line({"       1", "       0", "       1", "       0", "     10.0000", "    100.0000",
              "      0.0000", "      0.0000", "      0.0000", "      0.0000", "      0.0000",
              "      0.0000", "      0.0000", "      0.0000"});
    EXPECT_EQ(ReadText("firstpass.fst"), kHeader + row);
    const std::string summary =
        Line({"       0", "       1", "       1", "       0", "     10.0000", "    100.0000",
              "      0.0000", "      0.0000", "      0.0000", "      0.0000", "      0.0000",
              "      0.0000", "      0.0000", "      0.0000"});
    EXPECT_EQ(ReadText("firstpass.sst"), kHeader + summary);
    EXPECT_FALSE(Exists(kName));
}

TEST(FirstPassFiles, FilesThatCannotBeCreatedRefuseTheConfiguration) {
    EncoderConfig c = Config(EncoderMode::kTwoPassFirst);
    SetName(c.firstPassFile, "no/such/folder/clip.fpf");
    EXPECT_EQ(Create(c, ConfigureStatus::kPassFileFailed), nullptr);
    SetName(c.firstPassFile, "");
    EXPECT_EQ(Create(c, ConfigureStatus::kPassFileFailed), nullptr);
}

// A reconfiguration before the first frame takes the new name; one in mid-pass keeps appending
// to the files it has.
TEST(FirstPassFiles, ReconfiguringInMidPassKeepsTheFiles) {
    EncoderConfig c = Config(EncoderMode::kTwoPassFirst);
    EncoderInstancePtr e = Create(c);
    ASSERT_NE(e, nullptr);
    SetName(c.firstPassFile, "other.fpf");
    ASSERT_EQ(ConfigureEncoder(*e, c), ConfigureStatus::kOk);
    kz9test::WriteFirstPassFrame(*e, {.key = true, .frameBits = 1200});
    kz9test::WriteFirstPassFrame(*e, {.frameBits = 600});
    ASSERT_EQ(ConfigureEncoder(*e, c), ConfigureStatus::kOk);
    kz9test::WriteFirstPassFrame(*e, {.frameBits = 300});
    e.reset();
    EXPECT_EQ(ReadText(kName), kHeader);
    EXPECT_EQ(ReadText(std::string(kName) + ".sst"), kHeader);
    const std::string rows = ReadText("other.fpf");
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 4);
    // Three frames averaged: (100 + 50 + 25) / 3 bits per macroblock.
    const char* zero = "      0.0000";
    EXPECT_EQ(ReadText("other.fpf.sst"),
              kHeader + Line({"       0", "       3", "       1", "       0", "     58.3333",
                              "   4375.0000", zero, zero, zero, zero, zero, zero, zero, zero}));
}

// With 12 macroblocks at 25 frames per second and 375 kilobits, a summary of 1280 bits per
// macroblock is exactly the rate: ln v = 0, and the index comes from the spread alone.
TEST(SecondPassOpening, StartingIndexAndBudgets) {
    const struct {
        const char* name;
        double bitsPerMb, squareBitsPerMb;
        int32_t index;
    } cases[] = {
        {"spread 5", 1280, 1280.0 * 1280 + 25, 29},  // 32 - (0 + 7 * 2 / 7 + 0.5)
        {"no spread", 1280, 1280.0 * 1280, 30},      // 32 - (0 + 2 * 2 / 7 + 0.5)
        // Rounding can put the mean square below the squared mean: no spread, not NaN.
        {"mean square a little low", 1280, 1280.0 * 1280 - 1, 30},
        {"above the upper bound", 266, 266.0 * 266, kInitialUpperQuantizer},
        {"below the settings' bound", 5051, 5051.0 * 5051, kSettingsWorst},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EncoderConfig c = SecondPass(EndUsage::kLocalFile);
        c.dataRate = 375;
        FirstPassStats summary;
        summary.count = 30;
        summary.bitsPerMb = k.bitsPerMb;
        summary.squareBitsPerMb = k.squareBitsPerMb;
        ASSERT_TRUE(kz9test::WritePassFiles(kName, kz9test::UniformPassRows(30), summary));
        EncoderInstancePtr e = Create(c);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->rate.worstQuantizer, k.index);
        EXPECT_EQ(e->rate.activeLowerQuantizer, k.index);
        EXPECT_EQ(e->twoPass.initialSecondPassQuantizer, k.index);
        EXPECT_EQ(e->twoPass.configuredWorstQuantizer, kSettingsWorst);
        EXPECT_EQ(e->twoPass.remainingBudget, 375.0 * 1024 * 30 / kFrameRate);
        EXPECT_EQ(e->twoPass.remainingBitsPerMbSum, 30 * k.bitsPerMb);
        EXPECT_EQ(e->history.interQuantizerAverage, k.index);
    }
}

// Through the control operation: the fixed names, another formula, and no budgets.
TEST(SecondPassOpening, ControlFormSetsTheBoundsAlone) {
    const struct {
        double bitsPerMb;
        int32_t index;
    } cases[] = {
        {1280, 25},       // 63 - (0 + 37.5)
        {2084.9851, 15},  // 1280 x 1.05^10: 63 - (10 + 37.5)
        {3840, kSettingsWorst},
        {1.28, kInitialUpperQuantizer},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.bitsPerMb);
        EncoderConfig c = Config(EncoderMode::kGoodQualityFast);
        c.dataRate = 375;
        FirstPassStats summary;
        summary.count = 30;
        summary.bitsPerMb = k.bitsPerMb;
        summary.squareBitsPerMb = 1e9;  // no part in this form
        ASSERT_TRUE(kz9test::WritePassFiles("firstpass.fst", "firstpass.sst",
                                            kz9test::UniformPassRows(30), summary));
        EncoderInstancePtr e = Create(c);
        ASSERT_NE(e, nullptr);
        ControlEncoder(*e, static_cast<int32_t>(ControlCode::kPass), 2);
        EXPECT_EQ(e->twoPass.pass, 2);
        EXPECT_EQ(e->rate.worstQuantizer, k.index);
        EXPECT_EQ(e->rate.activeLowerQuantizer, k.index);
        EXPECT_EQ(e->twoPass.remainingBudget, 0);
        EXPECT_EQ(e->twoPass.remainingBitsPerMbSum, 0);
        EXPECT_EQ(e->twoPass.initialSecondPassQuantizer, 0);
        // The look-ahead reads them: the first frame starts a section.
        EXPECT_TRUE(Step(*e).key);
    }
}

TEST(SecondPassOpening, RefusesFilesWithoutUsableStatistics) {
    const std::string header = "header\n";
    const std::string summaryRow = "0 30 1 0 100 10000 500 1500 0 0 0 0 0 0\n";
    const std::string row = "1 0 1 0 100 10000 500 1500 0 0 0 0 0 0\n";
    const std::optional<std::string> absent;
    const struct {
        const char* name;
        std::optional<std::string> statistics, summary;
        PassFileStatus status;
    } cases[] = {
        {"usable", header + row, header + summaryRow, PassFileStatus::kOk},
        {"no statistics", absent, header + summaryRow, PassFileStatus::kCannotOpen},
        {"no summary", header + row, absent, PassFileStatus::kCannotOpen},
        {"summary empty", header + row, "", PassFileStatus::kBadSummary},
        {"summary header alone", header + row, header, PassFileStatus::kBadSummary},
        {"summary row truncated", header + row, header + "0 30 1 0 100 10000",
         PassFileStatus::kBadSummary},
        {"summary of no frames", header + row, header + "0 0 1 0 100 10000 500 1500 0 0 0 0 0 0",
         PassFileStatus::kBadSummary},
        {"summary of a negative count", header + row,
         header + "0 -30 1 0 100 10000 500 1500 0 0 0 0 0 0", PassFileStatus::kBadSummary},
        {"summary without bits", header + row, header + "0 30 1 0 0 0 500 1500 0 0 0 0 0 0",
         PassFileStatus::kBadSummary},
        {"summary of negative bits", header + row,
         header + "0 30 1 0 -100 10000 500 1500 0 0 0 0 0 0", PassFileStatus::kBadSummary},
        {"summary nan", header + row, header + "0 30 1 0 nan 10000 500 1500 0 0 0 0 0 0",
         PassFileStatus::kBadSummary},
        {"summary huge", header + row, header + "0 30 1 0 100 1e300 500 1500 0 0 0 0 0 0",
         PassFileStatus::kBadSummary},
        {"statistics empty", "", header + summaryRow, PassFileStatus::kBadStatistics},
        {"statistics header alone", header, header + summaryRow, PassFileStatus::kBadStatistics},
        {"statistics row damaged", header + "1 0 1 0 100 x", header + summaryRow,
         PassFileStatus::kBadStatistics},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::remove(kName);
        std::remove("clip.fpf.sst");
        if (k.statistics) std::ofstream(kName, std::ios::binary) << *k.statistics;
        if (k.summary) std::ofstream("clip.fpf.sst", std::ios::binary) << *k.summary;
        EncoderInstancePtr e = Create(Config(EncoderMode::kGoodQualityFast));
        ASSERT_NE(e, nullptr);
        e->twoPass.pass = 2;
        EXPECT_EQ(OpenPassFiles(*e, false), k.status);
        const bool opened = k.status == PassFileStatus::kOk;
        EXPECT_EQ(e->twoPass.statisticsFile != nullptr, opened);
        EXPECT_EQ(e->twoPass.summaryFile != nullptr, opened);
        if (!opened) {
            EXPECT_EQ(e->rate.worstQuantizer, kSettingsWorst);
            EXPECT_EQ(e->twoPass.remainingBudget, 0);
            // Nothing to read: the look-ahead leaves the frame alone.
            SecondPassLookAhead(*e);
            EXPECT_EQ(e->keys.keyFrameRequest, 0);
        }
        // The configuration reports it and compress-begin is refused.
        EXPECT_EQ(
            Create(SecondPass(EndUsage::kStreaming),
                   opened ? ConfigureStatus::kOk : ConfigureStatus::kPassFileFailed) != nullptr,
            opened);
    }
}

// Without first-pass cuts, a measurement beyond twice the key spacing gives a section of the
// spacing, one ending between the spacing and twice it half its length.
TEST(SecondPassSections, WithoutCutsSpacingOrHalfLengths) {
    const struct {
        int frames, maxKeySpacing;
        std::vector<int> keys, dueToSpacing;
    } cases[] = {
        {50, 10, {1, 11, 21, 31, 41}, {0, 1, 1, 1, 1}},
        {45, 10, {1, 11, 21, 31, 38}, {0, 1, 1, 1, 1}},  // 15 left: two of 7 and 8
        {23, 10, {1, 11, 17}, {0, 1, 1}},                // beyond twice the spacing
        {22, 10, {1, 11, 17}, {0, 1, 1}},                // beyond it at the last row
        {21, 10, {1, 11, 16}, {0, 1, 1}},                // 21 rows: half of them, rounded down
        {10, 10, {1}, {0}},
        {12, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.frames << " frames, spacing " << k.maxKeySpacing);
        EncoderConfig c = SecondPass(EndUsage::kLocalFile);
        c.maxKeySpacing = k.maxKeySpacing;
        EncoderInstancePtr e = OpenOn(c, kz9test::UniformPassRows(k.frames));
        ASSERT_NE(e, nullptr);
        const std::vector<FrameRecord> records = RunFrames(*e, k.frames);
        EXPECT_EQ(KeyFrames(records), k.keys);
        std::vector<int> due;
        for (int key : KeyFrames(records)) due.push_back(records[key - 1].keyDueToMaxSpacing);
        EXPECT_EQ(due, k.dueToSpacing);
    }
}

// A key frame of the first pass with a change of costs ends a section once it is past the
// minimum spacing, or at once when the frame after it is much cheaper to predict than intra.
TEST(SecondPassSections, FirstPassCutsEndSections) {
    const struct {
        const char* name;
        int minKeySpacing;
        int key;
        double inter, intra;          // the cut frame
        double nextInter, nextIntra;  // the frame after it
        std::vector<int> keys;
        int cut = 15;
        int maxKeySpacing = 30;
    } cases[] = {
        {"a cut past the minimum spacing", 8, 1, 1500, 1600, 500, 1500, {1, 15}},
        {"a cut within the minimum spacing", 20, 1, 1500, 1600, 500, 1500, {1, 21}},
        {"within it, the next frame predictable", 20, 1, 1500, 1600, 500, 2501, {1, 15}},
        {"within it, the next frame just not", 20, 1, 1500, 1600, 500, 2500, {1, 21}},
        {"a cost change without a first-pass key frame", 8, 0, 1500, 1600, 500, 1500, {1, 21}},
        {"a key frame without a cost change", 8, 1, 500, 1500, 500, 1500, {1, 21}},
        {"intra cost changed alone", 8, 1, 500, 800, 500, 1500, {1, 15}},
        // Found as the measurement reaches the last row: the key frame is still at the cut.
        {"a cut at the last frame but one", 8, 1, 1500, 1600, 500, 1500, {1, 39}, 39, 40},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EncoderConfig c = SecondPass(EndUsage::kLocalFile);
        c.minKeySpacing = k.minKeySpacing;
        c.maxKeySpacing = k.maxKeySpacing;
        EncoderInstancePtr e = OpenOn(c, Rows(40, [&](int frame, FirstPassStats& r) {
                                          if (frame == k.cut) {
                                              r.key = k.key;
                                              r.inter = k.inter;
                                              r.intra = k.intra;
                                          } else if (frame == k.cut + 1) {
                                              r.inter = k.nextInter;
                                              r.intra = k.nextIntra;
                                          }
                                      }));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(KeyFrames(RunFrames(*e, 40)), k.keys);
    }
}

// Round trip: a first pass over four scenes of 15 frames, each opening with a key frame (whose
// two costs are equal, as a key frame's are), and a second pass over what it wrote, which puts
// its key frames at the scene cuts.
TEST(SecondPassSections, FollowsARealFirstPass) {
    std::vector<FirstPassFrame> frames;
    for (int scene = 0; scene < 4; ++scene) {
        for (int i = 0; i < 15; ++i) {
            const bool key = i == 0;
            frames.push_back({.key = key,
                              .frameBits = key ? 24000 : 3600 + 120 * i,
                              .interComplexity = key ? 36000 * (scene + 1) : 9600 * (scene + 1),
                              .intraComplexity = 36000 * (scene + 1)});
        }
    }
    ASSERT_TRUE(kz9test::RunFirstPass(kName, frames));
    EncoderInstancePtr e = Create(SecondPass(EndUsage::kLocalFile));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(KeyFrames(RunFrames(*e, 60)), (std::vector<int>{1, 16, 31, 46}));
}

// The key frame's boost comes from how well the frames after it predict (1500 of 2000 each: a
// sum of 3076 over four rows, 21 sixteenths); its own row, which predicts not at all, has no
// part. Short sections with a low buffer get none.
TEST(SecondPassSections, KeyBoostFromTheRowsAfterTheKeyFrame) {
    const struct {
        const char* name;
        EndUsage usage;
        int32_t prebufferSeconds;
        int frames;
        int32_t keyBoost;
    } cases[] = {
        {"four rows", EndUsage::kLocalFile, 4, 30, 21},
        // Three rows after the key frame, the third past the end: the last row again.
        {"a section of three", EndUsage::kLocalFile, 4, 3, 18},
        {"three, the buffer above half the optimal level", EndUsage::kStreaming, 3, 3, 18},
        {"three, the buffer below half of it", EndUsage::kStreaming, 2, 3, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EncoderConfig c = SecondPass(k.usage);
        c.prebufferSeconds = k.prebufferSeconds;
        c.optimalBufferSeconds = 5;
        EncoderInstancePtr e = OpenOn(c, Rows(k.frames, [](int frame, FirstPassStats& r) {
                                          r.intra = 2000;
                                          r.inter = frame == 1 ? 2000 : 500;
                                      }));
        ASSERT_NE(e, nullptr);
        const FrameRecord first = Step(*e);
        EXPECT_TRUE(first.key);
        EXPECT_EQ(first.keyBoost, k.keyBoost);
    }
}

// VBR: the section's share of the first pass's bits left, blended with the settings' rate by
// the variability and held within the section percentages. Frames 1..10 cost 300 bits per
// macroblock and 11..20 cost 100, so the first section's nine measured rows claim 2700 of 4000:
// 1.5 times the settings' rate.
TEST(SecondPassSections, VbrSectionRateFollowsVariabilityAndPercentages) {
    const struct {
        int32_t variability, minPercent, maxPercent;
        int32_t rate;
    } cases[] = {
        {0, 40, 400, kB0 * 3 / 2},  // no blend: the proportional rate
        {100, 40, 400, kB0 * 3 / 2},
        {50, 40, 400, kB0 * 5 / 4},  // the mean of the two
        {70, 40, 400, kB0 * 3 / 10 + kB0 * 3 / 2 * 7 / 10},
        {0, 40, 120, kB0 * 6 / 5},
        {0, 160, 400, kB0 * 8 / 5},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "variability " << k.variability << ", " << k.minPercent
                                        << ".." << k.maxPercent << " %");
        std::remove(kSectionLogFile);
        EncoderConfig c = SecondPass(EndUsage::kLocalFile);
        c.maxKeySpacing = 10;
        c.variability = k.variability;
        c.minSectionPercent = k.minPercent;
        c.maxSectionPercent = k.maxPercent;
        EncoderInstancePtr e = OpenOn(c, TwoScenes(300, 100));
        ASSERT_NE(e, nullptr);
        // The summary (200 bits per macroblock, a spread of 100) starts at index 51.
        ASSERT_EQ(e->rate.worstQuantizer, 51);
        const FrameRecord first = Step(*e);
        EXPECT_EQ(first.targetBitRate, k.rate);
        EXPECT_EQ(e->rate.bitsPerFrame, k.rate / kFrameRate);
        // The key frames' share (64 kilobits every 120 frames) comes off the inter budget.
        EXPECT_EQ(e->rate.interFrameBudget, (k.rate - 65536 * kFrameRate / 120) / kFrameRate);
        EXPECT_EQ(first.worstQuantizer, 51);  // VBR keeps the opening bound
        if (k.variability == 0 && k.minPercent == 40 && k.maxPercent == 400) {
            EXPECT_EQ(ReadText(kSectionLogFile),
                      "Frame :        0 Count :   9 sq bits/mb:90000.000 BitsPerMB: 300.000  "
                      "BitRate:      600 Q: 51 s:       0 buffer: 2048000 max: 2048000 \n ");
        }
    }
}

// CBR: the rate is held between what the buffer can give and must take over the section, and
// the first pass's rate for the section at the new rate sets the quantizer bound.
TEST(SecondPassSections, CbrSectionRateWithinTheBuffer) {
    const struct {
        const char* name;
        double first, second;  // bits per macroblock of the two scenes
        int32_t prebufferSeconds;
        int32_t rate, worst;
        const char* log;
    } cases[] = {
        // 1.5 times the rate asked for, from a low buffer: the floor of a third of the rate.
        {"a heavy section, a low buffer", 300, 100, 1, kB0 / 3, 39,
         "Frame :        0 Count :   9 sq bits/mb:90000.000 BitsPerMB: 300.000  BitRate:      133 "
         "Q: 39 s:       0 buffer:  409600 max: 2457600 mdr 16384 0 \n "},
        // Half the rate asked for, into a full buffer: raised to what empties it to the maximum.
        // Far below the rate: the opening bound.
        {"a light section, a full buffer", 100, 300, 6, kB0, 51,
         "Frame :        0 Count :   9 sq bits/mb:10000.000 BitsPerMB: 100.000  BitRate:      400 "
         "Q: 51 s:       0 buffer: 2457600 max: 2457600 mdr 16384 0 \n "},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::remove(kSectionLogFile);
        EncoderConfig c = SecondPass(EndUsage::kStreaming);
        c.maxKeySpacing = 10;
        c.prebufferSeconds = k.prebufferSeconds;
        c.optimalBufferSeconds = 5;
        c.maxBufferSeconds = 6;
        EncoderInstancePtr e = OpenOn(c, TwoScenes(k.first, k.second));
        ASSERT_NE(e, nullptr);
        const FrameRecord first = Step(*e);
        EXPECT_EQ(first.targetBitRate, k.rate);
        EXPECT_EQ(first.worstQuantizer, k.worst);
        EXPECT_EQ(e->rate.activeLowerQuantizer, k.worst);
        EXPECT_EQ(e->rate.bitsPerFrame, kB0 / kFrameRate);  // CBR leaves it
        EXPECT_EQ(ReadText(kSectionLogFile), k.log);
    }
}

// A one-frame section (the first-pass cut right after it) takes the settings' rate, in VBR
// within the percentages. In CBR its buffer limits would divide by zero: it keeps the rate.
TEST(SecondPassSections, OneFrameSectionTakesTheSettingsRate) {
    const struct {
        EndUsage usage;
        int32_t minPercent, maxPercent;
        int32_t rate;
    } cases[] = {
        {EndUsage::kLocalFile, 40, 400, kB0},
        {EndUsage::kLocalFile, 150, 400, kB0 * 3 / 2},
        {EndUsage::kLocalFile, 40, 60, kB0 * 3 / 5},
        {EndUsage::kStreaming, 40, 400, kB0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(k.usage) << " " << k.minPercent << ".." << k.maxPercent);
        EncoderConfig c = SecondPass(k.usage);
        c.variability = 70;
        c.minSectionPercent = k.minPercent;
        c.maxSectionPercent = k.maxPercent;
        EncoderInstancePtr e = OpenOn(c, Rows(30, [](int frame, FirstPassStats& r) {
                                          if (frame == 2) {
                                              r.key = 1;
                                              r.intra = 600;  // a boost of 0
                                          }
                                          if (frame == 3) r.intra = 2600;
                                      }));
        ASSERT_NE(e, nullptr);
        const std::vector<FrameRecord> records = RunFrames(*e, 2);
        EXPECT_EQ(KeyFrames(records), (std::vector<int>{1, 2}));
        EXPECT_EQ(records[0].keyBoost, 0);
        EXPECT_EQ(records[0].targetBitRate, k.rate);
    }
}

// Beyond the end of the statistics the last row stands for every frame; the sections then
// take the settings' rate, and nothing in them is undefined.
TEST(SecondPassSections, BeyondTheStatisticsTheLastRowStands) {
    for (const EndUsage usage : {EndUsage::kLocalFile, EndUsage::kStreaming}) {
        SCOPED_TRACE(static_cast<int>(usage));
        EncoderInstancePtr e = OpenOn(SecondPass(usage), kz9test::UniformPassRows(10, 300));
        ASSERT_NE(e, nullptr);
        const std::vector<FrameRecord> records = RunFrames(*e, 40);
        const std::vector<int> keys = KeyFrames(records);
        ASSERT_FALSE(keys.empty());
        EXPECT_EQ(keys[0], 1);
        for (size_t i = 10; i < records.size(); ++i) {
            SCOPED_TRACE(i + 1);
            if (records[i].key) {
                EXPECT_EQ(records[i].targetBitRate, kB0);
                EXPECT_GE(records[i].worstQuantizer, 0);
            }
        }
        EXPECT_GE(e->twoPass.sectionFramesLeft, 0);
        EXPECT_TRUE(std::isfinite(e->twoPass.remainingBitsPerMbSum));
        EXPECT_LT(e->twoPass.remainingBitsPerMbSum, 0);  // 40 frames read of 10
    }
}

// A row that does not read ends the statistics: what follows it never counts.
TEST(SecondPassSections, DamagedRowEndsTheStatistics) {
    std::vector<std::vector<FrameRecord>> runs;
    for (const char* tail :
         {"1 0 1 0 9000 1 1 1 0 0 0 0 0 0\n", "7 0 0 0 5 25 1500 1600 0 0 0 0 0 0\n"}) {
        const std::vector<FirstPassStats> rows = TwoScenes(300, 100);
        ASSERT_TRUE(
            kz9test::WritePassFiles(kName, std::span(rows).first(12), kz9test::SummaryOf(rows)));
        {
            std::ofstream out(kName, std::ios::binary | std::ios::app);
            out << "13 0 0 0 100 10000 500 1500 x 0 0 0 0 0\n";
            for (int i = 0; i < 10; ++i) out << tail;
        }
        EncoderInstancePtr e = Create(SecondPass(EndUsage::kStreaming));
        ASSERT_NE(e, nullptr);
        runs.push_back(RunFrames(*e, 30));
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (size_t i = 0; i < runs[0].size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(runs[0][i].key, runs[1][i].key);
        EXPECT_EQ(runs[0][i].targetBitRate, runs[1][i].targetBitRate);
        EXPECT_EQ(runs[0][i].worstQuantizer, runs[1][i].worstQuantizer);
        EXPECT_EQ(runs[0][i].keyBoost, runs[1][i].keyBoost);
    }
}

// Inside a section, when the golden countdown has run out, the four rows after the next frame
// decide a golden refresh: steady motion (over 50 % moving, 25 % new), small vectors and a boost
// worth it. Here frame 2 looks at rows 4..7 with motion 4 and variances 4: index 6 + 1 + 1 = 8,
// 60 % by motion x 1000 % at index 30 / 100 = 600, by usage band 7 x 120 / 128 = 562.
TEST(SecondPassGolden, RefreshFromTheRowsAhead) {
    struct Case {
        const char* name;
        std::function<void(int, FirstPassStats&)> rows;
        std::function<void(EncoderInstance&)> state;
        bool refresh;
        int32_t boost, interval;
    };
    const auto none = [](int, FirstPassStats&) {};
    const auto same = [](EncoderInstance&) {};
    const Case cases[] = {
        {"steady motion", none, same, true, 562, 8},
        {"faster motion", none, [](EncoderInstance& e) { e.golden.meanMotion = 12; }, true, 281, 4},
        {"no motion", none, [](EncoderInstance& e) { e.golden.meanMotion = 0; }, true, 843, 8},
        {"usage beyond the bands", none, [](EncoderInstance& e) { e.golden.goldenUsage = 200; },
         true, 600, 8},
        {"the next frame has no part",
         [](int frame, FirstPassStats& r) {
             if (frame == 3) r.motion = 1000;
         },
         same, true, 562, 8},
        {"a fast frame among the four",
         [](int frame, FirstPassStats& r) {
             if (frame == 5) r.motion = 1000;
         },
         same, false, 562, 5},
        {"the frame after a first-pass refresh has no part",
         [](int frame, FirstPassStats& r) {
             if (frame == 4) r.golden = 1;
             if (frame == 5) r.motion = 1000;
         },
         same, true, 562, 8},
        {"too little new motion", [](int, FirstPassStats& r) { r.newMotionPercent = 25; }, same,
         false, 562, 5},
        // One variance of 136 among the four: 37 on average, and index 6 + 9.25 + 1 = 16.
        {"vectors too spread",
         [](int frame, FirstPassStats& r) {
             if (frame == 6) r.varY = 136;
         },
         same, false, 20 * 1000 / 100 * 120 / 128, 5},
        {"the finest index boosts nothing", none,
         [](EncoderInstance& e) { e.reconstruction->averageQuantizer = 63; }, false, 0, 5},
        {"too near the section's end", none,
         [](EncoderInstance& e) { e.twoPass.sectionFramesLeft = 3; }, false, 562, 5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EncoderInstancePtr e =
            OpenOn(SecondPass(EndUsage::kLocalFile), Rows(30, [&](int frame, FirstPassStats& r) {
                       r.motionPercent = 60;
                       r.newMotionPercent = 30;
                       r.motion = 4;
                       r.varX = r.varY = 4;
                       k.rows(frame, r);
                   }));
        ASSERT_NE(e, nullptr);
        ASSERT_TRUE(Step(*e).key);
        e->golden.goldenCountdown = 0;
        e->golden.goldenInterval = 5;
        e->golden.meanMotion = 6;
        e->golden.goldenUsage = 56;
        e->golden.goldenRefresh = 0;
        e->reconstruction->averageQuantizer = 30;
        k.state(*e);
        SecondPassLookAhead(*e);
        EXPECT_EQ(e->keys.keyFrameRequest, 0);
        EXPECT_EQ(e->golden.goldenRefresh != 0, k.refresh);
        EXPECT_EQ(e->golden.goldenInterval, k.interval);
        EXPECT_EQ(e->golden.goldenBoost, k.boost);
    }
}

// Reconfiguring in mid-pass leaves the statistics where they stand and takes the opening bound
// again (configuring resets the bounds to the settings').
TEST(SecondPassOpening, ReconfiguringInMidPassKeepsTheFilesAndTheBound) {
    const EncoderConfig c = SecondPass(EndUsage::kLocalFile);
    EncoderInstancePtr e = OpenOn(c, TwoScenes(300, 100));
    ASSERT_NE(e, nullptr);
    const int32_t opening = e->rate.worstQuantizer;
    ASSERT_NE(opening, kSettingsWorst);
    ASSERT_TRUE(Step(*e).key);
    std::FILE* statistics = e->twoPass.statisticsFile.get();
    const double remaining = e->twoPass.remainingBitsPerMbSum;
    ASSERT_EQ(ConfigureEncoder(*e, c), ConfigureStatus::kOk);
    EXPECT_EQ(e->twoPass.statisticsFile.get(), statistics);
    EXPECT_EQ(e->rate.worstQuantizer, opening);
    EXPECT_EQ(e->twoPass.remainingBitsPerMbSum, remaining);
    // The section goes on: frame 2 is no key frame.
    EXPECT_FALSE(Step(*e).key);
}

}  // namespace
}  // namespace kz9
