/*
 * Keeps registry keys and values in one binary file: a header with magic, entry count and
 * checksum, then tagged key and value entries. Reading goes from ReadRegistryStoreFile to
 * ParseRegistryStore, which hands over a store only if the entire file passes its checks. Writing
 * goes through UpdateRegistryStore, which takes the lock, reads the current file, lets the
 * caller's function change the store in memory, and then serializes and replaces the file. The
 * byte format is written and parsed by matching helpers, so a change to one side needs the same
 * change to the other.
 */
#include "platform/posix/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/posix/posix_files.h"

namespace kz9 {
namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'K', 'Z', '9', 'R', 'E', 'G', 1, '\n'};
// 8 + 4 + 4 = 16 bytes, which is also the size of a valid store without entries.
constexpr std::size_t kHeaderSize = kMagic.size() + 8;  // magic, entry count, checksum
constexpr std::uint8_t kTagKey = 1;
constexpr std::uint8_t kTagValue = 2;

// 32-bit FNV-1a: xor first, then multiply, with unsigned wrap-around as part of the definition. It
// detects damage by accident; it is not a cryptographic hash.
std::uint32_t Checksum(std::span<const std::uint8_t> bytes) {
    std::uint32_t h = 2166136261u;
    for (std::uint8_t b : bytes) {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

// Keeps the low 16 bits only. The texts passed through PutText are cut to 511 bytes or fewer
// beforehand, so their lengths fit.
void PutU16(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Low byte first on every host: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutText(std::vector<std::uint8_t>& out, std::string_view s) {
    PutU16(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// Reads inside the given bytes only; every read checks the room left first.
struct Reader {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;

    // pos never passes bytes.size(), so the subtraction cannot wrap, whereas a test of pos + n
    // could overflow for a large n.
    bool Has(std::size_t n) const { return n <= bytes.size() - pos; }
    bool U8(std::uint8_t& v) {
        if (!Has(1)) return false;
        v = bytes[pos++];
        return true;
    }
    bool U16(std::size_t& v) {
        if (!Has(2)) return false;
        v = static_cast<std::size_t>(bytes[pos]) | (static_cast<std::size_t>(bytes[pos + 1]) << 8);
        pos += 2;
        return true;
    }
    bool U32(std::uint32_t& v) {
        if (!Has(4)) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes[pos + i]) << (8 * i);
        pos += 4;
        return true;
    }
    bool Text(std::string& s, std::size_t maxLength) {
        std::size_t n = 0;
        // A failure after U16 leaves pos behind the length field; that is harmless because the
        // parser gives up at the first failed read.
        if (!U16(n) || n > maxLength || !Has(n)) return false;
        s.assign(reinterpret_cast<const char*>(bytes.data() + pos), n);
        pos += n;
        return true;
    }
};

// Creates the directories leading to path (not path itself).
void CreateParentDirectories(const std::string& path) {
    // Starting at 1 skips a leading slash: "/a/b/registry" creates "/a", then "/a/b". For a folder
    // that exists, mkdir merely fails.
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        const std::string dir = path.substr(0, i);
        ::mkdir(dir.c_str(), 0700);  // failures show up when the files are created
    }
}

// The writers' lock, held while the object lives. Open-file-description locks belong to the
// descriptor that took them, not to the process, so two threads of one process that each open
// the lock file exclude each other as two processes do; flock behaves the same where the kernel
// lacks them.
class StoreWriteLock {
  public:
    explicit StoreWriteLock(const std::string& storePath) {
        const std::string path = RegistryStoreLockPath(storePath);
        // A write lock through fcntl needs a descriptor open for writing, hence O_RDWR. O_NOFOLLOW
        // refuses a symbolic link in place of the lock file.
        fd_ = ::open(path.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        struct stat st {};
        // Leaves held_ false with the descriptor open; the destructor still closes it.
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
        held_ = Acquire();
    }
    StoreWriteLock(const StoreWriteLock&) = delete;
    StoreWriteLock& operator=(const StoreWriteLock&) = delete;
    // Closing the descriptor releases the lock.
    ~StoreWriteLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] bool held() const { return held_; }

  private:
    bool Acquire() const {
        // The zeroed start and length cover the whole file whatever its size, and
        // open-file-description locks require l_pid to be 0.
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        for (;;) {
            if (::fcntl(fd_, F_OFD_SETLKW, &whole) == 0) return true;
            // A signal only restarts the wait. EINVAL means the kernel does not know this lock
            // command, which leads to the flock loop; other errors give up.
            if (errno == EINTR) continue;
            if (errno != EINVAL) return false;
            break;
        }
        for (;;) {
            if (::flock(fd_, LOCK_EX) == 0) return true;
            if (errno != EINTR) return false;
        }
    }

    int fd_ = -1;
    bool held_ = false;
};

bool SaveRegistryStore(const std::string& path, const RegistryStore& store) {
    const std::vector<std::uint8_t> bytes = SerializeRegistryStore(store);
    return ReplaceFileAtomically(path, bytes, 0600);
}

}  // namespace

bool RegistryNamesEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            // Bytes outside A to Z must match exactly and the locale plays no part, so "SOFTWARE"
            // equals "Software" everywhere.
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool ParseRegistryStore(std::span<const std::uint8_t> bytes, RegistryStore& store) {
    // Emptied first and filled only after the last check, so a failure at any entry leaves the
    // caller an empty store, not half of one.
    store = RegistryStore{};
    // An oversized file arrives from ReadWholeRegularFile with more than the maximum number of
    // bytes and is turned away here, which makes it count as damaged.
    if (bytes.size() < kHeaderSize || bytes.size() > kRegistryStoreMaxFileSize) return false;
    if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return false;
    Reader r{bytes, kMagic.size()};
    std::uint32_t count = 0;
    std::uint32_t checksum = 0;
    if (!r.U32(count) || !r.U32(checksum)) return false;
    // The checksum covers the entries but not the count. A count that is too high runs out of
    // bytes in the loop, and one that is too low leaves bytes over at the end.
    if (Checksum(bytes.subspan(kHeaderSize)) != checksum) return false;
    RegistryStore parsed;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t tag = 0;
        if (!r.U8(tag)) return false;
        if (tag == kTagKey) {
            std::string key;
            if (!r.Text(key, kRegistryStoreMaxKeyLength)) return false;
            parsed.keys.push_back(std::move(key));
        } else if (tag == kTagValue) {
            RegistryStoreValue v;
            std::uint32_t length = 0;
            // The order matters: length has to be read before it is tested, and Has(length) must
            // hold before the data is copied below.
            if (!r.Text(v.key, kRegistryStoreMaxKeyLength) ||
                !r.Text(v.name, kRegistryStoreMaxNameLength) || !r.U32(v.type) || !r.U32(length) ||
                length > kRegistryStoreMaxDataLength || !r.Has(length)) {
                return false;
            }
            v.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(r.pos),
                          bytes.begin() + static_cast<std::ptrdiff_t>(r.pos + length));
            r.pos += length;
            parsed.values.push_back(std::move(v));
        } else {
            return false;
        }
    }
    if (r.pos != bytes.size()) return false;
    store = std::move(parsed);
    return true;
}

std::vector<std::uint8_t> SerializeRegistryStore(const RegistryStore& store) {
    std::vector<std::uint8_t> body;
    std::uint32_t count = 0;
    for (const std::string& key : store.keys) {
        body.push_back(kTagKey);
        // Cut to the same limit the parser enforces, since a single longer text would make it
        // reject the whole file.
        PutText(body, key.substr(0, kRegistryStoreMaxKeyLength));
        ++count;
    }
    for (const RegistryStoreValue& v : store.values) {
        body.push_back(kTagValue);
        PutText(body, std::string_view(v.key).substr(0, kRegistryStoreMaxKeyLength));
        PutText(body, std::string_view(v.name).substr(0, kRegistryStoreMaxNameLength));
        PutU32(body, v.type);
        // A value with a 3-byte key, a 2-byte name and 5 data bytes takes 1 + 5 + 4 + 4 + 4 + 5 =
        // 23 bytes: tag, key, name, type, length, data.
        const std::size_t length = std::min(v.data.size(), kRegistryStoreMaxDataLength);
        PutU32(body, static_cast<std::uint32_t>(length));
        body.insert(body.end(), v.data.begin(),
                    v.data.begin() + static_cast<std::ptrdiff_t>(length));
        ++count;
    }
    std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
    PutU32(out, count);
    PutU32(out, Checksum(body));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::string RegistryStorePath() {
    // This path is used as it stands, even if relative; the two below count only when they begin
    // with a slash.
    if (const char* p = std::getenv("KZ9_REGISTRY"); p != nullptr && *p != '\0') return p;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') {
        return std::string(x) + "/kz9/registry";
    }
    if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') {
        return std::string(h) + "/.config/kz9/registry";
    }
    return {};
}

RegistryStoreRead ReadRegistryStoreFile(const std::string& path, RegistryStore& store) {
    store = RegistryStore{};
    std::vector<std::uint8_t> bytes;
    switch (ReadWholeRegularFile(path, kRegistryStoreMaxFileSize, bytes)) {
        case FileReadStatus::kOk:
            break;
        case FileReadStatus::kAbsent:
            return RegistryStoreRead::kAbsent;
        case FileReadStatus::kNotRegular:
            return RegistryStoreRead::kNotRegular;
        case FileReadStatus::kFailed:
            return RegistryStoreRead::kUnreadable;
    }
    return ParseRegistryStore(bytes, store) ? RegistryStoreRead::kLoaded
                                            : RegistryStoreRead::kDamaged;
}

bool LoadRegistryStore(const std::string& path, RegistryStore& store) {
    return ReadRegistryStoreFile(path, store) == RegistryStoreRead::kLoaded;
}

std::string RegistryStoreLockPath(const std::string& path) {
    return path + ".lock";
}

bool UpdateRegistryStore(const std::string& path, const RegistryStoreChange& change,
                         RegistryStore& result) {
    result = RegistryStore{};
    if (path.empty()) return false;
    // A path that names a pipe, device or folder gets nothing beside it, not even the lock.
    struct stat st {};
    // A failing stat does not stop the update, because the file may simply not exist yet.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
    // Must come before the lock, whose file lies in the same folder.
    CreateParentDirectories(path);
    // Held until the function returns, so past the save. Reading before the lock is held could
    // bring back an old state and overwrite another writer's values.
    const StoreWriteLock lock(path);
    if (!lock.held()) return false;
    RegistryStore store;
    switch (ReadRegistryStoreFile(path, store)) {
        case RegistryStoreRead::kLoaded:
        case RegistryStoreRead::kAbsent:
        // A damaged file has left store empty, so the change starts from nothing and its save
        // replaces the file.
        case RegistryStoreRead::kDamaged:
            break;
        case RegistryStoreRead::kNotRegular:
        case RegistryStoreRead::kUnreadable:
            return false;
    }
    // When change returns false nothing is saved, but the call still succeeds and hands the store
    // over in result.
    if (change(store) && !SaveRegistryStore(path, store)) return false;
    result = std::move(store);
    return true;
}

bool RegistryStoreHasKey(const RegistryStore& store, std::string_view key) {
    return std::any_of(store.keys.begin(), store.keys.end(),
                       [&](const std::string& k) { return RegistryNamesEqual(k, key); });
}

const RegistryStoreValue* FindRegistryStoreValue(const RegistryStore& store, std::string_view key,
                                                 std::string_view name) {
    for (const RegistryStoreValue& v : store.values) {
        // Points into store, so it is valid only as long as store.values is not changed or
        // destroyed.
        if (RegistryNamesEqual(v.key, key) && RegistryNamesEqual(v.name, name)) return &v;
    }
    return nullptr;
}

}  // namespace kz9
