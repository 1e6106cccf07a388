// Frames from the test stream writer through the decoder, against pictures worked out here
// independently: DC-only intra blocks, copies, golden references, shifts and bilinear
// interpolation, in every partition layout and token coding.

#include "support/stream_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/picture.h"

namespace kz9test {
namespace {

// Expected planes in the decoder's memory order: row 0 is the first coded macroblock row,
// which is the bottom of the picture.
struct Planes {
    // Size in luma pixels. The chroma planes are half as wide and half as high.
    int width = 0, height = 0;
    // Plane 0 is luma, 1 and 2 are chroma, stored row after row. Samples are ints, but Expected
    // clamps them to 0..255 before storing them.
    std::array<std::vector<int>, 3> p;
    Planes() = default;
    // Dividing by 4 needs even dimensions; Expected passes multiples of 16.
    Planes(int w, int h) : width(w), height(h) {
        p[0].assign(static_cast<size_t>(w) * h, 0);
        p[1].assign(static_cast<size_t>(w) * h / 4, 0);
        p[2].assign(static_cast<size_t>(w) * h / 4, 0);
    }
    int W(int plane) const { return plane ? width / 2 : width; }
    int H(int plane) const { return plane ? height / 2 : height; }
    // No bounds check here: coordinates outside the plane must go through Clamped.
    int& At(int plane, int x, int y) { return p[plane][static_cast<size_t>(y) * W(plane) + x]; }
    // Reference pixels beyond the picture repeat its edge (the replicated border).
    int Clamped(int plane, int x, int y) const {
        // The axes are clamped separately, so a position off a corner reads the corner pixel.
        x = std::clamp(x, 0, W(plane) - 1);
        y = std::clamp(y, 0, H(plane) - 1);
        return p[plane][static_cast<size_t>(y) * W(plane) + x];
    }
    Picture ToPicture() const {
        Picture out(width, height);
        for (int plane = 0; plane < 3; ++plane) {
            for (int y = 0; y < H(plane); ++y) {
                for (int x = 0; x < W(plane); ++x) {
                    // Memory row 0 becomes the last picture row, H - 1. The narrowing cast loses
                    // nothing because the samples already lie in 0..255.
                    out.At(plane, x, H(plane) - 1 - y) =
                        static_cast<uint8_t>(p[plane][static_cast<size_t>(y) * W(plane) + x]);
                }
            }
        }
        return out;
    }
};

// Inverse transform of one block as the decoder chooses it by maxPos (zigzag extent).
std::array<int, 64> Residual(const Block& coef, int quantizer, int maxPos) {
    // Coefficients arrive in zigzag order and the residual leaves in raster order, 8 * row +
    // column. maxPos selects one of three paths: DC only, the first ten coefficients, or all 64.
    std::array<int, 64> out{};
    const int dcFactor = 4 * kDcStep[quantizer], acFactor = 4 * kAcStep[quantizer];
    if (maxPos <= 1) {
        // One rounded value fills the block: a dequantized DC of 100 gives (100 + 15) >> 5 = 3.
        // With a scan order that has no repeats and starts at 0, maxPos <= 1 means that there are
        // no nonzero AC values, so none are dropped here.
        out.fill((coef[0] * dcFactor + 15) >> 5);
        return out;
    }
    std::array<int, 64> x{};
    // The short path reads zigzag positions 0 to 9 only, so at maxPos 10 the value in coef[10]
    // does not take part. Positions not read stay zero in x.
    for (int k = 0; k < (maxPos <= 10 ? 10 : 64); ++k) {
        x[kZigzag[k]] = coef[k] * (k == 0 ? dcFactor : acFactor);
    }
    auto M = [](int a, int c) {
        // Fixed-point multiply by c / 65536. The product is formed unsigned because it can exceed
        // 31 bits, which would be undefined for int; the cast back restores the sign. The shift
        // rounds down, so M(100, C4) is 70 but M(-100, C4) is -71. Regrouping the terms below can
        // therefore change results.
        return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(c)) >> 16;
    };
    // One 8-point transform: the odd inputs feed A to D, the even ones E to H, and the sums and
    // differences at the end join the halves.
    auto pass = [&](std::array<int, 8> in, int round, int shift) {
        const int C1 = 64277, C2 = 60547, C3 = 54491, C4 = 46341, C5 = 36410, C6 = 25080,
                  C7 = 12785;
        const int A = M(in[1], C1) + M(in[7], C7), B = M(in[1], C7) - M(in[7], C1);
        const int C = M(in[3], C3) + M(in[5], C5), D = M(in[5], C3) - M(in[3], C5);
        const int Ad = M(A - C, C4), Bd = M(B - D, C4), Cd = A + C, Dd = B + D;
        const int E = M(in[0] + in[4], C4), F = M(in[0] - in[4], C4);
        const int G = M(in[2], C2) + M(in[6], C6), H = M(in[2], C6) - M(in[6], C2);
        // The rounding term goes into Ed, Gd, Add and Fd. Each output contains exactly one of
        // these, so rounding is counted once per output.
        const int Ed = E - G + round, Gd = E + G + round, Add = F + Ad + round, Bdd = Bd + H;
        const int Fd = F - Ad + round, Hd = Bd - H;
        std::array<int, 8> y = {Gd + Cd, Add + Bdd, Add - Bdd, Ed + Dd,
                                Ed - Dd, Fd + Hd,   Fd - Hd,   Gd - Cd};
        // Only the low 16 bits survive, so an oversized value wraps instead of saturating.
        for (int& v : y) v = static_cast<int16_t>(v >> shift);
        return y;
    };
    std::array<int, 64> rows{};
    for (int r = 0; r < 8; ++r) {
        std::array<int, 8> in;
        for (int c = 0; c < 8; ++c) in[c] = x[8 * r + c];
        // Rows go first, without rounding or shift. As M discards fractions, transforming columns
        // first could give different pixels.
        const auto y = pass(in, 0, 0);
        for (int c = 0; c < 8; ++c) rows[8 * r + c] = y[c];
    }
    for (int c = 0; c < 8; ++c) {
        std::array<int, 8> in;
        for (int r = 0; r < 8; ++r) in[r] = rows[8 * r + c];
        // The column pass removes the remaining scale with (v + 8) >> 4. A lone dequantized DC of
        // 100 becomes 70 after the rows, then 49, then 57 >> 4 = 3, the same as the DC-only path.
        const auto y = pass(in, 8, 4);
        for (int r = 0; r < 8; ++r) out[8 * r + c] = y[r];
    }
    return out;
}

// maxPos as the token decoder reports it: the zigzag extent of the scan up to the EOB.
int MaxPosition(const Block& coef, const std::array<uint8_t, 64>& order) {
    // Index in the scan, not in the block, of the last nonzero AC value. It stays 0 for a block
    // with DC alone.
    int last = 0;
    for (int i = 1; i < 64; ++i) {
        if (coef[order[i]] != 0) last = i;
    }
    int m = 0;
    // The entry after the last nonzero value counts too, since the EOB is read there; the limit of
    // 63 keeps the index inside the array. In an identity order, a last value at 9 gives 10 and
    // the short transform, while one at 10 gives 11 and the full transform.
    for (int i = 0; i <= std::min(last + 1, 63); ++i) m = std::max<int>(m, order[i]);
    return m;
}

// Block b of macroblock (r, c): the pixel positions it covers, in memory order.
template <typename F>
void ForBlockPixels(int r, int c, int b, bool field, F f) {
    // Blocks 4 and 5 map to planes 1 and 2. Field coding rearranges luma only.
    if (b >= 4) {
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) f(b - 3, 8 * c + x, 8 * r + y);
        }
        return;
    }
    // Pixels are visited in raster order within the block. Expected relies on this to step through
    // the residual with a plain counter.
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            const int row = field ? 2 * y + (b >> 1) : 8 * (b >> 1) + y;
            f(0, 16 * c + 8 * (b & 1) + x, 16 * r + row);
        }
    }
}

// Bilinear prediction of one pixel with a vector in quarter luma / eighth chroma pixels.
int Bilinear(const Planes& ref, int plane, int x, int y, Vector v) {
    // The same vector covers half the distance in chroma: 6 means 1.5 luma pixels but 0.75 chroma
    // pixels.
    const int shift = plane ? 3 : 2;
    const int one = 1 << shift;
    // Plain division rounds toward zero, which would make the fraction of a negative vector
    // negative. Rounding down turns luma -5 into -2 whole pixels plus 3 quarters.
    auto floorDiv = [&](int a) { return a >= 0 ? a / one : -((-a + one - 1) / one); };
    const int ix = floorDiv(v.x), iy = floorDiv(v.y);
    int fx = v.x - ix * one, fy = v.y - iy * one;
    if (!plane) fx *= 2, fy *= 2;  // luma fractions in eighths
    auto px = [&](int dx, int dy) { return ref.Clamped(plane, x + ix + dx, y + iy + dy); };
    if (fx == 0 && fy == 0) return px(0, 0);
    // Weights sum to 128. A fraction of 6 eighths gives 32 and 96, so pixels 10 and 20 blend to
    // (320 + 1920 + 64) >> 7 = 18.
    const int w1x = 16 * fx, w0x = 128 - w1x, w1y = 16 * fy, w0y = 128 - w1y;
    if (fy == 0) return (px(0, 0) * w0x + px(1, 0) * w1x + 64) >> 7;
    if (fx == 0) return (px(0, 0) * w0y + px(0, 1) * w1y + 64) >> 7;
    // Both rows are blended and rounded horizontally before the vertical blend. A single combined
    // rounding would differ in some pixels.
    const int a = (px(0, 0) * w0x + px(1, 0) * w1x + 64) >> 7;
    const int b = (px(0, 1) * w0x + px(1, 1) * w1x + 64) >> 7;
    return (a * w0y + b * w1y + 64) >> 7;
}

// Four-tap prediction of one luma pixel (Advanced Profile, filterMode 1).
int FourTap(const Planes& ref, int x, int y, Vector v) {
    // Indexed by the fraction in eighths; each row sums to 128, so flat areas keep their value.
    // Quarter-pixel luma vectors reach only the even rows.
    static constexpr int kTaps[8][4] = {{0, 128, 0, 0},    {-4, 118, 16, -2}, {-7, 106, 34, -5},
                                        {-8, 90, 53, -7},  {-8, 72, 72, -8},  {-7, 53, 90, -8},
                                        {-5, 34, 106, -7}, {-2, 16, 118, -4}};
    auto floorDiv = [](int a) { return a >= 0 ? a / 4 : -((-a + 3) / 4); };
    const int ix = floorDiv(v.x), iy = floorDiv(v.y);
    // Doubling quarters gives 0, 2, 4 or 6. For v.x = -5, ix is -2 and fx is 6.
    const int fx = 2 * (v.x - 4 * ix), fy = 2 * (v.y - 4 * iy);
    auto px = [&](int dx, int dy) { return ref.Clamped(0, x + ix + dx, y + iy + dy); };
    auto filter = [](const int* t, int a, int b, int c, int d) {
        // Negative taps can overshoot: 0, 255, 255, 0 at half a pixel gives 287 before the clamp.
        // Clamping after each pass, not just at the end, affects the two-dimensional result.
        return std::clamp((a * t[0] + b * t[1] + c * t[2] + d * t[3] + 64) >> 7, 0, 255);
    };
    if (fx == 0 && fy == 0) return px(0, 0);
    if (fy == 0) return filter(kTaps[fx], px(-1, 0), px(0, 0), px(1, 0), px(2, 0));
    if (fx == 0) return filter(kTaps[fy], px(0, -1), px(0, 0), px(0, 1), px(0, 2));
    int h[4];
    for (int k = 0; k < 4; ++k) {
        // Rows y - 1 to y + 2 around the whole-pixel position are filtered horizontally; h[1] is
        // the row of that position itself, matching the second tap of the vertical filter.
        h[k] = filter(kTaps[fx], px(-1, k - 1), px(0, k - 1), px(1, k - 1), px(2, k - 1));
    }
    return filter(kTaps[fy], h[0], h[1], h[2], h[3]);
}

// Run calls Expected and Expected reads Stream's members, so both are declared ahead of their
// definitions.
struct Stream;
Planes Expected(const Stream& s, const FrameSpec& f, const std::vector<MacroblockResult>& res);

// One coded sequence. Writer, decoder and the two reference pictures must advance together, so
// frames of a sequence go through Run in order, starting with a key frame.
struct Stream {
    StreamWriter writer;
    TestDecoder decoder;
    Planes last, golden;
    bool fourTap = false;  // luma sub-pixel prediction uses the four-tap filter

    // Writes and decodes the frame and checks the picture against the one worked out here.
    void Run(const FrameSpec& f) {
        // Must be set before Expected reads it. Inter frames leave it alone, so the key frame's
        // choice holds until the next key frame.
        if (f.key) fourTap = f.profile != 0 && f.filterMode == 1;
        // Writing comes first because Expected takes the modes, vectors, scan order and picture
        // size from the writer.
        const auto bytes = writer.WriteFrame(f);
        const Planes expected = Expected(*this, f, writer.LastResults());
        ASSERT_EQ(decoder.Decode(bytes), 0);
        const Picture got = decoder.Shown();
        const Picture want = expected.ToPicture();
        // The pixel loops take their bounds from the expected picture, so a size mismatch has to
        // stop the check here.
        ASSERT_EQ(got.width, want.width);
        ASSERT_EQ(got.height, want.height);
        for (int plane = 0; plane < 3; ++plane) {
            for (int row = 0; row < want.PlaneHeight(plane); ++row) {
                for (int x = 0; x < want.PlaneWidth(plane); ++x) {
                    ASSERT_EQ(got.At(plane, x, row), want.At(plane, x, row))
                        << "plane " << plane << " x " << x << " row from top " << row;
                }
            }
        }
        // References come from the expected picture, not the decoded one, so decoder errors cannot
        // leak into later expectations. They change only after the comparison: a frame that
        // refreshes golden still predicts from the old one. A failed assertion returns earlier and
        // leaves them stale, which is why multi-frame tests stop there.
        last = expected;
        if (f.key || f.goldenRefresh) golden = expected;
    }
};

// Reconstruction of a frame whose blocks carry only a DC, from the writer's derived modes.
Planes Expected(const Stream& s, const FrameSpec& f, const std::vector<MacroblockResult>& res) {
    // AC coefficients are reconstructed as well, since Residual handles whole blocks. No loop
    // filter is modelled, so frames using one must choose vectors that it does not affect.
    const int rows = s.writer.mbRows(), cols = s.writer.mbCols();
    Planes out(16 * cols, 16 * rows);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const size_t i = static_cast<size_t>(r) * cols + c;
            const MacroblockSpec& mb = f.macroblocks[i];
            // Key frames are intra throughout, whatever mode the results carry.
            const int mode = f.key ? kIntra : res[i].mode;
            const bool golden = mode == kNoVectorGolden || mode == kNewVectorGolden ||
                                mode == kNearestGolden || mode == kNearGolden;
            const Planes& ref = golden ? s.golden : s.last;
            for (int b = 0; b < 6; ++b) {
                // The transform is chosen per block with the scan order in force for this frame,
                // so a custom scan can change the path taken for identical coefficients.
                const auto residual = Residual(mb.blocks[b], f.quantizer,
                                               MaxPosition(mb.blocks[b], s.writer.scanOrder()));
                // The derived vector is used rather than the one in the spec, because modes such
                // as near and nearest take theirs from elsewhere.
                const Vector v = res[i].vectors[b];
                int k = 0;
                ForBlockPixels(r, c, b, mb.fieldCoded, [&](int plane, int x, int y) {
                    // Intra blocks start from a flat 128, so one without coefficients stays 128.
                    // The four-tap filter is for luma; chroma stays bilinear in either case.
                    const int pred = mode == kIntra            ? 128
                                     : s.fourTap && plane == 0 ? FourTap(ref, x, y, v)
                                                               : Bilinear(ref, plane, x, y, v);
                    out.At(plane, x, y) = std::clamp(pred + residual[k++], 0, 255);
                });
            }
        }
    }
    return out;
}

// One way of packing the same picture data; the tests copy these fields into their frame specs.
struct Layout {
    const char* name;
    int profile;
    bool multiPartition;
    bool huffman;
};

const Layout kLayouts[] = {
    {"simple, bool tokens", 0, true, false},
    {"simple, offset without the flag", 0, false, false},
    {"simple, huffman tokens", 0, true, true},
    {"advanced, one partition", 3, false, false},
    {"advanced, two partitions", 3, true, false},
};

// Replaces only the DC, so AC values already present survive. With range 40, values run from -40
// to 40; the cast to int before the subtraction keeps negative results from wrapping as unsigned.
void RandomDcs(FrameSpec& f, std::mt19937& rng, int range) {
    for (MacroblockSpec& mb : f.macroblocks) {
        for (int b = 0; b < 6; ++b) {
            // Runs of zero DCs exercise the zero-DC runs of Huffman mode.
            mb.blocks[b][0] =
                (rng() % 4 == 0) ? 0 : static_cast<int>(rng() % (2 * range + 1)) - range;
        }
    }
}

TEST(StreamWriterDecodeTest, KeyFramesOfDcBlocks) {
    struct Size {
        int cols, rows, quantizer;
    };
    const Size sizes[] = {{1, 1, 0}, {2, 2, 63}, {3, 2, 31}, {11, 9, 45}};
    for (const Layout& layout : kLayouts) {
        for (const Size& size : sizes) {
            SCOPED_TRACE(testing::Message()
                         << layout.name << ", " << size.cols << "x" << size.rows);
            Stream s;
            // The seed depends on the size alone, so every layout codes the same DC values for a
            // given size.
            std::mt19937 rng(static_cast<uint32_t>(size.cols * 7 + size.rows));
            FrameSpec f = KeyFrame(size.cols, size.rows, size.quantizer);
            f.profile = layout.profile;
            f.multiPartition = layout.multiPartition;
            f.huffman = layout.huffman;
            RandomDcs(f, rng, 40);
            // A failure here does not spoil the following cases, as each has its own Stream.
            s.Run(f);
        }
    }
}

// The first coded macroblock row is the bottom of the picture; the first column the left.
TEST(StreamWriterDecodeTest, PictureOrientation) {
    Stream s;
    // Macroblock 3 is row 1, column 1. Its block 3 covers memory rows 24 to 31, which are picture
    // rows 0 to 7 at the right edge.
    FrameSpec f = KeyFrame(2, 2, 63);
    f.macroblocks[0].blocks[0] = DcBlock(-60);  // first coded: bottom left, its Y0 block
    f.macroblocks[3].blocks[3] = DcBlock(60);
    s.Run(f);
    const Picture p = s.decoder.Shown();
    EXPECT_LT(p.At(0, 0, 31), 128);  // bottom-left pixel
    EXPECT_GT(p.At(0, 31, 0), 128);  // top-right pixel
    // The top-left macroblock has no coefficients and keeps the intra value of 128.
    EXPECT_EQ(p.At(0, 0, 0), 128);
}

// Overwrites modes, vectors and whole blocks, so any RandomDcs or RandomAc call for the same frame
// has to come after it.
void RandomModes(FrameSpec& f, std::mt19937& rng, int vectorRange, int vectorStep) {
    auto randomVector = [&] {
        // Range 40 with step 4 gives 21 values from -40 to 40. The range should be a multiple of
        // the step, otherwise the values miss zero and the whole-pixel grid.
        const int n = 2 * vectorRange / vectorStep + 1;
        return Vector{static_cast<int>(rng() % n) * vectorStep - vectorRange,
                      static_cast<int>(rng() % n) * vectorStep - vectorRange};
    };
    for (MacroblockSpec& mb : f.macroblocks) {
        mb.mode = static_cast<int>(rng() % 10);
        mb.vector = randomVector();
        static constexpr int kBlockModes[] = {kNoVectorLast, kNewVectorLast, kNearestLast,
                                              kNearLast};
        // Block modes and vectors are filled in whatever the macroblock mode is; the writer's
        // results decide what Expected uses.
        for (int b = 0; b < 4; ++b) {
            mb.blockModes[b] = kBlockModes[rng() % 4];
            mb.blockVectors[b] = randomVector();
        }
        for (int b = 0; b < 6; ++b) {
            mb.blocks[b] = DcBlock(rng() % 3 == 0 ? static_cast<int>(rng() % 9) - 4 : 0);
        }
    }
}

TEST(StreamWriterDecodeTest, InterFrames) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        Stream s;
        std::mt19937 rng(11);
        auto prepare = [&](FrameSpec f) {
            f.profile = layout.profile;
            f.multiPartition = layout.multiPartition;
            f.huffman = layout.huffman;
            return f;
        };
        FrameSpec key = prepare(KeyFrame(6, 5, 20));
        RandomDcs(key, rng, 60);
        ASSERT_NO_FATAL_FAILURE(s.Run(key));

        // An intra picture that leaves the golden frame alone, then a copy of it.
        FrameSpec intra = prepare(InterFrame(s.writer, kIntra, 20));
        RandomDcs(intra, rng, 30);
        ASSERT_NO_FATAL_FAILURE(s.Run(intra));
        ASSERT_NO_FATAL_FAILURE(s.Run(prepare(InterFrame(s.writer, kNoVectorLast, 20))));
        // The golden frame is still the key frame; refresh it with this copy.
        FrameSpec gold = prepare(InterFrame(s.writer, kNoVectorGolden, 20));
        gold.goldenRefresh = true;
        ASSERT_NO_FATAL_FAILURE(s.Run(gold));

        // Every mode with whole-pixel and then quarter-pixel vectors, some with residuals;
        // later frames change the mode, vector and token probabilities.
        for (int n = 0; n < 6; ++n) {
            SCOPED_TRACE(testing::Message() << "random frame " << n);
            FrameSpec f = prepare(InterFrame(s.writer, kIntra, 10 + 8 * n));
            // Step 4 is one whole luma pixel but only half a chroma pixel, so chroma is
            // interpolated even in the first two frames.
            RandomModes(f, rng, 40, n < 2 ? 4 : 1);
            // Frames 4 and 5 then predict from a golden picture that is no longer the key frame.
            f.goldenRefresh = n == 3;
            if (n >= 4) {
                // Sets 0 and 2 get a preset from 0 to 15; set 1 has -1 and receives explicit
                // deltas instead.
                f.updates.modePreset = {static_cast<int>(rng() % 16), -1,
                                        static_cast<int>(rng() % 16)};
                ModeDeltas deltas;
                deltas.repeat = {4, -8, 12, 0, 16, -20, 24, 0, 40, -100};
                deltas.mode = {-4, 8, 0, -12, 0, 20, -24, 508, 0, 4};
                f.updates.modeDeltas[1] = deltas;
                // Starting from the defaults changes a few probabilities and leaves the others as
                // they were, so updated and untouched entries occur together.
                VectorModel v = kDefaultVectorModel;
                v.form = {100, 200};
                v.sign = {1, 254};
                v.shortTree[1][3] = 2;
                v.longBits[0][7] = 64;
                f.updates.vectorModel = v;
                std::array<std::array<uint8_t, 14>, 2> runs = kDefaultRunProbs;
                runs[0][0] = 60;
                runs[1][4] = 220;
                f.updates.runProbs = runs;
            }
            ASSERT_NO_FATAL_FAILURE(s.Run(f));
        }
    }
}

TEST(StreamWriterDecodeTest, ProbabilityAndScanUpdates) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        Stream s;
        std::mt19937 rng(5);
        for (int n = 0; n < 4; ++n) {
            FrameSpec f = n == 0 ? KeyFrame(4, 3, 40) : InterFrame(s.writer, kNoVectorLast, 40);
            f.profile = layout.profile;
            f.multiPartition = layout.multiPartition;
            f.huffman = layout.huffman;
            RandomDcs(f, rng, 20);
            std::array<std::array<uint8_t, 11>, 2> dc;
            for (auto& plane : dc) {
                // Yields even values from 2 to 254, never 0.
                for (auto& p : plane) p = static_cast<uint8_t>(2 + 2 * (rng() % 127));
            }
            f.updates.dcProbs = dc;
            std::array<std::array<std::array<std::array<uint8_t, 11>, 6>, 3>, 2> ac;
            for (auto& a : ac) {
                for (auto& b : a) {
                    for (auto& c : b) {
                        // About half the AC probabilities are 1, the rest even values from 2 to
                        // 254.
                        for (auto& p : c)
                            p = static_cast<uint8_t>(rng() % 2 ? 1 : 2 + 2 * (rng() % 127));
                    }
                }
            }
            f.updates.acProbs = ac;
            std::array<uint8_t, 64> bands = kProgressiveScanBands;
            // Index 0, the DC, is never touched. The new order can place a high position right
            // after the DC; MaxPosition then exceeds 1 even for a block with DC alone, and
            // Residual takes a longer path.
            for (int k = 0; k < 10; ++k) bands[1 + rng() % 63] = static_cast<uint8_t>(rng() % 16);
            f.updates.scanBands = bands;
            ASSERT_NO_FATAL_FAILURE(s.Run(f));
        }
    }
}

// Interlaced pictures: field-coded macroblocks hold the even lines in Y0, Y1 and the odd ones
// in Y2, Y3; inter frames predict them with whole-pixel vectors.
TEST(StreamWriterDecodeTest, InterlacedFrames) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        Stream s;
        std::mt19937 rng(3);
        FrameSpec key = KeyFrame(4, 4, 30);
        key.profile = layout.profile;
        key.multiPartition = layout.multiPartition;
        key.huffman = layout.huffman;
        key.interlaced = true;
        key.fieldProbability = 90;
        RandomDcs(key, rng, 50);
        // Field and frame macroblocks are mixed at random within the picture.
        for (MacroblockSpec& mb : key.macroblocks) mb.fieldCoded = rng() % 2;
        ASSERT_NO_FATAL_FAILURE(s.Run(key));
        for (int n = 0; n < 3; ++n) {
            FrameSpec f = InterFrame(s.writer, kIntra, 30);
            f.multiPartition = layout.multiPartition;
            f.huffman = layout.huffman;
            f.fieldProbability = 200;
            // Whole-pixel luma vectors matter here: Bilinear mixes neighbouring picture lines,
            // which in a field-coded macroblock belong to different fields.
            RandomModes(f, rng, 24, 4);
            for (MacroblockSpec& mb : f.macroblocks) mb.fieldCoded = rng() % 2;
            ASSERT_NO_FATAL_FAILURE(s.Run(f));
        }
    }
}

// Fills zigzag positions from 1 up and leaves the DC alone. A position may be drawn twice and a
// magnitude may be 0, so the count is an upper limit on nonzero values.
void RandomAc(FrameSpec& f, std::mt19937& rng) {
    for (MacroblockSpec& mb : f.macroblocks) {
        for (Block& b : mb.blocks) {
            const int kind = static_cast<int>(rng() % 4);  // none, low, wide, large values
            const int count = kind == 0 ? 0 : kind == 1 ? 3 : 12;
            for (int n = 0; n < count; ++n) {
                // The low kind reaches position 10 at most, near the boundary between the
                // ten-coefficient and the full transform.
                const int pos = 1 + static_cast<int>(rng() % (kind == 1 ? 10 : 63));
                const int mag =
                    kind == 3 ? static_cast<int>(rng() % 120) : static_cast<int>(rng() % 6);
                b[pos] = rng() % 2 ? mag : -mag;
            }
        }
    }
}

// Coefficient tokens of every kind (values of each category, zero runs of both sets, EOB at
// every position, runs to the end) reconstructed through all three transforms.
TEST(StreamWriterDecodeTest, AcCoefficients) {
    for (const Layout& layout : kLayouts) {
        for (bool customScan : {false, true}) {
            SCOPED_TRACE(testing::Message() << layout.name << (customScan ? ", custom scan" : ""));
            Stream s;
            std::mt19937 rng(customScan ? 17 : 23);
            for (int n = 0; n < 4; ++n) {
                FrameSpec f =
                    n == 0 ? KeyFrame(5, 3, 50) : InterFrame(s.writer, kIntra, 50 - 9 * n);
                f.profile = layout.profile;
                f.multiPartition = layout.multiPartition;
                f.huffman = layout.huffman;
                // Has to precede the two calls below, because it replaces whole blocks and would
                // erase their coefficients.
                if (n > 0) RandomModes(f, rng, 16, n == 1 ? 4 : 1);
                RandomDcs(f, rng, 25);
                RandomAc(f, rng);
                if (customScan) {
                    std::array<uint8_t, 64> bands{};
                    // All 63 AC positions get a random band here, while band 0 of the DC stays.
                    for (int k = 1; k < 64; ++k) bands[k] = static_cast<uint8_t>(rng() % 16);
                    f.updates.scanBands = bands;
                }
                ASSERT_NO_FATAL_FAILURE(s.Run(f));
            }
        }
    }
}

// Advanced Profile prediction: the four-tap luma filter, and the reference loop filter, which
// leaves blocks alone whose source does not cross an 8 x 8 block edge of the reference.
TEST(StreamWriterDecodeTest, AdvancedProfileFilters) {
    for (bool multiPartition : {false, true}) {
        SCOPED_TRACE(multiPartition ? "two partitions" : "one partition");
        Stream s;
        std::mt19937 rng(29);
        FrameSpec key = KeyFrame(5, 4, 25);
        key.profile = 3;
        key.multiPartition = multiPartition;
        // Together with the nonzero profile this makes Run use FourTap for the whole sequence,
        // including inter frames that do not set filterMode.
        key.filterMode = 1;
        RandomDcs(key, rng, 60);
        RandomAc(key, rng);
        ASSERT_NO_FATAL_FAILURE(s.Run(key));
        for (int n = 0; n < 3; ++n) {
            FrameSpec f = InterFrame(s.writer, kIntra, 25);
            f.multiPartition = multiPartition;
            RandomModes(f, rng, 30, 1);
            ASSERT_NO_FATAL_FAILURE(s.Run(f));
        }
        for (int selector : {2, 3}) {
            FrameSpec f = InterFrame(s.writer, kIntra, 25);
            f.multiPartition = multiPartition;
            f.loopFilterSelector = selector;
            // 64 units are 16 luma or 8 chroma pixels, so a source block lands exactly on the 8 x
            // 8 grid. Expected has no loop filter and would disagree with other vectors.
            RandomModes(f, rng, 64, 64);  // whole chroma blocks: no reference edge crossed
            for (MacroblockSpec& mb : f.macroblocks) {
                // Four separate luma vectors must be reduced to one for chroma. An average of 64,
                // 0, 0 and 0, for example, is 16, or two chroma pixels, which is off the grid.
                if (mb.mode == kFourVectors) mb.mode = kNewVectorLast;
            }
            ASSERT_NO_FATAL_FAILURE(s.Run(f));
        }
    }
}

}  // namespace
}  // namespace kz9test
