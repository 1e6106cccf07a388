#pragma once

// Decoding a frame on two threads. The calling thread parses the macroblocks (field flag,
// mode and vectors, tokens) row by row into a small ring of row records, publishing them in
// runs of a few macroblocks; a helper thread reconstructs the runs it finds parsed, and the
// calling thread reconstructs runs itself whenever the ring is full or the frame's rows are
// all parsed. Macroblocks of one frame read only the finished reference frames, so the
// pictures are those of one thread.

#include <cstdint>
#include <memory>

#include "decoder/bool_decoder.h"

namespace kz9 {

struct DecoderInstance;
struct WorkerPool;
struct RowThreads;
struct TokenSource;
struct YuvFrame;

struct RowThreadsDeleter {
    void operator()(RowThreads* threads) const noexcept;
};
using RowThreadsPtr = std::unique_ptr<RowThreads, RowThreadsDeleter>;

// Lets DecodeFrame hand rows to a helper. With `pool`, each frame's helper runs on one of its
// threads; without, only frames decoded between BeginRowHelp and EndRowHelp have one (the
// caller then runs HelpWithRows on a thread of its own). False when memory runs out: the
// instance decodes on one thread as before.
[[nodiscard]] bool EnableRowThreads(DecoderInstance& instance, WorkerPool* pool) noexcept;

// A session for a helper run by the caller: HelpWithRows, on another thread, reconstructs the
// rows of the frames decoded until EndRowHelp, then returns. Without EnableRowThreads these do
// nothing and HelpWithRows returns at once.
void BeginRowHelp(DecoderInstance& instance) noexcept;
void HelpWithRows(DecoderInstance& instance) noexcept;
void EndRowHelp(DecoderInstance& instance) noexcept;

// Frames the instance has decoded with a helper since EnableRowThreads.
[[nodiscard]] uint32_t RowThreadFrames(const DecoderInstance& instance) noexcept;

// For DecodeFrame, once the frame's probabilities are read and its reconstruction begun: the
// frame's macroblocks with a helper, the borders of the current frame extended, as
// DecodeMacroblocks and ExtendBorders give them, and with `golden` the finished frame copied
// into it by both threads. False, with nothing done, when the instance has no helper for this
// frame.
[[nodiscard]] bool DecodeMacroblocksOnRows(DecoderInstance& d, const TokenSource& source,
                                           BoolWindow& first, BoolWindow& tokens,
                                           YuvFrame* golden) noexcept;

}  // namespace kz9
