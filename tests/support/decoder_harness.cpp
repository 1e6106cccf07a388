#include "support/decoder_harness.h"

#include "decoder/decoder_instance.h"
#include "decoder/kz9_decoder.h"
#include "driver/decoder_registry.h"
#include "driver/load_init.h"

namespace kz9test {
namespace {

void CapPictureSize(kz9::DecoderObject* object) {
    kz9::Kz9Decoder* decoder = kz9::AsKz9Decoder(object);
    if (decoder != nullptr && decoder->instance != nullptr) {
        decoder->instance->maxPictureArea = kHarnessMaxPictureArea;
    }
}

}  // namespace

std::vector<uint8_t> EncodeHarnessInput(const HarnessInput& input) {
    std::vector<uint8_t> out;
    for (const auto& frame : input.frames) {
        const size_t n = frame.size() > 0xFFFF ? 0xFFFF : frame.size();
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.insert(out.end(), frame.begin(), frame.begin() + static_cast<ptrdiff_t>(n));
    }
    out.push_back(input.options);
    return out;
}

int RunDecoderHarness(std::span<const uint8_t> data) {
    if (data.empty()) return 0;
    const uint8_t options = data.back();
    data = data.first(data.size() - 1);

    kz9::EnsureLibraryInitialised();
    kz9::DecoderObject* object = kz9::CreateKz9Decoder(nullptr);
    if (object == nullptr) return 0;
    CapPictureSize(object);
    if (options & 7)
        kz9::SetDecoderObjectOption(object, kz9::kDecoderOptionPostProcessingLevel, options & 7);
    if (options & 8) kz9::SetDecoderObjectOption(object, kz9::kDecoderOptionDeinterlace, 1);

    int accepted = 0;
    int index = 0;
    std::vector<uint8_t> frame;
    while (data.size() >= 2) {
        size_t n = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
        data = data.subspan(2);
        if (n > data.size()) n = data.size();
        // A fresh buffer of exactly the frame's size, so that any read past it is caught.
        frame.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
        frame.shrink_to_fit();
        data = data.subspan(n);

        (void)kz9::SetDecoderData(object, frame.empty() ? nullptr : frame.data());
        object->inputSize = static_cast<int32_t>(n);
        if (kz9::DecodeWithObject(object, nullptr) == 0) ++accepted;
        if (options & 16) {
            (void)kz9::SetDecoderData(object, nullptr);
            object->inputSize = 0;
            (void)kz9::DecodeWithObject(object, nullptr);
        }
        if ((options & 32) && index == 0) {
            const int side = 16 * (1 + ((options >> 6) & 3));
            kz9::DecoderObject* next =
                kz9::ReinitialiseDecoderObject(object, nullptr, kz9::kFourCCKz90, side, side);
            if (next == nullptr) return accepted;  // the old object was destroyed
            object = next;
            CapPictureSize(object);
        }
        ++index;
    }
    kz9::DestroyDecoderObject(object);
    return accepted;
}

}  // namespace kz9test
