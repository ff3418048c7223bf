// Shared container kit: arena alignment and exhaustion, storages with child storages and
// clear, sequences growing across storage blocks and removal, partition into classes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "afkit/vl_afkit.h"
#include "mmem.h"
#include "vl_test_support.h"

namespace {

// The kit's tests take 4 MiB pools unless they ask for less.
struct Pool : vltest::TestPool {
    explicit Pool(uint32_t size = 4u << 20) : vltest::TestPool(size) {}
};

// The mask test works because `a` is a power of two: for 32 the mask is 31, so an address ending
// in 0x10 leaves 16 and fails.
bool Aligned(const void* p, uintptr_t a) { return (reinterpret_cast<uintptr_t>(p) & (a - 1)) == 0; }

TEST(AfKitArena, HandsOutAlignedRunsUntilFullAndRewinds) {
    Pool pool;
    // Taken before anything is allocated, so that the equality after the destroy shows that every
    // block went back to the pool.
    const uint32_t before = pool.used();
    vl_af_Arena* a = vl_af_ArenaCreate(pool.get(), 100);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(Aligned(a->base, 32));
    // Starts at 16-byte boundaries: 0, 16 (after 5 bytes), 32 (after 16 more), 64.
    uint8_t* p0 = static_cast<uint8_t*>(vl_af_ArenaAlloc(a, 5));
    uint8_t* p1 = static_cast<uint8_t*>(vl_af_ArenaAlloc(a, 16));
    uint8_t* p2 = static_cast<uint8_t*>(vl_af_ArenaAlloc(a, 17));
    ASSERT_TRUE(p0 && p1 && p2);
    EXPECT_EQ(p0, a->base);
    EXPECT_EQ(p1 - p0, 16);
    EXPECT_EQ(p2 - p0, 32);
    // 49 used, next start 64: 36 bytes fit exactly, one more byte does not.
    EXPECT_EQ(vl_af_ArenaAlloc(a, 37), nullptr);
    EXPECT_EQ(a->used, 49u) << "a refused request must not move the arena";
    // The start rounds up from 49 to 64 and 64 + 36 is exactly the capacity of 100; the refused 37
    // would have ended at 101.
    uint8_t* p3 = static_cast<uint8_t*>(vl_af_ArenaAlloc(a, 36));
    EXPECT_EQ(p3 - p0, 64);
    // A size of zero still needs a valid start: 100 used rounds up to 112, which is over the
    // capacity, so the answer is null although no byte was asked for.
    EXPECT_EQ(vl_af_ArenaAlloc(a, 0), nullptr) << "start 112 lies past the end";
    std::memset(p0, 0xab, 100);  // the whole range is the arena's (asan checks)
    vl_af_ArenaRewind(a);
    // Only a full rewind to offset 0 lets a request for the whole capacity succeed, and it must
    // land on the base again.
    EXPECT_EQ(vl_af_ArenaAlloc(a, 100), a->base);
    vl_af_ArenaDestroy(&a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(pool.used(), before);

    EXPECT_EQ(vl_af_ArenaCreate(pool.get(), 0x7fffffffu), nullptr);
    EXPECT_EQ(vl_af_ArenaAlloc(nullptr, 4), nullptr);
    vl_af_ArenaDestroy(nullptr);
}

TEST(AfKitArena, OutOfPoolMemoryIsNull) {
    Pool pool(64u << 10);
    EXPECT_EQ(vl_af_ArenaCreate(pool.get(), 1u << 20), nullptr);
    // Here the arena runs over memory of the caller instead of a block from the pool. 64 bytes
    // fill it exactly, so a single further byte is refused.
    uint8_t block[64];
    vl_af_Arena a;
    vl_af_ArenaInit(&a, pool.get(), block, sizeof block);
    EXPECT_EQ(vl_af_ArenaAlloc(&a, 64), block);
    EXPECT_EQ(vl_af_ArenaAlloc(&a, 1), nullptr);
}

// Both block policies: blockSize counting the payload (with room kept for small requests
// when a large one comes) and blockSize counting the header too.
TEST(AfKitStorage, BlockPoliciesChildStoragesAndClear) {
    Pool pool;
    const uint32_t before = pool.used();
    for (uint32_t flags : {0u, uint32_t{VL_AF_STORAGE_PAYLOAD_SIZE | VL_AF_STORAGE_KEEP_ROOM}}) {
        SCOPED_TRACE(flags);
        vl_af_Storage* st = vl_af_StorageCreate(pool.get(), 256, flags);
        ASSERT_NE(st, nullptr);
        // With VL_AF_STORAGE_PAYLOAD_SIZE a block offers all 256 bytes; without it the 32-byte
        // header comes out of them and 224 remain.
        const size_t room = flags ? 256 : 256 - 32;
        auto* a = static_cast<uint8_t*>(vl_af_StorageAlloc(st, 1));
        auto* b = static_cast<uint8_t*>(vl_af_StorageAlloc(st, 17));
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(Aligned(a, 32));
        EXPECT_EQ(b - a, 16);
        // Requests are rounded up to 16: 1 byte takes 16 and 17 bytes take 32, together 48. That
        // leaves 208 or 176 bytes, depending on the policy.
        EXPECT_EQ(st->left, room - 48);
        // A request past the block size.
        auto* big = static_cast<uint8_t*>(vl_af_StorageAlloc(st, 1000));
        ASSERT_NE(big, nullptr);
        EXPECT_TRUE(Aligned(big, 32));
        std::memset(big, 1, 1000);
        // Offset 48 is where the first block continues after `a` and `b`. Landing there shows that
        // the 1000-byte request did not displace that block as the one small requests are served
        // from.
        auto* c = static_cast<uint8_t*>(vl_af_StorageAlloc(st, 16));
        if (flags & VL_AF_STORAGE_KEEP_ROOM)
            EXPECT_EQ(c - a, 48) << "the newest block keeps its room";
        else
            EXPECT_NE(c - a, 48) << "the large block became the newest, the old room is given up";

        // Measured after the large block, so that releasing the child must bring the usage back to
        // exactly this figure, with the parent's blocks still counted.
        const uint32_t withParent = pool.used();
        vl_af_Storage* child = vl_af_StorageCreateChild(st);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->pool, st->pool);
        EXPECT_EQ(child->blockSize, 256u);
        EXPECT_EQ(child->flags, flags);
        const uint32_t withChild = pool.used();
        // The child draws its first block from the pool at this request, not at its creation,
        // which is why the usage is compared with the value read just before.
        ASSERT_NE(vl_af_StorageAlloc(child, 100), nullptr);
        EXPECT_GT(pool.used(), withChild);
        vl_af_StorageRelease(&child);
        EXPECT_EQ(child, nullptr);
        EXPECT_EQ(pool.used(), withParent) << "a child gives back only its own blocks";
        std::memset(a, 2, 48);  // the parent's memory is still its own

        // Clearing drops the blocks as well as the contents: with no block and nothing left, the
        // next request has to fetch a new block from the pool.
        vl_af_StorageClear(st);
        EXPECT_EQ(st->blocks, nullptr);
        EXPECT_EQ(st->left, 0u);
        EXPECT_NE(vl_af_StorageAlloc(st, 8), nullptr) << "usable after clear";
        vl_af_StorageRelease(&st);
        EXPECT_EQ(pool.used(), before);
    }
    // A block size of zero selects the default size. The two requests below are impossible ones:
    // SIZE_MAX would wrap to 0 when rounded up to 16, so it has to be refused before the rounding.
    vl_af_Storage* st = vl_af_StorageCreate(pool.get(), 0, 0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->blockSize, uint32_t{VL_AF_STORAGE_DEFAULT_BLOCK});
    EXPECT_EQ(vl_af_StorageAlloc(st, 0x7fff0000u), nullptr);
    EXPECT_EQ(vl_af_StorageAlloc(st, SIZE_MAX), nullptr);
    vl_af_StorageRelease(&st);
    EXPECT_EQ(vl_af_StorageAlloc(nullptr, 4), nullptr);
    EXPECT_EQ(vl_af_StorageCreateChild(nullptr), nullptr);
    vl_af_StorageRelease(nullptr);
    EXPECT_EQ(pool.used(), before);
}

TEST(AfKitStorage, OutOfPoolMemoryIsNullAndLeavesTheStorageUsable) {
    Pool pool(64u << 10);
    vl_af_Storage* st = vl_af_StorageCreate(pool.get(), 1024, 0);
    ASSERT_NE(st, nullptr);
    ASSERT_NE(vl_af_StorageAlloc(st, 16), nullptr);
    // 1 MiB cannot come out of a 64 KiB pool. The small request after it shows that the failure
    // left the storage's current state intact.
    EXPECT_EQ(vl_af_StorageAlloc(st, 1u << 20), nullptr);
    EXPECT_NE(vl_af_StorageAlloc(st, 16), nullptr);
    vl_af_StorageRelease(&st);
}

// Three 4-byte fields without padding make 12 bytes, so elements can be compared with memcmp and
// 1000 of them come to 12000 bytes.
struct Item {
    int32_t a, b, c;
};

TEST(AfKitSeq, GrowsAcrossBlocksKeepsOrderAndRemoves) {
    Pool pool;
    const uint32_t before = pool.used();
    vl_af_Storage* st = vl_af_StorageCreate(pool.get(), 512, 0);
    // Starts with room for 4 elements, so the pushes below force repeated growth, soon past the
    // 512-byte blocks of the storage.
    vl_af_Seq* seq = vl_af_SeqCreate(st, sizeof(Item), 4, 1 << 20);
    ASSERT_NE(seq, nullptr);
    // Every push and removal is mirrored in this vector, which then gives the expected order and
    // contents.
    std::vector<Item> model;
    for (int32_t i = 0; i < 1000; ++i) {
        const Item it{i, -i, i * 7};
        auto* p = static_cast<Item*>(vl_af_SeqPush(seq, &it));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->a, i);
        model.push_back(it);
    }
    // Capacity doubles from 4; eight doublings give 1024, the first step that holds 1000 elements.
    EXPECT_EQ(seq->capacity, 1024);
    EXPECT_GT(pool.used() - before, 12000u) << "the runs took blocks of their own past 512 bytes";
    auto* z = static_cast<Item*>(vl_af_SeqPush(seq, nullptr));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->a | z->b | z->c, 0) << "a null element is zeroes";
    model.push_back(Item{0, 0, 0});
    // Remove first, last, middle and out-of-range indices.
    for (int32_t idx : {0, static_cast<int32_t>(model.size()) - 1, 500, 3, -1, 5000}) {
        vl_af_SeqRemove(seq, idx);
        // The model erases under a range test of its own, so an index the sequence ignores must
        // leave both sides unchanged.
        if (idx >= 0 && idx < static_cast<int32_t>(model.size())) model.erase(model.begin() + idx);
    }
    ASSERT_EQ(seq->total, static_cast<int32_t>(model.size()));
    for (int32_t i = 0; i < seq->total; ++i) {
        const auto* p = static_cast<const Item*>(vl_af_SeqElem(seq, i));
        ASSERT_EQ(std::memcmp(p, &model[i], sizeof(Item)), 0) << i;
    }
    EXPECT_EQ(vl_af_SeqElem(seq, -1), nullptr);
    EXPECT_EQ(vl_af_SeqElem(seq, seq->total), nullptr);
    const int32_t cap = seq->capacity;
    vl_af_SeqClear(seq);
    EXPECT_EQ(seq->total, 0);
    EXPECT_EQ(seq->capacity, cap) << "clearing keeps the room";
    EXPECT_EQ(vl_af_SeqElem(seq, 0), nullptr);
    // The sequence has no release of its own: its record and runs live in the storage, and
    // releasing that returns all of it.
    vl_af_StorageRelease(&st);
    EXPECT_EQ(pool.used(), before);
}

TEST(AfKitSeq, RefusesBadArgumentsAndCapacityPastItsLimit) {
    Pool pool;
    vl_af_Storage* st = vl_af_StorageCreate(pool.get(), 0, 0);
    EXPECT_EQ(vl_af_SeqCreate(nullptr, 4, 16, 64), nullptr);
    EXPECT_EQ(vl_af_SeqCreate(st, 0, 16, 64), nullptr);
    EXPECT_EQ(vl_af_SeqCreate(st, 4, 0, 64), nullptr);
    // One doubling takes the capacity from 16 to its limit of 32, so the 33rd push has nowhere to
    // go and must leave the total at 32.
    vl_af_Seq* seq = vl_af_SeqCreate(st, 4, 16, 32);
    ASSERT_NE(seq, nullptr);
    for (int32_t i = 0; i < 32; ++i) ASSERT_NE(vl_af_SeqPush(seq, &i), nullptr);
    EXPECT_EQ(vl_af_SeqPush(seq, nullptr), nullptr);
    EXPECT_EQ(seq->total, 32);
    // Element runs that would pass 2 GiB are refused before any multiplication wraps.
    vl_af_Seq* huge = vl_af_SeqCreate(st, 0x10000000, 16, 1 << 24);
    // Creation succeeds and the refusal comes with the first push: 16 elements of 0x10000000 bytes
    // are 2^32 bytes, which would wrap to 0 in 32 bits.
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(vl_af_SeqPush(huge, nullptr), nullptr);
    EXPECT_EQ(vl_af_SeqPush(nullptr, nullptr), nullptr);
    vl_af_SeqRemove(nullptr, 0);
    vl_af_SeqClear(nullptr);
    vl_af_StorageRelease(&st);
}

// Classes by brute force: repeated sweeps of union-by-label until nothing changes, then
// numbering by first element.
std::vector<int32_t> BruteClasses(const std::vector<int32_t>& v, vl_af_Predicate pred) {
    const size_t n = v.size();
    std::vector<size_t> comp(n);
    std::iota(comp.begin(), comp.end(), size_t{0});
    for (bool changed = true; changed;) {
        changed = false;
        // The predicate is asked with the earlier element first and never the other way round. For
        // Upward this matters: 3 followed by 5 is joined, 5 followed by 3 is not joined directly.
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n; ++j)
                if (comp[i] != comp[j] && pred(&v[i], &v[j])) {
                    // The larger label gives way to the smaller one throughout the array, so
                    // labels only ever fall and the sweeps come to an end.
                    const size_t from = std::max(comp[i], comp[j]), to = std::min(comp[i], comp[j]);
                    for (auto& c : comp)
                        if (c == from) c = to;
                    changed = true;
                }
    }
    std::vector<int32_t> label(n, -1);
    std::vector<int32_t> ofComp(n, -1);
    int32_t next = 0;
    for (size_t i = 0; i < n; ++i) {
        // A component gets its number when its first element is met: components 0, 1, 0, 3 become
        // labels 0, 1, 0, 2.
        if (ofComp[comp[i]] < 0) ofComp[comp[i]] = next++;
        label[i] = ofComp[comp[i]];
    }
    return label;
}

// Closeness is not transitive, but classes are: 1, 3 and 5 form one class although 1 and 5 are 4
// apart.
int32_t Near(const void* a, const void* b) {
    return std::abs(*static_cast<const int32_t*>(a) - *static_cast<const int32_t*>(b)) <= 2;
}
// Not symmetric: only a smaller-or-equal first value reaches a larger one close by.
int32_t Upward(const void* a, const void* b) {
    const int32_t x = *static_cast<const int32_t*>(a), y = *static_cast<const int32_t*>(b);
    return y >= x && y - x <= 3;
}
int32_t Never(const void*, const void*) { return 0; }
int32_t Always(const void*, const void*) { return 1; }

TEST(AfKitPartition, MatchesBruteForceClassesNumberedByFirstElement) {
    Pool pool;
    vl_af_Storage* st = vl_af_StorageCreate(pool.get(), 0, 0);
    // The fixed seed makes every run use the same values, so a failing case can be repeated.
    std::mt19937 rng(7);
    struct Case {
        vl_af_Predicate pred;
        int32_t n, range;
    };
    const Case cases[] = {{Near, 0, 10},   {Near, 1, 10},    {Near, 40, 100}, {Near, 300, 2000},
                          {Upward, 200, 500}, {Never, 17, 10}, {Always, 23, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        vl_af_Seq* seq = vl_af_SeqCreate(st, 4, 16, 1 << 20);
        std::vector<int32_t> v;
        for (int32_t i = 0; i < c.n; ++i) {
            const int32_t x = static_cast<int32_t>(rng() % static_cast<uint32_t>(c.range));
            v.push_back(x);
            ASSERT_NE(vl_af_SeqPush(seq, &x), nullptr);
        }
        // The extra entry keeps data() usable when there are no elements, because null arrays are
        // refused with -1. The fill of -7 is no valid label and exposes entries that were not
        // written.
        std::vector<int32_t> labels(v.size() + 1, -7), work(v.size() + 1);
        const int32_t classes = vl_af_PartitionSeq(seq, labels.data(), work.data(), c.pred);
        const std::vector<int32_t> want = BruteClasses(v, c.pred);
        // Labels run from 0 without gaps, so the largest plus one is the class count; an empty
        // list has no largest and counts as 0.
        const int32_t wantClasses = want.empty() ? 0 : *std::max_element(want.begin(), want.end()) + 1;
        EXPECT_EQ(classes, wantClasses);
        labels.resize(v.size());
        EXPECT_EQ(labels, want);
    }
    EXPECT_EQ(vl_af_PartitionSeq(nullptr, nullptr, nullptr, Near), -1);
    vl_af_Seq* seq = vl_af_SeqCreate(st, 4, 16, 64);
    int32_t lab[1], work[1];
    // This sequence is empty, yet a null argument still gives -1 and not the 0 classes of a valid
    // empty sequence.
    EXPECT_EQ(vl_af_PartitionSeq(seq, lab, work, nullptr), -1);
    EXPECT_EQ(vl_af_PartitionSeq(seq, nullptr, work, Near), -1);
    EXPECT_EQ(vl_af_PartitionSeq(seq, lab, nullptr, Near), -1);
    vl_af_StorageRelease(&st);
}

}  // namespace
