/*
 * Puts a decoder instance behind the function pointers of a DecoderObject, so that a caller
 * holding only that object can initialise, decode, set options and destroy. Build fills in the
 * pointers and attaches an instance the object owns; option 4 swaps it for one borrowed from the
 * encoder, and ownsInstance decides whether dropping it also destroys it. A decode passes the
 * frame to DecodeFrame and then the picture to the output step, which is reached through a pair of
 * routines shared by all decoders in the process.
 */
#include "driver/kz9_decoder.h"

#include <memory>
#include <new>

#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "driver/bad_frames_log.h"
#include "driver/decoder_options.h"
#include "driver/output_step.h"
#include "driver/startup.h"

namespace kz9 {

namespace {

// The output step is the decoder's own; tests may install others.
DecoderOutputRoutines outputRoutines{RunOutputStep, SetDecoderOption};

// The cast holds because Kz9Decoder is standard layout and common is its first member, so both
// have the same address. It checks nothing; AsKz9Decoder is the checked way in.
Kz9Decoder* Self(DecoderObject* object) {
    return reinterpret_cast<Kz9Decoder*>(object);
}

// A borrowed instance is only forgotten, since the encoder still owns it. Clearing both fields
// makes a second call do nothing.
void DropInstance(Kz9Decoder& decoder) {
    if (decoder.ownsInstance != 0) DestroyDecoderInstance(decoder.instance);
    decoder.instance = nullptr;
    decoder.ownsInstance = 0;
}

int32_t DestroyOperation(DecoderObject* object) {
    if (object == nullptr) return 0;
    // The unique_ptr frees the object on return, after its instance has been dropped.
    std::unique_ptr<Kz9Decoder> decoder(Self(object));
    DropInstance(*decoder);
    return 0;
}

int32_t NativeKindOperation(DecoderObject*, const OutputSurface*) {
    return kPixelKindPlanar420;
}

int32_t DecodeOperation(DecoderObject* object, OutputSurface* surface) {
    Kz9Decoder& decoder = *Self(object);
    // The object has no instance after option 4 was given a null address.
    if (decoder.instance == nullptr) return -8;
    const uint8_t* data = object->data;
    const auto size = static_cast<size_t>(object->inputSize > 0 ? object->inputSize : 0);
    // Empty frames, and frames whose first three bytes are zero, repeat the last picture.
    const bool repeat = data == nullptr || size == 0 ||
                        (data[0] == 0 && (size < 2 || data[1] == 0) && (size < 3 || data[2] == 0));
    if (!repeat) {
        const int32_t result =
            DecodeOperationResult(DecodeFrame(*decoder.instance, data, size, &BadFramesLog()));
        if (result != 0) return result;  // nothing is drawn
    }
    // Repeated frames come here too, so the host's surface receives the last picture again.
    if (outputRoutines.outputStep != nullptr) {
        (void)outputRoutines.outputStep(*decoder.instance, surface, &decoder.pictureRecord,
                                        decoder.renderX, decoder.renderY);
    }
    return 0;
}

void OptionOperation(DecoderObject* object, int32_t code, intptr_t value) {
    Kz9Decoder& decoder = *Self(object);
    // Handled before the instance check, because this option replaces the instance and must also
    // work when the object has none.
    if (code == kDecoderOptionEncoderState) {
        UseEncoderDecoderState(decoder, reinterpret_cast<DecoderInstance*>(value));
        return;
    }
    if (decoder.instance != nullptr && outputRoutines.setDecoderOption != nullptr) {
        outputRoutines.setDecoderOption(*decoder.instance, code, value);
    }
}

DecoderObject* InitOperation(DecoderObject* object, const uint8_t* data, uint32_t fourCC,
                             int32_t unused, int32_t width, int32_t height);

// Both sizes must fit in 16 bits, as they are narrowed below; the callers pass the defaults or
// values already limited. Returns null when the object or its instance cannot be created.
DecoderObject* Build(const uint8_t* data, int width, int height, int64_t maxPictureArea) {
    std::unique_ptr<Kz9Decoder> decoder;
    try {
        decoder = std::make_unique<Kz9Decoder>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    DecoderObject& common = decoder->common;
    common.flags = kDecoderObjectValid;
    common.data = data;
    common.constructor = CreateKz9Decoder;
    common.init = InitOperation;
    common.destroy = DestroyOperation;
    common.decode = DecodeOperation;
    common.nativeKind = NativeKindOperation;
    common.setOption = OptionOperation;
    decoder->fourCC = kFourCCKZ90;
    decoder->width = static_cast<int16_t>(width);
    decoder->height = static_cast<int16_t>(height);
    DecoderInstancePtr instance = CreateDecoderInstance(width, height, LoadTimeCodecRoutines());
    if (instance == nullptr) return nullptr;
    instance->maxPictureArea = maxPictureArea;
    decoder->maxPictureArea = maxPictureArea;
    // Kz9Decoder has no destructor that would free the instance, so ownership moves to the raw
    // pointer only here, where no later step can fail.
    decoder->instance = instance.release();
    decoder->ownsInstance = 1;
    return &decoder.release()->common;
}

DecoderObject* InitOperation(DecoderObject* object, const uint8_t* data, uint32_t fourCC,
                             int32_t /*unused*/, int32_t width, int32_t height) {
    if (fourCC != kFourCCKZ90 && fourCC != kFourCCKZ91) {
        // For a foreign FourCC the old object is destroyed only if it is marked disposable;
        // otherwise it is left to the caller.
        if (object != nullptr && (object->flags & kDecoderObjectDisposable) != 0) {
            DestroyOperation(object);
        }
        return nullptr;
    }
    const Kz9Decoder* old = AsKz9Decoder(object);
    // The cap has to be read before DestroyOperation, which frees the object that old points to.
    const int64_t maxPictureArea = old != nullptr ? old->maxPictureArea : 0;
    DestroyOperation(object);
    // The record keeps 16-bit sizes; anything that does not fit gets the default size, and the
    // first key frame sets the coded size anyway.
    if (width <= 0 || width > INT16_MAX) width = kDefaultDecoderWidth;
    // Each side is replaced on its own: 40000 x 480 becomes 320 x 480.
    if (height <= 0 || height > INT16_MAX) height = kDefaultDecoderHeight;
    return Build(data, width, height, maxPictureArea);
}

}  // namespace

void UseEncoderDecoderState(Kz9Decoder& decoder, DecoderInstance* instance) {
    DropInstance(decoder);
    decoder.instance = instance;
    // A cap of zero is not passed on, so a borrowed instance then keeps the limit it came with.
    if (instance != nullptr && decoder.maxPictureArea != 0) {
        instance->maxPictureArea = decoder.maxPictureArea;
    }
}

bool SetDecoderPictureAreaCap(DecoderObject* object, int64_t maxPictureArea) {
    Kz9Decoder* decoder = AsKz9Decoder(object);
    if (decoder == nullptr || maxPictureArea < 0) return false;
    decoder->maxPictureArea = maxPictureArea;
    if (decoder->instance != nullptr) decoder->instance->maxPictureArea = maxPictureArea;
    return true;
}

DecoderOutputRoutines InstallDecoderOutputRoutines(const DecoderOutputRoutines& routines) {
    // The previous pair is returned by value, so a caller can install it again afterwards.
    const DecoderOutputRoutines previous = outputRoutines;
    outputRoutines = routines;
    return previous;
}

DecoderObject* CreateKz9Decoder(const uint8_t* data) {
    return Build(data, kDefaultDecoderWidth, kDefaultDecoderHeight, 0);
}

Kz9Decoder* AsKz9Decoder(DecoderObject* object) {
    // The constructor pointer that Build stores serves as the type mark: only objects made here
    // carry this address.
    if (object == nullptr || object->constructor != CreateKz9Decoder) return nullptr;
    return Self(object);
}

}  // namespace kz9
