// Work memory: every block comes from the handle given and goes back before the call
// returns, also when an allocation fails part way.
#include <gtest/gtest.h>

#include <vector>

#include "ff_test_util.h"
#include "mmem.h"
#include "pmjb.h"

namespace {

TEST(FeatureDetectMemory, PoolIsEmptyAfterEveryCallAndEveryFailure) {
    fftest::Bgr bgr = fftest::MakeFaceImage(360, 360, 80, 70, 280, 290);
    for (uint32_t format : {0x201u, 0x501u}) {
        SCOPED_TRACE(format);
        int32_t pitch;
        std::vector<uint8_t> d = fftest::Convert(bgr, format, &pitch);
        PMJB_IMAGE img{360, 360, format, pitch, d.data()};
        std::vector<uint8_t> block(12u << 20);
        MHandle pool = MMemMgrCreate(block.data(), (uint32_t)block.size());
        ASSERT_NE(pool, nullptr);
        uint32_t base = 0, largest = 0;
        ASSERT_EQ(MMemGetStats(pool, &base, &largest), 0);
        __tag_point pts[16];
        PMJB_FEATUREPARAM p{80, 70, 280, 290, format == 0x501 ? 2 : 1, pts, 8};
        const uint64_t before = MMemTestAllocCount();
        ASSERT_EQ(PMJB_FeatureDetect(pool, &img, &p, nullptr, 0), 0);
        const int64_t allocs = (int64_t)(MMemTestAllocCount() - before);
        ASSERT_GT(allocs, 10);
        uint32_t used = 0;
        MMemGetStats(pool, &used, &largest);
        EXPECT_EQ(used, base);
        // Fail each allocation in turn: a clear result, nothing left in the pool.
        int failures = 0;
        for (int32_t k = 0; k < allocs; ++k) {
            MMemTestFailAfter(k);
            const int32_t rc = PMJB_FeatureDetect(pool, &img, &p, nullptr, 0);
            MMemTestFailAfter(-1);
            EXPECT_TRUE(rc == 0 || rc == 2 || rc == 4) << "allocation " << k << " gave " << rc;
            failures += rc != 0;
            MMemGetStats(pool, &used, &largest);
            ASSERT_EQ(used, base) << "allocation " << k << " leaked";
            if (rc == 0) {
                for (const auto& q : pts) EXPECT_TRUE(fftest::Inside(q, 360, 360));
            }
        }
        EXPECT_GT(failures, 0);
        // A pool too small for the work: a result, not a crash.
        std::vector<uint8_t> tiny(64u << 10);
        MHandle small = MMemMgrCreate(tiny.data(), (uint32_t)tiny.size());
        ASSERT_NE(small, nullptr);
        const int32_t rc = PMJB_FeatureDetect(small, &img, &p, nullptr, 0);
        EXPECT_TRUE(rc == 2 || rc == 4) << rc;
        MMemMgrDestroy(small);
        MMemMgrDestroy(pool);
    }
}

}  // namespace
