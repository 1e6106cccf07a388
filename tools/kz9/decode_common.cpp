/*
 * Turns the command line of a decode into checked settings and a picture size, then hands the
 * frames to the library or the driver route. RunDecode parses the options, splits the input into
 * frames, decodes up to the first usable frame with a throwaway decoder to learn the sizes, and
 * settles width and height before either route starts. The rest are helpers for the decoding:
 * buffer layouts, the repeat test, and writers for raw, Y4M and PNG pictures. A PictureWriter is
 * used in the order SetRate, Open, Write per picture, Finish, because the header written by Open
 * contains the rate.
 */
#include "decode_common.h"

#include "decode.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <system_error>
#include <utility>

#include <png.h>

namespace kz9tool {

// Case-sensitive, with the size test first so that the subtraction cannot wrap. ParseArguments
// asks for ".y4m" and ".Y4M" separately for that reason.
bool EndsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

namespace {

// The whole text must be a number: "12" passes, while "12x", " 12", "+12" and an empty text fail.
// A number too large for int fails as well. The value may have been changed even when the result
// is false, as "12x" stores 12.
bool ParseInt(std::string_view text, int& value) {
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && p == end;
}

// Splits at the first 'x', so "640x480" gives 640 and 480, while "640x480x2" fails because "480x2"
// is not a number. The upper limit of 16384 per side keeps the later buffer sizes in range. On
// failure width may already be set, so the caller must give up.
bool ParseSize(std::string_view text, int& width, int& height) {
    const size_t x = text.find('x');
    return x != std::string_view::npos && ParseInt(text.substr(0, x), width) &&
           ParseInt(text.substr(x + 1), height) && width > 0 && height > 0 && width <= 16384 &&
           height <= 16384;
}

// Reads "all" or numbers parted by commas. "0,5" adds frames 0 and 5; "1,,2" fails at the empty
// piece. A second --png adds to the frames of the first.
bool ParseFrameList(std::string_view text, Options& o) {
    if (text == "all") {
        o.pngAll = true;
        return true;
    }
    while (!text.empty()) {
        const size_t comma = text.find(',');
        int n = 0;
        // With no further comma, find gives npos and substr takes the rest of the text, so the
        // last number needs no case of its own.
        if (!ParseInt(text.substr(0, comma), n) || n < 0) return false;
        o.pngFrames.insert(static_cast<size_t>(n));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return !o.pngFrames.empty();
}

// Returns false in every case, so that a parser can report and give up in a single return
// statement. The argument is printed with an explicit length because a string_view need not end in
// a zero byte.
bool Fail(const char* message, std::string_view what) {
    std::fprintf(stderr, "kz9 decode: %s '%.*s'; see 'kz9 help decode'\n", message,
                 static_cast<int>(what.size()), what.data());
    return false;
}

bool Usage(const char* message) {
    std::fprintf(stderr, "kz9 decode: %s; see 'kz9 help decode'\n", message);
    return false;
}

// The sizes must be compared first, since std::equal is given only the start of b and would read
// past its end. The casts are needed because tolower is undefined for a negative char other than
// EOF.
bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// "30000/1001" gives 30000 and 1001; "25" gives 25 and the denominator 1 set at the start. "30/"
// fails, as the part after the slash is empty. Both parts must lie in 1..INT32_MAX, so a zero rate
// never gets through and RunDecode can read 0 as "not given".
bool ParseRate(std::string_view text, uint32_t& num, uint32_t& den) {
    const size_t slash = text.find('/');
    den = 1;
    const std::string_view n = text.substr(0, slash);
    auto r = std::from_chars(n.data(), n.data() + n.size(), num);
    if (r.ec != std::errc() || r.ptr != n.data() + n.size()) return false;
    if (slash != std::string_view::npos) {
        const std::string_view d = text.substr(slash + 1);
        r = std::from_chars(d.data(), d.data() + d.size(), den);
        if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return false;
    }
    return num > 0 && den > 0 && num <= INT32_MAX && den <= INT32_MAX;
}

}  // namespace

// Runs in two stages: the loop takes each argument by itself, then the checks below it compare the
// options with each other. Since options may come in any order, a rule about two of them can only
// be tested after the loop. Each false, except the one for help, comes with a message on stderr.
bool ParseArguments(std::span<const std::string_view> args, Options& o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const bool hasValue = i + 1 < args.size();
        const auto takesValue = [&](std::initializer_list<std::string_view> names) {
            return std::find(names.begin(), names.end(), a) != names.end();
        };
        // Options with a value share one list, so the missing value and the step over it are
        // handled once. An option added to this list also needs its own branch below: the final
        // else stores the value of whatever is left as the PNG prefix.
        if (takesValue({"-o", "--output", "--format", "--pp", "--black", "--white", "--noise",
                        "--size", "--png", "--png-prefix", "--threads", "--fps"})) {
            if (!hasValue) return Fail("missing the value of", a);
            // The next argument is taken as the value whatever it looks like. A negative number is
            // therefore not mistaken for an option, but refused by the range check of its branch.
            const std::string_view v = args[++i];
            if (a == "-o" || a == "--output") {
                o.output = std::string(v);
            } else if (a == "--format") {
                const auto f = std::find_if(kFormats.begin(), kFormats.end(),
                                            [&](const Format& x) { return SameText(x.name, v); });
                if (f == kFormats.end()) return Fail("unknown output format", v);
                // Points into the kFormats table rather than copying the entry.
                o.format = &*f;
            } else if (a == "--pp") {
                // The full range is accepted here although the library route takes fewer levels,
                // because --via-driver may still follow. The limit for the library is tested after
                // the loop.
                if (!ParseInt(v, o.level) || o.level < 0 || o.level > 299) {
                    return Fail("post-processing level must be 0..299, not", v);
                }
            } else if (a == "--black") {
                if (!ParseInt(v, o.blackClamp) || o.blackClamp < 0 || o.blackClamp > 255)
                    return Fail("black clamp must be 0..255, not", v);
            } else if (a == "--white") {
                if (!ParseInt(v, o.whiteClamp) || o.whiteClamp < 0 || o.whiteClamp > 255)
                    return Fail("white clamp must be 0..255, not", v);
            } else if (a == "--threads") {
                if (!ParseInt(v, o.threads) || o.threads < 0 || o.threads > 64)
                    return Fail("threads must be 0..64, not", v);
            } else if (a == "--noise") {
                if (!ParseInt(v, o.noise) || o.noise < 0 || o.noise > 1)
                    return Fail("noise must be 0 or 1, not", v);
            } else if (a == "--fps") {
                if (!ParseRate(v, o.rateNum, o.rateDen))
                    return Fail("--fps must be N or N/D, not", v);
            } else if (a == "--size") {
                // Sets only a flag and leaves width and height alone; RunDecode still works out a
                // size for the route functions.
                if (SameText(v, "coded")) {
                    o.codedSize = true;
                } else if (!ParseSize(v, o.width, o.height)) {
                    return Fail("size must be WxH (sides 1..16384) or coded, not", v);
                }
            } else if (a == "--png") {
                if (!ParseFrameList(v, o)) return Fail("frames must be 'all' or N[,N...], not", v);
            } else {
                o.pngPrefix = std::string(v);
            }
        } else if (a == "--deinterlace") {
            o.deinterlace = true;
        } else if (a == "--top-down") {
            o.topDown = true;
        } else if (a == "--md5") {
            o.md5 = true;
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (a == "--y4m") {
            o.y4m = true;
        } else if (a == "--via-driver") {
            o.viaDriver = true;
        } else if (a == "-h" || a == "--help") {
            return false;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            return Fail("unknown option", a);
        } else if (o.input.empty()) {
            o.input = std::string(a);
        } else {
            return Fail("more than one input, also", a);
        }
    }
    if (o.input.empty()) return Usage("no input given");
    // Any one of the three is enough: a run may only print sums or only write images, without an
    // output file.
    if (o.output.empty() && !o.Png() && !o.md5) {
        return Usage("an output is required: -o OUTPUT, --md5 or --png FRAMES");
    }
    if (o.Png() && o.pngPrefix.empty()) return Usage("--png needs --png-prefix PATH");
    if (o.codedSize && o.viaDriver) {
        return Usage(
            "--size coded needs the library: a host always draws at the size it asked for");
    }
    if (!o.viaDriver && o.level > kTopLibraryLevel) {
        return Usage(
            "post-processing levels above 8 (load adaptation, overlays) need --via-driver");
    }
    // The file name turns on the same flag as --y4m. This must come before the test of the format,
    // or a .y4m name with an RGB format would slip past it.
    if (EndsWith(o.output, ".y4m") || EndsWith(o.output, ".Y4M")) o.y4m = true;
    if (o.y4m && !IsPlanar(*o.format)) return Usage("Y4M output needs --format I420 or YV12");
    return true;
}

// An empty file counts as success and adds no bytes. False means that the file could not be opened
// or that reading broke off, in which case bytes holds the part read so far.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return false;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    return std::ferror(f.get()) == 0;
}

// Looks at no more than the first three bytes. An empty frame is a repeat because all_of is true
// for an empty range; 0 0 0 9 is one as well, 0 0 1 is not. A frame of one or two zero bytes also
// counts.
bool IsRepeatFrame(std::span<const uint8_t> frame) {
    const size_t n = std::min<size_t>(frame.size(), 3);
    return std::all_of(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(n),
                       [](uint8_t b) { return b == 0; });
}

// Gives the side in pixels that the codec's scaling reaches from a coded side, both counted in
// blocks of 16. For 40 display blocks, 32 coded blocks scale by 5/4, 24 by 5/3 and 20 by 2, each
// reaching 640. With 30 coded blocks the factor is 5/3 and the result 800, not 640, which is the
// kind of mismatch RunDecode warns about.
int ScaledSide(int codedBlocks, int displayBlocks) {
    const int c = codedBlocks;
    const int d = displayBlocks;
    int num = 1;
    int den = 1;
    // A coded side at least as large as the display side is not scaled, so the factor stays 1/1.
    if (c >= d) {
    } else if (10 * c >= 8 * d) {
        num = 5;
        den = 4;
    } else if (10 * c >= 6 * d) {
        num = 5;
        den = 3;
    } else {
        num = 2;
    }
    // Multiplies before dividing, so that any rounding down happens once, at the end.
    return num * 16 * c / den;
}

// Finds the sizes by really decoding, with a decoder of its own that is gone on return, so the
// true decoding later starts from a fresh state at frame 0. The first frame that decodes and
// yields stream information decides; later changes of size are not looked at. False means that no
// frame did so, or that the sizes found were not positive.
bool ProbeGeometry(std::span<const uint8_t> file, const StreamFrames& stream, StreamGeometry& g) {
    kz9_decoder* decoder = nullptr;
    if (kz9_decoder_create(nullptr, &decoder) != KZ9_OK) return false;
    // Takes ownership right after creation, so every return and continue below leaves the decoder
    // to be destroyed exactly once.
    const std::unique_ptr<kz9_decoder, void (*)(kz9_decoder*)> owner(decoder, kz9_decoder_destroy);
    for (const FrameRef& ref : stream.frames) {
        const std::span<const uint8_t> frame = file.subspan(ref.offset, ref.size);
        // A repeat frame carries no picture of its own and so cannot tell the size.
        if (IsRepeatFrame(frame)) continue;
        const kz9_status status = kz9_decoder_send_frame(decoder, frame.data(), frame.size());
        // A frame whose data ran out still counts, since it is decoded with the missing bits read
        // as zero and its sizes are known. Other failures move on to the next frame.
        if (status != KZ9_OK && status != KZ9_DATA_RAN_OUT) continue;
        kz9_stream_info info{};
        // Tells the library how large the caller's structure is, so it has to be set before the
        // call.
        info.struct_size = sizeof info;
        if (kz9_decoder_get_stream_info(decoder, &info) != KZ9_OK) continue;
        g.codedWidth = info.coded_width;
        g.codedHeight = info.coded_height;
        // A stream without a display size is shown at its coded size.
        g.displayWidth = info.display_width > 0 ? info.display_width : info.coded_width;
        g.displayHeight = info.display_height > 0 ? info.display_height : info.coded_height;
        g.scaledWidth = ScaledSide(g.codedWidth / 16, g.displayWidth / 16);
        g.scaledHeight = ScaledSide(g.codedHeight / 16, g.displayHeight / 16);
        g.interlaced = info.interlaced != 0;
        return g.displayWidth > 0 && g.displayHeight > 0;
    }
    return false;
}

// Computes the byte layout of one picture. Planar formats fill only the plane sizes and the total,
// the others only the row sizes and the total, so readers must check the layout before they use
// either group.
BufferGeometry GeometryOf(const Format& f, int width, int height) {
    BufferGeometry g;
    const auto w = static_cast<size_t>(width);
    const auto h = static_cast<size_t>(height);
    if (IsPlanar(f)) {
        g.lumaBytes = w * h;
        // Odd sides round up so that the last column and row keep their chroma. A 5x3 picture has
        // 15 luma bytes and 3 * 2 = 6 bytes per chroma plane, 27 in all.
        g.chromaBytes = ((w + 1) / 2) * ((h + 1) / 2);
        g.total = g.lumaBytes + 2 * g.chromaBytes;
        return g;
    }
    g.pixelBytes = static_cast<size_t>(f.bits / 8) * w;
    // RGB rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits take 15 bytes and the row
    // 16. Packed YUV rows get no padding.
    g.rowBytes = f.layout == Layout::kRgb ? (g.pixelBytes + 3) / 4 * 4 : g.pixelBytes;
    g.total = g.rowBytes * h;
    return g;
}

// Chroma is swapped only for Y4M output of a format that stores V first, because C420jpeg expects
// U before V. Raw output keeps the order of the host format.
PictureWriter::PictureWriter(std::string path, const Format& format, bool y4m)
    : path_(std::move(path)),
      swapChroma_(y4m && format.layout == Layout::kPlanarVFirst),
      y4m_(y4m) {}

// Has an effect only before Open, which writes these values into the Y4M header; raw output
// ignores them.
void PictureWriter::SetRate(uint32_t num, uint32_t den, bool interlaced) {
    rateNum_ = num;
    rateDen_ = den;
    interlaced_ = interlaced;
}

// The size goes only into the Y4M header, where "It" marks top field first and "Ip" progressive.
// Pictures passed to Write must match it, as Write does not compare them.
bool PictureWriter::Open(int width, int height) {
    if (!out_.Open(path_, error_, OutputFile::Access::kSequential)) return false;
    if (y4m_ && std::fprintf(out_.get(), "YUV4MPEG2 W%d H%d F%u:%u I%c A1:1 C420jpeg\n", width,
                             height, rateNum_, rateDen_, interlaced_ ? 't' : 'p') < 0) {
        error_ = PathError(path_, errno);
        return false;
    }
    return true;
}

bool PictureWriter::Write(std::span<const uint8_t> picture, const BufferGeometry& g, Md5* md5) {
    if (y4m_ && std::fputs("FRAME\n", out_.get()) < 0) {
        error_ = PathError(path_, errno);
        return false;
    }
    // Without a swap the whole picture is the first piece and the other two are empty. Writing an
    // empty piece returns 0, which equals its size, so it passes the check below.
    std::array<std::span<const uint8_t>, 3> pieces = {picture, {}, {}};
    if (swapChroma_) {
        pieces[0] = picture.first(g.lumaBytes);
        // With V stored first, U is the last plane. For a 4x4 picture with 16 luma and 4 + 4
        // chroma bytes, the pieces start at 0, 20 and 16.
        pieces[1] = picture.subspan(g.lumaBytes + g.chromaBytes, g.chromaBytes);
        pieces[2] = picture.subspan(g.lumaBytes, g.chromaBytes);
    }
    for (std::span<const uint8_t> piece : pieces) {
        if (std::fwrite(piece.data(), 1, piece.size(), out_.get()) != piece.size()) {
            error_ = PathError(path_, errno);
            return false;
        }
        // Hashes the pieces in the order in which they are written, so a YV12 picture in a Y4M
        // file has the sum of the same picture in I420. The "FRAME" line is left out.
        if (md5 != nullptr) md5->Update(piece);
    }
    return true;
}

bool PictureWriter::Finish() {
    return out_.Commit(error_);
}

// Frame 7 with the prefix "out" gives "out-000007.png". Numbers above 999999 simply grow longer;
// even the 20 digits of the largest 64-bit value fit the buffer.
std::string PngName(const std::string& prefix, size_t frame) {
    char number[32];
    std::snprintf(number, sizeof number, "-%06zu.png", frame);
    return prefix + number;
}

// Expects 24-bit pixels in the order blue, green, red, bottom row first, with rows padded to 4
// bytes, and writes them as RGB from the top. A failure partway leaves an incomplete file behind.
bool WritePng(const std::string& path, std::span<const uint8_t> bgr, int width, int height) {
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // The source rows are padded, the PNG row is not. At a width of 5 a source row takes 16 bytes
    // and row holds 15.
    const size_t rowBytes = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    // libpng reports errors by a long jump back here; nothing above owns resources that the
    // jump would skip but the file, which its owner closes.
    if (setjmp(png_jmpbuf(png)) != 0) {
        // Errors in any libpng call below arrive here. Both structures are freed together, and f
        // closes the file on return.
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int r = 0; r < height; ++r) {
        // Row r of the image, counted from the top, is row height - 1 - r of the buffer, so the
        // first one written is the last one stored.
        const uint8_t* line = bgr.data() + static_cast<size_t>(height - 1 - r) * rowBytes;
        for (int x = 0; x < width; ++x) {
            row[3 * static_cast<size_t>(x)] = line[3 * x + 2];
            row[3 * static_cast<size_t>(x) + 1] = line[3 * x + 1];
            row[3 * static_cast<size_t>(x) + 2] = line[3 * x];
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Flushes so that a failed write is returned to the caller; the closing of the file has no way
    // to report it.
    return std::fflush(f.get()) == 0;
}

// The ranges and defaults in this text repeat the checks in ParseArguments, so a change to one
// needs the same change to the other.
void DecodeUsage() {
    std::fprintf(
        stderr,
        "usage: kz9 decode INPUT [-o OUTPUT] [--format F] [--pp LEVEL] [--deinterlace]\n"
        "                  [--black N] [--white N] [--noise N] [--top-down] [--size WxH|coded]\n"
        "                  [--md5] [--png FRAMES --png-prefix PATH] [--threads N]\n"
        "                  [--via-driver]\n"
        "\n"
        "Decodes a KZ9 stream, an AVI file (the chunks of its video stream) or a framed file\n"
        "(per frame a 4-byte little-endian length, then the frame), one picture per input\n"
        "frame, through the codec library. The decoder settings come from the options alone;\n"
        "nothing is read from or written to the registry or the current directory, and the\n"
        "output is reproducible.\n"
        "\n"
        "  -o OUTPUT       YUV4MPEG2 (C420jpeg) when OUTPUT ends in .y4m, for I420 and YV12\n"
        "                  only; otherwise (.yuv or any other name) the pictures in the host\n"
        "                  layout, one after another: YUV layouts top row first, RGB\n"
        "                  bottom-up unless --top-down, RGB rows padded to 4 bytes\n"
        "  --format F      I420 (default), YV12, YUY2, UYVY, RGB24, RGB32, RGB555, RGB565\n"
        "  --pp LEVEL      post-processing level 0..8, default 6; 0 off. With --via-driver\n"
        "                  also 9 (adapted to the processor's load) and above 100 and 200 the\n"
        "                  statistics and mode overlays (the statistics include timings,\n"
        "                  which differ from run to run)\n"
        "  --deinterlace   deinterlace interlaced streams\n"
        "  --black N, --white N\n"
        "                  luma clamps (a black clamp of 0 turns clamping off)\n"
        "  --noise N       1: the post-processor adds its noise to the luma at levels 5 and 6\n"
        "                  (the driver's own default); 0 (default) no noise\n"
        "  --size coded    every picture at its own coded size, post-processed but never scaled,\n"
        "                  one after another (raw output and --md5; Y4M while the size stays)\n"
        "  --size WxH      the picture size (default: the display size of the first frame that\n"
        "                  decodes); the decoded picture is drawn from its top-left corner\n"
        "                  (--via-driver: scaled up when the stream was coded smaller)\n"
        "  --md5           print the MD5 of every written picture, one per line: of its raw\n"
        "                  I420 bytes for I420, otherwise of the picture's bytes as written\n"
        "                  to OUTPUT (without Y4M's FRAME line)\n"
        "  --png FRAMES    write 24-bit RGB PNG images of the listed frames ('all' or\n"
        "                  N[,N...], counted from 0) to PATH-NNNNNN.png\n"
        "  --threads N     threads of the decoder: 0 (default) as many as help on this\n"
        "                  processor, 1 none but the tool's own; with more, each frame's\n"
        "                  rows are reconstructed while later ones are parsed, each frame\n"
        "                  decodes while the one before it is post-processed, and each\n"
        "                  picture's filters and conversion are shared out. The output is the\n"
        "                  same for every count (the driver's way runs on one)\n"
        "  --via-driver    decode through the driver's decompress messages as a host does: one\n"
        "                  message per frame into a host buffer kept from frame to frame, the\n"
        "                  settings sent as state option blobs. The driver reads the registry\n"
        "                  when it opens (white dots, simulated loss): it is given an empty\n"
        "                  store of its own, and a scratch folder as the host's current\n"
        "                  folder for its \"badframes.stt\"; both are removed at the end\n"
        "\n"
        "Empty frames and frames starting with three zero bytes repeat the last picture.\n"
        "A refused frame is reported on stderr with the decoder's reason, the last picture is\n"
        "written again in its place, and decoding goes on; a frame whose data ran out is\n"
        "decoded with the missing bits read as zero and reported. Frames before the first\n"
        "decoded picture write nothing and are reported. The driver's decompress message\n"
        "succeeds whatever became of the frame: with --via-driver a refused frame is the one\n"
        "that draws nothing, its reason is not known, and data that ran out is seen only\n"
        "through the driver's \"badframes.stt\" line.\n"
        "\n"
        "An AVI file whose video is of another codec is refused. A damaged chunk inside an AVI\n"
        "header list is reported and passed over: reading goes on after that list.\n"
        "\n"
        "Exit status: 0; 1 if any frame was refused or had no picture to show (also when no\n"
        "frame decodes at all); 2 on bad usage, a malformed input (the frames before the\n"
        "fault are still written) or any other error.\n");
}

int RunDecode(std::span<const std::string_view> args) {
    Options o;
    // Help is looked for before anything is parsed, so it wins even when other arguments are
    // wrong, or when "-h" stands where an option's value is expected.
    for (const std::string_view a : args) {
        if (a == "-h" || a == "--help") {
            DecodeUsage();
            return kExitOk;
        }
    }
    if (!ParseArguments(args, o)) return kExitFailure;
    InputBytes input;
    std::string error;
    if (!input.Open(o.input, error)) {
        std::fprintf(stderr, "kz9 decode: %s\n", error.c_str());
        return kExitFailure;
    }
    // A view of the bytes held by input. The frames found next are offsets into it, so input must
    // live until the decoding ends.
    const std::span<const uint8_t> file = input.bytes();
    const StreamFrames stream = ReadStreamFrames(file);
    for (const std::string& note : stream.skipped) {
        std::fprintf(stderr, "kz9 decode: %s: %s\n", o.input.c_str(), note.c_str());
    }
    // Video of another codec is refused before any output is opened. Other faults of the file
    // wait, so that the frames before them can still be decoded.
    if (stream.foreign) {
        std::fprintf(stderr, "kz9 decode: %s: %s\n", o.input.c_str(), stream.error.c_str());
        return kExitFailure;
    }
    // Whatever --size says, an input without a decodable frame ends the same way, with the
    // fault of the file first.
    const auto nothing = [&](const char* hint) {
        if (!stream.error.empty()) {
            std::fprintf(stderr, "kz9 decode: %s: %s\n", o.input.c_str(), stream.error.c_str());
        }
        std::fprintf(stderr, "kz9 decode: %s: %s\n", o.input.c_str(), hint);
        // With an intact file, having nothing to decode counts as a frame error, status 1; with a
        // malformed one it is a failure, status 2.
        return stream.error.empty() ? kExitFrameErrors : kExitFailure;
    };
    if (stream.frames.empty()) return nothing("no frames in the input");
    // A rate of 0 means that --fps was not given. The option wins over the rate of the file, and
    // numerator and denominator are always taken from the same source.
    if (o.rateNum == 0 && stream.rateNum != 0) {
        o.rateNum = stream.rateNum;
        o.rateDen = stream.rateDen;
    }
    StreamGeometry g;
    const bool probed = ProbeGeometry(file, stream, g);
    // Without a probed size the run can go on only if --size gave one, or if each picture is
    // written at its own coded size.
    if (!probed && o.width == 0 && !o.codedSize) {
        return nothing("no frame decodes, so the picture size is unknown (give --size WxH)");
    }
    o.interlaced = g.interlaced;
    int width = o.width;
    int height = o.height;
    if (probed && !g.Drawable() && !o.codedSize) {
        std::fprintf(stderr,
                     "kz9 decode: %s: the display size %dx%d cannot be reached from the coded "
                     "size %dx%d by the codec's scaling (it reaches %dx%d), so the decoder draws "
                     "nothing at that size; %s\n",
                     o.input.c_str(), g.displayWidth, g.displayHeight, g.codedWidth, g.codedHeight,
                     g.scaledWidth, g.scaledHeight,
                     o.width != 0 ? "--size is kept" : "writing the coded size instead");
        // A size given by the user is kept despite the warning. Otherwise the coded size is used,
        // which needs no scaling.
        if (o.width == 0) {
            width = g.codedWidth;
            height = g.codedHeight;
            // Makes the library route write each picture at its coded size. The driver route has
            // no such mode, as ParseArguments also insists, and gets the coded size as plain width
            // and height.
            if (!o.viaDriver) o.codedSize = true;
        }
    } else if (width == 0 && stream.avi && stream.width > 0 && stream.height != 0 &&
               stream.width <= 16384 && std::abs(stream.height) <= 16384) {
        // The size a host asks for: the AVI header's (a stream coded at another size than
        // its macroblocks' is drawn at it, as a host sees it).
        width = stream.width;
        // A negative height in a bitmap header means rows stored from the top down, not a
        // different size, so only its magnitude counts.
        height = std::abs(stream.height);
    } else if (width == 0) {
        // Reached for a framed file, or for an AVI header whose size is zero or beyond the limit.
        width = g.displayWidth;
        height = g.displayHeight;
    }
    // The last resort when neither the options nor the header nor the display size gave a width.
    if (width == 0) {
        width = g.codedWidth;
        height = g.codedHeight;
    }
    // The stream's own error is not yet reported at this point when it has frames; both routes
    // receive stream and with it that message.
    return o.viaDriver ? RunDriverDecode(o, file, stream, width, height)
                       : RunLibraryDecode(o, file, stream, width, height);
}

}  // namespace kz9tool
