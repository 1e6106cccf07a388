// Prints what the compression manager reports for the installed KZ9 codecs, the way a host's
// codec list would see them.
#include <windows.h>
// windows.h first: vfw.h relies on its types.
#include <vfw.h>

#include <cstdio>

namespace {

// The lowest byte prints first, matching how mmioFOURCC packs its characters, so 'KZ90' prints as
// KZ90 next to 0x30395A4B.
void PrintFourCC(const char* label, DWORD code) {
    std::printf("  %-16s '%c%c%c%c' (0x%08lX)\n", label, static_cast<char>(code & 0xFF),
                static_cast<char>((code >> 8) & 0xFF), static_cast<char>((code >> 16) & 0xFF),
                static_cast<char>((code >> 24) & 0xFF), static_cast<unsigned long>(code));
}

// Gives 1 only when the codec can't be opened. Later queries that fail still print their results
// and leave the return value at 0, so the printed lines have to be read as well. ICMODE_QUERY
// opens the codec for information only, not for compressing.
int Report(DWORD handler) {
    HIC codec = ICOpen(ICTYPE_VIDEO, handler, ICMODE_QUERY);
    if (codec == nullptr) {
        std::printf("codec '%c%c%c%c': not found by the compression manager\n",
                    static_cast<char>(handler & 0xFF), static_cast<char>((handler >> 8) & 0xFF),
                    static_cast<char>((handler >> 16) & 0xFF), static_cast<char>(handler >> 24));
        return 1;
    }
    // Zeroed first, so a failed ICGetInfo shows as 0 bytes with empty fields rather than stack
    // garbage.
    ICINFO info{};
    info.dwSize = sizeof(info);
    const LRESULT got = ICGetInfo(codec, &info, sizeof(info));
    BITMAPINFOHEADER input{};
    input.biSize = sizeof(input);
    input.biWidth = 320;
    input.biHeight = 240;
    input.biPlanes = 1;
    input.biBitCount = 24;
    input.biCompression = BI_RGB;
    std::printf("codec '%c%c%c%c':\n", static_cast<char>(handler & 0xFF),
                static_cast<char>((handler >> 8) & 0xFF), static_cast<char>((handler >> 16) & 0xFF),
                static_cast<char>(handler >> 24));
    std::printf("  %-16s %ld bytes\n", "ICGetInfo", static_cast<long>(got));
    PrintFourCC("fccType", info.fccType);
    PrintFourCC("fccHandler", info.fccHandler);
    std::printf("  %-16s 0x%08lX\n", "dwFlags", static_cast<unsigned long>(info.dwFlags));
    std::printf("  %-16s 0x%08lX\n", "dwVersion", static_cast<unsigned long>(info.dwVersion));
    std::printf("  %-16s 0x%04lX\n", "dwVersionICM", static_cast<unsigned long>(info.dwVersionICM));
    std::printf("  %-16s %ls\n", "szName", info.szName);
    // The description carries a registered sign: print it as UTF-8.
    char description[3 * 128] = {};
    // szDescription holds 128 UTF-16 units and each needs at most 3 bytes in UTF-8, so 384 bytes
    // always suffice. The length of -1 converts the terminator too.
    WideCharToMultiByte(CP_UTF8, 0, info.szDescription, -1, description, sizeof(description),
                        nullptr, nullptr);
    std::printf("  %-16s \"%s\"\n", "szDescription", description);
    std::printf("  %-16s %ls\n", "szDriver", info.szDriver);
    std::printf("  %-16s %s\n", "configure", ICQueryConfigure(codec) ? "dialog available" : "none");
    // This is the codec's upper bound for one compressed frame, not the size of a real one.
    std::printf("  %-16s %ld bytes for 320 x 240\n", "compressed size",
                static_cast<long>(ICCompressGetSize(codec, &input, nullptr)));
    std::printf("  %-16s %ld bytes\n", "state", static_cast<long>(ICGetStateSize(codec)));
    ICClose(codec);
    return 0;
}

}  // namespace

int main() {
    // A process can load only codecs of its own bitness, so the heading says which set was
    // queried.
    std::printf("KZ9 codecs as the compression manager reports them (%d-bit host)\n",
                static_cast<int>(sizeof(void*) * 8));
    int failures = 0;
    // Summing the results lets the second codec be reported even when the first is missing.
    failures += Report(mmioFOURCC('K', 'Z', '9', '0'));
    failures += Report(mmioFOURCC('K', 'Z', '9', '1'));
    return failures == 0 ? 0 : 1;
}
