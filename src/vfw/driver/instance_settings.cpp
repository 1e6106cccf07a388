/*
 * Moves settings between an instance and two outside stores: the registry values and the byte blob
 * that a host saves and hands back. A blob starts with a FourCC and a kind. The kind decides
 * whether SetState passes a single option to the encoder or decoder, or replaces the settings and
 * input buffers and, when an encoder exists, reconfigures it as well. The encoder's own state
 * travels behind the settings part, and only when both an encoder and enough bytes are present.
 */
#include "driver/instance_settings.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "driver/encoder_glue.h"
#include "driver/input_picture_glue.h"
#include "platform/registry.h"
#include "settings/codec_settings.h"

namespace kz9 {
namespace {

// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not
// overflow a signed int. Reading bytewise also needs no alignment of the blob: 78 56 34 12 gives
// 0x12345678.
std::int32_t ReadWordLE(const std::uint8_t* p) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
        (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}

void ReadDecimal(const RegistryKey& key, const char* name, std::int32_t& destination) {
    (void)ReadRegistryValue(key, name, destination);
}

}  // namespace

void LoadInstanceRegistryValues(DriverInstance& instance) {
    // Opened once for all the values, so that a registry kept in a file is read once per open.
    const RegistryKey key = RegistryKey::OpenForQuery(instance.registryKey.data());

    (void)ReadRegistryValue(
        key, kValueRootDirectory,
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(instance.rootDirectory.data()),
                                instance.rootDirectory.size()));

    // The value is copied over the record as stored; a short value replaces only a prefix.
    SettingsRecordBytes record = SerializeSettings(instance.settings);
    (void)ReadRegistryValue(key, kValueSettings, record);
    DeserializeSettings(record, instance.settings);

    // The registry's root directory wins over the copy inside "bSettings".
    static_assert(sizeof(instance.rootDirectory) == sizeof(instance.settings.rootDirectory));
    // This copy is unconditional and has to follow DeserializeSettings. When the registry holds no
    // root directory, the one the instance already had still replaces the directory that came with
    // the settings value.
    std::memcpy(instance.settings.rootDirectory.data(), instance.rootDirectory.data(),
                instance.rootDirectory.size());

    DecompressState& d = instance.decompress;
    ReadDecimal(key, kValueWhiteDots, d.whiteDots);
    // The level is read into a local so that the field changes only through its setter. Without a
    // registry value the setter receives the present level again. Deinterlace below works the same
    // way.
    std::int32_t level = d.postProcessingLevel;
    ReadDecimal(key, kValuePostProcessingLevel, level);
    SetPostProcessingLevel(d, level);
    ReadDecimal(key, kValueCpuFree, d.cpuFree);
    ReadDecimal(key, kValueBlackClamp, d.blackClamp);
    ReadDecimal(key, kValueWhiteClamp, d.whiteClamp);
    ReadDecimal(key, kValueSimulatedLossPercentage, instance.simulatedLossPercent);
    std::int32_t deinterlace = d.deinterlace;
    ReadDecimal(key, kValueDeinterlace, deinterlace);
    SetDeinterlace(d, deinterlace);
}

std::int32_t AlignedFrameSize(std::int32_t width, std::int32_t height) {
    // Adding 15 and clearing the low four bits rounds up to a multiple of 16. 321 x 241 becomes
    // 336 x 256, packed as 0x01500100; 320 x 240 is unchanged and gives 0x014000F0. Unsigned
    // arithmetic lets odd sizes wrap instead of overflowing.
    const std::uint32_t w = (static_cast<std::uint32_t>(width) + 15u) & ~15u;
    const std::uint32_t h = (static_cast<std::uint32_t>(height) + 15u) & ~15u;
    return static_cast<std::int32_t>((w << 16) + h);
}

LRESULT GetState(const DriverInstance* instance, void* blob, LPARAM size) {
    if (blob == nullptr) return static_cast<LRESULT>(kFullStateBlobSize);
    if (size < static_cast<LPARAM>(kSettingsBlobSize)) return ICERR_BADSIZE;
    if (instance == nullptr) return ICERR_BADHANDLE;
    auto* bytes = static_cast<std::uint8_t*>(blob);
    WriteSettingsBlob(instance->settings, instance->fourCC,
                      std::span<std::uint8_t, kSettingsBlobSize>(bytes, kSettingsBlobSize));
    // Without an encoder, or with a buffer that holds only the settings part, the result is still
    // ICERR_OK and any bytes behind that part stay as the host passed them.
    if (instance->encoder != nullptr && size >= static_cast<LPARAM>(kFullStateBlobSize)) {
        GetInstanceEncoderState(*instance, std::span<std::uint8_t, kEncoderStateRecordSize>(
                                               bytes + kSettingsBlobSize, kEncoderStateRecordSize));
    }
    return ICERR_OK;
}

LRESULT SetState(DriverInstance& instance, const void* blob, LPARAM size) {
    if (blob == nullptr || size < static_cast<LPARAM>(kStateBlobHeadSize)) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(blob);
    // Nothing in the instance has changed up to this point, so a blob written for another FourCC
    // is refused without side effects.
    if (static_cast<DWORD>(ReadWordLE(bytes)) != instance.fourCC) return 0;
    const std::int32_t kind = ReadWordLE(bytes + 4);
    if (kind == kStateBlobKindOption) {
        if (size < static_cast<LPARAM>(kOptionBlobSize)) return 0;
        const std::int32_t code = ReadWordLE(bytes + 8);
        const std::int32_t value = ReadWordLE(bytes + 12);
        // An option goes to one side only: to the encoder while there is one, otherwise to the
        // decompression state.
        if (instance.encoder != nullptr) {
            ControlInstanceEncoder(instance, code, value);
        } else {
            // Options 4 and 7 carry addresses inside this process; a blob comes from a host's
            // project file, so taking them from it would let stored bytes choose what the
            // decoder dereferences. Such a blob is not used.
            if (code == kDecoderOptionEncoderState || code == kDecoderOptionReferencePicture) {
                return 0;
            }
            SendDecoderOption(instance.decompress, code, value);
        }
        return static_cast<LRESULT>(kOptionBlobSize);
    }
    if (kind != kStateBlobKindSettings || size < static_cast<LPARAM>(kSettingsBlobSize)) return 0;

    const SettingsBlobContents contents =
        ReadSettingsBlob(std::span<const std::uint8_t, kSettingsBlobSize>(bytes, kSettingsBlobSize),
                         instance.settings);
    // The status is not needed here: a failure leaves the picture without buffers, and
    // ConvertHostPicture allocates again when the next picture arrives.
    ReallocateInputPicture(instance, contents.width, contents.height);
    instance.settings.frameSize = AlignedFrameSize(contents.width, contents.height);
    instance.settings.frameRate =
        RoundedFrameRate(contents.frameRateWord, contents.frameRateDivisor);
    if (instance.encoder == nullptr) return static_cast<LRESULT>(kSettingsBlobSize);
    // Runs after the frame size and rate are stored, because the encoder is reconfigured from the
    // instance alone.
    ReconfigureInstanceEncoder(instance);
    if (size < static_cast<LPARAM>(kFullStateBlobSize))
        return static_cast<LRESULT>(kSettingsBlobSize);
    // The returned count tells the host how far the blob was used: the full size only when this
    // record was passed on, the settings size when there is no encoder or the blob ends earlier.
    SetInstanceEncoderState(instance, std::span<const std::uint8_t, kEncoderStateRecordSize>(
                                          bytes + kSettingsBlobSize, kEncoderStateRecordSize));
    return static_cast<LRESULT>(kFullStateBlobSize);
}

}  // namespace kz9
