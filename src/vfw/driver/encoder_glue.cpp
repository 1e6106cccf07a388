/*
 * Connects a driver instance to its encoder. Settings are translated by EncoderConfigOf both when
 * the encoder is created and when it is reconfigured. StartInstanceEncoder gives the instance an
 * encoder and lends that encoder's reconstruction to the decompress side; DestroyInstanceEncoder
 * withdraws the loan before freeing it. The remaining calls look the encoder up through EncoderOf
 * and do nothing when there is none, so callers need not know whether a compression is running.
 */
#include "driver/encoder_glue.h"

#include <algorithm>
#include <memory>

#include "driver/kz9_decoder.h"
#include "driver/startup.h"
#include "encoder/encoder_control.h"
#include "encoder/encoder_state.h"
#include "encoder/frame_writer.h"
#include "platform/message_box.h"

namespace kz9 {
namespace {

// The driver and the encoder each name these sizes themselves; a change on one side alone stops
// the build here.
static_assert(kEncoderStateRecordSize == EncoderStateRecord::kSize);
static_assert(kSettingsStringSize == kEncoderFileNameSize);

// The initial resampling works with this rate when the settings give none, and the settings
// keep it from then on.
constexpr std::int32_t kResamplingFrameRate = 30;

// The encoder's warnings as the host sees them: a task-modal box without owner or caption.
void ShowEncoderWarning(void*, const char* message) {
    (void)platform::ShowMessageBox(nullptr, message, nullptr,
                                   MB_OK | MB_ICONEXCLAMATION | MB_TASKMODAL);
}
// The encoder keeps a pointer to this sink, so it has static storage and outlives every encoder.
// The null is the context argument, which ShowEncoderWarning ignores.
constexpr EncoderWarningSink kMessageBoxWarnings{ShowEncoderWarning, nullptr};

// Fills in a rate only where buffering is asked for and no rate is given: optimalBufferSeconds 6
// with frameRate 0 becomes 30, while a frameRate of 25 stays.
void KeepResamplingFrameRate(CodecSettings& settings) {
    if (settings.optimalBufferSeconds > 0 && settings.frameRate == 0) {
        settings.frameRate = kResamplingFrameRate;
    }
}

// Null while no compression is running; the pointer is borrowed and ends with
// DestroyInstanceEncoder.
EncoderInstance* EncoderOf(const DriverInstance& instance) {
    return instance.encoder != nullptr ? instance.encoder->encoder.get() : nullptr;
}

}  // namespace

// Defined here because DriverEncoder is complete in this place, while the header of the instance
// merely declares it and could not delete it.
void DriverEncoderDeleter::operator()(DriverEncoder* encoder) const {
    std::default_delete<DriverEncoder>()(encoder);
}

// Copies field by field, so a setting added to both records reaches the encoder only once it has a
// line here too.
EncoderConfig EncoderConfigOf(const CodecSettings& s) {
    EncoderConfig c;
    // Unpacked as unsigned so that the shift brings in no sign bits: 0x014000F0 gives 320 by 240,
    // and a width of 0x8000 gives 32768 and not a negative number.
    const auto frameSize = static_cast<std::uint32_t>(s.frameSize);
    c.frameWidth = static_cast<std::int32_t>(frameSize >> 16);
    c.frameHeight = static_cast<std::int32_t>(frameSize & 0xFFFFu);
    c.dataRate = s.dataRate;
    c.frameRate = s.frameRate;
    c.keySpacing = s.keySpacing;
    c.keyFrameKbits = s.keyFrameKbits;
    c.maxQuantizer = s.maxQuantizer;
    c.temporalResampling = s.temporalResampling;
    c.speed = s.speed;
    c.autoKeyframe = s.autoKeyframe;
    c.keyChangeThreshold = s.keyChangeThreshold;
    c.minKeySpacing = s.minKeySpacing;
    c.maxKeySpacing = s.maxKeySpacing;
    c.noiseReduction = s.noiseReduction;
    c.spatialResampling = s.spatialResampling;
    c.displayScaleHorizontalNum = s.displayScaleHorizontalNum;
    c.displayScaleHorizontalDen = s.displayScaleHorizontalDen;
    c.displayScaleVerticalNum = s.displayScaleVerticalNum;
    c.displayScaleVerticalDen = s.displayScaleVerticalDen;
    c.scalingMode = s.scalingMode;
    c.interlaced = s.interlaced;
    c.fixedQuantizer = s.fixedQuantizer;
    c.prebufferSeconds = s.prebufferSeconds;
    c.optimalBufferSeconds = s.optimalBufferSeconds;
    c.temporalDownWatermark = s.temporalDownWatermark;
    c.spatialDownWatermark = s.spatialDownWatermark;
    c.spatialUpWatermark = s.spatialUpWatermark;
    c.defaultFrameRate = s.defaultFrameRate;
    c.cpuUse = s.cpuUse;
    c.adaptationOff = s.adaptationOff;
    c.profile = s.profile;
    c.goldenBoostOff = s.goldenBoostOff;
    c.minQuantizer = s.minQuantizer;
    c.undershootPercent = s.undershootPercent;
    c.peakBitratePercent = s.peakBitratePercent;
    c.maxBufferSeconds = s.maxBufferSeconds;
    c.twoPassVbr = s.twoPassVbr;
    c.variability = s.variability;
    c.maxSectionPercent = s.maxSectionPercent;
    c.minSectionPercent = s.minSectionPercent;
    c.pass = s.pass;
    c.mode = s.mode;
    c.endUsage = s.endUsage;
    // Stored names need not be terminated; the encoder's copy always is.
    std::copy(s.firstPassFile.begin(), s.firstPassFile.end(), c.firstPassFile.begin());
    c.firstPassFile.back() = '\0';
    return c;
}

// Builds the record locally and moves it into the instance after the steps that can return an
// error, so those early returns leave the instance without an encoder and the decompress side
// untouched.
LRESULT StartInstanceEncoder(DriverInstance& instance, std::size_t outputCapacity) {
    // An allocation that throws reaches the dispatcher, which answers ICERR_MEMORY.
    DriverEncoderPtr record(std::make_unique<DriverEncoder>().release());
    ConfigureStatus status = ConfigureStatus::kOk;
    record->encoder =
        CreateEncoder(EncoderConfigOf(instance.settings), LoadTimeEncoderRoutines().codec, &status);
    // The status tells a lack of memory from refused settings; the host gets a different code for
    // each.
    if (record->encoder == nullptr) {
        return status == ConfigureStatus::kAllocationFailed ? ICERR_MEMORY : ICERR_BADFORMAT;
    }
    record->encoder->warnings = &kMessageBoxWarnings;
    if (!PrepareFrameCoder(record->coder, *record->encoder->reconstruction)) return ICERR_MEMORY;
    record->outputCapacity = outputCapacity;
    // Runs after the encoder has taken its configuration, so a missing rate reached the encoder as
    // 0 and only the stored settings change.
    KeepResamplingFrameRate(instance.settings);
    // Fetched before the move, which leaves record empty.
    DecoderInstance* reconstruction = record->encoder->reconstruction.get();
    instance.encoder = std::move(record);
    // Sent once the instance owns the encoder. The address goes to a live decoder object now and
    // stays pending for one created later, so it must be withdrawn before the encoder dies.
    SendDecoderOption(instance.decompress, kDecoderOptionEncoderState,
                      reinterpret_cast<std::intptr_t>(reconstruction));
    return ICERR_OK;
}

void DestroyInstanceEncoder(DriverInstance& instance) {
    DecompressState& d = instance.decompress;
    // Otherwise a decoder object created later would be given the address of a destroyed state.
    if (d.pendingCode == kDecoderOptionEncoderState) {
        d.pendingCode = kNoPendingOption;
        d.pendingValue = 0;
    }
    // A decoder object left on the encoder's state would outlive it.
    if (const Kz9Decoder* decoder = AsKz9Decoder(d.decoderObject);
        decoder != nullptr && decoder->ownsInstance == 0) {
        // ownsInstance 0 marks a decoder working on a borrowed state. One that owns its state is
        // left running.
        EndDecompression(d);
    }
    // Comes last, when nothing on the decompress side refers to the encoder's state; without an
    // encoder it does nothing.
    instance.encoder.reset();
}

void ReconfigureInstanceEncoder(DriverInstance& instance) {
    EncoderInstance* encoder = EncoderOf(instance);
    if (encoder == nullptr) return;
    // Refused settings leave the encoder as it was; a failed reallocation leaves it without
    // buffers, which the next frame reports. Neither has a result to give here.
    if (ConfigureEncoder(*encoder, EncoderConfigOf(instance.settings)) == ConfigureStatus::kOk) {
        // Applied to accepted settings alone, so a refused configuration leaves the stored rate as
        // it was.
        KeepResamplingFrameRate(instance.settings);
    }
}

void ControlInstanceEncoder(DriverInstance& instance, std::int32_t code, std::int32_t value) {
    if (EncoderInstance* encoder = EncoderOf(instance); encoder != nullptr) {
        ControlEncoder(*encoder, code, value);
    }
}

void ControlInstanceEncoder(DriverInstance& instance, std::int32_t code, std::string_view text) {
    if (EncoderInstance* encoder = EncoderOf(instance); encoder != nullptr) {
        ControlArgument argument;
        // The argument refers to the caller's characters, so they must stay valid until
        // ControlEncoder returns.
        argument.text = text;
        ControlEncoder(*encoder, code, argument);
    }
}

void ControlInstanceEncoder(DriverInstance& instance, std::int32_t code,
                            const PictureDescriptor& picture) {
    if (EncoderInstance* encoder = EncoderOf(instance); encoder != nullptr) {
        ControlArgument argument;
        // Passes the descriptor's address, not a copy; it has to live at least through the call.
        argument.picture = &picture;
        ControlEncoder(*encoder, code, argument);
    }
}

// Without an encoder, out is not written, so the caller has to give it defined contents first.
void GetInstanceEncoderState(const DriverInstance& instance,
                             std::span<std::uint8_t, kEncoderStateRecordSize> out) {
    if (const EncoderInstance* encoder = EncoderOf(instance); encoder != nullptr) {
        (void)GetEncoderState(*encoder, out);
    }
}

void SetInstanceEncoderState(DriverInstance& instance,
                             std::span<const std::uint8_t, kEncoderStateRecordSize> in) {
    // The record may come from a host's project file: SetEncoderState clamps every field.
    if (EncoderInstance* encoder = EncoderOf(instance); encoder != nullptr) {
        SetEncoderState(*encoder, in);
    }
}

}  // namespace kz9
