// Nose and mouth stump cascades: stored format and loader, scaling, the window test,
// grouping and merging, the fallback to the deepest windows and the driver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "cascade_writer.h"
#include "feature_cascade.h"

using facefeature::Stump;
using facefeature::StumpRect;
using facefeature::StumpStage;

namespace {

constexpr int64_t kOne = 1ll << 40;

std::vector<StumpStage> NoseShaped() {
    // 8 stages, 249 stumps: 199 with two rectangles, 50 with three.
    std::vector<StumpStage> stages(8);
    const int per[8] = {10, 15, 20, 30, 34, 40, 50, 50};
    int n = 0;
    for (int s = 0; s < 8; ++s) {
        stages[s].threshold = -kOne;
        for (int i = 0; i < per[s]; ++i, ++n) {
            Stump st;
            st.alpha0 = -kOne / 4;
            st.alpha1 = kOne / 4;
            st.threshold = (int32_t)(n * 1000);
            st.rects.push_back(StumpRect{-1, 0, 0, 18, 12});
            st.rects.push_back(StumpRect{2, (uint8_t)(n % 9), 2, 9, 6});
            if (n % 5 == 0) st.rects.push_back(StumpRect{2, 3, (uint8_t)(n % 6), 6, 6});
            stages[s].stumps.push_back(st);
        }
    }
    return stages;
}

pmjb_HidHaarClassifierCascade* Load(const std::vector<uint8_t>& t) {
    return pmjb_LoadHidCascade(nullptr, t.data(), (uint32_t)t.size());
}

TEST(StumpCascadeFormat, BuiltInAndWrittenTables) {
    for (auto tb : {std::make_pair(afNoseModel, afNoseModelSize), std::make_pair(afMouthModel, afMouthModelSize)}) {
        pmjb_HidHaarClassifierCascade* c = pmjb_LoadHidCascade(nullptr, tb.first, tb.second);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->tag, 156);
        EXPECT_EQ(c->loaded, 1);
        EXPECT_EQ(c->windowWidth, 18);
        EXPECT_EQ(c->windowHeight, 13);
        EXPECT_GT(c->stageCount, 2);
        pmjb_afReleaseHidHaarClassifierCascade(&c, nullptr);
        EXPECT_EQ(c, nullptr);
    }
    // A table of the nose table's shape is 8,819 bytes and parses to its end; one of the
    // mouth table's shape (7 stages, 270 + 34 stumps) is 10,597 bytes.
    const std::vector<StumpStage> nose = NoseShaped();
    const std::vector<uint8_t> t = facefeature::WriteStumpTable(18, 13, nose);
    EXPECT_EQ(t.size(), 8819u);
    pmjb_HidHaarClassifierCascade* c = Load(t);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->stageCount, 8);
    int stumps = 0, three = 0;
    for (int s = 0; s < 8; ++s) {
        stumps += c->stages[s].count;
        for (int i = 0; i < c->stages[s].count; ++i) three += c->stages[s].classifiers[i].feature->r[2].w != 0;
        EXPECT_EQ(c->stages[s].threshold, -kOne);
        EXPECT_EQ(*c->stages[s].classifiers[0].left, 0);
        EXPECT_EQ(*c->stages[s].classifiers[0].right, -1);
    }
    EXPECT_EQ(stumps, 249);
    EXPECT_EQ(three, 50);
    // The stage with only two-rectangle stumps is flagged for the evaluator.
    EXPECT_EQ(c->stages[0].twoRects, 0);  // stump 0 of stage 0 has three rectangles
    std::vector<StumpStage> mouth(7);
    for (int i = 0; i < 304; ++i) {
        Stump k;
        k.rects = {StumpRect{-1, 0, 0, 18, 13}, StumpRect{2, 0, 0, 9, 13}};
        if (i < 34) k.rects.push_back(StumpRect{2, 3, 3, 6, 6});
        mouth[i % 7].stumps.push_back(k);
    }
    EXPECT_EQ(facefeature::WriteStumpTable(18, 13, mouth).size(), 10597u);
    uint32_t mem;
    std::memcpy(&mem, t.data(), 4);
    EXPECT_EQ(mem, facefeature::StumpTableMemorySize(nose));
    EXPECT_GE(c->blockSize, mem + 50000);
    pmjb_afReleaseHidHaarClassifierCascade(&c, nullptr);
}

TEST(StumpCascadeFormat, MalformedTablesAreRefused) {
    std::vector<StumpStage> one(3);
    for (auto& s : one) {
        Stump st;
        st.rects = {StumpRect{-1, 0, 0, 18, 13}, StumpRect{2, 0, 0, 9, 13}};
        s.stumps.push_back(st);
    }
    const std::vector<uint8_t> good = facefeature::WriteStumpTable(18, 13, one);
    pmjb_HidHaarClassifierCascade* c = Load(good);
    EXPECT_NE(c, nullptr);
    pmjb_afReleaseHidHaarClassifierCascade(&c, nullptr);
    auto refused = [](std::vector<uint8_t> t) {
        pmjb_HidHaarClassifierCascade* k = Load(t);
        const bool r = k == nullptr;
        pmjb_afReleaseHidHaarClassifierCascade(&k, nullptr);
        return r;
    };
    const size_t stump0 = 4 + 3 + 12;  // first stump record
    std::vector<uint8_t> tilted = good;
    tilted[stump0 + 22] = 1;
    EXPECT_TRUE(refused(tilted));
    std::vector<uint8_t> fourRects = good;
    fourRects[stump0 + 23] = 4;
    EXPECT_TRUE(refused(fourRects));
    EXPECT_TRUE(refused(std::vector<uint8_t>(good.begin(), good.end() - 1)));
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    EXPECT_TRUE(refused(trailing));
    std::vector<uint8_t> outside = good;
    outside[stump0 + 24 + 5 + 1] = 10;  // second rectangle's x: 10 + 9 > 18
    EXPECT_TRUE(refused(outside));
    std::vector<uint8_t> noStages = good;
    noStages[4] = 0;
    EXPECT_TRUE(refused(noStages));
    // A one-rectangle record carries one byte: the first rectangle's x.
    std::vector<uint8_t> r1(good.begin(), good.begin() + stump0 + 23);
    r1.push_back(1);
    r1.push_back(5);
    const size_t rest = stump0 + 24 + 10;
    r1.insert(r1.end(), good.begin() + rest, good.end());
    pmjb_HidHaarClassifierCascade* k = Load(r1);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->stages[0].classifiers[0].feature->r[0].x, 5);
    EXPECT_EQ(k->stages[0].classifiers[0].feature->r[0].w, 0);
    pmjb_afReleaseHidHaarClassifierCascade(&k, nullptr);
    // A block without its tag is left alone by the release.
    pmjb_HidHaarClassifierCascade fake{};
    pmjb_HidHaarClassifierCascade* fp = &fake;
    pmjb_afReleaseHidHaarClassifierCascade(&fp, nullptr);
    EXPECT_EQ(fp, &fake);
    pmjb_afReleaseHidHaarClassifierCascade(nullptr, nullptr);
}

TEST(StumpCascadeScale, NormalisationRectangleAndWeights) {
    const std::vector<uint8_t> t = facefeature::WriteStumpTable(18, 13, NoseShaped());
    pmjb_HidHaarClassifierCascade* c = Load(t);
    ASSERT_NE(c, nullptr);
    std::vector<int32_t> sum(100 * 100, 0), sq(100 * 100, 0);
    const JESTINE_ecl_afMat ms{100, 100, 100, sum.data()}, mq{100, 100, 100, sq.data()};
    pmjb_afSetImagesForHaarClassifierCascade(c, &ms, &mq, 0, 1.0);
    EXPECT_EQ(c->normX, 1);
    EXPECT_EQ(c->normArea, 176);  // 16 x 11
    EXPECT_EQ(c->sumCorner[3] - c->sumCorner[0], 11 * 100 + 16);
    // 2/A and 3/A with 2^20 = 1.0, rounded; the first weight balances a flat window.
    const pmjb_ScaledFeature& f = *c->stages[0].classifiers[1].scaled;  // two rectangles
    EXPECT_EQ(f.r[1].weight, 11916);
    EXPECT_EQ(f.r[0].weight, (int32_t)((108 - 54 * 11916ll) / 216));
    EXPECT_LE(std::abs(216ll * f.r[0].weight + 54ll * f.r[1].weight), 216);
    EXPECT_EQ(f.r[2].p[0], nullptr);  // two-rectangle feature
    pmjb_afSetImagesForHaarClassifierCascade(c, &ms, &mq, 0, 1.3);
    EXPECT_EQ(c->scaledWidth, 23);
    EXPECT_EQ(c->scaledHeight, 17);
    EXPECT_EQ(c->normX, 1);
    EXPECT_EQ(c->normArea, 21 * 14);
    // A factor that is not positive changes nothing.
    pmjb_afSetImagesForHaarClassifierCascade(c, &ms, &mq, 0, 0.0);
    EXPECT_EQ(c->scaledWidth, 23);
    pmjb_afReleaseHidHaarClassifierCascade(&c, nullptr);
}

TEST(StumpCascadeMath, SquareRootAndGroupingPredicate) {
    std::mt19937_64 rng(4);
    for (int i = 0; i < 20000; ++i) {
        const uint64_t v = rng() >> (4 + (i % 60));
        const uint64_t r = pmjb_afSqrt64(v);
        ASSERT_LE(r * r, v);
        ASSERT_GT((r + 1) * (r + 1), v);
    }
    EXPECT_EQ(pmjb_afSqrt64(0), 0u);
    EXPECT_EQ(pmjb_afSqrt64((1ull << 60) - 1), (1u << 30) - 1);
    auto same = [](int ax, int ay, int aw, int bx, int by, int bw) {
        const pmjb_afHaarCandidate a{0, ax, ay, aw, 5, 0}, b{0, bx, by, bw, 99, 0};
        return pmjb_afIsSameGroup(&a, &b);
    };
    EXPECT_EQ(same(10, 10, 20, 14, 14, 20), 1);   // delta = 4
    EXPECT_EQ(same(10, 10, 20, 15, 10, 20), 0);
    EXPECT_EQ(same(10, 10, 20, 10, 10, 24), 1);   // 1.2 * 20 = 24
    EXPECT_EQ(same(10, 10, 20, 10, 10, 25), 0);
    EXPECT_EQ(same(10, 10, 20, 10, 10, 17), 1);   // 20 <= round(1.2 * 17) = 20
    EXPECT_EQ(same(10, 10, 20, 10, 10, 16), 0);
}

JESTINE_ecl_afSeq* Cands(JESTINE_ecl_afMemStorage* st, std::initializer_list<pmjb_afHaarCandidate> cs) {
    JESTINE_ecl_afSeq* s = JESTINE_ecl_afCreateSeq(st, sizeof(pmjb_afHaarCandidate));
    for (const auto& c : cs) JESTINE_ecl_afSeqPush(s, &c);
    return s;
}
const pmjb_afHaarCandidate& At(const JESTINE_ecl_afSeq* s, int i) {
    return *static_cast<const pmjb_afHaarCandidate*>(JESTINE_ecl_afGetSeqElem(s, i));
}

TEST(StumpCascadeGrouping, LeastGroupSizeAndMerging) {
    JESTINE_ecl_afMemStorage* st = JESTINE_ecl_afCreateMemStorage(nullptr, 0);
    // Exactly two classes: least group size 1, both survive (kind 0 keeps them as they are).
    JESTINE_ecl_afSeq* r0 = JESTINE_ecl_afCreateSeq(st, sizeof(pmjb_afHaarCandidate));
    ASSERT_TRUE(pmjb_GroupCandidates(Cands(st, {{5, 0, 0, 20, 20, 0}, {7, 100, 0, 20, 20, 0}}), st, 0, r0));
    ASSERT_EQ(r0->total, 2);
    EXPECT_EQ(At(r0, 0).neighbours, 1);
    EXPECT_EQ(At(r0, 0).margin, 5);
    // Three classes of sizes 1, 1 and 2: only the class of 2 survives, with rounded means.
    JESTINE_ecl_afSeq* r1 = JESTINE_ecl_afCreateSeq(st, sizeof(pmjb_afHaarCandidate));
    ASSERT_TRUE(pmjb_GroupCandidates(
        Cands(st, {{0, 0, 0, 20, 20, 0}, {0, 100, 0, 20, 20, 0}, {1, 200, 0, 20, 20, 0}, {2, 201, 1, 21, 20, 0}}), st, 0,
        r1));
    ASSERT_EQ(r1->total, 1);
    EXPECT_EQ(At(r1, 0).x, 201);  // (2 + 802) / 4 = 201
    EXPECT_EQ(At(r1, 0).y, 1);    // (2 + 2) / 4
    EXPECT_EQ(At(r1, 0).width, 21);
    EXPECT_EQ(At(r1, 0).margin, 3);
    EXPECT_EQ(At(r1, 0).neighbours, 2);
    // Kinds 1..3 merge near classes: centres closer than 2/5 of the mean width join,
    // weighted by their neighbour counts; the smallest margin is kept.
    JESTINE_ecl_afSeq* r2 = JESTINE_ecl_afCreateSeq(st, sizeof(pmjb_afHaarCandidate));
    ASSERT_TRUE(pmjb_GroupCandidates(Cands(st, {{9, 0, 0, 20, 20, 0}, {9, 1, 0, 20, 20, 0},
                                                {4, 7, 0, 20, 20, 0},
                                                {1, 60, 60, 20, 20, 0}}),
                                     st, 2, r2));
    // Classes: {0,1} (x 0.5 -> 1), {7}, {60}; least group 2 -> only the first class is
    // kept when three classes exist and one has two members.
    ASSERT_EQ(r2->total, 1);
    EXPECT_EQ(At(r2, 0).neighbours, 2);
    JESTINE_ecl_afSeq* r3 = JESTINE_ecl_afCreateSeq(st, sizeof(pmjb_afHaarCandidate));
    ASSERT_TRUE(pmjb_GroupCandidates(Cands(st, {{9, 0, 0, 20, 20, 0}, {4, 7, 0, 20, 20, 0}}), st, 3, r3));
    // Two classes (7 > delta 4 apart) but 7 < (20 * 2) / 5 = 8: merged into one cluster.
    ASSERT_EQ(r3->total, 1);
    EXPECT_EQ(At(r3, 0).x, 3);  // (0 + 7) / 2
    EXPECT_EQ(At(r3, 0).neighbours, 2);
    EXPECT_EQ(At(r3, 0).margin, 4);
    JESTINE_ecl_afSeq* r4 = JESTINE_ecl_afCreateSeq(st, sizeof(pmjb_afHaarCandidate));
    ASSERT_TRUE(pmjb_GroupCandidates(Cands(st, {{9, 0, 0, 20, 20, 0}, {4, 8, 0, 20, 20, 0}}), st, 3, r4));
    EXPECT_EQ(r4->total, 2);
    JESTINE_ecl_afReleaseMemStorage(&st);
}

struct GreyImg {
    std::vector<uint8_t> px;
    JESTINE_ecl_afImage hdr;
    GreyImg(int w, int h, int level, unsigned seed) : px((size_t)w * h), hdr{w, h, AF_DEPTH_8U, 1, w, nullptr, false} {
        std::mt19937 rng(seed);
        for (auto& v : px) v = level >= 0 ? (uint8_t)level : (uint8_t)(rng() & 255);
        hdr.data = px.data();
    }
};

std::vector<uint8_t> ConstantCascade(int64_t alpha) {
    std::vector<StumpStage> st(3);
    for (auto& s : st) {
        s.threshold = 0;
        Stump k;
        k.alpha0 = k.alpha1 = alpha;
        k.rects = {StumpRect{-1, 0, 0, 18, 13}, StumpRect{2, 0, 0, 9, 13}};
        s.stumps.push_back(k);
    }
    return facefeature::WriteStumpTable(18, 13, st);
}

TEST(StumpCascadeScan, FlatImagesFallBackOnlyForTheNose) {
    GreyImg flat(36, 30, 90, 0);
    const std::vector<uint8_t> t = ConstantCascade(kOne);
    pmjb_HidHaarClassifierCascade* c = Load(t);
    ASSERT_NE(c, nullptr);
    __tag_rect out[2];
    // Kind 3 (mouth): every window flat, nothing found, no fallback.
    EXPECT_EQ(pmjb_RunFeatureCascade(nullptr, &flat.hdr, nullptr, c, out, 3, nullptr, 0, 0), 0);
    // Kind 2 (nose): every scanned position at depth 1 becomes a candidate; negative count.
    const int n = pmjb_RunFeatureCascade(nullptr, &flat.hdr, nullptr, c, out, 2, nullptr, 0, 0);
    EXPECT_LT(n, 0);
    EXPECT_EQ(out[0].right - out[0].left, 18);
    EXPECT_EQ(out[0].bottom - out[0].top, 13);
    pmjb_afReleaseHidHaarClassifierCascade(&c, nullptr);
}

TEST(StumpCascadeScan, DriverKeepsTheStrongestTwo) {
    GreyImg noise(54, 40, -1, 6);
    const std::vector<uint8_t> t = ConstantCascade(kOne);  // every textured window passes
    pmjb_HidHaarClassifierCascade* c = Load(t);
    ASSERT_NE(c, nullptr);
    JESTINE_ecl_afMemStorage* st = JESTINE_ecl_afCreateMemStorage(nullptr, 0);
    int32_t found = -1;
    JESTINE_ecl_afSeq* res = pmjb_afHaarDetectObjects(nullptr, &noise.hdr, nullptr, c, st, 1.3, 3, &found, nullptr, 0, 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(found, 1);
    ASSERT_GT(res->total, 0);
    // Brute-force the driver's choice: most neighbours first, the earlier on ties.
    int best = -1, second = -1;
    for (int i = 0; i < res->total; ++i) {
        const int n = At(res, i).neighbours;
        if (best < 0 || n > At(res, best).neighbours) {
            second = best;
            best = i;
        } else if (second < 0 || n > At(res, second).neighbours) {
            second = i;
        }
    }
    __tag_rect out[2] = {};
    const int n = pmjb_RunFeatureCascade(nullptr, &noise.hdr, nullptr, c, out, 3, nullptr, 0, 0);
    EXPECT_EQ(n, res->total > 1 ? 2 : 1);
    EXPECT_EQ(out[0].left, At(res, best).x);
    EXPECT_EQ(out[0].right, At(res, best).x + At(res, best).width);
    EXPECT_EQ(out[0].bottom, At(res, best).y + At(res, best).height);
    if (second >= 0) {
        EXPECT_EQ(out[1].left, At(res, second).x);
    }
    // The scan is scaled to its last factor and keeps its stage count.
    EXPECT_EQ(c->stageCount, 3);
    JESTINE_ecl_afReleaseMemStorage(&st);
    pmjb_afReleaseHidHaarClassifierCascade(&c, nullptr);
}

TEST(StumpCascadeScan, RefusedRequests) {
    GreyImg noise(54, 40, -1, 6);
    GreyImg tiny(20, 15, -1, 6);
    const std::vector<uint8_t> t = ConstantCascade(kOne);
    pmjb_HidHaarClassifierCascade* c = Load(t);
    ASSERT_NE(c, nullptr);
    JESTINE_ecl_afMemStorage* st = JESTINE_ecl_afCreateMemStorage(nullptr, 0);
    int32_t found;
    // Kinds outside 0..3 have no scan order; a step that does not grow never ends.
    EXPECT_EQ(pmjb_afHaarDetectObjects(nullptr, &noise.hdr, nullptr, c, st, 1.3, 4, &found, nullptr, 0, 0), nullptr);
    EXPECT_EQ(pmjb_afHaarDetectObjects(nullptr, &noise.hdr, nullptr, c, st, 1.3, -1, &found, nullptr, 0, 0), nullptr);
    EXPECT_EQ(pmjb_afHaarDetectObjects(nullptr, &noise.hdr, nullptr, c, st, 1.0, 2, &found, nullptr, 0, 0), nullptr);
    // A mask is taken only with kind 0.
    EXPECT_EQ(pmjb_afHaarDetectObjects(nullptr, &noise.hdr, &tiny.hdr, c, st, 1.3, 2, &found, nullptr, 0, 0), nullptr);
    // Smaller than the first window plus three pixels.
    EXPECT_EQ(pmjb_afHaarDetectObjects(nullptr, &tiny.hdr, nullptr, c, st, 1.3, 2, &found, nullptr, 0, 0), nullptr);
    __tag_rect out[2];
    EXPECT_EQ(pmjb_RunFeatureCascade(nullptr, &tiny.hdr, nullptr, c, out, 2, nullptr, 0, 0), 0);
    EXPECT_EQ(pmjb_RunFeatureCascade(nullptr, &noise.hdr, nullptr, c, out, 7, nullptr, 0, 0), 0);
    EXPECT_EQ(pmjb_RunFeatureCascade(nullptr, &noise.hdr, nullptr, nullptr, out, 2, nullptr, 0, 0), 0);
    JESTINE_ecl_afReleaseMemStorage(&st);
    pmjb_afReleaseHidHaarClassifierCascade(&c, nullptr);
}

}  // namespace

namespace {

int gKind0Calls = 0;
int gKind0Percent = -1;
int32_t Kind0Progress(int32_t percent, int32_t, int32_t) {
    ++gKind0Calls;
    gKind0Percent = percent;
    return 0;
}
int32_t Kind0Stop(int32_t, int32_t, int32_t) { return 1; }

// Kind 0: downward factors from the largest, an edge-density test before the cascade,
// one progress report, and the mask tests when a mask is given.
TEST(StumpCascadeScan, KindZeroPreTests) {
    const int W = 120, H = 100;
    GreyImg stripes(W, H, 0, 0);
    GreyImg smooth(W, H, 0, 0);
    std::mt19937 rng(8);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            stripes.px[y * W + x] = (uint8_t)(((y % 12) < 4 ? 140 : 150) + (int)(rng() % 3));
            smooth.px[y * W + x] = (uint8_t)(100 + x / 2 + (int)(rng() % 2));
        }
    const std::vector<uint8_t> t = ConstantCascade(kOne);  // the cascade passes every textured window
    pmjb_HidHaarClassifierCascade* c = Load(t);
    ASSERT_NE(c, nullptr);
    JESTINE_ecl_afMemStorage* st = JESTINE_ecl_afCreateMemStorage(nullptr, 0);
    int32_t found = -1;
    gKind0Calls = 0;
    JESTINE_ecl_afSeq* r = pmjb_afHaarDetectObjects(nullptr, &stripes.hdr, nullptr, c, st, 1.2, 0, &found, Kind0Progress, 0, 100);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(found, 1);
    EXPECT_GT(r->total, 0);
    EXPECT_EQ(gKind0Calls, 1);
    EXPECT_EQ(gKind0Percent, 25);
    // Without edges the edge-density test rejects every window before the cascade.
    JESTINE_ecl_afSeq* none = pmjb_afHaarDetectObjects(nullptr, &smooth.hdr, nullptr, c, st, 1.2, 0, &found, nullptr, 0, 100);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(none->total, 0);
    // A stop at the progress report ends the scan with an empty result.
    JESTINE_ecl_afSeq* stopped = pmjb_afHaarDetectObjects(nullptr, &stripes.hdr, nullptr, c, st, 1.2, 0, &found, Kind0Stop, 0, 100);
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(stopped->total, 0);
    // An empty mask (half resolution) lets nothing through.
    GreyImg mask(W / 2, H / 2, 0, 0);
    JESTINE_ecl_afSeq* masked = pmjb_afHaarDetectObjects(nullptr, &stripes.hdr, &mask.hdr, c, st, 1.2, 0, &found, nullptr, 0, 100);
    ASSERT_NE(masked, nullptr);
    EXPECT_EQ(masked->total, 0);
    // The driver keeps the result with the largest margin for kind 0.
    __tag_rect out[2];
    EXPECT_EQ(pmjb_RunFeatureCascade(nullptr, &stripes.hdr, nullptr, c, out, 0, nullptr, 0, 100), 1);
    JESTINE_ecl_afReleaseMemStorage(&st);
    pmjb_afReleaseHidHaarClassifierCascade(&c, nullptr);
}

}  // namespace
