/*
 * Converts codec settings between the struct and two byte layouts, and moves them to and from
 * files and the registry. The record layout serves files and the registry value; the blob layout
 * has a header, its own field order and the frame size split into two words. A table of member
 * pointers drives the int32 words of each layout, so writing and reading cannot drift apart. The
 * registry readers come in pairs, where the version taking a path opens the key and hands over to
 * the version taking a key.
 */
#include "settings/codec_settings.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/files.h"
#include "platform/registry.h"

namespace kz9 {
namespace {

// Every int32 word of the record, in storage order; the strings and pageWindow follow them.
using IntField = std::int32_t CodecSettings::*;
// A field's position here is its place in stored records: entry i sits at byte 4 * i, so
// frameRate, entry 2, is at 8 and reserved124, entry 31, is at 124. Reordering entries would make
// existing records load into the wrong fields.
constexpr std::array<IntField, 43> kIntFields = {
    &CodecSettings::frameSize,
    &CodecSettings::dataRate,
    &CodecSettings::frameRate,
    &CodecSettings::keySpacing,
    &CodecSettings::keyFrameKbits,
    &CodecSettings::maxQuantizer,
    &CodecSettings::temporalResampling,
    &CodecSettings::speed,
    &CodecSettings::autoKeyframe,
    &CodecSettings::keyChangeThreshold,
    &CodecSettings::minKeySpacing,
    &CodecSettings::maxKeySpacing,
    &CodecSettings::noiseReduction,
    &CodecSettings::spatialResampling,
    &CodecSettings::displayScaleHorizontalNum,
    &CodecSettings::displayScaleHorizontalDen,
    &CodecSettings::displayScaleVerticalNum,
    &CodecSettings::displayScaleVerticalDen,
    &CodecSettings::scalingMode,
    &CodecSettings::interlaced,
    &CodecSettings::fixedQuantizer,
    &CodecSettings::prebufferSeconds,
    &CodecSettings::optimalBufferSeconds,
    &CodecSettings::temporalDownWatermark,
    &CodecSettings::spatialDownWatermark,
    &CodecSettings::spatialUpWatermark,
    &CodecSettings::defaultFrameRate,
    &CodecSettings::cpuUse,
    &CodecSettings::adaptationOff,
    &CodecSettings::profile,
    &CodecSettings::goldenBoostOff,
    &CodecSettings::reserved124,
    &CodecSettings::minQuantizer,
    &CodecSettings::undershootPercent,
    &CodecSettings::peakBitratePercent,
    &CodecSettings::maxBufferSeconds,
    &CodecSettings::twoPassVbr,
    &CodecSettings::variability,
    &CodecSettings::maxSectionPercent,
    &CodecSettings::minSectionPercent,
    &CodecSettings::pass,
    &CodecSettings::mode,
    &CodecSettings::endUsage,
};
// 43 words of 4 bytes end at 172, where the first string begins. This catches an added or dropped
// entry, but not two swapped ones.
static_assert(kIntFields.size() * 4 == kSettingsFirstPassFileOffset);

// Settings fields at blob offsets, for the consecutive int32 ranges of the kind-1 layout.
// Offsets 12/16 (frame size), 28/32 (frame rate) and 136 are handled separately.
struct BlobField {
    std::size_t offset;
    IntField field;
    bool writtenAsFlag;  // stored as 0 or 1 when written
};
// Each entry carries its own offset, so the order of entries is free. profile has no entry, and
// the word at 136 stays 0 from the fill in WriteSettingsBlob.
constexpr std::array<BlobField, 40> kBlobFields = {{
    {20, &CodecSettings::dataRate, false},
    {24, &CodecSettings::maxQuantizer, false},
    {36, &CodecSettings::keySpacing, false},
    {40, &CodecSettings::keyFrameKbits, false},
    {44, &CodecSettings::autoKeyframe, true},
    {48, &CodecSettings::keyChangeThreshold, false},
    {52, &CodecSettings::minKeySpacing, false},
    {56, &CodecSettings::maxKeySpacing, false},
    {60, &CodecSettings::noiseReduction, false},
    {64, &CodecSettings::temporalResampling, true},
    {68, &CodecSettings::spatialResampling, true},
    {72, &CodecSettings::displayScaleHorizontalNum, false},
    {76, &CodecSettings::displayScaleHorizontalDen, false},
    {80, &CodecSettings::displayScaleVerticalNum, false},
    {84, &CodecSettings::displayScaleVerticalDen, false},
    {88, &CodecSettings::scalingMode, false},
    {92, &CodecSettings::speed, false},
    {96, &CodecSettings::cpuUse, false},
    {100, &CodecSettings::interlaced, false},
    {104, &CodecSettings::fixedQuantizer, true},
    {108, &CodecSettings::prebufferSeconds, false},
    {112, &CodecSettings::optimalBufferSeconds, false},
    {116, &CodecSettings::temporalDownWatermark, false},
    {120, &CodecSettings::spatialDownWatermark, false},
    {124, &CodecSettings::spatialUpWatermark, false},
    {128, &CodecSettings::defaultFrameRate, false},
    {132, &CodecSettings::adaptationOff, true},
    {140, &CodecSettings::goldenBoostOff, false},
    {144, &CodecSettings::reserved124, false},
    {148, &CodecSettings::minQuantizer, false},
    {152, &CodecSettings::undershootPercent, false},
    {156, &CodecSettings::peakBitratePercent, false},
    {160, &CodecSettings::maxBufferSeconds, false},
    {164, &CodecSettings::twoPassVbr, false},
    {168, &CodecSettings::variability, false},
    {172, &CodecSettings::maxSectionPercent, false},
    {176, &CodecSettings::minSectionPercent, false},
    {180, &CodecSettings::pass, false},
    {184, &CodecSettings::mode, false},
    {188, &CodecSettings::endUsage, false},
}};
// The first string starts right after the last int32 at 188, and each string takes 512 bytes: 192
// + 512 = 704 and 704 + 512 = 1216.
constexpr std::size_t kBlobFirstPassFileOffset = 192;
constexpr std::size_t kBlobSettingsFileOffset = 704;
constexpr std::size_t kBlobRootDirectoryOffset = 1216;

// Stores the low byte first, one byte at a time, so the layout depends on neither host byte order
// nor alignment: 0x01020304 becomes 04 03 02 01. The caller must leave four bytes from offset.
void PutU32(std::span<std::uint8_t> out, std::size_t offset, std::uint32_t v) {
    out[offset] = static_cast<std::uint8_t>(v);
    out[offset + 1] = static_cast<std::uint8_t>(v >> 8);
    out[offset + 2] = static_cast<std::uint8_t>(v >> 16);
    out[offset + 3] = static_cast<std::uint8_t>(v >> 24);
}

// Each byte is widened before its shift; otherwise a top byte of 0x80 or more would be shifted
// into the sign bit of an int.
std::uint32_t GetU32(std::span<const std::uint8_t> in, std::size_t offset) {
    return static_cast<std::uint32_t>(in[offset]) |
           (static_cast<std::uint32_t>(in[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(in[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(in[offset + 3]) << 24);
}

void PutI32(std::span<std::uint8_t> out, std::size_t offset, std::int32_t v) {
    PutU32(out, offset, static_cast<std::uint32_t>(v));
}

std::int32_t GetI32(std::span<const std::uint8_t> in, std::size_t offset) {
    return static_cast<std::int32_t>(GetU32(in, offset));
}

// Copies all the characters, including those after the terminator, so a record survives a load and
// save unchanged. Where the tail must be zero, CopyStringPadded runs first.
void PutString(std::span<std::uint8_t> out, std::size_t offset, const SettingsString& s) {
    for (std::size_t i = 0; i < kSettingsStringSize; ++i)
        out[offset + i] = static_cast<std::uint8_t>(s[i]);
}

// Bounded 512-character copy that pads with zeros after the first zero, as the blob's strings
// are written and read.
template <typename Byte>
void CopyStringPadded(const Byte* from, SettingsString& to) {
    std::size_t i = 0;
    // The bound is tested before from[i] is read. A source with no zero in its 512 characters is
    // copied whole, and the result then has no terminator.
    for (; i < kSettingsStringSize && from[i] != 0; ++i) to[i] = static_cast<char>(from[i]);
    for (; i < kSettingsStringSize; ++i) to[i] = 0;
}

}  // namespace

void Defaults(CodecSettings& settings) {
    settings = CodecSettings{};
}

void SerializeSettings(const CodecSettings& settings,
                       std::span<std::uint8_t, kSettingsRecordSize> out) {
    for (std::size_t i = 0; i < kIntFields.size(); ++i) PutI32(out, i * 4, settings.*kIntFields[i]);
    PutString(out, kSettingsFirstPassFileOffset, settings.firstPassFile);
    PutString(out, kSettingsSettingsFileOffset, settings.settingsFile);
    PutString(out, kSettingsRootDirectoryOffset, settings.rootDirectory);
    PutU32(out, kSettingsPageWindowOffset, settings.pageWindow);
}

SettingsRecordBytes SerializeSettings(const CodecSettings& settings) {
    SettingsRecordBytes bytes{};
    SerializeSettings(settings, bytes);
    return bytes;
}

// Ten bytes, for example, replace frameSize, dataRate and the low half of frameRate and leave the
// rest as it was. Bytes beyond the record size are ignored.
void DeserializeSettings(std::span<const std::uint8_t> bytes, CodecSettings& settings) {
    // Overlay the bytes present on the current record, so a short input replaces only a prefix.
    SettingsRecordBytes merged = SerializeSettings(settings);
    const std::size_t n = std::min(bytes.size(), merged.size());
    std::copy_n(bytes.begin(), n, merged.begin());
    const std::span<const std::uint8_t> in(merged);
    for (std::size_t i = 0; i < kIntFields.size(); ++i) settings.*kIntFields[i] = GetI32(in, i * 4);
    for (std::size_t i = 0; i < kSettingsStringSize; ++i) {
        settings.firstPassFile[i] = static_cast<char>(in[kSettingsFirstPassFileOffset + i]);
        settings.settingsFile[i] = static_cast<char>(in[kSettingsSettingsFileOffset + i]);
        settings.rootDirectory[i] = static_cast<char>(in[kSettingsRootDirectoryOffset + i]);
    }
    settings.pageWindow = GetU32(in, kSettingsPageWindowOffset);
}

// Also works for a string with no terminator, which a loaded record can contain: find then returns
// end() and the view covers the whole array. The view is valid only as long as s is.
std::string_view SettingsStringView(const SettingsString& s) {
    const auto end = std::find(s.begin(), s.end(), '\0');
    return std::string_view(s.data(), static_cast<std::size_t>(end - s.begin()));
}

void SetSettingsString(SettingsString& s, std::string_view text) {
    // One character is held back, so at most 511 are kept and the result is terminated. text must
    // not point into s, which is cleared before the copy.
    const std::size_t n = std::min(text.size(), kSettingsStringSize - 1);
    std::fill(s.begin(), s.end(), '\0');
    std::copy_n(text.begin(), n, s.begin());
}

// settings changes only on success, since the bytes are gathered in a local array and their count
// is checked first.
bool LoadSettingsFile(const char* path, CodecSettings& settings) {
    if (path == nullptr) return false;
    // A file shorter than a record is not a settings file; a longer one holds a record in its
    // first bytes, which is what is read.
    std::array<std::uint8_t, kSettingsRecordSize> bytes{};
    std::size_t got = 0;
    if (ReadRegularFile(path, bytes, got) != FileReadStatus::kOk || got != kSettingsRecordSize) {
        return false;
    }
    DeserializeSettings(bytes, settings);
    return true;
}

// The save goes through ReplaceFileContents, so a failed write leaves the previous file in place.
bool SaveSettingsFile(const char* path, const CodecSettings& settings) {
    if (path == nullptr) return false;
    const SettingsRecordBytes bytes = SerializeSettings(settings);
    return ReplaceFileContents(path, bytes);
}

void WriteSettingsBlob(const CodecSettings& settings, std::uint32_t fourCC,
                       std::span<std::uint8_t, kSettingsBlobSize> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    PutU32(out, 0, fourCC);
    PutI32(out, 4, kStateBlobKindSettings);
    PutI32(out, 8, kSettingsBlobMarker);
    const auto frameSize = static_cast<std::uint32_t>(settings.frameSize);
    // The upper half is the width and the lower half the height: 0x014000F0 gives 320 and 240. The
    // unsigned copy keeps the shift from spreading a sign bit.
    PutI32(out, 12, static_cast<std::int32_t>(frameSize >> 16));
    PutI32(out, 16, static_cast<std::int32_t>(frameSize & 0xFFFF));
    PutI32(out, 28, settings.frameRate);
    PutI32(out, 32, 1);
    for (const BlobField& f : kBlobFields) {
        const std::int32_t v = settings.*f.field;
        // Flag fields lose their exact value here: a fixedQuantizer of 5 is stored as 1, while the
        // record layout keeps the 5.
        PutI32(out, f.offset, f.writtenAsFlag ? (v != 0 ? 1 : 0) : v);
    }
    // The strings are copied bounded and zero-padded after their first zero.
    SettingsString padded{};
    CopyStringPadded(settings.firstPassFile.data(), padded);
    PutString(out, kBlobFirstPassFileOffset, padded);
    CopyStringPadded(settings.settingsFile.data(), padded);
    PutString(out, kBlobSettingsFileOffset, padded);
    CopyStringPadded(settings.rootDirectory.data(), padded);
    PutString(out, kBlobRootDirectoryOffset, padded);
}

// Size and rate are returned and not stored: settings keeps its own frameSize, frameRate, profile
// and pageWindow, and applying the returned words is left to the caller. The header words at 0, 4
// and 8 are not examined here.
SettingsBlobContents ReadSettingsBlob(std::span<const std::uint8_t, kSettingsBlobSize> blob,
                                      CodecSettings& settings) {
    SettingsBlobContents contents;
    contents.width = GetI32(blob, 12);
    contents.height = GetI32(blob, 16);
    contents.frameRateWord = GetI32(blob, 28);
    contents.frameRateDivisor = GetI32(blob, 32);
    for (const BlobField& f : kBlobFields) settings.*f.field = GetI32(blob, f.offset);
    CopyStringPadded(blob.data() + kBlobFirstPassFileOffset, settings.firstPassFile);
    CopyStringPadded(blob.data() + kBlobSettingsFileOffset, settings.settingsFile);
    CopyStringPadded(blob.data() + kBlobRootDirectoryOffset, settings.rootDirectory);
    return contents;
}

std::int32_t RoundedFrameRate(std::int32_t rate, std::int32_t divisor) {
    // A divisor of 0 has no defined result; it is read as 1 (the value written) rather than
    // dividing by zero. INT32_MIN / -1 would overflow, so the quotient is formed in 64 bits.
    if (divisor == 0) divisor = 1;
    // Adding half the divisor rounds a positive fraction to the nearest whole number: 30000 over
    // 1001 gives 30500 / 1001 = 30. INT32_MIN over -1 gives 2147483648, which the clamp lowers to
    // 2147483647.
    const std::int64_t q = (static_cast<std::int64_t>(rate) + divisor / 2) / divisor;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        q, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Reads a number stored as text. destination is written only on kOk, so a caller can put a default
// there beforehand.
RegistryReadStatus ReadRegistryValue(const RegistryKey& key, const char* valueName,
                                     std::int32_t& destination) {
    if (!key.IsOpen()) return RegistryReadStatus::kKeyUnopenable;
    if (valueName == nullptr) return RegistryReadStatus::kValueUnreadable;
    std::array<std::uint8_t, 64> text{};
    std::size_t copied = 0;
    // One byte is kept for the terminator: longer texts are not numbers anyway.
    if (key.Query(valueName, std::span<std::uint8_t>(text.data(), text.size() - 1), copied) !=
        RegistryStatus::kOk) {
        return RegistryReadStatus::kValueUnreadable;
    }
    // Registry data need not end in a zero, and without one strtoll could run past the array.
    text[std::min(copied, text.size() - 1)] = 0;
    // "%ld": leading white space, an optional sign, decimal digits; trailing text is ignored.
    // Texts beyond the 32-bit range are held at its ends.
    const char* begin = reinterpret_cast<const char*>(text.data());
    char* end = nullptr;
    const long long v = std::strtoll(begin, &end, 10);
    // end stays at begin when no digits were found, which also covers an empty value.
    if (end == begin) return RegistryReadStatus::kValueUnreadable;
    // "12 fps" gives 12, and "3000000000" gives 2147483647.
    destination = static_cast<std::int32_t>(std::clamp<long long>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    return RegistryReadStatus::kOk;
}

// Reads raw bytes. Nothing is appended on success, so a value that fills destination may lack a
// terminator. storedLength receives the number of bytes copied, not the full length of a value
// that was cut.
RegistryReadStatus ReadRegistryValue(const RegistryKey& key, const char* valueName,
                                     std::span<std::uint8_t> destination,
                                     std::size_t* storedLength) {
    if (storedLength != nullptr) *storedLength = 0;
    // Zeroing the first byte makes a caller that treats the buffer as text see an empty string
    // after a failure.
    const auto fail = [&](RegistryReadStatus r) {
        if (!destination.empty()) destination[0] = 0;
        return r;
    };
    if (!key.IsOpen()) return fail(RegistryReadStatus::kKeyUnopenable);
    if (valueName == nullptr) return fail(RegistryReadStatus::kValueUnreadable);
    std::size_t copied = 0;
    if (key.Query(valueName, destination, copied) != RegistryStatus::kOk) {
        return fail(RegistryReadStatus::kValueUnreadable);
    }
    if (storedLength != nullptr) *storedLength = copied;
    return RegistryReadStatus::kOk;
}

RegistryReadStatus ReadRegistryValue(const char* keyPath, const char* valueName,
                                     std::int32_t& destination) {
    // A null valueName is reported as kKeyUnopenable here, but as kValueUnreadable by the version
    // taking a key.
    if (keyPath == nullptr || valueName == nullptr) return RegistryReadStatus::kKeyUnopenable;
    return ReadRegistryValue(RegistryKey::OpenForQuery(keyPath), valueName, destination);
}

RegistryReadStatus ReadRegistryValue(const char* keyPath, const char* valueName,
                                     std::span<std::uint8_t> destination,
                                     std::size_t* storedLength) {
    if (keyPath == nullptr || valueName == nullptr) {
        // Repeats what fail does in the version taking a key, because that version is not reached
        // from here.
        if (storedLength != nullptr) *storedLength = 0;
        if (!destination.empty()) destination[0] = 0;
        return RegistryReadStatus::kKeyUnopenable;
    }
    return ReadRegistryValue(RegistryKey::OpenForQuery(keyPath), valueName, destination,
                             storedLength);
}

// Creates the key if it is missing. Returns 0 when the value was stored, and -1 for a null
// argument, a key that cannot be opened for writing or a failed write.
int WriteRegistryBinary(const char* keyPath, const char* valueName,
                        std::span<const std::uint8_t> bytes) {
    if (keyPath == nullptr || valueName == nullptr) return -1;
    RegistryKey key = RegistryKey::Create(keyPath);
    if (!key.IsOpen()) return -1;
    return key.SetBinary(valueName, bytes) == RegistryStatus::kOk ? 0 : -1;
}

// Stores the same bytes that SaveSettingsFile writes, so DeserializeSettings can read either.
int WriteSettingsToRegistry(const char* keyPath, const CodecSettings& settings) {
    const SettingsRecordBytes bytes = SerializeSettings(settings);
    return WriteRegistryBinary(keyPath, kValueSettings, bytes);
}

}  // namespace kz9
