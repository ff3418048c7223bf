// Threads, auto-reset events and mutexes.
#include "mthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Drives an API of threads, auto-reset events and mutexes through opaque handles and checks its
// result codes and timing: 0 for success, 1 for a wait that timed out and 2 for a null handle.
// Thread bodies take a void pointer to a struct on the test's stack, so the threads are joined
// with MThreadDestory before that struct goes out of scope. Results are read after the join, which
// also makes the threads' writes visible. Times come from the steady clock, which a change of the
// system time cannot disturb.
long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(Event, AutoResetSignalBeforeWaitAndTimeOut) {
    MHandle e = MEventCreate();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(MEventWait(e, 0), 1) << "a fresh event is not signalled";
    EXPECT_EQ(MEventSignal(e), 0);
    EXPECT_EQ(MEventSignal(e), 0);                  // signals do not add up
    EXPECT_EQ(MEventWait(e, MEVENT_INFINITE), 0);   // already set: returns at once
    EXPECT_EQ(MEventWait(e, 0), 1) << "the wait consumed the signal";
    const auto start = Clock::now();
    EXPECT_EQ(MEventWait(e, 60), 1);
    // The bound sits 5 ms under the requested 60 because timers are coarse and ElapsedMs cuts to
    // whole milliseconds: 59.9 reads as 59.
    EXPECT_GE(ElapsedMs(start), 55) << "a time-out must wait its time";
    EXPECT_EQ(MEventSignal(e), 0);
    EXPECT_EQ(MEventReset(e), 0);
    EXPECT_EQ(MEventWait(e, 0), 1) << "reset clears the signal";
    EXPECT_EQ(MEventSignal(e), 0);
    EXPECT_EQ(MEventWait(e, 10), 0);
    EXPECT_EQ(MEventDestroy(e), 0);
}

TEST(Event, NullHandles) {
    EXPECT_EQ(MEventWait(nullptr, 0), 2);
    EXPECT_EQ(MEventSignal(nullptr), 2);
    EXPECT_EQ(MEventReset(nullptr), 2);
    EXPECT_EQ(MEventDestroy(nullptr), 2);
    EXPECT_EQ(MThreadDestory(nullptr), 2);
    // Creation returns the handle itself, so a missing thread function shows as a null handle and
    // not as code 2.
    EXPECT_EQ(MThreadCreate(nullptr, nullptr), nullptr);
    EXPECT_EQ(MMutexLock(nullptr), 2);
    EXPECT_EQ(MMutexUnlock(nullptr), 2);
    EXPECT_EQ(MMutexDestroy(nullptr), 2);
}

struct Waiter {
    MHandle event;
    // Starts at -1, which is neither the 0 of a signal nor the 1 of a time-out, so a thread that
    // did not run is told apart.
    int32_t result;
};

uint32_t WaitOnce(void* arg) {
    auto* w = static_cast<Waiter*>(arg);
    // The limit lets the waiter that gets no signal end by itself; with an infinite wait the join
    // would hang.
    w->result = MEventWait(w->event, 150);
    return 0;
}

// One signal wakes exactly one of two waiters, whichever order the threads run in: the
// signal stays set until one wait consumes it, and the other wait times out.
TEST(Event, OneSignalReleasesOneWaiter) {
    for (int round = 0; round < 5; ++round) {
        MHandle e = MEventCreate();
        ASSERT_NE(e, nullptr);
        Waiter a{e, -1}, b{e, -1};
        MHandle ta = MThreadCreate(WaitOnce, &a);
        MHandle tb = MThreadCreate(WaitOnce, &b);
        ASSERT_TRUE(ta && tb);
        // Even rounds signal at once, perhaps before either thread waits; odd rounds give both
        // threads 20 ms to reach the wait first.
        if (round % 2) MThreadSleep(20);
        EXPECT_EQ(MEventSignal(e), 0);
        EXPECT_EQ(MThreadDestory(ta), 0);
        EXPECT_EQ(MThreadDestory(tb), 0);
        EXPECT_EQ((a.result == 0) + (b.result == 0), 1) << a.result << " " << b.result;
        EXPECT_EQ((a.result == 1) + (b.result == 1), 1);
        MEventDestroy(e);
    }
}

struct Job {
    MHandle done;
    int index;
    uint32_t delay_ms;
    // Shared by the workers without a lock: each writes only the element at its own index, and the
    // vector is not resized meanwhile.
    std::vector<int>* out;
};

uint32_t Worker(void* arg) {
    auto* j = static_cast<Job*>(arg);
    if (j->delay_ms) MThreadSleep(j->delay_ms);
    (*j->out)[j->index] = j->index * j->index;
    MEventSignal(j->done);  // last act, as the fork-join passes do
    return 0;
}

// The fork-join pattern of the refocus passes, repeated: one event per worker, wait with no
// limit, join, destroy. The results written by the workers must be visible after the join.
TEST(Thread, ForkJoinCyclesSeeTheWorkersResults) {
    constexpr int kWorkers = 4;
    for (int cycle = 0; cycle < 150; ++cycle) {
        std::vector<int> out(kWorkers, -1);
        Job jobs[kWorkers];
        MHandle threads[kWorkers];
        for (int i = 0; i < kWorkers; ++i) {
            // Cycles 0, 50 and 100 delay the workers by 5 ms, so the main thread is likely to be
            // waiting first; in the others the signal may already be set.
            jobs[i] = Job{MEventCreate(), i, cycle % 50 == 0 ? 5u : 0u, &out};
            ASSERT_NE(jobs[i].done, nullptr);
            threads[i] = MThreadCreate(Worker, &jobs[i]);
            ASSERT_NE(threads[i], nullptr);
        }
        for (int i = 0; i < kWorkers; ++i) EXPECT_EQ(MEventWait(jobs[i].done, MEVENT_INFINITE), 0);
        // A set event does not mean the thread has ended, as the worker may still be inside
        // MEventSignal; the events are therefore destroyed after the joins.
        for (int i = 0; i < kWorkers; ++i) EXPECT_EQ(MThreadDestory(threads[i]), 0);
        for (int i = 0; i < kWorkers; ++i) {
            EXPECT_EQ(out[i], i * i);
            MEventDestroy(jobs[i].done);
        }
    }
}

std::atomic<int> g_finished{0};

uint32_t SlowWorker(void*) {
    MThreadSleep(30);
    g_finished.store(1);
    return 7;
}

TEST(Thread, DestroyWaitsForTheThreadToEnd) {
    g_finished.store(0);
    const auto start = Clock::now();
    MHandle t = MThreadCreate(SlowWorker, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(MThreadDestory(t), 0);
    // The flag is set after the 30 ms sleep, so a destroy that did not join would most likely read
    // 0 here.
    EXPECT_EQ(g_finished.load(), 1);
    EXPECT_GE(ElapsedMs(start), 25);
}

struct Counter {
    MHandle mutex;
    long value;
};

uint32_t Increment(void* arg) {
    auto* c = static_cast<Counter*>(arg);
    for (int i = 0; i < 20000; ++i) {
        MMutexLock(c->mutex);
        ++c->value;  // plain data, guarded only by the mutex
        MMutexUnlock(c->mutex);
    }
    return 0;
}

TEST(Mutex, GuardsSharedData) {
    Counter c{MMutexCreate(), 0};
    ASSERT_NE(c.mutex, nullptr);
    MHandle threads[4];
    for (auto& t : threads) {
        t = MThreadCreate(Increment, &c);
        ASSERT_NE(t, nullptr);
    }
    for (auto& t : threads) MThreadDestory(t);
    // Two unguarded increments could read the same old value and lose one, leaving less than
    // 80,000.
    EXPECT_EQ(c.value, 4 * 20000);
    EXPECT_EQ(MMutexDestroy(c.mutex), 0);
}

TEST(Thread, SleepSleepsAtLeastItsTime) {
    const auto start = Clock::now();
    MThreadSleep(20);
    EXPECT_GE(ElapsedMs(start), 19);
    MThreadSleep(0);
}

}  // namespace
