/*
 * Turns the arguments of the encode command into an EncodeOptions record, and that record into the
 * settings a host hands the driver for one pass. ParseEncodeArguments walks the arguments once,
 * converts values through the small Parse helpers, and only then checks the combinations, since
 * options may come in any order. An option that was not given stays an empty optional or a false
 * flag, which tells MapOptions to keep the value of the base settings. A parse that returns false
 * has printed its one line through Fail.
 */
#include "encode_options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "platform/fourcc.h"

namespace kz9tool {
namespace {

constexpr const char* kSee = "see 'kz9 help encode'";

// The result is false in every case, so that a caller can report and give up in one statement:
// return Fail(...).
bool Fail(const std::string& what) {
    std::fprintf(stderr, "kz9 encode: %s; %s\n", what.c_str(), kSee);
    return false;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    // tolower is defined only for EOF and values that fit an unsigned char, so a negative char has
    // to be converted before the call.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The whole text must be the number. from_chars skips no spaces and takes no plus sign, and the
// pointer test refuses what follows the digits, so "12", but not "12k", " 12" or an empty text, is
// accepted. A number too large for T comes back as an error in ec rather than a wrapped value.
template <typename T>
bool ParseNumber(std::string_view text, T& value) {
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && p == text.data() + text.size();
}

// Both bounds are inclusive. out is set only on success, and being optional it keeps a given 0
// apart from no option at all: --noise 0 overrides the base settings, while leaving --noise out
// does not.
bool ParseRange(std::string_view name, std::string_view text, int low, int high,
                std::optional<int>& out) {
    int v = 0;
    if (!ParseNumber(text, v) || v < low || v > high) {
        return Fail(std::string(name) + " must be " + std::to_string(low) + ".." +
                    std::to_string(high) + ", not '" + std::string(text) + "'");
    }
    out = v;
    return true;
}

// "30000/1001" gives 30000 and 1001; "30" has no slash, so substr takes the whole text and den
// stays 1. "30/" fails because the part after the slash is empty. num and den may already be
// changed when the result is false.
bool ParseRate(std::string_view text, uint32_t& num, uint32_t& den) {
    const size_t slash = text.find('/');
    den = 1;
    if (!ParseNumber(text.substr(0, slash), num)) return false;
    if (slash != std::string_view::npos && !ParseNumber(text.substr(slash + 1), den)) return false;
    // Zero on either side is no rate. The upper bound keeps both values representable as the
    // int32_t words that MapOptions fills.
    return num > 0 && den > 0 && num <= INT32_MAX && den <= INT32_MAX;
}

// Splits at the first x of the lowered text, so "640X480" gives 640 and 480. In "640x480x2" the
// second part is "480x2", which ParseNumber refuses. Only positive sides are required here; there
// is no upper limit other than that of int.
bool ParseSize(std::string_view text, int& width, int& height) {
    const std::string lower = Lower(text);
    const size_t x = lower.find('x');
    return x != std::string::npos && ParseNumber(std::string_view(lower).substr(0, x), width) &&
           ParseNumber(std::string_view(lower).substr(x + 1), height) && width > 0 && height > 0;
}

// One accepted word of an option and the number it stands for. The name must be in lower case,
// because ParseChoice lowers the user's text but compares the name as it is.
struct Choice {
    std::string_view name;
    int value;
};

bool ParseChoice(std::string_view option, std::string_view text, std::span<const Choice> choices,
                 int& out) {
    const std::string lower = Lower(text);
    for (const Choice& c : choices) {
        if (lower == c.name) {
            out = c.value;
            return true;
        }
    }
    // Reached only when nothing matched: the table itself supplies the list in the message, so a
    // new entry shows up there without further work. For --mode it reads "realtime, good, best".
    std::string names;
    for (const Choice& c : choices) names += (names.empty() ? "" : ", ") + std::string(c.name);
    return Fail(std::string(option) + " must be one of " + names + ", not '" + std::string(text) +
                "'");
}

// The numbers go into the settings' mode field unchanged when one pass is coded, so they must stay
// in step with the values that field takes.
constexpr std::array<Choice, 3> kModes = {{{"realtime", 0}, {"good", 1}, {"best", 2}}};
constexpr std::array<Choice, 2> kFourCCs = {{{"kz90", 0}, {"kz91", 1}}};
// Shared by --passes and --pass, which read the same number differently: --passes 2 means both
// passes in one run, --pass 2 the second alone.
constexpr std::array<Choice, 2> kPasses = {{{"1", 1}, {"2", 2}}};

}  // namespace

// Stops at the first error with o partly filled, so o is of use only after a true result without
// help. A repeated option replaces its earlier value: --bitrate 200 --bitrate 500 gives 500, and
// --pass 1 --passes 2 gives kBoth.
bool ParseEncodeArguments(std::span<const std::string_view> args, EncodeOptions& o, bool& help) {
    help = false;
    static constexpr std::array<std::string_view, 22> kValued = {
        "-o",           "--output",     "--size",           "--fps",
        "--fourcc",     "--mode",       "--passes",         "--pass",
        "--stats",      "--bitrate",    "--quantizer",      "--min-q",
        "--max-q",      "--keyint",     "--buffer-initial", "--buffer-optimal",
        "--buffer-max", "--noise",      "--cpu-use",        "--settings",
        "--limit",      "--diagnostics"};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        // An option listed here consumes the next argument, and each needs its own branch below.
        // One without a branch would fall through to the final else and be stored as the --recon
        // path.
        const bool valued =
            std::find(kValued.begin(), kValued.end(), a) != kValued.end() || a == "--recon";
        if (valued) {
            if (i + 1 >= args.size()) return Fail(std::string(a) + " needs a value");
            // The value is taken whatever it looks like, which lets "-o -" name standard output;
            // it also means that "-o --cbr" makes "--cbr" the output name. The increment keeps the
            // loop from seeing the value again as an option or input.
            const std::string_view v = args[++i];
            int choice = 0;
            if (a == "-o" || a == "--output") {
                o.output = std::string(v);
            } else if (a == "--size") {
                if (!ParseSize(v, o.raw.width, o.raw.height)) {
                    return Fail("--size must be WxH, not '" + std::string(v) + "'");
                }
            } else if (a == "--fps") {
                if (!ParseRate(v, o.raw.rateNum, o.raw.rateDen)) {
                    return Fail("--fps must be N or N/D (positive), not '" + std::string(v) + "'");
                }
                // The rate fields are plain numbers, so this flag is what tells a rate the user
                // typed from the one the record started with.
                o.fpsGiven = true;
            } else if (a == "--fourcc") {
                if (!ParseChoice(a, v, kFourCCs, choice)) return false;
                // choice is the table's number, not the code itself: "kz90" gives 0 and selects
                // kFourCCKZ90, "kz91" gives 1.
                o.fourCC = choice == 0 ? kz9::kFourCCKZ90 : kz9::kFourCCKZ91;
            } else if (a == "--mode") {
                if (!ParseChoice(a, v, kModes, choice)) return false;
                o.mode = choice;
            } else if (a == "--passes") {
                if (!ParseChoice(a, v, kPasses, choice)) return false;
                o.passes = choice == 2 ? PassChoice::kBoth : PassChoice::kOne;
            } else if (a == "--pass") {
                if (!ParseChoice(a, v, kPasses, choice)) return false;
                o.passes = choice == 1 ? PassChoice::kFirst : PassChoice::kSecond;
            } else if (a == "--stats") {
                o.stats = std::string(v);
            } else if (a == "--bitrate") {
                // The upper limit also keeps the later conversion to bytes within an int32_t:
                // 1000000 * 128 is 128000000.
                if (!ParseRange(a, v, 1, 1000000, o.bitrate)) return false;
            } else if (a == "--quantizer") {
                if (!ParseRange(a, v, 0, 63, o.quantizer)) return false;
            } else if (a == "--min-q") {
                if (!ParseRange(a, v, 0, 63, o.minQ)) return false;
            } else if (a == "--max-q") {
                if (!ParseRange(a, v, 0, 63, o.maxQ)) return false;
            } else if (a == "--keyint") {
                if (!ParseRange(a, v, 1, 99999, o.keyint)) return false;
            } else if (a == "--buffer-initial") {
                if (!ParseRange(a, v, 0, 60, o.bufferInitial)) return false;
            } else if (a == "--buffer-optimal") {
                if (!ParseRange(a, v, 0, 60, o.bufferOptimal)) return false;
            } else if (a == "--buffer-max") {
                if (!ParseRange(a, v, 0, 60, o.bufferMax)) return false;
            } else if (a == "--noise") {
                if (!ParseRange(a, v, 0, 6, o.noise)) return false;
            } else if (a == "--cpu-use") {
                if (!ParseRange(a, v, 0, 16, o.cpuUse)) return false;
            } else if (a == "--settings") {
                o.settingsFile = std::string(v);
            } else if (a == "--limit") {
                // Parsed as 64 bits without ParseRange, whose values are int. A minus sign is
                // refused by from_chars for an unsigned type, so zero is the one value left to
                // exclude.
                uint64_t n = 0;
                if (!ParseNumber(v, n) || n == 0) {
                    return Fail("--limit must be a positive frame count, not '" + std::string(v) +
                                "'");
                }
                o.limit = n;
            } else if (a == "--diagnostics") {
                o.diagnostics = std::string(v);
            } else {
                o.recon = std::string(v);
            }
        } else if (a == "--framed") {
            o.framed = true;
        } else if (a == "--cbr") {
            // --cbr and --vbr write the same field, so the later of the two wins; with neither,
            // the field stays empty and the base settings decide.
            o.endUsage = 0;
        } else if (a == "--vbr") {
            o.endUsage = 1;
        } else if (a == "--no-auto-key") {
            o.noAutoKey = true;
        } else if (a == "--spatial-resampling") {
            o.spatialResampling = true;
        } else if (a == "--temporal-resampling") {
            o.temporalResampling = true;
        } else if (a == "--psnr") {
            o.psnr = true;
        } else if (a == "--ssim") {
            o.ssim = true;
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (a == "-h" || a == "--help") {
            help = true;
            // Returns before the checks after the loop, so "--help" alone succeeds without an
            // input. An error in an earlier argument still comes first.
            return true;
        } else if (a.size() > 1 && a[0] == '-') {
            return Fail("unknown option '" + std::string(a) + "'");
        } else if (o.input.empty()) {
            o.input = std::string(a);
        } else {
            return Fail("more than one input: '" + o.input + "' and '" + std::string(a) + "'");
        }
    }
    // From here on the checks concern the record as a whole, which is complete only after the last
    // argument.
    if (o.input.empty()) return Fail("no input given");
    // A first pass produces statistics and needs no output file, so it alone may go without -o.
    const bool firstPassOnly = o.passes == PassChoice::kFirst;
    if (o.output.empty() && !firstPassOnly) return Fail("no output given (-o OUTPUT)");
    // MapOptions clears the fixed quantizer for a bitrate and sets it for a quantizer, so with
    // both given one would silently cancel the other.
    if (o.quantizer && o.bitrate)
        return Fail("--quantizer (fixed) and --bitrate exclude each other");
    // MapOptions replaces the mode for a first or second pass, so a given --mode would have no
    // effect there.
    if (o.mode && o.passes != PassChoice::kOne) {
        return Fail("--mode is for one pass: the two passes have modes of their own");
    }
    // Equal bounds pass: --min-q 20 --max-q 20 is a range of one value.
    if (o.minQ && o.maxQ && *o.minQ > *o.maxQ) return Fail("--min-q is above --max-q");
    // Only kBoth is excluded. A run with --pass 1 or --pass 2 codes a single pass, and a pipe can
    // be read once.
    if (o.input == "-" && o.passes == PassChoice::kBoth) {
        return Fail("--passes 2 reads the input twice, so it cannot be standard input");
    }
    if (o.passes == PassChoice::kSecond && o.stats.empty() && o.output.empty()) {
        return Fail("--pass 2 needs --stats FILE or -o OUTPUT (whose name the statistics take)");
    }
    // Without --stats the statistics take their name from the output, and "-" offers no name to
    // build on.
    if (firstPassOnly && o.stats.empty() && (o.output.empty() || o.output == "-")) {
        return Fail("--pass 1 needs --stats FILE (or -o FILE, whose name the statistics take)");
    }
    return true;
}

// pass must be the one being coded: kOne, kFirst or kSecond. kBoth describes a whole run, and
// given here it would set the statistics path without selecting a two-pass mode. The order of the
// steps matters, because later ones overwrite or read fields that earlier ones set.
HostSettings MapOptions(const EncodeOptions& o, const kz9::CodecSettings& base,
                        const PictureSource& source, PassChoice pass,
                        const std::string& statsPath) {
    HostSettings h;
    kz9::CodecSettings& s = h.settings;
    s = base;
    if (o.mode) s.mode = *o.mode;
    // Comes after the --mode step so that the pass decides, even when base carries a mode from a
    // settings file.
    if (pass == PassChoice::kFirst) s.mode = static_cast<int32_t>(kz9::EncoderMode::kTwoPassFirst);
    if (pass == PassChoice::kSecond) {
        s.mode = static_cast<int32_t>(kz9::EncoderMode::kTwoPassSecond);
    }
    if (pass != PassChoice::kOne) kz9::SetSettingsString(s.firstPassFile, statsPath);
    // Asking for a rate also switches off a fixed quantizer that base may carry; otherwise the
    // rate computed at the end would be 0.
    if (o.bitrate) {
        s.dataRate = *o.bitrate;
        s.fixedQuantizer = 0;
    }
    if (o.endUsage) s.endUsage = *o.endUsage;
    if (o.maxQ) s.maxQuantizer = *o.maxQ;
    if (o.minQ) s.minQuantizer = *o.minQ;
    // Must follow the --max-q step, as both write maxQuantizer: with --max-q 40 --quantizer 20 the
    // field ends at 20.
    if (o.quantizer) {
        // A fixed quantizer is the settings' "Maximum" with "Adjust Quantizer" unchecked.
        s.fixedQuantizer = 1;
        s.maxQuantizer = *o.quantizer;
    }
    if (o.keyint) {
        s.maxKeySpacing = *o.keyint;
        s.keySpacing = *o.keyint;
        // The minimum may not exceed the new maximum. A base minimum of 12 becomes 5 with --keyint
        // 5 and stays 12 with --keyint 100.
        s.minKeySpacing = std::min(s.minKeySpacing, *o.keyint);
    }
    // The flags work in one direction. Without --no-auto-key the base value stays, and no option
    // turns a 0 from a settings file back into 1; the two resampling flags likewise can only
    // switch on.
    if (o.noAutoKey) s.autoKeyframe = 0;
    if (o.bufferInitial) s.prebufferSeconds = *o.bufferInitial;
    if (o.bufferOptimal) s.optimalBufferSeconds = *o.bufferOptimal;
    if (o.bufferMax) s.maxBufferSeconds = *o.bufferMax;
    if (o.spatialResampling) s.spatialResampling = 1;
    if (o.temporalResampling) s.temporalResampling = 1;
    if (o.noise) s.noiseReduction = *o.noise;
    if (o.cpuUse) s.cpuUse = *o.cpuUse;
    // A progressive source leaves the field alone, so interlacing set in base remains.
    if (source.interlaced) s.interlaced = 1;
    // The frame rate travels as a ratio in the blob and in frames-info; the driver rounds it.
    h.rate = source.rateNum;
    h.scale = source.rateDen;
    // A rate from --fps is already within int32_t, but one from a file's header need not be. The
    // unclamped ratio stays in rate and scale.
    h.rateWord = static_cast<int32_t>(std::min<uint32_t>(h.rate, INT32_MAX));
    h.rateDivisor = static_cast<int32_t>(std::min<uint32_t>(h.scale, INT32_MAX));
    // A host without a data rate asks for a fixed quantizer: frames-info with no rate does so.
    h.dataRateBytes = s.fixedQuantizer >= 1 ? 0 : s.dataRate * 128;
    h.keyRate = s.maxKeySpacing;
    return h;
}

// Goes to stderr, since standard output may carry the encoded file. The ranges and defaults in the
// text are written out by hand: a change to the limits in ParseEncodeArguments or to the default
// settings needs the same change here.
void EncodeUsage() {
    std::fprintf(
        stderr,
        "usage: kz9 encode INPUT -o OUTPUT [options]\n"
        "\n"
        "Encodes pictures through the driver's compress messages, as a Windows host does, into\n"
        "an AVI file (or a framed file). The settings come from the options (and --settings)\n"
        "alone; nothing is read from or written to the registry, and the driver's diagnostic\n"
        "files are written only with --diagnostics.\n"
        "\n"
        "Input (INPUT, or - for standard input):\n"
        "  YUV4MPEG2       4:2:0 (C420, C420jpeg, C420mpeg2, C420paldv), even sides; size,\n"
        "                  frame rate and interlacing from its header\n"
        "  AVI             uncompressed video in a layout the driver takes: RGB of 24 or 32\n"
        "                  bits, I420, YV12, Y12I, YUY2, YVU9 (a file, not a pipe)\n"
        "  raw I420        anything else, with --size WxH (and --fps, default 30)\n"
        "  --size WxH      size of raw input\n"
        "  --fps N[/D]     frame rate of raw input; for Y4M and AVI it overrides the header's\n"
        "  --limit N       encode the first N pictures only\n"
        "\n"
        "Output:\n"
        "  -o OUTPUT       AVI file (- for standard output); written under a temporary name\n"
        "                  and renamed at the end, so a failed run leaves nothing under OUTPUT\n"
        "  --framed        a framed file instead: per frame a 4-byte little-endian length, then\n"
        "                  the frame (a dropped frame has length 0)\n"
        "  --recon FILE    the encoder's own reconstruction of every frame, as Y4M\n"
        "\n"
        "Coding (each is a field of the settings a host gives the driver):\n"
        "  --fourcc F      KZ91 (Advanced Profile, default) or KZ90 (Simple Profile)\n"
        "  --mode M        realtime, good (default) or best\n"
        "  --passes 2      two passes: statistics first, then the coding that uses them\n"
        "  --pass 1|2      one of the two passes; --stats names the statistics file\n"
        "  --stats FILE    first-pass statistics (the driver also writes FILE.sst); default\n"
        "                  OUTPUT.fpf for --pass, a scratch file removed at the end for\n"
        "                  --passes 2\n"
        "  --bitrate K     target data rate in kilobits (1024 bits) per second (default 300)\n"
        "  --cbr, --vbr    rate control for streaming (default) or for local file playback\n"
        "  --quantizer Q   a fixed quantizer, 0 (finest) .. 63 (coarsest), no rate control\n"
        "  --min-q Q, --max-q Q\n"
        "                  the quantizer range of rate control (default 4 .. 56)\n"
        "  --keyint N      at most N frames from one key frame to the next (default 120)\n"
        "  --no-auto-key   no key frames at scene changes\n"
        "  --buffer-initial S, --buffer-optimal S, --buffer-max S\n"
        "                  the buffer model in seconds (default 4, 5, 6; optimal 0 turns the\n"
        "                  model off, and with it resampling)\n"
        "  --spatial-resampling, --temporal-resampling\n"
        "                  allow coding at a smaller size, or dropping frames, to hold the rate\n"
        "  --noise N       temporal noise reduction 0 (off) .. 6\n"
        "  --cpu-use N     processor use of the realtime mode (default 4)\n"
        "  --settings FILE a settings file (.kzs) as the configuration dialog saves it; the\n"
        "                  options above override its fields\n"
        "\n"
        "Report:\n"
        "  --psnr, --ssim  decode the result through the driver (post-processing off) and\n"
        "                  compare it with the input: PSNR of Y, U, V and all samples (the mean\n"
        "                  of the frames and global), luma SSIM\n"
        "  -q              no progress line and no summary\n"
        "  --diagnostics DIR\n"
        "                  the driver's current folder: its \"badframes.stt\", \"section.stt\"\n"
        "                  and the reconstruction dump \"test.raw\" go there\n"
        "\n"
        "Option values are matched without regard to case. Exit status: 0, or 2 on any error\n"
        "(bad usage, unreadable input, unwritable output, a frame the driver refuses).\n");
}

}  // namespace kz9tool
