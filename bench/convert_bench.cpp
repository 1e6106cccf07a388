// Every output converter of the MMX classes: the portable member against each faster form this
// processor runs, on the same pictures, at the sizes hosts ask for most. The planar copies,
// which have no faster forms, are measured for comparison with the other layouts.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "convert/converter_simd.h"
#include "convert/output_converters.h"
#include "dsp/common_routines.h"
#include "sys/cpu.h"

namespace kz9 {
namespace {

// A random 4:2:0 picture stored bottom row first, with a decoded frame's border in its strides,
// and a destination big enough for any layout (doubled RGB32 included).
struct Frame {
    int width;
    int height;
    int stride;
    int chromaStride;
    std::vector<uint8_t> y, u, v, destination;

    Frame(int w, int h)
        : width(w),
          height(h),
          stride(w + 96),
          chromaStride(w / 2 + 48),
          y(static_cast<size_t>(stride) * static_cast<size_t>(h)),
          u(static_cast<size_t>(chromaStride) * static_cast<size_t>(h / 2)),
          v(u.size()),
          destination(static_cast<size_t>(w) * static_cast<size_t>(h) * 8 + 64) {
        std::mt19937 random(5);
        for (auto* plane : {&y, &u, &v})
            for (uint8_t& sample : *plane) sample = static_cast<uint8_t>(random());
    }

    ConverterPicture Describe() {
        ConverterPicture picture;
        picture.lumaWidth = width;
        picture.lumaHeight = height;
        picture.lumaStride = stride;
        picture.chromaWidth = width / 2;
        picture.chromaHeight = height / 2;
        picture.chromaStride = chromaStride;
        picture.lumaPlane =
            y.data() + static_cast<size_t>(stride) * static_cast<size_t>(height - 1);
        const size_t chromaTop =
            static_cast<size_t>(chromaStride) * static_cast<size_t>(height / 2 - 1);
        picture.cbPlane = u.data() + chromaTop;
        picture.crPlane = v.data() + chromaTop;
        // Planar outputs: the chroma planes follow the luma plane, as the output step lays them.
        picture.destinationChroma = destination.data() + static_cast<size_t>(width) * height;
        picture.secondChromaOffset = static_cast<intptr_t>(width / 2) * (height / 2);
        return picture;
    }
};

int BytesPerPixel(const std::string& name) {
    int bytes = 2;
    if (name.find("Rgb32") != std::string::npos) bytes = 4;
    if (name.find("Rgb24") != std::string::npos) bytes = 3;
    if (name.find("Yv12") != std::string::npos || name.find("I420") != std::string::npos) bytes = 1;
    return name.find("Doubled") != std::string::npos ? 2 * bytes : bytes;
}

const char* TierName(SimdLevel level) {
    switch (level) {
        case SimdLevel::kPlain:
            return "portable";
        case SimdLevel::kSse2:
            return "sse2";
        case SimdLevel::kSsse3:
            return "ssse3";
        case SimdLevel::kSse41:
            return "sse41";
        case SimdLevel::kAvx2:
            return "avx2";
    }
    return "?";
}

void RegisterForm(const std::string& member, const char* tier, ConvertRoutine convert, int width,
                  int height) {
    const std::string name =
        member + "/" + std::to_string(width) + "x" + std::to_string(height) + "/" + tier;
    const int pitch = width * BytesPerPixel(member);
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        Frame frame(width, height);
        const ConverterPicture picture = frame.Describe();
        for (auto _ : state) {
            convert(frame.destination.data(), pitch, picture);
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * width * height);
    });
}

void RegisterAll() {
    const SimdLevel machine = ResolveSimdLevel(platform::DetectInstructionSets(), nullptr);
    const int sizes[][2] = {{640, 480}, {1280, 720}};
    for (const auto& size : sizes) {
        for (const ConverterForms& forms : kMmxConverterForms) {
            RegisterForm(forms.name, TierName(SimdLevel::kPlain), forms.reference, size[0],
                         size[1]);
            for (const ConverterVariant& variant : forms.variants) {
                if (variant.convert == nullptr || variant.level > machine) continue;
                RegisterForm(forms.name, TierName(variant.level), variant.convert, size[0],
                             size[1]);
            }
        }
        RegisterForm("ConvertToYv12", TierName(SimdLevel::kPlain), ConvertToYv12, size[0], size[1]);
        RegisterForm("ConvertToI420", TierName(SimdLevel::kPlain), ConvertToI420, size[0], size[1]);
    }
}

const int kRegistered = (RegisterAll(), 0);

}  // namespace
}  // namespace kz9
