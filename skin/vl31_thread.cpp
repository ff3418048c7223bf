// Job pool of the skin engine over POSIX threads.
//
// One mutex guards the job state. A call publishes the job (function, records, count),
// wakes the workers and waits until the completion count reaches n; each worker takes
// the next index under the mutex, runs the job outside it and counts its completion
// under it. Waits on the condition variables re-check their predicate, so no wake-up is
// lost and nothing returns on a time-out.
//
// Bands come in quick succession, so both sides first watch the state for a short while
// before they sleep: a worker watches for the next job, the caller for the last
// completion. Only sleepers are signalled.
#include "vl31_thread.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <new>

#include "mmem.h"

struct VL31_THREADPOOL {
    MHandle pool = nullptr;
    pthread_mutex_t mutex;
    pthread_cond_t work;      // a job was published, or quit
    pthread_cond_t done;      // the last record of a job finished
    pthread_mutex_t caller;   // one job at a time
    pthread_t threads[VL31_WORKER_COUNT];
    int32_t started = 0;
    // Job state: written under `mutex`; the atomics are also watched without it.
    // The watched words sit on cache lines of their own, away from the mutex.
    char pad0[64];
    std::atomic<bool> quit{false};
    std::atomic<uint32_t> generation{0};   // grows with every published job
    char pad1[64];
    std::atomic<int32_t> completed{0};
    char pad2[64];
    VL31JobFn job = nullptr;
    void** arguments = nullptr;
    int32_t count = 0;
    int32_t next = 0;
    int32_t sleeping_workers = 0;
    int32_t active = VL31_WORKER_COUNT;   // how many workers may run records at once
    int32_t running = 0;
    bool caller_sleeping = false;
};

namespace {

std::atomic<int32_t> g_fail_create_after{-1};

bool StartAllowed() {
    int32_t left = g_fail_create_after.load();
    while (left >= 0) {
        if (left == 0) return false;
        if (g_fail_create_after.compare_exchange_weak(left, left - 1)) return true;
    }
    return true;
}

inline void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr int64_t kWatchNs = 50000;  // how long a side watches before it sleeps

// Watches until `ready` holds or the watch time is over; true when it held.
template <typename Ready>
bool Watch(Ready ready) {
    const int64_t end = NowNs() + kWatchNs;
    for (int i = 0;; ++i) {
        if (ready()) return true;
        CpuRelax();
        if ((i & 63) == 63 && NowNs() > end) return false;
    }
}

void* WorkerMain(void* argument) {
    auto* tp = static_cast<VL31_THREADPOOL*>(argument);
    uint32_t seen = tp->generation.load(std::memory_order_acquire);
    pthread_mutex_lock(&tp->mutex);
    for (;;) {
        if (tp->quit.load(std::memory_order_relaxed)) break;
        if (tp->job != nullptr && tp->next < tp->count && tp->running < tp->active) {
            const int32_t index = tp->next++;
            ++tp->running;
            const VL31JobFn job = tp->job;
            void* const record = tp->arguments[index];
            pthread_mutex_unlock(&tp->mutex);
            job(record);
            pthread_mutex_lock(&tp->mutex);
            --tp->running;
            if (tp->completed.fetch_add(1, std::memory_order_release) + 1 == tp->count && tp->caller_sleeping)
                pthread_cond_signal(&tp->done);
            continue;
        }
        // Nothing to take: watch for the next job for a while, then sleep.
        seen = tp->generation.load(std::memory_order_relaxed);
        pthread_mutex_unlock(&tp->mutex);
        Watch([&] {
            return tp->generation.load(std::memory_order_acquire) != seen || tp->quit.load(std::memory_order_acquire);
        });
        pthread_mutex_lock(&tp->mutex);
        while (!tp->quit.load(std::memory_order_relaxed) &&
               !(tp->job != nullptr && tp->next < tp->count && tp->running < tp->active) &&
               tp->generation.load(std::memory_order_relaxed) == seen) {
            ++tp->sleeping_workers;
            pthread_cond_wait(&tp->work, &tp->mutex);
            --tp->sleeping_workers;
        }
    }
    pthread_mutex_unlock(&tp->mutex);
    return nullptr;
}

void StopAndFree(VL31_THREADPOOL* tp) {
    pthread_mutex_lock(&tp->mutex);
    tp->quit.store(true, std::memory_order_release);
    pthread_cond_broadcast(&tp->work);
    pthread_mutex_unlock(&tp->mutex);
    for (int32_t i = 0; i < tp->started; ++i) pthread_join(tp->threads[i], nullptr);
    pthread_cond_destroy(&tp->done);
    pthread_cond_destroy(&tp->work);
    pthread_mutex_destroy(&tp->caller);
    pthread_mutex_destroy(&tp->mutex);
    const MHandle pool = tp->pool;
    tp->~VL31_THREADPOOL();
    MMemFree(pool, tp);
}

}  // namespace

extern "C" void VL31Thread_SetActiveWorkers(VL31_THREADPOOL* tp, int32_t n) {
    if (tp == nullptr) return;
    pthread_mutex_lock(&tp->mutex);
    tp->active = n < 1 ? 1 : n > VL31_WORKER_COUNT ? VL31_WORKER_COUNT : n;
    pthread_mutex_unlock(&tp->mutex);
}

extern "C" void VL31Thread_TestFailCreateAfter(int32_t count) { g_fail_create_after.store(count < 0 ? -1 : count); }

extern "C" int32_t VL31Thread_Init(MHandle pool, VL31_THREADPOOL** workers) {
    if (workers == nullptr) return -2;
    *workers = nullptr;
    void* block = MMemAlloc(pool, sizeof(VL31_THREADPOOL));
    if (block == nullptr) return -201;
    auto* tp = new (block) VL31_THREADPOOL();
    tp->pool = pool;
    int made = 0;  // how many of mutex, caller mutex, work, done exist
    if (pthread_mutex_init(&tp->mutex, nullptr) == 0) {
        made = 1;
        if (pthread_mutex_init(&tp->caller, nullptr) == 0) {
            made = 2;
            if (pthread_cond_init(&tp->work, nullptr) == 0) {
                made = 3;
                if (pthread_cond_init(&tp->done, nullptr) == 0) made = 4;
            }
        }
    }
    if (made < 4) {
        if (made >= 3) pthread_cond_destroy(&tp->work);
        if (made >= 2) pthread_mutex_destroy(&tp->caller);
        if (made >= 1) pthread_mutex_destroy(&tp->mutex);
        tp->~VL31_THREADPOOL();
        MMemFree(pool, tp);
        return -201;
    }
    for (int32_t i = 0; i < VL31_WORKER_COUNT; ++i) {
        if (!StartAllowed() || pthread_create(&tp->threads[i], nullptr, WorkerMain, tp) != 0) {
            // The workers already running are stopped and joined before the record goes.
            StopAndFree(tp);
            return -201;
        }
        tp->started = i + 1;
    }
    *workers = tp;
    return 0;
}

extern "C" void VL31Thread_UnInit(VL31_THREADPOOL* workers) {
    if (workers != nullptr) StopAndFree(workers);
}

extern "C" int32_t VL31Thread_GetCounts(const VL31_THREADPOOL* workers) {
    return workers != nullptr ? VL31_WORKER_COUNT : 0;
}

extern "C" int32_t VL31DoWork_Parallel(VL31_THREADPOOL* workers, VL31JobFn job, void** arguments, int32_t n) {
    if (workers == nullptr || job == nullptr) return -2;
    if (n <= 0) return 0;
    if (arguments == nullptr) return -2;
    VL31_THREADPOOL* tp = workers;
    pthread_mutex_lock(&tp->caller);
    pthread_mutex_lock(&tp->mutex);
    tp->job = job;
    tp->arguments = arguments;
    tp->count = n;
    tp->next = 0;
    tp->completed.store(0, std::memory_order_relaxed);
    tp->generation.fetch_add(1, std::memory_order_release);
    if (tp->sleeping_workers > 0) {
        if (n >= tp->sleeping_workers) pthread_cond_broadcast(&tp->work);
        else
            for (int32_t i = 0; i < n; ++i) pthread_cond_signal(&tp->work);
    }
    pthread_mutex_unlock(&tp->mutex);
    // Watch for the last completion, then sleep until it is signalled.
    Watch([&] { return tp->completed.load(std::memory_order_acquire) >= n; });
    pthread_mutex_lock(&tp->mutex);
    while (tp->completed.load(std::memory_order_relaxed) < n) {
        tp->caller_sleeping = true;
        pthread_cond_wait(&tp->done, &tp->mutex);
        tp->caller_sleeping = false;
    }
    tp->job = nullptr;
    tp->arguments = nullptr;
    tp->count = 0;
    tp->next = 0;
    pthread_mutex_unlock(&tp->mutex);
    pthread_mutex_unlock(&tp->caller);
    return 0;
}
