#include "decoder/row_threads.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "decoder/decoder_instance.h"
#include "decoder/mode_decoder.h"
#include "decoder/reconstruct.h"
#include "decoder/reference_prefetch.h"
#include "decoder/token_decoder.h"
#include "sys/aligned_buffer.h"
#include "sys/worker_pool.h"

namespace kz9 {

namespace {

// Rows parsed ahead of reconstruction. Two would keep both threads busy if their rows took
// equal times; the slack absorbs rows that differ, and lets the helper build a backlog on
// rows quick to parse for those that are slow to parse (a few a frame).
constexpr int kRingRows = 8;
constexpr size_t kMacroblockCoefficients = kBlocksPerMacroblock * kCoefficientsPerBlock;

// Reconstruction follows the parse in runs of this many macroblocks of a row, so that it
// trails by part of a row: the helper starts on a frame, and on a row that takes long to
// parse, a few macroblocks after the parser instead of a row after it.
constexpr int kRunMacroblocks = 8;

// A golden frame's copy of the finished picture, shared out in this many pieces after its
// last row.
constexpr int kCopyPieces = 8;

// Checks of a condition before a thread sleeps on it; the runs come every few microseconds,
// sooner than a sleeping thread wakes.
constexpr int kSpins = 2000;

inline void Relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// What the parse of one macroblock leaves for its reconstruction besides the coefficients:
// those of each block up to its maxPosition, block after block, from `coefficients` on in the
// row's stream. Most blocks of inter frames have a few, so the row's coefficients pass between
// the threads' caches in a few lines a macroblock.
struct ParsedMacroblock {
    uint32_t coefficients = 0;
    std::array<MotionVector, kBlocksPerMacroblock> vectors{};
    std::array<uint8_t, kBlocksPerMacroblock> maxPositions{};
    CodingMode mode = CodingMode::Intra;
    bool fieldCoded = false;
};

// A count tagged with the frame it belongs to, so that a thread still holding the record of an
// earlier frame never takes a run of this one.
inline uint64_t Tagged(uint32_t frame, uint32_t count) noexcept {
    return uint64_t{frame} << 32 | count;
}
inline uint32_t FrameOf(uint64_t tagged) noexcept {
    return static_cast<uint32_t>(tagged >> 32);
}
inline uint32_t CountOf(uint64_t tagged) noexcept {
    return static_cast<uint32_t>(tagged);
}

}  // namespace

struct RowThreads {
    WorkerPool* pool = nullptr;  // runs each frame's helper; null: sessions only
    uint32_t frames = 0;         // decoded with a helper

    // The ring, laid out for `columns` macroblocks a row.
    int columns = 0;
    AlignedBuffer coefficientStorage;
    std::vector<ParsedMacroblock> records;

    // The helper's work buffers; the coefficients stay zeroed between macroblocks.
    alignas(32) std::array<int16_t, kMacroblockCoefficients> blocks{};
    alignas(32) std::array<int16_t, 64> residual{};
    alignas(32) std::array<int16_t, 64> prediction{};
    alignas(32) std::array<uint8_t, 16 * 16> work{};

    // Read and written under `mutex`; `changed` wakes a sleeping thread when a frame opens or
    // closes, a session ends, or (when `sleepers` says one sleeps) a run is parsed or a row
    // finished.
    std::mutex mutex;
    std::condition_variable changed;
    bool helping = false;         // a helper may be waiting for rows
    bool frameOpen = false;       // the fields of the frame below hold
    FrameReconstruction frame{};  // with the helper's work buffers
    YuvFrame* current = nullptr;
    bool prefetch = false;
    uint32_t generation = 0;  // frames opened, the tag of the counts below
    int rows = 0;
    int runsPerRow = 0;
    YuvFrame* golden = nullptr;  // to receive the picture once its rows are done
    uint32_t units = 0;          // the frame's runs, then the pieces of the golden copy

    // The frame's progress, in runs numbered row by row from the top. Set up while the frame
    // opens; the parser publishes `parsed`, either thread takes the next run by advancing
    // `claimed`, and the thread that finishes a row's last run extends its borders and marks
    // it finished in `slotRow` and `completed`.
    std::atomic<int> sleepers{0};
    alignas(64) std::atomic<uint64_t> parsed{0};
    alignas(64) std::atomic<uint64_t> claimed{0};
    alignas(64) std::array<std::atomic<int>, kRingRows> slotRuns{};  // runs done of the slot's row
    std::array<std::atomic<int>, kRingRows> slotRow{};  // the row last finished from each slot
    std::atomic<int> completed{0};                      // rows finished
    std::atomic<int> copied{0};                         // pieces of the golden copy done
};

void RowThreadsDeleter::operator()(RowThreads* threads) const noexcept {
    delete threads;
}

namespace {

// The row's stream of coefficients.
int16_t* SlotCoefficients(RowThreads& t, int row) {
    const size_t first = static_cast<size_t>(row % kRingRows) * static_cast<size_t>(t.columns);
    return t.coefficientStorage.as<int16_t>() + first * kMacroblockCoefficients;
}

ParsedMacroblock* SlotRecords(RowThreads& t, int row) {
    return t.records.data() + static_cast<size_t>(row % kRingRows) * static_cast<size_t>(t.columns);
}

// Lays the ring out for `columns` macroblocks a row, once per picture width.
bool LayOutRing(RowThreads& t, int columns) noexcept {
    if (t.columns == columns) return true;
    t.columns = 0;
    const size_t macroblocks = static_cast<size_t>(kRingRows) * static_cast<size_t>(columns);
    if (!t.coefficientStorage.Allocate(macroblocks * kMacroblockCoefficients * sizeof(int16_t))) {
        return false;
    }
    try {
        t.records.assign(macroblocks, ParsedMacroblock{});
    } catch (const std::bad_alloc&) {
        t.coefficientStorage.Reset();
        return false;
    }
    t.columns = columns;
    return true;
}

// The stream keeps a block's coefficients in pieces of 16, as many as reach its maxPosition
// (every coefficient that may be set lies at or below it); the rest of the last piece is
// zeros, so whole pieces move with fixed-size copies.
constexpr size_t kPiece = 16;

inline size_t KeptPieces(uint8_t maxPosition) noexcept {
    return std::min<size_t>(size_t{maxPosition} / kPiece + 1, kCoefficientsPerBlock / kPiece);
}

// Wakes the other thread if it sleeps. After a change of the progress counts (sequentially
// consistent, as is the sleeper's count): either the sleeper saw the change before it slept,
// or it is counted here, and the lock makes sure it waits before the notification comes.
void WakeSleeper(RowThreads& t) noexcept {
    if (t.sleepers.load() == 0) return;
    { const std::lock_guard lock(t.mutex); }
    t.changed.notify_all();
}

// Takes the next parsed run of the frame tagged `frame`; -1 when none is waiting.
int ClaimRun(RowThreads& t, uint32_t frame) noexcept {
    uint64_t taken = t.claimed.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t ready = t.parsed.load(std::memory_order_acquire);
        if (FrameOf(taken) != frame || FrameOf(ready) != frame || CountOf(taken) >= CountOf(ready))
            return -1;
        if (t.claimed.compare_exchange_weak(taken, taken + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            return static_cast<int>(CountOf(taken));
    }
}

// Whether a run of the frame tagged `frame` is parsed and not taken.
bool RunWaiting(const RowThreads& t, uint32_t frame) noexcept {
    const uint64_t taken = t.claimed.load();
    const uint64_t ready = t.parsed.load();
    return FrameOf(taken) == frame && FrameOf(ready) == frame && CountOf(taken) < CountOf(ready);
}

// Reconstructs run `run` with `f` (whose work buffers only this thread uses), unpacking each
// macroblock's coefficients into `blocks` (zeroed, and left so); the thread that finishes a
// row's last run extends the borders of its lines and marks it finished.
void ReconstructRun(RowThreads& t, const FrameReconstruction& f, YuvFrame& current, bool prefetch,
                    int16_t* blocks, int run) noexcept {
    const int runs = t.rows * t.runsPerRow;
    if (run >= runs) {
        CopyYuvFramePiece(*t.golden, current, run - runs, kCopyPieces);
        t.copied.fetch_add(1);
        WakeSleeper(t);
        return;
    }
    const int columns = t.columns;
    const int row = run / t.runsPerRow;
    const int begin = (run % t.runsPerRow) * kRunMacroblocks;
    const int end = std::min(columns, begin + kRunMacroblocks);
    const ParsedMacroblock* records = SlotRecords(t, row);
    const int16_t* stream = SlotCoefficients(t, row);
    for (int column = begin; column < end; ++column) {
        if (prefetch && column + kPrefetchDistance < columns)
            PrefetchReference(f, row, column + kPrefetchDistance);
        const ParsedMacroblock& m = records[column];
        const int16_t* from = stream + m.coefficients;
        for (size_t b = 0; b < kBlocksPerMacroblock; ++b) {
            int16_t* block = blocks + b * kCoefficientsPerBlock;
            for (size_t p = KeptPieces(m.maxPositions[b]); p > 0; --p, block += kPiece) {
                std::memcpy(block, from, kPiece * sizeof(int16_t));
                from += kPiece;
            }
        }
        const ReconstructionInput coding{m.mode, m.fieldCoded, m.vectors.data(), blocks};
        ReconstructCodedMacroblock(f, coding, row, column, m.maxPositions);
    }
    const auto slot = static_cast<size_t>(row % kRingRows);
    // The last run's thread sees the lines of the others before it reads them for the borders.
    if (t.slotRuns[slot].fetch_add(1, std::memory_order_acq_rel) + 1 < t.runsPerRow) return;
    ExtendMacroblockRowBorders(current, row);
    t.slotRow[slot].store(row);
    t.completed.fetch_add(1);
    WakeSleeper(t);
}

// The calling thread until `done` holds: it reconstructs parsed runs while there are any,
// else waits for the helper to finish a row.
template <typename Done>
void ReconstructUntil(RowThreads& t, const FrameReconstruction& f, int16_t* blocks,
                      Done done) noexcept {
    YuvFrame& current = *t.current;
    const uint32_t frame = t.generation;
    for (;;) {
        // A run at a time: parsing is this thread's own work, so it goes back to it as soon
        // as it may.
        for (int run; !done() && (run = ClaimRun(t, frame)) >= 0;)
            ReconstructRun(t, f, current, t.prefetch, blocks, run);
        for (int spin = 0; spin < kSpins && !done(); ++spin) Relax();
        if (done()) return;
        std::unique_lock lock(t.mutex);
        t.sleepers.fetch_add(1);
        // Only the helper advances the frame now: every parsed run is taken.
        t.changed.wait(lock, [&] { return done() || RunWaiting(t, frame); });
        t.sleepers.fetch_sub(1);
    }
}

void RunHelper(void* context, int) {
    HelpWithRows(*static_cast<DecoderInstance*>(context));
}

}  // namespace

bool EnableRowThreads(DecoderInstance& instance, WorkerPool* pool) noexcept {
    if (instance.rowThreads == nullptr) {
        instance.rowThreads.reset(new (std::nothrow) RowThreads);
        if (instance.rowThreads == nullptr) return false;
    }
    instance.rowThreads->pool = pool;
    instance.rowThreads->frames = 0;
    return true;
}

uint32_t RowThreadFrames(const DecoderInstance& instance) noexcept {
    return instance.rowThreads == nullptr ? 0 : instance.rowThreads->frames;
}

void BeginRowHelp(DecoderInstance& instance) noexcept {
    RowThreads* t = instance.rowThreads.get();
    if (t == nullptr) return;
    const std::lock_guard lock(t->mutex);
    t->helping = true;
}

void EndRowHelp(DecoderInstance& instance) noexcept {
    RowThreads* t = instance.rowThreads.get();
    if (t == nullptr) return;
    {
        const std::lock_guard lock(t->mutex);
        t->helping = false;
    }
    t->changed.notify_all();
}

void HelpWithRows(DecoderInstance& instance) noexcept {
    RowThreads* t = instance.rowThreads.get();
    if (t == nullptr) return;
    std::unique_lock lock(t->mutex);
    uint32_t seen = t->generation - 1;  // the frame whose runs this thread last took
    const auto opened = [&] { return t->frameOpen && t->generation != seen; };
    while (t->helping) {
        if (!t->frameOpen) {
            t->changed.wait(lock, [&] { return !t->helping || t->frameOpen; });
            continue;
        }
        // Read under the lock: the record is replaced when the next frame opens.
        const FrameReconstruction f = t->frame;
        YuvFrame& current = *t->current;
        const bool prefetch = t->prefetch;
        const uint32_t frame = t->generation;
        const uint32_t units = t->units;
        seen = frame;
        lock.unlock();
        for (;;) {
            for (int run; (run = ClaimRun(*t, frame)) >= 0;)
                ReconstructRun(*t, f, current, prefetch, t->blocks.data(), run);
            int spin = 0;
            while (spin < kSpins && !RunWaiting(*t, frame) &&
                   CountOf(t->claimed.load(std::memory_order_relaxed)) < units &&
                   FrameOf(t->claimed.load(std::memory_order_relaxed)) == frame) {
                Relax();
                ++spin;
            }
            if (RunWaiting(*t, frame)) continue;
            lock.lock();
            t->sleepers.fetch_add(1);
            t->changed.wait(lock, [&] {
                return !t->helping || opened() || (t->frameOpen && RunWaiting(*t, frame));
            });
            t->sleepers.fetch_sub(1);
            if (!t->helping || opened()) break;
            lock.unlock();
        }
    }
    const CommonRoutines* routines = t->frame.routines;
    lock.unlock();
    if (routines != nullptr) routines->clearProcessorState();
}

bool DecodeMacroblocksOnRows(DecoderInstance& d, const TokenSource& source, BoolWindow& first,
                             BoolWindow& tokens, YuvFrame* golden) noexcept {
    RowThreads* threads = d.rowThreads.get();
    if (threads == nullptr) return false;
    RowThreads& t = *threads;
    bool startHelper = false;
    {
        const std::lock_guard lock(t.mutex);
        if (!t.helping) {
            if (t.pool == nullptr || PoolThreads(t.pool) < 2) return false;
            startHelper = true;
        }
    }
    const int rows = d.height / 16;
    const int columns = d.width / 16;
    const FrameReconstruction reconstruction = PrepareFrameReconstruction(d);
    if (reconstruction.routines == nullptr || rows <= 0 || !LayOutRing(t, columns)) return false;

    const FrameHeader& h = d.header;
    const bool keyFrame = h.frameType == 0;
    const bool interlaced = h.interlaced != 0;
    // The tokens go into the instance's buffer, from which this thread also reconstructs the
    // rows it takes (between macroblocks, when the buffer is zeroed).
    int16_t* const caller = &d.coefficients[0][0];
    const std::span<int16_t, kMacroblockCoefficients> coefficients(caller, kMacroblockCoefficients);
    FrameReconstruction helperFrame = reconstruction;
    helperFrame.residual = t.residual.data();
    helperFrame.prediction = t.prediction.data();
    helperFrame.work = t.work.data();
    const int runsPerRow = (columns + kRunMacroblocks - 1) / kRunMacroblocks;
    {
        const std::lock_guard lock(t.mutex);
        t.frame = helperFrame;
        t.current = &d.currentFrame;
        t.prefetch = !keyFrame;
        t.rows = rows;
        t.runsPerRow = runsPerRow;
        t.golden = golden;
        t.units = static_cast<uint32_t>(rows * runsPerRow + (golden != nullptr ? kCopyPieces : 0));
        const uint32_t frame = ++t.generation;
        t.claimed.store(Tagged(frame, 0));
        t.parsed.store(Tagged(frame, 0));
        for (size_t slot = 0; slot < kRingRows; ++slot) {
            t.slotRuns[slot].store(0, std::memory_order_relaxed);
            t.slotRow[slot].store(-1, std::memory_order_relaxed);
        }
        t.completed.store(0, std::memory_order_relaxed);
        t.copied.store(0, std::memory_order_relaxed);
        t.frameOpen = true;
        if (startHelper) t.helping = true;
    }
    t.changed.notify_all();
    const uint32_t frame = t.generation;
    if (startHelper) StartBackground(t.pool, RunHelper, &d);

    for (int row = 0; row < rows; ++row) {
        if (row >= kRingRows) {
            const int reused = row - kRingRows;
            const auto slot = static_cast<size_t>(reused % kRingRows);
            ReconstructUntil(t, reconstruction, caller,
                             [&] { return t.slotRow[slot].load() == reused; });
            // Published with the row's first run.
            t.slotRuns[slot].store(0, std::memory_order_relaxed);
        }
        ParsedMacroblock* records = SlotRecords(t, row);
        int16_t* const stream = SlotCoefficients(t, row);
        int16_t* to = stream;
        ResetRowTokenContexts(d.tokens);
        for (int column = 0; column < columns; ++column) {
            if (interlaced) {
                DecodeFieldFlag(d, first, column);
            } else {
                d.fieldCoded = 0;
            }
            if (keyFrame) {
                SetKeyFrameMacroblockMode(d, row, column);
            } else {
                DecodeMacroblockMode(d, first, row, column);
            }
            ParsedMacroblock& m = records[column];
            const int referenceKind = ReferenceKindOf(d.macroblockMode);
            if (source.huffman) {
                DecodeMacroblockTokens(d.tokens, source, coefficients, column, referenceKind,
                                       m.maxPositions);
            } else {
                DecodeMacroblockTokens(d.tokens, tokens, coefficients, column, referenceKind,
                                       m.maxPositions);
            }
            // Into the stream, leaving the instance's buffer zeroed as the tokens found it.
            m.coefficients = static_cast<uint32_t>(to - stream);
            for (size_t b = 0; b < kBlocksPerMacroblock; ++b) {
                int16_t* block = caller + b * kCoefficientsPerBlock;
                for (size_t p = KeptPieces(m.maxPositions[b]); p > 0; --p, block += kPiece) {
                    std::memcpy(to, block, kPiece * sizeof(int16_t));
                    std::memset(block, 0, kPiece * sizeof(int16_t));
                    to += kPiece;
                }
            }
            m.mode = d.macroblockMode;
            m.fieldCoded = d.fieldCoded != 0;
            m.vectors = d.blockVectors;
            if ((column + 1) % kRunMacroblocks == 0 || column + 1 == columns) {
                t.parsed.store(Tagged(
                    frame, static_cast<uint32_t>(row * runsPerRow + column / kRunMacroblocks + 1)));
                WakeSleeper(t);
            }
        }
    }
    ReconstructUntil(t, reconstruction, caller, [&] { return t.completed.load() == rows; });
    if (golden != nullptr) {
        // The pieces read the finished picture, borders included.
        t.parsed.store(Tagged(frame, t.units));
        WakeSleeper(t);
        ReconstructUntil(t, reconstruction, caller, [&] { return t.copied.load() == kCopyPieces; });
    }
    {
        const std::lock_guard lock(t.mutex);
        t.frameOpen = false;
        if (startHelper) t.helping = false;
    }
    if (startHelper) {
        t.changed.notify_all();
        WaitForBackground(t.pool);
    }
    ++t.frames;
    return true;
}

}  // namespace kz9
