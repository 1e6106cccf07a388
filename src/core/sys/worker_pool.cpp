#include "sys/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace kz9 {

struct WorkerPool {
    std::mutex mutex;
    std::condition_variable wake;  // a job was posted, or the pool is closing
    std::condition_variable done;  // the last worker left the job
    uint64_t generation = 0;       // counts the jobs posted
    bool closing = false;
    // The job being run: its bands are taken one by one through `next`.
    BandRoutine routine = nullptr;
    void* context = nullptr;
    int bands = 0;
    std::atomic<int> next{0};
    int busyWorkers = 0;
    std::vector<std::thread> workers;
};

namespace {

void TakeBands(WorkerPool& pool, BandRoutine routine, void* context, int bands) noexcept {
    for (int band = pool.next.fetch_add(1, std::memory_order_relaxed); band < bands;
         band = pool.next.fetch_add(1, std::memory_order_relaxed)) {
        routine(context, band);
    }
}

void WorkerLoop(WorkerPool& pool) noexcept {
    uint64_t seen = 0;
    std::unique_lock lock(pool.mutex);
    for (;;) {
        pool.wake.wait(lock, [&] { return pool.closing || pool.generation != seen; });
        if (pool.closing) return;
        seen = pool.generation;
        const BandRoutine routine = pool.routine;
        void* const context = pool.context;
        const int bands = pool.bands;
        lock.unlock();
        TakeBands(pool, routine, context, bands);
        lock.lock();
        if (--pool.busyWorkers == 0) pool.done.notify_one();
    }
}

void StopWorkers(WorkerPool& pool) noexcept {
    {
        const std::lock_guard lock(pool.mutex);
        pool.closing = true;
    }
    pool.wake.notify_all();
    for (std::thread& t : pool.workers) t.join();
    pool.workers.clear();
}

}  // namespace

void WorkerPoolDeleter::operator()(WorkerPool* pool) const noexcept {
    if (pool == nullptr) return;
    StopWorkers(*pool);
    delete pool;
}

WorkerPoolPtr CreateWorkerPool(int threads) noexcept {
    threads = std::clamp(threads, 1, kMaxPoolThreads);
    WorkerPoolPtr pool(new (std::nothrow) WorkerPool);
    if (pool == nullptr) return nullptr;
    try {
        pool->workers.reserve(static_cast<size_t>(threads - 1));
        for (int i = 1; i < threads; ++i) {
            pool->workers.emplace_back([p = pool.get()] { WorkerLoop(*p); });
        }
    } catch (...) {
        return nullptr;  // the deleter stops the workers already started
    }
    return pool;
}

int PoolThreads(const WorkerPool* pool) noexcept {
    return pool == nullptr ? 1 : 1 + static_cast<int>(pool->workers.size());
}

namespace {

void PostJob(WorkerPool& pool, int bands, BandRoutine routine, void* context) noexcept {
    {
        const std::lock_guard lock(pool.mutex);
        pool.routine = routine;
        pool.context = context;
        pool.bands = bands;
        pool.next.store(0, std::memory_order_relaxed);
        pool.busyWorkers = static_cast<int>(pool.workers.size());
        ++pool.generation;
    }
    pool.wake.notify_all();
}

void WaitForWorkers(WorkerPool& pool) noexcept {
    std::unique_lock lock(pool.mutex);
    pool.done.wait(lock, [&] { return pool.busyWorkers == 0; });
}

}  // namespace

void RunBands(WorkerPool* pool, int bands, BandRoutine routine, void* context) noexcept {
    if (bands <= 0) return;
    if (pool == nullptr || pool->workers.empty() || bands == 1) {
        for (int band = 0; band < bands; ++band) routine(context, band);
        return;
    }
    PostJob(*pool, bands, routine, context);
    TakeBands(*pool, routine, context, bands);
    WaitForWorkers(*pool);
}

void StartBackground(WorkerPool* pool, BandRoutine routine, void* context) noexcept {
    if (pool == nullptr || pool->workers.empty()) {
        routine(context, 0);
        return;
    }
    PostJob(*pool, 1, routine, context);
}

void WaitForBackground(WorkerPool* pool) noexcept {
    if (pool == nullptr || pool->workers.empty()) return;
    WaitForWorkers(*pool);
}

int UsableProcessorCount() noexcept {
#if defined(__linux__)
    // A process confined to fewer processors than the machine has (taskset, a container's
    // cpuset) would otherwise start threads that only take turns on the same core, each
    // hand-over costing a time slice: decoding ran at half speed on one allowed core.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
    return static_cast<int>(std::thread::hardware_concurrency());
}

int DefaultThreadCount() noexcept {
    return std::clamp(UsableProcessorCount(), 1, 8);
}

}  // namespace kz9
