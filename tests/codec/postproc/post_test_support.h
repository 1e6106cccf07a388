#pragma once

// Small frames for the post-processing tests: a post-processor for a size and frame buffers
// of its layout with pixel access relative to each plane's picture origin.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "decoder/codec_routines.h"
#include "postproc/post_processor.h"

namespace kz9::test {

inline FrameGeometry MakeGeometry(int width, int height) {
    FrameGeometry g;
    g.width = width;
    g.height = height;
    g.lumaStride = width + 96;
    g.chromaStride = g.lumaStride / 2;
    g.displayWidth = width;
    g.displayHeight = height;
    return g;
}

// On the plain kernels unless a table is given (which must outlive the instance).
inline PostProcessorPtr MakePostProcessor(
    int width, int height,
    const PostProcessingRoutines& routines = PlainCodecRoutines().postProcessing) {
    PostProcessorPtr instance(CreatePostProcessor(MakeGeometry(width, height), routines));
    EXPECT_NE(instance, nullptr);
    return instance;
}

enum Plane { kLuma = 0, kU = 1, kV = 2 };

class TestFrame {
  public:
    TestFrame(const PostProcessor& instance, uint8_t fill)
        : instance_(&instance), bytes_(instance.frameSize, fill) {}

    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

    // x and y may reach into the border.
    uint8_t& at(int plane, int x, int y) {
        return bytes_[Offset(plane) + static_cast<ptrdiff_t>(y) * Stride(plane) + x];
    }
    uint8_t at(int plane, int x, int y) const {
        return bytes_[Offset(plane) + static_cast<ptrdiff_t>(y) * Stride(plane) + x];
    }
    uint8_t& Y(int x, int y) { return at(kLuma, x, y); }
    uint8_t Y(int x, int y) const { return at(kLuma, x, y); }

    int Width(int plane) const { return instance_->geometry.width >> (plane == kLuma ? 0 : 1); }
    int Height(int plane) const { return instance_->geometry.height >> (plane == kLuma ? 0 : 1); }
    int Stride(int plane) const {
        return plane == kLuma ? instance_->lumaStride : instance_->chromaStride;
    }
    size_t Offset(int plane) const {
        return plane == kLuma ? instance_->lumaOffset
               : plane == kU  ? instance_->uOffset
                              : instance_->vOffset;
    }

    void Fill(int plane, const std::function<int(int, int)>& value) {
        for (int y = 0; y < Height(plane); ++y) {
            for (int x = 0; x < Width(plane); ++x)
                at(plane, x, y) = static_cast<uint8_t>(value(x, y));
        }
    }

    // Picture area of one plane, row by row.
    std::vector<uint8_t> Picture(int plane) const {
        std::vector<uint8_t> out;
        for (int y = 0; y < Height(plane); ++y) {
            for (int x = 0; x < Width(plane); ++x) out.push_back(at(plane, x, y));
        }
        return out;
    }

  private:
    const PostProcessor* instance_;
    std::vector<uint8_t> bytes_;
};

// A deterministic textured picture (values spread over 0..255) with replicated borders.
inline void FillTextured(const PostProcessor& instance, TestFrame& frame, uint32_t seed) {
    uint32_t state = seed;
    for (int plane = 0; plane < 3; ++plane) {
        frame.Fill(plane, [&](int x, int y) {
            state = state * 1664525u + 1013904223u;
            // Smooth areas with small ripples and a few hard edges.
            const int base = ((x / 5 + y / 7) % 3) * 70 + 20;
            return base + static_cast<int>((state >> 24) % 13);
        });
    }
    ExtendFrameBorders(instance, frame.data());
}

}  // namespace kz9::test
