/*
 * Turns a numbered option and its pointer-sized value into changes of a decoder instance.
 * SetDecoderOption picks the action by code and ignores codes it does not know. A fixed level and
 * load adaptation share the fields postProcessingLevel and cpuFree, so whichever of the two
 * options arrives last decides both.
 */
#include "driver/decoder_options.h"

#include "decoder/decoder_instance.h"
#include "driver/decoder_registry.h"
#include "frame/yuv_frame.h"
#include "postproc/post_processor.h"

namespace kz9 {

void SetDecoderPostProcessingLevel(DecoderInstance& d, int32_t level) {
    // The value 9 is a request, not a level: it ends up as cpuFree 70 and a computed level, and 9
    // itself is not stored here.
    if (level == kAdaptiveLevelRequest) {
        SetDecoderCpuFree(d, kAdaptiveCpuFree);
        return;
    }
    d.postProcessingLevel = level;
    d.cpuFree = 0;
}

void SetDecoderCpuFree(DecoderInstance& d, int32_t cpuFree) {
    d.cpuFree = cpuFree;
    // Reads the cpuFree stored just above, so that assignment has to come first.
    d.postProcessingLevel =
        PostProcessingLevelForSpeed(d.width, d.height, d.cyclesPerMicrosecond, d.cpuFree);
}

void LoadDecoderReferencePicture(DecoderInstance& d, const PictureDescriptor& picture) {
    LoadReferencePicture(d.lastFrame, picture);
    LoadReferencePicture(d.goldenFrame, picture);
}

void SetDecoderAddNoise(DecoderInstance& d, int32_t addNoise) {
    d.addNoise = addNoise;
    // Without a post-processor yet, the value just waits in the field.
    if (d.postProcessor != nullptr) SetAddNoise(*d.postProcessor, addNoise);
}

void SetDecoderOption(DecoderInstance& d, int32_t code, intptr_t value) {
    // Keeps the low 32 bits only; the picture option needs the full value, since it is an address.
    const auto integer = static_cast<int32_t>(value);
    switch (code) {
        case kDecoderOptionPostProcessingLevel:
            SetDecoderPostProcessingLevel(d, integer);
            return;
        case kDecoderOptionCpuFree:
            SetDecoderCpuFree(d, integer);
            return;
        case kDecoderOptionBlackClamp:
            d.blackClamp = integer;
            return;
        case kDecoderOptionWhiteClamp:
            d.whiteClamp = integer;
            return;
        case kDecoderOptionReferencePicture: {
            const auto* picture = reinterpret_cast<const PictureDescriptor*>(value);
            if (picture == nullptr || picture->y == nullptr || picture->u == nullptr ||
                picture->v == nullptr) {
                return;
            }
            LoadDecoderReferencePicture(d, *picture);
            return;
        }
        case kDecoderOptionDeinterlace:
            d.deinterlace = integer;  // reaches the post-processor with the next key frame
            return;
        case kDecoderOptionAddNoise:
            SetDecoderAddNoise(d, integer);
            return;
        default:
            return;
    }
}

}  // namespace kz9
