/*
 * Reads a file into a caller's buffer and replaces a file's contents, using the ANSI Win32 calls.
 * Both paths keep their handle in a small owner that closes it on early returns. Reading fills the
 * buffer in chunks until it is full or the file ends. Replacing writes a temporary file beside the
 * target and then renames it over the target, so the old contents stay until the new ones are
 * complete.
 */
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "platform/files.h"
#include "platform/vfw_types.h"

namespace kz9 {
namespace {

class FileHandle {
  public:
    explicit FileHandle(HANDLE h) : h_(h) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (IsOpen()) CloseHandle(h_);
    }
    [[nodiscard]] bool IsOpen() const { return h_ != INVALID_HANDLE_VALUE; }
    [[nodiscard]] HANDLE get() const { return h_; }
    // Closes early so that the caller can see the result. h_ is cleared first, which keeps the
    // destructor from closing the same handle again; with nothing open it returns true.
    [[nodiscard]] bool Close() {
        const HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h == INVALID_HANDLE_VALUE || CloseHandle(h) != FALSE;
    }

  private:
    HANDLE h_;
};

bool WriteAll(HANDLE h, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // WriteFile takes a 32-bit count, so a 3 GiB span goes out as three 1 GiB calls.
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

}  // namespace

// kOk does not mean that the buffer is full: got tells how much arrived. A file longer than the
// buffer also gives kOk, with only its first bytes read.
FileReadStatus ReadRegularFile(const char* path, std::span<std::uint8_t> buffer, std::size_t& got) {
    got = 0;
    if (path == nullptr || *path == '\0') return FileReadStatus::kAbsent;
    // Opening a directory this way fails with access denied, which would come out as kFailed
    // below; asking first gives kNotRegular.
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return FileReadStatus::kNotRegular;
    }
    // Shared for writing and deletion, so that a save replacing the file is never refused
    // because it is being read.
    FileHandle file(CreateFileA(path, GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsOpen()) {
        const DWORD error = GetLastError();
        return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                   ? FileReadStatus::kAbsent
                   : FileReadStatus::kFailed;
    }
    // Pipes, consoles and devices ("CON", "\\.\pipe\x") would block or never end.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return FileReadStatus::kNotRegular;
    while (got < buffer.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(buffer.size() - got, 1u << 30));
        DWORD read = 0;
        if (!ReadFile(file.get(), buffer.data() + got, chunk, &read, nullptr)) {
            return FileReadStatus::kFailed;
        }
        if (read == 0) break;
        got += read;
    }
    return FileReadStatus::kOk;
}

bool ReplaceFileContents(const char* path, std::span<const std::uint8_t> bytes) {
    if (path == nullptr || *path == '\0') return false;
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
        return false;
    }
    // CREATE_NEW never opens what is already there, so a planted file is not reused.
    std::random_device random;
    std::string temporary;
    HANDLE created = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const unsigned long long tag = (static_cast<unsigned long long>(random()) << 32) ^ random();
        char suffix[32];
        std::snprintf(suffix, sizeof(suffix), ".%016llx.tmp", tag);
        temporary = std::string(path) + suffix;
        created = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        // Only a name clash is worth another tag; other errors end the loop with created still
        // invalid.
        if (created != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) break;
    }
    FileHandle file(created);
    if (!file.IsOpen()) return false;
    const bool written = WriteAll(file.get(), bytes) && FlushFileBuffers(file.get()) != FALSE;
    // Close comes first because the file was opened without sharing: while it is open, neither the
    // move nor the deletion could succeed.
    if (!file.Close() || !written ||
        MoveFileExA(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ==
            FALSE) {
        DeleteFileA(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace kz9
