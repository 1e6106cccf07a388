// Win32 and Video for Windows basics: the system's own headers on Windows, layout-identical
// definitions elsewhere so that the driver builds and is tested natively.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fourcc.h"

#ifdef _WIN32

#include <windows.h>
// windows.h comes first: vfw.h relies on its types.
#include <mmsystem.h>
#include <vfw.h>

// The system headers define near and far as empty words of segmented memory; left in place they
// would erase identifiers of that name from every header included after this one.
#undef near
#undef far

// On Windows this carries the system's calling convention, which callbacks must share with their
// caller; elsewhere it expands to nothing.
#define KZ9_CALLBACK CALLBACK

#else  // !_WIN32

#define KZ9_CALLBACK

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = std::uint32_t;
using BOOL = std::int32_t;
using WCHAR = char16_t;
using CHAR = char;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using LPARAM = std::intptr_t;
using WPARAM = std::uintptr_t;
using LRESULT = std::intptr_t;
using DWORD_PTR = std::uintptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using FOURCC = DWORD;

// Declared but never defined here: each handle becomes a pointer to its own type, so passing an
// HWND where an HDRVR is expected does not compile. HMODULE and HINSTANCE are deliberately the
// same type.
struct HDRVR__;
struct HWND__;
struct HINSTANCE__;
using HDRVR = HDRVR__*;
using HWND = HWND__*;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// Ten fields of four bytes would be 40, and so are these eleven, because biPlanes and biBitCount
// share one four-byte slot. No padding arises on either pointer size.
struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
using LPBITMAPINFOHEADER = BITMAPINFOHEADER*;

// Blue comes first in memory, so a pixel or palette entry read as a little-endian DWORD has red in
// bits 16 to 23.
struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    // Stands for a colour table of variable length: sizeof(BITMAPINFO) is 44 and counts one entry,
    // so a larger table needs its own size calculation.
    RGBQUAD bmiColors[1];
};
using LPBITMAPINFO = BITMAPINFO*;

// Holds no pointers, so it has one size for 32 and 64 bits. The text arrays count 16-bit units,
// not bytes: szDescription has 128 units in 256 bytes.
struct ICINFO {
    DWORD dwSize;
    DWORD fccType;
    DWORD fccHandler;
    DWORD dwFlags;
    DWORD dwVersion;
    DWORD dwVersionICM;
    WCHAR szName[16];
    WCHAR szDescription[128];
    WCHAR szDriver[128];
};

// On 64 bits four bytes of padding precede dwError and four more follow dnDevNode; both come from
// the compiler's alignment, so reordering fields would break the layout.
struct ICOPEN {
    DWORD dwSize;
    DWORD fccType;
    DWORD fccHandler;
    DWORD dwVersion;
    DWORD dwFlags;
    LRESULT dwError;
    LPVOID pV1Reserved;
    LPVOID pV2Reserved;
    DWORD dnDevNode;
};

// Carries pointers to the caller's headers and buffers and owns none of them. lpckid and lpdwFlags
// are pointers as well, so a result is written through them and not into the record.
struct ICCOMPRESS {
    DWORD dwFlags;
    LPBITMAPINFOHEADER lpbiOutput;
    LPVOID lpOutput;
    LPBITMAPINFOHEADER lpbiInput;
    LPVOID lpInput;
    LPDWORD lpckid;
    LPDWORD lpdwFlags;
    LONG lFrameNum;
    DWORD dwFrameSize;
    DWORD dwQuality;
    LPBITMAPINFOHEADER lpbiPrev;
    LPVOID lpPrev;
};

// Describes a run of frames rather than one; lInput and lOutput are opaque values to be handed
// back to the two function pointers at the end.
struct ICCOMPRESSFRAMES {
    DWORD dwFlags;
    LPBITMAPINFOHEADER lpbiOutput;
    LPARAM lOutput;
    LPBITMAPINFOHEADER lpbiInput;
    LPARAM lInput;
    LONG lStartFrame;
    LONG lFrameCount;
    LONG lQuality;
    LONG lDataRate;
    LONG lKeyRate;
    DWORD dwRate;
    DWORD dwScale;
    DWORD dwOverheadPerFrame;
    DWORD dwReserved2;
    // The first argument is lInput from this record, and for PutData lOutput; both have pointer
    // width so that they can carry an address.
    LONG (*GetData)(LPARAM lInput, LONG lFrame, LPVOID lpBits, LONG len);
    LONG (*PutData)(LPARAM lOutput, LONG lFrame, LPVOID lpBits, LONG len);
};

// Input comes before output here, the reverse of ICCOMPRESS, so the two records cannot be filled
// by the same positional code.
struct ICDECOMPRESS {
    DWORD dwFlags;
    LPBITMAPINFOHEADER lpbiInput;
    LPVOID lpInput;
    LPBITMAPINFOHEADER lpbiOutput;
    LPVOID lpOutput;
    DWORD ckid;
};

// Extends the plain decompress record with a destination and a source rectangle, each as x, y,
// width and height. The names change from Input and Output to Src and Dst, and there is no ckid.
struct ICDECOMPRESSEX {
    DWORD dwFlags;
    LPBITMAPINFOHEADER lpbiSrc;
    LPVOID lpSrc;
    LPBITMAPINFOHEADER lpbiDst;
    LPVOID lpDst;
    int xDst;
    int yDst;
    int dxDst;
    int dyDst;
    int xSrc;
    int ySrc;
    int dxSrc;
    int dySrc;
};

// Standard driver messages.
inline constexpr UINT DRV_LOAD = 0x0001;
inline constexpr UINT DRV_ENABLE = 0x0002;
inline constexpr UINT DRV_OPEN = 0x0003;
inline constexpr UINT DRV_CLOSE = 0x0004;
inline constexpr UINT DRV_DISABLE = 0x0005;
inline constexpr UINT DRV_FREE = 0x0006;
inline constexpr UINT DRV_CONFIGURE = 0x0007;
inline constexpr UINT DRV_QUERYCONFIGURE = 0x0008;
inline constexpr UINT DRV_INSTALL = 0x0009;
inline constexpr UINT DRV_REMOVE = 0x000A;
inline constexpr UINT DRV_EXITSESSION = 0x000B;
// The numbers jump from 0x000B to 0x000F, so the driver messages are not a gapless range that
// could index a table.
inline constexpr UINT DRV_POWER = 0x000F;
inline constexpr UINT DRV_RESERVED = 0x0800;
// Base of the compression-manager messages below; changing it would shift every one of them.
inline constexpr UINT DRV_USER = 0x4000;

inline constexpr LRESULT DRVCNF_CANCEL = 0;
inline constexpr LRESULT DRVCNF_OK = 1;
inline constexpr LRESULT DRVCNF_RESTART = 2;

// Compression-manager messages.
inline constexpr UINT ICM_USER = DRV_USER + 0x0000;
// With DRV_USER at 0x4000 the reserved block begins at 0x5000, above the ICM_USER messages, so the
// two groups do not collide.
inline constexpr UINT ICM_RESERVED_LOW = DRV_USER + 0x1000;
inline constexpr UINT ICM_RESERVED_HIGH = DRV_USER + 0x2000;
inline constexpr UINT ICM_RESERVED = ICM_RESERVED_LOW;

inline constexpr UINT ICM_GETSTATE = ICM_RESERVED + 0;
inline constexpr UINT ICM_SETSTATE = ICM_RESERVED + 1;
inline constexpr UINT ICM_GETINFO = ICM_RESERVED + 2;
inline constexpr UINT ICM_CONFIGURE = ICM_RESERVED + 10;
inline constexpr UINT ICM_ABOUT = ICM_RESERVED + 11;
inline constexpr UINT ICM_GETERRORTEXT = ICM_RESERVED + 12;
inline constexpr UINT ICM_GETFORMATNAME = ICM_RESERVED + 20;
inline constexpr UINT ICM_ENUMFORMATS = ICM_RESERVED + 21;
inline constexpr UINT ICM_GETDEFAULTQUALITY = ICM_RESERVED + 30;
inline constexpr UINT ICM_GETQUALITY = ICM_RESERVED + 31;
inline constexpr UINT ICM_SETQUALITY = ICM_RESERVED + 32;
inline constexpr UINT ICM_SET = ICM_RESERVED + 40;
inline constexpr UINT ICM_GET = ICM_RESERVED + 41;

// Offsets are decimal while the base is hexadecimal: ICM_COMPRESS is 0x4000 + 8 = 0x4008, and
// ICM_DRAW_BITS is 0x4000 + 20 = 0x4014.
inline constexpr UINT ICM_COMPRESS_GET_FORMAT = ICM_USER + 4;
inline constexpr UINT ICM_COMPRESS_GET_SIZE = ICM_USER + 5;
inline constexpr UINT ICM_COMPRESS_QUERY = ICM_USER + 6;
inline constexpr UINT ICM_COMPRESS_BEGIN = ICM_USER + 7;
inline constexpr UINT ICM_COMPRESS = ICM_USER + 8;
inline constexpr UINT ICM_COMPRESS_END = ICM_USER + 9;
inline constexpr UINT ICM_DECOMPRESS_GET_FORMAT = ICM_USER + 10;
inline constexpr UINT ICM_DECOMPRESS_QUERY = ICM_USER + 11;
inline constexpr UINT ICM_DECOMPRESS_BEGIN = ICM_USER + 12;
inline constexpr UINT ICM_DECOMPRESS = ICM_USER + 13;
inline constexpr UINT ICM_DECOMPRESS_END = ICM_USER + 14;
inline constexpr UINT ICM_DRAW_BEGIN = ICM_USER + 15;
inline constexpr UINT ICM_DRAW_GET_PALETTE = ICM_USER + 16;
inline constexpr UINT ICM_DRAW_UPDATE = ICM_USER + 17;
inline constexpr UINT ICM_DRAW_START = ICM_USER + 18;
inline constexpr UINT ICM_DRAW_STOP = ICM_USER + 19;
inline constexpr UINT ICM_DRAW_BITS = ICM_USER + 20;
inline constexpr UINT ICM_DRAW_END = ICM_USER + 21;
inline constexpr UINT ICM_DECOMPRESS_SET_PALETTE = ICM_USER + 29;
inline constexpr UINT ICM_DECOMPRESS_GET_PALETTE = ICM_USER + 30;
inline constexpr UINT ICM_DRAW_QUERY = ICM_USER + 31;
inline constexpr UINT ICM_DRAW_GETTIME = ICM_USER + 32;
inline constexpr UINT ICM_DRAW = ICM_USER + 33;
inline constexpr UINT ICM_DRAW_WINDOW = ICM_USER + 34;
inline constexpr UINT ICM_DRAW_SETTIME = ICM_USER + 35;
inline constexpr UINT ICM_DRAW_REALIZE = ICM_USER + 36;
inline constexpr UINT ICM_DRAW_FLUSH = ICM_USER + 37;
inline constexpr UINT ICM_DRAW_RENDERBUFFER = ICM_USER + 38;
inline constexpr UINT ICM_DRAW_START_PLAY = ICM_USER + 39;
inline constexpr UINT ICM_DRAW_STOP_PLAY = ICM_USER + 40;
inline constexpr UINT ICM_GETBUFFERSWANTED = ICM_USER + 41;
inline constexpr UINT ICM_GETDEFAULTKEYFRAMERATE = ICM_USER + 42;
inline constexpr UINT ICM_DRAW_SUGGESTFORMAT = ICM_USER + 50;
inline constexpr UINT ICM_DRAW_CHANGEPALETTE = ICM_USER + 51;
// The extended decompress messages are not in the order of the plain ones: BEGIN comes before
// QUERY here, after it there.
inline constexpr UINT ICM_DECOMPRESSEX_BEGIN = ICM_USER + 60;
inline constexpr UINT ICM_DECOMPRESSEX_QUERY = ICM_USER + 61;
inline constexpr UINT ICM_DECOMPRESSEX = ICM_USER + 62;
inline constexpr UINT ICM_DECOMPRESSEX_END = ICM_USER + 63;
inline constexpr UINT ICM_COMPRESS_FRAMES_INFO = ICM_USER + 70;
inline constexpr UINT ICM_COMPRESS_FRAMES = ICM_USER + 71;
inline constexpr UINT ICM_SET_STATUS_PROC = ICM_USER + 72;

// Results.
inline constexpr LONG ICERR_OK = 0;
// Positive results are not errors but tell the caller something about the frame; errors are
// negative. A test for failure is therefore a comparison with zero, not with ICERR_OK.
inline constexpr LONG ICERR_DONTDRAW = 1;
inline constexpr LONG ICERR_NEWPALETTE = 2;
inline constexpr LONG ICERR_GOTOKEYFRAME = 3;
inline constexpr LONG ICERR_STOPDRAWING = 4;
inline constexpr LONG ICERR_UNSUPPORTED = -1;
inline constexpr LONG ICERR_BADFORMAT = -2;
inline constexpr LONG ICERR_MEMORY = -3;
inline constexpr LONG ICERR_INTERNAL = -4;
inline constexpr LONG ICERR_BADFLAGS = -5;
inline constexpr LONG ICERR_BADPARAM = -6;
inline constexpr LONG ICERR_BADSIZE = -7;
inline constexpr LONG ICERR_BADHANDLE = -8;
inline constexpr LONG ICERR_CANTUPDATE = -9;
inline constexpr LONG ICERR_ABORT = -10;
inline constexpr LONG ICERR_ERROR = -100;
inline constexpr LONG ICERR_BADBITDEPTH = -200;
inline constexpr LONG ICERR_BADIMAGESIZE = -201;
inline constexpr LONG ICERR_CUSTOM = -400;

// Flags.
inline constexpr DWORD ICVERSION = 0x0104;
// One bit each, to be combined with or. The values skip 0x0040, so the last flag is 0x0080.
inline constexpr DWORD VIDCF_QUALITY = 0x0001;
inline constexpr DWORD VIDCF_CRUNCH = 0x0002;
inline constexpr DWORD VIDCF_TEMPORAL = 0x0004;
inline constexpr DWORD VIDCF_COMPRESSFRAMES = 0x0008;
inline constexpr DWORD VIDCF_DRAW = 0x0010;
inline constexpr DWORD VIDCF_FASTTEMPORALC = 0x0020;
inline constexpr DWORD VIDCF_FASTTEMPORALD = 0x0080;

// Shares its value with ICCOMPRESSFRAMES_PADDING below; the two belong to the flags of different
// records and must not be mixed.
inline constexpr DWORD ICCOMPRESS_KEYFRAME = 0x00000001;
inline constexpr DWORD ICCOMPRESSFRAMES_PADDING = 0x00000001;
// The decompress flags fill the top bits downwards, from bit 31 here to bit 27 for
// ICDECOMPRESS_NOTKEYFRAME.
inline constexpr DWORD ICDECOMPRESS_HURRYUP = 0x80000000u;
inline constexpr DWORD ICDECOMPRESS_UPDATE = 0x40000000;
inline constexpr DWORD ICDECOMPRESS_PREROLL = 0x20000000;
inline constexpr DWORD ICDECOMPRESS_NULLFRAME = 0x10000000;
inline constexpr DWORD ICDECOMPRESS_NOTKEYFRAME = 0x08000000;
// Marks a key frame with a different bit from ICCOMPRESS_KEYFRAME, so one cannot be copied over as
// the other.
inline constexpr DWORD AVIIF_KEYFRAME = 0x00000010;

inline constexpr DWORD BI_RGB = 0;
inline constexpr DWORD BI_BITFIELDS = 3;

// The first letter sits in the lowest byte: 0x76 is 'v', 0x69 'i', 0x64 'd' and 0x63 'c'.
inline constexpr DWORD ICTYPE_VIDEO = 0x63646976;  // 'vidc'

// Message box styles and answers used by the platform layer.
inline constexpr UINT MB_OK = 0x00000000;
// Styles combine with or: with MB_TASKMODAL this gives 0x2030.
inline constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
inline constexpr UINT MB_TASKMODAL = 0x00002000;
inline constexpr int IDOK = 1;

#endif  // _WIN32

namespace kz9 {

inline constexpr DWORD kFourCCVideo = MakeFourCC("vidc");

// The driver's private messages.
inline constexpr UINT ICM_USER_SET_REFERENCE_PICTURE = ICM_USER + 0x81;
// The private messages run from 0x4081 to 0x4084, above the highest standard offset defined here,
// 72 or 0x48, and below the reserved block at 0x5000.
inline constexpr UINT ICM_USER_SET_SCALING = ICM_USER + 0x82;
inline constexpr UINT ICM_USER_SET_ENCODER_FLAG = ICM_USER + 0x83;
inline constexpr UINT ICM_USER_GET_PICTURE = ICM_USER + 0x84;

// Picks the 32-bit or 64-bit figure in the layout checks below.
inline constexpr std::size_t kPointerSize = sizeof(void*);

}  // namespace kz9

// The records cross the boundary to the compression manager: their layouts are fixed by it.
static_assert(sizeof(WCHAR) == 2);
// Catches a LONG built on plain long, which has 8 bytes on most 64-bit Unix systems. These checks
// also run against the system headers on Windows.
static_assert(sizeof(LONG) == 4 && sizeof(DWORD) == 4 && sizeof(WORD) == 2);
// Message parameters and results carry addresses, so they must be as wide as a pointer.
static_assert(sizeof(LRESULT) == sizeof(void*) && sizeof(LPARAM) == sizeof(void*));
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(BITMAPINFOHEADER, biCompression) == 16);
static_assert(offsetof(BITMAPINFOHEADER, biSizeImage) == 20);
static_assert(offsetof(BITMAPINFOHEADER, biClrImportant) == 36);
// Six DWORDs make 24 bytes, then 32 for szName and 256 for each of the two longer texts: 24 + 32 +
// 512 = 568.
static_assert(sizeof(ICINFO) == 568);
static_assert(offsetof(ICINFO, szName) == 24);
static_assert(offsetof(ICINFO, szDescription) == 56);
static_assert(offsetof(ICINFO, szDriver) == 312);
// With 8-byte pointers: 20 bytes of DWORDs, 4 of padding, 24 for three pointer-sized fields, 4 for
// dnDevNode and 4 of padding make 56. With 4-byte pointers nine fields of 4 make 36.
static_assert(sizeof(ICOPEN) == (kz9::kPointerSize == 8 ? 56 : 36));
static_assert(offsetof(ICOPEN, fccHandler) == 8);
static_assert(offsetof(ICOPEN, dwError) == (kz9::kPointerSize == 8 ? 24 : 20));
static_assert(sizeof(ICCOMPRESS) == (kz9::kPointerSize == 8 ? 88 : 48));
// On 64 bits dwFlags and its padding take 8 bytes and six pointers 48, which puts lFrameNum at 56.
static_assert(offsetof(ICCOMPRESS, lFrameNum) == (kz9::kPointerSize == 8 ? 56 : 28));
static_assert(offsetof(ICCOMPRESS, lpPrev) == (kz9::kPointerSize == 8 ? 80 : 44));
static_assert(sizeof(ICCOMPRESSFRAMES) == (kz9::kPointerSize == 8 ? 96 : 64));
static_assert(offsetof(ICCOMPRESSFRAMES, lDataRate) == (kz9::kPointerSize == 8 ? 52 : 32));
static_assert(offsetof(ICCOMPRESSFRAMES, dwRate) == (kz9::kPointerSize == 8 ? 60 : 40));
// On 64 bits dwReserved2 ends at 76, and the function pointer moves up to 80.
static_assert(offsetof(ICCOMPRESSFRAMES, GetData) == (kz9::kPointerSize == 8 ? 80 : 56));
// On 64 bits ckid ends at 44 and the record is rounded up to 48, a multiple of its 8-byte
// alignment.
static_assert(sizeof(ICDECOMPRESS) == (kz9::kPointerSize == 8 ? 48 : 24));
static_assert(offsetof(ICDECOMPRESS, ckid) == (kz9::kPointerSize == 8 ? 40 : 20));
// The eight ints add 32 bytes to the five leading fields: 40 + 32 = 72, or 20 + 32 = 52.
static_assert(sizeof(ICDECOMPRESSEX) == (kz9::kPointerSize == 8 ? 72 : 52));
static_assert(offsetof(ICDECOMPRESSEX, xDst) == (kz9::kPointerSize == 8 ? 40 : 20));
static_assert(offsetof(ICDECOMPRESSEX, dySrc) == (kz9::kPointerSize == 8 ? 68 : 48));
// Spot checks of the sums above: 63 is 0x3F and 70 is 0x46, so a wrong base or offset stops the
// build.
static_assert(ICM_DECOMPRESSEX_END == 0x403F && ICM_COMPRESS_FRAMES_INFO == 0x4046);
static_assert(ICM_GETSTATE == 0x5000 && ICM_ABOUT == 0x500B && ICM_GETDEFAULTQUALITY == 0x501E);
static_assert((VIDCF_CRUNCH | VIDCF_TEMPORAL | VIDCF_COMPRESSFRAMES | VIDCF_FASTTEMPORALC) == 0x2E);
// Ties MakeFourCC's byte order to the literal constant.
static_assert(kz9::kFourCCVideo == ICTYPE_VIDEO);
