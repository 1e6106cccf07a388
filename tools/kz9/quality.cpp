/*
 * Scores decoded I420 pictures against their source, one pair at a time. QualityMeter::Add turns
 * each pair into squared errors, PSNR values and, if asked, a luma SSIM, and adds them to running
 * sums. Totals derives the averages from those sums without changing them, so it can be called
 * between frames. Both go through PsnrFromError, which gives single frames and whole streams the
 * same cap.
 */
#include "quality.h"

#include <algorithm>
#include <cmath>

namespace kz9tool {
namespace {

constexpr int kWindow = 11;
constexpr double kSigma = 1.5;
// 6.5025 and 58.5225: they keep the SSIM quotient defined where a window is black or flat and its
// means or variances are zero.
constexpr double kC1 = (0.01 * 255) * (0.01 * 255);
constexpr double kC2 = (0.03 * 255) * (0.03 * 255);

std::array<double, kWindow> GaussianWeights() {
    std::array<double, kWindow> w{};
    double sum = 0;
    for (int i = 0; i < kWindow; ++i) {
        const double d = i - kWindow / 2;
        w[i] = std::exp(-d * d / (2 * kSigma * kSigma));
        sum += w[i];
    }
    // With weights summing to 1, a flat area's weighted mean is its own value, which the variance
    // formulas in LumaSsim rely on.
    for (double& v : w) v /= sum;
    return w;
}

}  // namespace

// A mean squared error of 1 gives about 48.13 dB. The early return avoids dividing by zero; the
// cap also holds tiny errors to 100, such as one sample off by one in 2073600, which would give
// about 111.3.
double PsnrFromError(double squaredError, double samples) {
    if (squaredError <= 0 || samples <= 0) return 100.0;
    const double p = 10.0 * std::log10(255.0 * 255.0 * samples / squaredError);
    return std::min(p, 100.0);
}

// The Gaussian is separable, so two passes of 11 taps replace 121 products per moment. Rows are
// read width bytes apart, so both planes must be packed without padding.
double LumaSsim(std::span<const uint8_t> a, std::span<const uint8_t> b, int width, int height,
                std::vector<double>& scratch) {
    if (width < kWindow || height < kWindow) return 1.0;
    static const auto kWeights = GaussianWeights();
    // Horizontal pass of the five moments into scratch, then the vertical pass per position.
    const int cols = width - kWindow + 1;
    const size_t plane = static_cast<size_t>(cols) * static_cast<size_t>(height);
    // Five planes of cols x height, one per moment; rows stay at full height because the vertical
    // pass still needs them.
    scratch.assign(5 * plane, 0.0);
    for (int y = 0; y < height; ++y) {
        const uint8_t* ra = a.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
        const uint8_t* rb = b.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
        for (int x = 0; x < cols; ++x) {
            double m[5] = {0, 0, 0, 0, 0};
            for (int k = 0; k < kWindow; ++k) {
                const double va = ra[x + k];
                const double vb = rb[x + k];
                const double w = kWeights[k];
                m[0] += w * va;
                m[1] += w * vb;
                m[2] += w * va * va;
                m[3] += w * vb * vb;
                m[4] += w * va * vb;
            }
            const size_t at =
                static_cast<size_t>(y) * static_cast<size_t>(cols) + static_cast<size_t>(x);
            for (int i = 0; i < 5; ++i) scratch[static_cast<size_t>(i) * plane + at] = m[i];
        }
    }
    double sum = 0;
    const int rows = height - kWindow + 1;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            double m[5] = {0, 0, 0, 0, 0};
            for (int k = 0; k < kWindow; ++k) {
                const size_t at =
                    static_cast<size_t>(y + k) * static_cast<size_t>(cols) + static_cast<size_t>(x);
                for (int i = 0; i < 5; ++i) {
                    m[i] += kWeights[k] * scratch[static_cast<size_t>(i) * plane + at];
                }
            }
            // Variance and covariance as the mean of products minus the product of means.
            const double va = m[2] - m[0] * m[0];
            const double vb = m[3] - m[1] * m[1];
            const double cov = m[4] - m[0] * m[1];
            sum += ((2 * m[0] * m[1] + kC1) * (2 * cov + kC2)) /
                   ((m[0] * m[0] + m[1] * m[1] + kC1) * (va + vb + kC2));
        }
    }
    return sum / (static_cast<double>(rows) * cols);
}

QualityMeter::QualityMeter(int width, int height, bool ssim)
    : width_(width), height_(height), ssim_(ssim) {}

void QualityMeter::Add(std::span<const uint8_t> source, std::span<const uint8_t> decoded) {
    const size_t w = static_cast<size_t>(width_);
    const size_t h = static_cast<size_t>(height_);
    const size_t luma = w * h;
    // Odd sides round up: 5 x 3 has 15 luma and 6 samples per chroma plane, so both spans need 27
    // bytes.
    const size_t chroma = ((w + 1) / 2) * ((h + 1) / 2);
    const std::array<size_t, 3> offsets = {0, luma, luma + chroma};
    const std::array<size_t, 3> sizes = {luma, chroma, chroma};
    std::array<double, 3> error{};
    for (size_t p = 0; p < 3; ++p) {
        uint64_t e = 0;
        for (size_t i = 0; i < sizes[p]; ++i) {
            const int d = source[offsets[p] + i] - decoded[offsets[p] + i];
            e += static_cast<uint64_t>(d * d);
        }
        error[p] = static_cast<double>(e);
        squaredError_[p] += error[p];
        psnrSum_[p] += PsnrFromError(error[p], static_cast<double>(sizes[p]));
    }
    // Pools the errors before the logarithm, so planes count by their sample numbers.
    psnrSum_[3] +=
        PsnrFromError(error[0] + error[1] + error[2], static_cast<double>(luma + 2 * chroma));
    if (ssim_)
        ssimSum_ += LumaSsim(source.first(luma), decoded.first(luma), width_, height_, scratch_);
    ++frames_;
}

QualityTotals QualityMeter::Totals() const {
    QualityTotals t;
    t.frames = frames_;
    if (frames_ == 0) return t;
    const double n = static_cast<double>(frames_);
    const double w = width_;
    const double h = height_;
    const double luma = w * h;
    const double chroma = std::floor((w + 1) / 2) * std::floor((h + 1) / 2);
    for (size_t p = 0; p < 4; ++p) t.meanPsnr[p] = psnrSum_[p] / n;
    // Pooling lets bad frames weigh more: equal frames at 100 and 48.13 dB average 74.07, but give
    // 51.14 here.
    t.globalPsnr[0] = PsnrFromError(squaredError_[0], luma * n);
    t.globalPsnr[1] = PsnrFromError(squaredError_[1], chroma * n);
    t.globalPsnr[2] = PsnrFromError(squaredError_[2], chroma * n);
    t.globalPsnr[3] = PsnrFromError(squaredError_[0] + squaredError_[1] + squaredError_[2],
                                    (luma + 2 * chroma) * n);
    t.meanSsim = ssimSum_ / n;
    return t;
}

}  // namespace kz9tool
