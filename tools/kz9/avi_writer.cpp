/*
 * Streams video frames into an AVI file, opening a further RIFF chunk whenever the current one
 * would pass a size limit. Begin must come first, then WriteFrame for each frame, then Finish
 * once. The running position at_ follows the end of the output, while entries_ records the frames
 * and segments_ the RIFF chunks that hold them. Sizes and counts unknown at first are written as
 * zero and patched in place later, so the output must be seekable. Methods return false on failure
 * and leave the reason in error_.
 */
#include "avi_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "file_util.h"

namespace kz9tool {
namespace {

constexpr uint32_t kAvihBytes = 56;
constexpr uint32_t kStrhBytes = 56;
// Room for the full table is reserved up front, because the header can't grow once frames follow
// it.
constexpr uint32_t kSuperIndexBytes = 24 + 16 * kSuperIndexEntries;
constexpr uint32_t kDmlhBytes = 248;
constexpr uint32_t kOdmlBytes = 4 + 8 + kDmlhBytes;  // "odml", then the dmlh chunk
constexpr uint32_t kStandardIndexHead = 24;          // after the chunk's own 8 bytes
constexpr uint32_t kIdx1Entry = 16;
constexpr uint32_t kAvifHasIndex = 0x10;
constexpr uint32_t kAviifKeyframe = 0x10;
// Shares the 32-bit size field of a standard index entry, so a frame size must stay below 2^31.
constexpr uint32_t kNotKeyBit = 0x80000000u;

// Fixes little-endian order whatever the host: 0x12345678 becomes 78 56 34 12.
std::array<uint8_t, 4> Le(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    const auto le = Le(v);
    std::copy(le.begin(), le.end(), b.begin() + static_cast<ptrdiff_t>(at));
}

void Set64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    Set32(b, at, static_cast<uint32_t>(v));
    Set32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

void SetTag(std::vector<uint8_t>& b, size_t at, const char* tag) {
    std::memcpy(b.data() + at, tag, 4);
}

}  // namespace

AviWriter::AviWriter(std::FILE* out, const AviVideo& video, uint64_t riffLimit)
    : out_(out), video_(video), riffLimit_(riffLimit) {}

// Keeps the first error, since later ones are usually consequences of it. EIO stands in when errno
// is unset, so the message is never that of success.
bool AviWriter::Fail() {
    if (error_.empty()) error_ = std::strerror(errno != 0 ? errno : EIO);
    return false;
}

bool AviWriter::Put(std::span<const uint8_t> bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) return Fail();
    at_ += bytes.size();
    return true;
}

bool AviWriter::Put32(uint32_t v) {
    const auto le = Le(v);
    return Put(le);
}

bool AviWriter::PutTag(const char* tag) {
    return Put({reinterpret_cast<const uint8_t*>(tag), 4});
}

// Overwrites bytes already written, then seeks back to at_ so that appending can go on. at_ itself
// stays unchanged because the file doesn't grow.
bool AviWriter::PatchAt(uint64_t at, std::span<const uint8_t> bytes) {
    if (std::fflush(out_) != 0 || ::fseeko(out_, static_cast<off_t>(at), SEEK_SET) != 0 ||
        std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size() ||
        std::fflush(out_) != 0 || ::fseeko(out_, static_cast<off_t>(at_), SEEK_SET) != 0) {
        return Fail();
    }
    return true;
}

bool AviWriter::Patch32(uint64_t at, uint32_t v) {
    const auto le = Le(v);
    return PatchAt(at, le);
}

// The header is built in memory and written at file offset 0, so positions in h, such as avihAt_,
// serve later as file offsets for patching.
bool AviWriter::Begin() {
    // Everything before the first frame, with the sizes and counts written at the end.
    const uint32_t strlBytes = 4 + (8 + kStrhBytes) + (8 + 40) + (8 + kSuperIndexBytes);
    const uint32_t hdrlBytes = 4 + (8 + kAvihBytes) + (8 + strlBytes) + (8 + kOdmlBytes);
    std::vector<uint8_t> h(12 + 8 + hdrlBytes, 0);
    size_t p = 0;
    SetTag(h, p, "RIFF");
    SetTag(h, p + 8, "AVI ");
    p += 12;
    SetTag(h, p, "LIST");
    Set32(h, p + 4, hdrlBytes);
    SetTag(h, p + 8, "hdrl");
    p += 12;
    SetTag(h, p, "avih");
    Set32(h, p + 4, kAvihBytes);
    avihAt_ = p + 8;
    // At 30000/1001 frames per second this gives 33366.67, stored as 33367. A zero rateNum is
    // treated as 1 to avoid dividing by zero.
    const double usPerFrame = 1e6 * video_.rateDen / std::max<uint32_t>(video_.rateNum, 1);
    Set32(h, avihAt_, static_cast<uint32_t>(std::min(std::lround(usPerFrame), 0x7FFFFFFFL)));
    Set32(h, avihAt_ + 12, kAvifHasIndex);
    Set32(h, avihAt_ + 24, 1);  // streams
    Set32(h, avihAt_ + 32, static_cast<uint32_t>(video_.width));
    Set32(h, avihAt_ + 36,
          static_cast<uint32_t>(video_.height < 0 ? -video_.height : video_.height));
    p = avihAt_ + kAvihBytes;
    SetTag(h, p, "LIST");
    Set32(h, p + 4, strlBytes);
    SetTag(h, p + 8, "strl");
    p += 12;
    SetTag(h, p, "strh");
    Set32(h, p + 4, kStrhBytes);
    strhAt_ = p + 8;
    SetTag(h, strhAt_, "vids");
    Set32(h, strhAt_ + 4, video_.handler);
    Set32(h, strhAt_ + 20, video_.rateDen);
    Set32(h, strhAt_ + 24, video_.rateNum);
    Set32(h, strhAt_ + 40, 0xFFFFFFFFu);  // quality: the default
    // The rectangle has signed 16-bit fields, hence the clamp. For 320 x 240 the packed value is
    // 0x00F00140.
    const auto w16 = static_cast<uint32_t>(std::min(video_.width, 0x7FFF));
    const auto h16 = static_cast<uint32_t>(std::min(std::abs(video_.height), 0x7FFF));
    Set32(h, strhAt_ + 48, 0);
    Set32(h, strhAt_ + 52, w16 | h16 << 16);  // the frame rectangle: right, bottom
    p = strhAt_ + kStrhBytes;
    SetTag(h, p, "strf");
    Set32(h, p + 4, 40);
    std::copy(video_.format.begin(), video_.format.end(),
              h.begin() + static_cast<ptrdiff_t>(p + 8));
    p += 8 + 40;
    SetTag(h, p, "JUNK");  // becomes the super index beyond the first RIFF chunk
    Set32(h, p + 4, kSuperIndexBytes);
    superIndexAt_ = p;
    p += 8 + kSuperIndexBytes;
    SetTag(h, p, "JUNK");  // becomes the "odml" list
    Set32(h, p + 4, kOdmlBytes);
    odmlAt_ = p;
    if (!Put(h)) return false;
    segments_.push_back({0, 0, 0});
    // moviAt marks the "LIST" tag, not the "movi" identifier 8 bytes after it, and is known only
    // once the header is out.
    segments_.back().moviAt = at_;
    return PutTag("LIST") && Put32(0) && PutTag("movi");
}

// The previous segment must already be ended. Taking entries_.size() as its first frame makes each
// segment own the entries up to the next one's first.
bool AviWriter::StartSegment() {
    segments_.push_back({at_, 0, entries_.size()});
    if (!PutTag("RIFF") || !Put32(0) || !PutTag("AVIX")) return false;
    segments_.back().moviAt = at_;
    return PutTag("LIST") && Put32(0) && PutTag("movi");
}

// Offsets are relative to the 64-bit base moviAt, so 32 bits are enough per frame even far into a
// large file. They point at frame data, past the chunk header. Three frames take 8 + 24 + 3 * 8 =
// 56 bytes, and that full size is kept for the super index.
bool AviWriter::WriteStandardIndex(Segment& s, size_t end) {
    const size_t count = end - s.first;
    s.indexAt = at_;
    s.indexBytes = static_cast<uint32_t>(8 + kStandardIndexHead + 8 * count);
    std::vector<uint8_t> b(s.indexBytes, 0);
    SetTag(b, 0, "ix00");
    Set32(b, 4, s.indexBytes - 8);
    b[8] = 2;   // longs per entry
    b[11] = 1;  // an index of chunks
    Set32(b, 12, static_cast<uint32_t>(count));
    SetTag(b, 16, "00dc");
    Set64(b, 20, s.moviAt);
    for (size_t i = 0; i < count; ++i) {
        const Entry& e = entries_[s.first + i];
        Set32(b, 32 + 8 * i, static_cast<uint32_t>(e.offset - s.moviAt));
        Set32(b, 36 + 8 * i, e.size | (e.key ? 0 : kNotKeyBit));
    }
    return Put(b);
}

// The order matters: the standard index goes out before the list size is patched, so it lies
// inside "movi", while idx1 follows outside it. A file with a single segment gets no standard
// index. Both patched sizes leave out the 8 bytes of tag and size.
bool AviWriter::EndSegment(bool last) {
    Segment& s = segments_.back();
    const bool openDml = !last || segments_.size() > 1;
    if (openDml && !WriteStandardIndex(s, entries_.size())) return false;
    if (!Patch32(s.moviAt + 4, static_cast<uint32_t>(at_ - s.moviAt - 8))) return false;
    if (segments_.size() == 1) {
        std::vector<uint8_t> idx(8 + kIdx1Entry * entries_.size(), 0);
        SetTag(idx, 0, "idx1");
        Set32(idx, 4, static_cast<uint32_t>(idx.size() - 8));
        // The first frame's data starts at moviAt + 20, so its idx1 offset is 20 - 8 - 8 = 4. All
        // entries belong to this segment, because the frame that forces a split is recorded only
        // afterwards.
        for (size_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            SetTag(idx, 8 + kIdx1Entry * i, "00dc");
            Set32(idx, 12 + kIdx1Entry * i, e.key ? kAviifKeyframe : 0);
            // From the "movi" identifier to the chunk's header.
            Set32(idx, 16 + kIdx1Entry * i, static_cast<uint32_t>(e.offset - 8 - (s.moviAt + 8)));
            Set32(idx, 20 + kIdx1Entry * i, e.size);
        }
        if (!Put(idx)) return false;
    }
    return Patch32(s.riffAt + 4, static_cast<uint32_t>(at_ - s.riffAt - 8));
}

bool AviWriter::WriteFrame(std::span<const uint8_t> frame, bool key) {
    if (frame.size() > riffLimit_ / 2) {
        error_ = "a frame of " + std::to_string(frame.size()) + " bytes is too large for AVI";
        return false;
    }
    const Segment& s = segments_.back();
    const size_t inSegment = entries_.size() - s.first + 1;
    // Estimates the index bytes still to come if this frame is added. For the tenth frame of the
    // first segment that is 16 * 9 + 8 + 24 + 8 * 10 + 16 = 272. Later segments carry no idx1.
    const uint64_t indexes = (segments_.size() == 1 ? kIdx1Entry : 0) * entries_.size() + 8 +
                             kStandardIndexHead + 8 * inSegment + 16;
    // Chunks start on even offsets; the pad byte isn't counted in the chunk's size field.
    const uint64_t pad = frame.size() & 1;
    // The first frame of a segment never triggers a split, so no segment is closed empty here.
    if (inSegment > 1 && at_ - s.riffAt + 8 + frame.size() + pad + indexes > riffLimit_) {
        if (segments_.size() == kSuperIndexEntries) {
            error_ = "the file would need more than " + std::to_string(kSuperIndexEntries) +
                     " RIFF chunks";
            return false;
        }
        if (!EndSegment(false) || !StartSegment()) return false;
    }
    if (!PutTag("00dc") || !Put32(static_cast<uint32_t>(frame.size()))) return false;
    // Recorded after the chunk header, so at_ is where the data begins, and after any split, so
    // the entry falls in the new segment.
    entries_.push_back({at_, static_cast<uint32_t>(frame.size()), key});
    if (!Put(frame)) return false;
    if (pad != 0 && !Put(std::array<uint8_t, 1>{0})) return false;
    largest_ = std::max(largest_, static_cast<uint32_t>(frame.size()));
    totalBytes_ += frame.size();
    return true;
}

bool AviWriter::Finish() {
    if (!EndSegment(true)) return false;
    const auto frames = static_cast<uint32_t>(entries_.size());
    // The main header counts only the first RIFF chunk's frames, while the stream header gets the
    // total. A split after 900 of 1500 frames stores 900 and 1500.
    const size_t firstSegmentFrames = segments_.size() > 1 ? segments_[1].first : entries_.size();
    const double seconds =
        static_cast<double>(frames) * video_.rateDen / std::max<uint32_t>(video_.rateNum, 1);
    // No frames means zero seconds and a rate of 0; the 4e9 cap keeps the value within 32 bits.
    const auto bytesPerSecond = static_cast<uint32_t>(
        seconds > 0 ? std::min(static_cast<double>(totalBytes_) / seconds, 4e9) : 0);
    if (!Patch32(avihAt_ + 4, bytesPerSecond) ||
        !Patch32(avihAt_ + 16, static_cast<uint32_t>(firstSegmentFrames)) ||
        !Patch32(avihAt_ + 28, largest_ + 8) || !Patch32(strhAt_ + 32, frames) ||
        !Patch32(strhAt_ + 36, largest_ + 8)) {
        return false;
    }
    // Each replacement is exactly as long as the JUNK chunk it covers, so its neighbours stay
    // intact. With one segment the JUNK chunks remain.
    if (segments_.size() > 1) {
        std::vector<uint8_t> super(8 + kSuperIndexBytes, 0);
        SetTag(super, 0, "indx");
        Set32(super, 4, kSuperIndexBytes);
        super[8] = 4;  // longs per entry; an index of indexes
        Set32(super, 12, static_cast<uint32_t>(segments_.size()));
        SetTag(super, 16, "00dc");
        for (size_t i = 0; i < segments_.size(); ++i) {
            const Segment& s = segments_[i];
            const size_t end = i + 1 < segments_.size() ? segments_[i + 1].first : entries_.size();
            Set64(super, 32 + 16 * i, s.indexAt);
            Set32(super, 40 + 16 * i, s.indexBytes);
            Set32(super, 44 + 16 * i, static_cast<uint32_t>(end - s.first));
        }
        std::vector<uint8_t> odml(8 + kOdmlBytes, 0);
        SetTag(odml, 0, "LIST");
        Set32(odml, 4, kOdmlBytes);
        SetTag(odml, 8, "odml");
        SetTag(odml, 12, "dmlh");
        Set32(odml, 16, kDmlhBytes);
        Set32(odml, 20, frames);
        if (!PatchAt(superIndexAt_, super) || !PatchAt(odmlAt_, odml)) return false;
    }
    // Buffered data can still fail to reach the file, so the last flush decides the result.
    return std::fflush(out_) == 0 || Fail();
}

// Writes a bare stream without AVI structure: a little-endian length, then the data, unpadded. A
// 300-byte frame starts with 2C 01 00 00, and an empty one is just four zero bytes.
bool WriteFramedFrame(std::FILE* out, std::span<const uint8_t> frame) {
    const auto n = static_cast<uint32_t>(frame.size());
    const std::array<uint8_t, 4> le = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                       static_cast<uint8_t>(n >> 16),
                                       static_cast<uint8_t>(n >> 24)};
    return std::fwrite(le.data(), 1, 4, out) == 4 &&
           std::fwrite(frame.data(), 1, frame.size(), out) == frame.size();
}

}  // namespace kz9tool
