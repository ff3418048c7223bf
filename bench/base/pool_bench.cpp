// Memory pools beside the C heap: one block allocated and freed, a churning working set of
// mixed sizes, and several threads sharing one pool.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "mmem.h"

namespace {

constexpr uint32_t kPoolBytes = 57671680u;  // the beautification feature's pool

struct PoolFixture {
    PoolFixture() : block(static_cast<uint8_t*>(std::malloc(kPoolBytes))) {
        std::memset(block, 0, kPoolBytes);  // fault the pages in before timing
        pool = MMemMgrCreate(block, kPoolBytes);
    }
    ~PoolFixture() {
        MMemMgrDestroy(pool);
        std::free(block);
    }
    uint8_t* block;
    MHandle pool;
};

struct PoolAllocator {
    MHandle pool;
    void* Alloc(uint32_t n) { return MMemAlloc(pool, n); }
    void Free(void* p) { MMemFree(pool, p); }
};

struct MallocAllocator {
    void* Alloc(uint32_t n) { return std::malloc(n); }
    void Free(void* p) { std::free(p); }
};

template <typename A>
void AllocFree(benchmark::State& state, A a) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        void* p = a.Alloc(size);
        benchmark::DoNotOptimize(p);
        a.Free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// 2,000 live blocks of 16 bytes to 64 KB; each step frees one at random and allocates anew.
template <typename A>
void WorkingSet(benchmark::State& state, A a) {
    std::mt19937 rng(1);
    std::vector<void*> live(2000);
    std::vector<uint32_t> sizes(4096);
    for (auto& s : sizes) s = rng() % 8 ? 16 + rng() % 1024 : 1024 + rng() % 65536;
    for (size_t i = 0; i < live.size(); ++i) live[i] = a.Alloc(sizes[i % sizes.size()]);
    uint32_t k = 0;
    for (auto _ : state) {
        const size_t i = rng() % live.size();
        a.Free(live[i]);
        live[i] = a.Alloc(sizes[k++ % sizes.size()]);
        benchmark::DoNotOptimize(live[i]);
    }
    for (void* p : live) a.Free(p);
    state.SetItemsProcessed(state.iterations());
}

void BM_PoolAllocFree(benchmark::State& state) {
    PoolFixture f;
    AllocFree(state, PoolAllocator{f.pool});
}
void BM_MallocAllocFree(benchmark::State& state) { AllocFree(state, MallocAllocator{}); }
void BM_PoolWorkingSet(benchmark::State& state) {
    PoolFixture f;
    WorkingSet(state, PoolAllocator{f.pool});
}
void BM_MallocWorkingSet(benchmark::State& state) { WorkingSet(state, MallocAllocator{}); }

void BM_PoolSharedByThreads(benchmark::State& state) {
    static PoolFixture shared;  // one pool for every run and thread of this benchmark
    std::vector<void*> mine;
    mine.reserve(64);
    for (auto _ : state) {
        void* p = MMemAlloc(shared.pool, 64 + static_cast<uint32_t>(mine.size()) * 48);
        mine.push_back(p);
        if (mine.size() == 64) {
            for (void* q : mine) MMemFree(shared.pool, q);
            mine.clear();
        }
    }
    for (void* q : mine) MMemFree(shared.pool, q);
    state.SetItemsProcessed(state.iterations());
}

// The same with one pool per thread: nothing shared, so no contention.
void BM_PoolPerThread(benchmark::State& state) {
    PoolFixture own;
    std::vector<void*> mine;
    mine.reserve(64);
    for (auto _ : state) {
        void* p = MMemAlloc(own.pool, 64 + static_cast<uint32_t>(mine.size()) * 48);
        mine.push_back(p);
        if (mine.size() == 64) {
            for (void* q : mine) MMemFree(own.pool, q);
            mine.clear();
        }
    }
    for (void* q : mine) MMemFree(own.pool, q);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_PoolAllocFree)->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(BM_MallocAllocFree)->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(BM_PoolWorkingSet);
BENCHMARK(BM_MallocWorkingSet);
BENCHMARK(BM_PoolSharedByThreads)->Threads(1)->Threads(4);
BENCHMARK(BM_PoolPerThread)->Threads(1)->Threads(4);

BENCHMARK_MAIN();
