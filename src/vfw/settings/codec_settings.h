// The user's encoding settings and their stored forms: the registry value "bSettings", settings
// files (".kzs") and the settings blob of ICM_GETSTATE / ICM_SETSTATE.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "encoder/encoder_config.h"

namespace kz9 {

class RegistryKey;

inline constexpr std::size_t kSettingsStringSize = 512;
using SettingsString = std::array<char, kSettingsStringSize>;

// Labels of the mode combo box, in mode order.
inline constexpr std::array<std::string_view, kEncoderModeCount> kEncoderModeLabels = {
    "Realtime / Live Encoding", "Good Quality Fast Encoding", "One Pass - Best Quality",
    "Two Pass - First Pass", "Two Pass - Second Pass"};

// In memory the record is plain fields; in storage it is always the 1712-byte little-endian
// layout written by SerializeSettings. The comment on each field is its storage offset.
struct CodecSettings {
    std::int32_t frameSize = 0;                       // 0: (width << 16) + height
    std::int32_t dataRate = 300;                      // 4: kilobits per second
    std::int32_t frameRate = 0;                       // 8: 0 means defaultFrameRate
    std::int32_t keySpacing = 120;                    // 12
    std::int32_t keyFrameKbits = 0;                   // 16
    std::int32_t maxQuantizer = 56;                   // 20
    std::int32_t temporalResampling = 0;              // 24
    std::int32_t speed = kEncoderDerivedValue;        // 28
    std::int32_t autoKeyframe = 1;                    // 32
    std::int32_t keyChangeThreshold = 90;             // 36
    std::int32_t minKeySpacing = 8;                   // 40
    std::int32_t maxKeySpacing = 120;                 // 44
    std::int32_t noiseReduction = 0;                  // 48: 0..6
    std::int32_t spatialResampling = 0;               // 52
    std::int32_t displayScaleHorizontalNum = 1;       // 56
    std::int32_t displayScaleHorizontalDen = 1;       // 60
    std::int32_t displayScaleVerticalNum = 1;         // 64
    std::int32_t displayScaleVerticalDen = 1;         // 68
    std::int32_t scalingMode = 0;                     // 72
    std::int32_t interlaced = 0;                      // 76
    std::int32_t fixedQuantizer = 0;                  // 80
    std::int32_t prebufferSeconds = 4;                // 84
    std::int32_t optimalBufferSeconds = 5;            // 88
    std::int32_t temporalDownWatermark = 20;          // 92
    std::int32_t spatialDownWatermark = 35;           // 96
    std::int32_t spatialUpWatermark = 45;             // 100
    std::int32_t defaultFrameRate = 30;               // 104
    std::int32_t cpuUse = 4;                          // 108
    std::int32_t adaptationOff = 0;                   // 112
    std::int32_t profile = 0;                         // 116: 0 Simple, 3 Advanced
    std::int32_t goldenBoostOff = 0;                  // 120
    std::int32_t reserved124 = kEncoderDerivedValue;  // 124
    std::int32_t minQuantizer = 4;                    // 128
    std::int32_t undershootPercent = 90;              // 132
    std::int32_t peakBitratePercent = 100;            // 136
    std::int32_t maxBufferSeconds = 6;                // 140
    std::int32_t twoPassVbr = kEncoderDerivedValue;   // 144
    std::int32_t variability = 70;                    // 148
    std::int32_t maxSectionPercent = 400;             // 152
    std::int32_t minSectionPercent = 40;              // 156
    std::int32_t pass = kEncoderDerivedValue;         // 160
    std::int32_t mode = 1;                            // 164: EncoderMode
    std::int32_t endUsage = 0;                        // 168: 0 streaming (CBR), 1 local file (VBR)
    SettingsString firstPassFile = DefaultFirstPassFile();  // 172
    SettingsString settingsFile{};                          // 684
    SettingsString rootDirectory{};                         // 1196
    // 1708: used by the dialog while it is open (its page window); no meaning when stored.
    std::uint32_t pageWindow = 0;

    static constexpr SettingsString DefaultFirstPassFile() {
        SettingsString s{};
        constexpr std::string_view name = "firstpass.fpf";
        for (std::size_t i = 0; i < name.size(); ++i) s[i] = name[i];
        return s;
    }
};

inline constexpr std::size_t kSettingsRecordSize = 1712;
inline constexpr std::size_t kSettingsFirstPassFileOffset = 172;
inline constexpr std::size_t kSettingsSettingsFileOffset = 684;
inline constexpr std::size_t kSettingsRootDirectoryOffset = 1196;
inline constexpr std::size_t kSettingsPageWindowOffset = 1708;

// Defaults(settings): the values an instance has after open, before the registry is read.
void Defaults(CodecSettings& settings);

// The stored 1712-byte form.
using SettingsRecordBytes = std::array<std::uint8_t, kSettingsRecordSize>;
void SerializeSettings(const CodecSettings& settings,
                       std::span<std::uint8_t, kSettingsRecordSize> out);
[[nodiscard]] SettingsRecordBytes SerializeSettings(const CodecSettings& settings);
// Takes only the bytes present: a short record overwrites a prefix of the settings and leaves the
// rest as it was; bytes beyond 1712 are ignored.
void DeserializeSettings(std::span<const std::uint8_t> bytes, CodecSettings& settings);

// Strings in the record need not be terminated: these read and write them bounded.
[[nodiscard]] std::string_view SettingsStringView(const SettingsString& s);
// Copies at most 511 characters and zero-fills the rest, so the result is always terminated.
void SetSettingsString(SettingsString& s, std::string_view text);

// Settings files: exactly the stored record. Only a regular file of exactly 1712 bytes loads;
// anything else (missing, unreadable, a directory, pipe or device, a file of another size)
// reports false and leaves the settings unchanged, and a pipe or device is never read.
[[nodiscard]] bool LoadSettingsFile(const char* path, CodecSettings& settings);
// Replaces the file in one step: until the new record is completely on disk, the old file stays
// as it was (see ReplaceFileContents).
[[nodiscard]] bool SaveSettingsFile(const char* path, const CodecSettings& settings);

// The settings blob of ICM_GETSTATE / ICM_SETSTATE.
inline constexpr std::size_t kStateBlobHeadSize = 8;
inline constexpr std::size_t kOptionBlobSize = 16;
inline constexpr std::size_t kSettingsBlobSize = 2056;
inline constexpr std::size_t kEncoderStateRecordSize = 104;
inline constexpr std::size_t kFullStateBlobSize = kSettingsBlobSize + kEncoderStateRecordSize;
inline constexpr std::int32_t kStateBlobKindOption = 0;
inline constexpr std::int32_t kStateBlobKindSettings = 1;
inline constexpr std::int32_t kSettingsBlobMarker = 1720;  // written at offset 8, ignored on read

// Writes the head (fourCC, kind 1) and the kind-1 layout into the first 2056 bytes of out.
void WriteSettingsBlob(const CodecSettings& settings, std::uint32_t fourCC,
                       std::span<std::uint8_t, kSettingsBlobSize> out);
// Fields of a settings blob as read back, before the instance applies them.
struct SettingsBlobContents {
    std::int32_t width = 0;             // offset 12
    std::int32_t height = 0;            // offset 16
    std::int32_t frameRateWord = 0;     // offset 28
    std::int32_t frameRateDivisor = 0;  // offset 32
};
// Copies every field of the layout except the frame size and frame rate (returned for the
// caller, who reallocates the input picture) into settings; strings with a bounded copy.
[[nodiscard]] SettingsBlobContents ReadSettingsBlob(
    std::span<const std::uint8_t, kSettingsBlobSize> blob, CodecSettings& settings);
// (word 28 + word 32 / 2) / word 32; a divisor of 0 (undefined) is taken as 1.
[[nodiscard]] std::int32_t RoundedFrameRate(std::int32_t rate, std::int32_t divisor);
[[nodiscard]] constexpr std::int32_t AlignTo16(std::int32_t v) {
    return (v + 15) & ~15;
}

// Registry values.
inline constexpr std::string_view kRegistryKeyPrefix =
    "SOFTWARE\\Tessaly Technologies\\VFW Encoder/Decoder Settings\\";
inline constexpr char kRegistryKeyKZ90[] =
    "SOFTWARE\\Tessaly Technologies\\VFW Encoder/Decoder Settings\\KZ90";
inline constexpr char kRegistryKeyKZ91[] =
    "SOFTWARE\\Tessaly Technologies\\VFW Encoder/Decoder Settings\\KZ91";
inline constexpr char kValueRootDirectory[] = "strRootDirectory";
inline constexpr char kValueSettings[] = "bSettings";
inline constexpr char kValueWhiteDots[] = "strWhiteDots";
inline constexpr char kValuePostProcessingLevel[] = "strPostProcessingLevel";
inline constexpr char kValueCpuFree[] = "strCPUFree";
inline constexpr char kValueBlackClamp[] = "strBlackClamp";
inline constexpr char kValueWhiteClamp[] = "strWhiteClamp";
inline constexpr char kValueSimulatedLossPercentage[] = "strSimulatedLossPercentage";
inline constexpr char kValueDeinterlace[] = "strDeinterlace";

enum class RegistryReadStatus : int { kOk = 0, kValueUnreadable = -1, kKeyUnopenable = -2 };

// ReadRegistryValue for decimal text ("%ld" into an int32): on failure, or a text that is not a
// number, the destination is left unchanged.
[[nodiscard]] RegistryReadStatus ReadRegistryValue(const char* keyPath, const char* valueName,
                                                   std::int32_t& destination);
// ReadRegistryValue for binary or string values: copied as stored, at most destination.size()
// bytes; on failure destination[0] = 0. storedLength (optional) receives the bytes copied.
[[nodiscard]] RegistryReadStatus ReadRegistryValue(const char* keyPath, const char* valueName,
                                                   std::span<std::uint8_t> destination,
                                                   std::size_t* storedLength = nullptr);
// The same reads from a key opened once (keyUnopenable when it is not open), for a caller that
// reads several values of one key.
[[nodiscard]] RegistryReadStatus ReadRegistryValue(const RegistryKey& key, const char* valueName,
                                                   std::int32_t& destination);
[[nodiscard]] RegistryReadStatus ReadRegistryValue(const RegistryKey& key, const char* valueName,
                                                   std::span<std::uint8_t> destination,
                                                   std::size_t* storedLength = nullptr);
// Creates the key if needed and stores a binary value: 0 or -1.
[[nodiscard]] int WriteRegistryBinary(const char* keyPath, const char* valueName,
                                      std::span<const std::uint8_t> bytes);
// The dialog's OK: "bSettings" under keyPath.
[[nodiscard]] int WriteSettingsToRegistry(const char* keyPath, const CodecSettings& settings);

}  // namespace kz9
