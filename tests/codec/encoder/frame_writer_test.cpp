/*
 * Builds random but repeatable frame decisions, runs them through WriteFrame and checks the bytes
 * it returns. StreamPair carries one stream: Prepare fills the decisions and a matching reference
 * spec from one seed, Write may then be tried repeatedly, and Check decodes both versions and
 * moves the stream on by one frame. TestTokenizer turns the random coefficient blocks into the
 * token records and statistics that the decisions carry. The tests cover round trips over several
 * stream kinds, the layout of the partitions, and refused writes, after which the same frame must
 * still be writable.
 */
#include "encoder/frame_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "decoder/codec_routines.h"
#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "decoder/frame_header.h"
#include "decoder/mode_decoder.h"
#include "decoder/token_probabilities.h"
#include "decoder/token_tables.h"
#include "support/stream_writer.h"

// Whole frames written from synthetic decisions and decoded by the decoder. The reference for
// what the frames must decode to is the same decisions written by the test stream writer,
// which mirrors the decoder with tables of its own: both streams must give the same macroblock
// modes and vectors and the same pictures, frame after frame, while the writer's probability
// model stays equal to the decoder's.

namespace kz9 {
namespace {

using kz9test::Block;

// --- Tokenisation of test blocks, as the encoder's tokeniser lays the records out. -----------

struct ValueToken {
    int32_t token;
    int32_t extra;
};

// Magnitudes up to 4 are their own token with only the sign in extra, so -3 gives {3, 1}. Larger
// ones become a category token, with the offset into the category shifted left by one and the sign
// in bit 0.
ValueToken TokenOfValue(int v) {
    const int sign = v < 0 ? 1 : 0;
    const int a = std::abs(v);
    if (a <= 4) return {a, sign};
    // Searches from the highest category down. The loop needs no lower bound as long as the first
    // category starts no higher than 5, the smallest magnitude that gets here.
    int cat = kCategoryCount - 1;
    while (kCategoryBase[static_cast<size_t>(cat)] > a) --cat;
    // A negative value one above its category's base has extra (1 << 1) | 1 = 3.
    return {kCat1Token + cat, ((a - kCategoryBase[static_cast<size_t>(cat)]) << 1) | sign};
}

// Context that a token leaves for the next one in its block: 0 after a zero or end of block, 1
// after a one, 2 after anything larger.
int ClassOf(int32_t token) {
    return token == kZeroToken || token == kEobToken ? 0 : token == kOneToken ? 1 : 2;
}

// Holds the neighbour flags and open runs of a single frame. The above flags are cleared only by
// construction, so each frame needs a new tokenizer, with StartRow before each row, macroblocks
// fed left to right, and Finish at the end. Records are appended to the caller's vector, and runs
// remember positions in it, so it must not be cleared in between.
class TestTokenizer {
  public:
    TestTokenizer(int mbCols, std::vector<TokenRecord>& records, FrameTokenStatistics& stats)
        : records_(records),
          stats_(stats),
          aboveY_(static_cast<size_t>(2 * mbCols)),
          aboveU_(static_cast<size_t>(mbCols)),
          aboveV_(static_cast<size_t>(mbCols)) {}

    void StartRow() { left_.fill(0); }

    void Macroblock(int column, const std::array<Block, 6>& blocks, const ScanTable& scanOrder) {
        for (int b = 0; b < 6; ++b) {
            // Blocks 0 to 3 are luma in a 2x2 layout, so b & 1 picks one of the macroblock's two
            // luma columns. Blocks 4 and 5 have one flag per macroblock column, in separate
            // arrays.
            uint8_t& above = b < 4 ? aboveY_[static_cast<size_t>(2 * column + (b & 1))]
                                   : (b == 4 ? aboveU_ : aboveV_)[static_cast<size_t>(column)];
            // Luma blocks use left flags 0 and 1 by block row, and blocks 4 and 5 use flags 2 and
            // 3. The b >> 2 below gives 0 for luma and 1 for both chroma blocks, so the two chroma
            // planes share statistics and runs.
            uint8_t& left = left_[static_cast<size_t>(b < 4 ? b >> 1 : b - 2)];
            Tokenize(blocks[static_cast<size_t>(b)], b >> 2, above, left, scanOrder);
        }
    }

    // Open runs end with the frame.
    void Finish() {
        // The length of a run is stored in its opening record only when the run closes. Without
        // this step a run reaching the last block would keep an extra of 0.
        for (int pt = 0; pt < 2; ++pt) {
            Close(dcRun_[static_cast<size_t>(pt)]);
            Close(eobRun_[static_cast<size_t>(pt)]);
        }
    }

  private:
    // A stretch of consecutive blocks of one plane type with a zero DC, or with no AC
    // coefficients. first is the index of the record that opened it, or -1 when no run is open;
    // count includes the opening block.
    struct Run {
        long first = -1;
        int count = 0;
    };

    // Does nothing but reset when no run is open, so callers need not check first.
    void Close(Run& r) {
        if (r.first >= 0) records_[static_cast<size_t>(r.first)].extra = r.count;
        r = Run{};
    }

    // Counts one more block of a run; true when it opened the run.
    bool Extend(Run& r) {
        const bool opened = r.first < 0;
        // The block's record must already have been pushed, because the last record in the list is
        // taken as the opener.
        if (opened) r.first = static_cast<long>(records_.size()) - 1;
        // A run closes itself on its 74th block, so the next such block opens a new one. 100 zero
        // DCs in a row give one opener with extra 74 and a second with extra 26; the records in
        // between keep 0.
        if (++r.count > 73) Close(r);
        return opened;
    }

    void Tokenize(const Block& block, int pt, uint8_t& above, uint8_t& left,
                  const ScanTable& scanOrder) {
        const auto p = static_cast<size_t>(pt);
        // Scan position of the last nonzero AC coefficient, or 0 when there is none. It is
        // searched in scan order, so the same block can end at different positions under different
        // scans.
        int last = 0;
        for (int i = 1; i < 64; ++i) {
            if (block[scanOrder[static_cast<size_t>(i)]] != 0) last = i;
        }
        TokenRecord dc;
        dc.aboveFlag = above;
        dc.leftFlag = left;
        const int dcValue = block[0];
        if (dcValue != 0) {
            Close(dcRun_[p]);
            const ValueToken t = TokenOfValue(dcValue);
            dc.token = t.token;
            dc.extra = t.extra;
            records_.push_back(dc);
            ++stats_.dcCountsHuffman[p][static_cast<size_t>(dc.token)];
        } else {
            dc.token = kZeroToken;
            records_.push_back(dc);
            // Only the block that opens a run counts towards the Huffman statistics, while
            // dcCounts below counts every block. The two sets therefore differ wherever runs are
            // longer than one.
            if (Extend(dcRun_[p])) ++stats_.dcCountsHuffman[p][kZeroToken];
        }
        ++stats_.dcCounts[p][static_cast<size_t>(dc.token)];
        // The flags were copied into the record above, before this overwrites them for the blocks
        // to the right and below.
        above = left = dcValue != 0 ? 1 : 0;

        int ct = ClassOf(dc.token);
        int f = 1;
        // A block with AC coefficients interrupts the run of empty ones, even if it reaches
        // position 63 and has no end-of-block record of its own.
        if (last > 0) Close(eobRun_[p]);
        while (f <= last) {
            // Counts the zeros ahead of the next value. Position last is nonzero and f is at most
            // last, so the scan stops inside the block.
            int j = 0;
            while (block[scanOrder[static_cast<size_t>(f + j)]] == 0) ++j;
            const size_t band = kAcBandOfScanIndex[static_cast<size_t>(f)];
            // A stretch of zeros is one record holding its length minus one. With zeros at
            // positions 1 and 2 and a value at 3, j is 2, the record's extra is 1, the histogram
            // entry is [0][2], and f moves on to 3.
            if (j > 0) {
                records_.push_back({kZeroToken, j - 1, 0, 0});
                ++stats_.acCounts[static_cast<size_t>(ct)][p][band][kZeroToken];
                ++stats_.acCountsHuffman[static_cast<size_t>(ct)][p][band][kZeroToken];
                // The histogram is split by where the run starts, positions 1 to 5 against 6 and
                // later, and is indexed by the full length rather than by the stored extra.
                ++stats_.zeroRunHistogram[f < 6 ? 0 : 1][static_cast<size_t>(j)];
                ct = 0;
                f += j;
            }
            const ValueToken t = TokenOfValue(block[scanOrder[static_cast<size_t>(f)]]);
            records_.push_back({t.token, t.extra, 0, 0});
            // The band is looked up again because f may have moved past a zero run since the first
            // lookup.
            const size_t valueBand = kAcBandOfScanIndex[static_cast<size_t>(f)];
            ++stats_.acCounts[static_cast<size_t>(ct)][p][valueBand][static_cast<size_t>(t.token)];
            ++stats_.acCountsHuffman[static_cast<size_t>(ct)][p][valueBand]
                                    [static_cast<size_t>(t.token)];
            ct = ClassOf(t.token);
            ++f;
        }
        // The block is full, so it ends without an end-of-block record.
        if (last == 63) return;
        records_.push_back({kEobToken, 0, 0, 0});
        const size_t band = kAcBandOfScanIndex[static_cast<size_t>(f)];
        ++stats_.acCounts[static_cast<size_t>(ct)][p][band][kEobToken];
        // f is still 1 only when the block had no AC coefficients. The short circuit matters:
        // Extend must not run for other blocks, or they would be counted into a run of empty ones.
        if (f > 1 || Extend(eobRun_[p])) {
            ++stats_.acCountsHuffman[static_cast<size_t>(ct)][p][band][kEobToken];
        }
    }

    std::vector<TokenRecord>& records_;
    FrameTokenStatistics& stats_;
    std::vector<uint8_t> aboveY_, aboveU_, aboveV_;
    std::array<uint8_t, 4> left_{};
    std::array<Run, 2> dcRun_{}, eobRun_{};
};

// --- Random decisions. ------------------------------------------------------------------------

Block RandomBlock(std::mt19937& rng, int style) {
    Block b{};
    // Never yields zero: the magnitude is drawn from 1 to range, then the sign.
    auto value = [&rng](int range) {
        const int v = 1 + static_cast<int>(rng() % static_cast<uint32_t>(range));
        return (rng() & 1) ? -v : v;
    };
    switch (style) {
        case 0:  // empty
            break;
        case 1:  // DC only
            b[0] = value(40);
            break;
        case 2:  // sparse, with long zero runs
            if (rng() & 1) b[0] = value(200);
            // The bound is drawn again at each test, which gives between one and four writes. Two
            // of them may hit the same position.
            for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) {
                b[1 + rng() % 63] = value(rng() % 4 == 0 ? 2114 : 6);
            }
            break;
        case 3:  // dense to the last position, no end of block
            for (int k = 0; k < 64; ++k) {
                if (rng() % 3 != 0) b[static_cast<size_t>(k)] = value(k < 10 ? 70 : 3);
            }
            // Guarantees a nonzero coefficient at index 63 whatever the loop drew. Where the scan
            // ends on that index, the tokenizer emits no end of block.
            b[63] = value(2);
            break;
        default:  // every category
            b[0] = value(2114);
            // The range doubles from 8 at k = 1 to 2048 at k = 9, then wraps to 4 and 8 for the
            // last two, so small and large magnitudes follow each other.
            for (int k = 1; k < 12; ++k) b[static_cast<size_t>(k)] = value(4 << (k % 10));
            break;
    }
    return b;
}

// The test tables fill this by position, so a new field belongs at the end; one inserted earlier
// would silently shift the flags of existing cases. adaptationOff overrides adaptiveScan when both
// are set.
struct StreamOptions {
    const char* name = "";
    int profile = 0;
    bool multiPartition = false;
    bool huffman = false;
    bool interlaced = false;
    bool adaptiveScan = false;
    bool adaptationOff = false;
    bool emptyBlocks = false;  // every block without tokens but the end of block
    int mbCols = 5;
    int mbRows = 4;
};

// The state both sides keep of one stream: the encoder's model and writer state, the
// decoder of the written frames, the reference writer and the decoder of its frames.
class StreamPair {
  public:
    explicit StreamPair(const StreamOptions& o)
        : o_(o),
          encoder_(CreateDecoderInstance(16 * o.mbCols, 16 * o.mbRows, PlainCodecRoutines())),
          decoder_(CreateDecoderInstance(16 * o.mbCols, 16 * o.mbRows, PlainCodecRoutines())),
          referenceDecoder_(
              CreateDecoderInstance(16 * o.mbCols, 16 * o.mbRows, PlainCodecRoutines())),
          rng_(1234) {
        output_.resize(1 << 20);
        scratch_.resize(1 << 20);
        // Sized and indexed like the instance's own grid, through MacroblockIndex. Entries that
        // belong to no coded macroblock stay Intra with a zero vector, since ChooseMode writes
        // only at the index it is given.
        mirrorModes_.assign(static_cast<size_t>(encoder_->macroblockCount), CodingMode::Intra);
        mirrorVectors_.assign(static_cast<size_t>(encoder_->macroblockCount), MotionVector{});
    }

    // Writes and checks one frame.
    void Frame(bool key, uint32_t seed) {
        // The assertions here only return from this function, so callers that go on to further
        // frames must test HasFatalFailure themselves.
        SCOPED_TRACE(testing::Message() << o_.name << ", frame " << frames_ << ", seed " << seed);
        Prepare(key, seed);
        const WriteFrameResult written = Write(output_, scratch_);
        ASSERT_EQ(written.status, WriteFrameStatus::kOk);
        Check(written);
    }

    // The decisions of the next frame, which Write may then try any number of times.
    void Prepare(bool key, uint32_t seed) {
        // Reseeding makes the decisions depend only on the seed and the stream's state. Two
        // streams with equal histories prepare equal frames, and preparing again restores
        // decisions a test has altered.
        rng_.seed(seed);
        BuildDecisions(key);
    }

    // A failed write leaves lastFrame_ as it was. The bytes are copied out, so the caller's buffer
    // may be reused or destroyed before Check.
    [[nodiscard]] WriteFrameResult Write(std::span<uint8_t> output, std::span<uint8_t> scratch) {
        const WriteFrameResult r =
            WriteFrame(first_, state_, Model(), decisions_, output, scratch, nullptr);
        if (r.status == WriteFrameStatus::kOk) {
            lastFrame_.assign(output.begin(), output.begin() + r.bytes);
        }
        return r;
    }

    // Decodes the frame last written and its reference and compares them.
    void Check(const WriteFrameResult& written) {
        ASSERT_EQ(written.frameBits, 8 * written.bytes);
        ASSERT_EQ(lastFrame_.size(), written.bytes);
        // The reference writer and both decoders carry state from frame to frame, so Check must
        // run exactly once for each frame written, in order. Write, by contrast, may be repeated
        // before it.
        const std::vector<uint8_t> reference = reference_.WriteFrame(spec_);
        ASSERT_EQ(DecodeFrame(*decoder_, lastFrame_.data(), lastFrame_.size()),
                  DecodeStatus::kDecoded);
        ASSERT_EQ(DecodeFrame(*referenceDecoder_, reference.data(), reference.size()),
                  DecodeStatus::kDecoded);
        const FrameHeader& h = decoder_->header;
        EXPECT_EQ(h.huffmanTokens != 0, spec_.huffman);
        EXPECT_EQ(h.twoPartitions(), o_.profile == 0 || o_.multiPartition);
        ExpectModelInSync();
        ExpectSameGrid();
        ExpectSamePictures();
        ++frames_;
    }

    [[nodiscard]] const std::vector<uint8_t>& lastFrame() const { return lastFrame_; }
    [[nodiscard]] const BoolEncoder& firstPartition() const { return first_; }
    [[nodiscard]] FrameDecisions& decisions() { return decisions_; }
    [[nodiscard]] std::vector<TokenRecord>& records() { return records_; }
    [[nodiscard]] std::vector<MacroblockDecision>& macroblocks() { return macroblocks_; }

  private:
    // Points into encoder_, a decoder instance that never decodes anything here and serves only as
    // storage for the writer's model and grid. The comparisons in Check read the same instance.
    EncoderModel Model() {
        EncoderModel m;
        m.modes = &encoder_->modes;
        m.tokens = &encoder_->tokens;
        m.grid = GridOf(*encoder_);
        return m;
    }

    // A vector whose difference to the predictor is short or long, often zero in a
    // component, and that stays within +-400 so that vectors cannot drift far.
    MotionVector RandomVectorNear(MotionVector predictor) {
        // Of eight draws, two leave the component equal to the predictor, three differ by at most
        // 7 and three by at most 255. With a predictor itself within +-400, clamping only shrinks
        // the difference: predictor 390 plus 200 becomes 400, a difference of 10. That keeps the
        // histogram index in countDifference within 0 to 510.
        auto component = [this](int pred) {
            const int r = static_cast<int>(rng_() % 8);
            const int d = r < 2   ? 0
                          : r < 5 ? static_cast<int>(rng_() % 15) - 7
                                  : static_cast<int>(rng_() % 511) - 255;
            return static_cast<int16_t>(std::clamp(pred + d, -400, 400));
        };
        // Braced initialisation evaluates left to right, so x takes its draws before y, and a seed
        // always gives the same vector.
        return {component(predictor.x), component(predictor.y)};
    }

    void BuildDecisions(bool key) {
        const int cols = o_.mbCols;
        const int rows = o_.mbRows;
        const auto count = static_cast<size_t>(cols * rows);
        macroblocks_.assign(count, MacroblockDecision{});
        records_.clear();
        tokenStats_ = FrameTokenStatistics{};
        modeStats_ = ModeStatistics{};
        spec_ = key ? kz9test::KeyFrame(cols, rows, 0) : kz9test::InterFrame(reference_, 0, 0);

        const int quantizer = static_cast<int>(rng_() % 64);
        FrameHeaderFields& h = decisions_.header;
        h = FrameHeaderFields{};
        h.frameType = key ? 0 : 1;
        // The header carries the step size looked up in the table, while the reference spec below
        // takes the table index.
        h.quantizerAcStep = kAcStep[static_cast<size_t>(quantizer)];
        h.multiPartition = o_.multiPartition;
        h.huffmanTokens = o_.huffman;
        h.profile = static_cast<uint8_t>(o_.profile);
        h.interlaced = o_.interlaced;
        h.codedRows = h.displayRows = static_cast<uint8_t>(rows);
        h.codedCols = h.displayCols = static_cast<uint8_t>(cols);
        h.goldenRefresh = !key && rng_() % 3 == 0;
        h.loopFilterSelector = static_cast<uint8_t>(std::array{0, 2, 3}[rng_() % 3]);
        h.filterMode = static_cast<uint8_t>(rng_() % 3);

        spec_.quantizer = quantizer;
        spec_.multiPartition = o_.multiPartition;
        spec_.huffman = o_.huffman;
        spec_.profile = o_.profile;
        spec_.interlaced = o_.interlaced;
        spec_.filterMode = h.filterMode;
        spec_.varianceThreshold = h.varianceThreshold;
        spec_.maxVectorCode = h.maxVectorCode;
        spec_.goldenRefresh = h.goldenRefresh;
        // Profile 0 passes 0 to the reference whatever the decisions hold, so a selector drawn for
        // such a stream must have no effect on the decoded picture.
        spec_.loopFilterSelector = o_.profile != 0 ? h.loopFilterSelector : 0;
        spec_.predictDc = false;
        const auto fieldProbability = static_cast<uint8_t>(rng_() % 256);
        spec_.fieldProbability = fieldProbability;

        // The scan the tokens are coded in: the decoder's after this frame's updates.
        const bool adaptive = o_.adaptiveScan && !o_.adaptationOff;
        // A local copy, so that working out this frame's scan does not touch the encoder's model
        // before the frame is written.
        TokenState scan{};
        if (key) {
            ResetTokenModel(scan, o_.interlaced);
        } else {
            // Inter frames start from the bands left by the previous frame. The order is derived
            // from the bands, so it must be rebuilt after each change to them and before any block
            // is tokenised.
            scan.scanBands = encoder_->tokens.scanBands;
            RebuildScanOrder(scan);
        }
        if (adaptive) {
            for (int pos = 1; pos < 64; ++pos) {
                // Changes about a third of the bands, leaving the others equal to the current
                // ones. Position 0 is the DC and is not touched.
                if (rng_() % 3 == 0) scan.scanBands[static_cast<size_t>(pos)] = rng_() % 16;
            }
            RebuildScanOrder(scan);
            // Kept in a member because the decisions hold only a pointer to the bands, which is
            // still read when Write runs later.
            adaptiveBands_ = scan.scanBands;
            // The scan decides which inverse transform a block's extent selects, so the
            // reference stream must carry the same one.
            spec_.updates.scanBands = scan.scanBands;
        }

        if (key) {
            std::fill(mirrorModes_.begin(), mirrorModes_.end(), CodingMode::Intra);
        }
        TestTokenizer tokenizer(cols, records_, tokenStats_);
        // The mode taken to precede the first macroblock of each frame. From there it runs on in
        // coding order across row ends.
        CodingMode previous = CodingMode::InterNoVectorLast;
        for (int row = 0; row < rows; ++row) {
            tokenizer.StartRow();
            for (int column = 0; column < cols; ++column) {
                const auto n = static_cast<size_t>(row * cols + column);
                MacroblockDecision& d = macroblocks_[n];
                kz9test::MacroblockSpec& mb = spec_.macroblocks[n];
                d.fieldCoded = o_.interlaced && rng_() % 2 == 0;
                mb.fieldCoded = d.fieldCoded != 0;
                const int32_t index = MacroblockIndex(*encoder_, row, column);
                if (key) {
                    // Key frames do not go through ChooseMode, so the vectors of the previous
                    // frame are cleared here and the modes by the fill above.
                    mirrorVectors_[static_cast<size_t>(index)] = MotionVector{};
                } else {
                    ChooseMode(d, index, previous);
                    mb.mode = static_cast<int>(d.mode);
                    mb.vector = {d.vector.x, d.vector.y};
                    for (size_t b = 0; b < 4; ++b) {
                        mb.blockModes[b] = static_cast<int>(d.blockModes[b]);
                        mb.blockVectors[b] = {d.blockVectors[b].x, d.blockVectors[b].y};
                    }
                }
                for (size_t b = 0; b < 6; ++b) {
                    // The five styles are equally likely. With emptyBlocks set, no random number
                    // is drawn for the style.
                    const int style = o_.emptyBlocks ? 0 : static_cast<int>(rng_() % 10) % 5;
                    mb.blocks[b] = RandomBlock(rng_, style);
                }
                tokenizer.Macroblock(column, mb.blocks, scan.scanOrder);
            }
        }
        tokenizer.Finish();

        // Taken only after the last record has been pushed, since growing records_ could move its
        // storage. Later in-place edits of macroblocks_ and records_ show through these views;
        // appending to records_ requires assigning tokens again.
        decisions_.macroblocks = macroblocks_;
        decisions_.tokens = records_;
        decisions_.modeStatistics = &modeStats_;
        decisions_.tokenStatistics = &tokenStats_;
        decisions_.fieldProbability = fieldProbability;
        decisions_.adaptiveScanBands = adaptive ? &adaptiveBands_ : nullptr;
        if (adaptive && frames_ % 2 == 1) {
            // As an encoder that tokenised with its own model's scan tables: the writer must
            // still code the update against the scan the decoder holds.
            encoder_->tokens.scanBands = adaptiveBands_;
            RebuildScanOrder(encoder_->tokens);
            // The update now points into the very model that WriteFrame receives through Model(),
            // so reading the new bands and updating the model involve the same array.
            decisions_.adaptiveScanBands = &encoder_->tokens.scanBands;
        }
        decisions_.adaptationOff = o_.adaptationOff;
        // frames_ advances only in Check, so repeated Prepare and Write calls for the first frame
        // still mark it as the first.
        decisions_.firstFrame = frames_ == 0;
    }

    // A random mode whose vectors follow the candidates of the grid as the frame has it so far;
    // gathers mode decision's statistics.
    void ChooseMode(MacroblockDecision& d, int32_t index, CodingMode& previous) {
        // Must run before this macroblock's own entry is updated at the end. The last-frame
        // candidates are needed for every mode, because the mode context comes from them even when
        // golden is the reference.
        const VectorCandidates last =
            SearchVectorCandidates(mirrorModes_.data(), mirrorVectors_.data(), index,
                                   encoder_->candidateOffsets, kSearchLastFrame);
        const VectorCandidates golden =
            SearchVectorCandidates(mirrorModes_.data(), mirrorVectors_.data(), index,
                                   encoder_->candidateOffsets, kSearchGoldenFrame);
        // The explicit one-in-three repeat makes runs of equal modes common. The random draw can
        // also hit the previous mode, so the statistics below compare the modes instead of relying
        // on this choice.
        d.mode = rng_() % 3 == 0 ? previous : static_cast<CodingMode>(rng_() % kCodingModeCount);
        // The vector left in the grid for later macroblocks. It stays zero for Intra and the modes
        // without a vector, and nearest and near set it without touching d.vector.
        MotionVector stored{};
        auto countDifference = [this](MotionVector v, MotionVector predictor) {
            // Adding 255 maps differences of -255 to 255 onto indices 0 to 510, with a zero
            // difference at 255.
            ++modeStats_.vectorHistogram[0][static_cast<size_t>(v.x - predictor.x + 255)];
            ++modeStats_.vectorHistogram[1][static_cast<size_t>(v.y - predictor.y + 255)];
        };
        switch (d.mode) {
            case CodingMode::InterNewVectorLast:
                d.vector = stored = RandomVectorNear(NewVectorPredictor(last));
                countDifference(d.vector, NewVectorPredictor(last));
                break;
            case CodingMode::InterNewVectorGolden:
                d.vector = stored = RandomVectorNear(NewVectorPredictor(golden));
                countDifference(d.vector, NewVectorPredictor(golden));
                break;
            case CodingMode::InterNearestLast:
                stored = last.nearest;
                break;
            case CodingMode::InterNearLast:
                stored = last.near;
                break;
            case CodingMode::InterNearestGolden:
                stored = golden.nearest;
                break;
            case CodingMode::InterNearGolden:
                stored = golden.near;
                break;
            case CodingMode::InterFourVectors:
                for (size_t b = 0; b < 4; ++b) {
                    constexpr std::array kBlockModes = {
                        CodingMode::InterNoVectorLast, CodingMode::InterNewVectorLast,
                        CodingMode::InterNearestLast, CodingMode::InterNearLast};
                    d.blockModes[b] = kBlockModes[rng_() % 4];
                    MotionVector v{};
                    if (d.blockModes[b] == CodingMode::InterNewVectorLast) {
                        // All four blocks are predicted from the candidates of the whole
                        // macroblock, not from each other.
                        v = RandomVectorNear(NewVectorPredictor(last));
                        countDifference(v, NewVectorPredictor(last));
                    } else if (d.blockModes[b] == CodingMode::InterNearestLast) {
                        v = last.nearest;
                    } else if (d.blockModes[b] == CodingMode::InterNearLast) {
                        v = last.near;
                    }
                    d.blockVectors[b] = v;
                    // Overwritten on each pass, so the vector of the fourth block is what
                    // neighbours will see for this macroblock.
                    stored = v;
                }
                break;
            default:
                break;
        }
        const auto context = static_cast<size_t>(ModeContextOf(last));
        const auto m = static_cast<size_t>(d.mode);
        // Repeats and changes go to separate tables, one count per macroblock, both under the
        // context of its last-frame candidates.
        if (d.mode == previous) {
            ++modeStats_.repeatCount[context][m];
        } else {
            ++modeStats_.modeCount[context][m];
        }
        previous = d.mode;
        mirrorModes_[static_cast<size_t>(index)] = d.mode;
        mirrorVectors_[static_cast<size_t>(index)] = stored;
    }

    void ExpectSameGrid() {
        const std::vector<kz9test::MacroblockResult>& results = reference_.LastResults();
        for (int row = 0; row < o_.mbRows; ++row) {
            for (int column = 0; column < o_.mbCols; ++column) {
                // The decoder's grid uses its own indexing, whereas the reference writer's results
                // are packed row by row, so the two need separate indices.
                const int32_t i = MacroblockIndex(*decoder_, row, column);
                const kz9test::MacroblockResult& r =
                    results[static_cast<size_t>(row * o_.mbCols + column)];
                ASSERT_EQ(static_cast<int>(decoder_->macroblockModes[i]), r.mode)
                    << "macroblock " << row << "," << column;
                ASSERT_EQ(decoder_->macroblockVectors[i], referenceDecoder_->macroblockVectors[i])
                    << "macroblock " << row << "," << column;
                // The writer's grid is what the decoder derived.
                ASSERT_EQ(encoder_->macroblockModes[i], decoder_->macroblockModes[i]);
                ASSERT_EQ(encoder_->macroblockVectors[i], decoder_->macroblockVectors[i]);
            }
        }
    }

    void ExpectSamePictures() {
        // Comparing the golden frame as well catches a wrong refresh flag in the frame that
        // carries it, before any later frame predicts from it.
        for (const auto frame : {&DecoderInstance::lastFrame, &DecoderInstance::goldenFrame}) {
            const YuvFrame& got = (*decoder_).*frame;
            const YuvFrame& want = (*referenceDecoder_).*frame;
            // Must come before the memcmp, which reads that many bytes from both buffers.
            ASSERT_EQ(got.frameSize, want.frameSize);
            ASSERT_EQ(std::memcmp(got.buffer.data(), want.buffer.data(), got.frameSize), 0)
                << (frame == &DecoderInstance::lastFrame ? "last" : "golden") << " frame differs";
        }
    }

    // Uses non-fatal checks, so one failing frame reports every table that differs.
    void ExpectModelInSync() {
        const ModeState& e = encoder_->modes;
        const ModeState& d = decoder_->modes;
        EXPECT_EQ(e.repeatWeights, d.repeatWeights);
        EXPECT_EQ(e.modeWeights, d.modeWeights);
        EXPECT_EQ(e.vectorFormProbs, d.vectorFormProbs);
        EXPECT_EQ(e.vectorSignProbs, d.vectorSignProbs);
        EXPECT_EQ(e.vectorShortProbs, d.vectorShortProbs);
        EXPECT_EQ(e.vectorLongBitProbs, d.vectorLongBitProbs);
        const TokenState& et = encoder_->tokens;
        const TokenState& dt = decoder_->tokens;
        EXPECT_EQ(et.dcProbs, dt.dcProbs);
        EXPECT_EQ(et.dcContextProbs, dt.dcContextProbs);
        EXPECT_EQ(et.acProbs, dt.acProbs);
        EXPECT_EQ(et.runProbs, dt.runProbs);
        EXPECT_EQ(et.scanBands, dt.scanBands);
        EXPECT_EQ(et.scanOrder, dt.scanOrder);
    }

    StreamOptions o_;
    DecoderInstancePtr encoder_;
    DecoderInstancePtr decoder_;
    DecoderInstancePtr referenceDecoder_;
    kz9test::StreamWriter reference_;
    std::mt19937 rng_;
    BoolEncoder first_;
    FrameWriterState state_;
    std::vector<uint8_t> output_, scratch_, lastFrame_;
    // The grid as mode decision sees it while a frame is being prepared. encoder_'s own grid
    // cannot serve, because the frame's modes and vectors are chosen before Write runs.
    std::vector<CodingMode> mirrorModes_;
    std::vector<MotionVector> mirrorVectors_;
    std::vector<MacroblockDecision> macroblocks_;
    std::vector<TokenRecord> records_;
    FrameTokenStatistics tokenStats_;
    ModeStatistics modeStats_;
    ScanTable adaptiveBands_{};
    FrameDecisions decisions_;
    kz9test::FrameSpec spec_;
    int frames_ = 0;
};

TEST(FrameWriterTest, FramesDecodeToTheDecisionsWritten) {
    // The sizes in the Huffman case with empty blocks make runs reach their limit: 11 x 9
    // macroblocks hold 396 luma blocks, giving five runs of 74 and one of 26.
    const StreamOptions cases[] = {
        {"simple, bool tokens", 0},
        {"simple, Huffman tokens", 0, false, true},
        {"advanced, one partition", 3},
        {"advanced, two partitions", 3, true},
        {"simple, interlaced, Huffman", 0, false, true, true},
        {"advanced, interlaced, adaptive scan", 3, false, false, true, true},
        {"advanced, adaptive scan, two partitions", 3, true, false, false, true},
        {"simple, adaptation off", 0, false, false, false, true, true},
        {"advanced, adaptation off", 3, false, false, false, false, true},
        {"simple, Huffman, empty blocks", 0, false, true, false, false, false, true, 11, 9},
        {"advanced, empty blocks", 3, false, false, false, false, false, true, 3, 2},
        {"one macroblock", 3, false, false, true, false, false, false, 1, 1},
    };
    for (const StreamOptions& o : cases) {
        StreamPair s(o);
        for (uint32_t frame = 0; frame < 8; ++frame) {
            // Frames 0 and 5 are key frames, so the second one arrives after four inter frames
            // have adapted the model and must reset it on both sides. The seeds run 7, 107 and so
            // on up to 707.
            s.Frame(frame == 0 || frame == 5, 100 * frame + 7);
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(FrameWriterTest, PartitionsFollowTheHeaderAndEachOther) {
    const StreamOptions cases[] = {
        {"simple, empty blocks", 0, false, false, false, false, false, true, 3, 2},
        {"advanced, two partitions", 3, true},
        {"simple, Huffman", 0, false, true},
        {"advanced, one partition, empty blocks", 3, false, false, false, false, false, true, 2, 2},
    };
    for (const StreamOptions& o : cases) {
        SCOPED_TRACE(o.name);
        StreamPair s(o);
        for (int frame = 0; frame < 3; ++frame) {
            const bool key = frame == 0;
            s.Frame(key, 11 + static_cast<uint32_t>(frame));
            ASSERT_FALSE(testing::Test::HasFatalFailure());
            const std::vector<uint8_t>& bytes = s.lastFrame();
            const uint32_t firstLength = s.firstPartition().position;
            // Even a partition of empty blocks ends with the four stop bytes.
            EXPECT_GE(firstLength, 4u);
            if (o.profile != 0 && !o.multiPartition) {
                // Without a second partition there is no offset field: the raw header, two bytes
                // on key frames and one otherwise, is followed directly by the partition.
                EXPECT_EQ(bytes.size(), (key ? 2u : 1u) + firstLength);
                continue;
            }
            // The offset follows the raw header bytes; the first partition follows it, and the
            // token partition follows the first.
            const size_t offsetAt = key ? 2 : 1;
            // The offset is stored high byte first and counts from the start of the frame. On a
            // key frame with a first partition of 300 bytes it is 2 + 2 + 300 = 304, stored as 1
            // and 48.
            const size_t offset = size_t{bytes[offsetAt]} << 8 | bytes[offsetAt + 1];
            EXPECT_EQ(offset, offsetAt + 2 + firstLength);
            // Huffman token partitions are left out, as the four stop bytes belong to the bool
            // coder.
            if (!o.huffman) {
                EXPECT_GE(bytes.size() - offset, 4u);
            }
        }
    }
}

TEST(FrameWriterTest, FrameThatDoesNotFitChangesNothing) {
    const StreamOptions o{"simple", 0, false, false, false, false, false, false, 4, 3};
    // A twin stream that never fails gives the bytes the frame must come out as.
    StreamPair twin(o);
    twin.Frame(true, 1);
    twin.Frame(false, 2);
    const std::vector<uint8_t> expected = twin.lastFrame();

    StreamPair s(o);
    s.Frame(true, 1);
    // Prepared once for all the attempts below. The final write can only match the twin if none of
    // the failed ones changed the model or the writer state.
    s.Prepare(false, 2);
    std::vector<uint8_t> scratch(1 << 16);
    // This inter frame starts with one header byte and a two-byte offset, so capacities 0 to 3
    // stop in or right after them. The others stop further in, the last one byte short.
    for (const size_t capacity : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{20},
                                  expected.size() / 2, expected.size() - 1}) {
        SCOPED_TRACE(capacity);
        // The 64 bytes beyond the span are a guard zone: any write past the stated capacity would
        // change the 0xAA pattern.
        std::vector<uint8_t> output(capacity + 64, 0xAA);
        const WriteFrameResult r = s.Write(std::span(output.data(), capacity), scratch);
        EXPECT_EQ(r.status, WriteFrameStatus::kOutputFull);
        EXPECT_EQ(r.bytes, 0u);
        for (size_t i = capacity; i < output.size(); ++i) ASSERT_EQ(output[i], 0xAA) << i;
    }
    // The token partition alone does not fit the scratch buffer.
    std::vector<uint8_t> output(1 << 16);
    std::vector<uint8_t> small(16 + 64, 0xAA);
    EXPECT_EQ(s.Write(output, std::span(small.data(), 16)).status, WriteFrameStatus::kOutputFull);
    for (size_t i = 16; i < small.size(); ++i) ASSERT_EQ(small[i], 0xAA) << i;

    const WriteFrameResult r = s.Write(output, scratch);
    ASSERT_EQ(r.status, WriteFrameStatus::kOk);
    EXPECT_EQ(s.lastFrame(), expected);
    s.Check(r);
}

TEST(FrameWriterTest, DecisionsTheSyntaxCannotExpressChangeNothing) {
    struct Case {
        const char* name;
        StreamOptions options;
        // Runs between Prepare and Write and damages one aspect of otherwise valid decisions.
        std::function<void(StreamPair&)> spoil;
    };
    const StreamOptions simple{"simple", 0};
    auto find = [](std::vector<TokenRecord>& r, auto predicate) -> TokenRecord& {
        const auto it = std::find_if(r.begin(), r.end(), predicate);
        EXPECT_NE(it, r.end());
        return *it;
    };
    const Case cases[] = {
        {"token list ends early", simple,
         [](StreamPair& s) {
             s.decisions().tokens = std::span(s.records()).first(s.records().size() - 1);
         }},
        {"records left over", simple,
         [](StreamPair& s) {
             // The push may reallocate the records, so the view in the decisions has to be taken
             // again.
             s.records().push_back({kEobToken, 0, 0, 0});
             s.decisions().tokens = s.records();
         }},
        {"unknown token", simple,
         [](StreamPair& s) { s.records()[s.records().size() / 2].token = 12; }},
        {"category extra too wide", simple,
         [find](StreamPair& s) {
             // In TokenOfValue's layout an extra of 4 means offset 2 with a positive sign, one
             // more than the first category can hold.
             find(s.records(), [](const TokenRecord& r) { return r.token == kCat1Token; }).extra =
                 4;
         }},
        {"zero after zero in bool mode", simple,
         [](StreamPair& s) {
             // Walks the blocks to the first AC zero run; the value after it becomes a ZERO.
             auto& r = s.records();
             size_t i = 0;
             while (i < r.size()) {
                 ++i;  // the DC
                 // Counting one position per record is exact here, because the walk returns at the
                 // first zero run and each record before it stands for one coefficient. The bound
                 // of 64 steps over blocks that are full and so have no end-of-block record.
                 for (int position = 1; position < 64 && i < r.size(); ++position) {
                     const TokenRecord& t = r[i++];
                     if (t.token == kEobToken) break;
                     if (t.token == kZeroToken) {
                         // i already points past the zero run, and the tokenizer always follows
                         // such a run with a value, so this record exists.
                         r[i] = {kZeroToken, 0, 0, 0};
                         return;
                     }
                 }
             }
             ADD_FAILURE() << "no AC zero run";
         }},
        {"Huffman run that does not continue",
         {"simple, Huffman", 0, false, true, false, false, false, true, 11, 9},
         [](StreamPair& s) {
             // Empty blocks take two records each, six blocks a macroblock: the luma DC that
             // opens a run in block 0, 1 or 2 is followed by the next luma DC two records on,
             // which the run covers. It becomes a value.
             auto& r = s.records();
             for (size_t i = 0; i + 2 < r.size(); ++i) {
                 // Records 0 to 5 of each group of 12 belong to blocks 0 to 2, and an extra of at
                 // least 2 means the run covers the next luma block too. The first match is record
                 // 0, so record 2, the DC of block 1, is changed.
                 if (i % 12 < 6 && r[i].token == kZeroToken && r[i].extra >= 2) {
                     r[i + 2] = {kOneToken, 0, 0, 0};
                     return;
                 }
             }
             ADD_FAILURE() << "no DC run";
         }},
        {"vector difference beyond 255", simple,
         [](StreamPair& s) {
             MacroblockDecision& d = s.macroblocks().back();
             d.mode = CodingMode::InterNewVectorLast;
             // The case needs the predictor's x to be below 345, as 600 - 345 is exactly 255. Keep
             // that in mind when changing the seeds below.
             d.vector = {600, 0};
         }},
        {"intra block in a four-vector macroblock", simple,
         [](StreamPair& s) {
             MacroblockDecision& d = s.macroblocks().back();
             d.mode = CodingMode::InterFourVectors;
             d.blockModes = {CodingMode::InterNoVectorLast, CodingMode::Intra,
                             CodingMode::InterNoVectorLast, CodingMode::InterNoVectorLast};
         }},
        {"Huffman tokens in one partition",
         {"advanced", 3},
         [](StreamPair& s) { s.decisions().header.huffmanTokens = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPair s(c.options);
        s.Frame(true, 3);
        s.Prepare(false, 4);
        c.spoil(s);
        std::vector<uint8_t> output(1 << 16), scratch(1 << 16);
        EXPECT_EQ(s.Write(output, scratch).status, WriteFrameStatus::kBadDecisions);
        // The same frame, unspoilt, is written against the model as it was.
        s.Prepare(false, 4);
        const WriteFrameResult r = s.Write(output, scratch);
        ASSERT_EQ(r.status, WriteFrameStatus::kOk);
        s.Check(r);
    }
}

}  // namespace
}  // namespace kz9
