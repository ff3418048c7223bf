// Memory pools: allocator behaviour checked against a shadow model of the live blocks.
#include "mmem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

// A caller's block on the heap, optionally starting off 16-byte alignment.
struct Arena {
    explicit Arena(size_t size, size_t skew = 0) : raw(new uint8_t[size + 64]), size(size) {
        uint8_t* p = raw.get();
        p += (16 - reinterpret_cast<uintptr_t>(p) % 16) % 16;
        block = p + skew;
    }
    std::unique_ptr<uint8_t[]> raw;
    size_t size;
    uint8_t* block;
    uint8_t* begin() const { return block; }
    uint8_t* end() const { return block + size; }
};

struct Stats {
    uint32_t used = 0;
    uint32_t largest = 0;
};

// Number of free blocks, after checking the pool's bookkeeping.
uint32_t FreeBlocks(MHandle pool) {
    uint32_t n = 0;
    EXPECT_EQ(MMemTestCheck(pool, &n), 0) << "pool bookkeeping damaged";
    return n;
}

Stats GetStats(MHandle pool) {
    Stats s;
    EXPECT_EQ(MMemGetStats(pool, &s.used, &s.largest), 0);
    return s;
}

uint8_t PatternByte(uint32_t seed, uint32_t i) { return static_cast<uint8_t>((seed * 131u + i * 7u) ^ (i >> 8)); }

// Large blocks carry the pattern in every 8th byte and in their last 32 bytes: enough to
// see any stray header or link written into them, at a fraction of the cost.
template <typename F>
void ForPatternBytes(uint32_t size, F&& f) {
    const uint32_t step = size > 256 ? 8 : 1;
    uint32_t i = 0;
    for (; i < size; i += step) f(i);
    for (i = size > 32 ? size - 32 : 0; i < size; ++i) f(i);
}

void Fill(void* p, uint32_t size, uint32_t seed) {
    auto* b = static_cast<uint8_t*>(p);
    ForPatternBytes(size, [&](uint32_t i) { b[i] = PatternByte(seed, i); });
}

// Whether the pattern Fill wrote for `size` bytes is still there in the first `limit` bytes.
bool Intact(const void* p, uint32_t size, uint32_t seed, uint32_t limit = UINT32_MAX) {
    auto* b = static_cast<const uint8_t*>(p);
    bool ok = true;
    ForPatternBytes(size, [&](uint32_t i) { ok = ok && (i >= limit || b[i] == PatternByte(seed, i)); });
    return ok;
}

// The live blocks of one pool, ordered by address: overlap and bounds checks.
class Shadow {
public:
    struct Live {
        uint32_t size;
        uint32_t seed;
    };
    Shadow(const uint8_t* lo, const uint8_t* hi) : lo_(lo), hi_(hi) {}

    // Records a fresh block; false when it leaves the arena or overlaps a live one.
    bool Add(void* p, uint32_t size, uint32_t seed) {
        auto* b = static_cast<uint8_t*>(p);
        if (b < lo_ || b + size > hi_) return false;
        auto next = live_.lower_bound(b);
        if (next != live_.end() && next->first < b + std::max<uint32_t>(size, 1)) return false;
        if (next != live_.begin()) {
            auto prev = std::prev(next);
            if (prev->first + std::max<uint32_t>(prev->second.size, 1) > b) return false;
        }
        live_[b] = {size, seed};
        Fill(p, size, seed);
        return true;
    }
    std::map<uint8_t*, Live>& live() { return live_; }

private:
    const uint8_t* lo_;
    const uint8_t* hi_;
    std::map<uint8_t*, Live> live_;
};

class PoolTest : public ::testing::Test {
protected:
    void TearDown() override { MMemTestFailAfter(-1); }
};

// Random allocate / aligned allocate / resize / free against the shadow model, on pools of
// several sizes and alignments of the caller's block. Every block must lie in the arena,
// keep its alignment and contents, and freeing everything must give back one block of the
// full capacity.
TEST_F(PoolTest, RandomStressAgainstShadowModel) {
    struct Case {
        size_t arena;
        size_t skew;
        uint32_t max_size;
        uint32_t seed;
    };
    const Case cases[] = {
        {1u << 20, 0, 4096, 1},        // many small blocks, rare exhaustion
        {1u << 16, 3, 2048, 2},        // small pool: exhaustion all the time
        {8u << 20, 8, 300000, 3},      // large blocks, big classes
        {200000, 13, 70000, 4},        // odd sizes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "arena " << c.arena << " seed " << c.seed);
        Arena arena(c.arena, c.skew);
        MHandle pool = MMemMgrCreate(arena.block, static_cast<uint32_t>(c.arena));
        ASSERT_NE(pool, nullptr);
        const Stats empty = GetStats(pool);
        EXPECT_EQ(empty.used, 0u);
        EXPECT_GT(empty.largest, c.arena - 128);

        Shadow shadow(arena.begin(), arena.end());
        std::mt19937 rng(c.seed);
        uint32_t next_seed = 1;
        int failures = 0;
        for (int step = 0; step < 20000; ++step) {
            const uint32_t op = rng() % 10;
            auto& live = shadow.live();
            if (op < 4 || live.empty()) {
                uint32_t size = rng() % 4 == 0 ? rng() % (c.max_size + 1) : rng() % 256;
                uint32_t align = 16;
                void* p;
                if (op == 3) {
                    align = 1u << (rng() % 13);
                    p = MMemAllocAligned(pool, size, align);
                } else {
                    p = MMemAlloc(pool, size);
                }
                if (!p) {
                    ++failures;
                    continue;
                }
                ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % std::max<uint32_t>(align, 16), 0u);
                ASSERT_TRUE(shadow.Add(p, size, next_seed++)) << "block outside the arena or overlapping";
            } else {
                auto it = live.begin();
                std::advance(it, rng() % live.size());
                uint8_t* p = it->first;
                const Shadow::Live old = it->second;
                ASSERT_TRUE(Intact(p, old.size, old.seed)) << "contents of a live block changed";
                if (op < 8) {
                    MMemFree(pool, p);
                    live.erase(it);
                } else {
                    const uint32_t size = rng() % (c.max_size + 1);
                    void* q = MMemRealloc(pool, p, size);
                    if (size == 0) {
                        EXPECT_EQ(q, nullptr);
                        live.erase(it);
                    } else if (!q) {
                        ++failures;  // the old block must stay as it was
                        ASSERT_TRUE(Intact(p, old.size, old.seed));
                    } else {
                        ASSERT_EQ(reinterpret_cast<uintptr_t>(q) % 16, 0u);
                        ASSERT_TRUE(Intact(q, old.size, old.seed, size)) << "resize lost contents";
                        live.erase(it);
                        ASSERT_TRUE(shadow.Add(q, size, next_seed++));
                    }
                }
            }
            if (step % 1000 == 0) {
                uint64_t sum = 0;
                for (auto& kv : live) sum += kv.second.size;
                const Stats s = GetStats(pool);
                EXPECT_GE(s.used, sum);
                EXPECT_LE(s.used + s.largest, empty.largest + 16) << "free and used bytes exceed the pool";
                ASSERT_EQ(MMemTestCheck(pool, nullptr), 0) << "step " << step;
            }
        }
        for (auto& kv : shadow.live()) {
            ASSERT_TRUE(Intact(kv.first, kv.second.size, kv.second.seed));
            MMemFree(pool, kv.first);
        }
        const Stats after = GetStats(pool);
        EXPECT_EQ(after.used, 0u);
        EXPECT_EQ(after.largest, empty.largest) << "freeing everything must coalesce into one block";
        EXPECT_EQ(FreeBlocks(pool), 1u);
        if (c.arena <= (1u << 16)) {
            EXPECT_GT(failures, 0) << "small pool never ran out";
        }
        EXPECT_EQ(MMemMgrDestroy(pool), 0);
    }
}

TEST_F(PoolTest, AlignmentForEveryPowerOfTwo) {
    Arena arena(1u << 20, 5);
    MHandle pool = MMemMgrCreate(arena.block, 1u << 20);
    ASSERT_NE(pool, nullptr);
    for (MHandle h : {pool, static_cast<MHandle>(nullptr)}) {
        for (uint32_t align = 1; align <= 4096; align <<= 1) {
            for (uint32_t size : {0u, 1u, 17u, 4095u, 10000u}) {
                void* p = MMemAllocAligned(h, size, align);
                ASSERT_NE(p, nullptr) << "align " << align << " size " << size;
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % std::max(align, 16u), 0u) << align;
                std::memset(p, 0xAB, size);
                MMemFree(h, p);
            }
        }
        for (uint32_t bad : {0u, 3u, 48u, 8192u}) EXPECT_EQ(MMemAllocAligned(h, 16, bad), nullptr) << bad;
        void* p = MMemAlloc(h, 1);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        MMemFree(h, p);
    }
    EXPECT_EQ(GetStats(pool).used, 0u);
    MMemMgrDestroy(pool);
}

// Aligned blocks interleaved with plain ones: the gaps cut off in front of aligned blocks
// must go back to the pool and merge again.
TEST_F(PoolTest, AlignedGapsAreReused) {
    Arena arena(1u << 18);
    MHandle pool = MMemMgrCreate(arena.block, 1u << 18);
    ASSERT_NE(pool, nullptr);
    const Stats empty = GetStats(pool);
    std::vector<void*> blocks;
    for (int round = 0; round < 3; ++round) {
        while (void* p = MMemAllocAligned(pool, 100, 4096)) blocks.push_back(p);
        while (void* p = MMemAlloc(pool, 48)) blocks.push_back(p);  // fills the gaps
        const Stats full = GetStats(pool);
        EXPECT_LT(full.largest, 4096u + 4096u);
        EXPECT_GT(FreeBlocks(pool), 0u);
        for (void* p : blocks) MMemFree(pool, p);
        blocks.clear();
        EXPECT_EQ(GetStats(pool).largest, empty.largest);
    }
    MMemMgrDestroy(pool);
}

TEST_F(PoolTest, ExhaustionIsNullAndThePoolKeepsWorking) {
    Arena arena(1u << 16);
    MHandle pool = MMemMgrCreate(arena.block, 1u << 16);
    ASSERT_NE(pool, nullptr);
    const Stats empty = GetStats(pool);
    EXPECT_EQ(MMemAlloc(pool, 1u << 16), nullptr);
    EXPECT_EQ(MMemAlloc(pool, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(MMemAllocAligned(pool, 0xFFFFFFF0u, 4096), nullptr);
    // The largest free block can be taken whole, one byte more cannot.
    EXPECT_EQ(MMemAlloc(pool, empty.largest + 1), nullptr);
    void* whole = MMemAlloc(pool, empty.largest);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(MMemAlloc(pool, 1), nullptr);
    MMemFree(pool, whole);

    std::vector<void*> blocks;
    while (void* p = MMemAlloc(pool, 1000)) blocks.push_back(p);
    EXPECT_GE(blocks.size(), 60u);
    EXPECT_EQ(MMemAlloc(pool, 1000), nullptr);
    MMemFree(pool, blocks.back());
    blocks.pop_back();
    void* again = MMemAlloc(pool, 1000);
    EXPECT_NE(again, nullptr);
    blocks.push_back(again);
    for (void* p : blocks) MMemFree(pool, p);
    EXPECT_EQ(GetStats(pool).largest, empty.largest);
    MMemMgrDestroy(pool);
}

// Small blocks freed in an order that leaves holes first: the big block only fits once
// all neighbours have merged.
TEST_F(PoolTest, FreedNeighboursCoalesce) {
    Arena arena(1u << 20);
    MHandle pool = MMemMgrCreate(arena.block, 1u << 20);
    ASSERT_NE(pool, nullptr);
    const Stats empty = GetStats(pool);
    std::vector<void*> blocks;
    while (void* p = MMemAlloc(pool, 200)) blocks.push_back(p);
    ASSERT_GT(blocks.size(), 4000u);
    for (size_t i = 0; i < blocks.size(); i += 2) MMemFree(pool, blocks[i]);
    EXPECT_EQ(MMemAlloc(pool, 1000), nullptr) << "holes of 200 bytes must not serve 1000";
    EXPECT_LT(GetStats(pool).largest, 1000u);
    std::mt19937 rng(7);
    std::vector<void*> odd;
    for (size_t i = 1; i < blocks.size(); i += 2) odd.push_back(blocks[i]);
    std::shuffle(odd.begin(), odd.end(), rng);
    for (void* p : odd) MMemFree(pool, p);
    EXPECT_EQ(GetStats(pool).used, 0u);
    EXPECT_EQ(FreeBlocks(pool), 1u);
    void* big = MMemAlloc(pool, empty.largest);
    EXPECT_NE(big, nullptr);
    MMemFree(pool, big);
    MMemMgrDestroy(pool);
}

TEST_F(PoolTest, ReallocGrowsShrinksAndKeepsContents) {
    Arena arena(1u << 16);
    MHandle pool = MMemMgrCreate(arena.block, 1u << 16);
    ASSERT_NE(pool, nullptr);
    for (MHandle h : {pool, static_cast<MHandle>(nullptr)}) {
        void* p = MMemRealloc(h, nullptr, 100);  // null pointer: plain allocation
        ASSERT_NE(p, nullptr);
        Fill(p, 100, 9);
        void* q = MMemRealloc(h, p, 5000);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 16, 0u);
        EXPECT_TRUE(Intact(q, 100, 9));
        Fill(q, 5000, 10);
        void* r = MMemRealloc(h, q, 40);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(Intact(r, 5000, 10, 40));
        EXPECT_EQ(MMemRealloc(h, r, 0), nullptr);  // size 0 frees
    }
    EXPECT_EQ(GetStats(pool).used, 0u);

    // Growing in place into a free neighbour, and moving when the neighbour is taken.
    void* a = MMemAlloc(pool, 64);
    void* b = MMemAlloc(pool, 64);
    void* c = MMemAlloc(pool, 64);
    Fill(a, 64, 1);
    MMemFree(pool, b);
    EXPECT_EQ(MMemRealloc(pool, a, 128), a) << "free neighbour should be absorbed";
    EXPECT_TRUE(Intact(a, 64, 1));
    Fill(a, 128, 2);
    void* moved = MMemRealloc(pool, a, 4000);
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, a);
    EXPECT_TRUE(Intact(moved, 128, 2));
    // Too big: null, and the block is untouched.
    EXPECT_EQ(MMemRealloc(pool, moved, 1u << 17), nullptr);
    EXPECT_TRUE(Intact(moved, 128, 2));
    MMemFree(pool, moved);
    MMemFree(pool, c);
    EXPECT_EQ(GetStats(pool).used, 0u);
    MMemMgrDestroy(pool);
}

// The beautification feature's pool: 57,671,680 bytes must serve 55 MB, whole or in pieces,
// and the skin engine's worker pools carved out of one of its blocks.
TEST_F(PoolTest, BeautyPoolServes55MB) {
    constexpr uint32_t kPool = 57671680u;
    constexpr uint32_t k55MB = 55000000u;
    std::vector<uint8_t> block(kPool);
    MHandle pool = MMemMgrCreate(block.data(), kPool);
    ASSERT_NE(pool, nullptr);
    EXPECT_GE(GetStats(pool).largest, kPool - 64);

    for (uint32_t size : {k55MB, GetStats(pool).largest}) {
        void* whole = MMemAlloc(pool, size);
        ASSERT_NE(whole, nullptr) << size;
        std::memset(whole, 1, size);
        MMemFree(pool, whole);
    }

    std::vector<void*> pieces;
    uint64_t total = 0;
    std::mt19937 rng(5);
    while (total < k55MB) {
        const uint32_t size = 1000 + rng() % 400000;
        void* p = MMemAlloc(pool, size);
        ASSERT_NE(p, nullptr) << "after " << total << " bytes";
        pieces.push_back(p);
        total += size;
    }
    for (void* p : pieces) MMemFree(pool, p);

    constexpr uint32_t kBand = 12582912u;  // the largest worker pool size
    auto* bands = static_cast<uint8_t*>(MMemAlloc(pool, 4 * kBand));
    ASSERT_NE(bands, nullptr);
    MHandle workers[4];
    for (int i = 0; i < 4; ++i) {
        workers[i] = MMemMgrCreate(bands + i * kBand, kBand);
        ASSERT_NE(workers[i], nullptr);
        void* p = MMemAlloc(workers[i], kBand - 4096);
        ASSERT_NE(p, nullptr);
        MMemFree(workers[i], p);
    }
    for (MHandle w : workers) EXPECT_EQ(MMemMgrDestroy(w), 0);
    MMemFree(pool, bands);
    EXPECT_EQ(GetStats(pool).used, 0u);
    MMemMgrDestroy(pool);
}

TEST_F(PoolTest, BadArgumentsAreRefusedWithoutHarm) {
    uint8_t small[40];
    EXPECT_EQ(MMemMgrCreate(nullptr, 1u << 20), nullptr);
    EXPECT_EQ(MMemMgrCreate(small, sizeof small), nullptr);
    EXPECT_EQ(MMemMgrCreate(small, 0), nullptr);
    EXPECT_EQ(MMemMgrDestroy(nullptr), 2);
    EXPECT_EQ(MMemGetStats(nullptr, nullptr, nullptr), 2);
    MMemFree(nullptr, nullptr);

    Arena arena(1u << 16);
    MHandle pool = MMemMgrCreate(arena.block, 1u << 16);
    ASSERT_NE(pool, nullptr);
    MMemFree(pool, nullptr);
    void* a = MMemAlloc(pool, 100);
    void* b = MMemAlloc(pool, 100);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const Stats before = GetStats(pool);
    int outside = 0;
    MMemFree(pool, &outside);                          // not of this pool
    MMemFree(pool, static_cast<uint8_t*>(a) + 16);     // inside a block
    MMemFree(pool, static_cast<uint8_t*>(a) + 3);      // misaligned
    EXPECT_EQ(MMemRealloc(pool, &outside, 10), nullptr);
    EXPECT_EQ(GetStats(pool).used, before.used);
    EXPECT_EQ(FreeBlocks(pool), 1u);
    MMemFree(pool, a);
    MMemFree(pool, a);  // second free of the same block is ignored
    EXPECT_EQ(FreeBlocks(pool), 2u);
    MMemFree(pool, b);
    EXPECT_EQ(GetStats(pool).used, 0u);
    EXPECT_EQ(GetStats(pool).largest, before.largest + before.used);

    // Second frees of blocks that have since merged with a neighbour, in both directions.
    for (int order = 0; order < 2; ++order) {
        void* x = MMemAlloc(pool, 100);
        void* y = MMemAlloc(pool, 100);
        void* z = MMemAlloc(pool, 100);  // keeps y away from the pool's free tail
        ASSERT_TRUE(x && y && z);
        MMemFree(pool, order ? x : y);
        MMemFree(pool, order ? y : x);
        MMemFree(pool, x);
        MMemFree(pool, y);
        void* w = MMemAlloc(pool, 100);  // must not be handed out twice
        void* v = MMemAlloc(pool, 100);
        EXPECT_NE(w, v);
        EXPECT_EQ(FreeBlocks(pool), 1u) << "the two fill the merged hole, the tail stays free";
        MMemFree(pool, w);
        MMemFree(pool, v);
        MMemFree(pool, z);
        EXPECT_EQ(FreeBlocks(pool), 1u);
    }
    EXPECT_EQ(GetStats(pool).used, 0u);
    MMemMgrDestroy(pool);
}

// The consistency check itself must notice a damaged block header.
TEST_F(PoolTest, ConsistencyCheckNoticesDamage) {
    Arena arena(1u << 14);
    MHandle pool = MMemMgrCreate(arena.block, 1u << 14);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(MMemTestCheck(nullptr, nullptr), 2);
    void* a = MMemAlloc(pool, 64);
    void* b = MMemAlloc(pool, 64);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(FreeBlocks(pool), 1u);
    uint8_t* header = static_cast<uint8_t*>(b) - 16;
    uint8_t saved[16];
    std::memcpy(saved, header, 16);
    for (int byte : {0, static_cast<int>(sizeof(void*)), static_cast<int>(sizeof(void*)) + 4}) {  // previous-block link, size, tag
        header[byte] ^= 0x40;
        EXPECT_EQ(MMemTestCheck(pool, nullptr), 1) << "damage at byte " << byte;
        std::memcpy(header, saved, 16);
    }
    EXPECT_EQ(MMemTestCheck(pool, nullptr), 0);
    MMemFree(pool, a);
    MMemFree(pool, b);
    MMemMgrDestroy(pool);
}

// The refocus feature frees the pool's block before it forgets the pool: forgetting must not
// touch the block (the address sanitizer sees it if it does).
TEST_F(PoolTest, PoolCanBeForgottenAfterItsBlockIsFreed) {
    void* block = MMemAlloc(nullptr, 1u << 16);
    ASSERT_NE(block, nullptr);
    MHandle pool = MMemMgrCreate(block, 1u << 16);
    ASSERT_NE(pool, nullptr);
    MMemFree(pool, MMemAlloc(pool, 500));
    MMemFree(nullptr, block);
    EXPECT_EQ(MMemMgrDestroy(pool), 0);
}

TEST_F(PoolTest, FaultHookFailsEveryAllocationAfterTheCount) {
    Arena arena(1u << 16);
    MHandle pool = MMemMgrCreate(arena.block, 1u << 16);
    ASSERT_NE(pool, nullptr);
    const uint64_t count0 = MMemTestAllocCount();
    MMemTestFailAfter(3);
    void* a = MMemAlloc(pool, 10);
    void* b = MMemAlloc(nullptr, 10);
    void* c = MMemAllocAligned(pool, 10, 256);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(MMemTestAllocCount(), count0 + 3);
    EXPECT_EQ(MMemAlloc(pool, 10), nullptr);
    EXPECT_EQ(MMemAlloc(nullptr, 10), nullptr);
    EXPECT_EQ(MMemAllocAligned(nullptr, 10, 64), nullptr);
    Fill(a, 10, 4);
    EXPECT_EQ(MMemRealloc(pool, a, 20), nullptr);
    EXPECT_TRUE(Intact(a, 10, 4)) << "a failed resize must keep the block";
    uint8_t block[1024];
    EXPECT_EQ(MMemMgrCreate(block, sizeof block), nullptr);
    EXPECT_EQ(MMemTestAllocCount(), count0 + 3);
    // Freeing still works while the hook is failing allocations.
    MMemFree(pool, c);
    MMemFree(nullptr, b);
    MMemTestFailAfter(-1);
    void* d = MMemAlloc(pool, 10);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(MMemTestAllocCount(), count0 + 4);
    MMemFree(pool, d);
    MMemFree(pool, a);
    // A failed allocation of its own (exhaustion) does not use up the budget.
    MMemTestFailAfter(1);
    EXPECT_EQ(MMemAlloc(pool, 1u << 20), nullptr);
    void* e = MMemAlloc(pool, 10);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(MMemAlloc(pool, 10), nullptr);
    MMemTestFailAfter(0);
    EXPECT_EQ(MMemAlloc(nullptr, 1), nullptr);
    MMemTestFailAfter(-1);
    MMemFree(pool, e);
    EXPECT_EQ(GetStats(pool).used, 0u);
    // Forgetting a pool keeps its allocations in the count.
    const uint64_t before_destroy = MMemTestAllocCount();
    MMemMgrDestroy(pool);
    EXPECT_EQ(MMemTestAllocCount(), before_destroy);
    EXPECT_EQ(MMemTestAllocCount(), count0 + 5);
}

// Workers sharing one pool, and workers with a pool each, allocating, checking and freeing
// at once. Each worker checks that its blocks stay intact; the thread sanitizer checks the
// locking.
TEST_F(PoolTest, ThreadsShareOnePoolAndUseSeparatePools) {
    constexpr int kThreads = 6;
    constexpr int kSteps = 4000;
    auto work = [](MHandle pool, uint32_t seed, std::atomic<int>* bad) {
        std::mt19937 rng(seed);
        std::vector<std::pair<void*, uint32_t>> mine;
        for (int step = 0; step < kSteps; ++step) {
            if (mine.empty() || rng() % 2) {
                const uint32_t size = 1 + rng() % 3000;
                void* p = rng() % 4 ? MMemAlloc(pool, size) : MMemAllocAligned(pool, size, 64);
                if (!p) continue;
                Fill(p, size, seed + size);
                mine.emplace_back(p, size);
            } else {
                const size_t i = rng() % mine.size();
                if (!Intact(mine[i].first, mine[i].second, seed + mine[i].second)) ++*bad;
                MMemFree(pool, mine[i].first);
                mine[i] = mine.back();
                mine.pop_back();
            }
        }
        for (auto& m : mine) {
            if (!Intact(m.first, m.second, seed + m.second)) ++*bad;
            MMemFree(pool, m.first);
        }
    };
    std::atomic<int> bad{0};
    {
        Arena arena(4u << 20);
        MHandle pool = MMemMgrCreate(arena.block, 4u << 20);
        ASSERT_NE(pool, nullptr);
        const Stats empty = GetStats(pool);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, pool, 100u + t, &bad);
        for (auto& t : threads) t.join();
        EXPECT_EQ(GetStats(pool).used, 0u);
        EXPECT_EQ(GetStats(pool).largest, empty.largest);
        EXPECT_EQ(FreeBlocks(pool), 1u);
        MMemMgrDestroy(pool);
    }
    {
        std::vector<std::unique_ptr<Arena>> arenas;
        std::vector<MHandle> pools;
        for (int t = 0; t < kThreads; ++t) {
            arenas.push_back(std::make_unique<Arena>(1u << 20));
            pools.push_back(MMemMgrCreate(arenas.back()->block, 1u << 20));
            ASSERT_NE(pools.back(), nullptr);
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, pools[t], 200u + t, &bad);
        threads.emplace_back(work, nullptr, 300u, &bad);  // and the heap at the same time
        for (auto& t : threads) t.join();
        for (MHandle p : pools) {
            EXPECT_EQ(GetStats(p).used, 0u);
            MMemMgrDestroy(p);
        }
    }
    EXPECT_EQ(bad.load(), 0);
}

TEST(MemHelpers, SetCopyMoveHandleOverlapAndEmptyRanges) {
    uint8_t buf[32];
    for (int i = 0; i < 32; ++i) buf[i] = static_cast<uint8_t>(i);
    MMemMove(buf + 4, buf, 16);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[4 + i], i);
    MMemCpy(buf, buf + 20, 4);
    EXPECT_EQ(buf[0], 20);
    MMemSet(buf, 0x5A, 8);
    EXPECT_EQ(buf[7], 0x5A);
    MMemSet(nullptr, 0, 10);
    MMemCpy(nullptr, buf, 10);
    MMemMove(buf, nullptr, 10);
}

}  // namespace
