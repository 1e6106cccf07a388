/*
 * Runs macroblocks through the encoder's block coding and then through the decoder, and requires
 * both to end with identical pictures and DC predictors. Each round trip starts two codec
 * instances from the same references, token model and header. The encoder instance turns random
 * modes and vectors into token records, a test writer packs those as bool or Huffman bytes, and
 * the decoder instance reads them back and reconstructs. All random input comes from one seeded
 * generator, so the order of draws decides what a seed produces. Smaller tests pin down DC
 * prediction, the bit layout of the block info words and the smoothing of coding times.
 */
#include "encoder/block_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "decoder/bool_decoder.h"
#include "decoder/codec_routines.h"
#include "decoder/decoder_instance.h"
#include "decoder/huffman_bit_reader.h"
#include "decoder/huffman_tables.h"
#include "decoder/reconstruct.h"
#include "decoder/token_decoder.h"
#include "encoder/block_info.h"
#include "encoder/encoder_routines.h"
#include "encoder/quantizer.h"
#include "encoder/tokenize.h"
#include "frame/yuv_frame.h"
#include "token_record_writer.h"

namespace kz9 {
namespace {

// One round trip's parameters. Width and height should be multiples of 16, since CodeAndDecode
// divides them by 16 to count macroblocks; the defaults give 3 x 2. The modes list must not be
// empty unless keyFrame is set, because RandomCoding takes a remainder by its size.
struct Settings {
    int width = 48;
    int height = 32;
    int quantizer = 40;
    bool huffman = false;
    bool keyFrame = false;
    bool interlaced = false;
    int profile = 0;  // 0 Simple, 3 Advanced
    int filterMode = 0;
    int varianceThreshold = 0;
    int maxVectorCode = 0;
    int loopFilterSelector = 0;
    // Modes to draw from (random per macroblock), and the vector magnitude in quarter pixels.
    std::vector<CodingMode> modes;
    int vectorRange = 127;
};

// Fills every plane of a frame, border included, with a smooth picture plus noise, then
// replicates the borders as a decoder's frames have them.
void FillReference(YuvFrame& frame, std::mt19937& rng, int seed) {
    // The slope term lies within -89..89, as % keeps the sign of a negative left side, and the
    // noise within -15..15. Samples therefore stay between 24 and 232 and the clamp is only a
    // guard. Chroma planes are half the size in both directions.
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? frame.width : frame.width / 2;
        const int h = plane == 0 ? frame.height : frame.height / 2;
        uint8_t* o = frame.Origin(plane);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                o[r * frame.Stride(plane) + c] = static_cast<uint8_t>(
                    std::clamp(128 + ((seed + plane) * 37 + 3 * r - 2 * c) % 90 +
                                   static_cast<int>(rng() % 31) - 15,
                               0, 255));
    }
    // Must come after the fill, since it copies the finished edge pixels outwards. The border is
    // really read: MakeSource looks one row and two columns past the picture, and a vector of 127
    // quarter pixels reaches almost 32 luma pixels away.
    ExtendBorders(frame);
}

// The source: the last frame moved a little, with noise (so that predictions matter).
struct Source {
    // Owns the samples, while picture holds raw pointers into them. Moving a Source keeps those
    // pointers valid because the vectors hand over their buffers; a copy would still point into
    // the object it was copied from.
    std::array<std::vector<uint8_t>, 3> planes;
    std::array<int32_t, 3> strides{};
    SourcePicture picture;
};

Source MakeSource(const YuvFrame& last, std::mt19937& rng) {
    Source s;
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? last.width : last.width / 2;
        const int h = plane == 0 ? last.height : last.height / 2;
        // A stride that differs from the width makes code that steps rows by the width read wrong
        // samples, which shows up as a large error against the source.
        const int stride = w + 8;  // wider than the picture
        s.strides[plane] = stride;
        s.planes[plane].assign(static_cast<size_t>(stride * h), 0);
        const uint8_t* o = last.Origin(plane);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                // The shift is one row down and two columns right, with noise of -10..10. In the
                // last row and the last two columns this reads the replicated border of the
                // reference.
                const int v =
                    o[(r + 1) * last.Stride(plane) + c + 2] + static_cast<int>(rng() % 21) - 10;
                s.planes[plane][static_cast<size_t>(r * stride + c)] =
                    static_cast<uint8_t>(std::clamp(v, 0, 255));
            }
        s.picture.planes[plane] = s.planes[plane].data();
        s.picture.strides[plane] = stride;
    }
    return s;
}

// Draws one macroblock's choices. A key frame is always Intra and draws no mode, so its mode list
// is not touched.
MacroblockCoding RandomCoding(std::mt19937& rng, const Settings& s) {
    MacroblockCoding c;
    c.mode = s.keyFrame ? CodingMode::Intra : s.modes[rng() % s.modes.size()];
    const auto vector = [&] {
        // For a range of 127 this is 255 values: the remainder 0..254 less 127 gives -127..127.
        // The remainder is cast to int before the subtraction, which would otherwise be done
        // unsigned.
        const int range = 2 * s.vectorRange + 1;
        return MotionVector{static_cast<int16_t>(static_cast<int>(rng() % range) - s.vectorRange),
                            static_cast<int16_t>(static_cast<int>(rng() % range) - s.vectorRange)};
    };
    const bool hasVector = c.mode != CodingMode::Intra && c.mode != CodingMode::InterNoVectorLast &&
                           c.mode != CodingMode::InterNoVectorGolden;
    // Modes without a vector carry zero, so that encoder and decoder see the same value in every
    // block.
    const MotionVector v = hasVector ? vector() : MotionVector{};
    c.blockModes.fill(c.mode);
    c.vectors.fill(v);
    // Each of the four luma blocks draws its own mode and vector. Blocks 4 and 5, the chroma
    // blocks, keep InterFourVectors as their mode from the fill above and share the average of the
    // luma vectors.
    if (c.mode == CodingMode::InterFourVectors) {
        constexpr CodingMode kBlockModes[] = {
            CodingMode::InterNoVectorLast, CodingMode::InterNewVectorLast,
            CodingMode::InterNearestLast, CodingMode::InterNearLast};
        int sx = 0, sy = 0;
        for (size_t b = 0; b < 4; ++b) {
            c.blockModes[b] = kBlockModes[rng() % 4];
            c.vectors[b] =
                c.blockModes[b] == CodingMode::InterNoVectorLast ? MotionVector{} : vector();
            sx += c.vectors[b].x;
            sy += c.vectors[b].y;
        }
        // Rounds to the nearest integer with halves away from zero, the same for both signs: a sum
        // of 6 gives 8 / 4 = 2 and -6 gives -2, while 5 gives 7 / 4 = 1.
        const auto average = [](int sum) { return sum >= 0 ? (sum + 2) / 4 : (sum - 2) / 4; };
        c.vectors[4] =
            c.vectors[5] = {static_cast<int16_t>(average(sx)), static_cast<int16_t>(average(sy))};
    }
    // The generator is only advanced for interlaced settings, because && stops early otherwise.
    c.fieldCoded = s.interlaced && (rng() & 1);
    return c;
}

// Applied to both instances alike; any header field that differed would make the two
// reconstructions diverge for reasons unrelated to the tokens. Frame type 0 is the key frame.
void SetHeader(DecoderInstance& d, const Settings& s) {
    FrameHeader& h = d.header;
    h.frameType = s.keyFrame ? 0 : 1;
    h.quantizerIndex = static_cast<uint8_t>(s.quantizer);
    h.profile = static_cast<uint8_t>(s.profile);
    h.interlaced = s.interlaced ? 1 : 0;
    h.filterMode = static_cast<uint8_t>(s.filterMode);
    h.varianceThreshold = s.varianceThreshold;
    h.maxVectorCode = s.maxVectorCode;
    h.loopFilterSelector = static_cast<uint8_t>(s.loopFilterSelector);
    h.huffmanTokens = s.huffman ? 1 : 0;
}

uint8_t Pixel(const YuvFrame& f, int plane, int row, int column) {
    return f.Origin(plane)[row * f.Stride(plane) + column];
}

// Codes one frame with the encoder's pieces, writes its tokens, decodes them with the
// decoder's token reader and reconstruction from the same references and choices, and
// compares the two reconstructions. Returns the largest difference between the encoder's
// reconstruction and the source.
int CodeAndDecode(const Settings& s, uint32_t seed) {
    std::mt19937 rng(seed);
    DecoderInstancePtr codec = CreateDecoderInstance(s.width, s.height, PlainCodecRoutines());
    DecoderInstancePtr decoder = CreateDecoderInstance(s.width, s.height, PlainCodecRoutines());
    EXPECT_TRUE(codec && decoder);
    // 255 doubles as the failure value: it is above the limit that the closeness test puts on the
    // result.
    if (!codec || !decoder) return 255;
    FillReference(codec->lastFrame, rng, 1);
    FillReference(codec->goldenFrame, rng, 2);
    CopyYuvFrame(decoder->lastFrame, codec->lastFrame);
    CopyYuvFrame(decoder->goldenFrame, codec->goldenFrame);
    const Source source = MakeSource(codec->lastFrame, rng);

    TokenState model = kz9test::RandomTokenModel(rng, s.interlaced);
    // The tables are built before the model is copied, so both instances receive them along with
    // the probabilities, and the writer below uses the same model.
    if (s.huffman) BuildHuffmanTables(model);
    codec->tokens = model;
    decoder->tokens = model;
    SetHeader(*codec, s);
    SetHeader(*decoder, s);
    BeginFrameReconstruction(*codec);
    BeginFrameReconstruction(*decoder);

    const int rows = s.height / 16;
    const int columns = s.width / 16;
    std::vector<MacroblockCoding> codings;
    std::vector<uint8_t> fieldFlags;
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column) {
            // Kept in raster order, so the decoder's loop can find a macroblock at row * columns +
            // column. The encoder gets the same choices through the block info words and the field
            // flags.
            codings.push_back(RandomCoding(rng, s));
            WriteMacroblockCoding(*codec, row, column, codings.back());
            fieldFlags.push_back(codings.back().fieldCoded ? 1 : 0);
        }

    EncoderRoutines encoderRoutines;
    InitEncoderRoutines(encoderRoutines, {}, SimdLevel::kPlain);
    QuantizerTables quantizer;
    BuildQuantizerTables(quantizer, s.quantizer);
    // The pass fills this buffer through pass.list, and the writer later reads the first
    // pass.list.count entries, so it has to live until the bytes are made.
    std::vector<TokenRecord> storage(
        TokenRecordsForMacroblocks(static_cast<size_t>(rows * columns)));
    TokenPass pass;
    pass.list.storage = storage;
    const BlockCodingFrame f = PrepareBlockCoding(
        *codec, encoderRoutines, PlainCodecRoutines().common, quantizer, source.picture);
    EXPECT_TRUE(BlockCodingReady(f));
    (void)CodeMacroblocks(f, *codec, pass, s.keyFrame, fieldFlags);
    // A full record list would drop tokens and make the comparison below meaningless, so this is
    // checked along with the block count: 48 x 32 has 6 macroblocks and thus 36 blocks.
    EXPECT_EQ(pass.list.overflow, 0u);
    EXPECT_EQ(pass.codedBlocks, static_cast<uint32_t>(rows * columns * 6));

    // The partition, as a writer makes it from the records.
    std::vector<int> planeTypes;
    // One entry per block in coding order: b >> 2 is 0 for the four luma blocks and 1 for the two
    // chroma blocks.
    for (int m = 0; m < rows * columns; ++m)
        for (int b = 0; b < 6; ++b) planeTypes.push_back(b >> 2);
    const std::span<const TokenRecord> records(storage.data(), pass.list.count);
    std::vector<uint8_t> bytes;
    if (s.huffman) {
        kz9test::HuffmanRecordWriter w;
        bytes = w.Write(model, records, planeTypes);
    } else {
        kz9test::BoolRecordWriter w;
        bytes = w.Write(model, records, planeTypes);
    }

    // The decoder's side, with the choices the modes and vectors would have given it.
    BoolDecoder d;
    TokenSource tokenSource{&d, false};
    // The Huffman reader lives inside the decoder's token state, so the token source then needs no
    // bool decoder and its pointer stays null.
    if (s.huffman) {
        StartHuffmanBitReader(decoder->tokens.huffmanReader, bytes.data(), bytes.size());
        tokenSource = {nullptr, true};
    } else {
        StartBoolDecoder(d, bytes.data(), bytes.size());
    }
    // The contexts start fresh once per frame here and again at the start of each row below. They
    // must follow the encoder's exactly, since they steer both DC prediction and the reading of
    // tokens.
    ResetFrameTokenContexts(decoder->tokens);
    const FrameReconstruction reconstruction = PrepareFrameReconstruction(*decoder);
    // Views the six blocks' coefficients as one flat run, which relies on them lying back to back
    // in the instance.
    std::span<int16_t, 6 * kCoefficientCount> coefficients(&decoder->coefficients[0][0],
                                                           6 * kCoefficientCount);
    for (int row = 0; row < rows; ++row) {
        ResetRowTokenContexts(decoder->tokens);
        for (int column = 0; column < columns; ++column) {
            const MacroblockCoding& c = codings[static_cast<size_t>(row * columns + column)];
            // The modes and vectors are not in the token bytes, so they are set by hand before the
            // tokens are read; the reference kind of the mode selects the DC predictor.
            decoder->macroblockMode = c.mode;
            decoder->blockVectors = c.vectors;
            decoder->fieldCoded = c.fieldCoded ? 1 : 0;
            // Filled by the token reader and then handed to the reconstruction, so the two calls
            // cannot be swapped. It starts from zero for each macroblock.
            std::array<uint8_t, 6> maxPositions{};
            DecodeMacroblockTokens(decoder->tokens, tokenSource, coefficients, column,
                                   ReferenceKindOf(c.mode), maxPositions);
            ReconstructMacroblock(reconstruction, *decoder, row, column, maxPositions);
        }
    }

    // Same pictures, same DC predictors.
    int worst = 0;
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? s.width : s.width / 2;
        const int h = plane == 0 ? s.height : s.height / 2;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const int e = Pixel(codec->currentFrame, plane, r, c);
                EXPECT_EQ(e, Pixel(decoder->currentFrame, plane, r, c))
                    << "plane " << plane << " at " << r << "," << c << " seed " << seed;
                // Stops at the first differing pixel, so one error does not print a failure for
                // each pixel that follows from it.
                if (e != Pixel(decoder->currentFrame, plane, r, c)) return 255;
                const int src =
                    source.planes[plane][static_cast<size_t>(r * source.strides[plane] + c)];
                worst = std::max(worst, std::abs(e - src));
            }
    }
    EXPECT_EQ(codec->tokens.lastDc, decoder->tokens.lastDc);
    // Two entries per macroblock, because a macroblock is two luma blocks wide.
    for (int k = 0; k < 2 * columns; ++k) {
        EXPECT_EQ(codec->tokens.aboveY[k].dc, decoder->tokens.aboveY[k].dc);
        // Huffman tokens have no DC contexts: the decoder leaves the flags alone there.
        if (!s.huffman) {
            EXPECT_EQ(codec->tokens.aboveY[k].nonZero, decoder->tokens.aboveY[k].nonZero);
        }
        EXPECT_EQ(codec->tokens.aboveY[k].referenceKind, decoder->tokens.aboveY[k].referenceKind);
    }
    return worst;
}

const std::vector<CodingMode> kAllModes = {
    CodingMode::InterNoVectorLast,    CodingMode::Intra,
    CodingMode::InterNewVectorLast,   CodingMode::InterNearestLast,
    CodingMode::InterNearLast,        CodingMode::InterNoVectorGolden,
    CodingMode::InterNewVectorGolden, CodingMode::InterFourVectors,
    CodingMode::InterNearestGolden,   CodingMode::InterNearGolden};

TEST(BlockCoderTest, ReconstructionEqualsTheDecodersForEveryModeAndProfile) {
    struct Case {
        const char* name;
        Settings s;
    };
    // Each case starts from a copy of an earlier one and changes a few fields, so a change to
    // simple or advanced also reaches the cases built on it.
    std::vector<Case> cases;
    Settings simple;
    simple.modes = kAllModes;
    cases.push_back({"simple, bool", simple});
    Settings huffman = simple;
    huffman.huffman = true;
    huffman.quantizer = 12;
    cases.push_back({"simple, huffman", huffman});
    Settings key = simple;
    key.keyFrame = true;
    key.width = 64;
    key.height = 48;
    cases.push_back({"key frame", key});
    Settings advanced = simple;
    advanced.profile = 3;
    advanced.filterMode = 2;
    advanced.varianceThreshold = 64;
    advanced.maxVectorCode = 4;
    advanced.loopFilterSelector = 2;
    cases.push_back({"advanced, deblocked prediction, filter by block", advanced});
    Settings fourTap = advanced;
    fourTap.filterMode = 1;
    fourTap.loopFilterSelector = 0;
    cases.push_back({"advanced, four-tap", fourTap});
    Settings interlaced = advanced;
    interlaced.interlaced = true;
    interlaced.height = 64;
    cases.push_back({"advanced, interlaced", interlaced});
    Settings interlacedSimple = simple;
    interlacedSimple.interlaced = true;
    interlacedSimple.huffman = true;
    cases.push_back({"simple, interlaced, huffman", interlacedSimple});
    Settings tiny = simple;
    tiny.width = 16;
    tiny.height = 16;
    cases.push_back({"one macroblock", tiny});
    for (const Case& c : cases)
        for (uint32_t seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE(c.name);
            for (int q : {0, 31, 63}) {
                Settings s = c.s;
                // Replaces the case's own quantizer. Bool cases run at 0, 31 and 63, Huffman cases
                // at 12, 43 and, after wrapping, 75 % 64 = 11.
                s.quantizer = c.s.huffman ? (q + 12) % 64 : q;
                (void)CodeAndDecode(s, seed * 101 + static_cast<uint32_t>(q));
            }
        }
}

TEST(BlockCoderTest, FinestQuantiserReconstructsTheSourceClosely) {
    // Equal reconstructions alone would hide a prediction error formed against the wrong
    // pixels: the decoder would follow the same tokens. Close to the source they can only be
    // when the error was formed against the prediction the decoder builds.
    Settings s;
    s.quantizer = 63;
    s.modes = kAllModes;
    for (int profile : {0, 3}) {
        for (bool interlaced : {false, true}) {
            s.profile = profile;
            s.interlaced = interlaced;
            // The Advanced profile turns on the prediction filter settings as well, while profile
            // 0 leaves them all at zero.
            s.filterMode = profile ? 2 : 0;
            s.varianceThreshold = profile ? 64 : 0;
            s.maxVectorCode = profile ? 4 : 0;
            s.loopFilterSelector = profile ? 2 : 0;
            for (uint32_t seed = 1; seed <= 4; ++seed)
                EXPECT_LE(CodeAndDecode(s, seed), 4) << profile << " " << interlaced << " " << seed;
        }
    }
}

// Compares PredictedDc, which returns the prediction, with PredictDC, which adds it to a
// coefficient.
TEST(BlockCoderTest, PredictedDcIsWhatTheDecoderAdds) {
    std::mt19937 rng(4);
    for (int round = 0; round < 500; ++round) {
        TokenState t;
        ResetFrameTokenContexts(t);
        for (auto& c : t.aboveY) {
            // Kinds run from 0 to 4 but the block's own kind only from 0 to 2, so the rounds mix
            // neighbours that match with ones that cannot.
            c.referenceKind = static_cast<uint16_t>(rng() % 5);
            c.dc = static_cast<int16_t>(static_cast<int>(rng() % 4001) - 2000);
        }
        for (auto& c : t.left) {
            c.referenceKind = static_cast<uint16_t>(rng() % 5);
            c.dc = static_cast<int16_t>(static_cast<int>(rng() % 4001) - 2000);
        }
        for (auto& plane : t.lastDc)
            for (auto& v : plane) v = static_cast<int16_t>(static_cast<int>(rng() % 4001) - 2000);
        const int column = static_cast<int>(rng() % 4);
        const int block = static_cast<int>(rng() % 4);
        const int kind = static_cast<int>(rng() % 3);
        const TokenState before = t;
        // Called before PredictDC, which is handed the context records themselves and could change
        // them.
        const int16_t predicted = PredictedDc(t, column, block, kind);
        EXPECT_EQ(t.lastDc, before.lastDc);
        // The decoder's prediction on the real records adds the same value.
        const BlockContexts c = ContextsOfBlock(t, column, block);
        std::array<int16_t, 64> coefficients{};
        // A nonzero start shows that the prediction is added to the coefficient and does not
        // replace it.
        coefficients[0] = 5;
        PredictDC(coefficients, c.lastDc, *c.above, *c.left, kind);
        EXPECT_EQ(coefficients[0], static_cast<int16_t>(5 + predicted));
    }
    // Both neighbours of the kind with -3 and 0: (-3) / 2 = -1.
    TokenState t;
    ResetFrameTokenContexts(t);
    // The contexts point into t, so the values written through them are what PredictedDc reads.
    BlockContexts c = ContextsOfBlock(t, 0, 1);
    c.above->referenceKind = 1;
    c.above->dc = -3;
    c.left->referenceKind = 1;
    c.left->dc = 0;
    // Division truncates towards zero; an arithmetic shift of -3 would give -2 instead.
    EXPECT_EQ(PredictedDc(t, 0, 1, 1), -1);
    // Neither neighbour has kind 2, so the prediction falls back to the last DC of that kind,
    // which is 0 after the reset and 9 once it is set below.
    EXPECT_EQ(PredictedDc(t, 0, 1, 2), 0);  // the last golden DC
    t.lastDc[0][2] = 9;
    EXPECT_EQ(PredictedDc(t, 0, 1, 2), 9);
}

TEST(BlockCoderTest, BlockInfoWordsCarryModesAndSignedVectors) {
    DecoderInstancePtr d = CreateDecoderInstance(48, 32, PlainCodecRoutines());
    ASSERT_TRUE(d);
    MacroblockCoding c;
    c.mode = CodingMode::InterFourVectors;
    c.blockModes = {CodingMode::InterNoVectorLast, CodingMode::InterNewVectorLast,
                    CodingMode::InterNearestLast,  CodingMode::InterNearLast,
                    CodingMode::InterFourVectors,  CodingMode::InterFourVectors};
    c.vectors = {MotionVector{0, 0},  MotionVector{-128, 127}, MotionVector{-1, 1},
                 MotionVector{5, -7}, MotionVector{1, -2},     MotionVector{1, -2}};
    d->blockInfo[0] = 0xFFF00000u;  // bits outside the choice stay
    WriteMacroblockCoding(*d, 1, 2, c);
    // Macroblock row 1, column 2 starts at luma block row 2, column 4, so 2 * 6 + 4 = 16, with the
    // row below 6 further on. The chroma grids are 3 blocks wide: 1 * 3 + 2 = 5.
    const auto numbers = MacroblockBlockNumbers(*d, 1, 2);
    // Luma blocks in raster order of the 6 x 4 block grid, U from 24, V from 30.
    EXPECT_EQ(numbers, (std::array<int32_t, 6>{16, 17, 22, 23, 24 + 5, 30 + 5}));
    EXPECT_EQ(d->blockInfo[17], PackBlockInfo(CodingMode::InterNewVectorLast, {-128, 127}));
    // Mode in bits 0 to 3, x in bits 4 to 11 and y in bits 12 to 19, both vector parts as two's
    // complement bytes: -128 is 0x80 and 127 is 0x7F. The word is 0x7F802.
    EXPECT_EQ(d->blockInfo[17], 2u | (0x80u << 4) | (0x7Fu << 12));
    const MacroblockCoding back = ReadMacroblockCoding(*d, 1, 2, true);
    EXPECT_EQ(back.mode, c.mode);
    EXPECT_EQ(back.blockModes, c.blockModes);
    EXPECT_EQ(back.vectors, c.vectors);
    EXPECT_TRUE(back.fieldCoded);
    WriteMacroblockCoding(*d, 0, 0, MacroblockCoding{});
    // Only the low 20 bits are replaced; the upper twelve, set before the first write, survive.
    EXPECT_EQ(d->blockInfo[0], 0xFFF00000u | 1u);
    // The four mode bits can hold values that name no mode, and 14 is read as Intra.
    EXPECT_EQ(BlockInfoMode(14), CodingMode::Intra);
}

// The first sample, 5000 / 100 = 50, is taken whole because there is no earlier value. After that
// the old value weighs seven eighths: (560 + 50) >> 3 = 76. A count of zero yields 0 and avoids
// the division.
TEST(BlockCoderTest, PassTimesAreSmoothed) {
    EXPECT_EQ(SmoothCodingTime(0, 5000, 100), 50u);
    EXPECT_EQ(SmoothCodingTime(80, 5000, 100), (7u * 80 + 50) >> 3);
    EXPECT_EQ(SmoothCodingTime(0, 5000, 0), 0u);
}

}  // namespace
}  // namespace kz9
