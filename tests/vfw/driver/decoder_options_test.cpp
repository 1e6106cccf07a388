// The driver's decoder options as they reach an instance.
#include "driver/decoder_options.h"
#include "decoder/codec_routines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decoder/decoder_instance.h"
#include "driver/decoder_registry.h"
#include "driver/load_init.h"
#include "frame/yuv_frame.h"
#include "postproc/post_processor.h"

namespace kz9 {
namespace {

// Works through the codes on one instance in sequence, so later checks rely on values set earlier;
// cpuFree, for example, is still 70 near the end.
TEST(DecoderOptionsTest, EachCodeReachesItsField) {
    EnsureLibraryInitialised();
    DecoderInstancePtr d = CreateDecoderInstance(352, 288, PlainCodecRoutines());
    ASSERT_NE(d, nullptr);
    // Set by hand so that the level computed from free CPU time does not depend on the machine
    // running the test.
    d->cyclesPerMicrosecond = 500;

    SetDecoderOption(*d, kDecoderOptionPostProcessingLevel, 5);
    EXPECT_EQ(d->postProcessingLevel, 5);
    EXPECT_EQ(d->cpuFree, 0);
    // sqrt(352 x 288) / 350 x 100 = 90.97: level 4.
    SetDecoderOption(*d, kDecoderOptionCpuFree, 70);
    EXPECT_EQ(d->postProcessingLevel, 4);
    EXPECT_EQ(d->cpuFree, 70);
    SetDecoderOption(*d, kDecoderOptionPostProcessingLevel, 0);
    // The adaptive request carries no percentage of its own: it recomputes the level from the
    // stored 70, which brings 0 back to 4.
    SetDecoderOption(*d, kDecoderOptionPostProcessingLevel, kAdaptiveLevelRequest);
    EXPECT_EQ(d->postProcessingLevel, 4);
    EXPECT_EQ(d->cpuFree, 70);
    d->cyclesPerMicrosecond = 0;  // unknown speed
    SetDecoderOption(*d, kDecoderOptionCpuFree, 70);
    EXPECT_EQ(d->postProcessingLevel, 0);

    SetDecoderOption(*d, kDecoderOptionBlackClamp, 16);
    SetDecoderOption(*d, kDecoderOptionWhiteClamp, 20);
    SetDecoderOption(*d, kDecoderOptionDeinterlace, 1);
    SetDecoderOption(*d, kDecoderOptionAddNoise, 0);
    EXPECT_EQ(d->blackClamp, 16);
    EXPECT_EQ(d->whiteClamp, 20);
    EXPECT_EQ(d->deinterlace, 1);
    EXPECT_EQ(d->addNoise, 0);
    // Noise is kept in two places; the option has to update the post-processor's copy too.
    EXPECT_EQ(d->postProcessor->addNoise, 0);

    // Codes the instance does not take change nothing, a null picture included.
    for (const int32_t code : {2, 3, 4, 10, -1, 7}) {
        SetDecoderOption(*d, code, 0);
    }
    EXPECT_EQ(d->postProcessingLevel, 0);
    EXPECT_EQ(d->cpuFree, 70);
    EXPECT_EQ(d->blackClamp, 16);

    // A host picture becomes the last and the golden frame.
    std::vector<uint8_t> y(352 * 288, 77), u(176 * 144, 99), v(176 * 144, 111);
    // Three different fill values reveal swapped planes. The samples checked include the last luma
    // pixel (351, 287) and the last chroma row, so a copy that stops early or mishandles the
    // stride is caught.
    PictureDescriptor picture{352, 288, 352, 176, 144, 176, y.data(), u.data(), v.data()};
    SetDecoderOption(*d, kDecoderOptionReferencePicture, reinterpret_cast<intptr_t>(&picture));
    for (YuvFrame* frame : {&d->lastFrame, &d->goldenFrame}) {
        EXPECT_EQ(frame->Origin(0)[287 * frame->lumaStride + 351], 77);
        EXPECT_EQ(frame->Origin(1)[5], 99);
        EXPECT_EQ(frame->Origin(2)[143 * frame->chromaStride], 111);
    }
}

}  // namespace
}  // namespace kz9
