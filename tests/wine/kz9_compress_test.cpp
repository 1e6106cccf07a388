// A Windows host that compresses a real-photo clip through the compression manager alone, as a
// capture or editing program does without showing a dialog: settings from a state blob, every
// accepted input layout, ICCompress and the sequence calls, key-frame requests, dropped frames
// and resampled streams. Each stream is written to an AVI file with AVIFile, read back and
// decompressed by a second instance, which must give the encoder's reconstruction (the picture
// request on the compressing instance) byte for byte.
//
//   kz9_compress_test <clip.y4m> <reference-dir> <output-dir>
//   kz9_compress_test --clip <clip.y4m> <output.avi> [KZ90|KZ91]
//   kz9_compress_test --avi <file.avi> <reconstruction.y4m> [frames]
//
// The reference directory holds what the native build wrote for the same cases: cases.txt (one
// case a line) and a state blob per case. The output directory receives, per case, the AVI
// file, the stream as a framed file (per frame a 4-byte little-endian length, then the frame)
// and a per-frame digest list in the native build's format, which scripts/wine-tests.sh
// compares with the native build's; it is also the working folder, where the first pass
// writes its files.
//
// --clip compresses the whole clip (up to 150 frames) with the settings the driver finds in the
// registry, as a host that leaves the codec's settings alone, into the AVI file named, and
// prints one line that says what came of it. --avi opens a file written by another program
// (kz9 encode) as a player does, decompresses every frame into I420 and compares the pictures
// with that program's reconstruction (with a frame count, only that many: the system's AVI
// library under Wine reads an OpenDML file's first RIFF chunk only, the frames its "idx1"
// lists). Both expect the decoder settings without post-processing.
//
// Prints one line per failed check and a closing "N passed, N failed" line; the exit status is
// non-zero on any failure.
#include <windows.h>
// windows.h first: vfw.h relies on its types.
#include <vfw.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/host_layouts.h"
#include "support/y4m_clip.h"

namespace {

// Every mode counts through these two totals: Check is the only place that changes them, the
// closing line prints them, and the exit status follows from g_failed alone. Functions that return
// early therefore need not pass a failure on for it to count.
int g_passed = 0;
int g_failed = 0;

// Records one result and hands the condition back, so a caller can either carry on after a failure
// or write "if (!Check(...)) return" where the next step depends on it. The text is built by the
// caller before the call, so it must be valid to compute on success too.
bool Check(bool ok, const std::string& what) {
    if (ok) {
        ++g_passed;
        return true;
    }
    ++g_failed;
    std::printf("FAILED: %s\n", what.c_str());
    std::fflush(stdout);
    return false;
}

// Both sides are widened to long long so that signed results, DWORD flags and sizes compare by
// value without sign-conversion surprises. A failure shows both numbers, for example "(got 0,
// expected 16)" for a missing AVIIF_KEYFRAME.
bool CheckEq(long long got, long long expected, const std::string& what) {
    return Check(got == expected, what + " (got " + std::to_string(got) + ", expected " +
                                      std::to_string(expected) + ")");
}

// Must match the native writer of the references.
constexpr char kSignature[] = "kz9-compress-reference";
// The two driver-specific messages are sent with ICSendMessage. This one takes the wanted picture
// format in the first parameter and a buffer large enough for that format in the second.
constexpr UINT kGetPicture = ICM_USER + 0x84;
// Takes the scaling text as a C string in the first parameter; the second is unused and passed as
// 0.
constexpr UINT kSetScaling = ICM_USER + 0x82;
constexpr DWORD kChunkId = 0x0043004B;
// A blob file must have exactly this size, and ICSetState must return the same number.
constexpr std::size_t kSettingsBlobSize = 2056;

// Shares its name with the Win32 function; the argument types select this overload. An empty file
// is a success with no bytes. After a read error the result is false and bytes holds whatever was
// read up to then.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    bytes.clear();
    std::uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// fclose is evaluated first so that the file is closed even after a short write, and its result
// counts because buffered data may reach the disk only there. A size of 0 succeeds and leaves an
// empty file.
bool WriteFile(const std::string& path, const void* bytes, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Packs the first character into the lowest byte: "KZ90" gives 0x30395A4B. Text of another length
// gives 0, which ParseCase and RunClip treat as no codec.
DWORD FourCC(const char* text) {
    return std::strlen(text) == 4 ? mmioFOURCC(text[0], text[1], text[2], text[3]) : 0;
}

// One line of cases.txt, or the settings RunClip fills in by hand. Frame numbers in it count from
// the case's own first frame, except start, which is a position in the clip.
struct Case {
    std::string name;
    DWORD fourCC = 0;
    const kz9test::HostLayoutInfo* layout = nullptr;
    int width = 0;
    int height = 0;
    int start = 0;
    int frames = 0;
    bool sequence = false;
    // Selects the picture format of all comparisons in the case: I420 when set, otherwise 32-bit
    // RGB.
    bool checkI420 = false;
    // Frame at which a key frame is requested; -1 equals no frame number and so means no request.
    int keyRequest = -1;
    // Chooses how CompressDirect makes the request: through the in/out flags word when set,
    // otherwise through the compress flags.
    bool requestInFlagsWord = false;
    // Frame before which the scaling text is sent to the driver; -1 means it is not sent.
    int scalingAt = -1;
    std::string scaling;
    int sequenceKeyInterval = 0;
    bool expectDrop = false;
};

bool ParseCase(const char* line, Case& c) {
    char name[128], fourCC[8], layout[16], api[16], check[16], form[8], scaling[64], compared[16],
        expect[8];
    int width, height, start, frames, keyRequest, scalingAt, interval;
    // Each %s width is one less than its array, which leaves room for the terminator. All 16
    // fields must convert; "compared" has no member in Case and is read so that "expect" falls on
    // the last column.
    if (std::sscanf(line, "%127s %7s %15s %d %d %d %d %15s %15s %d %7s %d %63s %d %15s %7s", name,
                    fourCC, layout, &width, &height, &start, &frames, api, check, &keyRequest, form,
                    &scalingAt, scaling, &interval, compared, expect) != 16)
        return false;
    c.name = name;
    c.fourCC = FourCC(fourCC);
    c.layout = kz9test::FindHostLayout(layout);
    c.width = width;
    c.height = height;
    c.start = start;
    c.frames = frames;
    c.sequence = std::strcmp(api, "sequence") == 0;
    c.checkI420 = std::strcmp(check, "I420") == 0;
    c.keyRequest = keyRequest;
    c.requestInFlagsWord = std::strcmp(form, "word") == 0;
    c.scalingAt = scalingAt;
    c.scaling = scaling;
    // A %s field ends at white space, so the list writes the scaling with commas; "a,b" becomes "a
    // b" here, the form sent to the driver.
    std::replace(c.scaling.begin(), c.scaling.end(), ',', ' ');
    c.sequenceKeyInterval = interval;
    // A D anywhere in the last field says that at least one frame must be dropped; without it a
    // single drop is a failure.
    c.expectDrop = std::strchr(expect, 'D') != nullptr;
    // The size and count limits keep the later buffer sizes within reason, and a sequence case
    // needs a positive key interval for COMPVARS. The request and scaling positions are not
    // limited here, because a number outside the case matches no frame and CheckFrameKinds tests
    // the range itself.
    return c.fourCC != 0 && c.layout != nullptr && width > 0 && width <= 4096 && height > 0 &&
           height <= 4096 && start >= 0 && frames > 0 && frames <= 1000 &&
           (!c.sequence || interval > 0);
}

// The picture format in which encoder and decoder results are compared, with its size in bytes.
// Both sides of a comparison must be made with the same choice of format.
struct CheckFormat {
    BITMAPINFOHEADER header{};
    std::size_t bytes = 0;
};

// Computes the tightly packed size: 352x288 has 101376 pixels, so I420 takes 152064 bytes and
// 32-bit RGB 405504. RGB rows need no padding since each is a multiple of four bytes.
CheckFormat MakeCheckFormat(bool i420, int width, int height) {
    CheckFormat c;
    c.header.biSize = sizeof(BITMAPINFOHEADER);
    c.header.biWidth = width;
    c.header.biHeight = height;
    c.header.biPlanes = 1;
    c.header.biBitCount = i420 ? 12 : 32;
    c.header.biCompression = i420 ? mmioFOURCC('I', '4', '2', '0') : BI_RGB;
    const auto area = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    c.bytes = i420 ? area * 3 / 2 : area * 4;
    c.header.biSizeImage = static_cast<DWORD>(c.bytes);
    return c;
}

// What one compression run produced. The three vectors run in parallel: entry n of each belongs to
// frame n, and both compressing functions append to all three before they go on. An empty frame
// stands for a dropped one. The format keeps the announced maximum in biSizeImage, not the size of
// a frame.
struct Compressed {
    BITMAPINFOHEADER format{};
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<DWORD> flags;
    std::vector<std::vector<std::uint8_t>> reconstructions;
};

std::string FrameName(const Case& c, std::size_t n) {
    return c.name + ": frame " + std::to_string(n);
}

// The encoder's reconstruction of the frame just compressed, in the check format.
std::vector<std::uint8_t> Reconstruction(const Case& c, HIC codec, const CheckFormat& check,
                                         std::size_t n) {
    // The message takes a writable address, so a copy is passed and the shared check format stays
    // as it was. The request must come before the next picture is compressed, since it asks the
    // instance for its current state.
    BITMAPINFOHEADER want = check.header;
    std::vector<std::uint8_t> picture(check.bytes, 0);
    CheckEq(
        static_cast<long long>(ICSendMessage(codec, kGetPicture, reinterpret_cast<DWORD_PTR>(&want),
                                             reinterpret_cast<DWORD_PTR>(picture.data()))),
        ICERR_OK, FrameName(c, n) + ": the picture request");
    return picture;
}

// The first request creates the decoder side that shows the encoder's state; it must render
// like every later one, without post-processing. The comparisons use the later one.
void RecordReconstruction(const Case& c, HIC codec, const CheckFormat& check, Compressed& out) {
    // One reconstruction is stored per frame, so the number stored so far is the index of the
    // frame just compressed.
    const std::size_t n = out.reconstructions.size();
    out.reconstructions.push_back(Reconstruction(c, codec, check, n));
    if (n != 0) return;
    std::vector<std::uint8_t> again = Reconstruction(c, codec, check, n);
    Check(again == out.reconstructions[0],
          c.name + ": the first picture request differs from the second");
    out.reconstructions[0] = std::move(again);
}

// Turns a frame number of a case into the picture a host would hand over. It keeps only a
// reference, so the Y4mClip must outlive it.
class Clip {
  public:
    explicit Clip(const kz9test::Y4mClip& clip) : clip_(clip) {}
    [[nodiscard]] std::vector<std::uint8_t> Picture(const Case& c, int n) const {
        // With start 20, frame 3 of the case is clip frame 23. The index is not checked here; main
        // admits a case only if start + frames stays within the clip, and RunClip starts at 0 and
        // uses exactly the clip's frames.
        return kz9test::MakeHostPicture(c.layout->layout,
                                        clip_.frames[static_cast<std::size_t>(c.start + n)].data(),
                                        clip_.width, clip_.height, c.width, c.height);
    }

  private:
    const kz9test::Y4mClip& clip_;
};

// Describes an uncompressed picture in the case's layout. The size comes from the same layout
// helpers that make the picture, so header and buffer agree.
BITMAPINFOHEADER InputHeader(const Case& c) {
    BITMAPINFOHEADER input{};
    input.biSize = sizeof(input);
    input.biWidth = c.width;
    input.biHeight = c.height;
    input.biPlanes = 1;
    input.biBitCount = c.layout->bitCount;
    input.biCompression = c.layout->compression;
    input.biSizeImage =
        static_cast<DWORD>(kz9test::HostPictureBytes(c.layout->layout, c.width, c.height));
    return input;
}

// Shared by the direct and the sequence path, so both hold the driver to the same announcement.
// The bound is 2 * width * height + 4096 bytes, for example 206848 for 352x288.
void CheckFormatAnnounced(const Case& c, const BITMAPINFOHEADER& format, long long bound) {
    CheckEq(format.biCompression, c.fourCC, c.name + ": compressed format FourCC");
    CheckEq(format.biWidth, c.width, c.name + ": compressed format width");
    CheckEq(format.biHeight, c.height, c.name + ": compressed format height");
    CheckEq(format.biSizeImage, bound, c.name + ": compressed format size");
}

// ICCompressQuery, ICCompressGetFormat, ICCompressGetSize, ICCompressBegin, ICCompress per
// frame, ICCompressEnd.
bool CompressDirect(const Case& c, HIC codec, const Clip& clip, const CheckFormat& check,
                    Compressed& out) {
    BITMAPINFOHEADER input = InputHeader(c);
    const long long bound = 2LL * c.width * c.height + 4096;
    // The query is made twice: here without an output format, which asks whether the input is
    // accepted at all, and below with the format the driver itself proposed, which it must then
    // accept.
    CheckEq(static_cast<long long>(ICCompressQuery(codec, &input, nullptr)), ICERR_OK,
            c.name + ": ICCompressQuery");
    // 40 is the size of a plain BITMAPINFOHEADER. The next call writes the format into exactly
    // that structure, so a larger format would not fit.
    CheckEq(static_cast<long long>(ICCompressGetFormatSize(codec, &input)), 40,
            c.name + ": ICCompressGetFormatSize");
    CheckEq(static_cast<long long>(ICCompressGetFormat(codec, &input, &out.format)), ICERR_OK,
            c.name + ": ICCompressGetFormat");
    CheckFormatAnnounced(c, out.format, bound);
    CheckEq(static_cast<long long>(ICCompressGetSize(codec, &input, &out.format)), bound,
            c.name + ": ICCompressGetSize");
    CheckEq(static_cast<long long>(ICCompressQuery(codec, &input, &out.format)), ICERR_OK,
            c.name + ": ICCompressQuery with the output format");
    // Without a successful begin there is nothing to end, so this is the one early return; from
    // here on the function runs through to ICCompressEnd.
    if (!CheckEq(static_cast<long long>(ICCompressBegin(codec, &input, &out.format)), ICERR_OK,
                 c.name + ": ICCompressBegin"))
        return false;
    // One buffer of the announced size serves all frames; each result is copied out before the
    // next call overwrites it.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bound));
    bool ok = true;
    for (int n = 0; n < c.frames && ok; ++n) {
        const auto index = static_cast<std::size_t>(n);
        // Sent between two frames, so that frame n is the first one compressed with the new
        // scaling; CheckFrameKinds expects it to be a key frame.
        if (n == c.scalingAt) {
            CheckEq(static_cast<long long>(ICSendMessage(
                        codec, kSetScaling, reinterpret_cast<DWORD_PTR>(c.scaling.c_str()), 0)),
                    ICERR_OK, FrameName(c, index) + ": ICM_USER_SET_SCALING");
        }
        std::vector<std::uint8_t> picture = clip.Picture(c, n);
        DWORD compressFlags = 0;
        DWORD flags = 0;
        // A host can ask for a key frame in two ways, and the cases cover both:
        // ICCOMPRESS_KEYFRAME in the call's flags, or AVIIF_KEYFRAME already set in the word
        // through which the driver reports the kind of frame.
        if (n == c.keyRequest) {
            if (c.requestInFlagsWord) {
                flags = AVIIF_KEYFRAME;
            } else {
                compressFlags = ICCOMPRESS_KEYFRAME;
            }
        }
        // The driver reports the frame's size in this header. Working on a copy keeps the
        // announced size in out.format, which WriteAvi later stores and ReadAvi compares.
        BITMAPINFOHEADER output = out.format;
        DWORD ckid = 0;
        // The frame size limit and quality are passed as 0 and the previous picture as null, so
        // whatever the codec predicts from must be state it keeps in its own instance.
        ok = CheckEq(static_cast<long long>(ICCompress(codec, compressFlags, &output, buffer.data(),
                                                       &input, picture.data(), &ckid, &flags, n, 0,
                                                       0, nullptr, nullptr)),
                     ICERR_OK, FrameName(c, index) + ": ICCompress");
        CheckEq(ckid, kChunkId, FrameName(c, index) + ": chunk identifier");
        // Must hold before the copy below, which would otherwise run past the end of the buffer.
        // The test is skipped if ICCompress has already failed, as the size then means nothing.
        ok = ok && Check(output.biSizeImage <= buffer.size(),
                         FrameName(c, index) + ": the frame fits the announced size");
        if (!ok) break;
        // A size of 0 gives an empty vector, which the rest of the program takes as a dropped
        // frame.
        out.frames.emplace_back(buffer.begin(),
                                buffer.begin() + static_cast<std::ptrdiff_t>(output.biSizeImage));
        out.flags.push_back(flags);
        RecordReconstruction(c, codec, check, out);
    }
    // Reached after a failed frame too, because the begin above succeeded and needs its end.
    CheckEq(static_cast<long long>(ICCompressEnd(codec)), ICERR_OK, c.name + ": ICCompressEnd");
    return ok;
}

// ICSeqCompressFrameStart, ICSeqCompressFrame per frame, ICSeqCompressFrameEnd, with the codec
// given in COMPVARS as a host's compression dialog would leave it.
bool CompressSequence(const Case& c, HIC codec, const Clip& clip, const CheckFormat& check,
                      Compressed& out) {
    BITMAPINFOHEADER input = InputHeader(c);
    // The size and ICMF_COMPVARS_VALID mark the structure as filled in, which the sequence calls
    // need. The codec handle stays the caller's: it is only lent here, and RunCase closes it.
    COMPVARS vars{};
    vars.cbSize = sizeof(vars);
    vars.dwFlags = ICMF_COMPVARS_VALID;
    vars.hic = codec;
    vars.fccType = ICTYPE_VIDEO;
    vars.fccHandler = c.fourCC;
    // The sequence calls offer no key request for a single frame, so c.keyRequest is not passed on
    // in this path; the host's only say is this interval.
    vars.lKey = c.sequenceKeyInterval;
    vars.lDataRate = 0;
    vars.lQ = ICQUALITY_DEFAULT;
    if (!Check(ICSeqCompressFrameStart(&vars, reinterpret_cast<BITMAPINFO*>(&input)) != FALSE,
               c.name + ": ICSeqCompressFrameStart"))
        return false;
    bool ok = Check(vars.lpbiOut != nullptr, c.name + ": the sequence has an output format");
    if (ok) {
        // lpbiOut belongs to the sequence and goes away with ICSeqCompressFrameEnd, hence the
        // copy.
        std::memcpy(&out.format, &vars.lpbiOut->bmiHeader, sizeof(out.format));
        CheckFormatAnnounced(c, out.format, 2LL * c.width * c.height + 4096);
    }
    for (int n = 0; n < c.frames && ok; ++n) {
        const auto index = static_cast<std::size_t>(n);
        if (n == c.scalingAt) {
            CheckEq(static_cast<long long>(ICSendMessage(
                        codec, kSetScaling, reinterpret_cast<DWORD_PTR>(c.scaling.c_str()), 0)),
                    ICERR_OK, FrameName(c, index) + ": ICM_USER_SET_SCALING");
        }
        std::vector<std::uint8_t> picture = clip.Picture(c, n);
        BOOL key = FALSE;
        LONG size = 0;
        const auto* data = static_cast<const std::uint8_t*>(
            ICSeqCompressFrame(&vars, 0, picture.data(), &key, &size));
        // Null data is accepted only with size 0, as a dropped frame. The size is tested second
        // and must not be negative, since it becomes the end of the range copied below.
        ok = Check(data != nullptr || size == 0, FrameName(c, index) + ": ICSeqCompressFrame") &&
             Check(size >= 0, FrameName(c, index) + ": a frame size");
        if (!ok) break;
        // The returned pointer refers to the sequence's own buffer, which the next call reuses, so
        // the bytes are copied at once. Null with size 0 gives an empty vector.
        out.frames.emplace_back(data, data + size);
        // Wine's sequence calls never report a key frame; the frame's first bit, its type, is 0
        // for one.
        const bool keyFrame = size > 0 && (data[0] & 0x80) == 0;
        // Tested in one direction only: a reported key frame must be one, but a key frame that
        // goes unreported is no failure.
        Check(!key || keyFrame, FrameName(c, index) + ": a frame reported as key is one");
        // The flag is taken from the frame itself rather than from the call's report, so that the
        // AVI index and the digest list carry the true kind. A dropped frame has no first byte and
        // gets 0.
        out.flags.push_back(keyFrame ? AVIIF_KEYFRAME : 0);
        RecordReconstruction(c, codec, check, out);
    }
    // Releases the output format and buffers of the sequence; out holds copies by now, so nothing
    // refers to them afterwards.
    ICSeqCompressFrameEnd(&vars);
    return ok;
}

// Key frames, requests and drops as the case expects them.
void CheckFrameKinds(const Case& c, const Compressed& r) {
    if (r.frames.empty()) return;
    CheckEq(r.flags[0], AVIIF_KEYFRAME, c.name + ": the first frame is a key frame");
    // The range test leaves out both -1 and a position beyond the frames compressed.
    if (c.keyRequest >= 0 && static_cast<std::size_t>(c.keyRequest) < r.flags.size()) {
        CheckEq(r.flags[static_cast<std::size_t>(c.keyRequest)], AVIIF_KEYFRAME,
                c.name + ": the requested key frame");
    }
    if (c.scalingAt >= 0 && static_cast<std::size_t>(c.scalingAt) < r.flags.size()) {
        CheckEq(r.flags[static_cast<std::size_t>(c.scalingAt)], AVIIF_KEYFRAME,
                c.name + ": forced scaling starts with a key frame");
    }
    std::size_t dropped = 0;
    for (std::size_t n = 0; n < r.frames.size(); ++n) {
        if (!r.frames[n].empty()) {
            // The first bit of a frame is its type, 0 for a key frame.
            CheckEq(r.flags[n], (r.frames[n][0] & 0x80) == 0 ? AVIIF_KEYFRAME : 0,
                    FrameName(c, n) + ": the key flag says what the frame is");
            continue;
        }
        ++dropped;
        // An empty frame has no type bit to compare with, so the expected flag depends only on
        // whether the host asked for a key frame at this position.
        const bool requested = static_cast<int>(n) == c.keyRequest;
        CheckEq(r.flags[n], requested ? AVIIF_KEYFRAME : 0,
                FrameName(c, n) + ": a dropped frame keeps the host's key flag");
    }
    // Checked both ways: a case that expects drops fails if none occurs, and any other case fails
    // on the first one.
    if (c.expectDrop) {
        Check(dropped > 0, c.name + ": some frame is dropped");
    } else {
        CheckEq(static_cast<long long>(dropped), 0, c.name + ": no frame is dropped");
    }
}

// Releases what was opened on every way out of a function, the stream before the file that holds
// it. For a file being written, this release completes it, so ReadAvi can open it only after
// WriteAvi has returned. It must also happen before AVIFileExit.
struct AviFile {
    PAVIFILE file = nullptr;
    PAVISTREAM stream = nullptr;
    ~AviFile() {
        if (stream != nullptr) AVIStreamRelease(stream);
        if (file != nullptr) AVIFileRelease(file);
    }
};

bool WriteAvi(const Case& c, const std::string& path, const Compressed& r) {
    // Starts from no file, so nothing of an earlier run remains in the new one. The result is
    // ignored because a missing file is the usual case.
    DeleteFileA(path.c_str());
    AviFile avi;
    if (!CheckEq(AVIFileOpenA(&avi.file, path.c_str(), OF_CREATE | OF_WRITE, nullptr), AVIERR_OK,
                 c.name + ": AVIFileOpen for writing"))
        return false;
    AVISTREAMINFOA info{};
    info.fccType = streamtypeVIDEO;
    info.fccHandler = c.fourCC;
    // Rate divided by scale is the frame rate, 30 / 1. The codec is not involved; RunClip uses the
    // same 30 for its bit rate.
    info.dwScale = 1;
    info.dwRate = 30;
    // The announced maximum for a frame, so a reader that allocates this much can hold any of
    // them.
    info.dwSuggestedBufferSize = r.format.biSizeImage;
    SetRect(&info.rcFrame, 0, 0, c.width, c.height);
    if (!CheckEq(AVIFileCreateStreamA(avi.file, &avi.stream, &info), AVIERR_OK,
                 c.name + ": AVIFileCreateStream"))
        return false;
    BITMAPINFOHEADER format = r.format;
    if (!CheckEq(AVIStreamSetFormat(avi.stream, 0, &format, sizeof(format)), AVIERR_OK,
                 c.name + ": AVIStreamSetFormat"))
        return false;
    // data() of an empty vector may be null, so a dropped frame is written as zero bytes from the
    // address of this real one.
    std::uint8_t empty = 0;
    for (std::size_t n = 0; n < r.frames.size(); ++n) {
        const std::vector<std::uint8_t>& frame = r.frames[n];
        LONG samples = 0;
        LONG bytes = 0;
        // Each frame is written as one sample at position n, dropped ones included, so that sample
        // numbers and frame numbers stay the same. The flags word marks the key frames in the
        // file.
        if (!CheckEq(
                AVIStreamWrite(avi.stream, static_cast<LONG>(n), 1,
                               frame.empty() ? &empty : const_cast<std::uint8_t*>(frame.data()),
                               static_cast<LONG>(frame.size()), r.flags[n], &samples, &bytes),
                AVIERR_OK, FrameName(c, n) + ": AVIStreamWrite"))
            return false;
        CheckEq(bytes, static_cast<long long>(frame.size()), FrameName(c, n) + ": bytes written");
    }
    return true;
}

// Reads the file back as a player would: format, length, every sample and its key flag.
bool ReadAvi(const Case& c, const std::string& path, const Compressed& written,
             BITMAPINFOHEADER& format, std::vector<std::vector<std::uint8_t>>& frames) {
    // Returns false only where reading cannot go on. A sample that differs is counted as a failure
    // but still handed back, so true does not mean that everything matched.
    AviFile avi;
    if (!CheckEq(AVIFileOpenA(&avi.file, path.c_str(), OF_READ | OF_SHARE_DENY_WRITE, nullptr),
                 AVIERR_OK, c.name + ": AVIFileOpen for reading"))
        return false;
    if (!CheckEq(AVIFileGetStream(avi.file, &avi.stream, streamtypeVIDEO, 0), AVIERR_OK,
                 c.name + ": AVIFileGetStream"))
        return false;
    AVISTREAMINFOA info{};
    CheckEq(AVIStreamInfoA(avi.stream, &info, sizeof(info)), AVIERR_OK, c.name + ": AVIStreamInfo");
    CheckEq(info.fccHandler, c.fourCC, c.name + ": the stream's handler");
    LONG size = 0;
    // With a null buffer the call only reports the size of the format.
    CheckEq(AVIStreamReadFormat(avi.stream, 0, nullptr, &size), AVIERR_OK,
            c.name + ": AVIStreamReadFormat size");
    // The second call writes into a fixed BITMAPINFOHEADER, so the size must be exactly that
    // before it is made.
    if (!CheckEq(size, sizeof(format), c.name + ": format size")) return false;
    CheckEq(AVIStreamReadFormat(avi.stream, 0, &format, &size), AVIERR_OK,
            c.name + ": AVIStreamReadFormat");
    Check(std::memcmp(&format, &written.format, sizeof(format)) == 0,
          c.name + ": the format reads back as written");
    // Dropped frames count as samples here, so a stream of 30 frames with 4 drops must still have
    // length 30.
    if (!CheckEq(AVIStreamLength(avi.stream), static_cast<long long>(written.frames.size()),
                 c.name + ": AVIStreamLength"))
        return false;
    for (std::size_t n = 0; n < written.frames.size(); ++n) {
        const auto at = static_cast<LONG>(n);
        LONG bytes = 0;
        LONG samples = 0;
        // The first read has no buffer and only asks for the sample's size; the second fetches the
        // bytes. An empty sample needs no second read.
        CheckEq(AVIStreamRead(avi.stream, at, 1, nullptr, 0, &bytes, &samples), AVIERR_OK,
                FrameName(c, n) + ": AVIStreamRead size");
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(std::max<LONG>(bytes, 0)));
        if (bytes > 0) {
            CheckEq(AVIStreamRead(avi.stream, at, 1, frame.data(), bytes, &bytes, &samples),
                    AVIERR_OK, FrameName(c, n) + ": AVIStreamRead");
        }
        Check(frame == written.frames[n], FrameName(c, n) + ": the sample reads back as written");
        CheckEq(AVIStreamIsKeyFrame(avi.stream, at) ? AVIIF_KEYFRAME : 0, written.flags[n],
                FrameName(c, n) + ": AVIStreamIsKeyFrame");
        frames.push_back(std::move(frame));
    }
    return true;
}

// A second instance, found by the compression manager for the stream, decompresses what the
// file holds; a dropped frame shows the previous picture again.
void CheckDecompression(const Case& c, const BITMAPINFOHEADER& streamFormat,
                        const std::vector<std::vector<std::uint8_t>>& frames,
                        const Compressed& written, bool i420) {
    // A copy, because biSizeImage is set anew for each frame below to tell the codec how many
    // bytes it is given.
    BITMAPINFOHEADER input = streamFormat;
    CheckFormat check = MakeCheckFormat(i420, c.width, c.height);
    HIC codec = ICDecompressOpen(ICTYPE_VIDEO, c.fourCC, &input, &check.header);
    if (!Check(codec != nullptr, c.name + ": ICDecompressOpen finds a decompressor")) return;
    CheckEq(static_cast<long long>(ICDecompressQuery(codec, &input, &check.header)), ICERR_OK,
            c.name + ": ICDecompressQuery");
    CheckEq(static_cast<long long>(ICDecompressBegin(codec, &input, &check.header)), ICERR_OK,
            c.name + ": ICDecompressBegin");
    // Kept across the loop as a player keeps its picture: when a dropped frame leaves the buffer
    // untouched, the previous picture is what gets compared.
    std::vector<std::uint8_t> picture(check.bytes, 0);
    bool equal = true;
    // Stops at the first difference. Later frames build on the wrong picture and would only repeat
    // the same failure.
    for (std::size_t n = 0; n < frames.size() && equal; ++n) {
        std::vector<std::uint8_t> frame = frames[n];
        input.biSizeImage = static_cast<DWORD>(frame.size());
        CheckEq(static_cast<long long>(
                    ICDecompress(codec, 0, &input, frame.data(), &check.header, picture.data())),
                ICERR_OK, FrameName(c, n) + ": ICDecompress");
        const std::vector<std::uint8_t>& want = written.reconstructions[n];
        // Both pictures have the size of the case's check format, so walking the whole of one
        // stays within the other. The distance to the first difference is the byte offset in the
        // message.
        const auto diff = std::mismatch(picture.begin(), picture.end(), want.begin());
        equal = diff.first == picture.end();
        Check(equal, FrameName(c, n) + " decompresses unlike the reconstruction at byte " +
                         std::to_string(diff.first - picture.begin()));
    }
    // The loop has no early return, so the instance is ended and closed after a mismatch as well.
    CheckEq(static_cast<long long>(ICDecompressEnd(codec)), ICERR_OK, c.name + ": ICDecompressEnd");
    ICClose(codec);
}

// The native build's per-frame list: index, bytes, flags word, digests of frame and picture.
std::string FrameList(const Compressed& r) {
    std::string text;
    for (std::size_t n = 0; n < r.frames.size(); ++n) {
        char line[128];
        std::snprintf(line, sizeof line, "%zu %zu %" PRIu32 " %016" PRIx64 " %016" PRIx64 "\n", n,
                      r.frames[n].size(), static_cast<std::uint32_t>(r.flags[n]),
                      kz9test::Fnv1a64(r.frames[n].data(), r.frames[n].size()),
                      kz9test::Fnv1a64(r.reconstructions[n].data(), r.reconstructions[n].size()));
        text += line;
    }
    return text;
}

// The length is written byte by byte, lowest first, so it does not depend on the machine: 300
// bytes give 2C 01 00 00. A dropped frame is just four zero bytes.
std::vector<std::uint8_t> Framed(const Compressed& r) {
    std::vector<std::uint8_t> out;
    for (const std::vector<std::uint8_t>& frame : r.frames) {
        const auto size = static_cast<std::uint32_t>(frame.size());
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// Runs one case from state blob to result files. The encoder's pictures are collected during
// compression, because that instance is closed before the stream is read back and decoded by
// another one.
void RunCase(const Case& c, const Clip& clip, const std::string& referenceDir,
             const std::string& outputDir) {
    const DWORD started = GetTickCount();
    std::vector<std::uint8_t> blob;
    if (!Check(ReadFile(referenceDir + "\\" + c.name + ".blob", blob) &&
                   blob.size() == kSettingsBlobSize,
               c.name + ": the state blob"))
        return;
    HIC codec = ICOpen(ICTYPE_VIDEO, c.fourCC, ICMODE_COMPRESS);
    if (!Check(codec != nullptr, c.name + ": ICOpen for compression")) return;
    // The state must be in place before compression begins, since the whole case is meant to run
    // with these settings.
    CheckEq(static_cast<long long>(ICSetState(codec, blob.data(), blob.size())),
            static_cast<long long>(kSettingsBlobSize), c.name + ": ICSetState");
    const CheckFormat check = MakeCheckFormat(c.checkI420, c.width, c.height);
    Compressed r;
    const bool compressed = c.sequence ? CompressSequence(c, codec, clip, check, r)
                                       : CompressDirect(c, codec, clip, check, r);
    // Closed before the result is looked at, so a failed compression does not leave the instance
    // open.
    ICClose(codec);
    if (!compressed) return;
    CheckEq(static_cast<long long>(r.frames.size()), c.frames, c.name + ": frames compressed");
    CheckFrameKinds(c, r);

    const std::string avi = outputDir + "\\" + c.name + ".avi";
    BITMAPINFOHEADER format{};
    std::vector<std::vector<std::uint8_t>> frames;
    // Each step needs the one before it: the file must be written to be read, and only frames read
    // back are decompressed.
    if (WriteAvi(c, avi, r) && ReadAvi(c, avi, r, format, frames)) {
        CheckDecompression(c, format, frames, r, c.checkI420);
    }
    // The results are written even if the AVI steps failed, so the comparison with the native
    // build can still be made.
    const std::vector<std::uint8_t> framed = Framed(r);
    const std::string list = FrameList(r);
    Check(WriteFile(outputDir + "\\" + c.name + ".kz9", framed.data(), framed.size()) &&
              WriteFile(outputDir + "\\" + c.name + ".frames", list.data(), list.size()),
          c.name + ": writing the results");
    // The unsigned subtraction stays right when the tick counter wraps: from 4294967290 to 10 is
    // 16 ms.
    std::printf("%s: %d frames in %lu ms\n", c.name.c_str(), c.frames,
                static_cast<unsigned long>(GetTickCount() - started));
}

// ---- --clip: the whole clip with the driver's own settings ----------------------------------

// PSNR of the luma of the reconstructions against the pictures compressed, over all frames.
double LumaPsnr(const Case& c, const kz9test::Y4mClip& y4m, const Compressed& r) {
    // Relies on RunClip's case: start 0, the clip's own size and I420 on both sides. The luma is
    // then the first width * height bytes of each picture, and frame n is the same picture in both
    // lists.
    const auto area = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height);
    double error = 0;
    for (std::size_t n = 0; n < r.reconstructions.size(); ++n) {
        const std::uint8_t* want = y4m.frames[n].data();
        const std::uint8_t* got = r.reconstructions[n].data();
        for (std::size_t i = 0; i < area; ++i) {
            const double d = static_cast<double>(want[i]) - static_cast<double>(got[i]);
            error += d * d;
        }
    }
    const double mean = error / static_cast<double>(area * r.reconstructions.size());
    // Equal pictures have no error to divide by and are reported as 100 dB. Otherwise a mean
    // squared error of 6.5025 gives 65025 / 6.5025 = 10000, which is 40 dB.
    return mean == 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mean);
}

int RunClip(const std::string& clipPath, const std::string& aviPath, const char* fourCC) {
    kz9test::Y4mClip y4m;
    if (!kz9test::ReadY4mClip(clipPath, 150, y4m)) {
        std::printf("FAILED: cannot read the clip %s\n0 passed, 1 failed\n", clipPath.c_str());
        return 1;
    }
    // Members left alone keep their defaults: start 0, no key request, no scaling and no drop
    // expected. ICSetState is not called in this mode, which is what leaves the driver with its
    // own settings.
    Case c;
    c.name = fourCC;
    c.fourCC = FourCC(fourCC);
    c.layout = kz9test::FindHostLayout("I420");
    c.width = y4m.width;
    c.height = y4m.height;
    c.frames = static_cast<int>(y4m.frames.size());
    c.checkI420 = true;
    if (c.fourCC == 0 || c.layout == nullptr) {
        std::printf("FAILED: no codec %s\n0 passed, 1 failed\n", fourCC);
        return 1;
    }
    AVIFileInit();
    const DWORD started = GetTickCount();
    HIC codec = ICOpen(ICTYPE_VIDEO, c.fourCC, ICMODE_COMPRESS);
    Compressed r;
    bool ok = Check(codec != nullptr, c.name + ": ICOpen for compression");
    if (ok) {
        const CheckFormat check = MakeCheckFormat(true, c.width, c.height);
        // The temporary Clip lives until the call returns, which is as long as it is needed.
        ok = CompressDirect(c, codec, Clip(y4m), check, r);
        ICClose(codec);
    }
    // Covers opening the codec, making the input pictures and fetching the reconstructions as well
    // as ICCompress, so the frame rate printed below is that of the whole loop.
    const DWORD compressing = GetTickCount() - started;
    BITMAPINFOHEADER format{};
    std::vector<std::vector<std::uint8_t>> frames;
    if (ok) {
        CheckFrameKinds(c, r);
        if (WriteAvi(c, aviPath, r) && ReadAvi(c, aviPath, r, format, frames)) {
            CheckDecompression(c, format, frames, r, true);
        }
    }
    AVIFileExit();
    std::size_t bytes = 0;
    std::size_t keys = 0;
    for (std::size_t n = 0; n < r.frames.size(); ++n) {
        bytes += r.frames[n].size();
        keys += r.flags[n] == AVIIF_KEYFRAME ? 1 : 0;
    }
    // The summary claims that everything matched, so it appears only if no check at all has
    // failed.
    if (ok && g_failed == 0) {
        // The bit rate uses 1024 bits to the kbit: 150 frames last 5 s, so 640000 bytes are 5000
        // kbit and give 1000.0 kbit/s.
        const double seconds = static_cast<double>(r.frames.size()) / 30.0;
        std::printf(
            "%d-bit host, %s %dx%d: %zu frames (%zu key) compressed by ICCompress to %zu bytes, "
            "%.1f kbit/s at 30 fps, luma PSNR %.2f dB, %.1f fps; written and read back by "
            "AVIFile, decompressed equal to the encoder's reconstruction\n",
            static_cast<int>(sizeof(void*) * 8), fourCC, c.width, c.height, r.frames.size(), keys,
            bytes, static_cast<double>(bytes) * 8.0 / 1024.0 / seconds, LumaPsnr(c, y4m, r),
            compressing > 0 ? 1000.0 * static_cast<double>(r.frames.size()) / compressing : 0.0);
    }
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}

// ---- --avi: a file written by another program --------------------------------------------------

// The pictures of a Y4M file one at a time: the reconstruction of a long file need not fit in
// memory.
class Y4mFrames {
  public:
    // Must succeed before Next is called. Reads the one header line, which leaves the file at the
    // first frame.
    bool Open(const std::string& path) {
        file_.reset(std::fopen(path.c_str(), "rb"));
        char line[512];
        if (!file_ || std::fgets(line, sizeof line, file_.get()) == nullptr ||
            std::strncmp(line, "YUV4MPEG2 ", 10) != 0)
            return false;
        // Looks for a W or H that follows a space, so letters inside other parameters do not
        // count: "YUV4MPEG2 W352 H288 F30:1" gives 352 and 288. Reading p[1] is within the line,
        // as p[0] is then a space and the terminator comes later.
        for (const char* p = line; *p != '\0'; ++p) {
            if (p[0] == ' ' && p[1] == 'W') width_ = std::atoi(p + 2);
            if (p[0] == ' ' && p[1] == 'H') height_ = std::atoi(p + 2);
        }
        return width_ > 0 && height_ > 0 && width_ <= 8192 && height_ <= 8192;
    }
    // False at the end of the file or on a truncated frame.
    bool Next(std::vector<std::uint8_t>& frame) {
        // The line in front of each picture is read to its end, with any parameters it has, so the
        // pixels start right after it.
        char line[512];
        if (std::fgets(line, sizeof line, file_.get()) == nullptr ||
            std::strncmp(line, "FRAME", 5) != 0)
            return false;
        // One full-size luma plane and two quarter-size chroma planes, the same size as an I420
        // check format of these dimensions.
        frame.resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3 / 2);
        return std::fread(frame.data(), 1, frame.size(), file_.get()) == frame.size();
    }
    [[nodiscard]] int width() const { return width_; }
    [[nodiscard]] int height() const { return height_; }

  private:
    // Lets the unique_ptr close the file; it is not called for a null pointer.
    struct Close {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Close> file_;
    int width_ = 0;
    int height_ = 0;
};

// Ends and closes the codec on every way out of CheckEncodedFile, which has several early returns
// inside its loop.
struct Decompressor {
    HIC codec = nullptr;
    ~Decompressor() {
        if (codec != nullptr) {
            ICDecompressEnd(codec);
            ICClose(codec);
        }
    }
};

// Opens the file with AVIFile, reads its video stream's format and every sample with its key
// flag, decompresses each through the compression manager's codec for the stream and compares
// the picture with the next one of the reconstruction.
// With a limit, only the first `limit` frames are read, and the reconstruction may go on.
bool CheckEncodedFile(const std::string& path, const std::string& reconPath, long limit) {
    Y4mFrames recon;
    if (!Check(recon.Open(reconPath), reconPath + ": a Y4M file")) return false;
    AviFile avi;
    if (!CheckEq(AVIFileOpenA(&avi.file, path.c_str(), OF_READ | OF_SHARE_DENY_WRITE, nullptr),
                 AVIERR_OK, path + ": AVIFileOpen"))
        return false;
    AVIFILEINFOA fileInfo{};
    CheckEq(AVIFileInfoA(avi.file, &fileInfo, sizeof(fileInfo)), AVIERR_OK, path + ": AVIFileInfo");
    // The file must hold the video stream and nothing else, so sound would count as a failure.
    CheckEq(fileInfo.dwStreams, 1, path + ": streams in the file");
    if (!CheckEq(AVIFileGetStream(avi.file, &avi.stream, streamtypeVIDEO, 0), AVIERR_OK,
                 path + ": AVIFileGetStream"))
        return false;
    AVISTREAMINFOA info{};
    CheckEq(AVIStreamInfoA(avi.stream, &info, sizeof(info)), AVIERR_OK, path + ": AVIStreamInfo");
    LONG size = 0;
    CheckEq(AVIStreamReadFormat(avi.stream, 0, nullptr, &size), AVIERR_OK,
            path + ": AVIStreamReadFormat size");
    BITMAPINFOHEADER format{};
    if (!CheckEq(size, sizeof(format), path + ": format size")) return false;
    CheckEq(AVIStreamReadFormat(avi.stream, 0, &format, &size), AVIERR_OK,
            path + ": AVIStreamReadFormat");
    const bool known =
        format.biCompression == FourCC("KZ90") || format.biCompression == FourCC("KZ91");
    Check(known, path + ": the format is a KZ9 format");
    CheckEq(info.fccHandler, format.biCompression, path + ": the stream's handler");
    CheckEq(format.biWidth, recon.width(), path + ": the format's width");
    CheckEq(format.biHeight, recon.height(), path + ": the format's height");
    // Placed after the handler and size checks, so those are still reported for an unknown format;
    // no codec is opened for it.
    if (!known) return false;

    CheckFormat check = MakeCheckFormat(true, format.biWidth, format.biHeight);
    BITMAPINFOHEADER input = format;
    Decompressor d;
    d.codec = ICDecompressOpen(ICTYPE_VIDEO, format.biCompression, &input, &check.header);
    if (!Check(d.codec != nullptr, path + ": ICDecompressOpen finds a decompressor")) return false;
    if (!CheckEq(static_cast<long long>(ICDecompressBegin(d.codec, &input, &check.header)),
                 ICERR_OK, path + ": ICDecompressBegin"))
        return false;

    const LONG start = AVIStreamStart(avi.stream);
    const LONG streamLength = AVIStreamLength(avi.stream);
    // A limit of 100 on a stream of 250 frames gives 100, and a limit of 300 gives 250. Zero or
    // less means the whole stream.
    const LONG length = limit > 0 ? std::min<LONG>(streamLength, limit) : streamLength;
    CheckEq(start, 0, path + ": AVIStreamStart");
    std::vector<std::uint8_t> frame;
    std::vector<std::uint8_t> picture(check.bytes);
    std::vector<std::uint8_t> want;
    std::size_t keys = 0;
    std::size_t dropped = 0;
    unsigned long long bytes = 0;
    for (LONG n = start; n < start + length; ++n) {
        const std::string name = path + ": frame " + std::to_string(n);
        LONG frameBytes = 0;
        LONG samples = 0;
        if (!CheckEq(AVIStreamRead(avi.stream, n, 1, nullptr, 0, &frameBytes, &samples), AVIERR_OK,
                     name + ": AVIStreamRead size"))
            return false;
        frame.assign(static_cast<std::size_t>(std::max<LONG>(frameBytes, 0)), 0);
        if (frameBytes > 0 && !CheckEq(AVIStreamRead(avi.stream, n, 1, frame.data(), frameBytes,
                                                     &frameBytes, &samples),
                                       AVIERR_OK, name + ": AVIStreamRead"))
            return false;
        // The frame's first bit is its type, 0 for a key frame; a dropped frame, and a frame
        // whose first three bytes are zero (a repeat of the last picture), is no key frame.
        const bool repeat = frame.size() >= 3 && frame[0] == 0 && frame[1] == 0 && frame[2] == 0;
        // The repeat test is needed because a frame that starts with three zero bytes also has its
        // top bit clear and would otherwise pass for a key frame.
        const bool key = !frame.empty() && !repeat && (frame[0] & 0x80) == 0;
        CheckEq(AVIStreamIsKeyFrame(avi.stream, n) ? 1 : 0, key ? 1 : 0,
                name + ": AVIStreamIsKeyFrame");
        keys += key ? 1 : 0;
        dropped += frame.empty() ? 1 : 0;
        bytes += frame.size();
        input.biSizeImage = static_cast<DWORD>(frame.size());
        // A dropped frame goes to the codec as null data with size 0; picture still holds the
        // previous result.
        CheckEq(static_cast<long long>(ICDecompress(d.codec, 0, &input,
                                                    frame.empty() ? nullptr : frame.data(),
                                                    &check.header, picture.data())),
                ICERR_OK, name + ": ICDecompress");
        // One picture is taken per sample, dropped ones included, so the reconstruction must
        // repeat the picture for those to stay in step with the stream.
        if (!Check(recon.Next(want), name + ": the reconstruction has this frame")) return false;
        const auto diff = std::mismatch(picture.begin(), picture.end(), want.begin());
        if (!Check(diff.first == picture.end(),
                   name + " decompresses unlike the reconstruction at byte " +
                       std::to_string(diff.first - picture.begin())))
            return false;
    }
    // One more read must fail at the end of the stream. With a limit the reconstruction may be
    // longer, so the question is not asked.
    if (limit <= 0) {
        Check(!recon.Next(want), path + ": the reconstruction has no frames beyond the stream's " +
                                     std::to_string(length));
    }
    std::printf(
        "%s: %ld of %ld frames (%zu key, %zu dropped, %llu bytes) read through AVIFile "
        "and decompressed equal to the reconstruction\n",
        path.c_str(), static_cast<long>(length), static_cast<long>(streamLength), keys, dropped,
        bytes);
    return true;
}

// The returned value is not needed, as every failure is already in g_failed. The stream, file and
// codec are released inside the call, before AVIFileExit.
int RunAvi(const std::string& path, const std::string& reconPath, long limit) {
    AVIFileInit();
    (void)CheckEncodedFile(path, reconPath, limit);
    AVIFileExit();
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Unbuffered, so that lines already printed are not lost if a codec loaded into this process
    // ends it.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // Tested before the plain form, which also has three arguments and would take "--clip" for a
    // file name.
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--clip") == 0) {
        return RunClip(argv[2], argv[3], argc == 5 ? argv[4] : "KZ91");
    }
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--avi") == 0) {
        // atol gives 0 for text that is not a number, which means the whole stream, like a missing
        // argument.
        return RunAvi(argv[2], argv[3], argc == 5 ? std::atol(argv[4]) : 0);
    }
    if (argc != 4) {
        std::printf(
            "usage: kz9_compress_test <clip.y4m> <reference-dir> <output-dir>\n"
            "       kz9_compress_test --clip <clip.y4m> <output.avi> [KZ90|KZ91]\n"
            "       kz9_compress_test --avi <file.avi> <reconstruction.y4m> [frames]\n");
        return 2;
    }
    // Both folder names are used again after the working folder has changed, so they must be
    // absolute paths. The case list and the clip are read before that.
    const std::string referenceDir = argv[2];
    const std::string outputDir = argv[3];
    std::vector<std::uint8_t> list;
    if (!ReadFile(referenceDir + "\\cases.txt", list)) {
        std::printf("FAILED: cannot read %s\\cases.txt\n0 passed, 1 failed\n", argv[2]);
        return 1;
    }
    kz9test::Y4mClip y4m;
    if (!kz9test::ReadY4mClip(argv[1], 150, y4m)) {
        std::printf("FAILED: cannot read the clip %s\n0 passed, 1 failed\n", argv[1]);
        return 1;
    }
    // The first pass writes its files, and the second pass its log, into the working folder.
    if (!SetCurrentDirectoryA(outputDir.c_str())) {
        std::printf("FAILED: cannot enter %s\n0 passed, 1 failed\n", argv[3]);
        return 1;
    }
    AVIFileInit();
    const Clip clip(y4m);
    // The file's bytes have no terminator, and sscanf and strchr below need one.
    list.push_back(0);
    const char* text = reinterpret_cast<const char*>(list.data());
    char signature[40] = {};
    unsigned version = 0;
    // The name is limited to 39 characters for the array of 40. Another name or version means the
    // case lines cannot be relied on, and the loop below then does not run.
    const bool header = std::sscanf(text, "%39s %u", signature, &version) == 2 &&
                        std::strcmp(signature, kSignature) == 0 && version == 1;
    Check(header, "cases.txt starts with the reference header");
    std::size_t count = 0;
    // line points at the newline that ends the previous line, so the first round skips the header
    // and each case starts at line + 1. A newline with nothing after it ends the loop.
    for (const char* line = std::strchr(text, '\n'); header && line != nullptr && line[1] != 0;
         line = std::strchr(line + 1, '\n')) {
        Case c;
        if (!ParseCase(line + 1, c)) {
            Check(false, "a case line that cannot be read");
            continue;
        }
        // Keeps every frame the case asks for inside the clip: with 150 pictures loaded, start 100
        // and 50 frames just fit. A case that does not fit is a failure, and the next one still
        // runs.
        if (!Check(c.start + c.frames <= static_cast<int>(y4m.frames.size()) &&
                       c.width <= y4m.width && c.height <= y4m.height,
                   c.name + ": the clip holds the case's pictures"))
            continue;
        RunCase(c, clip, referenceDir, outputDir);
        // Counts the cases that were run, whether or not they passed.
        ++count;
    }
    AVIFileExit();
    // A list without a single usable case would otherwise end with few failures or none and look
    // like a success.
    Check(count > 0, "cases.txt lists cases");
    std::printf("%zu cases\n%d passed, %d failed\n", count, g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
