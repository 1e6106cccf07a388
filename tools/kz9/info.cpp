// kz9 info: what a KZ9 stream file holds, from its container and its frames' headers.

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "commands.h"
#include "decode_common.h"
#include "file_util.h"
#include "info.h"
#include "kz9/kz9.h"
#include "stream_reader.h"

namespace kz9tool {
namespace {

// The largest value of the six-bit quantizer field, from which ReadFrameHeader subtracts to
// reverse the scale.
constexpr int kTopQuantizer = 63;

// For mistakes in the arguments, as it points to the help text. The result is the exit status, so
// RunInfo can report and leave in one statement.
int Fail(const std::string& what) {
    std::fprintf(stderr, "kz9 info: %s; see 'kz9 help info'\n", what.c_str());
    return kExitFailure;
}

// Takes the lowest byte first: 0x30395A4B reads as "KZ90". Bytes outside printable ASCII become
// '?', so that a damaged header cannot send control characters to the terminal.
std::string FourCCText(uint32_t v) {
    if (v == 0) return "not given";
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>(v >> (8 * i));
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

// What a frame's first header bytes say; the frame is not decoded.
struct FrameHeader {
    bool repeat = false;  // empty or starting with three zero bytes: a dropped frame
    bool key = false;
    int quantizer = 0;  // as --quantizer gives it: 0 finest .. 63 coarsest
    int version = -1;   // key frames
    int profile = -1;
    bool interlaced = false;
};

// IsRepeatFrame catches the empty frame as well, which is what makes reading f[0] valid below. A
// repeat returns with key false, so no frame is counted both as key and as dropped.
FrameHeader ReadFrameHeader(std::span<const uint8_t> f) {
    FrameHeader h;
    if (IsRepeatFrame(f)) {
        h.repeat = true;
        return h;
    }
    // The top bit is clear in a key frame and set in an inter frame.
    h.key = (f[0] & 0x80) == 0;
    // The stored six bits run the other way from --quantizer. A first byte of 0x14 is a key frame
    // holding 10, shown as 53; a stored 63 is shown as 0.
    h.quantizer = kTopQuantizer - ((f[0] >> 1) & 0x3F);
    if (h.key && f.size() >= 2) {
        h.version = f[1] >> 3;
        h.profile = (f[1] >> 1) & 3;
        h.interlaced = (f[1] & 1) != 0;
    }
    return h;
}

}  // namespace

// Printed to stderr, apart from the report, which RunInfo writes to standard output.
void InfoUsage() {
    std::fprintf(stderr,
                 "usage: kz9 info FILE [--frames] [--fps N[/D]]\n"
                 "\n"
                 "Describes a KZ9 stream, an AVI file or a framed file: container, FourCC, the\n"
                 "header's size and the stream's display and coded size (from its first key\n"
                 "frame), frame count, key and dropped frames, profile, version, interlacing,\n"
                 "frame rate and data rate (an AVI file's rate, or --fps for a framed file).\n"
                 "\n"
                 "  --frames     one line per frame: its size in bytes, key, inter or dropped,\n"
                 "               and its quantizer (0 finest .. 63 coarsest, as --quantizer of\n"
                 "               kz9 encode gives it)\n"
                 "  --fps N[/D]  the frame rate of a framed file (default: none, no data rate)\n");
}

// Reads the arguments, splits the file into frames, then goes over them once for the totals and,
// with --frames, once more for the list. Notes and errors go to stderr, so the report on standard
// output can be processed by itself.
int RunInfo(std::span<const std::string_view> args) {
    std::string path;
    bool perFrame = false;
    // A numerator of 0 means that no rate is known; --fps cannot set it, since it refuses 0.
    uint32_t rateNum = 0;
    uint32_t rateDen = 1;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--frames") {
            perFrame = true;
        } else if (a == "--fps") {
            if (i + 1 >= args.size()) return Fail("--fps needs a value");
            const std::string v(args[++i]);
            unsigned long n = 0;
            unsigned long d = 1;
            char extra = 0;
            const int got = std::sscanf(v.c_str(), "%lu/%lu%c", &n, &d, &extra);
            if ((got != 1 && got != 2) || n == 0 || d == 0 || n > INT32_MAX || d > INT32_MAX) {
                return Fail("--fps must be N or N/D, not '" + v + "'");
            }
            rateNum = static_cast<uint32_t>(n);
            rateDen = static_cast<uint32_t>(d);
        } else if (a == "-h" || a == "--help") {
            InfoUsage();
            return kExitOk;
        } else if (a.size() > 1 && a[0] == '-') {
            return Fail("unknown option '" + std::string(a) + "'");
        } else if (path.empty()) {
            path = std::string(a);
        } else {
            return Fail("more than one file");
        }
    }
    if (path.empty()) return Fail("no file given");
    InputBytes input;
    std::string error;
    if (!input.Open(path, error)) {
        // Printed without Fail, because the help text has nothing to say about a file that cannot
        // be read.
        std::fprintf(stderr, "kz9 info: %s\n", error.c_str());
        return kExitFailure;
    }
    // The frames found below are offsets into this span, so input has to stay alive until the
    // function ends.
    const std::span<const uint8_t> file = input.bytes();
    const StreamFrames stream = ReadStreamFrames(file);
    // A foreign file ends the run before any report. Any other error waits until the end, so that
    // the frames found up to that point are still described.
    if (stream.foreign) {
        std::fprintf(stderr, "kz9 info: %s: %s\n", path.c_str(), stream.error.c_str());
        return kExitFailure;
    }
    // A rate given with --fps has already set rateNum and so wins over the one in the AVI header.
    if (stream.avi && stream.rateNum != 0 && rateNum == 0) {
        rateNum = stream.rateNum;
        rateDen = stream.rateDen;
    }
    std::printf("file         %s\n", path.c_str());
    if (stream.avi) {
        std::printf("container    AVI%s, %zu RIFF chunk%s\n",
                    stream.openDml ? " (OpenDML index)" : "", stream.riffChunks,
                    stream.riffChunks == 1 ? "" : "s");
        std::printf("fourcc       %s\n", FourCCText(stream.fourCC).c_str());
        std::printf("header size  %dx%d\n", stream.width, stream.height);
    } else {
        std::printf("container    framed\n");
    }
    // The first key frame that decodes tells the geometry.
    kz9_decoder* decoder = nullptr;
    if (kz9_decoder_create(nullptr, &decoder) != KZ9_OK) {
        std::fprintf(stderr, "kz9 info: the library cannot make a decoder\n");
        return kExitFailure;
    }
    // Frees the decoder on every way out from here on.
    const std::unique_ptr<kz9_decoder, void (*)(kz9_decoder*)> owner(decoder, kz9_decoder_destroy);
    kz9_stream_info info{};
    // The struct carries its own size, which has to be set before the library is asked to fill it.
    info.struct_size = sizeof info;
    bool haveInfo = false;
    uint64_t keys = 0;
    uint64_t drops = 0;
    uint64_t bytes = 0;
    for (const FrameRef& ref : stream.frames) {
        const std::span<const uint8_t> f = file.subspan(ref.offset, ref.size);
        const FrameHeader h = ReadFrameHeader(f);
        keys += h.key ? 1 : 0;
        drops += h.repeat ? 1 : 0;
        // Counts the frames' data alone; the container's own bytes do not enter the data rate.
        bytes += f.size();
        // Key frames are tried in order until one yields its stream info; after that nothing more
        // is sent to the decoder. Inter frames are never sent, so the cost stays small even for a
        // long file.
        if (!haveInfo && h.key) {
            const kz9_status s = kz9_decoder_send_frame(decoder, f.data(), f.size());
            // A frame whose data ran out is accepted as well, provided the decoder can still
            // report the stream info.
            haveInfo = (s == KZ9_OK || s == KZ9_DATA_RAN_OUT) &&
                       kz9_decoder_get_stream_info(decoder, &info) == KZ9_OK;
        }
    }
    if (haveInfo) {
        std::printf("display size %dx%d\n", info.display_width, info.display_height);
        std::printf("coded size   %dx%d\n", info.coded_width, info.coded_height);
    } else {
        // Without a usable key frame the profile, version and interlacing lines are left out
        // below, since info was never filled.
        std::printf("display size unknown (no key frame decodes)\n");
    }
    std::printf("frames       %zu (%" PRIu64 " key, %" PRIu64 " dropped)\n", stream.frames.size(),
                keys, drops);
    if (haveInfo) {
        std::printf("profile      %s (%d)\n", info.profile == 0 ? "Simple" : "Advanced",
                    info.profile);
        std::printf("version      %d\n", info.version);
        std::printf("interlaced   %s\n", info.interlaced != 0 ? "yes" : "no");
    }
    if (rateNum != 0) {
        const double fps = static_cast<double>(rateNum) / rateDen;
        std::printf("frame rate   %u/%u (%.3f fps)\n", rateNum, rateDen, fps);
        // The frame count is a divisor below, so an empty stream gets no data rate line.
        if (!stream.frames.empty()) {
            // Average bits per frame times the frame rate: 1228800 bytes in 300 frames at 30 fps
            // are 9600 kilobits over 10 seconds, printed as 960.0 kbit/s and 10.00 s.
            std::printf("data rate    %.1f kbit/s (1024 bits), %" PRIu64 " bytes in %.2f s\n",
                        static_cast<double>(bytes) * 8 / 1024 * fps /
                            static_cast<double>(stream.frames.size()),
                        bytes, static_cast<double>(stream.frames.size()) / fps);
        }
    } else {
        std::printf("data rate    unknown (a framed file has no rate: give --fps)\n");
    }
    if (perFrame) {
        // The headers are parsed again rather than kept from the first pass, as this costs only a
        // look at the first bytes. Numbering starts at 0.
        for (size_t n = 0; n < stream.frames.size(); ++n) {
            const FrameRef& ref = stream.frames[n];
            const FrameHeader h = ReadFrameHeader(file.subspan(ref.offset, ref.size));
            if (h.repeat) {
                std::printf("frame %zu  %zu bytes  dropped\n", n, ref.size);
            } else {
                std::printf("frame %zu  %zu bytes  %s  q %d\n", n, ref.size,
                            h.key ? "key" : "inter", h.quantizer);
            }
        }
    }
    // Notes on skipped parts do not change the exit status.
    for (const std::string& note : stream.skipped) {
        std::fprintf(stderr, "kz9 info: %s: %s\n", path.c_str(), note.c_str());
    }
    // The error held back earlier: the report above covers what could be read, but the status
    // still tells a script that the file is not whole.
    if (!stream.error.empty()) {
        std::fprintf(stderr, "kz9 info: %s: %s\n", path.c_str(), stream.error.c_str());
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace kz9tool
