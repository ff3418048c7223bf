// Job pool of the skin engine over POSIX threads.
//
// One mutex guards the job state. A call publishes the job (function, records, count),
// wakes the workers and waits until the completion count reaches n; each worker takes
// the next index under the mutex, runs the job outside it and counts its completion.
// Condition waits re-check their predicate, so no wake-up is lost; nothing returns on a
// time-out.
#include "vl31_thread.h"

#include <pthread.h>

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
    bool quit = false;
    // Job state, under `mutex`.
    VL31JobFn job = nullptr;
    void** arguments = nullptr;
    int32_t count = 0;
    int32_t next = 0;
    int32_t completed = 0;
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

void* WorkerMain(void* argument) {
    auto* tp = static_cast<VL31_THREADPOOL*>(argument);
    pthread_mutex_lock(&tp->mutex);
    for (;;) {
        while (!tp->quit && (tp->job == nullptr || tp->next >= tp->count)) pthread_cond_wait(&tp->work, &tp->mutex);
        if (tp->quit) break;
        const int32_t index = tp->next++;
        const VL31JobFn job = tp->job;
        void* const record = tp->arguments[index];
        pthread_mutex_unlock(&tp->mutex);
        job(record);
        pthread_mutex_lock(&tp->mutex);
        if (++tp->completed == tp->count) pthread_cond_signal(&tp->done);
    }
    pthread_mutex_unlock(&tp->mutex);
    return nullptr;
}

void StopAndFree(VL31_THREADPOOL* tp) {
    pthread_mutex_lock(&tp->mutex);
    tp->quit = true;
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

extern "C" void VL31Thread_TestFailCreateAfter(int32_t count) { g_fail_create_after.store(count < 0 ? -1 : count); }

extern "C" int32_t VL31Thread_Init(MHandle pool, VL31_THREADPOOL** workers) {
    if (workers == nullptr) return -2;
    *workers = nullptr;
    void* block = MMemAlloc(pool, sizeof(VL31_THREADPOOL));
    if (block == nullptr) return -201;
    auto* tp = new (block) VL31_THREADPOOL();
    tp->pool = pool;
    bool ok = pthread_mutex_init(&tp->mutex, nullptr) == 0;
    if (ok && pthread_mutex_init(&tp->caller, nullptr) != 0) {
        pthread_mutex_destroy(&tp->mutex);
        ok = false;
    }
    if (ok && pthread_cond_init(&tp->work, nullptr) != 0) {
        pthread_mutex_destroy(&tp->caller);
        pthread_mutex_destroy(&tp->mutex);
        ok = false;
    }
    if (ok && pthread_cond_init(&tp->done, nullptr) != 0) {
        pthread_cond_destroy(&tp->work);
        pthread_mutex_destroy(&tp->caller);
        pthread_mutex_destroy(&tp->mutex);
        ok = false;
    }
    if (!ok) {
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
    tp->completed = 0;
    if (n >= VL31_WORKER_COUNT) {
        pthread_cond_broadcast(&tp->work);
    } else {
        for (int32_t i = 0; i < n; ++i) pthread_cond_signal(&tp->work);
    }
    while (tp->completed < n) pthread_cond_wait(&tp->done, &tp->mutex);
    tp->job = nullptr;
    tp->arguments = nullptr;
    tp->count = 0;
    tp->next = 0;
    pthread_mutex_unlock(&tp->mutex);
    pthread_mutex_unlock(&tp->caller);
    return 0;
}
