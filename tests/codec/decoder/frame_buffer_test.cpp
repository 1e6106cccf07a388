/*
 * Checks the memory layout of bordered YUV frames and the sizing of the decoder instance that owns
 * them. The frame tests allocate a frame, paint it with FillPattern, run ExtendBorders and then
 * compare bytes, so a wrong stride, origin or copy range shows up as a wrong pixel. The instance
 * tests create a decoder, write a new width and height straight into it and call SetDecoderSize,
 * which acts on those fields and reports a status. Expected numbers follow from 16-pixel
 * macroblocks and a border of 48 luma or 24 chroma pixels on each side.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "decoder/codec_routines.h"
#include "decoder/decoder_instance.h"
#include "frame/yuv_frame.h"

namespace kz9 {
namespace {

// 32 bytes is the alignment the tests below demand of the luma plane and of the decoder's work
// arrays.
bool IsAligned(const void* p) {
    return reinterpret_cast<uintptr_t>(p) % 32 == 0;
}

// Fills each picture pixel with a value that depends on its position, and each border pixel
// with a marker, so that replication and copies can be checked exactly.
void FillPattern(YuvFrame& f) {
    for (int plane = 0; plane < 3; ++plane) {
        const int border = plane == 0 ? kLumaBorder : kChromaBorder;
        const int w = plane == 0 ? f.width : f.width / 2;
        const int h = plane == 0 ? f.height : f.height / 2;
        const int stride = f.Stride(plane);
        uint8_t* base = f.Plane(plane);
        // Walks the bordered plane, not just the picture: h + 2 * border rows of stride bytes,
        // since the stride already includes both side borders.
        for (int y = 0; y < h + 2 * border; ++y) {
            for (int x = 0; x < stride; ++x) {
                const bool inside = y >= border && y < border + h && x >= border && x < border + w;
                // The sum wraps modulo 256 through the cast. Row 2, column 3 of plane 1 gets 50 +
                // 14 + 9 = 73. The differing factors for plane, row and column make a swapped
                // plane or a shifted row visible in a comparison.
                base[y * stride + x] =
                    inside ? static_cast<uint8_t>(plane * 50 + (y - border) * 7 + (x - border) * 3)
                           : 0xEE;
            }
        }
    }
}

// The stride is the width plus 96 and the row count the height plus 96. For 16x16 that gives 112 *
// 112 = 12544 luma bytes, 3136 per chroma plane, U at 12544, V at 15680 and a frame size of 18816.
TEST(YuvFrame, LayoutFollowsTheBorderedGeometry) {
    struct Case {
        int width, height, lumaStride, chromaStride;
    };
    for (const Case c :
         {Case{16, 16, 112, 56}, Case{176, 144, 272, 136}, Case{4080, 16, 4176, 2088}}) {
        YuvFrame f;
        ASSERT_TRUE(AllocateYuvFrame(f, c.width, c.height));
        EXPECT_EQ(f.lumaStride, c.lumaStride);
        EXPECT_EQ(f.chromaStride, c.chromaStride);
        const size_t luma = static_cast<size_t>(c.height + 96) * static_cast<size_t>(c.lumaStride);
        EXPECT_EQ(f.lumaPlaneSize, luma);
        EXPECT_EQ(f.chromaPlaneSize, luma / 4);
        EXPECT_EQ(f.uOffset, luma);
        EXPECT_EQ(f.vOffset, luma + luma / 4);
        EXPECT_EQ(f.frameSize, luma * 3 / 2);
        // The buffer is one luma stride longer than the three planes, 18928 bytes for 16x16.
        // CopyInPiecesEqualsTheWholeCopy relies on this tail to detect writes past the frame.
        EXPECT_EQ(f.buffer.size(), f.frameSize + static_cast<size_t>(c.lumaStride));
        EXPECT_TRUE(IsAligned(f.Plane(0)));
        // Plane points at the first border byte and Origin at the first picture pixel, 48 rows
        // down and 48 columns in: offset 5424 for a stride of 112.
        EXPECT_EQ(f.Origin(0), f.Plane(0) + 48 * c.lumaStride + 48);
        EXPECT_EQ(f.Origin(2), f.Plane(2) + 24 * c.chromaStride + 24);
    }
}

TEST(YuvFrame, RefusesSizesNoHeaderCanAnnounce) {
    YuvFrame f;
    // Covers zero, negative, not a multiple of 16 (24 and 8) and too large: 4096 is one macroblock
    // above 4080, which the layout test accepts. The same frame object is reused, so a refusal
    // must leave it unallocated.
    for (auto [w, h] :
         {std::pair{0, 16}, {16, 0}, {-16, 16}, {24, 16}, {16, 8}, {4096, 16}, {16, 4096}}) {
        EXPECT_FALSE(AllocateYuvFrame(f, w, h)) << w << "x" << h;
        EXPECT_FALSE(f.allocated());
    }
}

TEST(YuvFrame, ExtendBordersReplicatesEdgePixelsIntoEveryBorder) {
    YuvFrame f;
    ASSERT_TRUE(AllocateYuvFrame(f, 32, 48));
    FillPattern(f);
    ExtendBorders(f);
    for (int plane = 0; plane < 3; ++plane) {
        const int border = plane == 0 ? kLumaBorder : kChromaBorder;
        const int w = plane == 0 ? f.width : f.width / 2;
        const int h = plane == 0 ? f.height : f.height / 2;
        const int stride = f.Stride(plane);
        const uint8_t* base = f.Plane(plane);
        auto picture = [&](int y, int x) { return base[(y + border) * stride + x + border]; };
        for (int y = -border; y < h + border; ++y) {
            for (int x = -border; x < w + border; ++x) {
                // Clamping to the picture gives the pixel that a border position must repeat. In
                // the 32x48 luma plane, x = -5, y = 50 must equal column 0 of row 47. Corners
                // clamp in both directions and so take the corner pixel.
                const int cy = y < 0 ? 0 : y >= h ? h - 1 : y;
                const int cx = x < 0 ? 0 : x >= w ? w - 1 : x;
                ASSERT_EQ(base[(y + border) * stride + x + border], picture(cy, cx))
                    << "plane " << plane << " at " << x << "," << y;
            }
        }
    }
}

TEST(YuvFrame, CopyAndLoadReferencePicture) {
    YuvFrame source;
    YuvFrame copy;
    ASSERT_TRUE(AllocateYuvFrame(source, 48, 32));
    ASSERT_TRUE(AllocateYuvFrame(copy, 48, 32));
    FillPattern(source);
    ExtendBorders(source);
    CopyYuvFrame(copy, source);
    // Compares frameSize bytes, which includes the borders but leaves out the extra stride at the
    // end of the buffer.
    EXPECT_EQ(std::memcmp(copy.buffer.data(), source.buffer.data(), source.frameSize), 0);

    // A host picture with padded strides lands at the picture origins, borders extended.
    std::vector<uint8_t> y(64 * 32), u(40 * 16), v(40 * 16);
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i * 13);
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(i * 5 + 1);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 3 + 2);
    // Luma is 48x32 with a stride of 64 and chroma 24x16 with a stride of 40. The host strides
    // differ from the frame's own 144 and 72, so the rows have to be copied one at a time.
    PictureDescriptor picture{48, 32, 64, 24, 16, 40, y.data(), u.data(), v.data()};
    YuvFrame loaded;
    ASSERT_TRUE(AllocateYuvFrame(loaded, 48, 32));
    LoadReferencePicture(loaded, picture);
    for (int row = 0; row < 32; ++row) {
        ASSERT_EQ(std::memcmp(loaded.Origin(0) + row * loaded.lumaStride, &y[row * 64], 48), 0);
        // The byte just left of the origin is border, so it must repeat the first pixel of its
        // row. This shows that loading also extends the borders.
        EXPECT_EQ(loaded.Origin(0)[row * loaded.lumaStride - 1], y[row * 64]);
    }
    for (int row = 0; row < 16; ++row) {
        ASSERT_EQ(std::memcmp(loaded.Origin(1) + row * loaded.chromaStride, &u[row * 40], 24), 0);
        ASSERT_EQ(std::memcmp(loaded.Origin(2) + row * loaded.chromaStride, &v[row * 40], 24), 0);
    }
    EXPECT_EQ(loaded.Plane(0)[0], y[0]);  // top-left corner of the border
}

// The pieces of a copy, taken in any order, cover the whole frame and nothing past it; with
// more pieces than the frame has 64-byte lines some are empty.
TEST(YuvFrame, CopyInPiecesEqualsTheWholeCopy) {
    struct Case {
        int width, height, pieces;
    };
    // A 16x16 frame holds 18816 bytes, which is 294 lines of 64 bytes, so with 100000 pieces most
    // have nothing to copy.
    for (const Case c : {Case{48, 32, 1}, Case{48, 32, 3}, Case{176, 144, 8}, Case{16, 16, 7},
                         Case{16, 16, 100000}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << ", " << c.pieces);
        YuvFrame source;
        YuvFrame copy;
        ASSERT_TRUE(AllocateYuvFrame(source, c.width, c.height));
        ASSERT_TRUE(AllocateYuvFrame(copy, c.width, c.height));
        FillPattern(source);
        ExtendBorders(source);
        // Past frameSize the copy's bytes stay as they were.
        std::memset(copy.buffer.data(), 0xA5, copy.frameSize + copy.lumaStride);
        // Runs from the last piece to the first, so a piece that depended on an earlier one having
        // run would fail the comparison.
        for (int piece = c.pieces - 1; piece >= 0; --piece) {
            CopyYuvFramePiece(copy, source, piece, c.pieces);
        }
        CopyYuvFramePiece(copy, source, c.pieces, c.pieces);  // out of range: nothing
        EXPECT_EQ(std::memcmp(copy.buffer.data(), source.buffer.data(), source.frameSize), 0);
        for (size_t i = copy.frameSize; i < copy.frameSize + copy.lumaStride; ++i) {
            ASSERT_EQ(copy.buffer.data()[i], 0xA5) << i;
        }
    }
}

TEST(DecoderInstance, GeometryOfTheSmallestPicture) {
    DecoderInstancePtr d = CreateDecoderInstance(16, 16, PlainCodecRoutines());
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->sizeValid);
    EXPECT_EQ(d->geometry.lumaStride, 112);
    EXPECT_EQ(d->geometry.chromaStride, 56);
    EXPECT_EQ(d->lumaPlaneSize, 112u * 112u);
    // One macroblock of picture plus three of border on each side (48 / 16) gives 7 rows and 7
    // columns. Picture macroblock (0, 0) therefore sits at index 24 of the grid.
    EXPECT_EQ(d->macroblockRows, 7);
    EXPECT_EQ(d->macroblockColumns, 7);
    EXPECT_EQ(MacroblockIndex(*d, 0, 0), 3 * 7 + 3);
    EXPECT_EQ(d->lumaBlocks, 4);
    EXPECT_EQ(d->chromaBlocks, 1);
    // Four 8x8 luma blocks plus one block in each of the two chroma planes. Border macroblocks do
    // not count here.
    EXPECT_EQ(d->totalBlocks, 6);
    EXPECT_EQ(d->cpuFree, 70);
    EXPECT_EQ(d->geometry.blockWidth, 8);
    EXPECT_EQ(d->geometry.blockHeight, 8);
    EXPECT_TRUE(IsAligned(d->coefficients));
    EXPECT_TRUE(IsAligned(d->idctOutput));
    EXPECT_TRUE(IsAligned(d->predictionBlock));
    EXPECT_TRUE(IsAligned(d->referenceWork));
    EXPECT_TRUE(IsAligned(d->blockInfo));
    EXPECT_TRUE(IsAligned(d->macroblockModes));
    EXPECT_TRUE(IsAligned(d->macroblockVectors));
    for (int i = 0; i < d->macroblockCount; ++i) {
        EXPECT_EQ(d->macroblockModes[i], CodingMode::Intra);
    }
    ASSERT_NE(d->dequant, nullptr);
    for (int b = 0; b < d->totalBlocks; ++b) {
        EXPECT_EQ(d->blockInfo[b], 1u) << "every block counts as coded, intra, no vector";
    }
    // A new frame starts with luma 0 and chroma 128, the neutral chroma value, so it is black and
    // not green.
    EXPECT_EQ(d->lastFrame.Plane(0)[0], 0);
    EXPECT_EQ(d->lastFrame.Plane(1)[0], 128);
}

TEST(DecoderInstance, CandidateOffsetsFollowTheGridWidth) {
    DecoderInstancePtr d = CreateDecoderInstance(176, 144, PlainCodecRoutines());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->macroblockColumns, 17);
    EXPECT_EQ(d->macroblockRows, 15);
    // Offsets are relative to the current macroblock in a grid 17 wide: -17 is above, -1 left, -18
    // above left, -15 one row up and two to the right. They reach at most two rows or columns
    // away, which the three-macroblock border keeps inside the grid.
    const std::array<int32_t, 12> expected = {-17, -1,  -18, -16, -34, -2,
                                              -19, -35, -33, -15, -36, -32};
    EXPECT_EQ(d->candidateOffsets, expected);
}

TEST(DecoderInstance, ResizeReallocatesAndFailureLeavesNoBuffers) {
    DecoderInstancePtr d = CreateDecoderInstance(320, 240, PlainCodecRoutines());
    ASSERT_NE(d, nullptr);
    // SetDecoderSize takes the wanted size from these fields, so they must be written before the
    // call.
    d->width = 64;
    d->height = 32;
    ASSERT_EQ(SetDecoderSize(*d), ResizeStatus::kOk);
    EXPECT_EQ(d->lastFrame.width, 64);
    EXPECT_EQ(d->goldenFrame.height, 32);
    EXPECT_EQ(d->macroblockColumns, 10);
    // 64x32 has 4 * 2 macroblocks of 6 blocks each.
    EXPECT_EQ(d->totalBlocks, 48);

    // The cap is 2048 pixels. 80x32 is 2560 and fails, and the failure drops the old buffers
    // instead of keeping the previous size usable.
    d->maxPictureArea = 64 * 32;
    d->width = 80;
    EXPECT_EQ(SetDecoderSize(*d), ResizeStatus::kBeyondCap);
    EXPECT_FALSE(d->sizeValid);
    EXPECT_FALSE(d->lastFrame.allocated());
    EXPECT_FALSE(d->currentFrame.allocated());
    EXPECT_EQ(d->macroblockModes, nullptr);
    EXPECT_EQ(d->blockInfo, nullptr);

    // Back at 64x32 the area equals the cap, which is allowed, and the same instance recovers
    // without being recreated.
    d->width = 64;
    EXPECT_EQ(SetDecoderSize(*d), ResizeStatus::kOk);
    EXPECT_TRUE(d->sizeValid);
    EXPECT_TRUE(d->lastFrame.allocated());
}

TEST(DecoderInstance, LargestAnnouncedSizeIsAllocatedAndLargerIsRefused) {
    DecoderInstancePtr d = CreateDecoderInstance(16, 16, PlainCodecRoutines());
    ASSERT_NE(d, nullptr);
    d->width = kMaxCodedDimension;
    d->height = kMaxCodedDimension;
    ASSERT_EQ(SetDecoderSize(*d), ResizeStatus::kOk);
    EXPECT_EQ(d->lastFrame.lumaStride, 4176);
    // 4080 / 16 = 255 macroblocks plus 6 of border in each direction.
    EXPECT_EQ(d->macroblockCount, (255 + 6) * (255 + 6));
    d->width = kMaxCodedDimension + 16;
    EXPECT_EQ(SetDecoderSize(*d), ResizeStatus::kInvalidSize);
}

TEST(DecoderInstance, ResizeSaysWhyItFailed) {
    struct Case {
        int width, height;
        int64_t cap;
        int32_t outputSize;  // 0: the instance's own
        ResizeStatus expected;
    };
    // A cap of 0 means no limit. With a cap of 64 * 48 = 3072, a picture of exactly that area
    // passes and 64x64 = 4096 does not.
    const Case cases[] = {
        {64, 48, 0, 0, ResizeStatus::kOk},
        {0, 48, 0, 0, ResizeStatus::kInvalidSize},
        {64, -16, 0, 0, ResizeStatus::kInvalidSize},
        {72, 48, 0, 0, ResizeStatus::kInvalidSize},
        {64, kMaxCodedDimension + 16, 0, 0, ResizeStatus::kInvalidSize},
        {64, 48, 64 * 48, 0, ResizeStatus::kOk},
        {64, 64, 64 * 48, 0, ResizeStatus::kBeyondCap},
        // A scaling buffer for this host size is more than any allocator grants.
        {64, 48, 0, INT32_MAX, ResizeStatus::kOutOfMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        DecoderInstancePtr d = CreateDecoderInstance(32, 32, PlainCodecRoutines());
        ASSERT_NE(d, nullptr);
        d->width = c.width;
        d->height = c.height;
        d->maxPictureArea = c.cap;
        if (c.outputSize != 0) d->outputWidth = d->outputHeight = c.outputSize;
        // Taken before SetDecoderSize so that it judges the requested size without any effect of
        // the resize.
        const ResizeStatus check = CheckDecoderSize(*d);
        EXPECT_EQ(SetDecoderSize(*d), c.expected);
        // The check looks at the size and the cap but allocates nothing, so running out of memory
        // is the one failure it cannot predict.
        EXPECT_EQ(check, c.expected == ResizeStatus::kOutOfMemory ? ResizeStatus::kOk : c.expected);
        EXPECT_EQ(d->sizeValid, c.expected == ResizeStatus::kOk);
        EXPECT_EQ(d->lastFrame.allocated(), c.expected == ResizeStatus::kOk);
    }
}

TEST(DecoderInstance, HostSizesAreRoundedToMacroblocksAndGetAScalingBuffer) {
    struct Case {
        int width, height, codedWidth, codedHeight;
        bool scalingBuffer;
    };
    // Sizes round up to a multiple of 16 and are clamped to 16..4080: 100x75 becomes 112x80, and
    // -5x7000 becomes 16x4080. The scaling buffer appears for 100x75, where host and coded size
    // differ, but not for host sizes with a zero or negative side.
    for (const Case c : {Case{320, 240, 320, 240, false}, Case{100, 75, 112, 80, true},
                         Case{0, 0, 16, 16, false}, Case{-5, 7000, 16, 4080, false}}) {
        DecoderInstancePtr d = CreateDecoderInstance(c.width, c.height, PlainCodecRoutines());
        ASSERT_NE(d, nullptr) << c.width << "x" << c.height;
        EXPECT_EQ(d->width, c.codedWidth);
        EXPECT_EQ(d->height, c.codedHeight);
        // The output size keeps the host's raw numbers, even where the coded size was clamped.
        EXPECT_EQ(d->outputWidth, c.width);
        EXPECT_EQ(d->outputHeight, c.height);
        EXPECT_EQ(!d->scalingBuffer.empty(), c.scalingBuffer) << c.width << "x" << c.height;
    }
}

TEST(DecoderInstance, PostProcessingLevelFollowsSpeedAndPictureSize) {
    struct Case {
        uint32_t cycles;
        int32_t cpuFree;
        int32_t level;
    };
    // 320 x 240: sqrt(76800) = 277.1; x = 27713 / (cycles * cpuFree / 100).
    const Case cases[] = {{1000, 70, 6}, {450, 70, 5}, {420, 70, 4}, {300, 70, 8},
                          {250, 70, 0},  {0, 70, 0},   {1000, 0, 0}, {1, 70, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(PostProcessingLevelForSpeed(320, 240, c.cycles, c.cpuFree), c.level)
            << c.cycles << " cycles/us, " << c.cpuFree << "% free";
    }
    // Every resize re-evaluates it while load adaptation is on.
    DecoderInstancePtr d = CreateDecoderInstance(320, 240, PlainCodecRoutines());
    ASSERT_NE(d, nullptr);
    d->cyclesPerMicrosecond = 300;
    ASSERT_EQ(SetDecoderSize(*d), ResizeStatus::kOk);
    EXPECT_EQ(d->postProcessingLevel, 8);
    // With cpuFree at 0 the level is left alone. Recomputing it would give 0, as in the table
    // above, so the 3 surviving shows that the resize skipped the calculation.
    d->cpuFree = 0;
    d->postProcessingLevel = 3;
    ASSERT_EQ(SetDecoderSize(*d), ResizeStatus::kOk);
    EXPECT_EQ(d->postProcessingLevel, 3);
}

}  // namespace
}  // namespace kz9
