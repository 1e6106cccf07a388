/*
 * Runs short sequences of frames through mode decision, block coding, the frame writer and the
 * decoder, and compares both ends after each frame. One DecisionStream keeps an encoder bench and
 * a decoder side by side, and their reference frames and probability models must advance in step,
 * because a later frame is predicted from what the earlier ones left. The pictures are shifted
 * copies of noise, a scene change and returns to the first picture, chosen to draw out different
 * coding modes. Each combination of profile, interlacing, speed and vector fractions gets a new
 * stream.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "decoder/codec_routines.h"
#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "decoder/dequant.h"
#include "decoder/mode_decoder.h"
#include "decoder/token_probabilities.h"
#include "encoder/bit_cost.h"
#include "encoder/frame_writer.h"
#include "encoder/mode_decision.h"
#include "mode_decision_fixture.h"

// Streams whose every macroblock was decided by mode decision, coded by block coding and
// written by the frame writer, decoded by the decoder: the decoder must derive exactly the
// modes and vectors that were decided, and reconstruct what the encoder reconstructed.

namespace kz9 {
namespace {

using kz9test::Source;

constexpr int kColumns = 6;
constexpr int kRows = 4;
constexpr int kQuantizer = 30;

struct StreamSettings {
    const char* name;
    uint8_t profile;  // 0 Simple, 3 Advanced
    bool interlaced;
    SpeedSetting speed;
    bool fractional;  // vectors with quarter-pixel fractions
};

// A picture of the source's content with borders, to move it around.
class PictureFrame {
  public:
    explicit PictureFrame(const Source& source) {
        EXPECT_TRUE(AllocateYuvFrame(frame_, source.width, source.height));
        // A copy is needed because Source::At is not a const member. FillFrame also replicates the
        // borders, which lets Moved read pixels a little outside the picture.
        Source copy = source;
        kz9test::FillFrame(frame_, [&copy](int plane, int row, int column) {
            return copy.At(plane, row, column);
        });
    }
    [[nodiscard]] Source Moved(const std::function<MotionVector(int, int)>& at) const {
        return kz9test::Displaced(frame_, at);
    }

  private:
    YuvFrame frame_;
};

// The same seed gives the same picture, and different seeds give unrelated texture. The sum lies
// between 64 and 64 + 63 + 127 = 254, so the conversion to a byte never wraps.
Source Noise(uint32_t seed) {
    Source s(16 * kColumns, 16 * kRows);
    std::mt19937 rng(seed);
    // Texture with some large-scale structure, so that the coarser frames still predict.
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? s.width : s.width / 2;
        const int h = plane == 0 ? s.height : s.height / 2;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                s.At(plane, r, c) =
                    static_cast<uint8_t>(64 + (r * 7 + c * 3) % 64 + static_cast<int>(rng() % 128));
    }
    return s;
}

// Gives each 8x8 luma quarter of a macroblock its own shift, so that no single vector predicts the
// whole macroblock. Row 20, column 9 is in the upper right quarter, index 0 * 2 + 1, and moves by
// {-4, 8}.
MotionVector Quadrants(int row, int column) {
    constexpr std::array<MotionVector, 4> kShifts = {{{8, 4}, {-4, 8}, {0, -8}, {-8, 0}}};
    return kShifts[static_cast<size_t>(((row % 16) / 8) * 2 + (column % 16) / 8)];
}

class DecisionStream {
  public:
    explicit DecisionStream(const StreamSettings& s)
        : s_(s),
          bench_(kColumns, kRows, PlainCodecRoutines(), kz9test::PlainEncoderRoutines()),
          decoder_(CreateDecoderInstance(16 * kColumns, 16 * kRows, PlainCodecRoutines())),
          output_(1 << 20),
          scratch_(1 << 20) {}

    // Decides, codes, writes and decodes one frame, and checks the decoder against the
    // decisions.
    void Frame(const Source& source, bool key) {
        SCOPED_TRACE(testing::Message() << "frame " << frames_);
        DecoderInstance& codec = *bench_.codec;
        // This is the encoder instance's own header. The values written to the stream are set
        // separately in FrameHeaderFields below, and the two must agree or the decoder would
        // reconstruct under other settings.
        FrameHeader& h = codec.header;
        const bool advanced = s_.profile != 0;
        h.version = 6;
        h.profile = s_.profile;
        h.interlaced = s_.interlaced ? 1 : 0;
        h.filterMode = advanced ? 2 : 0;
        h.varianceThreshold = advanced ? 64 : 0;
        h.maxVectorCode = advanced ? 4 : 0;
        h.loopFilterSelector = advanced ? 2 : 0;
        h.multiPartition = advanced ? 0 : 1;
        h.huffmanTokens = 0;
        // Only key frames start from a reset token model; an inter frame goes on with the one the
        // preceding frame left.
        if (key) ResetTokenModel(codec.tokens, s_.interlaced);
        // Adds the frame type and quantiser index to the same header, then hands the instance to
        // reconstruction and block coding, so the fields above are set first.
        bench_.PrepareCoding(source, kQuantizer, key);

        // A range of 5 pixels covers the largest shift used here, 12 quarter pixels or 3 whole
        // ones.
        kz9test::ExhaustiveSearch search(codec, bench_.routines, source.View(), bench_.vectorCosts,
                                         5, s_.fractional);
        ModeDecisionFrame f = bench_.Frame(source, kQuantizer, s_.speed, search.Ops());
        f.interlaced = s_.interlaced;
        ASSERT_EQ(key ? bench_.Key(f) : bench_.Inter(f), ModeDecisionStatus::kOk);
        for (const MacroblockDecision& d : bench_.decisions) ++modes_[static_cast<size_t>(d.mode)];
        // What the next macroblocks' candidates were searched in.
        std::vector<std::pair<CodingMode, MotionVector>> decided;
        for (int row = 0; row < kRows; ++row)
            for (int column = 0; column < kColumns; ++column) {
                // Modes and vectors are saved before coding and writing, both of which are given
                // this instance, so the decoder is compared with the decision itself.
                const int32_t i = MacroblockIndex(codec, row, column);
                decided.emplace_back(codec.macroblockModes[i], codec.macroblockVectors[i]);
            }

        (void)CodeMacroblocks(bench_.coding, codec, bench_.pass, key, bench_.fieldFlags);
        ASSERT_EQ(bench_.pass.list.overflow, 0u);
        // The writer takes its own statistics type, hence the copy field by field. The same counts
        // then go to EstimateFrameBits, which refreshes the token costs that the next frame's
        // decision reads.
        const TokenStatistics& counts = bench_.pass.statistics;
        FrameTokenStatistics tokenStatistics;
        tokenStatistics.dcCounts = counts.dcCounts;
        tokenStatistics.dcCountsHuffman = counts.dcCountsHuffman;
        tokenStatistics.acCounts = counts.acCounts;
        tokenStatistics.acCountsHuffman = counts.acCountsHuffman;
        tokenStatistics.zeroRunHistogram = counts.zeroRunHistogram;
        (void)EstimateFrameBits(counts, kBitCost, bench_.tokenCosts);

        FrameDecisions frame;
        FrameHeaderFields& fields = frame.header;
        fields.frameType = key ? 0 : 1;
        // The writer is given the AC step of the quantiser, while the decision and the block
        // coding are given its index.
        fields.quantizerAcStep = kAcStep[kQuantizer];
        fields.multiPartition = !advanced;
        fields.profile = s_.profile;
        fields.interlaced = s_.interlaced;
        fields.codedRows = fields.displayRows = kRows;
        fields.codedCols = fields.displayCols = kColumns;
        fields.filterMode = h.filterMode;
        fields.loopFilterSelector = h.loopFilterSelector;
        frame.macroblocks = bench_.decisions;
        // Only the first count records of the storage belong to this frame; the vector itself is
        // sized for the worst case and keeps its length.
        frame.tokens =
            std::span<const TokenRecord>(bench_.tokenStorage.data(), bench_.pass.list.count);
        frame.modeStatistics = &bench_.statistics.modes;
        frame.tokenStatistics = &tokenStatistics;
        frame.fieldProbability = bench_.statistics.fieldProbability;
        // True once per stream. The second key frame, sent later in the sequence, is not a first
        // frame.
        frame.firstFrame = frames_ == 0;
        EncoderModel model;
        // The model points into the encoder instance rather than at copies, so the writer works on
        // the probabilities that the next frame starts from.
        model.modes = &codec.modes;
        model.tokens = &codec.tokens;
        model.grid = GridOf(codec);
        const WriteFrameResult written =
            WriteFrame(first_, writer_, model, frame, output_, scratch_, nullptr);
        ASSERT_EQ(written.status, WriteFrameStatus::kOk);

        ASSERT_EQ(DecodeFrame(*decoder_, output_.data(), written.bytes), DecodeStatus::kDecoded);
        for (int row = 0; row < kRows; ++row)
            for (int column = 0; column < kColumns; ++column) {
                const int32_t i = MacroblockIndex(*decoder_, row, column);
                // The saved list is in plain row order, so row 2, column 3 is entry 15, whereas
                // the instance's arrays are indexed through MacroblockIndex.
                const auto& [mode, vector] = decided[static_cast<size_t>(row * kColumns + column)];
                ASSERT_EQ(decoder_->macroblockModes[i], mode)
                    << "macroblock " << row << "," << column;
                ASSERT_EQ(decoder_->macroblockVectors[i], vector)
                    << "macroblock " << row << "," << column;
            }
        // The decoder has already moved its new picture to lastFrame, while the encoder's is still
        // in currentFrame until the swap below. Rows are compared over the picture's width only,
        // which leaves out borders and padding.
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane == 0 ? 16 * kColumns : 8 * kColumns;
            const int rows = plane == 0 ? 16 * kRows : 8 * kRows;
            for (int r = 0; r < rows; ++r)
                ASSERT_EQ(
                    std::memcmp(
                        decoder_->lastFrame.Origin(plane) + r * decoder_->lastFrame.Stride(plane),
                        codec.currentFrame.Origin(plane) + r * codec.currentFrame.Stride(plane),
                        static_cast<size_t>(w)),
                    0)
                    << "plane " << plane << " row " << r;
        }

        // The encoder's references move on as the decoder's did, and the costs follow the
        // model the frame left.
        std::swap(codec.currentFrame, codec.lastFrame);
        // Vectors of the next frame may reach outside the picture, so the new reference needs its
        // borders filled.
        ExtendBorders(codec.lastFrame);
        // Here the golden frame changes only with a key frame, which is why the first picture can
        // still be predicted from it several frames later.
        if (key) CopyYuvFrame(codec.goldenFrame, codec.lastFrame);
        // The probabilities come first because both cost tables are built from them.
        DeriveModeProbabilities(codec.modes);
        BuildModeCostTable(bench_.modeCosts, codec.modes);
        BuildMotionVectorCostTable(bench_.vectorCosts, codec.modes);
        ++frames_;
    }

    [[nodiscard]] const std::array<int, kCodingModeCount>& modes() const { return modes_; }

  private:
    StreamSettings s_;
    kz9test::DecisionBench bench_;
    DecoderInstancePtr decoder_;
    BoolEncoder first_;
    FrameWriterState writer_;
    std::vector<uint8_t> output_;
    std::vector<uint8_t> scratch_;
    int frames_ = 0;
    // Totals over all frames of the stream, indexed by the numeric value of the coding mode.
    std::array<int, kCodingModeCount> modes_{};
};

TEST(ModeDecisionStreamTest, DecodersDeriveTheDecidedModesAndVectors) {
    const StreamSettings settings[] = {
        {"simple, good", 0, false, SpeedSetting::kGoodQuality, false},
        {"simple, best", 0, false, SpeedSetting::kBestQuality, false},
        {"simple, realtime", 0, false, SpeedSetting::kRealtime, false},
        {"advanced, good", 3, false, SpeedSetting::kGoodQuality, false},
        {"advanced, best", 3, false, SpeedSetting::kBestQuality, false},
        {"advanced, interlaced, good", 3, true, SpeedSetting::kGoodQuality, false},
        {"simple, interlaced, best", 0, true, SpeedSetting::kBestQuality, false},
        {"simple, good, fractions", 0, false, SpeedSetting::kGoodQuality, true},
        {"advanced, best, fractions", 3, false, SpeedSetting::kBestQuality, true},
        {"advanced, interlaced, good, fractions", 3, true, SpeedSetting::kGoodQuality, true},
    };
    for (const StreamSettings& s : settings) {
        SCOPED_TRACE(s.name);
        DecisionStream stream(s);
        const Source first = Noise(1);
        const PictureFrame key(first);
        // Pixel (r, c) takes the key picture's pixel (r - 2, c + 3). The quadrant picture is then
        // cut from this moved one, so its shifts are relative to the frame coded just before it.
        const Source moved = key.Moved([](int, int) { return MotionVector{12, -8}; });
        const PictureFrame movedFrame(moved);
        const Source quadrants = movedFrame.Moved(Quadrants);
        const Source cut = Noise(2);

        // A failed ASSERT inside Frame only returns from Frame. The wrapper ends the test as well,
        // since later frames would be predicted from references that no longer match.
        ASSERT_NO_FATAL_FAILURE(stream.Frame(first, true));
        ASSERT_NO_FATAL_FAILURE(stream.Frame(moved, false));
        ASSERT_NO_FATAL_FAILURE(stream.Frame(quadrants, false));
        // Back to the key frame's picture, which the golden frame still holds.
        ASSERT_NO_FATAL_FAILURE(stream.Frame(first, false));
        ASSERT_NO_FATAL_FAILURE(stream.Frame(cut, false));
        // Repeating the picture right after the scene change lets it be predicted from the last
        // frame without motion.
        ASSERT_NO_FATAL_FAILURE(stream.Frame(cut, false));
        ASSERT_NO_FATAL_FAILURE(stream.Frame(first, true));
        ASSERT_NO_FATAL_FAILURE(stream.Frame(moved, false));

        // The stream went through the kinds of modes its pictures call for.
        const auto& m = stream.modes();
        EXPECT_GT(m[1], 0);
        // The sums ask for at least one mode of each group, not for every mode in it, as the
        // choice within a group varies with the settings.
        EXPECT_GT(m[2] + m[3] + m[4], 0);
        EXPECT_GT(m[5] + m[6] + m[8] + m[9], 0);
        // Realtime speed never searches single blocks.
        if (s.speed != SpeedSetting::kRealtime) {
            EXPECT_GT(m[7], 0);
        }
    }
}

}  // namespace
}  // namespace kz9
