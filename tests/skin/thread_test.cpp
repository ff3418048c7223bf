// The skin engine's job pool: every record runs exactly once per call, on the workers,
// and the call returns only when all of them have finished.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "mmem.h"
#include "vl31_bandmem.h"
#include "vl31_thread.h"

namespace {

// The thread field is a plain value. It is published through runs, which is raised after it is
// written.
struct Record {
    std::atomic<int32_t> runs{0};
    std::atomic<int32_t> delay_us{0};
    pthread_t thread{};
};

// The release increment comes last, so a reader that sees the new count with acquire order also
// sees the thread id. The optional sleep comes before it, which keeps a slow job visibly
// unfinished.
int32_t CountJob(void* argument) {
    auto* r = static_cast<Record*>(argument);
    const int32_t d = r->delay_us.load(std::memory_order_relaxed);
    if (d > 0) usleep(useconds_t(d));
    r->thread = pthread_self();
    r->runs.fetch_add(1, std::memory_order_release);
    return 0;
}

struct Pool {
    VL31_THREADPOOL* tp = nullptr;
    // ASSERT macros return from the function and can't be used in a constructor, so a failure is
    // only recorded here and tests check tp themselves.
    Pool() { EXPECT_EQ(VL31Thread_Init(nullptr, &tp), 0); }
    ~Pool() { VL31Thread_UnInit(tp); }
};

TEST(JobPool, TenThousandCallsRunEveryIndexExactlyOnce) {
    Pool pool;
    ASSERT_NE(pool.tp, nullptr);
    EXPECT_EQ(VL31Thread_GetCounts(pool.tp), 4);
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> dn(0, 40);
    // Records hold atomics and can't be copied or moved, so the vector gets its final size at once
    // and the pointers in args stay valid.
    std::vector<Record> records(40);
    std::vector<void*> args(40);
    for (size_t i = 0; i < records.size(); ++i) args[i] = &records[i];
    for (int call = 0; call < 10000; ++call) {
        // The range includes 0 and 40, so the empty call and the full list both occur.
        const int n = dn(rng);
        for (auto& r : records) r.runs.store(0, std::memory_order_relaxed);
        // args always lists all 40 records, so a pool that ran past n would show up as a count of
        // 1 beyond it.
        ASSERT_EQ(VL31DoWork_Parallel(pool.tp, CountJob, args.data(), n), 0);
        // On return every record below n has run once and none beyond n has run.
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(records[size_t(i)].runs.load(std::memory_order_acquire), i < n ? 1 : 0)
                << "call " << call << " n " << n << " index " << i;
    }
}

TEST(JobPool, WaitsForSlowJobsAndRunsThemOnTheWorkers) {
    Pool pool;
    std::vector<Record> records(13);
    std::vector<void*> args;
    for (size_t i = 0; i < records.size(); ++i) {
        // The slowest jobs come last, so an early return would find them unfinished.
        records[i].delay_us = int32_t(i >= 9 ? 20000 : 100 * i);
        args.push_back(&records[i]);
    }
    // The first nine jobs sleep 0 to 800 microseconds and the last four 20 milliseconds each.
    ASSERT_EQ(VL31DoWork_Parallel(pool.tp, CountJob, args.data(), int32_t(args.size())), 0);
    std::set<pthread_t> threads;
    for (auto& r : records) {
        EXPECT_EQ(r.runs.load(), 1);
        // The calling thread only waits; it must not run any job itself.
        EXPECT_FALSE(pthread_equal(r.thread, pthread_self()));
        threads.insert(r.thread);
    }
    // Fewer than four is allowed, because nothing obliges each worker to get a job.
    EXPECT_LE(threads.size(), 4u);
}

// Four records meet inside the job: only four workers running at once get them all there.
std::atomic<int32_t> g_inside{0};

// The counter only rises, so a job that leaves early does not make the others miss the meeting.
// The wait ends after 5000 sleeps of a millisecond, so a pool with too few workers fails the test
// instead of hanging it.
int32_t MeetJob(void* argument) {
    auto* met = static_cast<std::atomic<bool>*>(argument);
    g_inside.fetch_add(1);
    for (int i = 0; i < 5000 && g_inside.load() < VL31_WORKER_COUNT; ++i) usleep(1000);
    met->store(g_inside.load() >= VL31_WORKER_COUNT);
    return 0;
}

TEST(JobPool, FourRecordsRunAtOnce) {
    Pool pool;
    std::atomic<bool> met[VL31_WORKER_COUNT];
    void* args[VL31_WORKER_COUNT];
    for (int i = 0; i < VL31_WORKER_COUNT; ++i) {
        met[i] = false;
        args[i] = &met[i];
    }
    ASSERT_EQ(VL31DoWork_Parallel(pool.tp, MeetJob, args, VL31_WORKER_COUNT), 0);
    for (auto& m : met) EXPECT_TRUE(m.load());
}

TEST(JobPool, Refusals) {
    Pool pool;
    Record r;
    void* arg = &r;
    // Missing pool, function or argument list gives -2, whereas a count of zero or below is
    // accepted as nothing to do.
    EXPECT_EQ(VL31DoWork_Parallel(nullptr, CountJob, &arg, 1), -2);
    EXPECT_EQ(VL31DoWork_Parallel(pool.tp, nullptr, &arg, 1), -2);
    EXPECT_EQ(VL31DoWork_Parallel(pool.tp, CountJob, nullptr, 1), -2);
    EXPECT_EQ(VL31DoWork_Parallel(pool.tp, CountJob, &arg, 0), 0);
    EXPECT_EQ(VL31DoWork_Parallel(pool.tp, CountJob, &arg, -3), 0);
    EXPECT_EQ(r.runs.load(), 0);
    EXPECT_EQ(VL31Thread_GetCounts(nullptr), 0);
    EXPECT_EQ(VL31Thread_Init(nullptr, nullptr), -2);
    VL31Thread_UnInit(nullptr);
}

TEST(JobPool, WorkerStartFailurePartwayStopsTheStartedOnes) {
    for (int k = 0; k < VL31_WORKER_COUNT; ++k) {
        // The pointer starts as a non-null dummy, so the null check below proves that the failing
        // call cleared it.
        VL31_THREADPOOL* tp = reinterpret_cast<VL31_THREADPOOL*>(0x1);
        VL31Thread_TestFailCreateAfter(k);
        EXPECT_EQ(VL31Thread_Init(nullptr, &tp), -201) << k;
        // The hook is global, so it is switched off before the next pool is created.
        VL31Thread_TestFailCreateAfter(-1);
        EXPECT_EQ(tp, nullptr);
    }
    // After the failures a pool still starts and works.
    Pool pool;
    Record r;
    void* arg = &r;
    EXPECT_EQ(VL31DoWork_Parallel(pool.tp, CountJob, &arg, 1), 0);
    EXPECT_EQ(r.runs.load(), 1);
}

TEST(JobPool, ManyPoolsStartAndStop) {
    Record r;
    void* arg = &r;
    for (int i = 0; i < 200; ++i) {
        Pool pool;
        ASSERT_NE(pool.tp, nullptr);
        if (i % 2 == 0) {
            ASSERT_EQ(VL31DoWork_Parallel(pool.tp, CountJob, &arg, 1), 0);
        }
    }
    // Only the even rounds run the job: 0, 2, ... 198 makes 100. The other pools are stopped
    // without ever having had work.
    EXPECT_EQ(r.runs.load(), 100);
}

}  // namespace

// Band jobs: four workers at once, each allocating only from its own band pool.

namespace {

struct BandJob {
    MHandle pool = nullptr;
    int32_t seed = 0;
    // Written only by the job that owns the record and read after the parallel call has returned,
    // so it needs no atomic.
    int32_t failures = 0;
};

int32_t AllocateInOwnPool(void* argument) {
    auto* job = static_cast<BandJob*>(argument);
    std::mt19937 rng(uint32_t(job->seed));
    std::vector<std::pair<uint8_t*, uint32_t>> live;
    for (int i = 0; i < 300; ++i) {
        if (!live.empty() && (rng() % 3 == 0)) {
            // The newest block is freed first. Each block was filled with the low byte of its
            // size, for example 44 for 300, so a block overwritten by a differently filled
            // neighbour is noticed here.
            auto [p, n] = live.back();
            live.pop_back();
            for (uint32_t k = 0; k < n; ++k)
                if (p[k] != uint8_t(n)) ++job->failures;
            MMemFree(job->pool, p);
            continue;
        }
        const uint32_t n = 16 + rng() % 20000;
        auto* p = static_cast<uint8_t*>(MMemAlloc(job->pool, n));
        // A refused allocation counts as a failure too, so the pool has to hold all blocks that
        // are live at once.
        if (p == nullptr) {
            ++job->failures;
            continue;
        }
        std::memset(p, int(uint8_t(n)), n);
        live.push_back({p, n});
    }
    // Returns the remaining blocks, which the test's check for zero used bytes depends on.
    for (auto [p, n] : live) MMemFree(job->pool, p);
    return 0;
}

TEST(JobPool, FourBandPoolsServeFourWorkersAtOnce) {
    VL31_BANDMEMORY memory{};
    ASSERT_EQ(VL31BandMemory_Create(nullptr, &memory, 0x380000), 0);
    Pool pool;
    for (int round = 0; round < 20; ++round) {
        BandJob jobs[8];
        void* args[8];
        for (int i = 0; i < 8; ++i) {
            jobs[i].pool = memory.pools[i % VL31_BAND_POOLS];
            // Eight bands share four pools, so bands i and i + 4 use the same one and must not run
            // in the same call.
            jobs[i].seed = round * 8 + i;
            args[i] = &jobs[i];
        }
        // Groups of four bands: band i in pool i mod 4, so no pool is shared in a group.
        for (int g = 0; g < 8; g += 4) ASSERT_EQ(VL31DoWork_Parallel(pool.tp, AllocateInOwnPool, args + g, 4), 0);
        for (auto& j : jobs) EXPECT_EQ(j.failures, 0);
    }
    for (int i = 0; i < VL31_BAND_POOLS; ++i) {
        // Starts at 1 so that a zero can only come from the statistics call.
        uint32_t used = 1;
        MMemGetStats(memory.pools[i], &used, nullptr);
        EXPECT_EQ(used, 0u);
    }
    VL31BandMemory_Release(nullptr, &memory);
    EXPECT_EQ(memory.blocks, nullptr);
    EXPECT_EQ(memory.pools, nullptr);
}

}  // namespace
