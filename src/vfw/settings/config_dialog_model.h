// What the configuration dialog does, apart from the window system: the pages' creation,
// their fields written back on destruction, the range and enabling rules and the settings-file
// list. The window system (or a test) supplies the controls and the file services as
// operation tables, so the same behaviour drives the real dialog and the native tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "settings/codec_settings.h"
#include "settings/config_dialog.h"

namespace kz9 {

enum class DialogPage : std::int32_t {
    kGeneral = 0,
    kAdvanced = 1,
    kSettings = 2,
};
inline constexpr int kDialogPageCount = 3;
// Template names and tab labels, by tab index.
inline constexpr std::array<const char*, kDialogPageCount> kDialogPageTemplates = {
    "GENERAL", "ADVANCED", "SETTINGS"};
inline constexpr std::array<const char*, kDialogPageCount> kDialogTabLabels = {
    "General", "Advanced", "Settings"};

inline constexpr std::size_t kDialogTextSize = kSettingsStringSize;
using DialogText = std::array<char, kDialogTextSize>;

// The controls of the page on show. Text is narrow (the settings record's strings); getText
// and getListItem always leave a terminated string in buffer, truncated if need be.
struct DialogControls {
    void* context = nullptr;
    void (*getText)(void* context, int id, std::span<char> buffer) = nullptr;
    void (*setText)(void* context, int id, const char* text) = nullptr;
    bool (*isChecked)(void* context, int id) = nullptr;
    void (*setChecked)(void* context, int id, bool checked) = nullptr;
    void (*enable)(void* context, int id, bool enabled) = nullptr;
    void (*addComboItem)(void* context, int id, const char* text) = nullptr;
    int (*comboSelection)(void* context, int id) = nullptr;  // -1: none
    void (*setComboSelection)(void* context, int id, int index) = nullptr;
    void (*setTrackbar)(void* context, int id, int low, int high, int tickFrequency,
                        int position) = nullptr;
    int (*trackbarPosition)(void* context, int id) = nullptr;
    void (*setTrackbarPosition)(void* context, int id, int position) = nullptr;
    // The list box is sorted: it keeps its entries in its own order.
    void (*clearList)(void* context, int id) = nullptr;
    void (*addListItem)(void* context, int id, const char* text) = nullptr;
    int (*listSelection)(void* context, int id) = nullptr;  // -1: none
    int (*listCount)(void* context, int id) = nullptr;
    void (*getListItem)(void* context, int id, int index, std::span<char> buffer) = nullptr;
    void (*deleteListItem)(void* context, int id, int index) = nullptr;
};

// What an open-file box is asked to show.
struct BrowseRequest {
    const char* filterName;
    const char* pattern;
    const char* defaultExtension;
    const char* initialDirectory;
};
inline constexpr std::size_t kBrowseFileBufferSize = 256;
inline constexpr std::size_t kBrowseTitleBufferSize = 64;

// File services of the Settings page.
struct DialogFiles {
    void* context = nullptr;
    // Calls found(foundContext, name) for every file matching pattern; name has no directory.
    void (*findFiles)(void* context, const char* pattern,
                      void (*found)(void* foundContext, const char* name),
                      void* foundContext) = nullptr;
    bool (*deleteFile)(void* context, const char* path) = nullptr;
    // Reads at most buffer.size() bytes; the count read, or -1 if the file cannot be opened.
    std::ptrdiff_t (*readFile)(void* context, const char* path,
                               std::span<std::uint8_t> buffer) = nullptr;
    // Creates or truncates the file and writes bytes; false if that fails.
    bool (*writeFile)(void* context, const char* path,
                      std::span<const std::uint8_t> bytes) = nullptr;
    // The open-file box owned by the page window: true with the chosen path (at most
    // kBrowseFileBufferSize characters) in path when closed with OK.
    bool (*browse)(void* context, std::uintptr_t ownerWindow, const BrowseRequest& request,
                   std::span<char> path) = nullptr;
};

// The dialog's working state: the settings copy it edits and what the pages remember.
struct ConfigDialogState {
    CodecSettings copy;
    DialogFiles files;
    DialogPage page = DialogPage::kGeneral;
    bool pageOpen = false;
    // The page on show. Kept at full width here; the copy's pageWindow carries its low 32 bits,
    // which is all a window handle has even in 64-bit processes.
    std::uintptr_t pageWindow = 0;
    // The full settings-file name built by the last list selection or save, for "&Delete".
    DialogText builtSettingsFile{};
    bool haveBuiltSettingsFile = false;
};

// How the main window creates and destroys page windows; createPage must end in CreatePage
// and destroyPage in DestroyPage, the way a page's own window procedure would call them.
struct DialogPageHost {
    void* context = nullptr;
    // Returns the new page's window handle (any non-zero value for a test).
    std::uintptr_t (*createPage)(void* context, ConfigDialogState& state,
                                 DialogPage page) = nullptr;
    void (*destroyPage)(void* context, ConfigDialogState& state, std::uintptr_t window) = nullptr;
};

// Page behaviour, called from the page's window procedure.
void CreatePage(ConfigDialogState& state, DialogPage page, const DialogControls& controls,
                std::uintptr_t window);
void DestroyPage(ConfigDialogState& state, const DialogControls& controls);
void PageEditLostFocus(ConfigDialogState& state, const DialogControls& controls, int id);
void PageTrackbarMoved(ConfigDialogState& state, const DialogControls& controls, int id);
// A button was clicked (list: false) or the selection of the list box changed (list: true).
void PageCommand(ConfigDialogState& state, const DialogControls& controls, int id, bool list);

// Main-window behaviour: the first page on start, a page per tab change, and the last page
// destroyed (its fields written back) when the dialog ends.
void OpenFirstPage(ConfigDialogState& state, const DialogPageHost& host);
void SelectPage(ConfigDialogState& state, const DialogPageHost& host, int tabIndex);
void CloseCurrentPage(ConfigDialogState& state, const DialogPageHost& host);

// Integer edits hold unsigned decimal numbers; text that is not one reads as 0. Numbers past
// the 32-bit range saturate, so that clamping treats them as too large.
[[nodiscard]] std::uint64_t ParseUnsignedDecimal(std::string_view text);
// The header text from the version record's strings: product name and version on the first
// line, the copyright on the second; empty when there is no version record.
void FormatVersionText(std::string_view productName, std::string_view productVersion,
                       std::string_view copyright, std::span<char> out);

// Configure, with the modal part supplied: copies settings, puts rootDirectory into the copy,
// runs the dialog and, on Ok, copies the result back and writes "bSettings" under
// registryKey.
using DialogRunner = DialogOutcome (*)(void* context, ConfigDialogState& state);
[[nodiscard]] DialogOutcome ConfigureSettings(CodecSettings& settings,
                                              std::string_view rootDirectory,
                                              std::string_view registryKey,
                                              const DialogFiles& files, DialogRunner run,
                                              void* runContext);

}  // namespace kz9
