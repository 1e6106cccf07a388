/*
 * Appends the last frame's whole buffer in a single write, opening and closing the file on each
 * call and ignoring write errors.
 */
#include "driver/reconstruction_dump.h"

#include <cstdio>

#include "decoder/decoder_instance.h"
#include "frame/yuv_frame.h"

namespace kz9 {

void DumpReconstruction(const DecoderInstance& d) {
    const YuvFrame& frame = d.lastFrame;
    if (!frame.allocated()) return;
    std::FILE* file = std::fopen("test.raw", "ab");
    if (file == nullptr) return;
    (void)std::fwrite(frame.Plane(0), 1, frame.frameSize, file);
    std::fclose(file);
}

}  // namespace kz9
