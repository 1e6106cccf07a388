/*
 * Pushes arbitrary bytes through the driver's three ways of taking in settings: the state blob
 * message, the settings file and the registry store. Each harness works out independently what the
 * bytes should produce, sends them through the real entry points and returns the first difference
 * as text, with an empty failure meaning agreement. The registry and settings files live in one
 * scratch directory, which must be chosen before a harness that writes them runs, since an
 * instance reads its registry while it opens. Inputs are copied into buffers of their own size, so
 * that a read past the end can be noticed.
 */
#include "support/settings_harness.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "driver/driver_instance.h"
#include "driver/driver_proc.h"
#include "driver/load_init.h"
#include "platform/posix/registry_store.h"
#include "platform/registry.h"
#include "platform/vfw_types.h"
#include "settings/codec_settings.h"

namespace kz9test {
namespace {

// Both file paths are derived from this one string, so changing it moves the registry and the
// settings file together. It is /tmp until a caller sets it.
std::string& ScratchDirectory() {
    static std::string directory = "/tmp";
    return directory;
}

std::string RegistryPath() {
    return ScratchDirectory() + "/registry";
}

std::string SettingsFilePath() {
    return ScratchDirectory() + "/settings.kzs";
}

// A fresh buffer holding exactly the bytes given.
std::vector<uint8_t> ExactCopy(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    copy.shrink_to_fit();
    return copy;
}

// Reads little-endian whatever the host's byte order: 34 12 00 00 gives 0x1234. Nothing checks the
// offset, so callers must make sure that four bytes are there.
uint32_t U32At(std::span<const uint8_t> b, size_t offset) {
    return static_cast<uint32_t>(b[offset]) | (static_cast<uint32_t>(b[offset + 1]) << 8) |
           (static_cast<uint32_t>(b[offset + 2]) << 16) |
           (static_cast<uint32_t>(b[offset + 3]) << 24);
}

// The same four bytes read as signed: FF FF FF FF gives -1.
int32_t I32At(std::span<const uint8_t> b, size_t offset) {
    return static_cast<int32_t>(U32At(b, offset));
}

// The inverse of U32At, with the same condition that four bytes exist at the offset.
void PutU32(std::span<uint8_t> b, size_t offset, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool WriteFile(const std::string& path, std::span<const uint8_t> bytes) {
    // Closing is part of the result, since buffered data may fail to be written only at that
    // point, and it happens even after a short write.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool written =
        bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

// The driver's exported entry is this call after the load-time initialisation.
LRESULT Send(DWORD_PTR id, UINT message, LPARAM param1, LPARAM param2) {
    // Repeated before each message, so that no harness depends on an earlier call having
    // initialised the library.
    kz9::EnsureLibraryInitialised();
    return kz9::DispatchDriverMessage(id, nullptr, message, param1, param2);
}

// The returned number identifies the instance in later messages; the harnesses take 0 as a failed
// open.
DWORD_PTR Open(DWORD fourCC) {
    ICOPEN open{};
    open.dwSize = sizeof(open);
    open.fccType = ICTYPE_VIDEO;
    open.fccHandler = fourCC;
    return static_cast<DWORD_PTR>(Send(0, DRV_OPEN, 0, reinterpret_cast<LPARAM>(&open)));
}

// The id is the instance's address, so the reference is good only while the instance is open and
// must not be asked for with id 0.
const kz9::DriverInstance& InstanceOf(DWORD_PTR id) {
    return *reinterpret_cast<const kz9::DriverInstance*>(id);
}

// Closes the instance on every path out of a harness.
struct OpenInstance {
    DWORD_PTR id = 0;
    explicit OpenInstance(DWORD fourCC) : id(Open(fourCC)) {}
    ~OpenInstance() {
        // An instance that never opened has nothing to close.
        if (id != 0) (void)Send(id, DRV_CLOSE, 0, 0);
    }
    OpenInstance(const OpenInstance&) = delete;
    OpenInstance& operator=(const OpenInstance&) = delete;
};

std::string Describe(const char* what, size_t offset, int64_t got, int64_t want) {
    return std::string(what) + " at offset " + std::to_string(offset) + ": got " +
           std::to_string(got) + ", want " + std::to_string(want);
}

// ---- state blob ---------------------------------------------------------------------------

constexpr size_t kBlobSize = kz9::kSettingsBlobSize;
constexpr size_t kFullBlobSize = kz9::kFullStateBlobSize;
// Fills buffers before a read, so that bytes the driver left alone can be told from bytes it set
// to zero.
constexpr uint8_t kCanary = 0xA5;

// The settings blob that ICM_GETSTATE must give after ICM_SETSTATE accepted `in`: every field
// as it stands, the flags as 0 or 1, the frame size 16-aligned in the 32-bit frame-size word,
// the frame rate divided out (the divisor read back as 1), strings zero-padded after their first
// zero. Offsets whose value the code leaves open (the frame rate for a divisor of 0 or a sum
// that overflows 32 bits) are marked in `unchecked`.
std::array<uint8_t, kBlobSize> ExpectedReadBack(std::span<const uint8_t> in, DWORD fourCC,
                                                std::array<bool, kBlobSize>& unchecked) {
    // Starts from zeros, so an offset that no step below fills, such as 136, is expected to read
    // back as 0.
    std::array<uint8_t, kBlobSize> out{};
    unchecked.fill(false);
    PutU32(out, 0, fourCC);
    PutU32(out, 4, 1);
    PutU32(out, 8, 1720);
    // Rounds up to a multiple of 16: 50 becomes 64 and 100 becomes 112. The unsigned type makes a
    // sum past the top wrap instead of being undefined.
    const uint32_t w = (static_cast<uint32_t>(I32At(in, 12)) + 15u) & ~15u;
    const uint32_t h = (static_cast<uint32_t>(I32At(in, 16)) + 15u) & ~15u;
    // Added, not combined with OR, so a height of 65536 or more carries into the width half. Width
    // 64 with height 65536 gives 65 and 0 when split again below.
    const uint32_t frameSize = (w << 16) + h;
    PutU32(out, 12, frameSize >> 16);
    PutU32(out, 16, frameSize & 0xFFFF);
    const int64_t rate = I32At(in, 28);
    const int64_t divisor = I32At(in, 32);
    // Half the divisor is added so that the division rounds: 2997 over 100 gives 3047 / 100 = 30.
    // The 64-bit types keep the sum exact, so the range test below can see an overflow.
    const int64_t sum = rate + divisor / 2;
    // The last condition excludes INT32_MIN / -1, whose quotient does not fit in 32 bits.
    if (divisor != 0 && sum >= std::numeric_limits<int32_t>::min() &&
        sum <= std::numeric_limits<int32_t>::max() && !(sum == INT32_MIN && divisor == -1)) {
        PutU32(out, 28, static_cast<uint32_t>(static_cast<int32_t>(sum / divisor)));
    } else {
        std::fill_n(unchecked.begin() + 28, 4, true);
    }
    PutU32(out, 32, 1);
    // Offsets of the fields that read back as 0 or 1, so a stored 7 is expected as 1. Other fields
    // in the loop must come back bit for bit.
    constexpr std::array<size_t, 5> kFlags = {44, 64, 68, 104, 132};
    for (size_t offset = 20; offset <= 188; offset += 4) {
        // Offsets 28 and 32 were settled above, and copying the input over them would undo the
        // divided rate.
        if (offset == 28 || offset == 32 || offset == 136) continue;
        const uint32_t v = U32At(in, offset);
        const bool flag = std::find(kFlags.begin(), kFlags.end(), offset) != kFlags.end();
        PutU32(out, offset, flag ? (v != 0 ? 1u : 0u) : v);
    }
    // Three strings of 512 bytes each. Copying stops at the first zero, so bytes behind it are
    // expected as zero and not as they were sent; a string without any zero keeps all 512 bytes.
    for (size_t start : {size_t{192}, size_t{704}, size_t{1216}}) {
        for (size_t i = 0; i < 512 && in[start + i] != 0; ++i) out[start + i] = in[start + i];
    }
    return out;
}

// Reports the first differing byte, or an empty string when all compared bytes agree. `got` may be
// longer than the settings blob but never shorter; what lies beyond kBlobSize is left to the
// caller.
std::string CompareBlob(std::span<const uint8_t> got, std::span<const uint8_t, kBlobSize> want,
                        const std::array<bool, kBlobSize>* unchecked, const char* what) {
    for (size_t i = 0; i < kBlobSize; ++i) {
        if (unchecked != nullptr && (*unchecked)[i]) continue;
        if (got[i] != want[i]) return Describe(what, i, got[i], want[i]);
    }
    return {};
}

// ICM_GETSTATE into an exact-size buffer of `size` bytes filled with a canary.
struct ReadState {
    int64_t result = 0;
    std::vector<uint8_t> bytes;
};
// The size passed on is that of the buffer, so a short request tests the driver's refusal, and the
// canary shows whether it wrote anyway.
ReadState GetState(DWORD_PTR id, size_t size) {
    ReadState s;
    s.bytes.assign(size, kCanary);
    s.bytes.shrink_to_fit();
    s.result =
        Send(id, ICM_GETSTATE, reinterpret_cast<LPARAM>(s.bytes.data()), static_cast<LPARAM>(size));
    return s;
}

// Run at the end of the state harness to show that a blob has not changed which codec the instance
// reports.
std::string CheckGetInfo(DWORD_PTR id, DWORD fourCC) {
    std::vector<uint8_t> buffer(sizeof(ICINFO));
    buffer.shrink_to_fit();
    const LRESULT r = Send(id, ICM_GETINFO, reinterpret_cast<LPARAM>(buffer.data()),
                           static_cast<LPARAM>(buffer.size()));
    if (r != static_cast<LRESULT>(sizeof(ICINFO))) return "ICM_GETINFO result";
    // Copied into a real ICINFO, so that its fields are not read through a byte buffer.
    ICINFO info{};
    std::memcpy(&info, buffer.data(), sizeof(info));
    if (info.fccHandler != fourCC || info.fccType != ICTYPE_VIDEO)
        return "ICM_GETINFO names another codec after ICM_SETSTATE";
    return {};
}

struct Pending {
    int32_t code;
    intptr_t value;
    bool operator==(const Pending&) const = default;
};
// Returns a copy, so a value taken before ICM_SETSTATE can still be compared after it.
Pending PendingOf(DWORD_PTR id) {
    const kz9::DecompressState& d = InstanceOf(id).decompress;
    return {d.pendingCode, d.pendingValue};
}

// ---- registry values ----------------------------------------------------------------------

// "%ld" as the registry's decimal values are read: white space, a sign, digits; the value held
// to the 32-bit range. No digits: the destination keeps what it had.
bool ParseDecimal(std::span<const uint8_t> value, int32_t& out) {
    // Only the first 63 bytes count, and a zero among them ends the text sooner. Digits past that
    // point do not change the number.
    const size_t limit = std::min<size_t>(value.size(), 63);
    std::string_view text(reinterpret_cast<const char*>(value.data()), limit);
    text = text.substr(0, std::min(text.find('\0'), text.size()));
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Returning before `out` is touched is what keeps the caller's default for text such as "abc",
    // a lone sign or an empty value.
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    int64_t v = 0;
    // Holding the value at 2^40 keeps the next multiplication by 10 inside 64 bits however many
    // digits follow, and it is still far beyond the 32-bit range, so the clamp gives the same
    // limit. "99999999999" ends as 2147483647 and "-12x" as -12.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        v = std::min<int64_t>(v * 10 + (text[i] - '0'), int64_t{1} << 40);
    v = negative ? -v : v;
    out = static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                   std::numeric_limits<int32_t>::max()));
    return true;
}

bool WriteStore(const kz9::RegistryStore& store) {
    return WriteFile(RegistryPath(), kz9::SerializeRegistryStore(store));
}

// Order matters as well as content: the same values listed in another order count as different.
// Sizes are compared first, so that the index is valid in both lists.
std::string CheckStoresEqual(const kz9::RegistryStore& a, const kz9::RegistryStore& b,
                             const char* what) {
    if (a.keys != b.keys) return std::string(what) + ": keys differ";
    if (a.values.size() != b.values.size()) return std::string(what) + ": value counts differ";
    for (size_t i = 0; i < a.values.size(); ++i) {
        const auto& x = a.values[i];
        const auto& y = b.values[i];
        if (x.key != y.key || x.name != y.name || x.type != y.type || x.data != y.data)
            return std::string(what) + ": value " + std::to_string(i) + " differs";
    }
    return {};
}

// What a parsed store must satisfy, and that it survives being written and read back.
std::string CheckParsedStore(const kz9::RegistryStore& store, uint32_t count) {
    // Keys and values share the single count of the header, so an entry that was dropped or
    // invented shows up here.
    if (store.keys.size() + store.values.size() != count)
        return "parsed entries do not match the header's count";
    for (const auto& k : store.keys) {
        if (k.size() > kz9::kRegistryStoreMaxKeyLength) return "key longer than allowed";
    }
    for (const auto& v : store.values) {
        if (v.key.size() > kz9::kRegistryStoreMaxKeyLength ||
            v.name.size() > kz9::kRegistryStoreMaxNameLength ||
            v.data.size() > kz9::kRegistryStoreMaxDataLength)
            return "value longer than allowed";
    }
    // Serialized into an exact copy and parsed again, so the writer and the parser are checked
    // against each other and not only against this input.
    const std::vector<uint8_t> written = ExactCopy(kz9::SerializeRegistryStore(store));
    kz9::RegistryStore again;
    if (!kz9::ParseRegistryStore(written, again)) return "a written store does not parse";
    if (std::string f = CheckStoresEqual(store, again, "written and read back"); !f.empty())
        return f;
    return {};
}

// Every value whose key the store lists reads back through an opened key, truncated to the
// destination as the registry truncates.
std::string CheckQueries(const kz9::RegistryStore& store) {
    // Looks at no more than eight usable values, which bounds the work for a large store. The
    // store must already be in the registry file, because the keys are opened through the registry
    // and not from `store`.
    size_t checked = 0;
    for (const auto& v : store.values) {
        if (checked == 8) break;
        if (v.key.empty() || !kz9::RegistryStoreHasKey(store, v.key)) continue;
        ++checked;
        const kz9::RegistryKey key = kz9::RegistryKey::OpenForQuery(v.key);
        if (!key.IsOpen()) return "a listed key does not open";
        // A store can hold the same key and name more than once, so the value read is compared
        // with what the store's own lookup returns and not with `v`.
        const kz9::RegistryStoreValue* first = kz9::FindRegistryStoreValue(store, v.key, v.name);
        std::array<uint8_t, 64> destination{};
        size_t copied = 0;
        kz9::RegistryValueType type{};
        if (key.Query(v.name, destination, copied, &type) != kz9::RegistryStatus::kOk)
            return "a stored value does not read";
        // A value of 100 bytes is expected to give its first 64, and one of 10 bytes all 10, with
        // the copied count saying which.
        const size_t want = std::min(first->data.size(), destination.size());
        if (copied != want ||
            !std::equal(destination.begin(), destination.begin() + want, first->data.begin()))
            return "a stored value reads back differently";
        if (static_cast<uint32_t>(type) != first->type) return "a stored value changes type";
    }
    return {};
}

}  // namespace

// The environment variable is set together with the directory, so that the driver reads the
// registry file the harnesses write. Setting one without the other would separate them.
void UseHarnessScratchDirectory(const std::string& directory) {
    ScratchDirectory() = directory;
    ::setenv("KZ9_REGISTRY", RegistryPath().c_str(), 1);
}

ScopedHarnessScratch::ScopedHarnessScratch(const std::string& name) {
    // Saved as a string of its own, because the pointer from getenv may not survive the setenv
    // made below. No value is a state of its own, which the destructor restores by unsetting the
    // variable.
    if (const char* old = std::getenv("KZ9_REGISTRY"); old != nullptr) savedRegistry_ = old;
    const char* base = std::getenv("KZ9_TEST_TMP");
    // The process id keeps test programs that run at the same time out of each other's files. The
    // result of mkdir is ignored, so a directory that already exists is used again.
    const std::string directory = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                                  "/" + name + "-" + std::to_string(::getpid());
    (void)::mkdir(directory.c_str(), 0700);
    UseHarnessScratchDirectory(directory);
}

ScopedHarnessScratch::~ScopedHarnessScratch() {
    // Uses the scratch directory's own paths, so it does not depend on the environment variable
    // restored below.
    RemoveHarnessScratchFiles();
    if (savedRegistry_.has_value()) {
        ::setenv("KZ9_REGISTRY", savedRegistry_->c_str(), 1);
    } else {
        ::unsetenv("KZ9_REGISTRY");
    }
}

// Returns an empty string when no directory can be made. It only creates one;
// UseHarnessScratchDirectory has to follow before the harnesses use it.
std::string MakeHarnessScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/kz9-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

// Files that were never written are passed over silently. The directory goes last, and rmdir
// leaves it in place if anything else is still inside.
void RemoveHarnessScratchFiles() {
    std::remove(RegistryPath().c_str());
    std::remove(kz9::RegistryStoreLockPath(RegistryPath()).c_str());
    std::remove(SettingsFilePath().c_str());
    (void)::rmdir(ScratchDirectory().c_str());
}

// The 32-bit FNV-1a hash: the exclusive or comes before the multiplication, and the product wraps
// at 32 bits. An empty body gives the starting value 2166136261.
uint32_t RegistryStoreChecksum(std::span<const uint8_t> body) {
    uint32_t h = 2166136261u;
    for (uint8_t b : body) {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

// Builds the input RunStateBlobHarness takes apart: three control bytes, then the blob unchanged.
std::vector<uint8_t> EncodeStateBlobInput(uint8_t options, uint8_t adjust0, uint8_t adjust1,
                                          std::span<const uint8_t> blob) {
    std::vector<uint8_t> out(3 + blob.size());
    out[0] = options;
    out[1] = adjust0;
    out[2] = adjust1;
    std::copy(blob.begin(), blob.end(), out.begin() + 3);
    return out;
}

// Sends one blob to a fresh instance and predicts the result, the pending option and the state
// read back. Before and after snapshots show that a refused blob left no trace. Fewer than three
// bytes carry no controls and pass without opening an instance.
StateBlobOutcome RunStateBlobHarness(std::span<const uint8_t> data) {
    StateBlobOutcome outcome;
    if (data.size() < 3) return outcome;
    const uint8_t options = data[0];
    const uint8_t adjust0 = data[1];
    const uint8_t adjust1 = data[2];
    std::vector<uint8_t> blob(data.begin() + 3, data.end());
    const DWORD fourCC = (options & kStateBlobOpenKZ91) ? kz9::kFourCCKZ91 : kz9::kFourCCKZ90;
    // Arbitrary bytes rarely start with the right FourCC and kind. Stamping them lets more inputs
    // reach the field handling, and the size tests keep the writes inside a short blob.
    if ((options & kStateBlobStampFourCC) && blob.size() >= 4) PutU32(blob, 0, fourCC);
    if ((options & kStateBlobStampKind) && blob.size() >= 8) PutU32(blob, 4, 1);

    // The declared size never exceeds the buffer: the host owns that promise.
    LPARAM declared = static_cast<LPARAM>(blob.size());
    bool nullBlob = false;
    switch (options & 0x0C) {
        case kStateBlobSizeShorter:
            // Takes off 1 to 256 bytes and stops at 0: a 10-byte blob with adjust0 of 3 is
            // declared as 6.
            declared = std::max<LPARAM>(0, declared - (adjust0 + 1));
            break;
        case kStateBlobSizeNegative:
            // Gives -1 to -256, with nothing copied into the buffer for it.
            declared = -static_cast<LPARAM>(adjust0 + 1);
            break;
        case kStateBlobSizeNullBlob:
            nullBlob = true;
            break;
        default:
            break;
    }
    // The copy is cut to the declared size, so a read beyond what was declared is also a read
    // beyond the buffer.
    const size_t used = static_cast<size_t>(std::max<LPARAM>(0, declared));
    const std::vector<uint8_t> sent = ExactCopy(std::span<const uint8_t>(blob).first(used));

    OpenInstance instance(fourCC);
    if (instance.id == 0) return {"DRV_OPEN failed", 0};
    const DWORD_PTR id = instance.id;
    // Taken before the blob is sent, because it is the reference for the case in which the blob
    // must change nothing.
    const ReadState before = GetState(id, kBlobSize);
    const Pending pendingBefore = PendingOf(id);
    if (before.result != 0) return {"ICM_GETSTATE of a fresh instance failed", 0};

    const void* pointer = nullBlob ? nullptr : static_cast<const void*>(sent.data());
    outcome.setStateResult = Send(id, ICM_SETSTATE, reinterpret_cast<LPARAM>(pointer), declared);

    // The result the blob's head and size call for, on an instance that is not compressing.
    int64_t want = 0;
    // The size test comes first, since the FourCC and the kind take eight bytes. A blob that fails
    // any of these tests is expected to return 0.
    if (!nullBlob && declared >= 8 && U32At(sent, 0) == fourCC) {
        const int32_t kind = I32At(sent, 4);
        // -1 stands in when the code is not wholly present; the size test in the next condition
        // refuses such a blob in any case.
        const int32_t code = declared >= 16 ? I32At(sent, 8) : -1;
        // Address-carrying options are never taken from a blob.
        if (kind == 0 && declared >= 16 && code != 4 && code != 7) want = 16;
        // A longer blob is still expected to return kBlobSize, so bytes after the settings are not
        // counted as used.
        if (kind == 1 && declared >= static_cast<LPARAM>(kBlobSize)) want = kBlobSize;
    }
    if (outcome.setStateResult != want) {
        outcome.failure = Describe("ICM_SETSTATE result", 0, outcome.setStateResult, want);
        return outcome;
    }

    const Pending pendingAfter = PendingOf(id);
    // Only an accepted option blob may change the pending pair, and it must do so exactly. A
    // settings blob has to leave it alone just as a refused one does.
    if (want == 16) {
        const Pending sentOption{I32At(sent, 8), I32At(sent, 12)};
        if (!(pendingAfter == sentOption)) {
            outcome.failure = "an option blob did not become the pending decoder option";
            return outcome;
        }
    } else if (!(pendingAfter == pendingBefore)) {
        outcome.failure = "ICM_SETSTATE changed the pending decoder option";
        return outcome;
    }

    // Read the state back into the buffer the input chooses.
    size_t getSize = kBlobSize;
    switch (options & 0x30) {
        case kStateBlobGet2160:
            getSize = kFullBlobSize;
            break;
        case kStateBlobGetTooSmall:
            // Between 1 and 256 bytes short of the settings blob, so the request must be refused.
            getSize = kBlobSize - 1 - adjust1;
            break;
        case kStateBlobGetQueryFirst:
            // A null buffer of size 0 asks for the size. The answer is the full size, even though
            // this instance has no encoder record to give; the ordinary read follows.
            if (const LRESULT r = Send(id, ICM_GETSTATE, 0, 0);
                r != static_cast<LRESULT>(kFullBlobSize)) {
                outcome.failure = Describe("ICM_GETSTATE size query", 0, r, kFullBlobSize);
                return outcome;
            }
            break;
        default:
            break;
    }
    const ReadState after = GetState(id, getSize);
    if (getSize < kBlobSize) {
        if (after.result != ICERR_BADSIZE) {
            outcome.failure = Describe("ICM_GETSTATE short buffer", 0, after.result, -7);
            return outcome;
        }
        // A refusal must come before any writing, so even one changed byte is a failure.
        if (std::any_of(after.bytes.begin(), after.bytes.end(),
                        [](uint8_t b) { return b != kCanary; })) {
            outcome.failure = "ICM_GETSTATE wrote into a buffer it refused";
            return outcome;
        }
    } else {
        if (after.result != 0) {
            outcome.failure = Describe("ICM_GETSTATE result", 0, after.result, 0);
            return outcome;
        }
        // Without an encoder nothing is appended after the settings blob.
        if (std::any_of(after.bytes.begin() + kBlobSize, after.bytes.end(),
                        [](uint8_t b) { return b != kCanary; })) {
            outcome.failure = "ICM_GETSTATE wrote an encoder record without an encoder";
            return outcome;
        }
        if (want == kBlobSize) {
            std::array<bool, kBlobSize> unchecked{};
            const auto expected = ExpectedReadBack(sent, fourCC, unchecked);
            outcome.failure = CompareBlob(after.bytes, expected, &unchecked, "read back");
            if (!outcome.failure.empty()) return outcome;

            // What was read back is a fixed point once its frame size is stable.
            const uint32_t width = U32At(after.bytes, 12);
            // A width such as 65, left by a height carry, would be rounded up to 80 if sent again,
            // so the blob would not return unchanged. Such sizes are left out of the repeat test.
            if (width % 16 == 0 && width <= 0xFFF0) {
                const std::vector<uint8_t> again =
                    ExactCopy(std::span<const uint8_t>(after.bytes).first(kBlobSize));
                const LRESULT r = Send(id, ICM_SETSTATE, reinterpret_cast<LPARAM>(again.data()),
                                       static_cast<LPARAM>(again.size()));
                const ReadState third = GetState(id, kBlobSize);
                if (r != static_cast<LRESULT>(kBlobSize) || third.result != 0 ||
                    third.bytes != again) {
                    outcome.failure = "a blob read back does not restore the same state";
                    return outcome;
                }
            }
        } else {
            // Nothing used: the settings are as they were.
            outcome.failure = CompareBlob(
                after.bytes, std::span<const uint8_t, kBlobSize>(before.bytes.data(), kBlobSize),
                nullptr, "settings changed by an unused blob");
            if (!outcome.failure.empty()) return outcome;
        }
    }
    outcome.failure = CheckGetInfo(id, fourCC);
    return outcome;
}

// Uses one set of bytes three times: as a record in memory, as a settings file, and as the
// registry values read on opening. `expected` is built by hand and carried through all three, so
// its changes have to stay in this order.
SettingsFileOutcome RunSettingsFileHarness(std::span<const uint8_t> data) {
    SettingsFileOutcome outcome;
    const std::vector<uint8_t> bytes = ExactCopy(data);
    // Bytes past one record are not compared, and a shorter input covers only the front of the
    // defaults.
    const size_t present = std::min(bytes.size(), kz9::kSettingsRecordSize);

    // The record the bytes give over the defaults: the bytes present, then the defaults.
    kz9::SettingsRecordBytes expected = kz9::SerializeSettings(kz9::CodecSettings{});
    std::copy_n(bytes.begin(), present, expected.begin());

    kz9::CodecSettings direct;
    kz9::DeserializeSettings(bytes, direct);
    // Compared in serialized form, so a field that is read but not kept is found as well.
    if (kz9::SerializeSettings(direct) != expected) {
        outcome.failure = "a record read from bytes does not keep them";
        return outcome;
    }

    if (!WriteFile(SettingsFilePath(), bytes)) {
        outcome.failure = "scratch settings file not writable";
        return outcome;
    }
    // A file holding a whole record is a settings file (a longer one is read for its first
    // record); anything shorter leaves the settings as they were.
    kz9::CodecSettings fromFile;
    outcome.loaded = kz9::LoadSettingsFile(SettingsFilePath().c_str(), fromFile);
    const bool complete = bytes.size() >= kz9::kSettingsRecordSize;
    if (outcome.loaded != complete) {
        outcome.failure = complete ? "a complete settings file did not load"
                                   : "an incomplete settings file loaded";
        return outcome;
    }
    // A refused file must leave `fromFile` equal to fresh defaults, so a partial read that had
    // already changed fields would show here.
    if (kz9::SerializeSettings(fromFile) !=
        (complete ? expected : kz9::SerializeSettings(kz9::CodecSettings{}))) {
        outcome.failure = complete ? "a settings file and its bytes give different records"
                                   : "a refused settings file changed the settings";
        return outcome;
    }

    // The same bytes as the registry values an instance reads when it opens.
    const bool kz91 = bytes.size() % 2 == 1;
    // The parity of the length selects the codec, so both registry keys are reached without
    // spending an input byte on the choice.
    const std::string key = kz91 ? kz9::kRegistryKeyKZ91 : kz9::kRegistryKeyKZ90;
    kz9::RegistryStore store;
    store.keys.push_back(key);
    // All five values hold the same bytes, so the expected result of each can be worked out from
    // the one input.
    for (const char* name : {kz9::kValueSettings, kz9::kValueRootDirectory, kz9::kValueCpuFree,
                             kz9::kValuePostProcessingLevel, kz9::kValueDeinterlace}) {
        store.values.push_back({key, name, 3, bytes});
    }
    if (!WriteStore(store)) {
        outcome.failure = "scratch registry not writable";
        return outcome;
    }
    OpenInstance instance(kz91 ? kz9::kFourCCKZ91 : kz9::kFourCCKZ90);
    if (instance.id == 0) {
        outcome.failure = "DRV_OPEN failed";
        return outcome;
    }
    const kz9::DriverInstance& opened = InstanceOf(instance.id);

    // The registry's root directory (at most its 512 bytes, the rest zero) replaces the one in
    // "bSettings".
    const size_t rootLength = std::min(bytes.size(), kz9::kSettingsStringSize);
    // The whole field is cleared before the copy; otherwise the end of the path from the settings
    // record would remain behind a shorter root directory. Three input bytes leave 3 set and 509
    // zero.
    std::fill_n(expected.begin() + kz9::kSettingsRootDirectoryOffset, kz9::kSettingsStringSize,
                uint8_t{0});
    std::copy_n(bytes.begin(), rootLength, expected.begin() + kz9::kSettingsRootDirectoryOffset);
    if (kz9::SerializeSettings(opened.settings) != expected) {
        outcome.failure = "an opened instance does not hold the registry's settings";
        return outcome;
    }
    // Starts at the default because ParseDecimal leaves it alone when the bytes do not begin with
    // a number.
    int32_t cpuFree = kz9::kDefaultCpuFree;
    (void)ParseDecimal(bytes, cpuFree);
    if (opened.decompress.cpuFree != cpuFree) {
        outcome.failure = Describe("\"strCPUFree\" read", 0, opened.decompress.cpuFree, cpuFree);
        return outcome;
    }
    const ReadState state = GetState(instance.id, kBlobSize);
    if (state.result != 0) outcome.failure = "ICM_GETSTATE of the opened instance failed";
    return outcome;
}

// Parses the bytes as given, then again with the checksum corrected, and puts the better of the
// two in place as the live registry. `store` always describes what was last parsed successfully,
// and the loader and the key queries are measured against it.
RegistryStoreOutcome RunRegistryStoreHarness(std::span<const uint8_t> data) {
    RegistryStoreOutcome outcome;
    const std::vector<uint8_t> bytes = ExactCopy(data);
    // The entry count at offset 8. A header that is too short gives 0.
    const auto header = [](std::span<const uint8_t> b) {
        return b.size() >= kRegistryStoreHeaderSize ? U32At(b, 8) : 0u;
    };

    kz9::RegistryStore store;
    // Put there on purpose: a parser that refuses its input without clearing the destination would
    // leave this key behind and be caught below.
    store.keys.emplace_back("left over");
    outcome.parsed = kz9::ParseRegistryStore(bytes, store);
    if (!outcome.parsed && (!store.keys.empty() || !store.values.empty())) {
        outcome.failure = "a refused file does not read as an empty store";
        return outcome;
    }
    if (outcome.parsed) {
        outcome.failure = CheckParsedStore(store, header(bytes));
        if (!outcome.failure.empty()) return outcome;
    }

    // The same bytes with a matching checksum, so that a mutated body is parsed rather than
    // refused at the header.
    std::vector<uint8_t> fixed = ExactCopy(bytes);
    // Only the checksum is repaired. Input without the leading name would still be refused, so it
    // is not tried.
    if (fixed.size() >= kRegistryStoreHeaderSize && std::memcmp(fixed.data(), "KZ9REG", 6) == 0) {
        PutU32(fixed, 12,
               RegistryStoreChecksum(
                   std::span<const uint8_t>(fixed).subspan(kRegistryStoreHeaderSize)));
        kz9::RegistryStore fixedStore;
        outcome.parsedWithChecksum = kz9::ParseRegistryStore(fixed, fixedStore);
        if (outcome.parsedWithChecksum) {
            outcome.failure = CheckParsedStore(fixedStore, header(fixed));
            if (!outcome.failure.empty()) return outcome;
            // If the original already parsed, the corrected copy must hold the same entries, since
            // nothing but the checksum word could differ.
            if (outcome.parsed) {
                outcome.failure = CheckStoresEqual(store, fixedStore, "checksum made to match");
                if (!outcome.failure.empty()) return outcome;
            }
            // Kept in step with the file chosen below, which is the corrected copy whenever that
            // one parsed.
            store = std::move(fixedStore);
        }
    }

    // The file as the registry: the loader agrees with the parser, every listed value reads
    // back, and instances of both FourCCs open on it.
    const std::vector<uint8_t>& file = outcome.parsedWithChecksum ? fixed : bytes;
    // Has to happen before the queries and the opens below, since both go through this file.
    if (!WriteFile(RegistryPath(), file)) {
        outcome.failure = "scratch registry not writable";
        return outcome;
    }
    kz9::RegistryStore loaded;
    const bool loadedOk = kz9::LoadRegistryStore(RegistryPath(), loaded);
    // Success is compared as well as content, so a file that the parser refuses must be refused by
    // the loader too.
    if (loadedOk != (outcome.parsed || outcome.parsedWithChecksum)) {
        outcome.failure = "loading the file and parsing its bytes disagree";
        return outcome;
    }
    if (loadedOk) {
        outcome.failure = CheckStoresEqual(store, loaded, "loaded");
        if (!outcome.failure.empty()) return outcome;
        outcome.failure = CheckQueries(store);
        if (!outcome.failure.empty()) return outcome;
    }
    // Runs even when the file was refused: a damaged registry must not keep an instance from
    // opening or giving its state.
    for (DWORD fourCC : {kz9::kFourCCKZ90, kz9::kFourCCKZ91}) {
        OpenInstance instance(fourCC);
        if (instance.id == 0) {
            outcome.failure = "DRV_OPEN failed";
            return outcome;
        }
        if (GetState(instance.id, kBlobSize).result != 0) {
            outcome.failure = "ICM_GETSTATE of the opened instance failed";
            return outcome;
        }
    }
    return outcome;
}

void PrepareHarnessScratchOrAbort() {
    const std::string scratch = MakeHarnessScratchDirectory();
    if (scratch.empty()) {
        std::fprintf(stderr, "no scratch directory for the registry\n");
        std::abort();
    }
    UseHarnessScratchDirectory(scratch);
    // Registered after the directory string exists, so at exit the files are removed while the
    // string still holds their path.
    std::atexit(RemoveHarnessScratchFiles);
}

// Aborting turns a failure text into a crash, which is what a fuzzing engine records; an empty
// text simply returns.
void AbortOnFailure(const std::string& failure) {
    if (failure.empty()) return;
    std::fprintf(stderr, "broken guarantee: %s\n", failure.c_str());
    std::abort();
}

}  // namespace kz9test
