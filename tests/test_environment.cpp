// Linked into every test program. ctest runs each test in a process of its own, several at a
// time: giving each process a scratch folder of its own (KZ9_TEST_TMP and the working folder,
// where decoding appends its diagnostics) keeps parallel tests from reading each other's files.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct ScratchFolder {
    std::filesystem::path path;

    ScratchFolder() {
        const char* base = std::getenv("KZ9_TEST_TMP");
        const std::filesystem::path root =
            (base != nullptr && *base != '\0') ? base : std::filesystem::temp_directory_path();
        path = root / ("p" + std::to_string(::getpid()));
        std::error_code error;
        std::filesystem::remove_all(path, error);
        std::filesystem::create_directories(path / "work", error);
        if (error) return;
        ::setenv("KZ9_TEST_TMP", path.c_str(), 1);
        std::filesystem::current_path(path / "work", error);
    }
    ~ScratchFolder() {
        std::error_code error;
        std::filesystem::current_path(path.parent_path(), error);
        std::filesystem::remove_all(path, error);
    }
};

const ScratchFolder scratchFolder;

}  // namespace
