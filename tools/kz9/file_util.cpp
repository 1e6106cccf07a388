/*
 * Opens inputs and outputs for the tool and keeps unfinished output out of sight. InputBytes::Open
 * maps a regular file or reads anything else into memory, and presents both as one span.
 * OutputFile::Open picks between writing straight to the target and writing to a temporary file,
 * which Commit then renames or copies. Each temporary file is known in two places: the object,
 * whose destructor removes it, and a small global table, from which a signal handler removes it
 * when the run is interrupted.
 */
#include "file_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kz9tool {

namespace {

// The temporary files of the outputs being written, for the signal handler: an interrupted run
// removes them, so that nothing the user did not ask for is left behind. The only state of the
// process that changes, and only from the thread of the run.
constexpr size_t kTemporarySlots = 4;
// Includes the terminating zero, so the longest path that can be registered has 4095 bytes.
constexpr size_t kTemporaryPathBytes = 4096;
// Plain arrays, because a signal handler may run in the middle of an allocation or a string's
// change and can rely on neither.
char gTemporaries[kTemporarySlots][kTemporaryPathBytes];
volatile std::sig_atomic_t gTemporaryUsed[kTemporarySlots];

// Calls only functions that are permitted in a signal handler. After the cleanup the signal is
// raised again with its default action, so the parent process sees a death by that signal and not
// an ordinary exit.
extern "C" void RemoveTemporariesAndDie(int signal) {
    for (size_t i = 0; i < kTemporarySlots; ++i) {
        if (gTemporaryUsed[i] != 0) ::unlink(gTemporaries[i]);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// The handlers are installed once, on the first call, by the static initializer. slot stays -1
// when the path is too long or the table is full; the file then lacks removal on a signal, but the
// destructor of OutputFile still deletes it.
void RegisterTemporary(const std::string& path, int& slot) {
    static const bool installed = [] {
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(s, RemoveTemporariesAndDie);
        return true;
    }();
    (void)installed;
    slot = -1;
    if (path.size() >= kTemporaryPathBytes) return;
    for (size_t i = 0; i < kTemporarySlots; ++i) {
        if (gTemporaryUsed[i] != 0) continue;
        std::memcpy(gTemporaries[i], path.c_str(), path.size() + 1);
        // Set only after the path is complete, since the handler may run between any two
        // statements and trusts a slot whose flag is set.
        gTemporaryUsed[i] = 1;
        slot = static_cast<int>(i);
        return;
    }
}

// Resetting slot to -1 makes a second call do nothing, as happens when the destructor follows a
// successful Commit.
void ForgetTemporary(int& slot) {
    if (slot >= 0) gTemporaryUsed[slot] = 0;
    slot = -1;
}

}  // namespace

std::string PathError(const std::string& path, int err) {
    return path + ": " + std::strerror(err);
}

File OpenForReading(const std::string& path, std::string& error, const std::string& shown) {
    const std::string& name = shown.empty() ? path : shown;
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        error = PathError(name, errno);
        return f;
    }
    struct stat st {};
    // fopen can succeed on a directory in read mode, with the failure coming only at the first
    // read. Testing the open handle reports it here, where the name is at hand.
    if (::fstat(::fileno(f.get()), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = PathError(name, EISDIR);
        f.reset();
    }
    return f;
}

InputBytes::~InputBytes() {
    // map_ is set only after a successful mmap, and size_ is then the mapped length. Bytes that
    // were read instead belong to owned_, which frees itself.
    if (map_ != nullptr) ::munmap(map_, size_);
}

// Meant for one call per object, as the members describe a single mapping or buffer. The span from
// bytes() is valid only while the object lives.
bool InputBytes::Open(const std::string& path, std::string& error) {
    std::FILE* stream = stdin;
    File owner;
    if (path != "-") {
        owner = OpenForReading(path, error);
        if (!owner) return false;
        stream = owner.get();
    }
    struct stat st {};
    // An empty size cannot be mapped, and some special files report 0 although they have content,
    // so both go to the read loop.
    if (::fstat(::fileno(stream), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        size_ = static_cast<size_t>(st.st_size);
        // The mapping outlives the descriptor, so owner may close the file on return.
        void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, ::fileno(stream), 0);
        if (m != MAP_FAILED) {
            map_ = m;
            data_ = static_cast<const uint8_t*>(m);
            return true;
        }
        size_ = 0;
    }
    std::vector<uint8_t> all;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0)
        all.insert(all.end(), chunk, chunk + n);
    if (std::ferror(stream) != 0) {
        error = PathError(path == "-" ? "standard input" : path, errno != 0 ? errno : EIO);
        return false;
    }
    size_ = all.size();
    // Allocates at least one byte, so that data_ is not null for an empty input.
    owned_ = std::make_unique<uint8_t[]>(size_ == 0 ? 1 : size_);
    if (size_ > 0) std::memcpy(owned_.get(), all.data(), size_);
    data_ = owned_.get();
    return true;
}

// A committed rename has cleared temporary_, so the finished file is not touched; a copied output
// still has its temporary file, which goes here. The slot is released last, so a signal before
// that finds the file still listed.
OutputFile::~OutputFile() {
    file_.reset();
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    ForgetTemporary(slot_);
}

bool OutputFile::Open(const std::string& given, std::string& error, Access access) {
    // Kept absolute, so that the current folder may change before the commit; messages name
    // the path as given.
    shown_ = given;
    std::error_code absoluteError;
    const std::string path =
        given == "-" ? given : std::filesystem::absolute(given, absoluteError).string();
    path_ = absoluteError ? given : path;
    if (path == "-") {
        struct stat st {};
        if ((::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) ||
            access == Access::kSequential) {
            // A redirection into a file: written in place, as any program's output would be.
            const int fd = ::dup(STDOUT_FILENO);
            file_.reset(fd < 0 ? nullptr : ::fdopen(fd, "wb"));
            if (!file_) {
                error = PathError("standard output", errno);
                return false;
            }
            direct_ = true;
            return true;
        }
        std::error_code ec;
        const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
        temporary_ = ((ec ? std::filesystem::path("/tmp") : dir) / "kz9-out-XXXXXX").string();
    } else {
        const std::filesystem::path p(path);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            error = PathError(shown_, EISDIR);
            return false;
        }
        // A device or a pipe is not replaced: the output is made in a temporary file (AVI needs
        // to seek) and copied into it at the end, as for standard output.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            if (access == Access::kSequential) {
                file_.reset(std::fopen(path.c_str(), "wb"));
                if (!file_) {
                    error = PathError(shown_, errno);
                    return false;
                }
                direct_ = true;
                return true;
            }
            spool_ = true;
            const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
            temporary_ = ((ec ? std::filesystem::path("/tmp") : dir) / "kz9-out-XXXXXX").string();
        } else {
            // The temporary file sits in the target's folder because rename cannot cross file
            // systems. For /data/clip.avi it is /data/.clip.avi.kz9- followed by six generated
            // characters.
            const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : ".";
            temporary_ = (dir / ("." + p.filename().string() + ".kz9-XXXXXX")).string();
        }
    }
    // mkstemp replaces the X's in temporary_ itself, so the real name exists only after this call
    // and can be registered only then.
    const int fd = ::mkstemp(temporary_.data());
    if (fd >= 0) RegisterTemporary(temporary_, slot_);
    if (fd < 0) {
        const int err = errno;
        // Nothing was created, so the destructor must find no name to delete. errno was saved
        // first because later calls may change it.
        temporary_.clear();
        error = PathError(path == "-" ? "temporary file" : shown_, err);
        return false;
    }
    ::fchmod(
        fd, 0666 & ~[] {
            // mkstemp makes the file private to its owner; this gives it the permissions of any
            // new file, such as 0644 under a mask of 022. The mask can be read only by setting it,
            // hence the immediate restore.
            const mode_t m = ::umask(0);
            ::umask(m);
            return m;
        }());
    // Opened for reading too, as Commit reads the file back when it has to copy it.
    file_.reset(::fdopen(fd, "w+b"));
    if (!file_) {
        error = PathError(shown_, errno);
        ::close(fd);
        return false;
    }
    return true;
}

bool OutputFile::Commit(std::string& error) {
    const std::string shown = path_ == "-" ? "standard output" : shown_;
    // Write errors may surface only when the buffer is flushed, so this must precede the rename or
    // copy that publishes the output.
    if (std::fflush(file_.get()) != 0 || std::ferror(file_.get()) != 0) {
        error = PathError(shown, errno != 0 ? errno : EIO);
        return false;
    }
    if (direct_) {
        file_.reset();
        return true;
    }
    if (path_ == "-" || spool_) {
        File target;
        std::FILE* to = stdout;
        if (spool_) {
            target.reset(std::fopen(path_.c_str(), "wb"));
            if (!target) {
                error = PathError(shown, errno);
                return false;
            }
            to = target.get();
        }
        std::rewind(file_.get());
        uint8_t chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file_.get())) > 0) {
            if (std::fwrite(chunk, 1, n, to) != n) {
                error = PathError(shown, errno);
                return false;
            }
        }
        // The last part of the copy may still be buffered; a full device would show up only here.
        if (std::fflush(to) != 0) {
            error = PathError(shown, errno);
            return false;
        }
        return true;
    }
    // Closed before the rename, so that the name never refers to a file this object is still
    // writing.
    file_.reset();
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        error = PathError(shown, errno);
        return false;
    }
    // The old name is gone after the rename, so the destructor has nothing to delete and the slot
    // is free for another output.
    temporary_.clear();
    ForgetTemporary(slot_);
    return true;
}

}  // namespace kz9tool
