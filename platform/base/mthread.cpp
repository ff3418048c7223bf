// Threads, auto-reset events and mutexes over POSIX threads.
#include "mthread.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <new>

namespace {

// Wraps pthread objects in heap records handed out as opaque handles, each released by its
// matching destroy call. A thread record is shared with the running thread and is deleted only
// after the join. An event is a flag guarded by a mutex and announced through a condition
// variable, so a signal sent before anyone waits is remembered until a wait or a reset clears it.
// Timed waits depend on the condition variable and Deadline using the same monotonic clock.
struct Thread {
    pthread_t id;
    MThreadProc procedure;
    void* argument;
};

void* ThreadMain(void* raw) {
    Thread* t = static_cast<Thread*>(raw);
    t->procedure(t->argument);
    return nullptr;
}

struct Event {
    pthread_mutex_t lock;
    pthread_cond_t wake;
    bool signalled;
};

struct Mutex {
    pthread_mutex_t lock;
};

// The monotonic clock's time `ms` milliseconds from now.
timespec Deadline(uint32_t ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += static_cast<time_t>(ms / 1000);
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Carries at most one second, as both parts are below a full second. For 1500 ms starting at
    // 700,000,000 ns, the sum of 1,200,000,000 ns becomes one more second and 200,000,000 ns.
    // pthread_cond_timedwait rejects a nanosecond field outside that range.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

}  // namespace

extern "C" {

MHandle MThreadCreate(MThreadProc procedure, void* argument) {
    if (!procedure) return nullptr;
    Thread* t = new (std::nothrow) Thread{};
    if (!t) return nullptr;
    // Both fields must be set before pthread_create, because the new thread may read them before
    // that call returns.
    t->procedure = procedure;
    t->argument = argument;
    if (pthread_create(&t->id, nullptr, ThreadMain, t) != 0) {
        delete t;
        return nullptr;
    }
    return t;
}

int32_t MThreadDestory(MHandle thread) {
    Thread* t = static_cast<Thread*>(thread);
    if (!t) return VL_ERR_INVALID_PARAM;
    // Blocks until the procedure returns; ThreadMain reads the record, so it can be deleted only
    // afterwards. This call does not ask the thread to stop.
    pthread_join(t->id, nullptr);
    delete t;
    return VL_OK;
}

MHandle MEventCreate(void) {
    Event* e = new (std::nothrow) Event;
    if (!e) return nullptr;
    e->signalled = false;
    if (pthread_mutex_init(&e->lock, nullptr) != 0) {
        delete e;
        return nullptr;
    }
    pthread_condattr_t attr;
    bool ok = pthread_condattr_init(&attr) == 0;
    if (ok) {
        // Condition variables use the realtime clock by default, and a monotonic deadline measured
        // against it would be meaningless.
        ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
             pthread_cond_init(&e->wake, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!ok) {
        pthread_mutex_destroy(&e->lock);
        delete e;
        return nullptr;
    }
    return e;
}

// No thread may still be waiting on the event when it is destroyed.
int32_t MEventDestroy(MHandle event) {
    Event* e = static_cast<Event*>(event);
    if (!e) return VL_ERR_INVALID_PARAM;
    pthread_cond_destroy(&e->wake);
    pthread_mutex_destroy(&e->lock);
    delete e;
    return VL_OK;
}

int32_t MEventSignal(MHandle event) {
    Event* e = static_cast<Event*>(event);
    if (!e) return VL_ERR_INVALID_PARAM;
    pthread_mutex_lock(&e->lock);
    // The flag is set under the lock, so a waiter cannot miss it between testing the flag and
    // going to sleep. Several signals before a wait collapse into one.
    e->signalled = true;
    pthread_cond_signal(&e->wake);
    pthread_mutex_unlock(&e->lock);
    return VL_OK;
}

int32_t MEventReset(MHandle event) {
    Event* e = static_cast<Event*>(event);
    if (!e) return VL_ERR_INVALID_PARAM;
    pthread_mutex_lock(&e->lock);
    e->signalled = false;
    pthread_mutex_unlock(&e->lock);
    return VL_OK;
}

int32_t MEventWait(MHandle event, uint32_t milliseconds) {
    Event* e = static_cast<Event*>(event);
    if (!e) return VL_ERR_INVALID_PARAM;
    pthread_mutex_lock(&e->lock);
    // A timeout of 0 takes neither branch and merely polls the flag.
    if (milliseconds == MEVENT_INFINITE) {
        while (!e->signalled) pthread_cond_wait(&e->wake, &e->lock);
    } else if (!e->signalled && milliseconds > 0) {
        const timespec deadline = Deadline(milliseconds);
        // Loops because a wake-up may be spurious or another waiter may have consumed the signal.
        // The deadline is absolute, so repeated wake-ups do not lengthen the wait.
        while (!e->signalled) {
            if (pthread_cond_timedwait(&e->wake, &e->lock, &deadline) == ETIMEDOUT) break;
        }
    }
    // Reading the flag again after a timeout still counts a signal that arrived just before the
    // lock was regained. The result is 0 for a signal and 1 for a timeout.
    const bool got = e->signalled;
    e->signalled = false;  // auto-reset: the waiter that sees the signal consumes it
    pthread_mutex_unlock(&e->lock);
    return got ? 0 : 1;
}

MHandle MMutexCreate(void) {
    Mutex* m = new (std::nothrow) Mutex;
    if (!m) return nullptr;
    // Default attributes give no recursive locking: a thread must not lock a mutex it already
    // holds.
    if (pthread_mutex_init(&m->lock, nullptr) != 0) {
        delete m;
        return nullptr;
    }
    return m;
}

int32_t MMutexDestroy(MHandle mutex) {
    Mutex* m = static_cast<Mutex*>(mutex);
    if (!m) return VL_ERR_INVALID_PARAM;
    pthread_mutex_destroy(&m->lock);
    delete m;
    return VL_OK;
}

int32_t MMutexLock(MHandle mutex) {
    Mutex* m = static_cast<Mutex*>(mutex);
    if (!m) return VL_ERR_INVALID_PARAM;
    return pthread_mutex_lock(&m->lock) == 0 ? VL_OK : VL_ERR_INVALID_PARAM;
}

int32_t MMutexUnlock(MHandle mutex) {
    Mutex* m = static_cast<Mutex*>(mutex);
    if (!m) return VL_ERR_INVALID_PARAM;
    return pthread_mutex_unlock(&m->lock) == 0 ? VL_OK : VL_ERR_INVALID_PARAM;
}

void MThreadSleep(uint32_t milliseconds) {
    timespec left;
    left.tv_sec = static_cast<time_t>(milliseconds / 1000);
    left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // nanosleep stores the unslept time in left, so after a signal handler interrupts it the loop
    // sleeps only the remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // extern "C"
