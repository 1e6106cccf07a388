// kz9: command-line front end of the codec.

#include <array>
#include <csignal>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "commands.h"
#include "decode.h"
#include "encode.h"
#include "info.h"
#include "kz9/kz9.h"

namespace kz9tool {
namespace {

// Each row gives the name, summary, run function and usage function, in that order. Usage lists
// the rows as they stand here, and Main searches them for both dispatch and help. Main tests the
// version and help words first, so a row with one of those names would not be reached.
constexpr std::array<Command, 3> kCommands = {{
    {"encode", "encode pictures (Y4M, raw I420, uncompressed AVI) into an AVI or framed file",
     RunEncode, EncodeUsage},
    {"decode", "decode a KZ9 stream (AVI or framed) to raw, Y4M or PNG", RunDecode, DecodeUsage},
    {"info", "describe a KZ9 stream file", RunInfo, InfoUsage},
}};

void Usage(std::FILE* to) {
    std::fprintf(to, "usage: kz9 <command> [arguments]\n\ncommands:\n");
    for (const Command& c : kCommands) {
        // The names and summaries are string views, which carry a length and need no terminating
        // zero, hence the explicit precision. The name is padded to eight columns.
        std::fprintf(to, "  %-8.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                     static_cast<int>(c.summary.size()), c.summary.data());
    }
    std::fprintf(to,
                 "\n'kz9 help <command>' describes a command; 'kz9 --version' prints the "
                 "version.\n");
}

// Takes the arguments without the program name and returns the process exit code. Errors go to
// stderr, requested help and version text to stdout.
int Main(std::span<const std::string_view> args) {
    if (args.empty()) {
        std::fprintf(stderr, "kz9: no command given; see 'kz9 help'\n");
        return kExitFailure;
    }
    const std::string_view name = args[0];
    if (name == "--version" || name == "version") {
        std::printf("kz9 %s (library %s)\n", KZ9_VERSION_TEXT, kz9_version_string());
        return kExitOk;
    }
    if (name == "help" || name == "--help" || name == "-h") {
        if (args.size() > 1) {
            for (const Command& c : kCommands) {
                if (c.name == args[1]) {
                    c.usage();
                    return kExitOk;
                }
            }
            std::fprintf(stderr, "kz9: unknown command '%.*s'; see 'kz9 help'\n",
                         static_cast<int>(args[1].size()), args[1].data());
            return kExitFailure;
        }
        Usage(stdout);
        return kExitOk;
    }
    for (const Command& c : kCommands) {
        // The command gets what follows its name: 'encode a b' runs RunEncode with {a, b}.
        if (c.name == name) return c.run(args.subspan(1));
    }
    std::fprintf(stderr, "kz9: unknown command '%.*s'; see 'kz9 help'\n",
                 static_cast<int>(name.size()), name.data());
    return kExitFailure;
}

}  // namespace
}  // namespace kz9tool

int main(int argc, char** argv) {
    // A file size limit makes writes fail (and be reported) instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string_view> args;
    // The views point into argv, which outlives them, so no text is copied.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return kz9tool::Main(args);
}
