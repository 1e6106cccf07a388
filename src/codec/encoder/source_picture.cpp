/*
 * Fills the encoder's source buffer with the picture to be coded, either by a plain copy or
 * through the downscaler, and then runs the noise reducer over it if that is switched on.
 * PrepareSourcePicture reserves room first and takes the plane pointers from CodedSourcePicture
 * afterwards, as a new allocation would leave earlier pointers stale. The size and the ratio come
 * from the reconstruction's DecoderInstance, so both must be set before the call.
 */
#include "encoder/source_picture.h"

#include <cstring>

#include "encoder/noise_reducer.h"
#include "encoder/picture_downscaler.h"

namespace kz9 {

namespace {

// The downscaler writes whole strips: up to 10 lines past a plane's end (of the V plane, past
// the picture).
constexpr size_t kStripSlackLines = 16;

[[nodiscard]] size_t CodedBytes(const DecoderInstance& d) {
    return static_cast<size_t>(d.width) * static_cast<size_t>(d.height) * 3 / 2;
}

// Coded sides set by SetScaledSize are multiples of 16, so a 1920x1080 source coded unscaled at
// 1920x1088 does not match and goes through the downscaler.
[[nodiscard]] bool SameSize(const EncoderInstance& e) {
    const DecoderInstance& d = *e.reconstruction;
    const PictureDescriptor& s = e.current.sourceDescriptor;
    return d.width == s.width && d.height == s.height;
}

// Packs the rows without gaps, so width must equal the destination plane's stride.
void CopyPlane(uint8_t* to, const uint8_t* from, int32_t width, int32_t height, int32_t stride) {
    for (int32_t r = 0; r < height; ++r)
        std::memcpy(to + static_cast<ptrdiff_t>(r) * width,
                    from + static_cast<ptrdiff_t>(r) * stride, static_cast<size_t>(width));
}

}  // namespace

SourcePicture CodedSourcePicture(EncoderInstance& e) {
    const DecoderInstance& d = *e.reconstruction;
    const size_t luma = static_cast<size_t>(d.width) * static_cast<size_t>(d.height);
    uint8_t* y = e.work.source.data();
    SourcePicture source;
    // Each chroma plane holds a quarter of the luma size: at 320x240, U starts at 76800 and V at
    // 96000.
    source.planes = {y, y + luma, y + luma * 5 / 4};
    source.strides = {d.width, d.width / 2, d.width / 2};
    return source;
}

bool ReserveSourceBuffers(EncoderInstance& e) {
    const DecoderInstance& d = *e.reconstruction;
    size_t needed = CodedBytes(d);
    if (!SameSize(e)) {
        needed += kStripSlackLines * static_cast<size_t>(d.width);
        const size_t lines = DownscaleWorkBytes(d.width);
        if (e.work.scaleLines.size() < lines && !e.work.scaleLines.Allocate(lines)) return false;
    }
    return e.work.source.size() >= needed || e.work.source.Allocate(needed);
}

bool PrepareSourcePicture(EncoderInstance& e, bool isKey) {
    if (!ReserveSourceBuffers(e)) return false;
    const DecoderInstance& d = *e.reconstruction;
    const PictureDescriptor& s = e.current.sourceDescriptor;
    const SourcePicture coded = CodedSourcePicture(e);
    auto* y = const_cast<uint8_t*>(coded.planes[0]);
    auto* u = const_cast<uint8_t*>(coded.planes[1]);
    auto* v = const_cast<uint8_t*>(coded.planes[2]);
    if (SameSize(e)) {
        CopyPlane(y, s.y, s.width, s.height, s.stride);
        CopyPlane(u, s.u, s.chromaWidth, s.chromaHeight, s.chromaStride);
        CopyPlane(v, s.v, s.chromaWidth, s.chromaHeight, s.chromaStride);
    } else {
        const FrameGeometry& g = d.geometry;
        // The geometry holds each ratio denominator first (display / coded).
        const int32_t hDen = g.horizontalScaleNumerator, hNum = g.horizontalScaleDenominator;
        const int32_t vDen = g.verticalScaleNumerator, vNum = g.verticalScaleDenominator;
        // The mode follows the real line counts, not the ratio: 960 lines coded as 480 select half
        // height, 1080 coded as 544 do not.
        const int32_t stripMode =
            2 * d.height == s.height ? kHalfHeightStripMode : kDefaultStripMode;
        const PlaneTarget luma{y, d.width, d.width, d.height};
        const PlaneTarget cb{u, d.width / 2, d.width / 2, d.height / 2};
        const PlaneTarget cr{v, d.width / 2, d.width / 2, d.height / 2};
        DownscalePicture(s, luma, cb, cr,
                         std::span<uint8_t>(e.work.scaleLines.data(), e.work.scaleLines.size()),
                         stripMode, hDen, hNum, vDen, vNum, d.header.interlaced != 0);
    }

    NoiseReducer& reducer = e.noiseReducer;
    if (reducer.noiseLevel <= 0) return true;
    // The three planes lie back to back, so one span covers them all and leaves out the strip
    // slack.
    const size_t bytes = CodedBytes(d);
    // The history follows the coded picture, which changes size only at key frames.
    if (isKey) ResetNoiseReducer(reducer);
    ReduceNoise(reducer, std::span<uint8_t>(y, bytes));
    return true;
}

}  // namespace kz9
