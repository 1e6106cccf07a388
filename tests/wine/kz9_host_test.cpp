// A Windows host that drives the installed driver through the compression manager alone, as
// any capture or editing program would, and checks its answers.
//
//   kz9_host_test api                 info records, sizes, queries, state blobs
//   kz9_host_test registry            settings read from the registry at open
//   kz9_host_test dialog <shot-dir>   the configuration dialog, operated by messages from a
//                                     second thread, with a picture of each page
//
// Prints one line per failed check and a closing "N passed, N failed" line; the exit status is
// non-zero on any failure.
#include <windows.h>
// windows.h first: vfw.h and commctrl.h rely on its types.
#include <commctrl.h>
#include <vfw.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Counted from the main thread and from the thread that operates the dialog; Finish turns them
// into the exit status.
int g_passed = 0;
int g_failed = 0;

// A plain yes-or-no check leaves got and expected at 0, so in its failure line only the text of
// what tells anything.
void Check(bool ok, const char* what, long got = 0, long expected = 0) {
    if (ok) {
        ++g_passed;
        return;
    }
    ++g_failed;
    std::printf("FAILED: %s (got %ld, expected %ld)\n", what, got, expected);
    std::fflush(stdout);
}

void CheckEq(long got, long expected, const char* what) {
    Check(got == expected, what, got, expected);
}

// Takes std::string so that literals and char arrays are compared by content, not by address.
void CheckText(const std::string& got, const std::string& expected, const char* what) {
    if (got == expected) {
        ++g_passed;
        return;
    }
    ++g_failed;
    std::printf("FAILED: %s (got \"%s\", expected \"%s\")\n", what, got.c_str(), expected.c_str());
    std::fflush(stdout);
}

// Closes each of the three commands, including their early returns, so that the totals are printed
// even when the codec cannot be opened.
int Finish() {
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}

constexpr DWORD kKZ90 = mmioFOURCC('K', 'Z', '9', '0');
constexpr DWORD kKZ91 = mmioFOURCC('K', 'Z', '9', '1');
// Relative to HKEY_LOCAL_MACHINE, where RegistrySettings opens it.
constexpr char kKeyKZ91[] = "SOFTWARE\\Tessaly Technologies\\VFW Encoder/Decoder Settings\\KZ91";

// Reads a little-endian word from its highest byte down: 2C 01 00 00 gives 300, and four FF bytes
// give -1. at() throws when the blob is too short, so check the size first where it can vary.
std::int32_t Word(const std::vector<std::uint8_t>& b, std::size_t offset) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(offset + static_cast<std::size_t>(i));
    return static_cast<std::int32_t>(v);
}

// Stops at the terminator or after 512 bytes, whichever comes first. at() has checked the index by
// the time b[i] reads it.
std::string Text(const std::vector<std::uint8_t>& b, std::size_t offset) {
    std::string s;
    for (std::size_t i = offset; i < offset + 512 && b.at(i) != 0; ++i)
        s.push_back(static_cast<char>(b[i]));
    return s;
}

// Offers 2056 bytes of a larger buffer and returns just those. The 0xCD fill makes a byte the
// driver skipped differ from a zero it wrote, which the zero-tail check in CheckStateBlobs relies
// on. A failed call is counted, and the blob is returned all the same.
std::vector<std::uint8_t> GetState(HIC codec) {
    std::vector<std::uint8_t> blob(2160, 0xCD);
    const LRESULT r = ICGetState(codec, blob.data(), 2056);
    CheckEq(static_cast<long>(r), 0, "ICGetState into 2056 bytes");
    blob.resize(2056);
    return blob;
}

// Converts to UTF-8, so the registered sign becomes the bytes C2 AE used in the expected
// descriptions. The length of -1 includes the terminator.
std::string Narrow(const WCHAR* text) {
    char out[512] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof(out), nullptr, nullptr);
    return out;
}

// ---- api ------------------------------------------------------------------------------------

void CheckInfo(DWORD openAs, DWORD reported, const char* name, const char* description) {
    HIC codec = ICOpen(ICTYPE_VIDEO, openAs, ICMODE_QUERY);
    Check(codec != nullptr, "ICOpen finds the codec");
    if (codec == nullptr) return;
    // 568 is the size of ICINFO: six 4-byte fields, a name of 16 wide characters and two strings
    // of 128, or 24 + 32 + 256 + 256.
    CheckEq(static_cast<long>(ICSendMessage(codec, ICM_GETINFO, 0, 0)), 568,
            "ICM_GETINFO without a record gives its size");
    // One byte less than the record needs. The zeroed fccType shows afterwards whether the driver
    // wrote anything before refusing.
    ICINFO small{};
    CheckEq(static_cast<long>(
                ICSendMessage(codec, ICM_GETINFO, reinterpret_cast<DWORD_PTR>(&small), 567)),
            0, "ICM_GETINFO with 567 bytes");
    CheckEq(static_cast<long>(small.fccType), 0, "ICM_GETINFO with 567 bytes writes nothing");
    ICINFO info{};
    info.dwSize = sizeof(info);
    CheckEq(static_cast<long>(ICGetInfo(codec, &info, sizeof(info))), 568, "ICGetInfo size");
    CheckEq(static_cast<long>(info.fccType), static_cast<long>(ICTYPE_VIDEO), "fccType");
    CheckEq(static_cast<long>(info.fccHandler), static_cast<long>(reported), "fccHandler");
    CheckEq(static_cast<long>(info.dwFlags), 0x2E, "dwFlags");
    CheckEq(static_cast<long>(info.dwVersion), 0x10000, "dwVersion");
    CheckEq(static_cast<long>(info.dwVersionICM), 0x0104, "dwVersionICM");
    CheckText(Narrow(info.szName), name, "szName");
    CheckText(Narrow(info.szDescription), description, "szDescription");

    BITMAPINFOHEADER input{};
    input.biSize = sizeof(input);
    input.biWidth = 320;
    input.biHeight = 240;
    input.biPlanes = 1;
    input.biBitCount = 24;
    CheckEq(static_cast<long>(ICCompressGetSize(codec, &input, nullptr)), 157696,
            "compressed size for 320 x 240");
    // The same picture size under a stream label. The null output asks whether the stream can be
    // decompressed at all, without naming a format.
    BITMAPINFOHEADER stream = input;
    stream.biCompression = kKZ91;
    CheckEq(static_cast<long>(ICDecompressQuery(codec, &stream, nullptr)), ICERR_OK,
            "decompress query for a KZ91 stream without an output format");
    Check(ICQueryConfigure(codec) != FALSE, "a configuration dialog exists");
    Check(ICQueryAbout(codec) != FALSE, "the about query answers OK");
    // ICQueryAbout passes -1 and merely asks whether a box exists; a real window asks to show one,
    // so the two answers can differ.
    CheckEq(static_cast<long>(ICSendMessage(codec, ICM_ABOUT,
                                            reinterpret_cast<DWORD_PTR>(GetDesktopWindow()), 0)),
            ICERR_UNSUPPORTED, "ICM_ABOUT with a window shows nothing");
    CheckEq(static_cast<long>(ICSendMessage(codec, ICM_GETDEFAULTQUALITY, 0, 0)), ICERR_UNSUPPORTED,
            "ICM_GETDEFAULTQUALITY");
    CheckEq(static_cast<long>(ICSendMessage(codec, ICM_DRAW_BEGIN, 0, 0)), ICERR_UNSUPPORTED,
            "ICM_DRAW_BEGIN");
    ICClose(codec);
}

// Keeps a KZ91 and a KZ90 instance open together to show that a blob set on one leaves the other
// alone. The first values expected are defaults, so the KZ91 registry key must not hold other
// settings when this runs.
void CheckStateBlobs() {
    HIC kz91 = ICOpen(ICTYPE_VIDEO, kKZ91, ICMODE_COMPRESS);
    HIC kz90 = ICOpen(ICTYPE_VIDEO, kKZ90, ICMODE_COMPRESS);
    Check(kz91 != nullptr && kz90 != nullptr, "ICOpen for compression");
    if (kz91 == nullptr || kz90 == nullptr) return;
    // The reported size is larger than the 2056 bytes that ICGetState accepts; 2055 is the first
    // size it must refuse.
    CheckEq(static_cast<long>(ICGetStateSize(kz91)), 2160, "state size without an encoder");
    std::vector<std::uint8_t> tooSmall(2055, 0xAB);
    CheckEq(static_cast<long>(ICGetState(kz91, tooSmall.data(), 2055)), ICERR_BADSIZE,
            "ICGetState into 2055 bytes");
    Check(tooSmall[0] == 0xAB, "a refused ICGetState writes nothing");

    // Offsets here count from the start of the 2056-byte blob, whose first word is the FourCC and
    // whose second is the kind.
    std::vector<std::uint8_t> blob = GetState(kz91);
    CheckEq(Word(blob, 0), static_cast<long>(kKZ91), "blob FourCC");
    CheckEq(Word(blob, 4), 1, "blob kind");
    CheckEq(Word(blob, 8), 1720, "blob marker at 8");
    CheckEq(Word(blob, 32), 1, "frame-rate divisor at 32");
    CheckEq(Word(blob, 136), 0, "offset 136");
    CheckEq(Word(blob, 44), 1, "autoKeyframe at 44");
    CheckEq(Word(blob, 20), 300, "default data rate at 20");
    CheckText(Text(blob, 192), "firstpass.fpf", "default first-pass file");
    CheckEq(Word(blob, 2052), 0, "blob tail is zero");

    // Round trip with changed values; frame size comes back 16-aligned.
    std::vector<std::uint8_t> changed = blob;
    // The counterpart of Word: stores v in little-endian order, so 30000 (0x7530) becomes 30 75 00
    // 00.
    auto put = [&](std::size_t offset, std::int32_t v) {
        for (int i = 0; i < 4; ++i)
            changed[offset + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
    };
    // Neither number is a multiple of 16, so the rounding shows: 100 comes back as 112 and 50 as
    // 64.
    put(12, 100);  // width
    put(16, 50);   // height
    put(20, 640);  // data rate
    // 30000 over 1001 is about 29.97, and the word at 28 is expected back as the whole rate 30,
    // not as the numerator that went in.
    put(28, 30000);
    put(32, 1001);
    put(184, 3);  // mode
    // ICSetState answers with the number of bytes it took, so 2056 means accepted and 0 means
    // ignored.
    CheckEq(static_cast<long>(ICSetState(kz91, changed.data(), 2056)), 2056,
            "ICSetState of a settings blob");
    std::vector<std::uint8_t> back = GetState(kz91);
    CheckEq(Word(back, 12), 112, "width aligned to 16");
    CheckEq(Word(back, 16), 64, "height aligned to 16");
    CheckEq(Word(back, 20), 640, "data rate kept");
    CheckEq(Word(back, 28), 30, "30000 / 1001 frames per second");
    CheckEq(Word(back, 184), 3, "mode kept");

    // The blob still starts with the KZ91 code, which is why this instance must leave it. The
    // return value alone would not prove that, so the data rate is read back as well.
    CheckEq(static_cast<long>(ICSetState(kz90, changed.data(), 2056)), 0,
            "a KZ91 blob is ignored by a KZ90 instance");
    CheckEq(Word(GetState(kz90), 20), 300, "the KZ90 instance keeps its data rate");
    CheckEq(static_cast<long>(ICSetState(kz91, changed.data(), 2055)), 0, "a short settings blob");
    // An option blob is 16 bytes: the FourCC, a kind of 0 left by the zero fill, then the words 1
    // and 40. Settings blobs have kind 1, so the 7 set further down matches neither.
    std::vector<std::uint8_t> option(16, 0);
    std::memcpy(option.data(), &kKZ91, 4);
    option[8] = 1;
    option[12] = 40;
    CheckEq(static_cast<long>(ICSetState(kz91, option.data(), 16)), 16, "an option blob");
    option[4] = 7;
    CheckEq(static_cast<long>(ICSetState(kz91, option.data(), 16)), 0, "a blob of unknown kind");
    ICClose(kz90);
    ICClose(kz91);
}

int RunApi() {
    // The compression manager lists both codecs.
    bool sawKZ90 = false, sawKZ91 = false;
    // ICInfo takes an index and returns FALSE past the last codec, which ends the loop; 256 is
    // just an upper bound.
    for (DWORD i = 0; i < 256; ++i) {
        ICINFO info{};
        info.dwSize = sizeof(info);
        if (!ICInfo(ICTYPE_VIDEO, i, &info)) break;
        // The manager may list a handler in either letter case, so both spellings count.
        sawKZ90 = sawKZ90 || info.fccHandler == kKZ90 ||
                  info.fccHandler == mmioFOURCC('k', 'z', '9', '0');
        sawKZ91 = sawKZ91 || info.fccHandler == kKZ91 ||
                  info.fccHandler == mmioFOURCC('k', 'z', '9', '1');
    }
    Check(sawKZ90, "ICInfo lists KZ90");
    Check(sawKZ91, "ICInfo lists KZ91");
    // A host that meets a KZ9 stream asks the compression manager for a decompressor.
    for (DWORD fourCC : {kKZ90, kKZ91}) {
        BITMAPINFOHEADER stream{};
        stream.biSize = sizeof(stream);
        stream.biWidth = 176;
        stream.biHeight = 144;
        stream.biPlanes = 1;
        stream.biBitCount = 24;
        stream.biCompression = fourCC;
        // With no handler named, the choice is left to the compression manager, so either KZ9
        // codec is accepted for either stream label.
        HIC found = ICLocate(ICTYPE_VIDEO, 0, &stream, nullptr, ICMODE_DECOMPRESS);
        Check(found != nullptr, "ICLocate finds a decompressor for the stream");
        if (found != nullptr) {
            ICINFO info{};
            info.dwSize = sizeof(info);
            ICGetInfo(found, &info, sizeof(info));
            Check(info.fccHandler == kKZ90 || info.fccHandler == kKZ91,
                  "ICLocate picks a KZ9 codec");
            ICClose(found);
        }
    }
    CheckInfo(kKZ90, kKZ90, "KZ90", "KZ90\xC2\xAE Simple Profile ");
    // A lower-case code must open the same codec and still report the upper-case handler. The
    // trailing space of the KZ90 description is part of the expected text.
    CheckInfo(mmioFOURCC('k', 'z', '9', '0'), kKZ90, "KZ90", "KZ90\xC2\xAE Simple Profile ");
    CheckInfo(kKZ91, kKZ91, "KZ91", "KZ91\xC2\xAE Advanced Profile");
    CheckStateBlobs();
    return Finish();
}

// ---- registry -------------------------------------------------------------------------------

// The script stored strRootDirectory "C:\kz9presets" and a bSettings record with data rate 777,
// mode 2 and root directory "C:\stale" under the KZ91 key, and nothing under KZ90.
int RunRegistry() {
    // Settings are read when an instance opens, so the registry has to be prepared before this
    // command starts; values stored later would not show in these two instances.
    HIC kz91 = ICOpen(ICTYPE_VIDEO, kKZ91, ICMODE_COMPRESS);
    HIC kz90 = ICOpen(ICTYPE_VIDEO, kKZ90, ICMODE_COMPRESS);
    Check(kz91 != nullptr && kz90 != nullptr, "ICOpen");
    if (kz91 == nullptr || kz90 == nullptr) return Finish();
    const std::vector<std::uint8_t> blob = GetState(kz91);
    CheckEq(Word(blob, 20), 777, "data rate from bSettings");
    CheckEq(Word(blob, 184), 2, "mode from bSettings");
    CheckText(Text(blob, 1216), "C:\\kz9presets", "strRootDirectory wins over the record's copy");
    // Nothing is stored for KZ90, so its values show that the KZ91 settings do not leak into the
    // other codec.
    const std::vector<std::uint8_t> other = GetState(kz90);
    CheckEq(Word(other, 20), 300, "the KZ90 instance keeps the defaults");
    CheckText(Text(other, 1216), "", "the KZ90 instance has no root directory");
    ICClose(kz90);
    ICClose(kz91);
    return Finish();
}

// ---- dialog ---------------------------------------------------------------------------------

std::string g_shotDir;
// The thread that runs the dialog's message loop. ConfigureOnce sets it before starting the
// worker, which attaches to that thread's input.
DWORD g_dialogThread = 0;

// Looks for a standard dialog with this exact caption for about ten seconds (200 tries, 50 ms
// apart). Waiting until it is visible avoids operating a dialog that is still being built. Returns
// null on a timeout.
HWND WaitForDialog() {
    for (int i = 0; i < 200; ++i) {
        HWND w = FindWindowA("#32770", "KZ9 Configuration Window");
        if (w != nullptr && IsWindowVisible(w)) return w;
        Sleep(50);
    }
    return nullptr;
}

// A page is itself a dialog and a child of the main one. Call this again after SelectTab, because
// an earlier handle may belong to a page that is no longer on show.
HWND CurrentPage(HWND dialog) {
    return FindWindowExA(dialog, nullptr, "#32770", nullptr);
}

// Returns an empty string when the page has no such control, since the buffer starts zeroed.
std::string GetText(HWND page, int id) {
    char text[600] = {};
    SendDlgItemMessageA(page, id, WM_GETTEXT, sizeof(text), reinterpret_cast<LPARAM>(text));
    return text;
}

void SetText(HWND page, int id, const char* text) {
    SendDlgItemMessageA(page, id, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

// Types into an edit and leaves it by moving the focus, as a user's Tab key would.
void TypeAndLeave(HWND page, int id, const char* text, int next) {
    // Moving the focus makes the edit report that it was left, and the numbers are corrected at
    // that point, so setting the text alone would not do. SetFocus reaches another thread's window
    // only because Operate attached the input queues.
    SetFocus(GetDlgItem(page, id));
    SetText(page, id, text);
    SetFocus(GetDlgItem(page, next));
    Sleep(20);
}

// TCM_SETCURSEL moves the selection without telling the parent, so the notification a mouse click
// would cause is sent by hand. header can live on the stack because SendMessageA returns after the
// dialog has handled it.
void SelectTab(HWND dialog, int index) {
    HWND tabs = GetDlgItem(dialog, 1091);
    SendMessageA(tabs, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
    NMHDR header{tabs, 1091, static_cast<UINT>(TCN_SELCHANGE)};
    SendMessageA(dialog, WM_NOTIFY, 1091, reinterpret_cast<LPARAM>(&header));
    Sleep(100);
}

// Sends the command a button would send and returns once it has been handled, so effects such as a
// written file can be checked on the next line. Do not use it for a button that opens a modal box:
// it would wait for that box to close.
void Click(HWND window, int id) {
    SendMessageA(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(window, id)));
}

bool Enabled(HWND page, int id) {
    return IsWindowEnabled(GetDlgItem(page, id)) != FALSE;
}

// Saves what the screen shows of the dialog as a 24-bit bitmap file.
void Screenshot(HWND dialog, const char* name) {
    if (g_shotDir.empty()) return;
    // Repaints the dialog with its children before the call returns, then leaves time for the
    // result to reach the screen, since the pixels are copied from there.
    RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Sleep(400);
    RECT r{};
    GetWindowRect(dialog, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    // The height is positive, so the rows are bottom-up, the order a bitmap file uses, and can be
    // written out as they are.
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    // GDI may hold the copy in a batch; it has to be flushed before the program reads bits
    // directly.
    GdiFlush();
    // Bitmap rows are padded to four bytes: at a width of 101, 303 bytes become 304.
    const DWORD stride = static_cast<DWORD>((w * 3 + 3) & ~3);
    const DWORD size = stride * static_cast<DWORD>(h);
    BITMAPFILEHEADER fh{};
    fh.bfType = 0x4D42;
    // A 24-bit bitmap has no palette, so the pixels start right after the two headers.
    fh.bfOffBits = sizeof(fh) + sizeof(bi.bmiHeader);
    fh.bfSize = fh.bfOffBits + size;
    const std::string path = g_shotDir + "\\" + name + ".bmp";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(&fh, sizeof(fh), 1, f);
        std::fwrite(&bi.bmiHeader, sizeof(bi.bmiHeader), 1, f);
        std::fwrite(bits, 1, size, f);
        std::fclose(f);
    }
    // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
}

// The open-file box that a "..." button of the page shows, once it is up.
HWND WaitForOpenBox(HWND dialog) {
    // Goes through the top-level dialogs one after another, since the box has the same class as
    // the main dialog. Being visible and owned by that dialog is what singles it out. Gives up
    // after about ten seconds.
    for (int i = 0; i < 200; ++i) {
        for (HWND w = FindWindowExA(nullptr, nullptr, "#32770", nullptr); w != nullptr;
             w = FindWindowExA(nullptr, w, "#32770", nullptr)) {
            if (w != dialog && GetWindow(w, GW_OWNER) == dialog && IsWindowVisible(w)) return w;
        }
        Sleep(50);
    }
    return nullptr;
}

// Clicks "..." of the first-pass file; the box answers Cancel, or OK with a typed name.
void BrowseFirstPass(HWND dialog, HWND page, const char* typed) {
    // Posted, not sent: the handler runs the box until it closes, and this thread is the one that
    // has to close it, so a sent message would leave both waiting.
    PostMessageA(page, WM_COMMAND, MAKEWPARAM(1102, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(page, 1102)));
    HWND box = WaitForOpenBox(dialog);
    Check(box != nullptr, "the open-file box appears");
    if (box == nullptr) return;
    if (typed == nullptr) {
        PostMessageA(box, WM_COMMAND, IDCANCEL, 0);
    } else {
        Screenshot(box, "open-file-box");
        // The name field of the box (a combo box in the current style, an edit in the old).
        if (!SetDlgItemTextA(box, 0x47C, typed)) SetDlgItemTextA(box, 0x480, typed);
        PostMessageA(box, WM_COMMAND, IDOK, 0);
    }
    // Waits up to about five seconds for the window to go; the short sleep after it lets the page
    // take over the answer before the caller reads it.
    for (int i = 0; i < 100 && IsWindow(box); ++i) Sleep(50);
    Check(!IsWindow(box), "the open-file box closes");
    Sleep(100);
}

// A control and the exact text expected on it, with any leading or trailing space and the & that
// marks its access key.
struct Label {
    int id;
    const char* text;
};

// The templates' labels, as the user reads them.
void CheckLabels(HWND window, std::initializer_list<Label> labels) {
    // Every label shares one description, so a failure is told apart by the two texts it prints.
    for (const Label& l : labels) CheckText(GetText(window, l.id), l.text, "a control's label");
}

std::string TabLabel(HWND dialog, int index) {
    char text[64] = {};
    // The tab control writes through the pointer in item, which works across threads because both
    // belong to one process.
    TCITEMA item{};
    item.mask = TCIF_TEXT;
    item.pszText = text;
    item.cchTextMax = sizeof(text);
    SendDlgItemMessageA(dialog, 1091, TCM_GETITEMA, static_cast<WPARAM>(index),
                        reinterpret_cast<LPARAM>(&item));
    return text;
}

struct Script {
    int pass;  // 1: edit and OK; 2: change and Cancel; 3: change and close the window
};

// Runs on the worker thread, where each SendMessage call waits for the dialog's thread to handle
// it. Pass 1 is one long path whose steps build on each other: the mode goes from 2 to 4, is
// saved, changed to 1 and brought back by loading the file.
void OperateDialog(const Script& script, HWND dialog) {
    HWND page = CurrentPage(dialog);
    Check(page != nullptr, "a page is on show");
    if (page == nullptr) return;
    char header[256] = {};
    GetDlgItemTextA(dialog, 1108, header, sizeof(header));
    // Compares the first 30 characters, exactly the length of the text, so whatever follows the
    // version number does not matter.
    Check(std::strncmp(header, "KZ9 Video Codec  version 1.0.0", 30) == 0,
          "the header shows the version");

    // Picks mode 0 and leaves without OK. RunDialog then expects the instance and the registry
    // still to hold what pass 1 left, mode 4 among it.
    if (script.pass == 2 || script.pass == 3) {
        SendDlgItemMessageA(page, 1084, CB_SETCURSEL, 0, 0);
        if (script.pass == 2) {
            Click(dialog, IDCANCEL);
        } else {
            PostMessageA(dialog, WM_CLOSE, 0, 0);
        }
        return;
    }

    char caption[64] = {};
    GetWindowTextA(dialog, caption, sizeof(caption));
    CheckText(caption, "KZ9 Configuration Window", "the caption");
    CheckEq(static_cast<long>(SendDlgItemMessageA(dialog, 1091, TCM_GETITEMCOUNT, 0, 0)), 3,
            "three tabs");
    CheckText(TabLabel(dialog, 0) + "|" + TabLabel(dialog, 1) + "|" + TabLabel(dialog, 2),
              "General|Advanced|Settings", "the tab labels");
    CheckLabels(dialog, {{IDOK, "&OK"}, {IDCANCEL, "&Cancel"}});
    CheckLabels(page, {{1087, "Stream From A Server (CBR)"},
                       {1088, "Local File Playback (VBR)"},
                       {1095, "Interlaced"},
                       {1096, "Progressive"},
                       {1046, "Auto Keyframe"}});
    CheckEq(static_cast<long>(SendDlgItemMessageA(page, 1093, TBM_GETRANGEMIN, 0, 0)), 0,
            "trackbar minimum");
    CheckEq(static_cast<long>(SendDlgItemMessageA(page, 1093, TBM_GETRANGEMAX, 0, 0)), 6,
            "trackbar maximum");
    char mode[64] = {};
    SendDlgItemMessageA(page, 1084, CB_GETLBTEXT, 3, reinterpret_cast<LPARAM>(mode));
    CheckText(mode, "Two Pass - First Pass", "the fourth mode");

    // General: the settings as opened.
    CheckEq(static_cast<long>(SendDlgItemMessageA(page, 1084, CB_GETCOUNT, 0, 0)), 5, "five modes");
    // Needs the stored settings that the registry command expects, with mode 2; the default would
    // not prove that they were read.
    CheckEq(static_cast<long>(SendDlgItemMessageA(page, 1084, CB_GETCURSEL, 0, 0)), 2,
            "mode from the registry");
    Check(IsDlgButtonChecked(page, 1087) == BST_CHECKED, "CBR checked");
    Check(IsDlgButtonChecked(page, 1096) == BST_CHECKED, "Progressive checked");
    CheckText(GetText(page, 1089), "120", "Max Frames Btw Keys");
    Screenshot(dialog, "page-general");

    // CB_SETCURSEL sends no notification, so this mode can only survive the tab changes below if
    // the page reads the list when it is left.
    SendDlgItemMessageA(page, 1084, CB_SETCURSEL, 4, 0);
    // Setting the position does not notify the page either, so the scroll message of a dragged
    // thumb is sent after it.
    SendDlgItemMessageA(page, 1093, TBM_SETPOS, TRUE, 5);
    SendMessageA(page, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, 5),
                 reinterpret_cast<LPARAM>(GetDlgItem(page, 1093)));
    CheckText(GetText(page, 1094), "5", "the noise edit follows the trackbar");
    // 4294967295 is -1 as a signed 32-bit number, so this reaches the lower limit through the wrap
    // and not through a minus sign.
    TypeAndLeave(page, 1089, "4294967295", 1046);
    CheckText(GetText(page, 1089), "0", "a negative key spacing becomes 0");
    // The value that stays: RunDialog finds 90 at offset 56 of the state blob after OK.
    TypeAndLeave(page, 1089, "90", 1046);

    // Advanced, CBR and the second pass: every control enabled.
    SelectTab(dialog, 1);
    page = CurrentPage(dialog);
    Check(Enabled(page, 1014) && Enabled(page, 1098), "streaming and section controls enabled");
    CheckLabels(page, {{1049, "Adjust Quantizer"},
                       {1047, "Temporal Resampling"},
                       {1048, "Spatial Resampling"},
                       {1115, " Streaming Parameters"},
                       {1116, "Peak Bitrate ( as % targ)"},
                       {1117, "Prebuffer (secs)"},
                       {1118, "Optimal Buffer (secs)"},
                       {1119, "Max Buffer (secs)"},
                       {1122, "Two Pass Section Datarate "},
                       {1056, "Variability"},
                       {1120, "Min Section ( as % targ)"},
                       {1121, "Max Section (as % targ)"}});
    // Each row types a number and names the text expected once the edit is left. 1005 and 1019 are
    // tried past both ends, while 5000 in 1020 must pass unchanged. The last number shown in a
    // control stays there, so the order of rows for one control affects what is saved later.
    const struct {
        int id;
        const char* typed;
        const char* shown;
    } clamps[] = {
        {1005, "200", "100"}, {1005, "20", "50"},     {1014, "45", "30"}, {1019, "5000", "1000"},
        {1019, "50", "100"},  {1020, "5000", "5000"}, {1099, "70", "63"},
    };
    for (const auto& c : clamps) {
        TypeAndLeave(page, c.id, c.typed, 1049);
        CheckText(GetText(page, c.id), c.shown, "an out-of-range number is corrected when left");
    }
    // Replaces the 50 left by the table with a number inside the limits, so that later checks for
    // 85 prove that the typed value was kept.
    TypeAndLeave(page, 1005, "85", 1049);
    Screenshot(dialog, "page-advanced");

    // Back to General: VBR; the Advanced page disables the streaming parameters next time.
    SelectTab(dialog, 0);
    page = CurrentPage(dialog);
    CheckEq(static_cast<long>(SendDlgItemMessageA(page, 1084, CB_GETCURSEL, 0, 0)), 4,
            "the mode was kept");
    // BM_CLICK makes the radio button act as if pressed, so it changes its own state and tells the
    // page, which a bare WM_COMMAND from Click would not do.
    SendDlgItemMessageA(page, 1088, BM_CLICK, 0, 0);
    SelectTab(dialog, 1);
    page = CurrentPage(dialog);
    Check(!Enabled(page, 1014) && !Enabled(page, 1020) && !Enabled(page, 1115),
          "VBR disables streaming");
    Check(Enabled(page, 1098), "the second pass keeps the section controls");
    CheckText(GetText(page, 1005), "85", "the undershoot was kept");
    Screenshot(dialog, "page-advanced-vbr");

    // Settings: save under the root directory, change the mode, load the file back.
    SelectTab(dialog, 2);
    page = CurrentPage(dialog);
    CheckLabels(page, {{1100, "&Save"}, {1101, "&Delete"}, {1103, "..."}, {1102, "..."}});
    SetText(page, 1111, "clip");
    Click(page, 1100);
    WIN32_FILE_ATTRIBUTE_DATA file{};
    const bool saved =
        GetFileAttributesExA("C:\\kz9presets\\clip.kzs", GetFileExInfoStandard, &file) != FALSE;
    Check(saved, "Save writes C:\\kz9presets\\clip.kzs");
    // The -1 stands in for a missing file, so this check fails too instead of comparing a size
    // that was not read.
    CheckEq(saved ? static_cast<long>(file.nFileSizeLow) : -1, 1712,
            "a settings file is 1712 bytes");
    // A start index of -1 searches the whole list, and a negative result means not found. The
    // comparison turns the index into 1 or 0.
    CheckEq(static_cast<long>(SendDlgItemMessageA(page, 1113, LB_FINDSTRINGEXACT,
                                                  static_cast<WPARAM>(-1),
                                                  reinterpret_cast<LPARAM>("clip"))) >= 0,
            1, "the list shows clip");
    // Saving over it replaces the file whole and leaves no temporary file beside it.
    Click(page, 1100);
    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA("C:\\kz9presets\\*.tmp", &found);
    // Here an invalid handle is the good result: the pattern matched no file.
    Check(search == INVALID_HANDLE_VALUE, "a save leaves no temporary file");
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
    const bool resaved =
        GetFileAttributesExA("C:\\kz9presets\\clip.kzs", GetFileExInfoStandard, &file) != FALSE;
    CheckEq(resaved ? static_cast<long>(file.nFileSizeLow) : -1, 1712,
            "a settings file saved over is 1712 bytes");
    Screenshot(dialog, "page-settings");
    // Cancel comes first, while the default name is still in place, so an unwanted change would
    // show.
    BrowseFirstPass(dialog, page, nullptr);
    CheckText(GetText(page, 1021), "firstpass.fpf", "a cancelled box changes nothing");
    BrowseFirstPass(dialog, page, "C:\\kz9presets\\run1.kzf");
    CheckText(GetText(page, 1021), "C:\\kz9presets\\run1.kzf",
              "the chosen first-pass file is shown");
    SelectTab(dialog, 0);
    page = CurrentPage(dialog);
    // Moves the mode away from the saved 4; without this, the check after loading would pass even
    // if nothing had been loaded.
    SendDlgItemMessageA(page, 1084, CB_SETCURSEL, 1, 0);
    SelectTab(dialog, 2);
    page = CurrentPage(dialog);
    const LRESULT index = SendDlgItemMessageA(
        page, 1113, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("clip"));
    // Selecting a list entry by message does not notify the page, so the selection change that
    // loads the file is sent separately.
    SendDlgItemMessageA(page, 1113, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
    SendMessageA(page, WM_COMMAND, MAKEWPARAM(1113, LBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(GetDlgItem(page, 1113)));
    SelectTab(dialog, 0);
    page = CurrentPage(dialog);
    CheckEq(static_cast<long>(SendDlgItemMessageA(page, 1084, CB_GETCURSEL, 0, 0)), 4,
            "the loaded file brings mode 4 back");
    Check(IsDlgButtonChecked(page, 1088) == BST_CHECKED, "and VBR");
    Click(dialog, IDOK);
}

// ICConfigure blocks the main thread until the dialog ends, so the operating has to happen on this
// second thread. Without a dialog there is nothing to close, and it returns at once.
DWORD WINAPI Operate(void* parameter) {
    const auto& script = *static_cast<const Script*>(parameter);
    HWND dialog = WaitForDialog();
    Check(dialog != nullptr, "the configuration dialog appears");
    if (dialog == nullptr) return 0;
    // Joins the two input queues so that SetFocus works on windows of the dialog's thread. It must
    // come before OperateDialog, which moves the focus between edits.
    AttachThreadInput(GetCurrentThreadId(), g_dialogThread, TRUE);
    OperateDialog(script, dialog);
    // Whatever went wrong above, the dialog must end, or ICConfigure never returns.
    for (int i = 0; i < 100 && IsWindow(dialog); ++i) Sleep(50);
    Check(!IsWindow(dialog), "the dialog ends");
    // The last resort after about five seconds: closing the window lets ICConfigure return even
    // when a step of the script gave up early.
    if (IsWindow(dialog)) PostMessageA(dialog, WM_CLOSE, 0, 0);
    return 0;
}

// Returns an empty vector when the key or value is missing, the value exceeds 4096 bytes or its
// type is not binary, so callers can test the size alone.
std::vector<std::uint8_t> RegistrySettings() {
    std::vector<std::uint8_t> bytes(4096, 0);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKeyKZ91, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    // Goes in as the capacity and comes back as the number of bytes stored, to which the vector is
    // then cut.
    DWORD size = static_cast<DWORD>(bytes.size());
    DWORD type = 0;
    const LONG r = RegQueryValueExA(key, "bSettings", nullptr, &type, bytes.data(), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_BINARY) return {};
    bytes.resize(size);
    return bytes;
}

// Shows the dialog once while a worker operates it. The thread id is set and script filled before
// the worker starts, because it reads both.
void ConfigureOnce(HIC codec, HWND owner, int pass) {
    Script script{pass};
    g_dialogThread = GetCurrentThreadId();
    HANDLE worker = CreateThread(nullptr, 0, Operate, &script, 0, nullptr);
    CheckEq(static_cast<long>(ICConfigure(codec, owner)), 0, "ICConfigure returns 0");
    // The worker uses script, which lives in this function's frame, so the function waits for it,
    // for at most 30 seconds, before returning.
    WaitForSingleObject(worker, 30000);
    CloseHandle(worker);
}

int RunDialog(const char* shotDir) {
    g_shotDir = shotDir != nullptr ? shotDir : "";
    // Registers the tab and trackbar window classes for the process before a dialog that contains
    // them is created.
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_TAB_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    // Fails harmlessly if the directory exists. Deleting the old clip.kzs makes a later find of it
    // proof that this run saved it.
    CreateDirectoryA("C:\\kz9presets", nullptr);
    DeleteFileA("C:\\kz9presets\\clip.kzs");
    // A plain owner window that stays hidden; the built-in STATIC class spares registering one.
    HWND owner = CreateWindowExA(0, "STATIC", "kz9 host", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                                 nullptr, GetModuleHandleA(nullptr), nullptr);
    HIC codec = ICOpen(ICTYPE_VIDEO, kKZ91, ICMODE_COMPRESS);
    Check(codec != nullptr, "ICOpen");
    if (codec == nullptr) return Finish();

    ConfigureOnce(codec, owner, 1);
    // Read from the same instance after OK, so these values come from the running codec, while the
    // registry copy is checked separately below.
    std::vector<std::uint8_t> blob = GetState(codec);
    CheckEq(Word(blob, 184), 4, "OK keeps the mode");
    CheckEq(Word(blob, 188), 1, "OK keeps VBR");
    CheckEq(Word(blob, 152), 85, "OK keeps the undershoot");
    CheckEq(Word(blob, 172), 100, "OK keeps the max section");
    CheckEq(Word(blob, 108), 30, "OK keeps the prebuffer");
    CheckEq(Word(blob, 56), 90, "OK keeps the key spacing");
    CheckEq(Word(blob, 60), 5, "OK keeps the noise reduction");
    CheckText(Text(blob, 1216), "C:\\kz9presets", "the root directory stays the instance's");
    CheckText(Text(blob, 192), "C:\\kz9presets\\run1.kzf", "OK keeps the first-pass file");
    const std::vector<std::uint8_t> stored = RegistrySettings();
    Check(stored.size() == 1712, "OK writes bSettings", static_cast<long>(stored.size()), 1712);
    // The size is tested again because Word throws on a short vector. Offsets are 20 lower than in
    // the state blob: the mode is at 164 here and at 184 there, VBR at 168 and 188.
    if (stored.size() == 1712) {
        CheckEq(Word(stored, 164), 4, "bSettings holds the mode");
        CheckEq(Word(stored, 168), 1, "bSettings holds VBR");
    }

    // Both ways of leaving without OK run on the instance pass 1 configured, and are compared with
    // the bytes it stored, so pass 1 has to come first.
    for (int pass : {2, 3}) {
        ConfigureOnce(codec, owner, pass);
        CheckEq(Word(GetState(codec), 184), 4, "Cancel leaves the mode");
        Check(RegistrySettings() == stored, "Cancel leaves the registry");
    }
    ICClose(codec);
    DestroyWindow(owner);
    return Finish();
}

}  // namespace

int main(int argc, char** argv) {
    // Output is unbuffered, so what was printed survives if the driver brings the process down.
    setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "api") return RunApi();
    if (command == "registry") return RunRegistry();
    if (command == "dialog") return RunDialog(argc > 2 ? argv[2] : nullptr);
    std::printf("usage: kz9_host_test api | registry | dialog <screenshot directory>\n");
    // A wrong command gives 2, which sets it apart from the 1 of a failed check.
    return 2;
}
