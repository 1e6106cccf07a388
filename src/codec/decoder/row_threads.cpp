#include "decoder/row_threads.h"

#include <algorithm>
#include <array>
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
// equal times; the slack absorbs rows that differ.
constexpr int kRingRows = 4;
constexpr size_t kMacroblockCoefficients = kBlocksPerMacroblock * kCoefficientsPerBlock;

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

    // Everything below is read and written under `mutex`; `changed` wakes either thread when
    // a row is parsed or finished, a frame opens or a session ends.
    std::mutex mutex;
    std::condition_variable changed;
    bool helping = false;         // a helper may be waiting for rows
    bool frameOpen = false;       // the fields of the frame below hold
    FrameReconstruction frame{};  // with the helper's work buffers
    YuvFrame* current = nullptr;
    bool prefetch = false;
    int rows = 0;
    int parsed = 0;                        // rows parsed, from the top
    int claimed = 0;                       // rows taken for reconstruction, from the top
    int completed = 0;                     // rows reconstructed
    std::array<int, kRingRows> slotRow{};  // the row last reconstructed from each slot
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

// Reconstructs one parsed row with `f` (whose work buffers only this thread uses), unpacking
// each macroblock's coefficients into `blocks` (zeroed, and left so), and extends the borders
// of its lines.
void ReconstructRow(RowThreads& t, const FrameReconstruction& f, YuvFrame& current, bool prefetch,
                    int16_t* blocks, int row) noexcept {
    const int columns = t.columns;
    const ParsedMacroblock* records = SlotRecords(t, row);
    const int16_t* stream = SlotCoefficients(t, row);
    for (int column = 0; column < columns; ++column) {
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
    ExtendMacroblockRowBorders(current, row);
}

// With the lock held: takes the next parsed row, reconstructs it without the lock and records
// it finished. False when no parsed row is waiting.
bool ReconstructNextRow(RowThreads& t, std::unique_lock<std::mutex>& lock,
                        const FrameReconstruction& f, int16_t* blocks) noexcept {
    if (!t.frameOpen || t.claimed >= t.parsed) return false;
    const int row = t.claimed++;
    YuvFrame& current = *t.current;
    const bool prefetch = t.prefetch;
    lock.unlock();
    ReconstructRow(t, f, current, prefetch, blocks, row);
    lock.lock();
    t.slotRow[static_cast<size_t>(row % kRingRows)] = row;
    ++t.completed;
    t.changed.notify_all();
    return true;
}

// The calling thread until `done` holds: it reconstructs parsed rows while there are any,
// else sleeps until the helper finishes one.
template <typename Done>
void ReconstructUntil(RowThreads& t, const FrameReconstruction& f, int16_t* blocks,
                      Done done) noexcept {
    std::unique_lock lock(t.mutex);
    while (!done()) {
        if (!ReconstructNextRow(t, lock, f, blocks)) t.changed.wait(lock);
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
    while (t->helping) {
        // Read under the lock: the record is replaced when the next frame opens.
        const FrameReconstruction f = t->frame;
        if (!ReconstructNextRow(*t, lock, f, t->blocks.data())) t->changed.wait(lock);
    }
    const CommonRoutines* routines = t->frame.routines;
    lock.unlock();
    if (routines != nullptr) routines->clearProcessorState();
}

bool DecodeMacroblocksOnRows(DecoderInstance& d, const TokenSource& source, BoolWindow& first,
                             BoolWindow& tokens) noexcept {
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
    {
        const std::lock_guard lock(t.mutex);
        t.frame = helperFrame;
        t.current = &d.currentFrame;
        t.prefetch = !keyFrame;
        t.rows = rows;
        t.parsed = 0;
        t.claimed = 0;
        t.completed = 0;
        t.slotRow.fill(-1);
        t.frameOpen = true;
        if (startHelper) t.helping = true;
    }
    if (startHelper) StartBackground(t.pool, RunHelper, &d);

    for (int row = 0; row < rows; ++row) {
        if (row >= kRingRows) {
            const int reused = row - kRingRows;
            ReconstructUntil(t, reconstruction, caller, [&] {
                return t.slotRow[static_cast<size_t>(reused % kRingRows)] == reused;
            });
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
        }
        {
            const std::lock_guard lock(t.mutex);
            t.parsed = row + 1;
        }
        t.changed.notify_all();
    }
    ReconstructUntil(t, reconstruction, caller, [&] { return t.completed == t.rows; });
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
