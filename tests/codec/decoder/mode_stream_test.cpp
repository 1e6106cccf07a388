/*
 * Drives complete key and inter frames through DecodeFrame and compares the decoder's macroblock
 * grid with the results the writer recorded for the same frame. Writer and decoder instance each
 * carry state from frame to frame, so they start together at a key frame and must see the same
 * frames in the same order. AllModesFrame builds the varied inter frames. ExpectGridMatchesWriter
 * has to run before the next WriteFrame, because it reads the results of the last one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "decoder/codec_routines.h"
#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "decoder/mode_decoder.h"
#include "decoder/mode_tables.h"
#include "support/stream_writer.h"

// Whole frames written by the test stream writer (which keeps a model of its own) and decoded
// by DecodeFrame: the grid must end each frame holding the writer's modes and vectors.

namespace kz9 {
namespace {

using namespace kz9test;

void ExpectGridMatchesWriter(const DecoderInstance& d, const StreamWriter& writer,
                             const char* what) {
    const auto& results = writer.LastResults();
    for (int row = 0; row < writer.mbRows(); ++row) {
        for (int col = 0; col < writer.mbCols(); ++col) {
            const MacroblockResult& r = results[static_cast<size_t>(row * writer.mbCols() + col)];
            // The writer's results are packed row by row, while the decoder's position comes from
            // MacroblockIndex, so the test assumes nothing about the grid's layout.
            const int32_t index = MacroblockIndex(d, row, col);
            // For a four-vector macroblock the grid must hold the vector of its last block, number
            // 3; for other modes entry 0 is compared.
            const Vector v = r.vectors[r.mode == kFourVectors ? 3 : 0];
            EXPECT_EQ(static_cast<int>(d.macroblockModes[index]), r.mode)
                << what << " at " << row << "," << col;
            EXPECT_EQ(d.macroblockVectors[index],
                      (MotionVector{static_cast<int16_t>(v.x), static_cast<int16_t>(v.y)}))
                << what << " at " << row << "," << col;
        }
    }
}

// Every mode in turn, with new vectors that wander and four-vector blocks of every kind.
FrameSpec AllModesFrame(const StreamWriter& writer, int seed) {
    FrameSpec f = InterFrame(writer, kNoVectorLast);
    for (size_t i = 0; i < f.macroblocks.size(); ++i) {
        MacroblockSpec& mb = f.macroblocks[i];
        const int n = static_cast<int>(i) + seed;
        // 7 and 10 share no factor, so ten macroblocks in a row get ten different modes: 0, 7, 4,
        // 1, 8 and so on from n = 0.
        mb.mode = (n * 7) % 10;
        // x stays within -30..30 and y within -20..20; n = 1 gives (7, 7).
        mb.vector = {(n * 37) % 61 - 30, 20 - (n * 13) % 41};
        for (int b = 0; b < 4; ++b) {
            static constexpr int kBlockModes[4] = {kNoVectorLast, kNewVectorLast, kNearestLast,
                                                   kNearLast};
            // The four blocks of a macroblock get four different modes, in an order that rotates
            // with n.
            mb.blockModes[static_cast<size_t>(b)] = kBlockModes[(n + b) % 4];
            mb.blockVectors[static_cast<size_t>(b)] = {b * 9 - n % 13, (n % 5) - b * 7};
        }
    }
    return f;
}

TEST(ModeStreamTest, InterFramesMatchTheWriterFrameAfterFrame) {
    for (const bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "progressive");
        StreamWriter writer;
        FrameSpec key = KeyFrame(6, 4);
        key.interlaced = interlaced;
        DecoderInstancePtr instance = CreateDecoderInstance(96, 64, PlainCodecRoutines());
        ASSERT_NE(instance, nullptr);
        const std::vector<uint8_t> keyBytes = writer.WriteFrame(key);
        ASSERT_EQ(DecodeFrame(*instance, keyBytes.data(), keyBytes.size()), DecodeStatus::kDecoded);

        for (int frame = 0; frame < 4; ++frame) {
            // Seeds 0, 5, 10 and 15 change the vectors, and the mode at a position alternates:
            // macroblock 0 gets 0, 5, 0, 5.
            FrameSpec f = AllModesFrame(writer, frame * 5);
            // Golden modes are thus coded both before and after a frame with goldenRefresh set.
            f.goldenRefresh = frame == 1;
            f.fieldProbability = 40 + 60 * frame;
            for (size_t i = 0; i < f.macroblocks.size(); ++i) {
                // Two of every four macroblocks are field coded, and the pattern shifts with the
                // frame; progressive streams have none.
                f.macroblocks[i].fieldCoded =
                    interlaced && (i * 3 + static_cast<size_t>(frame)) % 4 < 2;
            }
            if (frame == 2) {
                // The -1 sends no preset for context 1, so its deltas add to the default weights,
                // which frames 0 and 1 left alone.
                f.updates.modePreset = {3, -1, 12};
                ModeDeltas deltas;
                deltas.repeat = {24, -4, 0, 8, 0, 0, 0, 0, 0, 508};
                deltas.mode = {-8, 0, 12, 0, 0, 16, 20, 0, -24, 0};
                f.updates.modeDeltas[1] = deltas;
                VectorModel vectors = kDefaultVectorModel;
                // Updated probabilities travel as doubled 7-bit literals, so the values chosen
                // here are even or 1.
                vectors.form = {100, 200};
                vectors.sign = {1, 254};
                vectors.shortTree[1][3] = 2;
                vectors.longBits[0][7] = 60;
                f.updates.vectorModel = vectors;
            }
            const std::vector<uint8_t> bytes = writer.WriteFrame(f);
            ASSERT_EQ(DecodeFrame(*instance, bytes.data(), bytes.size()), DecodeStatus::kDecoded)
                << "frame " << frame;
            EXPECT_LE(instance->firstPartition.position, bytes.size()) << "frame " << frame;
            ExpectGridMatchesWriter(*instance, writer, "inter frame");
            // Frame 3 sets no updates and follows these checks, so its grid also depends on the
            // model left by frame 2.
            if (frame == 2) {
                const ModeState& m = instance->modes;
                EXPECT_EQ(m.repeatWeights[0], kModeWeightPresets[0][3].repeatWeights);
                EXPECT_EQ(m.modeWeights[2], kModeWeightPresets[2][12].modeWeights);
                // From the defaults: 229 + 24 = 253, 1 - 4 clamps at 0, 0 + 8 = 8, and 0 + 508
                // clamps at 255.
                EXPECT_EQ(m.repeatWeights[1],
                          (std::array<uint8_t, 10>{253, 0, 0, 8, 0, 1, 0, 0, 1, 255}));
                EXPECT_EQ(m.modeWeights[1],
                          (std::array<uint8_t, 10>{0, 1, 20, 0, 0, 18, 21, 0, 0, 0}));
                EXPECT_EQ(m.vectorFormProbs, (std::array<uint8_t, 2>{100, 200}));
                EXPECT_EQ(m.vectorSignProbs, (std::array<uint8_t, 2>{1, 254}));
                EXPECT_EQ(m.vectorShortProbs[1][3], 2);
                EXPECT_EQ(m.vectorLongBitProbs[0][7], 60);
            }
        }

        // A key frame resets the model and the grid.
        const std::vector<uint8_t> again = writer.WriteFrame(key);
        ASSERT_EQ(DecodeFrame(*instance, again.data(), again.size()), DecodeStatus::kDecoded);
        for (int32_t i = 0; i < instance->macroblockCount; ++i) {
            ASSERT_EQ(instance->macroblockModes[i], CodingMode::Intra);
        }
        // Frame 2 moved both away from their defaults, so equality here comes from the key frame.
        EXPECT_EQ(instance->modes.repeatWeights, kDefaultRepeatWeights);
        EXPECT_EQ(instance->modes.vectorFormProbs, kDefaultVectorFormProbs);
    }
}

}  // namespace
}  // namespace kz9
