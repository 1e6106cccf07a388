/*
 * Creates and destroys encoder instances and sizes their work buffers. Creation checks the
 * configuration, allocates the instance and its reconstruction decoder, configures both, and only
 * then sets the starting history and quantizer. A failure at any step returns null with a reason,
 * and the owning pointer releases whatever already exists through DestroyEncoder.
 */
#include "encoder/encoder_instance.h"

#include <new>

#include "decoder/dequant.h"
#include "encoder/two_pass.h"

namespace kz9 {

void PassFileCloser::operator()(std::FILE* file) const {
    if (file != nullptr) std::fclose(file);
}

bool AllocateEncoderWorkBuffers(EncoderWorkBuffers& work, int32_t width, int32_t height) {
    // Computed before the sign test, which does no harm: the arithmetic is unsigned, and the
    // result is not used unless both sides are positive.
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    // Half as much again as luma makes room for two quarter-size chroma planes: 176 x 144 gives
    // 25344 pixels and 38016 bytes.
    if (width <= 0 || height <= 0 || !work.source.Allocate(pixels * 3 / 2) ||
        !work.tokenPartition.Allocate(MaxCompressedFrameBytes(width, height))) {
        work.source.Reset();
        work.tokenPartition.Reset();
        return false;
    }
    return true;
}

EncoderInstancePtr CreateEncoder(const EncoderConfig& config, const CodecRoutines& routines,
                                 ConfigureStatus* result) {
    ConfigureStatus status = CheckEncoderConfig(config);
    // The returned pointer is a fresh empty one; the partly built encoder is destroyed as
    // CreateEncoder returns.
    const auto fail = [&](ConfigureStatus why) {
        if (result != nullptr) *result = why;
        return EncoderInstancePtr{};
    };
    if (status != ConfigureStatus::kOk) return fail(status);

    EncoderInstancePtr encoder;
    try {
        encoder.reset(new EncoderInstance{});
    } catch (const std::bad_alloc&) {
        return fail(ConfigureStatus::kAllocationFailed);
    }
    EncoderInstance& e = *encoder;
    // The common part starts at the smallest picture: configuring sizes it. Its post-processor
    // serves the encoder for its geometry.
    e.reconstruction = CreateDecoderInstance(16, 16, routines);
    if (e.reconstruction == nullptr) return fail(ConfigureStatus::kAllocationFailed);
    DecoderInstance& d = *e.reconstruction;
    d.geometry.blockWidth = 8;
    d.geometry.blockHeight = 8;
    e.rate.upperQuantizer = kInitialUpperQuantizer;

    status = ConfigureEncoder(e, config);
    if (status != ConfigureStatus::kOk) return fail(status);

    d.header.version = static_cast<uint8_t>(kEncoderVersion);
    e.history.frameCounter = 1;
    e.history.interCorrection = 1.0;
    e.history.keyCorrection = 0.4;
    e.history.goldenCorrection = 2.0;
    e.history.totalBytes = 0;
    d.header.profile = static_cast<uint8_t>(config.profile);
    e.history.interQuantizerSum = 0;
    e.history.interQuantizerCount = 0;
    // Must follow ConfigureEncoder, since a new instance has a worst quantizer of 0. With no inter
    // frames counted yet, the average starts from that bound.
    e.history.interQuantizerAverage = e.rate.worstQuantizer;
    d.header.quantizerIndex = static_cast<uint8_t>(e.rate.worstQuantizer);
    // Marked before SetQuantizer runs, so that call meets tables flagged as unbuilt.
    MarkDequantUnbuilt(*d.dequant);
    SetQuantizer(*d.dequant, e.rate.worstQuantizer);
    e.keys.firstFrameKeyRequest = 1;
    e.drops.dropThisFrame = 0;
    e.drops.maxConsecutiveDrops = kMaxConsecutiveDrops;
    if (result != nullptr) *result = ConfigureStatus::kOk;
    return encoder;
}

void DestroyEncoder(EncoderInstance* encoder) {
    if (encoder == nullptr) return;
    // This owner uses the default deleter, so it deletes the object at scope exit without calling
    // DestroyEncoder again.
    std::unique_ptr<EncoderInstance> owner(encoder);
    // A first pass ends with its summary; the pass files close before the rest goes.
    ClosePassFiles(*owner);
}

}  // namespace kz9
