/*
 * Drives the encoder's two-pass statistics from both ends. One side builds uniform rows, averages
 * them into a summary and writes both files, or has an encoder write them while synthetic frames
 * pass through it. The other side splits arbitrary bytes into setup, summary and statistics, opens
 * a second pass on them and repeats the look-ahead, checking the encoder's state after each call.
 * File names are relative, so the current folder ties the writers, the encoder and the clean-up
 * together; a caller that wants a private folder has to enter it before the first file is written.
 */
#include "support/pass_stats_harness.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "decoder/codec_routines.h"
#include "encoder/encoder_config.h"
#include "encoder/encoder_control.h"
#include "encoder/pass_stats_file.h"
#include "encoder/two_pass.h"

namespace kz9test {

using kz9::FirstPassStats;

namespace {

constexpr char kSettingsName[] = "pass.fpf";
constexpr int32_t kPictureWidth = 64;
constexpr int32_t kPictureHeight = 48;

// The file is closed even after a short write, and the close counts towards the result because
// buffered bytes may fail to reach the disk only then. Empty input skips fwrite and still leaves
// an empty file behind.
bool WriteBytes(const std::string& path, std::span<const uint8_t> bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool written =
        bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

// Cuts the name to one less than the field, so that a terminating zero remains; the fill clears
// what the field held before.
void SetName(std::array<char, kz9::kEncoderFileNameSize>& field, std::string_view name) {
    field.fill('\0');
    std::copy_n(name.begin(), std::min(name.size(), field.size() - 1), field.begin());
}

// Tries the names of both forms whichever one ran. A name that does not exist makes std::remove
// fail, and that result is ignored.
void RemoveHarnessFiles() {
    for (const char* name : {kSettingsName, "pass.fpf.sst", kz9::kControlStatisticsFile,
                             kz9::kControlSummaryFile, kz9::kSectionLogFile}) {
        std::remove(name);
    }
}

// Empty until EnterPassStatsScratchOrAbort stores the folder it made, which is how
// RemoveScratchFolder knows whether there is one to remove.
std::string& ScratchFolder() {
    static std::string folder;
    return folder;
}

// The files go first, because rmdir removes only an empty folder.
void RemoveScratchFolder() {
    RemoveHarnessFiles();
    if (!ScratchFolder().empty()) (void)::rmdir(ScratchFolder().c_str());
}

}  // namespace

// A negative frame count is held to 0 and gives no rows. Frame numbers start at 1, and only the
// first row is marked as a key frame.
std::vector<FirstPassStats> UniformPassRows(int frames, double bitsPerMb) {
    std::vector<FirstPassStats> rows(static_cast<size_t>(std::max(frames, 0)));
    for (size_t i = 0; i < rows.size(); ++i) {
        FirstPassStats& r = rows[i];
        r.frameNumber = static_cast<int32_t>(i + 1);
        r.key = i == 0 ? 1 : 0;
        r.bitsPerMb = bitsPerMb;
        r.squareBitsPerMb = bitsPerMb * bitsPerMb;
        r.inter = 500;
        r.intra = 1500;
    }
    return rows;
}

// The count and the key and golden columns stay totals, while the ten listed columns become means.
// Rows with bitsPerMb 100 and 300 give a mean of 200 and, from squares 10000 and 90000, a
// squareBitsPerMb of 50000, which is not the square of the mean.
FirstPassStats SummaryOf(std::span<const FirstPassStats> rows) {
    FirstPassStats s;
    for (const FirstPassStats& r : rows) {
        ++s.count;
        s.key += r.key;
        s.golden += r.golden;
        s.bitsPerMb += r.bitsPerMb;
        s.squareBitsPerMb += r.squareBitsPerMb;
        s.inter += r.inter;
        s.intra += r.intra;
        s.motion += r.motion;
        s.varX += r.varX;
        s.varY += r.varY;
        s.motionPercent += r.motionPercent;
        s.newMotionPercent += r.newMotionPercent;
        s.goldenPercent += r.goldenPercent;
    }
    // Without rows the division is skipped, so the sums stay as they started instead of turning
    // into NaN.
    if (s.count > 0) {
        for (double* v : {&s.bitsPerMb, &s.squareBitsPerMb, &s.inter, &s.intra, &s.motion, &s.varX,
                          &s.varY, &s.motionPercent, &s.newMotionPercent, &s.goldenPercent}) {
            *v /= s.count;
        }
    }
    return s;
}

bool WritePassFiles(const std::string& statisticsName, const std::string& summaryName,
                    std::span<const FirstPassStats> rows, const FirstPassStats& summary) {
    std::FILE* statistics = std::fopen(statisticsName.c_str(), "w");
    std::FILE* summaryFile = std::fopen(summaryName.c_str(), "w");
    // The chain stops at the first failure, so a null file never reaches a writer. The loop below
    // keeps the same rule by testing ok before each row.
    bool ok = statistics != nullptr && summaryFile != nullptr &&
              kz9::WritePassStatsHeader(statistics) && kz9::WritePassStatsHeader(summaryFile) &&
              kz9::WritePassStatsRow(summaryFile, summary);
    for (const FirstPassStats& r : rows) ok = ok && kz9::WritePassStatsRow(statistics, r);
    // The close stands to the left of && so that it runs even when ok is already false; otherwise
    // a failed write would leave the file open.
    if (statistics != nullptr) ok = std::fclose(statistics) == 0 && ok;
    if (summaryFile != nullptr) ok = std::fclose(summaryFile) == 0 && ok;
    return ok;
}

bool RunFirstPass(const std::string& name, std::span<const FirstPassFrame> frames) {
    kz9::EncoderConfig c;
    c.frameWidth = kPictureWidth;
    c.frameHeight = kPictureHeight;
    c.keyFrameKbits = 64;
    c.mode = static_cast<int32_t>(kz9::EncoderMode::kTwoPassFirst);
    SetName(c.firstPassFile, name);
    kz9::EncoderInstancePtr e = kz9::CreateEncoder(c, kz9::PlainCodecRoutines());
    // An encoder can exist without an open statistics file, and then there would be nowhere for
    // the rows to go.
    if (e == nullptr || e->twoPass.statisticsFile == nullptr) return false;
    for (const FirstPassFrame& f : frames) WriteFirstPassFrame(*e, f);
    // Nothing else ends the pass, so the encoder has to be destroyed before the caller reads the
    // files.
    e.reset();
    return true;
}

// The row is taken from the instance, so all fields have to be set before WriteFirstPassRow at the
// end. The counter moves first, so that the row is written with this frame already counted.
void WriteFirstPassFrame(kz9::EncoderInstance& e, const FirstPassFrame& f) {
    e.history.frameCounter += 1;
    e.reconstruction->header.frameType = f.key ? 0 : 1;
    e.golden.goldenRefresh = f.golden ? 1 : 0;
    e.history.frameBits = f.frameBits;
    e.analysis.interComplexity = f.interComplexity;
    e.analysis.intraComplexity = f.intraComplexity;
    FirstPassStats& s = e.twoPass.currentStats;
    s.motion = f.motion;
    s.varX = f.varX;
    s.varY = f.varY;
    s.motionPercent = f.motionPercent;
    s.newMotionPercent = f.newMotionPercent;
    s.goldenPercent = f.goldenPercent;
    kz9::WriteFirstPassRow(e);
}

// Mirrors the split in RunPassStatsHarness. The summary length has two bytes, low byte first: 300
// is stored as 44 and 1. A summary therefore has to stay within 65535 bytes for the two parts to
// be separated where they were joined.
std::vector<uint8_t> EncodePassStatsInput(const PassStatsInput& in) {
    std::vector<uint8_t> out = {in.options,
                                in.maxKeySpacing,
                                in.framesLessOne,
                                in.frameBits,
                                static_cast<uint8_t>(in.summary.size() & 0xFF),
                                static_cast<uint8_t>(in.summary.size() >> 8)};
    out.insert(out.end(), in.summary.begin(), in.summary.end());
    out.insert(out.end(), in.statistics.begin(), in.statistics.end());
    return out;
}

PassStatsOutcome RunPassStatsHarness(std::span<const uint8_t> data) {
    PassStatsOutcome outcome;
    constexpr size_t kSetup = 6;
    // Input without a full setup passes as an empty outcome: no failure, and opened stays false.
    if (data.size() < kSetup) return outcome;
    // Exactly the bytes given, so that a read past them is caught.
    const std::vector<uint8_t> copy(data.begin(), data.end());
    const uint8_t options = copy[0];
    const bool vbr = (options & kPassStatsVbr) != 0;
    const bool controlForm = (options & kPassStatsControlForm) != 0;
    const int32_t variabilities[] = {0, 50, 70, 100};
    const std::span<const uint8_t> rest = std::span(copy).subspan(kSetup);
    // Setup bytes 44 and 1 ask for 44 + 256 = 300 summary bytes. If only 100 bytes follow the
    // setup, all 100 become the summary and the statistics file is empty.
    const size_t summaryLength =
        std::min<size_t>(static_cast<size_t>(copy[4] | (copy[5] << 8)), rest.size());
    const std::string name = controlForm ? kz9::kControlStatisticsFile : kSettingsName;
    const std::string summaryName = controlForm ? kz9::kControlSummaryFile : name + ".sst";
    if (!WriteBytes(summaryName, rest.first(summaryLength)) ||
        !WriteBytes(name, rest.subspan(summaryLength))) {
        outcome.failure = "the harness could not write its files";
        RemoveHarnessFiles();
        return outcome;
    }

    kz9::EncoderConfig c;
    c.frameWidth = kPictureWidth;
    c.frameHeight = kPictureHeight;
    c.keyFrameKbits = 64;
    c.endUsage = vbr ? 1 : 0;
    // Options 0x5D, for example, give VBR (bit 0), the settings form (bit 1 clear), index 3 and so
    // variability 100 (bits 2 and 3), and a minKeySpacing of 5 (the high four bits).
    c.variability = variabilities[(options >> 2) & 3];
    c.minKeySpacing = options >> 4;
    c.maxKeySpacing = copy[1];
    c.mode = static_cast<int32_t>(controlForm ? kz9::EncoderMode::kGoodQualityFast
                                              : kz9::EncoderMode::kTwoPassSecond);
    SetName(c.firstPassFile, name);
    kz9::ConfigureStatus status = kz9::ConfigureStatus::kOk;
    kz9::EncoderInstancePtr e = kz9::CreateEncoder(c, kz9::PlainCodecRoutines(), &status);
    // The encoder is destroyed before the files are removed, so that it no longer has them in use
    // and cannot write to them afterwards.
    const auto fail = [&](std::string why) {
        outcome.failure = std::move(why);
        e.reset();
        RemoveHarnessFiles();
        return outcome;
    };
    if (e == nullptr) {
        // Only the pass files may refuse this configuration.
        if (controlForm || status != kz9::ConfigureStatus::kPassFileFailed) {
            return fail("configuration refused other than for its pass files");
        }
        RemoveHarnessFiles();
        return outcome;
    }
    // In this form the encoder is created in another mode and the pass is chosen afterwards. The
    // call's own result is not used; filesPass below tells whether the files were opened. If they
    // were not, the frames still run.
    if (controlForm) kz9::ControlEncoder(*e, static_cast<int32_t>(kz9::ControlCode::kPass), 2);
    outcome.opened = e->twoPass.filesPass == static_cast<int32_t>(kz9::EncodingPass::kSecond);
    if (!controlForm && !outcome.opened) return fail("configured without its pass files");

    const int frames = copy[2] + 1;
    for (int frame = 0; frame < frames; ++frame) {
        // What the frame driver sets before the look-ahead and keeps between frames.
        e->twoPass.keyBoost = 4;
        e->golden.goldenRefresh = 0;
        // These values only have to vary within bounds. With a frame byte of 10, frame 2 has a
        // golden usage of 32, a mean motion of 8 and an average quantizer of 24; over all bytes
        // the motion covers -2 to 20 and the quantizer 0 to 63.
        e->golden.goldenUsage = copy[3] * 3 + frame;
        e->golden.meanMotion = copy[3] % 23 - 2;
        e->reconstruction->averageQuantizer = (frame * 7 + copy[3]) % 64;
        kz9::SecondPassLookAhead(*e);

        const kz9::EncoderTwoPass& tp = e->twoPass;
        const kz9::EncoderRateControl& rate = e->rate;
        const std::string at = " at frame " + std::to_string(frame);
        // Checked on frame 0 before the request is cleared further down, and only if the files
        // were opened, since without them there is no section to start.
        if (outcome.opened && frame == 0 && e->keys.keyFrameRequest != 1) {
            return fail("the first section does not start with a key frame");
        }
        if (tp.sectionFramesLeft < 0) return fail("a section has a negative length" + at);
        if (rate.targetBitRate < 1 || rate.interFrameBudget < 1 || rate.bitsPerFrame < 0) {
            return fail("a rate or budget below 1" + at);
        }
        if (rate.worstQuantizer < 0 || rate.worstQuantizer > 64 || rate.activeLowerQuantizer < 0 ||
            rate.activeLowerQuantizer > 64) {
            return fail("a quantizer bound outside the index range" + at);
        }
        // The interval is examined only when the look-ahead asked for a golden refresh;
        // goldenRefresh was cleared before the call, so a value left from the previous frame
        // cannot trigger this.
        if (e->golden.goldenRefresh != 0 &&
            (e->golden.goldenInterval < 4 || e->golden.goldenInterval > 8)) {
            return fail("a golden interval outside 4..8" + at);
        }
        if (!std::isfinite(tp.remainingBudget) || !std::isfinite(tp.remainingBitsPerMbSum)) {
            return fail("a remaining budget that is not finite" + at);
        }

        // What the frame driver does after the frame.
        if (e->keys.keyFrameRequest != 0) {
            // The request is consumed here, or the next frame would look like another key frame.
            // This comes before the golden step, so a refresh on the same frame counts down from
            // the 8 set here; after the decrement 7 remain.
            e->keys.keyFrameRequest = 0;
            e->golden.goldenInterval = e->golden.goldenCountdown = 8;
        }
        if (e->golden.goldenRefresh != 0) e->golden.goldenCountdown = e->golden.goldenInterval;
        if (e->golden.goldenCountdown > 0) --e->golden.goldenCountdown;
        e->history.frameCounter += 1;
        // Takes up to 255 * 64 = 16320 per frame whatever is left, so the budget may go below
        // zero. The check above asks only that it stays finite.
        e->twoPass.remainingBudget -= copy[3] * 64;
    }
    e.reset();
    RemoveHarnessFiles();
    return outcome;
}

void EnterPassStatsScratchOrAbort() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/kz9-pass-XXXXXX";
    // mkdtemp replaces the X characters inside pattern itself, so chdir and the stored name use
    // the real folder. A relative TMPDIR is passed over for /tmp.
    if (::mkdtemp(pattern.data()) == nullptr || ::chdir(pattern.c_str()) != 0) {
        std::fprintf(stderr, "no scratch folder for the pass files\n");
        std::abort();
    }
    ScratchFolder() = pattern;
    // Registered after ScratchFolder() has built its static string, so at exit the handler runs
    // before that string is destroyed.
    std::atexit(RemoveScratchFolder);
}

}  // namespace kz9test
