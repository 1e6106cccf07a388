// kz9: command-line front end of the codec library.

#include <array>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "commands.h"
#include "decode.h"

namespace kz9tool {
namespace {

constexpr std::array<Command, 1> kCommands = {{
    {"decode", "decode a KZ9 stream (AVI or framed) to raw, Y4M or PNG", RunDecode, DecodeUsage},
}};

void Usage() {
    std::fprintf(stderr, "usage: kz9 <command> [arguments]\n\ncommands:\n");
    for (const Command& c : kCommands) {
        std::fprintf(stderr, "  %-8.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                     static_cast<int>(c.summary.size()), c.summary.data());
    }
    std::fprintf(stderr, "\n'kz9 help <command>' describes a command.\n");
}

int Main(std::span<const std::string_view> args) {
    if (args.empty()) {
        Usage();
        return kExitFailure;
    }
    const std::string_view name = args[0];
    if (name == "help" || name == "--help" || name == "-h") {
        if (args.size() > 1) {
            for (const Command& c : kCommands) {
                if (c.name == args[1]) {
                    c.usage();
                    return kExitOk;
                }
            }
            std::fprintf(stderr, "kz9: unknown command '%.*s'\n", static_cast<int>(args[1].size()),
                         args[1].data());
            return kExitFailure;
        }
        Usage();
        return kExitOk;
    }
    for (const Command& c : kCommands) {
        if (c.name == name) return c.run(args.subspan(1));
    }
    std::fprintf(stderr, "kz9: unknown command '%.*s'\n\n", static_cast<int>(name.size()),
                 name.data());
    Usage();
    return kExitFailure;
}

}  // namespace
}  // namespace kz9tool

int main(int argc, char** argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return kz9tool::Main(args);
}
