/*
 * Brings a frame to the output planes, either scaling each direction by 2, 5/3, 5/4 or 1, or
 * copying the picture centred at its own size. ScaleToOutput picks the path from the scaling mode.
 * ScaleToDisplay derives coded and whole-group sizes, checks them against the frame and the
 * output, then runs UpscalePlane for luma and both chroma planes. UpscalePlane scales rows first,
 * then has each group of rows spread downwards in place. Kernels work in whole groups, so reads
 * and writes can pass the nominal sizes; that is why ComputeUpscaleExtent is compared with the
 * buffers before anything is written.
 */
#include "postproc/scaler.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "postproc/post_routines.h"

namespace kz9 {

namespace {

// None marks a ratio that cannot be scaled and makes callers fail, while Copy is a valid 1:1
// direction that needs no routine.
enum class Kernel { None, Up2, Up3to5, Up4to5, Copy };

struct Group {
    int32_t inputs;
    int32_t outputs;
};

// Kernels are chosen by coded parts * 10 / display parts of a direction. Only exact codes
// count: a truncated one (2/3 gives 6) would run kernels of another ratio over sizes computed
// from this one.
Kernel KernelOf(int32_t displayParts, int32_t codedParts) {
    if (displayParts <= 0 || codedParts <= 0) return Kernel::None;
    // Unreduced pairs match too: coded 6 over display 10 gives 60 / 10 = 6, the same as 3 over 5.
    // Coded 2 over display 3 leaves a remainder of 20 % 3 = 2 and is refused.
    const int64_t tenths = static_cast<int64_t>(codedParts) * 10;
    if (tenths % displayParts != 0) return Kernel::None;
    switch (tenths / displayParts) {
        case 5:
            return Kernel::Up2;
        case 6:
            return Kernel::Up3to5;
        case 8:
            return Kernel::Up4to5;
        case 10:
            return Kernel::Copy;
        default:
            return Kernel::None;
    }
}

Group LinesPerGroup(Kernel kernel) {
    switch (kernel) {
        case Kernel::Up2:
            return {1, 2};
        case Kernel::Up3to5:
            return {3, 5};
        case Kernel::Up4to5:
            return {4, 5};
        default:
            // A copied direction still advances four lines at a time, so its extent is rounded up
            // as well: 482 display lines become 121 groups, or 484 lines.
            return {4, 4};
    }
}

int32_t FloorDiv(int32_t a, int32_t b) {
    // Rounds towards minus infinity for positive b, where plain division would round towards zero.
    // A 3-pixel line gives FloorDiv(-1, 3) = -1 and so one group in RowExtent; plain division
    // would give 0 and count a second group.
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Inputs read and outputs written by a horizontal kernel on a line of `width` inputs.
Group RowExtent(Kernel kernel, int32_t width) {
    switch (kernel) {
        case Kernel::Up2:
            return {width, UpscaledRowWidth2(width)};
        case Kernel::Up3to5:
            // Must agree with the row kernels, which finish with a whole group even when the line
            // ends inside it. Width 7 gives 1 + 2 = 3 groups and 9 inputs, two past the line.
            return {3 * (FloorDiv(width - 4, 3) + 2), UpscaledRowWidth3to5(width)};
        case Kernel::Up4to5:
            // The shift rounds down for negative values too, so width 4 gives -1 + 2 = 1 group.
            // Width 10 gives 1 + 2 = 3 groups and 12 inputs.
            return {4 * (((width - 5) >> 2) + 2), UpscaledRowWidth4to5(width)};
        default:
            return {width, width};
    }
}

int64_t CeilDiv(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

// Coded size for a display size, and the whole-group size the upscaler covers.
int64_t CodedSize(int64_t display, int32_t displayParts, int32_t codedParts) {
    // Rounds up so that the coded samples cover the whole display size: 533 display columns at 5:3
    // need 1599 / 5, taken as 320.
    return CeilDiv(display * codedParts, displayParts);
}

int64_t GroupSize(int64_t coded, int32_t displayParts, int32_t codedParts) {
    // Blocks of eight do not divide into groups of three, so this ratio rounds to its own group:
    // 320 coded columns make 107 groups and 535 outputs. The others round to eight first, so at
    // 5:4 a coded 322 becomes 328 and then 410.
    if (codedParts == 3) return CeilDiv(coded, 3) * displayParts;
    return CeilDiv(coded, 8) * 8 * displayParts / codedParts;
}

void ZeroArea(uint8_t* origin, int32_t stride, int32_t x, int32_t y, int32_t width,
              int32_t height) {
    // A negative width would turn into a huge size_t in memset; callers rely on this test when
    // there is no margin to clear.
    if (width <= 0 || height <= 0) return;
    for (int32_t line = y; line < y + height; ++line) {
        std::memset(origin + static_cast<ptrdiff_t>(line) * stride + x, 0,
                    static_cast<size_t>(width));
    }
}

// Offsets that centre `inner` samples in `outer`, taking the centre of `inner` when it is the
// larger one.
struct Span {
    int32_t source;
    int32_t destination;
    int32_t length;
};

// At most one offset is non-zero. 320 samples in 352 start at destination 16; 352 samples in 320
// are read from source 16 and cut to 320.
Span Centre(int32_t inner, int32_t outer) {
    if (inner <= outer) return {0, (outer - inner) / 2, inner};
    return {(inner - outer) / 2, 0, outer};
}

void CopyArea(const uint8_t* source, int32_t sourceStride, uint8_t* destination,
              int32_t destinationStride, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return;
    for (int32_t line = 0; line < height; ++line) {
        std::memcpy(destination + static_cast<ptrdiff_t>(line) * destinationStride,
                    source + static_cast<ptrdiff_t>(line) * sourceStride,
                    static_cast<size_t>(width));
    }
}

bool CopyCentred(const PostProcessor& instance, const uint8_t* frame, const ScalerOutput& out) {
    if (out.y == nullptr || out.u == nullptr || out.v == nullptr) return false;
    const int32_t width = instance.geometry.width;
    const int32_t height = instance.geometry.height;
    const Span across = Centre(width, out.width);
    const Span down = Centre(height, out.height);
    CopyArea(frame + instance.lumaOffset +
                 static_cast<ptrdiff_t>(down.source) * instance.lumaStride + across.source,
             instance.lumaStride,
             out.y + static_cast<ptrdiff_t>(down.destination) * out.stride + across.destination,
             out.stride, across.length, down.length);
    // Chroma positions are half the luma ones, rounded down, so a luma offset of 15 becomes 7. The
    // lengths are cut to what is left of the chroma plane, and CopyArea ignores a result of zero
    // or less.
    const int32_t chromaX = across.destination / 2;
    const int32_t chromaY = down.destination / 2;
    const int32_t chromaWidth = std::min({across.length / 2, out.chromaWidth - chromaX});
    const int32_t chromaHeight = std::min({down.length / 2, out.chromaHeight - chromaY});
    const size_t sourceOffsets[2] = {instance.uOffset, instance.vOffset};
    uint8_t* planes[2] = {out.u, out.v};
    for (int plane = 0; plane < 2; ++plane) {
        CopyArea(frame + sourceOffsets[plane] +
                     static_cast<ptrdiff_t>(down.source / 2) * instance.chromaStride +
                     across.source / 2,
                 instance.chromaStride,
                 planes[plane] + static_cast<ptrdiff_t>(chromaY) * out.chromaStride + chromaX,
                 out.chromaStride, chromaWidth, chromaHeight);
    }
    return true;
}

}  // namespace

// Reports what UpscalePlane will touch for the same arguments, so both must change together.
// Columns follow from the source width, lines from the display height. On failure the extent is
// left unset.
bool ComputeUpscaleExtent(const FrameGeometry& geometry, int32_t sourceWidth, int32_t displayWidth,
                          int32_t displayHeight, UpscaleExtent& extent) {
    const Kernel horizontal =
        KernelOf(geometry.horizontalScaleNumerator, geometry.horizontalScaleDenominator);
    const Kernel vertical =
        KernelOf(geometry.verticalScaleNumerator, geometry.verticalScaleDenominator);
    if (horizontal == Kernel::None || vertical == Kernel::None) return false;
    if (sourceWidth <= 0 || displayWidth <= 0 || displayHeight <= 0) return false;
    const Group row = RowExtent(horizontal, sourceWidth);
    const Group lines = LinesPerGroup(vertical);
    // A partly shown group is still processed whole: 482 display lines at 5:3 take 97 groups,
    // reading 291 lines and writing 485.
    const int32_t groups = static_cast<int32_t>(CeilDiv(displayHeight, lines.outputs));
    extent.readColumns = row.inputs;
    extent.writeColumns = row.outputs;
    extent.readLines = groups * lines.inputs;
    extent.writeLines = groups * lines.outputs;
    return true;
}

// Only the sign of sourceHeight is tested here; the lines read depend on displayHeight, so the
// caller must compare readLines with its buffer first.
bool UpscalePlane(const PostProcessor& instance, const uint8_t* sourcePlane, int32_t sourceStride,
                  int32_t sourceWidth, int32_t sourceHeight, uint8_t* destination,
                  int32_t destinationStride, int32_t displayWidth, int32_t displayHeight) {
    const FrameGeometry& g = instance.geometry;
    UpscaleExtent extent;
    if (sourceHeight <= 0 ||
        !ComputeUpscaleExtent(g, sourceWidth, displayWidth, displayHeight, extent)) {
        return false;
    }
    const Kernel horizontal = KernelOf(g.horizontalScaleNumerator, g.horizontalScaleDenominator);
    const Kernel vertical = KernelOf(g.verticalScaleNumerator, g.verticalScaleDenominator);
    const PostProcessingRoutines& r = *instance.routines;
    // Stays null only for Copy, since None has been refused above; scaleLine then copies the line
    // unchanged.
    UpscaleRowRoutine row = nullptr;
    switch (horizontal) {
        case Kernel::Up2:
            row = r.upscaleRow2;
            break;
        case Kernel::Up3to5:
            row = r.upscaleRow3to5;
            break;
        case Kernel::Up4to5:
            row = r.upscaleRow4to5;
            break;
        default:
            break;
    }
    UpscaleGroupRoutine middle = nullptr;
    UpscaleGroupRoutine last = nullptr;
    switch (vertical) {
        case Kernel::Up2:
            middle = r.upscaleLines2;
            last = r.upscaleLines2Last;
            break;
        case Kernel::Up3to5:
            middle = r.upscaleLines3to5;
            last = r.upscaleLines3to5Last;
            break;
        case Kernel::Up4to5:
            middle = r.upscaleLines4to5;
            last = r.upscaleLines4to5Last;
            break;
        default:
            break;
    }
    // The vertical routines cover every column the row kernel wrote, not just the displayed ones.
    const int32_t width = extent.writeColumns;
    auto scaleLine = [&](int32_t inputLine, int32_t outputLine) {
        const uint8_t* in = sourcePlane + static_cast<ptrdiff_t>(inputLine) * sourceStride;
        uint8_t* out = destination + static_cast<ptrdiff_t>(outputLine) * destinationStride;
        if (row != nullptr) {
            row(in, out, sourceWidth);
        } else {
            std::memcpy(out, in, static_cast<size_t>(sourceWidth));
        }
    };
    const Group lines = LinesPerGroup(vertical);
    const int32_t groups = extent.writeLines / lines.outputs;
    scaleLine(0, 0);
    for (int32_t group = 0; group < groups; ++group) {
        const int32_t in = group * lines.inputs;
        const int32_t out = group * lines.outputs;
        for (int32_t j = 1; j < lines.inputs; ++j) scaleLine(in + j, out + j);
        uint8_t* base = destination + static_cast<ptrdiff_t>(out) * destinationStride;
        if (group + 1 < groups) {
            // The next group's first line has to be there before this group is filtered, and it
            // also serves as the start of the next pass.
            scaleLine(in + lines.inputs, out + lines.outputs);
            if (middle != nullptr) middle(base, destinationStride, width);
        } else if (last != nullptr) {
            // No line follows the final group, so a separate routine that does not count on one
            // finishes it.
            last(base, destinationStride, width);
        }
    }
    return true;
}

bool ScaleToDisplay(const PostProcessor& instance, const uint8_t* frame, const ScalerOutput& output,
                    int32_t top, int32_t left) {
    const FrameGeometry& g = instance.geometry;
    const int32_t hDisplay = g.horizontalScaleNumerator;
    const int32_t hCoded = g.horizontalScaleDenominator;
    const int32_t vDisplay = g.verticalScaleNumerator;
    const int32_t vCoded = g.verticalScaleDenominator;
    if (hDisplay <= 0 || hCoded <= 0 || vDisplay <= 0 || vCoded <= 0) return false;
    // With both factors at most 65535, the products in CodedSize stay far inside 64 bits.
    if (g.displayWidth <= 0 || g.displayHeight <= 0 || g.displayWidth > 65535 ||
        g.displayHeight > 65535 || hCoded > 65535 || vCoded > 65535) {
        return false;
    }
    if (output.y == nullptr || output.u == nullptr || output.v == nullptr) return false;
    if (top < 0 || left < 0) return false;
    const int32_t displayWidth = g.displayWidth;
    const int32_t displayHeight = g.displayHeight;
    const int64_t codedWidth = CodedSize(displayWidth, hDisplay, hCoded);
    const int64_t codedHeight = CodedSize(displayHeight, vDisplay, vCoded);
    // Reads stay inside the frame with its border (a display size above twice the coded one
    // reads into the border, which holds the replicated edge); writes inside the output planes.
    if (codedWidth > g.width + instance.border || codedHeight > g.height + instance.border) {
        return false;
    }
    const int32_t cw = static_cast<int32_t>(codedWidth);
    const int32_t ch = static_cast<int32_t>(codedHeight);
    const int64_t groupWidth = GroupSize(cw, hDisplay, hCoded);
    const int64_t groupHeight = GroupSize(ch, vDisplay, vCoded);

    UpscaleExtent luma;
    UpscaleExtent chroma;
    const int32_t chromaLeft = left / 2;
    const int32_t chromaTop = top / 2;
    // Chroma sizes are halved rounding up, so an odd luma size keeps its last chroma sample.
    // UpscalePlane later gets the same arguments, so an unsupported ratio is refused here, before
    // any output changes.
    if (!ComputeUpscaleExtent(g, cw, displayWidth, displayHeight, luma) ||
        !ComputeUpscaleExtent(g, (cw + 1) / 2, (displayWidth + 1) / 2, (displayHeight + 1) / 2,
                              chroma)) {
        return false;
    }
    // The larger of the two counts is checked because the output receives both the kernels' whole
    // groups and the zeroed margin up to the group size.
    const int64_t lumaColumns = std::max<int64_t>(luma.writeColumns, groupWidth);
    const int64_t lumaLines = std::max<int64_t>(luma.writeLines, groupHeight);
    const int32_t chromaBorder = instance.border / 2;
    if (luma.readColumns > g.width + instance.border ||
        luma.readLines > g.height + instance.border ||
        chroma.readColumns > g.width / 2 + chromaBorder ||
        chroma.readLines > g.height / 2 + chromaBorder || output.width > output.stride ||
        output.chromaWidth > output.chromaStride || left + lumaColumns > output.width ||
        top + lumaLines > output.height || chromaLeft + chroma.writeColumns > output.chromaWidth ||
        chromaTop + chroma.writeLines > output.chromaHeight) {
        return false;
    }

    uint8_t* lumaOut = output.y + static_cast<ptrdiff_t>(top) * output.stride + left;
    if (!UpscalePlane(instance, frame + instance.lumaOffset, instance.lumaStride, cw, ch, lumaOut,
                      output.stride, displayWidth, displayHeight)) {
        return false;
    }
    const int32_t gw = static_cast<int32_t>(groupWidth);
    const int32_t gh = static_cast<int32_t>(groupHeight);
    // Clearing has to follow the scaling, which may have written past the display size. The first
    // call blanks the columns right of the picture over all group lines, the second the lines
    // below it.
    ZeroArea(lumaOut, output.stride, displayWidth, 0, gw - displayWidth, gh);
    ZeroArea(lumaOut, output.stride, 0, displayHeight, gw, gh - displayHeight);

    const size_t sourceOffsets[2] = {instance.uOffset, instance.vOffset};
    uint8_t* planes[2] = {output.u, output.v};
    for (int plane = 0; plane < 2; ++plane) {
        if (!UpscalePlane(instance, frame + sourceOffsets[plane], instance.chromaStride,
                          (cw + 1) / 2, (ch + 1) / 2,
                          planes[plane] + static_cast<ptrdiff_t>(chromaTop) * output.chromaStride +
                              chromaLeft,
                          output.chromaStride, (displayWidth + 1) / 2, (displayHeight + 1) / 2)) {
            return false;
        }
    }
    return true;
}

bool ScaleToOutput(PostProcessor& instance, uint8_t* frame, const ScalerOutput& output) {
    if (frame == nullptr || instance.blockActivity == nullptr) return false;
    // Has to come before scaling, because ScaleToDisplay accepts reads that run past the picture
    // into the border. This is also why the frame is not const.
    if (instance.level != 0) ExtendFrameBorders(instance, frame);
    const FrameGeometry& g = instance.geometry;
    switch (g.scalingMode) {
        case 0:
        case 1:
            // Centres the display area. If it exceeds the output by two or more, the offset is
            // negative and refused; an excess of one rounds to offset 0 and fails the extent check
            // instead.
            return ScaleToDisplay(instance, frame, output, (output.height - g.displayHeight) / 2,
                                  (output.width - g.displayWidth) / 2);
        case 2:
            return CopyCentred(instance, frame, output);
        case 3:
            // Reports success without writing to the output.
            return true;
        default:
            return false;
    }
}

}  // namespace kz9
