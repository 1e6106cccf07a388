/*
 * Runs the logic of a three-page settings dialog without touching a window itself: controls, file
 * access and page creation are reached through function tables passed in by the caller.
 * ConfigureSettings puts a copy of the settings into a ConfigDialogState and hands it to the
 * runner, and only an OK outcome copies it back and writes it to the registry. In between,
 * CreatePage fills a page's controls from the copy and DestroyPage reads them back, so the copy is
 * how one page sees what was changed on another. Only one page is open at a time, and the event
 * handlers do nothing unless the page they serve is open.
 */
#include "settings/config_dialog_model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <string>

#include "settings/resources/resource.h"

namespace kz9 {
namespace {

constexpr std::string_view kSettingsExtension = ".kzs";
constexpr int kNoiseReductionMax = 6;

// ---- controls -------------------------------------------------------------------------

std::uint64_t ReadNumber(const DialogControls& c, int id) {
    std::array<char, 64> text{};
    c.getText(c.context, id, text);
    return ParseUnsignedDecimal(std::string_view(text.data()));
}

// The 32-bit value of an edit, as a field holds it; a number past 32 bits is no 32-bit
// number and reads as 0, as text that is no number does.
std::int32_t ReadField(const DialogControls& c, int id) {
    // The parser stops counting at 2^40, well above the 32-bit limit, so an overlong number is
    // still recognised here as too large. "4294967295" passes and becomes -1 in the field, while
    // "4294967296" reads as 0.
    const std::uint64_t v = ReadNumber(c, id);
    if (v > std::numeric_limits<std::uint32_t>::max()) return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// Prints the bits as unsigned, so a field of -1 appears as "4294967295", which ReadField turns
// back into -1. A minus sign would not survive the trip, because the parser reads text containing
// one as 0. Ten digits and the terminator fit in the 16 characters.
void WriteNumber(const DialogControls& c, int id, std::int32_t value) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%u", static_cast<unsigned>(value));
    c.setText(c.context, id, text.data());
}

std::string ReadText(const DialogControls& c, int id) {
    DialogText text{};
    c.getText(c.context, id, text);
    return std::string(text.data());
}

void SetString(SettingsString& s, std::string_view text) {
    SetSettingsString(s, text);
}

std::string_view View(const SettingsString& s) {
    return SettingsStringView(s);
}

// ---- General page ---------------------------------------------------------------------

void CreateGeneralPage(ConfigDialogState& state, const DialogControls& c) {
    // The controls show only what the copy holds at this moment; later changes stay in the
    // controls until DestroyGeneralPage reads them.
    const CodecSettings& s = state.copy;
    for (std::string_view label : kEncoderModeLabels) {
        c.addComboItem(c.context, IDC_MODE, std::string(label).c_str());
    }
    // The labels were added in mode order, so the combo index is the mode number itself, here and
    // when DestroyGeneralPage reads it back.
    c.setComboSelection(c.context, IDC_MODE, s.mode);
    c.setChecked(c.context, s.endUsage != 0 ? IDC_END_USAGE_VBR : IDC_END_USAGE_CBR, true);
    c.setChecked(c.context, s.interlaced == 1 ? IDC_INTERLACED : IDC_PROGRESSIVE, true);
    c.setTrackbar(c.context, IDC_NOISE_REDUCTION_SLIDER, 0, kNoiseReductionMax, 1,
                  s.noiseReduction);
    WriteNumber(c, IDC_NOISE_REDUCTION, s.noiseReduction);
    c.setChecked(c.context, IDC_AUTO_KEYFRAME, s.autoKeyframe != 0);
    WriteNumber(c, IDC_MAX_KEY_SPACING, s.maxKeySpacing);
}

void GeneralEditLostFocus(const DialogControls& c, int id) {
    if (id == IDC_MAX_KEY_SPACING) {
        // A number past the int32 range would be negative in the field.
        const std::int32_t v = ReadField(c, id);
        // "3000000000" fits in 32 bits but is negative as an int32, so the edit is rewritten as 0.
        WriteNumber(c, id, std::max(v, 0));
    } else if (id == IDC_NOISE_REDUCTION) {
        // Clamps the 64-bit number instead of going through ReadField, so a huge entry such as
        // "5000000000" becomes 6, the nearest limit, and not 0. Text that is no number gives 0.
        const auto v = static_cast<std::int32_t>(
            std::min<std::uint64_t>(ReadNumber(c, id), kNoiseReductionMax));
        WriteNumber(c, id, v);
        // The slider and the edit show the same value, and PageTrackbarMoved does the reverse
        // update. DestroyGeneralPage reads only the edit, so the two must agree.
        c.setTrackbarPosition(c.context, IDC_NOISE_REDUCTION_SLIDER, v);
    }
}

// Must run while the controls still exist, since they hold the only record of the user's changes
// on this page. The check boxes and radio buttons are stored as plain 0 or 1, whatever non-zero
// value the field had before.
void DestroyGeneralPage(ConfigDialogState& state, const DialogControls& c) {
    CodecSettings& s = state.copy;
    s.autoKeyframe = c.isChecked(c.context, IDC_AUTO_KEYFRAME) ? 1 : 0;
    s.endUsage = c.isChecked(c.context, IDC_END_USAGE_VBR) ? 1 : 0;
    s.interlaced = c.isChecked(c.context, IDC_INTERLACED) ? 1 : 0;
    s.maxKeySpacing = ReadField(c, IDC_MAX_KEY_SPACING);
    s.mode = c.comboSelection(c.context, IDC_MODE);
    s.noiseReduction = ReadField(c, IDC_NOISE_REDUCTION);
}

// ---- Advanced page --------------------------------------------------------------------

struct AdvancedEdit {
    // One row ties an edit control to the settings field it shows. The same table drives filling
    // the page, correcting an edit that loses focus and reading the page back, so a new numeric
    // edit needs only a new row here.
    int id;
    std::int32_t CodecSettings::*field;
    // When false, low and high are not used and the edit is only rewritten as a plain 32-bit
    // number.
    bool clamped;
    std::int32_t low;
    std::int32_t high;
};

// The limits are inclusive and are applied by AdvancedEditLostFocus, not when the page is filled
// or read back.
constexpr std::array<AdvancedEdit, 13> kAdvancedEdits = {{
    {IDC_UNDERSHOOT, &CodecSettings::undershootPercent, true, 50, 100},
    {IDC_MIN_QUANTIZER, &CodecSettings::minQuantizer, true, 0, 63},
    {IDC_MAX_QUANTIZER, &CodecSettings::maxQuantizer, true, 0, 63},
    {IDC_TEMPORAL_DOWN_WATERMARK, &CodecSettings::temporalDownWatermark, true, 0, 100},
    {IDC_SPATIAL_DOWN_WATERMARK, &CodecSettings::spatialDownWatermark, true, 0, 100},
    {IDC_SPATIAL_UP_WATERMARK, &CodecSettings::spatialUpWatermark, true, 0, 100},
    {IDC_PEAK_BITRATE, &CodecSettings::peakBitratePercent, false, 0, 0},
    {IDC_PREBUFFER, &CodecSettings::prebufferSeconds, true, 0, 30},
    {IDC_OPTIMAL_BUFFER, &CodecSettings::optimalBufferSeconds, true, 0, 30},
    {IDC_MAX_BUFFER, &CodecSettings::maxBufferSeconds, true, 0, 30},
    {IDC_VARIABILITY, &CodecSettings::variability, true, 0, 100},
    {IDC_MIN_SECTION, &CodecSettings::minSectionPercent, true, 0, 100},
    {IDC_MAX_SECTION, &CodecSettings::maxSectionPercent, true, 100, 1000},
}};

struct AdvancedCheck {
    int id;
    std::int32_t CodecSettings::*field;
    bool inverted;  // "Adjust Quantizer" is checked when the quantizer is not fixed
};

// Each row is used in both directions, so the inverted flag has to be honoured by the create and
// the destroy function alike.
constexpr std::array<AdvancedCheck, 3> kAdvancedChecks = {{
    {IDC_ADJUST_QUANTIZER, &CodecSettings::fixedQuantizer, true},
    {IDC_TEMPORAL_RESAMPLING, &CodecSettings::temporalResampling, false},
    {IDC_SPATIAL_RESAMPLING, &CodecSettings::spatialResampling, false},
}};

// Disabled as a group when endUsage is 1 (local file, VBR).
constexpr std::array<int, 9> kStreamingControls = {
    IDC_PEAK_BITRATE,    IDC_STREAMING_GROUP,      IDC_PEAK_BITRATE_LABEL,
    IDC_PREBUFFER_LABEL, IDC_OPTIMAL_BUFFER_LABEL, IDC_MAX_BUFFER_LABEL,
    IDC_PREBUFFER,       IDC_OPTIMAL_BUFFER,       IDC_MAX_BUFFER};

// Disabled as a group in every mode below kTwoPassSecond.
constexpr std::array<int, 7> kSectionControls = {
    IDC_SECTION_GROUP, IDC_VARIABILITY_LABEL, IDC_MIN_SECTION_LABEL, IDC_MAX_SECTION_LABEL,
    IDC_VARIABILITY,   IDC_MIN_SECTION,       IDC_MAX_SECTION};

// Which groups are disabled is decided once, from endUsage and mode in the copy. Both are edited
// on the General page, so that page must have been read back before this one is created;
// SelectPage closes the old page first for this reason. Disabled edits are still filled, because
// DestroyAdvancedPage reads every edit and would otherwise store 0 for them.
void CreateAdvancedPage(ConfigDialogState& state, const DialogControls& c) {
    const CodecSettings& s = state.copy;
    if (s.endUsage == 1) {
        for (int id : kStreamingControls) c.enable(c.context, id, false);
    }
    if (s.mode < static_cast<std::int32_t>(EncoderMode::kTwoPassSecond)) {
        for (int id : kSectionControls) c.enable(c.context, id, false);
    }
    for (const AdvancedEdit& e : kAdvancedEdits) WriteNumber(c, e.id, s.*e.field);
    for (const AdvancedCheck& k : kAdvancedChecks) {
        const bool set = s.*k.field != 0;
        // Comparing with != flips the state only for inverted rows. A fixedQuantizer of 0 gives
        // set = false and inverted = true, so "Adjust Quantizer" is checked; on the way back,
        // checked with inverted gives 0 again.
        c.setChecked(c.context, k.id, set != k.inverted);
    }
}

void AdvancedEditLostFocus(const DialogControls& c, int id) {
    for (const AdvancedEdit& e : kAdvancedEdits) {
        if (e.id != id) continue;
        if (!e.clamped) {
            WriteNumber(c, id, ReadField(c, id));
            return;
        }
        // Clamping is done in 64 bits, before any narrowing, so "5000000000" in the maximum
        // quantizer becomes 63. Text that is no number counts as 0 and ends at the lower limit:
        // "abc" in the undershoot edit becomes 50.
        const std::uint64_t v = ReadNumber(c, id);
        const std::uint64_t low = static_cast<std::uint64_t>(e.low);
        const std::uint64_t high = static_cast<std::uint64_t>(e.high);
        WriteNumber(c, id, static_cast<std::int32_t>(std::clamp(v, low, high)));
        return;
    }
}

void DestroyAdvancedPage(ConfigDialogState& state, const DialogControls& c) {
    CodecSettings& s = state.copy;
    for (const AdvancedEdit& e : kAdvancedEdits) s.*e.field = ReadField(c, e.id);
    for (const AdvancedCheck& k : kAdvancedChecks) {
        const bool checked = c.isChecked(c.context, k.id);
        s.*k.field = (checked != k.inverted) ? 1 : 0;
    }
}

// ---- Settings page --------------------------------------------------------------------

// A name is relative when its second character is neither ':' nor '\'.
bool IsRelative(std::string_view name) {
    // A single leading backslash still counts as relative: "\a" has 'a' as its second character.
    // ShortenSettingsFile produces such names and DestroySettingsPage depends on their being
    // joined to the root again. "C:\a" and "\\server\a" are left alone.
    return name.size() < 2 || (name[1] != ':' && name[1] != '\\');
}

bool HasExtension(std::string_view name) {
    // Accepts any extension of three characters, not just ".kzs": "a.txt" keeps its name, while
    // "clip.v2" has no dot in that place and becomes "clip.v2.kzs".
    return name.size() >= 4 && name[name.size() - 4] == '.';
}

bool EndsWithExtension(std::string_view name) {
    // Unlike HasExtension this wants exactly ".kzs" in lower case, so only that ending is cut from
    // the displayed name.
    return name.size() >= kSettingsExtension.size() &&
           name.substr(name.size() - kSettingsExtension.size()) == kSettingsExtension;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // std::tolower is undefined for negative values other than EOF, which a plain char above
        // 127 may be, hence the unsigned conversion.
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(prefix[i]);
        if (std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
}

// The full name of a settings file as a list selection or a save builds it.
std::string BuildSelectedName(std::string_view name, std::string_view root) {
    // With the root "C:\kz", the name "a" becomes "C:\kz\a.kzs". A name that already has a drive
    // or a double backslash skips the root, and one that has an extension keeps it.
    std::string full;
    if (IsRelative(name)) {
        full.append(root);
        full.push_back('\\');
    }
    full.append(name);
    if (!HasExtension(full)) full.append(kSettingsExtension);
    return full;
}

// Shows settingsFile without the root directory and the extension, shortening the copy's own
// string the same way.
void ShortenSettingsFile(ConfigDialogState& state, const DialogControls& c) {
    CodecSettings& s = state.copy;
    // With the root "C:\kz", "C:\kz\a.kzs" becomes "\a". The backslash stays in front because the
    // root is stored without one, and DestroySettingsPage needs it when it puts the two together.
    // A name outside the root loses only its extension. From here on settingsFile is no longer a
    // usable path.
    std::string name(View(s.settingsFile));
    const std::string_view root = View(s.rootDirectory);
    if (name.compare(0, root.size(), root) == 0) name.erase(0, root.size());
    if (EndsWithExtension(name)) name.erase(name.size() - kSettingsExtension.size());
    SetString(s.settingsFile, name);
    c.setText(c.context, IDC_SETTINGS_FILE, name.c_str());
}

void FillSettingsList(ConfigDialogState& state, const DialogControls& c) {
    // Emptied first, so that filling the list again after a save does not show names twice.
    c.clearList(c.context, IDC_SETTINGS_FILE_LIST);
    if (state.files.findFiles == nullptr) return;
    std::string pattern(View(state.copy.rootDirectory));
    pattern.append("\\*");
    pattern.append(kSettingsExtension);
    struct Adder {
        const DialogControls* controls;
        static void Found(void* context, const char* name) {
            const auto& self = *static_cast<const Adder*>(context);
            std::string_view n(name);
            // The list shows each name without its last four characters.
            const std::string shown(n.substr(0, n.size() >= 4 ? n.size() - 4 : 0));
            self.controls->addListItem(self.controls->context, IDC_SETTINGS_FILE_LIST,
                                       shown.c_str());
        }
    };
    // The adder lives in this stack frame, so findFiles has to make all its calls before it
    // returns and must not keep the pointer.
    Adder adder{&c};
    state.files.findFiles(state.files.context, pattern.c_str(), &Adder::Found, &adder);
}

// Reads a settings file over the copy: a short file replaces only the start. False when the
// file cannot be opened.
bool LoadOverCopy(ConfigDialogState& state, const std::string& path) {
    if (state.files.readFile == nullptr) return false;
    SettingsRecordBytes bytes{};
    const std::ptrdiff_t got = state.files.readFile(state.files.context, path.c_str(), bytes);
    // A negative count means failure and leaves the copy untouched. A count of 0 is a success that
    // changes nothing, and a count above the record size is cut to the buffer.
    if (got < 0) return false;
    const auto n = std::min(static_cast<std::size_t>(got), bytes.size());
    DeserializeSettings(std::span<const std::uint8_t>(bytes.data(), n), state.copy);
    return true;
}

void RememberBuiltName(ConfigDialogState& state, const std::string& full) {
    // One byte less than the buffer is copied over a zeroed array, so the name is always
    // terminated and DeleteSettings can read it as a C string.
    state.builtSettingsFile.fill('\0');
    const std::size_t n = std::min(full.size(), state.builtSettingsFile.size() - 1);
    std::copy_n(full.begin(), n, state.builtSettingsFile.begin());
    state.haveBuiltSettingsFile = true;
}

void CreateSettingsPage(ConfigDialogState& state, const DialogControls& c) {
    // The name is about to be shortened, so any full name built while the page was last open is
    // dropped and DeleteSettings has to rebuild it.
    state.haveBuiltSettingsFile = false;
    c.setText(c.context, IDC_FIRST_PASS_FILE, std::string(View(state.copy.firstPassFile)).c_str());
    ShortenSettingsFile(state, c);
    FillSettingsList(state, c);
}

void SettingsListSelectionChanged(ConfigDialogState& state, const DialogControls& c) {
    const int index = c.listSelection(c.context, IDC_SETTINGS_FILE_LIST);
    // A negative index means that nothing is selected, and the copy stays as it was.
    if (index < 0) return;
    DialogText name{};
    c.getListItem(c.context, IDC_SETTINGS_FILE_LIST, index, name);
    CodecSettings& s = state.copy;
    SetString(s.settingsFile, name.data());
    c.setText(c.context, IDC_SETTINGS_FILE, name.data());
    const std::string full = BuildSelectedName(name.data(), View(s.rootDirectory));
    SetString(s.settingsFile, full);
    // Remembered outside the copy because the load below can replace settingsFile with the name
    // stored inside the file. DeleteSettings must still act on the file that was picked.
    RememberBuiltName(state, full);
    // The root directory and the page window belong to this dialog, not to the file.
    const SettingsString root = s.rootDirectory;
    const std::uint32_t pageWindow = s.pageWindow;
    // If the file cannot be read, the other settings stay as they were and settingsFile keeps the
    // full name built above.
    if (LoadOverCopy(state, full)) {
        s.rootDirectory = root;
        s.pageWindow = pageWindow;
    }
}

void SaveSettings(ConfigDialogState& state, const DialogControls& c) {
    CodecSettings& s = state.copy;
    // Only the two names are on this page; the values of the other pages are already in the copy,
    // since those pages were read back when they closed.
    SetString(s.settingsFile, ReadText(c, IDC_SETTINGS_FILE));
    SetString(s.firstPassFile, ReadText(c, IDC_FIRST_PASS_FILE));
    const std::string full = BuildSelectedName(View(s.settingsFile), View(s.rootDirectory));
    // Set before the record is serialized, so the saved file carries its own full name.
    SetString(s.settingsFile, full);
    RememberBuiltName(state, full);
    if (state.files.writeFile != nullptr) {
        const SettingsRecordBytes bytes = SerializeSettings(s);
        (void)state.files.writeFile(state.files.context, full.c_str(), bytes);
    }
    const int count = c.listCount(c.context, IDC_SETTINGS_FILE_LIST);
    for (int i = 0; i < count; ++i) {
        DialogText entry{};
        c.getListItem(c.context, IDC_SETTINGS_FILE_LIST, i, entry);
        if (StartsWithNoCase(entry.data(), full)) return;
    }
    FillSettingsList(state, c);
}

void DeleteSettings(ConfigDialogState& state, const DialogControls& c) {
    const int index = c.listSelection(c.context, IDC_SETTINGS_FILE_LIST);
    if (index >= 0) c.deleteListItem(c.context, IDC_SETTINGS_FILE_LIST, index);
    // After creation or a browse settingsFile holds the shortened name, which as a path names
    // some other file (a leading '\' makes it the root of the current drive): build the full
    // name the user sees, so that nothing but a settings file is ever deleted.
    std::string target;
    if (state.haveBuiltSettingsFile) {
        // The name built by the last list selection or save, complete with root and extension.
        target = state.builtSettingsFile.data();
    } else {
        std::string_view shortName = View(state.copy.settingsFile);
        if (shortName.empty()) return;
        // BuildSelectedName adds its own separator, so the one left by the shortening is removed
        // first: "\a" under "C:\kz" gives "C:\kz\a.kzs" with a single backslash.
        if (shortName.front() == '\\') shortName.remove_prefix(1);
        target = BuildSelectedName(shortName, View(state.copy.rootDirectory));
    }
    if (state.files.deleteFile != nullptr) {
        (void)state.files.deleteFile(state.files.context, target.c_str());
    }
}

// Returns false when there is no browse function or when it reports false, and the callers then
// leave the copy alone. The path must not be empty, because its last character is overwritten to
// guarantee a terminator whatever the function wrote.
bool Browse(ConfigDialogState& state, const BrowseRequest& request, std::span<char> path) {
    if (state.files.browse == nullptr) return false;
    std::fill(path.begin(), path.end(), '\0');
    if (!state.files.browse(state.files.context, state.pageWindow, request, path)) return false;
    path.back() = '\0';
    return true;
}

void BrowseSettingsFile(ConfigDialogState& state, const DialogControls& c) {
    CodecSettings& s = state.copy;
    // A terminated copy of the root, which must outlive the request, because the request only
    // points to its characters.
    const std::string root(View(s.rootDirectory));
    const BrowseRequest request{"KZ Setting Files", "*.kzs", "kzs", root.c_str()};
    std::array<char, kBrowseFileBufferSize> path{};
    if (!Browse(state, request, path)) return;
    SetString(s.settingsFile, path.data());
    // Loaded by the box, the file brings its own root directory.
    const std::uint32_t pageWindow = s.pageWindow;
    if (LoadOverCopy(state, path.data())) s.pageWindow = pageWindow;
    // The order matters: the load may bring another root directory, and ShortenSettingsFile must
    // cut the name against that one. With the flag cleared, DeleteSettings rebuilds the path from
    // the shortened name and not from an earlier selection.
    state.haveBuiltSettingsFile = false;
    ShortenSettingsFile(state, c);
}

void BrowseFirstPassFile(ConfigDialogState& state, const DialogControls& c) {
    CodecSettings& s = state.copy;
    const std::string root(View(s.rootDirectory));
    const BrowseRequest request{"KZ First Pass ", "*.kzf", "kzs", root.c_str()};
    std::array<char, kBrowseFileBufferSize> path{};
    if (!Browse(state, request, path)) return;
    SetString(s.firstPassFile, path.data());
    c.setText(c.context, IDC_FIRST_PASS_FILE, path.data());
}

void DestroySettingsPage(ConfigDialogState& state, const DialogControls& c) {
    CodecSettings& s = state.copy;
    // The edits are read again here because the user can type in them without pressing a button.
    SetString(s.firstPassFile, ReadText(c, IDC_FIRST_PASS_FILE));
    std::string name = ReadText(c, IDC_SETTINGS_FILE);
    // Joined without a separator: the shortened name keeps the '\' that followed the root.
    if (IsRelative(name)) name.insert(0, View(s.rootDirectory));
    if (!HasExtension(name)) name.append(kSettingsExtension);
    SetString(s.settingsFile, name);
}

}  // namespace

// ---- public ---------------------------------------------------------------------------

std::uint64_t ParseUnsignedDecimal(std::string_view text) {
    // Large enough that every number past 32 bits remains visibly too large, and small enough that
    // multiplying by 10 and adding a digit cannot overflow 64 bits.
    constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t end = text.size();
    while (end > i && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    if (i == end) return 0;
    std::uint64_t value = 0;
    for (; i < end; ++i) {
        const char ch = text[i];
        // One character that is no digit makes the whole text 0, so "-5", "1 2" and "12a" all give
        // 0. The loop goes on after the limit is reached, so a bad character late in a long number
        // is still noticed.
        if (ch < '0' || ch > '9') return 0;
        value = std::min(value * 10 + static_cast<std::uint64_t>(ch - '0'), kSaturated);
    }
    return value;
}

void FormatVersionText(std::string_view productName, std::string_view productVersion,
                       std::string_view copyright, std::span<char> out) {
    // Without this, out.size() - 1 below would wrap around for an empty buffer.
    if (out.empty()) return;
    std::string text;
    if (!productName.empty() || !productVersion.empty()) {
        text.append(productName);
        if (!productVersion.empty()) {
            // The word "version" appears only between a name and a version. "Codec", "1.2" and
            // "Notice" give "Codec  version 1.2", a line break and "Notice"; a version without a
            // name stands alone. Text that does not fit is cut, and the result is always
            // terminated.
            if (!text.empty()) text.append("  version ");
            text.append(productVersion);
        }
    }
    if (!copyright.empty()) {
        if (!text.empty()) text.append("\r\n");
        text.append(copyright);
    }
    const std::size_t n = std::min(text.size(), out.size() - 1);
    std::copy_n(text.begin(), n, out.begin());
    out[n] = '\0';
}

void CreatePage(ConfigDialogState& state, DialogPage page, const DialogControls& controls,
                std::uintptr_t window) {
    // The state is set before the page is filled, so handlers triggered by filling the controls
    // already find the right page open.
    state.page = page;
    state.pageOpen = true;
    state.pageWindow = window;
    // The record has room for 32 bits only. The full handle stays in state.pageWindow, which is
    // the one used to close the page and to own the browse box.
    state.copy.pageWindow = static_cast<std::uint32_t>(window);
    switch (page) {
        case DialogPage::kGeneral:
            CreateGeneralPage(state, controls);
            break;
        case DialogPage::kAdvanced:
            CreateAdvancedPage(state, controls);
            break;
        case DialogPage::kSettings:
            CreateSettingsPage(state, controls);
            break;
    }
}

void DestroyPage(ConfigDialogState& state, const DialogControls& controls) {
    // Makes a second call harmless: once a page has been read back, its controls are not read
    // again and cannot overwrite the copy.
    if (!state.pageOpen) return;
    switch (state.page) {
        case DialogPage::kGeneral:
            DestroyGeneralPage(state, controls);
            break;
        case DialogPage::kAdvanced:
            DestroyAdvancedPage(state, controls);
            break;
        case DialogPage::kSettings:
            DestroySettingsPage(state, controls);
            break;
    }
    state.pageOpen = false;
    state.pageWindow = 0;
    // The field has a meaning only while a page is open, so a copy taken afterwards holds 0 here.
    state.copy.pageWindow = 0;
}

// Corrects only the text in the edit; the copy receives the number when the page is destroyed. The
// Settings page has no numeric edits and needs no correction.
void PageEditLostFocus(ConfigDialogState& state, const DialogControls& controls, int id) {
    if (!state.pageOpen) return;
    if (state.page == DialogPage::kGeneral) GeneralEditLostFocus(controls, id);
    if (state.page == DialogPage::kAdvanced) AdvancedEditLostFocus(controls, id);
}

void PageTrackbarMoved(ConfigDialogState& state, const DialogControls& controls, int id) {
    if (!state.pageOpen || state.page != DialogPage::kGeneral) return;
    if (id != IDC_NOISE_REDUCTION_SLIDER) return;
    // Updates the edit and not the copy, because DestroyGeneralPage takes the noise reduction from
    // the edit.
    WriteNumber(controls, IDC_NOISE_REDUCTION,
                controls.trackbarPosition(controls.context, IDC_NOISE_REDUCTION_SLIDER));
}

void PageCommand(ConfigDialogState& state, const DialogControls& controls, int id, bool list) {
    if (!state.pageOpen || state.page != DialogPage::kSettings) return;
    // The flag separates a list notification from a button press, so a list event never reaches
    // the button cases and a button press is never taken for a selection.
    if (list) {
        if (id == IDC_SETTINGS_FILE_LIST) SettingsListSelectionChanged(state, controls);
        return;
    }
    switch (id) {
        case IDC_SAVE_SETTINGS:
            SaveSettings(state, controls);
            break;
        case IDC_DELETE_SETTINGS:
            DeleteSettings(state, controls);
            break;
        case IDC_BROWSE_SETTINGS_FILE:
            BrowseSettingsFile(state, controls);
            break;
        case IDC_BROWSE_FIRST_PASS_FILE:
            BrowseFirstPassFile(state, controls);
            break;
        default:
            break;
    }
}

void OpenFirstPage(ConfigDialogState& state, const DialogPageHost& host) {
    (void)host.createPage(host.context, state, DialogPage::kGeneral);
}

void SelectPage(ConfigDialogState& state, const DialogPageHost& host, int tabIndex) {
    // Keeps the cast to DialogPage below within the existing pages; a negative index, as for no
    // selected tab, leaves the current page open.
    if (tabIndex < 0 || tabIndex >= kDialogPageCount) return;
    // Closing comes first because the new page is filled from the copy, which must already hold
    // the old page's values. Selecting the current tab again closes and recreates it in the same
    // way.
    CloseCurrentPage(state, host);
    (void)host.createPage(host.context, state, static_cast<DialogPage>(tabIndex));
}

void CloseCurrentPage(ConfigDialogState& state, const DialogPageHost& host) {
    if (!state.pageOpen) return;
    // The open flag is not cleared here. DestroyPage does that, and it has to be called while the
    // page's controls can still be read.
    host.destroyPage(host.context, state, state.pageWindow);
}

DialogOutcome ConfigureSettings(CodecSettings& settings, std::string_view rootDirectory,
                                std::string_view registryKey, const DialogFiles& files,
                                DialogRunner run, void* runContext) {
    ConfigDialogState state;
    state.copy = settings;
    state.files = files;
    // The instance's own directory replaces whatever root the settings carried, so the file list
    // and the relative names refer to it.
    SetString(state.copy.rootDirectory, rootDirectory);
    const DialogOutcome outcome = run != nullptr ? run(runContext, state) : DialogOutcome::kCancel;
    // Any outcome other than OK, including a missing runner, counts as Cancel and leaves the
    // caller's settings untouched. Before returning OK the runner must have closed the open page,
    // because its edits reach the copy only through DestroyPage.
    if (outcome != DialogOutcome::kOk) return DialogOutcome::kCancel;
    settings = state.copy;
    // The view need not end in a terminator, which the registry function's C string parameter
    // requires.
    const std::string key(registryKey);
    // The dialog has closed; a registry that refuses the write leaves the instance's settings
    // changed for this session only, which is all a user can be offered without a message.
    (void)WriteSettingsToRegistry(key.c_str(), settings);
    return DialogOutcome::kOk;
}

}  // namespace kz9
