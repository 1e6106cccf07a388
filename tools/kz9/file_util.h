#pragma once

// Files as the tool opens them: owned handles, the system's reason in every message, and output
// written under a temporary name and renamed into place only when it is complete.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

namespace kz9tool {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// "PATH: REASON" with the system's text for errno value err.
[[nodiscard]] std::string PathError(const std::string& path, int err);

// Opens an existing file for reading; a directory is refused as the system would for a read.
// On failure the error is "PATH: reason", with the path as shown (path itself when empty).
[[nodiscard]] File OpenForReading(const std::string& path, std::string& error,
                                  const std::string& shown = {});

// A whole input file: mapped when it is a regular file (so inputs beyond the memory's size
// work), read into memory otherwise ("-" is standard input).
class InputBytes {
  public:
    InputBytes() = default;
    ~InputBytes();
    InputBytes(const InputBytes&) = delete;
    InputBytes& operator=(const InputBytes&) = delete;

    [[nodiscard]] bool Open(const std::string& path, std::string& error);
    [[nodiscard]] std::span<const uint8_t> bytes() const { return {data_, size_}; }

  private:
    void* map_ = nullptr;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    std::unique_ptr<uint8_t[]> owned_;
};

// Output that appears under its final name only when Commit succeeds: written to a temporary
// file beside it and renamed. Standard output ("-") and an existing device or pipe are not
// renamed over: a temporary file is copied into them at the end (standard output that is a
// regular file is written directly). Destroyed without a commit, it removes the temporary
// file.
class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // kSequential output, which is never sought in, goes straight into standard output, a
    // device or a pipe; kSeekable output (AVI) is copied into them at the end.
    enum class Access { kSeekable, kSequential };
    [[nodiscard]] bool Open(const std::string& path, std::string& error,
                            Access access = Access::kSeekable);
    [[nodiscard]] std::FILE* get() const { return file_.get(); }
    // Flushes, syncs and renames (or copies to standard output). error says why on failure.
    [[nodiscard]] bool Commit(std::string& error);
    [[nodiscard]] const std::string& path() const { return shown_; }

  private:
    std::string path_;  // the final name, absolute; "-" for standard output
    std::string shown_;
    std::string temporary_;
    File file_;
    bool direct_ = false;  // standard output that is a regular file
    bool spool_ = false;   // a device or pipe, copied into at the end
    int slot_ = -1;        // in the table an interrupting signal clears
};

}  // namespace kz9tool
