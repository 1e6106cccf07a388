/*
 * Runs the configuration dialog as a modal Win32 dialog and gives the model its operation tables
 * for controls and files. RunDialogWindow keeps a MainWindow on its stack, and MainProc turns tab
 * changes, OK and Cancel into model calls that carry a DialogPageHost. The model calls back into
 * CreatePageWindow and DestroyPageWindow, whose window messages make PageProc call CreatePage and
 * DestroyPage. Both procedures find their data through GWLP_USERDATA, which is null until
 * WM_INITDIALOG stores it. A page's fields reach the shared ConfigDialogState when it is
 * destroyed, so that must happen before the dialog ends.
 */
#include "settings/win32/dialog_window.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/module.h"
#include "settings/resources/resource.h"

namespace kz9 {
namespace {

// The library's own module: the templates, bitmaps and version record are there, whichever
// process loaded the library. Recorded at attach; found from an address inside the library if
// the attach hook has not run (a static link into a test program).
HMODULE OwnModule() {
    if (HMODULE recorded = platform::LibraryModule()) return recorded;
    HMODULE module = nullptr;
    const auto address = reinterpret_cast<LPCWSTR>(&OwnModule);
    // The address of this very function identifies the module that contains it. UNCHANGED_REFCOUNT
    // takes no reference on the module, so there is no FreeLibrary to pair with this call.
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            address, &module)) {
        return nullptr;
    }
    return module;
}

// ---- controls of a page window ----------------------------------------------------------

HWND Page(void* context) {
    return static_cast<HWND>(context);
}

// The dialog functions take an int length, so a larger span is cut to the greatest int instead of
// turning negative in the cast.
int BufferLength(std::span<char> buffer) {
    return static_cast<int>(std::min<std::size_t>(buffer.size(), 0x7FFFFFFF));
}

// Terminates the buffer at both ends: the first byte so that a missing control or a failed read
// gives an empty string, the last so that truncated text still ends inside the buffer.
void GetText(void* context, int id, std::span<char> buffer) {
    if (buffer.empty()) return;
    buffer[0] = '\0';
    GetDlgItemTextA(Page(context), id, buffer.data(), BufferLength(buffer));
    buffer.back() = '\0';
}

void SetText(void* context, int id, const char* text) {
    SetDlgItemTextA(Page(context), id, text);
}

// A third, indeterminate state would also read as unchecked, since just BST_CHECKED counts.
bool IsChecked(void* context, int id) {
    return IsDlgButtonChecked(Page(context), id) == BST_CHECKED;
}

void SetChecked(void* context, int id, bool checked) {
    CheckDlgButton(Page(context), id, checked ? BST_CHECKED : BST_UNCHECKED);
}

// An id that the page on show does not have is ignored, because GetDlgItem then returns null.
void Enable(void* context, int id, bool enabled) {
    if (HWND control = GetDlgItem(Page(context), id)) EnableWindow(control, enabled ? TRUE : FALSE);
}

// The narrow send matters for the text messages: the strings in this table are char, and the
// system converts them if the control's window is a Unicode one.
LRESULT Send(void* context, int id, UINT message, WPARAM w, LPARAM l) {
    return SendDlgItemMessageA(Page(context), id, message, w, l);
}

void AddComboItem(void* context, int id, const char* text) {
    Send(context, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
}

// CB_GETCURSEL answers CB_ERR, which is -1, when nothing is selected; that is already the table's
// value for none, so no translation is needed.
int ComboSelection(void* context, int id) {
    return static_cast<int>(Send(context, id, CB_GETCURSEL, 0, 0));
}

// An index of -1 clears the selection, so a value from ComboSelection can be passed back
// unchanged.
void SetComboSelection(void* context, int id, int index) {
    Send(context, id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

// The range goes first because the control forces a position into its current range; set the other
// way round, the position could be cut to the old limits. MAKELPARAM keeps 16 bits of each limit,
// so low and high must fit in a word: 0 and 100 become 0x00640000.
void SetTrackbar(void* context, int id, int low, int high, int tickFrequency, int position) {
    Send(context, id, TBM_SETRANGE, TRUE, MAKELPARAM(low, high));
    Send(context, id, TBM_SETTICFREQ, static_cast<WPARAM>(tickFrequency), 0);
    Send(context, id, TBM_SETPOS, TRUE, position);
}

int TrackbarPosition(void* context, int id) {
    return static_cast<int>(Send(context, id, TBM_GETPOS, 0, 0));
}

void SetTrackbarPosition(void* context, int id, int position) {
    Send(context, id, TBM_SETPOS, TRUE, position);
}

void ClearList(void* context, int id) {
    Send(context, id, LB_RESETCONTENT, 0, 0);
}

void AddListItem(void* context, int id, const char* text) {
    Send(context, id, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
}

// As with the combo box, LB_ERR is -1 and serves directly as the table's value for no selection.
int ListSelection(void* context, int id) {
    return static_cast<int>(Send(context, id, LB_GETCURSEL, 0, 0));
}

int ListCount(void* context, int id) {
    return static_cast<int>(Send(context, id, LB_GETCOUNT, 0, 0));
}

// Leaves an empty string when the index is not in the list, as LB_GETTEXTLEN then answers a
// negative value.
void GetListItem(void* context, int id, int index, std::span<char> buffer) {
    if (buffer.empty()) return;
    buffer[0] = '\0';
    const LRESULT length = Send(context, id, LB_GETTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length < 0) return;
    // LB_GETTEXT has no buffer size: read into room for the whole entry, then truncate.
    std::vector<char> text(static_cast<std::size_t>(length) + 1, '\0');
    Send(context, id, LB_GETTEXT, static_cast<WPARAM>(index),
         reinterpret_cast<LPARAM>(text.data()));
    // One byte is kept for the terminator. With a 4-byte buffer and the entry "abcdef", n is
    // min(6, 3) = 3 and the caller gets "abc".
    const std::size_t n = std::min(static_cast<std::size_t>(length), buffer.size() - 1);
    std::copy_n(text.begin(), n, buffer.begin());
    buffer[n] = '\0';
}

void DeleteListItem(void* context, int id, int index) {
    Send(context, id, LB_DELETESTRING, static_cast<WPARAM>(index), 0);
}

// Binds the table to one page through context, the page's HWND, which the functions above get back
// as their first argument. It holds no other state, so PageProc can build a new one for each
// message; it is of use just as long as that window exists.
DialogControls ControlsOf(HWND page) {
    DialogControls c;
    c.context = page;
    c.getText = GetText;
    c.setText = SetText;
    c.isChecked = IsChecked;
    c.setChecked = SetChecked;
    c.enable = Enable;
    c.addComboItem = AddComboItem;
    c.comboSelection = ComboSelection;
    c.setComboSelection = SetComboSelection;
    c.setTrackbar = SetTrackbar;
    c.trackbarPosition = TrackbarPosition;
    c.setTrackbarPosition = SetTrackbarPosition;
    c.clearList = ClearList;
    c.addListItem = AddListItem;
    c.listSelection = ListSelection;
    c.listCount = ListCount;
    c.getListItem = GetListItem;
    c.deleteListItem = DeleteListItem;
    return c;
}

// ---- files ------------------------------------------------------------------------------

void FindFiles(void*, const char* pattern, void (*found)(void*, const char*), void* foundContext) {
    WIN32_FIND_DATAA data{};
    HANDLE search = FindFirstFileA(pattern, &data);
    // With no match, found is not called at all, and there is no search handle to close.
    if (search == INVALID_HANDLE_VALUE) return;
    // FindFirstFileA has already delivered the first entry, so the test for a next one comes after
    // the body. Subdirectories that match the pattern are passed over.
    do {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            found(foundContext, data.cFileName);
    } while (FindNextFileA(search, &data));
    FindClose(search);
}

bool DeleteNamedFile(void*, const char* path) {
    return DeleteFileA(path) != FALSE;
}

// A pipe or device named in the box is refused rather than read (it could block the dialog).
std::ptrdiff_t ReadNamedFile(void*, const char* path, std::span<std::uint8_t> buffer) {
    std::size_t got = 0;
    // Every status other than kOk becomes -1, so the model sees a single failure value, while an
    // empty file that was read successfully gives 0.
    if (ReadRegularFile(path, buffer, got) != FileReadStatus::kOk) return -1;
    return static_cast<std::ptrdiff_t>(got);
}

// The saved file is replaced whole, never truncated first: the old one survives a failed save.
bool WriteNamedFile(void*, const char* path, std::span<const std::uint8_t> bytes) {
    return ReplaceFileContents(path, bytes);
}

// Returns false both when the user cancels and when the box fails, and leaves path untouched then.
// On OK the name is cut to fit path, which must have room for at least the terminator.
bool BrowseForFile(void*, std::uintptr_t owner, const BrowseRequest& request,
                   std::span<char> path) {
    // "Name\0pattern\0\0", as the open-file box wants its filter.
    std::string filter(request.filterName);
    // The zero bytes are pushed one by one because appending a C string stops at its first zero.
    // The box reads pairs of strings until it meets an empty one, so the double zero at the end is
    // what stops it.
    filter.push_back('\0');
    filter.append(request.pattern);
    filter.push_back('\0');
    filter.push_back('\0');
    // Zero-filled because lpstrFile is also an input: a non-empty string there would be taken as
    // the initial file name.
    std::array<char, kBrowseFileBufferSize> file{};
    std::array<char, kBrowseTitleBufferSize> title{};
    OPENFILENAMEA box{};
    box.lStructSize = sizeof(box);
    box.hwndOwner = reinterpret_cast<HWND>(owner);
    box.lpstrFilter = filter.c_str();
    // Filter indexes start at 1, so this selects the one pair built above.
    box.nFilterIndex = 1;
    box.lpstrFile = file.data();
    box.nMaxFile = static_cast<DWORD>(file.size());
    box.lpstrFileTitle = title.data();
    box.nMaxFileTitle = static_cast<DWORD>(title.size());
    box.lpstrInitialDir = request.initialDirectory;
    box.lpstrDefExt = request.defaultExtension;
    // The host's current directory holds the default first-pass file: leave it alone.
    box.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (!GetOpenFileNameA(&box)) return false;
    const std::size_t n = std::min(std::char_traits<char>::length(file.data()), path.size() - 1);
    std::copy_n(file.begin(), n, path.begin());
    path[n] = '\0';
    return true;
}

// ---- windows ----------------------------------------------------------------------------

struct MainWindow {
    // Borrowed from the caller of RunDialogWindow, who keeps it alive for the whole modal run.
    ConfigDialogState* state = nullptr;
    HMODULE module = nullptr;
    // Null until WM_INITDIALOG stores it; the helpers that take a MainWindow rely on it being set.
    HWND window = nullptr;
    // Owned here: created by SetHeaderFont and deleted at WM_DESTROY. Null means that the header
    // uses the dialog's own font.
    HFONT headerFont = nullptr;
};

// Carries the arguments of CreatePage through the single LPARAM of CreateDialogParamA. It can live
// on the stack of CreatePageWindow, because WM_INITDIALOG is handled before that call returns.
struct PageCreation {
    ConfigDialogState* state;
    DialogPage page;
};

// Null before the page's WM_INITDIALOG and again after its WM_DESTROY, so handlers must check it:
// a dialog receives some messages before it is initialised.
ConfigDialogState* StateOf(HWND window) {
    return reinterpret_cast<ConfigDialogState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Translates a page's window messages into calls on the model. TRUE means handled; FALSE leaves
// the message to the dialog manager.
INT_PTR CALLBACK PageProc(HWND page, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_INITDIALOG: {
            const auto* creation = reinterpret_cast<const PageCreation*>(l);
            // Stored before CreatePage runs, because filling the controls can send notifications
            // back to this procedure, and those look the state up here.
            SetWindowLongPtrW(page, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->state));
            CreatePage(*creation->state, creation->page, ControlsOf(page),
                       reinterpret_cast<std::uintptr_t>(page));
            return TRUE;
        }
        case WM_COMMAND: {
            ConfigDialogState* state = StateOf(page);
            if (state == nullptr) return FALSE;
            const int id = LOWORD(w);
            const UINT code = HIWORD(w);
            // Notification codes are unique just within one control class: LBN_SELCHANGE has the
            // same value, 1, as the combo box's CBN_SELCHANGE. The list is therefore recognised by
            // its id as well, and a combo selection falls through without a PageCommand.
            if (code == EN_KILLFOCUS) {
                PageEditLostFocus(*state, ControlsOf(page), id);
            } else if (id == IDC_SETTINGS_FILE_LIST && code == LBN_SELCHANGE) {
                PageCommand(*state, ControlsOf(page), id, true);
            } else if (code == BN_CLICKED && id != IDC_SETTINGS_FILE_LIST) {
                PageCommand(*state, ControlsOf(page), id, false);
            }
            return TRUE;
        }
        case WM_HSCROLL: {
            ConfigDialogState* state = StateOf(page);
            // For a trackbar, l is the control's handle, from which the id is found. It is 0 when
            // the message comes from a scroll bar of the window itself, which has no id to pass
            // on.
            if (state != nullptr && l != 0) {
                PageTrackbarMoved(*state, ControlsOf(page),
                                  GetDlgCtrlID(reinterpret_cast<HWND>(l)));
            }
            return TRUE;
        }
        case WM_DESTROY: {
            // The children still exist here: read them back before they go.
            if (ConfigDialogState* state = StateOf(page)) DestroyPage(*state, ControlsOf(page));
            // The child windows are destroyed after this message, so a late notification from one
            // of them now finds no state and is dropped.
            SetWindowLongPtrW(page, GWLP_USERDATA, 0);
            return TRUE;
        }
        default:
            return FALSE;
    }
}

// By the time CreateDialogParamA returns, PageProc has run CreatePage, so the page is already
// filled when it is placed and shown. Returns 0 if the window could not be created.
std::uintptr_t CreatePageWindow(void* context, ConfigDialogState& state, DialogPage page) {
    auto& main = *static_cast<MainWindow*>(context);
    PageCreation creation{&state, page};
    HWND window = CreateDialogParamA(main.module, kDialogPageTemplates[static_cast<int>(page)],
                                     main.window, PageProc, reinterpret_cast<LPARAM>(&creation));
    if (window == nullptr) return 0;
    // The page fills the tab control's display area, above the tab control.
    HWND tabs = GetDlgItem(main.window, IDC_PAGE_TABS);
    RECT area{};
    GetWindowRect(tabs, &area);
    // Takes the rectangle, as two points, from screen coordinates to the main window's client
    // coordinates, which are what SetWindowPos expects for a child window.
    MapWindowPoints(HWND_DESKTOP, main.window, reinterpret_cast<POINT*>(&area), 2);
    // FALSE asks for the conversion from the control's whole rectangle to the display area left
    // inside it by the tabs, so the tabs must have been inserted before.
    TabCtrl_AdjustRect(tabs, FALSE, &area);
    // Just the position is applied: SWP_NOSIZE makes the two zeros ignored and keeps the size from
    // the page's template.
    SetWindowPos(window, HWND_TOP, area.left, area.top, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
    return reinterpret_cast<std::uintptr_t>(window);
}

void DestroyPageWindow(void* context, ConfigDialogState&, std::uintptr_t window) {
    auto& main = *static_cast<MainWindow*>(context);
    HWND page = reinterpret_cast<HWND>(window);
    // An edit that still has the focus has not been left yet: leave it, so that its range
    // rule applies before the page reads its fields back.
    HWND focus = GetFocus();
    // SetFocus sends EN_KILLFOCUS before it returns, so PageEditLostFocus has finished when
    // DestroyWindow starts. DestroyWindow in turn sends WM_DESTROY, where DestroyPage reads the
    // corrected text.
    if (focus != nullptr && IsChild(page, focus)) SetFocus(GetDlgItem(main.window, IDC_PAGE_TABS));
    DestroyWindow(page);
}

// The host points at main without owning it, so it must not outlive it. It is cheap enough to
// build at each use.
DialogPageHost HostOf(MainWindow& main) {
    DialogPageHost host;
    host.context = &main;
    host.createPage = CreatePageWindow;
    host.destroyPage = DestroyPageWindow;
    return host;
}

// The view returned points into info and is valid just as long as that buffer is alive and
// unchanged. A string that is not in the record gives an empty view.
std::string_view VersionString(const std::vector<char>& info, const char* block, const char* name) {
    std::array<char, 96> query{};
    // With the block "040904b0" and the name "ProductVersion" this makes
    // "\StringFileInfo\040904b0\ProductVersion", 39 characters, well inside the 96 of query.
    std::snprintf(query.data(), query.size(), "\\StringFileInfo\\%s\\%s", block, name);
    char* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(info.data(), query.data(), reinterpret_cast<void**>(&value), &length) ||
        value == nullptr || length == 0) {
        return {};
    }
    // The value's length bounds the text: a version record without its terminator is not
    // read past.
    return std::string_view(
        value, static_cast<std::size_t>(std::find(value, value + length, '\0') - value));
}

// The header text: product, version and copyright from the library's version record.
void ShowVersionText(MainWindow& main) {
    // Starts empty, so each failure below ends with an empty header instead of the template's
    // text.
    std::array<char, 256> text{};
    std::array<char, MAX_PATH> path{};
    const DWORD pathLength =
        GetModuleFileNameA(main.module, path.data(), static_cast<DWORD>(path.size()));
    DWORD ignored = 0;
    const DWORD size = pathLength > 0 ? GetFileVersionInfoSizeA(path.data(), &ignored) : 0;
    if (size > 0) {
        std::vector<char> info(size);
        if (GetFileVersionInfoA(path.data(), 0, size, info.data())) {
            std::array<char, 16> block{};
            struct Translation {
                WORD language;
                WORD codePage;
            };
            Translation* translation = nullptr;
            UINT length = 0;
            if (VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length) &&
                translation != nullptr && length >= sizeof(Translation)) {
                // The strings are filed under language and code page as eight hex digits: 0x0409
                // and 0x04B0 give "040904b0". If the record lists several translations, the first
                // is used.
                std::snprintf(block.data(), block.size(), "%04x%04x", translation->language,
                              translation->codePage);
            } else {
                // Without a translation table, US English with the Unicode code page is tried, a
                // common block name in version records.
                std::snprintf(block.data(), block.size(), "040904b0");
            }
            // The three views refer to info, so the text has to be formatted before that vector
            // goes out of scope.
            FormatVersionText(VersionString(info, block.data(), "ProductName"),
                              VersionString(info, block.data(), "ProductVersion"),
                              VersionString(info, block.data(), "LegalCopyright"), text);
        }
    }
    SetDlgItemTextA(main.window, IDC_HEADER_TEXT, text.data());
}

// Makes a bold copy of the dialog's font, so that face and size follow the template. If the font
// cannot be read or created, the header keeps the one it has.
void SetHeaderFont(MainWindow& main) {
    HWND header = GetDlgItem(main.window, IDC_HEADER_TEXT);
    auto dialogFont = reinterpret_cast<HFONT>(SendMessageW(main.window, WM_GETFONT, 0, 0));
    LOGFONTW font{};
    if (dialogFont == nullptr || GetObjectW(dialogFont, sizeof(font), &font) == 0) return;
    font.lfWeight = FW_BOLD;
    main.headerFont = CreateFontIndirectW(&font);
    if (main.headerFont != nullptr)
        SendMessageW(header, WM_SETFONT, reinterpret_cast<WPARAM>(main.headerFont), FALSE);
}

// Closes the page through the host, and not merely along with its parent, so that the focus step
// in DestroyPageWindow runs and the fields are in the state when RunDialogWindow returns. This
// happens for Cancel too; dropping the edited copy is then up to the caller.
void EndMainWindow(MainWindow& main, int result) {
    DialogPageHost host = HostOf(main);
    CloseCurrentPage(*main.state, host);
    EndDialog(main.window, result);
}

INT_PTR CALLBACK MainProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    auto* main = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
        case WM_INITDIALOG: {
            main = reinterpret_cast<MainWindow*>(l);
            // Set before the helpers below, which all reach the controls through main->window.
            main->window = window;
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(main));
            SetHeaderFont(*main);
            ShowVersionText(*main);
            HWND tabs = GetDlgItem(window, IDC_PAGE_TABS);
            for (int i = 0; i < kDialogPageCount; ++i) {
                TCITEMA item{};
                item.mask = TCIF_TEXT;
                // The structure is shared with calls that fetch text, hence the non-const pointer;
                // inserting a tab just reads it.
                item.pszText = const_cast<char*>(kDialogTabLabels[static_cast<std::size_t>(i)]);
                SendMessageA(tabs, TCM_INSERTITEMA, static_cast<WPARAM>(i),
                             reinterpret_cast<LPARAM>(&item));
            }
            // Selecting a tab by message sends no TCN_SELCHANGE, so the first page has to be
            // opened explicitly. That comes after the tabs are inserted, since their height
            // decides where the page is placed.
            TabCtrl_SetCurSel(tabs, 0);
            DialogPageHost host = HostOf(*main);
            OpenFirstPage(*main->state, host);
            return TRUE;
        }
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(l);
            if (main != nullptr && header != nullptr && header->idFrom == IDC_PAGE_TABS &&
                header->code == static_cast<UINT>(TCN_SELCHANGE)) {
                // The control sends TCN_SELCHANGE after the selection has moved, so the index read
                // here is that of the new tab.
                DialogPageHost host = HostOf(*main);
                SelectPage(*main->state, host,
                           TabCtrl_GetCurSel(GetDlgItem(window, IDC_PAGE_TABS)));
            }
            return FALSE;
        }
        case WM_COMMAND:
            // Enter and Escape arrive here as well, because the dialog manager turns them into
            // IDOK and IDCANCEL. The id becomes the dialog's result, which RunDialogWindow
            // compares with IDOK.
            if (main != nullptr && (LOWORD(w) == IDOK || LOWORD(w) == IDCANCEL)) {
                EndMainWindow(*main, LOWORD(w));
                return TRUE;
            }
            return FALSE;
        case WM_CLOSE:
            // Goes through the same path as the Cancel button, so the open page is closed in the
            // same way.
            PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
            return TRUE;
        // This is one of the few messages whose result a dialog procedure returns directly: the
        // brush for the control's background. A stock brush is not ours to delete.
        case WM_CTLCOLORSTATIC: {
            const int id = GetDlgCtrlID(reinterpret_cast<HWND>(l));
            if (id == IDC_HEADER_TEXT || id == IDC_HEADER_BAND) {
                auto dc = reinterpret_cast<HDC>(w);
                SetBkColor(dc, RGB(255, 255, 255));
                SetTextColor(dc, RGB(16, 40, 96));
                return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
            }
            return FALSE;
        }
        case WM_DESTROY:
            // MainWindow has no destructor, so the font is released here; clearing the handle
            // keeps it from being deleted twice.
            if (main != nullptr && main->headerFont != nullptr) {
                DeleteObject(main->headerFont);
                main->headerFont = nullptr;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

}  // namespace

DialogOutcome RunDialogWindow(HWND parent, ConfigDialogState& state) {
    // The tab control and trackbar classes must be registered before a template that uses them is
    // loaded, or creating that dialog fails.
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_TAB_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    // May live on the stack, because DialogBoxParamA does not return until the dialog has ended.
    MainWindow main;
    main.state = &state;
    main.module = OwnModule();
    const INT_PTR result =
        DialogBoxParamA(main.module, "MAIN", parent, MainProc, reinterpret_cast<LPARAM>(&main));
    // A dialog that could not be created returns -1 or 0, not IDOK, and so counts as Cancel with
    // the settings left alone.
    return result == IDOK ? DialogOutcome::kOk : DialogOutcome::kCancel;
}

// context stays null, since these functions keep no state and ignore it; the table can therefore
// be copied and kept freely.
DialogFiles Win32DialogFiles() {
    DialogFiles files;
    files.findFiles = FindFiles;
    files.deleteFile = DeleteNamedFile;
    files.readFile = ReadNamedFile;
    files.writeFile = WriteNamedFile;
    files.browse = BrowseForFile;
    return files;
}

}  // namespace kz9
