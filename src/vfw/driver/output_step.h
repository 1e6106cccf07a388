#pragma once

// The decoder's output step, from the last decoded frame to the host's picture: the level from
// load adaptation, the display picture of the codec (post-processing, clamps, scaling) with the
// diagnostic overlays drawn between its two steps, and the conversion into the host's
// OutputSurface, field by field for interlaced streams.

#include <cstddef>
#include <cstdint>

#include "convert/output_surface.h"
#include "convert/surface_conversion.h"

namespace kz9 {

struct DecoderInstance;

// Load adaptation, post-processing, overlays, clamps and scaling for one output: describes the
// picture to show in record (plane addresses at the picture's first stored row, bottom row
// first). False when there is nothing to show.
[[nodiscard]] bool PrepareOutputPicture(DecoderInstance& instance, ConverterPicture& record);

// The output step (the decoder object's decode operation calls it after every decode that did
// not fail): 0, or -6 when the surface has no converter. pictureRecord is the decoder object's
// scratch record (at least sizeof(ConverterPicture) bytes, suitably aligned), or null.
[[nodiscard]] int32_t RunOutputStep(DecoderInstance& instance, OutputSurface* surface,
                                    void* pictureRecord, int32_t renderX, int32_t renderY);

}  // namespace kz9
