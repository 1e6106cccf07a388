/*
 * Wraps raw planar frame memory in the picture struct the library takes, starting from a pointer
 * and size or from a clip's frame buffer. No pixels are copied, so the frame must outlive the
 * picture.
 */
#pragma once

// One contiguous I420 frame (luma, then U, then V) as the library's picture view.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kz9/kz9.h"
#include "support/y4m_clip.h"

namespace kz9test {

// Width and height must be even: 4 x 2 puts U at byte 8 and V at byte 10.
[[nodiscard]] inline kz9_picture I420Picture(int width, int height, const uint8_t* frame) {
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    kz9_picture picture{};
    picture.struct_size = sizeof picture;
    picture.width = width;
    picture.height = height;
    picture.planes[0] = frame;
    picture.planes[1] = frame + luma;
    picture.planes[2] = frame + luma + luma / 4;
    picture.strides[0] = width;
    picture.strides[1] = picture.strides[2] = width / 2;
    return picture;
}

[[nodiscard]] inline kz9_picture ClipPicture(const Y4mClip& clip,
                                             const std::vector<uint8_t>& frame) {
    return I420Picture(clip.width, clip.height, frame.data());
}

}  // namespace kz9test
