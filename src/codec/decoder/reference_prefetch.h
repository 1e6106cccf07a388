#pragma once

#include <cstddef>

#include "decoder/reconstruct.h"
#include "frame/yuv_frame.h"

namespace kz9 {

// How many macroblocks ahead the reference pixels are fetched into the cache: the reads of a
// prediction are scattered over 12 to 20 lines of the plane, each a cache miss when it comes.
inline constexpr int kPrefetchDistance = 2;

inline void PrefetchLine(const uint8_t* p) noexcept {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// The area of the last frame that a macroblock predicted with a short vector reads: its 16 x 16
// luma and 8 x 8 chroma blocks with the filter taps around them.
inline void PrefetchReference(const FrameReconstruction& f, int row, int column) noexcept {
    if (f.last[0] == nullptr) return;
    const uint8_t* luma = f.last[0] +
                          static_cast<ptrdiff_t>(kLumaBorder + 16 * row - 2) * f.lumaStride +
                          kLumaBorder + 16 * column - 2;
    for (int r = 0; r < 20; ++r, luma += f.lumaStride) {
        PrefetchLine(luma);
        PrefetchLine(luma + 19);
    }
    const ptrdiff_t chromaOffset =
        static_cast<ptrdiff_t>(kChromaBorder + 8 * row - 2) * f.chromaStride + kChromaBorder +
        8 * column - 2;
    for (int plane = 1; plane < 3; ++plane) {
        const uint8_t* chroma = f.last[static_cast<size_t>(plane)] + chromaOffset;
        for (int r = 0; r < 12; ++r, chroma += f.chromaStride) {
            PrefetchLine(chroma);
            PrefetchLine(chroma + 11);
        }
    }
}

}  // namespace kz9
