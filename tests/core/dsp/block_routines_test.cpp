/*
 * Checks the plain block routines against values computed in the tests: building pixels from
 * residuals and references, averaging, widening to words, subtracting and copying. The routines
 * are called through the table of PlainCommonRoutines. Apart from the reference work area, pixel
 * destinations are Surface objects: a test compares the block first and then calls
 * ExpectOnlyBlockWritten for the bytes around it. Pixel buffers have a pitch, while residuals and
 * other word blocks are packed eight to a row.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/common_routines.h"
#include "support/checkasm.h"

namespace kz9 {
namespace {

constexpr int kPitch = 24;
constexpr uint8_t kCanary = 0x88;

// A destination with canary bytes around the block at (2, 2) to catch stray writes.
struct Surface {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kPitch * 16, kCanary);
    uint8_t* block() { return bytes.data() + 2 * kPitch + 2; }
    // Row and column may be negative to reach the canary: (0, 0) is byte 50 and (-2, -2) is byte
    // 0. There is no range check, so stay within rows -2..13 and columns -2..21.
    uint8_t at(int r, int c) const { return bytes[static_cast<size_t>((2 + r) * kPitch + 2 + c)]; }
    void ExpectOnlyBlockWritten(int rows = 8, int columns = 8) const {
        // These ranges visit all 16 x 24 bytes, so a write between two rows of the block is
        // noticed as well as one before or after it.
        for (int r = -2; r < 14; ++r)
            for (int c = -2; c < kPitch - 2; ++c) {
                const bool inside = r >= 0 && r < rows && c >= 0 && c < columns;
                if (!inside) {
                    ASSERT_EQ(at(r, c), kCanary) << r << "," << c;
                }
            }
    }
};

std::array<int16_t, 64> Filled(int16_t v) {
    std::array<int16_t, 64> a;
    a.fill(v);
    return a;
}

// Without a reference the residual is added to 128, so 6 gives 134 and -200 is limited to 0. 32700
// + 128 = 32828 becomes -32708 in 16 bits, which is why it ends at 0 and not at 255.
TEST(BlockBuilderTest, IntraAddsMidGreyAndClamps) {
    struct Row {
        int16_t residual;
        uint8_t expected;
    };
    // 32700 + 128 wraps in the 16-bit sum and stores as 0, like the word lanes of the wide tiers.
    const Row rows[] = {{6, 134},   {-200, 0}, {200, 255}, {-128, 0},
                        {127, 255}, {0, 128},  {32700, 0}, {-32768, 0}};
    for (const Row& r : rows) {
        Surface s;
        auto work = Filled(0);
        const auto residual = Filled(r.residual);
        kz9test::PlainCommonRoutines().buildIntraBlock(work.data(), s.block(), residual.data(),
                                                       kPitch);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) ASSERT_EQ(s.at(y, x), r.expected) << r.residual;
        s.ExpectOnlyBlockWritten();
    }
}

TEST(BlockBuilderTest, CopyAndPredictedAddTheResidualPerPixel) {
    std::mt19937 rng(9);
    std::vector<uint8_t> reference(kPitch * 16);
    for (auto& p : reference) p = static_cast<uint8_t>(rng());
    std::array<int16_t, 64> residual, prediction;
    // Residuals of up to 300 either way on pixels of 0..255 allow sums from -300 to 555, far
    // enough to need the clamp at both ends.
    std::uniform_int_distribution<int> res(-300, 300);
    for (int i = 0; i < 64; ++i) {
        residual[i] = static_cast<int16_t>(res(rng));
        prediction[i] = static_cast<int16_t>(rng() & 0xFF);
    }
    Surface copied, predicted;
    auto work = Filled(0);
    const uint8_t* ref = reference.data() + 2 * kPitch + 2;
    kz9test::PlainCommonRoutines().buildCopyBlock(work.data(), copied.block(), ref, residual.data(),
                                                  kPitch);
    kz9test::PlainCommonRoutines().buildPredictedBlock(prediction.data(), residual.data(),
                                                       predicted.block(), kPitch);
    auto clamp = [](int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); };
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const int i = 8 * y + x;
            ASSERT_EQ(copied.at(y, x), clamp(ref[y * kPitch + x] + residual[i]));
            ASSERT_EQ(predicted.at(y, x), clamp(prediction[i] + residual[i]));
        }
    copied.ExpectOnlyBlockWritten();
    predicted.ExpectOnlyBlockWritten();
}

TEST(BlockBuilderTest, AveragingAndWordForms) {
    std::vector<uint8_t> a(kPitch * 8), b(kPitch * 8);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<uint8_t>(i * 7);
        b[i] = static_cast<uint8_t>(255 - i * 3);
    }
    std::array<int16_t, 64> avg, words, diff;
    const CommonRoutines& r = kz9test::PlainCommonRoutines();
    r.averageBlocks(a.data(), b.data(), avg.data(), kPitch);
    r.copyToWords(a.data(), words.data(), kPitch);
    // Subtract works in place: the block starts with what is to be taken away (100) and ends as
    // pixel minus that, so a pixel of 0 gives -100.
    diff = Filled(100);
    r.subtract(a.data(), diff.data(), kPitch);
    Surface s;
    auto work = Filled(0);
    const auto residual = Filled(-10);
    r.buildAverageBlock(work.data(), s.block(), a.data(), b.data(), residual.data(), kPitch);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const int p = y * kPitch + x;
            // The mean is rounded down: at p = 0 the pixels 0 and 255 give 127, and with the
            // residual of -10 the built pixel is 117.
            const int mean = (a[p] + b[p]) >> 1;
            ASSERT_EQ(avg[8 * y + x], mean);
            ASSERT_EQ(words[8 * y + x], a[p]);
            ASSERT_EQ(diff[8 * y + x], a[p] - 100);
            ASSERT_EQ(s.at(y, x), mean - 10 < 0 ? 0 : mean - 10);
        }
    s.ExpectOnlyBlockWritten();
}

TEST(BlockCopyTest, CopiesExactlyTheBlock) {
    std::vector<uint8_t> source(kPitch * 16);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i);
    Surface eight;
    kz9test::PlainCommonRoutines().copyBlock(source.data() + 2 * kPitch + 2, eight.block(), kPitch);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) ASSERT_EQ(eight.at(y, x), source[(2 + y) * kPitch + 2 + x]);
    eight.ExpectOnlyBlockWritten();

    // 12 x 12 between different pitches.
    Surface twelve;
    // The source pitch of 20 differs from the destination's 24, so exchanging the two would fetch
    // wrong pixels from the second row on.
    kz9test::PlainCommonRoutines().copy12x12(source.data() + 1, twelve.block(), 20, kPitch);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) ASSERT_EQ(twelve.at(y, x), source[1 + y * 20 + x]);
    twelve.ExpectOnlyBlockWritten(12, 12);

    // Into the reference work area: whole rows, their last four bytes cleared.
    std::array<uint8_t, kReferenceWorkRows * kReferenceWorkPitch> work;
    // A non-zero fill, so that the zeros expected in the last four bytes of a row must have been
    // written by the routine.
    work.fill(0xee);
    kz9test::PlainCommonRoutines().copyReferenceWork(source.data() + 3, work.data(), 20);
    for (int y = 0; y < kReferenceWorkRows; ++y)
        for (int x = 0; x < kReferenceWorkPitch; ++x)
            ASSERT_EQ(work[static_cast<size_t>(y * kReferenceWorkPitch + x)],
                      x < 12 ? source[static_cast<size_t>(3 + y * 20 + x)] : 0)
                << y << " " << x;
}

}  // namespace
}  // namespace kz9
