// kz9 decode: one picture per input frame, of the coded size, post-processing off.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "decoder/decoder_instance.h"
#include "decoder/kz9_decoder.h"
#include "driver/decoder_registry.h"
#include "driver/load_init.h"
#include "md5.h"
#include "stream_reader.h"

namespace kz9tool {
namespace {

// The result of fclose is dropped here, so a write that fails only when buffered bytes reach the
// disk goes unseen at this point. RunDecode therefore flushes the output itself before it reports
// success.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The decoder ends through the library's own destroy function, not through delete. The Kz9Decoder
// pointer that RunDecode takes from the same object is only a view and must not be used after this
// owner is gone.
struct DecoderObjectDeleter {
    void operator()(kz9::DecoderObject* object) const { kz9::DestroyDecoderObject(object); }
};
using DecoderObjectPtr = std::unique_ptr<kz9::DecoderObject, DecoderObjectDeleter>;

enum class OutputFormat { kRawI420, kY4m };

struct Options {
    std::string input;
    std::string output;
    bool md5 = false;
};

// The size test has to come first: without it the unsigned subtraction would wrap for a name
// shorter than the suffix. The comparison is case-sensitive, so "a.y4m" matches ".y4m" but "a.Y4M"
// does not.
bool EndsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Appends to bytes rather than replacing them, so callers pass an empty vector. After a read error
// the vector still holds what was read up to then.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        error = "cannot open for reading";
        return false;
    }
    uint8_t chunk[65536];
    size_t n;
    // fread returns 0 both at the end of the file and on an error, so the loop alone cannot tell
    // them apart; the ferror test after it does.
    while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    if (std::ferror(f.get())) {
        error = "read error";
        return false;
    }
    return true;
}

// The last decoded picture as I420 bytes, top row first. Frame buffers hold the bottom row
// at the lowest address, so rows are taken from the last one up.
void ExtractPicture(const kz9::DecoderInstance& instance, std::vector<uint8_t>& out, int& width,
                    int& height) {
    const kz9::YuvFrame& frame = instance.lastFrame;
    width = frame.width;
    height = frame.height;
    // Clearing keeps the capacity, so a run of pictures of one size allocates only once.
    out.clear();
    for (int plane = 0; plane < 3; ++plane) {
        // Chroma planes have half the width and half the height. A 320x240 picture gives 76800
        // luma bytes and twice 160 * 120 = 19200 chroma bytes, 115200 in all.
        const int w = plane == 0 ? width : width / 2;
        const int h = plane == 0 ? height : height / 2;
        const uint8_t* origin = frame.Origin(plane);
        const ptrdiff_t stride = frame.Stride(plane);
        for (int row = h - 1; row >= 0; --row) {
            const uint8_t* line = origin + row * stride;
            out.insert(out.end(), line, line + w);
        }
    }
}

// Fills o from the arguments and checks that the set is complete. False stands for a request for
// help as well as for bad usage; RunDecode prints the usage text for both.
bool ParseArguments(std::span<const std::string_view> args, Options& o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "-o" || a == "--output") {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "kz9 decode: %.*s needs a file name\n",
                             static_cast<int>(a.size()), a.data());
                return false;
            }
            // Stepping i consumes the value, so the loop does not take the file name for the input
            // on its next turn.
            o.output = std::string(args[++i]);
        } else if (a == "--md5") {
            o.md5 = true;
        } else if (a == "-h" || a == "--help") {
            return false;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            // A lone "-" does not come here; it is taken as an input name like any other word.
            std::fprintf(stderr, "kz9 decode: unknown option '%.*s'\n", static_cast<int>(a.size()),
                         a.data());
            return false;
        } else if (o.input.empty()) {
            o.input = std::string(a);
        } else {
            std::fprintf(stderr, "kz9 decode: more than one input ('%s' and '%.*s')\n",
                         o.input.c_str(), static_cast<int>(a.size()), a.data());
            return false;
        }
    }
    if (o.input.empty() || o.output.empty()) {
        std::fprintf(stderr, "kz9 decode: an input and -o OUTPUT are required\n");
        return false;
    }
    // RunDecode picks the format from the ending alone, and treats whatever is not .y4m as raw
    // I420. This check keeps a mistyped ending from silently becoming raw output.
    if (!EndsWith(o.output, ".yuv") && !EndsWith(o.output, ".y4m")) {
        std::fprintf(stderr, "kz9 decode: %s: the output name must end in .yuv or .y4m\n",
                     o.output.c_str());
        return false;
    }
    return true;
}

}  // namespace

void DecodeUsage() {
    std::fprintf(
        stderr,
        "usage: kz9 decode INPUT -o OUTPUT [--md5]\n"
        "\n"
        "Decodes a KZ9 stream, either an AVI file (its '00dc' chunks) or a framed file\n"
        "(per frame a 4-byte little-endian length, then the frame), into one picture per\n"
        "input frame at the coded size, without post-processing.\n"
        "\n"
        "  -o OUTPUT   raw I420 (Y, U, V planes, top row first) when OUTPUT ends in .yuv,\n"
        "              YUV4MPEG2 when it ends in .y4m\n"
        "  --md5       print the MD5 of every written picture's I420 bytes, one per line\n"
        "\n"
        "Empty frames and frames starting with three zero bytes repeat the last picture;\n"
        "so do frames the decoder refuses, which are reported on stderr, and decoding\n"
        "goes on. Frames before the first decoded picture write nothing. Exit status: 0,\n"
        "1 if any frame was refused or had no picture, 2 if the input was malformed (the\n"
        "frames before the fault are still written) or on any other error.\n");
}

// Reads the whole input, decodes its frames in order with one decoder and writes a picture for
// each frame once there is one to show. Refused frames only change the exit status; a failed write
// or a change of size under Y4M ends the run at once.
int RunDecode(std::span<const std::string_view> args) {
    Options o;
    if (!ParseArguments(args, o)) {
        DecodeUsage();
        return kExitFailure;
    }
    std::vector<uint8_t> file;
    std::string error;
    if (!ReadWholeFile(o.input, file, error)) {
        std::fprintf(stderr, "kz9 decode: %s: %s\n", o.input.c_str(), error.c_str());
        return kExitFailure;
    }
    // The frames are views, by offset and size, into file, which must stay unchanged while they
    // are used. A fault in the container does not stop the run here: it is reported after the
    // frames found before it are written.
    const StreamFrames stream = ReadStreamFrames(file);
    const OutputFormat format =
        EndsWith(o.output, ".y4m") ? OutputFormat::kY4m : OutputFormat::kRawI420;

    kz9::EnsureLibraryInitialised();
    DecoderObjectPtr decoder(kz9::CreateKz9Decoder(nullptr));
    kz9::Kz9Decoder* kz9Decoder = kz9::AsKz9Decoder(decoder.get());
    if (kz9Decoder == nullptr || kz9Decoder->instance == nullptr) {
        std::fprintf(stderr, "kz9 decode: cannot create the decoder\n");
        return kExitFailure;
    }
    // Opening with "wb" empties an existing file, so it waits until the input has been read and
    // the decoder exists. A failure before this point leaves an old output file as it was.
    File out(std::fopen(o.output.c_str(), "wb"));
    if (!out) {
        std::fprintf(stderr, "kz9 decode: %s: cannot open for writing\n", o.output.c_str());
        return kExitFailure;
    }

    bool anyRefused = false;
    // The variables from here to height carry over from frame to frame. picture, width and height
    // keep the last decoded picture, which is how a repeated or refused frame gets written again
    // without asking the decoder.
    bool havePicture = false;
    int y4mWidth = 0, y4mHeight = 0;
    std::vector<uint8_t> picture, frameCopy;
    int width = 0, height = 0;
    for (size_t n = 0; n < stream.frames.size(); ++n) {
        const FrameRef& ref = stream.frames[n];
        // The decoder reads exactly the bytes of the frame; give it its own buffer.
        frameCopy.assign(file.begin() + static_cast<ptrdiff_t>(ref.offset),
                         file.begin() + static_cast<ptrdiff_t>(ref.offset + ref.size));
        (void)kz9::SetDecoderData(decoder.get(), frameCopy.empty() ? nullptr : frameCopy.data());
        // The size field is a signed 32-bit value, so a longer frame is cut to INT32_MAX instead
        // of turning negative in the conversion.
        decoder->inputSize = static_cast<int32_t>(ref.size > INT32_MAX ? INT32_MAX : ref.size);
        const int32_t result = kz9::DecodeWithObject(decoder.get(), nullptr);
        // The size tests guard the reads of the first three bytes. A frame of one or two bytes is
        // thus not a repeat, whatever it holds.
        const bool repeat = ref.size == 0 || (ref.size >= 3 && frameCopy[0] == 0 &&
                                              frameCopy[1] == 0 && frameCopy[2] == 0);
        // A refused frame skips ExtractPicture and falls through to the writing below, so the
        // previous picture goes out in its place and the output keeps its timing.
        if (result != 0) {
            anyRefused = true;
            std::fprintf(
                stderr,
                "kz9 decode: %s: frame %zu (offset %zu, %zu bytes): refused by the decoder (%d)\n",
                o.input.c_str(), n, ref.offset, ref.size, static_cast<int>(result));
        } else if (!repeat) {
            ExtractPicture(*kz9Decoder->instance, picture, width, height);
            havePicture = true;
        }
        if (!havePicture) {
            // Nothing to repeat yet: no picture is written for this frame.
            if (result == 0) {
                // Only an accepted frame is reported here, such as a repeat before the first
                // picture. A refused one has had its message above and would otherwise be reported
                // twice.
                anyRefused = true;
                std::fprintf(stderr,
                             "kz9 decode: %s: frame %zu (offset %zu): no picture decoded yet, "
                             "nothing written\n",
                             o.input.c_str(), n, ref.offset);
            }
            continue;
        }
        if (format == OutputFormat::kY4m) {
            // A width of 0 means that the stream header is not written yet. It waits for the first
            // picture because the coded size is not known earlier.
            if (y4mWidth == 0) {
                y4mWidth = width;
                y4mHeight = height;
                std::fprintf(out.get(), "YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420jpeg\n", width,
                             height);
            } else if (width != y4mWidth || height != y4mHeight) {
                // The Y4M header states one size for all frames, so a picture of another size
                // cannot follow. Raw output has no such check: there each picture is written at
                // its own size.
                std::fprintf(stderr,
                             "kz9 decode: %s: frame %zu changes the picture size to %dx%d; %s "
                             "holds %dx%d only\n",
                             o.input.c_str(), n, width, height, o.output.c_str(), y4mWidth,
                             y4mHeight);
                return kExitFailure;
            }
            std::fputs("FRAME\n", out.get());
        }
        if (std::fwrite(picture.data(), 1, picture.size(), out.get()) != picture.size()) {
            std::fprintf(stderr, "kz9 decode: %s: write error\n", o.output.c_str());
            return kExitFailure;
        }
        // The hash covers the I420 bytes only, not the "FRAME" line, so .yuv and .y4m output of
        // the same stream print the same sums. Repeated pictures print theirs again.
        if (o.md5) std::printf("%s\n", Md5Hex(picture).c_str());
    }
    // Brings out a late write error, such as a full disk, while it can still change the exit
    // status.
    if (std::fflush(out.get()) != 0) {
        std::fprintf(stderr, "kz9 decode: %s: write error\n", o.output.c_str());
        return kExitFailure;
    }
    // A malformed container outranks refused frames: the status is 2 even when anyRefused is set.
    if (!stream.error.empty()) {
        std::fprintf(stderr, "kz9 decode: %s: %s\n", o.input.c_str(), stream.error.c_str());
        return kExitFailure;
    }
    return anyRefused ? kExitFrameErrors : kExitOk;
}

}  // namespace kz9tool
