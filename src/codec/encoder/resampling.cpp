/*
 * Turns a resample level or the host's forced ratios into a coded size and brings the encoder's
 * state into line with it. SelectResampleRatio picks the ratio and SetScaledSize applies it. The
 * steps there depend on each other: ratio and coded size are stored first, the decoder is resized
 * next, and only then is the source picture prepared, since that reads both from the decoder
 * instance.
 */
#include "encoder/resampling.h"

#include <algorithm>
#include <array>

#include "encoder/source_picture.h"

namespace kz9 {

namespace {

struct LevelRatios {
    ScaleRatio progressive;
    ScaleRatio interlaced;
};

// Interlaced pictures keep their height longer: halving it leaves one field.
constexpr std::array<LevelRatios, kMaxResampleLevel + 1> kLevelRatios = {{
    {{1, 1, 1, 1}, {1, 1, 1, 1}},
    {{4, 5, 1, 1}, {4, 5, 1, 1}},
    {{4, 5, 4, 5}, {3, 5, 1, 1}},
    {{3, 5, 4, 5}, {1, 2, 1, 1}},
    {{3, 5, 3, 5}, {3, 5, 1, 2}},
    {{1, 2, 1, 2}, {1, 2, 1, 2}},
}};

// Rounds up, so a partial sample counts as a whole one: 1279 * 4 / 5 gives 1024.
[[nodiscard]] int64_t ScaledSide(int32_t side, int32_t num, int32_t den) {
    return (int64_t{side} * num + den - 1) / den;
}

// The downscaler needs at least one output line per strip of 8 input lines and two samples of
// chroma to repeat at the edges.
[[nodiscard]] bool Makeable(int32_t side, int32_t num, int32_t den) {
    // The first two tests ensure that den is at least 1 before ScaledSide divides by it.
    return num >= 1 && den >= num && 8 * int64_t{num} >= den && ScaledSide(side, num, den) >= 4;
}

// Rounds the scaled side up to a multiple of 16: 1080 at 1/2 is 540, coded as 544.
[[nodiscard]] int32_t CodedSide(int32_t side, int32_t num, int32_t den) {
    return static_cast<int32_t>((ScaledSide(side, num, den) + 15) / 16 * 16);
}

}  // namespace

ScaleRatio ResampleLevelRatio(int32_t level, bool interlaced) {
    const LevelRatios& r =
        kLevelRatios[static_cast<size_t>(std::clamp(level, 0, kMaxResampleLevel))];
    return interlaced ? r.interlaced : r.progressive;
}

bool SelectResampleRatio(EncoderInstance& e) {
    const ForcedRatios& f = e.picture.forcedRatios;
    const PictureDescriptor& s = e.current.sourceDescriptor;
    ScaleRatio ratio =
        ResampleLevelRatio(e.picture.resampleLevel, e.reconstruction->header.interlaced != 0);
    // Forced ratios the downscaler cannot make (the host may give any) leave the table's.
    if (f.inForce != 0 && Makeable(s.width, f.horizontalNumerator, f.horizontalDenominator) &&
        Makeable(s.height, f.verticalNumerator, f.verticalDenominator)) {
        ratio = {f.horizontalNumerator, f.horizontalDenominator, f.verticalNumerator,
                 f.verticalDenominator};
    }
    return SetScaledSize(e, ratio);
}

bool SetScaledSize(EncoderInstance& e, const ScaleRatio& ratio) {
    DecoderInstance& d = *e.reconstruction;
    EncoderPictureState& p = e.picture;
    const PictureDescriptor& s = e.current.sourceDescriptor;
    // Stored denominator first: the decoder reads the pair as display / coded.
    d.geometry.horizontalScaleNumerator = ratio.hDen;
    d.geometry.horizontalScaleDenominator = ratio.hNum;
    d.geometry.verticalScaleNumerator = ratio.vDen;
    d.geometry.verticalScaleDenominator = ratio.vNum;
    p.codedWidth = p.codedStride = CodedSide(s.width, ratio.hNum, ratio.hDen);
    p.codedHeight = CodedSide(s.height, ratio.vNum, ratio.vDen);
    p.codedChromaWidth = p.codedChromaStride = p.codedWidth / 2;
    p.codedChromaHeight = p.codedHeight / 2;

    // An unchanged, valid size skips the resize. SetDecoderSize is given nothing but d, so the new
    // size is stored there first.
    if (p.codedWidth != d.width || p.codedHeight != d.height || !d.sizeValid) {
        d.width = p.codedWidth;
        d.height = p.codedHeight;
        if (SetDecoderSize(d) != ResizeStatus::kOk) return false;
    }
    d.displayWidth = d.geometry.displayWidth = s.width;
    d.displayHeight = d.geometry.displayHeight = s.height;
    // The coded size scaled back up, padding included: 544 lines at 1/2 give 1088, while the
    // display height stays 1080.
    d.scaledWidth = d.width * ratio.hDen / ratio.hNum;
    d.scaledHeight = d.height * ratio.vDen / ratio.vNum;
    if (!PrepareSourcePicture(e, true)) return false;

    EncoderRateControl& rate = e.rate;
    const int64_t sides = int64_t{s.width} + s.height;
    // The key-frame budget shrinks with the sum of the sides, not the area: 1920x1080 coded as
    // 960x544 keeps 1504/3000, about half. It is then limited to half of targetBitRate.
    const int64_t capped = (int64_t{p.codedWidth} + p.codedHeight) * rate.keyFrameBits / sides;
    rate.keyFrameBitsCapped =
        static_cast<int32_t>(std::min<int64_t>(capped, rate.targetBitRate / 2));
    return true;
}

}  // namespace kz9
