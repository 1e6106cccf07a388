/*
 * Feeds frames to a decoder object and turns its last frame buffer into a top-down picture that
 * tests can compare or hash. The constructor initialises the library before it creates the object,
 * and the destructor releases it.
 */
#include "support/picture.h"

#include "../../tools/kz9/md5.h"
#include "decoder/decoder_instance.h"
#include "driver/decoder_registry.h"
#include "driver/kz9_decoder.h"
#include "driver/load_init.h"

namespace kz9test {

std::string Md5Hex(std::span<const uint8_t> bytes) {
    return kz9tool::Md5Hex(bytes);
}

TestDecoder::TestDecoder() {
    kz9::EnsureLibraryInitialised();
    object_ = kz9::CreateKz9Decoder(nullptr);
    if (object_ == nullptr) throw std::runtime_error("cannot create the decoder object");
}

TestDecoder::~TestDecoder() {
    kz9::DestroyDecoderObject(object_);
}

int TestDecoder::Decode(std::span<const uint8_t> frame) {
    // The copy is a member because the object is given a pointer into it, so the bytes outlive the
    // caller's span. An empty frame is passed as null with size 0.
    copy_.assign(frame.begin(), frame.end());
    copy_.shrink_to_fit();
    (void)kz9::SetDecoderData(object_, copy_.empty() ? nullptr : copy_.data());
    object_->inputSize = static_cast<int32_t>(copy_.size());
    return kz9::DecodeWithObject(object_, nullptr);
}

Picture TestDecoder::Shown() const {
    const kz9::DecoderInstance* instance = kz9::AsKz9Decoder(object_)->instance;
    const kz9::YuvFrame& frame = instance->lastFrame;
    Picture p(frame.width, frame.height);
    for (int plane = 0; plane < 3; ++plane) {
        const uint8_t* origin = frame.Origin(plane);
        for (int row = 0; row < p.PlaneHeight(plane); ++row) {
            // Frame buffers hold the bottom row at the lowest address.
            const uint8_t* line = origin + static_cast<ptrdiff_t>(p.PlaneHeight(plane) - 1 - row) *
                                               frame.Stride(plane);
            for (int x = 0; x < p.PlaneWidth(plane); ++x) p.At(plane, x, row) = line[x];
        }
    }
    return p;
}

}  // namespace kz9test
