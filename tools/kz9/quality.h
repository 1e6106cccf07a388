#pragma once

// Picture quality of a decoded stream against its source, both I420 top row first: PSNR of
// each plane and of all samples together (peak 255, 100 dB for identical pictures), as the
// mean of the frames' values and from the total squared error ("global"), and the luma SSIM
// (11 x 11 Gaussian window, sigma 1.5, every position where the window fits, K1 0.01, K2 0.03).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kz9tool {

[[nodiscard]] double PsnrFromError(double squaredError, double samples);

// The luma SSIM of one pair of planes of width x height with the given strides.
[[nodiscard]] double LumaSsim(std::span<const uint8_t> a, std::span<const uint8_t> b, int width,
                              int height, std::vector<double>& scratch);

struct QualityTotals {
    std::array<double, 4> meanPsnr{};  // Y, U, V, all
    std::array<double, 4> globalPsnr{};
    double meanSsim = 0;
    size_t frames = 0;
};

class QualityMeter {
  public:
    QualityMeter(int width, int height, bool ssim);
    // Two I420 pictures of the meter's size.
    void Add(std::span<const uint8_t> source, std::span<const uint8_t> decoded);
    [[nodiscard]] QualityTotals Totals() const;

  private:
    int width_;
    int height_;
    bool ssim_;
    std::array<double, 3> squaredError_{};
    std::array<double, 4> psnrSum_{};
    double ssimSum_ = 0;
    size_t frames_ = 0;
    std::vector<double> scratch_;
};

}  // namespace kz9tool
