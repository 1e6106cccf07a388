/*
 * Checks the arithmetic that decides whether a coded frame must be coded again.
 * ComputeFrameBitWindow turns rate settings into bit limits and a quantizer range, JudgeFramePass
 * compares one pass with them, and HoldRecodeQuantizer keeps the next index inside what remains.
 * The judge changes both the window and the active lower quantizer through its arguments, so the
 * tests rebuild these before a new scenario.
 */
#include "encoder/recode_loop.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kz9 {
namespace {

TEST(RecodeLoopTest, BitWindowByFrameKindAndBufferState) {
    struct Case {
        const char* name;
        FrameBitWindowInputs in;
        int64_t maxBits;
        int64_t minBits;
        int32_t lowQ;
    };
    FrameBitWindowInputs base;
    base.targetBits = 8000;
    base.bitsPerFrame = 10000;
    base.peakPercent = 100;
    base.activeLowerQuantizer = 12;
    base.upperQuantizer = 63;
    base.optimalLevel = 50000;
    // Copies base before changing it, so no row inherits another row's settings.
    const auto with = [&base](auto change) {
        FrameBitWindowInputs in = base;
        change(in);
        return in;
    };
    const Case kCases[] = {
        {"key", with([](auto& in) { in.keyFrame = true; }), 10000, 0, 20},
        {"key, full buffer", with([](auto& in) {
             in.keyFrame = true;
             in.bufferModel = true;
             in.bufferLevel = 50000;
             // Already above the key-frame lowQ of 20 seen in the other key rows, so 25 is kept.
             in.activeLowerQuantizer = 25;
         }),
         14000, 0, 25},
        {"key, buffer short", with([](auto& in) {
             in.keyFrame = true;
             in.bufferModel = true;
             // One below optimalLevel; the row above shows that a level equal to it already counts
             // as full.
             in.bufferLevel = 49999;
         }),
         10000, 0, 20},
        {"inter, no buffer model", base, 14000, 0, 12},
        {"inter, second pass", with([](auto& in) {
             in.bufferModel = true;
             in.secondPass = true;
         }),
         14000, 0, 12},
        {"VBR, buffer short", with([](auto& in) {
             in.bufferModel = true;
             in.variableBitRate = true;
         }),
         20000, 3000, 12},
        {"VBR, full", with([](auto& in) {
             in.bufferModel = true;
             in.variableBitRate = true;
             in.bufferLevel = 60000;
             // A tiny per-frame budget shows that these limits follow targetBits instead: 16000 is
             // twice 8000 and 4000 is half of it.
             in.bitsPerFrame = 100;
         }),
         16000, 4000, 12},
        {"CBR, buffer short", with([](auto& in) { in.bufferModel = true; }), 10000, 3000, 12},
        {"CBR, full", with([](auto& in) {
             in.bufferModel = true;
             in.bufferLevel = 50000;
         }),
         12000, 5000, 12},
        {"CBR, full, high peak", with([](auto& in) {
             in.bufferModel = true;
             in.bufferLevel = 50000;
             in.peakPercent = 200;
         }),
         16000, 5000, 12},
    };
    for (const Case& c : kCases) {
        const FrameBitWindow w = ComputeFrameBitWindow(c.in);
        EXPECT_EQ(w.maxBits, c.maxBits) << c.name;
        EXPECT_EQ(w.minBits, c.minBits) << c.name;
        EXPECT_EQ(w.lowQ, c.lowQ) << c.name;
        // An upperQuantizer of 63 still gives 60, while 44 below passes through unchanged.
        EXPECT_EQ(w.highQ, 60) << c.name;
    }
    base.upperQuantizer = 44;
    EXPECT_EQ(ComputeFrameBitWindow(base).highQ, 44);
}

FrameBitWindow Window(int64_t maxBits, int64_t minBits, int32_t lowQ, int32_t highQ) {
    FrameBitWindow w;
    w.maxBits = maxBits;
    w.minBits = minBits;
    w.lowQ = lowQ;
    w.highQ = highQ;
    return w;
}

TEST(RecodeLoopTest, PassesInsideTheWindowOrAtItsBoundsAreAccepted) {
    int32_t active = 10;
    FrameBitWindow w = Window(1000, 400, 10, 60);
    EXPECT_EQ(JudgeFramePass(w, 700, 30, active, 0).verdict, FrameBitsVerdict::kAccept);
    // Under the minimum at the highest allowed index, over the maximum at the lowest.
    EXPECT_EQ(JudgeFramePass(w, 100, 60, active, 10).verdict, FrameBitsVerdict::kAccept);
    // Index, active bound and the last argument are all 10, so the bound has no room to drop and
    // the oversized pass stands.
    EXPECT_EQ(JudgeFramePass(w, 5000, 10, active, 10).verdict, FrameBitsVerdict::kAccept);
    EXPECT_EQ(active, 10);
}

TEST(RecodeLoopTest, RejectedPassesNarrowTheWindowAndHoldTheNextIndex) {
    int32_t active = 10;
    FrameBitWindow w = Window(1000, 400, 10, 60);
    const RecodeDecision over = JudgeFramePass(w, 1200, 30, active, 0);
    EXPECT_EQ(over.verdict, FrameBitsVerdict::kTooManyBits);
    // Halfway between lowQ 10 and the rejected index 30; highQ then drops to 29 so that index 30
    // cannot be tried again.
    EXPECT_EQ(over.mid, 20);
    EXPECT_EQ(w.highQ, 29);
    // After an overshoot the next index is held between mid and highQ: 15 rises to 20, 25 stays,
    // 35 falls to 29.
    EXPECT_EQ(HoldRecodeQuantizer(over, w, 15), 20);
    EXPECT_EQ(HoldRecodeQuantizer(over, w, 25), 25);
    EXPECT_EQ(HoldRecodeQuantizer(over, w, 35), 29);

    w = Window(1000, 400, 10, 60);
    const RecodeDecision under = JudgeFramePass(w, 300, 40, active, 0);
    EXPECT_EQ(under.verdict, FrameBitsVerdict::kTooFewBits);
    EXPECT_EQ(under.mid, 50);
    EXPECT_EQ(w.lowQ, 41);
    // After an undershoot the range runs from lowQ to mid instead: 38 rises to 41 and 55 falls to
    // 50.
    EXPECT_EQ(HoldRecodeQuantizer(under, w, 38), 41);
    EXPECT_EQ(HoldRecodeQuantizer(under, w, 45), 45);
    EXPECT_EQ(HoldRecodeQuantizer(under, w, 55), 50);

    w = Window(1000, 400, 0, 60);
    const RecodeDecision atZero = JudgeFramePass(w, 2000, 0, active, 0);
    EXPECT_EQ(atZero.verdict, FrameBitsVerdict::kAccept);  // index 0 is lowQ already
    w = Window(1000, 400, 0, 60);
    // Puts lowQ below index 0 so that the pass is rejected there; highQ must then stop at 0, not
    // reach -1.
    w.lowQ = -1;
    EXPECT_EQ(JudgeFramePass(w, 2000, 0, active, 0).verdict, FrameBitsVerdict::kTooManyBits);
    EXPECT_EQ(w.highQ, 0);
}

TEST(RecodeLoopTest, OvershootAtTheLowerBoundLowersItByOnePerSixPercent) {
    int32_t active = 30;
    FrameBitWindow w = Window(1000, 0, 30, 60);
    // 13 % over: three steps (13, 7, 1).
    const RecodeDecision d = JudgeFramePass(w, 1130, 30, active, 20);
    // Lowering the bound also lowers lowQ, so index 30 is no longer the lowest allowed and the
    // pass is rejected rather than accepted.
    EXPECT_EQ(active, 27);
    EXPECT_EQ(w.lowQ, 27);
    EXPECT_EQ(d.verdict, FrameBitsVerdict::kTooManyBits);
    EXPECT_EQ(d.mid, 28);
    EXPECT_EQ(w.highQ, 29);
    // A large overshoot stops at the worst quantiser.
    active = 30;
    w = Window(1000, 0, 30, 60);
    (void)JudgeFramePass(w, 100000, 30, active, 24);
    EXPECT_EQ(active, 24);
    EXPECT_EQ(w.lowQ, 24);
    // Not at the bound, or the bound already the worst: nothing moves.
    active = 30;
    w = Window(1000, 0, 30, 60);
    (void)JudgeFramePass(w, 100000, 31, active, 24);
    EXPECT_EQ(active, 30);
    active = 24;
    w = Window(1000, 0, 24, 60);
    EXPECT_EQ(JudgeFramePass(w, 100000, 24, active, 24).verdict, FrameBitsVerdict::kAccept);
    EXPECT_EQ(active, 24);
    // A window without bits is overshot by any pass.
    active = 30;
    // With maxBits at 0 no percentage of overshoot can be formed, yet the bound must still stop at
    // the last argument, 22.
    w = Window(0, 0, 30, 60);
    (void)JudgeFramePass(w, 1, 30, active, 22);
    EXPECT_EQ(active, 22);
}

}  // namespace
}  // namespace kz9
