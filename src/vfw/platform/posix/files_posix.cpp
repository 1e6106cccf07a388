#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>

#include "platform/posix/posix_files.h"

namespace kz9 {
namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

  private:
    int fd_;
};

FileReadStatus StatusOfOpenFailure(int error) {
    return (error == ENOENT || error == ENOTDIR) ? FileReadStatus::kAbsent
                                                 : FileReadStatus::kFailed;
}

// Opens path for reading only if it is a regular file. The first look keeps devices from being
// opened at all (opening some has effects); O_NONBLOCK keeps a pipe that takes the file's place
// between the two looks from blocking the open, and the second look refuses it.
FileReadStatus OpenRegularForReading(const char* path, int& fd) {
    fd = -1;
    struct stat st {};
    if (::stat(path, &st) != 0) return StatusOfOpenFailure(errno);
    if (!S_ISREG(st.st_mode)) return FileReadStatus::kNotRegular;
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return StatusOfOpenFailure(errno);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fd = -1;
        return FileReadStatus::kNotRegular;
    }
    return FileReadStatus::kOk;
}

// Reads until the buffer is full or the file ends; false on a read error.
bool ReadFully(int fd, std::span<std::uint8_t> buffer, std::size_t& got) {
    got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The file that replacing writes into: created exclusively under a name nobody can guess, so a
// link or file planted in the folder is never followed or reused. Removed unless kept.
class TemporaryFile {
  public:
    TemporaryFile(const std::string& target, mode_t mode) : fd_(-1) {
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            const unsigned long long tag =
                (static_cast<unsigned long long>(random()) << 32) ^ random();
            char suffix[32];
            std::snprintf(suffix, sizeof(suffix), ".%016llx.tmp", tag);
            path_ = target + suffix;
            const int fd =
                ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0) {
                fd_ = fd;
                return;
            }
            if (errno != EEXIST) break;
        }
        path_.clear();
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    [[nodiscard]] bool IsOpen() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    // Closes now, reporting what close reports (a write that did not reach the disk).
    [[nodiscard]] bool Close() {
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0;
    }
    // The file now has its final name: nothing to remove.
    void Release() { path_.clear(); }

  private:
    int fd_;
    std::string path_;
};

}  // namespace

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

FileReadStatus ReadRegularFile(const char* path, std::span<std::uint8_t> buffer, std::size_t& got) {
    got = 0;
    if (path == nullptr || *path == '\0') return FileReadStatus::kAbsent;
    int raw = -1;
    const FileReadStatus status = OpenRegularForReading(path, raw);
    if (status != FileReadStatus::kOk) return status;
    FileDescriptor fd(raw);
    return ReadFully(fd.get(), buffer, got) ? FileReadStatus::kOk : FileReadStatus::kFailed;
}

FileReadStatus ReadWholeRegularFile(const std::string& path, std::size_t maxSize,
                                    std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (path.empty()) return FileReadStatus::kAbsent;
    int raw = -1;
    const FileReadStatus status = OpenRegularForReading(path.c_str(), raw);
    if (status != FileReadStatus::kOk) return status;
    FileDescriptor fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return FileReadStatus::kFailed;
    // The size is only a hint (the file may grow while it is read); the limit holds regardless.
    const std::size_t limit = maxSize + 1;
    const std::size_t expected = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    if (expected >= limit) {
        bytes.assign(limit, 0);
        return FileReadStatus::kOk;
    }
    bytes.resize(expected + 1);
    std::size_t total = 0;
    for (;;) {
        std::size_t got = 0;
        if (!ReadFully(fd.get(), std::span(bytes).subspan(total), got)) {
            bytes.clear();
            return FileReadStatus::kFailed;
        }
        total += got;
        if (total < bytes.size() || total >= limit) break;
        bytes.resize(std::min(limit, bytes.size() * 2));
    }
    bytes.resize(total);
    return FileReadStatus::kOk;
}

bool ReplaceFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes,
                           mode_t newFileMode) {
    if (path.empty()) return false;
    std::string target = path;
    struct stat st {};
    bool exists = false;
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            // Through a link, the file it names is replaced, as writing into it would; the link
            // stays.
            const std::unique_ptr<char, decltype(&std::free)> resolved(
                ::realpath(path.c_str(), nullptr), &std::free);
            if (resolved == nullptr || ::stat(resolved.get(), &st) != 0) return false;
            target = resolved.get();
        }
        if (!S_ISREG(st.st_mode) || ::access(target.c_str(), W_OK) != 0) return false;
        exists = true;
    } else if (errno != ENOENT) {
        return false;
    }

    TemporaryFile temporary(target, newFileMode);
    if (!temporary.IsOpen()) return false;
    if (exists) (void)::fchmod(temporary.fd(), st.st_mode & 07777);
    if (!WriteAll(temporary.fd(), bytes) || ::fsync(temporary.fd()) != 0 || !temporary.Close()) {
        return false;
    }
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) return false;
    temporary.Release();
    // Make the rename itself durable.
    FileDescriptor dir(::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
    return true;
}

bool ReplaceFileContents(const char* path, std::span<const std::uint8_t> bytes) {
    if (path == nullptr) return false;
    return ReplaceFileAtomically(path, bytes, 0666);
}

}  // namespace kz9
