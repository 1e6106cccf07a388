#pragma once

// A fixed set of worker threads that share out the bands of one job at a time. The threads are
// started once, when the pool is made, and sleep between jobs; the calling thread works on the
// job too, so a pool of one thread starts none and runs every band in order.

#include <memory>

namespace kz9 {

// One band of a job; bands of a job may run at the same time on different threads.
using BandRoutine = void (*)(void* context, int band);

struct WorkerPool;

struct WorkerPoolDeleter {
    void operator()(WorkerPool* pool) const noexcept;
};
using WorkerPoolPtr = std::unique_ptr<WorkerPool, WorkerPoolDeleter>;

// A pool of `threads` threads, the caller's included (at least 1, at most kMaxPoolThreads);
// null when a thread cannot be started.
inline constexpr int kMaxPoolThreads = 64;
[[nodiscard]] WorkerPoolPtr CreateWorkerPool(int threads) noexcept;

// Threads that work on a job, the caller's included; 1 without a pool.
[[nodiscard]] int PoolThreads(const WorkerPool* pool) noexcept;

// Runs routine(context, band) for every band in [0, bands) and returns when all have run.
// Without a pool, or with one band, the bands run in order on the calling thread. One job at a
// time: the pool is used by one thread.
void RunBands(WorkerPool* pool, int bands, BandRoutine routine, void* context) noexcept;

// Runs routine(context, 0) on one of the pool's own threads while the caller goes on with
// other work; WaitForBackground returns once it has run. Without a worker thread it runs on
// the caller, at once. Until then the pool takes no other job.
void StartBackground(WorkerPool* pool, BandRoutine routine, void* context) noexcept;
void WaitForBackground(WorkerPool* pool) noexcept;

// The same for a callable taking the band index.
template <typename Job>
void ForEachBand(WorkerPool* pool, int bands, Job& job) noexcept {
    RunBands(
        pool, bands, [](void* context, int band) { (*static_cast<Job*>(context))(band); }, &job);
}

// The processors this thread may run on (the machine's where that cannot be asked); 0 when
// unknown.
[[nodiscard]] int UsableProcessorCount() noexcept;

// The number of threads that helps: the processors the caller may run on, at most 8.
[[nodiscard]] int DefaultThreadCount() noexcept;

}  // namespace kz9
