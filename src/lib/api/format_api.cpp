/*
 * Computes row and picture sizes in bytes for the public pixel formats, and converts between the
 * public CPU flags and the internal processor selection. The exported size functions read the
 * format as a plain integer and pass it to the namespace functions, where 0 is the answer for any
 * refused format or size. The picture size builds on the row size, so the row's checks of format
 * and width cover both.
 */
#include <cstddef>
#include <cstdint>
#include <limits>

#include "api/decoder_context.h"
#include "api/enum_value.h"
#include "dsp/processor.h"
#include "kz9/kz9.h"
#include "sys/cpu.h"

namespace {

// Pictures of the formats are bounded by the codec's largest display size many times over;
// sizes beyond this are refused so that the products below cannot overflow.
constexpr int32_t kMaxFormatSide = 1 << 16;

bool IsPlanar(int32_t format) {
    return format == KZ9_FORMAT_I420 || format == KZ9_FORMAT_YV12;
}

size_t PixelBytes(int32_t format) {
    switch (format) {
        case KZ9_FORMAT_I420:
        case KZ9_FORMAT_YV12:
            return 1;
        case KZ9_FORMAT_YUY2:
        case KZ9_FORMAT_UYVY:
        case KZ9_FORMAT_RGB555:
        case KZ9_FORMAT_RGB565:
            return 2;
        case KZ9_FORMAT_RGB24:
            return 3;
        case KZ9_FORMAT_RGB32:
            return 4;
    }
    // A value outside the enumeration ends here, and the 0 makes the row and picture sizes 0 too.
    return 0;
}

bool IsRgb(int32_t format) {
    return format == KZ9_FORMAT_RGB24 || format == KZ9_FORMAT_RGB32 ||
           format == KZ9_FORMAT_RGB555 || format == KZ9_FORMAT_RGB565;
}

}  // namespace

namespace kz9::api {

// Starts from the detected selection and only lowers it, so a flag for a feature that was not
// detected adds nothing.
ProcessorSelection SelectionForFlags(uint32_t cpuFlags) noexcept {
    ProcessorSelection selection = DetectMachineSelection();
    const ProcessorFeatures features = FeaturesOfClass(selection.processorClass);
    // Lowering the class keeps the member sets of the classes that have the same features.
    if ((cpuFlags & KZ9_CPU_MMX) == 0) {
        selection.processorClass = kProcessorClassPlain;
    } else if (features.sse && (cpuFlags & KZ9_CPU_SSE) == 0) {
        // Without the features.sse test, a class below SSE could be raised to MMX here.
        selection.processorClass = kProcessorClassMmx;
    } else if (features.sse2 && (cpuFlags & KZ9_CPU_SSE2) == 0) {
        selection.processorClass = kProcessorClassSse;
    }
    SimdLevel cap = kWidestSimdLevel;
    // Runs from widest to narrowest, each missing flag overwriting the cap, so the lowest one
    // missing decides: without SSSE3 the cap is kSse2, even if AVX2 is set.
    if ((cpuFlags & KZ9_CPU_AVX2) == 0) cap = SimdLevel::kSse41;
    if ((cpuFlags & KZ9_CPU_SSE41) == 0) cap = SimdLevel::kSsse3;
    if ((cpuFlags & KZ9_CPU_SSSE3) == 0) cap = SimdLevel::kSse2;
    if ((cpuFlags & KZ9_CPU_SSE2) == 0) cap = SimdLevel::kPlain;
    if (selection.simdLevel > cap) selection.simdLevel = cap;
    return selection;
}

size_t FormatRowBytes(int32_t format, int32_t width) noexcept {
    const size_t pixel = PixelBytes(format);
    if (pixel == 0 || width <= 0 || width > kMaxFormatSide) return 0;
    const size_t bytes = pixel * static_cast<size_t>(width);
    // RGB rows are padded to a multiple of four bytes: five RGB24 pixels take 15 bytes, giving a
    // row of 16.
    return IsRgb(format) ? (bytes + 3) / 4 * 4 : bytes;
}

size_t FormatPictureBytes(int32_t format, int32_t width, int32_t height) noexcept {
    const size_t row = FormatRowBytes(format, width);
    if (row == 0 || height <= 0 || height > kMaxFormatSide) return 0;
    const auto rows = static_cast<size_t>(height);
    if (!IsPlanar(format)) return row * rows;
    // Both chroma dimensions round up: a 5x3 picture has 15 luma bytes and two 3x2 planes, 27
    // bytes in all.
    const size_t chroma = ((static_cast<size_t>(width) + 1) / 2) * ((rows + 1) / 2);
    return row * rows + 2 * chroma;
}

}  // namespace kz9::api

extern "C" {

uint32_t kz9_cpu_flags(void) {
    const kz9::ProcessorFeatures classFeatures =
        kz9::FeaturesOfClass(kz9::ClassifyProcessor(kz9::IdentifyProcessor()));
    const kz9::platform::InstructionSets sets = kz9::platform::DetectInstructionSets();
    uint32_t flags = 0;
    // MMX and SSE follow the processor class, the later flags the detected instruction sets.
    if (classFeatures.mmx) flags |= KZ9_CPU_MMX;
    if (classFeatures.sse) flags |= KZ9_CPU_SSE;
    if (sets.sse2) flags |= KZ9_CPU_SSE2;
    if (sets.ssse3) flags |= KZ9_CPU_SSSE3;
    if (sets.sse41) flags |= KZ9_CPU_SSE41;
    if (sets.avx2) flags |= KZ9_CPU_AVX2;
    return flags;
}

size_t kz9_format_row_bytes(kz9_pixel_format format, int32_t width) {
    return kz9::api::FormatRowBytes(kz9::api::EnumValue(format), width);
}

size_t kz9_format_picture_bytes(kz9_pixel_format format, int32_t width, int32_t height) {
    return kz9::api::FormatPictureBytes(kz9::api::EnumValue(format), width, height);
}

}  // extern "C"
